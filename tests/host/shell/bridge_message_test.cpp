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
      {"\"a\xED\xA0\xBD"
       "b\"",
       "\"a" + kFffd + "b\""},
      {"\"\xED\xBF\xBF\"", "\"" + kFffd + "\""},
      {"\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF\"",
       "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF\""},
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
      "\xED\xB8\x80"
      R"(",{"inner":"{\"t\":\"\\ud83d\"}"}]}})");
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

TEST(BridgeMessage, ArgumentsReadAsTheJsonLibraryReadsThem) {
  // Numbers keep their kind and exact value; escapes, nesting and a repeated key as the library has them.
  const std::vector<std::string> args = {
      R"({"values":[0,-0,1,-1,4294967295,4294967296,-2147483649,9223372036854775807,18446744073709551615,
         18446744073709551616,-9223372036854775809,0.1,1e2,-1.5e-7,5e-324,1.7976931348623157e308,
         1.3927926388013963e-143,1.7161392603081718e+277]})",
      R"({"t":"a\"b\\c\/d\b\f\n\r\t\u0000\u00e9\u20ac\ud83d\ude00","e":"","u":"é€😀"})",
      R"({"deep":[[[{"a":[{},[],null,true,false]}]]],"k":1,"k":2})",
      R"( { "spaced" : [ 1 , 2 ] } )",
  };
  for (const auto& a : args) {
    auto m = parse_bridge_message(R"({"key":"k","cmd":"c","args":)" + a + "}");
    ASSERT_TRUE(m) << a;
    const auto expected = nlohmann::json::parse(a);
    EXPECT_EQ(m->args, expected) << a;
    EXPECT_EQ(m->args.dump(), expected.dump()) << a;
    const auto got = m->args.flatten(), want = expected.flatten();
    ASSERT_EQ(got.size(), want.size()) << a;
    for (const auto& [path, value] : want.items())  // the same kinds of number, not only equal values
      EXPECT_EQ(got.at(path).type(), value.type()) << a << " " << path;
  }
  for (const char* bad :
       {R"({"args":[1,]})", R"({"args":01})", R"({"args":NaN})", R"({"a":1} x)", "{\"a\":\"\x01\"}", R"({"a":"\x"})"}) {
    EXPECT_FALSE(parse_bridge_message(bad)) << bad;
  }
  // A NUL byte in the text ends the message; what follows it is not read.
  EXPECT_FALSE(parse_bridge_message(std::string("{\"a\":1}\0{", 9)));
}
