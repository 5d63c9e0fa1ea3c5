// The playout figure: a long stream, 48 kHz Opus and then 44.1 kHz AAC,
// paced as the phone simulator paces it (a timer at the file's own
// presentation times), decoded and played by the audio worker into a private
// PulseAudio null sink. Underruns and the
// buffer's level come from the worker's own statistics lines; the latency
// of each packet is the sound queued ahead of its last sample once appended
// plus the latency the server reports for the stream.
#include <orbilune/audio/worker.hpp>

#include <orbilune_base/log.hpp>

#include "audio_support.hpp"
#include "media.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size() - 1) + 0.5))];
}

// One stream's run; false when it could not be made.
bool playout_run(const std::string& name, const std::vector<std::string>& codec_args, const std::string& container,
                 uint32_t rate, double seconds) {
  using namespace std::chrono;
  using orbilune::audio::Clock;
  constexpr double kWarmUp = 5.0;  // an idle null sink first sits on a stale block

  const auto dir = audio_test::make_temp_dir("orbilune-bench-audio");
  const auto file = audio_test::encode_tone(dir, "tone." + container, 440, rate, 2, codec_args,
                                            container == "aac" ? "adts" : container, 30.0, 0.5);
  auto track = orbilune_phone::load_audio_file(file);
  if (file.empty() || !track || track->units.empty()) {
    std::printf("RESULT playout stream=%s skipped: ffmpeg could not make the stream\n", name.c_str());
    return false;
  }
  audio_test::PulseServer server({{"out", 48000, 2, "Bench"}});
  if (server.pactl({"info"}) != 0) {
    std::printf("RESULT playout stream=%s skipped: no private PulseAudio\n", name.c_str());
    return false;
  }

  orbilune_log::CaptureSink cap;
  // The worker's WAV dump holds exactly the frames handed to the playout
  // buffer: against the frames the input is worth, they show whether the
  // conversion keeps in step.
  const auto dump = dir / "handed.wav";
  setenv("ORBILUNE_DEV_AUDIO_DUMP", dump.c_str(), 1);
  orbilune::audio::AudioWorker worker;
  unsetenv("ORBILUNE_DEV_AUDIO_DUMP");
  worker.handle(orbilune::AudioCmd::Config{track->codec, track->sample_rate, track->channels});

  // The file's last unit lasts as long as the one before it.
  const std::size_t n_units = track->units.size();
  const uint64_t unit_us = n_units > 1 ? track->units[n_units - 1].pts_us - track->units[n_units - 2].pts_us : 20'000;
  const uint64_t loop_us = track->units.back().pts_us + unit_us;
  const auto start = Clock::now();
  std::vector<double> latency_ms, buffer_ms, server_ms;
  std::size_t late_wakes = 0;
  uint64_t sent = 0;
  for (uint64_t n = 0;; ++n) {
    const auto& u = track->units[n % track->units.size()];
    const uint64_t pts = (n / track->units.size()) * loop_us + u.pts_us;
    if (double(pts) / 1e6 >= seconds) break;
    ++sent;
    const auto due = start + microseconds(pts);
    std::this_thread::sleep_until(due);
    if (Clock::now() - due > 5ms) ++late_wakes;
    worker.handle(orbilune::AudioCmd::Packet{pts, u.data});
    worker.after_wake();
    if (double(pts) / 1e6 < kWarmUp || !worker.stream()) continue;
    uint64_t queued = 0;
    {
      std::lock_guard lk(worker.playout()->mu);
      queued = worker.playout()->queued_frames_locked();
    }
    const auto server_us = worker.stream()->latency_us();
    buffer_ms.push_back(double(queued) * 1000.0 / 48000.0);
    server_ms.push_back(double(server_us.value_or(0)) / 1000.0);
    latency_ms.push_back(buffer_ms.back() + server_ms.back());
  }

  // The statistics lines after the warm-up.
  const std::regex stats(R"(\| buffer (\d+)/(\d+) ms( \(priming\))? \| underruns (\d+) \| dropped (\d+) ms)");
  const auto lines = cap.texts("orbilune::audio");
  std::size_t periods = 0, priming = 0;
  uint64_t underruns = 0, dropped_ms = 0;
  double target_max = 0;
  std::vector<double> level;
  for (const auto& l : lines) {
    std::smatch m;
    if (!std::regex_search(l, m, stats)) continue;
    if (++periods <= static_cast<std::size_t>(kWarmUp)) continue;
    level.push_back(std::stod(m[1]));
    target_max = std::max(target_max, std::stod(m[2]));
    priming += m[3].matched;
    underruns += std::stoull(m[4]);
    dropped_ms += std::stoull(m[5]);
  }
  worker.handle(orbilune::AudioCmd::Stop{});
  // Every packet holds one unit's frames at the stream's own rate (1,024 for
  // AAC, 960 for 20 ms of Opus).
  const uint64_t unit_frames = (unit_us * track->sample_rate + 500'000) / 1'000'000;
  const uint64_t due = sent * unit_frames * 48000 / track->sample_rate;
  std::error_code size_ec;
  const auto dump_size = std::filesystem::file_size(dump, size_ec);
  const uint64_t handed = !size_ec && dump_size > 44 ? (dump_size - 44) / 4 : 0;
  const int64_t behind = int64_t(due) - int64_t(handed);

  const double p50 = percentile(latency_ms, 0.5), p99 = percentile(latency_ms, 0.99);
  const double worst = latency_ms.empty() ? 0 : *std::max_element(latency_ms.begin(), latency_ms.end());
  std::printf("playout: %.0f s of %s %u Hz x%u, %zu packets measured, %zu late timer wakes (>5 ms)\n", seconds,
              track->codec.c_str(), track->sample_rate, track->channels, latency_ms.size(), late_wakes);
  std::printf("playout: frames handed to the playout buffer %llu of %llu due from the input (ratio %.6f, %lld behind)\n",
              (unsigned long long)handed, (unsigned long long)due, due ? double(handed) / double(due) : 0.0,
              (long long)behind);
  std::printf("playout: %zu periods after warm-up: underruns %llu, dropped %llu ms, priming periods %zu, target max %.0f ms, "
              "buffer p50 %.0f ms max %.0f ms\n",
              periods > kWarmUp ? periods - std::size_t(kWarmUp) : 0, (unsigned long long)underruns,
              (unsigned long long)dropped_ms, priming, target_max, percentile(level, 0.5), percentile(level, 1.0));
  std::printf("playout: queued ahead of a packet's last sample p50 %.1f ms p99 %.1f ms; server latency p50 %.1f ms p99 %.1f ms\n",
              percentile(buffer_ms, 0.5), percentile(buffer_ms, 0.99), percentile(server_ms, 0.5),
              percentile(server_ms, 0.99));
  std::printf("playout: arrival-to-speaker-side latency p50 %.1f ms, p99 %.1f ms, max %.1f ms; ratio p50 to the 60 ms target %.2f\n",
              p50, p99, worst, p50 / 60.0);
  // The buffer's own goal: no underrun, its target never raised, and the
  // sound handed to it in step with the input (behind by one frame at most,
  // the one that waits for the next packet).
  const bool in_step = behind >= 0 && behind <= 1;
  const bool met = underruns == 0 && target_max <= 60 && priming == 0 && !latency_ms.empty() && in_step;
  std::printf("RESULT playout stream=%s underruns=%llu target_max_ms=%.0f latency_p50_ms=%.1f latency_p99_ms=%.1f ratio_p50=%.2f "
              "frames_behind=%lld goal: 0 underruns, target held at 60 ms, frames in step %s\n",
              name.c_str(), (unsigned long long)underruns, target_max, p50, p99, p50 / 60.0, (long long)behind,
              met ? "met" : "MISSED");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return true;
}

}  // namespace

