/*
 * Writes decoded sound to a WAV file of 48 kHz 16-bit stereo. WavDump::create writes a header with
 * zero length first, append then adds samples behind it and counts their bytes, and update_header
 * rewrites the first 44 bytes from that count. The sizes in the file are therefore those of the
 * last update_header call, not of the last append.
 */
#include <orbilune/audio/wav.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace orbilune::audio {

namespace {

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Retries on EINTR and continues a partial write; false on any failure,
// including a write that takes nothing.
bool write_all(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

// The RIFF size leaves out its own 8-byte tag and size field, hence 44 - 8 = 36 more than the
// data: 1000 data bytes give 1036.
std::array<uint8_t, 44> wav_header(uint32_t data_bytes) {
  std::array<uint8_t, 44> h{};
  uint8_t* p = h.data();
  std::memcpy(p, "RIFF", 4);
  // Saturates rather than wrapping once the dump nears 4 GiB.
  const uint32_t riff = data_bytes > std::numeric_limits<uint32_t>::max() - 36 ? std::numeric_limits<uint32_t>::max()
                                                                                : data_bytes + 36;
  put32(p + 4, riff);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  put32(p + 16, 16);
  put16(p + 20, 1);
  put16(p + 22, 2);
  // These fields depend on one another: 2 channels of 2 bytes make a 4-byte frame, and 48000 × 4 =
  // 192000 bytes per second.
  put32(p + 24, 48000);
  put32(p + 28, 192000);
  put16(p + 32, 4);
  put16(p + 34, 16);
  std::memcpy(p + 36, "data", 4);
  put32(p + 40, data_bytes);
  return h;
}

void pcm16_le(std::span<const float> samples, std::span<uint8_t> out) {
  for (std::size_t i = 0; i < samples.size() && 2 * i + 1 < out.size(); ++i) {
    float x = samples[i];
    // Must come before the clamp, which lets NaN through to an integer cast that is undefined for
    // it.
    if (std::isnan(x)) x = 0.0f;
    x = std::clamp(x, -1.0f, 1.0f);
    // The cast truncates toward zero: 0.5 gives 16383.5, then 16383 (0x3FFF), stored as FF 3F.
    long v = static_cast<long>(x * 32767.0f);
    v = std::clamp(v, -32768L, 32767L);
    const auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
    out[2 * i] = static_cast<uint8_t>(u);
    out[2 * i + 1] = static_cast<uint8_t>(u >> 8);
  }
}

std::optional<WavDump> WavDump::create(const std::string& path, OpenError& err) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    err.text = std::strerror(errno);
    return std::nullopt;
  }
  const auto h = wav_header(0);
  if (!write_all(fd, h.data(), h.size())) {
    ::close(fd);
    // An empty text tells the caller that the open worked but the header write did not.
    err.text.clear();
    return std::nullopt;
  }
  return WavDump(fd);
}

WavDump::~WavDump() {
  if (fd_ >= 0) ::close(fd_);
}

void WavDump::append(std::span<const float> samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  pcm16_le(samples, bytes);
  if (bytes.empty() || !write_all(fd_, bytes.data(), bytes.size())) return;
  // Added in 64 bits so that the sum can be capped at the 32-bit limit instead of wrapping.
  const uint64_t total = static_cast<uint64_t>(bytes_) + bytes.size();
  bytes_ = static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
}

void WavDump::update_header() {
  const auto h = wav_header(bytes_);
  // pwrite leaves the file offset at the end for the next samples.
  std::size_t off = 0;
  while (off < h.size()) {
    const ssize_t w = ::pwrite(fd_, h.data() + off, h.size() - off, static_cast<off_t>(off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += static_cast<std::size_t>(w);
  }
}

}  // namespace orbilune::audio
