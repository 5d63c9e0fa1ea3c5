#include "orbilune/commands/screenshot.hpp"

#include <fmt/format.h>

namespace orbilune {

std::string sanitize_file_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == ':' || u < 0x20 || u == 0x7f) c = '-';
  }
  return out;
}

std::string screenshot_time_text(const std::tm& local) {
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d at %H.%M.%S", &local);
  return std::string(buf, n);
}

std::string screenshot_file_name(std::string_view phone_name, const std::tm& local) {
  return fmt::format("{} {}.png", sanitize_file_name(phone_name), screenshot_time_text(local));
}

}  // namespace orbilune
