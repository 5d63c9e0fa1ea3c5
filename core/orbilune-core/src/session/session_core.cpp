/*
 * Decides what one peer session does with each message, command, tick and timeout, without doing
 * any socket work itself. It answers the peer through send_ and reaches the application and node
 * through host_. A session waits for Hello, then either pairs until both sides confirm or, for an
 * IK peer, skips pairing. Handlers return true when the session is over. They only request the
 * live state through go_live_; the caller must run end_turn after a handled turn to carry it out.
 */
#include <fmt/format.h>

#include <limits>

#include "orbilune_base/log.hpp"
#include "orbilune_core/session/protocol.hpp"
#include "orbilune_proto/framing.hpp"
#include "orbilune_proto/input.hpp"

namespace orbilune_core::session {

namespace {

orbilune_log::Logger& log() {
  static auto& l = orbilune_log::get("orbilune_core::session");
  return l;
}

using orbilune_proto::ControlMsg;

// Drops fractions of a millisecond: 1999 microseconds give 1. A negative duration would wrap to a
// huge value.
uint64_t to_ms(std::chrono::steady_clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// The brackets keep the colons of an IPv6 address apart from the one before the port.
std::string format_addr(const asio::ip::address& ip, uint16_t port) {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

// Limits what a peer's Hello can make the node store. Names that are too long are skipped without
// using up a place, and the rest keep their order.
std::vector<std::string> bounded_caps(const std::vector<std::string>& caps) {
  std::vector<std::string> out;
  for (const auto& c : caps) {
    if (out.size() == kMaxPeerCaps) break;
    if (c.size() <= kMaxCapBytes) out.push_back(c);
  }
  return out;
}

// The first warning is logged at once and opens a window; later ones are only counted, with the
// latest text kept. Five in one window give the first line and then a summary saying 4 more.
// Flushing first closes an expired window, so this warning can open a new one.
void RepeatedWarning::warn(const std::string& detail, Clock::time_point now) {
  flush(now);
  if (!open_) {
    open_ = true;
    since_ = now;
    more_ = 0;
    log().warn(fmt::format("{}: {}", what_, detail));
    return;
  }
  ++more_;
  last_ = detail;
}

// Closes the window once kPeriod has passed, or at once with force, which the end paths use so
// that counted warnings are not lost. A window without repeats closes silently.
void RepeatedWarning::flush(Clock::time_point now, bool force) {
  if (!open_ || (!force && now - since_ < kPeriod)) return;
  open_ = false;
  if (more_ == 0) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - since_).count();
  log().warn(fmt::format("{}: {} ({} more in {} s, the last shown)", what_, last_, more_, secs));
  more_ = 0;
}

SessionCore::SessionCore(SessionParams params, SessionHost& host, Send send, Clock::time_point now)
    : p_(std::move(params)), host_(host), send_(std::move(send)) {
  last_addr_ = p_.dial_addr;
  hello_deadline_ = now + p_.timings.handshake_timeout;
  last_received_ = now;
  // Makes the first tick due immediately, so a Ping can go out while Hello is still awaited.
  next_tick_ = now;
  // The longest silence allowed: a 5 s heartbeat with 3 misses gives 15 s.
  heartbeat_timeout_ = p_.timings.heartbeat * p_.timings.heartbeat_misses;
}

void SessionCore::start() { send_(ControlMsg(p_.hello)); }

SessionCore::Clock::time_point SessionCore::timer_deadline() const {
  switch (phase_) {
    case Phase::AwaitHello:
      return hello_deadline_;
    case Phase::Pairing:
      return expires_;
    case Phase::Live:
      break;
  }
  // A live session has no phase timer. The maximum lets the caller take the minimum with next_tick
  // and wake for the heartbeat alone.
  return Clock::time_point::max();
}

void SessionCore::flush_warnings(Clock::time_point now, bool force) {
  bad_control_.flush(now, force);
  bad_input_.flush(now, force);
}

// Tells only the peer and emits no event, since a refused request was never seated. A null why
// leaves out the log line.
bool SessionCore::end_refused(const char* code, const char* detail, const char* why) {
  flush_warnings(Clock::now(), true);
  if (why) log().info(fmt::format("pairing request refused: {}", why));
  send_(ControlMsg(orbilune_proto::Error{code, std::string(detail)}));
  ended_ = true;
  return true;
}

bool SessionCore::end_with(types::Event ev) {
  flush_warnings(Clock::now(), true);
  host_.emit(std::move(ev));
  ended_ = true;
  return true;
}

bool SessionCore::end_lost(const std::string& log_line) {
  flush_warnings(Clock::now(), true);
  log().info(log_line);
  ended_ = true;
  // A live session that drops emits no event here; it leaves the peer, its key and its last
  // address in lost_. Before that point there is nothing to resume, so the application simply
  // hears that the session ended.
  if (phase_ == Phase::Live && peer_) {
    lost_ = LostSession{*peer_, p_.remote_static, last_addr_};
    return true;
  }
  return end_with(types::Ended{"connection_lost"});
}

bool SessionCore::on_incoming(Incoming item, Clock::time_point now) {
  if (auto* m = std::get_if<Incoming::Message>(&item.item)) return on_message(m->channel, std::move(m->data), now);
  return end_lost(fmt::format("connection closed: {}", std::get<Incoming::Error>(item.item).text));
}

bool SessionCore::on_incoming_closed() { return end_with(types::Ended{"connection_lost"}); }

bool SessionCore::on_message(uint8_t channel, orbilune_proto::MessageBytes data, Clock::time_point now) {
  // Any message counts as a sign of life, even one that fails to decode or arrives on an unknown
  // channel.
  last_received_ = now;
  const bool live = phase_ == Phase::Live;
  switch (channel) {
    case orbilune_proto::kChannelControl: {
      auto msg = orbilune_proto::decode_control_msg(data);
      // A malformed control message is dropped with a rate-limited warning; it does not end the
      // session.
      if (!msg) {
        bad_control_.warn(msg.error().to_string(), now);
        return false;
      }
      return on_control(std::move(*msg), now);
    }
    case orbilune_proto::kChannelVideo: {
      // Media that arrives before the session is live is dropped silently, just like a frame whose
      // header does not parse.
      auto v = live ? orbilune_proto::parse_video(data) : std::nullopt;
      if (!v) return false;
      types::Video ev{v->pts_us, v->key, {}};
      // Trims the header so that the buffer holds only the payload, which then moves into the
      // event. The header fields were read above, before the trim.
      data.skip(orbilune_proto::kVideoHeaderLen);
      ev.data = std::move(data);
      host_.emit(std::move(ev));
      return false;
    }
    case orbilune_proto::kChannelAudio: {
      auto a = live ? orbilune_proto::parse_audio(data) : std::nullopt;
      if (!a) return false;
      types::Audio ev{a->pts_us, {}};
      data.skip(orbilune_proto::kAudioHeaderLen);
      ev.data = std::move(data);
      host_.emit(std::move(ev));
      return false;
    }
    case orbilune_proto::kChannelInput: {
      if (!live) return false;
      auto batch = orbilune_proto::decode_input_batch(data);
      if (!batch) {
        bad_input_.warn(batch.error().to_string(), now);
        return false;
      }
      host_.emit(types::Input{std::move(*batch)});
      return false;
    }
    default:
      return false;
  }
}

bool SessionCore::on_control(ControlMsg msg, Clock::time_point now) {
  if (auto* hello = std::get_if<orbilune_proto::Hello>(&msg)) {
    // A repeated Hello is ignored, so a peer cannot restart pairing or change its name after the
    // first one.
    if (phase_ != Phase::AwaitHello) return false;
    return on_hello(*hello, now);
  }
  if (auto* c = std::get_if<orbilune_proto::Confirm>(&msg)) {
    if (phase_ != Phase::Pairing) return false;
    if (!c->accepted) return end_with(types::Ended{"peer_declined"});
    peer_confirmed_ = true;
    // The two confirmations may come in either order. Whichever is second sets go_live_, here or
    // in on_command.
    if (local_decided_) go_live_ = true;
    return false;
  }
  if (auto* s = std::get_if<orbilune_proto::Stop>(&msg)) {
    // The peer's timer ran out first. Reporting the same error as on_timer makes both sides show
    // an expired code.
    if (phase_ == Phase::Pairing && s->reason == "timeout") {
      return end_with(types::Error{"E-SAS-TIMEOUT", "the code expired"});
    }
    return end_with(types::Ended{s->reason});
  }
  if (auto* ping = std::get_if<orbilune_proto::Ping>(&msg)) {
    // Echoes the sender's own timestamp, so the round trip is measured on one clock and the two
    // devices need not agree on the time.
    send_(ControlMsg(orbilune_proto::Pong{ping->t}));
    return false;
  }
  if (auto* pong = std::get_if<orbilune_proto::Pong>(&msg)) {
    if (phase_ != Phase::Live) return false;
    const uint64_t now = host_.wall_ms();
    // A Ping stamped 1000 and answered at 1040 gives 40 ms. Wall time can step backwards, which
    // gives 0 instead of an underflow, and the result is capped to fit 32 bits.
    const uint64_t rtt = now > pong->t ? now - pong->t : 0;
    const uint64_t cap = std::numeric_limits<uint32_t>::max();
    host_.emit(types::Rtt{static_cast<uint32_t>(rtt < cap ? rtt : cap)});
    return false;
  }
  // A device that finished XX is a pairing request and no more: its reports,
  // settings and Forget act only once both sides have confirmed (each Forget
  // costs the pages a snapshot). An IK peer was accepted before (its key is
  // trusted, or went live in this run).
  if (phase_ != Phase::Live && !p_.ik) return false;
  if (std::holds_alternative<orbilune_proto::Forget>(msg)) {
    // The local record is dealt with before the application receives the event.
    host_.forget_local(p_.peer_id);
    host_.emit(types::Control{std::move(msg)});
    return false;
  }
  host_.emit(types::Control{std::move(msg)});
  return false;
}

bool SessionCore::on_hello(const orbilune_proto::Hello& hello, Clock::time_point now) {
  if (!p_.ik) {
    // Until now this connection held no slot and could tell the application nothing.
    // One that asked too often hears the busy error too: the protocol has no
    // other word for "not now", and its retry works once the allowance refills.
    switch (host_.seat_pairing(p_.peer_addr.address())) {
      case Seat::Seated:
        break;
      case Seat::Busy:
        return end_refused("E-BUSY", "the other device is in another session", "busy");
      case Seat::TooMany:
        return end_refused("E-BUSY", "the other device is in another session", nullptr);  // logged by the node
    }
  }
  host_.set_peer_caps(bounded_caps(hello.caps));
  host_.set_peer_ip(p_.peer_addr.address());
  // Tested after seating, so that a version error can reach the application as well as the peer.
  if (hello.proto != p_.timings.proto_version) {
    const auto detail = fmt::format("peer protocol v{}, this app v{}", hello.proto, p_.timings.proto_version);
    send_(ControlMsg(orbilune_proto::Error{"E-VERSION", detail}));
    return end_with(types::Error{"E-VERSION", detail});
  }
  // On an accepted connection the remote port is only the peer's outgoing one, so the address to
  // remember joins its IP with the port named in Hello. The dialling side keeps the address it
  // dialled.
  if (!p_.initiator && hello.port) last_addr_ = format_addr(p_.peer_addr.address(), *hello.port);
  peer_ = types::PeerInfo{p_.peer_id, hello.name, hello.model, hello.os};
  // No confirmation is needed here; the phase stays AwaitHello until end_turn makes the session
  // live.
  if (p_.ik) {
    go_live_ = true;
    return false;
  }
  expires_ = now + p_.timings.pair_timeout;
  // The event carries the expiry in wall time for the application, while expires_ holds the same
  // limit on the steady clock that drives on_timer.
  host_.emit(types::PairRequest{hello.name, hello.model, hello.os, p_.sas.value_or(""),
                                host_.wall_ms() + to_ms(p_.timings.pair_timeout), !p_.initiator, p_.peer_id});
  phase_ = Phase::Pairing;
  local_decided_ = false;
  local_trust_ = false;
  peer_confirmed_ = false;
  return false;
}

bool SessionCore::on_command(SessCmd cmd) {
  if (auto* c = std::get_if<SessCmd::Confirm>(&cmd)) {
    if (phase_ != Phase::Pairing) {
      log().warn("confirm() ignored: no pending pair request");
      return false;
    }
    // The first decision stands; a second confirm sends nothing and cannot change the trust
    // choice.
    if (local_decided_) return false;
    send_(ControlMsg(orbilune_proto::Confirm{c->accept}));
    if (!c->accept) return end_with(types::Ended{"declined"});
    local_decided_ = true;
    local_trust_ = c->trust;
    if (peer_confirmed_) go_live_ = true;
    return false;
  }
  if (auto* s = std::get_if<SessCmd::Stop>(&cmd)) {
    send_(ControlMsg(orbilune_proto::Stop{s->reason}));
    return end_with(types::Ended{s->reason});
  }
  // Whatever is neither Confirm nor Stop is handled as a forget. Forget goes out before Stop,
  // because the peer ends its session on Stop.
  send_(ControlMsg(orbilune_proto::Forget{}));
  send_(ControlMsg(orbilune_proto::Stop{"forgotten"}));
  return end_with(types::Ended{"forgotten"});
}

// A closed command channel means either that another session took the slot, which only the peer is
// told, or that the node is shutting down, which is emitted as an event.
bool SessionCore::on_commands_closed() {
  if (host_.superseded()) {
    flush_warnings(Clock::now(), true);
    log().info("pairing request ended: a trusted phone came back");
    send_(ControlMsg(orbilune_proto::Error{"E-BUSY", std::string("the other device is in another session")}));
    ended_ = true;
    return true;
  }
  return end_with(types::Ended{"shutdown"});
}

bool SessionCore::on_tick(Clock::time_point now) {
  // A late tick delays the following ones instead of firing a burst.
  next_tick_ += p_.timings.heartbeat;
  // With a 5 s heartbeat, a tick due at 10 and handled at 12 leaves the next at 15; handled at 17,
  // it moves the next to 22.
  if (next_tick_ <= now) next_tick_ = now + p_.timings.heartbeat;
  flush_warnings(now, false);
  const auto silent = now > last_received_ ? now - last_received_ : Clock::duration::zero();
  // Silence is tested only on ticks, so a dead peer may be noticed up to about one heartbeat after
  // the limit.
  if (silent > heartbeat_timeout_) return end_lost("heartbeat lost");
  send_(ControlMsg(orbilune_proto::Ping{host_.wall_ms()}));
  return false;
}

bool SessionCore::on_timer() {
  switch (phase_) {
    case Phase::AwaitHello:
      return end_with(types::Error{"E-HANDSHAKE", "no Hello from peer"});
    case Phase::Pairing:
      // Sent before ending, so the peer's on_control can report the same expiry.
      send_(ControlMsg(orbilune_proto::Stop{"timeout"}));
      return end_with(types::Error{"E-SAS-TIMEOUT", "the code expired"});
    case Phase::Live:
      break;
  }
  return false;
}

void SessionCore::end_turn(Clock::time_point now) {
  // Does nothing unless a handler asked to go live and the session survived the turn. The flag is
  // cleared next, so on_live runs once per request.
  if (!go_live_ || ended_ || !peer_) return;
  go_live_ = false;
  // Only a user's answer during pairing can grant trust; an IK session arrives here from
  // AwaitHello and passes false.
  const bool trust = phase_ == Phase::Pairing ? local_trust_ : false;
  const bool trusted = host_.on_live(p_.claim, p_.remote_static, *peer_, p_.ik, trust, last_addr_);
  phase_ = Phase::Live;
  // Restarts the silence count, so the time before going live does not count against the heartbeat
  // limit.
  last_received_ = now;
  // Emitted last, after the host has registered the session and reported whether the peer is
  // trusted.
  host_.emit(types::Live{*peer_, trusted});
}

}  // namespace orbilune_core::session
