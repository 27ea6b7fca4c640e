// Intake server measurements (see run.sh):
//   bench_intake serve PORT [TOKEN]   the server alone, until killed (for wrk)
//   bench_intake idle         latency of GET /token without and with 1,000 idle connections
//   bench_intake flood        a 2 MiB page posted while 100 malformed requests arrive
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "intake/intake.h"
#include "loopback_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using intake_test::connect_to;
using intake_test::read_to_end;
constexpr const char* kToken = "0d6f3a9e-2b7c-4e1d-8a5f-9c3b2e1d0f4a";

// App handle that ignores focus requests and records the length of the "html" string of each
// emitted payload; the mutex serializes appends from concurrent emits.
class CountingApp : public lumeq::core::AppHandle {
 public:
  void show_and_focus(const std::string&) override {}
  void emit(const std::string&, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(m_);
    html_sizes.push_back(payload["html"].get_ref<const std::string&>().size());
  }
  std::vector<std::size_t> html_sizes;

 private:
  std::mutex m_;
};

// On event loops as the program runs it.
std::uint16_t start(const lumeq::intake::EventLoops& loops, std::shared_ptr<CountingApp> app, std::uint16_t port,
                    std::string token = kToken) {
  // Port 0 lets the system pick a free port; a bind failure ends the process with status 1. The
  // port is read before serve() consumes the server through the move.
  auto server = lumeq::intake::IntakeServer::bind(loops, {app, std::move(token)}, {"127.0.0.1", port});
  if (!server) {
    std::fprintf(stderr, "bind: %s\n", server.error().c_str());
    std::exit(1);
  }
  const auto p = server->port();
  std::move(*server).serve();
  return p;
}

// libcurl write callback: returning size × count tells libcurl every byte was taken, so response
// bodies are dropped without a transfer error.
std::size_t discard(char*, std::size_t s, std::size_t n, void*) { return s * n; }

// Median and 99th percentile of `samples` requests on one keep-alive connection.
std::pair<double, double> token_latency(std::uint16_t port, int samples) {
  CURL* c = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/token";
  curl_slist* h = curl_slist_append(nullptr, "Origin: chrome-extension://bench");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
  std::vector<double> us;
  // The 20 extra requests are discarded as warm-up; with 2,000 samples the median is index 1,000
  // and p99 index 1,980 of the sorted list. Reusing one easy handle keeps one connection alive
  // across requests.
  for (int i = 0; i < samples + 20; ++i) {
    const auto t0 = Clock::now();
    curl_easy_perform(c);
    const double d = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (i >= 20) us.push_back(d);  // the first ones warm up
  }
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

int idle() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Raises the soft descriptor limit to at least min(hard limit, 8192): client and server share
  // this process, so 1,000 held connections need about 2,000 descriptors.
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 8192));
  setrlimit(RLIMIT_NOFILE, &lim);
  lumeq::intake::EventLoops loops{8};
  auto app = std::make_shared<CountingApp>();
  const auto port = start(loops, app, 0);
  const auto [m0, p0] = token_latency(port, 2000);
  std::vector<int> held;
  // Connections with i % 3 == 0 send nothing; the others send a cut-off request line or an HTTP/2
  // preface line without the rest.
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_to(port);
    if (fd < 0) {
      std::fprintf(stderr, "connection %d failed\n", i);
      return 1;
    }
    // a third of them stop in the middle of a request
    if (i % 3 == 1) ::send(fd, "GET /tok", 8, MSG_NOSIGNAL);
    if (i % 3 == 2) ::send(fd, "PRI * HTTP/2.0\r\n", 16, MSG_NOSIGNAL);
    held.push_back(fd);
  }
  // Gives the server time to accept and read the held connections before the second measurement.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto [m1, p1] = token_latency(port, 2000);
  std::printf("GET /token latency, 0 idle connections:     median %.0f us, p99 %.0f us\n", m0, p0);
  std::printf("GET /token latency, 1000 idle connections:  median %.0f us, p99 %.0f us\n", m1, p1);
  for (int fd : held) ::close(fd);
  return 0;
}

