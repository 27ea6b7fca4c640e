/*
 * Formats a system error message followed by its code in eight upper-case hex digits.
 */
#include <cstdio>

#include "platform/machine.h"

namespace lumeq::platform {

std::string system_error_text(std::string_view message, std::uint32_t code) {
  char hex[16];
  // Code 5 gives "0x00000005", which is eleven bytes with the NUL.
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  if (message.empty()) return hex;
  return std::string(message) + " (" + hex + ")";
}

}  // namespace lumeq::platform
