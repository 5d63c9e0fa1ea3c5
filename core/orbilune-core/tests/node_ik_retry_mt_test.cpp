// A phone whose IK the node refuses retries by XX on a new connection the
// moment it reads the refusal; that retry must find the session slot free.
#include <gtest/gtest.h>

#include <asio.hpp>


#include "node_support.hpp"
#include "orbilune_core/handshake.hpp"
#include "orbilune_core/shared.hpp"

namespace {

using namespace node_test;
using namespace orbilune_core;
namespace hs = orbilune_core::handshake;

// Runs `op` on `ctx` into `out` (an Outcome has no empty state for a future).
void spawn_into(asio::io_context& ctx, std::optional<hs::Outcome>& out, asio::awaitable<hs::Outcome> op) {
  asio::co_spawn(
      ctx, [&out, op = std::move(op)]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      asio::detached);
}

// One initiator exchange on a fresh loopback connection, run to its end on a
// private context (blocking for the caller).
hs::Outcome initiate(uint16_t port, const hs::Keypair& local, std::optional<hs::Key32> responder) {
  asio::io_context ctx;
  asio::ip::tcp::socket sock(ctx);
  asio::error_code ec;
  sock.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return orbilune_base::unexpected(hs::Failure{hs::HandshakeError{"connect", ec.message()}});
  std::optional<hs::Outcome> out;
  if (responder) {
    spawn_into(ctx, out, hs::initiate_ik(sock, local, *responder));
  } else {
    spawn_into(ctx, out, hs::initiate_xx(sock, local));
  }
  ctx.run();
  return std::move(*out);
}

bool slot_free(const Node& node) {
  auto claim = node.shared()->try_claim();
  if (claim) node.shared()->release(claim->id);
  return claim.has_value();
}

TEST(NodeIkRetry, SlotIsFreeOnceTheRefusalArrivesAndTheXxRetrySucceeds) {
  TempDir dir;
  auto started = Node::start_full(device(dir, "Desk"), loopback_config());
  ASSERT_TRUE(started) << started.error();
  Node node = std::move(started->first);
  auto& events = started->second;
  expect_event<types::Listening>(events);
  const hs::Key32 desk_key = node.shared()->identity.public_key;

  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const auto stranger = hs::generate_keypair();
    auto ik = initiate(node.port(), stranger, desk_key);
    ASSERT_FALSE(ik);
    ASSERT_TRUE(std::holds_alternative<hs::IkRefused>(ik.error()));
    // Checked the moment the refusal byte was read, before anything else.
    ASSERT_TRUE(slot_free(node)) << "the refused connection still held the slot";

    // What the phone does next: XX on a new connection, at once.
    auto xx = initiate(node.port(), stranger, std::nullopt);
    ASSERT_TRUE(xx) << (std::holds_alternative<hs::Busy>(xx.error()) ? "busy" : "failed");
    // The XX connection went away with the context before its Hello: it never
    // held the slot.
    ASSERT_TRUE(slot_becomes_free(node));
  }
}

TEST(NodeIkRetry, RespondDecidesBeforeTheByteLeaves) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acc(ctx, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(ctx), server(ctx);
  client.connect(acc.local_endpoint());
  acc.accept(server);
  const auto desk = hs::generate_keypair();
  int hook_runs = 0;
  std::size_t seen_by_client = 99;
  hs::DecidesIk before = [&](const std::optional<hs::Key32>& key) {
    ++hook_runs;
    seen_by_client = client.available();
    EXPECT_FALSE(key);
    return hs::IkDecision::Refuse;
  };
  auto responder = [&]() -> asio::awaitable<hs::Outcome> {
    uint8_t mode = 0;
    co_await asio::async_read(server, asio::buffer(&mode, 1), asio::use_awaitable);
    co_return co_await hs::respond(server, mode, desk, [](const hs::Key32&) { return false; }, before);
  };
  std::optional<hs::Outcome> refused, answer;
  spawn_into(ctx, refused, responder());
  spawn_into(ctx, answer, hs::initiate_ik(client, hs::generate_keypair(), desk.pub));
  ctx.run();
  ASSERT_TRUE(refused && answer);
  ASSERT_FALSE(*refused);
  EXPECT_TRUE(std::holds_alternative<hs::IkRefused>(refused->error()));
  ASSERT_FALSE(*answer);
  EXPECT_TRUE(std::holds_alternative<hs::IkRefused>(answer->error()));
  EXPECT_EQ(hook_runs, 1);
  EXPECT_EQ(seen_by_client, 0u);
}

TEST(NodeIkRetry, AnAcceptedKeyIsDecidedToo) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acc(ctx, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(ctx), server(ctx);
  client.connect(acc.local_endpoint());
  acc.accept(server);
  const auto desk = hs::generate_keypair();
  int hook_runs = 0;
  auto responder = [&]() -> asio::awaitable<hs::Outcome> {
    uint8_t mode = 0;
    co_await asio::async_read(server, asio::buffer(&mode, 1), asio::use_awaitable);
    co_return co_await hs::respond(server, mode, desk, [](const hs::Key32&) { return true; },
                                   [&](const std::optional<hs::Key32>& key) {
                                     ++hook_runs;
                                     EXPECT_TRUE(key);
                                     return hs::IkDecision::GoOn;
                                   });
  };
  std::optional<hs::Outcome> accepted, answer;
  spawn_into(ctx, accepted, responder());
  spawn_into(ctx, answer, hs::initiate_ik(client, hs::generate_keypair(), desk.pub));
  ctx.run();
  ASSERT_TRUE(accepted && answer);
  EXPECT_TRUE(*accepted);
  EXPECT_TRUE(*answer);
  EXPECT_EQ(hook_runs, 1);
}

}  // namespace
