#include "common/ascii.h"
#include "common/handles.h"
#include "services/http.h"

#include <arpa/inet.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "services/args.h"
#include "services/curl_library.h"

namespace lumeq::services {

using nlohmann::json;

namespace {

using curl::EasyHandle;
using curl::SlistHandle;
using curl::UrlHandle;

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(ascii_is_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos)) return false;
  return true;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n", 0) != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

}  // namespace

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
    lines.push_back(v.empty() ? k + ";" : k + ": " + v);
  }
  return lines;
}

Result<std::string> normalized_http_url(const std::string& url) {
  UrlHandle u(curl::url());
  if (!u) return fail(std::string("out of memory"));
  if (curl::url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return fail("invalid URL: " + url);
  char* scheme = nullptr;
  if (curl::url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return fail("invalid URL: " + url);
  std::string s = scheme;
  curl::free(scheme);
  if (s != "http" && s != "https") return fail("unsupported URL scheme: " + url);
  char* host = nullptr;
  if (curl::url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return fail("invalid URL: " + url);
  std::string h = host;
  curl::free(host);
  h = ascii_lower(h);
  curl::url_set(u.get(), CURLUPART_HOST, h.c_str(), 0);
  char* out = nullptr;
  if (curl::url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return fail("invalid URL: " + url);
  std::string normalized = out;
  curl::free(out);
  return normalized;
}

bool is_loopback_host(const std::string& url) {
  UrlHandle u(curl::url());
  if (!u || curl::url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* raw = nullptr;
  if (curl::url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return false;
  std::string host = raw;
  curl::free(raw);
  host = ascii_lower(host);
  if (host == "localhost" || host == "localhost.") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

struct HttpService::Request {
  std::mutex mutex;
  std::condition_variable room;  // the page took body data, or the request was cancelled
  std::atomic<bool> cancelled{false};
  // The page has had the request's last answer and will not ask again.
  std::atomic<bool> drained{false};

  // Filled by the transfer thread, under mutex.
  bool headers_ready = false;
  bool finished = false;
  std::string error;
  long status = 0;
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string final_url;
  std::string body;  // received, not yet handed to the page
  shell::ReplyPtr send_waiter;
  shell::ReplyPtr read_waiter;
  std::uint32_t rid = 0;

  std::thread thread;

  ~Request() {
    cancelled = true;
    room.notify_all();
    if (thread.joinable()) thread.join();
  }

  json response_json() const {
    json h = json::array();
    for (const auto& [k, v] : headers) h.push_back(json::array({k, v}));
    return {{"status", status}, {"statusText", status_text}, {"url", final_url}, {"headers", h}, {"rid", rid}};
  }

  // Hands over what the page is waiting for; caller holds mutex.
  void answer_waiters() {
    if (send_waiter && (headers_ready || finished)) {
      auto r = std::move(send_waiter);
      if (headers_ready) {
        r->resolve(response_json());
      } else {
        drained = true;
        r->reject(error.empty() ? "the request ended without a response" : error);
      }
    }
    if (read_waiter && (!body.empty() || finished)) {
      auto r = std::move(read_waiter);
      take_body(*r);
    }
  }

  void take_body(shell::CallReply& r) {
    if (!body.empty()) {
      gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(body.data()), body.size());
      json chunk = {{"data", b64}, {"done", false}};
      g_free(b64);
      body.clear();
      room.notify_all();
      r.resolve(chunk);
    } else if (!error.empty()) {
      drained = true;
      r.reject(error);
    } else {
      drained = true;
      r.resolve(json{{"data", ""}, {"done", true}});
    }
  }
};

namespace {

struct Transfer {
  HttpService::Request* request;
  std::size_t buffer_limit;
  std::size_t body_limit;
  std::chrono::steady_clock::time_point deadline;  // of the whole exchange
  CURL* easy;
  std::size_t received = 0;
  bool too_large = false;
  bool late = false;  // the deadline passed while the page was not reading
};

std::string size_text(std::size_t bytes) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  return bytes % mib == 0 ? std::to_string(bytes / mib) + " MiB" : std::to_string(bytes) + " bytes";
}

void mark_headers(HttpService::Request* r, CURL* easy);

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto* r = t->request;
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    mark_headers(r, t->easy);
    return size * n;
  }
  std::lock_guard lock(r->mutex);
  if (r->headers_ready) return size * n;  // trailers
  if (line.rfind("HTTP/", 0) == 0) {
    r->headers.clear();
    r->status_text.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) r->status_text = std::string(rest.substr(sp2 + 1));
    }
  } else {
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      r->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
  }
  return size * n;
}

// The status is known once a header block ends; interim 1xx blocks are skipped.
void mark_headers(HttpService::Request* r, CURL* easy) {
  long code = 0;
  curl::easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return;
  char* url = nullptr;
  curl::easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  std::lock_guard lock(r->mutex);
  if (r->headers_ready) return;
  r->status = code;
  r->final_url = url ? url : "";
  r->headers_ready = true;
  r->answer_waiters();
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto* r = t->request;
  mark_headers(r, t->easy);
  // Returning less than was given ends the transfer and closes its connection.
  curl_off_t announced = -1;
  if (t->received == 0) curl::easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  t->received += size * n;
  if (t->received > t->body_limit || (announced >= 0 && static_cast<std::uint64_t>(announced) > t->body_limit)) {
    t->too_large = true;
    return 0;
  }
  std::unique_lock lock(r->mutex);
  // Hold at most the buffer limit; the transfer waits until the page reads,
  // but not beyond the exchange's deadline, which libcurl cannot check meanwhile.
  if (!r->room.wait_until(lock, t->deadline, [&] { return r->cancelled || r->body.size() < t->buffer_limit; })) {
    t->late = true;
    return 0;
  }
  if (r->cancelled) return 0;
  r->body.append(data, size * n);
  r->answer_waiters();
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<HttpService::Request*>(user)->cancelled ? 1 : 0;
}

struct Plan {
  std::string method;
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string> body;
  long connect_timeout_ms;
  long total_timeout_ms;
  std::size_t buffer_limit;
  std::size_t body_limit;
};

// The URL is read and checked against the scope here rather than on the main
// thread: the first request loads libcurl, and the window's loop would wait
// for that (or for the update check's thread doing it) with every other call.
void run_transfer(HttpService::Request* r, Plan plan, const UrlPolicy& policy, shell::ReplyPtr started) {
  auto normalized = normalized_http_url(plan.url);
  if (!normalized || !policy.allows || !policy.allows(*normalized)) {
    {
      std::lock_guard lock(r->mutex);
      r->finished = true;
    }
    r->drained = true;
    return started->reject(policy.denied_text ? policy.denied_text(plan.url) : "not allowed: " + plan.url);
  }
  plan.url = std::move(*normalized);
  started->resolve(r->rid);

  EasyHandle easy(curl::easy_init());
  SlistHandle list;
  Transfer transfer{r, plan.buffer_limit, plan.body_limit,
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(plan.total_timeout_ms), easy.get()};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURLcode rc = CURLE_FAILED_INIT;
  if (easy) {
    CURL* c = easy.get();
    curl::easy_setopt(c, CURLOPT_URL, plan.url.c_str());
    curl::easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl::easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect could leave the granted scope
    curl::easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl::easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, plan.connect_timeout_ms);
    curl::easy_setopt(c, CURLOPT_TIMEOUT_MS, plan.total_timeout_ms);
    // A proxy from the environment would carry a request for this machine elsewhere.
    if (is_loopback_host(plan.url)) curl::easy_setopt(c, CURLOPT_PROXY, "");
    curl::easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl::easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl::easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl::easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl::easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl::easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl::easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl::easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl::easy_setopt(c, CURLOPT_XFERINFODATA, r);
    for (const auto& h : plan.headers) list.reset(curl::slist_append(list.release(), h.c_str()));
    list.reset(curl::slist_append(list.release(), "Expect:"));
    curl::easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    if (plan.method == "HEAD")
      curl::easy_setopt(c, CURLOPT_NOBODY, 1L);
    else if (plan.method != "GET" || plan.body)
      curl::easy_setopt(c, CURLOPT_CUSTOMREQUEST, plan.method.c_str());
    if (plan.body) {
      curl::easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(plan.body->size()));
      curl::easy_setopt(c, CURLOPT_POSTFIELDS, plan.body->data());
    }
    rc = curl::easy_perform(c);
    if (rc == CURLE_OK) mark_headers(r, c);
  }
  std::lock_guard lock(r->mutex);
  if (rc != CURLE_OK) {
    if (r->cancelled)
      r->error = "the request was cancelled";
    else if (transfer.too_large)
      r->error = "request failed: the answer is larger than " + size_text(plan.body_limit) + " and was refused";
    else if (transfer.late)
      r->error = "request failed: the exchange took longer than " + std::to_string(plan.total_timeout_ms) + " ms";
    else
      r->error = std::string("request failed: ") + (errbuf[0] ? errbuf : curl::easy_strerror(rc));
  }
  r->finished = true;
  r->answer_waiters();
}

