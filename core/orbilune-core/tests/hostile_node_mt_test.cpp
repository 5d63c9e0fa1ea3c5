// The node facing peers that are hostile or broken, on loopback: floods of
// idle and slow connections, garbage and truncated handshakes, and, after a
// completed handshake, oversized, forged, replayed and reordered records,
// channel floods, undecodable messages and a peer that never reads. Each case
// checks that the node keeps answering, that a live session keeps its
// heartbeat and video, that memory stays bounded and that descriptors return.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/rand.h>

#include "hostile_support.hpp"
#include "orbilune_base/log.hpp"

// The allocator's quarantine would keep every freed buffer resident and hide
// what the node itself holds; a small one keeps the memory bound meaningful.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace {

using namespace hostile;
using namespace std::chrono_literals;

std::size_t count_lines(const orbilune_log::CaptureSink& sink, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& line : sink.texts("orbilune_core::session"))
    if (line.rfind(prefix, 0) == 0) ++n;
  return n;
}

// How many warnings of that kind a session had: a line for the first of each
// period, and the count of the rest in the line that closes it.
std::size_t warned(const orbilune_log::CaptureSink& sink, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& line : sink.texts("orbilune_core::session")) {
    if (line.rfind(prefix, 0) != 0) continue;
    const auto more = line.rfind(" more in ");
    const auto open = line.rfind('(', more);
    n += more == std::string::npos || open == std::string::npos ? 1 : std::stoul(line.substr(open + 1));
  }
  return n;
}

std::size_t count_node_lines(const orbilune_log::CaptureSink& sink, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& line : sink.texts("orbilune_core"))
    if (line.rfind(prefix, 0) == 0) ++n;
  return n;
}

// Connections the node closed at once beyond its handshake bound, as it
// counts them when each flood is over.
std::size_t refused_in_floods(const orbilune_log::CaptureSink& sink) {
  constexpr std::string_view kOver = "handshake flood over; ";
  std::size_t n = 0;
  for (const auto& line : sink.texts("orbilune_core"))
    if (line.rfind(kOver, 0) == 0) n += std::stoul(line.substr(kOver.size()));
  return n;
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  if (n) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// After the case the node must still pair a new phone from scratch.
void expect_pairs_again(RunningNode& n) {
  LivePhone again(n, "Again");
  EXPECT_TRUE(again.live());
}

// Memory and descriptors before a case, and the checks that end it.
struct Baseline {
  MemoryMark memory = MemoryMark::now();
  std::size_t fds = open_fds();

  void expect_recovered(RunningNode& n, bool pair_again = true) const {
    if (pair_again) expect_pairs_again(n);
    expect_fds_back(fds);
    expect_memory_bounded(memory);
  }
};

// ---- before the handshake ----

TEST(HostileNode, FiveHundredSilentConnectionsInASecond) {
  RunningNode n;
  ASSERT_TRUE(n.node);
  LivePhone phone(n);
  ASSERT_TRUE(phone.live());
  phone.stream();
  const Baseline base;
  const auto from = Clock::now();

  std::vector<Fd> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(connect_loopback(n.port));
    ASSERT_TRUE(idle.back().valid()) << "connection " << i;
    std::this_thread::sleep_for(2ms);
  }
  // While they hang on the node (those beyond its bound for one address are
  // closed at once), a newcomer from elsewhere is still answered.
  expect_busy_answer(n.port, "127.0.0.2");
  // The node drops each one after the handshake limit (2 s here) at the latest.
  std::size_t closed = 0;
  for (auto& fd : idle) closed += wait_closed(fd.get(), Clock::now() + 15s) ? 1 : 0;
  EXPECT_EQ(closed, idle.size());
  idle.clear();

  expect_flowing(n, phone, from);
  base.expect_recovered(n, /*pair_again=*/false);
}

