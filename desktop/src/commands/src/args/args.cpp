/*
 * Finds one argument in a page's payload and turns its JSON into a C++ value, with an error text
 * for the ways this can fail. lookup_arg comes first and yields a pointer to the raw value, an
 * allowed absence or an error; a read_ function then checks type and range. The reasons from the
 * read_ functions name neither key nor command, so the caller wraps them with invalid_args_text.
 * Nothing here keeps state between calls.
 */
#include "orbilune/commands/args.hpp"

#include <fmt/format.h>

#include "orbilune_proto/cbor.hpp"

#include <limits>

namespace orbilune {

using nlohmann::json;
using orbilune_base::unexpected;

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

// Gives the "found" half of the type and value errors. Scalars are shown with their content, while
// arrays, objects and binary values are named by kind alone, so a large argument does not end up
// in an error text.
std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "unit value";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", orbilune_proto::float_text(v.get<double>()));
    case json::value_t::string: return "string " + orbilune_proto::quote_text(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "unit value";
}

std::string invalid_type_text(const json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(found), expected);
}

std::string invalid_value_text(const json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json(found), expected);
}

orbilune_base::Expected<std::string, std::string> read_text(const json& v) {
  if (!v.is_string()) return unexpected(invalid_type_text(v, "a string"));
  return v.get<std::string>();
}

orbilune_base::Expected<bool, std::string> read_bool(const json& v) {
  if (!v.is_boolean()) return unexpected(invalid_type_text(v, "a boolean"));
  return v.get<bool>();
}

namespace {

// An integer value within 0..max; floats are the wrong type, as they are in
// the input batch reader.
orbilune_base::Expected<std::uint64_t, std::string> read_uint(const json& v, std::uint64_t max, std::string_view name) {
  // The unsigned test must come first, because is_number_integer is also true for unsigned values.
  // For read_port, 70000 lands here and gives "invalid value: integer `70000`, expected u16".
  if (v.is_number_unsigned()) {
    std::uint64_t n = v.get<std::uint64_t>();
    if (n > max) return unexpected(invalid_value_text(v, name));
    return n;
  }
  // Signed storage holds negative numbers, and may hold non-negative ones built in code. The sign
  // is tested before the cast, since -1 cast to 64 unsigned bits would be a huge number.
  if (v.is_number_integer()) {
    std::int64_t n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return unexpected(invalid_value_text(v, name));
    return static_cast<std::uint64_t>(n);
  }
  return unexpected(invalid_type_text(v, name));
}

}  // namespace

orbilune_base::Expected<std::uint16_t, std::string> read_port(const json& v) {
  auto n = read_uint(v, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!n) return unexpected(std::move(n).error());
  return static_cast<std::uint16_t>(*n);
}

orbilune_base::Expected<std::uint32_t, std::string> read_step(const json& v) {
  auto n = read_uint(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return unexpected(std::move(n).error());
  return static_cast<std::uint32_t>(*n);
}

// Unlike the integer readers this takes any JSON number, so 300 and 300.5 both pass and 300
// becomes 300.0.
orbilune_base::Expected<double, std::string> read_height(const json& v) {
  if (!v.is_number()) return unexpected(invalid_type_text(v, "f64"));
  return v.get<double>();
}

// The returned value points into `payload`, so the payload must outlive the result. No error
// together with a null value means an optional argument was not given.
KeyLookup lookup_arg(const Payload& payload, std::string_view command, const ArgSpec& entry) {
  KeyLookup out;
  if (std::holds_alternative<RawBytes>(payload)) {
    out.error = bytes_payload_text(command, entry.key);
    return out;
  }
  const bool optional = entry.kind == ArgKind::optional_text || entry.kind == ArgKind::optional_step;
  const json& args = std::get<json>(payload);
  const json* found = nullptr;
  // Arguments that are not an object count as having no keys: a required argument then fails as
  // missing, an optional one as not given.
  if (args.is_object()) {
    auto it = args.find(entry.key);
    if (it != args.end()) found = &*it;
  }
  if (optional) {
    // An explicit null means the same as a missing key for optional kinds.
    if (found && !found->is_null()) out.value = found;
    return out;
  }
  if (!found) {
    out.error = missing_key_text(command, entry.key);
    return out;
  }
  // A required key holding null is still found. The type check rejects it later, except for
  // any_value, which takes null as a value.
  out.value = found;
  return out;
}

}  // namespace orbilune
