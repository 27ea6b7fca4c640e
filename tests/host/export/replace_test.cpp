// An export replaces the file at its path only once the new document is whole:
// a full or read-only file system leaves the earlier document as it was and
// nothing beside it. The file systems are real: a small tmpfs in a mount
// namespace of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "export/export.h"
#include "readers.h"

namespace {

using export_test::read_file;
using export_test::run;
namespace fs = std::filesystem;

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// Mounts of this process's own, so that a tmpfs can be mounted without
// touching the machine's; as root, else in a user namespace.
bool enter_private_mounts() {
  static const bool entered = [] {
    if (unshare(CLONE_NEWNS) != 0) {
      const std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
      write_text("/proc/self/setgroups", "deny");
      write_text("/proc/self/uid_map", "0 " + uid + " 1");
      write_text("/proc/self/gid_map", "0 " + gid + " 1");
    }
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return entered;
}

// Words no compressor shrinks much, so the document outgrows what is left.
std::string long_markdown(std::size_t paragraphs) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string text = "# A long report\n\n";
  for (std::size_t p = 0; p < paragraphs; ++p) {
    for (int w = 0; w < 12; ++w) {
      for (int c = 0; c < 7; ++c) text += static_cast<char>(letter(random));
      text += ' ';
    }
    text += "\n\n";
  }
  return text;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool whole_docx(const std::string& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) return false;
  const bool whole = zip_get_num_entries(archive, 0) == 9;
  zip_discard(archive);
  return whole;
}
bool whole_pdf(const std::string& path) { return run({"qpdf", "--check", path}).status == 0; }

struct Format {
  const char* name;
  std::function<lumeq::Result<void>(std::string_view, const std::string&)> write;
  const char* write_failure;
  bool (*whole)(const std::string&);
};
const Format kFormats[] = {
    {"report.pdf", lumeq::exporter::export_pdf, "pdf save failed: ", whole_pdf},
    {"report.docx", lumeq::exporter::export_docx, "docx pack failed: ", whole_docx},
};

class ExportReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enter_private_mounts()) GTEST_SKIP() << "no mount namespace can be made here";
    ASSERT_EQ(mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=512k,mode=0755"), 0) << std::strerror(errno);
  }
  void TearDown() override { umount2(dir_.path().c_str(), MNT_DETACH); }

  // Leaves about `free` bytes unused on the small disk.
  void fill_leaving(std::size_t free) {
    struct statvfs st {};
    ASSERT_EQ(statvfs(dir_.path().c_str(), &st), 0);
    const std::size_t available = st.f_bavail * st.f_frsize;
    ASSERT_GT(available, free);
    ASSERT_TRUE(write_text(dir_.file("filler"), std::string(available - free, 'x')));
  }

  export_test::ScratchDir dir_;
};

TEST_F(ExportReplace, AFullDiskKeepsTheEarlierDocumentAndLeavesNothingBesideIt) {
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.name);
    const std::string target = dir_.file(format.name);
    ASSERT_TRUE(format.write("# The earlier report\n\nKept as it was.", target).ok());
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    const std::string earlier = read_file(target);
    fill_leaving(16 * 1024);

    const auto written = format.write(long_markdown(2000), target);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), std::string(format.write_failure) + "No space left on device");
    EXPECT_EQ(read_file(target), earlier);
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"filler", format.name}));

    // With room again the new document takes the earlier one's place, whole, with its mode.
    fs::remove(dir_.file("filler"));
    const std::string markdown = long_markdown(300);
    ASSERT_TRUE(format.write(markdown, target).ok());
    EXPECT_TRUE(format.whole(target));
    EXPECT_NE(read_file(target), earlier);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{format.name});
    fs::remove(target);
  }
}

TEST_F(ExportReplace, AReadOnlyFolderKeepsTheEarlierDocument) {
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.name);
    const std::string target = dir_.file(format.name);
    ASSERT_TRUE(format.write("# The earlier report", target).ok());
    const std::string earlier = read_file(target);
    ASSERT_EQ(mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const auto written = format.write("# The new report", target);
    ASSERT_EQ(mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT, nullptr), 0);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "cannot create file: Read-only file system");
    EXPECT_EQ(read_file(target), earlier);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{format.name});
    fs::remove(target);
  }
}

// A link keeps pointing where it did; the document it names is the one replaced.
TEST_F(ExportReplace, AnExportOntoALinkReplacesTheFileItNames) {
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.name);
    fs::create_directory(dir_.path() / "kept");
    const std::string real = (dir_.path() / "kept" / format.name).string();
    ASSERT_TRUE(write_text(real, "earlier"));
    const std::string link = dir_.file(format.name);
    fs::create_symlink(real, link);
    ASSERT_TRUE(format.write("# Through the link", link).ok());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(format.whole(real));
    EXPECT_EQ(names_in(dir_.path() / "kept"), std::vector<std::string>{format.name});
    fs::remove_all(dir_.path() / "kept");
    fs::remove(link);
  }
}

}  // namespace
