// A platform service offered to the page through the bridge. The page calls
// "<service>:<operation>" with a JSON object of arguments; the shell checks the
// capability grants for (service, operation) before it routes the call here.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "bridge/call.h"

namespace lumeq::shell {

// A service answers through the bridge's reply.
using bridge::CallReply;
using bridge::kPlainTextMark;
using bridge::make_reply;
using bridge::ReplyPtr;

class PlatformService {
 public:
  virtual ~PlatformService() = default;
  virtual std::string name() const = 0;
  // Script injected into the page at document start, or empty.
  virtual std::string page_script() const { return {}; }
  // Called on the main thread; must not block it. Answer through reply, from any thread.
  virtual void call(const std::string& operation, const nlohmann::json& args, ReplyPtr reply) = 0;
  // The same with arguments the caller no longer needs, so that a service may
  // move texts and lists out of them instead of copying.
  virtual void call_owned(const std::string& operation, nlohmann::json args, ReplyPtr reply) {
    call(operation, args, std::move(reply));
  }
};

}  // namespace lumeq::shell
