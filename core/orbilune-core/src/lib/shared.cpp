/*
 * Holds what a node's tasks and its callers share: the one session slot, the trusted phones, the
 * capability lists and the event queue. A claim number names the slot's holder, and a call with an
 * outdated claim leaves the current session alone, so a replaced session cannot disturb its
 * successor. Separate mutexes guard the slot, the store, the live keys and the smaller fields;
 * they are taken one after another, never nested. Channels and queues taken out of the slot are
 * dropped after its mutex is released, because closing them can wake tasks.
 */
#include "orbilune_core/shared.hpp"

#include <algorithm>

#include "orbilune_core/handshake/outcome.hpp"
#include "pairing_allowance.hpp"

#include "orbilune_base/log.hpp"

namespace orbilune_core {

namespace {

orbilune_log::Logger& log() { return orbilune_log::get("orbilune_core"); }

bool key_matches(const identity::StoredPeer& p, const identity::Key32& key) {
  auto stored = identity::parse_hex_key(p.public_key);
  return stored && *stored == key;  // an entry whose key does not parse never matches
}

}  // namespace

Shared::Shared(LocalDevice local_, identity::Identity identity_, NodeConfig config_, uint16_t port_,
               Sender<types::Event> events, std::shared_ptr<discovery::Discovery> discovery_,
               identity::TrustStore store)
    : local(std::move(local_)),
      identity(std::move(identity_)),
      config(std::move(config_)),
      port(port_),
      discovery(std::move(discovery_)),
      events_(std::move(events)),
      store_(std::move(store)),
      pairing_(std::make_unique<PairingAllowance>()) {}

// Defined here because destroying pairing_ through its unique_ptr needs the complete
// PairingAllowance type.
Shared::~Shared() = default;

// --- authentication before the slot ---

std::pair<std::shared_ptr<Candidate>, Receiver<session::SessCmd>> Shared::candidate(
    std::shared_ptr<void> hold) {
  auto [tx, rx] = unbounded_channel<session::SessCmd>();
  // The same counter numbers candidates, dialled claims and take-overs, so an id never stands for
  // two holders.
  const uint64_t id = next_claim_.fetch_add(1) + 1;
  return {std::make_shared<Candidate>(id, std::move(tx), std::move(hold)), std::move(rx)};
}

// An occupied slot is busy for every mode but IK. For IK it may still be won from a session that
// is reconnecting or a pairing that waits. No key is compared here and the answer can be outdated
// once the lock is gone, so admit_ik decides again.
bool Shared::busy_for_mode(uint8_t mode) const {
  std::lock_guard lk(slot_mu_);
  if (!slot_.session) return false;
  if (mode != handshake::kModeIk) return true;
  return !slot_.session->reconnecting && !slot_.session->pairing;
}

// Seats an IK candidate, or says why not. Without a key nothing is seated. With one, an empty slot
// gives GoOn, a waiting pairing gives Superseded, and a session reconnecting with the same key
// gives TookOver; any other session stays and the answer is Busy.
Shared::IkAnswer Shared::admit_ik(const std::shared_ptr<Candidate>& c, const std::optional<Key32>& key) {
  std::optional<SessionSlot> gone;  // dropped after the lock: closing its channel wakes its holder
  std::shared_ptr<Candidate> superseded;
  std::shared_ptr<void> hold;
  IkAnswer answer = IkAnswer::GoOn;
  {
    std::lock_guard lk(slot_mu_);
    auto& s = slot_.session;
    if (!key) return s ? IkAnswer::Busy : IkAnswer::Refuse;
    // key is set at this point, so a session that is not reconnecting compares as different and
    // keeps the slot unless it is a waiting pairing.
    if (s && s->reconnecting != key && !s->pairing) return IkAnswer::Busy;
    if (s && s->pairing) superseded = s->pairing;
    answer = !s ? IkAnswer::GoOn : superseded ? IkAnswer::Superseded : IkAnswer::TookOver;
    // From here on evict leaves the candidate alone, as its command channel belongs to the slot.
    c->seated_ = true;
    // Moved to a local so that whatever the hold releases is released without slot_mu_.
    hold = std::move(c->hold_);
    gone = std::exchange(s, SessionSlot{c->id_, std::move(c->cmd_tx_), std::nullopt, std::nullopt, nullptr, nullptr,
                                        std::nullopt, nullptr});
    // Marked before its command channel closes (below), which is how it learns.
    if (superseded) superseded->superseded_.store(true);
  }
  return answer;
}

// Takes only an empty slot and, unlike admit_ik, replaces nobody. Storing c in the slot marks the
// session as a waiting pairing, which an IK candidate may supersede until the user accepts or the
// session goes live.
bool Shared::seat_pairing(const std::shared_ptr<Candidate>& c) {
  std::shared_ptr<void> hold;  // let go of after the lock
  std::lock_guard lk(slot_mu_);
  if (slot_.session) return false;
  c->seated_ = true;
  hold = std::move(c->hold_);
  slot_.session =
      SessionSlot{c->id_, std::move(c->cmd_tx_), std::nullopt, std::nullopt, nullptr, nullptr, std::nullopt, c};
  return true;
}

bool Shared::allow_pairing(const asio::ip::address& from) {
  // take has let go of its own mutex by the time the lines are logged. give_back_pairing has to
  // read the same clock, since both move one stored time.
  auto verdict = pairing_->take(from, std::chrono::steady_clock::now());
  for (const auto& line : verdict.log_lines) log().info(line);
  return verdict.allowed;
}

void Shared::give_back_pairing(const asio::ip::address& from) {
  pairing_->give_back(from, std::chrono::steady_clock::now());
}

// Dropping the sender closes the candidate's command channel. Seating and eviction are both
// decided under slot_mu_, so a candidate that won the slot first keeps its channel. gone is
// declared before the lock and therefore destroyed after the unlock.
void Shared::evict(const std::shared_ptr<Candidate>& c) {
  Sender<session::SessCmd> gone;
  std::lock_guard lk(slot_mu_);
  if (!c->seated_) gone = std::move(c->cmd_tx_);
}

void Shared::emit_for(uint64_t claim, types::Event ev) const {
  const bool media = std::holds_alternative<types::Video>(ev) || std::holds_alternative<types::Audio>(ev) ||
                     std::holds_alternative<types::Rtt>(ev);
  std::string summary;
  // Built before the event is moved into the queue, and outside the lock because formatting takes
  // time.
  if (!media && log().enabled(orbilune_log::Level::debug)) summary = fmt::format("{}", EventSummary(ev));
  {
    // The claim check and the queueing share one lock, so once release or a take-over has
    // returned, no event of the old claim can still enter the queue through here.
    std::lock_guard lk(slot_mu_);
    if (!slot_.session || slot_.session->claim != claim) return;
    // Queueing never blocks; the log line waits until the lock is let go of.
    (void)events_.send(std::move(ev));
  }
  if (!summary.empty()) log().debug("event", {{"event", summary}});
}

// --- the session slot ---

std::optional<Shared::Claim> Shared::try_claim() {
  auto [tx, rx] = unbounded_channel<session::SessCmd>();
  {
    std::lock_guard lk(slot_mu_);
    // Check and claim happen under one lock, so of two callers at once only one gets the slot. The
    // other's unused channel just goes away.
    if (slot_.session) return std::nullopt;
    const uint64_t id = next_claim_.fetch_add(1) + 1;
    slot_.session = SessionSlot{id, std::move(tx), std::nullopt, std::nullopt, nullptr, nullptr, std::nullopt, nullptr};
    return Claim{id, std::move(rx)};
  }
}

void Shared::release(uint64_t claim) {
  std::optional<SessionSlot> gone;  // dropped after the lock: closing channels wakes tasks
  {
    std::lock_guard lk(slot_mu_);
    // After take_over replaced claim 3 with claim 4, a late release(3) ends here and neither frees
    // the slot nor wakes a waiter.
    if (!slot_.session || slot_.session->claim != claim) return;
    gone = std::exchange(slot_.session, std::nullopt);
  }
  slot_freed_.notify_all();
}

void Shared::set_slot_io(uint64_t claim, Sender<session::Outgoing> outgoing,
                         std::shared_ptr<session::VideoQueue> video, std::shared_ptr<session::AudioQueue> audio) {
  // Declared before the lock guard, so these are destroyed after it and the replaced channel and
  // queues end without slot_mu_ held.
  std::optional<Sender<session::Outgoing>> old_out;
  std::shared_ptr<session::VideoQueue> old_video;
  std::shared_ptr<session::AudioQueue> old_audio;
  std::lock_guard lk(slot_mu_);
  if (!slot_.session || slot_.session->claim != claim) return;  // the given handles go with the arguments
  auto& s = *slot_.session;
  old_out = std::exchange(s.outgoing, std::move(outgoing));
  old_video = std::exchange(s.video, std::move(video));
  old_audio = std::exchange(s.audio, std::move(audio));
}

// The claim and the command channel stay, so the session keeps its slot and still takes commands,
// while send_raw drops its messages until set_slot_io installs new handles.
void Shared::detach_io(uint64_t claim) {
  std::optional<Sender<session::Outgoing>> old_out;
  std::shared_ptr<session::VideoQueue> old_video;
  std::shared_ptr<session::AudioQueue> old_audio;
  std::lock_guard lk(slot_mu_);
  if (!slot_.session || slot_.session->claim != claim) return;
  auto& s = *slot_.session;
  old_out = std::exchange(s.outgoing, std::nullopt);
  old_video = std::exchange(s.video, nullptr);
  old_audio = std::exchange(s.audio, nullptr);
}

// Returns false when nobody holds the slot, which Node::stop uses to look for a pending error
// instead. An accepting Confirm also clears the pairing mark, and from then on admit_ik no longer
// supersedes the session on that ground.
bool Shared::send_cmd(session::SessCmd cmd) {
  Sender<session::SessCmd> tx;  // copied under the lock (no lock of its own), sent after it
  {
    std::lock_guard lk(slot_mu_);
    if (!slot_.session) return false;
    tx = slot_.session->cmd_tx;
    // Accepted by the user: no longer a request that nobody answered.
    if (const auto* c = std::get_if<session::SessCmd::Confirm>(&cmd.as_variant()); c && c->accept)
      slot_.session->pairing.reset();
  }
  return tx.send(std::move(cmd));
}

void Shared::send_raw(uint8_t channel, std::vector<uint8_t> bytes) {
  std::optional<Sender<session::Outgoing>> tx;
  {
    std::lock_guard lk(slot_mu_);
    // Without a session or an outgoing channel the message is dropped silently.
    if (!slot_.session || !slot_.session->outgoing) return;
    tx = slot_.session->outgoing;
  }
  (void)tx->send(session::Outgoing::message(channel, std::move(bytes)));
}

// While the key is stored, take_over and admit_ik let a connection with that same key replace this
// session.
void Shared::begin_reconnect(uint64_t claim, const Key32& key) {
  std::lock_guard lk(slot_mu_);
  if (slot_.session && slot_.session->claim == claim) slot_.session->reconnecting = key;
}

// False means the slot has been freed or has passed to another claim, so the caller no longer owns
// it.
bool Shared::end_reconnect(uint64_t claim) {
  std::lock_guard lk(slot_mu_);
  if (!slot_.session || slot_.session->claim != claim) return false;
  slot_.session->reconnecting.reset();
  return true;
}

std::optional<Shared::Key32> Shared::reconnecting_key() const {
  std::lock_guard lk(slot_mu_);
  if (!slot_.session) return std::nullopt;
  return slot_.session->reconnecting;
}

// Replaces a session that is reconnecting with this key. The slot goes straight from the old claim
// to the new one and is never seen empty, so waiters for a free slot are not woken.
std::optional<Shared::Claim> Shared::take_over(const Key32& key) {
  auto [tx, rx] = unbounded_channel<session::SessCmd>();
  std::optional<SessionSlot> gone;  // dropped after the lock, as in release
  uint64_t id = 0;
  {
    std::lock_guard lk(slot_mu_);
    // An empty reconnecting never equals a key, so a session that is not reconnecting cannot be
    // taken over.
    if (!slot_.session || slot_.session->reconnecting != key) return std::nullopt;
    id = next_claim_.fetch_add(1) + 1;
    gone = std::exchange(slot_.session, SessionSlot{id, std::move(tx), std::nullopt, std::nullopt, nullptr, nullptr,
                                                    std::nullopt, nullptr});
  }
  return Claim{id, std::move(rx)};
}

bool Shared::slot_peer_is(std::string_view peer_id) const {
  std::lock_guard lk(slot_mu_);
  // peer_id is empty until on_live sets it, so a session still pairing matches nobody.
  return slot_.session && slot_.session->peer_id && *slot_.session->peer_id == peer_id;
}

// Checks no claim, unlike release: whoever holds the slot loses it. Node's shutdown calls this
// after the workers have been joined.
void Shared::clear_slot() {
  std::optional<SessionSlot> gone;  // dropped after the lock, as in release
  {
    std::lock_guard lk(slot_mu_);
    gone = std::exchange(slot_.session, std::nullopt);
  }
  slot_freed_.notify_all();
}

bool Shared::wait_slot_free(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lk(slot_mu_);
  // The condition is tested before waiting and after each wake, so a free slot returns at once and
  // a spurious wake does no harm. False means the slot was still held at the deadline.
  return slot_freed_.wait_until(lk, deadline, [this] { return !slot_.session.has_value(); });
}

// Kept beside the session rather than in it, so it survives release. There is room for one claim,
// and a later one replaces it.
void Shared::arm_pending_error(uint64_t claim) {
  std::lock_guard lk(slot_mu_);
  slot_.pending_error = claim;
}

// True only while the error is still armed for this claim. Since disarming and take_pending_error
// both clear it under the lock, only one of them gets to report it.
bool Shared::disarm_pending_error(uint64_t claim) {
  std::lock_guard lk(slot_mu_);
  if (slot_.pending_error != claim) return false;
  slot_.pending_error.reset();
  return true;
}

void Shared::clear_pending_error() {
  std::lock_guard lk(slot_mu_);
  slot_.pending_error.reset();
}

std::optional<uint64_t> Shared::take_pending_error() {
  std::lock_guard lk(slot_mu_);
  return std::exchange(slot_.pending_error, std::nullopt);
}

// --- trust ---

bool Shared::on_live(uint64_t claim, const Key32& key, const types::PeerInfo& peer, bool ik, bool trust,
                     const std::optional<std::string>& last_addr) {
  const uint64_t now = now_ms();
  bool trusted = false;
  bool added = false;
  std::optional<identity::TrustStore::Save> save;
  {
    std::lock_guard lk(store_mu_);
    const auto& entries = store_.entries();
    const bool stored =
        std::any_of(entries.begin(), entries.end(), [&](const identity::StoredPeer& p) { return key_matches(p, key); });
    // A known key is refreshed in either mode, but a new entry needs a session that is not IK and
    // has trust set. An unknown key with ik and trust both true stays untrusted.
    if (stored || (!ik && trust)) {
      // apply_live finds the entry by its exact key text, which is the
      // entry just matched (a parsed key re-encodes to the same text).
      added = store_.apply_live(key, peer, last_addr, now);
      // Prepared under store_mu_ but written after the unlock, so disk work does not hold up other
      // users of the store.
      save = store_.pending_save();
      trusted = true;
    }
  }
  if (save) {
    // A newly trusted phone is on disk before Live reports it. A known
    // phone's refreshed details follow a moment later from the store's
    // writer: the fsync and rename would cost a reconnection milliseconds,
    // and a crash meanwhile loses only those details, never the entry.
    if (added) {
      store_.write(std::move(*save));
    } else {
      store_.write_soon(std::move(*save));
    }
  }
  {
    std::lock_guard lk(live_keys_mu_);
    // Recorded for untrusted phones too, which is what lets accepts_ik take them back without a
    // stored entry.
    live_keys_.insert_or_assign(key, peer);
  }
  {
    std::lock_guard lk(slot_mu_);
    // Cleared whatever the claim; the session's own fields below change only if this claim still
    // holds the slot.
    slot_.pending_error.reset();
    if (slot_.session && slot_.session->claim == claim) {
      slot_.session->peer_id = peer.id;
      slot_.session->pairing.reset();
    }
  }
  return trusted;
}

void Shared::forget_local(const std::string& peer_id) {
  std::optional<identity::TrustStore::Save> save;
  {
    std::lock_guard lk(store_mu_);
    if (store_.take(peer_id)) save = store_.pending_save();
  }
  if (save) store_.write(std::move(*save));  // a forgotten phone stays forgotten after a crash
  std::lock_guard lk(live_keys_mu_);
  // Runs even if the store had no such entry, since a phone that was live but never trusted is
  // known only here. The map is keyed by public key, so the id has to be searched for.
  std::erase_if(live_keys_, [&](const auto& kv) { return kv.second.id == peer_id; });
}

void Shared::flush_store() const { store_.flush(); }

std::optional<std::string> Shared::trusted_name(const Key32& key) const {
  std::lock_guard lk(store_mu_);
  for (const auto& p : store_.entries())
    if (key_matches(p, key)) return p.name;
  return std::nullopt;
}

bool Shared::accepts_ik(const Key32& key) const {
  {
    std::lock_guard lk(store_mu_);
    const auto& entries = store_.entries();
    if (std::any_of(entries.begin(), entries.end(),
                    [&](const identity::StoredPeer& p) { return key_matches(p, key); })) {
      return true;
    }
  }
  std::lock_guard lk(live_keys_mu_);
  return live_keys_.count(key) != 0;
}

std::vector<types::TrustedPeer> Shared::trusted_peers() const {
  std::lock_guard lk(store_mu_);
  return store_.list();
}

// --- capabilities and address ---

std::vector<std::string> Shared::hello_caps() const {
  {
    std::lock_guard lk(local_caps_mu_);
    // A list that was set wins even when it is empty; the defaults below apply only if none was
    // ever set.
    if (local_caps_) return *local_caps_;
  }
  if (local.os == "android") return {"a11y"};
  return {};
}

void Shared::set_local_caps(std::vector<std::string> caps) {
  std::lock_guard lk(local_caps_mu_);
  local_caps_ = std::move(caps);
}

void Shared::set_peer_caps(std::vector<std::string> caps) {
  std::lock_guard lk(peer_caps_mu_);
  peer_caps_ = std::move(caps);
}

std::vector<std::string> Shared::peer_caps() const {
  std::lock_guard lk(peer_caps_mu_);
  return peer_caps_;
}

void Shared::set_peer_ip(std::optional<asio::ip::address> ip) {
  std::lock_guard lk(peer_ip_mu_);
  peer_ip_ = ip;
}

std::optional<asio::ip::address> Shared::peer_ip() const {
  std::lock_guard lk(peer_ip_mu_);
  return peer_ip_;
}

// Checks no claim, unlike emit_for, so it also serves events raised while no session exists, such
// as Listening.
void Shared::emit(types::Event ev) const {
  const bool media = std::holds_alternative<types::Video>(ev) || std::holds_alternative<types::Audio>(ev) ||
                     std::holds_alternative<types::Rtt>(ev);
  if (!media && log().enabled(orbilune_log::Level::debug)) {
    log().debug("event", {{"event", EventSummary(ev)}});
  }
  (void)events_.send(std::move(ev));
}

}  // namespace orbilune_core
