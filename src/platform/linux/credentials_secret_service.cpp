// The credential store over the Secret Service (GNOME Keyring, KWallet, ...):
// one item per key in the default collection, attributes service and user,
// labelled with the target name. The secret is kept as UTF-8 text.
//
// Items in a locked collection are unlocked through the service's own prompt
// before they are used. The service answers a dismissed or unanswerable prompt
// without an error and leaves the item locked: that is reported as no storage
// access, never as a missing entry, so that no caller replaces or forgets a
// secret it merely could not reach.
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "platform/credential_limits.h"
#include "common/handles.h"
#include "platform/credentials.h"
#include "platform/text.h"

namespace lumeq::platform {

namespace {

using AttributesPtr = Handle<GHashTable, g_hash_table_unref>;
using ValuePtr = Handle<SecretValue, secret_value_unref>;
using ServicePtr = Handle<SecretService, g_object_unref>;

void unref_items(GList* items) { g_list_free_full(items, g_object_unref); }
using ItemsPtr = Handle<GList, unref_items>;

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "com.lumeq.app",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &schema;
}

// Errors that mean the store cannot be reached or opened at all, as opposed
// to a store that is there and refuses or fails an operation.
bool is_access_error(const GError* e) {
  if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED;
  if (e->domain == G_IO_ERROR) return e->code == G_IO_ERROR_CANCELLED || e->code == G_IO_ERROR_CLOSED;
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_FAILED:
    case G_DBUS_ERROR_INVALID_ARGS:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_NOT_SUPPORTED:
    case G_DBUS_ERROR_NO_MEMORY: return false;
    default: return true;  // no service, no bus, no reply, spawn and access failures
  }
}

CredentialError store_error(const GError* e, bool connecting) {
  CredentialError out;
  out.kind = connecting || is_access_error(e) ? CredentialError::Kind::NoStorageAccess
                                              : CredentialError::Kind::PlatformFailure;
  out.message = e->message ? e->message : "unknown error";
  out.code = e->code;
  return out;
}

CredentialError no_entry() {
  CredentialError e;
  e.kind = CredentialError::Kind::NoEntry;
  return e;
}

CredentialError still_locked() {
  CredentialError e;
  e.kind = CredentialError::Kind::NoStorageAccess;
  e.message = "the keyring is locked";
  e.code = SECRET_ERROR_IS_LOCKED;
  return e;
}

Result<ServicePtr, CredentialError> connect() {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  GErrorPtr error(raw);
  if (service == nullptr) {
    if (error) return fail(store_error(error.get(), true));
    CredentialError e;
    e.kind = CredentialError::Kind::NoStorageAccess;
    e.message = "the secret service could not be opened";
    return fail(std::move(e));
  }
  return ServicePtr(service);
}

AttributesPtr attributes_of(const CredentialEntry& entry) {
  const std::string service(kCredentialService);
  return AttributesPtr(
      secret_attributes_build(credential_schema(), "service", service.c_str(), "user", entry.key.c_str(), nullptr));
}

// The entry's items, locked ones unlocked first (the service prompts for that);
// with `all` every match, else the one the service prefers.
Result<ItemsPtr, CredentialError> find_items(SecretService* service, const CredentialEntry& entry, bool all) {
  auto attributes = attributes_of(entry);
  const auto flags =
      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS | (all ? SECRET_SEARCH_ALL : 0));
  GError* raw = nullptr;
  ItemsPtr items(secret_service_search_sync(service, credential_schema(), attributes.get(), flags, nullptr, &raw));
  GErrorPtr error(raw);
  if (error) return fail(store_error(error.get(), false));
  if (!items) return fail(no_entry());
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return fail(still_locked());
  }
  return items;
}

}  // namespace

Result<void, CredentialError> write_credential(const CredentialEntry& entry, std::string_view secret) {
  if (auto e = check_entry(entry)) return fail(std::move(*e));
  if (auto e = check_secret(secret)) return fail(std::move(*e));
  auto service = connect();
  if (!service) return fail(service.error());

  // secret_value_new copies into the library's secure memory, which it wipes.
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  // The store call unlocks a locked default collection itself, and fails with
  // the service's "locked" error when it stays locked.
  auto attributes = attributes_of(entry);
  GError* raw = nullptr;
  const gboolean stored =
      secret_service_store_sync(service.value().get(), credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                entry.target_name.c_str(), value.get(), nullptr, &raw);
  GErrorPtr error(raw);
  if (!stored) {
    if (error) return fail(store_error(error.get(), false));
    CredentialError e;
    e.message = "the secret was not stored";
    return fail(std::move(e));
  }
  return {};
}

Result<std::string, CredentialError> read_credential(const CredentialEntry& entry) {
  if (auto e = check_entry(entry)) return fail(std::move(*e));
  auto service = connect();
  if (!service) return fail(service.error());

  auto items = find_items(service.value().get(), entry, false);
  if (!items) return fail(items.error());
  ValuePtr value(secret_item_get_secret(static_cast<SecretItem*>(items.value().get()->data)));
  if (!value) {
    CredentialError e;
    e.message = "the secret could not be loaded";
    return fail(std::move(e));
  }

  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  const std::string_view stored(bytes ? bytes : "", bytes ? length : 0);
  if (!is_valid_utf8(stored)) {
    CredentialError e;
    e.kind = CredentialError::Kind::BadEncoding;
    e.data.assign(stored.begin(), stored.end());
    return fail(std::move(e));
  }
  return std::string(stored);
}

Result<void, CredentialError> remove_credential(const CredentialEntry& entry) {
  if (auto e = check_entry(entry)) return fail(std::move(*e));
  auto service = connect();
  if (!service) return fail(service.error());

  // Every match is unlocked before any is deleted, so a keyring left locked
  // fails the call with the store as it was.
  auto items = find_items(service.value().get(), entry, true);
  if (!items) return fail(items.error());
  for (GList* l = items.value().get(); l != nullptr; l = l->next) {
    GError* raw = nullptr;
    secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &raw);
    GErrorPtr error(raw);
    if (error) return fail(store_error(error.get(), false));
  }
  return {};
}

}  // namespace lumeq::platform
