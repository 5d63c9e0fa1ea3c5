// The shell's operations that the application state calls (`ShellPort`), over
// the running application. Window work goes through window_seam.hpp.
#pragma once

#include <orbilune/app/ports.hpp>
#include <orbilune/app/shared.hpp>
#include <orbilune/platform/app.hpp>

#include <atomic>

namespace orbilune {

class AppShell final : public ShellPort {
 public:
  explicit AppShell(platform::Application& app) : app_(app) {}
  // Set once, when set-up registers the shared state; the window operations
  // before that do nothing.
  void attach(Shared* shared) { shared_.store(shared, std::memory_order_release); }

  bool window_is_visible(std::string_view label) override;
  void post_show_popover() override;
  void hide_popover() override;
  void post_open_mirror_window(bool focus) override;
  void post_close_mirror_window() override;
  void hide_window(std::string_view label) override;
  void close_window(std::string_view label) override;
  void set_mirror_on_top(bool on) override;
  void apply_theme() override;
  void open_setup_window(std::optional<uint32_t> step) override;
  void open_settings_window(std::optional<std::string> tab) override;
  void resize_popover(double height) override;
  bool emit_all(std::string_view event, const std::string& json_payload) override;
  bool emit_to(std::string_view label, std::string_view event, const std::string& json_payload) override;
  void update_tray(std::string_view menu, bool dark) override;
  void notify(std::string_view title, std::string_view body) override;
  void set_launch_at_login(bool on) override;
  void exit(int code) override;
  std::optional<std::filesystem::path> desktop_dir() override;
  void copy_png_to_clipboard(std::span<const std::uint8_t> png) override;
  std::string local_ipv4() override;
  void set_demo_scene(std::string_view scene) override;
  void spawn_demo_live_after_accept() override;
  void spawn_demo_live_after_connect() override;

 private:
  Shared* shared() const { return shared_.load(std::memory_order_acquire); }

  platform::Application& app_;
  std::atomic<Shared*> shared_{nullptr};
};

}  // namespace orbilune
