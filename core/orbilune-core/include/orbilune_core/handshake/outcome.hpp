// What the connection handshake agrees on and yields, without any I/O: the
// protocol constants, the result and failure types, the pairing code.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "orbilune_base/expected.hpp"
#include "orbilune_core/handshake/noise.hpp"

namespace orbilune_core::handshake {

// Given to every handshake of both patterns; the phone uses the same bytes.
inline constexpr std::array<uint8_t, 10> kPrologue{'O', 'R', 'B', 'I', 'L', 'U', 'N', 'E', '/', '1'};
// Hashed after the handshake hash for the pairing code; the phone uses the same bytes.
inline constexpr std::array<uint8_t, 3> kSasLabel{'S', 'A', 'S'};

// Mode byte, first byte from the initiator.
inline constexpr uint8_t kModeXx = 1;
inline constexpr uint8_t kModeIk = 2;
// Answer byte, first byte from the responder.
inline constexpr uint8_t kAnswerGoOn = 0;
inline constexpr uint8_t kAnswerIkRefused = 1;
inline constexpr uint8_t kAnswerBusy = 2;

inline constexpr std::size_t kMaxFrameLen = 65535;
// A dial's TCP connect never waits longer than this, whatever the handshake timeout.
inline constexpr std::chrono::milliseconds kMaxConnectTime{4000};

// The connect limit of a dial: the shorter of the handshake timeout and 4 s.
std::chrono::milliseconds connect_limit(std::chrono::milliseconds handshake_timeout);

// An error with an optional cause; shown with its cause joined by ": ".
struct HandshakeError {
  std::string message;
  std::optional<std::string> cause;
  std::string text() const { return cause ? message + ": " + *cause : message; }
  bool operator==(const HandshakeError&) const = default;
};

// What a completed handshake hands to the session.
struct HandshakeResult {
  std::optional<std::string> sas;  // the pairing code, after XX only
  StatelessTransport transport;    // nonces counted per direction from 0 by the session
  Key32 remote_static{};           // the peer's Noise static public key
  bool ik = false;
};

// Outcomes other than a result.
struct IkRefused {
  bool operator==(const IkRefused&) const = default;
};
struct Busy {
  bool operator==(const Busy&) const = default;
};
using Failure = std::variant<HandshakeError, IkRefused, Busy>;
// respond: a result, IkRefused (answer 1 was sent), Busy (answer 2, when the
// caller decided so) or an error.
// initiate_xx / initiate_ik: a result, IkRefused (IK only), Busy or an error.
using Outcome = orbilune_base::Expected<HandshakeResult, Failure>;

// Whether a peer with this static key may use IK (the listener passes
// orbilune_core::Shared::accepts_ik).
using AcceptsIk = std::function<bool(const Key32&)>;

// An XX initiator's look at the responder's static key, once message 2 has
// revealed it and before message 3 reveals ours: an error text refuses the
// responder, and the handshake ends with that text.
using ChecksResponder = std::function<std::optional<std::string>(const Key32&)>;

// The failure kinds of `dial`.
struct DialError {
  enum Kind { Busy, IkRefused, Unreachable, Handshake };
  Kind kind;
  std::string text;  // Unreachable and Handshake only
  bool operator==(const DialError&) const = default;
};

// A finished handshake state as a HandshakeResult ("no remote static key",
// "noise: {}").
orbilune_base::Expected<HandshakeResult, HandshakeError> finish(const HandshakeState& state, bool ik);

// The six-digit pairing code of a handshake hash: "ddd ddd".
std::string sas_from_hash(std::span<const uint8_t> handshake_hash);

}  // namespace orbilune_core::handshake
