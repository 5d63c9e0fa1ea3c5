// The session protocol over a real loopback connection: our session on one
// side, a test peer speaking the same records on the other, and a fake node
// host that records events and trust-store calls.
#include <gtest/gtest.h>

#include "orbilune_base/log.hpp"
#include "orbilune_core/types.hpp"
#include "orbilune_proto/input.hpp"
#include "session_test_util.hpp"

using namespace session_test;
using namespace orbilune_core::session;
using orbilune_core::Receiver;
using orbilune_core::Sender;
using orbilune_core::unbounded_channel;
namespace proto = orbilune_proto;
namespace types = orbilune_core::types;

namespace {

// Checks the whole session protocol over a loopback connection, from the first Hello to each way a
// session can end. SessionRig runs the session on a strand served by two threads, while the test
// thread plays the phone through Peer and the application through the command channel. What the
// session does shows up in three places: messages read back by Peer, calls recorded by FakeHost
// under its mutex, and captured log lines. Parameters are set before start(); after it, sync(),
// wait_event() and wait_end() stand in for sleeping, so that a check for something absent has a
// definite moment.
constexpr const char* kTarget = "orbilune_core::session";

// Filled by the session's threads and read by the test's thread, so each list is guarded by one
// mutex and the getters return copies that can be examined without it.
class FakeHost final : public SessionHost {
 public:
  struct LiveCall {
    uint64_t claim;
    Key32 key;
    types::PeerInfo peer;
    bool ik;
    bool trust;
    std::optional<std::string> last_addr;
  };

  void emit(types::Event ev) override {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(ev));
    cv_.notify_all();
  }
  void set_peer_caps(std::vector<std::string> caps) override {
    std::lock_guard lk(mu_);
    caps_.push_back(std::move(caps));
  }
  void set_peer_ip(std::optional<asio::ip::address> ip) override {
    std::lock_guard lk(mu_);
    ips_.push_back(ip);
  }
  void forget_local(const std::string& peer_id) override {
    std::lock_guard lk(mu_);
    forgotten_.push_back(peer_id);
  }
  bool on_live(uint64_t claim, const Key32& key, const types::PeerInfo& peer, bool ik, bool trust,
               const std::optional<std::string>& last_addr) override {
    std::lock_guard lk(mu_);
    lives_.push_back(LiveCall{claim, key, peer, ik, trust, last_addr});
    return trusted_answer;
  }
  uint64_t wall_ms() override { return orbilune_core::now_ms(); }

  std::vector<types::Event> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<LiveCall> lives() const {
    std::lock_guard lk(mu_);
    return lives_;
  }
  std::vector<std::string> forgotten() const {
    std::lock_guard lk(mu_);
    return forgotten_;
  }
  std::vector<std::vector<std::string>> caps() const {
    std::lock_guard lk(mu_);
    return caps_;
  }
  std::vector<std::optional<asio::ip::address>> ips() const {
    std::lock_guard lk(mu_);
    return ips_;
  }

