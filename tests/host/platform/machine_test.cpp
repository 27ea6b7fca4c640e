#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/dispatch.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
using lumeq::commands::CallArgs;
using lumeq::commands::dispatch_command;
using lumeq::platform::machine_id_from;

class MachineIdFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumeq-machine-id.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& content) {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string missing(const std::string& name) { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(MachineIdFiles, ContentIsTrimmedAndReadAfreshEachCall) {
  const struct {
    std::string content, id;
  } cases[] = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {"  abc def \r\n\t", "abc def"},
      {"\u00a0id\u3000", "id"},
  };
  for (const auto& c : cases) {
    const auto path = file("machine-id", c.content);
    auto id = machine_id_from({path});
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id.value(), c.id);
  }
}

TEST_F(MachineIdFiles, FallsBackWhenTheFirstFileIsMissingOrEmpty) {
  const auto second = file("dbus-machine-id", "fallback-id\n");
  EXPECT_EQ(machine_id_from({missing("nope"), second}).value(), "fallback-id");
  EXPECT_EQ(machine_id_from({file("empty", " \n"), second}).value(), "fallback-id");
  EXPECT_EQ(machine_id_from({file("first", "first-id"), second}).value(), "first-id");
}

TEST_F(MachineIdFiles, FailureTextIsMessageBlankAndCode) {
  auto none = machine_id_from({missing("a"), missing("b")});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No such file or directory (0x00000002)");

  auto empty = machine_id_from({file("empty", "\n"), missing("b")});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "No data available (0x0000003D)");

  // A folder where the file should be fails the read, and that is reported
  // over a missing fallback.
  fs::create_directory(dir_ / "dir");
  auto unreadable = machine_id_from({(dir_ / "dir").string(), missing("b")});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "Is a directory (0x00000015)");
}

TEST(MachineCommands, PlatformIsLinuxWhateverTheArguments) {
  for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"x", 1}}, nlohmann::json(nullptr)}) {
    auto answer = dispatch_command("get_platform", CallArgs{args});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->value, "linux");
  }
}

TEST(MachineCommands, MachineIdIsTheSystemsTrimmedIdentifier) {
  std::string expected;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (in >> expected) break;
  }
  auto first = dispatch_command("get_machine_id", CallArgs{});
  auto second = dispatch_command("get_machine_id", CallArgs{{{"ignored", true}}});
  ASSERT_TRUE(first && second);
  if (expected.empty()) {
    EXPECT_FALSE(first->ok);
    GTEST_SKIP() << "this machine has no machine id: " << first->value;
  }
  ASSERT_TRUE(first->ok) << first->value;
  EXPECT_EQ(first->value, expected);
  EXPECT_EQ(second->value, first->value);
}

}  // namespace
