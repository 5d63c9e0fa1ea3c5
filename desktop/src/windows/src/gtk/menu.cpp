// The application menu as actions and accelerators on the GtkApplication.
// There is no menu bar to show it in: the windows are drawn by their pages,
// the tray icon has no menu, and few desktops here show an application menu.
// The Edit shortcuts stay with the web views, Minimize with the window
// manager. An accelerator is handled before the focused web view sees the
// key, so a page's own Ctrl handler never runs for the same press.
#include <orbilune/windows/shell.hpp>

#include "state.hpp"

#include <gtk/gtk.h>

namespace orbilune::windows {

namespace {

struct MenuContext {
  Application* app;
  Shared* shared;
  std::string id;
};

struct OwnItem {
  const char* id;
  const char* accel;
};
constexpr OwnItem kSettings{"settings", "<Control>comma"};
constexpr OwnItem kQuit{"quit", "<Control>q"};
constexpr OwnItem kClose{"close", "<Control>w"};

void add_action(GtkApplication* gtk, Application& app, Shared& shared, const OwnItem& item) {
  GSimpleAction* a = g_simple_action_new(item.id, nullptr);
  auto* ctx = new MenuContext{&app, &shared, item.id};
  g_signal_connect_data(a, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer p) {
                          auto* c = static_cast<MenuContext*>(p);
                          on_menu_event(*c->app, *c->shared, c->id);
                        }),
                        ctx, [](gpointer p, GClosure*) { delete static_cast<MenuContext*>(p); }, GConnectFlags(0));
  g_action_map_add_action(G_ACTION_MAP(gtk), G_ACTION(a));
  g_object_unref(a);
  std::string name = std::string("app.") + item.id;
  const char* accels[] = {item.accel, nullptr};
  gtk_application_set_accels_for_action(gtk, name.c_str(), accels);
}

}  // namespace

Outcome<orbilune_base::Unit> build_app_menu(Application& app, Shared& shared) {
  GtkApplication* gtk = app.gtk_app();
  if (!gtk) return orbilune_base::unexpected(std::string("no application"));
  auto& st = detail::state(app);
  if (st.menu_built) return orbilune_base::Unit{};
  for (const auto& item : {kSettings, kQuit, kClose}) add_action(gtk, app, shared, item);
  st.menu_built = true;
  return orbilune_base::Unit{};
}

void on_menu_event(Application& app, Shared& shared, std::string_view id) {
  if (id == "close") {
    for (const auto& w : app.windows()) {
      auto focused = w.is_focused();
      if (!focused || !focused.value()) continue;
      if (w.label() == "popover" || w.label() == "mirror") {
        (void)w.hide();
      } else {
        (void)w.close();
      }
    }
  } else if (id == "quit") {
    quit(shared);
  } else if (id == "settings") {
    open_settings_window(app, shared, std::nullopt);
  }
}

}  // namespace orbilune::windows
