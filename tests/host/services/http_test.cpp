/*
 * Exercises HttpService through its call interface against a local test server whose handler,
 * answer, serves a fixed set of paths: an echo, a 3 MiB body, slow, late-ending, stalled and
 * endless bodies, a redirect and a 500. HttpTest builds a service whose URL policy admits only
 * that server's origin and whose buffer holds 64 KiB. Tests follow the order the service needs.
 * "fetch" returns a request id, and "fetch_send" returns the status, URL and headers. Repeated
 * "fetch_read_body" calls return base64 chunks until one reports done, after which the id is
 * forgotten. Subclasses add a total time limit and a body size limit, and free-standing tests
 * cover proxy routing, URL normalisation, the thread the URL is checked on and the bounded worker
 * pool.
 */
#include <glib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http_server.h"
#include "services/http.h"
#include "support.h"
#include "thread_limit.h"

namespace lumeq::services {
namespace {

using nlohmann::json;
using test::call;

// Turns the base64 "data" field of a read answer back into raw bytes; the length comes from n
// rather than from a terminator, so zero bytes inside the body survive.
std::string decode(const std::string& b64) {
  gsize n = 0;
  guchar* bytes = g_base64_decode(b64.c_str(), &n);
  std::string out(reinterpret_cast<char*>(bytes), n);
  g_free(bytes);
  return out;
}

// Connections that a handler saw the client close while it was still answering.
std::atomic<int> closed_by_client{0};

// The test server calls this for every connection; it treats a false result from send as the
// client having gone, and stopping is set at server shutdown so the waiting paths do not sleep out
// their full time during teardown.
void answer(const test::HttpRequest& req, const std::function<bool(const std::string&)>& send,
            const std::atomic<bool>& stopping) {
  // Builds a complete answer with an exact Content-Length and Connection: close, so the client
  // sees the body end without waiting for the socket to close.
  auto reply = [&](const std::string& status, const std::string& headers, const std::string& body) {
    send("HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         headers + "\r\n" + body);
  };
  // Echoes what arrived as JSON, so tests can check the method, body and header values the service
  // actually put on the wire; header keys are looked up in lower case and an absent header becomes
  // "".
  if (req.path == "/api/echo") {
    json seen = {{"method", req.method},
                 {"path", req.path},
                 {"body", req.body},
                 {"contentType", req.headers.count("content-type") ? req.headers.at("content-type") : ""},
                 {"custom", req.headers.count("x-custom") ? req.headers.at("x-custom") : ""}};
    reply("201 Created", "X-Test: yes\r\nContent-Type: application/json\r\n", seen.dump());
  } else if (req.path == "/api/big") {
    std::string body;
    // Appends decimal counters, one per line, until the body reaches 3 MiB; the known start
    // "0\n1\n2\n" lets tests check order, and the size exceeds both the 64 KiB buffer and the 1
    // MiB body limit.
    for (int i = 0; body.size() < 3 * 1024 * 1024; ++i) body += std::to_string(i) + "\n";
    reply("200 OK", "", body);
  } else if (req.path == "/api/slow") {
    // Announces 100 bytes but sends only the 5 of "first", then holds the connection for up to 200
    // × 25 ms = 5 s, so a read past "first" blocks until it is cancelled or the server stops.
    send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    for (int i = 0; i < 200 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  } else if (req.path == "/api/late-end") {
    // No length: the body ends when the connection closes, after a pause.
    send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nfirst");
    // The handler returns after the pause, and the server closing the connection is what ends this
    // body.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  } else if (req.path == "/api/stall") {
    // Headers and the start of the body, then nothing, as a stuck server does.
    send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    // Waits up to 20 s for the client to close the socket; the count lets the time-limit test
    // confirm that the service dropped the connection rather than leaving it open.
    if (test::client_closed(req.socket, stopping, std::chrono::seconds(20))) ++closed_by_client;
  } else if (req.path == "/api/endless") {
    // No length, no end: only the client's close stops it.
    if (!send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
    // Up to 100000 blocks of 64 KiB, far beyond any limit in these tests, so in practice only the
    // client's close or server shutdown ends the transfer.
    const std::string chunk(64 * 1024, ' ');
    for (int i = 0; i < 100000 && !stopping; ++i)
      if (!send(chunk)) {
        // A failed write is taken as the client's close; counting it lets the limit tests check
        // that a refused or timed-out transfer also closes its connection.
        ++closed_by_client;
        return;
      }
  } else if (req.path == "/api/redirect") {
    // The Location names a different loopback host and a port nothing serves, so the test can only
    // pass by getting the 302 itself.
    reply("302 Found", "Location: http://127.0.0.2:1/elsewhere\r\n", "");
  } else {
    // Every other path, including "/", gets a 500 with the body "broken".
    reply("500 Internal Server Error", "", "broken");
  }
}

// Fixture with one fresh test server and one service scoped to that server's origin per test.
class HttpTest : public ::testing::Test {
 protected:
  HttpTest() : HttpTest(HttpOptions{}) {}
  // The global counter is reset here because every test shares it; server is a member initialised
  // before the body runs, so its origin is known when the policy is built.
  explicit HttpTest(HttpOptions options) : server(answer) {
    closed_by_client = 0;
    // The trailing "/" keeps the prefix match from accepting a URL whose port is followed by more
    // host text or by "@" and another host, as the refusal test tries.
    std::string scope = server.origin() + "/";
    options.policy = {
        [scope](std::string_view url) { return url.substr(0, scope.size()) == scope; },
        [](std::string_view url) { return "url not allowed on the configured scope: " + std::string(url); }};
    // A small buffer forces a 3 MiB body through many reads and makes an endless body stall
    // between reads.
    options.buffer_limit = 64 * 1024;
    service = std::make_unique<HttpService>(options);
  }

  // A refused fetch is recorded as a test failure and yields id 0, which callers assert against
  // where it matters.
  std::uint32_t fetch(json args) {
    auto a = call(*service, "fetch", args);
    EXPECT_TRUE(a.ok) << a.payload;
    return a.ok ? a.value().get<std::uint32_t>() : 0;
  }
  // Shorthand for the operations whose only argument is "rid".
  test::Answer op(const std::string& name, std::uint32_t rid) { return call(*service, name, {{"rid", rid}}); }
  // Reads the body to its end; counts the chunks.
  std::string read_all(std::uint32_t rid, int* chunks = nullptr) {
    // The cap of 100000 reads keeps a service that never reports done from hanging the test; a
    // failed read is recorded and ends the loop.
    std::string body;
    for (int i = 0; i < 100000; ++i) {
      auto a = op("fetch_read_body", rid);
      EXPECT_TRUE(a.ok) << a.payload;
      if (!a.ok) break;
      auto v = a.value();
      // A done answer carries no data to append.
      if (v["done"].get<bool>()) break;
      body += decode(v["data"].get<std::string>());
      if (chunks) ++*chunks;
    }
    return body;
  }

  // Members are destroyed in reverse order, so service goes before server and its transfers end
  // while the server still answers.
  test::HttpServer server;
  std::unique_ptr<HttpService> service;
};

// Each URL would reach the test server or a local resource if fetched, yet each fails the prefix
// check: another loopback address, localhost, userinfo before another host, extra host text after
// the port, a foreign scheme or no URL at all; the refusal text must be the policy's own.
TEST_F(HttpTest, URLsOutsideTheScopeAreRefusedBeforeAnyConnection) {
  const std::string port = std::to_string(server.port());
  for (const std::string& url :
       {"http://127.0.0.2:" + port + "/api/echo", "http://localhost:" + port + "/api/echo",
        server.origin() + "@127.0.0.2:" + port + "/api/echo", "http://127.0.0.1:" + port + ".evil.test/api/echo",
        "HTTP://127.0.0.2:" + port + "/api/echo", std::string("file:///etc/passwd"),
        "ftp://127.0.0.1:" + port + "/api/echo", std::string("not a url")}) {
    auto a = call(*service, "fetch", {{"url", url}});
    EXPECT_FALSE(a.ok) << url;
    EXPECT_EQ(a.payload, "url not allowed on the configured scope: " + url);
  }
  // Zero connections shows the refusals happened before any socket was opened.
  EXPECT_EQ(server.connections(), 0);
}

// Upper-case and mixed-case schemes and a "/x/../" segment are admitted because the scope check
// sees the normalised URL; the bare origin gains a "/" path, and fetch_send reports the normalised
// URL in each case.
TEST_F(HttpTest, EverySpellingOfAnAllowedURLIsServedAsItsNormalForm) {
  const std::string port = std::to_string(server.port());
  const std::pair<std::string, std::string> spellings[] = {
      {"HTTP://127.0.0.1:" + port + "/api/echo", "/api/echo"},
      {"Http://127.0.0.1:" + port + "/api/x/../echo", "/api/echo"},
      {server.origin(), "/"},
  };
  for (const auto& [url, path] : spellings) {
    auto rid = fetch({{"url", url}});
    ASSERT_NE(rid, 0u) << url;
    auto sent = op("fetch_send", rid);
    ASSERT_TRUE(sent.ok) << url << ": " << sent.payload;
    EXPECT_EQ(sent.value()["url"], server.origin() + path) << url;
    // Reading to the end releases the request before the next spelling is tried.
    read_all(rid);
  }
}

// The lower-case "post" must reach the server as POST, and the non-ASCII header value and the JSON
// body must arrive unchanged, as the echo shows.
TEST_F(HttpTest, SendsMethodHeadersAndBodyAndAnswersTheResponse) {
  auto rid = fetch({{"method", "post"},
                    {"url", server.origin() + "/api/echo"},
                    {"headers", {{"Content-Type", "application/json"}, {"X-Custom", "ü value"}}},
                    {"data", R"({"product":"lumeq"})"}});
  auto sent = op("fetch_send", rid);
  ASSERT_TRUE(sent.ok) << sent.payload;
  auto r = sent.value();
  EXPECT_EQ(r["status"], 201);
  EXPECT_EQ(r["statusText"], "Created");
  EXPECT_EQ(r["url"], server.origin() + "/api/echo");
  // Headers come back as an array of [name, value] pairs in the server's spelling.
  EXPECT_NE(std::find(r["headers"].begin(), r["headers"].end(), json::array({"X-Test", "yes"})), r["headers"].end());
  auto body = json::parse(read_all(r["rid"].get<std::uint32_t>()));
  EXPECT_EQ(body, json::parse(R"({"method":"POST","path":"/api/echo","body":"{\"product\":\"lumeq\"}",
                                   "contentType":"application/json","custom":"ü value"})"));
  // Once the body has ended the request is gone.
  EXPECT_EQ(op("fetch_read_body", rid).payload, "no request with id " + std::to_string(rid) + " is open");
}

// With a 64 KiB buffer a 3 MiB body cannot arrive in a few reads; at full buffer size it takes
// about 3 MiB / 64 KiB = 48.
TEST_F(HttpTest, ALargeBodyStreamsInChunksAndArrivesWhole) {
  auto rid = fetch({{"url", server.origin() + "/api/big"}});
  ASSERT_EQ(op("fetch_send", rid).value()["status"], 200);
  int chunks = 0;
  std::string body = read_all(rid, &chunks);
  EXPECT_GE(body.size(), 3u * 1024 * 1024);
  EXPECT_EQ(body.substr(0, 6), "0\n1\n2\n");
  EXPECT_GT(chunks, 10);  // the 64 KiB buffer holds the transfer back between reads
}

// The slow path leaves its body unfinished, so the second read blocks; cancelling through another
// call must answer that read within 2 s, and the request cannot be sent afterwards.
TEST_F(HttpTest, CancellingEndsAWaitingRead) {
  auto rid = fetch({{"url", server.origin() + "/api/slow"}});
  ASSERT_EQ(op("fetch_send", rid).value()["status"], 200);
  auto first = op("fetch_read_body", rid);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(decode(first.value()["data"]), "first");
  // Starts the read without waiting for its answer; wait reports whether an answer came within the
  // given time.
  auto waiting = test::start(*service, "fetch_read_body", {{"rid", rid}});
  // No answer after 100 ms confirms the read is really blocked before the cancel.
  EXPECT_FALSE(waiting.wait(std::chrono::milliseconds(100)));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(op("fetch_cancel_body", rid).ok);
  ASSERT_TRUE(waiting.wait(std::chrono::seconds(2)));
  EXPECT_FALSE(waiting.answer->ok);
  EXPECT_EQ(waiting.answer->payload, "the request was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_FALSE(op("fetch_send", rid).ok);
}

// late-end finishes only when the server closes after 300 ms, so the second read is waiting when
// the end comes; it must still answer done and the id must then be forgotten.
TEST_F(HttpTest, ARequestIsForgottenOnceItsEndReachedAWaitingRead) {
  auto rid = fetch({{"url", server.origin() + "/api/late-end"}});
  ASSERT_EQ(op("fetch_send", rid).value()["status"], 200);
  EXPECT_EQ(decode(op("fetch_read_body", rid).value()["data"]), "first");
  // This read waits; the transfer ends while it does.
  auto last = test::start(*service, "fetch_read_body", {{"rid", rid}});
  ASSERT_TRUE(last.wait());
  ASSERT_TRUE(last.answer->ok) << last.answer->payload;
  EXPECT_TRUE(last.answer->value()["done"].get<bool>());
  EXPECT_EQ(op("fetch_read_body", rid).payload, "no request with id " + std::to_string(rid) + " is open");
}

TEST_F(HttpTest, FailuresAndRefusedRequestsAnswerClearly) {
  // A redirect is handed to the page, never followed.
  auto redirect = fetch({{"url", server.origin() + "/api/redirect"}});
  // The 302 reaches the caller as it is; reading its empty body to the end releases the request.
  auto r = op("fetch_send", redirect).value();
  EXPECT_EQ(r["status"], 302);
  read_all(redirect);
  auto broken = fetch({{"url", server.origin() + "/api/anything"}});
  EXPECT_EQ(op("fetch_send", broken).value()["status"], 500);
  EXPECT_EQ(read_all(broken), "broken");

  // Each case must be refused by fetch with a message containing its text: CR LF in a header
  // value, a space in a header name, a space in the method, a JSON object as data, and no url.
  struct Case {
    json args;
    const char* error;
  } cases[] = {
      {{{"url", server.origin() + "/api/echo"}, {"headers", {{"X-Bad", "a\r\nInjected: 1"}}}}, "holds a line break"},
      {{{"url", server.origin() + "/api/echo"}, {"headers", {{"Bad Name", "v"}}}}, "invalid header name"},
      {{{"url", server.origin() + "/api/echo"}, {"method", "GET /x"}}, "invalid HTTP method"},
      {{{"url", server.origin() + "/api/echo"}, {"data", {{"k", 1}}}}, "must be a text or a list of bytes"},
      {{{"method", "GET"}}, "missing argument \"url\""},
  };
  int before = server.connections();
  for (const auto& c : cases) {
    auto a = call(*service, "fetch", c.args);
    EXPECT_FALSE(a.ok) << c.args.dump();
    EXPECT_NE(a.payload.find(c.error), std::string::npos) << a.payload;
  }
  // An unchanged connection count shows none of the refusals opened a connection.
  EXPECT_EQ(server.connections(), before);
  EXPECT_NE(op("fetch_send", 999).payload.find("no request with id 999"), std::string::npos);
  // A string where an id belongs is refused by its type before any lookup.
  EXPECT_NE(call(*service, "fetch_send", {{"rid", "x"}}).payload.find("must be a request id"), std::string::npos);
}

// Binding port 0 lets the kernel pick a free loopback port; closing the socket at once leaves that
// port with no listener, so the connection attempt is refused.
TEST_F(HttpTest, ANetworkFailureRejectsTheSend) {
  // An in-scope port with nobody listening: bind one, then close it.
  HttpOptions options;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  // Admits every URL, since this service targets a port outside the fixture's scope.
  options.policy = {[](std::string_view) { return true; }, [](std::string_view) { return std::string("no"); }};
  HttpService local(options);
  auto rid = call(local, "fetch", {{"url", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"}});
  ASSERT_TRUE(rid.ok);
  auto sent = call(local, "fetch_send", {{"rid", rid.value()}});
  EXPECT_FALSE(sent.ok);
  // rfind with position 0 returns 0 only when the payload starts with "request failed: ".
  EXPECT_EQ(sent.payload.rfind("request failed: ", 0), 0u) << sent.payload;
  // The page asks nothing more after a failed send; the request is not kept.
  EXPECT_EQ(call(local, "fetch_read_body", {{"rid", rid.value()}}).payload,
            "no request with id " + rid.payload + " is open");
}

// Polls until `done` holds, at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Checks every 10 ms; after the deadline one last check is made, so a condition that became true
  // during the final sleep still counts.
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class HttpLimitsTest : public HttpTest {
 protected:
  // A 700 ms limit on the whole exchange and a 1 MiB limit on the body, on top of the base
  // fixture's scope and buffer.
  static HttpOptions limits() {
    HttpOptions options;
    options.total_timeout_ms = 700;
    options.body_limit = 1 << 20;
    return options;
  }
  HttpLimitsTest() : HttpTest(limits()) {}
  // Lets a subclass pass its own limits instead of these.
  explicit HttpLimitsTest(HttpOptions options) : HttpTest(std::move(options)) {}

  // Reads until the body ends or fails; the failure's text, or "" at a proper end.
  std::string read_to_failure(std::uint32_t rid, std::size_t* received = nullptr) {
    // Unlike read_all, a failed read is the expected outcome here and its text is the result; "no
    // end" only comes back if 100000 reads never finish.
    for (int i = 0; i < 100000; ++i) {
      auto a = op("fetch_read_body", rid);
      if (!a.ok) return a.payload;
      if (a.value()["done"].get<bool>()) return "";
      if (received) *received += decode(a.value()["data"].get<std::string>()).size();
    }
    return "no end";
  }
};

// The stalled body gets nothing after "first", so only the total limit can end it; the clock
// starts before fetch, so the failure must come at least 700 ms and under 5 s later, and the
// server must see the socket closed.
TEST_F(HttpLimitsTest, TheTimeLimitCoversTheWholeExchangeAndClosesTheConnection) {
  auto started = std::chrono::steady_clock::now();
  auto rid = fetch({{"url", server.origin() + "/api/stall"}});
  ASSERT_EQ(op("fetch_send", rid).value()["status"], 200);
  EXPECT_EQ(decode(op("fetch_read_body", rid).value()["data"]), "first");
  auto failure = read_to_failure(rid);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(failure.rfind("request failed: ", 0), 0u) << failure;
  EXPECT_NE(failure.find("timed out"), std::string::npos) << failure;
  EXPECT_GE(took, std::chrono::milliseconds(700));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(eventually([] { return closed_by_client == 1; }));
}

// The endless body fills the buffer, then the transfer waits while nothing is read for 1.5 s, over
// twice the limit; the limit must fire during that wait, and the next read reports it with the
// limit in the text.
TEST_F(HttpLimitsTest, TheTimeLimitHoldsWhileThePageIsNotReading) {
  // More than the buffer holds: the transfer waits for the page, which does not read.
  auto rid = fetch({{"url", server.origin() + "/api/endless"}});
  ASSERT_EQ(op("fetch_send", rid).value()["status"], 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(read_to_failure(rid), "request failed: the exchange took longer than 700 ms");
  EXPECT_TRUE(eventually([] { return closed_by_client == 1; }));
}

TEST_F(HttpLimitsTest, AnAnswerBeyondTheSizeLimitIsRefusedAndItsConnectionClosed) {
  const std::string refusal = "request failed: the answer is larger than 1 MiB and was refused";
  // Announced by its length (3 MiB): refused before any of it is handed over.
  auto announced = fetch({{"url", server.origin() + "/api/big"}});
  ASSERT_EQ(op("fetch_send", announced).value()["status"], 200);
  std::size_t received = 0;
  EXPECT_EQ(read_to_failure(announced, &received), refusal);
  EXPECT_EQ(received, 0u);
  // Without a length: reading stops at the limit.
  auto endless = fetch({{"url", server.origin() + "/api/endless"}});
  // With no length the size is only known while reading, so at most 1 MiB may be delivered before
  // the refusal, and the server must see the close.
  ASSERT_EQ(op("fetch_send", endless).value()["status"], 200);
  received = 0;
  EXPECT_EQ(read_to_failure(endless, &received), refusal);
  EXPECT_LE(received, std::size_t{1} << 20);
  EXPECT_TRUE(eventually([] { return closed_by_client == 1; }));
  // An answer within the limit arrives whole.
  auto echo = fetch({{"url", server.origin() + "/api/echo"}});
  ASSERT_EQ(op("fetch_send", echo).value()["status"], 201);
  // "" means the echo body ended normally under the same limits.
  EXPECT_EQ(read_to_failure(echo), "");
}

// The size limit without the short time limit, which a loaded machine's slow
// server would run into first.
class HttpSizeLimitTest : public HttpLimitsTest {
 protected:
  // Only the body limit is set; total_timeout_ms keeps the value HttpOptions gives it.
  static HttpOptions limits() {
    HttpOptions options;
    options.body_limit = 1 << 20;
    return options;
  }
  // Passes its own options through HttpLimitsTest's second constructor, so HttpLimitsTest::limits
  // is not used here.
  HttpSizeLimitTest() : HttpLimitsTest(limits()) {}
};

// No body follows a HEAD request's answer, whatever length it announces.
TEST_F(HttpSizeLimitTest, AHeadRequestIsAnsweredWhateverLengthItsAnswerAnnounces) {
  // The handler ignores the method and answers /api/big with a 3 MiB length; after HEAD the
  // service must read no body, and the announced length over 1 MiB must not trigger the size
  // refusal.
  auto rid = fetch({{"method", "HEAD"}, {"url", server.origin() + "/api/big"}});
  auto sent = op("fetch_send", rid);
  ASSERT_TRUE(sent.ok) << sent.payload;
  EXPECT_EQ(sent.value()["status"], 200);
  auto headers = sent.value()["headers"];
  // Looks for the header by the server's own spelling, "Content-Length".
  auto length = std::find_if(headers.begin(), headers.end(), [](const json& h) { return h[0] == "Content-Length"; });
  ASSERT_NE(length, headers.end());
  EXPECT_GT(std::stoul((*length)[1].get<std::string>()), std::size_t{1} << 20);
  EXPECT_EQ(read_to_failure(rid), "");
}

TEST(HttpProxy, LoopbackIsReachedDirectlyAndOtherHostsThroughTheEnvironmentsProxy) {
  test::EnvironmentProxy proxy;
  test::HttpServer target(answer);
  HttpOptions options;
  options.policy = {[](std::string_view) { return true; }, [](std::string_view) { return std::string("no"); }};
  HttpService service(options);
  // Reads at most 100 chunks and stops quietly on a failure, leaving the verdict to the body
  // comparison.
  auto fetch_body = [&](const std::string& url) {
    auto rid = call(service, "fetch", {{"url", url}});
    EXPECT_TRUE(rid.ok) << rid.payload;
    auto sent = call(service, "fetch_send", {{"rid", rid.value()}});
    EXPECT_TRUE(sent.ok) << url << ": " << sent.payload;
    std::string body;
    for (int i = 0; i < 100; ++i) {
      auto chunk = call(service, "fetch_read_body", {{"rid", rid.value()}});
      if (!chunk.ok || chunk.value()["done"].get<bool>()) break;
      body += decode(chunk.value()["data"].get<std::string>());
    }
    return body;
  };
  const std::string port = std::to_string(target.port());
  for (const std::string& url : {target.origin() + "/api/echo", "http://localhost:" + port + "/api/echo"}) {
    EXPECT_EQ(json::parse(fetch_body(url))["path"], "/api/echo") << url;
  }
  EXPECT_EQ(proxy.paths(), std::vector<std::string>{});
  EXPECT_EQ(target.connections(), 2);
  // Another host keeps the environment's proxy.
  EXPECT_EQ(fetch_body("http://lumeq-test.invalid/api/echo"), "via proxy");
  EXPECT_EQ(proxy.paths(), std::vector<std::string>{"http://lumeq-test.invalid/api/echo"});
}

TEST(HttpUrl, LoopbackHostsAreRecognised) {
  for (const char* url : {"http://localhost:11434/v1", "http://LOCALHOST/", "http://127.0.0.1:1/", "http://127.8.9.10/",
                          "http://[::1]:11434/v1"})
    EXPECT_TRUE(is_loopback_host(url)) << url;
  for (const char* url : {"http://128.0.0.1/", "http://localhost.example/", "http://[::2]/", "https://api.openai.com/",
                          "http://10.0.0.1/", "not a url"})
    EXPECT_FALSE(is_loopback_host(url)) << url;
}

// Normalising lower-cases the scheme and host, resolves ".." and keeps the path's case; file: and
// gopher: URLs yield no value.
TEST(HttpUrl, IsNormalisedBeforeTheScopeCheck) {
  EXPECT_EQ(*normalized_http_url("HTTPS://Updates.Lumeq.Example/a/../b"), "https://updates.lumeq.example/b");
  EXPECT_FALSE(normalized_http_url("file:///etc/passwd").ok());
  EXPECT_FALSE(normalized_http_url("gopher://x/").ok());
}

// Reading the URL loads libcurl at the first request; the window's loop, which
// makes the call, must not wait for that (or for another thread doing it)
// before it handles the page's next call.
TEST(HttpThreads, TheURLIsReadAndCheckedOnTheTransfersThread) {
  // The policy records each thread it runs on and refuses everything, so the refusal text comes
  // from the second function.
  std::mutex mutex;
  std::vector<std::thread::id> checked_on;
  HttpOptions options;
  options.policy = {[&](std::string_view) {
                      std::lock_guard lock(mutex);
                      checked_on.push_back(std::this_thread::get_id());
                      return false;
                    },
                    [](std::string_view url) { return "refused: " + std::string(url); }};
  HttpService service(options);
  for (const char* url : {"http://127.0.0.1:9/x", "not a url"}) {
    auto a = call(service, "fetch", {{"url", url}});
    EXPECT_FALSE(a.ok) << url;
    EXPECT_EQ(a.payload, std::string("refused: ") + url);
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(checked_on.size(), 1u);  // "not a url" is refused before any scope is asked
  // The single check ran on a thread other than the caller's.
  EXPECT_NE(checked_on[0], std::this_thread::get_id());
}

// A server in a process of its own, so that its threads are not counted with
// the client's: each answer takes `delay` and names the path asked for.
class ServerProcess {
 public:
  // The child writes its server's port into one pipe and reads the other until end of file, which
  // comes when the parent closes its write end, so the child lives as long as the parent holds it.
  explicit ServerProcess(std::chrono::milliseconds delay) {
    int port_pipe[2], hold[2];
    if (pipe(port_pipe) != 0 || pipe(hold) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    // Child side: starts a server whose every answer sleeps for delay and then names the requested
    // path, reports the port and blocks.
    if (pid_ == 0) {
      close(port_pipe[0]);
      close(hold[1]);
      test::HttpServer server([delay](const test::HttpRequest& req, const std::function<bool(const std::string&)>& send,
                                      const std::atomic<bool>&) {
        std::this_thread::sleep_for(delay);
        std::string body = "answer to " + req.path;
        send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
             body);
      });
      int port = server.port();
      (void)!write(port_pipe[1], &port, sizeof port);
      char byte;
      // read returns 0 once the parent's end is closed, or -1 on error; either ends the wait.
      while (read(hold[0], &byte, 1) > 0) {
      }
      // _exit rather than exit, so the child does not run exit handlers or flush stream buffers
      // copied from the parent.
      _exit(0);  // the parent is gone or done
    }
    close(port_pipe[1]);
    close(hold[0]);
    hold_ = hold[1];
    int port = 0;
    // A short read means the child ended before reporting, so construction throws instead of using
    // port 0.
    if (read(port_pipe[0], &port, sizeof port) != sizeof port) throw std::runtime_error("no server");
    close(port_pipe[0]);
    origin_ = "http://127.0.0.1:" + std::to_string(port);
  }
  // Closing the hold pipe lets the child end by itself; SIGKILL ends it regardless, and waitpid
  // reaps it.
  ~ServerProcess() {
    close(hold_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& origin() const { return origin_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string origin_;
};

// The threads of this process: all of them, and those of the given name.
std::pair<int, int> own_threads(const std::string& name) {
  // Each entry under /proc/self/task is one thread of this process and its comm file holds the
  // thread's name; the error_code overload keeps an unreadable directory from throwing, leaving
  // both counts at zero.
  int all = 0, named = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ++all;
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) ++named;
  }
  return {all, named};
}

// Twenty requests to a server that takes 150 ms each, with threads = 4. A sampler records the
// highest thread counts every 2 ms. The service may add at most 4 threads to the baseline, and 4
// threads with the service's name must have existed at once, showing the pool filled.
TEST(HttpThreads, ManyRequestsAtOnceRunOnABoundedSetOfThreadsAndEachIsAnswered) {
  ServerProcess server(std::chrono::milliseconds(150));
  HttpOptions options;
  options.policy = {[](std::string_view) { return true; }, [](std::string_view) { return std::string("no"); }};
  options.threads = 4;
  constexpr int kRequests = 20;
  std::atomic<bool> sampling{true};
  std::atomic<int> most{0}, most_named{0};
  std::thread sampler([&] {
    while (sampling) {
      auto [all, named] = own_threads("lumeq-http");
      most = std::max(most.load(), all);
      most_named = std::max(most_named.load(), named);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Taken after the sampler started, so the baseline includes it and the service's threads are the
  // excess.
  const int before = own_threads("lumeq-http").first;  // this thread and the sampler
  {
    HttpService service(options);
    std::vector<test::Pending> fetches;
    for (int i = 0; i < kRequests; ++i)
      fetches.push_back(test::start(service, "fetch", {{"url", server.origin() + "/r" + std::to_string(i)}}));
    for (int i = 0; i < kRequests; ++i) {
      ASSERT_TRUE(fetches[i].wait()) << i;
      ASSERT_TRUE(fetches[i].answer->ok) << i << ": " << fetches[i].answer->payload;
      auto rid = fetches[i].answer->value().get<std::uint32_t>();
      auto sent = call(service, "fetch_send", {{"rid", rid}});
      ASSERT_TRUE(sent.ok) << i << ": " << sent.payload;
      EXPECT_EQ(sent.value()["status"], 200);
      std::string body;
      for (int n = 0; n < 100; ++n) {
        auto chunk = call(service, "fetch_read_body", {{"rid", rid}});
        ASSERT_TRUE(chunk.ok) << chunk.payload;
        if (chunk.value()["done"].get<bool>()) break;
        body += decode(chunk.value()["data"].get<std::string>());
      }
      EXPECT_EQ(body, "answer to /r" + std::to_string(i));
    }
  }
  sampling = false;
  sampler.join();
  EXPECT_LE(most - before, 4);
  EXPECT_EQ(most_named, 4);  // the requests did run side by side, up to the bound
}

// A machine out of threads: the request is answered with the reason, and the
// program goes on.
TEST(HttpThreads, ARequestWhoseThreadCannotBeStartedIsAnsweredWithAnError) {
  HttpOptions options;
  options.policy = {[](std::string_view) { return true; }, [](std::string_view) { return std::string("no"); }};
  std::unique_ptr<HttpService> service;
  auto failures = test::without_new_threads(
      [&] {
        // The service is built in the first function and the fetch made in the second; the
        // expected text shows the second runs where no thread can be started, and an empty result
        // means no mismatch was reported.
        service = std::make_unique<HttpService>(options);
        return std::string();
      },
      [&] {
        return test::rejected_twice_at_once(
            *service, "fetch", {{"url", "http://127.0.0.1:9/x"}},
            "request failed: no thread could be started: Resource temporarily unavailable");
      });
  EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace lumeq::services
