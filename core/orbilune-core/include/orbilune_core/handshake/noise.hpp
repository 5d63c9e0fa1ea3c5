// The Noise protocol framework as the link needs it: Noise_XX and Noise_IK over
// 25519, ChaChaPoly and BLAKE2s, built on OpenSSL 3 primitives. No PSK modes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbilune_base/expected.hpp"

namespace orbilune_core::handshake {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kTagLen = 16;
// The largest Noise message, handshake or transport.
inline constexpr std::size_t kMaxMessageLen = 65535;
inline constexpr std::size_t kMaxPlaintextLen = kMaxMessageLen - kTagLen;
// Reserved by Noise; never used to encrypt.
inline constexpr uint64_t kMaxNonce = UINT64_MAX;

using Key32 = std::array<uint8_t, kKeyLen>;
using Hash32 = std::array<uint8_t, kHashLen>;

// An X25519 key pair (an aggregate: `Keypair{priv, pub}`). The private half is
// cleansed when the pair goes away.
struct Keypair {
  Key32 priv{};
  Key32 pub{};
  ~Keypair();

  // The pair of a private key (public half derived).
  static Keypair from_private(const Key32& priv);
};

// A fresh key pair from the system's random source.
Keypair generate_keypair();

// The X25519 public key of a private key.
Key32 public_key_from_private(const Key32& priv);

// An error of the framework; `message` is the framework's own text.
struct NoiseError {
  std::string message;
  bool operator==(const NoiseError&) const = default;
};

template <typename T>
using NoiseResult = orbilune_base::Expected<T, NoiseError>;

// BLAKE2s-256 of the concatenation of the parts.
Hash32 blake2s(std::initializer_list<std::span<const uint8_t>> parts);

// Noise CipherState: a key (or none) and a counting nonce.
class CipherState {
 public:
  CipherState() = default;
  CipherState(const CipherState&) = default;
  CipherState& operator=(const CipherState&) = default;
  ~CipherState();

  void initialize_key(const Key32& key);
  bool has_key() const { return has_key_; }
  void set_nonce(uint64_t n) { n_ = n; }
  uint64_t nonce() const { return n_; }
  const Key32& key() const { return k_; }

  // Without a key both return the input unchanged, as Noise defines.
  NoiseResult<std::vector<uint8_t>> encrypt_with_ad(std::span<const uint8_t> ad,
                                                    std::span<const uint8_t> plaintext);
  NoiseResult<std::vector<uint8_t>> decrypt_with_ad(std::span<const uint8_t> ad,
                                                    std::span<const uint8_t> ciphertext);

 private:
  Key32 k_{};
  bool has_key_ = false;
  uint64_t n_ = 0;
};

// Noise SymmetricState: chaining key, handshake hash and the CipherState.
class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);
  ~SymmetricState();
  SymmetricState(const SymmetricState&) = default;
  SymmetricState& operator=(const SymmetricState&) = default;

  void mix_key(std::span<const uint8_t> input_key_material);
  void mix_hash(std::span<const uint8_t> data);
  NoiseResult<std::vector<uint8_t>> encrypt_and_hash(std::span<const uint8_t> plaintext);
  NoiseResult<std::vector<uint8_t>> decrypt_and_hash(std::span<const uint8_t> ciphertext);
  // The two CipherStates: initiator-to-responder first.
  std::pair<CipherState, CipherState> split() const;

  bool has_key() const { return cs_.has_key(); }
  const Hash32& handshake_hash() const { return h_; }

 private:
  Key32 ck_{};
  Hash32 h_{};
  CipherState cs_;
};

enum class Pattern { XX, IK };

// "Noise_XX_25519_ChaChaPoly_BLAKE2s" or "Noise_IK_25519_ChaChaPoly_BLAKE2s".
std::string_view protocol_name(Pattern p);

class StatelessTransport;

// Noise HandshakeState for XX and IK, either role.
class HandshakeState {
 public:
  // An IK initiator needs the responder's static key (`remote_static`); the
  // other three roles take none (passing one is a broken invariant).
  static HandshakeState initiator(Pattern p, const Keypair& local_static,
                                  std::span<const uint8_t> prologue,
                                  std::optional<Key32> remote_static = std::nullopt);
  static HandshakeState responder(Pattern p, const Keypair& local_static,
                                  std::span<const uint8_t> prologue);

  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;
  ~HandshakeState();

