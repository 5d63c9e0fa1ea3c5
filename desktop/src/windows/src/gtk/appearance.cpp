// Window themes, the system's appearance and launch at login.
#include <orbilune/windows/autostart.hpp>
#include <orbilune/windows/shell.hpp>
#include <orbilune/windows/theme.hpp>

#include <orbilune/app/snapshot.hpp>
#include <orbilune/platform/desktop_settings.hpp>
#include <orbilune/tray/status_icon.hpp>

#include "state.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

namespace orbilune::windows {


namespace {

// Pages that follow the system see it through GTK's dark preference.
void follow_system(Application& app, Shared& shared) {
  // Posted because apply_theme() may run on any thread, while GTK's settings belong to the main
  // one. The task holds a reference, so shared must outlive it.
  app.dispatcher().post([&shared] {
    // The setting is read when the task runs: a change to Dark or Light made since the post must
    // win over the system's look.
    if (theme_for_appearance(settings_snapshot(shared).appearance) != WindowTheme::none) return;
    // GTK returns null when there is no default screen.
    if (GtkSettings* s = gtk_settings_get_default()) {
      g_object_set(s, "gtk-application-prefer-dark-theme", shared.dark() ? TRUE : FALSE, nullptr);
    }
  });
}

// Holds plain pointers and owns neither object; both must outlive the signal connection.
struct WatchContext {
  Application* app;
  Shared* shared;
};

}  // namespace

void install(Application& app, Shared& shared, std::string look) {
  // If the state is not accepted, return before connecting, so that no second watch is added.
  if (!app.state().manage(std::make_shared<detail::WindowsState>(std::move(look)))) return;
  auto& st = detail::state(app);
  st.interface_settings = platform::desktop_interface_settings();
  if (!st.interface_settings) {
    detail::log().debug("no org.gnome.desktop.interface color-scheme: the appearance is light");
    return;
  }
  // Owned by the signal connection: the destroy callback below deletes it when the closure goes
  // away.
  auto* ctx = new WatchContext{&app, &shared};
  g_signal_connect_data(st.interface_settings, "changed::color-scheme",
                        G_CALLBACK(+[](GSettings*, const gchar*, gpointer p) {
                          auto* c = static_cast<WatchContext*>(p);
                          on_appearance_changed(*c->app, *c->shared);
                        }),
                        ctx, [](gpointer p, GClosure*) { delete static_cast<WatchContext*>(p); }, GConnectFlags(0));
  // GSettings delivers "changed" only for keys that were read once.
  (void)platform::prefers_dark(st.interface_settings);
}

std::string flavour(Application& app) { return detail::state(app).flavour; }

void apply_theme(Application& app, Shared& shared) {
  WindowTheme t = theme_for_appearance(settings_snapshot(shared).appearance);
  // Stays empty when the setting follows the system, which hands set_theme() no fixed theme.
  std::optional<platform::Theme> theme;
  if (t == WindowTheme::dark) theme = platform::Theme::dark;
  if (t == WindowTheme::light) theme = platform::Theme::light;
  // Results are dropped so that one window's failure does not keep the rest from changing.
  for (const auto& w : app.windows()) (void)w.set_theme(theme);
  if (t == WindowTheme::none) follow_system(app, shared);
}

void on_appearance_changed(Application& app, Shared& shared) {
  // Comes first because the log line, the posted GTK update and the pushed state all follow from
  // the stored value. It is read afresh, as both the settings signal and a window's theme event
  // lead here without passing a value.
  shared.set_dark(platform::read_system_dark());
  detail::log().debug(fmt::format("system appearance: {}", shared.dark() ? "dark" : "light"));
  tray::forget_tray_key(app);
  follow_system(app, shared);
  emit_app_state(shared);
}

void on_window_event(Application& app, Shared& shared, const platform::Window&, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::theme_changed) return;
  on_appearance_changed(app, shared);
}

void set_launch_at_login(Application&, Shared& shared, bool on) {
  auto file = autostart_file(*shared.env);
  auto program = current_program();
  if (!file || !program) {
    // When both lookups fail, only the file's error is logged.
    orbilune_log::get("orbilune").warn(fmt::format("autostart: {}", !file ? file.error() : program.error()));
    return;
  }
  AutostartFile service(file.value(), program.value());
  // Picks the overload that takes a service, which does the locking and logs a failed change.
  windows::set_launch_at_login(service, on);
}

}  // namespace orbilune::windows
