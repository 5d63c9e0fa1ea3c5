// Conversion of decoded sound to the playout format (48 kHz stereo floats),
// level texts and the once-a-second statistics line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune::audio {

// Brings decoded blocks (interleaved, `channels` values per frame, at `rate`)
// to 48 kHz stereo, by linear interpolation over the stream as a whole: the
// position between input frames and the last input frame carry from one
// block to the next, so packets join without a seam and N input frames
// yield ⌊N × 48,000 ÷ rate⌋ output frames, less at most one input frame's
// worth that waits for the next block (at 44.1 kHz: at most one frame). A
// block at another rate or channel count starts afresh.
class PlayoutConverter {
 public:
  std::vector<float> convert(std::span<const float> pcm, uint32_t channels, uint32_t rate);
  // A new stream: nothing carried (a new decoder, a new configuration).
  void reset();

 private:
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  bool has_last_ = false;
  float last_l_ = 0, last_r_ = 0;
  // The next output frame's position past the carried frame (or past the
  // block's first frame when nothing is carried), in 1/48,000 input frames:
  // exact, so no rounding accumulates over a long stream.
  uint64_t pos_ = 0;
};

// One block as a whole stream (a fresh converter).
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