  // The first event of type T, waiting for it.
  template <class T>
  std::optional<T> wait_event(std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lk(mu_);
    std::optional<T> found;
    // The condition is tested before the first wait, so an event that is already recorded returns
    // at once. The search starts at the beginning each time and removes nothing: a second call for
    // the same type gives the same event again, not the next one.
    cv_.wait_for(lk, timeout, [&] {
      for (const auto& e : events_) {
        if (auto* p = std::get_if<T>(&e)) {
          found = *p;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  template <class T>
  int count() const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& e : events_) n += std::holds_alternative<T>(e) ? 1 : 0;
    return n;
  }

  // What on_live answers, and so what the Live event reports as trusted. It is read without a lock
  // held by the test, so set it before start().
  bool trusted_answer = false;

 private:
  // Mutable, like the condition variable, because the const getters have to lock it.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<types::Event> events_;
  std::vector<LiveCall> lives_;
  std::vector<std::string> forgotten_;
  std::vector<std::vector<std::string>> caps_;
  std::vector<std::optional<asio::ip::address>> ips_;
};

// Events compared by value (Control and Input by their message).
bool same(const types::Event& a, const types::Event& b) {
  // Equal indexes mean both hold the same type, which makes the std::get calls below valid.
  if (a.index() != b.index()) return false;
  if (auto* c = std::get_if<types::Control>(&a)) return c->msg == std::get<types::Control>(b).msg;
  if (auto* i = std::get_if<types::Input>(&a)) return i->batch == std::get<types::Input>(b).batch;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Both types have returned above, so this branch is not taken at run time. It exists
        // because visit compiles the lambda for each alternative, and these two are compared by
        // their message instead of as a whole.
        if constexpr (std::is_same_v<T, types::Control> || std::is_same_v<T, types::Input>) {
          return false;
        } else {
          return x == std::get<T>(b);
        }
      },
      a);
}

bool same(const std::vector<types::Event>& a, const std::vector<types::Event>& b) {
  // Order counts too: the same events in another sequence are not the same.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

proto::Hello phone_hello(uint32_t version = 1, std::optional<uint16_t> port = 5555) {
  return proto::Hello{version, "2.3.0", "android", "Pixel 8", "Pixel", {"a11y"}, port};
}

// One session run by two threads, as the node runs it.
struct SessionRig {
  // The order of the members matters: the sockets need ctx, peer needs lp and keys, and result
  // needs its promise. Whatever the session refers to lives here and therefore outlasts the
  // threads, which the destructor joins first.
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  Loopback lp{ctx};
  KeyPair keys;
  Peer peer{lp.peer, keys.peers()};
  FakeHost host;
  std::pair<Sender<SessCmd>, Receiver<SessCmd>> cmds = unbounded_channel<SessCmd>();
  SessionParams params;
  std::promise<std::optional<LostSession>> result_promise;
  std::future<std::optional<LostSession>> result = result_promise.get_future();
  std::vector<std::thread> threads;
  orbilune_log::CaptureSink logs;

  SessionRig() {
    params.timings.heartbeat = 1s;
    // Long enough that no test meets the pairing deadline by accident; those about expiry shorten
    // it before they start.
    params.timings.pair_timeout = 60s;
    params.timings.handshake_timeout = 10s;
    params.hello = proto::Hello{1, "0.1.0", "linux", "ThinkPad", "Desk", {"opus", "aac"}, 4242};
    params.peer_id = "abcdefghijkl";
    params.remote_static = random_key();
    params.sas = "123 456";
    // An arbitrary number that must come back unchanged in on_live.
    params.claim = 7;
    // The phone's own end of the connection, which is the address our side sees as remote.
    params.peer_addr = lp.peer.local_endpoint();
  }
  ~SessionRig() {
    work.reset();
    // stop() makes run() return even if the session is still waiting, so a test that gave up early
    // does not hang in join().
    ctx.stop();
    for (auto& t : threads) t.join();
  }

  void start() {
    // Two threads run the context, and the strand keeps the session's steps from overlapping.
    asio::any_io_executor strand = asio::make_strand(ctx);
    // Our socket is moved into the session, so start() works once for each rig.
    asio::co_spawn(strand,
                   run_session_with_host(strand, std::move(lp.ours), keys.ours(), params, host, nullptr, cmds.second),
                   [this](std::exception_ptr e, std::optional<LostSession> r) {
                     // An exception leaves through run() and the thread's function, which
                     // terminates the program, so it cannot pass for a normal end.
                     if (e) std::rethrow_exception(e);
                     result_promise.set_value(std::move(r));
                   });
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
    // Our Hello always comes first.
    auto hello = peer.read_control();
    ASSERT_TRUE(hello);
    ASSERT_TRUE(std::holds_alternative<proto::Hello>(*hello));
  }

  void command(SessCmd c) { ASSERT_TRUE(cmds.first.send(std::move(c))); }

  // The session has handled everything the peer sent before: it answers a
  // Ping only after the messages queued ahead of it.
  void sync(uint64_t t = 99) {
    // This covers just what the peer sent. Commands take another way in, so their effects need a
    // wait of their own, such as eventually().
    peer.send_control(proto::Ping{t});
    for (;;) {
      // Whatever arrives before the Pong is thrown away, so a test must read the replies it wants
      // to check before it calls sync().
      auto m = peer.read_control(5s, true);
      ASSERT_TRUE(m) << "no Pong";
      // The number has to match, so a Pong that answers some other Ping does not end the wait.
      if (auto* p = std::get_if<proto::Pong>(&*m); p && p->t == t) return;
    }
  }

  // Two layers: the outer optional is empty if the session still runs at the timeout, the inner
  // one if it ended with nothing to reconnect to. A future gives its value once, so do not call
  // this again after it has succeeded.
  std::optional<std::optional<LostSession>> wait_end(std::chrono::milliseconds timeout = 10s) {
    if (result.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

  void go_live_by_ik() {
    // Needs params.ik set before start(); otherwise the Hello leads to a PairRequest and the wait
    // for Live fails.
    peer.send_control(phone_hello());
    ASSERT_TRUE(host.wait_event<types::Live>());
  }

  std::vector<std::string> texts() const { return logs.texts(kTarget); }
  int log_count(const std::string& text) const {
    int n = 0;
    for (const auto& t : texts()) n += t == text ? 1 : 0;
    return n;
  }
};

}  // namespace

class SessionProtocol : public ::testing::Test {
 protected:
  void SetUp() override { orbilune_log::init("info", orbilune_log::Style::never); }
};

TEST_F(SessionProtocol, SendsHelloThenPingsFromTheStart) {
  SessionRig rig;
  rig.params.timings.heartbeat = 200ms;
  asio::any_io_executor strand = asio::make_strand(rig.ctx);
  // Started by hand and not through start(), which reads the Hello itself, so that the test can
  // examine every message from the very first.
  asio::co_spawn(strand,
                 run_session_with_host(strand, std::move(rig.lp.ours), rig.keys.ours(), rig.params, rig.host, nullptr,
                                       rig.cmds.second),
                 [&](std::exception_ptr, std::optional<LostSession> r) { rig.result_promise.set_value(r); });
  rig.threads.emplace_back([&] { rig.ctx.run(); });

  auto hello = rig.peer.read_control(5s, true);
  ASSERT_TRUE(hello);
  auto* h = std::get_if<proto::Hello>(&*hello);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, rig.params.hello);
  // The first Ping comes before the peer has said anything.
  const auto t0 = Clock::now();
  auto ping = rig.peer.read_control(5s, true);
  ASSERT_TRUE(ping);
  auto* p = std::get_if<proto::Ping>(&*ping);
  ASSERT_TRUE(p);
  // The Ping carries the sender's wall clock in milliseconds; five seconds of slack absorb a slow
  // machine.
  EXPECT_NEAR(static_cast<double>(p->t), static_cast<double>(orbilune_core::now_ms()), 5000.0);
  // Answering keeps the silent-peer rule from ending the session.
  rig.peer.send_control(proto::Pong{p->t});
  int pings = 1;
  while (Clock::now() - t0 < 1000ms) {
    auto m = rig.peer.read_control(1500ms, true);
    ASSERT_TRUE(m);
    if (auto* q = std::get_if<proto::Ping>(&*m)) {
      ++pings;
      rig.peer.send_control(proto::Pong{q->t});
    }
  }
  // On time there would be about six: the one already read and roughly five more within a second.
  // The bounds leave room for late timers but still catch a missing or a doubled heartbeat.
  EXPECT_GE(pings, 4);  // one at once, then one per 200 ms
  EXPECT_LE(pings, 8);
  rig.command(SessCmd::Stop{"user"});
  ASSERT_TRUE(rig.wait_end());
}

TEST_F(SessionProtocol, VersionMismatchIsReportedToBothSides) {
  SessionRig rig;
  rig.start();
  rig.peer.send_control(phone_hello(2));
  auto err = rig.peer.read_control();
  ASSERT_TRUE(err);
  auto* e = std::get_if<proto::Error>(&*err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "E-VERSION");
  EXPECT_EQ(e->detail, std::optional<std::string>("peer protocol v2, this app v1"));
  EXPECT_TRUE(rig.peer.wait_eof());
  auto r = rig.wait_end();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Just the error: no PairRequest before it and no Ended after it.
  EXPECT_TRUE(same(rig.host.events(), std::vector<types::Event>{types::Error{"E-VERSION", "peer protocol v2, this app v1"}}));
  // Caps and address are taken before the check.
  EXPECT_EQ(rig.host.caps(), (std::vector<std::vector<std::string>>{{"a11y"}}));
  ASSERT_EQ(rig.host.ips().size(), 1u);
  EXPECT_EQ(rig.host.ips()[0], std::optional(asio::ip::make_address("127.0.0.1")));
}

TEST_F(SessionProtocol, NoHelloBeforeTheDeadline) {
  SessionRig rig;
  rig.params.timings.handshake_timeout = 300ms;
  // Taken before start(), so the time measured includes the whole deadline and the lower bound
  // holds on a slow machine as well.
  const auto t0 = Clock::now();
  rig.start();
  auto r = rig.wait_end();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_GE(Clock::now() - t0, 300ms);
  EXPECT_TRUE(same(rig.host.events(), std::vector<types::Event>{types::Error{"E-HANDSHAKE", "no Hello from peer"}}));
}

// Both confirmations, in either order, are needed before the session goes live.
TEST_F(SessionProtocol, PairingGoesLiveOnlyAfterBothConfirm) {
  for (bool local_first : {true, false}) {
    SCOPED_TRACE(local_first ? "local accept first" : "peer confirm first");
    SessionRig rig;
    // Set before the threads exist, as the session reads it without knowing of the test.
    rig.host.trusted_answer = true;
    rig.start();
    const uint64_t before = orbilune_core::now_ms();
    rig.peer.send_control(phone_hello());
    auto req = rig.host.wait_event<types::PairRequest>();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->peer_name, "Pixel");
    EXPECT_EQ(req->peer_model, "Pixel 8");
    EXPECT_EQ(req->peer_os, "android");
    EXPECT_EQ(req->sas, "123 456");
    EXPECT_TRUE(req->incoming);
    // The expiry is the moment the Hello was handled plus 60000 ms. That moment lies between the
    // two clock readings, so no tolerance is needed.
    EXPECT_GE(req->expires_at_ms, before + 60000);
    EXPECT_LE(req->expires_at_ms, orbilune_core::now_ms() + 60000);

    if (local_first) {
      rig.command(SessCmd::Confirm{true, true});
      auto c = rig.peer.read_control();
      ASSERT_TRUE(c);
      EXPECT_EQ(std::get<proto::Confirm>(*c).accepted, true);
      // Once the Pong is back, the session had its chance to go live after the local accept alone,
      // so a count of 0 proves something. The Confirm is read first because sync() would discard
      // it.
      rig.sync();
      EXPECT_EQ(rig.host.count<types::Live>(), 0);
      rig.peer.send_control(proto::Confirm{true});
    } else {
      rig.peer.send_control(proto::Confirm{true});
      // Makes sure the peer's Confirm has been handled before the local one is sent; otherwise the
      // two could arrive in either order and the case would not test what it names.
      rig.sync();
      EXPECT_EQ(rig.host.count<types::Live>(), 0);
      rig.command(SessCmd::Confirm{true, true});
      auto c = rig.peer.read_control();
      ASSERT_TRUE(c);
      EXPECT_EQ(std::get<proto::Confirm>(*c).accepted, true);
    }
    auto live = rig.host.wait_event<types::Live>();
    ASSERT_TRUE(live);
    const types::PeerInfo peer{"abcdefghijkl", "Pixel", "Pixel 8", "android"};
    EXPECT_EQ(live->peer, peer);
    EXPECT_TRUE(live->trusted);
    auto lives = rig.host.lives();
    ASSERT_EQ(lives.size(), 1u);
    // One call in all, with the claim and key from the parameters, the names from the Hello and
    // the trust flag from the second field of the local Confirm.
    EXPECT_EQ(lives[0].claim, 7u);
    EXPECT_EQ(lives[0].key, rig.params.remote_static);
    EXPECT_EQ(lives[0].peer, peer);
    EXPECT_FALSE(lives[0].ik);
    EXPECT_TRUE(lives[0].trust);
    EXPECT_EQ(lives[0].last_addr, std::optional<std::string>("127.0.0.1:5555"));
    rig.command(SessCmd::Stop{"user"});
    ASSERT_TRUE(rig.wait_end());
    EXPECT_EQ(rig.host.count<types::PairRequest>(), 1);
  }
}

TEST_F(SessionProtocol, PairingEndings) {
  struct Case {
    const char* name;
    std::chrono::milliseconds pair_timeout;
    std::function<void(SessionRig&)> act;
    std::optional<proto::ControlMsg> peer_gets;
    types::Event ending;
  };
  // Who ends the pairing decides what is sent: an ending on our side tells the peer, one that came
  // from the peer gets no reply. A Stop with "timeout" is reported as the expired code here, while
  // in a live session the same message gives a plain Ended.
  const std::vector<Case> cases = {
      {"local decline", 60s, [](SessionRig& r) { r.command(SessCmd::Confirm{false, false}); },
       proto::ControlMsg(proto::Confirm{false}), types::Ended{"declined"}},
      {"peer declines", 60s, [](SessionRig& r) { r.peer.send_control(proto::Confirm{false}); }, std::nullopt,
       types::Ended{"peer_declined"}},
      {"code expires", 300ms, [](SessionRig&) {}, proto::ControlMsg(proto::Stop{"timeout"}),
       types::Error{"E-SAS-TIMEOUT", "the code expired"}},
      {"peer's code expired", 60s, [](SessionRig& r) { r.peer.send_control(proto::Stop{"timeout"}); }, std::nullopt,
       types::Error{"E-SAS-TIMEOUT", "the code expired"}},
      {"peer stops", 60s, [](SessionRig& r) { r.peer.send_control(proto::Stop{"user"}); }, std::nullopt,
       types::Ended{"user"}},
      {"application stops", 60s, [](SessionRig& r) { r.command(SessCmd::Stop{"quit"}); },
       proto::ControlMsg(proto::Stop{"quit"}), types::Ended{"quit"}},
      {"connection breaks", 60s, [](SessionRig& r) { ::shutdown(r.peer.fd(), SHUT_WR); }, std::nullopt,
       types::Ended{"connection_lost"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    rig.params.timings.pair_timeout = c.pair_timeout;
    rig.start();
    rig.peer.send_control(phone_hello());
    ASSERT_TRUE(rig.host.wait_event<types::PairRequest>());
    c.act(rig);
    if (c.peer_gets) {
      auto m = rig.peer.read_control();
      ASSERT_TRUE(m);
      EXPECT_EQ(*m, *c.peer_gets);
    }
    auto r = rig.wait_end();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);  // no LostSession before live
    EXPECT_TRUE(rig.peer.wait_eof());
    auto evs = rig.host.events();
    // Exactly one ending follows the request, so the application is not told twice.
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<types::PairRequest>(evs[0]));
    EXPECT_TRUE(same(evs[1], c.ending));
    EXPECT_TRUE(rig.host.lives().empty());
  }
}

TEST_F(SessionProtocol, TrustedReconnectionGoesLiveWithoutPairing) {
  SessionRig rig;
  rig.params.ik = true;
  // A reconnection by IK has no code for people to compare, and none is needed, since no
  // PairRequest is made.
  rig.params.sas.reset();
  rig.start();
  rig.go_live_by_ik();
  auto evs = rig.host.events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<types::Live>(evs[0]));
  auto lives = rig.host.lives();
  ASSERT_EQ(lives.size(), 1u);
  EXPECT_TRUE(lives[0].ik);
  // trust is false because nobody was asked this time; the ik flag tells the host why the session
  // is live.
  EXPECT_FALSE(lives[0].trust);
  // A Confirm now belongs to no pairing.
  rig.command(SessCmd::Confirm{true, true});
  rig.sync();
  EXPECT_TRUE(eventually([&] { return rig.log_count("confirm() ignored: no pending pair request") == 1; }));
}

