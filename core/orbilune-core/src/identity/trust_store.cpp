/*
 * Keeps the list of trusted peers in memory and mirrors it to peers.json. Changes go through
 * apply_live or take, which raise a version; pending_save turns the list into text tagged with
 * that version, and Writer puts the newest text on disk. The version lets states arrive from
 * several threads without an old one replacing a newer one. Only Writer takes a lock: calls that
 * change the list must not overlap with other calls that use it. A file that can't be read is
 * moved aside, and if that fails, saving is switched off.
 */
#include "orbilune_core/trust_store.hpp"


#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "identity/files.hpp"
#include "orbilune_base/thread.hpp"
#include "identity/strict_json.hpp"
#include "orbilune_base/log.hpp"

namespace orbilune_core::identity {

using orbilune_base::Expected;
using orbilune_base::unexpected;

namespace {

orbilune_log::Logger& log() { return orbilune_log::get(kLogTarget); }

// Makes "[fe80::1]" and "fe80::1" compare equal in find_by_addr.
std::string_view strip_brackets(std::string_view s) {
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  return s;
}

}  // namespace

// Writes the newest state it was given, one write at a time. A caller of
// write() writes on its own thread when no write is under way (a new trusted
// phone or a forgotten one is on disk before the caller goes on); write_soon()
// leaves the state to the writer's thread, so that the fsync and rename stay
// off the caller's path. States overtaken before their turn are skipped.
class TrustStore::Writer {
 public:
  // Starts no thread; the first write_soon does, so a store that only uses write() never has one.
  explicit Writer(std::filesystem::path path) : path_(std::move(path)) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  ~Writer() {
    {
      // Set under the lock, so run() can't miss it between testing its condition and going to
      // sleep.
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();  // it writes what is pending first
  }

  // Returns once this state or a newer one has been written or has failed. Suppose 4 is being
  // written, 6 is pending and 5 comes in: offer drops 5, this call waits, and when 6 is done (by
  // whichever thread) done_ is 6 and the loop ends.
  void write(Save save) {
    // Read first, because save is moved away below.
    const uint64_t want = save.version;
    std::unique_lock lk(mu_);
    offer(std::move(save));
    while (done_ < want) {
      // The pending state may be another caller's; writing it is still right, as it is at least as
      // new as ours or ours is already taken.
      if (!busy_ && pending_) {
        write_pending(lk);
      } else {
        cv_.wait(lk);
      }
    }
  }

  void write_soon(Save save) {
    std::unique_lock lk(mu_);
    // The thread is started with the lock held, so two callers can't both start one. run() waits
    // for the lock until the state has been offered.
    if (!thread_.joinable() && !start_thread()) {
      // No thread to hand it to: write it here rather than not at all.
      lk.unlock();
      // write() takes the mutex itself, so it had to be released first.
      write(std::move(save));
      return;
    }
    offer(std::move(save));
    lk.unlock();
    cv_.notify_all();
  }

  // Waits for everything handed in so far, and also for states that arrive while it waits.
  void flush() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !pending_ && !busy_; });
  }

 private:
  // Keeps the newer of the pending state and `save`; one no newer than a state
  // already taken for writing is dropped, or it would land on top of it.
  void offer(Save save) {
    // With taken_ at 7, a state of version 7 or lower is dropped; with 9 pending, 8 is dropped and
    // 10 replaces it.
    if (save.version <= taken_ || (pending_ && pending_->version >= save.version)) return;
    pending_ = std::move(save);
  }

  // Writes the pending state with the lock let go meanwhile.
  void write_pending(std::unique_lock<std::mutex>& lk) {
    // Needs the lock held, a pending state and busy_ false. The last keeps two threads from
    // writing the file at once.
    Save save = std::move(*pending_);
    pending_.reset();
    // Raised before the lock is released, so that offer already refuses older states during the
    // write.
    taken_ = std::max(taken_, save.version);
    busy_ = true;
    lk.unlock();
    if (auto w = write_atomic(path_, save.text); !w) {
      log().error(fmt::format("saving peers.json failed: {}", w.error().text()));
    }
    lk.lock();
    busy_ = false;
    // Counts a failed write as done too; otherwise write() would wait for it forever.
    done_ = std::max(done_, save.version);
    // Wakes all waiters, since callers of write(), flush() and the writer's thread share one
    // condition variable but wait for different things.
    cv_.notify_all();
  }

  bool start_thread() {
    try {
      thread_ = orbilune_base::Thread("orbilune-store", [this] { run(); });
    } catch (const orbilune_base::ThreadStartFailed& e) {
      log().warn(fmt::format("could not start the peers.json writer: {}", e.what()));
      return false;
    }
    return true;
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      // When stopping, a state still pending is written before the loop ends; if another thread is
      // busy, this one waits for its turn.
      cv_.wait(lk, [&] { return (pending_ && !busy_) || (stop_ && !pending_); });
      if (!pending_) return;  // stopping, nothing left
      write_pending(lk);
    }
  }

  const std::filesystem::path path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Save> pending_;
  uint64_t done_ = 0;   // the newest version written, or whose write failed
  uint64_t taken_ = 0;  // the newest version handed to a write, done or under way
  bool busy_ = false;  // a write is under way with the lock let go
  bool stop_ = false;
  orbilune_base::Thread thread_;
};

