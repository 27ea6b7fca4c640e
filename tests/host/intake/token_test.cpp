// The extension token against a real credential store, and the setup hook on
// the program's own port. Run by ctest inside a private keyring (Keyring.*),
// in a desktop of its own whose keyring it locks (LockedKeyring.*), or on a
// session bus without any secret service (NoStore.*).
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "intake/intake.h"
#include "keyring_prompt.h"
#include "platform/credentials.h"
#include "support.h"

namespace {

using namespace intake_test;
using lumeq::platform::open_credential_entry;
using lumeq::platform::read_credential;
using lumeq::platform::remove_credential;
using lumeq::platform::write_credential;

bool is_uuid_v4(const std::string& s) {
  static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, form);
}

std::optional<std::string> stored() {
  auto entry = open_credential_entry("extension_token");
  if (!entry) return std::nullopt;
  auto v = read_credential(*entry);
  if (!v) return std::nullopt;
  return *v;
}

void store(const std::string& value) {
  auto entry = open_credential_entry("extension_token");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(write_credential(*entry, value));
}

bool port_in_use(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  return !ec;
}

std::string ext_origin() { return "Origin: chrome-extension://token-test"; }

TEST(Keyring, TokenLifeAcrossStarts) {
  auto entry = open_credential_entry("extension_token");
  ASSERT_TRUE(entry);
  (void)remove_credential(*entry);

  // first start: made and stored
  const std::string first = lumeq::intake::obtain_extension_token();
  EXPECT_TRUE(is_uuid_v4(first)) << first;
  EXPECT_EQ(stored(), first);
  // later starts: read back unchanged
  EXPECT_EQ(lumeq::intake::obtain_extension_token(), first);

  // whatever is stored is used as it is, and not rewritten
  store("abc");
  EXPECT_EQ(lumeq::intake::obtain_extension_token(), "abc");
  EXPECT_EQ(stored(), "abc");

  // an empty value is replaced and the new token written back
  store("");
  const std::string renewed = lumeq::intake::obtain_extension_token();
  EXPECT_TRUE(is_uuid_v4(renewed)) << renewed;
  EXPECT_NE(renewed, first);
  EXPECT_EQ(stored(), renewed);
}

TEST(Keyring, SetupHookServesTheStoredTokenOnItsPort) {
  if (port_in_use(lumeq::intake::kIntakePort)) GTEST_SKIP() << "port 11420 is held by another program";
  auto entry = open_credential_entry("extension_token");
  ASSERT_TRUE(entry);
  (void)remove_credential(*entry);
  auto app = std::make_shared<RecordingApp>();

  const auto start = std::chrono::steady_clock::now();
  lumeq::intake::setup_app(app);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The token is obtained off the main loop, before the server starts.
  auto token = stored();
  for (int i = 0; i < 500 && !(token && is_uuid_v4(*token)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token = stored();
  }
  ASSERT_TRUE(token && is_uuid_v4(*token));

  Reply reply;
  for (int i = 0; i < 100 && reply.status != 200; ++i) {
    reply = send(lumeq::intake::kIntakePort, Protocol::Http1, Request{"GET", "/token", {ext_origin()}, {}, false});
    if (reply.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.body, *token);

  // what the route hands out opens POST /extract
  Request post{"POST",
               "/extract",
               {"Content-Type: application/json", "Authorization: Bearer " + reply.body},
               R"({"html":"h"})",
               false};
  EXPECT_EQ(send(lumeq::intake::kIntakePort, Protocol::Http2, post).status, 200);
  const auto calls = app->take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].payload["html"], "h");
}

// The person at the keyring's unlock prompt: the stored token is what the
// browser extension has saved, and only a keyring that holds none may get a new one.
TEST(LockedKeyring, TheStoredTokenSurvivesAStartWithTheKeyringLocked) {
  using platform_test::PromptAnswerer;
  if (std::getenv("LUMEQ_TEST_OWN_KEYRING") == nullptr) GTEST_SKIP() << "needs a keyring of its own to lock";
  store("token-the-extension-holds");

  ASSERT_TRUE(platform_test::lock_keyring());
  {
    PromptAnswerer person({platform_test::kKeyringPassword});
    EXPECT_EQ(lumeq::intake::obtain_extension_token(), "token-the-extension-holds");
    EXPECT_EQ(person.prompts(), 1);
  }

  // Dismissed at start: this run uses a token of its own, and a later prompt
  // answered (as writing the new token would raise) changes nothing stored.
  ASSERT_TRUE(platform_test::lock_keyring());
  std::string fresh;
  {
    PromptAnswerer person({platform_test::kDismiss, platform_test::kKeyringPassword});
    fresh = lumeq::intake::obtain_extension_token();
    EXPECT_EQ(person.prompts(), 1) << "nothing is written";
  }
  EXPECT_TRUE(is_uuid_v4(fresh)) << fresh;
  {
    PromptAnswerer person({platform_test::kKeyringPassword});
    EXPECT_EQ(stored(), "token-the-extension-holds");
    EXPECT_EQ(lumeq::intake::obtain_extension_token(), "token-the-extension-holds");
  }
}

TEST(NoStore, EachStartUsesAFreshUnstoredToken) {
  const std::string a = lumeq::intake::obtain_extension_token();
  const std::string b = lumeq::intake::obtain_extension_token();
  EXPECT_TRUE(is_uuid_v4(a)) << a;
  EXPECT_TRUE(is_uuid_v4(b)) << b;
  EXPECT_NE(a, b);
  EXPECT_EQ(stored(), std::nullopt);
}

TEST(NoStore, SetupHookReturnsWhenThePortIsTaken) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io);
  boost::system::error_code ec;
  // held here, or already by another program: taken either way. The holder
  // reuses the address like the server does, or a connection of an earlier test
  // lingering in TIME_WAIT would keep it from binding while the server could.
  holder.open(boost::asio::ip::tcp::v4(), ec);
  holder.set_option(boost::asio::socket_base::reuse_address(true), ec);
  holder.bind({boost::asio::ip::make_address_v4("127.0.0.1"), lumeq::intake::kIntakePort}, ec);
  holder.listen(8, ec);

  // standard error into a file, read while the server task binds in the background
  char path[] = "/tmp/lumeq-intake-stderr.XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  const int saved = ::dup(2);
  ::dup2(file, 2);
  const auto start = std::chrono::steady_clock::now();
  lumeq::intake::setup_app(std::make_shared<RecordingApp>());
  const auto returned_after = std::chrono::steady_clock::now() - start;
  std::string err;
  for (int i = 0; i < 250 && err.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(path);
    err.assign(std::istreambuf_iterator<char>(in), {});
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  ::unlink(path);
  EXPECT_LT(returned_after, std::chrono::seconds(1));
  EXPECT_EQ(err, "[lumeq] failed to bind port 11420: Address already in use\n");
}

}  // namespace
