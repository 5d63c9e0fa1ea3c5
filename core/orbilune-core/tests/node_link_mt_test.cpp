// Two nodes over loopback: the dialling node plays the phone. Pairing by XX
// and code, IK reconnection, loss and reconnection on both sides, stops during
// dials, and the dialer's failure reports.
#include <gtest/gtest.h>
#include <poll.h>

#include <asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/connections.hpp"
#include "node_support.hpp"
#include "orbilune_base/log.hpp"
#include "orbilune_core/identity.hpp"
#include "orbilune_core/shared.hpp"
#include "orbilune_core/trust_store.hpp"

namespace {

using namespace node_test;
using namespace orbilune_core;
using session::SessCmd;

struct Running {
  std::optional<Node> node;
  Receiver<types::Event> events;
};

Running start(const TempDir& dir, std::string name, NodeConfig c = loopback_config(), std::string os = "linux") {
  auto started = Node::start_full(device(dir, std::move(name), std::move(os)), c);
  if (!started) {
    ADD_FAILURE() << started.error();
    return {};
  }
  Running r{std::move(started->first), std::move(started->second)};
  expect_event<types::Listening>(r.events);
  return r;
}

// Each side lets go of its slot once the session has torn down, just after
// reporting the end; a dial before then is answered busy.
void await_free_slot(const Running& side) { ASSERT_TRUE(side.node->wait_slot_free(10s)); }

void confirm(const Running& r, bool trust) { EXPECT_TRUE(r.node->send_cmd(SessCmd(SessCmd::Confirm{true, trust}))); }

// `phone` dials `desk` by address and both accept the code.
void pair(Running& desk, Running& phone, bool desk_trusts = true) {
  phone.node->dial("127.0.0.1", desk.node->port());
  EXPECT_EQ(expect_event<types::Connecting>(phone.events).peer_name,
            "127.0.0.1:" + std::to_string(desk.node->port()));
  auto at_phone = expect_event<types::PairRequest>(phone.events);
  auto at_desk = expect_event<types::PairRequest>(desk.events);
  EXPECT_FALSE(at_phone.incoming);
  EXPECT_TRUE(at_desk.incoming);
  EXPECT_EQ(at_phone.sas, at_desk.sas);
  EXPECT_EQ(at_phone.sas.size(), 7u);
  // Each side learns who asks by its key, whatever name it gives.
  EXPECT_EQ(at_desk.peer_id, phone.node->peer_id());
  EXPECT_EQ(at_phone.peer_id, desk.node->peer_id());
  confirm(desk, desk_trusts);
  confirm(phone, true);
  auto live_desk = expect_event<types::Live>(desk.events);
  auto live_phone = expect_event<types::Live>(phone.events);
  EXPECT_EQ(live_desk.peer.id, phone.node->peer_id());
  EXPECT_EQ(live_phone.peer.id, desk.node->peer_id());
  EXPECT_EQ(live_desk.trusted, desk_trusts);
  EXPECT_TRUE(live_phone.trusted);
}

TEST(NodeLink, PairThenReconnectByIkThenForget) {
  TempDir da, db;
  auto desk = start(da, "Desk");
  auto phone = start(db, "Pixel", loopback_config(), "android");
  ASSERT_TRUE(desk.node && phone.node);
  pair(desk, phone);

  EXPECT_EQ(phone.node->peer_ip(), asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(desk.node->peer_caps(), std::vector<std::string>{"a11y"});
  EXPECT_TRUE(phone.node->peer_caps().empty());
  auto desk_list = desk.node->trusted_peers();
  ASSERT_EQ(desk_list.size(), 1u);
  EXPECT_EQ(desk_list[0].name, "Pixel");
  // The accepted side records the phone's address with the port from its Hello.
  EXPECT_EQ(desk_list[0].last_addr, "127.0.0.1:" + std::to_string(phone.node->port()));
  auto phone_list = phone.node->trusted_peers();
  ASSERT_EQ(phone_list.size(), 1u);
  EXPECT_EQ(phone_list[0].last_addr, "127.0.0.1:" + std::to_string(desk.node->port()));

  // Raw messages reach the live session's peer.
  desk.node->send_input(orbilune_proto::InputBatch{});
  EXPECT_TRUE(expect_event<types::Input>(phone.events).batch.events.empty());

  phone.node->stop("user");
  EXPECT_EQ(expect_event<types::Ended>(phone.events).reason, "user");
  EXPECT_EQ(expect_event<types::Ended>(desk.events).reason, "user");
  await_free_slot(phone);
  await_free_slot(desk);

  // Trusted now: IK, no code.
  phone.node->dial_peer(desk.node->peer_id());
  EXPECT_EQ(expect_event<types::Connecting>(phone.events).peer_name, "Desk");
  auto again_phone = expect_event<types::Live>(phone.events);
  auto again_desk = expect_event<types::Live>(desk.events);
  EXPECT_TRUE(again_phone.trusted);
  EXPECT_TRUE(again_desk.trusted);

  // Dialling by address finds the trusted phone and uses IK with its name.
  desk.node->forget(phone.node->peer_id());
  EXPECT_EQ(expect_event<types::Ended>(desk.events).reason, "forgotten");
  auto forgot = expect_event<types::Control>(phone.events);
  EXPECT_TRUE(std::holds_alternative<orbilune_proto::Forget>(forgot.msg));
  EXPECT_EQ(expect_event<types::Ended>(phone.events).reason, "forgotten");
  EXPECT_TRUE(desk.node->trusted_peers().empty());
  EXPECT_TRUE(phone.node->trusted_peers().empty());
}

// A desk in `dir` pairs with `phone`, the phone stops, and the desk goes
// away; returns the port it listened on.
uint16_t pair_and_part(const TempDir& dir, Running& phone, bool desk_trusts) {
  auto desk = start(dir, "Desk");
  pair(desk, phone, desk_trusts);
  phone.node->stop("user");
  expect_event<types::Ended>(phone.events);
  expect_event<types::Ended>(desk.events);
  return desk.node->port();
}

// A node called "Desk" from `dir`, listening on 127.0.0.1:port.
Running start_at(const TempDir& dir, uint16_t port) {
  NodeConfig c = loopback_config();
  c.listen = "127.0.0.1:" + std::to_string(port);
  return start(dir, "Desk", c);
}

TEST(NodeLink, IkRefusedFallsBackToXx) {
  TempDir da, db;
  orbilune_log::CaptureSink sink;
  auto phone = start(db, "Pixel");
  const uint16_t desk_port = pair_and_part(da, phone, /*desk_trusts=*/false);
  // A fresh run of the desk has forgotten the untrusted phone's key.
  auto desk = start_at(da, desk_port);
  ASSERT_TRUE(desk.node);
  await_free_slot(phone);
  phone.node->dial_peer(desk.node->peer_id());
  expect_event<types::Connecting>(phone.events);
  EXPECT_FALSE(expect_event<types::PairRequest>(phone.events).incoming);
  EXPECT_TRUE(expect_event<types::PairRequest>(desk.events).incoming);
  EXPECT_TRUE(sink.contains("IK refused; falling back to XX"));
  EXPECT_TRUE(sink.contains("IK refused (unknown peer) addr=127.0.0.1:"));
  phone.node->stop("user");
  EXPECT_EQ(expect_event<types::Ended>(phone.events).reason, "user");
}

TEST(NodeLink, AnotherDeviceAtTheTrustedAddressEndsTheDial) {
  TempDir da, db, dc;
  orbilune_log::CaptureSink sink;
  auto phone = start(db, "Pixel");
  const uint16_t desk_port = pair_and_part(da, phone, /*desk_trusts=*/true);
  // Someone else took the address and the name, with a key of its own.
  auto other = start_at(dc, desk_port);
  ASSERT_TRUE(other.node);
  await_free_slot(phone);
  const std::string desk_id = phone.node->trusted_peers().at(0).id;
  phone.node->dial_peer(desk_id);
  EXPECT_EQ(expect_event<types::Connecting>(phone.events).peer_name, "Desk");
  const std::string at = "127.0.0.1:" + std::to_string(desk_port);
  EXPECT_EQ(expect_event<types::Error>(phone.events),
            (types::Error{"E-HANDSHAKE", "the device at " + at +
                                             " is not Desk; if it is a new phone, pair it with the code from the phone"}));
  EXPECT_TRUE(sink.contains("IK refused; falling back to XX"));
  // Refused before message 3: the other device never finished XX, so no request anywhere.
  EXPECT_TRUE(eventually([&] { return sink.contains("incoming handshake failed"); }));
  expect_quiet(other.events, 300ms);
  expect_quiet(phone.events, 300ms);
  EXPECT_EQ(phone.node->trusted_peers().at(0).id, desk_id);  // the trust is untouched
}

// Listens where the lost phone was, takes one connection and reads IK message
// 1 without answering: a reconnect attempt that stays in progress.
struct MutePhone {
  RawListener listener;
  int conn = -1;
  explicit MutePhone(uint16_t port) : listener(port) {}
  ~MutePhone() {
    if (conn >= 0) ::close(conn);
  }
  bool take_attempt() {
    pollfd p{listener.fd, POLLIN, 0};
    if (::poll(&p, 1, 15000) != 1) return false;
    conn = ::accept(listener.fd, nullptr, nullptr);
    timeval tv{5, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t head[3];
    if (::recv(conn, head, 3, MSG_WAITALL) != 3 || head[0] != 2) return false;
    std::vector<uint8_t> msg(static_cast<size_t>(head[1]) << 8 | head[2]);
    return ::recv(conn, msg.data(), msg.size(), MSG_WAITALL) == static_cast<ssize_t>(msg.size());
  }
  // The computer closed the attempt (rather than waiting on for the answer).
  bool closed_by_peer() {
    uint8_t b;
    return ::recv(conn, &b, 1, 0) == 0;
  }
};

TEST(NodeLink, DeadlineOrStopEndsTheReconnectAttemptInProgress) {
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "deadline");
    TempDir da, db;
    NodeConfig pc = loopback_config();
    pc.reconnect_window = by_stop ? std::chrono::milliseconds(20000) : std::chrono::milliseconds(1500);
    auto phone = start(db, "Pixel", pc);
    std::optional<MutePhone> mute;
    {
      auto desk = start(da, "Desk");
      pair(desk, phone);
      const uint16_t port = desk.node->port();
      desk.node.reset();
      mute.emplace(port);
      ASSERT_GE(mute->listener.fd, 0);
    }
    expect_event<types::Reconnecting>(phone.events);
    ASSERT_TRUE(mute->take_attempt());
    if (by_stop) {
      phone.node->stop("user");
      EXPECT_EQ(expect_event<types::Ended>(phone.events).reason, "user");
    } else {
      EXPECT_EQ(expect_event<types::Error>(phone.events), (types::Error{"E-NET-LOST", "Desk"}));
    }
    // Before the handshake timeout (10 s) would have ended it.
    EXPECT_TRUE(mute->closed_by_peer());
  }
}

TEST(NodeLink, DialledSessionLostThenDeskBack) {
  TempDir da, db;
  orbilune_log::CaptureSink sink;
  auto phone = start(db, "Pixel");
  uint16_t desk_port = 0;
  {
    auto desk = start(da, "Desk");
    pair(desk, phone);
    desk_port = desk.node->port();
  }  // the desk goes away: the phone's connection breaks
  expect_event<types::Reconnecting>(phone.events);
  NodeConfig c = loopback_config();
  c.listen = "127.0.0.1:" + std::to_string(desk_port);
  auto desk = start(da, "Desk", c);
  ASSERT_TRUE(desk.node);
  auto live = expect_event<types::Live>(phone.events);
  EXPECT_EQ(live.peer.id, desk.node->peer_id());
  EXPECT_TRUE(expect_event<types::Live>(desk.events).trusted);
  EXPECT_TRUE(sink.contains("reconnected"));
  phone.node->stop("user");
  EXPECT_EQ(expect_event<types::Ended>(phone.events).reason, "user");
}

// Accepts and closes every connection, noting when each came.
struct SlamDoor {
  RawListener listener;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::thread thread;
  explicit SlamDoor(uint16_t port) : listener(port) {
    thread = std::thread([this] {
      while (!stop) {
        pollfd p{listener.fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(listener.fd, nullptr, nullptr);
        if (c < 0) continue;
        {
          std::lock_guard lk(mu);
          times.push_back(std::chrono::steady_clock::now());
        }
        ::close(c);
      }
    });
  }
  ~SlamDoor() {
    stop = true;
    thread.join();
  }
};

TEST(NodeLink, ReconnectAttemptsApartThenNetLost) {
  TempDir da, db;
  NodeConfig pc = loopback_config();
  pc.reconnect_window = std::chrono::milliseconds(2500);
  auto phone = start(db, "Pixel", pc);
  std::optional<SlamDoor> door;
  {
    auto desk = start(da, "Desk");
    pair(desk, phone);
    const uint16_t port = desk.node->port();
    desk.node.reset();
    door.emplace(port);
    ASSERT_GE(door->listener.fd, 0);
  }
  const auto lost_at = std::chrono::steady_clock::now();
  expect_event<types::Reconnecting>(phone.events);
  EXPECT_EQ(expect_event<types::Error>(phone.events), (types::Error{"E-NET-LOST", "Desk"}));
  EXPECT_GE(std::chrono::steady_clock::now() - lost_at, 2s);
  std::lock_guard lk(door->mu);
  ASSERT_GE(door->times.size(), 2u);
  for (size_t i = 1; i < door->times.size(); ++i)
    EXPECT_GE(door->times[i] - door->times[i - 1], 490ms) << "attempt " << i;
  // The claim is gone with the dial.
  EXPECT_TRUE(eventually([&] {
    auto c = phone.node->shared()->try_claim();
    if (c) phone.node->shared()->release(c->id);
    return c.has_value();
  }));
}

TEST(NodeLink, StopDuringReconnectionEnds) {
  TempDir da, db;
  auto phone = start(db, "Pixel");
  {
    auto desk = start(da, "Desk");
    pair(desk, phone);
  }
  expect_event<types::Reconnecting>(phone.events);
  phone.node->stop("user");
  EXPECT_EQ(expect_event<types::Ended>(phone.events).reason, "user");
  expect_quiet(phone.events, 700ms);
}

TEST(NodeLink, AcceptedSessionLostReportsAfterWindowUnlessStoppedOrBack) {
  TempDir da, db;
  NodeConfig dc = loopback_config();
  dc.reconnect_window = std::chrono::milliseconds(1200);
  auto desk = start(da, "Desk", dc);
  {
    auto phone = start(db, "Pixel");
    pair(desk, phone);
  }
  expect_event<types::Reconnecting>(desk.events);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(expect_event<types::Error>(desk.events), (types::Error{"E-NET-LOST", "Pixel"}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);

  // Lost again, then stopped within the window: Ended, and no error later.
  {
    auto phone = start(db, "Pixel");
    phone.node->dial_peer(desk.node->peer_id());
    expect_event<types::Connecting>(phone.events);
    expect_event<types::Live>(phone.events);
    expect_event<types::Live>(desk.events);
  }
  expect_event<types::Reconnecting>(desk.events);
  desk.node->stop("user");
  EXPECT_EQ(expect_event<types::Ended>(desk.events).reason, "user");
  expect_quiet(desk.events, 1800ms);

  // Lost again, and the phone comes back in time: no error.
  auto phone = start(db, "Pixel");
  phone.node->dial_peer(desk.node->peer_id());
  expect_event<types::Connecting>(phone.events);
  expect_event<types::Live>(phone.events);
  expect_event<types::Live>(desk.events);
  phone.node.reset();
  expect_event<types::Reconnecting>(desk.events);
  auto back = start(db, "Pixel");
  back.node->dial_peer(desk.node->peer_id());
  expect_event<types::Connecting>(back.events);
  expect_event<types::Live>(back.events);
  expect_event<types::Live>(desk.events);
  expect_quiet(desk.events, 1800ms);
}

// Keeps the thread that runs a node's tasks busy until released: nothing of
// the node runs meanwhile, as on a machine too loaded to schedule it.
class HeldRunTime {
 public:
  explicit HeldRunTime(const Node& node) {
    asio::post(node.executor(), [this] {
      std::unique_lock lk(mu_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(lk, [this] { return released_; });
    });
  }
  ~HeldRunTime() { release(); }
  bool held() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 15s, [this] { return held_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

TEST(NodeLink, WaitSlotFreeReturnsOnceTheStoppedSessionHasToldThePhone) {
  TempDir da, db;
  auto desk = start(da, "Desk");
  auto phone = start(db, "Pixel");
  pair(desk, phone);

  HeldRunTime held(*desk.node);
  ASSERT_TRUE(held.held());
  desk.node->stop("quit");
  // The session cannot run: the slot stays held and the wait gives up at its limit.
  EXPECT_FALSE(desk.node->wait_slot_free(300ms));
  held.release();
  EXPECT_TRUE(desk.node->wait_slot_free(15s));
  // The session has ended by then, not merely been asked to.
  std::optional<types::Event> ended;
  while (auto ev = desk.events.try_recv()) {
    if (!std::holds_alternative<types::Rtt>(*ev)) ended = std::move(ev);
  }
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(std::get<types::Ended>(*ended).reason, "quit");
  // Ending the desk at once, as a quitting process does, no longer cuts off the Stop.
  desk.node.reset();
  EXPECT_EQ(expect_event<types::Ended>(phone.events).reason, "quit");
  // Nothing holds the slot: no wait.
  auto idle = start(da, "Desk");
  EXPECT_TRUE(idle.node->wait_slot_free(0ms));
}

TEST(NodeDial, StopWhileConnectingAndBusyAnswer) {
  TempDir db;
  auto phone = start(db, "Pixel");
  // Connects (the backlog answers) but never says a word.
  RawListener mute;
  phone.node->dial("127.0.0.1", mute.port);
  expect_event<types::Connecting>(phone.events);
  std::this_thread::sleep_for(100ms);
  phone.node->stop("user");
  EXPECT_EQ(expect_event<types::Ended>(phone.events).reason, "user");
  expect_quiet(phone.events, 300ms);
  await_free_slot(phone);

  RawListener busy;
  std::thread answer([&] {
    int c = ::accept(busy.fd, nullptr, nullptr);
    uint8_t mode = 0;
    (void)::read(c, &mode, 1);
    const uint8_t two = 2;
    (void)::write(c, &two, 1);
    ::close(c);
  });
  phone.node->dial("127.0.0.1", busy.port);
  expect_event<types::Connecting>(phone.events);
  EXPECT_EQ(expect_event<types::Error>(phone.events),
            (types::Error{"E-BUSY", "the other device is in another session"}));
  answer.join();
}

TEST(NodeDial, FirstCandidateUnreachableThenSecond) {
  TempDir da, dd;
  orbilune_log::CaptureSink sink;
  auto desk = start(da, "Desk");
  ASSERT_TRUE(desk.node);

  // A bare dialler: its own shared state and run time, driving dial_task.
  auto ident = identity::Identity::load_or_create(dd.path, nullptr);
  ASSERT_TRUE(ident);
  auto [tx, rx] = unbounded_channel<types::Event>();
  auto shared = std::make_shared<Shared>(device(dd, "Dialer"), std::move(*ident), loopback_config(), 1, std::move(tx),
                                         nullptr, identity::TrustStore(dd.path / "peers.json"));
  asio::io_context io;
  auto claim = shared->try_claim();
  ASSERT_TRUE(claim);
  const std::string dead = "127.0.0.1:" + std::to_string(free_port());
  asio::co_spawn(asio::make_strand(io),
                 dial_task({dead, "127.0.0.1:" + std::to_string(desk.node->port())}, std::nullopt, claim->id,
                           std::move(claim->commands), shared),
                 asio::detached);
  std::thread runner([&] { io.run(); });
  EXPECT_FALSE(expect_event<types::PairRequest>(rx).incoming);
  EXPECT_TRUE(expect_event<types::PairRequest>(desk.events).incoming);
  EXPECT_TRUE(sink.contains("dial " + dead + " failed: could not reach " + dead + ": "));
  EXPECT_TRUE(shared->send_cmd(SessCmd(SessCmd::Stop{"user"})));
  EXPECT_EQ(expect_event<types::Ended>(rx).reason, "user");
  runner.join();  // the dial task ended and released its claim
  EXPECT_TRUE(shared->try_claim().has_value());
}

}  // namespace
