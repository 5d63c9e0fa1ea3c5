// Scripted steps: ORBILUNE_DEV_STEPS, "action@ms" entries run at their times.
#pragma once

#include <orbilune/app/shared.hpp>
#include <orbilune/app/worker_thread.hpp>
#include <orbilune/demo/thread.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune {

struct DevStep {
  std::string action;  // as written
  uint64_t at_ms = 0;
  bool operator==(const DevStep&) const = default;
};

// Trimmed, an optional "+", decimal digits that fit 64 bits; anything else 0.
uint64_t parse_step_ms(std::string_view text);
// Entries in written order; those without "@" left out.
std::vector<DevStep> parse_dev_steps(std::string_view value);

// The first of `recents` (newest first), read under the status lock.
std::optional<std::string> newest_trusted_id(Shared& shared);

void run_dev_step(Shared& shared, const DevStep& step);
void run_dev_steps(Shared& shared, const std::vector<DevStep>& steps, const SleepFn& sleep);

// Starts the thread "orbilune-steps" on `worker` when ORBILUNE_DEV_STEPS is set.
void start_dev_steps(WorkerThread& worker, Shared& shared);

}  // namespace orbilune
