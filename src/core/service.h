// A platform service offered to the page through the bridge. The page calls
// "<service>:<operation>" with a JSON object of arguments; the shell checks the
// capability grants for (service, operation) before it routes the call here.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_context.h"
#include "core/call.h"

typedef struct _GtkWindow GtkWindow;

namespace lumeq::core {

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
  // A new page starts in the window: the last page is gone, and what it began
  // and could not finish (an open transaction) is ended here.
  virtual void page_started() {}
};

// Returns the main window once it exists (nullptr before).
using MainWindowFn = std::function<GtkWindow*()>;
// Makes a service once the context is built; the shell registers it under its name.
using ServiceFactory = std::function<std::unique_ptr<PlatformService>(const AppContext&, MainWindowFn)>;

}  // namespace lumeq::core