int bench_playout() {
  const char* env = std::getenv("ORBILUNE_BENCH_AUDIO_SECONDS");
  const double seconds = env ? std::max(20.0, std::atof(env)) : 600.0;
  orbilune_log::init("warn,orbilune::audio=info", orbilune_log::Style::never);
  // What phones send: Opus at 48 kHz, and AAC at 44.1 kHz (music players,
  // many AAC encoders), which the worker resamples.
  playout_run("opus@48000", {"-c:a", "libopus", "-b:a", "96k"}, "ogg", 48000, seconds);
  playout_run("aac@44100", {"-c:a", "aac", "-b:a", "128k"}, "aac", 44100, seconds);
  return 0;
}

// The loaded-machine figure: a private PipeWire (WirePlumber, pipewire-pulse)
// and busy loops pinned to the same two cores; a 60 s tone played by the
// server's own player at its default buffer, then by the audio worker, each
// recorded from the sink's monitor. Gaps are runs of silence in the
// recording; the worker's statistics must show every underflow the server
// reported.
namespace {

// Runs of at least 48 frames (1 ms) where both channels of the tone are
// near zero, after the first and before the last half second: their
// lengths in frames.
std::vector<std::size_t> find_gaps(const std::vector<float>& rec) {
  const std::size_t frames = rec.size() / 2;
  std::vector<std::size_t> gaps;
  std::size_t run = 0;
  for (std::size_t f = 24000; f + 24000 < frames; ++f) {
    const bool quiet = std::abs(rec[2 * f]) < 1e-3f && std::abs(rec[2 * f + 1]) < 1e-3f;
    if (quiet) {
      ++run;
    } else {
      if (run >= 48) gaps.push_back(run);
      run = 0;
    }
  }
  return gaps;
}

std::string describe_gaps(const std::vector<std::size_t>& gaps) {
  std::size_t shorter = 0, mid = 0, longer = 0, total = 0;
  for (auto g : gaps) {
    (g < 480 ? shorter : g < 2400 ? mid : longer) += 1;
    total += g;
  }
  char b[160];
  std::snprintf(b, sizeof b, "%zu gaps (%zu under 10 ms, %zu of 10-50 ms, %zu longer; %.0f ms of silence)",
                gaps.size(), shorter, mid, longer, double(total) / 48.0);
  return b;
}

struct BusyLoops {
  explicit BusyLoops(int n) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }
  ~BusyLoops() {
    stop = true;
    for (auto& t : threads) t.join();
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
};

}  // namespace

