// The developer control file's lines and the `set` line's argument.
#pragma once

#include <nlohmann/json.hpp>
#include <orbilune_base/expected.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace orbilune {

struct CtlLine {
  std::string line;  // trimmed, as echoed in the log
  std::string word;  // before the first U+0020
  std::string arg;   // after that one space, unchanged
  bool operator==(const CtlLine&) const = default;
};

// Split at "\n" (a "\r" before it goes with it), trimmed of Unicode white
// space, empty lines skipped. `text` is valid UTF-8.
std::vector<CtlLine> parse_ctl_lines(std::string_view text);

// Splits at the first space; without one the whole text is the head and the
// tail is `fallback`.
std::pair<std::string, std::string> split_first_space(std::string_view text, std::string_view fallback);

// Exactly one JSON value with only white space around it; the error is the
// parser's message.
orbilune_base::Expected<nlohmann::json, std::string> parse_one_json_value(std::string_view text);

}  // namespace orbilune
