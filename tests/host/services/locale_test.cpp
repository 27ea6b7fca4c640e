// The services' handling of URL schemes, host names, HTTP methods and file
// name patterns gives the same answers under every process locale (main sets
// it from the environment, as GTK's start does for the program).
#include <memory>
#include <string>

#include "../common/process_locale_main.h"
#include "http_server.h"
#include "services/dialog.h"
#include "services/http.h"
#include "services/opener.h"
#include "support.h"

namespace lumeq::services {
namespace {

using nlohmann::json;
using test::call;

// Upper-case and mixed-case schemes are admitted and lower-cased, the host is lower-cased while
// the path keeps its case, and a trailing-dot LOCALHOST counts as loopback, whatever locale main
// set.
TEST(ServicesUnderLocale, URLSchemesAndHostsCompareAsUnderC) {
  for (const char* url : {"MAILTO:someone@example.org", "HTTP://example.org/", "Tel:+1"})
    EXPECT_TRUE(opener_scheme_allowed(url)) << url;
  EXPECT_FALSE(opener_scheme_allowed("FILE:///etc/passwd"));
  EXPECT_EQ(normalized_opener_url("MAILTO:someone@example.org"), "mailto:someone@example.org");
  EXPECT_EQ(*normalized_http_url("HTTPS://WIKI.Example/Index"), "https://wiki.example/Index");
  EXPECT_TRUE(is_loopback_host("http://LOCALHOST./"));
}

TEST(ServicesUnderLocale, FileNamePatternsMatchBothCases) {
  // Each letter becomes a bracket pair of its lower and upper case, so a file filter matches
  // either spelling and the result is the same whatever the input's case.
  EXPECT_EQ(extension_pattern("tif"), "*.[tT][iI][fF]");
  EXPECT_EQ(extension_pattern("HTML"), "*.[hH][tT][mM][lL]");
}

// Methods in lower or mixed case must reach the server upper-cased; the handler returns the method
// in X-Method, and the 204 carries no body, so nothing needs reading.
TEST(ServicesUnderLocale, TheMethodIsSentInCapitals) {
  test::HttpServer server(
      [](const test::HttpRequest& req, const std::function<bool(const std::string&)>& send, const std::atomic<bool>&) {
        send("HTTP/1.1 204 No Content\r\nX-Method: " + req.method + "\r\nConnection: close\r\n\r\n");
      });
  const std::string scope = server.origin() + "/";
  HttpOptions options;
  options.policy = {[scope](std::string_view url) { return url.substr(0, scope.size()) == scope; },
                    [](std::string_view url) { return "not allowed: " + std::string(url); }};
  HttpService service(options);
  for (const char* method : {"options", "Link", "get"}) {
    SCOPED_TRACE(method);
    auto rid = call(service, "fetch", {{"url", scope + "m"}, {"method", method}});
    ASSERT_TRUE(rid.ok) << rid.payload;
    auto sent = call(service, "fetch_send", {{"rid", rid.value()}});
    ASSERT_TRUE(sent.ok) << sent.payload;
    const json answer = sent.value();
    EXPECT_EQ(answer["status"], 204);
    std::string upper = method;
    // Upper-cases ASCII letters by arithmetic, so the expected value itself does not depend on the
    // locale.
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    EXPECT_NE(std::find(answer["headers"].begin(), answer["headers"].end(), json::array({"X-Method", upper})),
              answer["headers"].end())
        << answer.dump();
  }
}

}  // namespace
}  // namespace lumeq::services

// Runs the tests through run_under_process_locale, so every test here sees the locale taken from
// the environment.
int main(int argc, char** argv) { return run_under_process_locale(argc, argv); }
