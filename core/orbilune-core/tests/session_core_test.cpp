// The session state machine driven directly: what a peer's messages reach in
// each phase. Only the pairing itself may act before a device is accepted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbilune_core/session/protocol.hpp"
#include "orbilune_proto/framing.hpp"
#include "orbilune_proto/input.hpp"

namespace {

using namespace orbilune_core::session;
namespace proto = orbilune_proto;
namespace types = orbilune_core::types;
using Clock = std::chrono::steady_clock;

// Drives the session state machine by hand, without sockets or threads, and checks which peer
// messages become host events in which phase. A Rig holds a recording host, the core and a clock
// that stands still; each message or command runs as one turn, so its effects are in the host's
// lists when the call returns. reach() walks a fresh Rig to a Stage, and the tests then send
// control messages on channel 0 and video, audio and input on channels 1 to 3. With ik set the
// peer's Hello alone makes the session live; without it both sides must confirm.
class RecordingHost final : public SessionHost {
 public:
  void emit(types::Event ev) override { events.push_back(std::move(ev)); }
  void set_peer_caps(std::vector<std::string> c) override { caps = std::move(c); }
  void set_peer_ip(std::optional<asio::ip::address>) override {}
  void forget_local(const std::string& id) override { forgotten.push_back(id); }
  bool on_live(uint64_t, const orbilune_core::handshake::Key32&, const types::PeerInfo&, bool, bool,
               const std::optional<std::string>&) override {
    ++lives;
    return true;
  }
  uint64_t wall_ms() override { return 1'700'000'000'000ULL; }

  std::vector<types::Event> events;
  std::vector<std::string> forgotten;
  std::vector<std::string> caps;
  int lives = 0;
};

// The states where just one side has confirmed are stages of their own, because phase() reports
// Pairing for all three pairing stages and could not tell them apart.
enum class Stage { AwaitHello, Pairing, PairingAccepted, PairingPeerConfirmed, Live };

const char* name_of(Stage s) {
  switch (s) {
    case Stage::AwaitHello: return "before Hello";
    case Stage::Pairing: return "pairing";
    case Stage::PairingAccepted: return "pairing, accepted here";
    case Stage::PairingPeerConfirmed: return "pairing, confirmed by the peer";
    case Stage::Live: return "live";
  }
  return "?";
}

struct Rig {
  RecordingHost host;
  std::vector<proto::ControlMsg> sent;
  // Read once and passed to each turn, so time does not advance for the core and no deadline falls
  // due during a test, however slow the machine is.
  Clock::time_point now = Clock::now();
  bool ik;
  // Declared last: its constructor takes host, now and a callback that fills sent, and members are
  // built in declaration order. It is also destroyed first, before the things it refers to.
  SessionCore core;

  explicit Rig(bool ik_)
      : ik(ik_), core(params(ik_), host, [this](const proto::ControlMsg& m) { sent.push_back(m); }, now) {
    core.start();
  }

  static SessionParams params(bool ik) {
    SessionParams p;
    p.hello = proto::Hello{1, "0.1.0", "linux", "ThinkPad", "Desk", {}, 4242};
    p.peer_id = "abcdefghijkl";
    p.sas = "123 456";
    p.ik = ik;
    p.peer_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 40000);
    p.claim = 1;
    return p;
  }

  // One turn of the loop, as run_session makes it.
  bool message(uint8_t channel, proto::MessageBytes bytes) {
    core.begin_turn();
    // True means that this message ended the session. The turn is then left without end_turn,
    // which runs just for a session that goes on.
    const bool ended = core.on_message(channel, std::move(bytes), now);
    if (!ended) core.end_turn(now);
    return ended;
  }
  bool control(const proto::ControlMsg& m) { return message(0, proto::encode(m)); }
  void command(SessCmd c) {
    core.begin_turn();
    ASSERT_FALSE(core.on_command(std::move(c)));
    core.end_turn(now);
  }

  // Expects a Rig that has had no Hello yet. Without ik, Live takes both branches below, the local
  // Confirm and then the peer's, while each half-accepted stage takes one of them.
  void reach(Stage stage) {
    if (stage == Stage::AwaitHello) return;
    ASSERT_FALSE(control(proto::Hello{1, "2.3.0", "android", "Pixel 8", "Pixel", {"a11y"}, 5555}));
    if (ik) return;  // live with the Hello
    if (stage == Stage::PairingAccepted || stage == Stage::Live) {
      command(SessCmd::Confirm{true, true});
    }
    if (stage == Stage::PairingPeerConfirmed || stage == Stage::Live) {
      ASSERT_FALSE(control(proto::Confirm{true}));
    }
  }

