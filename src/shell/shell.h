// Our application shell: the GTK window with its WebKitGTK view, the scheme
// that serves the embedded front end with its policy header, the navigation
// policy, the web process's memory settings and its context menu. The page's
// calls and the host's events travel through the bridge (src/bridge/).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "core/app_context.h"
#include "core/app_handle.h"
#include "core/call.h"
#include "core/service.h"

namespace lumeq::shell {

using SetupHook = std::function<void(std::shared_ptr<core::AppHandle>)>;
using ExitHook = std::function<void()>;

// Names that platform services may not take: the shell's own.
bool is_reserved_service_name(const std::string& name);

class Application;
struct ApplicationDeleter {
  void operator()(Application* app) const;
};
using AppPtr = std::unique_ptr<Application, ApplicationDeleter>;

class ShellBuilder {
 public:
  ShellBuilder();  // a fresh bridge key

  Result<void> register_plugin(const std::string& name, core::ServiceFactory factory);
  void set_setup_hook(SetupHook hook) { setup_ = std::move(hook); }
  void set_command_handler(core::CommandHandler handler) { commands_ = std::move(handler); }
  // Runs once the window is gone and its loop has ended, before the process ends.
  void set_exit_hook(ExitHook hook) { exit_ = std::move(hook); }
  const std::string& bridge_key() const { return key_; }

 private:
  friend Result<AppPtr> build_app(ShellBuilder builder, core::AppContext context);
  std::string key_;
  std::vector<std::pair<std::string, core::ServiceFactory>> services_;
  SetupHook setup_ = [](std::shared_ptr<core::AppHandle>) {};
  core::CommandHandler commands_ = [](core::CommandCall&) { return false; };
  ExitHook exit_ = [] {};
};

// Builds the application: GTK initialised, services created. Error text on failure.
// One instance per user: when the program already runs, this start asks it to
// bring its window to the front and ends the process here, before any service,
// database or web view exists.
Result<AppPtr> build_app(ShellBuilder builder, core::AppContext context);

// Runs the window event loop; once the window is closed, runs the exit hook
// and ends the process with the loop's exit code.
[[noreturn]] void run_event_loop(AppPtr app);

}  // namespace lumeq::shell
