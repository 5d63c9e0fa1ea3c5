/*
 * Keeps the device key in the user's keyring through libsecret. Reading and writing both open a
 * connection, search by service and account, and work on the first unlocked match; a write without
 * any match creates an item in the default collection. Inner functions report a Failure with
 * status and message, which get and set turn into a CoreError text. The factory at the end chooses
 * between this store and a null pointer, which stands for the file.
 */
#include <orbilune/keychain/keychain_store.hpp>

#include <orbilune_base/log.hpp>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>

namespace orbilune {

using orbilune_base::Expected;
using orbilune_base::unexpected;
using orbilune_core::CoreError;

namespace {

constexpr std::string_view kLogTarget = "orbilune::keychain";

// Matched on the attributes alone, like a generic password keyed by service
// and account, so the item is also found by other Secret Service clients.
const SecretSchema* device_key_schema() {
  // Built on first use and static, so the returned pointer stays valid. The zeroed remainder
  // matters: a null name ends the attribute list.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.orbilune.DeviceKey";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "account";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// unique_ptr calls its deleter only for a non-null pointer, so the deleters here need no null
// check.
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GObj = std::unique_ptr<T, GObjectUnref>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

// Owns the list and one reference to each item. It is passed around in a unique_ptr because a copy
// would release everything twice.
struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

// A failure: the status and the service's message ("error code {}" without one).
struct Failure {
  int status;
  std::string message;
};

// Takes ownership of the error and frees it on return, so the message is copied out first. A null
// error gives status -1.
Failure failure_of(GError* e) {
  ErrorPtr owned(e);
  if (e == nullptr) return {-1, "error code -1"};
  std::string msg = (e->message && *e->message) ? e->message : fmt::format("error code {}", e->code);
  return {e->code, msg};
}

Failure locked_failure() { return {kKeychainLocked, "the keyring is locked"}; }

// The table has no destroy functions and stores the callers' pointers, so both strings must
// outlive it. The casts only satisfy the C signature.
TablePtr attributes(const std::string& service, const std::string& account) {
  TablePtr t(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(t.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(t.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return t;
}

// A connection of its own for every call: the shared one caches the items'
// lock state, which would let a keyring locked since then look unlocked.
Expected<GObj<SecretService>, Failure> connect() {
  GError* err = nullptr;
  SecretService* s = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (s == nullptr) return unexpected(failure_of(err));
  if (err) g_error_free(err);
  return GObj<SecretService>(s);
}

// Every matching item, locked ones included: a locked match must not read as
// "no such item".
Expected<std::unique_ptr<ItemList>, Failure> search(SecretService* service, GHashTable* attrs, bool load_secrets) {
  GError* err = nullptr;
  // Without SECRET_SEARCH_ALL the search stops at one match. No unlock flag is passed, so a locked
  // item stays locked. Secrets are loaded only when reading needs them.
  int flags = SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
  auto items = std::make_unique<ItemList>();
  items->list = secret_service_search_sync(service, device_key_schema(), attrs,
                                           static_cast<SecretSearchFlags>(flags), nullptr, &err);
  // A null list also means "no match", so only err tells a failed search from an empty one.
  if (err) return unexpected(failure_of(err));
  return items;
}

// Returns a borrowed pointer, valid as long as the list. Null can mean an empty list or only
// locked items, so callers test for the empty list first.
SecretItem* first_unlocked(const ItemList& items) {
  for (GList* l = items.list; l; l = l->next)
    if (!secret_item_get_locked(SECRET_ITEM(l->data))) return SECRET_ITEM(l->data);
  return nullptr;
}

Expected<std::optional<std::vector<uint8_t>>, Failure> read_item(const std::string& service, const std::string& account) {
  auto conn = connect();
  if (!conn) return unexpected(conn.error());
  auto attrs = attributes(service, account);
  auto items = search(conn->get(), attrs.get(), true);
  if (!items) return unexpected(items.error());
  // Only a search that succeeded and found nothing counts as "no key". This test must stay ahead
  // of the lock test, which would report an empty result as a locked keyring.
  if ((*items)->list == nullptr) return std::optional<std::vector<uint8_t>>{};
  SecretItem* item = first_unlocked(**items);
  if (item == nullptr) return unexpected(locked_failure());
  ValuePtr value(secret_item_get_secret(item));
  // The search can succeed although the secret of an item was not loaded, so this is checked
  // separately.
  if (!value) return unexpected(Failure{kKeychainNotData, "the item's secret could not be read"});
  gsize len = 0;
  const gchar* data = secret_value_get(value.get(), &len);
  auto* p = reinterpret_cast<const uint8_t*>(data);
  // Copied while value still holds the buffer. The length comes from libsecret, so zero bytes
  // inside the key are kept.
  return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(p, p + len));
}

Expected<orbilune_base::Unit, Failure> write_item(const std::string& service, const std::string& account,
                                                  std::span<const uint8_t> key) {
  auto conn = connect();
  if (!conn) return unexpected(conn.error());
  auto attrs = attributes(service, account);
  auto items = search(conn->get(), attrs.get(), false);
  if (!items) return unexpected(items.error());
  // The size is passed explicitly, because a key may contain zero bytes and a negative length
  // would mean null-terminated text.
  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()),
                                  "application/octet-stream"));
  GError* err = nullptr;
  // Updating the found item in place avoids a second one with the same attributes. If every match
  // is locked, the write fails instead of creating a new item beside them.
  if ((*items)->list != nullptr) {
    // The item exists: replace its data.
    SecretItem* item = first_unlocked(**items);
    if (item == nullptr) return unexpected(locked_failure());
    if (!secret_item_set_secret_sync(item, value.get(), nullptr, &err)) return unexpected(failure_of(err));
    return orbilune_base::Unit{};
  }
  GObj<SecretCollection> collection(
      secret_collection_for_alias_sync(conn->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err));
  // The call can return null without an error, when no default collection is set, so the error is
  // looked at first.
  if (err) return unexpected(failure_of(err));
  if (!collection) return unexpected(Failure{kKeychainNoCollection, "there is no default keyring"});
  // Unlocking would need a prompt; a locked keyring is a failure the node reports.
  if (secret_collection_get_locked(collection.get())) return unexpected(locked_failure());
  std::string label = fmt::format("Orbilune device key ({})", service);
  // The replace flag covers an item with the same attributes that appeared after the search. The
  // label is for display; lookups use the attributes.
  GObj<SecretItem> created(secret_item_create_sync(collection.get(), device_key_schema(), attrs.get(), label.c_str(),
                                                   value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &err));
  if (!created) return unexpected(failure_of(err));
  if (err) g_error_free(err);
  return orbilune_base::Unit{};
}

}  // namespace

Expected<std::optional<std::vector<uint8_t>>, CoreError> KeychainStore::get() {
  auto r = read_item(service_, account_);
  if (!r) return unexpected(CoreError(fmt::format("Keychain read failed ({}): {}", r.error().status, r.error().message)));
  // An empty optional passes through unchanged, so the caller can tell a missing key from a failed
  // read.
  return std::move(*r);
}

Expected<void, CoreError> KeychainStore::set(std::span<const uint8_t> key) {
  auto r = write_item(service_, account_, key);
  if (!r) return unexpected(CoreError(fmt::format("Keychain write failed ({}): {}", r.error().status, r.error().message)));
  return {};
}

std::string KeychainStore::label() const { return fmt::format("keychain:{}", service_); }

std::shared_ptr<orbilune_core::identity::SecretStore> make_key_store(const EnvReader& env,
                                                                     std::string_view app_identifier) {
  auto& log = orbilune_log::get(kLogTarget);
  // Compared as an optional, so an unset variable and any other spelling, such as "File", both
  // lead to the keyring.
  if (env.get(kKeyStoreEnv) == std::optional<std::string>("file")) {
    log.info("device key store: identity.json (file)");
    return nullptr;
  }
  std::string service(app_identifier);
  // A variable that is set but empty counts as unset and leaves the app identifier in place.
  if (auto s = env.get(kKeychainServiceEnv); s && !s->empty()) service = *s;
  log.info(fmt::format("device key store: {} service {}", "Keychain", service));
  return std::make_shared<KeychainStore>(std::move(service));
}

}  // namespace orbilune
