// The control loop of one connection after its handshake: Hello exchange and
// version check, pairing with confirmation on both sides, heartbeats and
// round-trip times, routing of control, media and input to the application,
// the application's commands, and the fixed ways a session ends.
#pragma once

#include <asio.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orbilune_core/channel.hpp"
#include "orbilune_core/handshake.hpp"
#include "orbilune_core/session/protocol.hpp"
#include "orbilune_core/session/transport.hpp"
#include "orbilune_core/types.hpp"

namespace orbilune_core {
class Shared;
class Candidate;
}

namespace orbilune_core::session {

// Runs one session on a connection whose handshake has just completed, and
// returns when it has ended.
//
//   stream      the connected socket, right after the handshake (taken over;
//               closed by the time the call returns)
//   handshake   what the handshake produced: transport (taken over, used for
//               this connection only), remote_static, sas (XX), ik
//   dial_addr   the address this side dialled ("host:port"); nullopt for a
//               connection accepted by the listener
//   peer_addr   the stream's remote address (0.0.0.0:0 when unknown)
//   claim       the claim identifier of the node's session slot
//   initiator   true when this side dialled
//   shared      the node's shared state (config, local device, port, events,
//               slot); must not be null
//   commands    the claim's SessCmd receiver; borrowed: it must outlive the
//               call and is left usable (no wait on it is pending afterwards),
//               so a dialer can keep listening to it while it reconnects
//
// The reader, the writer and the session itself run on a strand of their own,
// made from the caller's executor. Every ending except a lost live connection
// is reported by one event (Ended or Error) before the call returns nullopt;
// a live session whose reader failed or whose heartbeat timed out returns a
// LostSession and emits nothing for it. The caller releases or keeps the slot.
// With `candidate` (a connection accepted by XX) the session holds no slot
// until the peer's Hello seats it, and says nothing to the application before.
asio::awaitable<std::optional<LostSession>> run_session(asio::ip::tcp::socket stream,
                                                        handshake::HandshakeResult handshake,
                                                        std::optional<std::string> dial_addr,
                                                        asio::ip::tcp::endpoint peer_addr, uint64_t claim,
                                                        bool initiator, std::shared_ptr<Shared> shared,
                                                        Receiver<SessCmd>& commands,
                                                        std::shared_ptr<Candidate> candidate = nullptr);

// run_session once the node's facts are gathered into `params` and `host`
// (run_session adapts Shared). Starts the transport (set_slot_io only when
// `shared` is not null), runs the loop, tears down. Call on `strand`, which
// the reader and writer share. `host` and `commands` must outlive the call.
asio::awaitable<std::optional<LostSession>> run_session_with_host(asio::any_io_executor strand,
                                                                  asio::ip::tcp::socket stream, Transport transport,
                                                                  SessionParams params, SessionHost& host,
                                                                  std::shared_ptr<Shared> shared,
                                                                  Receiver<SessCmd>& commands);

}  // namespace orbilune_core::session
