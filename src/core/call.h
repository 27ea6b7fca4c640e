// One bridge call's answer. Answered exactly once, from any thread; the shell
// hands the answer to the page on the main loop. A call dropped unanswered is
// rejected so that the page's promise never hangs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace lumeq::core {

// An answer that begins with this character is a text taken as it stands, not
// JSON text: a large file's contents are neither escaped here nor parsed again
// by the page. JSON text never begins with a control character.
inline constexpr char kPlainTextMark = '\x01';

class CallReply {
 public:
  // ok: payload is JSON text of the result, or kPlainTextMark and a text; !ok: payload is the rejection message.
  using Sink = std::function<void(bool ok, std::string payload)>;

  explicit CallReply(Sink sink) : sink_(std::move(sink)) {}
  CallReply(const CallReply&) = delete;
  CallReply& operator=(const CallReply&) = delete;
  ~CallReply() { reject("the call was dropped without an answer"); }

  void resolve(const nlohmann::json& value) {
    if (!answered_.exchange(true)) sink_(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  void resolve_raw_json(std::string json_text) {
    if (!answered_.exchange(true)) sink_(true, std::move(json_text));
  }
  // Valid UTF-8 without NUL characters, as the page's strings take it.
  void resolve_text(const std::string& text) {
    if (answered_.exchange(true)) return;
    std::string marked;
    marked.reserve(text.size() + 1);
    marked.push_back(kPlainTextMark);
    marked.append(text);
    sink_(true, std::move(marked));
  }
  void reject(std::string message) {
    if (!answered_.exchange(true)) sink_(false, std::move(message));
  }
  bool answered() const { return answered_.load(); }

 private:
  Sink sink_;
  std::atomic<bool> answered_{false};
};

using ReplyPtr = std::shared_ptr<CallReply>;

inline ReplyPtr make_reply(CallReply::Sink sink) { return std::make_shared<CallReply>(std::move(sink)); }

// A call that no platform service takes, handed to the command handler.
struct CommandCall {
  std::string name;
  nlohmann::json args;  // an object, or an array of bytes when `binary`
  bool binary = false;
  ReplyPtr reply;
};
// Answers whether it took the call; a call it did not take is rejected as unknown.
using CommandHandler = std::function<bool(CommandCall&)>;

}  // namespace lumeq::core
