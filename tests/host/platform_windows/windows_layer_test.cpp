// The Windows layer against advapi32 (run under wine): credentials through
// the secret commands, the machine id through the registry.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincred.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "commands/own_commands.h"
#include "../platform/credential_texts.h"
#include "platform/credentials.h"
#include "platform/windows/windows_layer.h"

namespace {

using platform_test::kTooLongSecret;
using platform_test::kTooLongUser;
using platform_test::repeat;
using namespace lumeq;
using platform::windows::credential_system_error_text;

// A random 64-bit suffix keeps each test's credentials apart from earlier runs and from other
// cases in the same run. The generator is seeded once and shared by all calls.
std::string fresh_key(const std::string& what) {
  static std::mt19937_64 ids{std::random_device{}()};
  return "platformTest-" + what + "-" + std::to_string(ids());
}

// Each byte becomes one wide character, which matches the real text only for ASCII, as every key
// used here is.
std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// The credential as the system holds it, read past our layer.
struct Stored {
  DWORD type, persist, flags;
  std::wstring target, user, alias, comment;
  // The raw credential bytes, compared against the expected UTF-16 little-endian encoding of the
  // secret.
  std::vector<unsigned char> blob;
};

// Reads the credential straight from the system under the target name the layer builds, key plus
// ".com.lumeq.app". Any failure to read, a missing credential included, gives nullopt.
std::optional<Stored> stored(const std::string& key) {
  PCREDENTIALW c = nullptr;
  const std::wstring target = wide(key + ".com.lumeq.app");
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &c)) return std::nullopt;
  // Null string fields from the system become empty strings, so Stored never holds a null.
  const auto text = [](LPCWSTR s) { return s ? std::wstring(s) : std::wstring(); };
  Stored s{c->Type,           c->Persist,
           c->Flags,          text(c->TargetName),
           text(c->UserName), text(c->TargetAlias),
           text(c->Comment),  std::vector<unsigned char>(c->CredentialBlob, c->CredentialBlob + c->CredentialBlobSize)};
  // Everything was copied out first, because the strings and the blob live in the buffer that
  // CredFree releases.
  CredFree(c);
  return s;
}

// Writes a credential for the key as another program could, with any bytes as its blob and
// local-machine persistence, so a later read tests how the layer treats data it did not encode.
void write_foreign_blob(const std::string& key, std::vector<unsigned char> blob) {
  std::wstring target = wide(key + ".com.lumeq.app");
  std::wstring user = wide(key);
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = target.data();
  c.UserName = user.data();
  c.CredentialBlobSize = static_cast<DWORD>(blob.size());
  c.CredentialBlob = blob.data();
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  ASSERT_TRUE(CredWriteW(&c, 0)) << GetLastError();
}

// Hands out fresh keys and deletes every one after the test, so no stored credential outlives it.
class Credentials : public ::testing::Test {
 protected:
  void TearDown() override {
    // Deleting a key that was never written succeeds with null, so the results are ignored.
    for (const auto& k : keys_) (void)commands::delete_secret(k);
  }
  // The key is recorded before any use, so cleanup covers it even if the test fails midway.
  std::string key(const std::string& what) { return keys_.emplace_back(fresh_key(what)); }
  std::vector<std::string> keys_;
};

// A missing key is not an error: both reading and deleting succeed with a null value.
TEST_F(Credentials, MissingKeyReadsAndDeletesAsNull) {
  const auto k = key("missing");
  auto got = commands::get_secret(k);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got.value().is_null());
  auto removed = commands::delete_secret(k);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed.value().is_null());
  EXPECT_FALSE(stored(k));
}

