// Dropping the last Node handle at awkward moments: while a stopped session's
// teardown still waits for its writer, while a dial is connecting and while a
// dialled session reconnects. The drop must return, leave nothing of the run
// time behind (the sanitizers watch), and close the event channel.
#include <gtest/gtest.h>

#include <asio.hpp>


#include "node_support.hpp"
#include "orbilune_core/handshake.hpp"
#include "orbilune_core/session/records.hpp"
#include "orbilune_core/shared.hpp"
#include "orbilune_proto/control.hpp"

namespace {

using namespace node_test;
using namespace orbilune_core;
using session::SessCmd;

struct Running {
  std::optional<Node> node;
  Receiver<types::Event> events;
};

Running start(const TempDir& dir, std::string name, NodeConfig c = loopback_config()) {
  auto started = Node::start_full(device(dir, std::move(name)), c);
  if (!started) {
    ADD_FAILURE() << started.error();
    return {};
  }
  Running r{std::move(started->first), std::move(started->second)};
  expect_event<types::Listening>(r.events);
  return r;
}

// True once every sender of the event channel is gone (events before that are skipped).
bool channel_closes(Receiver<types::Event>& rx, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    if (!rx.recv_for(left)) return std::chrono::steady_clock::now() < deadline;
  }
}

// A phone that pairs by XX, says Hello and then never reads again, so that
// the node's writer ends up blocked on a full socket.
struct DeafPhone {
  asio::io_context ctx;
  asio::ip::tcp::socket sock{ctx};

  bool connect_and_greet(uint16_t port) {
    asio::error_code ec;
    sock.connect({asio::ip::address_v4::loopback(), port}, ec);
    if (ec) return false;
    std::optional<handshake::Outcome> out;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> { out.emplace(co_await handshake::initiate_xx(sock, handshake::generate_keypair())); },
        asio::detached);
    ctx.run();
    if (!out || !*out) return false;
    session::RecordWriter records(std::make_shared<const session::Transport>(std::move((*out)->transport)));
    std::vector<uint8_t> bytes;
    auto hello = orbilune_proto::encode(
        orbilune_proto::ControlMsg{orbilune_proto::Hello{1, "0.1.0", "android", "Pixel 8", "Pixel", {}, std::nullopt}});
    if (!records.append_message(orbilune_proto::kChannelControl, hello, bytes)) return false;
    asio::write(sock, asio::buffer(bytes), ec);
    return !ec;
  }
};

TEST(NodeShutdown, DropRightAfterEndedWhileTeardownWaitsForTheWriter) {
  TempDir dir;
  auto desk = start(dir, "Desk");
  ASSERT_TRUE(desk.node);
  DeafPhone phone;
  ASSERT_TRUE(phone.connect_and_greet(desk.node->port()));
  expect_event<types::PairRequest>(desk.events);
  // Far more than both socket buffers hold: the writer blocks mid-message.
  for (int i = 0; i < 32; ++i) desk.node->send_raw(orbilune_proto::kChannelVideo, std::vector<uint8_t>(1 << 20, 0x5a));
  desk.node->stop("quit");
  EXPECT_EQ(expect_event<types::Ended>(desk.events).reason, "quit");
  // The teardown now waits up to a second for the blocked writer.
  desk.node.reset();
  EXPECT_TRUE(channel_closes(desk.events));
}

TEST(NodeShutdown, DropRightAfterEndedOfADialledSession) {
  // The phone's side of a normal stop: its dialler still holds the slot.
  TempDir da, db;
  auto desk = start(da, "Desk");
  auto phone = start(db, "Pixel");
  ASSERT_TRUE(desk.node && phone.node);
  phone.node->dial("127.0.0.1", desk.node->port());
  expect_event<types::Connecting>(phone.events);
  expect_event<types::PairRequest>(phone.events);
  expect_event<types::PairRequest>(desk.events);
  EXPECT_TRUE(desk.node->send_cmd(SessCmd(SessCmd::Confirm{true, false})));
  EXPECT_TRUE(phone.node->send_cmd(SessCmd(SessCmd::Confirm{true, false})));
  expect_event<types::Live>(phone.events);
  expect_event<types::Live>(desk.events);
  phone.node->stop("quit");
  EXPECT_EQ(expect_event<types::Ended>(phone.events).reason, "quit");
  phone.node.reset();
  EXPECT_TRUE(channel_closes(phone.events));
  // The desk hears the stop or loses the connection; either way it ends.
  auto ev = next_event(desk.events);
  ASSERT_TRUE(ev);
  EXPECT_TRUE(std::holds_alternative<types::Ended>(*ev) || std::holds_alternative<types::Reconnecting>(*ev))
      << event_log_form(*ev);
}

TEST(NodeShutdown, DropWhileADialHangsInItsHandshake) {
  // A listener that accepts and never answers.
  RawListener mute;
  ASSERT_GE(mute.fd, 0);
  TempDir dir;
  auto node = start(dir, "Desk");
  ASSERT_TRUE(node.node);
  node.node->dial("127.0.0.1", mute.port);
  expect_event<types::Connecting>(node.events);
  node.node.reset();
  EXPECT_TRUE(channel_closes(node.events));
}

TEST(NodeShutdown, DropWhileReconnecting) {
  TempDir da, db;
  auto phone = start(db, "Pixel");
  ASSERT_TRUE(phone.node);
  {
    auto desk = start(da, "Desk");
    ASSERT_TRUE(desk.node);
    phone.node->dial("127.0.0.1", desk.node->port());
    expect_event<types::Connecting>(phone.events);
    expect_event<types::PairRequest>(phone.events);
    expect_event<types::PairRequest>(desk.events);
    EXPECT_TRUE(desk.node->send_cmd(SessCmd(SessCmd::Confirm{true, true})));
    EXPECT_TRUE(phone.node->send_cmd(SessCmd(SessCmd::Confirm{true, true})));
    expect_event<types::Live>(phone.events);
    expect_event<types::Live>(desk.events);
  }  // the desk goes: the phone's dialler starts to redial it
  expect_event<types::Reconnecting>(phone.events);
  phone.node.reset();
  EXPECT_TRUE(channel_closes(phone.events));
}

TEST(NodeShutdown, SharedStateKeptBeyondTheNodeHoldsNothingOfItsRunTime) {
  // The session's queues live in the slot; whoever still holds the shared
  // state after the drop must not be left with handles into the gone run time.
  TempDir dir;
  auto desk = start(dir, "Desk");
  ASSERT_TRUE(desk.node);
  DeafPhone phone;
  ASSERT_TRUE(phone.connect_and_greet(desk.node->port()));
  expect_event<types::PairRequest>(desk.events);
  std::shared_ptr<Shared> kept = desk.node->shared();
  desk.node.reset();
  EXPECT_FALSE(kept->send_cmd(SessCmd(SessCmd::Stop{"user"})));
  kept->send_raw(orbilune_proto::kChannelVideo, {1, 2, 3});
  kept.reset();
  EXPECT_TRUE(channel_closes(desk.events));
}

}  // namespace
