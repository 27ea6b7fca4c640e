/*
 * Checks request pieces (header lists, methods and URLs) and runs one HTTP or HTTPS transfer
 * through libcurl, streaming the answer into a TransferSink. perform_transfer sets up an easy
 * handle and points three callbacks at a shared Run record. on_header gathers each response
 * block's status text and fields, on_body feeds bytes to the sink, and on_progress aborts once the
 * sink reports stopped. give_head hands the final head to the sink once, from whichever point
 * reaches it first, and checks the body limit against the announced length. Redirects are not
 * followed; their target is returned in the outcome.
 */
#include "services/transfer.h"

#include <arpa/inet.h>

#include "common/ascii.h"
#include "services/curl_library.h"

namespace lumeq::services {

using nlohmann::json;

namespace {

using curl::EasyHandle;
using curl::SlistHandle;
using curl::UrlHandle;

void lower(std::string& s) { s = ascii_lower(s); }

// Accepts only HTTP token characters, so "Content-Type" passes while "X Y" and the empty string
// fail.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(ascii_is_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos)) return false;
  return true;
}

// A CR, LF or NUL in a value could split or cut short the header line it is written into.
bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n", 0) != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

// Copies the part out and frees curl's string; gives nullopt when curl has no such part, such as a
// URL with no port.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl::url_get(u, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  std::string s = raw;
  curl::free(raw);
  return s;
}

// A host, in lower case, as the URL writes it (an IPv6 address in brackets).
bool is_loopback_name(const std::string& host) {
  // The trailing-dot spelling names the same host.
  if (host == "localhost" || host == "localhost.") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a6{};
    // "[::1]" loses its brackets and "::1" is parsed.
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

std::optional<std::string> lower_host(CURLU* u) {
  auto host = url_part(u, CURLUPART_HOST);
  if (host) lower(*host);
  return host;
}

}  // namespace

// A missing or null "headers" gives an empty list; otherwise it must be an object of text values
// or an array of text pairs.
Result<std::vector<std::string>> header_lines(const json& args) {
  std::vector<std::string> lines;
  if (!args.contains("headers") || args["headers"].is_null()) return lines;
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto& h = args["headers"];
  if (h.is_object()) {
    for (const auto& [k, v] : h.items()) {
      if (!v.is_string()) return fail("the header " + k + " must have a text value");
      pairs.emplace_back(k, v.get<std::string>());
    }
  } else if (h.is_array()) {
    for (const auto& p : h) {
      if (!p.is_array() || p.size() != 2 || !p[0].is_string() || !p[1].is_string())
        return fail(std::string("headers must be [name, value] pairs of texts"));
      pairs.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
    }
  } else {
    return fail(std::string("argument \"headers\" must be a list of [name, value] pairs"));
  }
  for (const auto& [k, v] : pairs) {
    if (!is_token(k)) return fail("invalid header name \"" + k + "\"");
    if (has_line_break(v)) return fail("the value of the header " + k + " holds a line break");
    // A name followed by ";" sends the header with an empty value, which "Name:" alone would not
    // do.
    lines.push_back(v.empty() ? k + ";" : k + ": " + v);
  }
  return lines;
}

Result<std::string> request_method(const std::optional<std::string>& method) {
  // Defaults to GET and upper-cases the method, so "post" becomes "POST".
  std::string m = ascii_upper(method.value_or("GET"));
  if (!is_token(m)) return fail("invalid HTTP method \"" + m + "\"");
  return m;
}