// Secrets are stored as UTF-16 little-endian with no terminator: "ab" is four bytes, "é" (U+00E9)
// is E9 00, and "🔑" is the pair D83D DD11 written low byte first as 3D D8 11 DD. The empty secret
// is a zero-length blob, and an inner NUL is kept as a 0000 unit.
TEST_F(Credentials, ValuesRoundTripAsUtf16LittleEndian) {
  const struct {
    const char* name;
    std::string value;
    std::vector<unsigned char> blob;
  } cases[] = {
      {"ascii", "ab", {'a', 0, 'b', 0}},
      {"accents", "é", {0xE9, 0x00}},
      {"cjk", "秘", {0xD8, 0x79}},
      {"emoji", "🔑", {0x3D, 0xD8, 0x11, 0xDD}},
      {"empty", "", {}},
      {"nul", std::string("a\0", 2), {'a', 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto k = key("roundtrip");
    auto set = commands::set_secret(k, c.value);
    ASSERT_TRUE(set) << set.error();
    EXPECT_TRUE(set.value().is_null());
    auto got = commands::get_secret(k);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(got.value().is_string()) << "an empty secret is the empty text, not null";
    EXPECT_EQ(got.value().get<std::string>(), c.value);
    auto s = stored(k);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->blob, c.blob);
  }
  // Mixes accents, CJK and characters outside the Basic Multilingual Plane in one value.
  const std::string mixed = "clé 秘密の鍵 🔑🗝️";
  const auto k = key("mixed");
  ASSERT_TRUE(commands::set_secret(k, mixed));
  EXPECT_EQ(commands::get_secret(k).value(), mixed);
}

TEST_F(Credentials, CredentialFieldsAreThoseOfTheEntry) {
  const auto k = key("fields");
  ASSERT_TRUE(commands::set_secret(k, "v"));
  auto s = stored(k);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  // The layer writes with enterprise persistence, unlike the local-machine persistence of
  // write_foreign_blob, so this also tells the two writers apart.
  EXPECT_EQ(s->persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(s->flags, 0u);
  EXPECT_EQ(s->target, wide(k + ".com.lumeq.app"));
  EXPECT_EQ(s->user, wide(k));
  EXPECT_TRUE(s->alias.empty());
  EXPECT_FALSE(s->comment.empty());
  EXPECT_LE(s->comment.size(), 256u);
}

// A second write of the same key replaces the credential instead of adding one; enumerating with
// the exact target name as the filter counts the matches.
TEST_F(Credentials, WritingTwiceLeavesOneCredentialWithTheLastValue) {
  const auto k = key("twice");
  ASSERT_TRUE(commands::set_secret(k, "first"));
  ASSERT_TRUE(commands::set_secret(k, "second"));
  DWORD count = 0;
  PCREDENTIALW* all = nullptr;
  const std::wstring filter = wide(k + ".com.lumeq.app");
  ASSERT_TRUE(CredEnumerateW(filter.c_str(), 0, &count, &all)) << GetLastError();
  // The array is freed right away; count is a separate variable and stays readable.
  CredFree(all);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(commands::get_secret(k).value(), "second");
}

// The limit counts UTF-16 units, not characters or UTF-8 bytes: 640 key emoji are 1280 units and
// fit. One more "a", 1281 ASCII characters, or a mebibyte of them all fail with the same text.
TEST_F(Credentials, SecretLimitIs1280Utf16CodeUnits) {
  const auto k = key("limit");
  const std::string at_limit = repeat("🔑", 640);
  ASSERT_TRUE(commands::set_secret(k, at_limit));
  EXPECT_EQ(commands::get_secret(k).value(), at_limit);
  for (const std::string& over : {at_limit + "a", repeat("x", 1281), repeat("x", 1 << 20)}) {
    auto set = commands::set_secret(k, over);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), kTooLongSecret);
  }
  // A rejected write leaves the earlier secret in place, so the length check runs before the store
  // is touched.
  EXPECT_EQ(commands::get_secret(k).value(), at_limit) << "the stored secret is unchanged";
}

// A 514-character key is one over the 513 limit. Every command refuses it with the same text, and
// nothing is written under it.
TEST_F(Credentials, OverlongKeyIsRejectedByEveryCommandBeforeTheStore) {
  const std::string k = repeat("k", 514);
  const auto set = commands::set_secret(k, "v");
  const auto get = commands::get_secret(k);
  const auto del = commands::delete_secret(k);
  for (const auto* r : {&set, &get, &del}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), kTooLongUser);
  }
  EXPECT_FALSE(stored(k));
}