TEST(HostileNode, TwoHundredSlowHandshakes) {
  orbilune_log::CaptureSink sink;
  RunningNode n;
  ASSERT_TRUE(n.node);
  const Baseline base;
  {
    // With a live session every one of them is turned away as busy.
    LivePhone phone(n);
    ASSERT_TRUE(phone.live());
    phone.stream();
    const auto from = Clock::now();
    std::vector<Fd> slow;
    for (int i = 0; i < 200; ++i) slow.push_back(connect_loopback(n.port));
    EXPECT_EQ(trickle(slow, 15s), slow.size());
    expect_busy_answer(n.port);
    expect_flowing(n, phone, from);
    phone.stop();
    EXPECT_TRUE(n.events->take<types::Ended>());
  }
  {
    // With the slot free none of them holds it: those within the bound for
    // one address run into the handshake limit, each newer one closes the
    // oldest of its address.
    std::vector<Fd> slow;
    for (int i = 0; i < 200; ++i) slow.push_back(connect_loopback(n.port));
    EXPECT_EQ(trickle(slow, 15s), slow.size());
    EXPECT_TRUE(node_test::eventually([&] {
      return count_node_lines(sink, "incoming handshake timed out") + refused_in_floods(sink) >= 200u;
    }));
  }
  base.expect_recovered(n);
}

// One way of breaking the responder's handshake: what the peer sends after
// the mode byte, and whether the node must end with a logged failure.
struct BrokenOpening {
  const char* name;
  uint8_t mode;
  std::function<Bytes()> after_mode;
};

