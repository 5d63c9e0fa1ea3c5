#include <orbilune/devctl/steps.hpp>

#include <orbilune/commands/connection_commands.hpp>
#include <orbilune/snap/snap.hpp>
#include <orbilune/snap/text.hpp>
#include <orbilune_base/log.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace orbilune {

uint64_t parse_step_ms(std::string_view text) { return parse_ms(trim_white_space(text)).value_or(0); }

std::vector<DevStep> parse_dev_steps(std::string_view value) {
  std::vector<DevStep> out;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view entry = value.substr(0, comma);
    if (const std::size_t at = entry.find('@'); at != std::string_view::npos) {
      out.push_back(DevStep{std::string(entry.substr(0, at)), parse_step_ms(entry.substr(at + 1))});
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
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
    auto id = shared.status.with([](const AppStatus& st) {
      return st.recents.empty() ? std::optional<std::string>() : std::optional<std::string>(st.recents.front().id);
    });
    if (id) {
      connect(shared, *id);
    } else {
      log.warn("dev step connect: no trusted phone");
    }
  }
}

void run_dev_steps(Shared& shared, const std::vector<DevStep>& steps, const SleepFn& sleep) {
  const auto start = shared.clock->monotonic_now();
  for (const DevStep& step : steps) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(shared.clock->monotonic_now() - start);
    const auto elapsed_ms = static_cast<uint64_t>(std::max<int64_t>(0, elapsed.count()));
    if (step.at_ms > elapsed_ms) {
      const uint64_t wait = std::min<uint64_t>(step.at_ms - elapsed_ms, std::numeric_limits<int64_t>::max());
      sleep(std::chrono::milliseconds(static_cast<int64_t>(wait)));
    }
    run_dev_step(shared, step);
  }
}

void start_dev_steps(Shared& shared) {
  const auto value = shared.env->get("ORBILUNE_DEV_STEPS");
  if (!value) return;
  Shared* sp = &shared;
  spawn_named("orbilune-steps", [sp, steps = parse_dev_steps(*value)] { run_dev_steps(*sp, steps, real_sleep()); });
}

}  // namespace orbilune
