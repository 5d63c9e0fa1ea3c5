/*
 * Gives the device a lasting identity: a private key, the public key derived from it, and a short
 * id hashed from the public key. On start, load_or_create reads identity.json, asks the secret
 * store (if there is one) for its key, and picks one of the two or generates a new pair. The
 * private key belongs either in the file or in the store, and moves from file to store once the
 * store has proved it can return it. Cases that would silently swap a known identity for another
 * end in an error. Buffers that held the private key are wiped along the way.
 */
#include "orbilune_core/identity.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "identity/files.hpp"
#include "identity/strict_json.hpp"
#include "orbilune_base/log.hpp"
#include "orbilune_core/handshake/noise.hpp"
#include "orbilune_core/types.hpp"

namespace orbilune_core::identity {

using orbilune_base::Expected;
using orbilune_base::unexpected;

namespace {

orbilune_log::Logger& log() { return orbilune_log::get(kLogTarget); }

// Lower-case letters, then 2 to 7, so a 5-bit value indexes it directly: 0 gives 'a', 25 gives
// 'z', 26 gives '2', 31 gives '7'.
constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";

// Takes lower-case digits only, matching what hex_encode writes; 'f' gives 15, while 'F' gives -1
// and so makes parse_hex_key fail.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A key that cleanses itself, for copies made on the way.
struct KeyGuard {
  Key32 key{};
  // OPENSSL_cleanse rather than memset, which a compiler may drop for memory about to go out of
  // scope. A copy of the guard has its own destructor, so it wipes its own bytes too.
  ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

}  // namespace

// --- keys and identifiers ---

std::string hex_encode(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first: 0xa5 gives index 10, then 5, hence "a5". A 32-byte key becomes the 64
    // digits parse_hex_key asks for.
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// Checks in a fixed order: even length, then valid digits, then 64 characters. So "abc" reports an
// odd number of digits, "zz" an invalid character at position 0, and "ab" or an empty text a wrong
// key size. The key is built only after all three pass, which is why the loop below need not test
// for -1.
Expected<Key32, CoreError> parse_hex_key(std::string_view text) {
  // The cause names the fault, never the character: the text may be a key.
  if (text.size() % 2 != 0) return unexpected(CoreError("bad hex key", CoreError("odd number of digits")));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i]) < 0) {
      return unexpected(CoreError("bad hex key", CoreError(fmt::format("invalid character at position {}", i))));
    }
  }
  if (text.size() != 64) return unexpected(CoreError("key must be 32 bytes"));
  Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    // The shift binds tighter than the |, so "7f" becomes 7 << 4 | 15 = 127.
    key[i] = static_cast<uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  }
  return key;
}

// Depends on the public key alone, so the same key gives the same id on every start. Changing the
// hash, the alphabet or the length would change the id of existing devices.
std::string peer_id_of(std::span<const uint8_t> public_key) {
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(public_key.data(), public_key.size(), digest.data(), &len, EVP_blake2s256(), nullptr) != 1 ||
      len != digest.size()) {
    std::terminate();  // the hash is built into OpenSSL: failing is a broken installation
  }
  // Base32 of the digest, most significant bits first; 12 characters are the
  // first 60 bits.
  std::string out;
  // Bits not yet written sit at the low end of acc, and bits counts them. At most 4 are left over
  // from a byte, so 12 are needed at once; older ones shifted out of the 32 are already used.
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : digest) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5 && out.size() < 12) {
      // Takes the top 5 of the waiting bits. With a first byte of 0xff, bits is 8, so acc >> 3 is
      // 31 and the character is '7'; the other 3 bits wait for the next byte.
      out += kBase32[(acc >> (bits - 5)) & 0x1f];
      bits -= 5;
    }
    // Reached in the eighth byte, since 60 bits are seven and a half bytes.
    if (out.size() == 12) break;
  }
  return out;
}

Key32 public_key_of(const Key32& private_key) { return handshake::public_key_from_private(private_key); }

// --- identity.json ---

IdentityFile::~IdentityFile() {
  // The hex text is as secret as the key itself.
  if (private_key) detail::cleanse(*private_key);
}

// Absent optional fields are left out rather than written as null, and the ordered type keeps the
// keys in the order they are added. The returned text may contain the private key, so the caller
// has to wipe it, as save_file does.
std::string IdentityFile::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (private_key) j["private_key"] = *private_key;
  j["public_key"] = public_key;
  if (key_store) j["key_store"] = *key_store;
  // With the replace handler, invalid UTF-8 in a field is substituted instead of making dump
  // throw.
  std::string out = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (private_key) detail::cleanse(j["private_key"].get_ref<std::string&>());
  return out;
}

