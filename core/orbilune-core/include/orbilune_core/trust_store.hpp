// The phones this computer trusts, kept in peers.json. The list has no lock
// of its own: the node keeps it behind one mutex (Shared). Its file is
// written by the store's writer, which has its own lock, so that a caller can
// take a state of the list under the node's mutex and write it after letting
// go of that mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbilune_base/expected.hpp"
#include "orbilune_core/identity.hpp"
#include "orbilune_core/types.hpp"

namespace orbilune_core::identity {

inline constexpr std::string_view kPeersFileName = "peers.json";

// One trusted phone.
struct StoredPeer {
  std::string id;
  std::string name;
  std::string model;
  std::string os;
  uint64_t last_used = 0;
  std::optional<std::string> last_addr;
  std::string public_key;  // 64 lower-case hex; read with parse_hex_key

  types::TrustedPeer to_trusted() const;
  bool operator==(const StoredPeer&) const = default;
};

class TrustStore {
 public:
  // One state of the list as peers.json text; a later change has a higher version.
  struct Save {
    uint64_t version = 0;
    std::string text;
  };

  // An empty store that saves to `path`.
  explicit TrustStore(std::filesystem::path path);
  // Move-only: copies would write one file from two diverging lists.
  TrustStore(TrustStore&&) noexcept;
  TrustStore& operator=(TrustStore&&) noexcept;
  ~TrustStore();  // writes what write_soon left pending

  // The store of data_dir/peers.json; never fails. A file that exists but
  // cannot be read or parsed is moved aside (peers.json.unreadable-<ms>) with
  // a warning and the store starts empty; if it cannot be moved, saving stays
  // off so that it is never overwritten.
  static TrustStore load(const std::filesystem::path& data_dir);

  // Every entry without its key, newest `last_used` first; ties keep file order.
  std::vector<types::TrustedPeer> list() const;
  // Updates the entry with this key in place, or appends a new one; saves.
  void record_live(const Key32& public_key, const types::PeerInfo& peer, const std::optional<std::string>& addr,
                   uint64_t now_ms);
  // Removes the first entry with this id and saves; nothing (and no save) if none.
  std::optional<StoredPeer> remove(std::string_view id);
  // The entry whose `last_addr` host (brackets stripped, port ignored) is
  // `host`; the most recently used, the later one on ties.
  std::optional<StoredPeer> find_by_addr(std::string_view host) const;
  // Writes peers.json; failures are logged, never reported.
  void save() const;

  // The changes of record_live and remove without their write: the caller
  // writes pending_save() once it has let go of its lock.
  // apply_live returns true when the phone was not stored yet.
  bool apply_live(const Key32& public_key, const types::PeerInfo& peer, const std::optional<std::string>& addr,
                  uint64_t now_ms);
  std::optional<StoredPeer> take(std::string_view id);
  // The list as it stands now, or nothing (logged) when it cannot be saved.
  std::optional<Save> pending_save() const;

  // These three need no lock: writes never go back to an older state, and a
  // state already overtaken by a newer write is not written at all.
  // On disk (or its failure logged) before this returns.
  void write(Save save) const;
  // On disk a moment later, from the writer's own thread.
  void write_soon(Save save) const;
  // Waits until every state asked for so far is on disk.
  void flush() const;

  const std::vector<StoredPeer>& entries() const { return peers_; }
  const std::filesystem::path& path() const { return path_; }

  // The pretty form of peers.json (no final newline); never throws on odd text.
  static std::string to_json(const std::vector<StoredPeer>& peers);
  // The entries of a peers.json text, or what is wrong with it (never its content).
  static orbilune_base::Expected<std::vector<StoredPeer>, std::string> parse(std::string_view text);

 private:
  class Writer;

  std::filesystem::path path_;
  std::vector<StoredPeer> peers_;
  bool save_blocked_ = false;
  uint64_t version_ = 1;  // as loaded; one more for every change
  std::unique_ptr<Writer> writer_;
};

}  // namespace orbilune_core::identity
