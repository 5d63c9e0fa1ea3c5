// The playout buffer between the worker (which appends 48 kHz stereo) and the
// output callback (which plays it at the device's rate and channel count),
// with an adaptive target: prime to it, grow it after underruns, decay it
// after long clean stretches and trim what stays above it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace orbilune::audio {

inline constexpr uint32_t kPlayoutRate = 48'000;
inline constexpr std::size_t kPlayoutCapacitySamples = 48'000;  // 500 ms of stereo
inline constexpr uint64_t kMinTargetFrames = 2'880;
inline constexpr uint64_t kTargetGrowFrames = 960;
inline constexpr uint64_t kMaxTargetFrames = 9'600;
inline constexpr uint64_t kTargetDecayFrames = 480;
inline constexpr uint64_t kDecayAfterFrames = 480'000;
inline constexpr uint64_t kExcessFrames = 1'920;
inline constexpr uint64_t kDriftWindowFrames = 48'000;

// A fixed ring of floats, allocated once.
class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity) : buf_(capacity) {}
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return buf_.size(); }
  float operator[](std::size_t i) const { return buf_[(head_ + i) % buf_.size()]; }
  void clear() { head_ = size_ = 0; }
  void pop_front(std::size_t n);
  // Appends, dropping the oldest values that do not fit; returns how many
  // values were dropped.
  std::size_t push_back(std::span<const float> v);

 private:
  std::vector<float> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Every field is guarded by `mu`; the *_locked members need it held.
struct PlayoutBuffer {
  explicit PlayoutBuffer(std::size_t capacity_samples = kPlayoutCapacitySamples) : samples(capacity_samples) {}

  std::mutex mu;
  SampleRing samples;
  uint64_t target_frames = kMinTargetFrames;
  uint64_t window_min_frames = std::numeric_limits<uint64_t>::max();
  uint64_t window_frames = 0;
  uint64_t frames_since_underrun = 0;
  uint64_t dropped_frames = 0;
  double out_sum_sq = 0;
  uint64_t out_samples = 0;
  uint32_t underruns = 0;
  bool playing = false;

  uint64_t queued_frames_locked() const { return samples.size() / 2; }
  void append_locked(std::span<const float> stereo);
  void restart_window_locked();
  // Empty, priming, new drift window; target and counters kept.
  void reset_locked();
};

void append(PlayoutBuffer& b, std::span<const float> stereo);
void reset(PlayoutBuffer& b);

// The output callback's own state.
struct PlayoutCursor {
  PlayoutCursor(std::shared_ptr<PlayoutBuffer> b, uint32_t device_rate, uint32_t channels)
      : buffer(std::move(b)),
        frame_step(static_cast<double>(kPlayoutRate) / static_cast<double>(device_rate ? device_rate : kPlayoutRate)),
        device_channels(channels) {}
  std::shared_ptr<PlayoutBuffer> buffer;
  double frame_step;
  double position = 0.0;
  unsigned device_channels;
};

// Fills all `n` values of a device buffer (interleaved, device_channels per
// frame). Allocates nothing.
void fill_output(PlayoutCursor& c, float* out, std::size_t n);

}  // namespace orbilune::audio