TEST_F(SessionProtocol, ConfirmOutsideOrTwiceInPairing) {
  SessionRig rig;
  rig.start();
  rig.command(SessCmd::Confirm{true, false});
  // Waiting for the log line fixes the order. Without it the command could be handled after the
  // Hello and count as the decision on the pairing.
  EXPECT_TRUE(eventually([&] { return rig.log_count("confirm() ignored: no pending pair request") == 1; }));
  rig.peer.send_control(phone_hello());
  ASSERT_TRUE(rig.host.wait_event<types::PairRequest>());
  rig.command(SessCmd::Confirm{true, false});
  rig.command(SessCmd::Confirm{false, false});  // a second decision is ignored
  auto c = rig.peer.read_control();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, proto::ControlMsg(proto::Confirm{true}));
  rig.sync();
  // Still 1: the late decision falls inside the pairing, so it is passed over without this
  // message. Had it been obeyed, the session would have ended as declined, and no Live would
  // follow.
  EXPECT_EQ(rig.log_count("confirm() ignored: no pending pair request"), 1);
  rig.peer.send_control(proto::Confirm{true});
  auto live = rig.host.wait_event<types::Live>();
  ASSERT_TRUE(live);
  ASSERT_EQ(rig.host.lives().size(), 1u);
  // The second field of the accepted Confirm was false, so the phone is let in for this session
  // without being trusted.
  EXPECT_FALSE(rig.host.lives()[0].trust);
  EXPECT_EQ(rig.host.count<types::Ended>(), 0);
}

