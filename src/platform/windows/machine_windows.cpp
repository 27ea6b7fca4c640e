// Machine information from the registry: the MachineGuid that Windows keeps
// under HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/text.h"
#include "platform/windows/windows_layer.h"

namespace lumeq::platform {

namespace windows {

std::uint32_t hresult_from_win32(std::uint32_t code) {
  // Zero, and codes already negative as 32-bit values such as HRESULTs, pass through unchanged.
  // Any other code keeps its low 16 bits under 0x8007, so 2 becomes 0x80070002.
  if (static_cast<std::int32_t>(code) <= 0) return code;
  return (code & 0x0000FFFF) | 0x80070000;
}

std::string hresult_text(std::uint32_t hresult) {
  LPWSTR buffer = nullptr;
  // With the allocate flag, the system stores the address of a LocalAlloc'd buffer in buffer and
  // returns its length in UTF-16 units, or zero on failure.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, hresult, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string message;
  if (length > 0 && buffer != nullptr) {
    std::u16string_view units(reinterpret_cast<const char16_t*>(buffer), length);
    message = utf16_to_utf8(units).value_or(std::string());
    // Only trailing white space goes; the message is otherwise kept as the system wrote it.
    const std::string trimmed = trim_unicode_space(message);
    // Cuts the message after the first occurrence of the trimmed text, so leading white space
    // stays. A blank message becomes empty, and only the code is shown.
    if (!trimmed.empty())
      message.resize(message.find(trimmed) + trimmed.size());
    else
      message.clear();
  }
  // Freed on every path once its text has been copied.
  if (buffer != nullptr) LocalFree(buffer);
  return system_error_text(message, hresult);
}

Result<std::string, std::uint32_t> read_registry_string(std::wstring_view key_path, std::wstring_view value_name) {
  const std::wstring path(key_path);
  const std::wstring name(value_name);
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return fail(hresult_from_win32(static_cast<std::uint32_t>(status)));
  // Closes the key on every return after it was opened.
  struct KeyCloser {
    HKEY key;
    ~KeyCloser() { RegCloseKey(key); }
  } closer{key};

  DWORD type = 0;
  DWORD size = 0;
  // The first query only learns the value's size in bytes; the second reads the value into a
  // buffer of that size.
  status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return fail(hresult_from_win32(static_cast<std::uint32_t>(status)));
  std::vector<unsigned char> data(size, 0);
  status = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.empty() ? nullptr : data.data(), &size);
  if (status != ERROR_SUCCESS) return fail(hresult_from_win32(static_cast<std::uint32_t>(status)));
  data.resize(size);  // the value may have shrunk between the two calls
  if (type != REG_SZ && type != REG_EXPAND_SZ) return fail(hresult_from_win32(ERROR_INVALID_DATA));

  std::u16string units;
  units.reserve(data.size() / 2);
  // Rebuilds the UTF-16 units low byte first; the i + 1 bound drops a trailing odd byte.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2)
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  // Converts the units once the trailing NULs are stripped; an unpaired surrogate fails as
  // ERROR_NO_UNICODE_TRANSLATION.
  auto text = utf16_to_utf8(units);
  if (!text) return fail(hresult_from_win32(ERROR_NO_UNICODE_TRANSLATION));
  return std::move(*text);
}

}  // namespace windows

std::string_view platform_name() { return "windows"; }

Result<std::string> machine_id() {
  BOOL wow64 = FALSE;
  if (!IsWow64Process(GetCurrentProcess(), &wow64)) {
    return fail(
        "Failed to determine whether the specified process is running under WOW64 or an Intel64 of x64 processor: " +
        std::to_string(GetLastError()));
  }
  // A 64-bit process reads its own view of the registry; the flag is not needed further.
  auto id = windows::read_registry_string(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
  // A registry failure is reported as the system's message for the HRESULT, followed by the code,
  // for example "(0x80070002)".
  if (!id) return fail(windows::hresult_text(id.error()));
  // The identifier is returned without white space at either end.
  return trim_unicode_space(id.value());
}

}  // namespace lumeq::platform
