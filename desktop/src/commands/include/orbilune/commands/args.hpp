// Reading a page call's JSON arguments by key, with the rejection texts the
// pages see.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orbilune_base/expected.hpp"

namespace orbilune {

// What the framework delivered as a call's arguments.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};
using Payload = std::variant<nlohmann::json, RawBytes>;

enum class ArgKind : std::uint8_t {
  text,          // JSON string
  boolean,       // true / false
  port,          // integer 0..65535
  height,        // any number, as a 64-bit float
  optional_text, // string; null or missing: absent
  optional_step, // integer 0..4294967295; null or missing: absent
  any_value,     // any JSON value, taken over
  input_batch,   // the JSON form of an input batch
  page_channel,  // a channel reference made by the calling page
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
// "Command {name} not found"
std::string command_not_found_text(std::string_view name);
// "command {command} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_text(std::string_view command, std::string_view key);
// "invalid type: {found}, expected {expected}"
std::string invalid_type_text(const nlohmann::json& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value_text(const nlohmann::json& found, std::string_view expected);
// How a JSON value is named in those reasons: `string "x"`, "integer `5`",
// "floating point `2.5`", "boolean `true`", "unit value", "sequence", "map".
std::string describe_json(const nlohmann::json& v);

// Readers of one present value by kind; the error is the reason text.
orbilune_base::Expected<std::string, std::string> read_text(const nlohmann::json& v);
orbilune_base::Expected<bool, std::string> read_bool(const nlohmann::json& v);
orbilune_base::Expected<std::uint16_t, std::string> read_port(const nlohmann::json& v);
orbilune_base::Expected<double, std::string> read_height(const nlohmann::json& v);
orbilune_base::Expected<std::uint32_t, std::string> read_step(const nlohmann::json& v);

// Where a key's value is to be found, or why it is not there.
struct KeyLookup {
  const nlohmann::json* value = nullptr;  // present and not consumed as absent
  std::optional<std::string> error;       // the reason when neither present nor allowed absent
};
// Looks a key up by the call's rules; optional kinds treat null, a missing key
// and a non-object as absent (value null, no error).
KeyLookup lookup_arg(const Payload& payload, std::string_view command, const ArgSpec& entry);

}  // namespace orbilune
