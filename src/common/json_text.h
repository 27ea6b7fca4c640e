// The host's one JSON string escaper, for text written directly instead of as
// a document: escapes as the JSON library's writer makes them (invalid bytes
// become U+FFFD). Numbers too, the shortest text that reads back the same, and
// the reading of a number's text whatever the process locale.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace lumeq {

// Appends `s` as a JSON string: quotes, backslash and control characters
// escaped, every invalid byte (an encoded surrogate: its three) as U+FFFD.
// Stops and answers false as soon as `out` holds more than `max_size` bytes
// (an escape takes up to six for one): the caller drops what was written.
inline bool append_json_string(std::string& out, std::string_view s, std::size_t max_size = std::string::npos) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    if (out.size() > max_size) return false;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      const std::size_t start = i;
      while (i < s.size()) {
        const unsigned char d = static_cast<unsigned char>(s[i]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++i;
      }
      out.append(s, start, i - start);
      continue;
    }
    if (c < 0x80) {
      out += '\\';
      switch (c) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '\b': out += 'b'; break;
        case '\f': out += 'f'; break;
        case '\n': out += 'n'; break;
        case '\r': out += 'r'; break;
        case '\t': out += 't'; break;
        default:
          out += "u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
      }
      ++i;
      continue;
    }
    bool surrogate = false;
    if (std::size_t n = utf8_sequence_length(s, i, surrogate)) {
      out.append(s, i, n);
      i += n;
    } else {
      out += kReplacementCharacter;
      i += surrogate ? 3 : 1;
    }
  }
  out += '"';
  return out.size() <= max_size;
}

inline void append_json_number(std::string& out, std::int64_t v) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// The shortest text that reads back as the same double; JSON has no infinities.
inline void append_json_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

namespace json_text_detail {

// Whether a number that from_chars found out of a double's range is too small
// for one (it reads as zero) rather than too large: the power of ten of its
// first significant digit is negative. Both ends are hundreds of powers away.
inline bool below_range(std::string_view t) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = t[0] == '-' ? 1 : 0;
  long magnitude = 0;
  if (t[i] != '0') {
    const std::size_t start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    magnitude = static_cast<long>(i - start) - 1;
  } else {
    ++i;
    if (i < t.size() && t[i] == '.') ++i;
    while (i < t.size() && t[i] == '0') ++i, --magnitude;
    --magnitude;
  }
  while (i < t.size() && t[i] != 'e' && t[i] != 'E') ++i;
  long exponent = 0;
  if (i < t.size()) {
    ++i;
    const bool minus = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    for (; i < t.size(); ++i) exponent = std::min(exponent * 10 + (t[i] - '0'), 1'000'000L);
    if (minus) exponent = -exponent;
  }
  return magnitude + exponent < 0;
}

}  // namespace json_text_detail

// A JSON number's whole text as a double, the same under every process locale
// (strtod would take the locale's decimal comma, and stop at the point). One too
// small for a double reads as zero; nullopt for one beyond the largest double,
// or a text that is not a number as a whole.
inline std::optional<double> read_json_double(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char* last = text.data() + text.size();
  double v = 0;
  const auto r = std::from_chars(text.data(), last, v);
  if (r.ptr != last) return std::nullopt;
  if (r.ec == std::errc()) return v;
  if (r.ec == std::errc::result_out_of_range && json_text_detail::below_range(text)) return text[0] == '-' ? -0.0 : 0.0;
  return std::nullopt;
}

}  // namespace lumeq
