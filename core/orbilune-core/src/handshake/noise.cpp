/*
 * Runs the Noise XX and IK handshakes over X25519, ChaCha20-Poly1305 and BLAKE2s, then turns the
 * finished state into a pair of one-way record ciphers. HandshakeState walks the token list of the
 * current message; SymmetricState folds public data into the hash h_ and DH results into the
 * chaining key ck_, and CipherState encrypts under the newest key. Messages alternate, initiator
 * first, so write_message and read_message must be called in turn until the list is used up.
 * into_stateless_transport then splits ck_ into two keys, and StatelessTransport works under
 * nonces chosen by its caller. Bad messages and calls out of turn come back as NoiseError.
 */
#include "orbilune_core/handshake/noise.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace orbilune_core::handshake {

namespace {

using orbilune_base::unexpected;

constexpr std::size_t kBlockLen = 64;  // BLAKE2s block length, for HMAC

NoiseError err(std::string text) { return NoiseError{std::move(text)}; }

// Fetched once: implicit fetches on every init would take a global lock per record.
const EVP_CIPHER* chachapoly() {
  // The static is initialised once, even with several threads arriving together. A failed fetch is
  // remembered too: the pointer stays null and each later call throws again.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (c == nullptr) throw std::runtime_error("ChaCha20-Poly1305 unavailable");
  return c;
}

const EVP_MD* blake2s_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (md == nullptr) throw std::runtime_error("BLAKE2S-256 unavailable");
  return md;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
// die. T needs data() and size() over contiguous elements.
template <typename T>
void cleanse(T& a) {
  OPENSSL_cleanse(a.data(), a.size() * sizeof(a[0]));
}

// Four zero bytes, then n in little-endian order: n = 258 (0x0102) gives 00 00 00 00 02 01 00 00
// 00 00 00 00. Both peers must build the same bytes or the tag check fails.
void nonce_bytes(uint64_t n, uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

// One ChaCha20-Poly1305 context bound to one key and direction; the key is
// scheduled once and each message only sets its nonce.
class Aead {
 public:
  Aead(const Key32& key, bool encrypt) : encrypt_(encrypt), ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr ||
        EVP_CipherInit_ex2(ctx_, chachapoly(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1) {
      // A throwing constructor never runs its destructor, so the context is released here. Freeing
      // a null context is a no-op.
      EVP_CIPHER_CTX_free(ctx_);
      throw std::runtime_error("ChaCha20-Poly1305 setup failed");
    }
  }
  // A context of its own with the same key, the key not scheduled again.
  explicit Aead(const Aead& from) : encrypt_(from.encrypt_), ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr || EVP_CIPHER_CTX_copy(ctx_, from.ctx_) != 1) {
      EVP_CIPHER_CTX_free(ctx_);
      throw std::runtime_error("ChaCha20-Poly1305 setup failed");
    }
  }
  // A member-wise assignment would leave two objects freeing the same context.
  Aead& operator=(const Aead&) = delete;
  ~Aead() { EVP_CIPHER_CTX_free(ctx_); }