int flood() {
  lumeq::intake::EventLoops loops{8};
  auto app = std::make_shared<CountingApp>();
  const auto port = start(loops, app, 0);
  const std::string head = R"({"html":")", tail = R"(","source_url":"https://e.example/big"})";
  // The whole body is exactly 2 MiB; the html field gets what remains after head and tail, the
  // same length page_arrived checks for.
  const std::string page = head + std::string(2 * 1024 * 1024 - head.size() - tail.size(), 'x') + tail;
  // Seven kinds of bad input: a junk request line, invalid JSON, a wrong content type, a body
  // shorter than its Content-Length, an invalid chunk size, a wrong bearer token and an HTTP/2
  // preface followed by other bytes.
  const std::string malformed[] = {
      "GARBAGE\r\n\r\n",
      "POST /extract HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n{\"html\":5",
      "POST /extract HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
      "POST /extract HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 99999999\r\n\r\n{",
      "POST /extract HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST /extract HTTP/1.1\r\nContent-Type: application/json\r\nAuthorization: Bearer x\r\n"
      "Content-Length: 12\r\n\r\n{\"html\":\"x\"}",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x04\x09\x00\x00\x00\x00\x01junk",
  };
  std::atomic<int> answered{0}, refused_connect{0};
  bool big_ok = false;
  long big_status = 0;
  const auto t0 = Clock::now();
  std::thread big([&] {
    CURL* c = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/extract";
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    h = curl_slist_append(h, (std::string("Authorization: Bearer ") + kToken).c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, page.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(page.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
    big_ok = curl_easy_perform(c) == CURLE_OK;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &big_status);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
  });
  std::vector<std::thread> bad;
  for (int i = 0; i < 100; ++i) {
    // Thread i sends kind i % 7, so each kind goes out 14 or 15 times; SHUT_WR ends the request so
    // the server sees end of input, and read_to_end collects the answer until the server closes.
    bad.emplace_back([&, i] {
      const int fd = connect_to(port);
      if (fd < 0) {
        // A thread that cannot connect counts here and not in answered, so a single refused
        // connection fails the run.
        ++refused_connect;
        return;
      }
      const std::string& m = malformed[i % std::size(malformed)];
      ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      const std::string answer = read_to_end(fd);
      // HTTP/2 garbage ends in a GOAWAY frame, HTTP/1.1 in a status line
      if (answer.starts_with("HTTP/1.1 4") || (i % std::size(malformed) == 6 && !answer.empty())) ++answered;
      ::close(fd);
    });
  }
  for (auto& t : bad) t.join();
  big.join();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("2 MiB POST /extract amid 100 malformed requests: status %ld (%s), %.0f ms in all\n", big_status,
              big_ok ? "complete" : "failed", ms);
  std::printf("malformed requests answered or closed by protocol: %d of 100 (%d could not connect)\n", answered.load(),
              refused_connect.load());
  const bool page_arrived =
      app->html_sizes.size() == 1 && app->html_sizes[0] == 2 * 1024 * 1024 - head.size() - tail.size();
  std::printf("events: %zu, the page arrived whole: %s\n", app->html_sizes.size(), page_arrived ? "yes" : "NO");
  // Passes only when the big POST completed with status 200, exactly one event carried the whole
  // page and all 100 malformed requests got an answer.
  return big_ok && big_status == 200 && page_arrived && answered == 100 ? 0 : 1;
}

int serve(std::uint16_t port, std::string token) {
  // hardware_concurrency() may return 0, so the loop count is clamped to 2 through 8.
  lumeq::intake::EventLoops loops{std::max(2u, std::min(8u, std::thread::hardware_concurrency()))};
  start(loops, std::make_shared<CountingApp>(), port, std::move(token));
  // Never returns; the process runs until killed.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  // libcurl's global setup runs once, before any thread or easy handle is made.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc > 2) {
    // std::stoi throws on a non-numeric PORT; without TOKEN the built-in kToken is used.
    return serve(static_cast<std::uint16_t>(std::stoi(argv[2])), argc > 3 ? argv[3] : kToken);
  }
  if (mode == "idle") return idle();
  if (mode == "flood") return flood();
  std::fprintf(stderr, "usage: bench_intake serve PORT [TOKEN] | idle | flood\n");
  return 2;
}
