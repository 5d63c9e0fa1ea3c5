// The computer's lasting identity: an X25519 key pair (the Noise static key)
// kept in identity.json, or with its private half in a SecretStore, and the
// peer identifier derived from a public key.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbilune_base/expected.hpp"
#include "orbilune_core/error.hpp"

namespace orbilune_core::identity {

inline constexpr std::string_view kLogTarget = "orbilune_core::identity";
inline constexpr std::string_view kIdentityFileName = "identity.json";

using Key32 = std::array<uint8_t, 32>;

// Where the node keeps its private key outside identity.json (the
// application's keychain). Shared and called from the starting thread; its
// operations may block.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored bytes, nothing when the store holds no key, or an error.
  virtual orbilune_base::Expected<std::optional<std::vector<uint8_t>>, CoreError> get() = 0;
  // Stores the key (always 32 bytes).
  virtual orbilune_base::Expected<void, CoreError> set(std::span<const uint8_t> key) = 0;
  // Names the store in messages and as identity.json's `key_store`.
  virtual std::string label() const = 0;
};

// The content of identity.json.
struct IdentityFile {
  std::optional<std::string> private_key;  // 64 lower-case hex; only while the key lives in the file
  std::string public_key;                  // 64 lower-case hex; empty counts as none
  std::optional<std::string> key_store;    // label of the store holding the private key

  IdentityFile() = default;
  IdentityFile(const IdentityFile&) = default;
  IdentityFile(IdentityFile&&) = default;
  IdentityFile& operator=(const IdentityFile&) = default;
  IdentityFile& operator=(IdentityFile&&) = default;
  ~IdentityFile();  // cleanses the private key text

  // Pretty JSON, two-space indent, absent keys left out, no final newline.
  std::string to_json() const;
  // Object (any key order, null = absent, unknown keys ignored) or the
  // three-element array form. The error names what is wrong and where, never
  // the content.
  static orbilune_base::Expected<IdentityFile, std::string> parse(std::string_view text);
};

// The loaded identity. The private key is cleansed on destruction.
struct Identity {
  std::string id;  // peer identifier of public_key
  Key32 private_key{};
  Key32 public_key{};

  Identity() = default;
  Identity(const Identity&) = default;
  Identity(Identity&&) = default;
  Identity& operator=(const Identity&) = default;
  Identity& operator=(Identity&&) = default;
  ~Identity();

  // Loads data_dir/identity.json, creating the identity on first start and
  // moving the private key into `store` when one is given.
  static orbilune_base::Expected<Identity, CoreError> load_or_create(
      const std::filesystem::path& data_dir, const std::shared_ptr<SecretStore>& store);
  // A fresh key pair; "keygen: {}" on failure.
  static orbilune_base::Expected<Identity, CoreError> generate();
  static Identity from_private(const Key32& private_key);
  // Writes identity.json through write_atomic.
  static orbilune_base::Expected<void, CoreError> save_file(const std::filesystem::path& path,
                                                            const std::optional<Key32>& private_key,
                                                            const Key32& public_key,
                                                            const std::optional<std::string>& key_store);
};

// The X25519 public key of a private key.
Key32 public_key_of(const Key32& private_key);

// First 12 characters of the lower-case RFC 4648 base32 (no padding) of the
// BLAKE2s-256 digest of the public key.
std::string peer_id_of(std::span<const uint8_t> public_key);

// Exactly 64 lower-case hex characters: "bad hex key" (cause: what is wrong,
// without the input) or "key must be 32 bytes".
orbilune_base::Expected<Key32, CoreError> parse_hex_key(std::string_view text);

// Lower-case hex text.
std::string hex_encode(std::span<const uint8_t> bytes);

// Replaces `path` atomically: writes a fresh temporary file beside it (mode
// 0600, never through a link), flushes it to stable storage and renames it over.
orbilune_base::Expected<void, CoreError> write_atomic(const std::filesystem::path& path,
                                                      std::span<const uint8_t> bytes);
orbilune_base::Expected<void, CoreError> write_atomic(const std::filesystem::path& path, std::string_view text);

}  // namespace orbilune_core::identity
