#include "orbilune/main/app_shell.hpp"

#include "notifier.hpp"

#include <orbilune/main/system.hpp>

#include <orbilune/commands/host.hpp>
#include <orbilune/demo/demo.hpp>
#include <orbilune_base/log.hpp>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace orbilune {
AppShell::AppShell(platform::Application& app)
    : windows::Shell(app), notifier_(std::make_unique<Notifier>(app.dispatcher())) {}
AppShell::~AppShell() = default;

void AppShell::notify(std::string_view title, std::string_view body) {
  notifier_->show(std::string(title), std::string(body));
}
void AppShell::withdraw_notification(std::string_view title) { notifier_->withdraw(std::string(title)); }

void AppShell::exit(int code) {
  if (app().dispatcher().ended()) {
    // Nothing runs the exit any more: end here, as asked.
    orbilune_log::get("orbilune").error(fmt::format("failed to exit: {}", platform::kLoopEndedText));
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  app().exit(code);
}

std::optional<std::filesystem::path> AppShell::desktop_dir() { return user_desktop_dir(); }

void AppShell::copy_png_to_clipboard(const std::filesystem::path& png) {
  (void)app().dispatcher().query([p = png.string()] {
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(p.c_str(), nullptr);
    if (pb == nullptr) return;
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_image(cb, pb);
    gtk_clipboard_store(cb);
    g_object_unref(pb);
  });
}

std::string AppShell::local_ipv4() { return orbilune::local_ipv4(); }

void AppShell::set_demo_scene(std::string_view scene) {
  if (auto* s = shared()) orbilune::set_demo_scene(*s, scene);
}

void AppShell::spawn_demo_live_after_accept() {
  if (auto* s = shared()) orbilune::spawn_demo_live_after_accept(*s);
}
void AppShell::spawn_demo_live_after_connect() {
  if (auto* s = shared()) orbilune::spawn_demo_live_after_connect(*s);
}

}  // namespace orbilune
