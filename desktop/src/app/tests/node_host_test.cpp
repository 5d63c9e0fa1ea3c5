// The node host, empty and over a real node on loopback.
#include <orbilune/app/node_host.hpp>

#include <gtest/gtest.h>

#include <random>

namespace orbilune {
namespace {

TEST(NodeHost, DoesNothingWithoutANodeAndForwardsToTheOneItIsGiven) {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / ("orbilune-node-host-" + std::to_string(rd()));
  auto port = std::make_shared<NodeHost>();
  // No node (its start failed): as if none ran.
  EXPECT_FALSE(port->running());
  EXPECT_EQ(port->peer_id(), "");
  EXPECT_EQ(port->port(), 0);
  EXPECT_FALSE(port->send_cmd(orbilune_core::session::SessCmd::Stop{"user"}));
  EXPECT_TRUE(port->wait_slot_free(std::chrono::milliseconds(0)));
  port->dial_peer("nobodyknowsme");
  port->shut_down();

  orbilune_core::LocalDevice dev{"Test Mac", "mac", "Mac14,2", dir, false};
  orbilune_core::NodeConfig cfg;
  cfg.listen = "127.0.0.1:0";
  cfg.mdns = false;
  auto started = orbilune_core::Node::start_full(dev, cfg, nullptr);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& [node, events] = *started;
  port->set(node);
  EXPECT_TRUE(port->running());
  EXPECT_EQ(port->peer_id(), node.peer_id());
  EXPECT_EQ(port->peer_id().size(), 12u);
  EXPECT_NE(port->port(), 0);
  EXPECT_TRUE(port->trusted_peers().empty());
  EXPECT_FALSE(port->send_cmd(orbilune_core::session::SessCmd::Stop{"user"}));  // nobody holds the slot
  port->send_raw(0, {1, 2, 3});  // dropped without a session
  port->dial_peer("nobodyknowsme");
  // The first event is Listening with the bound port; the unknown phone is an error.
  auto first = events.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<orbilune_core::types::Listening>(*first));
  EXPECT_EQ(std::get<orbilune_core::types::Listening>(*first).port, port->port());
  auto second = events.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(second.has_value());
  auto* err = std::get_if<orbilune_core::types::Error>(&*second);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, "E-HANDSHAKE");
  EXPECT_EQ(err->detail, "unknown peer nobodyknowsme");
  port->shut_down();
  port.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace orbilune
