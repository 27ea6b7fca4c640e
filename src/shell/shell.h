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
#include "shell/app_context.h"
#include "shell/app_handle.h"
#include "bridge/call.h"
#include "shell/service.h"

typedef struct _GtkWindow GtkWindow;

namespace lumeq::shell {

// Returns the main window once it exists (nullptr before).
using MainWindowFn = std::function<GtkWindow*()>;
using ServiceFactory = std::function<std::unique_ptr<PlatformService>(const AppContext&, MainWindowFn)>;

using bridge::CommandCall;
using bridge::CommandHandler;
using SetupHook = std::function<void(std::shared_ptr<AppHandle>)>;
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

  Result<void> register_plugin(const std::string& name, ServiceFactory factory);
  void set_setup_hook(SetupHook hook) { setup_ = std::move(hook); }
  void set_command_handler(CommandHandler handler) { commands_ = std::move(handler); }
  // Runs once the window is gone and its loop has ended, before the process ends.
  void set_exit_hook(ExitHook hook) { exit_ = std::move(hook); }
  const std::string& bridge_key() const { return key_; }

 private:
  friend Result<AppPtr> build_app(ShellBuilder builder, AppContext context);
  std::string key_;
  std::vector<std::pair<std::string, ServiceFactory>> services_;
  SetupHook setup_ = [](std::shared_ptr<AppHandle>) {};
  CommandHandler commands_ = [](CommandCall&) { return false; };
  ExitHook exit_ = [] {};
};

// Builds the application: GTK initialised, services created. Error text on failure.
// One instance per user: when the program already runs, this start asks it to
// bring its window to the front and ends the process here, before any service,
// database or web view exists.
Result<AppPtr> build_app(ShellBuilder builder, AppContext context);

// Runs the window event loop; once the window is closed, runs the exit hook
// and ends the process with the loop's exit code.
[[noreturn]] void run_event_loop(AppPtr app);

}  // namespace lumeq::shell
