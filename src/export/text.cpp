/*
 * Decodes and encodes UTF-8 one character at a time. read_utf8 never stalls: any malformed
 * sequence reads as U+FFFD with size 1, so trim_white_space and the other loops that step by
 * ch.size always move forward. append_utf8 writes the reverse form.
 */
#include "export/text.h"

namespace lumeq::exporter {

Utf8Char read_utf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t need = 0;
  char32_t code = 0;
  char32_t min = 0;
  // Lead bytes C0, C1 and F5 to FF are never valid, and neither are stray continuation bytes 80 to
  // BF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, code = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, code = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, code = lead & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  // need counts the bytes after the lead, so at least need + 1 must remain; E2 with only one byte
  // after it is invalid.
  if (text.size() - at <= need) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char c = byte(at + i);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1, false};
    code = (code << 6) | (c & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates. E0 80 80 decodes to 0, which is
  // below the minimum of 0x800.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0xFFFD, 1, false};
  return {code, need + 1, true};
}

bool is_white_space(char32_t c) {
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
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = read_utf8(text, i);
    if (!is_white_space(ch.code)) {
      if (first == text.size()) first = i;
      end = i + ch.size;
    }
    i += ch.size;
  }
  // Input that is empty or all white space gives an empty view; invalid bytes count as text.
  if (first == text.size()) return {};
  return text.substr(first, end - first);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace lumeq::exporter
