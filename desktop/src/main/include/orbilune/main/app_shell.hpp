// The shell port of the running program: the windows' own operations
// (`windows::Shell`) and what is not window work: notifications, the exit,
// the computer's facts and the demo.
#pragma once

#include <orbilune/windows/shell.hpp>

namespace orbilune {

class AppShell final : public windows::Shell {
 public:
  using windows::Shell::Shell;

  void notify(std::string_view title, std::string_view body) override;
  void exit(int code) override;
  std::optional<std::filesystem::path> desktop_dir() override;
  void copy_png_to_clipboard(std::span<const std::uint8_t> png) override;
  std::string local_ipv4() override;
  void set_demo_scene(std::string_view scene) override;
  void spawn_demo_live_after_accept() override;
  void spawn_demo_live_after_connect() override;
};

}  // namespace orbilune
