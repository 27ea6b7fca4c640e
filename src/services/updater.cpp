/*
 * Runs the updater's three operations on two worker threads: check fetches a JSON manifest from
 * the configured endpoints and records a newer version as an Offer under a fresh rid; download and
 * download_and_install fetch that offer's package, verify its minisign signature and either keep
 * the bytes or install them; install hands kept bytes to install_program. Fetcher wraps
 * perform_transfer with the HTTPS rule and same-origin redirects, and KeptBody collects a 2xx body
 * while reporting through Hooks. Each Attempt queues Started, Progress and Finished events under
 * its own mutex and answers the one waiting reply as events, completion or failure arrive.
 */
#include "services/updater.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "services/args.h"
#include "services/transfer.h"

namespace lumeq::services {

using nlohmann::json;

// ---- fetching ----

namespace {

// Callbacks a fetch reports through: started gets the announced length, chunk the size of each
// kept piece, and stopping is polled so that a set flag ends the transfer; each may be left empty
// or null.
struct Hooks {
  std::function<void(std::optional<std::size_t> length)> started;
  std::function<void(std::size_t bytes)> chunk;
  const std::atomic<bool>* stopping = nullptr;
};

struct Response {
  long status = 0;
  std::string body;
};

// Keeps a successful answer's body and tells of its start and pieces; the
// bodies of other answers are not ours.
class KeptBody final : public TransferSink {
 public:
  explicit KeptBody(const Hooks& hooks) : hooks_(hooks) {}

  std::string kept;

  // Only a 2xx answer's body is kept; for a redirect or an error status the body is read past and
  // does not count against body_limit.
  bool head(const TransferHead& head) override { return head.status >= 200 && head.status < 300; }
  void begins(std::optional<std::uint64_t> length) override {
    if (hooks_.started)
      hooks_.started(length ? std::optional<std::size_t>(static_cast<std::size_t>(*length)) : std::nullopt);
  }
  // Always returns true: only the transfer's own limits or the stopping flag end a wanted body
  // early.
  bool body(std::string_view bytes) override {
    kept.append(bytes);
    if (hooks_.chunk) hooks_.chunk(bytes.size());
    return true;
  }
  bool stopped() override { return hooks_.stopping && *hooks_.stopping; }

 private:
  // Held by reference: the Hooks must outlive the sink, which get() ensures by building each sink
  // inside its loop over the caller's Hooks.
  const Hooks& hooks_;
};

class Fetcher {
 public:
  explicit Fetcher(std::string plain_http_origin) : plain_http_origin_(std::move(plain_http_origin)) {}

  // Whether the address may be used at all: HTTPS, or the one plain-HTTP origin.
  Result<UrlOrigin> usable(const std::string& url) const {
    auto parsed = url_origin(url);
    if (!parsed) return fail("not a valid address: " + url);
    if (parsed->scheme == "https") return *parsed;
    // plain_http_origin_ is compared whole, scheme, host and written port included, so an empty
    // one admits no plain-HTTP address.
    if (parsed->scheme == "http" && !plain_http_origin_.empty() && parsed->origin == plain_http_origin_) return *parsed;
    return fail("updates are only fetched over HTTPS, not from " + url);
  }