  // out: plain.size() + kTagLen bytes.
  NoiseResult<std::size_t> seal(uint64_t n, std::span<const uint8_t> ad, std::span<const uint8_t> plain,
                                uint8_t* out) {
    // The highest nonce is never used for a message, so a counter stops here instead of wrapping
    // round to values already spent under this key.
    if (n == kMaxNonce) return unexpected(err("nonce exhausted"));
    // EVP lengths are int; this bound keeps the cast of plain.size() below in range.
    if (plain.size() > static_cast<std::size_t>(INT32_MAX / 2)) return unexpected(err("message too long"));
    if (!start(n, ad)) return unexpected(err("encrypt failed"));
    int len = 0;
    // An empty plaintext skips the update, and the tag then covers the associated data alone.
    if (!plain.empty() &&
        EVP_CipherUpdate(ctx_, out, &len, plain.data(), static_cast<int>(plain.size())) != 1) {
      return unexpected(err("encrypt failed"));
    }
    int fin = 0;
    // The tag exists only after the final call, so the order is fixed. ChaCha20 is a stream
    // cipher: the ciphertext is as long as the plaintext and the tag follows it directly, so 5
    // bytes in give 21 out.
    if (EVP_CipherFinal_ex(ctx_, out + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen), out + plain.size()) != 1) {
      return unexpected(err("encrypt failed"));
    }
    return plain.size() + kTagLen;
  }

  // out: ct.size() - kTagLen bytes. Nothing unverified is left in `out`.
  NoiseResult<std::size_t> open(uint64_t n, std::span<const uint8_t> ad, std::span<const uint8_t> ct,
                                uint8_t* out) {
    if (n == kMaxNonce) return unexpected(err("nonce exhausted"));
    if (ct.size() < kTagLen) return unexpected(err("message too short"));
    const std::size_t body = ct.size() - kTagLen;
    std::array<uint8_t, kTagLen> tag{};
    std::memcpy(tag.data(), ct.data() + body, kTagLen);  // before an in-place decrypt can touch it
    if (!start(n, ad)) return unexpected(err("decrypt failed"));
    int len = 0;
    // Plaintext reaches `out` before it is verified; the final call is what compares the tags. The
    // chain of `ok` stops at the first step that fails.
    bool ok = body == 0 ||
              EVP_CipherUpdate(ctx_, out, &len, ct.data(), static_cast<int>(body)) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1;
    int fin = 0;
    ok = ok && EVP_CipherFinal_ex(ctx_, out + len, &fin) == 1;
    if (!ok) {
      // Wipes plaintext that was written but failed verification, so a caller who ignores the
      // error finds no forged data.
      if (body != 0) OPENSSL_cleanse(out, body);
      return unexpected(err("decrypt failed"));
    }
    return body;
  }

  // open() with the plaintext in two places: the first head.size() bytes in
  // `head`, the rest where `placement` says once it has seen them.
  NoiseResult<std::size_t> open_placed(uint64_t n, std::span<const uint8_t> ct, std::span<uint8_t> head,
                                       StatelessTransport::Placement& placement) {
    if (n == kMaxNonce) return unexpected(err("nonce exhausted"));
    if (ct.size() < kTagLen + head.size()) return unexpected(err("message too short"));
    // The check above keeps this from wrapping. For example, 100 bytes of ciphertext with a 4-byte
    // head leave 100 - 16 - 4 = 80.
    const std::size_t rest = ct.size() - kTagLen - head.size();
    std::array<uint8_t, kTagLen> tag{};
    std::memcpy(tag.data(), ct.data() + ct.size() - kTagLen, kTagLen);
    if (!start(n, {})) return unexpected(err("decrypt failed"));
    int len = 0;
    bool ok = head.empty() ||
              EVP_CipherUpdate(ctx_, head.data(), &len, ct.data(), static_cast<int>(head.size())) == 1;
    std::span<uint8_t> body;
    if (ok) {
      // Called even when rest is 0. The head is decrypted but the tag is not yet checked, so a
      // placement may use it to choose a buffer but must not act on it as genuine until
      // open_placed succeeds.
      body = placement.place(head, rest);
      // A short buffer is a mistake in the placement, not a bad message, hence an exception and
      // not a NoiseError. A longer one is trimmed to `rest`, so its tail is left untouched.
      if (body.size() < rest) throw std::logic_error("no room for the opened record");
      body = body.first(rest);
      // Continues the keystream where the head stopped, which is why splitting the output over two
      // buffers gives the same bytes as one update.
      ok = rest == 0 || EVP_CipherUpdate(ctx_, body.data(), &len, ct.data() + head.size(), static_cast<int>(rest)) == 1;
    }
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1;
    uint8_t fin_out[16];
    int fin = 0;
    ok = ok && EVP_CipherFinal_ex(ctx_, fin_out, &fin) == 1;
    if (!ok) {
      if (!head.empty()) OPENSSL_cleanse(head.data(), head.size());
      // `body` is still empty if the head's update failed, so only memory that was handed out gets
      // wiped.
      if (!body.empty()) OPENSSL_cleanse(body.data(), body.size());
      return unexpected(err("decrypt failed"));
    }
    return head.size() + rest;
  }

 private:
  // Passing a null cipher and key keeps the scheduled key and replaces only the nonce, which also
  // starts a fresh message on the context. Associated data goes in through an update with a null
  // output and must come before the message bytes.
  bool start(uint64_t n, std::span<const uint8_t> ad) {
    uint8_t iv[12];
    nonce_bytes(n, iv);
    if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv, encrypt_ ? 1 : 0, nullptr) != 1) return false;
    int len = 0;
    return ad.empty() || EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  }

  bool encrypt_;
  // Owned by this object. Each message rewrites its state, so one Aead must not serve two threads
  // at once.
  EVP_CIPHER_CTX* ctx_;
};

