/*
 * Runs Noise XX and IK handshakes over TCP, as initiator and as responder, and makes the outgoing
 * connection that an initiator needs. A dial gets its own strand, connects within one limit, then
 * races the handshake against a second timer and hands over the socket only on success. The
 * initiator sends a mode byte, reads a one-byte answer and then exchanges frames with a two-byte
 * length, while the responder side feeds incoming frames to a Responder and writes what it
 * returns. A DialStop lets another thread end a dial by posting a close to that strand.
 */
#include "orbilune_core/handshake.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <memory>

#include "handshake/responder.hpp"
#include "orbilune_core/address.hpp"
#include "orbilune_proto/framing.hpp"

namespace orbilune_core::handshake {

namespace {

using orbilune_base::Expected;
using orbilune_base::unexpected;
using Bytes = std::vector<uint8_t>;

HandshakeError system_error(const asio::error_code& ec) { return HandshakeError{ec.message(), std::nullopt}; }

using detail::fail;
using detail::noise_error;
using detail::to_outcome;

// redirect_error puts a failure in ec instead of throwing, so callers get network errors as
// values.
asio::awaitable<Expected<void, HandshakeError>> write_all(asio::ip::tcp::socket& stream,
                                                          std::span<const uint8_t> bytes) {
  asio::error_code ec;
  co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(system_error(ec));
  co_return Expected<void, HandshakeError>{};
}

// The answer byte; a failed read or the end of the stream is `no_answer` with
// the system's text as cause.
asio::awaitable<Expected<uint8_t, HandshakeError>> read_answer(asio::ip::tcp::socket& stream,
                                                               const char* no_answer) {
  uint8_t b = 0;
  asio::error_code ec;
  co_await asio::async_read(stream, asio::buffer(&b, 1), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(HandshakeError{no_answer, ec.message()});
  co_return b;
}

// The byte is promoted to int, so it prints as a number: 7 gives "unexpected answer 7".
HandshakeError unexpected_answer(uint8_t b) { return HandshakeError{"unexpected answer " + std::to_string(b), {}}; }

// Reads a frame and processes it as the next handshake message.
asio::awaitable<Expected<void, HandshakeError>> read_into(asio::ip::tcp::socket& stream, HandshakeState& st) {
  auto frame = co_await read_frame(stream);
  if (!frame) co_return unexpected(frame.error());
  auto payload = st.read_message(*frame);  // payloads are ignored
  if (!payload) co_return unexpected(noise_error(payload.error()));
  co_return Expected<void, HandshakeError>{};
}

// Builds the next handshake message (empty payload) and writes it as a frame.
asio::awaitable<Expected<void, HandshakeError>> write_next(asio::ip::tcp::socket& stream, HandshakeState& st) {
  auto msg = st.write_message({});
  if (!msg) co_return unexpected(noise_error(msg.error()));
  co_return co_await write_frame(stream, *msg);
}

// One TCP connect running on its own, so that a slow name lookup (which
// cannot be cancelled) never holds the dial past its limit: the dial waits on
// `done` and abandons the attempt when the limit passes first.
struct ConnectAttempt {
  // `done` runs on the dial's strand, while resolver and socket use the plain executor, so a
  // socket handed to the caller is not bound to that strand. run_connect still resumes on the
  // strand, because use_awaitable completes on the coroutine's own executor.
  ConnectAttempt(const asio::any_io_executor& strand, const asio::any_io_executor& io)
      : done(strand), resolver(io), socket(io) {}
  asio::steady_timer done;  // cancelled when the attempt has a result
  asio::ip::tcp::resolver resolver;
  asio::ip::tcp::socket socket;
  // Empty while the attempt is running; afterwards it holds success or the error text.
  std::optional<Expected<void, std::string>> result;
  // Set by the dial when it gives up. run_connect checks it after each await and then leaves
  // without writing a result.
  bool abandoned = false;
  bool stopped = false;  // DialStop::stop reached it
};

// Spawned detached, so it may outlive the dial. The shared pointer and the strings are taken by
// value to keep everything it uses alive until a slow lookup returns.
asio::awaitable<void> run_connect(std::shared_ptr<ConnectAttempt> a, std::string host, std::string port) {
  asio::error_code ec;
  auto endpoints = co_await a->resolver.async_resolve(host, port, asio::ip::resolver_base::numeric_service,
                                                      asio::redirect_error(asio::use_awaitable, ec));
  if (a->abandoned) co_return;
  if (ec) {
    a->result = unexpected(ec.message());
  } else if (endpoints.empty()) {
    a->result = unexpected(std::string("could not resolve to any address"));
  } else {
    co_await asio::async_connect(a->socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (a->abandoned) co_return;
    if (ec) {
      a->result = unexpected(ec.message());
    } else {
      a->result = Expected<void, std::string>{};
    }
  }
  // The result has to be set before this, since the cancel wakes the dial, which reads a missing
  // result as a timeout.
  a->done.cancel();
}

// Runs wholly on the strand made by dial(), so the flags and result in the attempt need no lock.
// Connect problems come back as Unreachable; stops and handshake errors come back as Handshake,
// with IkRefused and Busy kept apart so the caller can react to them.
asio::awaitable<Expected<Dialled, DialError>> dial_on_strand(asio::any_io_executor io, std::string address,
                                                             Keypair local, std::optional<Key32> remote_static,
                                                             std::chrono::milliseconds handshake_timeout,
                                                             ChecksResponder check, std::shared_ptr<DialStop> stop) {
  using namespace asio::experimental::awaitable_operators;
  const auto strand = co_await asio::this_coro::executor;
  auto unreachable = [&address](const std::string& why) {
    return unexpected(DialError{DialError::Unreachable, "could not reach " + address + ": " + why});
  };
  const auto stopped = [] { return unexpected(DialError{DialError::Handshake, "dial stopped"}); };

  const auto parts = split_host_port(address);
  if (!parts) co_return unreachable("invalid socket address");

  auto attempt = std::make_shared<ConnectAttempt>(strand, io);
  // A stop closes the connection on this strand, whatever step the dial is at.
  if (stop && !stop->set_close([strand, attempt] {
        // stop() may be called from another thread, so the work is posted and the socket is
        // touched only on the strand. The closure shares ownership of the attempt, which therefore
        // still exists if the post runs after the dial has returned. set_close gives false if the
        // stop came earlier, so a stop is noticed on either side of the registration.
        asio::post(strand, [attempt] {
          attempt->stopped = true;
          attempt->resolver.cancel();
          asio::error_code ignored;
          attempt->socket.close(ignored);
          attempt->done.cancel();
        });
      }))
    co_return stopped();
  // Unregisters the closure on every way out, exceptions included, which also drops its reference
  // to the attempt. The raw pointer stays valid because the `stop` parameter outlives this local.
  struct Unhook {
    DialStop* stop;
    ~Unhook() {
      if (stop) stop->clear_close();
    }
  } unhook{stop.get()};

  // One limit covers name lookup and connect together.
  attempt->done.expires_after(connect_limit(handshake_timeout));
  asio::co_spawn(strand, run_connect(attempt, parts->host, std::to_string(parts->port)), asio::detached);
  // A cancel only reaches waits already pending. If the attempt had finished before this point,
  // waiting would last the full limit, so the result is checked first.
  if (!attempt->result) {
    asio::error_code ec;
    co_await attempt->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // No result means the limit passed or a stop woke the wait. `stopped` is tested as well because
  // a stop can arrive along with a result.
  if (!attempt->result || attempt->stopped) {
    // There is no await between setting the flag and closing, so when the cancelled operations
    // resume run_connect it already sees `abandoned`.
    attempt->abandoned = true;
    attempt->resolver.cancel();
    asio::error_code ignored;
    attempt->socket.close(ignored);
    if (attempt->stopped) co_return stopped();
    co_return unreachable("timeout");
  }
  if (!*attempt->result) co_return unreachable(attempt->result->error());
  // The connection stays in `attempt` until the end, where a stop can reach it.
  asio::ip::tcp::socket& stream = attempt->socket;

  asio::error_code ignored;
  // Handshake messages are small and alternate, so they should not wait to be coalesced. Failing
  // to set the option only costs speed and is ignored.
  stream.set_option(asio::ip::tcp::no_delay(true), ignored);

  // The handshake gets its full time from here, whatever the connect used, so a dial can last up
  // to connect_limit plus handshake_timeout. A known remote key selects IK; without one XX runs,
  // and only XX uses `check`.
  asio::steady_timer timer(strand, handshake_timeout);
  // Named awaitables: g++ 12 mishandles temporaries of a conditional inside co_await.
  asio::awaitable<Outcome> exchange = remote_static ? initiate_ik(stream, std::move(local), *remote_static)
                                                    : initiate_xx(stream, std::move(local), std::move(check));
  asio::awaitable<void> expiry = timer.async_wait(asio::use_awaitable);
  // The operator cancels the loser and waits for it to end, so nothing uses the stream afterwards.
  // Index 0 is the exchange, including one that returned an error value, and index 1 is the timer.
  auto raced = co_await (std::move(exchange) || std::move(expiry));
  std::optional<DialError> failure;
  // Tested first because a stop closes the socket, which would otherwise show up as an ordinary
  // read or write error.
  if (attempt->stopped) {
    failure = DialError{DialError::Handshake, "dial stopped"};
  } else if (raced.index() == 1) {
    failure = DialError{DialError::Handshake, "handshake timed out"};
  } else {
    Outcome& out = std::get<0>(raced);
    // Moving the socket out of the attempt passes the open connection to the caller; the other
    // outcomes fall through to the close below.
    if (out) co_return Dialled{std::move(stream), std::move(*out)};
    const Failure& f = out.error();
    if (std::holds_alternative<IkRefused>(f)) {
      failure = DialError{DialError::IkRefused, {}};
    } else if (std::holds_alternative<Busy>(f)) {
      failure = DialError{DialError::Busy, {}};
    } else {
      failure = DialError{DialError::Handshake, std::get<HandshakeError>(f).text()};
    }
  }
  stream.close(ignored);
  co_return unexpected(std::move(*failure));
}

// co_spawn needs a default-constructible result.
asio::awaitable<std::optional<Expected<Dialled, DialError>>> optional_of(
    asio::awaitable<Expected<Dialled, DialError>> op) {
  co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<Expected<Bytes, HandshakeError>> read_frame(asio::ip::tcp::socket& stream) {
  uint8_t len[2] = {0, 0};
  asio::error_code ec;
  co_await asio::async_read(stream, asio::buffer(len, 2), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(system_error(ec));
  // The length is big-endian: bytes 0x01 0x02 give 258, and the largest frame is 65535 bytes. A
  // length of zero is valid and gives an empty message without a second read.
  Bytes message(static_cast<std::size_t>(len[0]) << 8 | len[1]);
  if (!message.empty()) {
    co_await asio::async_read(stream, asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(system_error(ec));
  }
  co_return message;
}

asio::awaitable<Expected<void, HandshakeError>> write_frame(asio::ip::tcp::socket& stream,
                                                            std::span<const uint8_t> message) {
  // No mode byte goes in front here; initiate_ik passes one to the same function for its first
  // message.
  auto frame = framed(std::nullopt, message);
  if (!frame) co_return unexpected(frame.error());
  co_return co_await write_all(stream, *frame);
}

// The caller has already read the mode byte. Responder does no I/O itself: this loop reads frames
// for it, writes the bytes it returns and ends once a step carries an outcome.
asio::awaitable<Outcome> respond(asio::ip::tcp::socket& stream, uint8_t mode, Keypair local,
                                 AcceptsIk accepts_ik, DecidesIk decide) {
  auto responder = Responder::start(mode, local);
  if (!responder) co_return fail(std::move(responder.error()));
  if (const Bytes greeting = responder->greeting(); !greeting.empty()) {
    auto w = co_await write_all(stream, greeting);
    if (!w) co_return fail(std::move(w.error()));
  }
  for (;;) {
    auto frame = co_await read_frame(stream);
    if (!frame) co_return fail(std::move(frame.error()));
    auto step = responder->on_frame(*frame, accepts_ik);
    // True when IK has just succeeded or been refused, the two endings that `decide` may
    // influence. Other failures skip it.
    const bool ik_answer = mode == kModeIk && step.done &&
                           (*step.done || std::holds_alternative<IkRefused>(step.done->error()));
    if (decide && ik_answer) {
      // An empty key tells `decide` that the IK attempt was refused.
      const std::optional<Key32> key =
          *step.done ? std::optional<Key32>((*step.done)->remote_static) : std::nullopt;
      // Asked before step.write goes out, so a Busy or Refuse decision can replace the prepared
      // answer. GoOn without a key has no finished handshake to go on with and is answered as
      // busy. Refuse without a key falls through to the responder's own answer.
      const IkDecision d = decide(key);
      if (d == IkDecision::Busy || (d == IkDecision::GoOn && !key)) {
        const uint8_t busy = kAnswerBusy;
        (void)co_await write_all(stream, std::span(&busy, 1));
        co_return unexpected(Failure{Busy{}});
      }
      if (d == IkDecision::Refuse && key) {
        const uint8_t refused = kAnswerIkRefused;
        (void)co_await write_all(stream, std::span(&refused, 1));
        co_return unexpected(Failure{IkRefused{}});
      }
    }
    if (!step.write.empty()) {
      auto w = co_await write_all(stream, step.write);
      // When the step allows it, a failed write is passed over so that the step's own outcome is
      // returned instead.
      if (!w && !step.ignore_write_failure) co_return fail(std::move(w.error()));
    }
    if (step.done) co_return std::move(*step.done);
  }
}

// ---- initiator ----

asio::awaitable<Outcome> initiate_xx(asio::ip::tcp::socket& stream, Keypair local, ChecksResponder check) {
  // XX sends the mode byte alone and waits for the answer before message 1, one round trip more
  // than IK.
  const uint8_t mode = kModeXx;
  if (auto w = co_await write_all(stream, std::span(&mode, 1)); !w) co_return fail(std::move(w.error()));
  auto answer = co_await read_answer(stream, "no answer to mode byte");
  if (!answer) co_return fail(std::move(answer.error()));
  if (*answer == kAnswerBusy) co_return unexpected(Failure{Busy{}});
  if (*answer != kAnswerGoOn) co_return fail(unexpected_answer(*answer));

  auto st = HandshakeState::initiator(Pattern::XX, local, kPrologue);
  if (auto r = co_await write_next(stream, st); !r) co_return fail(std::move(r.error()));
  if (auto r = co_await read_into(stream, st); !r) co_return fail(std::move(r.error()));
  // Message 2 has revealed the responder's static key. Checking it now, before message 3, means
  // that a refused responder never receives our own static key, which XX sends in that last
  // message. `check` returns the reason for a refusal, or nothing to accept.
  if (check && st.remote_static()) {
    if (auto refused = check(*st.remote_static())) co_return fail(HandshakeError{std::move(*refused), std::nullopt});
  }
  if (auto r = co_await write_next(stream, st); !r) co_return fail(std::move(r.error()));
  co_return to_outcome(finish(st, false));
}

asio::awaitable<Outcome> initiate_ik(asio::ip::tcp::socket& stream, Keypair local, Key32 remote_static) {
  // IK encrypts to the responder's static key from the first message, so the key must be known
  // beforehand, and no `check` is needed.
  auto st = HandshakeState::initiator(Pattern::IK, local, kPrologue, remote_static);
  auto msg = st.write_message({});
  if (!msg) co_return fail(noise_error(msg.error()));
  // The mode byte travels with message 1: IK costs one round trip.
  auto out = framed(kModeIk, *msg);
  if (!out) co_return fail(std::move(out.error()));
  if (auto w = co_await write_all(stream, *out); !w) co_return fail(std::move(w.error()));

  auto answer = co_await read_answer(stream, "no answer to IK");
  if (!answer) co_return fail(std::move(answer.error()));
  // Refusal and busy have their own Failure alternatives, which dial_on_strand maps to distinct
  // error kinds. Both answers end the exchange with no frame after them.
  if (*answer == kAnswerIkRefused) co_return unexpected(Failure{IkRefused{}});
  if (*answer == kAnswerBusy) co_return unexpected(Failure{Busy{}});
  if (*answer != kAnswerGoOn) co_return fail(unexpected_answer(*answer));
  if (auto r = co_await read_into(stream, st); !r) co_return fail(std::move(r.error()));
  co_return to_outcome(finish(st, true));
}

// The closure is moved out under the lock and called after it is released, so it never runs with
// mu_ held. With no dial registered the stop is only remembered, and a later set_close returns
// false. Repeated calls do nothing.
void DialStop::stop() {
  std::function<void()> close;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    close = std::move(close_);
  }
  if (close) close();
}

bool DialStop::stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

bool DialStop::set_close(std::function<void()> close) {
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  close_ = std::move(close);
  return true;
}

void DialStop::clear_close() {
  // Declared before the lock guard and so destroyed after it: the closure's captures, perhaps the
  // last reference to an attempt, are released once mu_ is free.
  std::function<void()> gone;  // let go of outside the lock
  std::lock_guard lk(mu_);
  gone = std::move(close_);
  close_ = nullptr;
}

asio::awaitable<Expected<Dialled, DialError>> dial(std::string address, Keypair local,
                                                   std::optional<Key32> remote_static,
                                                   std::chrono::milliseconds handshake_timeout, ChecksResponder check,
                                                   std::shared_ptr<DialStop> stop) {
  const auto io = co_await asio::this_coro::executor;
  // Each dial gets a fresh strand, and the awaiting caller resumes on its own executor. The plain
  // `io` is passed along for the resolver and socket.
  auto r = co_await asio::co_spawn(asio::make_strand(io),
                                   optional_of(dial_on_strand(io, std::move(address), std::move(local), remote_static,
                                                              handshake_timeout, std::move(check), std::move(stop))),
                                   asio::use_awaitable);
  // The optional holds a value here, since optional_of either returns one or throws, and an
  // exception is rethrown by the await above.
  co_return std::move(*r);
}

}  // namespace orbilune_core::handshake
