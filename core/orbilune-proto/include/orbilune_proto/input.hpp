// Input events from the mirror page to the phone: the CBOR form of channel 3,
// the JSON form in which the page hands a batch over, and the log form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "orbilune_base/expected.hpp"
#include "orbilune_proto/cbor.hpp"

namespace orbilune_proto {

// Coordinates are normalised to 0..65535 across the phone's screen.
struct Pointer {
  uint8_t id = 0;
  uint8_t act = 0;  // 0 press, 1 move, 2 release
  uint16_t x = 0;
  uint16_t y = 0;
  uint32_t t = 0;  // sender's monotonic milliseconds, modulo 2^32
  bool operator==(const Pointer&) const = default;
};

struct Scroll {
  uint16_t x = 0;
  uint16_t y = 0;
  float dx = 0;
  float dy = 0;
  bool operator==(const Scroll&) const = default;
};

struct Global {
  std::string action;
  bool operator==(const Global&) const = default;
};

struct Text {
  std::string op;
  std::string value;
  bool operator==(const Text&) const = default;
};

struct Pinch {
  uint8_t act = 0;  // 0 start, 1 move, 2 end
  uint16_t x0 = 0;
  uint16_t y0 = 0;
  uint16_t x1 = 0;
  uint16_t y1 = 0;
  uint32_t t = 0;
  bool operator==(const Pinch&) const = default;
};

using InputVariant = std::variant<Pointer, Scroll, Global, Text, Pinch>;

// A std::variant of the five events, in declaration order; the variant types
// are also reachable as InputEvent::Pointer etc.
struct InputEvent : InputVariant {
  using InputVariant::InputVariant;
  using InputVariant::operator=;
  InputEvent() : InputVariant(Pointer{}) {}

  using Pointer = orbilune_proto::Pointer;
  using Scroll = orbilune_proto::Scroll;
  using Global = orbilune_proto::Global;
  using Text = orbilune_proto::Text;
  using Pinch = orbilune_proto::Pinch;

  const InputVariant& as_variant() const { return *this; }
  InputVariant& as_variant() { return *this; }

  const char* name() const;
};

struct InputBatch {
  std::vector<InputEvent> events;
  bool operator==(const InputBatch&) const = default;
};

// CBOR form: {"events": [ {name: {fields}} ... ]}.
std::vector<uint8_t> encode(const InputBatch& batch);
void serialize_input_batch(CborWriter& w, const InputBatch& batch);

// Reads the first complete item of one whole channel-3 message.
orbilune_base::Expected<InputBatch, DecodeError> visit_input_batch(std::span<const uint8_t> bytes);
inline orbilune_base::Expected<InputBatch, DecodeError> decode_input_batch(std::span<const uint8_t> bytes) {
  return visit_input_batch(bytes);
}

// JSON form (the `batch` argument of `send_input`); errors are plain texts
// such as "missing field `t`".
orbilune_base::Expected<InputBatch, std::string> input_batch_from_json(const nlohmann::json& v);
orbilune_base::Expected<InputBatch, std::string> input_batch_from_json(const nlohmann::ordered_json& v);
orbilune_base::Expected<InputEvent, std::string> input_event_from_json(const nlohmann::json& v);
orbilune_base::Expected<InputEvent, std::string> input_event_from_json(const nlohmann::ordered_json& v);

// Log form: `InputBatch { events: [Pointer { id: 0, act: 2, x: 100, y: 200, t: 5 }] }`.
std::string fmt_input_batch(const InputBatch& batch);
std::string fmt_input_event(const InputEvent& ev);
inline std::string to_log_string(const InputBatch& batch) { return fmt_input_batch(batch); }
inline std::string to_log_string(const InputEvent& ev) { return fmt_input_event(ev); }

}  // namespace orbilune_proto