TEST(HostileNode, GarbageAndTruncatedHandshakes) {
  orbilune_log::CaptureSink sink;
  RunningNode n;
  ASSERT_TRUE(n.node);
  const Baseline base;

  const auto xx_m1 = [] {
    auto kp = hs::generate_keypair();
    auto st = hs::HandshakeState::initiator(hs::Pattern::XX, kp, hs::kPrologue);
    return *st.write_message({});
  };
  const std::vector<BrokenOpening> cases = {
      {"max-length garbage as XX message 1", hs::kModeXx, [] { return frame(random_bytes(65535)); }},
      {"max-length garbage as IK message 1", hs::kModeIk, [] { return frame(random_bytes(65535)); }},
      {"XX message 1 too short", hs::kModeXx, [] { return frame(random_bytes(31)); }},
      {"empty frame", hs::kModeXx, [] { return frame({}); }},
      {"IK message 1 too short", hs::kModeIk, [] { return frame(random_bytes(40)); }},
      {"length says 65535, 10 bytes follow", hs::kModeXx,
       [] {
         Bytes b{0xFF, 0xFF};
         auto r = random_bytes(10);
         b.insert(b.end(), r.begin(), r.end());
         return b;
       }},
      {"one length byte only", hs::kModeXx, [] { return Bytes{0x00}; }},
      {"XX message 1 then garbage message 3", hs::kModeXx,
       [&] {
         auto b = frame(xx_m1());
         auto g = frame(random_bytes(65535));
         b.insert(b.end(), g.begin(), g.end());
         return b;
       }},
      {"unknown mode byte", 7, [] { return random_bytes(100); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int rep = 0; rep < 3; ++rep) {
      Fd fd = connect_loopback(n.port);
      ASSERT_TRUE(fd.valid());
      Bytes out{c.mode};
      const Bytes rest = c.after_mode();
      out.insert(out.end(), rest.begin(), rest.end());
      send_all(fd.get(), out);
      ::shutdown(fd.get(), SHUT_WR);
      // The node hangs up on its own (error, refusal or end of stream), never waits for more.
      EXPECT_TRUE(wait_closed(fd.get(), Clock::now() + 10s));
    }
  }

  // Peers that vanish after each step of an otherwise proper XX handshake.
  // Each comes once the node has seen the last one go: while it still holds
  // the slot, the next is turned away busy and never gets as far.
  for (Step step : {Step::Connect, Step::Mode, Step::Answer, Step::Message1, Step::Message2, Step::Message3}) {
    for (int rep = 0; rep < 3; ++rep) {
      ASSERT_TRUE(n.node->wait_slot_free(10s));
      auto kp = hs::generate_keypair();
      EXPECT_FALSE(initiate_xx(n.port, kp, step, 10s).has_value());
    }
  }
  // A completed handshake whose peer then vanishes never had its Hello: it
  // held no slot and tells the application nothing.
  EXPECT_FALSE(n.events->take<types::Ended>(1s));

  // Many at once, with maximum-length garbage frames: all but one are turned away.
  {
    std::vector<Fd> many;
    for (int i = 0; i < 50; ++i) {
      many.push_back(connect_loopback(n.port));
      Bytes out{hs::kModeXx};
      for (int f = 0; f < 4; ++f) {
        auto g = frame(random_bytes(65535));
        out.insert(out.end(), g.begin(), g.end());
      }
      send_all(many.back().get(), out);
    }
    for (auto& fd : many) EXPECT_TRUE(wait_closed(fd.get(), Clock::now() + 10s));
  }

  EXPECT_GE(count_node_lines(sink, "incoming handshake failed: "), 1u);
  EXPECT_GE(count_node_lines(sink, "IK refused (unknown peer)"), 1u);
  base.expect_recovered(n);
}

// ---- after a completed XX handshake ----

// A hostile peer that has completed XX; the node's session waits for its Hello.
// The node may still be letting go of the previous connection (busy), so retry.
std::optional<Link> handshaken(const RunningNode& n, const char* from = nullptr) {
  const auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline) {
    auto kp = hs::generate_keypair();
    if (auto h = initiate_xx(n.port, kp, std::nullopt, 20s, 0, from)) return Link(std::move(*h));
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "handshake failed";
  return std::nullopt;
}

// What the application hears when the node closes a peer's connection: Ended
// "connection_lost" for a pairing request, Reconnecting once it was live, and
// nothing before its Hello (it held no slot); some cases may or may not have
// got a Hello through.
enum class Told { Ended, Reconnecting, Maybe };

// The node closed the connection after it logged why, and told the application as `told` says.
void expect_closed_with(RunningNode& n, Link& link, const orbilune_log::CaptureSink& sink, std::string_view why,
                        Told told = Told::Ended) {
  EXPECT_TRUE(wait_closed(link.fd(), Clock::now() + 10s)) << "the node kept the connection";
  if (told == Told::Reconnecting) {
    EXPECT_TRUE(n.events->take<types::Reconnecting>());
  } else if (told == Told::Ended) {
    auto ended = n.events->take<types::Ended>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, "connection_lost");
  } else if (auto ended = n.events->take<types::Ended>(500ms)) {
    EXPECT_EQ(ended->reason, "connection_lost");
  }
  const std::string prefix = std::string("connection closed: ") + std::string(why);
  EXPECT_TRUE(node_test::eventually([&] { return count_lines(sink, prefix) >= 1; })) << prefix;
}

// A node whose heartbeat outlasts a long transfer: under a sanitizer on a busy
// machine, 16 MiB or a flood of Pings can take longer than three seconds to get
// through, and the heartbeat would end the session before what is under test.
NodeConfig patient_config() {
  NodeConfig c = hostile_config();
  c.heartbeat_misses = 10;
  return c;
}

// A peer that the user accepted: the session is live.
std::optional<Link> live_link(RunningNode& n) {
  auto link = handshaken(n);
  if (!link) return link;
  link->send_control(phone_hello());
  if (!n.events->take<types::PairRequest>()) return std::nullopt;
  EXPECT_TRUE(n.node->send_cmd(SessCmd(SessCmd::Confirm{true, false})));
  link->send_control(orbilune_proto::Confirm{true});
  if (!n.events->take<types::Live>()) return std::nullopt;
  return link;
}

