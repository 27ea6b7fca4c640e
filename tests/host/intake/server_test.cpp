// The real server on a loopback port, driven by libcurl over HTTP/1.1 and
// HTTP/2 (prior knowledge), and by raw sockets where a client misbehaves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "loopback_client.h"
#include "support.h"

namespace {

using namespace intake_test;
using nlohmann::json;

// Every answer that checks vary expects this exact value, from preflights to 404s and 415s, and
// the raw-socket test compares it byte for byte.
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr const char* kText = "text/plain; charset=utf-8";
// The extension origin most rows send; the token route echoes it back in
// access-control-allow-origin.
constexpr const char* kExt = "chrome-extension://abc";

// A header the answer must carry with this value, or (nullopt) must not carry.
using HeaderCheck = std::pair<std::string, std::optional<std::string>>;

// One row of the request table. Header checks compare an exact value or require absence, an empty
// event means the request must never reach the window, and a present event is the page the window
// must receive.
struct Case {
  std::string name;
  Request request;
  long status;
  std::vector<HeaderCheck> headers;
  std::optional<std::string> body;  // nullopt: not checked
  std::optional<json> event;        // the page handed to the window, if any
};

// Used to show that the token match is case-sensitive: the same token in capitals gets 401.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string auth(const std::string& value) { return "Authorization: " + value; }
// The one Authorization line the server accepts; the variants below differ in case, spacing or
// extra bytes and all get 401.
const std::string kBearer = auth(std::string("Bearer ") + kToken);

// Sends exactly the given headers, so the caller decides whether any Content-Type goes out;
// support's send strips curl's default one.
Request extract(std::string body, std::vector<std::string> headers) {
  Request r;
  r.method = "POST";
  r.path = "/extract";
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Prepends the JSON content type; the default carries the valid bearer, and passing an empty list
// sends no Authorization at all.
Request with_json(std::string body, std::vector<std::string> more = {kBearer}) {
  more.insert(more.begin(), "Content-Type: application/json");
  return extract(std::move(body), std::move(more));
}

// A valid page whose body is exactly n bytes long.
std::string page_of_size(std::size_t n) {
  // head is 9 bytes and tail 2, so n must be at least 11; page_of_size(2'097'152) holds 2'097'141
  // 'p' characters, which is why that row expects a string of 2'097'152 - 11.
  const std::string head = R"({"html":")", tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'p') + tail;
}

// Missing fields are expected as JSON null, in the order html, source_url, source_title.
json page(const json& html, const json& url = nullptr, const json& title = nullptr) {
  return json{{"html", html}, {"source_url", url}, {"source_title", title}};
}

// The table fixes the order of checks: a wrong media type gives 415 whatever the body or token, an
// oversized or unparsable body wins over a wrong token, and only a well-formed body reaches the
// token check and its 401.
std::vector<Case> cases() {
  // Error texts are compared verbatim, with the line and column the parser reports; the body
  // {"source_url":"x"} is 18 bytes long, so the missing field is reported at column 18.
  const std::string deser = "Failed to deserialize the JSON body into the target type: ";
  const std::string syntax = "Failed to parse the request body as JSON: ";
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";
  const std::string need_json = "Expected request with `Content-Type: application/json`";
  // A nullopt value asserts the header is absent, not merely empty.
  const HeaderCheck no_acao{"access-control-allow-origin", std::nullopt};
  const HeaderCheck acao{"access-control-allow-origin", kExt};
  const HeaderCheck vary{"vary", kVary};
  const HeaderCheck text{"content-type", kText};
  const HeaderCheck no_type{"content-type", std::nullopt};
  const HeaderCheck preflight_methods{"access-control-allow-methods", "GET,POST,OPTIONS"};
  const HeaderCheck preflight_headers{"access-control-allow-headers", "*"};
  const HeaderCheck no_credentials{"access-control-allow-credentials", std::nullopt};
  const HeaderCheck no_max_age{"access-control-max-age", std::nullopt};
  // Requests without a body; the final false leaves streamed off.
  auto get = [](std::string path, std::vector<std::string> headers = {}) {
    return Request{"GET", std::move(path), std::move(headers), std::nullopt, false};
  };
  auto method = [](std::string m, std::string path, std::vector<std::string> headers = {}) {
    return Request{std::move(m), std::move(path), std::move(headers), std::nullopt, false};
  };
  const std::string origin = std::string("Origin: ") + kExt;

  std::vector<Case> c = {
      // cross-origin layer
      {"preflight on /token",
       method("OPTIONS", "/token", {origin, "Access-Control-Request-Method: GET"}),
       200,
       {acao, vary, preflight_methods, preflight_headers, no_credentials, no_max_age},
       "",
       {}},
      {"preflight on /extract",
       method("OPTIONS", "/extract", {origin}),
       200,
       {acao, vary, preflight_methods, preflight_headers},
       "",
       {}},
      {"preflight anywhere from a web page",
       method("OPTIONS", "/anything", {"Origin: https://example.com"}),
       200,
       {no_acao, vary, preflight_methods, preflight_headers},
       "",
       {}},
      {"preflight without origin",
       method("OPTIONS", "/anything"),
       200,
       {no_acao, vary, preflight_methods, preflight_headers},
       "",
       {}},
      // token route
      {"token to a chrome extension",
       get("/token", {"Origin: chrome-extension://abcdef"}),
       200,
       {text, vary, {"access-control-allow-origin", "chrome-extension://abcdef"}},
       kToken,
       {}},
      {"token to a firefox extension",
       get("/token", {"Origin: moz-extension://0000"}),
       200,
       {text, {"access-control-allow-origin", "moz-extension://0000"}},
       kToken,
       {}},
      {"bare chrome prefix",
       get("/token", {"Origin: chrome-extension://"}),
       200,
       {{"access-control-allow-origin", "chrome-extension://"}},
       kToken,
       {}},
      {"bare firefox prefix", get("/token", {"Origin: moz-extension://"}), 200, {}, kToken, {}},
      {"query string ignored", get("/token?v=1", {origin}), 200, {acao}, kToken, {}},
      {"first origin counts", get("/token", {origin, "Origin: https://example.com"}), 200, {acao}, kToken, {}},
      {"token without origin", get("/token"), 403, {no_acao, vary, no_type}, "", {}},
      {"token to a web page", get("/token", {"Origin: https://example.com"}), 403, {no_acao, vary}, "", {}},
      {"short chrome prefix", get("/token", {"Origin: chrome-extension:/"}), 403, {no_acao}, "", {}},
      {"prefix in another case", get("/token", {"Origin: Chrome-Extension://x"}), 403, {no_acao}, "", {}},
      {"short firefox prefix", get("/token", {"Origin: moz-extension:"}), 403, {no_acao}, "", {}},
      {"other browser's extension", get("/token", {"Origin: safari-web-extension://x"}), 403, {no_acao}, "", {}},
      {"null origin", get("/token", {"Origin: null"}), 403, {no_acao}, "", {}},
      {"HEAD on /token", method("HEAD", "/token", {origin}), 200, {text, acao, vary, {"content-length", "36"}}, "", {}},
      {"POST on /token", method("POST", "/token", {origin}), 405, {{"allow", "GET,HEAD"}, acao, vary}, "", {}},
      {"PUT on /token", method("PUT", "/token"), 405, {{"allow", "GET,HEAD"}}, "", {}},
      {"GET on /extract", get("/extract", {origin}), 405, {{"allow", "POST"}, acao, vary}, "", {}},
      {"DELETE on /extract", method("DELETE", "/extract"), 405, {{"allow", "POST"}}, "", {}},
      {"unknown path", get("/nothing", {origin}), 404, {acao, vary, no_type}, "", {}},
      {"trailing slash", get("/token/", {origin}), 404, {}, "", {}},
      {"path in another case", get("/Token", {origin}), 404, {}, "", {}},
      {"root", get("/"), 404, {vary}, "", {}},

      // content type: decided before the body or the token
      {"no content type", extract(R"({"html":"x"})", {kBearer, origin}), 415, {text, acao, vary}, need_json, {}},
      {"text/json", extract(R"({"html":"x"})", {"Content-Type: text/json", kBearer}), 415, {text}, need_json, {}},
      {"text/plain", extract(R"({"html":"x"})", {"Content-Type: text/plain", kBearer}), 415, {}, need_json, {}},
      {"half a media type",
       extract(R"({"html":"x"})", {"Content-Type: application/", kBearer}),
       415,
       {},
       need_json,
       {}},
      {"broken parameter",
       extract(R"({"html":"x"})", {"Content-Type: application/json; charset", kBearer}),
       415,
       {},
       need_json,
       {}},
      {"content type with a non-ASCII byte",
       extract(R"({"html":"x"})", {"Content-Type: application/json; a=\xe9", kBearer}),
       415,
       {},
       need_json,
       {}},
      {"415 whatever the token",
       extract("not json", {"Content-Type: text/html", auth("Bearer wrong")}),
       415,
       {},
       need_json,
       {}},
      {"charset parameter",
       extract(R"({"html":"x"})", {"Content-Type: application/json; charset=utf-8", kBearer}),
       200,
       {no_type},
       "",
       page("x")},
      {"type in capitals",
       extract(R"({"html":"x"})", {"Content-Type: Application/JSON", kBearer}),
       200,
       {},
       "",
       page("x")},
      {"empty parameter",
       extract(R"({"html":"x"})", {"Content-Type: application/json;", kBearer}),
       200,
       {},
       "",
       page("x")},
      {"+json suffix",
       extract(R"({"html":"x"})", {"Content-Type: application/vnd.example+json", kBearer}),
       200,
       {},
       "",
       page("x")},

      // size limit
      {"body of exactly 2 MiB",
       with_json(page_of_size(2'097'152)),
       200,
       {},
       "",
       page(std::string(2'097'152 - 11, 'p'))},
      {"one byte over 2 MiB", with_json(page_of_size(2'097'153)), 413, {text, vary}, too_large, {}},
      {"oversized body with a wrong token",
       with_json(page_of_size(3'000'000), {auth("Bearer nope")}),
       413,
       {},
       too_large,
       {}},

      // body faults, whatever the token
      {"empty body", with_json(""), 400, {text, vary}, syntax + "EOF while parsing a value at line 1 column 0", {}},
      {"missing html",
       with_json(R"({"source_url":"x"})"),
       422,
       {text},
       deser + "missing field `html` at line 1 column 18",
       {}},
      {"html a number",
       with_json(R"({"html":5})"),
       422,
       {},
       deser + "html: invalid type: integer `5`, expected a string at line 1 column 9",
       {}},
      {"html twice",
       with_json(R"({"html":"a","html":"b"})"),
       422,
       {},
       deser + "duplicate field `html` at line 1 column 18",
       {}},
      {"source_url twice, first null",
       with_json(R"({"html":"h","source_url":null,"source_url":"u"})"),
       422,
       {},
       deser + "duplicate field `source_url` at line 1 column 42",
       {}},
      {"one-element array",
       with_json(R"(["s"])"),
       422,
       {},
       deser + "invalid length 1, expected struct ExtractPayload with 3 elements at line 1 column 5",
       {}},
      {"four-element array",
       with_json(R"(["a",null,"b","c"])"),
       400,
       {},
       syntax + "trailing characters at line 1 column 15",
       {}},
      {"a bare string",
       with_json(R"("abcdefghi")"),
       422,
       {},
       deser + "invalid type: string \"abcdefghi\", expected struct ExtractPayload at line 1 column 11",
       {}},
      {"bad body with a wrong token",
       with_json("{", {auth("Bearer nope")}),
       400,
       {},
       syntax + "EOF while parsing an object at line 1 column 1",
       {}},

      // accepted bodies
      {"unknown keys skipped", with_json(R"({"html":"x","n":1,"o":{"a":[1,2]}})"), 200, {no_type}, "", page("x")},
      {"array form", with_json(R"(["s",null,"t"])"), 200, {}, "", page("s", nullptr, "t")},
      {"trailing text", with_json(R"({"html":"x","source_url":"u"} trailing!)"), 200, {}, "", page("x", "u")},
      {"fields in another order",
       with_json(R"({"source_title":"T","html":"h"})"),
       200,
       {},
       "",
       page("h", nullptr, "T")},

      // authorization
      {"no authorization", with_json(R"({"html":"x"})", {}), 401, {no_type}, "", {}},
      {"lower-case scheme", with_json(R"({"html":"x"})", {auth(std::string("bearer ") + kToken)}), 401, {}, "", {}},
      {"two spaces", with_json(R"({"html":"x"})", {auth(std::string("Bearer  ") + kToken)}), 401, {}, "", {}},
      {"token in capitals", with_json(R"({"html":"x"})", {auth("Bearer " + upper(kToken))}), 401, {}, "", {}},
      {"token and more", with_json(R"({"html":"x"})", {auth(std::string("Bearer ") + kToken + "x")}), 401, {}, "", {}},
      {"scheme alone", with_json(R"({"html":"x"})", {auth("Bearer")}), 401, {}, "", {}},
      {"token alone", with_json(R"({"html":"x"})", {auth(kToken)}), 401, {}, "", {}},
      {"non-ASCII byte",
       with_json(R"({"html":"x"})", {auth("Bearer \xe9" + std::string(kToken).substr(1))}),
       401,
       {},
       "",
       {}},
      {"first of two is right", with_json(R"({"html":"x"})", {kBearer, auth("Bearer nope")}), 200, {}, "", page("x")},
      {"second of two is right", with_json(R"({"html":"x"})", {auth("Bearer nope"), kBearer}), 401, {}, "", {}},
      {"accepted page",
       with_json(R"({"html":"<p>hi</p>","source_url":"https://e.example/a","source_title":"A"})", {kBearer, origin}),
       200,
       {acao, vary, no_type},
       "",
       page("<p>hi</p>", "https://e.example/a", "A")},
  };
  // The streamed flag is set after the request is built, so these two rows are appended here; send
  // then uploads through a read callback without announcing a length, and the first row shows the
  // 2 MiB limit holds there too.
  Request streamed = with_json(page_of_size(2'097'153));
  streamed.streamed = true;
  c.push_back({"streamed body over 2 MiB", streamed, 413, {text}, too_large, {}});
  Request streamed_ok = with_json(R"({"html":"streamed"})");
  streamed_ok.streamed = true;
  c.push_back({"streamed body", streamed_ok, 200, {}, "", page("streamed")});
  return c;
}

// Runs every row against one server over the given protocol; a transport failure stops the whole
// table, while status, header and body mismatches are reported per row under the row's name.
void run_table(Protocol protocol) {
  RunningServer server;
  ASSERT_NE(server.port, 0);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Reply reply = send(server.port, protocol, c.request);
    ASSERT_TRUE(reply.ok) << reply.error;
    // Confirms the answer really came over the requested HTTP version.
    EXPECT_EQ(reply.http_version, protocol == Protocol::Http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(reply.status, c.status);
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(reply.header(name), value) << name;
    }
    if (c.body) {
      EXPECT_EQ(reply.body, *c.body);
    }
    // An accepted page must produce exactly two window calls: focusing the main window, then
    // emitting the page.
    const auto calls = server.app->take();
    if (c.event) {
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0].what, "show_and_focus");
      EXPECT_EQ(calls[0].name, "main");
      EXPECT_EQ(calls[1].what, "emit");
      EXPECT_EQ(calls[1].name, "lumeq://extract");
      EXPECT_EQ(calls[1].payload, *c.event);
      // the page receives the members in the payload's own order
      const auto& text = calls[1].payload_text;
      EXPECT_LT(text.find("\"html\""), text.find("\"source_url\"")) << text;
      EXPECT_LT(text.find("\"source_url\""), text.find("\"source_title\"")) << text;
    } else {
      EXPECT_TRUE(calls.empty()) << "a refused request reached the window";
    }
  }
}

