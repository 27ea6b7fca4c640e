// The libcurl functions the http service and the updater call. The library is
// opened on the first call rather than linked: linked, it and the TLS, LDAP and
// SSH libraries it needs are loaded and set up before main() runs, which holds
// up the window's first paint by some tens of milliseconds on every start.
#pragma once

#include <curl/curl.h>

#include <concepts>
#include <string>
#include <type_traits>

#include "common/handles.h"

namespace lumeq::services::curl {

// Opens libcurl once (and runs its global set-up); false, with the reason, when
// it cannot be read. Every function below does this first and, when it fails,
// answers as libcurl answers a missing handle.
bool load(std::string* reason = nullptr);

CURL* easy_init();
void easy_cleanup(CURL* easy);
CURLcode easy_perform(CURL* easy);
// The text of a transfer's error code, or why libcurl could not be opened.
const char* easy_strerror(CURLcode code);
// A number is passed as libcurl reads it for the option: a long, or a curl_off_t
// for the options that take sizes.
CURLcode easy_setopt_number(CURL* easy, CURLoption option, curl_off_t value);
CURLcode easy_setopt_pointer(CURL* easy, CURLoption option, const void* value);
CURLcode easy_setopt_function(CURL* easy, CURLoption option, void (*value)());
CURLcode easy_getinfo(CURL* easy, CURLINFO info, void* out);
curl_slist* slist_append(curl_slist* list, const char* text);
void slist_free_all(curl_slist* list);
CURLU* url();
void url_cleanup(CURLU* url);
CURLUcode url_set(CURLU* url, CURLUPart part, const char* text, unsigned flags);
CURLUcode url_get(CURLU* url, CURLUPart part, char** text, unsigned flags);
void free(void* p);

// One setopt for every kind of value, as curl_easy_setopt takes them.
template <std::integral T>
CURLcode easy_setopt(CURL* easy, CURLoption option, T value) {
  return easy_setopt_number(easy, option, static_cast<curl_off_t>(value));
}
template <class T>
CURLcode easy_setopt(CURL* easy, CURLoption option, T* value) {
  if constexpr (std::is_function_v<T>)
    return easy_setopt_function(easy, option, reinterpret_cast<void (*)()>(value));
  else
    return easy_setopt_pointer(easy, option, value);
}

using UrlHandle = Handle<CURLU, url_cleanup>;
using EasyHandle = Handle<CURL, easy_cleanup>;
using SlistHandle = Handle<curl_slist, slist_free_all>;

}  // namespace lumeq::services::curl
