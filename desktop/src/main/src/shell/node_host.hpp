// The peer node as the program holds it: the one that set-up started, or,
// after a failed start, none until "Try again" starts it. `Shared` keeps this
// port for the program's life; without a running node every operation does
// nothing, as no node would.
#pragma once

#include <orbilune/app/node_adapter.hpp>
#include <orbilune/app/ports.hpp>

#include <atomic>
#include <memory>

namespace orbilune {

class NodeHost final : public NodePort {
 public:
  void set(std::shared_ptr<NodeAdapter> node) { node_.store(std::move(node)); }
  std::shared_ptr<NodeAdapter> current() const { return node_.load(); }
  bool running() const { return current() != nullptr; }
  // At the exit: the node ends for every holder and its store is written.
  void shut_down() {
    if (auto n = current()) n->node().shut_down();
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
  std::atomic<std::shared_ptr<NodeAdapter>> node_;
};

}  // namespace orbilune
