// The operating system's random source.
#pragma once

#include <cstddef>
#include <string>

namespace lumeq::platform {

// Fills buf with len random bytes; aborts the process if the source fails.
void random_bytes(void* buf, std::size_t len);

// A random UUID version 4, 36 lower-case characters.
std::string new_uuid_v4();

}  // namespace lumeq::platform
