// The OS credential store, one entry per key under the service "com.lumeq.app".
// The Linux build implements it over the Secret Service (platform/linux/);
// the Windows layer (platform/windows/) over advapi32.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/text.h"

namespace lumeq::platform {

inline constexpr std::string_view kCredentialService = "com.lumeq.app";

struct CredentialEntry {
  std::string key;          // user name, used unchanged
  std::string target_name;  // "<key>.com.lumeq.app"
};

struct CredentialError {
  enum class Kind {
    PlatformFailure,  // system error
    NoStorageAccess,  // system error
    NoEntry,
    BadEncoding,  // raw data read
    TooLong,      // attribute name + limit
    Invalid,      // attribute name + reason
    Ambiguous,    // never produced by our stores
  };
  Kind kind = Kind::PlatformFailure;
  std::string message;               // system error text (platform failure, no access)
  std::int64_t code = 0;             // system error code where there is one
  SecretBytes data;                  // bad encoding: the raw bytes read
  std::string attribute;             // too long / invalid
  std::size_t limit = 0;             // too long
  std::string reason;                // invalid
  std::vector<std::string> matches;  // ambiguous
};

// The rejection text handed back to the page.
std::string credential_error_text(const CredentialError& error);

// Builds the entry of a key (used unchanged) and checks its attributes; the
// store is not touched.
Result<CredentialEntry, CredentialError> open_credential_entry(std::string_view key);
// The stored secret; the NoEntry error when there is none.
Result<std::string, CredentialError> read_credential(const CredentialEntry& entry);
// Creates or replaces the entry's secret.
Result<void, CredentialError> write_credential(const CredentialEntry& entry, std::string_view secret);
// Deletes the entry; the NoEntry error when there is none.
Result<void, CredentialError> remove_credential(const CredentialEntry& entry);

}  // namespace lumeq::platform
