// The opening exchange of every connection: the mode byte, the answer byte and
// a Noise handshake (XX with a pairing code for a first contact, IK for a
// trusted peer) in u16-framed messages. Writes no log lines; callers log.
#pragma once

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orbilune_base/expected.hpp"
#include "orbilune_core/handshake/noise.hpp"
#include "orbilune_core/handshake/outcome.hpp"

namespace orbilune_core::handshake {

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

// What the responder answers IK message 1, once it knows whether the key is
// accepted: go on (answer 0 and message 2), refuse (answer 1) or busy (2).
enum class IkDecision { GoOn, Refuse, Busy };
// Given the initiator's key when `accepts_ik` approved it, else nothing. It
// runs right before the answer byte is written: the initiator acts the moment
// it reads that byte (a refused one retries by XX at once).
using DecidesIk = std::function<IkDecision(const std::optional<Key32>& accepted)>;

// The responder, after the caller has read the mode byte. `accepts_ik` is
// asked only after IK message 1 was processed; `decide`, when given, then
// chooses the answer (without it: go on when accepted, else refuse; a busy
// decision ends with Busy). No time limit of its own: the listener bounds it.
asio::awaitable<Outcome> respond(asio::ip::tcp::socket& stream, uint8_t mode, Keypair local,
                                 AcceptsIk accepts_ik, DecidesIk decide = {});

// The initiator on a connected stream. No time limit of their own.
asio::awaitable<Outcome> initiate_xx(asio::ip::tcp::socket& stream, Keypair local, ChecksResponder check = {});
asio::awaitable<Outcome> initiate_ik(asio::ip::tcp::socket& stream, Keypair local, Key32 remote_static);

// Lets another task end a dial in progress: its connection is closed at once,
// so a peer never completes a handshake that nobody wants any more, and the
// dial ends with DialError::Handshake "dial stopped". A dial that was stopped
// before it began ends at once. Any thread.
class DialStop {
 public:
  void stop();
  bool stopped() const;
  // For the dial: `close` runs (on the stopping thread) when stop() comes
  // while it is set; false, and nothing set, when already stopped.
  bool set_close(std::function<void()> close);
  void clear_close();

 private:
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::function<void()> close_;
};

// Connects to `address` ("host:port", an IPv6 host in brackets) within
// connect_limit(handshake_timeout), sets TCP_NODELAY, then runs IK when
// `remote_static` is given, else XX (with `check` on the responder's key),
// within the full handshake timeout. `stop`, when given, can end it early.
// Runs on a strand of its own over the caller's executor; the stream it
// returns uses the caller's executor.
asio::awaitable<orbilune_base::Expected<Dialled, DialError>> dial(std::string address, Keypair local,
                                                                  std::optional<Key32> remote_static,
                                                                  std::chrono::milliseconds handshake_timeout,
                                                                  ChecksResponder check = {},
                                                                  std::shared_ptr<DialStop> stop = nullptr);

}  // namespace orbilune_core::handshake
