// The intake server's checks of headers and its reading of numbers give the
// same answers under every process locale (main sets it from the environment).
#include <string>
#include <vector>

#include "../common/process_locale_main.h"
#include "support.h"

namespace intake_test {
namespace {

const std::string kBearer = std::string("Authorization: Bearer ") + kToken;

// Builds a POST to /extract that carries the given Content-Type and the bearer header.
Request extract(std::string content_type, std::string body) {
  Request r;
  r.method = "POST";
  r.path = "/extract";
  r.headers = {"Content-Type: " + std::move(content_type), kBearer};
  r.body = std::move(body);
  return r;
}

// Letter case in the media type, the structured suffix and the charset parameter must not matter.
// Numbers must be read and echoed with '.' as the decimal mark: -2.25E-3 comes back as -0.00225,
// and 1.5e-999 underflows to 0.0 and is a 422 data fault. 1.5e999 overflows and is a 400 syntax
// fault.
TEST(IntakeUnderLocale, MediaTypesAndNumbersReadAsUnderC) {
  struct Case {
    const char* name;
    Request request;
    long status;
    std::string body;  // "" for an accepted page
  };
  // These prefixes tell the two refusals apart in the expected bodies, the first going with 422
  // and the second with 400.
  const std::string deser = "Failed to deserialize the JSON body into the target type: ";
  const std::string syntax = "Failed to parse the request body as JSON: ";
  const std::vector<Case> cases = {
      {"media type in capitals", extract("APPLICATION/JSON", R"({"html":"x"})"), 200, ""},
      {"suffix in capitals", extract("application/VND.EXAMPLE+JSON", R"({"html":"x"})"), 200, ""},
      {"charset parameter in capitals", extract("Application/Json; CHARSET=UTF-8", R"({"html":"x"})"), 200, ""},
      {"fraction", extract("application/json", R"({"html": 1.5})"), 422,
       deser + "html: invalid type: floating point `1.5`, expected a string at line 1 column 12"},
      {"negative fraction with exponent", extract("application/json", R"({"html":-2.25E-3})"), 422,
       deser + "html: invalid type: floating point `-0.00225`, expected a string at line 1 column 16"},
      {"beyond the largest double", extract("application/json", R"({"html": 1.5e999})"), 400,
       syntax + "html: number out of range at line 1 column 16"},
      {"too small for a double", extract("application/json", R"({"html":1.5e-999})"), 422,
       deser + "html: invalid type: floating point `0.0`, expected a string at line 1 column 16"},
  };
  // One server handles every case, and its port must be non-zero before any request is sent.
  RunningServer server;
  ASSERT_NE(server.port, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = send(server.port, Protocol::Http1, c.request);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.status, c.status);
    // Calls are taken after every case. An accepted page must yield exactly two, the second
    // carrying html "x", and a refusal must yield none.
    const auto calls = server.app->take();
    if (c.body.empty()) {
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[1].payload["html"], "x");
    } else {
      EXPECT_EQ(reply.body, c.body);
      EXPECT_TRUE(calls.empty());
    }
  }
}

}  // namespace
}  // namespace intake_test

int main(int argc, char** argv) { return run_under_process_locale(argc, argv); }
