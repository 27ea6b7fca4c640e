/*
 * Loads libcurl at run time with dlopen and calls it through a table of function pointers looked
 * up by name. The table is built once, on the first call of any wrapper, and kept for the life of
 * the process. library() hands the table out only when every symbol was found and global set-up
 * succeeded. Otherwise each wrapper returns libcurl's answer for a bad handle (CURLE_FAILED_INIT,
 * CURLUE_BAD_HANDLE or null) or does nothing, and load() and easy_strerror report the stored
 * reason.
 */
#include "services/curl_library.h"

#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace lumeq::services::curl {

namespace {

// The library's ABI name: the one file name every libcurl 7 and 8 answers to.
constexpr const char* kLibrary = "libcurl.so.4";

// Each pointer takes its type from libcurl's own declaration, so a call through it is checked
// against the real signature at compile time.
struct Library {
  std::string error;  // empty once every function below is there
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_free) free = nullptr;
};

Library open_library() {
  Library lib;
  // Never closed: transfers may run on any thread until the process ends.
  void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    lib.error = std::string("the HTTP library (") + kLibrary + ") could not be loaded: " + (why ? why : "unknown");
    return lib;
  }
  // Once one symbol is missing, the rest are skipped, so error names only the first gap; the cast
  // gives dlsym's result the slot's own pointer type.
  auto find = [&](const char* name, auto& slot) {
    if (!lib.error.empty()) return;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name));
    if (!slot) lib.error = std::string("libcurl has no ") + name;
  };
  find("curl_global_init", lib.global_init);
  find("curl_easy_init", lib.easy_init);
  find("curl_easy_cleanup", lib.easy_cleanup);
  find("curl_easy_perform", lib.easy_perform);
  find("curl_easy_strerror", lib.easy_strerror);
  find("curl_easy_setopt", lib.easy_setopt);
  find("curl_easy_getinfo", lib.easy_getinfo);
  find("curl_slist_append", lib.slist_append);
  find("curl_slist_free_all", lib.slist_free_all);
  find("curl_url", lib.url);
  find("curl_url_cleanup", lib.url_cleanup);
  find("curl_url_set", lib.url_set);
  find("curl_url_get", lib.url_get);
  find("curl_free", lib.free);
  // Global set-up runs only after all fourteen symbols resolved, and its failure fills error,
  // which makes library() refuse the whole table.
  if (lib.error.empty() && lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) lib.error = "libcurl could not be set up";
  return lib;
}

// Opened by the first caller; the others wait for it.
const Library& opened() {
  // A function-local static is initialised exactly once even with concurrent first callers, and a
  // failed load is stored the same way, so it is never retried.
  static const Library lib = open_library();
  return lib;
}

const Library* library() {
  const Library& lib = opened();
  return lib.error.empty() ? &lib : nullptr;
}

}  // namespace

bool load(std::string* reason) {
  if (library()) return true;
  // reason may be null; with the library unusable, it gets the text that explains the failure.
  if (reason) *reason = opened().error;
  return false;
}

CURL* easy_init() {
  auto* lib = library();
  return lib ? lib->easy_init() : nullptr;
}

void easy_cleanup(CURL* easy) {
  if (auto* lib = library()) lib->easy_cleanup(easy);
}

CURLcode easy_perform(CURL* easy) {
  auto* lib = library();
  return lib ? lib->easy_perform(easy) : CURLE_FAILED_INIT;
}

const char* easy_strerror(CURLcode code) {
  auto* lib = library();
  // With no library, the load failure text is returned in place of the code's text; it lives as
  // long as the static table.
  return lib ? lib->easy_strerror(code) : opened().error.c_str();
}

CURLcode easy_setopt_number(CURL* easy, CURLoption option, curl_off_t value) {
  auto* lib = library();
  if (!lib) return CURLE_FAILED_INIT;
  // libcurl reads options numbered from CURLOPTTYPE_OFF_T up to CURLOPTTYPE_BLOB as curl_off_t and
  // all others as long, through a variadic call, so the argument must be passed at the width the
  // option expects. A size option in that range gets the full 64-bit value, while a timeout is
  // narrowed to long.
  if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) return lib->easy_setopt(easy, option, value);
  return lib->easy_setopt(easy, option, static_cast<long>(value));
}

CURLcode easy_setopt_pointer(CURL* easy, CURLoption option, const void* value) {
  auto* lib = library();
  return lib ? lib->easy_setopt(easy, option, value) : CURLE_FAILED_INIT;
}

CURLcode easy_setopt_function(CURL* easy, CURLoption option, void (*value)()) {
  auto* lib = library();
  return lib ? lib->easy_setopt(easy, option, value) : CURLE_FAILED_INIT;
}

CURLcode easy_getinfo(CURL* easy, CURLINFO info, void* out) {
  auto* lib = library();
  return lib ? lib->easy_getinfo(easy, info, out) : CURLE_FAILED_INIT;
}

curl_slist* slist_append(curl_slist* list, const char* text) {
  auto* lib = library();
  return lib ? lib->slist_append(list, text) : nullptr;
}

void slist_free_all(curl_slist* list) {
  if (auto* lib = library()) lib->slist_free_all(list);
}

CURLU* url() {
  auto* lib = library();
  return lib ? lib->url() : nullptr;
}

void url_cleanup(CURLU* url) {
  if (auto* lib = library()) lib->url_cleanup(url);
}

CURLUcode url_set(CURLU* url, CURLUPart part, const char* text, unsigned flags) {
  auto* lib = library();
  return lib ? lib->url_set(url, part, text, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode url_get(CURLU* url, CURLUPart part, char** text, unsigned flags) {
  auto* lib = library();
  return lib ? lib->url_get(url, part, text, flags) : CURLUE_BAD_HANDLE;
}

void free(void* p) {
  if (auto* lib = library()) lib->free(p);
}

}  // namespace lumeq::services::curl
