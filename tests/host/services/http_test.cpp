#include <glib.h>

#include <chrono>

#include "http_server.h"
#include "services/http.h"
#include "support.h"

namespace lumeq::services {
namespace {

using nlohmann::json;
using test::call;

std::string decode(const std::string& b64) {
  gsize n = 0;
  guchar* bytes = g_base64_decode(b64.c_str(), &n);
  std::string out(reinterpret_cast<char*>(bytes), n);
  g_free(bytes);
  return out;
}

void answer(const test::HttpRequest& req, const std::function<bool(const std::string&)>& send,
            const std::atomic<bool>& stopping) {
  auto reply = [&](const std::string& status, const std::string& headers, const std::string& body) {
    send("HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         headers + "\r\n" + body);
  };
  if (req.path == "/api/echo") {
    json seen = {{"method", req.method},
                 {"path", req.path},
                 {"body", req.body},
                 {"contentType", req.headers.count("content-type") ? req.headers.at("content-type") : ""},
                 {"custom", req.headers.count("x-custom") ? req.headers.at("x-custom") : ""}};
    reply("201 Created", "X-Test: yes\r\nContent-Type: application/json\r\n", seen.dump());
  } else if (req.path == "/api/big") {
    std::string body;
    for (int i = 0; body.size() < 3 * 1024 * 1024; ++i) body += std::to_string(i) + "\n";
    reply("200 OK", "", body);
  } else if (req.path == "/api/slow") {
    send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    for (int i = 0; i < 200 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  } else if (req.path == "/api/late-end") {
    // No length: the body ends when the connection closes, after a pause.
    send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nfirst");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  } else if (req.path == "/api/redirect") {
    reply("302 Found", "Location: http://127.0.0.2:1/elsewhere\r\n", "");
  } else {
    reply("500 Internal Server Error", "", "broken");
  }
}

class HttpTest : public ::testing::Test {
 protected:
  HttpTest() : server(answer) {
    HttpOptions options;
    std::string scope = server.origin() + "/";
    options.policy = {
        [scope](std::string_view url) { return url.substr(0, scope.size()) == scope; },
        [](std::string_view url) { return "url not allowed on the configured scope: " + std::string(url); }};
    options.buffer_limit = 64 * 1024;
    service = std::make_unique<HttpService>(options);
  }

  std::uint32_t fetch(json args) {
    auto a = call(*service, "fetch", args);
    EXPECT_TRUE(a.ok) << a.payload;
    return a.ok ? a.value().get<std::uint32_t>() : 0;
  }
  test::Answer op(const std::string& name, std::uint32_t rid) { return call(*service, name, {{"rid", rid}}); }
  // Reads the body to its end; counts the chunks.
  std::string read_all(std::uint32_t rid, int* chunks = nullptr) {
    std::string body;
    for (int i = 0; i < 100000; ++i) {
      auto a = op("fetch_read_body", rid);
      EXPECT_TRUE(a.ok) << a.payload;
      if (!a.ok) break;
      auto v = a.value();
      if (v["done"].get<bool>()) break;
      body += decode(v["data"].get<std::string>());
      if (chunks) ++*chunks;
    }
    return body;
  }

  test::HttpServer server;
  std::unique_ptr<HttpService> service;
};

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
  EXPECT_EQ(server.connections(), 0);
}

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
    read_all(rid);
  }
}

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
  EXPECT_NE(std::find(r["headers"].begin(), r["headers"].end(), json::array({"X-Test", "yes"})), r["headers"].end());
  auto body = json::parse(read_all(r["rid"].get<std::uint32_t>()));
  EXPECT_EQ(body, json::parse(R"({"method":"POST","path":"/api/echo","body":"{\"product\":\"lumeq\"}",
                                   "contentType":"application/json","custom":"ü value"})"));
  // Once the body has ended the request is gone.
  EXPECT_EQ(op("fetch_read_body", rid).payload, "no request with id " + std::to_string(rid) + " is open");
}

TEST_F(HttpTest, ALargeBodyStreamsInChunksAndArrivesWhole) {
  auto rid = fetch({{"url", server.origin() + "/api/big"}});
  ASSERT_EQ(op("fetch_send", rid).value()["status"], 200);
  int chunks = 0;
  std::string body = read_all(rid, &chunks);
  EXPECT_GE(body.size(), 3u * 1024 * 1024);
  EXPECT_EQ(body.substr(0, 6), "0\n1\n2\n");
  EXPECT_GT(chunks, 10);  // the 64 KiB buffer holds the transfer back between reads
}

TEST_F(HttpTest, CancellingEndsAWaitingRead) {
  auto rid = fetch({{"url", server.origin() + "/api/slow"}});
  ASSERT_EQ(op("fetch_send", rid).value()["status"], 200);
  auto first = op("fetch_read_body", rid);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(decode(first.value()["data"]), "first");
  auto waiting = test::start(*service, "fetch_read_body", {{"rid", rid}});
  EXPECT_FALSE(waiting.wait(std::chrono::milliseconds(100)));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(op("fetch_cancel_body", rid).ok);
  ASSERT_TRUE(waiting.wait(std::chrono::seconds(2)));
  EXPECT_FALSE(waiting.answer->ok);
  EXPECT_EQ(waiting.answer->payload, "the request was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_FALSE(op("fetch_send", rid).ok);
}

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
  auto r = op("fetch_send", redirect).value();
  EXPECT_EQ(r["status"], 302);
  read_all(redirect);
  auto broken = fetch({{"url", server.origin() + "/api/anything"}});
  EXPECT_EQ(op("fetch_send", broken).value()["status"], 500);
  EXPECT_EQ(read_all(broken), "broken");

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
  EXPECT_EQ(server.connections(), before);
  EXPECT_NE(op("fetch_send", 999).payload.find("no request with id 999"), std::string::npos);
  EXPECT_NE(call(*service, "fetch_send", {{"rid", "x"}}).payload.find("must be a request id"), std::string::npos);
}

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
  options.policy = {[](std::string_view) { return true; }, [](std::string_view) { return std::string("no"); }};
  HttpService local(options);
  auto rid = call(local, "fetch", {{"url", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"}});
  ASSERT_TRUE(rid.ok);
  auto sent = call(local, "fetch_send", {{"rid", rid.value()}});
  EXPECT_FALSE(sent.ok);
  EXPECT_EQ(sent.payload.rfind("request failed: ", 0), 0u) << sent.payload;
  // The page asks nothing more after a failed send; the request is not kept.
  EXPECT_EQ(call(local, "fetch_read_body", {{"rid", rid.value()}}).payload,
            "no request with id " + rid.payload + " is open");
}

TEST(HttpUrl, IsNormalisedBeforeTheScopeCheck) {
  EXPECT_EQ(*normalized_http_url("HTTPS://Updates.Lumeq.Example/a/../b"), "https://updates.lumeq.example/b");
  EXPECT_FALSE(normalized_http_url("file:///etc/passwd").ok());
  EXPECT_FALSE(normalized_http_url("gopher://x/").ok());
}

}  // namespace
}  // namespace lumeq::services
