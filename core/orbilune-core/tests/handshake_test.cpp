// The connection handshake over loopback TCP: both roles against each other,
// against scripted peers that misbehave, and the dial's limits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <fstream>
#include <regex>

#include "handshake/responder.hpp"
#include "handshake_support.hpp"
#include "orbilune_core/handshake.hpp"

namespace hs = orbilune_core::handshake;
using orbilune_test::Spawned;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

// The left operand is taken by value, so it can be extended and returned without changing the
// caller's bytes. The case tables use it to join a mode byte and frames, as in `Bytes{1} +
// frame(xx1)`.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// loopback_acceptor binds port 0 and lets the system choose a port, so the address has to be read
// back from the open acceptor. Calling this after the acceptor is closed would fail.
std::string addr_of(const asio::ip::tcp::acceptor& a) { return "127.0.0.1:" + std::to_string(a.local_endpoint().port()); }

// Accepts one connection, reads the mode byte and runs the responder.
asio::awaitable<hs::Outcome> serve_once(asio::ip::tcp::acceptor& acceptor, hs::Keypair local, hs::AcceptsIk accepts) {
  // The acceptor is held by reference and this coroutine starts only inside run(), so the acceptor
  // must outlive that call.
  auto s = co_await acceptor.async_accept(asio::use_awaitable);
  uint8_t mode = 0;
  // respond() expects the mode byte to have been read already. A failed accept or read throws
  // here; Spawned runs detached, which drops the exception, so the test sees it as done() being
  // false.
  co_await asio::async_read(s, asio::buffer(&mode, 1), asio::use_awaitable);
  // The socket is a local of this coroutine, so the connection closes as soon as the outcome is
  // ready.
  co_return co_await hs::respond(s, mode, std::move(local), std::move(accepts));
}

using DialResult = orbilune_base::Expected<hs::Dialled, hs::DialError>;

// Address and key come by value because an awaitable is lazy: the body runs in run(), after the
// temporaries of the calling statement are gone.
asio::awaitable<DialResult> dial_to(std::string address, hs::Keypair local, std::optional<hs::Key32> rs,
                                 std::chrono::milliseconds timeout = 5s) {
  co_return co_await hs::dial(std::move(address), std::move(local), rs, timeout);
}

// Only valid for an outcome that failed with a HandshakeError; std::get throws when the error is
// an IkRefused.
const hs::HandshakeError& error_of(const hs::Outcome& o) { return std::get<hs::HandshakeError>(o.error()); }

// Both sides' transports talk to each other in both directions.
void expect_transports_pair(const hs::StatelessTransport& a, const hs::StatelessTransport& b) {
  // The caller passes the nonce, so the same n serves once in each direction, and the second round
  // shows that both sides also agree beyond the first record.
  for (uint64_t n = 0; n < 2; ++n) {
    const Bytes msg{1, 2, static_cast<uint8_t>(n)};
    EXPECT_EQ(b.open(n, a.seal(n, msg).value()).value(), msg);
    EXPECT_EQ(a.open(n, b.seal(n, msg).value()).value(), msg);
  }
}

}  // namespace

// These values are part of what both ends must agree on. Noise mixes the prologue into the
// handshake hash, so two ends with different prologues cannot decrypt each other's messages.
TEST(HandshakeConstants, PrologueLabelAndBytes) {
  EXPECT_EQ(std::string(hs::kPrologue.begin(), hs::kPrologue.end()), "ORBILUNE/1");
  EXPECT_EQ(std::string(hs::kSasLabel.begin(), hs::kSasLabel.end()), "SAS");
  // Mode bytes go from initiator to responder and answers go back, so the number 1 means XX in one
  // direction and a refused IK in the other.
  EXPECT_EQ(hs::kModeXx, 1);
  EXPECT_EQ(hs::kModeIk, 2);
  EXPECT_EQ(hs::kAnswerGoOn, 0);
  EXPECT_EQ(hs::kAnswerIkRefused, 1);
  EXPECT_EQ(hs::kAnswerBusy, 2);
}

TEST(HandshakeConstants, ConnectLimitIsTheShorterOfTimeoutAndFourSeconds) {
  // 4 s and 4001 ms sit on and just above the bound: 4001 ms is cut to 4 s, while 250 ms passes
  // through unchanged.
  const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> cases[] = {
      {10s, 4s}, {3s, 3s}, {4s, 4s}, {4001ms, 4s}, {250ms, 250ms}};
  for (auto [in, out] : cases) EXPECT_EQ(hs::connect_limit(in), out) << in.count();
}

TEST(PairingCode, FormatAndKnownValues) {
  // Expected values computed with Python's hashlib.blake2s over hash || "SAS".
  EXPECT_EQ(hs::sas_from_hash(Bytes(32, 0)), "724 109");
  const Bytes h = {0x48, 0xf3, 0xcb, 0x8b, 0xc9, 0x31, 0x9d, 0xa4, 0xba, 0x1e, 0x99, 0x33, 0x99, 0x1b, 0x1c, 0x4e,
                   0xd4, 0x03, 0x4f, 0x1f, 0x12, 0x6a, 0x76, 0xd3, 0xa1, 0xfb, 0xcf, 0xd7, 0xf9, 0x42, 0x48, 0xd4};
  EXPECT_EQ(hs::sas_from_hash(h), "361 836");
  const std::regex shape("[0-9]{3} [0-9]{3}");
  // Small values have to keep their leading zeros: a code of 42 must read "000 042". Two hundred
  // different hashes make it likely that such codes turn up, which the two fixed values above do
  // not cover.
  for (uint8_t i = 0; i < 200; ++i) {
    auto code = hs::sas_from_hash(Bytes(32, i));
    EXPECT_EQ(code.size(), 7u);
    EXPECT_TRUE(std::regex_match(code, shape)) << code;
  }
}

