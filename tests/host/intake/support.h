// Shared by the intake suites: a recording application handle, a real server
// on a free loopback port, and a libcurl client.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "intake/intake.h"
#include "core/app_handle.h"

namespace intake_test {

class RecordingApp : public lumeq::core::AppHandle {
 public:
  struct Call {
    std::string what;  // "show_and_focus" or "emit"
    std::string name;  // window label or event name
    nlohmann::json payload;
    std::string payload_text;  // as sent, members in order
  };
  void show_and_focus(const std::string& label) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({"show_and_focus", label, nullptr, {}});
  }
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({"emit", event, nlohmann::json::parse(payload.dump()), payload.dump()});
  }
  std::vector<Call> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

inline constexpr const char* kToken = "5f0c7c4e-8d1a-4b6e-9f3a-2c4d6e8f0a1b";

// A server on a free port for the life of the object, on event loops as in
// the program.
struct RunningServer {
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  lumeq::intake::EventLoops loops{4};
  std::uint16_t port = 0;

  explicit RunningServer(std::string token = kToken) {
    auto server = lumeq::intake::IntakeServer::bind(loops, {app, std::move(token)}, {"127.0.0.1", 0});
    if (server) {
      port = server->port();
      std::move(*server).serve();
    }
  }
};

enum class Protocol { Http1, Http2 };

struct Request {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  bool streamed = false;  // body sent without a length (chunked / plain DATA frames)
};

struct Reply {
  bool ok = false;  // a complete answer arrived
  std::string error;
  long status = 0;
  long http_version = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

Reply send(std::uint16_t port, Protocol protocol, const Request& request);

}  // namespace intake_test
