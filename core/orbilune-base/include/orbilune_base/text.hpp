// Small text helpers shared by every layer.
#pragma once

#include <string_view>

namespace orbilune_base {

// Drops ASCII white space (space, tab, line feed, carriage return, form feed,
// vertical tab) at both ends.
constexpr std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace orbilune_base
