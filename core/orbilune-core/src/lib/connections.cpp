#include "connections.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "orbilune_base/log.hpp"
#include "orbilune_core/discovery.hpp"
#include "orbilune_core/session/session.hpp"
#include "orbilune_core/session/transport.hpp"
#include "orbilune_core/shared.hpp"

namespace orbilune_core {

namespace {

using Clock = std::chrono::steady_clock;
using handshake::DialError;
using session::SessCmd;

orbilune_log::Logger& log() { return orbilune_log::get("orbilune_core"); }

std::chrono::milliseconds handshake_limit(const Shared& shared) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(shared.config.handshake_timeout);
}

std::string addr_text(const asio::ip::tcp::endpoint& ep) { return session::format_addr(ep.address(), ep.port()); }

// Runs `op` (which works on `s`) with a time limit: when it passes, `s` is
// shut down and its pending operations cancelled, so `op` ends with an error.
// The flag says whether the limit passed (the socket is then unusable). The timer's handler runs on the
// caller's strand, so it sees `done` before the caller's frame can go.
template <class T>
asio::awaitable<std::pair<T, bool>> within(asio::ip::tcp::socket& s, std::chrono::nanoseconds limit,
                                           asio::awaitable<T> op) {
  struct State {
    bool done = false;
    bool fired = false;
  };
  auto st = std::make_shared<State>();
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::duration_cast<Clock::duration>(limit));
  timer.async_wait([st, &s](std::error_code ec) {
    if (ec || st->done) return;
    st->fired = true;
    asio::error_code ignored;
    s.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    s.cancel(ignored);
  });
  T result = co_await std::move(op);
  st->done = true;
  timer.cancel();
  co_return std::pair<T, bool>(std::move(result), st->fired);
}

void close_quietly(asio::ip::tcp::socket& s) {
  asio::error_code ignored;
  s.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

// Every awaitable below is made in a statement of its own and then awaited:
// g++ 12 may destroy temporaries of a co_await expression twice.

// ---- racing one attempt against the claim's commands ----
//
// An attempt runs as a task of its own on the dialer's strand and leaves its
// result in an AttemptBox; the dialer blocks only in the command receive, and
// the attempt's end (or a deadline) wakes it out of that. An abandoned attempt
// is stopped at once: the phone must not finish a handshake nobody will use.

struct AttemptBox {
  std::optional<DialResult> result;
  std::shared_ptr<handshake::DialStop> stop;
};

asio::awaitable<void> run_attempt(std::shared_ptr<AttemptBox> box, std::shared_ptr<session::Wakeup> wake,
                                  asio::awaitable<DialResult> op) {
  auto r = co_await std::move(op);
  box->result.emplace(std::move(r));
  wake->wake_here();
}

struct Raced {
  enum Kind { Attempt, Command, Closed, Deadline } kind;
  std::optional<DialResult> attempt;
  std::optional<SessCmd> command;
};

class Racer {
 public:
  Racer(asio::any_io_executor strand, Receiver<SessCmd>& commands)
      : strand_(std::move(strand)),
        commands_(commands),
        wake_(std::make_shared<session::Wakeup>(strand_)),
        rng_(std::random_device{}()) {}

  // Starts `op`, which `stop` can end, on the strand; call on the strand.
  std::shared_ptr<AttemptBox> start(asio::awaitable<DialResult> op, std::shared_ptr<handshake::DialStop> stop) {
    auto box = std::make_shared<AttemptBox>();
    box->stop = std::move(stop);
    asio::co_spawn(strand_, run_attempt(box, wake_, std::move(op)), asio::detached);
    return box;
  }

  // Waits for the attempt (if any), a command, or the deadline (if any);
  // when the attempt and a command are both ready, one is chosen at random.
  // Anything but the attempt's own end stops the attempt.
  // Parameters by value: the coroutine outlives the call's full expression.
  asio::awaitable<Raced> wait(std::shared_ptr<AttemptBox> box, std::optional<Clock::time_point> deadline) {
    auto raced = wait_any(box, deadline);
    Raced r = co_await std::move(raced);
    if (r.kind != Raced::Attempt && box && box->stop) box->stop->stop();
    co_return r;
  }

 private:
  asio::awaitable<Raced> wait_any(std::shared_ptr<AttemptBox> box, std::optional<Clock::time_point> deadline) {
    asio::steady_timer timer(strand_);
    for (;;) {
      const bool attempt_ready = box && box->result;
      const bool command_ready = commands_.size() > 0;
      if (attempt_ready && (!command_ready || (rng_() & 1) == 0)) {
        co_return Raced{Raced::Attempt, std::move(box->result), std::nullopt};
      }
      if (command_ready) {
        if (auto cmd = commands_.try_recv()) co_return Raced{Raced::Command, std::nullopt, std::move(cmd)};
      }
      if (deadline && Clock::now() >= *deadline) co_return Raced{Raced::Deadline, std::nullopt, std::nullopt};

      if (deadline) {
        timer.expires_at(*deadline);
        timer.async_wait([w = std::weak_ptr<session::Wakeup>(wake_)](std::error_code ec) {
          if (ec) return;
          if (auto p = w.lock()) p->wake_here();
        });
      }
      std::error_code ec;
      auto slot = wake_->arm();
      auto cmd = co_await commands_.async_receive(
          asio::bind_cancellation_slot(slot, asio::redirect_error(asio::use_awaitable, ec)));
      wake_->disarm();
      timer.cancel();
      if (ec) continue;  // woken: look again
      if (!cmd) co_return Raced{Raced::Closed, std::nullopt, std::nullopt};
      co_return Raced{Raced::Command, std::nullopt, std::move(cmd)};
    }
  }

  asio::any_io_executor strand_;
  Receiver<SessCmd>& commands_;
  std::shared_ptr<session::Wakeup> wake_;
  std::minstd_rand rng_;
};

const SessCmd::Stop* as_stop(const SessCmd& cmd) { return std::get_if<SessCmd::Stop>(&cmd.as_variant()); }

// A failed first connection as the application sees it.
types::Error dial_failure(const DialError& e) {
  switch (e.kind) {
    case DialError::Busy:
      return {"E-BUSY", "the other device is in another session"};
    case DialError::Unreachable:
      return {"E-NET-LOST", e.text};
    case DialError::IkRefused:  // answered by the XX fallback; kept for completeness
      return {"E-HANDSHAKE", "IK refused"};
    case DialError::Handshake:
      break;
  }
  return {"E-HANDSHAKE", e.text};
}

asio::ip::tcp::endpoint remote_or_unspecified(const asio::ip::tcp::socket& s) {
  asio::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0);
  return ep;
}

}  // namespace

