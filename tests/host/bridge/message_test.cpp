#include "bridge/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>

using lumeq::bridge::parse_bridge_message;
using lumeq::bridge::settle_json_text;

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string fixed(std::string s) {
  settle_json_text(s);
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

namespace {

using lumeq::bridge::kMaxBridgeNesting;
using lumeq::bridge::read_json_number;

// The numbers of a message's args as this reader has them, or nothing when it refuses the message.
std::optional<nlohmann::json> read_args(const std::string& args) {
  auto m = parse_bridge_message(R"({"key":"k","cmd":"c","args":)" + args + "}");
  if (!m) return std::nullopt;
  return m->args;
}

// The same value, kind and bits (-0.0 is not 0.0, 1 unsigned is not 1 signed).
void expect_identical(const nlohmann::json& got, const nlohmann::json& want, const std::string& text) {
  ASSERT_EQ(got.type(), want.type()) << text;
  if (want.is_number_float()) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.get<double>()), std::bit_cast<std::uint64_t>(want.get<double>()))
        << text << ": " << got.get<double>() << " against " << want.get<double>();
  } else {
    EXPECT_EQ(got, want) << text;
  }
}

// A double as the page's JSON.stringify writes it: its shortest digits, in
// plain notation from 1e-6 up to below 1e21 and as d.ddde+X outside that.
std::string as_javascript_writes(double v) {
  if (v == 0) return "0";
  char buf[40];
  std::string sci(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr);
  const bool minus = sci[0] == '-';
  const std::size_t e = sci.find('e');
  std::string digits = sci.substr(minus, e - minus);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(sci.substr(e + 1));
  const int k = static_cast<int>(digits.size());
  std::string out = minus ? "-" : "";
  if (exponent >= -6 && exponent < 21) {
    if (exponent >= k - 1)
      out += digits + std::string(exponent - k + 1, '0');
    else if (exponent >= 0)
      out += digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
    else
      out += "0." + std::string(-exponent - 1, '0') + digits;
  } else {
    out += digits.substr(0, 1) + (k > 1 ? "." + digits.substr(1) : "") + "e" + (exponent > 0 ? "+" : "-") +
           std::to_string(std::abs(exponent));
  }
  return out;
}

}  // namespace

TEST(BridgeMessage, NumbersReadExactlyAsTheJsonLibraryAndFromCharsReadThem) {
  const std::string zeros800(783, '0');
  std::vector<std::string> texts = {
      // Once read wrongly, refused or fatal.
      "2.2250738585072014e-340", "184467440737095516158", "0e-23", "-0e200", "1.0000000000000000e-340", "0e400",
      "-0e400", "0.000E+999", "-0.0e-99999999999",
      // Around 2^63 and 2^64, and the zeros.
      "9223372036854775807", "9223372036854775808", "9223372036854775809", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551615", "18446744073709551616", "-18446744073709551616", "0", "-0", "0.0",
      "-0.0", "0e0", "-0E-0",
      // Denormals and the ends of the range, the halfway points between them included.
      "5e-324", "4.9406564584124654e-324", "2.4703282292062327e-324", "2.4703282292062328e-324",
      "-2.4703282292062328e-324", "1e-320", "2.2250738585072011e-308", "2.2250738585072012e-308",
      "2.2250738585072014e-308", "1e-400", "-1e-400", "1.7976931348623157e308", "1.7976931348623158e+308",
      "1.7976931348623159e308", "1e309", "-1e400", "1e-99999999999999999999",
      // 17 significant digits, and integers past 2^53 on and off a halfway point.
      "0.10000000000000001", "1.2345678901234567e89", "9007199254740993", "9007199254740993.0",
      "9007199254740993.000000000000000000000000001", "-1.5E-7", "1E+2", "123456789012345678.9",
      // 800 digits: just above and exactly on a halfway point, a long fraction, huge integers.
      "9007199254740993." + zeros800 + "1", "9007199254740993." + zeros800 + "0", "0." + std::string(800, '3'),
      "1" + std::string(799, '0'), "1" + std::string(400, '0') + "e-300", "17976931348623157" + std::string(292, '0'),
      "-17976931348623157" + std::string(292, '0') + ".5", "0." + std::string(799, '0') + "1e800"};
  for (const auto& t : texts) {
    const auto want = nlohmann::json::parse("[" + t + "]", nullptr, false);
    const auto got = read_args("[" + t + "]");
    if (want.is_discarded()) {
      EXPECT_FALSE(got) << t << " is refused by the JSON library";
      EXPECT_FALSE(read_json_number(t)) << t;
      continue;
    }
    ASSERT_TRUE(got) << t;
    expect_identical((*got)[0], want[0], t);
    expect_identical(*read_json_number(t), want[0], t);
    if (want[0].is_number_float()) {
      double v = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      if (r.ec == std::errc()) expect_identical((*got)[0], v, t + " (from_chars)");
    }
  }
  // Where a number is written again, the message around it stays as it was.
  const std::string around = R"({"a":[0e400,-0e999],"b":"0e400","c":1)" + std::string(400, '0') + R"(e-390,"d":2})";
  auto m = read_args(around);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->dump(), R"({"a":[0.0,-0.0],"b":"0e400","c":10000000000.0,"d":2})");
  EXPECT_EQ(m->dump(), nlohmann::json::parse(around).dump());
  // Numbers that are not JSON stay refused, also where the reader writes numbers again.
  for (const char* bad :
       {"[00e400]", "[0e9e999]", "[-0e9e999]", "[0.e400]", "[0e]", "[-]", "[01]", "[.5]", "[+1]", "[1e400x]", "[0x10]"})
    EXPECT_FALSE(read_args(bad)) << bad;
}

