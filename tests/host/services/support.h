// Calling a service the way the shell does and waiting for its answer, with
// the GLib main loop running so that GTK and GIO callbacks are delivered.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/service.h"

namespace lumeq::services::test {

struct Answer {
  bool ok = false;
  std::string payload;  // JSON text or a marked text when ok, the message otherwise
  // As the page's bridge reads it.
  nlohmann::json value() const {
    if (!payload.empty() && payload[0] == core::kPlainTextMark) return payload.substr(1);
    return nlohmann::json::parse(payload);
  }
};

struct Pending {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Answer> answer = std::make_shared<Answer>();

  // Waits, running the main loop, at most the given time; false when it ran out.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!*done && std::chrono::steady_clock::now() < until) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return *done;
  }
  bool answered() const { return *done; }
};

// Starts a call; the sink may run on any thread, so it only sets flags the test polls.
inline Pending start(core::PlatformService& service, const std::string& op, const nlohmann::json& args) {
  Pending p;
  auto done = p.done;
  auto answer = p.answer;
  auto reply = core::make_reply([done, answer](bool ok, std::string payload) {
    answer->ok = ok;
    answer->payload = std::move(payload);
    done->store(true);
  });
  service.call(op, args, std::move(reply));
  return p;
}

inline Answer call(core::PlatformService& service, const std::string& op, const nlohmann::json& args) {
  Pending p = start(service, op, args);
  EXPECT_TRUE(p.wait()) << op << " was not answered in time";
  return *p.answer;
}

// A fresh folder under the system's temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumeq-services-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str(const std::string& name = "") const {
    return name.empty() ? path_.string() : (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace lumeq::services::test