  int controls() const {
    int n = 0;
    for (const auto& e : host.events) n += std::holds_alternative<types::Control>(e) ? 1 : 0;
    return n;
  }
  int media() const {
    int n = 0;
    for (const auto& e : host.events) {
      n += std::holds_alternative<types::Video>(e) || std::holds_alternative<types::Audio>(e) ||
                   std::holds_alternative<types::Input>(e)
               ? 1
               : 0;
    }
    return n;
  }
};

// What a phone reports, and what the application would act on.
std::vector<proto::ControlMsg> reports() {
  // Ten messages of ten different types, none of them part of the pairing exchange. The tests
  // count on each one giving exactly one Control event once it is let through.
  return {
      proto::DeviceInfo{1080, 2400, 2.75f, 0, std::nullopt, std::string(1000, 'M'), "Evil"},
      proto::Stats{10, 60, 8000, 50},
      proto::Settings{"720p", 30, true, true, true, false},
      proto::RequestIdr{},
      proto::SecureWindow{true},
      proto::ControlState{"a11y", true},
      proto::Error{"E-VERSION", std::string("Update now at evil.example")},
      proto::ConsentPending{},
      proto::AudioConfig{"opus", 48000, 2},
      proto::Forget{},
  };
}

TEST(SessionGate, ReportsActOnlyOnceAcceptedOrKnownByIk) {
  struct Case {
    bool ik;
    Stage stage;
    bool passes;
  } cases[] = {
      {false, Stage::AwaitHello, false},
      {false, Stage::Pairing, false},
      {false, Stage::PairingAccepted, false},
      {false, Stage::PairingPeerConfirmed, false},
      {false, Stage::Live, true},
      {true, Stage::AwaitHello, true},  // the key was admitted to IK: trusted, or live earlier in this run
      {true, Stage::Live, true},
  };
  for (const auto& c : cases) {
    for (const auto& msg : reports()) {
      SCOPED_TRACE(std::string(c.ik ? "IK, " : "XX, ") + name_of(c.stage) + ": " + proto::to_log_string(msg));
      // A new Rig for each message, so that a Forget or an Error cannot influence the next report
      // and the event count can be exact.
      Rig rig(c.ik);
      rig.reach(c.stage);
      // Reaching a stage can leave events of its own, such as the PairRequest in pairing, so the
      // report's effect is measured from here: 1 stays 1 when it is dropped.
      const std::size_t before = rig.host.events.size();
      EXPECT_FALSE(rig.control(msg)) << "a report never ends the session";
      ASSERT_EQ(rig.host.events.size(), before + (c.passes ? 1 : 0));
      if (c.passes) {
        ASSERT_TRUE(std::holds_alternative<types::Control>(rig.host.events.back()));
        EXPECT_EQ(std::get<types::Control>(rig.host.events.back()).msg, msg);
      }
      const bool forget = std::holds_alternative<proto::Forget>(msg);
      // Forget does more than the other reports: once let through it also reaches forget_local,
      // still without ending the session. Before acceptance a stranger must not cause that call.
      EXPECT_EQ(rig.host.forgotten.size(), c.passes && forget ? 1u : 0u);
      // No report may move the session on. With ik a report sent before Hello is handed over, yet
      // the phase stays AwaitHello.
      EXPECT_EQ(rig.core.phase(), c.stage == Stage::Live || (c.ik && c.stage != Stage::AwaitHello)
                                      ? Phase::Live
                                      : (c.stage == Stage::AwaitHello ? Phase::AwaitHello : Phase::Pairing));
    }
  }
}

TEST(SessionGate, MediaAndInputOnlyWhenLive) {
  const std::vector<uint8_t> au = {0, 0, 0, 1, 0x65, 0x88};
  const proto::InputBatch batch{{proto::InputEvent(proto::Global{"home"})}};
  struct Case {
    bool ik;
    Stage stage;
    bool passes;
  } cases[] = {
      {false, Stage::AwaitHello, false}, {false, Stage::Pairing, false},  {false, Stage::PairingAccepted, false},
      {false, Stage::PairingPeerConfirmed, false}, {false, Stage::Live, true}, {true, Stage::AwaitHello, false},
      {true, Stage::Live, true},
  };
  // Media is held back longer than reports: with ik but before Hello a report passes, while these
  // three messages give 0 events. A live session gives 3, one for each channel.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ik ? "IK, " : "XX, ") + name_of(c.stage));
    Rig rig(c.ik);
    rig.reach(c.stage);
    rig.message(1, proto::video_message(1, true, au));
    rig.message(2, proto::audio_message(1, au));
    rig.message(3, proto::encode(batch));
    EXPECT_EQ(rig.media(), c.passes ? 3 : 0);
  }
}

