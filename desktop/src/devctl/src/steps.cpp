/*
 * Runs timed connect and stop actions from ORBILUNE_DEV_STEPS on a worker thread. The value is
 * parsed once, and its steps run in written order, each after waiting for its offset.
 */
#include <orbilune/devctl/steps.hpp>

#include <orbilune/commands/connection_commands.hpp>
#include <orbilune/snap/snap.hpp>
#include <orbilune/snap/text.hpp>
#include <orbilune_base/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace orbilune {

// Copies the id out, so that connect runs after the status callback has returned.
std::optional<std::string> newest_trusted_id(Shared& shared) {
  return shared.status.with([](const AppStatus& st) {
    return st.recents.empty() ? std::optional<std::string>() : std::optional<std::string>(st.recents.front().id);
  });
}

// A time that does not parse becomes 0, so the step is kept and runs without a wait.
uint64_t parse_step_ms(std::string_view text) { return parse_ms(trim_white_space(text)).value_or(0); }

std::vector<DevStep> parse_dev_steps(std::string_view value) {
  std::vector<DevStep> out;
  for (const std::string_view entry : split_commas(value)) {
    // "a@b@2" gives action "a" and time text "b@2", which reads as 0.
    const std::size_t at = entry.find('@');
    if (at != std::string_view::npos) {
      out.push_back(DevStep{std::string(entry.substr(0, at)), parse_step_ms(entry.substr(at + 1))});
    }
  }
  return out;
}

void run_dev_step(Shared& shared, const DevStep& step) {
  auto& log = orbilune_log::get("orbilune");
  log.info(fmt::format("dev step: {}", step.action));
  const std::string_view action = trim_white_space(step.action);
  if (action == "stop") {
    stop_session(shared);
  } else if (action == "connect") {
    if (auto id = newest_trusted_id(shared)) {
      connect(shared, *id);
    } else {
      log.warn("dev step connect: no trusted phone");
    }
  }
}

void run_dev_steps(Shared& shared, const std::vector<DevStep>& steps, const SleepFn& sleep) {
  // Offsets share this one start, so time spent in a step does not push later ones back.
  const auto start = shared.clock->monotonic_now();
  for (const DevStep& step : steps) {
    sleep_until_offset(*shared.clock, start, step.at_ms, sleep);
    run_dev_step(shared, step);
  }
}

void start_dev_steps(WorkerThread& worker, Shared& shared) {
  const auto value = shared.env->get("ORBILUNE_DEV_STEPS");
  if (!value) return;
  // The thread keeps only this pointer, so Shared must outlive it.
  Shared* sp = &shared;
  worker.start("orbilune-steps", [sp, steps = parse_dev_steps(*value)](const StopSignal& stop) {
    run_dev_steps(*sp, steps, stop.sleep_or_end());
  });
}

}  // namespace orbilune
