#include "shell/bridge_message.h"

#include <gtest/gtest.h>

using lumeq::shell::parse_bridge_message;
using lumeq::shell::replace_lone_surrogates;

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string fixed(std::string s) {
  replace_lone_surrogates(s);
  return s;
}

}  // namespace

TEST(BridgeMessage, LoneSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      // escapes: a high half alone (at the end, before other text, before a second high half), a low half alone
      {R"("Title \ud83d")", R"("Title \ufffd")"},
      {R"("\uD83Dx")", R"("\ufffdx")"},
      {R"("\ud83d\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},
      {R"("\ude00 and \udfff")", R"("\ufffd and \ufffd")"},
      // kept: a whole pair, other escapes, an escaped backslash before a "u"
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {R"("\u00e9\n\"\\")", R"("\u00e9\n\"\\")"},
      {R"("\\ud83d")", R"("\\ud83d")"},
      // bytes: an encoded surrogate is one replacement; valid text is kept
      {"\"a\xED\xA0\xBD" "b\"", "\"a" + kFffd + "b\""},
      {"\"\xED\xBF\xBF\"", "\"" + kFffd + "\""},
      {"\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF\"", "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF\""},
      // other invalid bytes: a stray tail byte, a cut sequence at the end, an overlong form
      {"\"\x80x\"", "\"" + kFffd + "x\""},
      {"\"x\xF0\x9F\x98", "\"x" + kFffd + kFffd + kFffd},
      {"\"\xC0\xAF\"", "\"" + kFffd + kFffd + "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(c.in), c.out) << c.in;
}

TEST(BridgeMessage, AMessageWithLoneSurrogatesIsRead) {
  // As the page's JSON.stringify writes a text that ends in half an emoji.
  auto m = parse_bridge_message(
      R"({"key":"k","cmd":"sql:execute","binary":false,"args":{"db":"sqlite:x.db","values":["Cut \ud83d",")"
      "\xED\xB8\x80" R"(",{"inner":"{\"t\":\"\\ud83d\"}"}]}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->key, "k");
  EXPECT_EQ(m->cmd, "sql:execute");
  const auto& values = m->args["values"];
  EXPECT_EQ(values[0], "Cut " + kFffd);
  EXPECT_EQ(values[1], kFffd);
  // The page's own JSON text inside a value keeps its escape as text.
  EXPECT_EQ(values[2]["inner"], R"({"t":"\ud83d"})");
}

TEST(BridgeMessage, ShapesOfMessages) {
  for (const char* bad : {"just a text", "42", "[1]", "", "{\"key\":", "null"}) {
    auto m = parse_bridge_message(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error(), "a bridge message must be an object");
  }
  auto m = parse_bridge_message(R"({"key":12,"cmd":["x"],"binary":"yes","args":null})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->key);
  EXPECT_FALSE(m->cmd);
  EXPECT_FALSE(m->binary);
  EXPECT_EQ(m->args, nlohmann::json::object());
  auto bytes = parse_bridge_message(R"({"key":"k","cmd":"c","binary":true,"args":[1,2,255]})");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->binary);
  EXPECT_EQ(bytes->args, nlohmann::json::array({1, 2, 255}));
}
