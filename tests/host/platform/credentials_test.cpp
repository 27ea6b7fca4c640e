// The credential commands through the real bridge dispatch, against a real
// Secret Service (an unlocked gnome-keyring of the test session).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "commands/dispatch.h"
#include "commands/own_commands.h"
#include "credential_texts.h"
#include "keyring_prompt.h"
#include "platform/random.h"

namespace {

using lumeq::commands::CallArgs;
using lumeq::commands::CommandAnswer;
using lumeq::commands::dispatch_command;
using nlohmann::json;
using platform_test::kTooLongSecret;
using platform_test::kTooLongUser;
using platform_test::repeat;

CommandAnswer call(const std::string& name, json args) {
  auto answer = dispatch_command(name, CallArgs{std::move(args)});
  EXPECT_TRUE(answer.has_value()) << name;
  return answer.value_or(CommandAnswer{false, "not dispatched"});
}

// Keys of their own, so suites sharing the session's keyring never meet.
std::string fresh_key(const std::string& what) { return "platformTest-" + what + "-" + lumeq::platform::new_uuid_v4(); }

// The stored form other runs rely on: schema name and attributes.
const SecretSchema* stored_schema() {
  static const SecretSchema schema = {
      "com.lumeq.app",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &schema;
}

struct StoredItem {
  std::string label;
  std::string secret;
};

std::vector<StoredItem> stored_items(const std::string& key) {
  GError* error = nullptr;
  GList* items = secret_password_search_sync(
      stored_schema(), static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error,
      "service", "com.lumeq.app", "user", key.c_str(), nullptr);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  std::vector<StoredItem> out;
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretRetrievable*>(l->data);
    StoredItem s;
    gchar* label = secret_retrievable_get_label(item);
    s.label = label ? label : "";
    g_free(label);
    if (SecretValue* v = secret_retrievable_retrieve_secret_sync(item, nullptr, nullptr)) {
      gsize n = 0;
      const gchar* p = secret_value_get(v, &n);
      s.secret.assign(p, n);
      secret_value_unref(v);
    }
    out.push_back(s);
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

void store_raw(const std::string& key, const std::string& bytes) {
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  GError* error = nullptr;
  secret_password_store_binary_sync(stored_schema(), SECRET_COLLECTION_DEFAULT, (key + ".com.lumeq.app").c_str(), value,
                                    nullptr, &error, "service", "com.lumeq.app", "user", key.c_str(), nullptr);
  secret_value_unref(value);
  ASSERT_EQ(error, nullptr) << error->message;
}

class Keyring : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& k : keys_) (void)call("delete_secret", {{"key", k}});
  }
  std::string key(const std::string& what) { return keys_.emplace_back(fresh_key(what)); }
  std::vector<std::string> keys_;
};

TEST_F(Keyring, MissingKeyReadsAndDeletesAsNull) {
  const auto k = key("missing");
  auto got = call("get_secret", {{"key", k}});
  EXPECT_TRUE(got.ok);
  EXPECT_TRUE(got.value.is_null()) << got.value.dump();
  auto removed = call("delete_secret", {{"key", k}});
  EXPECT_TRUE(removed.ok);
  EXPECT_TRUE(removed.value.is_null());
  EXPECT_TRUE(stored_items(k).empty());
}

TEST_F(Keyring, ValuesRoundTripFaithfully) {
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"ascii", "sk-ant-api03-abcdef"},
      {"accents", "clé privée àéîõü ß"},
      {"cjk", "秘密の鍵 비밀 密钥"},
      {"emoji", "🔑🗝️👩‍💻"},
      {"empty", ""},
      {"nul bytes", std::string("a\0b\0", 4)},
      {"json and quotes", "{\"k\":\"v\\n\"}\t'\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto k = key("roundtrip");
    auto set = call("set_secret", {{"key", k}, {"value", c.value}});
    ASSERT_TRUE(set.ok) << set.value.dump();
    EXPECT_TRUE(set.value.is_null());
    auto got = call("get_secret", {{"key", k}});
    ASSERT_TRUE(got.ok) << got.value.dump();
    ASSERT_TRUE(got.value.is_string()) << "an empty secret is the empty text, not null";
    EXPECT_EQ(got.value.get<std::string>(), c.value);
  }
}

