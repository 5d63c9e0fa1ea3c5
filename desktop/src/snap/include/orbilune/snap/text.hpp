// Text rules shared by the developer tools' switches and control lines.
#pragma once

#include <string_view>
#include <vector>

namespace orbilune {

// Drops leading and trailing characters of Unicode's White_Space set. Bytes
// that are not well-formed UTF-8 are never trimmed.
std::string_view trim_white_space(std::string_view text);

// The pieces between commas, empty ones included.
std::vector<std::string_view> split_commas(std::string_view text);

}  // namespace orbilune
