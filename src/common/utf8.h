// The host's one UTF-8 check, used by every reader and writer of text: what
// is well-formed UTF-8 (no overlong forms, no encoded UTF-16 surrogates,
// nothing above U+10FFFF), byte by byte.
#pragma once

#include <cstddef>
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

// Whether the whole text is well-formed UTF-8 (a NUL byte is U+0000 and well-formed).
inline bool is_valid_utf8(std::string_view text) {
  bool surrogate = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i, surrogate);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace lumeq
