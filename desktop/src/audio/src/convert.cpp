/*
 * Turns interleaved float PCM into 48 kHz stereo by linear interpolation, and formats level and
 * statistics text. A PlayoutConverter carries its last input frame and a fractional position into
 * the next block, so blocks join without a gap and must come in order. convert_to_playout starts
 * afresh on each call.
 */
#include <orbilune/audio/convert.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace orbilune::audio {

namespace {
constexpr uint64_t kOutRate = 48000;
}  // namespace

void PlayoutConverter::reset() {
  has_last_ = false;
  pos_ = 0;
}

std::vector<float> PlayoutConverter::convert(std::span<const float> pcm, uint32_t channels, uint32_t rate) {
  const std::size_t c = channels ? channels : 1;
  const std::size_t n = pcm.size() / c;
  if (rate == 0) rate = kOutRate;
  // A new rate or channel count drops the carried frame and position, which belong to the old
  // stream.
  if (rate != rate_ || channels != channels_) {
    reset();
    rate_ = rate;
    channels_ = channels;
  }
  if (n == 0) return {};
  std::vector<float> lr;
  lr.reserve((n + 1) * 2);
  if (rate != kOutRate && has_last_) {
    lr.push_back(last_l_);
    lr.push_back(last_r_);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float* f = pcm.data() + i * c;
    lr.push_back(f[0]);
    lr.push_back(c == 1 ? f[0] : f[1]);
  }
  if (rate == kOutRate) return lr;

  // Frames of `lr`: the carried one (if any) at 0, then the block's. An
  // output frame needs the input frames on both sides of it, so those past
  // the block's last frame come with the next block, which starts from it.
  const std::size_t total = lr.size() / 2;
  std::vector<float> out;
  out.reserve((static_cast<uint64_t>(total) * kOutRate / rate + 1) * 2);
  for (;;) {
    // pos_ counts input frames in units of 1/48000, as an integer, so no rounding error builds up.
    // At 24000 Hz, three input frames give outputs at 0, 0.5, 1 and 1.5.
    const uint64_t i0 = pos_ / kOutRate;
    if (i0 + 1 >= total) break;
    const float f = static_cast<float>(static_cast<double>(pos_ % kOutRate) / static_cast<double>(kOutRate));
    const std::size_t a = 2 * static_cast<std::size_t>(i0);
    out.push_back(lr[a] + (lr[a + 2] - lr[a]) * f);
    out.push_back(lr[a + 1] + (lr[a + 3] - lr[a + 1]) * f);
    pos_ += rate;
  }
  // The loop ends with pos_ at or past frame total - 1, so this can't wrap. That frame becomes
  // frame 0 of the next block.
  pos_ -= static_cast<uint64_t>(total - 1) * kOutRate;
  last_l_ = lr[2 * (total - 1)];
  last_r_ = lr[2 * (total - 1) + 1];
  has_last_ = true;
  return out;
}

std::vector<float> convert_to_playout(std::span<const float> pcm, uint32_t channels, uint32_t rate) {
  PlayoutConverter c;
  return c.convert(pcm, channels, rate);
}

std::string level_text(double sum_sq, uint64_t count) {
  if (count == 0) return "\u2014";
  const double ms = sum_sq / static_cast<double>(count);
  // Written this way round so that NaN also counts as silent. A mean square of 0.25 prints as -6.0
  // dBFS.
  if (!(ms > 0)) return "silent";
  const double db = 20.0 * std::log10(std::sqrt(ms));
  if (db <= -119.0) return "silent";
  return fmt::format("{:.1f} dBFS", db);
}

double sum_of_squares(std::span<const float> v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return s;
}

std::string format_stats_line(const StatsLine& s) {
  return fmt::format(
      "audio: {:.0f} pkt/s {} | jitter {:.0f} ms | decoded {} | out {} | buffer {:.0f}/{:.0f} ms{} | underruns {} | "
      "dropped {:.0f} ms | errors {} | {}",
      s.packets_per_s, s.codec, s.jitter_ms, s.decoded_level, s.out_level, s.queued_ms, s.target_ms,
      s.priming ? " (priming)" : "", s.underruns, s.dropped_ms, s.errors, s.device);
}

}  // namespace orbilune::audio