handshake::Keypair device_keypair(const Shared& shared) {
  return handshake::Keypair{shared.identity.private_key, shared.identity.public_key};
}

// ---- listener ----

namespace {

// A descriptor kept free for the moment the process runs out: with it, a
// connection waiting in the backlog can still be taken and closed, so that
// the listener sheds it instead of failing on it again and again.
class SpareFd {
 public:
  SpareFd() { open(); }
  ~SpareFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SpareFd(const SpareFd&) = delete;
  SpareFd& operator=(const SpareFd&) = delete;

  // Accepts one waiting connection on `listener` with the spare's room and
  // closes it. False when there was no spare or nothing to take.
  bool shed(int listener) {
    if (fd_ < 0 && !open()) return false;
    ::close(fd_);
    fd_ = -1;
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) ::close(c);
    open();
    return c >= 0;
  }

 private:
  bool open() {
    fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
  }
  int fd_ = -1;
};

bool out_of_descriptors(const asio::error_code& ec) {
  return ec == asio::error_code(EMFILE, asio::system_category()) ||
         ec == asio::error_code(ENFILE, asio::system_category()) || ec == asio::error::no_descriptors;
}

}  // namespace

asio::awaitable<void> accept_loop(ListenSocket listener, std::shared_ptr<Shared> shared) {
  const auto exec = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(exec);
  asio::error_code ec;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ec = asio::error_code(errno, asio::system_category());
  } else {
    acceptor.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), listener.fd(), ec);
    if (!ec) (void)listener.release();  // the acceptor owns it now
  }
  if (ec) {
    shared->emit(types::Error{"E-LISTEN", ec.message()});
    co_return;
  }
  auto gate = std::make_shared<HandshakeGate>();
  SpareFd spare;
  bool failing = false;  // one log line for a run of failures, not one per try
  asio::steady_timer pause(exec);
  for (;;) {
    asio::ip::tcp::endpoint remote;
    asio::ip::tcp::socket stream(exec);
    co_await acceptor.async_accept(stream, remote, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;  // the run time is going away
      if (!failing) log().warn(fmt::format("accept failed: {}", ec.message()));
      failing = true;
      // Out of descriptors, the connection stays in the backlog and the next
      // accept fails on it at once: shed it, and pause only when that fails.
      if (out_of_descriptors(ec) && spare.shed(acceptor.native_handle())) continue;
      pause.expires_after(kAcceptRetryPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    failing = false;
    auto strand = asio::make_strand(exec);
    auto eviction = std::make_shared<Eviction>();
    auto evict = [strand, shared, w = std::weak_ptr<Eviction>(eviction)] {
      asio::post(strand, [shared, w] {
        auto e = w.lock();
        if (!e) return;
        e->evicted = true;
        if (e->socket) {
          asio::error_code ignored;
          e->socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
          e->socket->cancel(ignored);
        } else if (e->candidate) {
          shared->evict(e->candidate);
        }
      });
    };
    auto ticket = gate->admit(remote.address(), std::move(evict));
    asio::co_spawn(strand, handle_incoming(std::move(stream), remote, shared, std::move(ticket), std::move(eviction)),
                   asio::detached);
  }
}

asio::awaitable<void> handle_incoming(asio::ip::tcp::socket stream, asio::ip::tcp::endpoint remote,
                                      std::shared_ptr<Shared> shared, HandshakeGate::Ticket ticket,
                                      std::shared_ptr<Eviction> eviction) {
  const auto exec = co_await asio::this_coro::executor;
  const std::string addr = addr_text(remote);
  const auto limit = shared->config.handshake_timeout;
  if (!eviction) eviction = std::make_shared<Eviction>();
  // The gate may close this connection (on this strand) until it is authenticated.
  struct Watched {
    Eviction& e;
    ~Watched() { e.socket = nullptr; }
  } watched{*eviction};
  eviction->socket = &stream;
  asio::error_code ec;
  if (eviction->evicted) {
    close_quietly(stream);
    co_return;
  }
  stream.set_option(asio::ip::tcp::no_delay(true), ec);

  // The mode byte, within the handshake timeout; silence or a close ends it quietly.
  uint8_t mode = 0;
  {
    auto read = asio::async_read(stream, asio::buffer(&mode, 1), asio::redirect_error(asio::use_awaitable, ec));
    auto guarded = within(stream, limit, std::move(read));
    auto [n, late] = co_await std::move(guarded);
    if (ec || n != 1 || late) {
      close_quietly(stream);
      co_return;
    }
  }

  // Busy is for a computer that has a session or dials one; nothing here
  // holds the slot before its handshake has authenticated it.
  if (shared->busy_for_mode(mode)) {
    log().info("rejecting connection: busy", {{"addr", addr}});
    const uint8_t busy = handshake::kAnswerBusy;
    co_await asio::async_write(stream, asio::buffer(&busy, 1), asio::redirect_error(asio::use_awaitable, ec));
    close_quietly(stream);
    co_return;
  }

  std::shared_ptr<Candidate> candidate;
  Receiver<SessCmd> commands;
  std::optional<Shared::IkAnswer> admitted;
  std::optional<handshake::HandshakeResult> result;
  {
    handshake::AcceptsIk accepts = [shared](const handshake::Key32& k) { return shared->accepts_ik(k); };
    // IK authenticates with message 1: the slot is taken (or refused) right
    // before the answer byte leaves.
    handshake::DecidesIk decide = [&](const std::optional<handshake::Key32>& key) {
      auto [c, rx] = shared->candidate();
      const auto answer = shared->admit_ik(c, key);
      admitted = answer;
      if (answer == Shared::IkAnswer::Refuse) return handshake::IkDecision::Refuse;
      if (answer == Shared::IkAnswer::Busy) return handshake::IkDecision::Busy;
      candidate = std::move(c);
      commands = std::move(rx);
      return handshake::IkDecision::GoOn;
    };
    auto respond = handshake::respond(stream, mode, device_keypair(*shared), std::move(accepts), std::move(decide));
    auto guarded = within(stream, limit, std::move(respond));
    auto [out, late] = co_await std::move(guarded);
    if (eviction->evicted) {
      // Closed by the gate for a newer connection; counted there.
    } else if (late) {
      log().info("incoming handshake timed out", {{"addr", addr}});
    } else if (out) {
      result.emplace(std::move(*out));
    } else if (std::holds_alternative<handshake::IkRefused>(out.error())) {
      log().info("IK refused (unknown peer)", {{"addr", addr}});
    } else if (const auto* e = std::get_if<handshake::HandshakeError>(&out.error())) {
      log().info(fmt::format("incoming handshake failed: {}", e->text()), {{"addr", addr}});
    } else {
      log().info("rejecting connection: busy", {{"addr", addr}});
    }
  }
  if (!result) {
    if (candidate) shared->release(candidate->id());
    close_quietly(stream);
    co_return;
  }
  if (admitted == Shared::IkAnswer::TookOver) log().info("the phone came back by itself; resuming", {{"addr", addr}});
  if (admitted == Shared::IkAnswer::Superseded)
    log().info("a trusted phone came back; ending the pairing request nobody answered", {{"addr", addr}});
  if (!candidate) {
    // XX: a pairing request takes the slot with its Hello, and stays in the
    // handshake bound until then.
    auto [c, rx] = shared->candidate(std::make_shared<HandshakeGate::Ticket>(std::move(ticket)));
    candidate = std::move(c);
    commands = std::move(rx);
    eviction->candidate = candidate;
  } else {
    ticket.reset();  // authenticated
  }
  eviction->socket = nullptr;
  const uint64_t id = candidate->id();

  auto run = session::run_session(std::move(stream), std::move(*result), std::nullopt, remote, id, false, shared,
                                  commands, candidate);
  auto lost = co_await std::move(run);
  shared->release(id);
  if (lost) {
    // The phone connected to us: it has to come back by itself.
    shared->arm_pending_error(id);
    shared->emit(types::Reconnecting{});
    asio::co_spawn(exec, emit_error_later(lost->peer.name, shared->config.reconnect_window, id, shared),
                   asio::detached);
  }
}

asio::awaitable<void> emit_error_later(std::string detail, std::chrono::nanoseconds delay, uint64_t claim,
                                       std::shared_ptr<Shared> shared) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<Clock::duration>(delay));
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  if (shared->disarm_pending_error(claim)) shared->emit(types::Error{"E-NET-LOST", std::move(detail)});
}

