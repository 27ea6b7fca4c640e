// The JSON body reader on its own: accepted forms and the exact descriptions
// of the faults that reach the extension.
#include <gtest/gtest.h>

#include "intake/payload.h"

namespace {

using lumeq::intake::ExtractPayload;
using lumeq::intake::PayloadError;
using lumeq::intake::read_extract_payload;
using Kind = PayloadError::Kind;

// The fields of want are html, source_url and source_title in that order, as the reordered-key
// case shows: {"source_title":"T","html":"h"} gives {"h", nullopt, "T"}.
struct Accepted {
  const char* body;
  ExtractPayload want;
};

// Leading whitespace, keys in any order and unknown keys with nested values are all accepted. A
// null and an absent optional both give nullopt, while "" stays a present empty string. A
// three-element array is read by position, and text after the first complete value is ignored.
// Escapes decode to UTF-8, with a surrogate pair becoming one four-byte sequence.
TEST(IntakePayload, AcceptedForms) {
  const Accepted cases[] = {
      {R"({"html":"x"})", {"x", std::nullopt, std::nullopt}},
      {R"({"source_title":"T","html":"h"})", {"h", std::nullopt, "T"}},
      {R"({"html":"x","n":12.5e3,"o":{"a":[1,{"b":[true,false,null]}],"c":"\u00e9"}})",
       {"x", std::nullopt, std::nullopt}},
      {R"( 	
 {"html":"","source_url":null,"source_title":""})",
       {"", std::nullopt, ""}},
      {R"(["s",null,"t"])", {"s", std::nullopt, "t"}},
      {R"([ "s" , "u" , null ])", {"s", "u", std::nullopt}},
      {R"({"html":"x"} and then anything {[)", {"x", std::nullopt, std::nullopt}},
      {R"(["a","b","c"]])", {"a", "b", "c"}},
      {R"({"html":"a\"b\\c\/d\b\f\n\r\t","source_url":"\u0041\u00e9\u20ac\ud83d\ude00"})",
       {"a\"b\\c/d\b\f\n\r\t", "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt}},
      {"{\"html\":\"caf\xc3\xa9\"}", {"caf\xc3\xa9", std::nullopt, std::nullopt}},
      // keys are compared after unescaping
      {R"({"\u0068tml":"x"})", {"x", std::nullopt, std::nullopt}},
      // an unknown key is not checked beyond being well-formed
      {R"({"HTML":1,"html":"x","x":"\udc00"})", {"x", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = read_extract_payload(c.body);
    // ASSERT ends the case before *got is read from a refusal and prints why the body was refused.
    ASSERT_TRUE(got) << got.error().description;
    EXPECT_EQ(*got, c.want);
  }
}

// kind separates faults in the JSON text itself from Data faults, where the JSON is well formed
// but its shape or types do not fit the payload.
struct Refused {
  std::string body;
  Kind kind;
  std::string description;
};

// Columns count the characters read before the fault. For a wrong type that is the end of the
// value, so {"html":5} gives 9. For a duplicate it is the end of the repeated key, and
// {"html":"a","html" is 18 characters. An empty body gives column 0, and three spaces give column
// 3.
TEST(IntakePayload, FaultDescriptions) {
  const Refused cases[] = {
      {"", Kind::Syntax, "EOF while parsing a value at line 1 column 0"},
      {"   ", Kind::Syntax, "EOF while parsing a value at line 1 column 3"},
      {R"({"source_url":"x"})", Kind::Data, "missing field `html` at line 1 column 18"},
      {R"({"html":5})", Kind::Data, "html: invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"html":-7})", Kind::Data, "html: invalid type: integer `-7`, expected a string at line 1 column 10"},
      {R"({"html":1.5})", Kind::Data,
       "html: invalid type: floating point `1.5`, expected a string at line 1 column 11"},
      {R"({"html":1e20})", Kind::Data,
       "html: invalid type: floating point `1e20`, expected a string at line 1 column 12"},
      {R"({"html":-0})", Kind::Data,
       "html: invalid type: floating point `-0.0`, expected a string at line 1 column 10"},
      {R"({"html":true})", Kind::Data, "html: invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"html":null})", Kind::Data, "html: invalid type: null, expected a string at line 1 column 12"},
      {R"({"html":[]})", Kind::Data, "html: invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"html":"x","source_url":{}})", Kind::Data,
       "source_url: invalid type: map, expected a string at line 1 column 25"},
      {R"({"html":"a","html":"b"})", Kind::Data, "duplicate field `html` at line 1 column 18"},
      {R"({"html":"h","source_url":null,"source_url":"u"})", Kind::Data,
       "duplicate field `source_url` at line 1 column 42"},
      {R"({"source_title":"a","html":"h","source_title":null})", Kind::Data,
       "duplicate field `source_title` at line 1 column 45"},
      {R"(["s"])", Kind::Data, "invalid length 1, expected struct ExtractPayload with 3 elements at line 1 column 5"},
      {R"([])", Kind::Data, "invalid length 0, expected struct ExtractPayload with 3 elements at line 1 column 2"},
      {R"(["a",null,"b","c"])", Kind::Syntax, "trailing characters at line 1 column 15"},
      {R"(["a",null,"b",])", Kind::Syntax, "trailing comma at line 1 column 15"},
      {R"(["a",5,"b"])", Kind::Data, "[1]: invalid type: integer `5`, expected a string at line 1 column 6"},
      {R"("abcdefghi")", Kind::Data,
       "invalid type: string \"abcdefghi\", expected struct ExtractPayload at line 1 column 11"},
      {R"("a\"b")", Kind::Data, "invalid type: string \"a\\\"b\", expected struct ExtractPayload at line 1 column 6"},
      {"42", Kind::Data, "invalid type: integer `42`, expected struct ExtractPayload at line 1 column 2"},
      {"null", Kind::Data, "invalid type: null, expected struct ExtractPayload at line 1 column 4"},
      {"x", Kind::Syntax, "expected value at line 1 column 1"},
      {"nul", Kind::Syntax, "EOF while parsing a value at line 1 column 3"},
      {"nulx", Kind::Syntax, "expected ident at line 1 column 4"},
      {R"({"html":"x")", Kind::Syntax, "EOF while parsing an object at line 1 column 11"},
      {R"({"html":"x)", Kind::Syntax, "html: EOF while parsing a string at line 1 column 10"},
      {R"({"html")", Kind::Syntax, "EOF while parsing an object at line 1 column 7"},
      {R"({"html" "x"})", Kind::Syntax, "expected `:` at line 1 column 9"},
      {R"({"html":"x" "y"})", Kind::Syntax, "expected `,` or `}` at line 1 column 13"},
      {R"({"html":"x",})", Kind::Syntax, "trailing comma at line 1 column 13"},
      {R"({5:"x"})", Kind::Syntax, "key must be a string at line 1 column 2"},
      {R"(["a" "b"])", Kind::Syntax, "expected `,` or `]` at line 1 column 6"},
      {R"(["a")", Kind::Syntax, "EOF while parsing a list at line 1 column 4"},
      {R"({"html":"\x"})", Kind::Syntax, "html: invalid escape at line 1 column 11"},
      {R"({"html":"\u12"})", Kind::Syntax, "html: invalid escape at line 1 column 15"},
      {R"({"html":"\u12)", Kind::Syntax, "html: EOF while parsing a string at line 1 column 13"},
      {R"({"html":"\u12zz"})", Kind::Syntax, "html: invalid escape at line 1 column 15"},
      {R"({"html":"\udc00"})", Kind::Syntax, "html: lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"html":"\ud800x"})", Kind::Syntax, "html: unexpected end of hex escape at line 1 column 16"},
      {R"({"html":"\ud800\u0041"})", Kind::Syntax, "html: lone leading surrogate in hex escape at line 1 column 21"},
      {"{\"html\":\"a\x01\"}", Kind::Syntax,
       "html: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"html\":\"\xff\"}", Kind::Syntax, "html: invalid unicode code point at line 1 column 11"},
      {R"({"html":01})", Kind::Syntax, "html: invalid number at line 1 column 10"},
      {R"({"html":1.})", Kind::Syntax, "html: invalid number at line 1 column 11"},
      {R"({"html":-x})", Kind::Syntax, "html: invalid number at line 1 column 10"},
      {R"({"html":1e400})", Kind::Syntax, "html: number out of range at line 1 column 13"},
      // a number cut short by the end: an early end in a field, an invalid number where skipped
      {R"({"html":1.)", Kind::Syntax, "html: EOF while parsing a value at line 1 column 10"},
      {R"({"html":-)", Kind::Syntax, "html: EOF while parsing a value at line 1 column 9"},
      {R"({"html":"x","n":-)", Kind::Syntax, "n: invalid number at line 1 column 17"},
      {R"({"html":"x","n":1.)", Kind::Syntax, "n: invalid number at line 1 column 18"},
      {R"({"html":"x","n":1e+)", Kind::Syntax, "n: invalid number at line 1 column 19"},
      {R"({"html":"x","n":[2E)", Kind::Syntax, "n: invalid number at line 1 column 19"},
      {R"({"html":"x","extra":[1,]})", Kind::Syntax, "extra: expected value at line 1 column 24"},
      {R"({"html":"x","extra":{"a":1,}})", Kind::Syntax, "extra: key must be a string at line 1 column 28"},
      {R"({"html":"x","extra":[1 2]})", Kind::Syntax, "extra: expected `,` or `]` at line 1 column 24"},
      {R"({"html":"x","extra":[[[)", Kind::Syntax, "extra: EOF while parsing a list at line 1 column 23"},
      {"{\n  \"html\": 5\n}", Kind::Data, "html: invalid type: integer `5`, expected a string at line 2 column 11"},
      {"[\n\"a\",\nnull,\n\"b\",\n\"c\"]", Kind::Syntax, "trailing characters at line 5 column 1"},
  };
  // Both the kind and the exact text are compared, so any rewording of a message fails here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = read_extract_payload(c.body);
    // ASSERT_FALSE keeps error() from being read on an accepted body.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().description, c.description);
  }
}

// Two hundred thousand nesting levels would need as many stack frames if the value were skipped
// recursively, enough to exhaust a typical thread stack. The body must still be accepted with html
// intact.
TEST(IntakePayload, DeepNestingInsideAnUnknownKeyIsSkippedWithoutRecursion) {
  std::string body = R"({"html":"x","deep":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  auto got = read_extract_payload(body);
  ASSERT_TRUE(got) << got.error().description;
  EXPECT_EQ(got->html, "x");
}

}  // namespace
