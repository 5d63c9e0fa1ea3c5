#include "orbilune/main/app_shell.hpp"

#include "window_seam.hpp"

#include <orbilune/main/system.hpp>

#include <orbilune/commands/host.hpp>
#include <orbilune/demo/demo.hpp>
#include <orbilune_base/log.hpp>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace orbilune {
namespace {

const orbilune_log::Logger& app_log() { return orbilune_log::get("orbilune::app"); }

}  // namespace

bool AppShell::window_is_visible(std::string_view label) {
  auto* s = shared();
  return s != nullptr && seam::window_is_visible(app_, *s, label);
}
void AppShell::post_show_popover() {
  if (auto* s = shared()) seam::post_show_popover(app_, *s);
}
void AppShell::hide_popover() {
  if (auto* s = shared()) seam::hide_popover(app_, *s);
}
void AppShell::post_open_mirror_window(bool focus) {
  if (auto* s = shared()) seam::post_open_mirror_window(app_, *s, focus);
}
void AppShell::post_close_mirror_window() {
  if (auto* s = shared()) seam::post_close_mirror_window(app_, *s);
}
void AppShell::hide_window(std::string_view label) {
  if (auto w = app_.get_window(label)) w->hide();
}
void AppShell::close_window(std::string_view label) {
  if (auto w = app_.get_window(label)) w->close();
}
void AppShell::set_mirror_on_top(bool on) {
  if (auto* s = shared()) seam::set_mirror_on_top(app_, *s, on);
}
void AppShell::apply_theme() {
  if (auto* s = shared()) seam::apply_theme(app_, *s);
}
void AppShell::open_setup_window(std::optional<uint32_t> step) {
  if (auto* s = shared()) seam::open_setup_window(app_, *s, step);
}
void AppShell::open_settings_window(std::optional<std::string> tab) {
  if (auto* s = shared()) seam::open_settings_window(app_, *s, std::move(tab));
}
void AppShell::resize_popover(double height) {
  if (auto* s = shared()) seam::resize_popover(app_, *s, height);
}
bool AppShell::emit_all(std::string_view event, const std::string& json_payload) {
  return app_.emit_all(event, json_payload);
}
bool AppShell::emit_to(std::string_view label, std::string_view event, const std::string& json_payload) {
  return app_.emit_to(label, event, json_payload);
}
void AppShell::update_tray(std::string_view menu, bool dark) {
  if (auto* s = shared()) seam::update_tray(app_, *s, menu, dark);
}

void AppShell::notify(std::string_view title, std::string_view body) {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = notify_init("Orbilune"); });
  if (!ready) {
    app_log().debug("notification failed: no notification service");
    return;
  }
  // Notification servers read the body as markup; a phone's name is not.
  gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
  NotifyNotification* n = notify_notification_new(std::string(title).c_str(), escaped, nullptr);
  g_free(escaped);
  GError* err = nullptr;
  if (!notify_notification_show(n, &err)) {
    app_log().debug(fmt::format("notification failed: {}", err ? err->message : "unknown error"));
    g_clear_error(&err);
  }
  g_object_unref(n);
}

void AppShell::set_launch_at_login(bool on) {
  if (auto* s = shared()) seam::set_launch_at_login(app_, *s, on);
}

void AppShell::exit(int code) {
  if (app_.dispatcher().ended()) {
    // Nothing runs the exit any more: end here, as asked.
    orbilune_log::get("orbilune").error(fmt::format("failed to exit: {}", platform::kLoopEndedText));
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  app_.exit(code);
}

std::optional<std::filesystem::path> AppShell::desktop_dir() { return user_desktop_dir(); }

void AppShell::copy_png_to_clipboard(std::span<const std::uint8_t> png) {
  // From the bytes just saved, never the file again: its name may point elsewhere by now.
  (void)app_.dispatcher().query([png] {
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

void AppShell::set_demo_scene(std::string_view scene) {
  if (auto* s = shared()) seam::set_demo_scene(app_, *s, scene);
}

void AppShell::spawn_demo_live_after_accept() {
  if (auto* s = shared()) orbilune::spawn_demo_live_after_accept(*s);
}
void AppShell::spawn_demo_live_after_connect() {
  if (auto* s = shared()) orbilune::spawn_demo_live_after_connect(*s);
}

}  // namespace orbilune