TEST(HostileNode, MessageOneByteOverTheLimit) {
  orbilune_log::CaptureSink sink;
  RunningNode n(patient_config());
  ASSERT_TRUE(n.node);
  const Baseline base;
  {
    auto hostile_link = live_link(n);
    ASSERT_TRUE(hostile_link);
    Link& link = *hostile_link;
    // 16 MiB + 1 byte on the video channel, record by record.
    const std::size_t total = orbilune_proto::kMaxMessageSize + 1;
    Bytes record(2 + orbilune_proto::kChunkSize, 0xA5);
    record[0] = orbilune_proto::kChannelVideo;
    for (std::size_t sent = 0; sent < total;) {
      const std::size_t chunk = std::min(orbilune_proto::kChunkSize, total - sent);
      record.resize(2 + chunk);
      record[1] = static_cast<uint8_t>((sent == 0 ? orbilune_proto::kFlagFirst : 0) |
                                       (sent + chunk == total ? orbilune_proto::kFlagLast : 0));
      if (!link.send_raw(link.seal_record(record))) break;  // the node may hang up at the last record
      sent += chunk;
    }
    expect_closed_with(n, link, sink, "framing: message too large", Told::Reconnecting);
  }
  base.expect_recovered(n);
}

// Before anybody accepted the peer, one message may hold 64 KiB, not 16 MiB.
TEST(HostileNode, MessageOneByteOverThePreLiveLimit) {
  orbilune_log::CaptureSink sink;
  RunningNode n;
  ASSERT_TRUE(n.node);
  const Baseline base;
  for (std::size_t size : {session::kMaxPreLiveBytes, session::kMaxPreLiveBytes + 1}) {
    SCOPED_TRACE(size);
    auto hostile_link = handshaken(n);
    ASSERT_TRUE(hostile_link);
    Link& link = *hostile_link;
    link.send_control(phone_hello());
    ASSERT_TRUE(n.events->take<types::PairRequest>());
    (void)link.send_message(orbilune_proto::kChannelVideo, Bytes(size, 0x5A));
    if (size == session::kMaxPreLiveBytes) {
      // Still waiting for the user: a Ping is answered.
      ASSERT_TRUE(link.send_control(orbilune_proto::Ping{9}));
      bool pong = false;
      for (auto deadline = Clock::now() + 10s; !pong;) {
        auto m = link.read_message(deadline);
        if (!m) break;
        auto msg = orbilune_proto::decode_control_msg(m->data);
        pong = m->channel == 0 && msg && std::holds_alternative<orbilune_proto::Pong>(*msg);
      }
      EXPECT_TRUE(pong);
      n.node->send_cmd(SessCmd(SessCmd::Confirm{false, false}));
      EXPECT_TRUE(n.events->take<types::Ended>());
      EXPECT_TRUE(wait_closed(link.fd(), Clock::now() + 10s));
    } else {
      expect_closed_with(n, link, sink, "framing: message too large");
    }
  }
  base.expect_recovered(n);
}

TEST(HostileNode, FirstRecordsOnAllChannels) {
  orbilune_log::CaptureSink sink;
  RunningNode n;
  ASSERT_TRUE(n.node);
  const Baseline base;
  {
    auto hostile_link = live_link(n);
    ASSERT_TRUE(hostile_link);
    Link& link = *hostile_link;
    Bytes record(2 + orbilune_proto::kChunkSize, 0x3C);
    record[1] = orbilune_proto::kFlagFirst;
    for (int ch = 0; ch < 256; ++ch) {
      record[0] = static_cast<uint8_t>(ch);
      ASSERT_TRUE(link.send_raw(link.seal_record(record)));
    }
    // 256 unfinished messages of 65,000 bytes each are held; growing them
    // past one whole message's worth ends the connection.
    record[1] = 0;
    for (int ch = 0; ch < 256; ++ch) {
      record[0] = static_cast<uint8_t>(ch);
      if (!link.send_raw(link.seal_record(record))) break;
    }
    expect_closed_with(n, link, sink, "framing: message too large", Told::Reconnecting);
  }
  base.expect_recovered(n);
}

// One way of spoiling the transport records after the handshake, and what the
// node's reader must say about it.
struct SpoiledRecords {
  const char* name;
  const char* why;  // start of the reader's error
  std::function<Bytes(Link&)> bytes;
};