// Writer gets path_, as the parameter has been moved from by then. path_ must therefore be
// initialised before writer_.
TrustStore::TrustStore(std::filesystem::path path)
    : path_(std::move(path)), writer_(std::make_unique<Writer>(path_)) {}
// These are defaulted here, where Writer is a complete type. A store that has been moved from has
// no writer and must not save any more.
TrustStore::TrustStore(TrustStore&&) noexcept = default;
TrustStore& TrustStore::operator=(TrustStore&&) noexcept = default;
TrustStore::~TrustStore() = default;

// Leaves out the public key. The values are matched by position, so their order must follow the
// fields of TrustedPeer.
types::TrustedPeer StoredPeer::to_trusted() const { return {id, name, model, os, last_used, last_addr}; }

// Writes every field of every peer, with null for a missing address, which parse reads back as
// missing.
std::string TrustStore::to_json(const std::vector<StoredPeer>& peers) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : peers) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["id"] = p.id;
    e["name"] = p.name;
    e["model"] = p.model;
    e["os"] = p.os;
    e["last_used"] = p.last_used;
    e["last_addr"] = p.last_addr ? nlohmann::ordered_json(*p.last_addr) : nlohmann::ordered_json(nullptr);
    e["public_key"] = p.public_key;
    list.push_back(std::move(e));
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["peers"] = std::move(list);
  // A phone's name is outside text: never let odd bytes make the dump throw.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// All or nothing: one bad entry rejects the whole text, and load then moves the file aside.