  // GET, following redirects only within the address's own origin.
  Result<Response> get(std::string url, const std::vector<std::string>& headers, const TransferLimits& limits,
                       const Hooks& hooks) const {
    // Only the first address is checked against the HTTPS rule; every later one must share its
    // origin, which keeps the rule.
    auto first = usable(url);
    if (!first) return fail(first.error());
    // hop runs 0 to 5: six requests at most, so five redirects are followed and a sixth is refused
    // with "too many redirects".
    for (int hop = 0; hop <= 5; ++hop) {
      KeptBody sink(hooks);
      // A new sink per request, so a redirect's read-past body never mixes with the final one; no
      // body is sent and no compression offered.
      auto outcome = perform_transfer({"GET", url, headers, std::nullopt, false, limits}, sink);
      if (outcome.too_large) return fail("the download is larger than " + size_text(limits.body_limit));
      if (!outcome.ok) {
        // A stop shows up as a failed transfer; the flag is read so that it is reported as a stop
        // rather than as libcurl's error.
        if (hooks.stopping && *hooks.stopping) return fail(std::string("the updater was stopped"));
        return fail("the transfer failed: " + outcome.error);
      }
      const long status = outcome.status;
      if (status >= 300 && status < 400) {
        if (outcome.redirect_url.empty())
          return fail("the server answered " + std::to_string(status) + " without a new address");
        auto parsed = url_origin(outcome.redirect_url);
        auto here = url_origin(url);
        // Origins include the scheme, so a redirect from https to http on the same host and port
        // is refused, as is any address url_origin cannot read.
        if (!parsed || !here || parsed->origin != here->origin)
          return fail("a redirect to another origin was refused: " + outcome.redirect_url);
        url = std::move(outcome.redirect_url);
        continue;
      }
      // Any non-3xx status ends the loop for the caller to judge; its body is empty unless it was
      // 2xx.
      return Response{status, std::move(sink.kept)};
    }
    return fail(std::string("too many redirects"));
  }

 private:
  std::string plain_http_origin_;
};

// Splits /proc/self/cmdline at its NUL separators: "a\0b\0" gives {"a", "b"}, the final NUL adding
// no empty argument; an unreadable file gives an empty list.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

// ---- the service ----

struct UpdaterService::Offer {
  std::uint32_t rid = 0;
  std::string version;
  std::string url;
  std::string signature;             // Base64 of the signature file
  std::shared_ptr<Attempt> attempt;  // under the service's mutex
};

// One download of an offer, from its start to the verified package.
struct UpdaterService::Attempt {
  bool and_install = false;
  std::mutex mutex;
  json events = json::array();  // not yet handed to the page
  bool done = false;            // verified (and installed, when asked to)
  bool failed = false;
  std::string error;
  bool reported = false;  // the page has had the failure
  // The one pending download call; answer_waiter moves it out when it answers, so each reply is
  // answered once.
  core::ReplyPtr waiter;
  std::string package;  // the verified bytes, kept for `install`

