/*
 * Exercises the dialog service against real GTK dialogs. Each test starts a dialog command, drives
 * the visible window with xdotool running in the background, and waits for the answer. The dialog
 * and file services share one PathGrants, so a path a dialog answers with becomes usable by the
 * file service, which refuses it beforehand. One test needs no display; it checks how file-filter
 * extensions become case-insensitive glob patterns.
 */
#include <gtk/gtk.h>

#include <fstream>

#include "services/dialog.h"
#include "services/fs.h"
#include "support.h"

namespace lumeq::services {
namespace {

using nlohmann::json;
using test::call;

// Each letter becomes a bracket of its lower and upper case, and other characters stay as they
// are. The exception is '*', which is bracketed so that it matches only itself. So "mp3" gives
// "*.[mM][pP]3", while a lone "*" stays a match-all pattern.
TEST(Dialog, FilterPatternsIgnoreCase) {
  EXPECT_EQ(extension_pattern("json"), "*.[jJ][sS][oO][nN]");
  EXPECT_EQ(extension_pattern("mp3"), "*.[mM][pP]3");
  EXPECT_EQ(extension_pattern("*"), "*");
  EXPECT_EQ(extension_pattern("a*b"), "*.[aA][*][bB]");
}

// Real GTK dialogs on the test display, driven by xdotool.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a display or xdotool the tests are skipped rather than failed.
    if (!g_getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs an X display";
    if (!g_find_program_in_path("xdotool")) GTEST_SKIP() << "needs xdotool";
    // Both services get the same grants object. The file service builds its refusal text from the
    // path it was given.
    grants = std::make_shared<PathGrants>();
    dialog = std::make_unique<DialogService>(DialogOptions{grants, [] { return static_cast<GtkWindow*>(nullptr); }});
    fs = std::make_unique<FsService>(
        FsOptions{grants, [](std::string_view p) { return "forbidden " + std::string(p); }});
  }
  // Waits for the window with this title, focuses it, then runs the shell line of xdotool commands.
  static void drive(const std::string& title, const std::string& keys) {
    // The title is anchored with ^ and $ so that only that exact window matches, and it sits
    // inside single quotes, so it must contain none. --sync makes xdotool wait for the window to
    // appear and take focus, and the half-second pause gives the dialog time to accept input.
    std::string script =
        "xdotool search --sync --onlyvisible --name '^" + title + "$' windowfocus --sync && sleep 0.5 && " + keys;
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    GError* error = nullptr;
    // The script runs in the background so that this thread can go on to wait for the dialog's
    // answer. error is read only when the spawn fails.
    ASSERT_TRUE(
        g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error))
        << error->message;
  }

  test::TempDir dir;
  std::shared_ptr<PathGrants> grants;
  std::unique_ptr<DialogService> dialog;
  std::unique_ptr<FsService> fs;
};

// Writing the path fails before the dialog and succeeds after it, which shows that the save
// dialog's answer is what grants the path.
TEST_F(DialogTest, SaveAnswersThePathAndGrantsItToTheFileService) {
  const std::string target = dir.str("notes.lumeq.json");
  EXPECT_FALSE(call(*fs, "write_text_file", {{"path", target}, {"contents", "x"}}).ok);
  auto pending = test::start(*dialog, "save",
                             {{"title", "Save Session"},
                              {"defaultPath", target},
                              {"filters", {{{"name", "Lumeq Session"}, {"extensions", {"json"}}}}}});
  // Return accepts the default path as it stands.
  drive("Save Session", "xdotool key --clearmodifiers Return");
  ASSERT_TRUE(pending.wait(std::chrono::seconds(20)));
  ASSERT_TRUE(pending.answer->ok) << pending.answer->payload;
  EXPECT_EQ(pending.answer->value(), target);
  auto w = call(*fs, "write_text_file", {{"path", target}, {"contents", "{\"version\": 1}"}});
  ASSERT_TRUE(w.ok) << w.payload;
  EXPECT_EQ(call(*fs, "read_text_file", {{"path", target}}).value(), "{\"version\": 1}");
}

TEST_F(DialogTest, OpenAnswersTheChosenFileOrNullWhenCancelled) {
  const std::string file = dir.str("chosen.json");
  std::ofstream(file) << "{\"k\": \"ü\"}";
  // A second file in the same folder that the dialog is never pointed at.
  std::ofstream(dir.str("other.json")) << "not chosen";
  auto pending =
      test::start(*dialog, "open",
                  {{"title", "Open Session"}, {"filters", {{{"name", "Lumeq Session"}, {"extensions", {"json"}}}}}});
  // Ctrl+L opens the location field, which takes a typed path; Return accepts it.
  drive("Open Session", "xdotool key --clearmodifiers ctrl+l && sleep 0.5 && xdotool type --delay 30 '" + file +
                            "' && sleep 1 && xdotool key --clearmodifiers Return");
  ASSERT_TRUE(pending.wait(std::chrono::seconds(20)));
  ASSERT_TRUE(pending.answer->ok) << pending.answer->payload;
  EXPECT_EQ(pending.answer->value(), file);
  EXPECT_EQ(call(*fs, "read_text_file", {{"path", file}}).value(), "{\"k\": \"ü\"}");

  // Escape cancels. A cancelled open still succeeds, with null as its value.
  auto cancelled = test::start(*dialog, "open", {{"title", "Open Again"}});
  drive("Open Again", "xdotool key --clearmodifiers Escape");
  ASSERT_TRUE(cancelled.wait(std::chrono::seconds(20)));
  ASSERT_TRUE(cancelled.answer->ok) << cancelled.answer->payload;
  EXPECT_EQ(cancelled.answer->value(), nullptr);
}

// Return presses the default button and answers true, while Escape answers false; the payloads are
// compared as raw JSON text. A message call without its "message" argument fails with a text
// naming the argument.
TEST_F(DialogTest, ConfirmAnswersTheButtonPressed) {
  auto yes = test::start(*dialog, "confirm", {{"message", "Delete it?"}, {"title", "Confirm One"}});
  drive("Confirm One", "xdotool key --clearmodifiers Return");
  ASSERT_TRUE(yes.wait(std::chrono::seconds(20)));
  EXPECT_EQ(yes.answer->payload, "true");
  auto no = test::start(*dialog, "confirm", {{"message", "Delete it?"}, {"title", "Confirm Two"}});
  drive("Confirm Two", "xdotool key --clearmodifiers Escape");
  ASSERT_TRUE(no.wait(std::chrono::seconds(20)));
  EXPECT_EQ(no.answer->payload, "false");
  EXPECT_NE(call(*dialog, "message", {{"title", "x"}}).payload.find("missing argument \"message\""), std::string::npos);
}

}  // namespace
}  // namespace lumeq::services