TEST_F(SessionProtocol, MediaAndInputOnlyOnceLive) {
  SessionRig rig;
  rig.params.ik = true;
  rig.start();
  const std::vector<uint8_t> au = {0, 0, 0, 1, 0x65, 0x88};
  const proto::InputBatch batch{{proto::InputEvent(proto::Global{"home"})}};
  // Before the peer's Hello: media and input are dropped, other control passes.
  rig.peer.send_message(1, proto::video_message(1, true, au));
  rig.peer.send_message(2, proto::audio_message(1, au));
  rig.peer.send_message(3, proto::encode(batch));
  const proto::DeviceInfo info{1080, 2400, 2.75f, 0, std::nullopt, "Pixel 8", "Google"};
  rig.peer.send_control(info);
  // The Pong shows that all four messages were handled, so the absent media events were dropped
  // and are not just late.
  rig.sync();
  auto evs = rig.host.events();
  ASSERT_EQ(evs.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<types::Control>(evs[0]));
  EXPECT_EQ(std::get<types::Control>(evs[0]).msg, proto::ControlMsg(info));

  rig.go_live_by_ik();
  rig.peer.send_message(1, proto::video_message(33333, false, au));
  // Eight timestamp bytes with the value 9, then the key byte: nine bytes are the shortest video
  // message accepted. Any unit behind them may be empty.
  rig.peer.send_message(1, std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 9, 2});  // key byte 2, empty unit
  rig.peer.send_message(1, std::vector<uint8_t>(8, 0));                        // too short
  rig.peer.send_message(2, proto::audio_message(0xFFFFFFFFFFull, au));
  // An audio header is the timestamp alone, so eight bytes are a valid empty packet and seven are
  // too few.
  rig.peer.send_message(2, std::vector<uint8_t>(8, 0));  // empty packet
  rig.peer.send_message(2, std::vector<uint8_t>(7, 0));  // too short
  rig.peer.send_message(3, proto::encode(batch));
  rig.peer.send_message(3, std::vector<uint8_t>{0xFF});
  rig.peer.send_message(0, std::vector<uint8_t>{0xA1});
  rig.peer.send_message(7, std::vector<uint8_t>{1, 2, 3});
  rig.sync();

  evs = rig.host.events();
  // The DeviceInfo and Live come first, then five from the ten messages above. The two short ones,
  // the two that do not decode and the one on channel 7 give no event.
  ASSERT_EQ(evs.size(), 7u);
  EXPECT_TRUE(same(evs[2], types::Event(types::Video{33333, false, au})));
  EXPECT_TRUE(same(evs[3], types::Event(types::Video{9, true, {}})));
  EXPECT_TRUE(same(evs[4], types::Event(types::Audio{0xFFFFFFFFFFull, au})));
  EXPECT_TRUE(same(evs[5], types::Event(types::Audio{0, {}})));
  ASSERT_TRUE(std::holds_alternative<types::Input>(evs[6]));
  EXPECT_EQ(std::get<types::Input>(evs[6]).batch, batch);
  int bad_input = 0;
  int bad_control = 0;
  // Compared by prefix, since the decoder's own text follows the colon.
  for (const auto& t : rig.texts()) {
    bad_input += t.rfind("bad input batch: ", 0) == 0 ? 1 : 0;
    bad_control += t.rfind("bad control message: ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(bad_input, 1);
  EXPECT_EQ(bad_control, 1);
  EXPECT_EQ(rig.host.count<types::Ended>(), 0);  // decode errors end nothing
}

TEST_F(SessionProtocol, HeartbeatMessagesAndRoundTripTimes) {
  SessionRig rig;
  rig.start();
  rig.peer.send_control(proto::Pong{orbilune_core::now_ms()});  // before live: no Rtt
  rig.peer.send_control(proto::Ping{123456789012ull});
  // The session's own Pings may come in between, so read on until the Pong.
  for (;;) {
    auto m = rig.peer.read_control(5s, true);
    ASSERT_TRUE(m);
    if (auto* p = std::get_if<proto::Pong>(&*m)) {
      EXPECT_EQ(p->t, 123456789012ull);
      break;
    }
  }
  rig.peer.send_control(phone_hello());
  ASSERT_TRUE(rig.host.wait_event<types::PairRequest>());
  rig.command(SessCmd::Confirm{true, false});
  rig.peer.send_control(proto::Confirm{true});
  ASSERT_TRUE(rig.host.wait_event<types::Live>());
  // The early Pong was handled before the Hello behind it, so by now an Rtt from it would have
  // been recorded.
  EXPECT_EQ(rig.host.count<types::Rtt>(), 0);
  // The time is our clock now minus the number in the Pong, held within 32 bits: 40 ms ago gives
  // at least 40, five seconds ahead gives 0 instead of wrapping, and 0 gives the maximum,
  // 4294967295.
  rig.peer.send_control(proto::Pong{orbilune_core::now_ms() - 40});
  rig.peer.send_control(proto::Pong{orbilune_core::now_ms() + 5000});  // ahead of our clock
  rig.peer.send_control(proto::Pong{0});                               // more than 2^32 ms ago
  rig.sync();
  std::vector<uint32_t> rtts;
  for (const auto& e : rig.host.events()) {
    if (auto* r = std::get_if<types::Rtt>(&e)) rtts.push_back(r->ms);
  }
  ASSERT_EQ(rtts.size(), 3u);
  EXPECT_GE(rtts[0], 40u);
  EXPECT_LT(rtts[0], 5000u);
  EXPECT_EQ(rtts[1], 0u);
  EXPECT_EQ(rtts[2], 4294967295u);
}

TEST_F(SessionProtocol, PeerForgetKeepsTheSessionUp) {
  SessionRig rig;
  rig.params.ik = true;
  rig.start();
  rig.go_live_by_ik();
  rig.peer.send_control(proto::Forget{});
  rig.sync();
  // The session names the peer by the id from its parameters, as the Forget message itself carries
  // none.
  EXPECT_EQ(rig.host.forgotten(), (std::vector<std::string>{"abcdefghijkl"}));
  auto ctl = rig.host.wait_event<types::Control>();
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ctl->msg, proto::ControlMsg(proto::Forget{}));
  // A wait of zero just asks whether the result is there: it is not, so the session is still
  // running after the Forget.
  EXPECT_EQ(rig.result.wait_for(0s), std::future_status::timeout);
  rig.peer.send_control(proto::Stop{"user"});
  auto r = rig.wait_end();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(same(rig.host.events().back(), types::Event(types::Ended{"user"})));
}

