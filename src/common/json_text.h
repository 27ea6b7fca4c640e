// Writing JSON text directly, for answers built once as text instead of as a
// document: UTF-8 checks and string escapes as the JSON library's writer does
// them (invalid bytes become U+FFFD).
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumeq {

// Length of the valid UTF-8 sequence at `at` (1 for ASCII), or 0. `surrogate`
// tells a three-byte encoded UTF-16 surrogate (one unit) from other invalid bytes.
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t at, bool& surrogate) {
  auto byte = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  auto tail = [&](std::size_t k) { return (byte(k) & 0xC0u) == 0x80u; };
  const unsigned b0 = byte(at), b1 = byte(at + 1);
  surrogate = false;
  if (b0 < 0x80) return at < s.size() ? 1 : 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) return tail(at + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!tail(at + 1) || !tail(at + 2)) return 0;
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 >= 0xA0) {
      surrogate = true;
      return 0;
    }
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!tail(at + 1) || !tail(at + 2) || !tail(at + 3)) return 0;
    if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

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

}  // namespace lumeq
