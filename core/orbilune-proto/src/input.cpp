/*
 * Converts input events between their structs and three forms: CBOR in both directions, a one-line
 * log text, and JSON for reading only. The Message tables drive all three, so field names and
 * members are stated once. An event is tagged by its variant name, whose position in kNames
 * selects the alternative of InputVariant; a field's position in its table then selects the
 * member. A batch is a map holding the events under one key. Readers stop at the first error and
 * return it in place of a batch.
 */
#include "orbilune_proto/input.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <type_traits>

#include "fields.hpp"

namespace orbilune_proto {
namespace detail {

// The order of the fields is the order in which write_message() emits them and the index by which
// with_field() finds them. json_value() takes only integers, floats and strings, so a field of
// another type will not compile without a new branch there.
template <>
struct Message<Pointer> {
  static constexpr std::string_view name = "Pointer";
  static constexpr auto fields = std::tuple{
      field("id", &Pointer::id), field("act", &Pointer::act), field("x", &Pointer::x),
      field("y", &Pointer::y),   field("t", &Pointer::t),
  };
};
template <>
struct Message<Scroll> {
  static constexpr std::string_view name = "Scroll";
  static constexpr auto fields = std::tuple{
      field("x", &Scroll::x), field("y", &Scroll::y), field("dx", &Scroll::dx), field("dy", &Scroll::dy),
  };
};
template <>
struct Message<Global> {
  static constexpr std::string_view name = "Global";
  static constexpr auto fields = std::tuple{field("action", &Global::action)};
};
template <>
struct Message<Text> {
  static constexpr std::string_view name = "Text";
  static constexpr auto fields = std::tuple{field("op", &Text::op), field("value", &Text::value)};
};
template <>
struct Message<Pinch> {
  static constexpr std::string_view name = "Pinch";
  static constexpr auto fields = std::tuple{
      field("act", &Pinch::act), field("x0", &Pinch::x0), field("y0", &Pinch::y0),
      field("x1", &Pinch::x1),   field("y1", &Pinch::y1), field("t", &Pinch::t),
  };
};

}  // namespace detail

using namespace detail;

namespace {

// Same order as the alternatives of InputVariant, so one index serves for name and type.
constexpr auto kNames = kVariantNames<InputVariant>;
constexpr std::string_view kFamily = "InputEvent";
constexpr std::array<std::string_view, 1> kBatch = {"events"};

// Room reserved for a list whose length the input claims, never more than about 1 MiB.
constexpr uint64_t kMaxReservedEvents = (1u << 20) / sizeof(InputEvent);

// The index refers to kNames and hence to InputVariant; the generic lambda is instantiated per
// alternative, so the body is read with that type's own table.
Res read_event(CborReader& r, InputEvent& out) {
  return read_union(r, kNames, [&](std::size_t i) {
    return read_alternative<InputVariant>(i, out, [&](auto& e) { return read_message_body(r, e, kFamily); });
  });
}

Res read_events(CborReader& r, std::vector<InputEvent>& out) {
  return read_list(r, out, [](CborReader& rr, InputEvent& ev) { return read_event(rr, ev); });
}

}  // namespace

// data() can serve as a C string because the names are whole string literals, which end in a null
// character.
const char* InputEvent::name() const { return kNames[index()].data(); }

void serialize_input_batch(CborWriter& w, const InputBatch& batch) {
  w.map(1);
  w.text("events");
  w.array(batch.events.size());
  for (const auto& ev : batch.events) std::visit([&](const auto& e) { write_message(w, e); }, ev.as_variant());
}

std::vector<uint8_t> encode(const InputBatch& batch) {
  CborWriter w;
  serialize_input_batch(w, batch);
  return w.take();
}

// Accepts keys in any order and skips unknown ones with their values, but requires `events`
// exactly once.
orbilune_base::Expected<InputBatch, DecodeError> visit_input_batch(std::span<const uint8_t> bytes) {
  CborReader r(bytes);
  auto h = r.next_untagged();
  if (!h) return unexpected(h.error());
  if (h->kind != Kind::Map) return unexpected(invalid_type(describe_head(*h), "map"));
  if (auto e = r.enter(); !e) return unexpected(e.error());
  InputBatch batch;
  bool seen = false;
  auto entry = [&]() -> Res {
    auto key = read_key(r);
    if (!key) return unexpected(key.error());
    // kBatch has one name, so find_name() gives 0 for `events` and 1 for anything else.
    if (find_name(kBatch, *key) != 0) return r.skip_item();
    if (seen) return unexpected(DecodeError::semantic("duplicate field `events`"));
    seen = true;
    return read_events(r, batch.events);
  };
  // Without a stated length the map ends at a break, which at_break() consumes; otherwise arg is
  // the number of entries.
  if (h->indefinite) {
    for (;;) {
      auto b = at_break(r);
      if (!b) return unexpected(b.error());
      if (*b) break;
      if (auto e = entry(); !e) return unexpected(e.error());
    }
  } else {
    for (uint64_t k = 0; k < h->arg; ++k) {
      if (auto e = entry(); !e) return unexpected(e.error());
    }
  }
  if (!seen) return unexpected(DecodeError::semantic("missing field `events`"));
  // Pairs with enter(). The error returns above need no such call because the reader is local and
  // ends with them.
  r.leave();
  return batch;
}

std::string fmt_input_event(const InputEvent& ev) {
  return std::visit([](const auto& e) { return log_message(e); }, ev.as_variant());
}

std::string fmt_input_batch(const InputBatch& batch) {
  std::string s = "InputBatch { events: [";
  for (std::size_t i = 0; i < batch.events.size(); ++i) {
    if (i) s += ", ";
    s += fmt_input_event(batch.events[i]);
  }
  s += "] }";
  return s;
}

// ---- JSON form ----

namespace {

using JsonResult = orbilune_base::Expected<void, std::string>;

// Names a JSON value for error messages. J is either json or ordered_json; both share one value_t,
// so the cases fit both.
template <typename J>
std::string json_describe(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "unit value";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.template get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.template get<int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.template get<uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + float_text(v.template get<double>()) + "`";
    case nlohmann::json::value_t::string: return "string " + quote_text(v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

template <typename J>
orbilune_base::Unexpected<std::string> json_invalid_type(const J& v, std::string_view expected) {
  return unexpected("invalid type: " + json_describe(v) + ", expected " + std::string(expected));
}

template <typename T, typename J>
JsonResult json_uint(const J& v, T& out) {
  constexpr std::string_view width = sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : "u32";
  // ~T{0} is computed as int for narrow types, so the cast back is needed: for uint8_t, -1 becomes
  // 255.
  constexpr uint64_t max = static_cast<T>(~T{0});
  // Unsigned must be tested first, as is_number_integer() is also true for unsigned values. The
  // parser stores nonnegative integers as unsigned, but a value built in code from a signed 5
  // reaches the second branch.
  if (v.is_number_unsigned()) {
    const auto n = v.template get<uint64_t>();
    if (n > max) return unexpected("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(width));
    out = static_cast<T>(n);
    return {};
  }
  if (v.is_number_integer()) {
    const auto n = v.template get<int64_t>();
    if (n < 0 || static_cast<uint64_t>(n) > max)
      return unexpected("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(width));
    out = static_cast<T>(n);
    return {};
  }
  return json_invalid_type(v, width);
}

// Takes integers as well as floats, so `1` and `1.0` both work, whereas the CBOR reader takes
// floats only.
template <typename J>
JsonResult json_f32(const J& v, float& out) {
  if (v.is_number_unsigned()) out = static_cast<float>(v.template get<uint64_t>());
  else if (v.is_number_integer()) out = static_cast<float>(v.template get<int64_t>());
  else if (v.is_number_float()) out = round_to_f32(v.template get<double>());
  else return json_invalid_type(v, "f32");
  return {};
}

template <typename J>
JsonResult json_text(const J& v, std::string& out) {
  if (!v.is_string()) return json_invalid_type(v, "a string");
  out = v.template get<std::string>();
  return {};
}

// Reads the fields of one variant from its object, in the object's own key order.
template <typename J, std::size_t N, typename F>
JsonResult json_fields(const J& obj, const std::array<std::string_view, N>& names, F&& field) {
  // Bit i stands for field i, which limits a message to 32 fields.
  uint32_t seen = 0;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    const auto pos = std::find(names.begin(), names.end(), std::string_view(key));
    if (pos == names.end()) continue;
    const auto i = static_cast<std::size_t>(pos - names.begin());
    if (auto r = field(i, it.value()); !r) return r;
    seen |= 1u << i;
  }
  // A Scroll object with only x and dy gives seen = 0b1001, so the error names `y`, the first gap
  // in table order. A bad value is reported before a gap because the values are read first.
  for (std::size_t i = 0; i < N; ++i) {
    if (!(seen & (1u << i))) return unexpected("missing field `" + std::string(names[i]) + "`");
  }
  return {};
}

template <typename J, typename T>
JsonResult json_value(const J& v, T& out) {
  if constexpr (std::is_integral_v<T>) return json_uint(v, out);
  else if constexpr (std::is_same_v<T, float>) return json_f32(v, out);
  else if constexpr (std::is_same_v<T, std::string>) return json_text(v, out);
  else static_assert(!sizeof(T), "no JSON form for this field type");
}

template <typename J, typename E>
JsonResult json_body(const J& o, E& e) {
  // kFieldNames and with_field() walk the same table, so the position found by name picks the
  // matching member.
  return json_fields(o, kFieldNames<E>, [&](std::size_t i, const J& v) {
    return with_field<E>(i, [&](const auto& f) { return json_value(v, e.*f.member); });
  });
}

// Turns a runtime index into a type by recursion: index 2 passes I = 0 and 1, then builds
// alternative 2. The abort branch ends the recursion at compile time.
template <std::size_t I = 0, typename J>
orbilune_base::Expected<InputEvent, std::string> json_alternative(std::size_t index, const J& body) {
  if constexpr (I < std::variant_size_v<InputVariant>) {
    if (index != I) return json_alternative<I + 1>(index, body);
    std::variant_alternative_t<I, InputVariant> e{};
    if (auto r = json_body(body, e); !r) return unexpected(std::move(r.error()));
    return InputEvent(std::move(e));
  } else {
    std::abort();  // the index comes from the name table
  }
}

// An event is an object whose single key is the variant name, as in {"Global": {...}}. A bare
// string would name a variant without fields; the tables above all have fields, so a known name
// fails too, though with a different error from an unknown one.
template <typename J>
orbilune_base::Expected<InputEvent, std::string> event_from_json(const J& v) {
  const std::string* name = nullptr;
  const J* body = nullptr;
  if (v.is_object()) {
    if (v.size() != 1) return unexpected(std::string("invalid value: map, expected map with a single key"));
    // Both pointers refer into v, not into the temporary iterators, so nothing is copied.
    name = &v.begin().key();
    body = &v.begin().value();
  } else if (v.is_string()) {
    name = &v.template get_ref<const std::string&>();
  } else {
    return json_invalid_type(v, "string or map");
  }
  const auto pos = std::find(kNames.begin(), kNames.end(), std::string_view(*name));
  if (pos == kNames.end()) return unexpected("unknown variant `" + *name + "`, expected " + one_of(kNames));
  if (!body) return unexpected(std::string("invalid type: unit variant, expected struct variant"));
  if (!body->is_object()) return json_invalid_type(*body, "struct variant");
  return json_alternative(static_cast<std::size_t>(pos - kNames.begin()), *body);
}

template <typename J>
orbilune_base::Expected<InputBatch, std::string> events_from_json(const J& v) {
  if (!v.is_array()) return json_invalid_type(v, "a sequence");
  InputBatch batch;
  batch.events.reserve(std::min<std::size_t>(v.size(), kMaxReservedEvents));
  for (const auto& e : v) {
    auto ev = event_from_json(e);
    if (!ev) return unexpected(std::move(ev.error()));
    batch.events.push_back(std::move(*ev));
  }
  return batch;
}

// Takes two shapes, {"events": [...]} or the positional [[...]].
template <typename J>
orbilune_base::Expected<InputBatch, std::string> batch_from_json(const J& v) {
  if (v.is_object()) {
    auto it = v.find("events");
    if (it == v.end()) return unexpected(std::string("missing field `events`"));
    return events_from_json(*it);
  }
  if (v.is_array()) {
    if (v.empty()) return unexpected(std::string("invalid length 0, expected struct InputBatch with 1 element"));
    auto batch = events_from_json(v.front());
    if (!batch) return batch;
    // Checked after the events are read, so an error inside them is reported ahead of the wrong
    // length.
    if (v.size() > 1)
      return unexpected("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    return batch;
  }
  return json_invalid_type(v, "struct InputBatch");
}

}  // namespace

orbilune_base::Expected<InputBatch, std::string> input_batch_from_json(const nlohmann::json& v) {
  return batch_from_json(v);
}
// ordered_json keeps keys in insertion order while json sorts them, so with two bad fields the two
// overloads can report different ones.
orbilune_base::Expected<InputBatch, std::string> input_batch_from_json(const nlohmann::ordered_json& v) {
  return batch_from_json(v);
}
orbilune_base::Expected<InputEvent, std::string> input_event_from_json(const nlohmann::json& v) {
  return event_from_json(v);
}
orbilune_base::Expected<InputEvent, std::string> input_event_from_json(const nlohmann::ordered_json& v) {
  return event_from_json(v);
}

}  // namespace orbilune_proto
