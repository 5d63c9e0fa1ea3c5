#include "orbilune_proto/control.hpp"

#include <array>
#include <type_traits>

#include "logform.hpp"
#include "rules.hpp"

namespace orbilune_proto {

using namespace detail;

namespace {

constexpr std::array<std::string_view, 15> kNames = {
    "Hello", "Confirm", "DeviceInfo", "Stats", "Settings", "RequestIdr", "SecureWindow", "ControlState",
    "Error", "Stop",    "Ping",       "Pong",  "Forget",   "ConsentPending", "AudioConfig",
};

constexpr std::array<std::string_view, 7> kHello = {"proto", "app", "os", "model", "name", "caps", "port"};
constexpr std::array<std::string_view, 1> kConfirm = {"accepted"};
constexpr std::array<std::string_view, 7> kDeviceInfo = {"w",     "h",     "density",     "rotation",
                                                         "corner_radius_px", "model", "manufacturer"};
constexpr std::array<std::string_view, 4> kStats = {"rtt_ms", "fps", "bitrate_kbps", "battery_pct"};
constexpr std::array<std::string_view, 6> kSettings = {"quality", "fps", "audio", "dim", "show_touches", "control"};
constexpr std::array<std::string_view, 1> kSecureWindow = {"active"};
constexpr std::array<std::string_view, 2> kControlState = {"backend", "enabled"};
constexpr std::array<std::string_view, 2> kError = {"code", "detail"};
constexpr std::array<std::string_view, 1> kStop = {"reason"};
constexpr std::array<std::string_view, 1> kT = {"t"};
constexpr std::array<std::string_view, 3> kAudioConfig = {"codec", "sample_rate", "channels"};

template <std::size_t N>
constexpr StructDesc desc(std::string_view variant, const std::array<std::string_view, N>& fields,
                          uint32_t optional_mask = 0, std::size_t min_elements = N) {
  return StructDesc{"ControlMsg", variant, fields, optional_mask, min_elements};
}

// ---- writing ----

void write_variant(CborWriter& w, const Hello& m) {
  w.map(1);
  w.text("Hello");
  w.map(m.port ? 7 : 6);
  w.text("proto"), w.uint(m.proto);
  w.text("app"), w.text(m.app);
  w.text("os"), w.text(m.os);
  w.text("model"), w.text(m.model);
  w.text("name"), w.text(m.name);
  w.text("caps"), w.array(m.caps.size());
  for (const auto& c : m.caps) w.text(c);
  if (m.port) w.text("port"), w.uint(*m.port);
}
void write_variant(CborWriter& w, const Confirm& m) {
  w.map(1), w.text("Confirm"), w.map(1);
  w.text("accepted"), w.boolean(m.accepted);
}
void write_variant(CborWriter& w, const DeviceInfo& m) {
  w.map(1), w.text("DeviceInfo"), w.map(7);
  w.text("w"), w.uint(m.w);
  w.text("h"), w.uint(m.h);
  w.text("density"), w.f32(m.density);
  w.text("rotation"), w.uint(m.rotation);
  w.text("corner_radius_px");
  if (m.corner_radius_px) w.uint(*m.corner_radius_px);
  else w.null();
  w.text("model"), w.text(m.model);
  w.text("manufacturer"), w.text(m.manufacturer);
}
void write_variant(CborWriter& w, const Stats& m) {
  w.map(1), w.text("Stats"), w.map(4);
  w.text("rtt_ms"), w.uint(m.rtt_ms);
  w.text("fps"), w.uint(m.fps);
  w.text("bitrate_kbps"), w.uint(m.bitrate_kbps);
  w.text("battery_pct"), w.uint(m.battery_pct);
}
void write_variant(CborWriter& w, const Settings& m) {
  w.map(1), w.text("Settings"), w.map(6);
  w.text("quality"), w.text(m.quality);
  w.text("fps"), w.uint(m.fps);
  w.text("audio"), w.boolean(m.audio);
  w.text("dim"), w.boolean(m.dim);
  w.text("show_touches"), w.boolean(m.show_touches);
  w.text("control"), w.boolean(m.control);
}
void write_variant(CborWriter& w, const RequestIdr&) { w.text("RequestIdr"); }
void write_variant(CborWriter& w, const SecureWindow& m) {
  w.map(1), w.text("SecureWindow"), w.map(1);
  w.text("active"), w.boolean(m.active);
}
void write_variant(CborWriter& w, const ControlState& m) {
  w.map(1), w.text("ControlState"), w.map(2);
  w.text("backend"), w.text(m.backend);
  w.text("enabled"), w.boolean(m.enabled);
}
void write_variant(CborWriter& w, const Error& m) {
  w.map(1), w.text("Error"), w.map(2);
  w.text("code"), w.text(m.code);
  w.text("detail");
  if (m.detail) w.text(*m.detail);
  else w.null();
}
void write_variant(CborWriter& w, const Stop& m) {
  w.map(1), w.text("Stop"), w.map(1);
  w.text("reason"), w.text(m.reason);
}
void write_variant(CborWriter& w, const Ping& m) {
  w.map(1), w.text("Ping"), w.map(1);
  w.text("t"), w.uint(m.t);
}
void write_variant(CborWriter& w, const Pong& m) {
  w.map(1), w.text("Pong"), w.map(1);
  w.text("t"), w.uint(m.t);
}
void write_variant(CborWriter& w, const Forget&) { w.text("Forget"); }
void write_variant(CborWriter& w, const ConsentPending&) { w.text("ConsentPending"); }
void write_variant(CborWriter& w, const AudioConfig& m) {
  w.map(1), w.text("AudioConfig"), w.map(3);
  w.text("codec"), w.text(m.codec);
  w.text("sample_rate"), w.uint(m.sample_rate);
  w.text("channels"), w.uint(m.channels);
}

// ---- reading ----

Res read_body(CborReader& r, Hello& m) {
  return read_struct_body(r, desc("Hello", kHello, 1u << 6, 6), [&](std::size_t i) -> Res {
    switch (i) {
      case 0: return read_u(r, m.proto);
      case 1: return read_text(r, m.app);
      case 2: return read_text(r, m.os);
      case 3: return read_text(r, m.model);
      case 4: return read_text(r, m.name);
      case 5: return read_text_list(r, m.caps);
      default: return read_optional(r, m.port, [](CborReader& rr, uint16_t& v) { return read_u(rr, v); });
    }
  });
}
Res read_body(CborReader& r, Confirm& m) {
  return read_struct_body(r, desc("Confirm", kConfirm), [&](std::size_t) { return read_bool(r, m.accepted); });
}
Res read_body(CborReader& r, DeviceInfo& m) {
  return read_struct_body(r, desc("DeviceInfo", kDeviceInfo, 1u << 4), [&](std::size_t i) -> Res {
    switch (i) {
      case 0: return read_u(r, m.w);
      case 1: return read_u(r, m.h);
      case 2: return read_f32(r, m.density);
      case 3: return read_u(r, m.rotation);
      case 4:
        return read_optional(r, m.corner_radius_px, [](CborReader& rr, uint32_t& v) { return read_u(rr, v); });
      case 5: return read_text(r, m.model);
      default: return read_text(r, m.manufacturer);
    }
  });
}
Res read_body(CborReader& r, Stats& m) {
  return read_struct_body(r, desc("Stats", kStats), [&](std::size_t i) -> Res {
    switch (i) {
      case 0: return read_u(r, m.rtt_ms);
      case 1: return read_u(r, m.fps);
      case 2: return read_u(r, m.bitrate_kbps);
      default: return read_u(r, m.battery_pct);
    }
  });
}
Res read_body(CborReader& r, Settings& m) {
  return read_struct_body(r, desc("Settings", kSettings), [&](std::size_t i) -> Res {
    switch (i) {
      case 0: return read_text(r, m.quality);
      case 1: return read_u(r, m.fps);
      case 2: return read_bool(r, m.audio);
      case 3: return read_bool(r, m.dim);
      case 4: return read_bool(r, m.show_touches);
      default: return read_bool(r, m.control);
    }
  });
}
Res read_body(CborReader& r, SecureWindow& m) {
  return read_struct_body(r, desc("SecureWindow", kSecureWindow), [&](std::size_t) { return read_bool(r, m.active); });
}
Res read_body(CborReader& r, ControlState& m) {
  return read_struct_body(r, desc("ControlState", kControlState), [&](std::size_t i) -> Res {
    return i == 0 ? read_text(r, m.backend) : read_bool(r, m.enabled);
  });
}
Res read_body(CborReader& r, Error& m) {
  return read_struct_body(r, desc("Error", kError, 1u << 1), [&](std::size_t i) -> Res {
    if (i == 0) return read_text(r, m.code);
    return read_optional(r, m.detail, [](CborReader& rr, std::string& v) { return read_text(rr, v); });
  });
}
Res read_body(CborReader& r, Stop& m) {
  return read_struct_body(r, desc("Stop", kStop), [&](std::size_t) { return read_text(r, m.reason); });
}
Res read_body(CborReader& r, Ping& m) {
  return read_struct_body(r, desc("Ping", kT), [&](std::size_t) { return read_u(r, m.t); });
}
Res read_body(CborReader& r, Pong& m) {
  return read_struct_body(r, desc("Pong", kT), [&](std::size_t) { return read_u(r, m.t); });
}
Res read_body(CborReader& r, AudioConfig& m) {
  return read_struct_body(r, desc("AudioConfig", kAudioConfig), [&](std::size_t i) -> Res {
    switch (i) {
      case 0: return read_text(r, m.codec);
      case 1: return read_u(r, m.sample_rate);
      default: return read_u(r, m.channels);
    }
  });
}

template <typename T>
constexpr bool kUnit = std::is_same_v<T, RequestIdr> || std::is_same_v<T, Forget> || std::is_same_v<T, ConsentPending>;

// ---- log form ----

void log_fields(LogLine& l, const Hello& m) {
  l.field("proto", m.proto).field("app", m.app).field("os", m.os).field("model", m.model).field("name", m.name);
  l.field("caps", m.caps).field("port", m.port);
}
void log_fields(LogLine& l, const Confirm& m) { l.field("accepted", m.accepted); }
void log_fields(LogLine& l, const DeviceInfo& m) {
  l.field("w", m.w).field("h", m.h).field("density", m.density).field("rotation", m.rotation);
  l.field("corner_radius_px", m.corner_radius_px).field("model", m.model).field("manufacturer", m.manufacturer);
}
void log_fields(LogLine& l, const Stats& m) {
  l.field("rtt_ms", m.rtt_ms).field("fps", m.fps).field("bitrate_kbps", m.bitrate_kbps);
  l.field("battery_pct", m.battery_pct);
}
void log_fields(LogLine& l, const Settings& m) {
  l.field("quality", m.quality).field("fps", m.fps).field("audio", m.audio).field("dim", m.dim);
  l.field("show_touches", m.show_touches).field("control", m.control);
}
void log_fields(LogLine& l, const SecureWindow& m) { l.field("active", m.active); }
void log_fields(LogLine& l, const ControlState& m) { l.field("backend", m.backend).field("enabled", m.enabled); }
void log_fields(LogLine& l, const Error& m) { l.field("code", m.code).field("detail", m.detail); }
void log_fields(LogLine& l, const Stop& m) { l.field("reason", m.reason); }
void log_fields(LogLine& l, const Ping& m) { l.field("t", m.t); }
void log_fields(LogLine& l, const Pong& m) { l.field("t", m.t); }
void log_fields(LogLine& l, const AudioConfig& m) {
  l.field("codec", m.codec).field("sample_rate", m.sample_rate).field("channels", m.channels);
}

}  // namespace

const char* ControlMsg::name() const { return kNames[index()].data(); }

void serialize_control_msg(CborWriter& w, const ControlMsg& msg) {
  std::visit([&](const auto& m) { write_variant(w, m); }, msg.as_variant());
}

std::vector<uint8_t> encode(const ControlMsg& msg) {
  CborWriter w;
  serialize_control_msg(w, msg);
  return w.take();
}

orbilune_base::Expected<ControlMsg, DecodeError> decode_control_msg(std::span<const uint8_t> bytes) {
  CborReader r(bytes);
  ControlMsg out;
  auto res = read_union(r, kNames, [&](std::size_t i) {
    return read_alternative<ControlVariant>(i, out, [&](auto& m) -> Res {
      if constexpr (kUnit<std::decay_t<decltype(m)>>) return {};
      else return read_body(r, m);
    });
  });
  if (!res) return unexpected(std::move(res.error()));
  return out;
}

std::string to_log_string(const ControlMsg& msg) {
  return std::visit(
      [&](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (kUnit<T>) {
          return std::string(kNames[msg.index()]);
        } else {
          LogLine l(kNames[msg.index()]);
          log_fields(l, m);
          return l.finish();
        }
      },
      msg.as_variant());
}

}  // namespace orbilune_proto