TEST(HostileNode, ForgedReplayedAndReorderedRecords) {
  orbilune_log::CaptureSink sink;
  RunningNode n;
  ASSERT_TRUE(n.node);
  const Baseline base;
  const auto hello = [] { return orbilune_proto::encode(orbilune_proto::ControlMsg(phone_hello())); };
  const std::vector<SpoiledRecords> cases = {
      {"length below the tag", "decrypt: ",
       [](Link&) {
         Bytes b{0x00, 0x05};
         auto r = random_bytes(5);
         b.insert(b.end(), r.begin(), r.end());
         return b;
       }},
      {"empty record", "decrypt: ", [](Link&) { return Bytes{0x00, 0x00}; }},
      {"length one more than the record", "decrypt: ",
       [&](Link& l) {
         auto b = l.seal_message(0, hello());
         const std::size_t len = ((std::size_t{b[0]} << 8) | b[1]) + 1;
         b[0] = static_cast<uint8_t>(len >> 8);
         b[1] = static_cast<uint8_t>(len & 0xFF);
         b.push_back(0);
         return b;
       }},
      {"length one less than the record", "decrypt: ",
       [&](Link& l) {
         auto b = l.seal_message(0, hello());
         const std::size_t len = ((std::size_t{b[0]} << 8) | b[1]) - 1;
         b[0] = static_cast<uint8_t>(len >> 8);
         b[1] = static_cast<uint8_t>(len & 0xFF);
         return b;
       }},
      {"maximum length of garbage", "decrypt: ",
       [](Link&) {
         Bytes b{0xFF, 0xFF};
         auto r = random_bytes(65535);
         b.insert(b.end(), r.begin(), r.end());
         return b;
       }},
      {"length promises more than comes", "read: ",
       [](Link&) {
         Bytes b{0xFF, 0xF0};
         auto r = random_bytes(100);
         b.insert(b.end(), r.begin(), r.end());
         return b;
       }},
      {"a record replayed", "decrypt: ",
       [&](Link& l) {
         auto b = l.seal_message(0, hello());
         Bytes twice = b;
         twice.insert(twice.end(), b.begin(), b.end());
         return twice;
       }},
      {"two records swapped", "decrypt: ",
       [&](Link& l) {
         auto a = l.seal_message(0, hello());
         auto b = l.seal_message(0, orbilune_proto::encode(orbilune_proto::ControlMsg(orbilune_proto::Ping{1})));
         b.insert(b.end(), a.begin(), a.end());
         return b;
       }},
      {"continuation without a start", "framing: ",
       [](Link& l) {
         Bytes rec{5, 0, 1, 2, 3};
         return l.seal_record(rec);
       }},
      {"record of one byte", "framing: ",
       [](Link& l) {
         Bytes rec{1};
         return l.seal_record(rec);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hostile_link = handshaken(n);
    ASSERT_TRUE(hostile_link);
    Link& link = *hostile_link;
    ASSERT_TRUE(link.send_raw(c.bytes(link)));
    ::shutdown(link.fd(), SHUT_WR);
    expect_closed_with(n, link, sink, c.why, Told::Maybe);
  }
  base.expect_recovered(n);
}

TEST(HostileNode, HelloFloodGivesOnePairingRequest) {
  orbilune_log::CaptureSink sink;
  RunningNode n;
  ASSERT_TRUE(n.node);
  const Baseline base;
  {
    auto hostile_link = handshaken(n);
    ASSERT_TRUE(hostile_link);
    Link& link = *hostile_link;
    const auto one = link.seal_message(0, orbilune_proto::encode(orbilune_proto::ControlMsg(phone_hello())));
    Bytes burst;
    for (int i = 0; i < 5000; ++i) {
      auto b = link.seal_message(0, orbilune_proto::encode(orbilune_proto::ControlMsg(phone_hello())));
      burst.insert(burst.end(), b.begin(), b.end());
    }
    ASSERT_TRUE(link.send_raw(one));
    ASSERT_TRUE(link.send_raw(burst));
    ASSERT_TRUE(n.events->take<types::PairRequest>());
    expect_busy_answer(n.port);
    // Still one session waiting for the user: a later Hello changes nothing.
    EXPECT_FALSE(n.events->take<types::PairRequest>(1s));
    n.node->send_cmd(SessCmd(SessCmd::Confirm{false, false}));
    auto ended = n.events->take<types::Ended>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, "declined");
    EXPECT_TRUE(wait_closed(link.fd(), Clock::now() + 10s));
  }
  base.expect_recovered(n);
}

// A trusted phone's IK ends a pairing request that nobody accepted: its peer
// hears the busy error and the application only the phone's Live.
TEST(HostileNode, TrustedPhoneEndsAnUnansweredRequest) {
  RunningNode n;
  ASSERT_TRUE(n.node);
  const auto phone = hs::generate_keypair();
  {
    auto h = initiate_xx(n.port, phone);
    ASSERT_TRUE(h);
    Link link(std::move(*h));
    link.send_control(phone_hello("Trusted"));
    ASSERT_TRUE(n.events->take<types::PairRequest>());
    EXPECT_TRUE(n.node->send_cmd(SessCmd(SessCmd::Confirm{true, true})));
    link.send_control(orbilune_proto::Confirm{true});
    ASSERT_TRUE(n.events->take<types::Live>());
    link.send_control(orbilune_proto::Stop{"user"});
    ASSERT_TRUE(n.events->take<types::Ended>());
  }
  ASSERT_TRUE(n.node->wait_slot_free(10s));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // A stranger at an address of its own each time: one address gets only
    // a few requests in a row.
    const std::string addr = "127.0.0." + std::to_string(10 + round);
    auto stranger = handshaken(n, addr.c_str());
    ASSERT_TRUE(stranger);
    stranger->send_control(phone_hello("Stranger"));
    ASSERT_TRUE(n.events->take<types::PairRequest>());
    const auto from = Clock::now();
    auto ik = initiate_ik(n.port, phone, n.key());
    ASSERT_TRUE(ik) << "the trusted phone was turned away";
    Link back(std::move(*ik));
    back.send_control(phone_hello("Trusted"));
    auto live = n.events->take<types::Live>();
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->trusted);
    auto told = stranger->read_control(Clock::now() + 10s);
    while (told && std::holds_alternative<orbilune_proto::Hello>(*told)) told = stranger->read_control(Clock::now() + 10s);
    ASSERT_TRUE(told && std::holds_alternative<orbilune_proto::Error>(*told));
    EXPECT_EQ(std::get<orbilune_proto::Error>(*told).code, "E-BUSY");
    EXPECT_TRUE(wait_closed(stranger->fd(), Clock::now() + 10s));
    EXPECT_EQ(n.events->count_since<types::Ended>(from), 0u);
    back.send_control(orbilune_proto::Stop{"user"});
    ASSERT_TRUE(n.events->take<types::Ended>());
    ASSERT_TRUE(n.node->wait_slot_free(10s));
  }
}