// Accepts an object, or an array of exactly three elements in the order private_key, public_key,
// key_store. Only public_key is required; the other two may be null, and in an object also absent.
// Unknown keys are ignored. The function checks form only: whether the texts are valid keys is
// left to load_or_create.
Expected<IdentityFile, std::string> IdentityFile::parse(std::string_view text) {
  static const std::vector<std::string> kKeys = {"private_key", "public_key", "key_store"};
  auto doc = detail::parse_strict(text, [](const detail::JsonPath& path) -> const std::vector<std::string>* {
    return path.empty() ? &kKeys : nullptr;
  });
  if (!doc) return unexpected(std::move(doc.error()));
  nlohmann::json& j = *doc;

  IdentityFile out;
  // Holds the first error instead of returning it at once, so that every path after a successful
  // parse reaches the wipe of the private key text at the end.
  std::optional<std::string> error;
  auto optional_text = [&](const nlohmann::json* v, const char* name, std::optional<std::string>& into) {
    if (error || v == nullptr || v->is_null()) return;
    if (!v->is_string()) {
      error = fmt::format("invalid type for `{}`: {}, expected a string", name, detail::type_word(*v));
      return;
    }
    into = v->get<std::string>();
  };

  // Pointers into the document, so both record forms share the checks below. They stay null when
  // the field or a usable document is missing.
  const nlohmann::json* priv = nullptr;
  const nlohmann::json* pub = nullptr;
  const nlohmann::json* store = nullptr;
  if (j.is_object()) {
    auto find = [&](const char* k) -> const nlohmann::json* {
      auto it = j.find(k);
      return it == j.end() ? nullptr : &*it;
    };
    priv = find("private_key");
    pub = find("public_key");
    store = find("key_store");
    if (pub == nullptr) error = "missing field `public_key`";
  } else if (j.is_array()) {
    if (j.size() != 3) {
      error = fmt::format("invalid length {}, expected a sequence of 3 elements", j.size());
    } else {
      priv = &j[0];
      pub = &j[1];
      store = &j[2];
    }
  } else {
    error = fmt::format("invalid type: {}, expected an identity record", detail::type_word(j));
  }

  optional_text(priv, "private_key", out.private_key);
  if (!error && pub != nullptr) {
    if (!pub->is_string()) {
      error = fmt::format("invalid type for `public_key`: {}, expected a string", detail::type_word(*pub));
    } else {
      out.public_key = pub->get<std::string>();
    }
  }
  optional_text(store, "key_store", out.key_store);

  // The parsed document held the private key text too.
  if (priv != nullptr && priv->is_string()) detail::cleanse(const_cast<nlohmann::json*>(priv)->get_ref<std::string&>());
  if (error) return unexpected(std::move(*error));
  return out;
}

// --- Identity ---

Identity::~Identity() { OPENSSL_cleanse(private_key.data(), private_key.size()); }

// The one place where an Identity is filled in. Public key and id are computed from the private
// key, so the three can't disagree, whatever the file claims.
Identity Identity::from_private(const Key32& priv) {
  Identity id;
  id.private_key = priv;
  id.public_key = public_key_of(priv);
  id.id = peer_id_of(id.public_key);
  return id;
}

// Turns an exception from the key generator into an error value. Nothing is saved here;
// load_or_create has to store the key before handing the identity out.
Expected<Identity, CoreError> Identity::generate() {
  try {
    handshake::Keypair kp = handshake::generate_keypair();
    return from_private(kp.priv);
  } catch (const std::exception& e) {
    return unexpected(CoreError(fmt::format("keygen: {}", e.what())));
  }
}

// Without priv, the record holds just the public key and the name of the store that has the
// private one. load_or_create later uses that public key to tell a lost key from a first start.
Expected<void, CoreError> Identity::save_file(const std::filesystem::path& path, const std::optional<Key32>& priv,
                                              const Key32& pub, const std::optional<std::string>& key_store) {
  IdentityFile f;
  if (priv) f.private_key = hex_encode(*priv);
  f.public_key = hex_encode(pub);
  f.key_store = key_store;
  std::string text = f.to_json();
  // The result is kept in r so that the text is wiped after a failed write as well.
  auto r = write_atomic(path, text);
  detail::cleanse(text);
  return r;
}