Result<std::optional<std::string>> body_arg(const json& args) {
  if (!args.contains("data") || args["data"].is_null()) return std::optional<std::string>{};
  const auto& d = args["data"];
  if (d.is_string()) return std::optional<std::string>(d.get<std::string>());
  if (d.is_array()) {
    std::string bytes;
    bytes.reserve(d.size());
    for (const auto& b : d) {
      if (!b.is_number_unsigned() || b.get<unsigned>() > 255)
        return fail(std::string("the body's bytes must be numbers 0 to 255"));
      bytes.push_back(static_cast<char>(b.get<unsigned>()));
    }
    return std::optional<std::string>(std::move(bytes));
  }
  return fail(std::string("argument \"data\" must be a text or a list of bytes"));
}

Result<std::uint32_t> rid_arg(const json& args, const std::string& op) {
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned())
    return fail("argument \"rid\" of " + op + " must be a request id");
  return args["rid"].get<std::uint32_t>();
}

}  // namespace

HttpService::HttpService(HttpOptions options) : options_(std::move(options)) {}

HttpService::~HttpService() {
  for (auto& [rid, r] : requests_) r->cancelled = true;
  while (!requests_.empty()) retire(requests_.begin()->first);
}

void HttpService::retire(std::uint32_t rid) {
  auto found = requests_.find(rid);
  if (found == requests_.end()) return;
  auto request = std::move(found->second);
  requests_.erase(found);
  {
    std::lock_guard lock(request->mutex);
    request->room.notify_all();
  }
  reaper_.post([r = std::move(request)]() mutable { r.reset(); });
}

