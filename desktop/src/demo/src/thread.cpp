/*
 * Turns an offset from a start time into one sleep for the part still left.
 */
#include <orbilune/demo/thread.hpp>

#include <algorithm>
#include <limits>

namespace orbilune {

void sleep_until_offset(Clock& clock, std::chrono::steady_clock::time_point start, uint64_t at_ms,
                        const SleepFn& sleep) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now() - start);
  const auto elapsed_ms = static_cast<uint64_t>(std::max<int64_t>(0, elapsed.count()));
  if (at_ms <= elapsed_ms) return;
  // With 6000 asked and 1500 elapsed this is 4500; the cap keeps the cast below from turning
  // negative.
  const uint64_t wait = std::min<uint64_t>(at_ms - elapsed_ms, std::numeric_limits<int64_t>::max());
  sleep(std::chrono::milliseconds(static_cast<int64_t>(wait)));
}

}  // namespace orbilune
