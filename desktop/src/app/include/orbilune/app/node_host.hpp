// `NodePort` over the peer node the program holds: the one started at set-up,
// or, after a failed start, none until "Try again" starts one. Without a node
// every operation does nothing, as no node would, so `Shared` can keep this
// port for the program's life.
#pragma once

#include <orbilune/app/ports.hpp>
#include <orbilune_core/node.hpp>

#include <atomic>
#include <memory>

namespace orbilune {

class NodeHost final : public NodePort {
 public:
  NodeHost() = default;
  explicit NodeHost(orbilune_core::Node node) { set(std::move(node)); }

  void set(orbilune_core::Node node) { node_.store(std::make_shared<const orbilune_core::Node>(std::move(node))); }
  bool running() const { return current() != nullptr; }
  // At the exit: the node ends for every holder and its store is written.
  void shut_down() {
    if (auto n = current()) n->shut_down();
  }

  std::string peer_id() const override;
  uint16_t port() const override;
  void set_caps(std::vector<std::string> caps) override;
  void send_input(orbilune_proto::InputBatch batch) override;
  void send_raw(uint8_t channel, std::vector<uint8_t> bytes) override;
  bool send_cmd(orbilune_core::session::SessCmd cmd) override;
  std::vector<orbilune_core::types::TrustedPeer> trusted_peers() override;
  void set_discoverable(bool on) override;
  void dial(std::string host, uint16_t port) override;
  void dial_peer(std::string peer_id) override;
  void stop(std::string reason) override;
  bool wait_slot_free(std::chrono::milliseconds limit) override;
  void forget(std::string peer_id) override;
  std::optional<asio::ip::address> peer_ip() override;
  std::vector<std::string> peer_caps() override;

 private:
  std::shared_ptr<const orbilune_core::Node> current() const { return node_.load(); }

  std::atomic<std::shared_ptr<const orbilune_core::Node>> node_;
};

}  // namespace orbilune