// The same table twice, so every rule is checked under both HTTP/1.1 and HTTP/2.
TEST(IntakeServer, RequestTableOverHttp1) { run_table(Protocol::Http1); }
TEST(IntakeServer, RequestTableOverHttp2) { run_table(Protocol::Http2); }

// ------------------------------------------------------------ raw clients

std::string token_request(bool close) {
  // With close set, the Connection: close header asks the server to end the connection after this
  // answer.
  return std::string("GET /token HTTP/1.1\r\nHost: x\r\nOrigin: ") + kExt + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

// Liveness probe used after each misbehaving client: a fresh curl connection must still get the
// token.
bool token_served(std::uint16_t port) {
  const Reply r = send(port, Protocol::Http1, Request{"GET", "/token", {std::string("Origin: ") + kExt}, {}, false});
  return r.ok && r.status == 200 && r.body == kToken;
}

TEST(IntakeServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  RunningServer server;
  const int fd = connect_to(server.port);
  ASSERT_GE(fd, 0);
  // Both requests are written before any answer is read, so the server must parse the second from
  // the bytes left after the first.
  send_all(fd, token_request(false) + token_request(false));
  // Waiting for the token followed by the next status line means the first answer is complete and
  // the second has begun; if the text does not yet end with the token, the wait continues until it
  // does.
  std::string got = read_until(fd, std::string(kToken) + "HTTP/1.1 200 OK");
  if (!got.ends_with(kToken)) got += read_until(fd, kToken);
  // Two different positions of the token prove that two full answers arrived.
  EXPECT_NE(got.find(kToken), got.rfind(kToken)) << "two answers expected: " << got;
  send_all(fd, token_request(true));
  const std::string last = read_to_end(fd);  // the server closes after this one
  // The third request asked to close, and its answer must say so.
  EXPECT_NE(last.find("Connection: close"), std::string::npos) << last;
  EXPECT_NE(last.find(kToken), std::string::npos);
  ::close(fd);
}

// Requests on one connection share its buffers: each answer must follow from
// its own request alone, byte for byte, and a chunked body's trailer is no
// part of the head.
TEST(IntakeServer, EachRequestOnAConnectionIsAnsweredFromItsOwnHead) {
  RunningServer server;
  const int fd = connect_to(server.port);
  ASSERT_GE(fd, 0);
  std::string many_headers;
  // 40 filler lines of 74 or 75 bytes, 2,990 bytes in all, make this head far longer than its
  // neighbours, so stale bytes carried between requests would show in an answer.
  for (int i = 0; i < 40; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": " + std::string(60, 'f') + "\r\n";
  // Four pipelined requests in one write: a chunked POST whose 5- and 7-byte chunks join into
  // {"html":"x"} and whose trailer carries an Origin, a GET with ORIGIN in capitals and no Host,
  // an HTTP/1.0 GET with no origin, and a closing HEAD.
  send_all(
      fd, std::string("POST /extract HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nAuthorization: Bearer ") +
              kToken +
              "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"htm\r\n7\r\nl\":\"x\"}\r\n0\r\n"
              "Origin: chrome-extension://trailer\r\n\r\n" +
              "GET /token HTTP/1.1\r\n" + many_headers + "ORIGIN: " + kExt + "\r\n\r\n" +
              "GET /token HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" +
              "HEAD /token HTTP/1.1\r\nOrigin: moz-extension://m\r\nConnection: close\r\n\r\n");
  const std::string vary = std::string("vary: ") + kVary + "\r\n";
  const std::string token_headers = "content-type: text/plain; charset=utf-8\r\n" + vary;
  // The POST answer carries no allow-origin because the trailer's Origin is ignored; the
  // capitalised ORIGIN still counts; the origin-less HTTP/1.0 request gets 403 with keep-alive
  // echoed; the HEAD answer announces 36 bytes and sends none. The exact match also fixes header
  // order and case.
  EXPECT_EQ(read_to_end(fd),
            "HTTP/1.1 200 OK\r\n" + vary + "Content-Length: 0\r\n\r\n" +                          //
                "HTTP/1.1 200 OK\r\n" + token_headers + "access-control-allow-origin: " + kExt +  //
                "\r\nContent-Length: 36\r\n\r\n" + kToken +                                       //
                "HTTP/1.0 403 Forbidden\r\n" + vary + "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n" +
                "HTTP/1.1 200 OK\r\n" + token_headers +
                "access-control-allow-origin: moz-extension://m\r\nContent-Length: 36\r\nConnection: close\r\n\r\n");
  ::close(fd);
  // Two calls mean the POST was accepted; the text shows absent fields serialized as null, in
  // order.
  const auto calls = server.app->take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].payload_text, R"({"html":"x","source_url":null,"source_title":null})");
}

