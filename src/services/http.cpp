#include "services/http.h"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "services/args.h"

namespace lumeq::services {

using nlohmann::json;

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
  core::ReplyPtr send_waiter;
  core::ReplyPtr read_waiter;
  std::uint32_t rid = 0;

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

  void take_body(core::CallReply& r) {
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

// Hands the answer to the page as it comes. The body waits while the page
// holds the buffer's worth unread, but not beyond the exchange's deadline,
// which libcurl cannot check meanwhile.
class PageSink final : public TransferSink {
 public:
  PageSink(HttpService::Request& r, std::size_t buffer_limit, std::chrono::steady_clock::time_point deadline)
      : r_(r), buffer_limit_(buffer_limit), deadline_(deadline) {}

  bool late() const { return late_; }

  bool head(const TransferHead& head) override {
    std::lock_guard lock(r_.mutex);
    if (r_.headers_ready) return true;
    r_.status = head.status;
    r_.status_text = head.status_text;
    r_.headers = head.headers;
    r_.final_url = head.url;
    r_.headers_ready = true;
    r_.answer_waiters();
    return true;
  }

  bool body(std::string_view bytes) override {
    std::unique_lock lock(r_.mutex);
    if (!r_.room.wait_until(lock, deadline_, [&] { return r_.cancelled || r_.body.size() < buffer_limit_; })) {
      late_ = true;
      return false;
    }
    if (r_.cancelled) return false;
    r_.body.append(bytes);
    r_.answer_waiters();
    return true;
  }

  bool stopped() override { return r_.cancelled; }

 private:
  HttpService::Request& r_;
  std::size_t buffer_limit_;
  std::chrono::steady_clock::time_point deadline_;
  bool late_ = false;
};

struct Plan {
  TransferRequest transfer;
  std::size_t buffer_limit;
};

void refuse(HttpService::Request& r, core::CallReply& started, std::string why) {
  {
    std::lock_guard lock(r.mutex);
    r.finished = true;
  }
  r.drained = true;
  started.reject(std::move(why));
}

// The URL is read and checked against the scope here rather than on the main
// thread: the first request loads libcurl, and the window's loop would wait
// for that (or for the update check's thread doing it) with every other call.
void serve(HttpService::Request& r, Plan plan, const UrlPolicy& policy, core::ReplyPtr started) {
  // Queued while the service was closing.
  if (r.cancelled) return refuse(r, *started, "the request was cancelled");
  const std::string& url = plan.transfer.url;
  auto normalized = normalized_http_url(url);
  if (!normalized || !policy.allows || !policy.allows(*normalized))
    return refuse(r, *started, policy.denied_text ? policy.denied_text(url) : "not allowed: " + url);
  plan.transfer.url = std::move(*normalized);
  started->resolve(r.rid);

  const long total_ms = plan.transfer.limits.total_timeout_ms;
  PageSink sink(r, plan.buffer_limit, std::chrono::steady_clock::now() + std::chrono::milliseconds(total_ms));
  auto outcome = perform_transfer(plan.transfer, sink);
  std::lock_guard lock(r.mutex);
  if (!outcome.ok) {
    if (r.cancelled)
      r.error = "the request was cancelled";
    else if (outcome.too_large)
      r.error = "request failed: the answer is larger than " + size_text(plan.transfer.limits.body_limit) +
                " and was refused";
    else if (sink.late())
      r.error = "request failed: the exchange took longer than " + std::to_string(total_ms) + " ms";
    else
      r.error = "request failed: " + outcome.error;
  }
  r.finished = true;
  r.answer_waiters();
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

HttpService::HttpService(HttpOptions options)
    : options_(std::move(options)), transfers_("lumeq-http", options_.threads) {}

HttpService::~HttpService() {
  for (auto& [rid, r] : requests_) r->cancelled = true;
  while (!requests_.empty()) retire(requests_.begin()->first);
}

void HttpService::retire(std::uint32_t rid) {
  auto found = requests_.find(rid);
  if (found == requests_.end()) return;
  auto request = std::move(found->second);
  requests_.erase(found);
  // Its transfer, if it still runs, holds it to its end.
  std::lock_guard lock(request->mutex);
  request->room.notify_all();
}

void HttpService::sweep() {
  for (auto it = requests_.begin(); it != requests_.end();) {
    const auto rid = it++->first;
    if (requests_.at(rid)->drained) retire(rid);
  }
}

void HttpService::call(const std::string& operation, const json& args, core::ReplyPtr reply) {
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
                                                        core::ReplyPtr& reply) {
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

void HttpService::fetch(const json& args, core::ReplyPtr reply) {
  auto url = text_arg(args, "http:fetch", "url");
  if (!url) return reply->reject(url.error());
  auto given_method = optional_text_arg(args, "http:fetch", "method");
  if (!given_method) return reply->reject(given_method.error());
  auto method = request_method(*given_method);
  if (!method) return reply->reject(method.error());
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
  Plan plan{{std::move(*method),
             std::move(*url),
             std::move(*headers),
             std::move(*body),
             true,
             {connect_timeout, options_.total_timeout_ms, options_.body_limit, 0, 0}},
            options_.buffer_limit};
  // Entered before the thread can answer: the page's next call, which names
  // the id, is handled on this thread after this one returns.
  requests_.emplace(request->rid, request);
  auto queued = transfers_.post([request, plan = std::move(plan), policy = &options_.policy, reply]() mutable {
    serve(*request, std::move(plan), *policy, std::move(reply));
  });
  if (!queued) {
    requests_.erase(request->rid);
    reply->reject("request failed: " + queued.error());
  }
}

}  // namespace lumeq::services
