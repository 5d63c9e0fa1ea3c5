// Two small facts about this computer that the commands and the node need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orbilune_core/address.hpp"

namespace orbilune {

// The OS word for ORBILUNE_DEV_OS's value: "windows" only for exactly
// "windows", else "mac".
std::string dev_os_word(std::optional<std::string_view> value);
// dev_os_word of ORBILUNE_DEV_OS, read once for the process.
const std::string& dev_os();

// The address a phone can reach this computer at (the node's own rule).
using orbilune_core::local_ipv4;

}  // namespace orbilune
