#include "intake/payload.h"

#include "common/json_text.h"
#include "common/utf8.h"
#include "platform/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace lumeq::intake {
namespace {

enum class Code {
  EofList,
  EofObject,
  EofString,
  EofValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicode,
  ControlCharacter,
  KeyMustBeString,
  LoneLeadingSurrogate,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
};

const char* code_text(Code c) {
  switch (c) {
    case Code::EofList: return "EOF while parsing a list";
    case Code::EofObject: return "EOF while parsing an object";
    case Code::EofString: return "EOF while parsing a string";
    case Code::EofValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedIdent: return "expected ident";
    case Code::ExpectedValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicode: return "invalid unicode code point";
    case Code::ControlCharacter: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeString: return "key must be a string";
    case Code::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
  }
  return "";
}

// A fault while reading. Faults of the record (Data) get their position only
// when they leave the value that raised them, like the syntax faults of that
// value would have had.
struct Fault {
  PayloadError::Kind kind = PayloadError::Kind::Syntax;
  std::string message;
  // Set by set_position; fix_position only positions a fault that is not yet positioned.
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;
  std::optional<std::string> path;  // innermost value that saw the fault
};

struct Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shortest round-trip digits, written with a decimal point or an exponent
// in the way the error texts show floating-point values ("1.0", "1e20").
std::string format_float(double v) {
  char buf[64];
  // Without a precision, scientific to_chars gives the shortest digits that read back as the same
  // double; the code below lays them out again.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  std::string_view exponent = sci.substr(epos + 1);
  if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
  int e = 0;
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), e);
  const int len = static_cast<int>(digits.size());
  const int k = e - (len - 1);  // exponent of the last digit
  const int kk = e + 1;         // position of the decimal point
  // Worked cases: 1.0 has digits "1" and e 0, giving "1.0"; 1.5 has "15" and e 0, giving "1.5";
  // 0.001 has "1" and e -3, giving "0.001"; 1e20 has kk 21, past 16, giving "1e20"; 1.25e-7 gives
  // "1.25e-7".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (len == 1) {
    out += digits;
    out += "e" + std::to_string(kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out += digits.substr(1);
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

// A string as the error texts quote it: in double quotes, with the escapes of
// those texts (\0, \u{1f}), which are not JSON's; JSON strings are written by
// common/json_text.h.
std::string quote_found_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          out += "}";
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Result<ExtractPayload, PayloadError> read() {
    ExtractPayload out;
    if (read_payload(out)) return out;
    PayloadError err;
    err.kind = fault_.kind;
    if (fault_.path) err.description = *fault_.path + ": ";
    err.description += fault_.message;
    err.description += " at line " + std::to_string(fault_.line) + " column " + std::to_string(fault_.column);
    return fail(std::move(err));
  }

 private:
  static constexpr int kEnd = -1;

  // Bytes come back as 0 to 255, so kEnd (-1) never matches a real byte.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : kEnd; }

  // Skips JSON white space and answers the next byte, unread.
  int skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++i_;
    }
    return peek();
  }

  void set_position(std::size_t index) {
    const std::string_view before = s_.substr(0, index);
    const auto nl = before.rfind('\n');
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t lines = 1;
    for (std::size_t k = 0; k < line_start; ++k) {
      if (s_[k] == '\n') ++lines;
    }
    fault_.line = lines;
    fault_.column = index - line_start;
    fault_.positioned = true;
  }

  // A syntax fault at the last byte read.
  bool fail_at(Code c) {
    fault_ = {};
    fault_.kind = PayloadError::Kind::Syntax;
    fault_.message = code_text(c);
    set_position(i_);
    return false;
  }

  // A syntax fault at the byte looked at but not yet read.
  bool fail_peek(Code c) {
    fault_ = {};
    fault_.kind = PayloadError::Kind::Syntax;
    fault_.message = code_text(c);
    // Clamped at the end of the body, where the position is one past the last byte.
    set_position(std::min(s_.size(), i_ + 1));
    return false;
  }

  // Left unpositioned until fix_position runs on the way out.
  bool fail_data(std::string message) {
    fault_ = {};
    fault_.kind = PayloadError::Kind::Data;
    fault_.message = std::move(message);
    return false;
  }

  void fix_position() {
    if (!fault_.positioned) set_position(i_);
  }

  // Faults travel outward, so the first call, from the innermost value, is the one kept.
  void track(const std::string& segment) {
    if (!fault_.path) fault_.path = segment;
  }

  // Reads the rest of a literal byte by byte: "nul" at the end is an early end of value, and
  // "nulx" is an expected ident at the 'x'.
  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ == s_.size()) return fail_at(Code::EofValue);
      if (s_[i_++] != expected) return fail_at(Code::ExpectedIdent);
    }
    return true;
  }

  bool decode_hex(std::uint32_t& value) {
    // With fewer than four bytes left, the reader moves to the end and reports an early end of
    // string.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail_at(Code::EofString);
    }
    value = 0;
    bool ok = true;
    // All four digits are read even when one is not hex, so an invalid escape is positioned at the
    // fourth.
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(static_cast<unsigned char>(s_[i_ + k]));
      if (h < 0) ok = false;
      value = value * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    return ok || fail_at(Code::InvalidEscape);
  }

  // After a backslash. With out == nullptr the escape is only checked.
  bool parse_escape(std::string* out) {
    if (i_ == s_.size()) return fail_at(Code::EofString);
    const char c = s_[i_++];
    char simple = 0;
    switch (c) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return fail_at(Code::InvalidEscape);
    }
    if (simple != 0) {
      if (out) out->push_back(simple);
      return true;
    }
    std::uint32_t n1 = 0;
    if (!decode_hex(n1)) return false;
    if (!out) return true;
    // A low surrogate with no high one before it is reported under this code.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_at(Code::LoneLeadingSurrogate);
    std::uint32_t cp = n1;
    if (n1 >= 0xD800 && n1 <= 0xDBFF) {
      if (i_ == s_.size()) return fail_at(Code::EofString);
      if (s_[i_++] != '\\') return fail_at(Code::UnexpectedEndOfHexEscape);
      if (i_ == s_.size()) return fail_at(Code::EofString);
      if (s_[i_++] != 'u') return fail_at(Code::UnexpectedEndOfHexEscape);
      std::uint32_t n2 = 0;
      if (!decode_hex(n2)) return false;
      if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_at(Code::LoneLeadingSurrogate);
      cp = (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    }
    platform::append_utf8(*out, static_cast<char32_t>(cp));
    return true;
  }

  // After the opening quote. With out == nullptr the string is only checked.
  bool parse_str(std::string* out) {
    if (out) out->clear();
    std::size_t start = i_;
    for (;;) {
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        // Copies plain runs in one piece, up to the next quote, backslash or raw control byte.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ == s_.size()) return fail_at(Code::EofString);
      const char c = s_[i_];
      if (c == '"') {
        if (out) out->append(s_.substr(start, i_ - start));
        ++i_;
        // UTF-8 is checked once over the whole decoded string, so its fault is positioned at the
        // closing quote.
        if (out && !is_valid_utf8(*out)) return fail_at(Code::InvalidUnicode);
        return true;
      }
      if (c == '\\') {
        if (out) out->append(s_.substr(start, i_ - start));
        ++i_;
        if (!parse_escape(out)) return false;
        start = i_;
        continue;
      }
      ++i_;
      // A raw byte below 0x20 is rejected, and the fault is positioned at that byte.
      return fail_at(Code::ControlCharacter);
    }
  }

  // At '-' or a digit. With value == nullptr the number is only checked, and
  // a number cut short by the end of the body is an invalid number rather
  // than an early end, as the reader words it for values it skips.
  bool parse_number(Number* value) {
    const std::size_t begin = i_;
    const Code cut_short = value ? Code::EofValue : Code::InvalidNumber;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ == s_.size()) return fail_at(cut_short);
    const char first = s_[i_++];
    if (first == '0') {
      // A leading 0 may not be followed by a digit, so "01" fails at the '1'.
      if (is_digit(peek())) return fail_peek(Code::InvalidNumber);
    } else if (first >= '1' && first <= '9') {
      while (is_digit(peek())) ++i_;
    } else {
      return fail_at(Code::InvalidNumber);
    }
    bool is_float = false;
    if (peek() == '.') {
      is_float = true;
      ++i_;
      if (!is_digit(peek())) {
        return fail_peek(peek() == kEnd ? cut_short : Code::InvalidNumber);
      }
      while (is_digit(peek())) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (i_ == s_.size()) return fail_at(cut_short);
      // An exponent needs at least one digit after its optional sign.
      if (!is_digit(s_[i_++])) return fail_at(Code::InvalidNumber);
      while (is_digit(peek())) ++i_;
    }
    if (!value) return true;
    const std::string text(s_.substr(begin, i_ - begin));
    // Integers that fit are kept exact: non-negative ones up to 2^64 - 1 as Unsigned, negative
    // ones from -1 to -2^63 as Signed. "-0" and larger magnitudes fall through to a double, so
    // 18446744073709551616 is described as "floating point `1.8446744073709552e19`".
    if (!is_float) {
      std::uint64_t magnitude = 0;
      const char* digits = text.c_str() + (negative ? 1 : 0);
      auto [p, ec] = std::from_chars(digits, text.c_str() + text.size(), magnitude);
      (void)p;
      if (ec == std::errc()) {
        if (!negative) {
          value->kind = Number::Kind::Unsigned;
          value->u = magnitude;
          return true;
        }
        if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
          value->kind = Number::Kind::Signed;
          // The negation is done in unsigned arithmetic and then converted; a magnitude of 2^63
          // gives the lowest int64 value, which has no positive counterpart.
          value->i = static_cast<std::int64_t>(0 - magnitude);
          return true;
        }
      }
    }
    value->kind = Number::Kind::Float;
    const auto f = read_json_double(text);
    // A value that read_json_double cannot give is reported as out of range.
    if (!f) return fail_at(Code::NumberOutOfRange);
    value->f = *f;
    return true;
  }

  static std::string describe(const Number& n) {
    switch (n.kind) {
      case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
      case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
      case Number::Kind::Float: return "floating point `" + format_float(n.f) + "`";
    }
    return "";
  }

  // The value ahead is not what `expected` wants: name what it is.
  bool invalid_type(const char* expected) {
    // Scalars are read in full so they can be named, so the fault lands after the offending value.
    // Arrays and objects are named from their first byte without being read. A syntax fault inside
    // the scalar takes the place of the type fault.
    std::string found;
    switch (peek()) {
      case 'n':
        ++i_;
        if (!parse_ident("ull")) return false;
        found = "null";
        break;
      case 't':
        ++i_;
        if (!parse_ident("rue")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        ++i_;
        if (!parse_ident("alse")) return false;
        found = "boolean `false`";
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        Number n;
        if (!parse_number(&n)) return false;
        found = describe(n);
        break;
      }
      case '"': {
        ++i_;
        std::string s;
        if (!parse_str(&s)) return false;
        found = "string " + quote_found_string(s);
        break;
      }
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default: return fail_peek(Code::ExpectedValue);
    }
    fail_data("invalid type: " + found + ", expected " + expected);
    fix_position();
    return false;
  }

  bool read_string(std::string& out) {
    const int p = skip_ws();
    if (p == kEnd) return fail_peek(Code::EofValue);
    // Any non-string, null included, is a type fault; null as html gives "invalid type: null,
    // expected a string".
    if (p != '"') return invalid_type("a string");
    ++i_;
    return parse_str(&out);
  }

  bool read_optional_string(std::optional<std::string>& out) {
    // null clears the field; anything else must be a string.
    if (skip_ws() == 'n') {
      ++i_;
      if (!parse_ident("ull")) return false;
      out.reset();
      return true;
    }
    std::string s;
    if (!read_string(s)) return false;
    out = std::move(s);
    return true;
  }

  // Checks and skips one value of any kind, without recursion.
  bool skip_value() {
    // Iterative with an explicit stack, so deep nesting costs heap memory rather than call depth.
    // enclosing is the innermost open container and outer holds the rest. Each pass reads one
    // value, then either opens a frame or finishes items and closes frames until a comma or a
    // fresh item is due.
    std::vector<char> outer;  // enclosing '[' / '{' beyond the innermost
    std::optional<char> enclosing;
    for (;;) {
      const int p = skip_ws();
      std::optional<char> opened;
      switch (p) {
        case kEnd: return fail_peek(Code::EofValue);
        case 'n':
          ++i_;
          if (!parse_ident("ull")) return false;
          break;
        case 't':
          ++i_;
          if (!parse_ident("rue")) return false;
          break;
        case 'f':
          ++i_;
          if (!parse_ident("alse")) return false;
          break;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
          if (!parse_number(nullptr)) return false;
          break;
        case '"':
          ++i_;
          if (!parse_str(nullptr)) return false;
          break;
        case '[':
        case '{':
          if (enclosing) outer.push_back(*enclosing);
          enclosing.reset();
          ++i_;
          opened = static_cast<char>(p);
          break;
        default: return fail_peek(Code::ExpectedValue);
      }
      bool accept_comma;
      char frame;
      if (opened) {
        // Right after '[' or '{' a comma is not allowed, but an immediate close is, for an empty
        // container.
        accept_comma = false;
        frame = *opened;
      } else if (enclosing) {
        accept_comma = true;
        frame = *enclosing;
        enclosing.reset();
      } else if (!outer.empty()) {
        accept_comma = true;
        frame = outer.back();
        outer.pop_back();
      } else {
        return true;
      }
      for (;;) {
        const int q = skip_ws();
        // After a comma another item must follow, so "[1,]" fails with expected value at the ']'.
        if (q == ',' && accept_comma) {
          ++i_;
          break;
        }
        const bool closes = (q == ']' && frame == '[') || (q == '}' && frame == '{');
        if (!closes) {
          if (q == kEnd) {
            return fail_peek(frame == '[' ? Code::EofList : Code::EofObject);
          }
          if (accept_comma) {
            return fail_peek(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd);
          }
          // With no comma allowed, the first item of a fresh container follows.
          break;
        }
        ++i_;
        // Closing the outermost container ends the skip. Otherwise the loop moves on to the frame
        // around it, where a comma or another close may follow.
        if (outer.empty()) return true;
        frame = outer.back();
        outer.pop_back();
        accept_comma = true;
      }
      // Each object item is a string key and a colon before its value.
      if (frame == '{') {
        const int k = skip_ws();
        if (k == kEnd) return fail_peek(Code::EofObject);
        if (k != '"') return fail_peek(Code::KeyMustBeString);
        ++i_;
        if (!parse_str(nullptr)) return false;
        const int c = skip_ws();
        if (c == kEnd) return fail_peek(Code::EofObject);
        if (c != ':') return fail_peek(Code::ExpectedColon);
        ++i_;
      }
      enclosing = frame;
    }
  }

  bool parse_colon() {
    const int p = skip_ws();
    if (p == ':') {
      ++i_;
      return true;
    }
    return fail_peek(p == kEnd ? Code::EofObject : Code::ExpectedColon);
  }

  bool read_object(ExtractPayload& out) {
    // Keys are compared byte for byte after unescaping. seen marks the known fields read so far;
    // unknown keys may repeat.
    static constexpr const char* kFields[] = {"html", "source_url", "source_title"};
    bool seen[3] = {false, false, false};
    bool first = true;
    std::string key;
    for (;;) {
      int p = skip_ws();
      // '}' is left for end_object to consume, whether the object is empty or an item came before
      // it.
      if (p == '}') break;
      if (p == ',' && !first) {
        ++i_;
        p = skip_ws();
      } else if (p != kEnd) {
        if (!first) return fail_peek(Code::ExpectedObjectCommaOrEnd);
        first = false;
      } else {
        return fail_peek(Code::EofObject);
      }
      if (p == '}') return fail_peek(Code::TrailingComma);
      if (p == kEnd) return fail_peek(Code::EofValue);
      if (p != '"') return fail_peek(Code::KeyMustBeString);
      ++i_;
      if (!parse_str(&key)) return false;

      int field = -1;
      for (int f = 0; f < 3; ++f) {
        if (key == kFields[f]) field = f;
      }
      if (field >= 0 && seen[field]) {
        return fail_data(std::string("duplicate field `") + kFields[field] + "`");
      }
      if (!parse_colon()) return false;
      bool ok;
      switch (field) {
        case 0: ok = read_string(out.html); break;
        case 1: ok = read_optional_string(out.source_url); break;
        case 2: ok = read_optional_string(out.source_title); break;
        default: ok = skip_value(); break;
      }
      if (!ok) {
        // Only a failing value gets the key as its path; a duplicate key gets none.
        track(key);
        return false;
      }
      if (field >= 0) seen[field] = true;
    }
    // html is required, and the other two may be absent. The fault is positioned after end_object
    // consumes '}', so {} reports column 2.
    if (!seen[0]) return fail_data("missing field `html`");
    return true;
  }

  bool read_array(ExtractPayload& out) {
    bool first = true;
    for (int index = 0; index < 3; ++index) {
      int p = skip_ws();
      if (p == ']') {
        return fail_data("invalid length " + std::to_string(index) +
                         ", expected struct ExtractPayload with 3 elements");
      }
      if (p == ',' && !first) {
        ++i_;
        p = skip_ws();
      } else if (p != kEnd) {
        if (!first) return fail_peek(Code::ExpectedListCommaOrEnd);
        first = false;
      } else {
        return fail_peek(Code::EofList);
      }
      if (p == ']') return fail_peek(Code::TrailingComma);
      if (p == kEnd) return fail_peek(Code::EofValue);
      const bool ok = index == 0   ? read_string(out.html)
                      : index == 1 ? read_optional_string(out.source_url)
                                   : read_optional_string(out.source_title);
      if (!ok) {
        // The path names the element by its index, as "[1]".
        track("[" + std::to_string(index) + "]");
        return false;
      }
    }
    return true;
  }

  // Reached with '}' next after a full object. After a fault it still moves the reader, whose
  // position read_payload then uses.
  bool end_object() {
    const int p = skip_ws();
    if (p == '}') {
      ++i_;
      return true;
    }
    if (p == ',') return fail_peek(Code::TrailingComma);
    return fail_peek(p == kEnd ? Code::EofObject : Code::TrailingCharacters);
  }

  bool end_array() {
    const int p = skip_ws();
    if (p == ']') {
      ++i_;
      return true;
    }
    if (p == ',') {
      ++i_;
      // A comma after the third element is a trailing comma if ']' follows; otherwise it starts a
      // fourth element, which is reported as trailing characters.
      return fail_peek(skip_ws() == ']' ? Code::TrailingComma : Code::TrailingCharacters);
    }
    return fail_peek(p == kEnd ? Code::EofList : Code::TrailingCharacters);
  }

  bool read_payload(ExtractPayload& out) {
    const int p = skip_ws();
    if (p == kEnd) return fail_peek(Code::EofValue);
    // A body that is neither array nor object is a type fault naming what it is, such as "invalid
    // type: string \"x\", expected struct ExtractPayload".
    if (p != '[' && p != '{') return invalid_type("struct ExtractPayload");
    ++i_;
    const bool ok = p == '[' ? read_array(out) : read_object(out);
    // The closing bracket is looked for even after a fault, and a record
    // fault takes its position from where that leaves the reader.
    Fault saved = fault_;
    const bool closed = p == '[' ? end_array() : end_object();
    if (!ok) {
      fault_ = std::move(saved);
      fix_position();
      return false;
    }
    return closed;
  }

  // A view of the body, which must outlive the Reader; read_extract_payload keeps both within one
  // call.
  std::string_view s_;
  std::size_t i_ = 0;
  Fault fault_;
};

}  // namespace

Result<ExtractPayload, PayloadError> read_extract_payload(std::string_view body) { return Reader(body).read(); }

}  // namespace lumeq::intake