TEST_F(SessionProtocol, CommandsEndTheSession) {
  struct Case {
    const char* name;
    std::function<void(SessionRig&)> act;
    std::vector<proto::ControlMsg> peer_gets;
    std::string reason;
  };
  // Forgetting sends two messages, and the order is checked: Forget first, then the Stop that ends
  // the session. Replacing the sender destroys the one the channel had, which ends the session as
  // "shutdown" without a word to the peer.
  const std::vector<Case> cases = {
      {"forget", [](SessionRig& r) { r.command(SessCmd::Forget{}); },
       {proto::ControlMsg(proto::Forget{}), proto::ControlMsg(proto::Stop{"forgotten"})}, "forgotten"},
      {"stop", [](SessionRig& r) { r.command(SessCmd::Stop{"user"}); }, {proto::ControlMsg(proto::Stop{"user"})},
       "user"},
      {"command channel closed", [](SessionRig& r) { r.cmds.first = Sender<SessCmd>(); }, {}, "shutdown"},
      {"peer stops with timeout while live", [](SessionRig& r) { r.peer.send_control(proto::Stop{"timeout"}); }, {},
       "timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    rig.params.ik = true;
    rig.start();
    rig.go_live_by_ik();
    c.act(rig);
    for (const auto& want : c.peer_gets) {
      auto m = rig.peer.read_control();
      ASSERT_TRUE(m);
      EXPECT_EQ(*m, want);
    }
    EXPECT_TRUE(rig.peer.wait_eof());
    auto r = rig.wait_end();
    ASSERT_TRUE(r);
    // Each of these is an end on purpose, so even a live session returns no LostSession.
    EXPECT_FALSE(*r);
    auto evs = rig.host.events();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_TRUE(same(evs[1], types::Event(types::Ended{c.reason})));
  }
}

TEST_F(SessionProtocol, SilentLivePeerIsLostAfterTheMissedHeartbeats) {
  SessionRig rig;
  rig.params.ik = true;
  rig.params.timings.heartbeat = 100ms;
  // Three intervals of 100 ms make a silent peer lost after about 300 ms.
  rig.params.timings.heartbeat_misses = 3;
  rig.start();
  rig.go_live_by_ik();
  const auto t0 = Clock::now();
  auto r = rig.wait_end();
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(r);
  // The inner optional is filled this time: a live session that broke hands back the peer, its key
  // and its last address, which is what a new connection needs.
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->peer, (types::PeerInfo{"abcdefghijkl", "Pixel", "Pixel 8", "android"}));
  EXPECT_EQ((*r)->remote_static, rig.params.remote_static);
  EXPECT_EQ((*r)->last_addr, std::optional<std::string>("127.0.0.1:5555"));
  // Below 300 ms, because the silence began with the Hello, a little before t0 was read.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(rig.log_count("heartbeat lost"), 1);
  EXPECT_EQ(rig.host.count<types::Ended>(), 0);  // a lost live session emits nothing
  // The command receiver is left usable for a reconnecting dialer.
  rig.cmds.first.send(SessCmd::Stop{"user"});
  EXPECT_TRUE(rig.cmds.second.try_recv());
}

