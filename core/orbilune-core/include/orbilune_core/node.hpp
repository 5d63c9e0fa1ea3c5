// The handle through which the application owns and drives the peer node.
//
//   auto started = Node::start_full(device, config, store);
//   if (!started) { /* started.error(): the underlying error's text */ }
//   auto [node, events] = std::move(*started);
//   // events.recv() -> Listening first, then whatever happens on the link
//   node.dial("192.168.1.7", 5000);
//
// Every operation returns at once; network work runs on the node's own task
// run time (two threads named "orbilune") and its outcome arrives as an event.
// `Node` is a shared handle: copies refer to the same node, which ends when the
// last copy goes (discovery shut down, tasks cancelled, event channel closed).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbilune_base/expected.hpp"
#include "orbilune_core/channel.hpp"
#include "orbilune_core/types.hpp"
#include "orbilune_proto/input.hpp"

namespace orbilune_core {

class Shared;
class NodeInner;

namespace identity {
class SecretStore;
}

// The port file in the data directory.
inline constexpr std::string_view kListenPortFile = "listen_port";
// Overrides the port file.
inline constexpr std::string_view kPortEnv = "ORBILUNE_PORT";

// A port number as the start-up rules read one: decimal digits only with an
// optional leading "+", at most 65535; nothing else (no spaces, no "-").
std::optional<uint16_t> parse_port_number(std::string_view text);

class Node {
 public:
  using Started = std::pair<Node, Receiver<types::Event>>;

  // Identity, trust store, task run time, listener, discovery, events,
  // `Listening`, accept loop, advertisement, in that order. The error is the
  // underlying error's text; on error nothing is left running.
  static orbilune_base::Expected<Started, std::string> start_full(
      LocalDevice device, const NodeConfig& config, std::shared_ptr<identity::SecretStore> store = nullptr);

  // Capability words this side sends in Hello.
  void set_caps(std::vector<std::string> caps) const;
  // CBOR-encodes the batch and queues it on channel 3.
  void send_input(orbilune_proto::InputBatch batch) const;
  // Queues one message for the running session; dropped without one.
  void send_raw(uint8_t channel, std::vector<uint8_t> bytes) const;
  // Hands a command to the holder of the session slot; false when nobody took it.
  bool send_cmd(session::SessCmd cmd) const;
  // Newest first.
  std::vector<types::TrustedPeer> trusted_peers() const;
  void set_discoverable(bool on) const;
  // Whether DNS-SD started: without it the computer cannot be advertised and
  // set_discoverable changes nothing.
  bool has_discovery() const;
  // Dials an address typed by the user (IK when it belongs to a trusted phone).
  void dial(std::string_view host, uint16_t port) const;
  // Dials a trusted phone: its DNS-SD address first, then its last address.
  void dial_peer(std::string_view peer_id) const;
  // Ends the current session, dial, reconnection or pending loss.
  void stop(std::string reason) const;
  // Blocks for at most `limit` until no session, dial or reconnection holds
  // the slot; true when none does. After `stop`, a session lets go only once
  // its teardown has sent the final Stop, so a process that is about to end
  // waits here first. Never from a task of the node.
  bool wait_slot_free(std::chrono::milliseconds limit) const;
  // Removes the phone from the trust store; ends its session if it is live.
  void forget(std::string_view peer_id) const;
  // Of the last session's phone.
  std::optional<asio::ip::address> peer_ip() const;
  std::vector<std::string> peer_caps() const;

  // Ends the node for every copy of the handle: DNS-SD and the task threads
  // stop, the session is cut without a word (`stop` first for a Stop), and
  // peers.json holds every change handed to its writer. Once; later calls
  // return at once. Never from a task of the node.
  void shut_down() const;

  // The computer's peer identifier and the listening port.
  const std::string& peer_id() const;
  uint16_t port() const;

  // For tools and tests: the node's shared state and its run time's executor.
  const std::shared_ptr<Shared>& shared() const;
  asio::any_io_executor executor() const;

 private:
  explicit Node(std::shared_ptr<NodeInner> inner) : inner_(std::move(inner)) {}

  // Claims the slot, disarms a pending loss, emits Connecting and starts the
  // dial task; "E-BUSY" when the slot is held.
  void start_dial(std::vector<std::string> targets, std::optional<std::array<uint8_t, 32>> key,
                  std::string display_name) const;

  std::shared_ptr<NodeInner> inner_;
};

}  // namespace orbilune_core