// Each malformed head gets its own connection and a 400: no request line, a header without a
// colon, a control byte in a value, and two conflicting Content-Length values.
TEST(IntakeServer, MalformedRequestsEndOnlyTheirConnection) {
  RunningServer server;
  const std::string_view garbage[] = {
      "GARBAGE\r\n\r\n",
      "GET /token HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET /token HTTP/1.1\r\nX: a\x01b\r\n\r\n",
      "POST /extract HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n",
  };
  for (auto g : garbage) {
    SCOPED_TRACE(std::string(g));
    const int fd = connect_to(server.port);
    ASSERT_GE(fd, 0);
    send_all(fd, g);
    const std::string answer = read_to_end(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
    ::close(fd);
  }
  // a header block beyond the library's limit
  const int fd = connect_to(server.port);
  // A single 20,000-byte value gets 431 here, not the 400 seen above.
  send_all(fd, "GET /token HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(read_to_end(fd).starts_with("HTTP/1.1 431"));
  ::close(fd);
  // an HTTP/2 preface followed by nonsense
  const int h2 = connect_to(server.port);
  send_all(h2, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\nthis is not a frame at all.......");
  // The reply is ignored; reading to the end only waits until the server drops the connection.
  read_to_end(h2);
  ::close(h2);
  // After all of these, a fresh client must still be served, and no bad request reached the
  // window.
  EXPECT_TRUE(token_served(server.port));
  EXPECT_TRUE(server.app->take().empty());
}

// "zz" is not a hexadecimal chunk size, so the failure comes while the body is buffered and must
// be a 400 carrying that message as its body.
TEST(IntakeServer, BrokenChunkedBodyIsABodyReadFailure) {
  RunningServer server;
  const int fd = connect_to(server.port);
  send_all(fd, std::string("POST /extract HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Authorization: Bearer ") +
                   kToken + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  const std::string answer = read_to_end(fd);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  // Searching after the blank line checks that the message is the body, not part of the head.
  EXPECT_NE(answer.find("\r\n\r\nFailed to buffer the request body: "), std::string::npos) << answer;
  EXPECT_TRUE(server.app->take().empty());
}

// The most memory this process has held so far, in KiB.
long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is a high-water mark, so the difference of two readings shows only growth beyond the
  // earlier peak.
  return usage.ru_maxrss;
}

// Builds one HTTP/2 frame: a 24-bit big-endian payload length, the type and flags bytes, then the
// 32-bit big-endian stream id and the payload; payloads must stay under 16 MiB to fit the length
// field.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  const auto n = payload.size();
  f += static_cast<char>((n >> 16) & 0xff);
  f += static_cast<char>((n >> 8) & 0xff);
  f += static_cast<char>(n & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xff);
  return f + std::string(payload);
}

// The chunk size line "10;ext=" is followed by an extension that never ends, so no body byte is
// ever delivered.
TEST(IntakeServer, AnEndlessChunkSizeLineIsCutOffAtTheReadLimit) {
  RunningServer server;
  const long before = peak_kib();
  const int fd = connect_to(server.port);
  ASSERT_GE(fd, 0);
  // A 5-second send timeout stops the loop from blocking for good once the server stops reading;
  // the 8-second bound below leaves room for it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  send_all(fd, std::string("POST /extract HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Authorization: Bearer ") +
                   kToken + "\r\nTransfer-Encoding: chunked\r\n\r\n10;ext=");
  // 32 MiB of one chunk extension that never ends; the server stops reading long before.
  const std::string piece(1 << 20, 'e');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 32; ++i) {
    // MSG_NOSIGNAL turns a closed connection into an error return instead of SIGPIPE, and the loop
    // stops at the first failed send.
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
  }
  const std::string answer = read_to_end(fd);
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer.substr(0, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // The 16 MiB bound is half of the 32 MiB sent.
  EXPECT_LT(peak_kib() - before, 16 * 1024) << "KiB held while the line was sent";
  EXPECT_TRUE(token_served(server.port));
  EXPECT_TRUE(server.app->take().empty());
}

TEST(IntakeServer, AnHttp2HeaderBombIsRefusedBeforeItIsHeld) {
  RunningServer server;
  const long before = peak_kib();
  // One 16 KiB header block: a 4,000-byte field added to the compression
  // table, then one-byte references to it, about 48 MiB once decoded.
  std::string block = "\x82\x84\x86";  // :method GET, :path /, :scheme http
  block += '\x40';                     // literal with incremental indexing, new name
  block += '\x01';
  block += 'x';
  block += '\x7f';  // value length 4000 as a 7-bit prefixed integer: 127 + 3873
  // 4000 does not fit the 7-bit prefix, so 127 goes first and the remaining 3873 follows in 7-bit
  // groups, low group first with the high bit marking continuation: 3873 = 30 × 128 + 33 gives the
  // bytes 0xa1 and 0x1e.
  unsigned rest = 4000 - 127;
  while (rest >= 128) {
    block += static_cast<char>((rest & 0x7f) | 0x80);
    rest >>= 7;
  }
  block += static_cast<char>(rest);
  block += std::string(4000, 'v');
  // The block so far is 4,009 bytes, so 12,375 one-byte references fill it to 16,384, the default
  // HTTP/2 maximum frame size.
  block += std::string(16384 - block.size(), '\xbe');  // index 62: the first entry of the table
  const int fd = connect_to(server.port);
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  // An empty SETTINGS frame (type 4) on stream 0, then one HEADERS frame (type 1) on stream 1
  // flagged END_HEADERS and END_STREAM, so the whole block arrives in a single frame.
  send_all(fd,
           std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2_frame(4, 0, 0, "") + h2_frame(1, 0x4 | 0x1, 1, block));
  // The stream is reset (RST_STREAM, type 3) or the connection ends.
  std::string got;
  char buf[4096];
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    bool reset = false;
    // Rescans the frame headers received so far on every read; type 3 is RST_STREAM and type 7
    // GOAWAY, and either one counts as a refusal.
    for (std::size_t at = 0; at + 9 <= got.size();) {
      const std::size_t len = (std::size_t(std::uint8_t(got[at])) << 16) |
                              (std::size_t(std::uint8_t(got[at + 1])) << 8) | std::uint8_t(got[at + 2]);
      if (got[at + 3] == 3 || got[at + 3] == 7) reset = true;
      at += 9 + len;
    }
    if (reset) break;
  }
  ::close(fd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_LT(peak_kib() - before, 16 * 1024) << "KiB held for one header frame";
  EXPECT_TRUE(token_served(server.port));
  EXPECT_TRUE(server.app->take().empty());
}

// 200 open connections, three of them stuck partway through a request, must not delay others: 20
// token requests must finish within 2 seconds.
TEST(IntakeServer, AbandonedAndSlowClientsStallNobody) {
  RunningServer server;
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_to(server.port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // half a head, half a body, a preface cut short: all left hanging
  send_all(idle[0], "GET /tok");
  // Announces a 100-byte body but sends only its first 9 bytes.
  send_all(idle[1], std::string("POST /extract HTTP/1.1\r\nContent-Type: application/json\r\nAuthorization: Bearer ") +
                        kToken + "\r\nContent-Length: 100\r\n\r\n{\"html\":\"");
  send_all(idle[2], "PRI * HTTP/2.0\r\n");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(token_served(server.port));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // the half-sent page goes away with its client and leaves no trace
  ::close(idle[1]);
  // -1 marks the socket as closed, so the cleanup loop skips it.
  idle[1] = -1;
  EXPECT_TRUE(token_served(server.port));
  for (int fd : idle) {
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(server.app->take().empty());
}

TEST(IntakeServer, ConnectionsResetBeforeAcceptDoNotStopTheServer) {
  RunningServer server;
  for (int i = 0; i < 50; ++i) {
    const int fd = connect_to(server.port);
    ASSERT_GE(fd, 0);
    // A zero linger timeout makes close send a reset, possibly before the server has accepted; 50
    // of these must not end its accept loop.
    linger hard{1, 0};  // close with RST
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }
  EXPECT_TRUE(token_served(server.port));
}

TEST(IntakeServer, CurlCommandLineSpeaksHttp2PriorKnowledge) {
  RunningServer server;
  // Runs the curl program found on PATH; -w appends the HTTP version and status after the body, so
  // a token served over HTTP/2 reads as the token followed by " 2 200".
  const std::string cmd =
      "curl -s --http2-prior-knowledge -H 'Origin: moz-extension://z' -w ' %{http_version} %{http_code}' "
      "http://127.0.0.1:" +
      std::to_string(server.port) + "/token";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, std::string(kToken) + " 2 200");
}

// 16 concurrent clients, the odd ones over HTTP/2, each post a different page; every one must be
// accepted and emitted exactly once.
TEST(IntakeServer, ManyPagesAtOnceEachGiveOneEvent) {
  RunningServer server;
  std::vector<std::thread> clients;
  std::atomic<int> accepted{0};
  for (int i = 0; i < 16; ++i) {
    // i is captured by value because the loop variable changes; everything else by reference, kept
    // alive by the joins below.
    clients.emplace_back([&, i] {
      const auto protocol = i % 2 ? Protocol::Http2 : Protocol::Http1;
      const Reply r = send(server.port, protocol, with_json(R"({"html":"page )" + std::to_string(i) + R"("})"));
      if (r.ok && r.status == 200) ++accepted;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(accepted.load(), 16);
  std::vector<std::string> pages;
  for (const auto& call : server.app->take()) {
    if (call.what == "emit") pages.push_back(call.payload["html"]);
  }
  std::sort(pages.begin(), pages.end());
  ASSERT_EQ(pages.size(), 16u);
  // After sorting, unique leaving the end in place means no page was emitted twice; with 16 pages
  // of 16 different texts, each appeared once.
  EXPECT_EQ(std::unique(pages.begin(), pages.end()), pages.end());
}

// ------------------------------------------------------------ binding

TEST(IntakeServer, APortAlreadyTakenIsOneLineOnStandardError) {
  boost::asio::io_context io;
  // Port 0 takes a free loopback port, and holder keeps it bound while the server tries the same
  // one.
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto taken = holder.local_endpoint().port();
  auto app = std::make_shared<RecordingApp>();
  boost::asio::thread_pool pool{2};

  testing::internal::CaptureStderr();
  // The message is expected to be written by the time the call returns, as exactly one line with
  // the system's error text.
  lumeq::intake::run_intake_server({app, kToken}, pool.get_executor(), {"127.0.0.1", taken});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[lumeq] failed to bind port " + std::to_string(taken) + ": Address already in use\n");

  // only loopback is ever listened on
  testing::internal::CaptureStderr();
  // Asking for the wildcard address fails in the same way; only the message prefix is checked.
  lumeq::intake::run_intake_server({app, kToken}, pool.get_executor(), {"0.0.0.0", 0});
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("[lumeq] failed to bind port 0: "));

  // and the rest of the program carries on: another server still serves
  RunningServer other;
  EXPECT_TRUE(token_served(other.port));
  // Stops the pool and waits for its threads before the test's locals are destroyed.
  pool.stop();
  pool.join();
}

}  // namespace
