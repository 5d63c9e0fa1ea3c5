// The application's status record. Every snapshot pushed to the pages is a
// whole copy of it, so `AppState` is the same type.
#pragma once

#include <orbilune/app/error_catalogue.hpp>
#include <orbilune/app/workers.hpp>
#include <orbilune_core/types.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbilune {

using orbilune_core::types::PeerInfo;
using orbilune_core::types::TrustedPeer;

struct LiveStats {
  std::optional<uint32_t> latency_ms;
  uint32_t fps = 0;
  std::string quality;
  std::optional<uint32_t> battery_pct;
  uint32_t bitrate_kbps = 0;
  bool operator==(const LiveStats&) const = default;
};

struct ControlView {
  std::string backend = "none";
  bool enabled = false;
  bool known = false;
  bool operator==(const ControlView&) const = default;
};

// The values of the phone's last DeviceInfo.
struct PhoneDevice {
  uint32_t w = 0;
  uint32_t h = 0;
  float density = 0;
  uint32_t rotation = 0;
  std::optional<uint32_t> corner_radius_px;
  std::string model;
  std::string manufacturer;
  bool operator==(const PhoneDevice&) const = default;
};

// What the tray and the pages show. Its word (menu_word) is the snapshot's
// "menu" and the tray's status; it is compared only as this type.
enum class Menu { Idle, Request, Connecting, Live, Reconnecting, Error };

// "idle", "request", "connecting", "live", "reconnecting", "error".
std::string_view menu_word(Menu menu);
// The status a word names (exact spelling), or nothing.
std::optional<Menu> menu_from_word(std::string_view word);

// Fields in snapshot key order; the names are the snapshot's keys.
struct AppStatus {
  Menu menu = Menu::Idle;
  std::optional<PeerInfo> peer;
  std::optional<std::string> sas;
  std::optional<uint64_t> expiresAtMs;
  std::optional<LiveStats> stats;
  ControlView control;
  std::optional<PhoneDevice> device;
  bool secure = false;
  std::optional<ErrorInfo> error;
  bool discoverable = false;
  std::vector<TrustedPeer> recents;
  std::optional<uint64_t> elapsedStartMs;
  bool accepted = false;
  bool consentPending = false;
  std::optional<ErrorInfo> notice;
  bool incoming = false;
  bool trusted = false;
  std::string computerName;
  std::string peerId;
  uint16_t listenPort = 0;
  std::string lanIp;
  bool demo = false;
  ScreenView screen;
  // The computer's DNS-SD advertisement can work: false when discovery could
  // not start, so that no page claims the computer can be found.
  bool mdnsAvailable = false;
  // The pending request comes from a device whose key is not trusted but
  // whose name is a trusted phone's: the pages say it is a new device.
  bool sameNameAsTrusted = false;
};

using AppState = AppStatus;

// Clears the pending pairing and the session's details, on the record itself
// (the caller holds the status lock). Keeps menu, error, incoming, recents,
// discoverable, computerName, peerId, listenPort, lanIp, demo, screen and
// mdnsAvailable.
void reset_pairing(AppStatus& status);

}  // namespace orbilune
