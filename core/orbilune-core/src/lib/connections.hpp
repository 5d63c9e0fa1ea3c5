// The tasks that make sessions: the listener (accept_loop, handle_incoming,
// emit_error_later) and the dialer (connect_initial, dial_task). All run on
// the node's task run time; whoever holds the slot's claim owns the session.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orbilune_base/expected.hpp"
#include "orbilune_core/channel.hpp"
#include "orbilune_core/handshake.hpp"
#include "orbilune_core/types.hpp"
#include "handshake_gate.hpp"
#include "listen.hpp"

namespace orbilune_core {

class Shared;
class Candidate;

using DialResult = orbilune_base::Expected<handshake::Dialled, handshake::DialError>;

// Pause after a failed accept, and between reconnect attempts after a failure.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{200};
inline constexpr std::chrono::milliseconds kReconnectPause{500};

// Takes over the bound, listening, non-blocking socket (closed with the task,
// even one that never ran). "E-LISTEN" when it cannot be registered;
// otherwise runs for the life of the run time.
asio::awaitable<void> accept_loop(ListenSocket listener, std::shared_ptr<Shared> shared);

// How the handshake gate closes a connection it lets go of, on the
// connection's strand: its socket while in the handshake, its candidate's
// command channel while an XX session waits for its Hello.
struct Eviction {
  asio::ip::tcp::socket* socket = nullptr;
  std::shared_ptr<Candidate> candidate;
  bool evicted = false;
};

// One accepted connection: mode byte, busy answer or responder handshake,
// session, and the wait for a lost phone. The session slot is taken once the
// connection is authenticated: at IK message 1, or with the Hello of an XX
// pairing request; `ticket` is let go of then.
asio::awaitable<void> handle_incoming(asio::ip::tcp::socket stream, asio::ip::tcp::endpoint remote,
                                      std::shared_ptr<Shared> shared, HandshakeGate::Ticket ticket = {},
                                      std::shared_ptr<Eviction> eviction = nullptr);

// "E-NET-LOST" after `delay`, unless the pending loss of `claim` was cleared.
asio::awaitable<void> emit_error_later(std::string detail, std::chrono::nanoseconds delay, uint64_t claim,
                                       std::shared_ptr<Shared> shared);

// IK first when `key` is given, XX on a new connection after a refusal.
// Any other key in that XX ends the dial: the device is not the trusted phone.
asio::awaitable<DialResult> connect_initial(std::string address, std::optional<handshake::Key32> key,
                                            std::shared_ptr<Shared> shared,
                                            std::shared_ptr<handshake::DialStop> stop = nullptr);

// A dial that Node::start_dial has claimed the slot for: candidates in order,
// session, reconnection by IK within the reconnect window. Releases the claim
// on every way out. Runs on a strand of its own.
asio::awaitable<void> dial_task(std::vector<std::string> targets, std::optional<handshake::Key32> key,
                                uint64_t claim, Receiver<session::SessCmd> commands, std::shared_ptr<Shared> shared);

// The device's key pair as the handshake takes it.
handshake::Keypair device_keypair(const Shared& shared);

}  // namespace orbilune_core
