// The opening exchange of every connection: the mode byte, the answer byte and
// a Noise handshake (XX with a pairing code for a first contact, IK for a
// trusted peer) in u16-framed messages. Writes no log lines; callers log.
#pragma once

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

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
// respond: a result, IkRefused (answer 1 was sent) or an error; never Busy.
// initiate_xx / initiate_ik: a result, IkRefused (IK only), Busy or an error.
using Outcome = orbilune_base::Expected<HandshakeResult, Failure>;

// Whether a peer with this static key may use IK (the listener passes
// orbilune_core::Shared::accepts_ik).
using AcceptsIk = std::function<bool(const Key32&)>;

// The failure kinds of `dial`.
struct DialError {
  enum Kind { Busy, IkRefused, Unreachable, Handshake };
  Kind kind;
  std::string text;  // Unreachable and Handshake only
  bool operator==(const DialError&) const = default;
};

struct Dialled {
  asio::ip::tcp::socket stream;
  HandshakeResult result;
};

// One frame in: two big-endian length bytes, then that many bytes. End of
// stream or a read error is an error (the system's text).
asio::awaitable<orbilune_base::Expected<std::vector<uint8_t>, HandshakeError>> read_frame(
    asio::ip::tcp::socket& stream);

// One frame out, length and message in one write; "frame too large" above
// 65,535 bytes. `message` must stay valid until the call completes.
asio::awaitable<orbilune_base::Expected<void, HandshakeError>> write_frame(asio::ip::tcp::socket& stream,
                                                                          std::span<const uint8_t> message);

// The responder, after the caller has read the mode byte (and claimed the
// session slot). `accepts_ik` is asked only after IK message 1 was processed.
// No time limit of its own: the listener bounds it.
asio::awaitable<Outcome> respond(asio::ip::tcp::socket& stream, uint8_t mode, Keypair local,
                                 AcceptsIk accepts_ik);

// The initiator on a connected stream. No time limit of their own.
asio::awaitable<Outcome> initiate_xx(asio::ip::tcp::socket& stream, Keypair local);
asio::awaitable<Outcome> initiate_ik(asio::ip::tcp::socket& stream, Keypair local, Key32 remote_static);

// Connects to `address` ("host:port", an IPv6 host in brackets) within
// connect_limit(handshake_timeout), sets TCP_NODELAY, then runs IK when
// `remote_static` is given, else XX, within the full handshake timeout.
// Runs on a strand of its own over the caller's executor; the stream it
// returns uses the caller's executor.
asio::awaitable<orbilune_base::Expected<Dialled, DialError>> dial(std::string address, Keypair local,
                                                                  std::optional<Key32> remote_static,
                                                                  std::chrono::milliseconds handshake_timeout);

// A finished handshake state as a HandshakeResult ("no remote static key",
// "noise: {}").
orbilune_base::Expected<HandshakeResult, HandshakeError> finish(const HandshakeState& state, bool ik);

// The six-digit pairing code of a handshake hash: "ddd ddd".
std::string sas_from_hash(std::span<const uint8_t> handshake_hash);

}  // namespace orbilune_core::handshake
