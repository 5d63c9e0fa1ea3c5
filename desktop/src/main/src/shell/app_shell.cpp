#include "orbilune/main/app_shell.hpp"

#include "notifier.hpp"

#include <orbilune/main/system.hpp>

#include <orbilune/app/events.hpp>
#include <orbilune/commands/host.hpp>
#include <orbilune/demo/demo.hpp>

#include <gtk/gtk.h>

namespace orbilune {
AppShell::AppShell(platform::Application& app)
    : windows::Shell(app), notifier_(std::make_unique<Notifier>(app.dispatcher())) {}
AppShell::~AppShell() = default;

void AppShell::notify(std::string_view title, std::string_view body) {
  notifier_->show(std::string(title), std::string(body));
  // A request that comes while the popover already has the focus shows there
  // at once: its notification goes again (after the show, in posting order).
  if (title == kPairNotificationTitle) {
    (void)app().dispatcher().post([this] {
      if (Shared* s = shared(); s && windows::popover_focused(app())) windows::withdraw_request_notification(*s);
    });
  }
}
void AppShell::withdraw_notification(std::string_view title) { notifier_->withdraw(std::string(title)); }

std::optional<std::filesystem::path> AppShell::desktop_dir() { return user_desktop_dir(); }

void AppShell::copy_png_to_clipboard(std::span<const std::uint8_t> png) {
  // From the bytes just saved, never the file again: its name may point elsewhere by now.
  (void)app().dispatcher().query([png] {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return;
    const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);  // closed even after a failed write
    GdkPixbuf* pb = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;  // owned by the loader
    if (pb != nullptr) {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_image(cb, pb);
      gtk_clipboard_store(cb);
    }
    g_object_unref(loader);
  });
}

std::string AppShell::local_ipv4() { return orbilune::local_ipv4(); }

void AppShell::set_launch_at_login(bool on) {
  if (auto* s = shared()) windows::set_launch_at_login(app(), *s, on);
}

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
