// Node start-up, the port rules, the listener's busy answer and silence
// handling, and the operations that need no session, over loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "node_support.hpp"
#include "orbilune_base/log.hpp"
#include "orbilune_core/identity.hpp"
#include "orbilune_core/shared.hpp"
#include "orbilune_core/trust_store.hpp"

namespace {

using namespace node_test;
using namespace orbilune_core;

// A file that is missing or can't be opened reads as an empty string, so a comparison with an
// expected port fails instead of throwing.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the old content. The stream is closed on return, so a node started on the next line
// sees the whole text.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Leaves `listen` at its default, so the port comes from ORBILUNE_PORT or from the listen_port
// file, which is what the port tests exercise.
NodeConfig port_rule_config() {
  NodeConfig c;
  c.mdns = false;
  return c;
}

// Checks what a caller may rely on as soon as start_full returns, and that the event channel lives
// exactly as long as some handle to the node does.
TEST(NodeStart, ListeningFirstAndChannelClosesWithLastHandle) {
  TempDir dir;
  orbilune_log::CaptureSink sink;
  auto started = Node::start_full(device(dir, "Desk"), loopback_config());
  ASSERT_TRUE(started) << started.error();
  auto [node, events] = std::move(*started);
  // try_recv does not wait, so Listening must already be queued when start_full returns.
  auto first = events.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<types::Listening>(*first));
  EXPECT_EQ(std::get<types::Listening>(*first).port, node.port());
  EXPECT_NE(node.port(), 0);
  EXPECT_EQ(node.peer_id().size(), 12u);
  EXPECT_TRUE(sink.contains(fmt::format("orbilune node listening port={} peer_id={}", node.port(), node.peer_id())));
  // `listen` given: the port file is neither read nor written.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "listen_port"));

  {
    // Assigning the copy back replaces a handle with one to the same node. Neither that nor the
    // end of the copy at the closing brace may shut the node down.
    Node copy = node;  // a copy keeps the node running
    node = copy;
  }
  EXPECT_FALSE(events.recv_for(100ms));
  { Node gone = std::move(node); }
  // Every handle gone: the channel closes.
  const auto t0 = std::chrono::steady_clock::now();
  // recv_for returns nothing both on a timeout and on a closed channel, so the elapsed time tells
  // them apart: coming back within 5 s of a 10 s limit means the channel closed.
  EXPECT_FALSE(events.recv_for(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// With no variable and no file the system picks the port. The node writes it to listen_port, and
// the next start in the same directory binds it again.
TEST(NodeStart, SystemPortIsWrittenAndBoundAgain) {
  TempDir dir;
  // A port in this variable would win over the file, so the test has to run without one.
  EnvVar env("ORBILUNE_PORT", std::nullopt);
  uint16_t first_port = 0;
  {
    auto started = Node::start_full(device(dir, "Desk"), port_rule_config());
    ASSERT_TRUE(started) << started.error();
    first_port = started->first.port();
    EXPECT_EQ(read_file(dir.path / "listen_port"), std::to_string(first_port));
  }
  // The first node was dropped at the end of the block above. The same port can be bound here
  // because that drop has already released the listening socket.
  auto again = Node::start_full(device(dir, "Desk"), port_rule_config());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->first.port(), first_port);
  EXPECT_EQ(read_file(dir.path / "listen_port"), std::to_string(first_port));
}

TEST(NodeStart, PortFileWithLineEndAndTakenPortFallsBack) {
  TempDir dir;
  EnvVar env("ORBILUNE_PORT", std::nullopt);
  const uint16_t want = free_port();
  // A space before the number and a line end after it are accepted in the file, while the variable
  // is held to stricter rules.
  write_file(dir.path / "listen_port", " " + std::to_string(want) + "\n");
  {
    auto started = Node::start_full(device(dir, "Desk"), port_rule_config());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->first.port(), want);
  }
  // Stays open during the next start, so the port named in the file can't be bound. A taken port
  // from the file is not an error: the node starts on another one and overwrites the file with it.
  RawListener taken(0, true);
  ASSERT_GE(taken.fd, 0);
  write_file(dir.path / "listen_port", std::to_string(taken.port));
  auto started = Node::start_full(device(dir, "Desk"), port_rule_config());
  ASSERT_TRUE(started) << started.error();
  EXPECT_NE(started->first.port(), taken.port);
  EXPECT_EQ(read_file(dir.path / "listen_port"), std::to_string(started->first.port()));
}

TEST(NodeStart, PortVariableRules) {
  TempDir dir;
  const uint16_t want = free_port();
  {
    // A single leading plus is part of the accepted number format, so this still counts as a port.
    EnvVar env("ORBILUNE_PORT", "+" + std::to_string(want));
    write_file(dir.path / "listen_port", "1");  // never read while the variable holds a port
    auto started = Node::start_full(device(dir, "Desk"), port_rule_config());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->first.port(), want);
    EXPECT_EQ(read_file(dir.path / "listen_port"), "1");
  }
  // Not port numbers: ignored, so the file rule applies.
  for (std::string bad : {std::to_string(want) + " ", std::string("70000"), std::string("-1"), std::string(""),
                          std::string("+"), std::string("5x")}) {
    // A fresh port in each round, so that a match proves the file was read in this round and not
    // that an earlier port was kept.
    const uint16_t file_port = free_port();
    write_file(dir.path / "listen_port", std::to_string(file_port));
    EnvVar env("ORBILUNE_PORT", bad);
    auto started = Node::start_full(device(dir, "Desk"), port_rule_config());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->first.port(), file_port) << "ORBILUNE_PORT='" << bad << "'";
  }
  RawListener taken(0, true);
  ASSERT_GE(taken.fd, 0);
  // listen_port still holds the last round's port, yet the start fails instead of falling back to
  // it: a valid port in the variable is binding.
  EnvVar env("ORBILUNE_PORT", std::to_string(taken.port));
  auto failed = Node::start_full(device(dir, "Desk"), port_rule_config());
  ASSERT_FALSE(failed);
  // The port the variable asked for, so the user knows which one is taken.
  EXPECT_EQ(failed.error(), "port " + std::to_string(taken.port) + ": Address already in use");
}

