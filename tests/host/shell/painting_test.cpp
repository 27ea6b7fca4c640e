/*
 * Checks that choose_painting sets kCpuPaintingVariable to "1" when a device directory lacks a
 * render node, or is missing. It leaves the variable unset when a render node exists, and keeps
 * any value already set. Each test uses its own temporary directory, with the variable cleared
 * before and after.
 */
#include "core/painting.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace lumeq::core {
namespace {

namespace fs = std::filesystem;

class PaintingTest : public ::testing::Test {
 protected:
  PaintingTest() {
    // The process id keeps test runs that overlap from sharing one directory.
    dir = fs::temp_directory_path() / ("lumeq-painting-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    g_unsetenv(kCpuPaintingVariable);
  }
  ~PaintingTest() override {
    fs::remove_all(dir);
    g_unsetenv(kCpuPaintingVariable);
  }
  void touch(const std::string& name) { std::ofstream(dir / name) << ""; }
  const char* chosen() const { return g_getenv(kCpuPaintingVariable); }

  fs::path dir;
};

TEST_F(PaintingTest, WithoutARenderNodeTheCpuPaints) {
  // A card node alone drives a display, not the GPU's rendering.
  touch("card0");
  choose_painting(dir.string());
  ASSERT_NE(chosen(), nullptr);
  EXPECT_STREQ(chosen(), "1");

  // Cleared so the second "1" comes from this call alone.
  g_unsetenv(kCpuPaintingVariable);
  choose_painting((dir / "missing").string());
  EXPECT_STREQ(chosen(), "1");
}

TEST_F(PaintingTest, WithARenderNodeTheGpuPaints) {
  touch("card0");
  touch("renderD128");
  EXPECT_TRUE(has_render_node(dir.string()));
  choose_painting(dir.string());
  EXPECT_EQ(chosen(), nullptr);
}

TEST_F(PaintingTest, APersonsOwnChoiceStands) {
  g_setenv(kCpuPaintingVariable, "0", TRUE);
  choose_painting(dir.string());
  EXPECT_STREQ(chosen(), "0");
}

}  // namespace
}  // namespace lumeq::core
