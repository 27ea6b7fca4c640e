// UTF-8 reading shared by the parser and both writers. Invalid bytes are never
// fatal: each one reads as a single replacement character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumeq::exporter {

struct Utf8Char {
  char32_t code;     // U+FFFD for an invalid byte
  std::size_t size;  // bytes consumed, at least 1
  bool valid;
};

// Reads the character that starts at byte `at` (at < text.size()).
Utf8Char read_utf8(std::string_view text, std::size_t at);

// The Unicode White_Space set.
bool is_white_space(char32_t c);

// `text` without white space at either end.
std::string_view trim_white_space(std::string_view text);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t c);

}  // namespace lumeq::exporter
