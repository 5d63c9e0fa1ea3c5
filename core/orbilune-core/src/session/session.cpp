#include "orbilune_core/session/session.hpp"

#include <algorithm>
#include <array>
#include <random>

#include "orbilune_core/identity.hpp"
#include "orbilune_core/shared.hpp"

namespace orbilune_core::session {

namespace {

using Clock = std::chrono::steady_clock;

// The session's view of the node.
class SharedHost final : public SessionHost {
 public:
  SharedHost(Shared& shared, uint64_t claim, std::shared_ptr<Candidate> candidate)
      : shared_(shared), claim_(claim), candidate_(std::move(candidate)) {}

  void attach(const SessionIo& io) {
    out_ = io.io.sender();
    video_ = io.video;
    audio_ = io.audio;
  }
  // Only the slot's holder speaks to the application.
  void emit(types::Event ev) override { shared_.emit_for(claim_, std::move(ev)); }
  Seat seat_pairing(const asio::ip::address& from) override {
    if (!candidate_) return Seat::Seated;  // dialled: the slot was ours from the start
    if (!shared_.allow_pairing(from)) return Seat::TooMany;
    if (!shared_.seat_pairing(candidate_)) {
      shared_.give_back_pairing(from);  // the user never saw it
      return Seat::Busy;
    }
    shared_.set_slot_io(claim_, std::move(out_), std::move(video_), std::move(audio_));
    return Seat::Seated;
  }
  bool superseded() override { return candidate_ && candidate_->superseded(); }
  void set_peer_caps(std::vector<std::string> caps) override { shared_.set_peer_caps(std::move(caps)); }
  void set_peer_ip(std::optional<asio::ip::address> ip) override { shared_.set_peer_ip(ip); }
  void forget_local(const std::string& peer_id) override { shared_.forget_local(peer_id); }
  bool on_live(uint64_t claim, const handshake::Key32& remote_static, const types::PeerInfo& peer, bool ik,
               bool trust, const std::optional<std::string>& last_addr) override {
    return shared_.on_live(claim, remote_static, peer, ik, trust, last_addr);
  }
  uint64_t wall_ms() override { return now_ms(); }

 private:
  Shared& shared_;
  const uint64_t claim_;
  const std::shared_ptr<Candidate> candidate_;
  Sender<Outgoing> out_;
  std::shared_ptr<VideoQueue> video_;
  std::shared_ptr<AudioQueue> audio_;
};

Clock::duration steady(std::chrono::nanoseconds d) { return std::chrono::duration_cast<Clock::duration>(d); }

// The loop's one wait on its next deadline. It stays pending across turns and
// is re-armed only when the deadline moves (once a heartbeat while live), not
// on every message: each re-arm and cancel costs timer system calls and a
// wake-up of the other io thread.
class Deadline {
 public:
  explicit Deadline(const std::shared_ptr<Wakeup>& wake) : timer_(wake->strand()), wake_(wake) {}

  // Before the loop blocks: makes sure a wait for `at` is pending.
  void arm(Clock::time_point at) {
    if (state_->pending && state_->at == at) return;
    timer_.expires_at(at);  // an earlier wait ends aborted
    state_->pending = true;
    state_->at = at;
    timer_.async_wait([state = state_, gen = ++state_->gen, w = wake_](std::error_code ec) {
      // A wait replaced by a later one must not mark that one done.
      if (ec || gen != state->gen) return;
      state->pending = false;
      if (auto p = w.lock()) p->wake_here();
    });
  }

