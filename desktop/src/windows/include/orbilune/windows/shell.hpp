// The windows, the menu, the appearance and launch at login over the running
// application. Every operation takes the application and its shared state;
// each says on which thread it may run.
#pragma once

#include <orbilune/app/ports.hpp>
#include <orbilune/app/shared.hpp>
#include <orbilune/platform/app.hpp>
#include <orbilune/platform/desktop_settings.hpp>
#include <orbilune/platform/window.hpp>
#include <orbilune_base/expected.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbilune::windows {

using platform::Application;
template <class T>
using Outcome = orbilune_base::Expected<T, std::string>;

// Main thread, once in set-up before the menu, the tray and the popover: the
// look ("mac" or "windows") and the watch on the system's appearance.
void install(Application& app, Shared& shared, std::string flavour);

// GSettings org.gnome.desktop.interface color-scheme is "prefer-dark"; false
// when the schema or the key is not installed. Any thread.
using platform::read_system_dark;

// Appearance. Any thread.
void apply_theme(Application& app, Shared& shared);
// Main thread: every window's events; acts on theme changes.
void on_window_event(Application& app, Shared& shared, const platform::Window& window, platform::WindowEvent& event);
// Re-reads the system appearance, redraws the tray and pushes the state.
void on_appearance_changed(Application& app, Shared& shared);
void set_launch_at_login(Application& app, Shared& shared, bool on);

// The menu's actions and shortcuts (Ctrl+, Ctrl+Q Ctrl+W). Main thread.
Outcome<orbilune_base::Unit> build_app_menu(Application& app, Shared& shared);
// "settings", "quit", "close"; anything else does nothing. Main thread.
void on_menu_event(Application& app, Shared& shared, std::string_view id);

// The tray icon, its clicks toggling the popover. Main thread.
Outcome<orbilune_base::Unit> create_tray(Application& app, Shared& shared);
// Any thread.
void update_tray(Application& app, Shared& shared, std::string_view status, bool dark);

// The popover.
Outcome<platform::Window> build_popover_window(Application& app, Shared& shared);  // main thread
void show_popover(Application& app, Shared& shared);                               // main thread
void post_show_popover(Application& app, Shared& shared);                          // any thread
void hide_popover(Application& app, Shared& shared);                               // any thread
void toggle_popover(Application& app, Shared& shared);                             // main thread
void resize_popover(Application& app, Shared& shared, double height);              // any thread
// Whether the popover has the focus. Any thread.
bool popover_focused(Application& app);
// Withdraws the request's notification while a request is pending: the
// popover shows it. Any thread.
void withdraw_request_notification(Shared& shared);

// Setup and settings. Any thread.
void open_setup_window(Application& app, Shared& shared, std::optional<uint32_t> step);
void open_settings_window(Application& app, Shared& shared, std::optional<std::string> tab);
bool window_is_visible(Application& app, std::string_view label);
// ORBILUNE_SHOW's value, left to right. Main thread.
void show_on_start(Application& app, Shared& shared, const std::string& value);

// The mirror window. Any thread.
void post_open_mirror_window(Application& app, Shared& shared, bool focus);
void post_close_mirror_window(Application& app, Shared& shared);
void set_mirror_on_top(Application& app, Shared& shared, bool on);

// The look every window was installed with.
std::string flavour(Application& app);

// The window, page-event and tray ports, straight onto the functions above.
// The program adds what is not window work (notifications, the computer's
// facts, the demo).
class Shell : public WindowPort, public PagePort, public TrayPort {
 public:
  explicit Shell(Application& app) : app_(app) {}
  // Set once, when set-up registers the shared state; the window operations
  // before that do nothing.
  void attach(Shared* shared) { shared_.store(shared, std::memory_order_release); }

  bool window_is_visible(std::string_view label) final;
  void post_show_popover() final;
  void hide_popover() final;
  void post_open_mirror_window(bool focus) final;
  void post_close_mirror_window() final;
  void hide_window(std::string_view label) final;
  void close_window(std::string_view label) final;
  void set_mirror_on_top(bool on) final;
  void apply_theme() final;
  void open_setup_window(std::optional<uint32_t> step) final;
  void open_settings_window(std::optional<std::string> tab) final;
  void resize_popover(double height) final;
  bool emit_all(std::string_view event, const std::string& json_payload) final;
  bool emit_to(std::string_view label, std::string_view event, const std::string& json_payload) final;
  void update_tray(std::string_view menu, bool dark) final;

 protected:
  Application& app() const { return app_; }
  Shared* shared() const { return shared_.load(std::memory_order_acquire); }

 private:
  Application& app_;
  std::atomic<Shared*> shared_{nullptr};
};

}  // namespace orbilune::windows