// Blobs written by another program that are not valid UTF-16 little-endian fail to read with the
// BadEncoding text; the first simply has an odd byte count. A later write by the layer replaces
// such a blob, and the new value reads back normally.
TEST_F(Credentials, ForeignBlobsThatAreNotUtf16ReadAsBadEncoding) {
  const std::vector<std::vector<unsigned char>> blobs = {{'a', 0, 'b'}, {0x00, 0xD8}, {0x00, 0xDC, 'a', 0}};
  for (const auto& blob : blobs) {
    const auto k = key("foreign");
    write_foreign_blob(k, blob);
    auto got = commands::get_secret(k);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Data is not UTF-8 encoded");
    ASSERT_TRUE(commands::set_secret(k, "replaced"));
    EXPECT_EQ(commands::get_secret(k).value(), "replaced");
  }
}

TEST_F(Credentials, DeleteRemovesTheCredential) {
  const auto k = key("delete");
  ASSERT_TRUE(commands::set_secret(k, "v"));
  ASSERT_TRUE(commands::delete_secret(k));
  EXPECT_FALSE(stored(k));
  EXPECT_TRUE(commands::get_secret(k).value().is_null());
}

// Codes 1168 and 1312 get their own kinds. Every other code listed is a PlatformFailure, named
// when known and given as a number otherwise, as with 5.
TEST(CredentialErrors, Win32CodesMapToTheirVariantsAndTexts) {
  using Kind = platform::CredentialError::Kind;
  const struct {
    std::uint32_t code;
    Kind kind;
    const char* text;
  } cases[] = {
      {87, Kind::PlatformFailure, "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER"},
      {1004, Kind::PlatformFailure, "Platform secure storage failure: Windows ERROR_INVALID_FLAGS"},
      {1168, Kind::NoEntry, "No matching entry found in secure storage"},
      {1312, Kind::NoStorageAccess, "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
      {2202, Kind::PlatformFailure, "Platform secure storage failure: Windows ERROR_BAD_USERNAME"},
      {5, Kind::PlatformFailure, "Platform secure storage failure: Windows error code 5"},
  };
  for (const auto& c : cases) {
    const auto e = platform::windows::credential_error_from(c.code);
    EXPECT_EQ(e.kind, c.kind) << c.code;
    EXPECT_EQ(platform::credential_error_text(e), c.text);
  }
  // The system name for 1168 is available even though the NoEntry text does not show it.
  EXPECT_EQ(credential_system_error_text(1168), "Windows ERROR_NOT_FOUND");
}

// Nonzero Win32 codes go in the low 16 bits under 0x80070000: 13 becomes 0x8007000D, and 1113
// (0x459) becomes 0x80070459. Zero stays zero, and a value that already has the high bit set, like
// 0x80004005, passes through unchanged.
TEST(Hresult, Win32CodesCarryTheWin32Facility) {
  using platform::windows::hresult_from_win32;
  EXPECT_EQ(hresult_from_win32(2), 0x80070002u);
  EXPECT_EQ(hresult_from_win32(13), 0x8007000Du);
  EXPECT_EQ(hresult_from_win32(1113), 0x80070459u);
  EXPECT_EQ(hresult_from_win32(0), 0u);
  EXPECT_EQ(hresult_from_win32(0x80004005u), 0x80004005u);
}

// The real MachineGuid of the (throw-away) wine prefix, changed and restored.
class MachineGuid : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kKey = L"SOFTWARE\\Microsoft\\Cryptography";
  // Opens or creates the key with read and write access, then saves the current value's type and
  // bytes. The first query only asks for the size; the second fills the buffer.
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    DWORD size = 0;
    if (RegQueryValueExW(key_, L"MachineGuid", nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
      saved_.resize(size);
      // had_ turns true only if the value existed and was read, and that decides whether TearDown
      // restores it or deletes it.
      had_ = RegQueryValueExW(key_, L"MachineGuid", nullptr, &type_, saved_.data(), &size) == ERROR_SUCCESS;
    }
  }
  // Puts back the saved value, or removes the one a test created, so the prefix's id is the same
  // after every test.
  void TearDown() override {
    if (had_)
      RegSetValueExW(key_, L"MachineGuid", 0, type_, saved_.data(), static_cast<DWORD>(saved_.size()));
    else
      RegDeleteValueW(key_, L"MachineGuid");
    RegCloseKey(key_);
  }
  void set(DWORD type, const void* data, std::size_t size) {
    ASSERT_EQ(RegSetValueExW(key_, L"MachineGuid", 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)),
              ERROR_SUCCESS);
  }
  // Registry sizes are in bytes, two per UTF-16 unit. No terminator is added, so any NUL must be
  // part of units.
  void set_text(const std::u16string& units, DWORD type = REG_SZ) { set(type, units.data(), units.size() * 2); }
  HKEY key_ = nullptr;
  DWORD type_ = 0;
  std::vector<BYTE> saved_;
  bool had_ = false;
};

