/*
 * Drives export_docx and export_pdf through dispatch_command inside a scratch directory. Calls
 * with a missing or mistyped argument must be rejected with the exact text and must leave the
 * directory empty. For each command, a valid call must then answer null and write a file that
 * starts with its format's magic bytes. A path inside an absent folder must fail with the system's
 * error text, and a path holding a NUL byte must fail without creating the file named by the part
 * before the NUL.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/dispatch.h"
#include "readers.h"

namespace {

using lumeq::commands::CallArgs;
using lumeq::commands::dispatch_command;

TEST(ExportDispatch, ArgumentsAndAnswers) {
  export_test::ScratchDir dir;
  const std::string pdf = dir.file("a.pdf");
  const std::string docx = dir.file("a.docx");
  struct Case {
    const char* command;
    nlohmann::json args;
    bool ok;
    nlohmann::json value;
  } cases[] = {
      {"export_docx",
       {{"markdown", "# T"}},
       false,
       "invalid args `path` for command `export_docx`: command export_docx missing required key path"},
      {"export_pdf",
       {{"path", pdf}},
       false,
       "invalid args `markdown` for command `export_pdf`: command export_pdf missing required key markdown"},
      {"export_pdf",
       {{"markdown", "# T"}, {"path", nullptr}},
       false,
       "invalid args `path` for command `export_pdf`: invalid type: null, expected a string"},
      {"export_docx",
       {{"markdown", 5}, {"path", docx}},
       false,
       "invalid args `markdown` for command `export_docx`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    // CallArgs is built from the JSON alone, so the bytes flag keeps its default.
    const auto answer = dispatch_command(c.command, CallArgs{c.args});
    ASSERT_TRUE(answer.has_value()) << c.command;
    EXPECT_EQ(answer->ok, c.ok) << c.args;
    EXPECT_EQ(answer->value, c.value) << c.args;
  }
  // An empty directory proves that none of the rejected calls created a.pdf or a.docx.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no file touched";

  for (const auto& [command, path, magic] : {std::tuple{"export_pdf", pdf, "%PDF-"}, {"export_docx", docx, "PK"}}) {
    // The "extra" key is not an argument of either export, and it must not cause a rejection; a
    // success carries a null value.
    const auto written =
        dispatch_command(command, CallArgs{{{"markdown", "# T\n\nbody"}, {"path", path}, {"extra", 1}}});
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(written->ok) << written->value;
    EXPECT_TRUE(written->value.is_null());
    // "%PDF-" opens a PDF file, and "PK" opens the ZIP container that a docx file is.
    EXPECT_TRUE(export_test::read_file(path).starts_with(magic)) << command;

    // The folder "missing" is never created, so opening the output fails with the ENOENT text.
    const auto refused = dispatch_command(command, CallArgs{{{"markdown", "x"}, {"path", dir.file("missing/out")}}});
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->value, "cannot create file: No such file or directory");

    // A NUL inside the path must not cut it short to another file.
    const std::string cut = dir.file("cut");
    const auto nul =
        dispatch_command(command, CallArgs{{{"markdown", "x"}, {"path", cut + std::string(1, '\0') + ".out"}}});
    ASSERT_TRUE(nul.has_value());
    EXPECT_FALSE(nul->ok);
    EXPECT_EQ(nul->value, "cannot create file: Invalid argument");
    // "cut" is the name the path would resolve to if it were truncated at the NUL byte.
    EXPECT_FALSE(std::filesystem::exists(cut)) << command;
  }
}

}  // namespace