// HMAC over BLAKE2s. The parts of `data` are hashed back to back with no separators, as if joined
// beforehand, which saves callers a buffer.
Hash32 hmac(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> data) {
  std::array<uint8_t, kBlockLen> k{};
  // Keys longer than a block are hashed first; shorter ones are padded with zeros. The 32-byte
  // keys hkdf2 passes fill k[0..31] and leave k[32..63] zero.
  if (key.size() > kBlockLen) {
    const Hash32 hk = blake2s({key});
    std::memcpy(k.data(), hk.data(), hk.size());
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<uint8_t, kBlockLen> ipad{};
  std::array<uint8_t, kBlockLen> opad{};
  for (std::size_t i = 0; i < kBlockLen; ++i) {
    ipad[i] = static_cast<uint8_t>(k[i] ^ 0x36);
    opad[i] = static_cast<uint8_t>(k[i] ^ 0x5c);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Hash32 inner{};
  Hash32 out{};
  unsigned int len = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx, blake2s_md(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, ipad.data(), ipad.size()) == 1;
  for (const auto& d : data) ok = ok && EVP_DigestUpdate(ctx, d.data(), d.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, inner.data(), &len) == 1;
  // The same context is initialised again for the outer hash, which takes the inner digest as its
  // message.
  ok = ok && EVP_DigestInit_ex2(ctx, blake2s_md(), nullptr) == 1 &&
       EVP_DigestUpdate(ctx, opad.data(), opad.size()) == 1 &&
       EVP_DigestUpdate(ctx, inner.data(), inner.size()) == 1 && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  // Wiping comes before the throw below, so key-dependent pads do not outlive a failed digest
  // either.
  cleanse(k);
  cleanse(ipad);
  cleanse(opad);
  cleanse(inner);
  if (!ok) throw std::runtime_error("BLAKE2s failed");
  return out;
}

// Noise HKDF with two outputs.
std::pair<Key32, Key32> hkdf2(const Key32& ck, std::span<const uint8_t> ikm) {
  // The chaining key serves as the HMAC key and the input as its message. An empty ikm is valid;
  // split() relies on that.
  Hash32 temp = hmac(ck, {ikm});
  const uint8_t one = 0x01;
  const uint8_t two = 0x02;
  Key32 out1 = hmac(temp, {std::span<const uint8_t>(&one, 1)});
  // The second output chains on the first plus a counter byte, so the two keys differ although
  // both come from temp.
  Key32 out2 = hmac(temp, {out1, std::span<const uint8_t>(&two, 1)});
  cleanse(temp);
  return {out1, out2};
}

// Steps within a handshake message. The type is private to this source file, so mix_dh_token takes
// a token as int and casts it back.
enum class Token { e, s, ee, es, se, ss };

// The flag says that the initiator knows the responder's static key beforehand, so both sides hash
// it before message 1. Entries of `messages` at even indexes are written by the initiator, odd
// ones by the responder.
struct PatternDef {
  bool responder_static_premessage;
  std::vector<std::vector<Token>> messages;
};

const PatternDef& pattern_def(Pattern p) {
  using T = Token;
  // Token order is part of the protocol, and both peers must process it identically. In both
  // patterns a DH token comes before each s, so a key is already set and static keys travel
  // encrypted.
  static const PatternDef xx{false, {{T::e}, {T::e, T::ee, T::s, T::es}, {T::s, T::se}}};
  static const PatternDef ik{true, {{T::e, T::es, T::s, T::ss}, {T::e, T::ee, T::se}}};
  return p == Pattern::XX ? xx : ik;
}

// An X25519 key from both halves. Imported from the private half alone,
// OpenSSL would derive the public half again: a scalar multiplication as
// dear as the DH itself, on every DH of a handshake.
EVP_PKEY* x25519_pair(const Keypair& kp) {
  // The two halves must belong together, since the public half is taken from the caller and not
  // recomputed. Returns null on failure; otherwise the caller owns the key and must free it.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(kp.priv.data()), kp.priv.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(kp.pub.data()), kp.pub.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* pkey = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) != 1)
    pkey = nullptr;
  EVP_PKEY_CTX_free(ctx);
  return pkey;
}

void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

// ---- keys ----

Keypair::~Keypair() { OPENSSL_cleanse(priv.data(), priv.size()); }

Keypair Keypair::from_private(const Key32& priv) { return Keypair{priv, public_key_from_private(priv)}; }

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
  // Any 32 random bytes will do as a private key, because X25519 clamps the scalar itself.
  if (RAND_bytes(kp.priv.data(), static_cast<int>(kp.priv.size())) != 1) {
    throw std::runtime_error("random source failed");
  }
  kp.pub = public_key_from_private(kp.priv);
  return kp;
}

// Hashes the parts as one joined string without marking where each ends, so callers need parts
// whose boundaries are clear from their lengths or position.
Hash32 blake2s(std::initializer_list<std::span<const uint8_t>> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Hash32 out{};
  unsigned int len = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx, blake2s_md(), nullptr) == 1;
  for (const auto& p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("BLAKE2s failed");
  return out;
}

// ---- CipherState ----

CipherState::~CipherState() { cleanse(k_); }

// The counter may restart at 0 only because the key is new; resetting it under the same key would
// repeat nonces.
void CipherState::initialize_key(const Key32& key) {
  k_ = key;
  has_key_ = true;
  n_ = 0;
}

NoiseResult<std::vector<uint8_t>> CipherState::encrypt_with_ad(std::span<const uint8_t> ad,
                                                               std::span<const uint8_t> plaintext) {
  // Before the first mix_key there is no key and data passes through unchanged with no tag, as the
  // payload of XX message 1 does.
  if (!has_key_) return std::vector<uint8_t>(plaintext.begin(), plaintext.end());
  std::vector<uint8_t> out(plaintext.size() + kTagLen);
  Aead aead(k_, true);
  auto r = aead.seal(n_, ad, plaintext, out.data());
  if (!r) return unexpected(r.error());
  // Counts only successful messages. The peer's counter advances the same way, so both sides stay
  // on the same nonce.
  ++n_;
  return out;
}

NoiseResult<std::vector<uint8_t>> CipherState::decrypt_with_ad(std::span<const uint8_t> ad,
                                                               std::span<const uint8_t> ciphertext) {
  if (!has_key_) return std::vector<uint8_t>(ciphertext.begin(), ciphertext.end());
  // Checked before the subtraction below, which would otherwise wrap to a huge allocation.
  if (ciphertext.size() < kTagLen) return unexpected(err("message too short"));
  std::vector<uint8_t> out(ciphertext.size() - kTagLen);
  Aead aead(k_, false);
  auto r = aead.open(n_, ad, ciphertext, out.data());
  if (!r) return unexpected(r.error());
  ++n_;
  return out;
}

// ---- SymmetricState ----

SymmetricState::SymmetricState(std::string_view protocol_name) {
  const auto name = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(protocol_name.data()),
                                             protocol_name.size());
  // Short names are copied in as they are, longer ones hashed. Both names from protocol_name()
  // have 33 characters, one more than the hash length, so they take the hashing branch.
  if (name.size() <= kHashLen) {
    std::memcpy(h_.data(), name.data(), name.size());
  } else {
    h_ = blake2s({name});
  }
  ck_ = h_;
}

