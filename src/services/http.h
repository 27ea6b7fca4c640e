// The HTTP client: transfers on a bounded set of threads, limited to the
// granted URL scope, with the response handed to the page as it streams in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/opener.h"
#include "services/transfer.h"
#include "services/worker.h"
#include "common/result.h"
#include "core/service.h"

namespace lumeq::services {

struct HttpOptions {
  UrlPolicy policy;  // checked before any connection is made
  long connect_timeout_ms = 30000;
  // The whole exchange, until the answer's last byte. The page's provider
  // requests abort at 120 s; this bound lies beyond it so the page's limit,
  // with its own error text, always comes first.
  long total_timeout_ms = 150000;
  std::size_t buffer_limit = 1u << 20;             // body bytes held for the page before the transfer waits
  std::size_t body_limit = std::size_t{64} << 20;  // a longer answer is refused and its connection closed
  // Transfers at once; a request beyond them waits for one to end. Each holds
  // its thread to its end, also while the page does not read.
  std::size_t threads = 8;
};

class HttpService final : public core::PlatformService {
 public:
  explicit HttpService(HttpOptions options);
  ~HttpService() override;
  std::string name() const override { return "http"; }
  // fetch {method?, url, headers?, data?, connectTimeout?} → rid;
  // fetch_send {rid} → {status, statusText, url, headers: [[name, value]…], rid};
  // fetch_read_body {rid} → {data: Base64, done}; fetch_cancel {rid}, fetch_cancel_body {rid} → null.
  void call(const std::string& operation, const nlohmann::json& args, core::ReplyPtr reply) override;

  struct Request;

 private:
  void fetch(const nlohmann::json& args, core::ReplyPtr reply);
  std::shared_ptr<Request> find(const std::string& op, const nlohmann::json& args, core::ReplyPtr& reply);
  void retire(std::uint32_t rid);
  void sweep();  // retires the requests the page is done with

  HttpOptions options_;
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Request>> requests_;  // main thread only
  // Last: destroyed first, so that its transfers end before the state above.
  WorkerPool transfers_;
};

}  // namespace lumeq::services
