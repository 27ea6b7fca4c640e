// Runs test code in a child process in which no thread can be started: the
// child takes an unprivileged user (root is exempt from the limit) and a
// process limit of one, so that every clone fails as on a machine out of
// threads.
#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/service.h"

namespace lumeq::services::test {

// `prepare` runs before the limit, `body` under it; each answers "" when its
// checks held, else what went wrong. Answers "" when both held; otherwise the
// failure, or how the child ended (killed by std::terminate, say).
inline std::string without_new_threads(const std::function<std::string()>& prepare,
                                       const std::function<std::string()>& body) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  pid_t child = fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    close(out[0]);
    auto report = [&](const std::string& text) {
      if (!text.empty()) (void)!write(out[1], text.data(), text.size());
      _exit(0);  // no destructors: the parent's threads are not in this process
    };
    std::string prepared;
    try {
      prepared = prepare ? prepare() : "";
    } catch (const std::exception& e) {
      prepared = std::string("it threw: ") + e.what();
    }
    if (!prepared.empty()) report("before the limit: " + prepared);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      report(std::string("the user could not be changed: ") + std::strerror(errno));
    rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) report(std::string("no process limit: ") + std::strerror(errno));
    try {
      std::thread([] {}).join();
      report("a thread could still be started");
    } catch (const std::system_error&) {
    }
    // Nothing may leave the child but its report.
    try {
      report(body());
    } catch (const std::exception& e) {
      report(std::string("it threw: ") + e.what());
    } catch (...) {
      report("it threw");
    }
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return text + "the child was ended by " + strsignal(WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return text + "the child failed";
  return text;
}

// Makes the call twice, where no thread can be started; "" when each was
// rejected at once with `text`, else what it answered.
inline std::string rejected_twice_at_once(core::PlatformService& service, const std::string& op,
                                          const nlohmann::json& args, const std::string& text) {
  std::string seen;
  for (int i = 0; i < 2; ++i) {
    bool answered = false, ok = false;
    std::string payload;
    service.call(op, args, core::make_reply([&](bool answered_ok, std::string p) {
                   answered = true;
                   ok = answered_ok;
                   payload = std::move(p);
                 }));
    if (!answered)
      seen += op + " was not answered at once\n";
    else if (ok || payload != text)
      seen += op + " answered " + (ok ? "ok" : "an error") + ": " + payload + "\n";
  }
  return seen;
}

}  // namespace lumeq::services::test
