// The page windows' addresses, hook scripts and the script every window runs
// first. A step or tab from a caller reaches a page only as a value: a JSON
// string literal in script, percent-encoded in a query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune::windows {

struct PageRequest {
  std::string label;                  // "setup" or "settings"
  std::string url;                    // page path with its query
  double width = 0, height = 0;       // logical points
  std::optional<std::string> script;  // the hook, when a step or tab was given
  bool operator==(const PageRequest&) const = default;
};

PageRequest setup_request(std::optional<uint32_t> step);
PageRequest settings_request(const std::optional<std::string>& tab);

// The title of a page window by its label.
std::string page_title(std::string_view label);

// JSON string literal, pure ASCII (so no line separator can end the literal).
std::string js_string(std::string_view text);
// Every byte outside the unreserved characters as %XX.
std::string percent_encode(std::string_view text);

// window.__QB_PLATFORM="<look>";window.__QB_HOST="<host>";
std::string init_script(std::string_view look, std::string_view host = "linux");

// The mirror's first script: init_script, and with `dev` also window.__QB_DEV=true;
// which installs the page's developer hook.
std::string mirror_init_script(std::string_view look, bool dev);
// The developer switches that drive the mirror page through its hook:
// ORBILUNE_DEV_CTL set (to any value) or ORBILUNE_DEV_INPUT exactly "1".
bool dev_hook_wanted(const std::optional<std::string>& dev_ctl, const std::optional<std::string>& dev_input);

// A decimal unsigned 32-bit number with an optional leading "+".
std::optional<uint32_t> parse_step(std::string_view text);

// One entry of ORBILUNE_SHOW.
struct ShowEntry {
  enum class Kind { setup, settings, mirror, popover };
  Kind kind;
  std::optional<uint32_t> step;     // setup
  std::optional<std::string> tab;   // settings
  bool operator==(const ShowEntry&) const = default;
};

// The comma-separated list, left to right; blank pieces and unknown names
// (compared case-sensitively) are skipped.
std::vector<ShowEntry> parse_show_list(std::string_view value);

}  // namespace orbilune::windows
