// The application menu as actions and accelerators on the GtkApplication. No
// menu bar is shown inside the windows; the Edit shortcuts stay with the web
// views. An accelerator is handled before the focused web view sees the key,
// so a page's own Ctrl handler never runs for the same press.
#include <orbilune/windows/shell.hpp>

#include <orbilune/commands/connection_commands.hpp>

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
  const char* text;
  const char* accel;
};
constexpr OwnItem kSettings{"settings", "Settings…", "<Control>comma"};
constexpr OwnItem kQuit{"quit", "Quit Orbilune", "<Control>q"};
constexpr OwnItem kClose{"close", "Close Window", "<Control>w"};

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

GMenuItem* own_item(const OwnItem& item) {
  std::string action = std::string("app.") + item.id;
  GMenuItem* m = g_menu_item_new(item.text, action.c_str());
  g_menu_item_set_attribute(m, "accel", "s", item.accel);
  return m;
}

void append(GMenu* menu, GMenuItem* item) {
  g_menu_append_item(menu, item);
  g_object_unref(item);
}

}  // namespace

Outcome<orbilune_base::Unit> build_app_menu(Application& app, Shared& shared) {
  GtkApplication* gtk = app.gtk_app();
  if (!gtk) return orbilune_base::unexpected(std::string("no application"));
  auto& st = detail::state(app);
  if (st.menu) return orbilune_base::Unit{};
  for (const auto& item : {kSettings, kQuit, kClose}) add_action(gtk, app, shared, item);

  // The menu's shape, kept as the model of the program's own items; the
  // standard Edit and Minimize entries belong to the web views and the window
  // manager, so they carry no actions of ours.
  GMenu* bar = g_menu_new();
  GMenu* first = g_menu_new();
  GMenu* s1 = g_menu_new();
  append(s1, own_item(kSettings));
  GMenu* s2 = g_menu_new();
  append(s2, own_item(kQuit));
  g_menu_append_section(first, nullptr, G_MENU_MODEL(s1));
  g_menu_append_section(first, nullptr, G_MENU_MODEL(s2));
  g_menu_append_submenu(bar, "Orbilune", G_MENU_MODEL(first));
  GMenu* edit = g_menu_new();
  for (const char* t : {"Undo", "Redo"}) append(edit, g_menu_item_new(t, nullptr));
  GMenu* clip = g_menu_new();
  for (const char* t : {"Cut", "Copy", "Paste", "Select All"}) append(clip, g_menu_item_new(t, nullptr));
  g_menu_append_section(edit, nullptr, G_MENU_MODEL(clip));
  g_menu_append_submenu(bar, "Edit", G_MENU_MODEL(edit));
  GMenu* window = g_menu_new();
  append(window, own_item(kClose));
  append(window, g_menu_item_new("Minimize", nullptr));
  g_menu_append_submenu(bar, "Window", G_MENU_MODEL(window));
  for (GMenu* m : {first, s1, s2, edit, clip, window}) g_object_unref(m);
  st.menu = bar;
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
