// Locks the collection that new secrets go to, on the session bus of the
// environment, as a person's "Lock" in the keyring's manager does.
//   lumeq-keyring-lock        exit 0 once it is locked, 1 otherwise.
#include <libsecret/secret.h>

#include <cstdio>

int main() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  SecretCollection* collection = service ? secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                            SECRET_COLLECTION_NONE, nullptr, &error)
                                         : nullptr;
  int locked = 0;
  if (collection != nullptr) {
    GList* objects = g_list_append(nullptr, collection);
    locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(collection);
  }
  if (service != nullptr) g_object_unref(service);
  if (error != nullptr) {
    std::fprintf(stderr, "%s\n", error->message);
    g_error_free(error);
  }
  return locked == 1 ? 0 : 1;
}
