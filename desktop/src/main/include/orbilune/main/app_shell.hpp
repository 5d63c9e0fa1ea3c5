// The shell port of the running program: the windows' own operations
// (`windows::Shell`) and what is not window work: notifications, the exit,
// the computer's facts and the demo.
#pragma once

#include <orbilune/windows/shell.hpp>

#include <functional>
#include <memory>

namespace orbilune {

class Notifier;

class AppShell final : public windows::Shell {
 public:
  explicit AppShell(platform::Application& app);
  ~AppShell() override;

  void notify(std::string_view title, std::string_view body) override;
  void withdraw_notification(std::string_view title) override;
  void exit(int code) override;
  std::optional<std::filesystem::path> desktop_dir() override;
  void copy_png_to_clipboard(std::span<const std::uint8_t> png) override;
  std::string local_ipv4() override;
  void set_demo_scene(std::string_view scene) override;
  void spawn_demo_live_after_accept() override;
  void spawn_demo_live_after_connect() override;
  bool restart_node() override { return restart_node_ && restart_node_(); }

  // Set once, by set-up, before any page can call.
  void on_restart_node(std::function<bool()> fn) { restart_node_ = std::move(fn); }

 private:
  std::function<bool()> restart_node_;
  std::unique_ptr<Notifier> notifier_;
};

}  // namespace orbilune
