/*
 * Converts control messages to CBOR, back again and to log text, driven by one table per message
 * type that pairs field names with member pointers. Encoding and logging visit the alternative a
 * ControlMsg holds and pass it to generic helpers. Decoding goes the other way: read_union finds
 * the index of the alternative among kNames, and read_alternative then has that alternative filled
 * in place.
 */
#include "orbilune_proto/control.hpp"

#include "fields.hpp"

namespace orbilune_proto {
namespace detail {

// These specialisations have to precede kNames and the functions below, since the language
// requires an explicit specialisation to be declared before the first use that would instantiate
// it. Each entry ties a text to a member pointer, so a member can be renamed in C++ without
// changing the text it goes by.
template <>
struct Message<Hello> {
  static constexpr std::string_view name = "Hello";
  // port is the one entry in these tables made with omitted_when_absent: its key is left out when
  // there is no value, whereas an absent corner_radius_px in DeviceInfo is null.
  static constexpr auto fields = std::tuple{
      field("proto", &Hello::proto), field("app", &Hello::app),   field("os", &Hello::os),
      field("model", &Hello::model), field("name", &Hello::name), field("caps", &Hello::caps),
      omitted_when_absent("port", &Hello::port),
  };
};
template <>
struct Message<Confirm> {
  static constexpr std::string_view name = "Confirm";
  static constexpr auto fields = std::tuple{field("accepted", &Confirm::accepted)};
};
template <>
struct Message<DeviceInfo> {
  static constexpr std::string_view name = "DeviceInfo";
  static constexpr auto fields = std::tuple{
      field("w", &DeviceInfo::w),
      field("h", &DeviceInfo::h),
      field("density", &DeviceInfo::density),
      field("rotation", &DeviceInfo::rotation),
      field("corner_radius_px", &DeviceInfo::corner_radius_px),  // null when absent
      field("model", &DeviceInfo::model),
      field("manufacturer", &DeviceInfo::manufacturer),
  };
};
template <>
struct Message<Stats> {
  static constexpr std::string_view name = "Stats";
  static constexpr auto fields = std::tuple{
      field("rtt_ms", &Stats::rtt_ms),
      field("fps", &Stats::fps),
      field("bitrate_kbps", &Stats::bitrate_kbps),
      field("battery_pct", &Stats::battery_pct),
  };
};
template <>
struct Message<Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{
      field("quality", &Settings::quality), field("fps", &Settings::fps),
      field("audio", &Settings::audio),     field("dim", &Settings::dim),
      field("show_touches", &Settings::show_touches), field("control", &Settings::control),
  };
};
template <>
struct Message<RequestIdr> {
  static constexpr std::string_view name = "RequestIdr";
  // With no fields, the name carries the whole meaning of the message; Forget and ConsentPending
  // work the same way.
  static constexpr std::tuple<> fields{};
};
template <>
struct Message<SecureWindow> {
  static constexpr std::string_view name = "SecureWindow";
  static constexpr auto fields = std::tuple{field("active", &SecureWindow::active)};
};
template <>
struct Message<ControlState> {
  static constexpr std::string_view name = "ControlState";
  static constexpr auto fields = std::tuple{field("backend", &ControlState::backend), field("enabled", &ControlState::enabled)};
};
template <>
struct Message<Error> {
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::tuple{field("code", &Error::code), field("detail", &Error::detail)};
};
template <>
struct Message<Stop> {
  static constexpr std::string_view name = "Stop";
  static constexpr auto fields = std::tuple{field("reason", &Stop::reason)};
};
template <>
struct Message<Ping> {
  static constexpr std::string_view name = "Ping";
  static constexpr auto fields = std::tuple{field("t", &Ping::t)};
};
// Has the same single field as Ping, so only the name tells the two apart.
template <>
struct Message<Pong> {
  static constexpr std::string_view name = "Pong";
  static constexpr auto fields = std::tuple{field("t", &Pong::t)};
};
template <>
struct Message<Forget> {
  static constexpr std::string_view name = "Forget";
  static constexpr std::tuple<> fields{};
};
template <>
struct Message<ConsentPending> {
  static constexpr std::string_view name = "ConsentPending";
  static constexpr std::tuple<> fields{};
};
template <>
struct Message<AudioConfig> {
  static constexpr std::string_view name = "AudioConfig";
  static constexpr auto fields = std::tuple{
      field("codec", &AudioConfig::codec),
      field("sample_rate", &AudioConfig::sample_rate),
      field("channels", &AudioConfig::channels),
  };
};

}  // namespace detail

using namespace detail;

namespace {

// The position in this table is the alternative's index in ControlVariant. name() and the decoder
// both rely on that shared order, so the table is derived from the variant and not written out by
// hand.
constexpr auto kNames = kVariantNames<ControlVariant>;
constexpr std::string_view kFamily = "ControlMsg";
}  // namespace

// A string_view does not promise a terminating zero; data() works as a C string here because the
// names are views of whole string literals.
const char* ControlMsg::name() const { return kNames[index()].data(); }

// Appends to a writer the caller owns, so a message can be written after other items; encode uses
// a fresh writer for a single message.
void serialize_control_msg(CborWriter& w, const ControlMsg& msg) {
  std::visit([&](const auto& m) { write_message(w, m); }, msg.as_variant());
}

std::vector<uint8_t> encode(const ControlMsg& msg) {
  CborWriter w;
  serialize_control_msg(w, msg);
  return w.take();
}

orbilune_base::Expected<ControlMsg, DecodeError> decode_control_msg(std::span<const uint8_t> bytes) {
  // The reader only views bytes, which must stay alive until decoding is done.
  CborReader r(bytes);
  ControlMsg out;
  auto res = read_union(r, kNames, [&](std::size_t i) {
    // The body is read straight into the alternative inside out, through the same r that
    // read_union is using, so the bytes are consumed in one forward pass.
    return read_alternative<ControlVariant>(i, out, [&](auto& m) { return read_message_body(r, m, kFamily); });
  });
  // An error returns before out does, so a partly filled message never reaches the caller.
  if (!res) return unexpected(std::move(res.error()));
  return out;
}

std::string to_log_string(const ControlMsg& msg) {
  return std::visit([](const auto& m) { return log_message(m); }, msg.as_variant());
}

}  // namespace orbilune_proto
