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