TEST(HandshakeLoopback, XxYieldsEqualCodesAndWorkingTransports) {
  asio::io_context io;
  auto acceptor = orbilune_test::loopback_acceptor(io);
  auto server_key = hs::generate_keypair();
  auto phone_key = hs::generate_keypair();
  bool asked = false;
  // The lambda's assignment both records the call and returns true, so a wrongly made call would
  // be accepted and then show up in `asked`.
  Spawned<hs::Outcome> server(io, serve_once(acceptor, server_key, [&](const hs::Key32&) { return asked = true; }));
  Spawned<DialResult> client(io, dial_to(addr_of(acceptor), phone_key, std::nullopt));
  // Both coroutines share this one loop and thread. run() returns as soon as neither has work
  // left, so the 30 s guard only matters when one of them hangs.
  orbilune_test::run(io);
  // get() dereferences an optional that stays empty until the coroutine finishes, so done() has to
  // be checked first.
  ASSERT_TRUE(server.done() && client.done());
  ASSERT_TRUE(server.get()) << error_of(server.get()).text();
  ASSERT_TRUE(client.get()) << client.get().error().text;
  auto& s = *server.get();
  auto& c = client.get()->result;
  EXPECT_FALSE(asked);  // XX never consults the trust check
  ASSERT_TRUE(s.sas && c.sas);
  EXPECT_EQ(*s.sas, *c.sas);
  EXPECT_FALSE(s.ik);
  EXPECT_FALSE(c.ik);
  EXPECT_EQ(s.remote_static, phone_key.pub);
  EXPECT_EQ(c.remote_static, server_key.pub);
  // A successful dial hands its socket to the caller along with the result. The server's end is
  // closed by now, but is_open() speaks only of the local socket.
  EXPECT_TRUE(client.get()->stream.is_open());
  expect_transports_pair(s.transport, c.transport);
}

// An XX initiator on its own socket, closed when it returns.
asio::awaitable<hs::Outcome> xx_checked(asio::ip::tcp::endpoint to, hs::Keypair local, hs::ChecksResponder check) {
  // The socket lives in this coroutine's frame. When the check refuses, returning closes it, and
  // that ends the server's wait for message 3.
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(to, asio::use_awaitable);
  co_return co_await hs::initiate_xx(s, std::move(local), std::move(check));
}

// In XX the responder's static key arrives in message 2 and the initiator's own leaves in message
// 3, so the check has to run between the two.
TEST(HandshakeLoopback, XxInitiatorChecksTheServerKeyBeforeItRevealsItsOwn) {
  for (const bool refuse : {false, true}) {
    asio::io_context io;
    auto acceptor = orbilune_test::loopback_acceptor(io);
    auto server_key = hs::generate_keypair();
    auto phone_key = hs::generate_keypair();
    std::optional<hs::Key32> seen;
    // A returned text refuses the responder and becomes the handshake's error text as it stands;
    // nullopt lets the handshake go on.
    auto check = [&](const hs::Key32& k) -> std::optional<std::string> {
      seen = k;
      if (refuse) return std::string("not the computer of the link");
      return std::nullopt;
    };
    Spawned<hs::Outcome> server(io, serve_once(acceptor, server_key, [](const hs::Key32&) { return true; }));
    Spawned<hs::Outcome> client(io, xx_checked(acceptor.local_endpoint(), phone_key, check));
    orbilune_test::run(io);
    ASSERT_TRUE(server.done() && client.done());
    EXPECT_EQ(seen, server_key.pub) << refuse;
    if (!refuse) {
      ASSERT_TRUE(client.get()) << error_of(client.get()).text();
      ASSERT_TRUE(server.get()) << error_of(server.get()).text();
      EXPECT_EQ(server.get()->remote_static, phone_key.pub);
      continue;
    }
    ASSERT_FALSE(client.get());
    EXPECT_EQ(error_of(client.get()).text(), "not the computer of the link");
    // Message 3 never left: the server ends without the phone's key.
    ASSERT_FALSE(server.get());
    // The server sees a broken handshake, not an IkRefused: that error belongs to the IK path,
    // which this connection did not take.
    EXPECT_TRUE(std::holds_alternative<hs::HandshakeError>(server.get().error()));
  }
}

