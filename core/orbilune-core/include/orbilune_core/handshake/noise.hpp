// The Noise protocol framework as the link needs it: Noise_XX and Noise_IK over
// 25519, ChaChaPoly and BLAKE2s, built on OpenSSL 3 primitives.
#pragma once

#include <array>
#include <cstdint>

namespace orbilune_core::handshake {

inline constexpr std::size_t kKeyLen = 32;
using Key32 = std::array<uint8_t, kKeyLen>;

// An X25519 key pair. The private half is cleansed when the pair goes away.
struct Keypair {
  Key32 priv{};
  Key32 pub{};

  Keypair() = default;
  Keypair(const Keypair&) = default;
  Keypair& operator=(const Keypair&) = default;
  ~Keypair();
};

// A fresh key pair from the system's random source.
Keypair generate_keypair();

// The X25519 public key of a private key.
Key32 public_key_from_private(const Key32& priv);

}  // namespace orbilune_core::handshake
