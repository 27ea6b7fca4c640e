/*
 * Sends one request through a libcurl easy handle and gathers the answer into a Reply. send sets
 * up the handle from a Request, choosing a fixed-size post, a streamed upload, a HEAD or a custom
 * method. During the transfer on_header fills the header map, on_body appends the body and, for
 * streamed uploads, on_upload feeds bytes from an Upload cursor. Status, HTTP version and any
 * transport error are read back once the transfer ends.
 */
#include "support.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace intake_test {
namespace {

// Read cursor over the body being uploaded; offset counts the bytes already handed to curl.
struct Upload {
  const std::string* data;
  std::size_t offset = 0;
};

std::size_t on_body(char* p, std::size_t size, std::size_t n, void* user) {
  static_cast<Reply*>(user)->body.append(p, size * n);
  return size * n;
}

// Strips the line end, lowercases the name and drops spaces after the colon, so lookups use
// lower-case names and bare values; the blank line that ends the head has no colon and is skipped.
std::size_t on_header(char* p, std::size_t size, std::size_t n, void* user) {
  auto* reply = static_cast<Reply*>(user);
  std::string line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    reply->headers.clear();  // a 100 Continue came first
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon == std::string::npos) return size * n;
  std::string name = line.substr(0, colon);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string value = line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  reply->headers.emplace(name, value);
  return size * n;
}

std::size_t on_upload(char* p, std::size_t size, std::size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  // Returns 0 once offset reaches the end of the body, which libcurl takes as the end of the
  // upload.
  const std::size_t len = std::min(size * n, up->data->size() - up->offset);
  std::memcpy(p, up->data->data() + up->offset, len);
  up->offset += len;
  return len;
}

}  // namespace

Reply send(std::uint16_t port, Protocol protocol, const Request& request) {
  Reply reply;
  CURL* curl = curl_easy_init();
  if (!curl) {
    reply.error = "curl_easy_init failed";
    return reply;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + request.path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   protocol == Protocol::Http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  // NOSIGNAL keeps libcurl from using signals, since tests call send from several threads at once.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);

  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  const bool has_type = std::any_of(request.headers.begin(), request.headers.end(), [](auto& h) {
    // 13 is the length of "content-type:", compared without regard to case.
    return h.size() >= 13 && strncasecmp(h.c_str(), "content-type:", 13) == 0;
  });
  // curl's own default content type would hide a request without one
  if (request.body && !has_type) headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  // Null when there is no body; on_upload is installed only when a body exists.
  Upload upload{request.body ? &*request.body : nullptr};
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.body && request.streamed) {
    // With UPLOAD and no declared size, curl sends the body as the callback produces it;
    // CUSTOMREQUEST then replaces the PUT that UPLOAD implies.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &on_upload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    // The explicit size keeps curl from measuring the body with strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    if (request.method != "POST") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(curl);
  reply.ok = rc == CURLE_OK;
  if (!reply.ok) reply.error = curl_easy_strerror(rc);
  // Read even after a failure, so a transfer that broke partway may still report a status.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &reply.http_version);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace intake_test