// Unknown keys are accepted but are lost at the next save.
Expected<std::vector<StoredPeer>, std::string> TrustStore::parse(std::string_view text) {
  static const std::vector<std::string> kRoot = {"peers"};
  static const std::vector<std::string> kEntry = {"id", "name", "model", "os", "last_used", "last_addr",
                                                  "public_key"};
  auto doc = detail::parse_strict(text, [](const detail::JsonPath& path) -> const std::vector<std::string>* {
    if (path.empty()) return &kRoot;
    // The path of an object directly inside the "peers" array; nested objects elsewhere are not
    // checked for duplicates.
    if (path.size() == 2 && path[0] == "peers" && path[1] == "[]") return &kEntry;
    return nullptr;
  });
  if (!doc) return unexpected(std::move(doc.error()));
  const nlohmann::json& j = *doc;
  if (!j.is_object()) return unexpected(fmt::format("invalid type: {}, expected a peers record", detail::type_word(j)));
  auto list = j.find("peers");
  if (list == j.end()) return unexpected(std::string("missing field `peers`"));
  if (!list->is_array()) {
    return unexpected(fmt::format("invalid type for `peers`: {}, expected a sequence", detail::type_word(*list)));
  }

  std::vector<StoredPeer> out;
  // Counts from zero, so "peer 0" in a message is the first entry.
  std::size_t index = 0;
  for (const auto& e : *list) {
    if (!e.is_object()) {
      return unexpected(fmt::format("peer {}: invalid type: {}, expected a peer record", index, detail::type_word(e)));
    }
    StoredPeer p;
    std::optional<std::string> error;
    auto text_field = [&](const char* name, std::string& into) {
      // Keeps the first error, so the fields can be read one after another without a test after
      // each.
      if (error) return;
      auto it = e.find(name);
      if (it == e.end()) {
        error = fmt::format("peer {}: missing field `{}`", index, name);
      } else if (!it->is_string()) {
        error = fmt::format("peer {}: invalid type for `{}`: {}, expected a string", index, name,
                            detail::type_word(*it));
      } else {
        into = it->get<std::string>();
      }
    };
    text_field("id", p.id);
    text_field("name", p.name);
    text_field("model", p.model);
    text_field("os", p.os);
    if (!error) {
      auto it = e.find("last_used");
      if (it == e.end()) {
        // Only whole numbers without a sign pass: 5 is fine, -5 is reported as a negative integer
        // and 5.0 as a floating point number.
        error = fmt::format("peer {}: missing field `last_used`", index);
      } else if (!it->is_number_unsigned()) {
        error = fmt::format("peer {}: invalid type for `last_used`: {}, expected an unsigned integer", index,
                            it->is_number_integer() ? "a negative integer" : detail::type_word(*it));
      } else {
        p.last_used = it->get<uint64_t>();
      }
    }
    if (!error) {
      auto it = e.find("last_addr");
      // The one optional field: missing and null both mean no known address.
      if (it != e.end() && !it->is_null()) {
        if (!it->is_string()) {
          error = fmt::format("peer {}: invalid type for `last_addr`: {}, expected a string", index,
                              detail::type_word(*it));
        } else {
          p.last_addr = it->get<std::string>();
        }
      }
    }
    text_field("public_key", p.public_key);
    if (error) return unexpected(std::move(*error));
    out.push_back(std::move(p));
    ++index;
  }
  return out;
}

// Never fails: whatever goes wrong, the result is a usable store, in the worst case empty and
// unable to save.
TrustStore TrustStore::load(const std::filesystem::path& data_dir) {
  TrustStore store(data_dir / kPeersFileName);
  auto content = detail::read_file(store.path_);
  std::string problem;
  if (!content) {
    problem = content.error().text();
  } else if (!content->has_value()) {
    return store;  // no file yet
  } else {
    auto parsed = parse(**content);
    if (parsed) {
      store.peers_ = std::move(*parsed);
      return store;
    }
    problem = std::move(parsed.error());
  }

  // Keep what could not be read: the next save would otherwise replace it.
  const auto aside = detail::aside_path(store.path_);
  std::error_code ec;
  std::filesystem::rename(store.path_, aside, ec);
  if (ec) {
    // From now on pending_save returns nothing, which keeps the file that could not be moved from
    // being overwritten.
    store.save_blocked_ = true;
    log().warn(fmt::format("peers.json unreadable ({}); could not move it aside ({}); trusted devices will not be "
                           "saved",
                           problem, ec.message()));
  } else {
    log().warn(fmt::format("peers.json unreadable ({}); moved aside to {}", problem, aside.string()));
  }
  return store;
}

std::vector<types::TrustedPeer> TrustStore::list() const {
  std::vector<types::TrustedPeer> out;
  out.reserve(peers_.size());
  for (const auto& p : peers_) out.push_back(p.to_trusted());
  // Most recently used first; peers with equal times keep their stored order.
  std::stable_sort(out.begin(), out.end(),
                   [](const types::TrustedPeer& a, const types::TrustedPeer& b) { return a.last_used > b.last_used; });
  return out;
}