int bench_playout_load() {
  using namespace std::chrono;
  const char* env = std::getenv("ORBILUNE_BENCH_LOAD_SECONDS");
  const double seconds = env ? std::max(10.0, std::atof(env)) : 60.0;
  orbilune_log::init("warn,orbilune::audio=debug", orbilune_log::Style::never);

  // Two cores for everything: the server, its clients and the load, which
  // inherit this thread's affinity.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c) {
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &two);
      ++n;
    }
  }
  sched_setaffinity(0, sizeof two, &two);

  const auto dir = audio_test::make_temp_dir("orbilune-bench-load");
  const double tone_s = seconds + 2.0;
  const auto wav = audio_test::encode_tone(dir, "tone.wav", 1000, 48000, 2, {"-c:a", "pcm_s16le"}, "wav", tone_s, 0.5);
  const auto ogg = audio_test::encode_tone(dir, "tone.ogg", 1000, 48000, 2, {"-c:a", "libopus", "-b:a", "128k"}, "ogg",
                                           tone_s, 0.5);
  auto track = orbilune_phone::load_audio_file(ogg);
  if (wav.empty() || ogg.empty() || !track || track->units.empty()) {
    std::printf("RESULT playout_load skipped: ffmpeg could not make the tone\n");
    return 0;
  }
  const audio_test::SoundServer::Sink sink{"out", 48000, 2, "Bench"};
  audio_test::PipeWireServer server({sink});
  if (server.pactl({"set-default-sink", "out"}) != 0) {
    std::printf("RESULT playout_load skipped: no private PipeWire\n");
    return 0;
  }
  BusyLoops load(4);

  // The server's own player, at its default buffer.
  std::size_t paplay_gaps = 0;
  {
    auto rec = std::async(std::launch::async, [&] { return server.record(sink, seconds); });
    std::string pulse = "PULSE_SERVER=";
    if (const char* at = std::getenv("PULSE_SERVER")) pulse += at;
    const pid_t pid = audio_test::spawn_daemon({"paplay", wav.string()}, {pulse, "PATH=/usr/bin:/bin"},
                                               dir / "paplay.log");
    const auto got = rec.get();
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      waitpid(pid, &st, 0);
    }
    const auto gaps = find_gaps(got);
    paplay_gaps = gaps.size();
    std::printf("playout_load: paplay %.1f s recorded, %s\n", double(got.size() / 2) / 48000.0,
                describe_gaps(gaps).c_str());
  }

  // The worker, fed at the phone's pace from this (loaded) thread.
  orbilune_log::CaptureSink cap;
  std::size_t worker_gaps = 0;
  {
    orbilune::audio::AudioWorker worker;
    worker.handle(orbilune::AudioCmd::Config{track->codec, track->sample_rate, track->channels});
    std::atomic<bool> done{false};
    const auto start = orbilune::audio::Clock::now();
    std::thread feeder([&] {
      for (std::size_t n = 0; n < track->units.size() && !done; ++n) {
        const auto& u = track->units[n];
        std::this_thread::sleep_until(start + microseconds(u.pts_us));
        worker.handle(orbilune::AudioCmd::Packet{u.pts_us, u.data});
        worker.after_wake();
      }
    });
    // Recorded once the stream is out of its first priming.
    std::this_thread::sleep_until(start + 500ms);
    const auto got = server.record(sink, seconds);
    done = true;
    feeder.join();
    if (worker.stream()) {
      const auto us = worker.stream()->latency_us();
      std::printf("playout_load: the server's latency for the worker's stream at the end %.1f ms\n",
                  double(us.value_or(0)) / 1000.0);
    }
    worker.handle(orbilune::AudioCmd::Stop{});
    const auto gaps = find_gaps(got);
    worker_gaps = gaps.size();
    std::printf("playout_load: worker %.1f s recorded, %s\n", double(got.size() / 2) / 48000.0,
                describe_gaps(gaps).c_str());
  }
  uint64_t counted = 0, underflows = 0;
  std::string grown;
  const std::regex stats(R"(\| underruns (\d+) \|)");
  for (const auto& l : cap.texts("orbilune::audio")) {
    std::smatch m;
    if (std::regex_search(l, m, stats)) counted += std::stoull(m[1]);
    if (l.rfind("audio: output underflow", 0) == 0) ++underflows;
    if (auto at = l.find("server buffer raised to "); at != std::string::npos) grown = l.substr(at + 24);
  }
  std::printf("playout_load: server underflows %llu, underruns in the statistics lines %llu, server buffer %s\n",
              (unsigned long long)underflows, (unsigned long long)counted, grown.empty() ? "20 ms" : grown.c_str());
  const bool met = worker_gaps <= paplay_gaps && counted >= underflows;
  std::printf("RESULT playout_load gaps=%zu paplay_gaps=%zu server_underflows=%llu counted_underruns=%llu "
              "goal: no more gaps than paplay at its default, every server underflow counted %s\n",
              worker_gaps, paplay_gaps, (unsigned long long)underflows, (unsigned long long)counted,
              met ? "met" : "MISSED");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
