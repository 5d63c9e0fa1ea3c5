#include "orbilune_core/handshake/noise.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace orbilune_core::handshake {

Keypair::~Keypair() { OPENSSL_cleanse(priv.data(), priv.size()); }

Key32 public_key_from_private(const Key32& priv) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (pkey == nullptr) throw std::runtime_error("X25519 key setup failed");
  Key32 pub{};
  size_t len = pub.size();
  const int ok = EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len);
  EVP_PKEY_free(pkey);
  if (ok != 1 || len != pub.size()) throw std::runtime_error("X25519 public key failed");
  return pub;
}

Keypair generate_keypair() {
  Keypair kp;
  if (RAND_bytes(kp.priv.data(), static_cast<int>(kp.priv.size())) != 1) {
    throw std::runtime_error("random source failed");
  }
  kp.pub = public_key_from_private(kp.priv);
  return kp;
}

}  // namespace orbilune_core::handshake
