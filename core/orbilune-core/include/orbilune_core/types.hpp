// The vocabulary of the node's public interface: what the application hands to
// the node, what the node reports back, and the commands to a live session.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orbilune_proto/control.hpp"
#include "orbilune_proto/input.hpp"
#include "orbilune_proto/message_bytes.hpp"

namespace orbilune_core {

// The computer as the node presents it; kept unchanged for the node's life.
struct LocalDevice {
  std::string name;    // Hello, DNS-SD instance name and TXT `n`
  std::string os;      // Hello, TXT `os`; "android" defaults the caps to "a11y"
  std::string model;   // Hello
  std::filesystem::path data_dir;  // identity.json, peers.json, listen_port
  bool discoverable = false;       // advertise as soon as the node runs
};

// Timings and switches. The defaults are the values the desktop application
// passes.
struct NodeConfig {
  std::optional<std::string> listen;  // "host:port"; absent: the port rules
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(1);
  std::chrono::nanoseconds reconnect_window = std::chrono::seconds(30);
  std::chrono::nanoseconds pair_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  uint32_t heartbeat_misses = 3;
  uint32_t proto_version = 1;
  bool mdns = true;
};

namespace types {

// A phone as the node describes it.
struct PeerInfo {
  std::string id;  // peer identifier of its Noise static key
  std::string name;
  std::string model;
  std::string os;
  bool operator==(const PeerInfo&) const = default;
};

// A trusted phone as the node lists it (newest first).
struct TrustedPeer {
  std::string id;
  std::string name;
  std::string model;
  std::string os;
  uint64_t last_used = 0;                // ms since the Unix epoch
  std::optional<std::string> last_addr;  // "host:port", IPv6 host in brackets
  bool operator==(const TrustedPeer&) const = default;
};

// The events, in their fixed order.
struct Listening {
  uint16_t port = 0;
  bool operator==(const Listening&) const = default;
};
struct PairRequest {
  std::string peer_name;
  std::string peer_model;
  std::string peer_os;
  std::string sas;
  uint64_t expires_at_ms = 0;
  bool incoming = false;
  // The asking device's identifier (from its key): the application tells a
  // new device from a trusted phone by it, never by the name the device gives.
  std::string peer_id;
  bool operator==(const PairRequest&) const = default;
};
struct Connecting {
  std::string peer_name;
  bool operator==(const Connecting&) const = default;
};
struct Live {
  PeerInfo peer;
  bool trusted = false;
  bool operator==(const Live&) const = default;
};
struct Reconnecting {
  bool operator==(const Reconnecting&) const = default;
};
struct Ended {
  std::string reason;
  bool operator==(const Ended&) const = default;
};
struct Error {
  std::string code;
  std::string detail;
  bool operator==(const Error&) const = default;
};
struct Control {
  orbilune_proto::ControlMsg msg;
};
struct Input {
  orbilune_proto::InputBatch batch;
};
// The media payloads stay where the message arrived, behind its header.
struct Video {
  uint64_t pts_us = 0;
  bool key = false;
  orbilune_proto::MessageBytes data;  // one H.264 Annex-B access unit
  bool operator==(const Video&) const = default;
};
struct Audio {
  uint64_t pts_us = 0;
  orbilune_proto::MessageBytes data;  // one encoded packet
  bool operator==(const Audio&) const = default;
};
struct Rtt {
  uint32_t ms = 0;
  bool operator==(const Rtt&) const = default;
};
// Declared for the application's sake; this node never emits it.
struct Congestion {
  bool operator==(const Congestion&) const = default;
};

using Event = std::variant<Listening, PairRequest, Connecting, Live, Reconnecting, Ended, Error, Control,
                           Input, Video, Audio, Rtt, Congestion>;

// The variant's name ("Listening", "PairRequest", ...).
std::string_view event_name(const Event& ev);

}  // namespace types

namespace session {

struct SessConfirm {
  bool accept = false;
  bool trust = false;
  bool operator==(const SessConfirm&) const = default;
};
struct SessStop {
  std::string reason;
  bool operator==(const SessStop&) const = default;
};
struct SessForget {
  bool operator==(const SessForget&) const = default;
};

using SessCmdVariant = std::variant<SessConfirm, SessStop, SessForget>;

// A command from the application to whoever holds the session slot. A
// std::variant (visit, get_if, holds_alternative work on it) whose forms are
// also reachable as SessCmd::Confirm, SessCmd::Stop, SessCmd::Forget.
struct SessCmd : SessCmdVariant {
  using SessCmdVariant::SessCmdVariant;
  using SessCmdVariant::operator=;
  SessCmd() = delete;  // no command is a safe default

  using Confirm = SessConfirm;
  using Stop = SessStop;
  using Forget = SessForget;

  const SessCmdVariant& as_variant() const { return *this; }
  SessCmdVariant& as_variant() { return *this; }
};

}  // namespace session

// The full one-line log form of an event, e.g. `Ended { reason: "user" }`.
std::string event_log_form(const types::Event& ev);

// An event's short text for logs; refers to the event, copies nothing.
class EventSummary {
 public:
  explicit EventSummary(const types::Event& ev) : ev_(&ev) {}
  std::string text() const;

 private:
  const types::Event* ev_;
};

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch. For times
// exchanged with the phone and stored; deadlines use a monotonic clock.
uint64_t now_ms();
// The same rule for a given time point.
uint64_t unix_ms(std::chrono::system_clock::time_point t);

}  // namespace orbilune_core

template <>
struct fmt::formatter<orbilune_core::EventSummary> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orbilune_core::EventSummary& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.text(), ctx);
  }
};
