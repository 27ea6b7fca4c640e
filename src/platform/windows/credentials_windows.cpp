// The credential store over the Windows Credential Manager: one generic
// credential per key, the secret as UTF-16 little-endian code units.
#include <windows.h>
#include <wincred.h>

#include <string>

#include "platform/credential_limits.h"
#include "platform/credentials.h"
#include "platform/text.h"
#include "platform/windows/windows_layer.h"

namespace lumeq::platform {

namespace windows {

// Names five codes; any other code reads as its decimal value, so code 5 gives "Windows error code
// 5".
std::string credential_system_error_text(std::uint32_t code) {
  switch (code) {
    case ERROR_INVALID_PARAMETER: return "Windows ERROR_INVALID_PARAMETER";
    case ERROR_INVALID_FLAGS: return "Windows ERROR_INVALID_FLAGS";
    case ERROR_NOT_FOUND: return "Windows ERROR_NOT_FOUND";
    case ERROR_NO_SUCH_LOGON_SESSION: return "Windows ERROR_NO_SUCH_LOGON_SESSION";
    case ERROR_BAD_USERNAME: return "Windows ERROR_BAD_USERNAME";
    default: return "Windows error code " + std::to_string(code);
  }
}

CredentialError credential_error_from(std::uint32_t code) {
  CredentialError e;
  // A missing credential carries neither code nor message, so callers tell it apart by its kind
  // alone. No logon session means the store cannot be reached.
  if (code == ERROR_NOT_FOUND) {
    e.kind = CredentialError::Kind::NoEntry;
    return e;
  }
  e.kind = code == ERROR_NO_SUCH_LOGON_SESSION ? CredentialError::Kind::NoStorageAccess
                                               : CredentialError::Kind::PlatformFailure;
  e.code = code;
  e.message = credential_system_error_text(code);
  return e;
}

}  // namespace windows

namespace {

// Zeros the returned secret before handing the block to CredFree, so no copy of the secret
// outlives the unique_ptr.
struct CredentialFree {
  void operator()(PCREDENTIALW c) const {
    if (c->CredentialBlob && c->CredentialBlobSize) secure_wipe(c->CredentialBlob, c->CredentialBlobSize);
    CredFree(c);
  }
};

// Every attribute is valid UTF-8 once the entry checks have passed.
std::u16string wide(std::string_view utf8) { return utf8_to_utf16(utf8).value_or(std::u16string()); }

// The result points into s, so the string must stay alive and unchanged until the system call that
// reads it returns.
LPWSTR as_lpwstr(std::u16string& s) { return reinterpret_cast<LPWSTR>(s.data()); }

// Must run straight after the failing call, before anything else can change the thread's last
// error.
CredentialError last_error() { return windows::credential_error_from(static_cast<std::uint32_t>(GetLastError())); }

}  // namespace

Result<void, CredentialError> write_credential(const CredentialEntry& entry, std::string_view secret) {
  if (auto e = check_entry(entry)) return fail(std::move(*e));
  if (auto e = check_secret(secret)) return fail(std::move(*e));

  std::u16string units = utf8_to_utf16(secret).value_or(std::u16string());
  SecretBytes blob;
  blob.reserve(units.size() * 2);
  // Each unit is stored low byte first, so U+00E9 is stored as E9 00 and the blob holds two bytes
  // per unit.
  for (char16_t u : units) {
    blob.push_back(static_cast<unsigned char>(u & 0xFF));
    blob.push_back(static_cast<unsigned char>(u >> 8));
  }
  // Once the blob holds the bytes, the UTF-16 copy is zeroed before it is freed.
  wipe_string(units);

  // These locals own the wide strings that the CREDENTIALW fields point into, so they must live
  // until CredWriteW returns.
  std::u16string target = wide(entry.target_name);
  std::u16string user = wide(entry.key);
  std::u16string alias = wide(kTargetAlias);
  std::u16string comment = wide(kCredentialComment);
  CREDENTIALW credential{};
  credential.Flags = 0;
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = as_lpwstr(target);
  credential.Comment = as_lpwstr(comment);
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  // An empty secret is written as a null blob of size zero.
  credential.CredentialBlob = blob.empty() ? nullptr : blob.data();
  credential.Persist = CRED_PERSIST_ENTERPRISE;
  credential.AttributeCount = 0;
  credential.Attributes = nullptr;
  credential.TargetAlias = as_lpwstr(alias);
  credential.UserName = as_lpwstr(user);
  if (!CredWriteW(&credential, 0)) return fail(last_error());
  return {};
}

Result<std::string, CredentialError> read_credential(const CredentialEntry& entry) {
  if (auto e = check_entry(entry)) return fail(std::move(*e));
  std::u16string target = wide(entry.target_name);
  PCREDENTIALW raw = nullptr;
  if (!CredReadW(as_lpwstr(target), CRED_TYPE_GENERIC, 0, &raw)) return fail(last_error());
  std::unique_ptr<CREDENTIALW, CredentialFree> credential(raw);

  // Copies the blob into wiping storage; the system's block is wiped and freed when credential
  // leaves scope.
  SecretBytes blob(credential->CredentialBlob, credential->CredentialBlob + credential->CredentialBlobSize);
  // Moves the raw bytes into the error, which leaves blob empty, so it is called only on a return
  // path.
  const auto bad_encoding = [&blob] {
    CredentialError e;
    e.kind = CredentialError::Kind::BadEncoding;
    e.data = std::move(blob);
    return e;
  };
  // An odd byte count cannot hold whole UTF-16 units.
  if (blob.size() % 2 != 0) return fail(bad_encoding());
  std::u16string units;
  units.reserve(blob.size() / 2);
  // Rebuilds each unit low byte first, the order that write_credential stores.
  for (std::size_t i = 0; i < blob.size(); i += 2) units.push_back(static_cast<char16_t>(blob[i] | (blob[i + 1] << 8)));
  auto text = utf16_to_utf8(units);
  wipe_string(units);
  // An unpaired surrogate fails the conversion, and the raw bytes come back as a BadEncoding
  // error.
  if (!text) return fail(bad_encoding());
  return std::move(*text);
}

Result<void, CredentialError> remove_credential(const CredentialEntry& entry) {
  if (auto e = check_entry(entry)) return fail(std::move(*e));
  std::u16string target = wide(entry.target_name);
  // A missing credential fails with ERROR_NOT_FOUND, which credential_error_from turns into the
  // NoEntry error.
  if (!CredDeleteW(as_lpwstr(target), CRED_TYPE_GENERIC, 0)) return fail(last_error());
  return {};
}

}  // namespace lumeq::platform
