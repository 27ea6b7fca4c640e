/*
 * Tests OpenerService against a throwaway desktop setup. HandlerDesk writes a desktop entry whose
 * command appends each URI it gets to a log file and makes it the default handler for http, https,
 * mailto, tel, file and directories. It then points the XDG variables at that directory, so any
 * launch lands in the log. Tests call open_url and reveal_item_in_dir and read the log back. They
 * check that only the four allowed schemes, normalised and passed through a scope check, are
 * launched, and that revealing an item opens its folder.
 */
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "services/opener.h"
#include "support.h"

namespace lumeq::services {
namespace {

using nlohmann::json;
using test::call;

// The system's default handlers, pointed at a recorder for this test process:
// a desktop entry that appends each URI it is given to a file.
class HandlerDesk {
 public:
  HandlerDesk() {
    std::filesystem::create_directories(dir_.path() / "data/applications");
    std::filesystem::create_directories(dir_.path() / "config");
    // sh gets the URI as $1; %u passes one URI per launch, and echo appends it to the log as one
    // line.
    log_ = dir_.path() / "opened.txt";
    std::ofstream(dir_.path() / "data/applications/lumeq-test-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
        << "Exec=/bin/sh -c 'echo \"$1\" >> " << log_.string() << "' sh %u\n"
        << "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
           "x-scheme-handler/tel;x-scheme-handler/file;inode/directory;\n";
    std::ofstream list(dir_.path() / "config/mimeapps.list");
    list << "[Default Applications]\n";
    for (const char* type : {"x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
                             "x-scheme-handler/tel", "x-scheme-handler/file", "inode/directory"})
      list << type << "=lumeq-test-handler.desktop\n";
    list.close();
    // Pointing both the home and system XDG paths at the temporary directory hides every other
    // desktop entry and default, so only the recorder can be chosen; the variables are set for the
    // whole process.
    setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (dir_.path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dir_.path() / "config").c_str(), 1);
  }
  // The URIs the handler received, waiting up to five seconds for `count` of them.
  std::vector<std::string> opened(std::size_t count) const {
    std::vector<std::string> lines;
    // 500 tries × 10 ms gives about five seconds; the handler runs in its own process, so lines
    // can appear after open_url has returned. Fewer than count lines are returned if time runs
    // out, and opened(0) returns at the first try.
    for (int i = 0; i < 500; ++i) {
      lines.clear();
      std::ifstream in(log_);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= count) break;
      g_usleep(10000);
    }
    return lines;
  }
  const test::TempDir& dir() const { return dir_; }

 private:
  test::TempDir dir_;
  std::filesystem::path log_;
};

UrlPolicy opener_scopes() {
  // Admits the four schemes only in lower case, so an upper-case spelling passes only after
  // normalisation.
  return {[](std::string_view url) {
            for (std::string_view p : {"mailto:", "tel:", "http://", "https://"})
              if (url.substr(0, p.size()) == p) return true;
            return false;
          },
          [](std::string_view url) { return "not allowed to open url " + std::string(url); }};
}

// lenient admits everything yet still refuses file: and the other schemes, so the scheme list is
// checked apart from the scopes; with opener_scopes the refusal text is the policy's own, the
// empty URL included.
TEST(Opener, RefusesEverySchemeButTheFourBeforeLaunching) {
  HandlerDesk desk;
  OpenerService opener(opener_scopes());
  // "file:" is refused even when the scopes would let it through.
  OpenerService lenient({[](std::string_view) { return true; }, [](std::string_view u) { return std::string(u); }});
  for (const std::string url : {"file:///etc/passwd", "FILE:///etc/passwd", "javascript:alert(1)", "data:text/html,x",
                                "smb://host/share", "/etc/passwd", ""}) {
    auto a = call(opener, "open_url", {{"url", url}});
    EXPECT_FALSE(a.ok) << url;
    EXPECT_EQ(a.payload, "not allowed to open url " + url);
    EXPECT_FALSE(call(lenient, "open_url", {{"url", url}}).ok) << url;
  }
  // A scope that refuses wins over the scheme list.
  OpenerService strict({[](std::string_view) { return false; }, [](std::string_view) { return std::string("no"); }});
  EXPECT_EQ(call(strict, "open_url", {{"url", "https://example.org/"}}).payload, "no");
  // Nothing was launched, so the log holds no line.
  EXPECT_TRUE(desk.opened(0).empty());
}

TEST(Opener, HandsAllowedURLsToTheDefaultHandler) {
  HandlerDesk desk;
  OpenerService opener(opener_scopes());
  const std::vector<std::string> urls = {"https://example.org/page?q=1", "http://example.org/", "mailto:a@b.example",
                                         "tel:+15551234"};
  for (const auto& url : urls) {
    auto a = call(opener, "open_url", {{"url", url}});
    ASSERT_TRUE(a.ok) << url << ": " << a.payload;
    // A successful open answers null.
    EXPECT_EQ(a.value(), nullptr);
  }
  auto opened = desk.opened(urls.size());
  // Launches may finish in any order, so both lists are sorted before comparing.
  std::sort(opened.begin(), opened.end());
  auto want = urls;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(opened, want);
}

// Mixed-case spellings pass the lower-case scopes, and the handler receives the normal form, with
// an empty path becoming "/"; a URL with no host, one with a space in the host, and an upper-case
// file scheme are refused.
TEST(Opener, MatchesTheScopesAgainstTheNormalisedURL) {
  HandlerDesk desk;
  // Scopes written in the normal form, as the configuration writes them.
  OpenerService opener(opener_scopes());
  const std::pair<std::string, std::string> spellings[] = {
      {"HTTPS://Example.ORG/Page?q=1", "https://example.org/Page?q=1"},
      {"Http://example.org", "http://example.org/"},
      {"MAILTO:someone@example.org", "mailto:someone@example.org"},
  };
  for (const auto& [url, normal] : spellings) {
    auto a = call(opener, "open_url", {{"url", url}});
    EXPECT_TRUE(a.ok) << url << ": " << a.payload;
  }
  auto opened = desk.opened(std::size(spellings));
  std::sort(opened.begin(), opened.end());
  std::vector<std::string> want;
  for (const auto& [url, normal] : spellings) want.push_back(normal);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(opened, want);
  for (const std::string url : {"https://", "http://exa mple.org/", "FILE:///etc/passwd"})
    EXPECT_FALSE(call(opener, "open_url", {{"url", url}}).ok) << url;
}

// reveal_item_in_dir hands the item's folder to the directory handler; a missing item reports "No
// such file", and a relative path is refused.
TEST(Opener, RevealsAnItemThroughItsFolderWithoutAFileManager) {
  HandlerDesk desk;
  OpenerService opener(opener_scopes());
  std::ofstream(desk.dir().path() / "item.txt") << "x";
  auto a = call(opener, "reveal_item_in_dir", {{"path", desk.dir().str("item.txt")}});
  ASSERT_TRUE(a.ok) << a.payload;
  auto opened = desk.opened(1);
  ASSERT_EQ(opened.size(), 1u);
  // The handler gets the folder as a URI or, being a local program, as a path.
  EXPECT_TRUE(opened[0] == "file://" + desk.dir().str() || opened[0] == desk.dir().str()) << opened[0];
  EXPECT_NE(call(opener, "reveal_item_in_dir", {{"path", desk.dir().str("missing")}}).payload.find("No such file"),
            std::string::npos);
  EXPECT_NE(call(opener, "reveal_item_in_dir", {{"path", "relative"}}).payload.find("not an absolute path"),
            std::string::npos);
}

}  // namespace
}  // namespace lumeq::services