TEST(BridgeMessage, NumbersAsThePageWritesThemComeBackIdentical) {
  // 200,000 doubles from random bits and whole numbers up to 2^53, in messages of 1,000.
  std::mt19937_64 random(35);
  for (int batch = 0; batch < 200; ++batch) {
    std::string text = "[";
    for (int i = 0; i < 1000; ++i) {
      double v;
      do v = std::bit_cast<double>(random());
      while (!std::isfinite(v));
      if (i % 4 == 0) v = static_cast<double>(static_cast<std::int64_t>(random() >> 11) - (std::int64_t{1} << 52));
      text += (i ? "," : "") + as_javascript_writes(v);
    }
    text += "]";
    const auto want = nlohmann::json::parse(text);
    const auto got = read_args(text);
    ASSERT_TRUE(got) << text.substr(0, 200);
    for (std::size_t i = 0; i < want.size(); ++i) {
      expect_identical((*got)[i], want[i], want[i].dump());
      if (HasFailure()) return;
    }
  }
  EXPECT_EQ(as_javascript_writes(1e21), "1e+21");
  EXPECT_EQ(as_javascript_writes(-1.5e-7), "-1.5e-7");
  EXPECT_EQ(as_javascript_writes(123.456), "123.456");
  EXPECT_EQ(as_javascript_writes(0.000001), "0.000001");
}

TEST(BridgeMessage, NestingBeyondTheBoundIsRefusedAndTheBoundItselfRead) {
  auto nested = [](std::size_t levels, const char* open, const char* close, const std::string& inner) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += open;
    s += inner;
    for (std::size_t i = 0; i < levels; ++i) s += close;
    return s;
  };
  const std::string refusal =
      "a bridge message may nest lists and objects at most " + std::to_string(kMaxBridgeNesting) + " levels deep";
  // The message's own braces are one level, args a second, and so on.
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
    const std::string at_bound = nested(kMaxBridgeNesting - 1, open, close, "1");
    auto m = parse_bridge_message(R"({"key":"k","cmd":"c","args":)" + at_bound + "}");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->args.dump(), nlohmann::json::parse(at_bound).dump());
    auto beyond =
        parse_bridge_message(R"({"key":"k","cmd":"c","args":)" + nested(kMaxBridgeNesting, open, close, "1") + "}");
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), refusal);
  }
  // An event's payload inside args: the same bound, counted from the message.
  const std::string payload = nested(kMaxBridgeNesting - 3, "[", "]", "{}");
  auto emit = parse_bridge_message(R"({"key":"k","cmd":"event:emit","args":{"event":"e","payload":)" + payload + "}}");
  ASSERT_TRUE(emit) << emit.error();
  EXPECT_EQ(emit->args["payload"].dump(), payload);
  auto deeper =
      parse_bridge_message(R"({"key":"k","cmd":"event:emit","args":{"event":"e","payload":[)" + payload + "]}}");
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), refusal);
  // A million levels, as once crashed the host: refused, and the reader's own stack holds.
  auto million = parse_bridge_message(R"({"key":"k","cmd":"c","args":)" + nested(1'000'000, "[", "]", "") + "}");
  ASSERT_FALSE(million);
  EXPECT_EQ(million.error(), refusal);
}