TEST_F(SessionProtocol, SilentPeerBeforeLiveEndsTheSession) {
  SessionRig rig;
  rig.params.timings.heartbeat = 100ms;
  rig.start();
  rig.peer.send_control(phone_hello());
  ASSERT_TRUE(rig.host.wait_event<types::PairRequest>());
  auto r = rig.wait_end();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // The same silence as in the test above, but before the session was live it ends for good: an
  // Ended event and no LostSession.
  EXPECT_TRUE(same(rig.host.events().back(), types::Event(types::Ended{"connection_lost"})));
  EXPECT_EQ(rig.log_count("heartbeat lost"), 1);
}

TEST_F(SessionProtocol, BrokenLiveConnectionIsLost) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> act;
    std::string log_prefix;
  };
  const std::vector<Case> cases = {
      {"peer closes", [](Peer& p) { ::shutdown(p.fd(), SHUT_WR); }, "connection closed: read: "},
      {"bit flipped",
       [](Peer& p) {
         auto rec = p.seal(std::vector<uint8_t>{0, 3, 0xF6});
         // One changed bit makes the record fail authentication. The payload itself is harmless,
         // so it is the damage that breaks the connection and not the content.
         rec[3] ^= 1;
         p.write_raw(rec);
       },
       "connection closed: decrypt: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    rig.params.ik = true;
    rig.start();
    rig.go_live_by_ik();
    c.act(rig.peer);
    auto r = rig.wait_end();
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    // As with lost heartbeats, no Ended is emitted; the LostSession returned takes its place.
    EXPECT_EQ(rig.host.events().size(), 1u);  // only Live
    int n = 0;
    for (const auto& t : rig.texts()) n += t.rfind(c.log_prefix, 0) == 0 ? 1 : 0;
    EXPECT_EQ(n, 1);
  }
}