SymmetricState::~SymmetricState() { cleanse(ck_); }

// Replaces the chaining key and the cipher key together, and the cipher's counter returns to 0.
// Each DH result thus affects all later keys.
void SymmetricState::mix_key(std::span<const uint8_t> ikm) {
  auto [ck, k] = hkdf2(ck_, ikm);
  ck_ = ck;
  cs_.initialize_key(k);
  cleanse(ck);
  cleanse(k);
}

void SymmetricState::mix_hash(std::span<const uint8_t> data) { h_ = blake2s({h_, data}); }

NoiseResult<std::vector<uint8_t>> SymmetricState::encrypt_and_hash(std::span<const uint8_t> plaintext) {
  // h_ is the associated data as it stood before this ciphertext, which ties the ciphertext to the
  // whole transcript so far. It is mixed in only afterwards.
  auto ct = cs_.encrypt_with_ad(h_, plaintext);
  if (ct) mix_hash(*ct);
  return ct;
}

NoiseResult<std::vector<uint8_t>> SymmetricState::decrypt_and_hash(std::span<const uint8_t> ciphertext) {
  auto pt = cs_.decrypt_with_ad(h_, ciphertext);
  // Mixes the ciphertext, not the plaintext, to match what encrypt_and_hash did on the other side.
  // On failure h_ stays as it was.
  if (pt) mix_hash(ciphertext);
  return pt;
}

