/*
 * Parses minisign public-key and signature files and checks a signature with libsodium's Ed25519
 * routines. Both parsers split the text with lines_of and decode each Base64 line through
 * decode_base64. verify_minisign checks, in this order, the file's shape, the algorithm tag, the
 * key identifier, the signature over the data (or over its hash), and last the global signature
 * over the trusted comment. It returns the first failure's reason. Each entry point that calls
 * libsodium calls sodium_init itself, so callers need no set-up step first.
 */
#include "services/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace lumeq::services {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a minisign text file; a final line break and "\r" before each
// break are allowed, nothing after the expected lines but empty ones.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, so that text must outlive the returned lines. Example:
  // "a\r\nb\n\n" gives "a", "b" and "" in the loop, and the trailing empty line is then dropped.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (sodium_init() < 0) return fail(std::string("the cryptography library could not start"));
  // Every 4 Base64 characters decode to at most 3 bytes, and the extra 3 cover a final group
  // shorter than 4. So 8 characters get a 9-byte buffer, and the real length comes back in len.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // end must reach the last character: valid Base64 followed by anything else is refused rather
  // than cut short.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail(std::string("not valid Base64"));
  out.resize(len);
  return out;
}

Result<MinisignKey> parse_minisign_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  // A key file is exactly two lines: an untrusted comment, then the Base64 key line.
  if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
    return fail(std::string("the public key is not a minisign public-key file"));
  auto raw = decode_base64(lines[1]);
  // The decoded key is 42 bytes: the two-byte tag "Ed", the 8-byte key identifier at offset 2 and
  // the 32-byte public key at offset 10, as copied below.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return fail(std::string("the public key is not an Ed25519 minisign key"));
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignKey> parse_minisign_key_b64(std::string_view base64_of_file) {
  auto text = decode_base64(base64_of_file);
  // The decoder's reason is appended, so a bad input reads "the public key is not valid Base64".
  if (!text) return fail("the public key is " + text.error());
  return parse_minisign_key(*text);
}

Result<void> verify_minisign(const MinisignKey& key, std::string_view data, std::string_view signature_file) {
  if (sodium_init() < 0) return fail(std::string("the cryptography library could not start"));
  auto lines = lines_of(signature_file);
  // A signature file has four lines: untrusted comment, signature, trusted comment and global
  // signature.
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return fail(std::string("the signature is not a minisign signature file"));
  auto sig = decode_base64(lines[1]);
  // The signature line holds the tag, the key identifier and the signature, 2 + 8 +
  // crypto_sign_BYTES bytes.
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return fail(std::string("the signature line is damaged"));
  bool prehashed;
  // The tag picks what was signed: "Ed" the data itself, "ED" its hash. Any other tag is refused
  // before any signature work.
  if (sig->compare(0, 2, "Ed") == 0)
    prehashed = false;
  else if (sig->compare(0, 2, "ED") == 0)
    prehashed = true;
  else
    return fail(std::string("the signature uses an unknown algorithm"));
  // Comparing identifiers first gives a distinct error for a file signed with another key.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return fail(std::string("the signature was made with another key"));
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  bool good;
  if (prehashed) {
    // The hash uses crypto_generichash at its largest output length, and the prehashed signature
    // is checked over exactly those bytes.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    good = crypto_sign_verify_detached(signature, hash, sizeof hash, key.public_key.data()) == 0;
  } else {
    good = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                       key.public_key.data()) == 0;
  }
  if (!good) return fail(std::string("the signature does not match the file"));

  // The global signature covers the signature bytes followed by the trusted comment without its
  // prefix, so an edited trusted comment fails here.
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return fail(std::string("the global signature is damaged"));
  std::string_view trusted = lines[2].substr(kTrusted.size());
  std::string signed_part(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  signed_part.append(trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.public_key.data()) != 0)
    return fail(std::string("the trusted comment's signature does not match"));
  return {};
}

}  // namespace lumeq::services
