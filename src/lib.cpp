#include "lib.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "commands/dispatch.h"
#include "intake/intake.h"
#include "services/services.h"
#include "services/worker.h"
#include "shell/shell.h"

namespace lumeq {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void startup_failure(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// The slot that the context thread fills: nothing, then a context or the
// message of the exception that aborted building it.
struct ContextJob {
  const ContextBuilder* build;
  std::variant<std::monostate, core::AppContext, std::string> result;
};

void* context_thread(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  pthread_setname_np(pthread_self(), "app-context");
  try {
    job->result = (*job->build)();
  } catch (const std::exception& e) {
    job->result = std::string(e.what());
  } catch (...) {
    job->result = std::string("an unknown exception");
  }
  return nullptr;
}

core::AppContext build_context_on_thread(const ContextBuilder& build) {
  ContextJob job{&build, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) startup_failure(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  if (int j = pthread_join(thread, nullptr); j != 0)
    startup_failure(std::string("threads should not terminate unexpectedly: ") + std::strerror(j));
  if (auto* panic = std::get_if<std::string>(&job.result)) {
    std::fprintf(stderr, "thread 'app-context' panicked:\n%s\n", panic->c_str());
    startup_failure("The generated application context panicked during its creation");
  }
  if (!std::holds_alternative<core::AppContext>(job.result))
    startup_failure("threads should not terminate unexpectedly");
  return std::move(std::get<core::AppContext>(job.result));
}

// Desktops often start programs with a soft limit of 1,024 open files; the
// intake server's connections and the web view share them, so take what the
// hard limit allows.
void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The own commands run on a thread of their own, one after another in the order
// they were called: a credential-store round trip (three of them as the page
// starts) or a long export never holds up the window's event loop, which serves
// the page its code and answers its other calls meanwhile. They are the
// person's saves and exports: once the window is closed, the process ends only
// after the running one and those still queued have finished.
services::Worker*& own_command_thread() {
  static auto* worker = new services::Worker("own-commands");
  return worker;
}

// Called on the main thread after the window's loop has ended, so no call is
// posted any more. The answers of the commands that finish now are dropped:
// they are queued for a loop that no longer runs and no page waits for them.
void finish_own_commands() {
  delete std::exchange(own_command_thread(), nullptr);  // runs what is queued, then joins
}

bool own_command_handler(core::CommandCall& call) {
  if (!commands::is_own_command(call.name)) return false;
  own_command_thread()->post([call = std::move(call)]() mutable {
    commands::CallArgs args{call.binary ? nlohmann::json::object() : std::move(call.args), call.binary};
    auto answer = commands::dispatch_command(call.name, args);
    if (answer->ok)
      call.reply->resolve(answer->value);
    else
      call.reply->reject(answer->value.get<std::string>());
  });
  return true;
}

}  // namespace

void run_app(const ContextBuilder& build_context) {
  // The main thread keeps the process's own name: naming it would rename the
  // program for ps, pgrep and task managers.
  raise_open_file_limit();
  shell::ShellBuilder builder;

  // The page's platform services, in their registration order; the dialogs
  // grant the paths that the file service may then touch.
  auto grants = std::make_shared<services::PathGrants>();
  const std::pair<const char*, core::ServiceFactory> platform_services[] = {
      {"sql", services::sql_factory()},
      {"opener", services::opener_factory()},
      {"dialog", services::dialog_factory(grants)},
      {"fs", services::fs_factory(grants)},
      {"updater", services::updater_factory()},
      {"http", services::http_factory()},
  };
  for (const auto& [name, factory] : platform_services)
    if (auto registered = builder.register_plugin(name, factory); !registered) startup_failure(registered.error());
  builder.set_setup_hook([](std::shared_ptr<core::AppHandle> app) { intake::setup_app(std::move(app)); });
  builder.set_command_handler(own_command_handler);
  builder.set_exit_hook(finish_own_commands);

  core::AppContext context = build_context_on_thread(build_context);

  auto app = shell::build_app(std::move(builder), std::move(context));
  if (!app) startup_failure("error while running the application: " + app.error());
  shell::run_event_loop(std::move(app.value()));
}

}  // namespace lumeq