// Undecodable control messages before and during pairing, and undecodable
// input batches once live: each is logged and dropped, the session goes on.
TEST(HostileNode, UndecodableControlAndInputAreDropped) {
  orbilune_log::CaptureSink sink;
  RunningNode n;
  ASSERT_TRUE(n.node);
  const Baseline base;
  constexpr int kBad = 300;
  const std::vector<Bytes> bad_control = {
      {},                    // empty
      {0xFF},                // a break outside an indefinite item
      {0xA1, 0x61},          // a map cut inside its first key
      {0x1B, 0, 0, 0},       // an integer cut short
      {0x9F, 0x01},          // an indefinite array never closed
      {0x1C},                // a reserved additional-information value
  };
  {
    auto hostile_link = handshaken(n);
    ASSERT_TRUE(hostile_link);
    Link& link = *hostile_link;
    for (int i = 0; i < kBad; ++i) ASSERT_TRUE(link.send_message(0, bad_control[i % bad_control.size()]));
    link.send_control(phone_hello());
    ASSERT_TRUE(n.events->take<types::PairRequest>());
    // The first at once; the rest are only counted while the period lasts.
    EXPECT_EQ(count_lines(sink, "bad control message: "), 1u);

    EXPECT_TRUE(n.node->send_cmd(SessCmd(SessCmd::Confirm{true, false})));
    link.send_control(orbilune_proto::Confirm{true});
    ASSERT_TRUE(n.events->take<types::Live>());

    const std::vector<Bytes> bad_input = {{}, {0xFF}, {0xA1, 0x66, 0x65}, {0x9F}, {0x19, 0x01}};
    const auto from = Clock::now();
    for (int i = 0; i < kBad; ++i) {
      ASSERT_TRUE(link.send_message(orbilune_proto::kChannelInput, bad_input[i % bad_input.size()]));
      if (i % 30 == 0) {
        auto v = orbilune_proto::video_message(static_cast<uint64_t>(i), false, random_bytes(1000));
        ASSERT_TRUE(link.send_message(orbilune_proto::kChannelVideo, v));
      }
    }
    EXPECT_TRUE(node_test::eventually([&] { return n.events->video_times_since(from).size() == kBad / 30; }));
    // The session is still live: it answers a Ping.
    ASSERT_TRUE(link.send_control(orbilune_proto::Ping{42}));
    bool pong = false;
    for (auto deadline = Clock::now() + 10s; !pong && Clock::now() < deadline;) {
      auto m = link.read_message(deadline);
      if (!m) break;
      auto msg = orbilune_proto::decode_control_msg(m->data);
      if (m->channel == 0 && msg && std::holds_alternative<orbilune_proto::Pong>(*msg))
        pong = std::get<orbilune_proto::Pong>(*msg).t == 42;
    }
    EXPECT_TRUE(pong);
    EXPECT_EQ(n.events->count_since<types::Ended>(from), 0u);
    link.send_control(orbilune_proto::Stop{"done"});
    EXPECT_TRUE(n.events->take<types::Ended>());
    // The session's end writes what was only counted: every one is accounted for.
    EXPECT_EQ(warned(sink, "bad control message: "), static_cast<std::size_t>(kBad));
    EXPECT_EQ(warned(sink, "bad input batch: "), static_cast<std::size_t>(kBad));
    EXPECT_LE(count_lines(sink, "bad input batch: "), 4u);
  }
  base.expect_recovered(n, /*pair_again=*/false);
}