// ---- dialer ----

asio::awaitable<DialResult> connect_initial(std::string address, std::optional<handshake::Key32> key,
                                            std::shared_ptr<Shared> shared,
                                            std::shared_ptr<handshake::DialStop> stop) {
  const auto limit = handshake_limit(*shared);
  handshake::ChecksResponder same_phone;
  if (key) {
    auto ik = handshake::dial(address, device_keypair(*shared), key, limit, {}, stop);
    auto r = co_await std::move(ik);
    if (r || r.error().kind != DialError::IkRefused) co_return r;
    log().info("IK refused; falling back to XX");
    // The dial named one phone: another device at its address is not it,
    // whatever name it gives. Refused before message 3, so it never learns us.
    same_phone = [want = *key, address, shared](const handshake::Key32& got) -> std::optional<std::string> {
      if (got == want) return std::nullopt;
      const std::string name = shared->trusted_name(want).value_or("the trusted phone");
      log().info(fmt::format("{} answered with another key: not {}", address, name));
      return fmt::format("the device at {} is not {}; if it is a new phone, pair it with the code from the phone",
                         address, name);
    };
  }
  auto xx = handshake::dial(std::move(address), device_keypair(*shared), std::nullopt, limit, std::move(same_phone),
                            std::move(stop));
  co_return co_await std::move(xx);
}

