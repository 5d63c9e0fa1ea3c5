/*
 * Builds the shell command that switches the phone's panel and reads the phone's dump back into
 * two optional facts: awake, and panel powered. A fact stays empty when no line yields it, so
 * callers can tell unknown from off. The functions keep no state.
 */
#include <orbilune/screen/panel.hpp>

#include <fmt/format.h>

#include "text.hpp"

namespace orbilune::screen {

namespace {

using text::is_space;
using text::lower;
using text::trim;

// Only "0" and "off" in any letter case mean unpowered. "DOZE", "2" and even an empty value count
// as on.
bool power_mode_on(std::string_view value) {
  if (value.size() == 1) return value != "0";
  if (value.size() == 3) return lower(value) != "off";
  return true;
}

}  // namespace

std::string_view method_name(PanelMethod m) {
  switch (m) {
    case PanelMethod::helper_sc: return "helper-sc";
    case PanelMethod::helper_dm: return "helper-dm";
    case PanelMethod::cmd: return "cmd";
  }
  return "cmd";
}

std::string agent_command(PanelMethod m, bool off) {
  return fmt::format("CLASSPATH={} app_process / {} {} {} 2>&1", kAgentPhonePath, kAgentEntryClass,
                     m == PanelMethod::helper_dm ? "dm" : "sc", off ? "off" : "on");
}

PanelProbe parse_panel_probe(std::string_view output) {
  PanelProbe p;
  for (std::string_view line : text::lines_of(output)) {
    constexpr std::string_view kWake = "mWakefulness=";
    if (!p.wakefulness) {
      if (auto at = line.find(kWake); at != std::string_view::npos) {
        p.wakefulness = trim(line.substr(at + kWake.size())) == "Awake";
      }
    }
    constexpr std::string_view kMode = "powermode=";
    if (!p.power_on) {
      // Lowering changes ASCII letters in place, so an offset found in the lowered copy also fits
      // the original line.
      if (auto at = lower(line).find(kMode); at != std::string::npos) {
        std::string_view value = line.substr(at + kMode.size());
        std::size_t end = 0;
        while (end < value.size() && value[end] != ',' && !is_space(value[end])) ++end;
        p.power_on = power_mode_on(value.substr(0, end));
      }
    }
  }
  return p;
}

PanelMethod off_method_for(const std::optional<std::string>& setting) {
  if (setting == "dm") return PanelMethod::helper_dm;
  if (setting == "cmd") return PanelMethod::cmd;
  return PanelMethod::helper_sc;
}

}  // namespace orbilune::screen