// Accepts 0 to 65535 with leading zeros and at most one plus. 65536 is one past the range, and the
// twenty nines exceed even 64 bits, so overflow must be refused and not wrapped. Spaces are
// refused too, so a caller that tolerates them has to trim first.
TEST(NodeStart, PortNumberParsing) {
  struct Case {
    std::string text;
    std::optional<uint16_t> want;
  } cases[] = {
      {"5000", 5000}, {"+5000", 5000}, {"0", 0}, {"65535", 65535}, {"0005000", 5000}, {"65536", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {" 5000", std::nullopt},
      {"5000 ", std::nullopt}, {"++5", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port_number(c.text), c.want) << "'" << c.text << "'";
}

TEST(NodeStart, ListenAddressErrorsAreReturned) {
  TempDir dir;
  NodeConfig c = port_rule_config();
  // In turn: no port part, a port that is not a number, an unclosed bracket, and a host under the
  // reserved .invalid domain, which can't resolve.
  for (std::string bad : {"no-port-here", "127.0.0.1:notaport", "[::1", "256.1.1.1.invalid.:1"}) {
    c.listen = bad;
    auto started = Node::start_full(device(dir, "Desk"), c);
    EXPECT_FALSE(started) << bad;
  }
  RawListener taken;
  c.listen = "127.0.0.1:" + std::to_string(taken.port);
  auto started = Node::start_full(device(dir, "Desk"), c);
  ASSERT_FALSE(started);
  // The bare system text, without the "port N: " prefix that a port from the variable gets.
  EXPECT_EQ(started.error(), "Address already in use");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "listen_port"));
}

TEST(NodeStart, MissingDiscoveryDaemonCostsOnlyDiscovery) {
  TempDir dir;
  // Points the system bus at a socket that doesn't exist, so reaching the discovery daemon fails.
  // It has to be set before the node starts.
  EnvVar bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orbilune-test-bus");
  // The log level outlives the test, so it is put back to info at the end.
  orbilune_log::init("debug", orbilune_log::Style::never);
  orbilune_log::CaptureSink sink;
  NodeConfig c = loopback_config();
  c.mdns = true;
  auto started = Node::start_full(device(dir, "Desk"), c);
  ASSERT_TRUE(started) << started.error();
  auto texts = sink.texts("orbilune_core");
  // Compares the start of the line, since the rest is an error text that can differ between
  // systems.
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return t.rfind("mDNS unavailable: ", 0) == 0; }));
  EXPECT_FALSE(started->first.has_discovery());
  started->first.set_discoverable(true);
  EXPECT_TRUE(sink.contains("set_discoverable: mDNS not available in this build on=true"));
  orbilune_log::init("info", orbilune_log::Style::never);
}

