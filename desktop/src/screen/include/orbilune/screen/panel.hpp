// Switching the phone's panel and reading its state through adb.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orbilune::screen {

enum class PanelMethod { helper_sc, helper_dm, cmd };
std::string_view method_name(PanelMethod m);

// Unknown where nothing could be read.
struct PanelProbe {
  std::optional<bool> wakefulness;  // true: "Awake"
  std::optional<bool> power_on;     // false: the display's power mode is off
  bool operator==(const PanelProbe&) const = default;
};

// The agent archive and where it goes on the phone.
inline constexpr std::string_view kAgentJarName = "orbilune-screen.jar";
inline constexpr std::string_view kAgentPhonePath = "/data/local/tmp/orbilune-screen.jar";
// Built into the archive by its own build; see desktop/resources/README.md.
inline constexpr std::string_view kAgentEntryClass = "app.orbilune.screen.PanelAgent";

inline constexpr std::string_view kProbeCommand =
    "dumpsys power | grep -m1 mWakefulness=; "
    "(dumpsys SurfaceFlinger --displays 2>/dev/null | grep -m1 -i powermode=) || "
    "dumpsys SurfaceFlinger | grep -m1 -i powermode=";
inline constexpr std::string_view kDisplayOffCommand = "cmd display power-off 0 2>&1";
inline constexpr std::string_view kDisplayOnCommand = "cmd display power-reset 0 2>&1";

// "CLASSPATH=<phone path> app_process / <entry class> <sc|dm> <off|on> 2>&1"
std::string agent_command(PanelMethod m, bool off);

PanelProbe parse_panel_probe(std::string_view output);

// The switch-off method that `ORBILUNE_SCREEN_METHOD` selects.
PanelMethod off_method_for(const std::optional<std::string>& setting);

}  // namespace orbilune::screen
