// The session protocol as a state machine without I/O: phases, Hello and
// version check, pairing, heartbeat, routing of control, media and input, and
// the ways a session ends. run_session drives it; tests and the fuzz target
// drive it directly.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orbilune_core/handshake/noise.hpp"
#include "orbilune_core/session/records.hpp"
#include "orbilune_core/types.hpp"
#include "orbilune_proto/control.hpp"

namespace orbilune_core::session {

// What a live session that lost its connection hands back to its caller, for
// a reconnection by IK.
struct LostSession {
  types::PeerInfo peer;
  handshake::Key32 remote_static{};
  std::optional<std::string> last_addr;  // "host:port", IPv6 host in brackets
  bool operator==(const LostSession&) const = default;
};

enum class Phase { AwaitHello, Pairing, Live };

// What became of a pairing request's Hello: it took the node's session slot,
// found it held, or came from an address that asked too often.
enum class Seat { Seated, Busy, TooMany };

// What the session needs of the node. run_session adapts Shared to it.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual void emit(types::Event ev) = 0;
  virtual void set_peer_caps(std::vector<std::string> caps) = 0;
  virtual void set_peer_ip(std::optional<asio::ip::address> ip) = 0;
  virtual void forget_local(const std::string& peer_id) = 0;
  virtual bool on_live(uint64_t claim, const handshake::Key32& remote_static, const types::PeerInfo& peer, bool ik,
                       bool trust, const std::optional<std::string>& last_addr) = 0;
  // Wall-clock milliseconds since the Unix epoch.
  virtual uint64_t wall_ms() = 0;

  // A pairing request (a Hello after XX) from `from` takes the node's
  // session slot here, unless another session holds it or that address has
  // used up its allowance of requests.
  virtual Seat seat_pairing(const asio::ip::address& /*from*/) { return Seat::Seated; }
  // The slot went to a trusted phone while this request waited: the session
  // ends, telling only its peer.
  virtual bool superseded() { return false; }
};

struct SessionTimings {
  std::chrono::steady_clock::duration heartbeat = std::chrono::seconds(1);
  std::chrono::steady_clock::duration pair_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
  uint32_t heartbeat_misses = 3;
  uint32_t proto_version = 1;
};

struct SessionParams {
  SessionTimings timings;
  orbilune_proto::Hello hello;  // what this side sends
  std::string peer_id;          // of remote_static
  handshake::Key32 remote_static{};
  std::optional<std::string> sas;
  bool ik = false;
  std::optional<std::string> dial_addr;
  asio::ip::tcp::endpoint peer_addr;
  uint64_t claim = 0;
  bool initiator = false;
};

// "host:port", an IPv6 host in square brackets.
std::string format_addr(const asio::ip::address& ip, uint16_t port);

// What is kept of a Hello's `caps`, which arrives before anybody accepted the
// peer: the first words up to this count, each at most this long (longer ones
// are dropped, not cut: a cut word could name another capability).
inline constexpr std::size_t kMaxPeerCaps = 32;
inline constexpr std::size_t kMaxCapBytes = 64;
std::vector<std::string> bounded_caps(const std::vector<std::string>& caps);

// A warning that a peer can repeat at will: the first of a period is written
// at once, the rest only counted and written as one line with their number
// when the period is over (at the next flush) or the session ends.
class RepeatedWarning {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kPeriod = std::chrono::seconds(10);

  explicit RepeatedWarning(const char* what) : what_(what) {}
  void warn(const std::string& detail, Clock::time_point now);
  // Writes the count of a period that is over; `force` ends the period now.
  void flush(Clock::time_point now, bool force = false);

 private:
  const char* what_;
  Clock::time_point since_{};
  bool open_ = false;
  uint64_t more_ = 0;
  std::string last_;
};

// The session state machine. Every handler returns true when the session has
// ended (the ending's event is already emitted); the caller then tears the
// transport down and returns result().
class SessionCore {
 public:
  using Clock = std::chrono::steady_clock;

  // Control messages leave through `send` (run_session: Io::send).
  using Send = std::function<void(const orbilune_proto::ControlMsg&)>;
  SessionCore(SessionParams params, SessionHost& host, Send send, Clock::time_point now);

  // Sends this side's Hello. The first heartbeat tick is due at once.
  void start();

  // Each turn of the loop begins with begin_turn() and, unless the turn ended
  // the session, closes with end_turn(), which goes live when both sides agreed.
  void begin_turn() { go_live_ = false; }
  void end_turn(Clock::time_point now);

  bool on_incoming(Incoming item, Clock::time_point now);
  bool on_incoming_closed();
  bool on_message(uint8_t channel, orbilune_proto::MessageBytes data, Clock::time_point now);
  bool on_command(SessCmd cmd);
  bool on_commands_closed();
  bool on_tick(Clock::time_point now);
  bool on_timer();

  Clock::time_point next_tick() const { return next_tick_; }
  // The phase's timer: Hello deadline, code expiry, or never while live.
  Clock::time_point timer_deadline() const;
  Phase phase() const { return phase_; }
  const std::optional<std::string>& last_addr() const { return last_addr_; }
  std::optional<LostSession> result() const { return lost_; }

 private:
  bool on_control(orbilune_proto::ControlMsg msg, Clock::time_point now);
  bool on_hello(const orbilune_proto::Hello& hello, Clock::time_point now);
  bool end_lost(const std::string& log_line);
  // Ends without a word to the application, with an Error to the peer;
  // logs `why` unless it is null (the node counts those refusals itself).
  bool end_refused(const char* code, const char* detail, const char* why);
  void flush_warnings(Clock::time_point now, bool force);
  bool end_with(types::Event ev);

  SessionParams p_;
  SessionHost& host_;
  Send send_;
  Phase phase_ = Phase::AwaitHello;
  // Pairing state.
  Clock::time_point expires_{};
  bool local_decided_ = false;
  bool local_trust_ = false;
  bool peer_confirmed_ = false;

  std::optional<types::PeerInfo> peer_;
  std::optional<std::string> last_addr_;
  Clock::time_point hello_deadline_;
  Clock::time_point last_received_;
  Clock::time_point next_tick_;
  Clock::duration heartbeat_timeout_;
  bool go_live_ = false;
  bool ended_ = false;
  std::optional<LostSession> lost_;
  RepeatedWarning bad_control_{"bad control message"};
  RepeatedWarning bad_input_{"bad input batch"};
};

}  // namespace orbilune_core::session