// Derives both transport keys from ck_ and changes nothing, so repeated calls give the same pair.
// The first is for initiator to responder, the second for the way back.
std::pair<CipherState, CipherState> SymmetricState::split() const {
  auto [k1, k2] = hkdf2(ck_, {});
  std::pair<CipherState, CipherState> out;
  out.first.initialize_key(k1);
  out.second.initialize_key(k2);
  cleanse(k1);
  cleanse(k2);
  return out;
}

// ---- HandshakeState ----

std::string_view protocol_name(Pattern p) {
  return p == Pattern::XX ? "Noise_XX_25519_ChaChaPoly_BLAKE2s" : "Noise_IK_25519_ChaChaPoly_BLAKE2s";
}

HandshakeState::HandshakeState(Pattern p, bool initiator, std::span<const uint8_t> prologue, const Keypair& s,
                               std::optional<Key32> rs)
    : pattern_(p), initiator_(initiator), ss_(protocol_name(p)), s_(s), rs_(rs) {
  // Both peers must pass the same prologue; otherwise their hashes differ and the first encrypted
  // field fails to decrypt.
  ss_.mix_hash(prologue);
  if (pattern_def(p).responder_static_premessage) {
    // Each side supplies the same key from its own view: the initiator the one it was given, the
    // responder its own. initiator() has made sure that rs_ is set for IK.
    ss_.mix_hash(initiator ? *rs_ : s_.pub);
  }
}

HandshakeState HandshakeState::initiator(Pattern p, const Keypair& local_static, std::span<const uint8_t> prologue,
                                         std::optional<Key32> remote_static) {
  // Rejects both mismatches: IK without a key, which the constructor would dereference, and XX
  // with one, where the key arrives during the handshake.
  if ((p == Pattern::IK) != remote_static.has_value()) {
    throw std::invalid_argument("an IK initiator, and only it, takes the responder's static key");
  }
  return HandshakeState(p, true, prologue, local_static, remote_static);
}

