// The control messages of channel 0: fifteen variants, their CBOR form and
// their one-line log form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orbilune_base/expected.hpp"
#include "orbilune_proto/cbor.hpp"

namespace orbilune_proto {

struct Hello {
  uint32_t proto = 0;
  std::string app;
  std::string os;
  std::string model;
  std::string name;
  std::vector<std::string> caps;
  std::optional<uint16_t> port;  // left out of the record when absent
  bool operator==(const Hello&) const = default;
};

struct Confirm {
  bool accepted = false;
  bool operator==(const Confirm&) const = default;
};

struct DeviceInfo {
  uint32_t w = 0;
  uint32_t h = 0;
  float density = 0;
  uint32_t rotation = 0;
  std::optional<uint32_t> corner_radius_px;  // written as null when absent
  std::string model;
  std::string manufacturer;
  bool operator==(const DeviceInfo&) const = default;
};

struct Stats {
  uint32_t rtt_ms = 0;
  uint32_t fps = 0;
  uint32_t bitrate_kbps = 0;
  uint32_t battery_pct = 0;  // above 100: no reading
  bool operator==(const Stats&) const = default;
};

struct Settings {
  std::string quality;
  uint32_t fps = 0;
  bool audio = false;
  bool dim = false;
  bool show_touches = false;
  bool control = false;
  bool operator==(const Settings&) const = default;
};

struct RequestIdr {
  bool operator==(const RequestIdr&) const = default;
};

struct SecureWindow {
  bool active = false;
  bool operator==(const SecureWindow&) const = default;
};

struct ControlState {
  std::string backend;
  bool enabled = false;
  bool operator==(const ControlState&) const = default;
};

struct Error {
  std::string code;
  std::optional<std::string> detail;  // written as null when absent
  bool operator==(const Error&) const = default;
};

struct Stop {
  std::string reason;
  bool operator==(const Stop&) const = default;
};

struct Ping {
  uint64_t t = 0;
  bool operator==(const Ping&) const = default;
};

struct Pong {
  uint64_t t = 0;
  bool operator==(const Pong&) const = default;
};

struct Forget {
  bool operator==(const Forget&) const = default;
};

struct ConsentPending {
  bool operator==(const ConsentPending&) const = default;
};

struct AudioConfig {
  std::string codec;
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  bool operator==(const AudioConfig&) const = default;
};

using ControlVariant = std::variant<Hello, Confirm, DeviceInfo, Stats, Settings, RequestIdr, SecureWindow,
                                    ControlState, Error, Stop, Ping, Pong, Forget, ConsentPending, AudioConfig>;

// A std::variant of the fifteen messages, in declaration order. The variant
// types are also reachable by their qualified names (ControlMsg::Settings).
// std::visit, std::get, std::get_if and std::holds_alternative work on it.
struct ControlMsg : ControlVariant {
  using ControlVariant::ControlVariant;
  using ControlVariant::operator=;
  ControlMsg() : ControlVariant(RequestIdr{}) {}

  using Hello = orbilune_proto::Hello;
  using Confirm = orbilune_proto::Confirm;
  using DeviceInfo = orbilune_proto::DeviceInfo;
  using Stats = orbilune_proto::Stats;
  using Settings = orbilune_proto::Settings;
  using RequestIdr = orbilune_proto::RequestIdr;
  using SecureWindow = orbilune_proto::SecureWindow;
  using ControlState = orbilune_proto::ControlState;
  using Error = orbilune_proto::Error;
  using Stop = orbilune_proto::Stop;
  using Ping = orbilune_proto::Ping;
  using Pong = orbilune_proto::Pong;
  using Forget = orbilune_proto::Forget;
  using ConsentPending = orbilune_proto::ConsentPending;
  using AudioConfig = orbilune_proto::AudioConfig;

  const ControlVariant& as_variant() const { return *this; }
  ControlVariant& as_variant() { return *this; }

  // The variant's name ("Hello", "RequestIdr", ...).
  const char* name() const;
};

// The CBOR form: a one-entry map {name: fields} or, for a unit variant, the bare name.
std::vector<uint8_t> encode(const ControlMsg& msg);
void serialize_control_msg(CborWriter& w, const ControlMsg& msg);

// Reads the first complete item of one whole channel-0 message.
orbilune_base::Expected<ControlMsg, DecodeError> decode_control_msg(std::span<const uint8_t> bytes);

// One-line log form, e.g. `Stop { reason: "user" }`, `RequestIdr`.
std::string to_log_string(const ControlMsg& msg);

}  // namespace orbilune_proto