void TrustStore::record_live(const Key32& public_key, const types::PeerInfo& peer,
                             const std::optional<std::string>& addr, uint64_t now_ms) {
  (void)apply_live(public_key, peer, addr, now_ms);
  // Comes back only after the write has been tried, unlike a caller that uses apply_live,
  // pending_save and write_soon.
  save();
}

std::optional<StoredPeer> TrustStore::remove(std::string_view id) {
  auto removed = take(id);
  // An unknown id changes nothing, so nothing is written.
  if (removed) save();
  return removed;
}

// Finds the peer by public key, not by id, and changes memory only; the caller has to save. True
// means a new peer was added. A known peer keeps its id while name, model, os and time are
// replaced.
bool TrustStore::apply_live(const Key32& public_key, const types::PeerInfo& peer,
                            const std::optional<std::string>& addr, uint64_t now_ms) {
  const std::string key = hex_encode(public_key);
  ++version_;
  auto it = std::find_if(peers_.begin(), peers_.end(), [&](const StoredPeer& p) { return p.public_key == key; });
  if (it != peers_.end()) {
    it->name = peer.name;
    it->model = peer.model;
    it->os = peer.os;
    it->last_used = now_ms;
    // Without a new address the last known one stays, so find_by_addr can still match it.
    if (addr) it->last_addr = addr;
    return false;
  }
  peers_.push_back(StoredPeer{peer.id, peer.name, peer.model, peer.os, now_ms, addr, key});
  return true;
}

std::optional<StoredPeer> TrustStore::take(std::string_view id) {
  auto it = std::find_if(peers_.begin(), peers_.end(), [&](const StoredPeer& p) { return p.id == id; });
  if (it == peers_.end()) return std::nullopt;
  // Raised only when something is removed. A change without a new version would be dropped by the
  // writer as already saved.
  ++version_;
  StoredPeer removed = std::move(*it);
  peers_.erase(it);
  return removed;
}

// Compares the host part of each peer's last address. "[fe80::1]:4000" is cut at the last colon to
// "[fe80::1]", then to "fe80::1"; the first colon would cut inside the address. An address with no
// colon at all is skipped.
std::optional<StoredPeer> TrustStore::find_by_addr(std::string_view host) const {
  const std::string_view want = strip_brackets(host);
  const StoredPeer* best = nullptr;
  for (const auto& p : peers_) {
    if (!p.last_addr) continue;
    std::string_view addr = *p.last_addr;
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) continue;
    if (strip_brackets(addr.substr(0, colon)) != want) continue;
    // If several peers share a host, the latest used wins; on equal times, the one later in the
    // list.
    if (best == nullptr || p.last_used >= best->last_used) best = &p;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

void TrustStore::save() const {
  if (auto s = pending_save()) write(std::move(*s));
}

// A snapshot of the list as text with its version, independent of later changes, so it can be
// handed to write or write_soon afterwards. Empty when saving is blocked or the text could not be
// made; both are logged here.
std::optional<TrustStore::Save> TrustStore::pending_save() const {
  if (save_blocked_) {
    log().error(fmt::format("saving peers.json failed: {}",
                            "the unreadable peers.json could not be moved aside, so it is not overwritten"));
    return std::nullopt;
  }
  try {
    return Save{version_, to_json(peers_)};
  } catch (const std::exception& e) {
    log().error(fmt::format("serialising peers failed: {}", e.what()));
    return std::nullopt;
  }
}

// Blocks until this state or a newer one has been dealt with; a failed write is logged, not
// returned.
void TrustStore::write(Save save) const { writer_->write(std::move(save)); }

void TrustStore::write_soon(Save save) const { writer_->write_soon(std::move(save)); }

void TrustStore::flush() const { writer_->flush(); }

}  // namespace orbilune_core::identity
