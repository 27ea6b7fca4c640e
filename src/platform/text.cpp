/*
 * Implements the shared text helpers: decoding and encoding UTF-8, converting between UTF-8 and
 * UTF-16, Unicode white-space tests and trims, and zeroing memory. read_utf8 is the one decoder.
 * decode_utf8 narrows it to valid sequences for the converters and trim_unicode_space, while
 * trim_white_space reads each invalid byte as U+FFFD, which is not white space. Both converters
 * wipe their partial output before they return nullopt.
 */
#include "platform/text.h"

#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace lumeq::platform {

Utf8Char read_utf8(std::string_view text, std::size_t at) {
  bool surrogate = false;
  const std::size_t n = utf8_sequence_length(text, at, surrogate);
  if (n == 0) return {0xFFFD, 1, false};
  const auto lead = static_cast<unsigned char>(text[at]);
  if (n == 1) return {lead, 1, true};
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For C3 A9, 0xC3 & 0x1F = 3, and (3 << 6) | 0x29 = U+00E9.
  char32_t code = lead & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return {code, n, true};
}

bool is_white_space(char32_t c) {
  // Below U+0021 only the space and U+0009 through U+000D count as white space.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t first = text.size();
  std::size_t end = 0;
  // Scans the whole text, recording where the first non-space character starts and where the last
  // one ends. "  ab " gives first 2 and end 4, so the result is "ab".
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = read_utf8(text, i);
    if (!is_white_space(ch.code)) {
      if (first == text.size()) first = i;
      end = i + ch.size;
    }
    i += ch.size;
  }
  // Empty input, or input that is all white space, gives an empty view.
  if (first == text.size()) return {};
  return text.substr(first, end - first);
}

namespace {

// One code point at s[i]: its length, or 0 when the sequence is not
// well-formed UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const Utf8Char ch = read_utf8(s, i);
  if (!ch.valid) return 0;
  cp = ch.code;
  return ch.size;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Counts lead bytes without decoding, so the count holds only for valid UTF-8: "a€😀" gives 1 + 1 +
// 2 = 4 units.
std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;     // continuation byte
    units += (c & 0xF8) == 0xF0 ? 2 : 1;  // four-byte sequences need a surrogate pair
  }
  return units;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  char32_t cp = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t n = decode_utf8(utf8, i, cp);
    if (n == 0) {
      wipe_string(out);
      return std::nullopt;
    }
    i += n;
    // U+1F600 becomes 0xF600 after the subtraction, giving high unit 0xD800 + 0x3D = 0xD83D and
    // low unit 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view utf16) {
  std::string out;
  // A single unit yields at most three bytes, and a pair of two units yields four, so size × 3 is
  // always enough.
  out.reserve(utf16.size() * 3);
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) {
        wipe_string(out);
        return std::nullopt;
      }
      // Reverses the pair split done in utf8_to_utf16; ++i consumes the low unit.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      wipe_string(out);
      return std::nullopt;
    }
    append_utf8(out, cp);
  }
  return out;
}

std::string trim_unicode_space(std::string_view utf8) {
  std::size_t begin = 0, end = utf8.size();
  char32_t cp = 0;
  while (begin < end) {
    const std::size_t n = decode_utf8(utf8, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = decode_utf8(utf8, start, cp);
    // The last character must end exactly at end. A stray continuation byte or a cut-off sequence
    // gives a different or zero length, and trimming stops there.
    if (n != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return std::string(utf8.substr(begin, end - begin));
}

void secure_wipe(void* data, std::size_t size) {
  // A null pointer or zero size returns before the platform call.
  if (data == nullptr || size == 0) return;
#if defined(_WIN32)
  SecureZeroMemory(data, size);
#else
  explicit_bzero(data, size);
#endif
}

}  // namespace lumeq::platform
