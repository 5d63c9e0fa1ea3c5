// `NodePort` over the running peer node.
#pragma once

#include <orbilune/app/ports.hpp>
#include <orbilune_core/node.hpp>

namespace orbilune {

// Passes every port call straight to a node it owns. A node must be given at construction and none
// can be swapped in later, so unlike NodeHost the calls need no check for a missing one.
class NodeAdapter final : public NodePort {
 public:
  explicit NodeAdapter(orbilune_core::Node node) : node_(std::move(node)) {}

  std::string peer_id() const override { return node_.peer_id(); }
  uint16_t port() const override { return node_.port(); }
  void set_caps(std::vector<std::string> caps) override { node_.set_caps(std::move(caps)); }
  void send_input(orbilune_proto::InputBatch batch) override { node_.send_input(std::move(batch)); }
  void send_raw(uint8_t channel, std::vector<uint8_t> bytes) override { node_.send_raw(channel, std::move(bytes)); }
  // The node's own answer is returned, so a caller can tell whether the command was taken.
  bool send_cmd(orbilune_core::session::SessCmd cmd) override { return node_.send_cmd(std::move(cmd)); }
  std::vector<orbilune_core::types::TrustedPeer> trusted_peers() override { return node_.trusted_peers(); }
  void set_discoverable(bool on) override { node_.set_discoverable(on); }
  void dial(std::string host, uint16_t port) override { node_.dial(host, port); }
  void dial_peer(std::string peer_id) override { node_.dial_peer(peer_id); }
  void stop(std::string reason) override { node_.stop(std::move(reason)); }
  bool wait_slot_free(std::chrono::milliseconds limit) override { return node_.wait_slot_free(limit); }
  void forget(std::string peer_id) override { node_.forget(peer_id); }
  std::optional<asio::ip::address> peer_ip() override { return node_.peer_ip(); }
  std::vector<std::string> peer_caps() override { return node_.peer_caps(); }

  // The reference points into this adapter and must not outlive it.
  const orbilune_core::Node& node() const { return node_; }

 private:
  // Held by value: it is destroyed with the adapter, and no method here assigns to it after
  // construction.
  orbilune_core::Node node_;
};

}  // namespace orbilune