namespace {

// What the store's `get` said.
struct StoreAnswer {
  // none means the store works but has no entry, malformed an entry of the wrong length, failed
  // that the store could not be read. load_or_create treats none and failed very differently: only
  // none may lead to a new key.
  enum class Kind { key, none, malformed, failed } kind = Kind::none;
  KeyGuard key;
  std::size_t length = 0;
  CoreError error;
};

// Sorts the store's reply into the four kinds and wipes the returned buffer. An entry of 31 bytes
// gives malformed with length 31, and its content goes no further.
StoreAnswer ask_store(SecretStore& store) {
  StoreAnswer a;
  auto got = store.get();
  if (!got) {
    a.kind = StoreAnswer::Kind::failed;
    a.error = std::move(got.error());
    return a;
  }
  if (!got->has_value()) {
    a.kind = StoreAnswer::Kind::none;
    return a;
  }
  std::vector<uint8_t>& bytes = **got;
  a.length = bytes.size();
  if (bytes.size() == a.key.key.size()) {
    a.kind = StoreAnswer::Kind::key;
    std::copy(bytes.begin(), bytes.end(), a.key.key.begin());
  } else {
    a.kind = StoreAnswer::Kind::malformed;
  }
  // The empty case is skipped because data() of an empty vector need not point to anything.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  return a;
}

// Reports the length and never the bytes, as they may be part of a key.
CoreError malformed_cause(std::size_t length) {
  return CoreError(fmt::format("key must be 32 bytes, got {}", length));
}

// Moves the file key into the store (set, then read back). True when the key
// is safely in the store; every failure is logged and leaves the file as is.
bool move_into_store(SecretStore& store, const std::string& label, const Key32& key) {
  // Nothing has been changed in the file at this point, so a failed set leaves the key where it
  // was.
  if (auto s = store.set(key); !s) {
    log().warn(fmt::format("could not move the device key into {} ({}); keeping identity.json", label,
                           s.error().text()));
    return false;
  }
  // A set that reports success is not enough: the caller drops the key from identity.json next,
  // and this would then be the only copy.
  auto back = store.get();
  std::string why;
  if (!back) {
    why = back.error().text();
  } else if (!back->has_value() || (*back)->size() != key.size() ||
             CRYPTO_memcmp((*back)->data(), key.data(), key.size()) != 0) {
    why = "read-back mismatch";
  }
  // The copy read back is wiped on a mismatch as well as on success.
  if (back && back->has_value() && !(*back)->empty()) OPENSSL_cleanse((*back)->data(), (*back)->size());
  if (!why.empty()) {
    log().warn(fmt::format("{} did not return the key just stored ({}); keeping identity.json", label, why));
    return false;
  }
  return true;
}

}  // namespace