// In IK the initiator already knows the server's key and sends its own in message 1, so the
// responder can decide on trust before it answers.
TEST(HandshakeLoopback, IkAcceptedHasNoCodeAndAsksTheCheckOnceWithThePhonesKey) {
  asio::io_context io;
  auto acceptor = orbilune_test::loopback_acceptor(io);
  auto server_key = hs::generate_keypair();
  auto phone_key = hs::generate_keypair();
  std::vector<hs::Key32> asked;
  Spawned<hs::Outcome> server(io, serve_once(acceptor, server_key, [&](const hs::Key32& k) {
                                asked.push_back(k);
                                return k == phone_key.pub;
                              }));
  Spawned<DialResult> client(io, dial_to(addr_of(acceptor), phone_key, server_key.pub));
  orbilune_test::run(io);
  ASSERT_TRUE(server.get()) << error_of(server.get()).text();
  ASSERT_TRUE(client.get()) << client.get().error().text;
  // The count is asserted before the element is read, and it also catches a responder that asks
  // twice for one handshake.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], phone_key.pub);
  auto& s = *server.get();
  auto& c = client.get()->result;
  EXPECT_FALSE(s.sas);
  EXPECT_FALSE(c.sas);
  EXPECT_TRUE(s.ik && c.ik);
  EXPECT_EQ(s.remote_static, phone_key.pub);
  EXPECT_EQ(c.remote_static, server_key.pub);
  expect_transports_pair(s.transport, c.transport);
}

TEST(HandshakeLoopback, IkRefusedForUnknownKeyThenXxRetrySucceeds) {
  asio::io_context io;
  auto acceptor = orbilune_test::loopback_acceptor(io);
  auto server_key = hs::generate_keypair();
  auto phone_key = hs::generate_keypair();
  auto nobody = [](const hs::Key32&) { return false; };
  {
    // serve_once takes a single connection, so each attempt in this test needs its own. The scope
    // ends the first pair before the retry reuses the names.
    Spawned<hs::Outcome> server(io, serve_once(acceptor, server_key, nobody));
    Spawned<DialResult> client(io, dial_to(addr_of(acceptor), phone_key, server_key.pub));
    orbilune_test::run(io);
    ASSERT_FALSE(server.get());
    EXPECT_TRUE(std::holds_alternative<hs::IkRefused>(server.get().error()));
    ASSERT_FALSE(client.get());
    // A refusal is a kind of its own with an empty text, which lets a caller tell it from a failed
    // handshake and dial again with XX.
    EXPECT_EQ(client.get().error(), (hs::DialError{hs::DialError::IkRefused, {}}));
  }
  // The same check that refused the IK attempt is passed again; XX succeeds because it does not
  // consult it. A second run on the same io works because run() restarts the context when it ends.
  Spawned<hs::Outcome> server(io, serve_once(acceptor, server_key, nobody));
  Spawned<DialResult> client(io, dial_to(addr_of(acceptor), phone_key, std::nullopt));
  orbilune_test::run(io);
  ASSERT_TRUE(server.get() && client.get());
  EXPECT_EQ(server.get()->sas, client.get()->result.sas);
  // Two empty optionals compare equal, so the comparison above would also pass if neither side had
  // a code.
  EXPECT_TRUE(server.get()->sas.has_value());
}

TEST(HandshakeLoopback, IkWithAnOutdatedServerKeyIsRefusedWithoutAskingTheCheck) {
  asio::io_context io;
  auto acceptor = orbilune_test::loopback_acceptor(io);
  auto server_key = hs::generate_keypair();
  auto old_key = hs::generate_keypair();
  bool asked = false;
  Spawned<hs::Outcome> server(io, serve_once(acceptor, server_key, [&](const hs::Key32&) { return asked = true; }));
  // Message 1 is encrypted for old_key, so the server cannot decrypt the phone's static key from
  // it and has no key to ask about. The client still sees the same refusal as for an unknown
  // phone.
  Spawned<DialResult> client(io, dial_to(addr_of(acceptor), hs::generate_keypair(), old_key.pub));
  orbilune_test::run(io);
  ASSERT_FALSE(server.get());
  EXPECT_TRUE(std::holds_alternative<hs::IkRefused>(server.get().error()));
  EXPECT_FALSE(asked);
  EXPECT_EQ(client.get().error().kind, hs::DialError::IkRefused);
}

TEST(HandshakeLoopback, HostNameIsResolved) {
  asio::io_context io;
  auto acceptor = orbilune_test::loopback_acceptor(io);
  auto server_key = hs::generate_keypair();
  // A null check is enough here because XX does not call it.
  Spawned<hs::Outcome> server(io, serve_once(acceptor, server_key, nullptr));
  Spawned<DialResult> client(
      io, dial_to("localhost:" + std::to_string(acceptor.local_endpoint().port()), hs::generate_keypair(), std::nullopt));
  orbilune_test::run(io);
  ASSERT_TRUE(client.get()) << client.get().error().text;
  EXPECT_TRUE(server.get());
}

// ---- scripted responders, for the initiator's failure texts ----

