// Pieces of the Windows layer that its tests reach directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/credentials.h"

namespace lumeq::platform::windows {

// The text of a Win32 error as the credential errors carry it.
std::string credential_system_error_text(std::uint32_t code);

// The credential error of a failed Win32 call's last-error code.
CredentialError credential_error_from(std::uint32_t code);

// A Win32 error code as an HRESULT of the Win32 facility.
std::uint32_t hresult_from_win32(std::uint32_t code);

// The system's message for an HRESULT, a blank and the HRESULT in parentheses.
std::string hresult_text(std::uint32_t hresult);

// Reads a REG_SZ or REG_EXPAND_SZ value under HKEY_LOCAL_MACHINE (taken
// literally, trailing NULs dropped) or fails with an HRESULT.
Result<std::string, std::uint32_t> read_registry_string(std::wstring_view key_path, std::wstring_view value_name);

}  // namespace lumeq::platform::windows