asio::awaitable<void> dial_task(std::vector<std::string> targets, std::optional<handshake::Key32> key,
                                uint64_t claim, Receiver<SessCmd> commands, std::shared_ptr<Shared> shared) {
  const auto strand = co_await asio::this_coro::executor;
  Racer racer(strand, commands);
  auto finish = [&](std::optional<types::Event> ev) {
    if (ev) shared->emit(std::move(*ev));
    shared->release(claim);
  };
  // A command that beat an attempt: a stop is reported, anything else ends quietly.
  auto ended_by = [](const Raced& r) -> std::optional<types::Event> {
    if (r.kind == Raced::Command)
      if (const auto* stop = as_stop(*r.command)) return types::Ended{stop->reason};
    return std::nullopt;
  };

  if (targets.empty()) {
    finish(types::Error{"E-NET-LOST", "no address to dial"});
    co_return;
  }

  // First connection: the candidates in order.
  std::string current = targets.front();
  std::optional<handshake::Dialled> connected;
  std::optional<DialError> last_failure;
  for (const auto& candidate : targets) {
    current = candidate;
    auto stop = std::make_shared<handshake::DialStop>();
    auto box = racer.start(connect_initial(candidate, key, shared, stop), stop);
    auto waiting = racer.wait(box, std::nullopt);
    Raced r = co_await std::move(waiting);
    if (r.kind != Raced::Attempt) {
      finish(ended_by(r));
      co_return;
    }
    if (*r.attempt) {
      connected.emplace(std::move(**r.attempt));
      break;
    }
    DialError err = std::move(r.attempt->error());
    if (err.kind != DialError::Unreachable) {
      finish(dial_failure(err));
      co_return;
    }
    log().info(fmt::format("dial {} failed: {}", candidate, err.text));
    last_failure = std::move(err);
  }
  if (!connected) {
    finish(dial_failure(*last_failure));
    co_return;
  }

  for (;;) {
    const auto peer_addr = remote_or_unspecified(connected->stream);
    auto run = session::run_session(std::move(connected->stream), std::move(connected->result), current, peer_addr,
                                    claim, true, shared, commands);
    auto lost = co_await std::move(run);
    connected.reset();
    if (!lost) {
      finish(std::nullopt);
      co_return;
    }

    // Reconnection: the claim stays ours, the lost session's handles go.
    shared->detach_io(claim);
    shared->begin_reconnect(claim, lost->remote_static);
    shared->emit(types::Reconnecting{});
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(shared->config.reconnect_window);
    while (Clock::now() < deadline && !connected) {
      std::string addr = current;
      if (auto known = shared->discovery ? shared->discovery->lookup(lost->peer.id) : std::nullopt) {
        addr = std::move(*known);
      } else if (lost->last_addr) {
        addr = *lost->last_addr;
      }
      auto stop = std::make_shared<handshake::DialStop>();
      auto box = racer.start(
          handshake::dial(addr, device_keypair(*shared), lost->remote_static, handshake_limit(*shared), {}, stop), stop);
      auto waiting = racer.wait(box, deadline);
      Raced r = co_await std::move(waiting);
      if (r.kind == Raced::Deadline) break;
      if (r.kind == Raced::Closed) {
        finish(std::nullopt);
        co_return;
      }
      if (r.kind == Raced::Command) {
        if (const auto* stop = as_stop(*r.command)) {
          finish(types::Ended{stop->reason});
          co_return;
        }
        continue;  // dropped; a new attempt at once
      }
      if (*r.attempt) {
        // The phone may have come back by itself a moment earlier and taken the slot.
        if (!shared->end_reconnect(claim)) {
          finish(std::nullopt);
          co_return;
        }
        log().info("reconnected");
        current = std::move(addr);
        connected.emplace(std::move(**r.attempt));
        break;
      }
      // Failed: the next attempt no sooner than the pause, listening for a stop meanwhile.
      const auto next = std::min(Clock::now() + kReconnectPause, deadline);
      for (;;) {
        auto pausing = racer.wait(nullptr, next);
        Raced p = co_await std::move(pausing);
        if (p.kind == Raced::Deadline) break;
        if (p.kind == Raced::Closed) {
          finish(std::nullopt);
          co_return;
        }
        if (const auto* stop = as_stop(*p.command)) {
          finish(types::Ended{stop->reason});
          co_return;
        }
      }
    }
    if (!connected) {
      // At the deadline the phone may just have come back by itself: then its
      // session holds the slot and nothing was lost.
      finish(shared->end_reconnect(claim) ? std::optional<types::Event>(types::Error{"E-NET-LOST", lost->peer.name})
                                          : std::nullopt);
      co_return;
    }
  }
}

}  // namespace orbilune_core