// The id is trimmed of Unicode white space, including CR LF and U+3000, and trailing NULs are
// dropped, as in "abc" followed by three NULs. The id is otherwise taken literally, so a
// REG_EXPAND_SZ value keeps its %SystemRoot% text unexpanded. Two calls in a row give the same id.
TEST_F(MachineGuid, ValueIsReturnedTrimmedAndLiterally) {
  const struct {
    std::u16string data;
    DWORD type;
    std::string id;
  } cases[] = {
      {u"  6f1c2a3e-1111-2222-3333-444455556666 \r\n", REG_SZ, "6f1c2a3e-1111-2222-3333-444455556666"},
      {std::u16string(u"abc\0\0\0", 6), REG_SZ, "abc"},
      {u"\u3000abc\u00a0", REG_SZ, "abc"},
      {u"%SystemRoot%-id", REG_EXPAND_SZ, "%SystemRoot%-id"},
  };
  for (const auto& c : cases) {
    set_text(c.data, c.type);
    auto first = commands::get_machine_id();
    auto second = commands::get_machine_id();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first.value(), c.id);
    EXPECT_EQ(second.value(), first.value());
  }
}

TEST_F(MachineGuid, WrongTypeMissingValueAndBadUtf16Fail) {
  // The system's message, a blank, the HRESULT in parentheses.
  const auto has_form = [](const std::string& s, const std::string& hresult) {
    const std::string tail = " (" + hresult + ")";
    // The message before the blank must be non-empty and must not end in a blank of its own.
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0 &&
           s[s.size() - tail.size() - 1] != ' ';
  };
  // A DWORD value gives the HRESULT of Win32 code 13, a lone surrogate that of code 1113, and a
  // missing value that of code 2, as mapped by hresult_from_win32.
  const DWORD number = 42;
  set(REG_DWORD, &number, sizeof number);
  auto dword = commands::get_machine_id();
  ASSERT_FALSE(dword);
  EXPECT_TRUE(has_form(dword.error(), "0x8007000D")) << dword.error();

  const std::u16string lone(1, static_cast<char16_t>(0xD800));
  set_text(lone);
  auto bad = commands::get_machine_id();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(has_form(bad.error(), "0x80070459")) << bad.error();

  ASSERT_EQ(RegDeleteValueW(key_, L"MachineGuid"), ERROR_SUCCESS);
  auto missing = commands::get_machine_id();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(has_form(missing.error(), "0x80070002")) << missing.error();
  EXPECT_EQ(missing.error().find_first_of("\r\n"), std::string::npos) << "no trailing line break";
}

TEST(MachineCommands, PlatformIsWindows) { EXPECT_EQ(commands::get_platform().value(), "windows"); }

}  // namespace
