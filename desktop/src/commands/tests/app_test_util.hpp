// Helpers shared by the application-level tests: a rig of recording fakes,
// its snapshot as JSON and its transcript taken step by step.
#pragma once

#include <orbilune/app/snapshot.hpp>
#include <orbilune/app/testing/fakes.hpp>
#include <orbilune/commands/invoke.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orbilune::test {

using Lines = std::vector<std::string>;

struct AppRig {
  explicit AppRig(testing::RigOptions opts = {}) : rig(std::move(opts)) {}

  Shared& shared() { return *rig.shared; }
  nlohmann::json state() { return nlohmann::json::parse(serialize_app_state(get_state(shared()))); }
  nlohmann::json settings() { return nlohmann::json::parse(settings_to_json(settings_snapshot(shared()), false)); }
  // The transcript since the last take.
  Lines take() {
    Lines l = rig.transcript->lines();
    rig.transcript->clear();
    return l;
  }
  CommandReply call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    return invoke_command(shared(), CommandCall{name, Payload{std::move(args)}, {}});
  }

  testing::Rig rig;
};

// Waits (generously) until `pred` holds.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

inline const char* kEmitState = "shell.emit app_state";
inline const char* kEmitSettings = "shell.emit settings";

}  // namespace orbilune::test
