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

// The responder, after the caller has read the mode byte (and claimed the
// session slot). `accepts_ik` is asked only after IK message 1 was processed.
// `before_refusal` runs right before the IK refusal byte is written: the
// initiator retries by XX as soon as it reads that byte, so whatever the caller
// holds for this connection has to be let go of by then.
// No time limit of its own: the listener bounds it.
asio::awaitable<Outcome> respond(asio::ip::tcp::socket& stream, uint8_t mode, Keypair local,
                                 AcceptsIk accepts_ik, std::function<void()> before_refusal = {});

// The IK responder for a connection that came while the slot is held by a
// reconnecting dialer (the caller read mode byte 2): a key that `accepts_ik`
// approves goes on as in `respond`; anything else is answered busy (byte 2),
// as every other connection is while the slot is held.
asio::awaitable<Outcome> respond_or_busy(asio::ip::tcp::socket& stream, Keypair local, AcceptsIk accepts_ik);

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
