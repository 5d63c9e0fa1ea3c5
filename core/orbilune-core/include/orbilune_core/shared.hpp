// The state that the node handle and all of its tasks have in common, and the
// single session slot. Every mutable field has its own mutex; none is held
// while another is taken, and none across file I/O.
//
// The store's mutex guards the list; its file is written after the mutex is
// let go, by the store's writer, which keeps the writes in order.
//
// Every slot operation names the claim identifier under which its caller's
// session was started, so that a task that outlived its session can never
// disturb a newer one.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbilune_core/channel.hpp"
#include "orbilune_core/identity.hpp"
#include "orbilune_core/session/transport.hpp"
#include "orbilune_core/trust_store.hpp"
#include "orbilune_core/types.hpp"

namespace orbilune_core {

namespace discovery {
class Discovery;
}
class PairingAllowance;

// A connection's claim before it is authenticated: an identifier and a
// command channel, but no hold on the slot. The slot goes to it once its
// handshake authenticated it (IK with an accepted key), or with its Hello
// for a pairing request (XX). Shared between the connection's tasks; its
// fields are guarded by the slot mutex.
class Candidate {
 public:
  uint64_t id() const { return id_; }
  // Whether a trusted phone's IK took the slot from this pairing request.
  bool superseded() const { return superseded_.load(); }
  Candidate(uint64_t id, Sender<session::SessCmd> tx, std::shared_ptr<void> hold)
      : id_(id), cmd_tx_(std::move(tx)), hold_(std::move(hold)) {}

 private:
  friend class Shared;
  const uint64_t id_;
  Sender<session::SessCmd> cmd_tx_;  // moved into the slot when seated
  bool seated_ = false;
  std::atomic<bool> superseded_{false};
  std::shared_ptr<void> hold_;  // let go of when seated: its place in the handshake bound
};

class Shared {
 public:
  using Key32 = orbilune_core::identity::Key32;

  // A successful claim of the session slot.
  struct Claim {
    uint64_t id = 0;
    Receiver<session::SessCmd> commands;
  };

  Shared(LocalDevice local, orbilune_core::identity::Identity identity, NodeConfig config, uint16_t port,
         Sender<types::Event> events, std::shared_ptr<orbilune_core::discovery::Discovery> discovery,
         orbilune_core::identity::TrustStore store);
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Constant for the node's life.
  const LocalDevice local;
  const orbilune_core::identity::Identity identity;
  const NodeConfig config;
  const uint16_t port;
  // Present when DNS-SD started; it guards itself.
  const std::shared_ptr<orbilune_core::discovery::Discovery> discovery;
  // Where a live connection's records are opened (set before the listener
  // starts); none: its reader opens them itself.
  asio::any_io_executor opener;

  // What the listener answers an IK initiator whose message 1 it processed.
  // GoOn, TookOver and Superseded seat the candidate.
  enum class IkAnswer { GoOn, TookOver, Superseded, Refuse, Busy };

  // A candidate with its command receiver; `hold` goes when it is seated.
  std::pair<std::shared_ptr<Candidate>, Receiver<session::SessCmd>> candidate(std::shared_ptr<void> hold = nullptr);
  // Whether a connection with this mode byte is turned away busy at once: the
  // slot holds a session or a dial, except that an IK initiator may still
  // prove to be the phone being redialled or a trusted phone that ends a
  // pairing request nobody accepted.
  bool busy_for_mode(uint8_t mode) const;
  // IK message 1 processed; `key` is the initiator's when accepts_ik approved
  // it. GoOn seats `c` (taking the slot from a redialling dialer of that
  // phone, or from a pairing request nobody accepted); Refuse when the key is
  // not accepted and the slot is free; Busy otherwise.
  IkAnswer admit_ik(const std::shared_ptr<Candidate>& c, const std::optional<Key32>& key);
  // A pairing request's Hello: seats `c` when the slot is free.
  bool seat_pairing(const std::shared_ptr<Candidate>& c);
  // Takes one pairing request from the allowance of `from` (every key from
  // one address shares it); false when that address has asked too often.
  // Refusals are logged once per period with their count.
  bool allow_pairing(const asio::ip::address& from);
  // Gives back a request taken for one that never reached the application.
  void give_back_pairing(const asio::ip::address& from);
  // An unseated candidate's command channel closes: its session ends quietly.
  void evict(const std::shared_ptr<Candidate>& c);
  // Emits `ev` if `claim` holds the slot; dropped otherwise (a connection
  // that never was, or no longer is, the slot's holder tells the
  // application nothing). The check and the queueing are one step under the
  // slot mutex, so an event of a superseded session never follows its
  // successor's.
  void emit_for(uint64_t claim, types::Event ev) const;

  // --- the session slot ---