HandshakeState HandshakeState::responder(Pattern p, const Keypair& local_static,
                                         std::span<const uint8_t> prologue) {
  return HandshakeState(p, false, prologue, local_static, std::nullopt);
}

HandshakeState::~HandshakeState() = default;

// Must run before the message that carries e is written; write_message generates an ephemeral only
// if none is set.
void HandshakeState::set_ephemeral_for_testing(const Key32& priv) { e_ = Keypair::from_private(priv); }

bool HandshakeState::is_finished() const { return next_ == pattern_def(pattern_).messages.size(); }

// next_ counts completed messages, and even ones belong to the initiator. With next_ = 1 the
// responder writes and the initiator reads.
bool HandshakeState::is_my_turn() const { return !is_finished() && ((next_ % 2 == 0) == initiator_); }

NoiseResult<Key32> HandshakeState::dh(const Keypair& mine, const Key32& pub) const {
  EVP_PKEY* own = x25519_pair(mine);
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  // Any of the three pointers may be null here. The chain below checks before use, and the free
  // calls accept null, so there is a single cleanup path.
  EVP_PKEY_CTX* ctx = own != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr) : nullptr;
  Key32 out{};
  size_t len = out.size();
  // OpenSSL refuses an all-zero result (a low-order peer key); so do we.
  const bool ok = ctx != nullptr && theirs != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx, theirs) == 1 && EVP_PKEY_derive(ctx, out.data(), &len) == 1 &&
                  len == out.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(own);
  if (!ok) {
    cleanse(out);
    return unexpected(err("bad public key"));
  }
  return out;
}

// Runs one DH token and mixes the result into the key. Returns false for a missing key or a failed
// DH, which callers report as a bad public key.
bool HandshakeState::mix_dh_token(int token) {
  const Keypair* e = e_ ? &*e_ : nullptr;
  const Keypair* mine = nullptr;
  const std::optional<Key32>* theirs = nullptr;
  // Which of our keys meets which of theirs; "es" and "se" name the
  // initiator's key first.
  const Token t = static_cast<Token>(token);
  // For a responder handling es, my_e is false and their_e true, so its static key meets the
  // peer's ephemeral. For ss both are false, and static meets static.
  const bool my_e = t == Token::ee || (t == Token::es && initiator_) || (t == Token::se && !initiator_);
  const bool their_e = t == Token::ee || (t == Token::es && !initiator_) || (t == Token::se && initiator_);
  if (t != Token::ee && t != Token::es && t != Token::se && t != Token::ss) return false;
  mine = my_e ? e : &s_;
  theirs = their_e ? &re_ : &rs_;
  if (mine == nullptr || !theirs->has_value()) return false;
  auto shared = dh(*mine, **theirs);
  if (!shared) return false;
  ss_.mix_key(*shared);
  cleanse(*shared);
  return true;
}

NoiseResult<std::vector<uint8_t>> HandshakeState::write_message(std::span<const uint8_t> payload) {
  if (failed_) return unexpected(err("handshake already failed"));
  if (is_finished()) return unexpected(err("handshake already finished"));
  if (!is_my_turn()) return unexpected(err("not our turn to write"));
  // Earlier tokens may already have changed the hash, keys and counter when a later step fails,
  // and there is no rollback. Setting the flag first makes every early return final.
  failed_ = true;  // until this message is complete
  std::vector<uint8_t> out;
  out.reserve(96 + payload.size() + kTagLen);
  for (Token t : pattern_def(pattern_).messages[next_]) {
    bool ok = true;
    switch (t) {
      case Token::e:
        if (!e_) e_ = generate_keypair();
        append(out, e_->pub);
        // The reader mixes the same 32 bytes at its own e token, before any DH that uses them.
        ss_.mix_hash(e_->pub);
        break;
      case Token::s: {
        auto ct = ss_.encrypt_and_hash(s_.pub);
        if (!ct) return unexpected(ct.error());
        append(out, *ct);
        break;
      }
      default: ok = mix_dh_token(static_cast<int>(t)); break;
    }
    if (!ok) return unexpected(err("bad public key"));
  }
  // An empty payload is processed too. Once a key is set it adds a 16-byte tag, which
  // authenticates the transcript: IK message 2 without payload is 32 + 16 = 48 bytes.
  auto body = ss_.encrypt_and_hash(payload);
  if (!body) return unexpected(body.error());
  append(out, *body);
  // Checked once the full length is known. The state has moved on by then, so an oversized payload
  // ends the handshake.
  if (out.size() > kMaxMessageLen) return unexpected(err("message too long"));
  failed_ = false;
  ++next_;
  return out;
}

