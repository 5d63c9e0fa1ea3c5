/*
 * Gives the app environment variables and the time from the real process and system clocks.
 */
#include <orbilune/app/ports.hpp>
#include <orbilune_base/utf8.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

namespace orbilune {

std::optional<std::string> ProcessEnv::get(std::string_view name) const {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  // A value that is not UTF-8 counts as unset.
  if (!orbilune_base::is_utf8(s)) return std::nullopt;
  return s;
}

uint64_t SystemClock::now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  // Before 1970 the count is negative and would turn into a huge unsigned number.
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::chrono::steady_clock::time_point SystemClock::monotonic_now() { return std::chrono::steady_clock::now(); }

}  // namespace orbilune