TEST_F(SessionProtocol, SecondHelloIsIgnored) {
  SessionRig rig;
  rig.start();
  rig.peer.send_control(phone_hello());
  // Version 2 would give E-VERSION if this Hello were looked at, so the absence of an Error proves
  // that it was skipped. Its caps are not stored either.
  rig.peer.send_control(phone_hello(2));
  rig.sync();
  EXPECT_EQ(rig.host.count<types::PairRequest>(), 1);
  EXPECT_EQ(rig.host.count<types::Error>(), 0);
  EXPECT_EQ(rig.host.caps().size(), 1u);
}

TEST_F(SessionProtocol, LastAddressRules) {
  struct Case {
    const char* name;
    bool initiator;
    std::optional<std::string> dial_addr;
    std::optional<uint16_t> hello_port;
    std::optional<std::string> want;
  };
  // An accepted connection shows the peer's address but a port that is of no use for dialling, so
  // the Hello has to supply it; without one there is no address at all. An address that we dialled
  // is known to work and wins over the port in the Hello.
  const std::vector<Case> cases = {
      {"accepted, Hello with port", false, std::nullopt, 5555, "127.0.0.1:5555"},
      {"accepted, Hello without port", false, std::nullopt, std::nullopt, std::nullopt},
      {"dialled keeps the dialled address", true, "192.168.1.20:7000", 5555, "192.168.1.20:7000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    rig.params.ik = true;
    rig.params.initiator = c.initiator;
    rig.params.dial_addr = c.dial_addr;
    rig.start();
    rig.peer.send_control(phone_hello(1, c.hello_port));
    ASSERT_TRUE(rig.host.wait_event<types::Live>());
    ASSERT_EQ(rig.host.lives().size(), 1u);
    EXPECT_EQ(rig.host.lives()[0].last_addr, c.want);
  }
  // IPv6 needs the brackets, or the colon before the port could not be told from those in the
  // address.
  EXPECT_EQ(format_addr(asio::ip::make_address("fe80::1"), 9), "[fe80::1]:9");
  EXPECT_EQ(format_addr(asio::ip::make_address("10.1.2.3"), 65535), "10.1.2.3:65535");
}

TEST_F(SessionProtocol, DialledPairingRequestIsNotIncoming) {
  SessionRig rig;
  rig.params.initiator = true;
  rig.params.dial_addr = "10.0.0.9:4000";
  rig.params.sas.reset();
  rig.start();
  rig.peer.send_control(phone_hello());
  auto req = rig.host.wait_event<types::PairRequest>();
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->incoming);
  // Without a code in the parameters the request carries an empty string, so the field is present
  // in either case.
  EXPECT_EQ(req->sas, "");
}