NoiseResult<std::vector<uint8_t>> HandshakeState::read_message(std::span<const uint8_t> message) {
  if (failed_) return unexpected(err("handshake already failed"));
  if (is_finished()) return unexpected(err("handshake already finished"));
  if (is_my_turn()) return unexpected(err("not our turn to read"));
  failed_ = true;  // a message that fails half-way leaves the state unusable
  if (message.size() > kMaxMessageLen) return unexpected(err("message too long"));
  // Cuts n bytes off the front of `message`. Whatever remains after the last token is the payload.
  auto take = [&message](std::size_t n, std::span<const uint8_t>& part) -> bool {
    if (message.size() < n) return false;
    part = message.first(n);
    message = message.subspan(n);
    return true;
  };
  for (Token t : pattern_def(pattern_).messages[next_]) {
    bool ok = true;
    std::span<const uint8_t> part;
    switch (t) {
      case Token::e: {
        if (!take(kKeyLen, part)) return unexpected(err("message too short"));
        Key32 re{};
        std::memcpy(re.data(), part.data(), kKeyLen);
        re_ = re;
        ss_.mix_hash(part);
        break;
      }
      case Token::s: {
        // The field is 32 bytes in the clear or 48 with a tag, so its decrypted length is exactly
        // one key and the copy below stays in bounds.
        if (!take(kKeyLen + (ss_.has_key() ? kTagLen : 0), part)) return unexpected(err("message too short"));
        auto pt = ss_.decrypt_and_hash(part);
        if (!pt) return unexpected(pt.error());
        Key32 rs{};
        std::memcpy(rs.data(), pt->data(), kKeyLen);
        rs_ = rs;
        break;
      }
      default: ok = mix_dh_token(static_cast<int>(t)); break;
    }
    if (!ok) return unexpected(err("bad public key"));
  }
  auto payload = ss_.decrypt_and_hash(message);
  if (!payload) return unexpected(payload.error());
  failed_ = false;
  ++next_;
  return payload;
}

NoiseResult<StatelessTransport> HandshakeState::into_stateless_transport() const {
  if (failed_ || !is_finished()) return unexpected(err("handshake not finished"));
  auto [c1, c2] = ss_.split();
  // The first key carries initiator-to-responder traffic, so the responder swaps the two. One
  // side's send key is then the other's receive key.
  return initiator_ ? StatelessTransport(c1.key(), c2.key()) : StatelessTransport(c2.key(), c1.key());
}

// ---- StatelessTransport ----

struct StatelessTransport::Impl {
  Impl(const Key32& send_key, const Key32& recv_key) : send(send_key, true), recv(recv_key, false) {}
  std::mutex send_mu;
  Aead send;
  std::mutex recv_mu;
  Aead recv;
};

StatelessTransport::StatelessTransport(const Key32& send_key, const Key32& recv_key)
    : impl_(std::make_unique<Impl>(send_key, recv_key)) {}
// The special members are defined here, where Impl is complete, as unique_ptr needs. A moved-from
// transport holds no Impl and must not be used for records.
StatelessTransport::StatelessTransport(StatelessTransport&&) noexcept = default;
StatelessTransport& StatelessTransport::operator=(StatelessTransport&&) noexcept = default;
StatelessTransport::~StatelessTransport() = default;

