/*
 * Tests dispatch_command, which takes a command name and a CallArgs (JSON arguments plus a flag
 * for a bytes payload) and returns an optional answer. The answer is empty when the name is not a
 * command; otherwise it carries ok and a value that holds either the result or the rejection text.
 * A table of cases checks that names must match exactly, that commands without arguments ignore
 * whatever arguments arrive, and the wording of each argument error. Two more tests check that a
 * bytes payload is refused only by a command that reads an argument, and that a rejected export
 * leaves its target path absent.
 */
#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>

using lumeq::commands::CallArgs;
using lumeq::commands::dispatch_command;
using nlohmann::json;

namespace {

// One table row: handled says whether dispatch_command returns an answer at all, and ok and value
// are compared only when it does.
struct Case {
  const char* name;
  json args;
  bool handled;
  bool ok;
  json value;  // result, or rejection text
};

}  // namespace

TEST(Dispatch, NamesAndArguments) {
  // Only one bad argument is ever named: for set_secret with key true and value 1.5, the text
  // names `key` and not `value`.
  const std::vector<Case> cases = {
      // exact names only
      {"get_platform", json::object(), true, true, "linux"},
      {"Get_platform", json::object(), false, false, nullptr},
      {"get_platform ", json::object(), false, false, nullptr},
      {"get_platforms", json::object(), false, false, nullptr},
      {"get_platfor", json::object(), false, false, nullptr},
      {"", json::object(), false, false, nullptr},
      // commands without arguments never look at them
      {"get_platform", json{{"key", 5}, {"x", nullptr}}, true, true, "linux"},
      // missing and mistyped arguments, in the table's order
      {"get_secret", json::object(), true, false,
       "invalid args `key` for command `get_secret`: command get_secret missing required key key"},
      {"set_secret", json::object(), true, false,
       "invalid args `key` for command `set_secret`: command set_secret missing required key key"},
      {"set_secret", json{{"key", "k"}, {"value", nullptr}}, true, false,
       "invalid args `value` for command `set_secret`: invalid type: null, expected a string"},
      {"set_secret", json{{"key", "k"}, {"value", 42}}, true, false,
       "invalid args `value` for command `set_secret`: invalid type: integer `42`, expected a string"},
      {"set_secret", json{{"key", true}, {"value", 1.5}}, true, false,
       "invalid args `key` for command `set_secret`: invalid type: boolean `true`, expected a string"},
      {"delete_secret", json{{"key", json::array()}}, true, false,
       "invalid args `key` for command `delete_secret`: invalid type: sequence, expected a string"},
      {"export_docx", json{{"markdown", "# a"}}, true, false,
       "invalid args `path` for command `export_docx`: command export_docx missing required key path"},
      {"export_pdf", json{{"path", "/tmp/x.pdf"}}, true, false,
       "invalid args `markdown` for command `export_pdf`: command export_pdf missing required key markdown"},
      {"export_pdf", json{{"markdown", json::object()}, {"path", "/tmp/x.pdf"}}, true, false,
       "invalid args `markdown` for command `export_pdf`: invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    // Tags any failure with the row's name and dumped arguments, so the failing row can be found
    // among the loop's iterations.
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    // The false flag marks a JSON payload; the "linux" rows expect the answer of the host that
    // runs the test.
    auto answer = dispatch_command(c.name, CallArgs{c.args, false});
    ASSERT_EQ(answer.has_value(), c.handled);
    // Rows that are not handled have no answer, so their ok and value fields are not read.
    if (!c.handled) continue;
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->value, c.value);
  }
}

TEST(Dispatch, BytesPayloadIsRefusedByCommandsWithArguments) {
  // The true flag marks a bytes payload, and get_secret rejects it with a message that names its
  // first argument, key.
  auto answer = dispatch_command("get_secret", CallArgs{json::object(), true});
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value,
            "invalid args `key` for command `get_secret`: command get_secret expected a value for key key but the "
            "IPC call used a bytes payload");
  // get_platform reads no argument, so the same bytes flag still gives ok.
  auto platform = dispatch_command("get_platform", CallArgs{json::object(), true});
  ASSERT_TRUE(platform.has_value());
  EXPECT_TRUE(platform->ok);
}

TEST(Dispatch, ArgumentErrorTouchesNoFile) {
  auto path = std::filesystem::temp_directory_path() / "lumeq-dispatch-untouched.docx";
  // Removes any file left from an earlier run, so the final exists check can only see a file made
  // by this call.
  std::filesystem::remove(path);
  // The path is valid but markdown is null, so the call must stop at argument checking, before any
  // file is opened.
  auto answer = dispatch_command("export_docx", CallArgs{json{{"path", path.string()}, {"markdown", nullptr}}, false});
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_FALSE(std::filesystem::exists(path));
}
