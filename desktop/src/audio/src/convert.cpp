#include <orbilune/audio/convert.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace orbilune::audio {

std::vector<float> convert_to_playout(std::span<const float> pcm, uint32_t channels, uint32_t rate) {
  const std::size_t c = channels ? channels : 1;
  const std::size_t n = pcm.size() / c;
  std::vector<float> lr;
  lr.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    const float* f = pcm.data() + i * c;
    lr.push_back(f[0]);
    lr.push_back(c == 1 ? f[0] : f[1]);
  }
  if (rate == 0 || rate == 48000 || n == 0) return lr;

  const uint64_t m = static_cast<uint64_t>(n) * 48000 / rate;
  std::vector<float> out;
  out.reserve(m * 2);
  for (uint64_t j = 0; j < m; ++j) {
    const double p = static_cast<double>(rate) * static_cast<double>(j) / 48000.0;
    const std::size_t i0 = std::min(static_cast<std::size_t>(p), n - 1);
    const std::size_t i1 = std::min(i0 + 1, n - 1);
    const float f = static_cast<float>(p - static_cast<double>(i0));
    out.push_back(lr[2 * i0] + (lr[2 * i1] - lr[2 * i0]) * f);
    out.push_back(lr[2 * i0 + 1] + (lr[2 * i1 + 1] - lr[2 * i0 + 1]) * f);
  }
  return out;
}

std::string level_text(double sum_sq, uint64_t count) {
  if (count == 0) return "\u2014";
  const double ms = sum_sq / static_cast<double>(count);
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
