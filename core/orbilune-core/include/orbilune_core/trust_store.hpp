// The phones this computer trusts, kept in peers.json. The store has no lock
// of its own: the node keeps it behind one mutex (Shared).
#pragma once

#include <cstdint>
#include <filesystem>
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
  // An empty store that saves to `path`.
  explicit TrustStore(std::filesystem::path path) : path_(std::move(path)) {}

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

  const std::vector<StoredPeer>& entries() const { return peers_; }
  const std::filesystem::path& path() const { return path_; }

  // The pretty form of peers.json (no final newline); never throws on odd text.
  static std::string to_json(const std::vector<StoredPeer>& peers);
  // The entries of a peers.json text, or what is wrong with it (never its content).
  static orbilune_base::Expected<std::vector<StoredPeer>, std::string> parse(std::string_view text);

 private:
  std::filesystem::path path_;
  std::vector<StoredPeer> peers_;
  bool save_blocked_ = false;
};

}  // namespace orbilune_core::identity
