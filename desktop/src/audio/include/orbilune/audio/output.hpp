// The audio output host: the default output device, its configuration and
// name, and float output streams driven by a data callback, whose failures
// (device gone, route changed, server lost) reach an error callback.
#pragma once

#include <orbilune_base/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orbilune::audio {

struct DeviceConfig {
  uint32_t channels = 0;
  uint32_t sample_rate = 0;
};

// What the host reports about a stream. Only `other` is a failure; `moved`
// (text: the device it is on now) and the server's `underflow` are not.
struct StreamError {
  enum class Kind { realtime_refused, xrun, underflow, moved, other };
  Kind kind = Kind::other;
  std::string text;
  // An underflow after which the host grew its own buffer: the new size.
  uint64_t buffer_us = 0;
};

// Fills `n` interleaved floats, a whole number of device frames.
using DataCallback = std::function<void(float* out, std::size_t n)>;
using ErrorCallback = std::function<void(const StreamError&)>;

class OutputStream {
 public:
  virtual ~OutputStream() = default;  // stops and closes
  virtual orbilune_base::Expected<void, std::string> play() = 0;
  // The host's own latency (what it holds before the speaker), when known.
  virtual std::optional<uint64_t> latency_us() = 0;
  // The device the stream plays on now, which need not be the one it was
  // built for: the server may route it elsewhere, or move it.
  virtual std::optional<std::string> device() = 0;
};

class OutputHost {
 public:
  virtual ~OutputHost() = default;
  // The current default output device's identifier.
  virtual std::optional<std::string> default_device() = 0;
  virtual orbilune_base::Expected<DeviceConfig, std::string> default_config(const std::string& device) = 0;
  virtual std::optional<std::string> device_name(const std::string& device) = 0;
  virtual orbilune_base::Expected<std::unique_ptr<OutputStream>, std::string> build_stream(
      const std::string& device, DeviceConfig config, DataCallback data, ErrorCallback error) = 0;
};

// The host over PulseAudio (or PipeWire's PulseAudio server).
std::unique_ptr<OutputHost> make_pulse_host();

}  // namespace orbilune::audio