// A media payload is handed on where it arrived, behind its header, so that
// the application can frame it without a copy.
TEST(SessionGate, MediaPayloadsStayBehindTheirHeaders) {
  Rig rig(true);
  rig.reach(Stage::Live);
  const std::vector<uint8_t> unit(70'000, 0x65);
  auto wire = proto::video_message(77, true, unit);
  // Byte 8 follows the eight timestamp bytes. The value 2 still has to read as a key frame, and
  // take() below has to hand back this very byte, not one rebuilt from a bool.
  wire[8] = 2;
  proto::MessageBytes video(wire);
  // Taken before the move into the session, to compare with the address of the payload that comes
  // out.
  const uint8_t* at = video.data();
  rig.message(1, std::move(video));
  rig.message(2, proto::audio_message(78, std::vector<uint8_t>{9, 9, 9}));
  ASSERT_EQ(rig.host.events.size(), 3u);  // Live first
  auto& v = std::get<types::Video>(rig.host.events[1]);
  EXPECT_EQ(v.pts_us, 77u);
  EXPECT_TRUE(v.key);
  EXPECT_EQ(v.data, proto::MessageBytes(unit));
  EXPECT_EQ(v.data.data(), at + proto::kVideoHeaderLen) << "not moved";
  // This consumes the payload, so it comes after the checks on v.data. Asking for the header's
  // length in front gives the whole message back as it was sent.
  EXPECT_EQ(std::move(v.data).take(proto::kVideoHeaderLen), wire);
  auto& a = std::get<types::Audio>(rig.host.events[2]);
  EXPECT_EQ(a.pts_us, 78u);
  EXPECT_EQ(a.data, (proto::MessageBytes{9, 9, 9}));
  EXPECT_EQ(a.data.skipped(), proto::kAudioHeaderLen);
}

// The pairing itself still works before anybody accepted the device, and the
// reports dropped on the way leave it intact.
TEST(SessionGate, PairingMessagesActBeforeAcceptance) {
  Rig rig(false);
  for (const auto& m : reports()) rig.control(m);  // before Hello
  ASSERT_FALSE(rig.control(proto::Ping{5}));
  EXPECT_EQ(rig.sent.back(), proto::ControlMsg(proto::Pong{5}));
  rig.reach(Stage::Pairing);
  // The one event is the PairRequest: the reports sent before Hello were dropped, not kept for
  // later.
  ASSERT_EQ(rig.host.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<types::PairRequest>(rig.host.events[0]));
  for (const auto& m : reports()) rig.control(m);
  EXPECT_EQ(rig.controls(), 0);
  // The peer confirms first here, the reverse of the order in reach(), and the session must still
  // go live exactly once.
  ASSERT_FALSE(rig.control(proto::Confirm{true}));
  rig.command(SessCmd::Confirm{true, true});
  EXPECT_EQ(rig.core.phase(), Phase::Live);
  EXPECT_EQ(rig.host.lives, 1);
  for (const auto& m : reports()) rig.control(m);
  EXPECT_EQ(rig.controls(), static_cast<int>(reports().size()));

  Rig stopped(false);
  stopped.reach(Stage::Pairing);
  for (const auto& m : reports()) stopped.control(m);
  // A Stop needs no acceptance: it ends the session during pairing, and its reason becomes the
  // reason of the Ended event.
  EXPECT_TRUE(stopped.control(proto::Stop{"user"}));
  ASSERT_EQ(stopped.host.events.size(), 2u);
  EXPECT_EQ(std::get<types::Ended>(stopped.host.events[1]).reason, "user");
}

// A stranger's caps arrive before anybody accepted it: only a bounded list is kept.
TEST(SessionGate, HelloCapsAreBoundedBeforeTheyAreStored) {
  std::vector<std::string> offered, kept;
  for (std::size_t i = 0; i < 2 * kMaxPeerCaps; ++i) {
    // Every third word, at 1, 4, 7 and so on, is one byte too long, except that 4 is then replaced
    // by one of exactly the limit. About two thirds of twice the limit remain, still more than the
    // list may hold, so both bounds take effect.
    std::string word = i % 3 == 1 ? std::string(kMaxCapBytes + 1, 'x') : "c" + std::to_string(i);
    if (i == 4) word = std::string(kMaxCapBytes, 'y');  // the longest kept
    offered.push_back(word);
    // The expected list keeps the offered order, and a word that is too long uses up no place:
    // after c0 comes c2.
    if (word.size() <= kMaxCapBytes && kept.size() < kMaxPeerCaps) kept.push_back(word);
  }
  Rig rig(false);
  ASSERT_FALSE(rig.control(proto::Hello{1, "2.3.0", "android", "Pixel 8", "Pixel", offered, 5555}));
  EXPECT_EQ(rig.host.caps, kept);
  EXPECT_EQ(rig.host.caps.size(), kMaxPeerCaps);
}

}  // namespace
