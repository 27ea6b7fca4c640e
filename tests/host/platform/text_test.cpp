/*
 * Checks the text helpers and credential-entry rules shared by the platform layers: UTF-8 and
 * UTF-16 conversion and validation, Unicode white-space trimming, the wording of each credential
 * error, and the length limits on keys and secrets. Each test calls the functions directly with
 * literal inputs, so no platform storage is touched.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/credential_limits.h"
#include "platform/credentials.h"
#include "platform/text.h"

namespace {

using namespace lumeq::platform;

// Length is counted in UTF-16 code units: characters up to U+FFFF take one unit and those above
// take a surrogate pair, so "a🔑é秘" is 1 + 2 + 1 + 1 = 5. The loop also checks that conversion
// agrees with utf16_length and round-trips back to the same UTF-8.
TEST(Utf, Utf16LengthCountsSurrogatePairsAsTwo) {
  const struct {
    std::string text;
    std::size_t units;
  } cases[] = {{"", 0}, {"abc", 3}, {"é", 1}, {"秘", 1}, {"🔑", 2}, {"a🔑é秘", 5}};
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_length(c.text), c.units) << c.text;
    auto u16 = utf8_to_utf16(c.text);
    // The conversion can fail, so it is checked before it is dereferenced below.
    ASSERT_TRUE(u16);
    EXPECT_EQ(u16->size(), c.units) << c.text;
    EXPECT_EQ(utf16_to_utf8(*u16), c.text);
  }
}

TEST(Utf, MalformedInputIsRejected) {
  // Each string is a different kind of malformed UTF-8; validation and conversion must both refuse
  // every one.
  for (const std::string bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
    EXPECT_FALSE(utf8_to_utf16(bad));
  }
  // An embedded NUL is valid UTF-8; the explicit length of 10 keeps the string from ending at it.
  EXPECT_TRUE(is_valid_utf8(std::string("nul\0inside", 10)));
  // A high surrogate with no low one after it, or a low surrogate with no high one before it,
  // fails the conversion whether it stands alone, after a character or before one.
  for (const std::u16string bad : {u"\xd800", u"a\xdc00", u"\xd800x"}) EXPECT_FALSE(utf16_to_utf8(bad));
}

// Only the ends are trimmed: inner spaces stay, an input that is all white space becomes empty,
// and non-ASCII white space such as the no-break space and U+3000 counts too.
TEST(Utf, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"  id \n", "id"},      {"\t\r\nid", "id"}, {"\u00a0\u3000id\u2003\u2028", "id"},
      {"in side", "in side"}, {" \n\t", ""},      {"\u200bid", "\u200bid"},  // zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

// Each kind has a fixed lead text. PlatformFailure and NoStorageAccess append the message, Invalid
// names the attribute and reason, and Ambiguous gives the number of matches followed by the
// matches joined with ", ".
TEST(CredentialTexts, EachErrorHasItsText) {
  using Kind = CredentialError::Kind;
  // Builds an error of the given kind with every other field left at its default, so each case
  // sets only the fields its text uses.
  const auto of = [](Kind k) {
    CredentialError e;
    e.kind = k;
    return e;
  };
  CredentialError platform = of(Kind::PlatformFailure);
  platform.message = "Windows ERROR_INVALID_FLAGS";
  CredentialError access = of(Kind::NoStorageAccess);
  access.message = "no bus";
  CredentialError none = of(Kind::NoEntry);
  CredentialError encoding = of(Kind::BadEncoding);
  CredentialError target = of(Kind::Invalid);
  target.attribute = "target", target.reason = "cannot be empty";
  CredentialError ambiguous = of(Kind::Ambiguous);
  ambiguous.matches = {"a", "b"};
  EXPECT_EQ(credential_error_text(platform), "Platform secure storage failure: Windows ERROR_INVALID_FLAGS");
  EXPECT_EQ(credential_error_text(access), "Couldn't access platform secure storage: no bus");
  EXPECT_EQ(credential_error_text(none), "No matching entry found in secure storage");
  EXPECT_EQ(credential_error_text(encoding), "Data is not UTF-8 encoded");
  EXPECT_EQ(credential_error_text(target), "Attribute target is invalid: cannot be empty");
  EXPECT_EQ(credential_error_text(ambiguous), "Entry is matched by 2 credentials: a, b");
}

// The target name is the key followed by ".com.lumeq.app", even for an empty key, which is
// accepted. The key is the 'user' attribute and may be up to 513 characters: 513 passes, 514
// fails.
TEST(CredentialEntry, OpeningBuildsTheTargetNameAndChecksTheUser) {
  auto entry = open_credential_entry("openaiKey");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->key, "openaiKey");
  EXPECT_EQ(entry->target_name, "openaiKey.com.lumeq.app");
  auto empty = open_credential_entry("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->target_name, ".com.lumeq.app");

  EXPECT_TRUE(open_credential_entry(std::string(513, 'k')));
  auto long_key = open_credential_entry(std::string(514, 'k'));
  ASSERT_FALSE(long_key);
  EXPECT_EQ(credential_error_text(long_key.error()), "Attribute 'user' is longer than platform limit of 513 chars");
}

// check_entry and check_secret return an error only when something is wrong. An overlong user is
// reported as 'user', and an empty target as an Invalid 'target'. The secret is measured as UTF-16
// bytes against 2560: 1281 ASCII characters are 2562 bytes and fail, while 1280 are exactly 2560
// and pass.
TEST(CredentialEntry, SecretCheckComesAfterTheEntryChecks) {
  const std::string long_secret(1281, 'x');
  CredentialEntry bad{std::string(514, 'k'), std::string(514, 'k') + ".com.lumeq.app"};
  EXPECT_EQ(check_entry(bad)->attribute, "user");
  CredentialEntry no_target{"k", ""};
  EXPECT_EQ(check_entry(no_target)->attribute, "target");
  EXPECT_EQ(check_entry(no_target)->kind, CredentialError::Kind::Invalid);
  auto secret = check_secret(long_secret);
  ASSERT_TRUE(secret);
  EXPECT_EQ(credential_error_text(*secret),
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  EXPECT_FALSE(check_secret(std::string(1280, 'x')));
}

}  // namespace
