// The host's one JSON string escaper, for text written directly instead of as
// a document: escapes as the JSON library's writer makes them (invalid bytes
// become U+FFFD). Numbers too, the shortest text that reads back the same.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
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

}  // namespace lumeq
