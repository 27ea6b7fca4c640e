// A small HTTP/1.1 server on a loopback port for the HTTP client's tests: one
// thread per connection, each answering one request through the handler.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumeq::services::test {

struct HttpRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int socket = -1;  // the connection, for a handler that watches for the client closing it
};

// Waits until the client has closed the connection (true), or until `limit` has passed or the server stops.
inline bool client_closed(int socket, const std::atomic<bool>& stopping, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  char byte;
  while (!stopping && std::chrono::steady_clock::now() < until) {
    pollfd p{socket, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 20) > 0 && ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) || recv(socket, &byte, 1, MSG_PEEK) == 0))
      return true;
  }
  return false;
}

class HttpServer {
 public:
  // The handler writes the whole answer through send(); `stopping` turns true at shutdown.
  using Handler = std::function<void(const HttpRequest&, const std::function<bool(const std::string&)>& send,
                                     const std::atomic<bool>& stopping)>;

  // `address`: another of this machine's addresses (127.0.0.0/8) where a test needs one.
  explicit HttpServer(Handler handler, std::string address = "127.0.0.1")
      : handler_(std::move(handler)), address_(std::move(address)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HttpServer() {
    stopping_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    close(fd_);
  }

  int port() const { return port_; }
  std::string origin() const { return "http://" + address_ + ":" + std::to_string(port_); }
  int connections() const { return accepted_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      connections_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string data;
    char buf[8192];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return (void)close(c);
      data.append(buf, static_cast<std::size_t>(n));
    }
    HttpRequest req;
    std::string head = data.substr(0, head_end);
    auto line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    req.path = first.substr(req.method.size() + 1, first.rfind(' ') - req.method.size() - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      auto colon = h.find(':');
      if (colon != std::string::npos) {
        std::string k = h.substr(0, colon);
        for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string v = h.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers[k] = v;
      }
      pos = e + 2;
    }
    req.body = data.substr(head_end + 4);
    req.socket = c;
    std::size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    while (req.body.size() < want) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    auto send_text = [c](const std::string& s) {
      std::size_t done = 0;
      while (done < s.size()) {
        ssize_t n = ::send(c, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
      }
      return true;
    };
    handler_(req, send_text, stopping_);
    close(c);
  }

  Handler handler_;
  std::string address_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // accept thread only, joined at the end
};

// Sets environment variables for a test's lifetime.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_)
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A proxy named in the environment's proxy variables (and no exceptions to
// them) for the object's lifetime: it answers "via proxy" to whatever it is
// asked and keeps the addresses it was asked for.
class EnvironmentProxy {
 public:
  EnvironmentProxy()
      : server_([this](const HttpRequest& req, const std::function<bool(const std::string&)>& send,
                       const std::atomic<bool>&) {
          {
            std::lock_guard lock(mutex_);
            paths_.push_back(req.path);
          }
          send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy");
        }),
        origin_(server_.origin()),
        env_{{"http_proxy", origin_.c_str()},
             {"HTTP_PROXY", origin_.c_str()},
             {"https_proxy", origin_.c_str()},
             {"HTTPS_PROXY", origin_.c_str()},
             {"ALL_PROXY", origin_.c_str()},
             {"all_proxy", origin_.c_str()},
             {"no_proxy", nullptr},
             {"NO_PROXY", nullptr}} {}

  // The addresses asked for through the proxy, in order.
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  HttpServer server_;
  std::string origin_;
  ScopedEnv env_;
};

}  // namespace lumeq::services::test