TEST_F(Keyring, StoredItemHasTheTargetNameAsLabel) {
  const auto k = key("label");
  ASSERT_TRUE(call("set_secret", {{"key", k}, {"value", "v"}}).ok);
  auto items = stored_items(k);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, k + ".com.lumeq.app");
  EXPECT_EQ(items[0].secret, "v");
}

TEST_F(Keyring, WritingTwiceLeavesOneItemWithTheLastValue) {
  const auto k = key("twice");
  ASSERT_TRUE(call("set_secret", {{"key", k}, {"value", "first"}}).ok);
  ASSERT_TRUE(call("set_secret", {{"key", k}, {"value", "second"}}).ok);
  auto items = stored_items(k);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, "second");
  EXPECT_EQ(call("get_secret", {{"key", k}}).value, "second");
}

TEST_F(Keyring, KeysAreUsedUnchanged) {
  const auto k = key("Case");
  ASSERT_TRUE(call("set_secret", {{"key", k}, {"value", "exact"}}).ok);
  for (const std::string& other : {k + " ", " " + k, std::string(k).replace(0, 1, "P")}) {
    auto got = call("get_secret", {{"key", other}});
    EXPECT_TRUE(got.ok);
    EXPECT_TRUE(got.value.is_null()) << other;
  }
}

TEST_F(Keyring, SecretLimitIs1280Utf16CodeUnits) {
  const auto k = key("limit");
  const std::string at_limit = repeat("🔑", 640);  // 640 surrogate pairs
  ASSERT_TRUE(call("set_secret", {{"key", k}, {"value", at_limit}}).ok);
  EXPECT_EQ(call("get_secret", {{"key", k}}).value, at_limit);

  for (const std::string& over : {at_limit + "a", repeat("x", 1281), repeat("é", 1281), repeat("x", 4 << 20)}) {
    auto set = call("set_secret", {{"key", k}, {"value", over}});
    EXPECT_FALSE(set.ok);
    EXPECT_EQ(set.value, kTooLongSecret);
  }
  EXPECT_EQ(call("get_secret", {{"key", k}}).value, at_limit) << "the stored secret is unchanged";
  const std::string plain_limit = repeat("x", 1280);
  ASSERT_TRUE(call("set_secret", {{"key", k}, {"value", plain_limit}}).ok);
  EXPECT_EQ(call("get_secret", {{"key", k}}).value, plain_limit);
}

TEST_F(Keyring, OverlongKeyIsRejectedByEveryCommandBeforeTheStore) {
  const std::string k513 = repeat("k", 513);
  const std::string k514 = repeat("k", 514);
  keys_.push_back(k513);
  for (const auto& [name, args] : {std::pair<std::string, json>{"set_secret", {{"key", k514}, {"value", "v"}}},
                                   {"get_secret", {{"key", k514}}},
                                   {"delete_secret", {{"key", k514}}}}) {
    auto answer = call(name, args);
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.value, kTooLongUser) << name;
  }
  EXPECT_TRUE(stored_items(k514).empty());
  // A multi-byte key is measured in UTF-8 bytes: 257 × "é" is 514 bytes.
  EXPECT_EQ(call("get_secret", {{"key", repeat("é", 257)}}).value, kTooLongUser);
  // 513 bytes is still a key.
  ASSERT_TRUE(call("set_secret", {{"key", k513}, {"value", "v"}}).ok);
  EXPECT_EQ(call("get_secret", {{"key", k513}}).value, "v");
}