Result<std::string> normalized_http_url(const std::string& url) {
  UrlHandle u(curl::url());
  if (!u) return fail(std::string("out of memory"));
  if (curl::url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return fail("invalid URL: " + url);
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (!scheme) return fail("invalid URL: " + url);
  if (*scheme != "http" && *scheme != "https") return fail("unsupported URL scheme: " + url);
  auto host = lower_host(u.get());
  if (!host) return fail("invalid URL: " + url);
  curl::url_set(u.get(), CURLUPART_HOST, host->c_str(), 0);
  auto normalized = url_part(u.get(), CURLUPART_URL);
  if (!normalized) return fail("invalid URL: " + url);
  return std::move(*normalized);
}

std::optional<UrlOrigin> url_origin(const std::string& url) {
  UrlHandle u(curl::url());
  if (!u || curl::url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = lower_host(u.get());
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  lower(*scheme);
  return UrlOrigin{*scheme, *scheme + "://" + *host + ":" + *port, is_loopback_name(*host)};
}

bool is_loopback_host(const std::string& url) {
  UrlHandle u(curl::url());
  if (!u || curl::url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  auto host = lower_host(u.get());
  return host && is_loopback_name(*host);
}

namespace {

// Per-transfer state that all three callbacks share; its references are valid only during
// perform_transfer.
struct Run {
  Run(const TransferRequest& r, TransferSink& s, CURL* e) : request(r), sink(s), easy(e) {}

  const TransferRequest& request;
  TransferSink& sink;
  CURL* easy;
  TransferHead head;  // being read until handed on
  bool head_given = false;
  bool wanted = true;  // the sink takes this answer's body
  // Counts the body bytes received across all chunks, for the limit check.
  std::size_t received = 0;
  bool too_large = false;
};

// Hands the head on once the final answer's status is known: at the end of its
// header block, else with its first body byte or at the transfer's end. False
// when the announced length is beyond the limit.
bool give_head(Run& run) {
  if (run.head_given) return true;
  long code = 0;
  curl::easy_getinfo(run.easy, CURLINFO_RESPONSE_CODE, &code);
  // Codes below 200 are interim answers such as 100 Continue, or 0 before any answer, so the head
  // waits for the final block.
  if (code < 200) return true;
  char* url = nullptr;
  curl::easy_getinfo(run.easy, CURLINFO_EFFECTIVE_URL, &url);
  curl_off_t length = -1;
  curl::easy_getinfo(run.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  run.head.status = code;
  run.head.url = url ? url : "";
  if (length >= 0) run.head.length = static_cast<std::uint64_t>(length);
  run.head_given = true;
  // A sink that declines the body lets the transfer finish while on_body discards the bytes.
  run.wanted = run.sink.head(run.head);
  if (!run.wanted) return true;
  // No body follows these, whatever length they announce.
  bool has_body = run.request.method != "HEAD" && code != 204 && code != 304;
  // A Content-Length of 2000 against a body_limit of 1000 sets too_large, and returning false
  // aborts the transfer.
  if (has_body && run.head.length && *run.head.length > run.request.limits.body_limit) {
    run.too_large = true;
    return false;
  }
  run.sink.begins(run.head.length);
  return true;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& run = *static_cast<Run*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Once the head has been handed on, any further lines are trailers and are ignored.
  if (run.head_given) return size * n;  // trailers
  // A blank line ends a header block; returning 0 aborts the transfer when the announced length is
  // too large.
  if (line.empty()) return give_head(run) ? size * n : 0;
  // A status line starts a new block, so fields from an interim answer are dropped. "HTTP/1.1 404
  // Not Found" gives "Not Found", while "HTTP/2 200" has no second space and leaves the text
  // empty.
  if (line.rfind("HTTP/", 0) == 0) {
    run.head.headers.clear();
    run.head.status_text.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) run.head.status_text = std::string(rest.substr(sp2 + 1));
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    run.head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// Returning less than was given ends the transfer and closes its connection.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  // Hands the head on here when no blank line did so first.
  auto& run = *static_cast<Run*>(user);
  if (!give_head(run)) return 0;
  if (!run.wanted) return size * n;
  run.received += size * n;
  // The limit applies to the running total: with a limit of 1000, chunks of 600 and 500 reach
  // 1100, and the second chunk aborts.
  if (run.received > run.request.limits.body_limit) {
    run.too_large = true;
    return 0;
  }
  return run.sink.body(std::string_view(data, size * n)) ? size * n : 0;
}

// A nonzero return makes curl abort the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Run*>(user)->sink.stopped() ? 1 : 0;
}

}  // namespace

TransferOutcome perform_transfer(const TransferRequest& request, TransferSink& sink) {
  TransferOutcome outcome;
  EasyHandle easy(curl::easy_init());
  if (!easy) {
    outcome.error = curl::easy_strerror(CURLE_FAILED_INIT);
    return outcome;
  }
  CURL* c = easy.get();
  Run run{request, sink, c};
  // curl writes its detailed message here, so the buffer must outlive easy_perform.
  char errbuf[CURL_ERROR_SIZE] = {};
  const auto& limits = request.limits;
  curl::easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl::easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl::easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // each caller has its own rule for where a redirect may go
  // Keeps curl from using signals for timeouts, which would be unsafe in a threaded program.
  curl::easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl::easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
  // A zero or negative limit leaves the transfer without an overall timeout.
  if (limits.total_timeout_ms > 0) curl::easy_setopt(c, CURLOPT_TIMEOUT_MS, limits.total_timeout_ms);
  if (limits.min_bytes_per_s > 0) {
    curl::easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.min_bytes_per_s);
    // The transfer is aborted once it stays below min_bytes_per_s for slow_window_s seconds.
    curl::easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.slow_window_s);
  }
  // A proxy from the environment would carry a request for this machine elsewhere.
  if (is_loopback_host(request.url)) curl::easy_setopt(c, CURLOPT_PROXY, "");
  // An empty string offers every encoding curl supports, and curl decodes the answer itself.
  if (request.offer_compression) curl::easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl::easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl::easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl::easy_setopt(c, CURLOPT_HEADERDATA, &run);
  curl::easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl::easy_setopt(c, CURLOPT_WRITEDATA, &run);
  curl::easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl::easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl::easy_setopt(c, CURLOPT_XFERINFODATA, &run);
  SlistHandle list;
  for (const auto& h : request.headers) list.reset(curl::slist_append(list.release(), h.c_str()));
  // A body is sent at once, not after a 100 Continue that some servers never send.
  list.reset(curl::slist_append(list.release(), "Expect:"));
  curl::easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  // NOBODY keeps curl from waiting for a body. A GET that carries a body is named explicitly,
  // since the posted fields would otherwise make it a POST.
  if (request.method == "HEAD")
    curl::easy_setopt(c, CURLOPT_NOBODY, 1L);
  else if (request.method != "GET" || request.body)
    curl::easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.body) {
    // Passing the size lets the body hold NUL bytes. curl reads the body in place, so it must stay
    // alive until easy_perform returns.
    curl::easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl::easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  }
  CURLcode rc = curl::easy_perform(c);
  // Hands the head to the sink if no callback did, and turns a too-large announced length into a
  // failure.
  if (rc == CURLE_OK && !give_head(run)) rc = CURLE_WRITE_ERROR;
  outcome.ok = rc == CURLE_OK;
  outcome.too_large = run.too_large;
  // Prefers curl's detailed message over the generic text for the code.
  if (!outcome.ok) outcome.error = errbuf[0] ? errbuf : curl::easy_strerror(rc);
  // Read even after a failure; it stays 0 when no answer arrived.
  curl::easy_getinfo(c, CURLINFO_RESPONSE_CODE, &outcome.status);
  char* next = nullptr;
  // With following turned off, curl still reports where a redirect answer would lead.
  curl::easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
  if (next) outcome.redirect_url = next;
  return outcome;
}

}  // namespace lumeq::services
