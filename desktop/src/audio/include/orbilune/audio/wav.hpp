// The developer WAV dump: 16-bit stereo at 48 kHz whose 44-byte header is
// rewritten with the current sizes, so the file plays at any moment.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace orbilune::audio {

std::array<uint8_t, 44> wav_header(uint32_t data_bytes);

// Clamped to [-1, 1], scaled by 32767, truncated, little-endian.
void pcm16_le(std::span<const float> samples, std::span<uint8_t> out);

class WavDump {
 public:
  // Creates (or truncates) the file and writes the empty header; an error text
  // when the file cannot be created. A failed header write gives nullopt with
  // an empty error.
  struct OpenError {
    std::string text;  // empty: the header write failed (logged by nobody)
  };
  static std::optional<WavDump> create(const std::string& path, OpenError& err);

  WavDump(WavDump&& o) noexcept : fd_(o.fd_), bytes_(o.bytes_) { o.fd_ = -1; }
  WavDump& operator=(WavDump&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(bytes_, o.bytes_);
    return *this;
  }
  ~WavDump();

  // Appends samples; a failed write is not counted.
  void append(std::span<const float> samples);
  // Rewrites the header with the bytes written so far; failures ignored.
  void update_header();
  uint32_t bytes() const { return bytes_; }

 private:
  explicit WavDump(int fd) : fd_(fd) {}
  int fd_ = -1;
  uint32_t bytes_ = 0;
};

}  // namespace orbilune::audio