TEST_F(Keyring, UnstorableInputIsRefusedClearly) {
  const auto k = key("bad");
  const struct {
    const char* name;
    json args;
    const char* text;
  } cases[] = {
      {"set_secret",
       {{"key", std::string("a\0b", 3)}, {"value", "v"}},
       "Attribute user is invalid: contains a NUL character"},
      {"get_secret", {{"key", std::string("a\0b", 3)}}, "Attribute user is invalid: contains a NUL character"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.name, c.args);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.value, c.text) << c.name;
  }
  // Bytes that are not UTF-8 cannot come through JSON, but the layer refuses
  // them instead of storing what it could not give back.
  auto set = lumeq::commands::set_secret(k, "\xff\xfe");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "Attribute secret is invalid: not valid UTF-8");
  auto bad_key = lumeq::commands::get_secret("\xc3");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error(), "Attribute user is invalid: not valid UTF-8");
  EXPECT_TRUE(call("get_secret", {{"key", k}}).value.is_null());
}

TEST_F(Keyring, ForeignBytesReadAsBadEncodingAndAreReplacedBySet) {
  const auto k = key("foreign");
  store_raw(k, std::string("\xff\xfe\x00", 3));
  auto got = call("get_secret", {{"key", k}});
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.value, "Data is not UTF-8 encoded");
  ASSERT_TRUE(call("set_secret", {{"key", k}, {"value", "fresh"}}).ok);
  EXPECT_EQ(call("get_secret", {{"key", k}}).value, "fresh");
  EXPECT_EQ(stored_items(k).size(), 1u);
}

TEST_F(Keyring, DeleteRemovesTheEntry) {
  const auto k = key("delete");
  ASSERT_TRUE(call("set_secret", {{"key", k}, {"value", "gone soon"}}).ok);
  auto removed = call("delete_secret", {{"key", k}});
  EXPECT_TRUE(removed.ok);
  EXPECT_TRUE(removed.value.is_null());
  EXPECT_TRUE(call("get_secret", {{"key", k}}).value.is_null());
  EXPECT_TRUE(stored_items(k).empty());
  EXPECT_TRUE(call("delete_secret", {{"key", k}}).ok);
}

// A keyring that the test may lock, in a desktop of its own where the keyring's
// unlock prompt is a real window on the display (see CMakeLists.txt).
class LockedKeyring : public Keyring {
 protected:
  void SetUp() override {
    if (std::getenv("LUMEQ_TEST_OWN_KEYRING") == nullptr) GTEST_SKIP() << "needs a keyring of its own to lock";
  }
  void TearDown() override {
    platform_test::PromptAnswerer person({platform_test::kKeyringPassword});
    Keyring::TearDown();
  }
  // Stores the value, then locks the keyring.
  std::string locked_key(const std::string& what, const std::string& value) {
    const auto k = key(what);
    EXPECT_TRUE(call("set_secret", {{"key", k}, {"value", value}}).ok);
    EXPECT_TRUE(platform_test::lock_keyring());
    return k;
  }
  // Unlocks through the prompt and reads what is stored.
  json read_unlocked(const std::string& k) {
    platform_test::PromptAnswerer person({platform_test::kKeyringPassword});
    return call("get_secret", {{"key", k}}).value;
  }
};

const std::string kLocked = "Couldn't access platform secure storage: the keyring is locked";

TEST_F(LockedKeyring, ReadWithThePromptAnsweredGivesTheSecret) {
  const auto k = locked_key("locked-read", "sk-behind-the-lock");
  {
    // A key that was never stored is missing, locked keyring or not: nobody is asked.
    platform_test::PromptAnswerer person({platform_test::kKeyringPassword});
    auto missing = call("get_secret", {{"key", fresh_key("never")}});
    EXPECT_TRUE(missing.ok);
    EXPECT_TRUE(missing.value.is_null());
    EXPECT_EQ(person.prompts(), 0);

    auto got = call("get_secret", {{"key", k}});
    ASSERT_TRUE(got.ok) << got.value.dump();
    EXPECT_EQ(got.value, "sk-behind-the-lock");
    EXPECT_EQ(person.prompts(), 1);
  }
}

