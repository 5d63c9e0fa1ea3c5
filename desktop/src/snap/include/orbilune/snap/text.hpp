// Text rules shared by the developer tools' switches and control lines.
#pragma once

#include <orbilune_base/utf8.hpp>

#include <string_view>
#include <vector>

namespace orbilune {

using orbilune_base::trim_white_space;

// The pieces between commas, empty ones included.
std::vector<std::string_view> split_commas(std::string_view text);

}  // namespace orbilune
