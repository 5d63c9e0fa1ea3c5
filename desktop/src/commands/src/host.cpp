/*
 * Picks the OS word from an environment variable; an unset variable and an unknown value,
 * including "Windows", both give "mac".
 */
#include "orbilune/commands/host.hpp"

#include <cstdlib>

namespace orbilune {

std::string dev_os_word(std::optional<std::string_view> value) {
  if (value && *value == "windows") return "windows";
  return "mac";
}

const std::string& dev_os() {
  static const std::string word = [] {
    const char* v = std::getenv("ORBILUNE_DEV_OS");
    return dev_os_word(v ? std::optional<std::string_view>(v) : std::nullopt);
  }();
  return word;
}

}  // namespace orbilune