void HttpService::sweep() {
  for (auto it = requests_.begin(); it != requests_.end();) {
    const auto rid = it++->first;
    if (requests_.at(rid)->drained) retire(rid);
  }
}

void HttpService::call(const std::string& operation, const json& args, shell::ReplyPtr reply) {
  // A request whose last answer reached the page from its transfer thread is
  // still held here; forget it now, on the main thread.
  sweep();
  if (operation == "fetch") return fetch(args, std::move(reply));
  const std::string op = "http:" + operation;
  if (operation == "fetch_send") {
    auto r = find(op, args, reply);
    if (!r) return;
    {
      std::lock_guard lock(r->mutex);
      if (r->send_waiter) return reply->reject("the response of this request is already awaited");
      r->send_waiter = std::move(reply);
      r->answer_waiters();
    }
    if (r->drained) retire(r->rid);
    return;
  }
  if (operation == "fetch_read_body") {
    auto r = find(op, args, reply);
    if (!r) return;
    bool done = false;
    {
      std::lock_guard lock(r->mutex);
      if (r->read_waiter) return reply->reject("the body of this request is already being read");
      if (!r->body.empty() || r->finished) {
        done = r->body.empty();
        r->take_body(*reply);
      } else {
        r->read_waiter = std::move(reply);
      }
    }
    if (done) retire(r->rid);
    return;
  }
  if (operation == "fetch_cancel" || operation == "fetch_cancel_body") {
    auto r = find(op, args, reply);
    if (!r) return;
    r->cancelled = true;
    {
      std::lock_guard lock(r->mutex);
      if (!r->finished) r->error = "the request was cancelled";
      if (r->send_waiter) r->send_waiter->reject("the request was cancelled");
      if (r->read_waiter) r->read_waiter->reject("the request was cancelled");
      r->send_waiter.reset();
      r->read_waiter.reset();
    }
    retire(r->rid);
    reply->resolve(nullptr);
    return;
  }
  reply->reject("the HTTP client has no operation \"" + operation + "\"");
}

std::shared_ptr<HttpService::Request> HttpService::find(const std::string& op, const json& args,
                                                        shell::ReplyPtr& reply) {
  auto rid = rid_arg(args, op);
  if (!rid) {
    reply->reject(rid.error());
    return nullptr;
  }
  auto found = requests_.find(*rid);
  if (found == requests_.end()) {
    reply->reject("no request with id " + std::to_string(*rid) + " is open");
    return nullptr;
  }
  return found->second;
}

void HttpService::fetch(const json& args, shell::ReplyPtr reply) {
  auto url = text_arg(args, "http:fetch", "url");
  if (!url) return reply->reject(url.error());
  auto method = optional_text_arg(args, "http:fetch", "method");
  if (!method) return reply->reject(method.error());
  std::string m = method->value_or("GET");
  m = ascii_upper(m);
  if (!is_token(m)) return reply->reject("invalid HTTP method \"" + m + "\"");
  auto headers = header_lines(args);
  if (!headers) return reply->reject(headers.error());
  auto body = body_arg(args);
  if (!body) return reply->reject(body.error());
  long connect_timeout = options_.connect_timeout_ms;
  if (args.contains("connectTimeout") && args["connectTimeout"].is_number_unsigned())
    connect_timeout = static_cast<long>(args["connectTimeout"].get<std::uint32_t>());

  auto request = std::make_shared<Request>();
  request->rid = next_rid_++;
  // The scope is matched against the URL as parsed and normalised (scheme and
  // host in lower case, dot segments resolved), which is also what is requested:
  // every spelling of an allowed URL passes, and none reaches another host.
  // The transfer's thread does that before it answers with the request's id.
  Plan plan{m,
            std::move(*url),
            std::move(*headers),
            std::move(*body),
            connect_timeout,
            options_.total_timeout_ms,
            options_.buffer_limit,
            options_.body_limit};
  Request* raw = request.get();
  // Entered before the thread can answer: the page's next call, which names
  // the id, is handled on this thread after this one returns.
  requests_.emplace(request->rid, request);
  request->thread = std::thread(run_transfer, raw, std::move(plan), std::cref(options_.policy), std::move(reply));
}

}  // namespace lumeq::services