// Nonces are not tracked: the caller must never seal two records with the same one. `out` may be
// longer than needed; the result says how much was written.
NoiseResult<std::size_t> StatelessTransport::seal_into(uint64_t nonce, std::span<const uint8_t> plain,
                                                       std::span<uint8_t> out) const {
  if (plain.size() > kMaxPlaintextLen) return unexpected(err("message too long"));
  if (out.size() < plain.size() + kTagLen) return unexpected(err("output buffer too small"));
  std::lock_guard lock(impl_->send_mu);
  return impl_->send.seal(nonce, {}, plain, out.data());
}

namespace {

// Takes no lock: StatelessTransport calls it under recv_mu, and an Opener relies on having a
// context to itself. The minimum length is tested before the subtraction that sizes the output.
NoiseResult<std::size_t> open_transport_record(Aead& recv, uint64_t nonce, std::span<const uint8_t> ct,
                                               std::span<uint8_t> out) {
  if (ct.size() > kMaxMessageLen) return unexpected(err("message too long"));
  if (ct.size() < kTagLen) return unexpected(err("message too short"));
  if (out.size() < ct.size() - kTagLen) return unexpected(err("output buffer too small"));
  return recv.open(nonce, {}, ct, out.data());
}

}  // namespace

NoiseResult<std::size_t> StatelessTransport::open_into(uint64_t nonce, std::span<const uint8_t> ct,
                                                       std::span<uint8_t> out) const {
  std::lock_guard lock(impl_->recv_mu);
  return open_transport_record(impl_->recv, nonce, ct, out);
}

// Has no mutex, unlike the transport's Impl, so an Opener must be used by one thread at a time.
// Several openers can work in parallel.
struct StatelessTransport::Opener::Impl {
  explicit Impl(const Aead& from) : recv(from) {}
  Aead recv;
};

StatelessTransport::Opener::Opener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StatelessTransport::Opener::Opener(Opener&&) noexcept = default;
StatelessTransport::Opener& StatelessTransport::Opener::operator=(Opener&&) noexcept = default;
StatelessTransport::Opener::~Opener() = default;

StatelessTransport::Opener StatelessTransport::opener() const {
  // open_into may be changing this context on another thread, so copying it needs the same lock.
  std::lock_guard lock(impl_->recv_mu);
  return Opener(std::make_unique<Opener::Impl>(impl_->recv));
}

NoiseResult<std::size_t> StatelessTransport::Opener::open_into(uint64_t nonce, std::span<const uint8_t> ct,
                                                               std::span<uint8_t> out) {
  return open_transport_record(impl_->recv, nonce, ct, out);
}

NoiseResult<std::size_t> StatelessTransport::Opener::open_placed(uint64_t nonce, std::span<const uint8_t> ct,
                                                                 std::span<uint8_t> head, Placement& placement) {
  if (ct.size() > kMaxMessageLen) return unexpected(err("message too long"));
  return impl_->recv.open_placed(nonce, ct, head, placement);
}

NoiseResult<std::vector<uint8_t>> StatelessTransport::seal(uint64_t nonce, std::span<const uint8_t> plain) const {
  if (plain.size() > kMaxPlaintextLen) return unexpected(err("message too long"));
  std::vector<uint8_t> out(plain.size() + kTagLen);
  auto n = seal_into(nonce, plain, out);
  if (!n) return unexpected(n.error());
  return out;
}

NoiseResult<std::vector<uint8_t>> StatelessTransport::open(uint64_t nonce, std::span<const uint8_t> ct) const {
  // Guards the subtraction that sizes the vector. The upper limit is checked later, in
  // open_transport_record.
  if (ct.size() < kTagLen) return unexpected(err("message too short"));
  std::vector<uint8_t> out(ct.size() - kTagLen);
  auto n = open_into(nonce, ct, out);
  if (!n) return unexpected(n.error());
  return out;
}

}  // namespace orbilune_core::handshake