TEST_F(LockedKeyring, ADismissedPromptIsNoStorageAccessAndTheStoreStaysAsItWas) {
  const auto k = locked_key("locked-dismissed", "kept");
  {
    platform_test::PromptAnswerer person({platform_test::kDismiss});
    auto got = call("get_secret", {{"key", k}});
    EXPECT_FALSE(got.ok) << "a locked entry is not a missing one";
    EXPECT_EQ(got.value, kLocked);

    auto set = call("set_secret", {{"key", k}, {"value", "replaced"}});
    EXPECT_FALSE(set.ok);
    EXPECT_EQ(set.value.get<std::string>().rfind("Couldn't access platform secure storage: ", 0), 0u) << set.value;

    auto removed = call("delete_secret", {{"key", k}});
    EXPECT_FALSE(removed.ok) << "a locked entry is not deleted, nor reported gone";
    EXPECT_EQ(removed.value, kLocked);
    EXPECT_EQ(person.prompts(), 3) << "each command asks to unlock first";
  }
  EXPECT_EQ(read_unlocked(k), "kept");
  EXPECT_EQ(stored_items(k).size(), 1u);
}

TEST_F(LockedKeyring, WritingAndDeletingUnlockFirst) {
  const auto k = locked_key("locked-write", "first");
  {
    platform_test::PromptAnswerer person({platform_test::kKeyringPassword});
    ASSERT_TRUE(call("set_secret", {{"key", k}, {"value", "second"}}).ok);
    EXPECT_EQ(person.prompts(), 1);
  }
  EXPECT_EQ(stored_items(k).size(), 1u);
  EXPECT_EQ(stored_items(k)[0].secret, "second");

  ASSERT_TRUE(platform_test::lock_keyring());
  {
    platform_test::PromptAnswerer person({platform_test::kKeyringPassword});
    auto removed = call("delete_secret", {{"key", k}});
    EXPECT_TRUE(removed.ok) << removed.value;
    EXPECT_EQ(person.prompts(), 1);
  }
  EXPECT_TRUE(stored_items(k).empty());
}

// A locked keyring on a bus that cannot start its prompter: the prompt cannot
// be answered, and every command says so at once.
TEST(UnanswerablePrompt, EveryCommandReportsNoStorageAccess) {
  if (std::getenv("LUMEQ_TEST_NO_PROMPTER") == nullptr) GTEST_SKIP() << "needs a keyring without a prompter";
  const auto k = fresh_key("unanswerable");
  ASSERT_TRUE(call("set_secret", {{"key", k}, {"value", "kept"}}).ok);
  ASSERT_TRUE(platform_test::lock_keyring());
  for (const auto& [name, args] : {std::pair<std::string, json>{"get_secret", {{"key", k}}},
                                   {"set_secret", {{"key", k}, {"value", "v"}}},
                                   {"delete_secret", {{"key", k}}}}) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = call(name, args);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << name;
    ASSERT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.value.get<std::string>().rfind("Couldn't access platform secure storage: ", 0), 0u)
        << name << ": " << answer.value;
  }
}

// Runs on a session bus that can start no secret service (see CMakeLists.txt).
TEST(NoSecretService, EveryCommandReportsNoStorageAccess) {
  if (std::getenv("LUMEQ_TEST_NO_SECRET_SERVICE") == nullptr) GTEST_SKIP() << "needs a bus without a secret service";
  const std::string prefix = "Couldn't access platform secure storage: ";
  for (const auto& [name, args] : {std::pair<std::string, json>{"set_secret", {{"key", "openaiKey"}, {"value", "v"}}},
                                   {"get_secret", {{"key", "openaiKey"}}},
                                   {"delete_secret", {{"key", "openaiKey"}}}}) {
    auto answer = call(name, args);
    ASSERT_FALSE(answer.ok) << name;
    const auto text = answer.value.get<std::string>();
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_GT(text.size(), prefix.size()) << "carries the service's message";
  }
  // The limits come first: the store is never asked.
  EXPECT_EQ(call("get_secret", {{"key", repeat("k", 514)}}).value, kTooLongUser);
  EXPECT_EQ(call("set_secret", {{"key", "k"}, {"value", repeat("x", 1281)}}).value, kTooLongSecret);
}

}  // namespace