  // Caller holds mutex.
  void answer_waiter() {
    // Answers only when there is something to say, a failure, queued events or completion;
    // otherwise the waiter stays until push or finish calls again.
    if (!waiter) return;
    if (failed) {
      // Marks the failure as delivered, which lets the next download call start a new attempt.
      reported = true;
      auto r = std::move(waiter);
      r->reject(error);
    } else if (!events.empty() || done) {
      auto r = std::move(waiter);
      // events are moved into the answer, so the queue is reset to an empty array; done goes with
      // them, letting the page stop asking.
      json answer = {{"events", std::move(events)}, {"done", done}};
      events = json::array();
      r->resolve(answer);
    }
  }
  void push(json event) {
    std::lock_guard lock(mutex);
    // Pieces that arrive while the page is away are handed over as one.
    if (event["event"] == "Progress" && !events.empty() && events.back()["event"] == "Progress") {
      // Example: a queued Progress of 4096 followed by a new Progress of 1000 leaves one Progress
      // with chunkLength 5096.
      auto& last = events.back()["data"]["chunkLength"];
      last = last.get<std::uint64_t>() + event["data"]["chunkLength"].get<std::uint64_t>();
    } else {
      events.push_back(std::move(event));
    }
    answer_waiter();
  }
  // Called at the end of the job, or in its place when it could not be queued; a failure drops any
  // kept package so install cannot use it.
  void finish(Result<void> outcome) {
    std::lock_guard lock(mutex);
    if (outcome) {
      done = true;
    } else {
      failed = true;
      error = outcome.error();
      package.clear();
    }
    answer_waiter();
  }
};

// key_ reads options_.pubkey after the move because options_ is declared, and so initialised,
// first; an unreadable key is kept as an error and reported by check.
UpdaterService::UpdaterService(UpdaterOptions options)
    : options_(std::move(options)),
      key_(parse_minisign_key_b64(options_.pubkey)),
      stopping_(std::make_shared<std::atomic<bool>>(false)) {
  // Read from the /proc link to the running executable; when that fails ec is set and the path
  // stays empty.
  if (options_.program_path.empty()) {
    std::error_code ec;
    options_.program_path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  }
  if (options_.program_args.empty()) options_.program_args = own_command_line();
  if (!options_.restart) options_.restart = exec_program;
  // File times come from the coarse clock: a file made after this reading is
  // never dated before it.
  clock_gettime(CLOCK_REALTIME_COARSE, &started_);
  // Left for the next start when no thread can do it now.
  (void)downloads_.post([this] { remove_update_leftovers(options_.program_path, started_); });
}

// Only raises the flag that running transfers poll; jobs hold their own share of it, so it
// outlives the service for as long as they run.
UpdaterService::~UpdaterService() { *stopping_ = true; }

void UpdaterService::call(const std::string& operation, const json& args, core::ReplyPtr reply) {
  if (operation == "check") return check(args, std::move(reply));
  if (operation == "download" || operation == "download_and_install")
    return download(operation, args, std::move(reply));
  if (operation == "install") return install(args, std::move(reply));
  reply->reject("the updater has no operation \"" + operation + "\"");
}

// On a bad or unknown rid the reply is rejected here and nullptr returned, so callers just return;
// the offer comes back shared and stays usable after the lock is dropped.
std::shared_ptr<UpdaterService::Offer> UpdaterService::find(const std::string& op, const json& args,
                                                            core::ReplyPtr& reply) {
  // The rid must be a non-negative integer that fits 32 bits, checked before get<std::uint32_t>
  // narrows it.
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer() ||
      args["rid"].get<std::int64_t>() < 0 || args["rid"].get<std::int64_t>() > UINT32_MAX) {
    reply->reject("argument \"rid\" of updater:" + op + " must be an update id");
    return nullptr;
  }
  auto rid = args["rid"].get<std::uint32_t>();
  std::lock_guard lock(mutex_);
  auto found = offers_.find(rid);
  if (found == offers_.end()) {
    reply->reject("no update with id " + std::to_string(rid) + " was offered");
    return nullptr;
  }
  return found->second;
}

void UpdaterService::check(const json& args, core::ReplyPtr reply) {
  auto headers = header_lines(args);
  if (!headers) return reply->reject(headers.error());
  // The page's timeout replaces check_timeout_ms only when it is a positive unsigned integer; null
  // or absent keeps the default.
  long timeout = options_.check_timeout_ms;
  if (args.contains("timeout") && !args["timeout"].is_null()) {
    if (!args["timeout"].is_number_unsigned() || args["timeout"].get<long>() <= 0)
      return reply->reject(std::string("argument \"timeout\" of updater:check must be a number of milliseconds"));
    timeout = args["timeout"].get<long>();
  }
  // An update that no key can verify would be offered at every start and never install.
  if (!key_) {
    // exchange makes the message print once per service, however many checks run.
    if (!key_reported_.exchange(true))
      std::fprintf(stderr, "[lumeq] no update is offered: the compiled update key cannot be read: %s\n",
                   key_.error().c_str());
    return reply->resolve(nullptr);
  }
  auto current = parse_semver(options_.current_version);
  if (!current)
    return reply->reject("the program's own version is not a semantic version: " + options_.current_version);
  std::vector<std::string> lines = std::move(headers.value());
  lines.push_back("Accept: application/json");
  // stopping is captured as its own shared pointer so the flag outlives the service; the rest is
  // copied in, since the job runs later on the check thread.
  auto queued = checks_.post([this, reply, lines, timeout, current = *current, stopping = stopping_] {
    Fetcher fetcher(plain_http_origin());
    // Limits: connect_timeout_ms, the chosen total timeout, manifest_limit bytes, and a floor of 1
    // byte a second over 60 seconds.
    TransferLimits limits{options_.connect_timeout_ms, timeout, options_.manifest_limit, 1, 60};
    Hooks hooks{{}, {}, stopping.get()};
    std::string last_error = "no update endpoint is configured";
    // Endpoints are tried in order: a transport failure or an unexpected status moves on to the
    // next and is kept as last_error; with no endpoints the preset message is the rejection.
    for (const auto& endpoint : options_.endpoints) {
      auto answer = fetcher.get(endpoint, lines, limits, hooks);
      if (!answer) {
        last_error = answer.error();
        continue;
      }
      // 204 means no update and ends the check without asking further endpoints.
      if (answer->status == 204) return reply->resolve(nullptr);
      if (answer->status != 200) {
        last_error = "the update service answered HTTP " + std::to_string(answer->status);
        continue;
      }
      // Parsed without exceptions: invalid JSON becomes a discarded value, which is not an object,
      // so the field tests below fail and the manifest is refused.
      json manifest = json::parse(answer->body, nullptr, false);
      // A pointer to the string field k, or null when the manifest is not an object or the field
      // is missing or not a string; it stays valid while manifest lives.
      auto text = [&](const char* k) -> const std::string* {
        auto it = manifest.is_object() ? manifest.find(k) : manifest.end();
        return manifest.is_object() && it != manifest.end() && it->is_string() ? it->get_ptr<const std::string*>()
                                                                               : nullptr;
      };
      const std::string *version = text("version"), *url = text("url"), *signature = text("signature");
      bool notes_ok = manifest.is_object() &&
                      (!manifest.contains("notes") || manifest["notes"].is_null() || manifest["notes"].is_string());
      // A 200 with a bad manifest rejects at once rather than trying the next endpoint.
      if (!version || !url || !signature || !notes_ok)
        return reply->reject(std::string("the update service answered with an invalid manifest"));
      auto offered = parse_semver(*version);
      // An unreadable version, or one equal to or older than the running one, means no update.
      if (!offered || compare_semver(*offered, current) <= 0) return reply->resolve(nullptr);
      // The package address is checked now by the same rule the download uses, so an offer the
      // download would refuse is not handed out.
      if (auto usable = fetcher.usable(*url); !usable)
        return reply->reject("the update service offered an unusable address: " + usable.error());
      auto offer = std::make_shared<Offer>();
      offer->version = *version;
      offer->url = *url;
      offer->signature = *signature;
      {
        std::lock_guard lock(mutex_);
        // The rid is taken and the offer stored under mutex_, as find and download read offers_
        // from other threads.
        offer->rid = next_rid_++;
        offers_[offer->rid] = offer;
      }
      json body = manifest.contains("notes") && manifest["notes"].is_string() ? manifest["notes"] : json();
      return reply->resolve(
          {{"rid", offer->rid}, {"version", *version}, {"currentVersion", options_.current_version}, {"body", body}});
    }
    reply->reject(last_error);
  });
  if (!queued) reply->reject("the update check failed: " + queued.error());
}

void UpdaterService::download(const std::string& operation, const json& args, core::ReplyPtr reply) {
  auto offer = find(operation, args, reply);
  if (!offer) return;
  bool and_install = operation == "download_and_install";
  std::shared_ptr<Attempt> attempt;
  bool fresh = false;
  {
    std::lock_guard lock(mutex_);
    attempt = offer->attempt;
    // A failure already delivered to the page ends its attempt; an unreported failure, or a
    // running or finished attempt, is reused, so a repeated call joins it.
    bool over = attempt && attempt->failed && attempt->reported;
    if (!attempt || over) {
      attempt = std::make_shared<Attempt>();
      attempt->and_install = and_install;
      offer->attempt = attempt;
      fresh = true;
    } else if (attempt->and_install != and_install) {
      return reply->reject(std::string("another download of this update is running"));
    }
  }
  {
    std::lock_guard lock(attempt->mutex);
    // One waiter at a time; it is answered at once when events, completion or an unreported
    // failure are already there.
    if (attempt->waiter) return reply->reject(std::string("this download is already awaited"));
    attempt->waiter = std::move(reply);
    attempt->answer_waiter();
  }
  // Only the call that made the attempt starts the job; later calls just wait on it.
  if (!fresh) return;
  auto queued = downloads_.post([this, offer, attempt, stopping = stopping_] {
    auto outcome = [&]() -> Result<void> {
      // Checked again here, since download makes the attempt without consulting key_.
      if (!key_) return fail("no update can be trusted: " + key_.error());
      auto signature = decode_base64(offer->signature);
      if (!signature) return fail(std::string("the update's signature is not valid Base64"));
      Fetcher fetcher(plain_http_origin());
      // No total timeout for the package: only the connect timeout, package_limit and the
      // slow-transfer floor bound it.
      TransferLimits limits{options_.connect_timeout_ms, 0, options_.package_limit, options_.download_min_bytes_per_s,
                            options_.download_slow_window_s};
      // These hooks run on the download thread and capture by reference; they are used only within
      // this lambda's fetch call.
      Hooks hooks{[&](std::optional<std::size_t> length) {
                    json data = json::object();
                    if (length) data["contentLength"] = *length;
                    attempt->push({{"event", "Started"}, {"data", data}});
                  },
                  [&](std::size_t bytes) {
                    attempt->push({{"event", "Progress"}, {"data", {{"chunkLength", bytes}}}});
                  },
                  stopping.get()};
      // The page's headers are not sent with the package request.
      auto answer = fetcher.get(offer->url, {}, limits, hooks);
      if (!answer) return fail(answer.error());
      if (answer->status != 200) return fail("the download answered HTTP " + std::to_string(answer->status));
      // The whole body is verified in memory before anything is written beside the program.
      if (auto verified = verify_minisign(*key_, answer->body, *signature); !verified)
        return fail("the update was refused: " + verified.error());
      // Finished is pushed before the package is stored or installed, so done stays false until
      // finish runs.
      attempt->push({{"event", "Finished"}, {"data", nullptr}});
      if (!attempt->and_install) {
        std::lock_guard lock(attempt->mutex);
        // Stored under the attempt's mutex because install takes it from another thread.
        attempt->package = std::move(answer->body);
        return {};
      }
      // With the default restart this call does not return on success: the process is replaced.
      return install_program(options_.program_path, answer->body, options_.program_args, options_.restart,
                             std::chrono::milliseconds(options_.self_check_timeout_ms));
    }();
    attempt->finish(std::move(outcome));
  });
  if (!queued) attempt->finish(fail("the download failed: " + queued.error()));
}

void UpdaterService::install(const json& args, core::ReplyPtr reply) {
  auto offer = find("install", args, reply);
  if (!offer) return;
  std::shared_ptr<Attempt> attempt;
  {
    std::lock_guard lock(mutex_);
    attempt = offer->attempt;
  }
  std::string package;
  if (attempt) {
    std::lock_guard lock(attempt->mutex);
    // Only a finished download-only attempt yields its bytes; they are moved out, so a second
    // install finds none.
    if (!attempt->and_install && attempt->done) package = std::move(attempt->package);
  }
  if (package.empty()) return reply->reject(std::string("this update has not been downloaded"));
  {
    std::lock_guard lock(mutex_);
    offer->attempt.reset();  // a new download is needed after this
  }
  // Queued on the download thread, so installations run one after another with downloads; the
  // reply is answered only when install_program returns, which with the default restart happens
  // only on failure.
  auto queued = downloads_.post([this, reply, package = std::move(package)] {
    if (auto installed = install_program(options_.program_path, package, options_.program_args, options_.restart,
                                         std::chrono::milliseconds(options_.self_check_timeout_ms));
        !installed)
      return reply->reject(installed.error());
    reply->resolve(nullptr);
  });
  if (!queued) reply->reject("the installation failed: " + queued.error());
}

// Only the endpoints, key, version and maker origin come from the context; every other option
// keeps its default, and the empty program path and argument list are filled in by the
// constructor.
UpdaterOptions updater_options(const core::AppContext& ctx) {
  UpdaterOptions o;
  o.endpoints = ctx.updater.endpoints;
  o.pubkey = ctx.updater.pubkey;
  o.current_version = ctx.identity.version;
  o.maker_origin = ctx.maker_origin;
  return o;
}

// A maker's origin on plain HTTP is usable only when it is this machine (the
// test build's local service).
std::string UpdaterService::plain_http_origin() const {
  auto maker = url_origin(options_.maker_origin);
  return maker && maker->scheme == "http" && maker->loopback ? maker->origin : std::string();
}

}  // namespace lumeq::services