// A peer that floods Pings and never reads the Pongs (nor anything else).
TEST(HostileNode, PeerThatNeverReads) {
  orbilune_log::CaptureSink sink;
  NodeConfig c = hostile_config();
  c.pair_timeout = 4s;
  RunningNode n(c);
  ASSERT_TRUE(n.node);
  const Baseline base;
  {
    auto hostile_link = handshaken(n);
    ASSERT_TRUE(hostile_link);
    Link& link = *hostile_link;
    int small = 4096;
    ::setsockopt(link.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    link.send_control(phone_hello());
    ASSERT_TRUE(n.events->take<types::PairRequest>());
    // The application has data for it too.
    for (int i = 0; i < 20; ++i) n.node->send_raw(orbilune_proto::kChannelInput, Bytes(60000, 0x11));
    // Fresh records each time: the node rejects a replayed one.
    const auto ping_burst = [&] {
      Bytes burst;
      for (int i = 0; i < 2000; ++i) {
        auto b = link.seal_message(0, orbilune_proto::encode(orbilune_proto::ControlMsg(orbilune_proto::Ping{7})));
        burst.insert(burst.end(), b.begin(), b.end());
      }
      return burst;
    };
    // Pings for as long as the node takes them, until the code expires.
    const auto until = Clock::now() + 8s;
    ::fcntl(link.fd(), F_SETFL, ::fcntl(link.fd(), F_GETFL) | O_NONBLOCK);
    Bytes burst = ping_burst();
    std::size_t off = 0;
    while (Clock::now() < until) {
      const ssize_t w = ::send(link.fd(), burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
      if (w > 0) {
        off += static_cast<std::size_t>(w);
        if (off == burst.size()) {
          burst = ping_burst();
          off = 0;
        }
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EINTR) break;  // the node hung up
      pollfd p{link.fd(), POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
    auto err = n.events->take<types::Error>(10s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, "E-SAS-TIMEOUT");
    EXPECT_TRUE(wait_closed(link.fd(), Clock::now() + 10s));
  }
  base.expect_recovered(n);
}

}  // namespace

namespace {

// A live peer that floods Pings and never reads: no timer ends a live session
// whose peer keeps talking, so only the node's own bounds hold its memory. The
// small receive buffer is set before connecting so that the window the peer
// offers is honest from the start.
TEST(HostileNode, LivePeerThatNeverReads) {
  RunningNode n(patient_config());
  ASSERT_TRUE(n.node);
  const Baseline base;
  {
    std::optional<Link> hostile_link;
    const auto deadline = Clock::now() + 15s;
    while (!hostile_link && Clock::now() < deadline) {
      if (auto h = initiate_xx(n.port, hs::generate_keypair(), std::nullopt, 20s, 4096)) hostile_link.emplace(std::move(*h));
    }
    ASSERT_TRUE(hostile_link);
    Link& link = *hostile_link;
    link.send_control(phone_hello());
    ASSERT_TRUE(n.events->take<types::PairRequest>());
    EXPECT_TRUE(n.node->send_cmd(SessCmd(SessCmd::Confirm{true, false})));
    link.send_control(orbilune_proto::Confirm{true});
    ASSERT_TRUE(n.events->take<types::Live>());
    const auto live_since = Clock::now();

    const auto ping_burst = [&] {
      Bytes burst;
      for (int i = 0; i < 2000; ++i) {
        auto b = link.seal_message(0, orbilune_proto::encode(orbilune_proto::ControlMsg(orbilune_proto::Ping{7})));
        burst.insert(burst.end(), b.begin(), b.end());
      }
      return burst;
    };
    ::fcntl(link.fd(), F_SETFL, ::fcntl(link.fd(), F_GETFL) | O_NONBLOCK);
    std::size_t taken = 0;
    bool hung_up = false;
    Bytes burst = ping_burst();
    std::size_t off = 0;
    const auto until = Clock::now() + 8s;
    while (Clock::now() < until) {
      const ssize_t w = ::send(link.fd(), burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
      if (w > 0) {
        off += static_cast<std::size_t>(w);
        taken += static_cast<std::size_t>(w);
        if (off == burst.size()) {
          burst = ping_burst();
          off = 0;
        }
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        hung_up = true;
        break;
      }
      pollfd p{link.fd(), POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
    std::printf("live never-reading peer: %zu bytes of Pings taken, RSS %llu KiB\n", taken,
                static_cast<unsigned long long>(status_kib("VmRSS")));
    EXPECT_FALSE(hung_up) << "the node closed a live session whose peer kept talking";
    // Several times the Pings whose Pongs fill the node's send buffer and the peer's window.
    EXPECT_GT(taken, std::size_t{1} << 20);
    EXPECT_EQ(n.events->count_since<types::Reconnecting>(live_since), 0u);
    EXPECT_EQ(n.events->count_since<types::Ended>(live_since), 0u);
    expect_memory_bounded(base.memory);
  }
  // The peer is gone with its unread Pongs: the node tries to get it back. Its
  // patient heartbeat may be what notices, late on a loaded machine.
  EXPECT_TRUE(n.events->take<types::Reconnecting>(45s));
  n.node->stop("done");
  EXPECT_TRUE(n.events->take<types::Ended>(10s));
  base.expect_recovered(n, /*pair_again=*/false);
}

}  // namespace
