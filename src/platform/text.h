// The program's one set of text helpers: reading and writing UTF-8, UTF-16
// conversion, Unicode white space, and wiping of secret copies. The platform
// layers, the intake reader and the export writers all use these.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace lumeq::platform {

struct Utf8Char {
  char32_t code;     // U+FFFD for an invalid byte
  std::size_t size;  // bytes consumed, at least 1
  bool valid;
};

// Reads the character that starts at byte `at` (at < text.size()). An invalid
// or cut-off sequence is never fatal: its first byte reads as U+FFFD.
Utf8Char read_utf8(std::string_view text, std::size_t at);

// The host's one check, common/utf8.h.
using lumeq::is_valid_utf8;

// The number of UTF-16 code units of a valid UTF-8 text (a character outside
// the Basic Multilingual Plane counts as two).
std::size_t utf16_length(std::string_view utf8);

// Valid UTF-8 → UTF-16 code units; nullopt for invalid input.
std::optional<std::u16string> utf8_to_utf16(std::string_view utf8);

// UTF-16 code units → UTF-8; nullopt for unpaired surrogates.
std::optional<std::string> utf16_to_utf8(std::u16string_view utf16);

// Appends one code point (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space set.
bool is_white_space(char32_t c);

// `text` without white space at either end (invalid bytes are not white space).
std::string_view trim_white_space(std::string_view text);

// Removes white space as Unicode defines it (White_Space property) at both ends
// of a valid UTF-8 text.
std::string trim_unicode_space(std::string_view utf8);

// Overwrites memory with zeros in a way the compiler keeps.
void secure_wipe(void* data, std::size_t size);

// An allocator that zeros every buffer before it gives it back, so containers
// holding secret bytes leave no copy behind when they grow or die.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using SecretBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

template <class S>
void wipe_string(S& s) {
  if (!s.empty()) secure_wipe(s.data(), s.size() * sizeof(typename S::value_type));
  s.clear();
}

}  // namespace lumeq::platform
