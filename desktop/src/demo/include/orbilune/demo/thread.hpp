// Sleeps of the developer tools (demo, snapshots, steps, control).
#pragma once

#include <orbilune/app/ports.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

namespace orbilune {

// Sleeps for the given time; tests pass one that moves a fake clock.
using SleepFn = std::function<void(std::chrono::milliseconds)>;
// Sleeps until `at_ms` after `start` on `clock`; at once when that has passed.
void sleep_until_offset(Clock& clock, std::chrono::steady_clock::time_point start, uint64_t at_ms,
                        const SleepFn& sleep);

}  // namespace orbilune
