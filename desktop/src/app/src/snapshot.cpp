/*
 * Turns the application state into the JSON that the pages receive, and sends it out. Small
 * converters build one nested record each, app_state_to_value joins them under fixed keys, and
 * serialize_app_state makes the text. emit_app_state starts from a single copy of the status, so
 * the tray and the pages are given the same moment.
 */
#include <orbilune/app/snapshot.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace orbilune {

using nlohmann::ordered_json;

namespace {

// An absent value becomes null instead of a missing key, so the set of keys is the same in each
// snapshot.
template <class T>
ordered_json opt(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// The shortest text that reads back as the same 32-bit float, carried as the
// double nearest to that text, so the writer prints it in that form.
ordered_json f32_value(float f) {
  // JSON has no NaN or infinity, so these become null.
  if (!std::isfinite(f)) return nullptr;
  // The shortest form of a float takes far fewer than 64 characters, which leaves room for the
  // terminating zero: to_chars writes none, and strtod needs it.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  *r.ptr = '\0';
  // For 0.1f the text is "0.1" and the result the double 0.1; a plain cast to double would print
  // as 0.10000000149011612.
  return std::strtod(buf, nullptr);
}

ordered_json peer_value(const PeerInfo& p) {
  return ordered_json{{"id", p.id}, {"name", p.name}, {"model", p.model}, {"os", p.os}};
}

ordered_json stats_value(const LiveStats& s) {
  return ordered_json{{"latency_ms", opt(s.latency_ms)},
                      {"fps", s.fps},
                      {"quality", s.quality},
                      {"battery_pct", opt(s.battery_pct)},
                      {"bitrate_kbps", s.bitrate_kbps}};
}

ordered_json control_value(const ControlView& c) {
  return ordered_json{{"backend", c.backend}, {"enabled", c.enabled}, {"known", c.known}};
}

ordered_json device_value(const PhoneDevice& d) {
  return ordered_json{{"w", d.w},
                      {"h", d.h},
                      {"density", f32_value(d.density)},
                      {"rotation", d.rotation},
                      {"corner_radius_px", opt(d.corner_radius_px)},
                      {"model", d.model},
                      {"manufacturer", d.manufacturer}};
}

ordered_json error_value(const ErrorInfo& e) {
  return ordered_json{{"code", e.code},   {"title", e.title}, {"sub", e.sub},
                      {"icon", e.icon},   {"fixes", e.fixes}, {"detail", e.detail}};
}

ordered_json recent_value(const TrustedPeer& p) {
  return ordered_json{{"id", p.id},     {"name", p.name},           {"model", p.model},
                      {"os", p.os},     {"last_used", p.last_used}, {"last_addr", opt(p.last_addr)}};
}

ordered_json screen_value(const ScreenView& s) {
  return ordered_json{{"available", s.available}, {"off", s.off},       {"busy", s.busy},
                      {"serial", opt(s.serial)},  {"method", opt(s.method)}, {"error", opt(s.error)}};
}

// Like opt, but for records that need a converter; f runs only when there is a value, so
// converters never have to handle an absent one.
template <class T, class F>
ordered_json opt_record(const std::optional<T>& v, F f) {
  return v ? f(*v) : ordered_json(nullptr);
}

}  // namespace

ordered_json app_state_to_value(const AppState& s) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  ordered_json recents = ordered_json::array();
  for (const auto& p : s.recents) recents.push_back(recent_value(p));
  // The ordered type keeps keys in insertion order, so the order of the lines below is the order
  // in the output.
  ordered_json j = ordered_json::object();
  j["menu"] = menu_word(s.menu);
  j["peer"] = opt_record(s.peer, peer_value);
  j["sas"] = opt(s.sas);
  j["expiresAtMs"] = opt(s.expiresAtMs);
  j["stats"] = opt_record(s.stats, stats_value);
  j["control"] = control_value(s.control);
  j["device"] = opt_record(s.device, device_value);
  j["secure"] = s.secure;
  j["error"] = opt_record(s.error, error_value);
  j["discoverable"] = s.discoverable;
  j["recents"] = std::move(recents);
  j["elapsedStartMs"] = opt(s.elapsedStartMs);
  j["accepted"] = s.accepted;
  j["consentPending"] = s.consentPending;
  j["notice"] = opt_record(s.notice, error_value);
  j["incoming"] = s.incoming;
  j["trusted"] = s.trusted;
  j["computerName"] = s.computerName;
  j["peerId"] = s.peerId;
  j["listenPort"] = s.listenPort;
  j["lanIp"] = s.lanIp;
  j["demo"] = s.demo;
  j["screen"] = screen_value(s.screen);
  j["mdnsAvailable"] = s.mdnsAvailable;
  j["sameNameAsTrusted"] = s.sameNameAsTrusted;
  return j;
}

// An indent of -1 puts everything on one line, 2 spreads it over indented lines. Valid non-ASCII
// text stays as UTF-8 and isn't escaped.
std::string serialize_app_state(const AppState& state, bool pretty) {
  // Names and details come from the phone: never let bad UTF-8 throw.
  return app_state_to_value(state).dump(pretty ? 2 : -1, ' ', false, ordered_json::error_handler_t::replace);
}

AppState get_state(Shared& shared) { return shared.status.copy(); }

// The status lock is released once the copy is made, so a slow tray or page doesn't hold up other
// threads that need the status.
void emit_app_state(Shared& shared) {
  AppState copy = shared.status.copy();
  shared.tray->update_tray(menu_word(copy.menu), shared.dark());
  (void)shared.pages->emit_all("app_state", serialize_app_state(copy));
}

}  // namespace orbilune
