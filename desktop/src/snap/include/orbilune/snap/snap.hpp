// Window snapshots: every visible window written to "{name}-{label}.png",
// on a schedule after start (ORBILUNE_SNAP...) or on the developer control's
// `snap` line.
#pragma once

#include <orbilune/app/ports.hpp>
#include <orbilune/app/shared.hpp>
#include <orbilune/app/worker_thread.hpp>
#include <orbilune/demo/thread.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune {

// Takes the pictures; the shell's implementation works on the main thread.
class WindowCapturer {
 public:
  virtual ~WindowCapturer() = default;
  // Posts a capture of every visible window into `dir` under `name` and
  // returns at once. `done` runs once, after the last file is written or has
  // failed, on any thread. False when nothing could be posted (`done` never
  // runs).
  virtual bool post_capture(std::filesystem::path dir, std::string name, std::function<void()> done) = 0;
};

struct SnapEntry {
  std::string name;
  uint64_t at_ms = 0;
  bool operator==(const SnapEntry&) const = default;
};

struct SnapConfig {
  std::filesystem::path dir;
  std::vector<SnapEntry> schedule;
  bool exit_after = true;
};

inline constexpr std::chrono::milliseconds kSnapWait{5000};

// An unsigned decimal with an optional leading "+" that fits 64 bits, taken
// as written (no trimming).
std::optional<uint64_t> parse_ms(std::string_view text);

// ORBILUNE_SNAP_AT: "name@ms" entries, both parts trimmed; malformed entries
// dropped; sorted by time, equal times in written order.
std::vector<SnapEntry> parse_snap_at(std::string_view value);

// Nothing when ORBILUNE_SNAP is unset.
std::optional<SnapConfig> snap_config_from_env(const EnvReader& env);

// Why a capture name may not be used ("/", NUL, "." or ".." would leave the
// output directory or name no file), or nothing when it is fine.
std::optional<std::string> capture_name_problem(std::string_view name);

// "{name}-{label}.png"
std::string snap_file_name(std::string_view name, std::string_view label);

// Posts one capture and waits for it at most `limit`. A refused name is
// logged and nothing is captured.
void snap_and_wait(WindowCapturer& capturer, const std::filesystem::path& dir, const std::string& name,
                   std::chrono::milliseconds limit = kSnapWait);

// The runner: each entry at its time after the runner's start, then the exit
// when asked for.
void run_snapshots(Shared& shared, WindowCapturer& capturer, const SnapConfig& config, const SleepFn& sleep);

// Reads the switches and starts the thread "orbilune-snap" on `worker` when
// ORBILUNE_SNAP is set.
void start_snapshots(WorkerThread& worker, Shared& shared, std::shared_ptr<WindowCapturer> capturer);

}  // namespace orbilune
