// The playout figure: a long Opus stream paced as the phone simulator paces
// it (a timer at the file's own presentation times), decoded and played by
// the audio worker into a private PulseAudio null sink. Underruns and the
// buffer's level come from the worker's own statistics lines; the latency
// of each packet is the sound queued ahead of its last sample once appended
// plus the latency the server reports for the stream.
#include <orbilune/audio/worker.hpp>

#include <orbilune_base/log.hpp>

#include "audio_support.hpp"
#include "media.hpp"

#include <algorithm>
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

}  // namespace

int bench_playout() {
  using namespace std::chrono;
  using orbilune::audio::Clock;
  const char* env = std::getenv("ORBILUNE_BENCH_AUDIO_SECONDS");
  const double seconds = env ? std::max(20.0, std::atof(env)) : 600.0;
  constexpr double kWarmUp = 5.0;  // an idle null sink first sits on a stale block

  const auto dir = audio_test::make_temp_dir("orbilune-bench-audio");
  const auto file = audio_test::encode_tone(dir, "tone.ogg", 440, 48000, 2, {"-c:a", "libopus", "-b:a", "96k"}, "ogg",
                                            30.0, 0.5);
  auto track = orbilune_phone::load_audio_file(file);
  if (file.empty() || !track || track->units.empty()) {
    std::printf("RESULT playout skipped: ffmpeg could not make the Opus stream\n");
    return 0;
  }
  audio_test::PulseServer server({{"out", 48000, 2, "Bench"}});
  if (server.pactl({"info"}) != 0) {
    std::printf("RESULT playout skipped: no private PulseAudio\n");
    return 0;
  }

  orbilune_log::init("warn,orbilune::audio=info", orbilune_log::Style::never);
  orbilune_log::CaptureSink cap;
  orbilune::audio::AudioWorker worker;
  worker.handle(orbilune::AudioCmd::Config{track->codec, track->sample_rate, track->channels});

  const uint64_t loop_us = track->units.back().pts_us + 20'000;
  const auto start = Clock::now();
  std::vector<double> latency_ms, buffer_ms, server_ms;
  std::size_t late_wakes = 0;
  for (uint64_t n = 0;; ++n) {
    const auto& u = track->units[n % track->units.size()];
    const uint64_t pts = (n / track->units.size()) * loop_us + u.pts_us;
    if (double(pts) / 1e6 >= seconds) break;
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

  const double p50 = percentile(latency_ms, 0.5), p99 = percentile(latency_ms, 0.99);
  const double worst = latency_ms.empty() ? 0 : *std::max_element(latency_ms.begin(), latency_ms.end());
  std::printf("playout: %.0f s of %s %u Hz x%u, %zu packets measured, %zu late timer wakes (>5 ms)\n", seconds,
              track->codec.c_str(), track->sample_rate, track->channels, latency_ms.size(), late_wakes);
  std::printf("playout: %zu periods after warm-up: underruns %llu, dropped %llu ms, priming periods %zu, target max %.0f ms, "
              "buffer p50 %.0f ms max %.0f ms\n",
              periods > kWarmUp ? periods - std::size_t(kWarmUp) : 0, (unsigned long long)underruns,
              (unsigned long long)dropped_ms, priming, target_max, percentile(level, 0.5), percentile(level, 1.0));
  std::printf("playout: queued ahead of a packet's last sample p50 %.1f ms p99 %.1f ms; server latency p50 %.1f ms p99 %.1f ms\n",
              percentile(buffer_ms, 0.5), percentile(buffer_ms, 0.99), percentile(server_ms, 0.5),
              percentile(server_ms, 0.99));
  std::printf("playout: arrival-to-speaker-side latency p50 %.1f ms, p99 %.1f ms, max %.1f ms; ratio p50 to the 60 ms target %.2f\n",
              p50, p99, worst, p50 / 60.0);
  // The buffer's own goal: no underrun, and its target never raised.
  const bool met = underruns == 0 && target_max <= 60 && priming == 0 && !latency_ms.empty();
  std::printf("RESULT playout underruns=%llu target_max_ms=%.0f latency_p50_ms=%.1f latency_p99_ms=%.1f ratio_p50=%.2f "
              "goal: 0 underruns, target held at 60 ms %s\n",
              (unsigned long long)underruns, target_max, p50, p99, p50 / 60.0, met ? "met" : "MISSED");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
