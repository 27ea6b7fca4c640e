/*
 * Draws bytes from the kernel's getrandom source and shapes sixteen of them into a version 4 UUID
 * string. random_bytes has no failure result: it either fills the whole buffer or aborts.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lumeq::platform {

void random_bytes(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    // getrandom may return fewer bytes than asked, so the loop advances by n until len reaches
    // zero.
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "the system random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

std::string new_uuid_v4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10, as a
  // version 4 UUID requires.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace lumeq::platform