// Decides from two facts: which keys the file has and what the store answers. A private key in the
// file wins over the store. Without one, the store's key is used if it fits the file's public key.
// A new identity is generated only when neither the file nor the store shows that one existed.
Expected<Identity, CoreError> Identity::load_or_create(const std::filesystem::path& data_dir,
                                                       const std::shared_ptr<SecretStore>& store) {
  std::error_code ec;
  // A directory that is already there is not an error.
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return unexpected(CoreError(fmt::format("create {}", data_dir.string()), CoreError(ec.message())));

  const std::filesystem::path path = data_dir / kIdentityFileName;

  // 1. What the file says. A file that exists but cannot be read stops the
  // start: treating it as absent would replace the identity.
  std::optional<IdentityFile> file;
  {
    auto content = detail::read_file(path);
    if (!content) return unexpected(std::move(content.error()));
    if (content->has_value()) {
      auto parsed = IdentityFile::parse(**content);
      detail::cleanse(**content);
      if (parsed) {
        file = std::move(*parsed);
      } else {
        // file stays empty in this case, so the steps below run as if there had been no
        // identity.json: a key in the store is still found and used.
        const auto aside = detail::aside_path(path);
        log().warn(fmt::format("identity.json unreadable ({}); moved aside to {}", parsed.error(), aside.string()));
        std::error_code rename_ec;
        std::filesystem::rename(path, aside, rename_ec);
      }
    }
  }

  // 2. Its keys, read strictly.
  std::optional<KeyGuard> file_priv;
  std::optional<Key32> file_pub;
  if (file && file->private_key) {
    auto k = parse_hex_key(*file->private_key);
    // A damaged key stops the start, as going on would lead to a different identity.
    if (!k) return unexpected(std::move(k.error()));
    file_priv.emplace();
    file_priv->key = *k;
    OPENSSL_cleanse(k->data(), k->size());
  }
  // An empty public_key counts as not given and so does not block generating a new identity below.
  if (file && !file->public_key.empty()) {
    auto k = parse_hex_key(file->public_key);
    if (!k) return unexpected(std::move(k.error()));
    file_pub = *k;
  }
  // Only a warning, because from_private derives the public key anew anyway.
  if (file_priv && file_pub && public_key_of(file_priv->key) != *file_pub) {
    log().warn("identity.json public_key does not match its private_key; using the private key");
  }
  const std::optional<std::string> file_store = file ? file->key_store : std::nullopt;

  // 3. Without a store the key lives in the file.
  if (!store) {
    if (file_priv) return from_private(file_priv->key);
    if (file_pub) {
      return unexpected(CoreError(fmt::format(
          "identity.json has no private key (it was moved to {}); refusing to create a new identity, which would "
          "make paired devices stop trusting this one",
          file_store.value_or("a secret store"))));
    }
    auto id = generate();
    if (!id) return id;
    // The key is on disk before the identity is returned. If writing fails, the start fails too,
    // rather than running under an identity the next start would not know.
    if (auto w = save_file(path, id->private_key, id->public_key, std::nullopt); !w) return unexpected(w.error());
    log().info("generated new identity", {{"peer_id", id->id}});
    return id;
  }

  // 4. With a store.
  const std::string label = store->label();
  StoreAnswer answer = ask_store(*store);
  using Kind = StoreAnswer::Kind;

  // The file still has the private key. It is the identity to return whatever the store says; the
  // switch only decides whether the key can leave the file now. Each early return leaves the file
  // untouched, so the next start tries again.
  if (file_priv) {
    Identity id = from_private(file_priv->key);
    switch (answer.kind) {
      case Kind::failed:
        log().warn(fmt::format("could not read {} ({}); keeping the key in identity.json for now", label,
                               answer.error.text()));
        return id;
      case Kind::key:
        if (CRYPTO_memcmp(answer.key.key.data(), file_priv->key.data(), file_priv->key.size()) != 0) {
          log().error(fmt::format("{} already holds a different device key; keeping the key in identity.json",
                                  label));
          return id;
        }
        break;  // an earlier move stopped half-way: finish it
      case Kind::none:
      // A malformed entry is no usable key, so it is overwritten just as a missing one is filled.
      case Kind::malformed:
        if (!move_into_store(*store, label, file_priv->key)) return id;
        break;
    }
    // Reached only when the store is known to hold this very key: it matched above or was read
    // back. Only then is the file rewritten without it.
    if (auto w = save_file(path, std::nullopt, id.public_key, label); !w) return unexpected(w.error());
    log().info(fmt::format("moved the device key from identity.json into {}", label), {{"peer_id", id.id}});
    return id;
  }

  switch (answer.kind) {
    case Kind::key: {
      Identity id = from_private(answer.key.key);
      // The file's public key tells which identity is expected, so a store entry from another one
      // is caught here.
      if (file_pub && *file_pub != id.public_key) {
        return unexpected(
            CoreError(fmt::format("the device key in {} does not belong to identity.json (peer {} vs {}); refusing "
                                  "to start",
                                  label, id.id, peer_id_of(*file_pub))));
      }
      if (!file_pub) {
        // No public key on file, for example after identity.json was lost: write it again so that
        // the next start can make the check above.
        if (auto w = save_file(path, std::nullopt, id.public_key, label); !w) return unexpected(w.error());
      }
      return id;
    }
    case Kind::none: {
      if (file_pub) {
        return unexpected(CoreError(
            fmt::format("identity.json says the device key is in {}, but it is missing there; refusing to create a "
                        "new identity, which would make paired devices stop trusting this one",
                        label)));
      }
      auto id = generate();
      if (!id) return id;
      // The store comes before the file. If the process stops in between, the next start finds a
      // key in the store and no public key, and completes the file. The other way round, it would
      // find a public key without its private key and refuse to start.
      if (auto s = store->set(id->private_key); !s) {
        // No phone trusts this key yet, so nothing is lost by keeping it in
        // the file: a later start with a working store moves it there.
        log().warn(fmt::format("could not store the new device key in {} ({}); keeping it in identity.json for now",
                               label, s.error().text()));
        // key_store stays empty here because the file itself holds the key.
        if (auto w = save_file(path, id->private_key, id->public_key, std::nullopt); !w) return unexpected(w.error());
        log().info("generated new identity", {{"peer_id", id->id}});
        return id;
      }
      if (auto w = save_file(path, std::nullopt, id->public_key, label); !w) return unexpected(w.error());
      log().info(fmt::format("generated new identity (key in {})", label), {{"peer_id", id->id}});
      return id;
    }
    // An error even without a public key on file: the entry shows that something was stored, so it
    // is not overwritten with a new key.
    case Kind::malformed:
      return unexpected(CoreError(fmt::format("device key in {} is malformed", label), malformed_cause(answer.length)));
    case Kind::failed:
      return unexpected(CoreError(fmt::format("could not read the device key from {}", label), std::move(answer.error)));
  }
  return unexpected(CoreError("unreachable"));
}

}  // namespace orbilune_core::identity
