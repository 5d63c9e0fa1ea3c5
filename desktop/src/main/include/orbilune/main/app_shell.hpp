// The shell's ports in the running program: the windows' own
// (`windows::Shell`) and what is not window work: notifications, the
// computer's facts and the demo. The program's own life (`ProgramPort`) is
// the set-up's, in program.cpp.
#pragma once

#include <orbilune/windows/shell.hpp>

#include <memory>

namespace orbilune {

class Notifier;

class AppShell final : public windows::Shell, public NotificationPort, public SystemPort, public DemoPort {
 public:
  explicit AppShell(platform::Application& app);
  ~AppShell() override;

  void notify(std::string_view title, std::string_view body) override;
  void withdraw_notification(std::string_view title) override;
  std::string local_ipv4() override;
  std::optional<std::filesystem::path> desktop_dir() override;
  void copy_png_to_clipboard(std::span<const std::uint8_t> png) override;
  void set_launch_at_login(bool on) override;
  void set_demo_scene(std::string_view scene) override;
  void spawn_demo_live_after_accept() override;
  void spawn_demo_live_after_connect() override;

 private:
  std::unique_ptr<Notifier> notifier_;
};

}  // namespace orbilune
