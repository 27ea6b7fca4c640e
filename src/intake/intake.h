// The local intake server through which the browser extension fetches its
// token (GET /token) and posts pages (POST /extract) to the window "main".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/result.h"
#include "core/app_handle.h"

namespace lumeq::intake {

struct IntakeState {
  std::shared_ptr<lumeq::core::AppHandle> app;
  std::string token;
};

inline constexpr std::uint16_t kIntakePort = 11420;

struct ListenAddress {
  std::string host = "127.0.0.1";    // IPv4 loopback only
  std::uint16_t port = kIntakePort;  // 0 picks a free port (tests)
};

// The server's runtime: event loops, one per thread. A connection is served
// from its first byte to its last by one loop, so its requests never wait for
// a hand-over between threads.
class EventLoops {
 public:
  explicit EventLoops(unsigned count);
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;
  // Stops the loops and waits for their threads.
  ~EventLoops();

  const std::vector<boost::asio::any_io_executor>& executors() const { return executors_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<boost::asio::any_io_executor> executors_;
};

// A bound, listening server (backlog 128) that has not begun to accept.
class IntakeServer {
 public:
  // The error is the operating system's text. On an executor, each connection
  // is served on a strand of it; on event loops, the first one accepts and the
  // connections are dealt to the loops in turn.
  static Result<IntakeServer, std::string> bind(const boost::asio::any_io_executor& executor, IntakeState state,
                                                const ListenAddress& at);
  static Result<IntakeServer, std::string> bind(const EventLoops& loops, IntakeState state, const ListenAddress& at);

  IntakeServer(IntakeServer&&) noexcept;
  IntakeServer& operator=(IntakeServer&&) noexcept;
  ~IntakeServer();

  std::uint16_t port() const;

  // Accepts connections in a detached task of the executor, each one served
  // by a task of its own, until the executor stops.
  void serve() &&;

 private:
  struct Impl;
  explicit IntakeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Binds and serves; a bind failure is one "[lumeq] failed to bind port N: "
// line on standard error and the server is not started.
void run_intake_server(IntakeState state, const boost::asio::any_io_executor& executor, const ListenAddress& at = {});
void run_intake_server(IntakeState state, const EventLoops& loops, const ListenAddress& at = {});

// The token kept under "extension_token", made and stored when missing.
std::string obtain_extension_token();

// The setup hook: obtains the token, starts the server on 127.0.0.1:11420 in
// the background on a runtime that lives for the process, and returns at once.
void setup_app(std::shared_ptr<lumeq::core::AppHandle> app);

}  // namespace lumeq::intake
