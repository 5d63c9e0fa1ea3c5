// Handshakes and transports used from several threads at once, as the node's
// two-thread run time and its reader/writer tasks use them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "handshake_support.hpp"
#include "orbilune_core/handshake.hpp"

namespace hs = orbilune_core::handshake;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

// The mode byte comes ahead of the handshake messages and must be read first, because respond
// takes it as an argument. The socket is held by value, so it lives in the coroutine frame until
// the handshake ends. A failed read throws, and the connection then goes uncounted.
asio::awaitable<void> serve_one(asio::ip::tcp::socket s, hs::Keypair local, std::atomic<int>& ok) {
  uint8_t mode = 0;
  co_await asio::async_read(s, asio::buffer(&mode, 1), asio::use_awaitable);
  auto r = co_await hs::respond(s, mode, std::move(local), [](const hs::Key32&) { return true; });
  if (r) ++ok;
}

// Ends after n connections, so it leaves no pending accept to keep the io_context busy. The
// acceptor and counter are references and must outlive the coroutine, while each connection gets
// its own copy of the key pair.
asio::awaitable<void> accept_n(asio::ip::tcp::acceptor& acceptor, int n, hs::Keypair local, std::atomic<int>& ok) {
  for (int i = 0; i < n; ++i) {
    auto s = co_await acceptor.async_accept(asio::use_awaitable);
    // One strand per connection, as the listener does.
    asio::co_spawn(asio::make_strand(acceptor.get_executor()), serve_one(std::move(s), local, ok), asio::detached);
  }
}

// Coroutine parameters, not lambda captures: the frame outlives a temporary lambda.
asio::awaitable<void> dial_one(std::string address, std::optional<hs::Key32> rs, std::chrono::milliseconds timeout,
                               std::atomic<int>& ok, std::string expect_error) {
  auto r = co_await hs::dial(std::move(address), hs::generate_keypair(), rs, timeout);
  // With no expected error, the dial must succeed and report ik exactly when a server key was
  // given. Otherwise it must fail with that very text. A mismatch shows up only as a count that
  // falls short.
  if (expect_error.empty() ? r && r->result.ik == rs.has_value() : !r && r.error().text == expect_error) ++ok;
}

}  // namespace

TEST(HandshakeThreads, ManyDialsOnATwoThreadRunTime) {
  asio::io_context io;
  auto acceptor = orbilune_test::loopback_acceptor(io);
  const auto server = hs::generate_keypair();
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  constexpr int kDials = 16;
  std::atomic<int> served{0};
  std::atomic<int> dialled{0};
  std::atomic<int> timed_out{0};
  asio::co_spawn(io, accept_n(acceptor, kDials, server, served), asio::detached);
  // Odd dials know the server's key and even ones do not, so eight of the sixteen must report ik
  // and eight must not.
  for (int i = 0; i < kDials; ++i) {
    // Spawned straight on the io_context, not on a strand: dial brings its own.
    asio::co_spawn(io, dial_one(address, i % 2 ? std::optional(server.pub) : std::nullopt, 20s, dialled, ""),
                   asio::detached);
  }
  // A dial that times out while the others run: this listener never answers.
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(io,
                 dial_one("127.0.0.1:" + std::to_string(silent.local_endpoint().port()), std::nullopt, 200ms,
                          timed_out, "handshake timed out"),
                 asio::detached);
  // Both threads run the same io_context, and run_for returns early once no work is left. The 20 s
  // dial limit is shorter than the 30 s here, so a stuck dial can still report its time-out.
  std::thread second([&] { io.run_for(30s); });
  io.run_for(30s);
  second.join();
  EXPECT_EQ(served.load(), kDials);
  EXPECT_EQ(dialled.load(), kDials);
  EXPECT_EQ(timed_out.load(), 1);
}

TEST(HandshakeThreads, OneTransportSealsAndOpensFromTwoThreads) {
  // Each side's writer seals while its reader opens, on different threads.
  auto a_key = hs::generate_keypair();
  auto b_key = hs::generate_keypair();
  auto a = hs::HandshakeState::initiator(hs::Pattern::XX, a_key, hs::kPrologue);
  auto b = hs::HandshakeState::responder(hs::Pattern::XX, b_key, hs::kPrologue);
  // The XX pattern takes three messages, in turn from initiator, responder and initiator. Each
  // must be read before the next is written, and both sides call finish only after the third.
  ASSERT_TRUE(b.read_message(a.write_message({}).value()));
  ASSERT_TRUE(a.read_message(b.write_message({}).value()));
  ASSERT_TRUE(b.read_message(a.write_message({}).value()));
  auto ta = hs::finish(a, false).value();
  auto tb = hs::finish(b, false).value();

  constexpr uint64_t kRecords = 2000;
  // Sized up front, so the writer fills separate slots without moving the vector. The main thread
  // reads them only after the join.
  std::vector<Bytes> a_to_b(kRecords);
  std::vector<Bytes> b_to_a(kRecords);
  // Sealed before the threads start, so the two threads share only ta. The fill byte is the record
  // number modulo 256: record 300 is filled with 44.
  for (uint64_t n = 0; n < kRecords; ++n) b_to_a[n] = tb.transport.seal(n, Bytes(64, static_cast<uint8_t>(n))).value();
  std::atomic<uint64_t> opened{0};
  std::thread writer([&] {
    std::vector<uint8_t> buf(64 + hs::kTagLen);
    for (uint64_t n = 0; n < kRecords; ++n) {
      const Bytes plain(64, static_cast<uint8_t>(n));
      auto len = ta.transport.seal_into(n, plain, buf);
      // The next round overwrites buf, so the sealed bytes are copied out, cut to the length that
      // seal_into returned.
      a_to_b[n].assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len.value()));
    }
  });
  std::thread reader([&] {
    std::vector<uint8_t> buf(64);
    for (uint64_t n = 0; n < kRecords; ++n) {
      auto len = ta.transport.open_into(n, b_to_a[n], buf);
      if (len && *len == 64 && buf[0] == static_cast<uint8_t>(n)) ++opened;
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(opened.load(), kRecords);
  // Checks the writer's records in full with the other side's transport, each under the number it
  // was sealed with.
  for (uint64_t n = 0; n < kRecords; ++n) ASSERT_EQ(tb.transport.open(n, a_to_b[n]).value(), Bytes(64, static_cast<uint8_t>(n)));
}
