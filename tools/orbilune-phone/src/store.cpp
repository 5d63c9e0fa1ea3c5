/*
 * Keeps a key pair and the list of paired computers in memory and mirrors both to phone.json.
 * Opening either creates the file with a fresh key pair or rebuilds the state from it. Adding or
 * removing a computer changes the list first and then rewrites the whole file through save, which
 * is the one place that writes it. The private key and the computers' public keys are what counts
 * on load: the stored ids and the phone's own stored public key are written out but not read back.
 */
#include "store.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <fmt/format.h>

#include "orbilune_core/identity.hpp"
#include "orbilune_tools/support.hpp"

namespace orbilune_phone {

namespace fs = std::filesystem;
namespace hs = orbilune_core::handshake;

namespace {

// The exact length check has to come before the copy, since the target array has a fixed size. The
// decoded buffer is wiped because open also passes the private key through here.
std::optional<hs::Key32> key_from_hex(const std::string& text) {
  auto bytes = orbilune_tools::from_hex(text);
  if (!bytes || bytes->size() != hs::kKeyLen) return std::nullopt;
  hs::Key32 k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return k;
}

}  // namespace

std::string peer_id_of(const hs::Key32& key) { return orbilune_core::identity::peer_id_of(key); }

std::optional<PhoneStore> PhoneStore::open(const fs::path& dir, std::string* error) {
  PhoneStore s;
  std::error_code ec;
  fs::create_directories(dir, ec);
  s.path_ = dir / "phone.json";
  if (!fs::exists(s.path_)) {
    s.keys_ = hs::generate_keypair();
    if (!s.save(error)) return std::nullopt;
    return s;
  }
  std::ifstream in(s.path_);
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, broken JSON gives a discarded value; is_object() is false for it,
  // so it ends in the same error as a missing key.
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  auto priv = j.is_object() && j.contains("private_key") && j["private_key"].is_string()
                  ? key_from_hex(j["private_key"].get<std::string>())
                  : std::nullopt;
  if (!priv) {
    if (error) *error = s.path_.string() + " is not a valid phone key file";
    return std::nullopt;
  }
  s.keys_ = hs::Keypair::from_private(*priv);
  OPENSSL_cleanse(priv->data(), priv->size());
  if (j.contains("computers") && j["computers"].is_array()) {
    for (const auto& c : j["computers"]) {
      // A damaged entry is skipped and does not fail the load. It is then gone from the file after
      // the next save, which writes just what is in computers_.
      if (!c.is_object() || !c.value("public_key", nlohmann::json()).is_string()) continue;
      auto key = key_from_hex(c["public_key"].get<std::string>());
      if (!key) continue;
      KnownComputer k;
      k.public_key = *key;
      k.id = peer_id_of(*key);
      k.name = c.value("name", std::string());
      k.addr = c.value("addr", std::string());
      s.computers_.push_back(std::move(k));
    }
  }
  return s;
}

std::string PhoneStore::peer_id() const { return peer_id_of(keys_.pub); }

// The result points into computers_, so do not keep it across remember or forget, which can move
// or remove elements.
const KnownComputer* PhoneStore::find_by_id(const std::string& id) const {
  for (const auto& c : computers_)
    if (c.id == id) return &c;
  return nullptr;
}

const KnownComputer* PhoneStore::find_by_key(const hs::Key32& key) const {
  for (const auto& c : computers_)
    if (c.public_key == key) return &c;
  return nullptr;
}

// Addresses need not be unique, and the first match in list order wins.
const KnownComputer* PhoneStore::find_by_addr(const std::string& addr) const {
  for (const auto& c : computers_)
    if (c.addr == addr) return &c;
  return nullptr;
}

// A known key keeps its position in the list and has its other fields replaced. If saving fails,
// the change stays in memory and the failure is just printed.
void PhoneStore::remember(KnownComputer c) {
  bool found = false;
  for (auto& k : computers_) {
    if (k.public_key == c.public_key) {
      k = c;
      found = true;
    }
  }
  if (!found) computers_.push_back(std::move(c));
  std::string err;
  if (!save(&err)) std::fprintf(stderr, "orbilune-phone: saving phone.json failed: %s\n", err.c_str());
}

bool PhoneStore::forget(const hs::Key32& key) {
  auto before = computers_.size();
  std::erase_if(computers_, [&](const KnownComputer& c) { return c.public_key == key; });
  // An unchanged size means that nothing matched, so the file is not rewritten.
  if (computers_.size() == before) return false;
  std::string err;
  if (!save(&err)) std::fprintf(stderr, "orbilune-phone: saving phone.json failed: %s\n", err.c_str());
  return true;
}

bool PhoneStore::save(std::string* error) const {
  nlohmann::ordered_json j;
  j["private_key"] = orbilune_tools::to_hex(keys_.priv);
  j["public_key"] = orbilune_tools::to_hex(keys_.pub);
  j["computers"] = nlohmann::ordered_json::array();
  for (const auto& c : computers_) {
    nlohmann::ordered_json e;
    e["id"] = c.id;
    e["name"] = c.name;
    e["public_key"] = orbilune_tools::to_hex(c.public_key);
    e["addr"] = c.addr;
    j["computers"].push_back(std::move(e));
  }
  // Invalid UTF-8 in a name or address is replaced here; the default handler would throw.
  std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  auto written = orbilune_core::identity::write_atomic(path_, text);
  bool ok = written.has_value();
  if (!ok && error) *error = fmt::format("{}", written.error());
  OPENSSL_cleanse(text.data(), text.size());
  // The JSON tree holds its own hex copy of the private key besides the dumped text. get_ref
  // reaches that string in place, where a plain get would wipe a copy.
  auto& priv = j["private_key"].get_ref<std::string&>();
  OPENSSL_cleanse(priv.data(), priv.size());
  return ok;
}

}  // namespace orbilune_phone
