/*
 * Turns the environment switches into a time-ordered schedule and works through it on a worker
 * thread. start_snapshots reads the configuration and hands it to run_snapshots, which sleeps
 * until each entry's offset and lets snap_and_wait post one capture and block until its answer or
 * the limit. One capture is therefore answered, or given up on, before the next is posted.
 */
#include <orbilune/snap/snap.hpp>
#include <orbilune/snap/text.hpp>

#include <orbilune_base/log.hpp>
#include <orbilune_proto/cbor.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>

namespace orbilune {

namespace {

orbilune_log::Logger& snap_log() { return orbilune_log::get("orbilune::snap"); }

constexpr uint64_t kDefaultDelayMs = 3500;

}  // namespace

std::optional<uint64_t> parse_ms(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so v cannot wrap. For 18446744073709551616 the last step has v =
    // 1844674407370955161 and digit 6; the bound is 1844674407370955160, so it is refused, while a
    // last digit of 5 just fits.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::vector<SnapEntry> parse_snap_at(std::string_view value) {
  std::vector<SnapEntry> out;
  for (const std::string_view entry : split_commas(value)) {
    // The first @ splits, so in "a@b@1" the time is "b@1", which parse_ms refuses, and the entry
    // is dropped.
    const std::size_t at = entry.find('@');
    if (at == std::string_view::npos) continue;
    if (auto ms = parse_ms(trim_white_space(entry.substr(at + 1)))) {
      out.push_back(SnapEntry{std::string(trim_white_space(entry.substr(0, at))), *ms});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const SnapEntry& a, const SnapEntry& b) { return a.at_ms < b.at_ms; });
  return out;
}

std::optional<SnapConfig> snap_config_from_env(const EnvReader& env) {
  const auto dir = env.get("ORBILUNE_SNAP");
  if (!dir) return std::nullopt;
  SnapConfig cfg;
  cfg.dir = *dir;
  if (const auto at = env.get("ORBILUNE_SNAP_AT")) cfg.schedule = parse_snap_at(*at);
  // Also reached when every ORBILUNE_SNAP_AT entry was malformed: prefix and delay then make the
  // single entry, and an unreadable delay falls back to the default.
  if (cfg.schedule.empty()) {
    const auto prefix = env.get("ORBILUNE_SNAP_PREFIX");
    const auto delay = env.get("ORBILUNE_SNAP_DELAY_MS");
    std::optional<uint64_t> ms = delay ? parse_ms(*delay) : std::nullopt;
    cfg.schedule.push_back(SnapEntry{prefix ? *prefix : "shot", ms.value_or(kDefaultDelayMs)});
  }
  const auto exit = env.get("ORBILUNE_SNAP_EXIT");
  cfg.exit_after = !(exit && *exit == "0");
  return cfg;
}

std::optional<std::string> capture_name_problem(std::string_view name) {
  if (name == "." || name == "..") return "is a relative directory name";
  if (name.find('/') != std::string_view::npos) return "holds \"/\"";
  if (name.find('\0') != std::string_view::npos) return "holds NUL";
  return std::nullopt;
}

std::string snap_file_name(std::string_view name, std::string_view label) {
  return fmt::format("{}-{}.png", name, label);
}

void snap_and_wait(WindowCapturer& capturer, const std::filesystem::path& dir, const std::string& name,
                   std::chrono::milliseconds limit) {
  if (auto problem = capture_name_problem(name)) {
    snap_log().warn(fmt::format("snap: refusing capture name {}: it {}", orbilune_proto::quote_text(name), *problem));
    return;
  }
  // Outlives this wait: a late capture still answers into it.
  struct Reply {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto reply = std::make_shared<Reply>();
  const bool posted = capturer.post_capture(dir, name, [reply] {
    std::lock_guard lk(reply->mu);
    reply->done = true;
    reply->cv.notify_all();
  });
  // `done` will not run, so waiting would only use up the limit.
  if (!posted) return;
  std::unique_lock lk(reply->mu);
  // The flag decides, not the notification: an answer given before the wait began, even inside
  // post_capture, ends it at once.
  reply->cv.wait_for(lk, limit, [&] { return reply->done; });
}

void run_snapshots(Shared& shared, WindowCapturer& capturer, const SnapConfig& config, const SleepFn& sleep) {
  const auto start = shared.clock->monotonic_now();
  for (const SnapEntry& entry : config.schedule) {
    // Offsets count from the common start, so time spent on one capture shortens the next sleep
    // instead of shifting the later entries.
    sleep_until_offset(*shared.clock, start, entry.at_ms, sleep);
    snap_and_wait(capturer, config.dir, entry.name);
  }
  if (config.exit_after) shared.program->exit(0);
}

void start_snapshots(WorkerThread& worker, Shared& shared, std::shared_ptr<WindowCapturer> capturer) {
  auto config = snap_config_from_env(*shared.env);
  if (!config || !capturer) return;
  // The thread uses Shared through this bare pointer, so Shared must outlive the thread's run; the
  // capturer is kept alive by the lambda.
  Shared* sp = &shared;
  worker.start("orbilune-snap",
               [sp, capturer = std::move(capturer), config = std::move(*config)](const StopSignal& stop) {
                 run_snapshots(*sp, *capturer, config, stop.sleep_or_end());
               });
}

}  // namespace orbilune
