/*
 * Builds credential entries, checks them against the platform limits and renders a CredentialError
 * as the text handed to the page. open_credential_entry derives the target from the key and runs
 * check_entry without touching a store. Each store's read, write and remove run check_entry again
 * before any system call, and write also runs check_secret. Each check returns only its first
 * failure, so the order of the tests decides which error a caller sees.
 */
#include <string>

#include "platform/credential_limits.h"
#include "platform/credentials.h"
#include "platform/text.h"

namespace lumeq::platform {

namespace {

CredentialError too_long(std::string attribute, std::size_t limit) {
  CredentialError e;
  e.kind = CredentialError::Kind::TooLong;
  e.attribute = std::move(attribute);
  e.limit = limit;
  return e;
}

CredentialError invalid(std::string attribute, std::string reason) {
  CredentialError e;
  e.kind = CredentialError::Kind::Invalid;
  e.attribute = std::move(attribute);
  e.reason = std::move(reason);
  return e;
}

}  // namespace

std::string credential_error_text(const CredentialError& error) {
  using Kind = CredentialError::Kind;
  switch (error.kind) {
    case Kind::PlatformFailure: return "Platform secure storage failure: " + error.message;
    case Kind::NoStorageAccess: return "Couldn't access platform secure storage: " + error.message;
    case Kind::NoEntry: return "No matching entry found in secure storage";
    case Kind::BadEncoding: return "Data is not UTF-8 encoded";
    case Kind::TooLong:
      return "Attribute '" + error.attribute + "' is longer than platform limit of " + std::to_string(error.limit) +
             " chars";
    case Kind::Invalid: return "Attribute " + error.attribute + " is invalid: " + error.reason;
    // Joins the matches with ", ", so two matches a and b give "Entry is matched by 2 credentials:
    // a, b".
    case Kind::Ambiguous: {
      std::string list;
      for (const auto& m : error.matches) list += (list.empty() ? "" : ", ") + m;
      return "Entry is matched by " + std::to_string(error.matches.size()) + " credentials: " + list;
    }
  }
  // Reached only for a kind value outside the enumerators; it reuses the platform-failure wording.
  return "Platform secure storage failure: " + error.message;
}

std::optional<CredentialError> check_entry(const CredentialEntry& entry) {
  // The limit is in bytes, not characters: 171 three-byte characters make 513 bytes and pass,
  // while 172 make 516 and fail.
  if (entry.key.size() > kUserLimit) return too_long("user", kUserLimit);
  if (entry.target_name.empty()) return invalid("target", "cannot be empty");
  if (entry.target_name.size() > kTargetLimit) return too_long("target", kTargetLimit);
  if (kTargetAlias.size() > kTargetAliasLimit) return too_long("target alias", kTargetAliasLimit);
  if (kCredentialComment.size() > kCommentLimit) return too_long("comment", kCommentLimit);
  // Both stores take the key as a NUL-terminated text: a NUL would cut it short
  // and alias another key, and neither can hold a key that is not Unicode.
  if (entry.key.find('\0') != std::string::npos) return invalid("user", "contains a NUL character");
  if (!is_valid_utf8(entry.key)) return invalid("user", "not valid UTF-8");
  return std::nullopt;
}

std::optional<CredentialError> check_secret(std::string_view secret) {
  // Doubling the code-unit count compares it with a byte limit: 1,280 units pass, while 1,281 give
  // 2,562 and fail. Length is tested before validity, so a text that is both too long and invalid
  // reports TooLong.
  if (2 * utf16_length(secret) > kSecretLimit) return too_long("password encoded as UTF-16", kSecretLimit);
  if (!is_valid_utf8(secret)) return invalid("secret", "not valid UTF-8");
  return std::nullopt;
}

Result<CredentialEntry, CredentialError> open_credential_entry(std::string_view key) {
  // The target is the key, a dot and the service, so key "abc" gives "abc.com.lumeq.app"; a failed
  // check returns the error and no entry.
  CredentialEntry entry{std::string(key), std::string(key) + "." + std::string(kCredentialService)};
  if (auto e = check_entry(entry)) return fail(std::move(*e));
  return entry;
}

}  // namespace lumeq::platform
