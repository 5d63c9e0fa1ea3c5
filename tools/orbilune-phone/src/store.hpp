// What the phone simulator remembers in its own data directory: its static
// key pair and the computers it paired with (phone.json).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orbilune_core/handshake/noise.hpp"

namespace orbilune_phone {

struct KnownComputer {
  std::string id;
  std::string name;
  orbilune_core::handshake::Key32 public_key{};
  std::string addr;  // host:port where it was last reached; may be empty
};

class PhoneStore {
 public:
  // Loads phone.json or creates it with a new key pair. An unreadable file is
  // an error: silently replacing it would lose the pairing.
  static std::optional<PhoneStore> open(const std::filesystem::path& dir, std::string* error);

  const orbilune_core::handshake::Keypair& keypair() const { return keys_; }
  std::string peer_id() const;
  const std::vector<KnownComputer>& computers() const { return computers_; }

  const KnownComputer* find_by_id(const std::string& id) const;
  const KnownComputer* find_by_key(const orbilune_core::handshake::Key32& key) const;
  const KnownComputer* find_by_addr(const std::string& addr) const;

  // Inserts or updates by key and saves.
  void remember(KnownComputer c);
  // Removes by key and saves; false when it was not known.
  bool forget(const orbilune_core::handshake::Key32& key);

 private:
  bool save(std::string* error) const;
  std::filesystem::path path_;
  orbilune_core::handshake::Keypair keys_;
  std::vector<KnownComputer> computers_;
};

// The peer identifier of a static key, as the node computes it.
std::string peer_id_of(const orbilune_core::handshake::Key32& key);

}  // namespace orbilune_phone