TEST(NodeOps, WithoutSession) {
  TempDir dir;
  orbilune_log::init("debug", orbilune_log::Style::never);
  orbilune_log::CaptureSink sink;
  auto started = Node::start_full(device(dir, "Desk", "android"), loopback_config());
  ASSERT_TRUE(started);
  auto& [node, events] = *started;
  expect_event<types::Listening>(events);
  // Commands report the missing session through their result. The raw and input sends below return
  // nothing to check, so what counts there is that they do no harm and raise no event.
  EXPECT_FALSE(node.send_cmd(session::SessCmd(session::SessCmd::Confirm{true, true})));
  node.send_raw(0, {1, 2, 3});
  node.send_input(orbilune_proto::InputBatch{});
  node.stop("user");  // nothing running, nothing pending: nothing
  node.forget("nobody000000");
  EXPECT_TRUE(node.trusted_peers().empty());
  EXPECT_FALSE(node.peer_ip());
  EXPECT_TRUE(node.peer_caps().empty());
  // The capabilities this android device announces before set_caps is called. The empty list below
  // replaces them and is not merged with them.
  EXPECT_EQ(node.shared()->hello_caps(), std::vector<std::string>{"a11y"});
  node.set_caps({});
  EXPECT_TRUE(node.shared()->hello_caps().empty());
  node.set_discoverable(false);
  EXPECT_TRUE(sink.contains("set_discoverable: mDNS not available in this build on=false"));
  node.dial_peer("nobody000000");
  auto err = expect_event<types::Error>(events);
  EXPECT_EQ(err, (types::Error{"E-HANDSHAKE", "unknown peer nobody000000"}));
  expect_quiet(events, 200ms);
  orbilune_log::init("info", orbilune_log::Style::never);
}

TEST(NodeOps, DialPeerWithoutAddressAndDialFormsAddresses) {
  TempDir dir;
  // A trusted phone that never gave an address.
  auto phone = identity::Identity::generate();
  ASSERT_TRUE(phone);
  {
    // The store goes out of scope before the node starts, so the node finds the finished
    // peers.json. The nullopt is the missing address that dial_peer complains about below.
    identity::TrustStore st(dir.path / "peers.json");
    st.record_live(phone->public_key, types::PeerInfo{phone->id, "Pixel", "P7", "android"}, std::nullopt, 5);
  }
  auto started = Node::start_full(device(dir, "Desk"), loopback_config());
  ASSERT_TRUE(started);
  auto& [node, events] = *started;
  expect_event<types::Listening>(events);
  ASSERT_EQ(node.trusted_peers().size(), 1u);
  node.dial_peer(phone->id);
  EXPECT_EQ(expect_event<types::Error>(events), (types::Error{"E-NET-LOST", "no known address for Pixel"}));

  const uint16_t closed = free_port();
  node.dial("127.0.0.1", closed);
  const std::string addr = "127.0.0.1:" + std::to_string(closed);
  EXPECT_EQ(expect_event<types::Connecting>(events).peer_name, addr);
  auto err = expect_event<types::Error>(events);
  EXPECT_EQ(err.code, "E-NET-LOST");
  // rfind from position 0 is a prefix test. The system's reason follows the address and is left
  // open.
  EXPECT_EQ(err.detail.rfind("could not reach " + addr + ": ", 0), 0u) << err.detail;

  // The Error event can arrive while the dial still holds the session slot. Dialling again without
  // this wait could be answered with E-BUSY.
  ASSERT_TRUE(slot_becomes_free(node));
  // A bare IPv6 address gets brackets and one that has them keeps them: with port 40000, both
  // "::1" and "[::1]" are reported as "[::1]:40000".
  node.dial("::1", closed);
  EXPECT_EQ(expect_event<types::Connecting>(events).peer_name, "[::1]:" + std::to_string(closed));
  EXPECT_EQ(expect_event<types::Error>(events).code, "E-NET-LOST");
  ASSERT_TRUE(slot_becomes_free(node));
  node.dial("[::1]", closed);
  EXPECT_EQ(expect_event<types::Connecting>(events).peer_name, "[::1]:" + std::to_string(closed));
  EXPECT_EQ(expect_event<types::Error>(events).code, "E-NET-LOST");
}