namespace {

// Accepts one connection and plays the steps (read n bytes, then write the
// reply); then either closes or holds the connection open until the peer
// closes it. Returns everything it read.
struct Step {
  // Zero skips the read, so a step can also consist of a reply alone.
  std::size_t read_n;
  // Empty sends nothing: `{1, {}}` reads the mode byte and then goes straight on to the close or
  // the hold.
  Bytes reply;
};

asio::awaitable<Bytes> scripted(asio::ip::tcp::acceptor& acceptor, std::vector<Step> steps, bool hold) {
  auto s = co_await acceptor.async_accept(asio::use_awaitable);
  Bytes got;
  // Errors are stored here instead of thrown, so a dialler that hangs up early does not stop the
  // script, and the bytes read so far are still returned.
  asio::error_code ec;
  for (const auto& step : steps) {
    Bytes part(step.read_n);
    if (step.read_n) co_await asio::async_read(s, asio::buffer(part), asio::redirect_error(asio::use_awaitable, ec));
    // The whole buffer is appended even when the read fell short, with zeros where nothing
    // arrived. The result therefore has the sum of all read_n bytes, and its first byte can be
    // read whenever a step reads at least one.
    got.insert(got.end(), part.begin(), part.end());
    if (!step.reply.empty()) {
      co_await asio::async_write(s, asio::buffer(step.reply), asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  if (hold) {
    uint8_t sink[256];
    for (;;) {
      // What arrives is thrown away. An end of file is reported through ec too, so the loop ends
      // once the peer closes.
      co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  }
  co_return got;
}

struct InitiatorCase {
  const char* name;
  bool ik;
  std::vector<Step> steps;  // the scripted peer's reads and replies
  // Where only the prefix is checked, the rest depends on how the system reports the failure. In
  // "ik closed after mode" the peer leaves 98 of 99 bytes unread, which can turn its close into a
  // reset instead of an end of file.
  std::optional<hs::DialError> expect;  // nullopt: only the text prefix is checked
  std::string text_prefix;
};

}  // namespace

TEST(HandshakeInitiator, AnswerBytesAndEarlyCloses) {
  const std::size_t ik_first = 1 + 2 + 96;  // mode byte, length, IK message 1
  // The read sizes follow the messages: XX message 1 is a bare 32-byte key, so its frame takes 2 +
  // 32 bytes. In "xx short frame" the length says 100 and 3 bytes follow. The XX garbage of 4
  // bytes is too short to hold a key, while the IK garbage has the 48 bytes of a real message 2
  // (key 32, tag 16) and so gets past the length check. A leading 0 is the "go on" answer.
  const InitiatorCase cases[] = {
      {"xx answer 1", false, {{1, {1}}}, hs::DialError{hs::DialError::Handshake, "unexpected answer 1"}, ""},
      {"xx answer 2", false, {{1, {2}}}, hs::DialError{hs::DialError::Busy, {}}, ""},
      {"xx answer 9", false, {{1, {9}}}, hs::DialError{hs::DialError::Handshake, "unexpected answer 9"}, ""},
      {"ik answer 2", true, {{ik_first, {2}}}, hs::DialError{hs::DialError::Busy, {}}, ""},
      {"ik answer 7", true, {{ik_first, {7}}}, hs::DialError{hs::DialError::Handshake, "unexpected answer 7"}, ""},
      {"xx closed after mode", false, {{1, {}}}, std::nullopt, "no answer to mode byte: "},
      {"ik closed after mode", true, {{1, {}}}, std::nullopt, "no answer to IK: "},
      // After "go on": a frame whose length promises more than arrives, and a
      // message 2 that is garbage.
      {"xx short frame", false, {{1, {0}}, {2 + 32, {0, 100, 1, 2, 3}}}, std::nullopt, "End of file"},
      {"xx garbage message 2", false, {{1, {0}}, {2 + 32, {0, 4, 1, 2, 3, 4}}},
       hs::DialError{hs::DialError::Handshake, "noise: message too short"}, ""},
      {"ik garbage message 2", true, {{ik_first, Bytes{0, 0, 48} + Bytes(48, 0x5a)}}, std::nullopt, "noise: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto acceptor = orbilune_test::loopback_acceptor(io);
    Spawned<Bytes> peer(io, scripted(acceptor, c.steps, false));
    // For IK a random public key stands in as the server's: the scripted peer does not decrypt
    // anything, so no matching private key is needed.
    Spawned<DialResult> client(io, dial_to(addr_of(acceptor), hs::generate_keypair(),
                                        c.ik ? std::optional(hs::generate_keypair().pub) : std::nullopt));
    orbilune_test::run(io);
    ASSERT_TRUE(client.done());
    ASSERT_FALSE(client.get());
    const auto& e = client.get().error();
    if (c.expect) {
      EXPECT_EQ(e.kind, c.expect->kind) << e.text;
      EXPECT_EQ(e.text, c.expect->text);
    } else {
      EXPECT_EQ(e.kind, hs::DialError::Handshake);
      // Searching backwards from position 0 can only match at the start, so this tests for a
      // prefix.
      EXPECT_EQ(e.text.rfind(c.text_prefix, 0), 0u) << e.text;
    }
    // The first byte on the wire is always the mode byte.
    ASSERT_TRUE(peer.done());
    EXPECT_EQ(peer.get()[0], c.ik ? hs::kModeIk : hs::kModeXx);
  }
}

TEST(HandshakeInitiator, IkSendsModeByteAndFirstMessageInOneFrame) {
  asio::io_context io;
  auto acceptor = orbilune_test::loopback_acceptor(io);
  // The script reads the 99 bytes and answers 1, which ends the dial as refused, so no message 2
  // has to be produced.
  Spawned<Bytes> peer(io, scripted(acceptor, {{1 + 2 + 96, {1}}}, false));
  Spawned<DialResult> client(io, dial_to(addr_of(acceptor), hs::generate_keypair(), hs::generate_keypair().pub));
  orbilune_test::run(io);
  const Bytes& got = peer.get();
  EXPECT_EQ(got[0], 2);
  // The length is sent with the high byte first, so 96 arrives as 0, 96.
  EXPECT_EQ(got[1], 0);
  EXPECT_EQ(got[2], 96);  // e (32) + encrypted s (48) + empty payload tag (16)
}

TEST(HandshakeDial, StalledPeerTimesOutAfterTheHandshakeTimeout) {
  for (bool ik : {false, true}) {
    SCOPED_TRACE(ik ? "ik" : "xx");
    asio::io_context io;
    auto acceptor = orbilune_test::loopback_acceptor(io);
    // With hold set the peer stays connected and silent after the mode byte, and reads away
    // whatever else IK sends. No close or reset can end the dial, only its timer.
    Spawned<Bytes> peer(io, scripted(acceptor, {{1, {}}}, true));
    const auto start = std::chrono::steady_clock::now();
    Spawned<DialResult> client(io, dial_to(addr_of(acceptor), hs::generate_keypair(),
                                        ik ? std::optional(hs::generate_keypair().pub) : std::nullopt, 300ms));
    orbilune_test::run(io);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(client.done());
    EXPECT_EQ(client.get().error(), (hs::DialError{hs::DialError::Handshake, "handshake timed out"}));
    EXPECT_GE(took, 300ms);
    // The upper bound is loose for slow machines but stays below run()'s 30 s guard, so a dial
    // that is only cut off by the guard does not pass.
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(peer.done());  // the dial closed its socket, so the holding peer ended
  }
}

TEST(HandshakeDial, UnreachableTexts) {
  asio::io_context io;
  // A port with no listener: bind one, remember it, close it.
  auto closed = orbilune_test::loopback_acceptor(io);
  // The address must be taken while the acceptor is open, since a closed one has no local
  // endpoint.
  const std::string refused = addr_of(closed);
  closed.close();
  // The first case fails in the connect, the others while the address is read: no port, an IPv6
  // address without brackets, a port above 65535 and a bracket that is not closed. Each text
  // repeats the address as it was given.
  const std::pair<std::string, std::string> cases[] = {
      {refused, "could not reach " + refused + ": Connection refused"},
      {"nonsense", "could not reach nonsense: invalid socket address"},
      {"::1:80", "could not reach ::1:80: invalid socket address"},
      {"127.0.0.1:99999", "could not reach 127.0.0.1:99999: invalid socket address"},
      {"[::1", "could not reach [::1: invalid socket address"},
  };
  for (const auto& [address, text] : cases) {
    Spawned<DialResult> client(io, dial_to(address, hs::generate_keypair(), std::nullopt));
    orbilune_test::run(io);
    ASSERT_TRUE(client.done());
    EXPECT_EQ(client.get().error(), (hs::DialError{hs::DialError::Unreachable, text}));
  }
}

namespace {

// A listener whose accept queue is full: further connects hang in SYN-SENT.
struct FullListener {
  int listen_fd = -1;
  // Holds every client socket opened, including the one that hangs, until the destructor closes
  // them.
  std::vector<int> queued;
  uint16_t port = 0;
  bool full = false;  // a connect was seen to hang

  FullListener() {
    listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves the port at 0, so bind picks a free one. getsockname below writes
    // it back into the same struct, which then serves as the target of the connects.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd, 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Fill the queue until a connect no longer completes.
    for (int i = 0; i < 16; ++i) {
      // Non-blocking, so that connect returns at once and poll can decide with a time limit
      // whether it completes.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      queued.push_back(fd);
      pollfd p{fd, POLLOUT, 0};
      // Zero means that 300 ms passed without the socket becoming writable, so the connect is
      // still pending. If all 16 complete, `full` stays false and the tests that need a hanging
      // connect skip that part.
      if (::poll(&p, 1, 300) == 0) {
        full = true;  // this one hangs: the queue is full
        return;
      }
    }
  }
  ~FullListener() {
    for (int fd : queued) ::close(fd);
    ::close(listen_fd);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

}  // namespace

TEST(HandshakeDial, ConnectThatHangsEndsAtTheConnectLimit) {
  FullListener full;
  if (!full.full) GTEST_SKIP() << "this kernel completes connects to a full accept queue";
  // With 300 ms the dial's own timeout is the shorter one; with 10 s connect_limit gives min(10 s,
  // 4 s) = 4 s. The casts give both pairs the same type, which the braced list needs.
  for (auto [timeout, at_least] : {std::pair{300ms, 300ms}, std::pair{std::chrono::milliseconds(10s), std::chrono::milliseconds(4s)}}) {
    asio::io_context io;
    const auto start = std::chrono::steady_clock::now();
    Spawned<DialResult> client(io, dial_to(full.address(), hs::generate_keypair(), std::nullopt, timeout));
    orbilune_test::run(io);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(client.done());
    // A stall in the connect counts as Unreachable, whereas one after the connect is a Handshake
    // error with the text "handshake timed out".
    EXPECT_EQ(client.get().error(),
              (hs::DialError{hs::DialError::Unreachable, "could not reach " + full.address() + ": timeout"}));
    EXPECT_GE(took, at_least);
    EXPECT_LT(took, at_least + 3s);  // 10 s configured: the connect gives up at 4 s
  }
}

// ---- the responder against scripted initiators ----

namespace {

// Connects, writes `send`, then reads until the responder closes; returns what
// the responder wrote.
asio::awaitable<Bytes> raw_client(asio::ip::tcp::endpoint to, Bytes send, bool close_after_send) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(to, asio::use_awaitable);
  asio::error_code ec;
  // The responder may hang up before everything is sent, as for a bad mode byte, so a write error
  // is stored and whatever it answered is still read.
  co_await asio::async_write(s, asio::buffer(send), asio::redirect_error(asio::use_awaitable, ec));
  if (close_after_send) {
    s.close();
    co_return Bytes{};
  }
  Bytes got;
  uint8_t buf[512];
  for (;;) {
    auto n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // The bytes are appended before ec is looked at; at the end of the stream n is 0 and nothing
    // is added.
    got.insert(got.end(), buf, buf + n);
    if (ec) break;
  }
  co_return got;
}

// The responder with the connection closed by the test's side once it ends.
asio::awaitable<hs::Outcome> serve_and_close(asio::ip::tcp::acceptor& acceptor, hs::Keypair local,
                                             hs::AcceptsIk accepts) {
  auto s = co_await acceptor.async_accept(asio::use_awaitable);
  uint8_t mode = 0;
  co_await asio::async_read(s, asio::buffer(&mode, 1), asio::use_awaitable);
  auto r = co_await hs::respond(s, mode, std::move(local), std::move(accepts));
  // raw_client returns only when the stream ends, which this close brings about once the responder
  // has finished.
  s.close();
  co_return r;
}

Bytes frame(const Bytes& m) {
  // High byte first: 96 bytes give 0, 96 and 300 give 1, 44. Two bytes hold at most 65535; a
  // longer message would get a wrong length, so callers must stay within that.
  Bytes f{static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
  f.insert(f.end(), m.begin(), m.end());
  return f;
}

}  // namespace

TEST(HandshakeResponder, FaultsEndWithTheirTexts) {
  // All cases share this key because ik1 is encrypted for it. The prepared messages can be sent
  // again in several cases since each case starts a new responder with no memory of the last.
  auto server_key = hs::generate_keypair();
  // A valid IK message 1 to this server, for the refusal cases.
  auto phone = hs::generate_keypair();
  auto ik = hs::HandshakeState::initiator(hs::Pattern::IK, phone, hs::kPrologue, server_key.pub);
  const Bytes ik1 = ik.write_message({}).value();
  // Made for a server key that nobody holds, as by a phone that remembers a key the server no
  // longer has.
  auto stale = hs::HandshakeState::initiator(hs::Pattern::IK, phone, hs::kPrologue, hs::generate_keypair().pub);
  const Bytes ik1_stale = stale.write_message({}).value();
  auto xx = hs::HandshakeState::initiator(hs::Pattern::XX, phone, hs::kPrologue);
  const Bytes xx1 = xx.write_message({}).value();

  struct Case {
    const char* name;
    Bytes send;
    bool close_after_send;
    std::string error;     // empty: IK refused
    Bytes answer;          // what the responder wrote
  };
  // XX answers 0 before it reads message 1, so even a bad message 1 leaves that byte on the wire;
  // IK writes nothing until it has judged message 1. The garbage has the real lengths, 96 for IK
  // message 1 and 64 for XX message 3 (encrypted key 48, tag 16), so it fails in decryption and
  // not for its size. For IK that counts as a refusal, for XX as an error.
  const Case cases[] = {
      {"unknown mode 3", {3}, false, "unknown mode byte 3", {}},
      {"unknown mode 0", {0}, false, "unknown mode byte 0", {}},
      {"unknown mode 255", {255}, false, "unknown mode byte 255", {}},
      {"xx closed before message 1", {1}, true, "End of file", {}},
      {"xx length only", {1, 0, 32}, true, "End of file", {}},
      {"xx message 1 too short", Bytes{1} + frame(Bytes(5, 1)), false, "noise: message too short", {0}},
      {"xx empty frame", {1, 0, 0}, false, "noise: message too short", {0}},
      {"xx closed after message 1", Bytes{1} + frame(xx1), true, "", {}},
      {"xx garbage message 3", Bytes{1} + frame(xx1) + frame(Bytes(64, 7)), false, "noise: decrypt failed", {0}},
      {"ik unknown key", Bytes{2} + frame(ik1), false, "", {1}},
      {"ik stale server key", Bytes{2} + frame(ik1_stale), false, "", {1}},
      {"ik garbage", Bytes{2} + frame(Bytes(96, 9)), false, "", {1}},
      {"ik closed before message 1", {2}, true, "End of file", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto acceptor = orbilune_test::loopback_acceptor(io);
    // The answer "no" matters only for "ik unknown key"; the other cases end without consulting
    // it.
    Spawned<hs::Outcome> server(io, serve_and_close(acceptor, server_key, [](const hs::Key32&) { return false; }));
    Spawned<Bytes> client(io, raw_client(acceptor.local_endpoint(), c.send, c.close_after_send));
    orbilune_test::run(io);
    ASSERT_TRUE(server.done() && client.done());
    ASSERT_FALSE(server.get());
    if (std::string(c.name) == "xx closed after message 1") {
      // The close may reach the responder as an end of file or, when its
      // message 2 hit a closed socket, as a reset or broken pipe.
      EXPECT_TRUE(std::holds_alternative<hs::HandshakeError>(server.get().error()));
      continue;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<hs::IkRefused>(server.get().error()));
    } else {
      EXPECT_EQ(error_of(server.get()), (hs::HandshakeError{c.error, std::nullopt}));
    }
    // A client that closed after sending returns no bytes, so there is no answer to compare.
    if (!c.close_after_send) {
      const Bytes& got = client.get();
      // Message 2 contains a fresh ephemeral key and differs on each run, so only the byte before
      // it can be checked.
      if (std::string(c.name) == "xx garbage message 3") {
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], 0);  // "go on", then message 2
      } else {
        EXPECT_EQ(got, c.answer);  // exactly: nothing for a bad mode, the single byte 1 for a refusal
      }
    }
  }
}

TEST(HandshakeResponder, StalledInitiatorLeavesTheResponderCancellable) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto acceptor = orbilune_test::loopback_acceptor(io);
  auto server_key = hs::generate_keypair();
  // The coroutine reads its captures through the lambda object, so the lambda must be a named
  // local that outlives run(), not a temporary.
  auto bounded = [&]() -> asio::awaitable<bool> {
    asio::steady_timer t(io, 200ms);
    // The first branch to succeed cancels the other, and the result's index says which one won: 1
    // is the timer. The operator also waits for the cancelled branch to finish, so a responder
    // that ignored the cancellation would keep this from returning.
    auto r = co_await (serve_once(acceptor, server_key, nullptr) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  };
  Spawned<bool> server(io, bounded());
  Spawned<Bytes> client(io, raw_client(acceptor.local_endpoint(), {1}, false));  // mode byte, then silence
  orbilune_test::run(io);
  ASSERT_TRUE(server.done());
  EXPECT_TRUE(server.get());
  ASSERT_TRUE(client.done());
  EXPECT_EQ(client.get(), Bytes{0});  // "go on", then the close
}

TEST(HandshakeFrames, LimitsAndEmptyFrame) {
  asio::io_context io;
  auto acceptor = orbilune_test::loopback_acceptor(io);
  auto pair = [&]() -> asio::awaitable<std::vector<std::string>> {
    asio::ip::tcp::socket a(io);
    // This only prepares the accept, which starts when it is awaited below. Until then the connect
    // completes through the listener's queue, so one coroutine can do both ends in turn.
    auto accept = acceptor.async_accept(asio::use_awaitable);
    co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto b = co_await std::move(accept);
    std::vector<std::string> out;
    // 65536 does not fit the two length bytes. The frame has to be refused before anything is
    // written: otherwise the first read on b would not return the 65535-byte frame.
    auto big = co_await hs::write_frame(a, Bytes(65536, 1));
    out.push_back(big ? "ok" : big.error().text());
    // Nobody reads yet, so the 65,537 bytes including the length must fit into the socket buffers
    // for this write to complete.
    auto max = co_await hs::write_frame(a, Bytes(65535, 2));
    out.push_back(max ? "ok" : max.error().text());
    auto empty = co_await hs::write_frame(a, Bytes{});
    out.push_back(empty ? "ok" : empty.error().text());
    auto got_max = co_await hs::read_frame(b);
    out.push_back(got_max && *got_max == Bytes(65535, 2) ? "max read" : "max wrong");
    auto got_empty = co_await hs::read_frame(b);
    // An empty frame is two zero length bytes and reads as a value, distinct from the end of the
    // stream tested next.
    out.push_back(got_empty && got_empty->empty() ? "empty read" : "empty wrong");
    a.close();
    auto eof = co_await hs::read_frame(b);
    out.push_back(eof ? "no error" : eof.error().text());
    co_return out;
  };
  Spawned<std::vector<std::string>> r(io, pair());
  orbilune_test::run(io);
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r.get(), (std::vector<std::string>{"frame too large", "ok", "ok", "max read", "empty read", "End of file"}));
}

TEST(HandshakeFinish, NeedsAFinishedStateWithARemoteKey) {
  auto st = hs::HandshakeState::initiator(hs::Pattern::XX, hs::generate_keypair(), hs::kPrologue);
  // A new state is unfinished as well, so this text shows that the missing key is reported first.
  EXPECT_EQ(hs::finish(st, false).error().text(), "no remote static key");
  // Message 2 read, message 3 not yet written: the key is known, the handshake is not done.
  auto r = hs::HandshakeState::responder(hs::Pattern::XX, hs::generate_keypair(), hs::kPrologue);
  ASSERT_TRUE(r.read_message(st.write_message({}).value()));
  // XX message 2 carries the responder's static key, so st now has a remote key and finish gets as
  // far as its next check.
  ASSERT_TRUE(st.read_message(r.write_message({}).value()));
  EXPECT_EQ(hs::finish(st, false).error().text(), "noise: handshake not finished");
}

TEST(HandshakeResponderCore, UnknownModeAndStrayFrames) {
  auto key = hs::generate_keypair();
  EXPECT_EQ(hs::Responder::start(7, key).error().text(), "unknown mode byte 7");
  auto r = hs::Responder::start(hs::kModeXx, key);
  ASSERT_TRUE(r);
  // The braces make one byte of value 0, the "go on" answer, not an empty buffer.
  EXPECT_EQ(r->greeting(), Bytes{0});
  auto ik = hs::Responder::start(hs::kModeIk, key);
  // IK has nothing to say before message 1 has been judged, so the driver has no byte to send at
  // the start.
  EXPECT_TRUE(ik->greeting().empty());
}

// The fuzzer's seeds (made by fuzz/handshake_seeds.py with dissononce) must
// keep reaching the end of each handshake, or fuzzing only scratches message 1.
TEST(HandshakeResponderCore, SeedCorpusReachesWholeHandshakes) {
  const std::string dir = std::string(std::getenv("ORBILUNE_SOURCE_DIR") ? std::getenv("ORBILUNE_SOURCE_DIR") : "/work/main") +
                          "/core/orbilune-core/fuzz/corpus/core_fuzz_handshake/";
  // Fills a key with consecutive bytes: 0x01 gives 1 to 32. The seeds were made for these fixed
  // keys and do not decrypt with others.
  auto fill = [](uint8_t first) {
    hs::Key32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
    return k;
  };
  const auto local = hs::Keypair::from_private(fill(0x01));
  auto outcome_of = [&](const std::string& name) -> std::string {
    std::ifstream in(dir + name, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened reads as empty and ends here too, so a lost seed fails its
    // comparison instead of passing unnoticed.
    if (data.size() < 2) return "missing";
    auto r = hs::Responder::start(data[0], local);
    if (!r) return r.error().text();
    // A recorded message 3 is encrypted for one particular message 2. With a random ephemeral key
    // the responder would send a different one, and the XX seeds could not get past that point.
    r->set_ephemeral_for_testing(fill(0x41));
    // The second byte of a seed is the trust check's answer: its lowest bit set means yes. The
    // frames start at the third byte.
    const bool approve = data[1] & 1;
    std::span<const uint8_t> rest(data.data() + 2, data.size() - 2);
    while (rest.size() >= 2) {
      const std::size_t n = static_cast<std::size_t>(rest[0]) << 8 | rest[1];
      // A frame whose length promises more than the file holds is not passed on, and the seed ends
      // as "stream ended".
      if (rest.size() - 2 < n) break;
      auto step = r->on_frame(rest.subspan(2, n), [&](const hs::Key32&) { return approve; });
      rest = rest.subspan(2 + n);
      // No outcome yet means that the handshake needs another frame.
      if (!step.done) continue;
      // The code is read only on the XX side, since an accepted IK has none.
      if (*step.done) return (*step.done)->ik ? "ik" : "xx " + *(*step.done)->sas;
      return std::holds_alternative<hs::IkRefused>(step.done->error()) ? "refused"
                                                                       : std::get<hs::HandshakeError>(step.done->error()).text();
    }
    return "stream ended";
  };
  // Only the start is compared, so the code itself is not pinned here.
  EXPECT_EQ(outcome_of("xx_whole").substr(0, 3), "xx ");
  EXPECT_EQ(outcome_of("xx_message1_only"), "stream ended");
  EXPECT_EQ(outcome_of("xx_bad_message3"), "noise: decrypt failed");
  EXPECT_EQ(outcome_of("ik_accepted"), "ik");
  EXPECT_EQ(outcome_of("ik_not_trusted"), "refused");
  // "refused" can only come from a frame that was handed over, so this seed's frame is complete by
  // its length and cut short in its content.
  EXPECT_EQ(outcome_of("ik_truncated"), "refused");
  EXPECT_EQ(outcome_of("empty_frame"), "noise: message too short");
  EXPECT_EQ(outcome_of("unknown_mode"), "unknown mode byte 3");
}

// The dialer races a dial against the session's commands: cancelling it from
// outside must end it promptly in the connect and in the handshake phase.
TEST(HandshakeDial, CancelledFromOutsideEndsPromptly) {
  using namespace asio::experimental::awaitable_operators;
  FullListener full;
  for (bool connect_phase : {true, false}) {
    SCOPED_TRACE(connect_phase ? "connect" : "handshake");
    // Only the connect phase needs the full queue; the handshake phase still runs on kernels where
    // connects do not hang.
    if (connect_phase && !full.full) continue;  // cannot make a connect hang here
    asio::io_context io;
    auto acceptor = orbilune_test::loopback_acceptor(io);
    Spawned<Bytes> peer(io, scripted(acceptor, {{1, {}}}, true));
    const std::string address = connect_phase ? full.address() : addr_of(acceptor);
    // The address is a parameter and not a capture, so it is kept in the coroutine's own frame.
    auto raced = [](std::string address) -> asio::awaitable<bool> {
      asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
      // The dial has 10 s, so the timer wins after 200 ms. Since the operator waits until the
      // cancelled dial has ended, the time measured below includes how long the dial takes to let
      // go.
      auto r = co_await (hs::dial(std::move(address), hs::generate_keypair(), std::nullopt, 10s) ||
                         t.async_wait(asio::use_awaitable));
      co_return r.index() == 1;
    };
    const auto start = std::chrono::steady_clock::now();
    Spawned<bool> r(io, raced(address));
    if (connect_phase) {
      // Nobody dials this acceptor: stop the scripted peer's accept.
      asio::steady_timer stop(io, 300ms);
      stop.async_wait([&](asio::error_code) { acceptor.close(); });
    }
    orbilune_test::run(io);
    ASSERT_TRUE(r.done());
    EXPECT_TRUE(r.get());
    // 3 s lies below both the 4 s connect limit and the 10 s timeout, so a dial that ignored the
    // cancellation and ran into either would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}
