// One HTTP transfer through libcurl, as the http service and the updater both
// make it: the URL rules, the page's header lines, the set-up, the time and
// size limits, and the answer's head and body handed to the caller as they come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace lumeq::services {

// Whether a URL's host is this machine (localhost, 127.0.0.0/8, ::1): such
// requests never go through a proxy named in the environment.
bool is_loopback_host(const std::string& url);

// The URL as libcurl will request it, or an error for what is not http(s).
Result<std::string> normalized_http_url(const std::string& url);

// The scheme and the origin (scheme://host:port, lower case, the port always
// written) of a URL; nullopt when it cannot be read.
struct UrlOrigin {
  std::string scheme;
  std::string origin;
  bool loopback = false;  // the host is this machine, as for is_loopback_host
};
std::optional<UrlOrigin> url_origin(const std::string& url);

// The page's request headers ({name: value} or [name, value] pairs) as libcurl header lines;
// names must be tokens and values hold no line break.
Result<std::vector<std::string>> header_lines(const nlohmann::json& args);

// The request's method in upper case ("GET" when none is given), or an error
// for what is not a method name.
Result<std::string> request_method(const std::optional<std::string>& method);

struct TransferLimits {
  long connect_timeout_ms = 30000;
  long total_timeout_ms = 0;  // the whole exchange, to the answer's last byte; 0: no such limit
  // An answer announced or running longer than this is refused, before any of
  // its body is handed on, and its connection closed.
  std::size_t body_limit = 0;
  // A transfer that brings fewer bytes a second than this over the window
  // fails; 0: no such limit.
  long min_bytes_per_s = 0;
  long slow_window_s = 0;
};

struct TransferRequest {
  std::string method = "GET";  // in upper case
  std::string url;
  std::vector<std::string> headers;  // header lines
  std::optional<std::string> body;
  bool offer_compression = false;  // Accept-Encoding with what libcurl decodes
  TransferLimits limits;
};

// The status and fields of the final answer (interim 1xx answers are skipped).
struct TransferHead {
  long status = 0;
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string url;                      // as requested in the end
  std::optional<std::uint64_t> length;  // announced
};

// What a transfer hands on, called on the transfer's thread.
class TransferSink {
 public:
  virtual ~TransferSink() = default;
  // The answer's head; false when its body is not wanted (it is read past,
  // not counted against the limit).
  virtual bool head(const TransferHead& head) = 0;
  // A wanted body is about to come (its announced length within the limit).
  virtual void begins(std::optional<std::uint64_t> /*length*/) {}
  // A piece of a wanted body; false ends the transfer.
  virtual bool body(std::string_view bytes) = 0;
  // Asked while the transfer runs, also while it waits for the network; true ends it.
  virtual bool stopped() = 0;
};

struct TransferOutcome {
  bool ok = false;           // the exchange ended properly
  bool too_large = false;    // the answer was refused by the size limit
  std::string error;         // libcurl's reason when it failed
  long status = 0;           // of the last answer
  std::string redirect_url;  // where a redirect points (redirects are never followed)
};

// Runs the transfer on the calling thread, to its end. Redirects are not
// followed; a request for this machine never goes through a proxy.
TransferOutcome perform_transfer(const TransferRequest& request, TransferSink& sink);

}  // namespace lumeq::services
