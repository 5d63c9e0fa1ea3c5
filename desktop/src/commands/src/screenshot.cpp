/*
 * Builds a screenshot's file name from a phone name, a local time and a copy number; the name is
 * cleaned and then cut so that the time and extension survive whole.
 */
#include "orbilune/commands/screenshot.hpp"

#include <orbilune_base/utf8.hpp>

#include <fmt/format.h>

#include <climits>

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

std::string screenshot_file_name(std::string_view phone_name, const std::tm& local, int copy) {
  const std::string tail =
      copy > 1 ? fmt::format(" {} {}.png", screenshot_time_text(local), copy) : fmt::format(" {}.png", screenshot_time_text(local));
  const std::string name = sanitize_file_name(phone_name);
  // The tail for copy 1 takes 27 bytes with a four-digit year, leaving 228 of 255 for the name.
  const std::size_t room = tail.size() < NAME_MAX ? NAME_MAX - tail.size() : 0;
  return std::string(orbilune_base::utf8_prefix(name, room)) + tail;
}

}  // namespace orbilune
