// Window themes, the system's appearance and launch at login.
#include <orbilune/windows/autostart.hpp>
#include <orbilune/windows/shell.hpp>
#include <orbilune/windows/theme.hpp>

#include <orbilune/app/snapshot.hpp>
#include <orbilune/tray/status_icon.hpp>

#include "state.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace orbilune::windows {

namespace detail {

WindowsState& state(platform::Application& app) {
  auto s = app.state().try_get<WindowsState>();
  if (!s) {
    // Before install(): the defaults, kept so later calls see the same record.
    app.state().manage(std::make_shared<WindowsState>());
    s = app.state().try_get<WindowsState>();
  }
  return *s;
}

orbilune_log::Logger& log() { return orbilune_log::get("orbilune::windows"); }

void present(GtkWindow* w) {
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(d)) {
    const guint32 t = gdk_x11_display_get_user_time(d);
    gtk_window_present_with_time(w, t);
    // GTK asks as an application, with the time of the user's last input. The
    // window manager may have moved the focus since, at its own later time
    // (xfwm4 does as the focused setup window closes on Finish), and the X
    // server refuses a focus change older than the last one. Asked for as the
    // user's own request (source 2), the window manager takes its own time.
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(w));
    if (g == nullptr ||
        !gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW")))
      return;
    XClientMessageEvent ev{};
    ev.type = ClientMessage;
    ev.window = GDK_WINDOW_XID(g);
    ev.message_type = gdk_x11_get_xatom_by_name_for_display(d, "_NET_ACTIVE_WINDOW");
    ev.format = 32;
    ev.data.l[0] = 2;
    ev.data.l[1] = t;
    ev.data.l[2] = 0;
    XSendEvent(GDK_DISPLAY_XDISPLAY(d), GDK_WINDOW_XID(gdk_screen_get_root_window(screen)), False,
               SubstructureRedirectMask | SubstructureNotifyMask, reinterpret_cast<XEvent*>(&ev));
    return;
  }
#endif
  gtk_window_present_with_time(w, GDK_CURRENT_TIME);
}

}  // namespace detail

namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";

// g_settings_new aborts on a schema that is not installed: look it up first.
GSettings* interface_settings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
  if (!schema) return nullptr;
  GSettings* s = nullptr;
  if (g_settings_schema_has_key(schema, "color-scheme")) s = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
  return s;
}

bool dark_of(GSettings* s) {
  gchar* v = g_settings_get_string(s, "color-scheme");
  bool dark = v && color_scheme_is_dark(v);
  g_free(v);
  return dark;
}

// Pages that follow the system see it through GTK's dark preference.
void follow_system(Application& app, Shared& shared) {
  app.dispatcher().post([&shared] {
    if (theme_for_appearance(settings_snapshot(shared).appearance) != WindowTheme::none) return;
    if (GtkSettings* s = gtk_settings_get_default()) {
      g_object_set(s, "gtk-application-prefer-dark-theme", shared.dark() ? TRUE : FALSE, nullptr);
    }
  });
}

struct WatchContext {
  Application* app;
  Shared* shared;
};

}  // namespace

bool read_system_dark() {
  GSettings* s = interface_settings();
  if (!s) return false;
  bool dark = dark_of(s);
  g_object_unref(s);
  return dark;
}

void install(Application& app, Shared& shared, std::string look) {
  auto& st = detail::state(app);
  st.flavour = std::move(look);
  if (st.interface_settings) return;
  st.interface_settings = interface_settings();
  if (!st.interface_settings) {
    detail::log().debug("no org.gnome.desktop.interface color-scheme: the appearance is light");
    return;
  }
  auto* ctx = new WatchContext{&app, &shared};
  g_signal_connect_data(st.interface_settings, "changed::color-scheme",
                        G_CALLBACK(+[](GSettings*, const gchar*, gpointer p) {
                          auto* c = static_cast<WatchContext*>(p);
                          on_appearance_changed(*c->app, *c->shared);
                        }),
                        ctx, [](gpointer p, GClosure*) { delete static_cast<WatchContext*>(p); }, GConnectFlags(0));
  // GSettings delivers "changed" only for keys that were read once.
  (void)dark_of(st.interface_settings);
}

std::string flavour(Application& app) { return detail::state(app).flavour; }

void apply_theme(Application& app, Shared& shared) {
  WindowTheme t = theme_for_appearance(settings_snapshot(shared).appearance);
  std::optional<platform::Theme> theme;
  if (t == WindowTheme::dark) theme = platform::Theme::dark;
  if (t == WindowTheme::light) theme = platform::Theme::light;
  for (const auto& w : app.windows()) (void)w.set_theme(theme);
  if (t == WindowTheme::none) follow_system(app, shared);
}

void on_appearance_changed(Application& app, Shared& shared) {
  shared.set_dark(read_system_dark());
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
    orbilune_log::get("orbilune").warn(fmt::format("autostart: {}", !file ? file.error() : program.error()));
    return;
  }
  AutostartFile service(file.value(), program.value());
  windows::set_launch_at_login(service, on);
}

}  // namespace orbilune::windows