TEST(NodeListener, BusyAnswerWhileSlotHeldAndDialIsBusyToo) {
  TempDir dir;
  orbilune_log::CaptureSink sink;
  auto started = Node::start_full(device(dir, "Desk"), loopback_config());
  ASSERT_TRUE(started);
  auto& [node, events] = *started;
  expect_event<types::Listening>(events);

  // A connection that stalls in XX has not authenticated: it holds no slot.
  int first = connect_loopback(node.port());
  ASSERT_GE(first, 0);
  const uint8_t xx = 1;
  ASSERT_EQ(::write(first, &xx, 1), 1);
  // Preset to a value other than the expected 0, so an untouched byte can't pass for the answer.
  uint8_t answer = 0xff;
  ASSERT_EQ(::read(first, &answer, 1), 1);
  EXPECT_EQ(answer, 0);

  // A dial holds it: to a device that takes the connection and never answers.
  const int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(mute, 4), 0);
  // The bind above asked for port 0, so the port the system chose has to be read back before it
  // can be dialled.
  ASSERT_EQ(::getsockname(mute, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  node.dial("127.0.0.1", ntohs(sin.sin_port));
  // Waiting here fixes the order: the dial is under way before the second connection sends its
  // mode byte.
  expect_event<types::Connecting>(events);

  int second = connect_loopback(node.port());
  ASSERT_GE(second, 0);
  ASSERT_EQ(::write(second, &xx, 1), 1);
  uint8_t buf[4];
  // Asks for up to four bytes and must get one: the busy answer is the single byte 2, with no
  // handshake data behind it.
  ASSERT_EQ(::read(second, buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(::read(second, buf, sizeof buf), 0);  // then closed
  ::close(second);

  node.dial("127.0.0.1", node.port());
  EXPECT_EQ(expect_event<types::Error>(events), (types::Error{"E-BUSY", "a session is already active"}));
  expect_quiet(events, 200ms);
  // The node logs on its own time, so the line is polled for and not expected at once.
  EXPECT_TRUE(eventually([&] { return sink.contains("rejecting connection: busy addr=127.0.0.1:"); }));
  ::close(first);
  node.stop("done");
  ::close(mute);
}

TEST(NodeListener, SilentAndBadConnectionsAreClosedWithoutEvents) {
  TempDir dir;
  orbilune_log::CaptureSink sink;
  NodeConfig c = loopback_config();
  // Short enough to wait out twice in this test, once for a silent connection and once for a
  // stalled handshake.
  c.handshake_timeout = 400ms;
  auto started = Node::start_full(device(dir, "Desk"), c);
  ASSERT_TRUE(started);
  auto& [node, events] = *started;
  expect_event<types::Listening>(events);

  int silent = connect_loopback(node.port());
  ASSERT_GE(silent, 0);
  uint8_t buf[4];
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(::read(silent, buf, sizeof buf), 0);  // closed after the handshake timeout
  // The node's timer may start slightly before t0 is taken, so the lower bound sits 100 ms under
  // the 400 ms timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  ::close(silent);

  // An unknown mode byte: no answer, closed, the slot free again.
  int odd = connect_loopback(node.port());
  const uint8_t three = 3;
  ASSERT_EQ(::write(odd, &three, 1), 1);
  EXPECT_EQ(::read(odd, buf, sizeof buf), 0);
  ::close(odd);
  EXPECT_TRUE(eventually([&] { return sink.contains("incoming handshake failed: unknown mode byte 3 addr=127.0.0.1:"); }));

  // A stalled handshake times out and frees the slot.
  int stalled = connect_loopback(node.port());
  const uint8_t xx = 1;
  ASSERT_EQ(::write(stalled, &xx, 1), 1);
  // Takes the one answer byte first, so that the next read blocks until the node gives up and
  // closes, which reads as 0.
  ASSERT_EQ(::read(stalled, buf, 1), 1);
  EXPECT_EQ(::read(stalled, buf, sizeof buf), 0);
  ::close(stalled);
  EXPECT_TRUE(eventually([&] { return sink.contains("incoming handshake timed out addr=127.0.0.1:"); }));
  // Claiming is the test for a free slot, so a successful claim must be released by its id or the
  // test itself would keep the slot occupied.
  EXPECT_TRUE(eventually([&] {
    auto c = node.shared()->try_claim();
    if (c) node.shared()->release(c->id);
    return c.has_value();
  }));
  expect_quiet(events, 200ms);
}

}  // namespace