 private:
  struct State {
    bool pending = false;
    Clock::time_point at{};
    uint64_t gen = 0;
  };
  asio::steady_timer timer_;
  std::weak_ptr<Wakeup> wake_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

asio::awaitable<void> run_loop(SessionCore& core, SessionIo& io, Receiver<SessCmd>& commands,
                               const std::shared_ptr<Wakeup>& wake) {
  std::minstd_rand rng(std::random_device{}());
  Deadline deadline(wake);
  for (;;) {
    core.begin_turn();
    bool ended = false;
    bool handled = false;
    const auto now = Clock::now();
    // Several sources ready at once: the first of a random order wins.
    std::array<int, 4> order{0, 1, 2, 3};
    std::shuffle(order.begin(), order.end(), rng);
    for (int source : order) {
      if (source == 0) {
        if (auto item = io.incoming.try_recv()) {
          ended = core.on_incoming(std::move(*item), now);
          handled = true;
        }
      } else if (source == 1) {
        if (auto cmd = commands.try_recv()) {
          ended = core.on_command(std::move(*cmd));
          handled = true;
        }
      } else if (source == 2) {
        if (now >= core.next_tick()) {
          ended = core.on_tick(now);
          handled = true;
        }
      } else if (now >= core.timer_deadline()) {
        ended = core.on_timer();
        handled = true;
      }
      if (handled) break;
    }
    if (!handled && io.reader.finished() && io.incoming.size() == 0) {
      ended = core.on_incoming_closed();
      handled = true;
    }
    if (!handled) {
      // Nothing ready: block on the command channel only. The reader and the
      // deadline wake us out of it; a command that arrives meanwhile stays
      // queued for the next turn.
      deadline.arm(std::min(core.next_tick(), core.timer_deadline()));
      std::error_code ec;
      auto slot = wake->arm();
      auto cmd = co_await commands.async_receive(
          asio::bind_cancellation_slot(slot, asio::redirect_error(asio::use_awaitable, ec)));
      wake->disarm();
      if (!ec) {
        ended = cmd ? core.on_command(std::move(*cmd)) : core.on_commands_closed();
        handled = true;
      }
    }
    if (ended) co_return;
    if (handled) {
      core.end_turn(Clock::now());
      if (core.phase() == Phase::Live) io.connection->pending_limit = kMaxPendingBytes;
    }
  }
}

}  // namespace

asio::awaitable<std::optional<LostSession>> run_session_with_host(asio::any_io_executor strand,
                                                                  asio::ip::tcp::socket stream, Transport transport,
                                                                  SessionParams params, SessionHost& host,
                                                                  std::shared_ptr<Shared> shared,
                                                                  Receiver<SessCmd>& commands) {
  auto wake = std::make_shared<Wakeup>(strand);
  const uint64_t claim = params.claim;
  const bool ik = params.ik;
  SessionIo io = start_io(strand, std::move(stream), std::move(transport), claim, shared, wake);
  // A peer that came by IK was accepted before; any other waits for the user
  // with little room. The reader has not run yet: it is on this strand.
  if (!ik) io.connection->pending_limit = kMaxPreLiveBytes;
  if (auto* sh = dynamic_cast<SharedHost*>(&host)) sh->attach(io);
  SessionCore core(std::move(params), host, [&io](const orbilune_proto::ControlMsg& m) { io.io.send(m); },
                   Clock::now());
  core.start();
  co_await run_loop(core, io, commands, wake);
  // A session that ends before it is live ends with an error the peer must
  // hear; a live one lets go of the slot at once.
  co_await teardown(io, std::chrono::seconds(1), core.phase() != Phase::Live);
  co_return core.result();
}

asio::awaitable<std::optional<LostSession>> run_session(asio::ip::tcp::socket stream,
                                                        handshake::HandshakeResult handshake,
                                                        std::optional<std::string> dial_addr,
                                                        asio::ip::tcp::endpoint peer_addr, uint64_t claim,
                                                        bool initiator, std::shared_ptr<Shared> shared,
                                                        Receiver<SessCmd>& commands,
                                                        std::shared_ptr<Candidate> candidate) {
  const NodeConfig& cfg = shared->config;
  SessionParams params;
  params.timings.heartbeat = steady(cfg.heartbeat);
  params.timings.pair_timeout = steady(cfg.pair_timeout);
  params.timings.handshake_timeout = steady(cfg.handshake_timeout);
  params.timings.heartbeat_misses = cfg.heartbeat_misses;
  params.timings.proto_version = cfg.proto_version;
  params.hello = orbilune_proto::Hello{cfg.proto_version,     "0.1.0",     shared->local.os, shared->local.model,
                                       shared->local.name, shared->hello_caps(), shared->port};
  params.peer_id = identity::peer_id_of(handshake.remote_static);
  params.remote_static = handshake.remote_static;
  params.sas = handshake.sas;
  params.ik = handshake.ik;
  params.dial_addr = std::move(dial_addr);
  params.peer_addr = peer_addr;
  params.claim = claim;
  params.initiator = initiator;

  // One strand for the session, its reader and its writer. Its hand-offs made
  // on a worker (reader to session, session to writer) are continuations: they
  // run on that worker when its current handler returns, instead of waking the
  // other worker for each message.
  asio::any_io_executor strand = asio::make_strand(
      asio::prefer(co_await asio::this_coro::executor, asio::execution::relationship.continuation));
  SharedHost host(*shared, claim, std::move(candidate));
  co_return co_await asio::co_spawn(strand,
                                    run_session_with_host(strand, std::move(stream), std::move(handshake.transport),
                                                          std::move(params), host, shared, commands),
                                    asio::use_awaitable);
}

}  // namespace orbilune_core::session
