/*
 * Each secret command first opens the credential entry for the key, then writes, reads or removes
 * it. Every failure becomes the credential error's text.
 */
#include "commands/own_commands.h"
#include "platform/credentials.h"

namespace lumeq::commands {

namespace {

using platform::CredentialError;

nlohmann::json::string_t to_text(const CredentialError& e) { return platform::credential_error_text(e); }

}  // namespace

CommandResult set_secret(const std::string& key, const std::string& value) {
  auto entry = platform::open_credential_entry(key);
  if (!entry) return fail(to_text(entry.error()));
  auto written = platform::write_credential(entry.value(), value);
  if (!written) return fail(to_text(written.error()));
  return nlohmann::json(nullptr);
}

CommandResult get_secret(const std::string& key) {
  auto entry = platform::open_credential_entry(key);
  if (!entry) return fail(to_text(entry.error()));
  auto secret = platform::read_credential(entry.value());
  if (!secret) {
    // An absent secret answers null instead of a rejection, so a page can tell "not stored" apart
    // from a failure.
    if (secret.error().kind == CredentialError::Kind::NoEntry) return nlohmann::json(nullptr);
    return fail(to_text(secret.error()));
  }
  return nlohmann::json(std::move(secret.value()));
}

CommandResult delete_secret(const std::string& key) {
  auto entry = platform::open_credential_entry(key);
  if (!entry) return fail(to_text(entry.error()));
  auto removed = platform::remove_credential(entry.value());
  // Removing an entry that does not exist still answers null, so deleting twice succeeds both
  // times.
  if (!removed && removed.error().kind != CredentialError::Kind::NoEntry) return fail(to_text(removed.error()));
  return nlohmann::json(nullptr);
}

}  // namespace lumeq::commands