  // A new claim (1 for the first, one more for each later one) with its
  // command channel, or nothing while the slot is held.
  std::optional<Claim> try_claim();
  // Frees the slot if it is held under `claim`.
  void release(uint64_t claim);
  // Stores the transport's handles if the slot is held under `claim`;
  // otherwise lets go of them.
  void set_slot_io(uint64_t claim, Sender<session::Outgoing> outgoing, std::shared_ptr<session::VideoQueue> video,
                   std::shared_ptr<session::AudioQueue> audio);
  // Drops the transport's handles if the slot is held under `claim`; the
  // claim, its command sender and the peer id stay.
  void detach_io(uint64_t claim);
  // True when the command was handed to the holder of the slot.
  bool send_cmd(session::SessCmd cmd);
  // Queues one message for the running session; dropped without one.
  void send_raw(uint8_t channel, std::vector<uint8_t> bytes);
  // While a dialer reconnects to a lost phone, that phone may connect to us
  // by itself: the slot notes its key from begin_reconnect until
  // end_reconnect (the dialer got through), a release, or take_over.
  void begin_reconnect(uint64_t claim, const Key32& key);
  // False when the claim is no longer held: the phone took over meanwhile.
  bool end_reconnect(uint64_t claim);
  // The key of the phone being reconnected to, if any.
  std::optional<Key32> reconnecting_key() const;
  // A new claim in place of the reconnecting one, when `key` is the phone's;
  // the dialer's command channel closes, which ends it quietly.
  std::optional<Claim> take_over(const Key32& key);
  // Whether the slot is held and its live phone is `peer_id`.
  bool slot_peer_is(std::string_view peer_id) const;
  // Empties the slot whatever its claim: the node is ending, and the
  // transport's handles must go before the run time they belong to.
  void clear_slot();
  // Blocks until nothing holds the slot or `deadline` passes; true when free.
  // Not from the node's own threads: they are the ones that let go of it.
  bool wait_slot_free(std::chrono::steady_clock::time_point deadline) const;

  // The delayed connection-lost error of a lost incoming session.
  void arm_pending_error(uint64_t claim);
  // Clears the marker if it holds `claim`; true if it did (the error may fire).
  bool disarm_pending_error(uint64_t claim);
  // Clears the marker whatever it holds (a dial starts).
  void clear_pending_error();
  // Takes the marker (Node::stop).
  std::optional<uint64_t> take_pending_error();

  // --- trust and the phones of this run ---

  // Records a phone whose session went live; returns whether it is trusted.
  bool on_live(uint64_t claim, const Key32& key, const types::PeerInfo& peer, bool ik, bool trust,
               const std::optional<std::string>& last_addr);
  // Removes the phone from the trust store and from the phones of this run.
  void forget_local(const std::string& peer_id);
  // Whether a phone with this static key may use the IK handshake.
  bool accepts_ik(const Key32& key) const;
  // The name of the trusted phone with this key.
  std::optional<std::string> trusted_name(const Key32& key) const;
  // Waits until peers.json holds every change made so far.
  void flush_store() const;
  // TrustStore::list under the store mutex.
  std::vector<types::TrustedPeer> trusted_peers() const;
  // Runs `f(TrustStore&)` under the store mutex and returns its result. `f`
  // must not call back into Shared.
  template <class F>
  auto with_store(F&& f) {
    std::lock_guard lk(store_mu_);
    return std::forward<F>(f)(store_);
  }

  // --- capabilities and the phone's address ---

  // What this side sends in Hello: the list set by set_local_caps, else
  // "a11y" when `local.os` is exactly "android", else nothing.
  std::vector<std::string> hello_caps() const;
  void set_local_caps(std::vector<std::string> caps);  // Node::set_caps
  void set_peer_caps(std::vector<std::string> caps);
  std::vector<std::string> peer_caps() const;
  void set_peer_ip(std::optional<asio::ip::address> ip);
  std::optional<asio::ip::address> peer_ip() const;

  // Logs (at debug, except Video, Audio and Rtt) and sends the event; an
  // event nobody receives any more is dropped silently.
  void emit(types::Event ev) const;

 private:
  struct SessionSlot {
    uint64_t claim = 0;
    Sender<session::SessCmd> cmd_tx;
    std::optional<std::string> peer_id;
    std::optional<Sender<session::Outgoing>> outgoing;
    std::shared_ptr<session::VideoQueue> video;
    std::shared_ptr<session::AudioQueue> audio;
    std::optional<Key32> reconnecting;
    // A pairing request that nobody accepted yet: a trusted phone's IK ends it.
    std::shared_ptr<Candidate> pairing;
  };
  struct SlotState {
    std::optional<uint64_t> pending_error;
    std::optional<SessionSlot> session;
  };

  Sender<types::Event> events_;

  mutable std::mutex store_mu_;
  orbilune_core::identity::TrustStore store_;

  mutable std::mutex live_keys_mu_;
  std::map<Key32, types::PeerInfo> live_keys_;

  mutable std::mutex slot_mu_;
  SlotState slot_;
  mutable std::condition_variable slot_freed_;

  std::atomic<uint64_t> next_claim_{0};

  // Guards itself.
  const std::unique_ptr<PairingAllowance> pairing_;

  mutable std::mutex local_caps_mu_;
  std::optional<std::vector<std::string>> local_caps_;

  mutable std::mutex peer_caps_mu_;
  std::vector<std::string> peer_caps_;

  mutable std::mutex peer_ip_mu_;
  std::optional<asio::ip::address> peer_ip_;
};

}  // namespace orbilune_core
