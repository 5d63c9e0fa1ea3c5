// Facts about this computer and small process helpers used at start-up and by
// the windows. Nothing here needs a display.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune {

// The look the pages imitate for a value of ORBILUNE_PLATFORM: "windows" for
// "win" or "windows" in any ASCII case, else "mac".
std::string ui_flavour_of(std::optional<std::string_view> value);
// ui_flavour_of(ORBILUNE_PLATFORM) as the variable is now; the windows keep
// the look they were installed with. Any thread.
std::string ui_flavour();

// Runs `program` (looked up on PATH) with `args` as its argument vector, never
// through a shell, and waits for it. Its trimmed standard output, or none when
// it cannot start, fails, prints nothing or prints invalid UTF-8. Standard
// error is read and dropped so that neither pipe can stall the child.
std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args);

// PRETTY_HOSTNAME out of the text of /etc/machine-info (an environment-style
// file: optional quotes, backslash escapes); none when absent or empty.
std::optional<std::string> pretty_hostname_from(std::string_view machine_info);
// The computer's name as the user gave it: the pretty host name, else the host
// name; none when neither is known.
std::optional<std::string> system_computer_name(const std::filesystem::path& machine_info = "/etc/machine-info");
// The hardware model as the firmware reports it; none when unknown.
std::optional<std::string> hardware_model(
    const std::filesystem::path& product_name = "/sys/class/dmi/id/product_name");

// The desktop folder: the XDG desktop directory (XDG_DESKTOP_DIR of
// user-dirs.dirs, a localised name on many desktops), else ~/Desktop; none
// when no home folder is known. GLib reads the setting once per process.
std::optional<std::filesystem::path> user_desktop_dir();

}  // namespace orbilune
