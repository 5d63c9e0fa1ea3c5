// The device key in the user's keyring (Secret Service through libsecret):
// one item per service with the attributes service and account "device-key",
// holding the 32 raw key bytes.
//
// A locked keyring or an unreachable secret service is a read failure, never
// "not found": a missing key makes the node create a new identity, which would
// make every paired phone stop trusting this computer.
#pragma once

#include <orbilune/app/ports.hpp>
#include <orbilune_core/identity.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace orbilune {

inline constexpr std::string_view kKeychainAccount = "device-key";
inline constexpr std::string_view kKeyStoreEnv = "ORBILUNE_KEY_STORE";
inline constexpr std::string_view kKeychainServiceEnv = "ORBILUNE_KEYCHAIN_SERVICE";

// Status numbers of the store's own failures (others are the secret service's
// error codes).
inline constexpr int kKeychainNotData = -50;   // a found item whose secret could not be read
inline constexpr int kKeychainLocked = 2;      // the item or its collection is locked
inline constexpr int kKeychainNoCollection = 3;  // no default collection to store into

class KeychainStore final : public orbilune_core::identity::SecretStore {
 public:
  explicit KeychainStore(std::string service, std::string account = std::string(kKeychainAccount))
      : service_(std::move(service)), account_(std::move(account)) {}

  // The item's bytes, nothing when there is no such item, or
  // "Keychain read failed ({status}): {message}".
  orbilune_base::Expected<std::optional<std::vector<uint8_t>>, orbilune_core::CoreError> get() override;
  // Stores the bytes, replacing an existing item's data, or
  // "Keychain write failed ({status}): {message}".
  orbilune_base::Expected<void, orbilune_core::CoreError> set(std::span<const uint8_t> key) override;
  // "keychain:{service}".
  std::string label() const override;

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  const std::string service_;
  const std::string account_;
};

// None when ORBILUNE_KEY_STORE is exactly "file" (the key stays in
// identity.json); otherwise a KeychainStore for ORBILUNE_KEYCHAIN_SERVICE when
// that is non-empty, else for `app_identifier`. Logs the choice at info.
std::shared_ptr<orbilune_core::identity::SecretStore> make_key_store(const EnvReader& env,
                                                                     std::string_view app_identifier);

}  // namespace orbilune
