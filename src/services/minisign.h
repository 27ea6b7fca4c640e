// Minisign signatures over Ed25519 (libsodium): the public-key file and the
// signature file in their text forms, and the full verification of a file
// against one compiled key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace lumeq::services {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// Reads a minisign public-key file given as Base64 of the file's text (the form
// of the build setting), or the file's text itself.
Result<MinisignKey> parse_minisign_key_b64(std::string_view base64_of_file);
Result<MinisignKey> parse_minisign_key(std::string_view file_text);

// Verifies `data` against the signature file's text: the key identifier must be
// the key's, the signature over the file (or its BLAKE2b-512 hash, "ED") must
// hold, and so must the global signature over the signature and its trusted
// comment. Anything else is refused with a reason.
Result<void> verify_minisign(const MinisignKey& key, std::string_view data, std::string_view signature_file);

// Strict Base64 (standard alphabet, padded); nothing may be left over.
Result<std::string> decode_base64(std::string_view text);

}  // namespace lumeq::services
