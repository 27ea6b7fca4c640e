/*
 * Tests the file service's grant-based access. A path is usable only after it is granted, as a
 * dialog's answer would be, and only in the exact spelling granted. Each fixture builds a fresh
 * PathGrants, an FsService sharing it with a 1024-byte read limit, and a temporary directory.
 * Reads return the text behind a plain-text mark, and writes replace the whole file, keep its
 * permissions, refuse links and non-UTF-8 text, and leave no extra files.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "services/fs.h"
#include "support.h"

namespace lumeq::services {
namespace {

using nlohmann::json;
using test::call;

// Reads a file's bytes directly, past the service, to see what the file really holds.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FsTest : public ::testing::Test {
 protected:
  // The third option is the read limit of 1024 bytes, which big.txt exceeds. The lambda builds
  // each refusal text from the path as given.
  FsTest() : grants(std::make_shared<PathGrants>()) {
    service = std::make_unique<FsService>(
        FsOptions{grants, [](std::string_view p) { return "forbidden path: " + std::string(p); }, 1024});
  }
  test::Answer read(const std::string& path) { return call(*service, "read_text_file", {{"path", path}}); }
  test::Answer write(const std::string& path, const std::string& text) {
    return call(*service, "write_text_file", {{"path", path}, {"contents", text}});
  }

  test::TempDir dir;
  std::shared_ptr<PathGrants> grants;
  std::unique_ptr<FsService> service;
};

TEST_F(FsTest, OnlyPathsTheDialogsReturnedAreUsable) {
  std::ofstream(dir.path() / "chosen.json") << "{\"a\": \"é\"}";
  std::ofstream(dir.path() / "other.json") << "secret";
  const std::string chosen = dir.str("chosen.json");
  grants->grant(chosen);

  auto ok = read(chosen);
  ASSERT_TRUE(ok.ok) << ok.payload;
  // The text as it stands, marked, not escaped as JSON.
  EXPECT_EQ(ok.payload, std::string(1, core::kPlainTextMark) + "{\"a\": \"é\"}");

  // Other spellings of the same file, and other files, are refused before any file work.
  for (const std::string& p : {dir.str("other.json"), dir.str("./chosen.json"), dir.str("x/../chosen.json"),
                               dir.str("") + "//chosen.json", std::string("chosen.json"), std::string("")}) {
    // Each refusal echoes the path exactly as given, empty and relative paths included.
    // "x/../chosen.json" is refused too, even though it names the granted file and the folder x
    // does not exist.
    auto a = read(p);
    EXPECT_FALSE(a.ok) << p;
    EXPECT_EQ(a.payload, "forbidden path: " + p);
    auto w = write(p, "overwritten");
    EXPECT_EQ(w.payload, "forbidden path: " + p);
  }
  // The refused writes left the other file as it was.
  EXPECT_EQ(slurp(dir.path() / "other.json"), "secret");
  // The service knows only its read and write operations and names any other one in its error.
  EXPECT_EQ(call(*service, "remove", {{"path", chosen}}).payload, "the file service has no operation \"remove\"");
}

TEST_F(FsTest, WritesReplaceTheWholeFileAndReadBack) {
  const std::string path = dir.str("new.lumeq.json");
  grants->grant(path);  // a save dialog's answer: the file does not exist yet
  // The first text is longer than the second, so a write that only overwrote from the start would
  // leave a tail behind.
  ASSERT_TRUE(write(path, "first, longer text ✓").ok);
  auto w = write(path, "second");
  ASSERT_TRUE(w.ok) << w.payload;
  // A successful write answers with null.
  EXPECT_EQ(w.value(), nullptr);
  EXPECT_EQ(slurp(path), "second");
  EXPECT_EQ(read(path).value(), "second");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The grant was made for a regular file. Once a link takes its place, reading reports the link,
// writing reports that it is not a regular file, and the file the link points to stays untouched.
TEST_F(FsTest, ALinkPutInPlaceOfTheChosenFileIsNotFollowed) {
  std::ofstream(dir.path() / "chosen.txt") << "mine";
  std::ofstream(dir.path() / "target.txt") << "not yours";
  const std::string chosen = dir.str("chosen.txt");
  grants->grant(chosen);
  std::filesystem::remove(chosen);
  std::filesystem::create_symlink(dir.path() / "target.txt", chosen);

  auto r = read(chosen);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.payload.find("symbolic link"), std::string::npos) << r.payload;
  auto w = write(chosen, "overwritten");
  EXPECT_FALSE(w.ok);
  EXPECT_NE(w.payload.find("not a regular file"), std::string::npos) << w.payload;
  EXPECT_EQ(slurp(dir.path() / "target.txt"), "not yours");
}

// A link in the chosen path is resolved at grant time, so the grant stays bound to real/file.txt.
// After alias is repointed, the write still lands in real/file.txt and the other file is
// unchanged.
TEST_F(FsTest, AChosenLinkIsResolvedWhenItIsChosen) {
  std::filesystem::create_directories(dir.path() / "real");
  std::ofstream(dir.path() / "real/file.txt") << "behind the link";
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  const std::string chosen = dir.str("alias/file.txt");
  grants->grant(chosen);
  EXPECT_EQ(read(chosen).value(), "behind the link");
  // Repointing the folder link later does not move the grant elsewhere.
  std::filesystem::create_directories(dir.path() / "elsewhere");
  std::ofstream(dir.path() / "elsewhere/file.txt") << "elsewhere";
  std::filesystem::remove(dir.path() / "alias");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "alias");
  ASSERT_TRUE(write(chosen, "written").ok);
  EXPECT_EQ(slurp(dir.path() / "real/file.txt"), "written");
  EXPECT_EQ(slurp(dir.path() / "elsewhere/file.txt"), "elsewhere");
}

// Each case grants its path first, so the error comes from the file itself: it is missing, it
// holds a Latin-1 byte that is not UTF-8, or it has 2000 bytes against the 1024 limit. A folder is
// refused for both reading and writing, and a write of invalid UTF-8 fails without creating the
// file.
TEST_F(FsTest, FilesThatAreNotUsableTextGetClearErrors) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    const char* error;
  } cases[] = {
      {"missing.txt", "", "No such file or directory"},
      {"latin1.txt", "caf\xe9", "it is not UTF-8 text"},
      {"big.txt", std::string(2000, 'x'), "larger than 1024 bytes"},
  };
  for (const auto& c : cases) {
    // Empty content means no file is made, which gives the missing case.
    if (!c.content.empty()) std::ofstream(dir.path() / c.name) << c.content;
    grants->grant(dir.str(c.name));
    auto a = read(dir.str(c.name));
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_NE(a.payload.find(c.error), std::string::npos) << a.payload;
  }
  std::filesystem::create_directory(dir.path() / "folder");
  grants->grant(dir.str("folder"));
  EXPECT_NE(read(dir.str("folder")).payload.find("not a regular file"), std::string::npos);
  EXPECT_NE(write(dir.str("folder"), "x").payload.find("not a regular file"), std::string::npos);
  grants->grant(dir.str("t.txt"));
  EXPECT_NE(write(dir.str("t.txt"), "bad \xff").payload.find("not valid UTF-8"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "t.txt"));
}

// Writing new contents keeps the existing file's mode bits, here 0640.
TEST_F(FsTest, AnExistingFileKeepsItsPermissions) {
  const auto path = dir.path() / "mode.txt";
  std::ofstream(path) << "old";
  chmod(path.c_str(), 0640);
  grants->grant(path.string());
  ASSERT_TRUE(write(path.string(), "new").ok);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Masking with 0777 compares only the permission bits, not the file-type bits.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace lumeq::services
