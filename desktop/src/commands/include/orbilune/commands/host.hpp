// Two small facts about this computer that the commands and the node need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orbilune {

// The OS word for ORBILUNE_DEV_OS's value: "windows" only for exactly
// "windows", else "mac".
std::string dev_os_word(std::optional<std::string_view> value);
// dev_os_word of ORBILUNE_DEV_OS, read once for the process.
const std::string& dev_os();

// The local IPv4 address the default route would use, found without sending
// anything; "127.0.0.1" when that cannot be found.
std::string local_ipv4();

}  // namespace orbilune
