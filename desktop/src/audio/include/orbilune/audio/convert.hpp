// Conversion of decoded sound to the playout format (48 kHz stereo floats),
// level texts and the once-a-second statistics line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune::audio {

// Interleaved `channels` values per frame at `rate` to 48 kHz stereo. Each
// block is converted by itself (linear interpolation, nothing carried over).
std::vector<float> convert_to_playout(std::span<const float> pcm, uint32_t channels, uint32_t rate);

// "—" for no values, "silent" at or below -119 dBFS, else "{:.1} dBFS".
std::string level_text(double sum_sq, uint64_t count);

double sum_of_squares(std::span<const float> v);

// The values of one statistics line.
struct StatsLine {
  double packets_per_s = 0;
  std::string codec;
  double jitter_ms = 0;
  std::string decoded_level;
  std::string out_level;
  double queued_ms = 0;
  double target_ms = 0;
  bool priming = false;
  uint32_t underruns = 0;
  double dropped_ms = 0;
  uint32_t errors = 0;
  std::string device;  // the device label, or "no output"
};

std::string format_stats_line(const StatsLine& s);

// Milliseconds of `frames` playout frames.
inline double frames_ms(uint64_t frames) { return static_cast<double>(frames) * 1000.0 / 48000.0; }

}  // namespace orbilune::audio
