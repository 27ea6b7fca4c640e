// Texts and helpers both credential layers' suites share (the Linux one and
// the Windows one under wine).
#pragma once

#include <cstddef>
#include <string>

namespace platform_test {

inline const std::string kTooLongUser = "Attribute 'user' is longer than platform limit of 513 chars";
inline const std::string kTooLongSecret =
    "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";

inline std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

}  // namespace platform_test
