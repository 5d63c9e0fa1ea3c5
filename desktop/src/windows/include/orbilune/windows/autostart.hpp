// Launch at login as an XDG autostart entry: a desktop file under
// $XDG_CONFIG_HOME/autostart/ (or ~/.config/autostart/), replaced atomically,
// removed when switched off.
#pragma once

#include <orbilune/app/ports.hpp>
#include <orbilune_base/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orbilune::windows {

template <class T>
using Result = orbilune_base::Expected<T, std::string>;
using orbilune_base::Unit;

// One Exec= argument quoted as the Desktop Entry format requires, with the
// string-value escapes applied on top; an error for text that no Exec= line
// can carry (not UTF-8, control characters).
Result<std::string> desktop_exec_arg(std::string_view arg);

// The whole desktop file that starts `program` (an absolute path).
Result<std::string> autostart_entry(const std::filesystem::path& program);

// Where the entry lives: from XDG_CONFIG_HOME when absolute, else HOME.
Result<std::filesystem::path> autostart_file(const EnvReader& env);

// The launch-at-login service.
class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<Unit> enable() = 0;
  virtual Result<Unit> disable() = 0;
};

// The autostart file for `program`.
class AutostartFile final : public LaunchAtLogin {
 public:
  AutostartFile(std::filesystem::path file, std::filesystem::path program);
  Result<bool> is_enabled() override;
  Result<Unit> enable() override;
  Result<Unit> disable() override;

 private:
  std::filesystem::path file_;
  std::filesystem::path program_;
};

// Whether a desktop file's text starts its program at login: a session
// skips an entry marked Hidden=true or X-GNOME-Autostart-enabled=false, and
// one without a [Desktop Entry] group.
bool entry_starts_at_login(std::string_view text);

// The file that argv[0] named when the program started: a path with a slash
// taken against `cwd`, a bare name looked up in `path_var` (PATH).
std::optional<std::filesystem::path> resolve_start_path(std::string_view argv0, const std::filesystem::path& cwd,
                                                       std::optional<std::string_view> path_var);
// Kept for current_program(); called once, early in main.
void remember_start_path(std::optional<std::filesystem::path> path);

// The program to start at login: `running` (/proc/self/exe) unless that file
// was replaced or removed while it runs, then `started_from` when it is
// there. Never a " (deleted)" path.
Result<std::filesystem::path> choose_program(const Result<std::filesystem::path>& running,
                                             const std::optional<std::filesystem::path>& started_from);
// This program, as choose_program() picks it.
Result<std::filesystem::path> current_program();

// Makes the service match `on`, changing nothing that already matches; a
// failure is logged at warn, target orbilune, "autostart: {}".
void set_launch_at_login(LaunchAtLogin& service, bool on);

}  // namespace orbilune::windows
