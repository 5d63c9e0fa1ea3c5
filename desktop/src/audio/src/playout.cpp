/*
 * Queues stereo samples in a ring between append and the output callback's fill_output, which both
 * take the buffer's lock. Playback stays silent until the target is queued, then reads the ring by
 * linear interpolation at the cursor's step. Running dry returns it to waiting with a higher
 * target, up to a limit. A long run without that lowers the target again, and lasting surplus is
 * dropped to cut delay.
 */
#include <orbilune/audio/playout.hpp>

#include <algorithm>

namespace orbilune::audio {

void SampleRing::pop_front(std::size_t n) {
  n = std::min(n, size_);
  if (buf_.empty()) return;
  head_ = (head_ + n) % buf_.size();
  size_ -= n;
  if (size_ == 0) head_ = 0;
}

std::size_t SampleRing::push_back(std::span<const float> v) {
  const std::size_t cap = buf_.size();
  std::size_t dropped = 0;
  // Just the newest cap samples survive. With cap 8, 6 queued and 10 arriving, all 6 and the first
  // 2 new ones go, so dropped is 8.
  if (v.size() >= cap) {
    dropped = size_ + (v.size() - cap);
    v = v.subspan(v.size() - cap);
    clear();
  } else if (size_ + v.size() > cap) {
    dropped = size_ + v.size() - cap;
    pop_front(dropped);
  }
  std::size_t tail = (head_ + size_) % (cap ? cap : 1);
  for (float x : v) {
    buf_[tail] = x;
    tail = tail + 1 == cap ? 0 : tail + 1;
  }
  size_ += v.size();
  return dropped;
}

void PlayoutBuffer::append_locked(std::span<const float> stereo) {
  dropped_frames += samples.push_back(stereo) / 2;
}

void PlayoutBuffer::restart_window_locked() {
  window_min_frames = std::numeric_limits<uint64_t>::max();
  window_frames = 0;
}

// Leaves target_frames and the counters alone, so what was learned about the needed delay outlives
// a reset.
void PlayoutBuffer::reset_locked() {
  samples.clear();
  playing = false;
  restart_window_locked();
}

void append(PlayoutBuffer& b, std::span<const float> stereo) {
  std::lock_guard lk(b.mu);
  b.append_locked(stereo);
}

void reset(PlayoutBuffer& b) {
  std::lock_guard lk(b.mu);
  b.reset_locked();
}

void fill_output(PlayoutCursor& c, float* out, std::size_t n) {
  PlayoutBuffer& b = *c.buffer;
  const std::size_t ch = c.device_channels ? c.device_channels : 1;
  std::lock_guard lk(b.mu);

  bool silent_callback = false;
  if (!b.playing) {
    const uint64_t queued = b.queued_frames_locked();
    if (queued >= b.target_frames) {
      if (queued > b.target_frames + kExcessFrames) {
        const uint64_t drop = queued - b.target_frames;
        b.samples.pop_front(static_cast<std::size_t>(drop * 2));
        b.dropped_frames += drop;
      }
      b.playing = true;
      b.restart_window_locked();
    } else {
      silent_callback = true;
    }
  }

  const uint64_t start_frames = b.queued_frames_locked();
  double sum = 0.0;
  for (std::size_t at = 0; at < n; at += ch) {
    float l = 0.0f, r = 0.0f;
    if (b.playing && !silent_callback) {
      // Interpolation needs two whole frames, four floats. With fewer, playing goes false and the
      // rest of this callback is silence.
      if (b.samples.size() < 4) {
        b.playing = false;
        b.underruns += 1;
        b.frames_since_underrun = 0;
        b.target_frames = std::min(b.target_frames + kTargetGrowFrames, kMaxTargetFrames);
      } else {
        const float f = static_cast<float>(c.position);
        const float l0 = b.samples[0], r0 = b.samples[1], l1 = b.samples[2], r1 = b.samples[3];
        l = l0 + (l1 - l0) * f;
        r = r0 + (r1 - r0) * f;
        c.position += c.frame_step;
        // Whole steps consume frames and the fraction stays: position 0.6 plus step 0.9 is 1.5, so
        // one frame goes and 0.5 remains.
        while (c.position >= 1.0 && b.samples.size() >= 4) {
          b.samples.pop_front(2);
          c.position -= 1.0;
        }
      }
    }
    const std::size_t len = std::min(ch, n - at);
    if (ch == 1) {
      out[at] = (l + r) * 0.5f;
    } else {
      out[at] = l;
      if (len > 1) out[at + 1] = r;
      for (std::size_t k = 2; k < len; ++k) out[at + k] = 0.0f;
    }
    sum += static_cast<double>(l) * l + static_cast<double>(r) * r;
  }
  b.out_sum_sq += sum;
  b.out_samples += 2 * (n / ch);

  if (silent_callback || !b.playing) return;
  const uint64_t now_frames = b.queued_frames_locked();
  const uint64_t taken = start_frames > now_frames ? start_frames - now_frames : 0;
  b.window_frames += taken;
  b.frames_since_underrun += taken;
  b.window_min_frames = std::min(b.window_min_frames, now_frames);
  if (b.window_frames >= kDriftWindowFrames) {
    // Judged by the window's lowest level, so a short burst is not trimmed, just surplus that was
    // there throughout.
    if (b.window_min_frames > b.target_frames + kExcessFrames) {
      const uint64_t drop = std::min(now_frames, b.window_min_frames - b.target_frames);
      b.samples.pop_front(static_cast<std::size_t>(drop * 2));
      b.dropped_frames += drop;
    }
    b.restart_window_locked();
  }
  if (b.frames_since_underrun >= kDecayAfterFrames && b.target_frames > kMinTargetFrames) {
    b.target_frames = std::max(b.target_frames - kTargetDecayFrames, kMinTargetFrames);
    // Restarting the count makes each further decrease wait for another full run without an
    // underrun.
    b.frames_since_underrun = 0;
  }
}

}  // namespace orbilune::audio