  // Test-only: the ephemeral key to use instead of a random one.
  void set_ephemeral_for_testing(const Key32& priv);

  // The next handshake message carrying `payload`; at most kMaxMessageLen bytes.
  NoiseResult<std::vector<uint8_t>> write_message(std::span<const uint8_t> payload);
  // Processes the peer's next handshake message; returns its payload. After a
  // failure the state is unusable.
  NoiseResult<std::vector<uint8_t>> read_message(std::span<const uint8_t> message);

  bool is_initiator() const { return initiator_; }
  Pattern pattern() const { return pattern_; }
  bool is_finished() const;
  // True when the next step is write_message.
  bool is_my_turn() const;
  const Hash32& handshake_hash() const { return ss_.handshake_hash(); }
  const std::optional<Key32>& remote_static() const { return rs_; }

  // The stateless transport of a finished handshake.
  NoiseResult<StatelessTransport> into_stateless_transport() const;

 private:
  HandshakeState(Pattern p, bool initiator, std::span<const uint8_t> prologue, const Keypair& s,
                 std::optional<Key32> rs);
  NoiseResult<Key32> dh(const Keypair& mine, const Key32& pub) const;
  bool mix_dh_token(int token);

  Pattern pattern_;
  bool initiator_;
  SymmetricState ss_;
  Keypair s_;
  std::optional<Keypair> e_;
  std::optional<Key32> rs_;
  std::optional<Key32> re_;
  std::size_t next_ = 0;  // index of the next message pattern
  bool failed_ = false;
};

// The transport after the handshake: ChaCha20-Poly1305 with the caller's nonce
// per message (4 zero bytes + the nonce as 8 little-endian bytes), no state
// changed by a call. Sealing uses the sending key, opening the receiving key.
// One thread may seal while another opens; calls in one direction are
// serialised inside. Move-only.
class StatelessTransport {
 public:
  StatelessTransport(const Key32& send_key, const Key32& recv_key);
  StatelessTransport(StatelessTransport&&) noexcept;
  StatelessTransport& operator=(StatelessTransport&&) noexcept;
  ~StatelessTransport();

  NoiseResult<std::vector<uint8_t>> seal(uint64_t nonce, std::span<const uint8_t> plain) const;
  NoiseResult<std::vector<uint8_t>> open(uint64_t nonce, std::span<const uint8_t> ct) const;

  // Hot path, no allocation: `out` needs plain.size() + kTagLen bytes (seal) or
  // ct.size() - kTagLen bytes (open); returns the bytes written. `out` may be
  // exactly the input (in place); other overlaps are not allowed.
  NoiseResult<std::size_t> seal_into(uint64_t nonce, std::span<const uint8_t> plain,
                                     std::span<uint8_t> out) const;
  NoiseResult<std::size_t> open_into(uint64_t nonce, std::span<const uint8_t> ct,
                                     std::span<uint8_t> out) const;

  // Where the rest of a record goes, chosen once its first bytes are opened.
  class Placement {
   public:
    // Room for `len` bytes (at least that many), never overlapping `head`.
    virtual std::span<uint8_t> place(std::span<const uint8_t> head, std::size_t len) = 0;

   protected:
    ~Placement() = default;
  };
  // The opening direction with a context of its own, for one reader used by
  // one thread at a time: no lock is taken per record, so a placement runs
  // with none held and may take its own. Move-only.
  class Opener {
   public:
    Opener(Opener&&) noexcept;
    Opener& operator=(Opener&&) noexcept;
    ~Opener();

    // As StatelessTransport::open_into.
    NoiseResult<std::size_t> open_into(uint64_t nonce, std::span<const uint8_t> ct, std::span<uint8_t> out);
    // open_into for a reader that writes each record where it belongs: the
    // first head.size() bytes of the plaintext are opened into `head`, the
    // rest into the room that `placement` gives for them. A record that does
    // not authenticate leaves zeros in both. `ct` holds at least
    // head.size() + kTagLen bytes; returns the plaintext's length.
    NoiseResult<std::size_t> open_placed(uint64_t nonce, std::span<const uint8_t> ct, std::span<uint8_t> head,
                                         Placement& placement);

   private:
    friend class StatelessTransport;
    struct Impl;
    explicit Opener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
  };
  Opener opener() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbilune_core::handshake
