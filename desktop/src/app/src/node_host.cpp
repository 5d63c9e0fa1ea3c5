/*
 * Passes calls on to the node that current() returns, and stands in for it when there is none:
 * commands do nothing, questions get an empty or zero answer. Each method asks current() once and
 * keeps the result, so the check and the call concern the same node.
 */
#include <orbilune/app/node_host.hpp>

namespace orbilune {

std::string NodeHost::peer_id() const {
  auto n = current();
  return n ? n->peer_id() : std::string();
}
uint16_t NodeHost::port() const {
  auto n = current();
  // 0 stands for no node.
  return n ? n->port() : 0;
}
void NodeHost::set_caps(std::vector<std::string> caps) {
  if (auto n = current()) n->set_caps(std::move(caps));
}
void NodeHost::send_input(orbilune_proto::InputBatch batch) {
  if (auto n = current()) n->send_input(std::move(batch));
}
void NodeHost::send_raw(uint8_t channel, std::vector<uint8_t> bytes) {
  if (auto n = current()) n->send_raw(channel, std::move(bytes));
}
bool NodeHost::send_cmd(orbilune_core::session::SessCmd cmd) {
  auto n = current();
  // False means either that there is no node or that the node itself said no.
  return n && n->send_cmd(std::move(cmd));
}
std::vector<orbilune_core::types::TrustedPeer> NodeHost::trusted_peers() {
  auto n = current();
  return n ? n->trusted_peers() : std::vector<orbilune_core::types::TrustedPeer>{};
}
void NodeHost::set_discoverable(bool on) {
  if (auto n = current()) n->set_discoverable(on);
}
void NodeHost::dial(std::string host, uint16_t port) {
  if (auto n = current()) n->dial(host, port);
}
void NodeHost::dial_peer(std::string peer_id) {
  if (auto n = current()) n->dial_peer(peer_id);
}
void NodeHost::stop(std::string reason) {
  if (auto n = current()) n->stop(std::move(reason));
}
bool NodeHost::wait_slot_free(std::chrono::milliseconds limit) {
  auto n = current();
  // Without a node there is no slot to wait for, so this is true at once, unlike send_cmd.
  return !n || n->wait_slot_free(limit);
}
void NodeHost::forget(std::string peer_id) {
  if (auto n = current()) n->forget(peer_id);
}
std::optional<asio::ip::address> NodeHost::peer_ip() {
  auto n = current();
  return n ? n->peer_ip() : std::nullopt;
}
std::vector<std::string> NodeHost::peer_caps() {
  auto n = current();
  return n ? n->peer_caps() : std::vector<std::string>{};
}

}  // namespace orbilune
