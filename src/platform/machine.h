// What the page may learn about the machine: the platform's name and the
// machine identifier the operating system keeps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace lumeq::platform {

// "linux" or "windows", the platform this layer was built for.
std::string_view platform_name();

// The machine identifier, trimmed, read afresh on every call; on failure the
// system's message, a blank and the code in parentheses ("0x" + 8 hex digits).
Result<std::string> machine_id();

#if !defined(_WIN32)
// The identifier from the first of `paths` that holds one; machine_id() uses
// /etc/machine-id, then /var/lib/dbus/machine-id.
Result<std::string> machine_id_from(const std::vector<std::string>& paths);
#endif

// "<message> (0x%08X)"; the code alone, "0x%08X", when there is no message.
std::string system_error_text(std::string_view message, std::uint32_t code);

}  // namespace lumeq::platform
