/*
 * Writes PDFs with export_pdf and reads them back through helpers from readers.h and the tools
 * pdfinfo, pdffonts and qpdf. The ExportPdf fixture writes to out.pdf in a scratch directory and
 * returns the words of each page. layer_names walks qpdf's JSON dump to check that each page's
 * content is wrapped in an optional content group that the catalog lists. The tests cover the page
 * size, title, fonts and layers, positions in millimetres, wrapping by character count, list
 * indents, page breaks, white space, characters outside the font encoding, hostile input and error
 * texts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "export/export.h"
#include "readers.h"

namespace {

using export_test::baseline_mm;
using export_test::page_lines;
using export_test::pdf_words;
using export_test::PdfPage;
using export_test::run;
using export_test::x_mm;
using lumeq::exporter::export_pdf;

// The tolerance, in millimetres, for positions read through x_mm and baseline_mm.
constexpr double kMmTolerance = 0.002;

// Joins count copies of word with single spaces, so 44 copies of "x" make 44 + 43 = 87 characters.
std::string words_of(int count, const std::string& word = "x") {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? " " : "") + word;
  return text;
}

class ExportPdf : public testing::Test {
 protected:
  std::vector<PdfPage> write(const std::string& markdown) {
    const auto done = export_pdf(markdown, pdf_);
    EXPECT_TRUE(done.ok()) << done.error();
    return pdf_words(pdf_);
  }

  // Layer name of each page, in page order, read through qpdf; also checks that the
  // catalog lists every page's group and that the page's content sits inside it.
  std::vector<std::string> layer_names() {
    const auto out = run({"qpdf", "--json", pdf_});
    EXPECT_EQ(out.status, 0) << "qpdf must be installed";
    const auto doc = nlohmann::json::parse(out.out);
    // In qpdf's JSON, element 1 of the "qpdf" array maps "obj:N G" keys to objects; the lambda
    // reads the "value" of one reference.
    const auto& objects = doc["qpdf"][1];
    const auto object = [&](const std::string& ref) { return objects.at("obj:" + ref).at("value"); };
    // The trailer's /Root leads to the catalog, whose /OCProperties /OCGs array lists every group.
    const auto catalog = object(objects["trailer"]["value"]["/Root"]);
    const auto listed = catalog["/OCProperties"]["/OCGs"];
    std::vector<std::string> names;
    for (const auto& page : doc["pages"]) {
      const auto dict = object(page["object"]);
      // Each page must name its group /OC0 in its resources, and that group must be an /OCG that
      // the catalog lists.
      const std::string group = dict["/Resources"]["/Properties"]["/OC0"];
      EXPECT_EQ(object(group)["/Type"], "/OCG");
      EXPECT_NE(std::find(listed.begin(), listed.end(), group), listed.end());
      std::string name = object(group)["/Name"];
      names.push_back(name.substr(name.find(':') + 1));  // qpdf marks text strings "u:"
      const std::string contents = page["contents"][0];
      // The content reference "N G" is cut to its object number for --show-object, and
      // --filtered-stream-data prints the decoded stream.
      const auto stream =
          run({"qpdf", "--show-object=" + contents.substr(0, contents.find(' ')), "--filtered-stream-data", pdf_});
      // The whole page content must sit in one marked-content span, opened by "/OC /OC0 BDC" and
      // closed by EMC.
      EXPECT_TRUE(stream.out.starts_with("/OC /OC0 BDC\n")) << stream.out.substr(0, 40);
      EXPECT_TRUE(stream.out.ends_with("EMC\n"));
    }
    // The catalog must list exactly one group per page.
    EXPECT_EQ(listed.size(), names.size());
    return names;
  }

  export_test::ScratchDir dir_;
  std::string pdf_ = dir_.file("out.pdf");
};

TEST_F(ExportPdf, EmptyTextIsOneBlankA4PageWithTitleFontsAndLayer) {
  const auto pages = write("");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0].words.empty());

  const auto info = run({"pdfinfo", pdf_});
  ASSERT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("Title:           Lumeq export\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Pages:           1\n"), std::string::npos);
  EXPECT_NE(info.out.find("Page size:       595.276 x 841.89 pts (A4)"), std::string::npos);

  const auto fonts = run({"pdffonts", pdf_});
  ASSERT_EQ(fonts.status, 0);
  for (const char* font : {"Times-Roman ", "Times-Bold "}) {
    const auto at = fonts.out.find(font);
    ASSERT_NE(at, std::string::npos) << fonts.out;
    const std::string row = fonts.out.substr(at, fonts.out.find('\n', at) - at);
    EXPECT_NE(row.find("Type 1"), std::string::npos) << row;
    EXPECT_NE(row.find("WinAnsi"), std::string::npos) << row;
    // The " no " column shows the font is not embedded: both are standard Type 1 fonts in WinAnsi
    // encoding.
    EXPECT_NE(row.find(" no "), std::string::npos) << "not embedded: " << row;
  }
  EXPECT_EQ(layer_names(), std::vector<std::string>{"Layer 1"});
}

TEST_F(ExportPdf, HeadingPositionAndEmptyBlocksTakeNoSpace) {
  // "## **" cleans to an empty heading, and it must neither draw a word nor move "Report" down.
  const auto pages = write("## **\n\n# Report\n\nbody");
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(pages[0].words.size(), 2u);
  const auto& report = pages[0].words[0];
  EXPECT_EQ(report.text, "Report");
  EXPECT_NEAR(x_mm(report), 20.0, kMmTolerance);
  EXPECT_NEAR(baseline_mm(pages[0], report, 18), 262.745, kMmTolerance);
  EXPECT_NEAR(report.y_max - report.y_min, 0.9 * 18, 0.01);  // drawn at 18 pt
  const auto& body = pages[0].words[1];
  // The body's baseline must lie 2 + 5.0447226 = 7.0447226 mm below the heading's.
  EXPECT_NEAR(baseline_mm(pages[0], body, 11), 262.745 - 2 - 5.0447226, kMmTolerance);
  EXPECT_NEAR(body.y_max - body.y_min, 0.9 * 11, 0.01);
}

TEST_F(ExportPdf, WrapCountsCharacters) {
  struct Case {
    std::string markdown;
    std::vector<std::size_t> line_lengths;
  } cases[] = {
      {words_of(44), {87}},            // exactly the 87 characters of a line
      {words_of(45), {87, 1}},         // one word more wraps
      {std::string(100, 'i'), {100}},  // a long word stands alone, unbroken
      {"short " + std::string(100, 'i') + " end", {5, 100, 3}},
      {"# " + words_of(19, "hh"), {53, 2}},   // 53 characters per heading-1 line
      {"## " + words_of(24, "hh"), {68, 2}},  // 68 per heading-2 line
      {"10. " + words_of(42), {85, 1}},       // 85 per numbered item, its number included
  };
  // Traced: 45 words of "x" fill 87 characters with 44 of them, and the 45th wraps alone; for "# "
  // + 19 words of "hh", 18 words make 36 + 17 = 53, so the last "hh" wraps; for "10. " + 42 words,
  // "10." plus 41 words make 3 + 82 = 85.
  for (const auto& c : cases) {
    const auto pages = write(c.markdown);
    ASSERT_EQ(pages.size(), 1u);
    std::vector<std::size_t> lengths;
    // Lengths are counted on the extracted text of each line, which is all ASCII here.
    for (const auto& line : page_lines(pages[0])) lengths.push_back(line.size());
    EXPECT_EQ(lengths, c.line_lengths) << c.markdown.substr(0, 30);
  }
}

TEST_F(ExportPdf, BulletHangsAndNumberedAligns) {
  const auto pages = write("- " + words_of(90, "b") + "\n1. " + words_of(90, "n"));
  ASSERT_EQ(pages.size(), 1u);
  const auto& words = pages[0].words;
  ASSERT_GT(words.size(), 100u);
  EXPECT_EQ(words[0].text, "\u2022");
  EXPECT_NEAR(x_mm(words[0]), 25.0, kMmTolerance);
  // 83 characters per bullet line: 42 words of "b", then the continuation.
  ASSERT_EQ(words[43].text, "b");
  // The continuation line must sit 5.0447226 mm lower, converted to points, and hang at 28.880556
  // mm instead of the bullet's 25 mm.
  EXPECT_NEAR(words[43].y_max, words[42].y_max + 5.0447226 / export_test::kMmPerPoint, 0.01);
  EXPECT_NEAR(x_mm(words[43]), 28.880556, kMmTolerance);
  // Index 91 follows the bullet and its 90 words.
  const std::size_t numbered = 91;  // "•" and 90 words
  ASSERT_EQ(words[numbered].text, "1.");
  EXPECT_NEAR(x_mm(words[numbered]), 25.0, kMmTolerance);
  // "1." and 41 words fill 85 characters; the next line starts at the same x.
  ASSERT_EQ(words[numbered + 42].text, "n");
  EXPECT_GT(words[numbered + 42].y_max, words[numbered + 41].y_max);
  // Unlike a bullet item, a numbered item's continuation starts at the same x as its number.
  EXPECT_NEAR(x_mm(words[numbered + 42]), 25.0, kMmTolerance);
}

TEST_F(ExportPdf, PageBreakAfterFiftyLines) {
  // 51 × 44 words make 51 full lines of 87 characters; the first page holds 50 and the second gets
  // the last one.
  const auto pages = write(words_of(51 * 44));
  ASSERT_EQ(pages.size(), 2u);
  const auto lines = page_lines(pages[0]);
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_NEAR(baseline_mm(pages[0], pages[0].words.front(), 11), 269.95529, kMmTolerance);
  EXPECT_NEAR(baseline_mm(pages[0], pages[0].words.back(), 11), 22.76387, kMmTolerance);
  ASSERT_EQ(page_lines(pages[1]).size(), 1u);
  EXPECT_NEAR(baseline_mm(pages[1], pages[1].words.front(), 11), 271.95528, kMmTolerance);
  // The first page's layer is named "Layer 1" and the second's "Layer".
  EXPECT_EQ(layer_names(), (std::vector<std::string>{"Layer 1", "Layer"}));
}

TEST_F(ExportPdf, SpaceBeforeIsNotRepeatedOnANewPage) {
  // 50 lines end the first page at 22.76387 mm; the heading's first line moves on.
  const auto pages = write(words_of(50 * 44) + "\n# Next");
  ASSERT_EQ(pages.size(), 2u);
  ASSERT_EQ(pages[1].words.size(), 1u);
  // The heading's baseline must be 277 − 8.255001 mm, with no space added before it at the top of
  // the page.
  EXPECT_NEAR(baseline_mm(pages[1], pages[1].words[0], 18), 277 - 8.255001, kMmTolerance);
}

TEST_F(ExportPdf, WhiteSpaceRunsBecomeSingleSpaces) {
  // Two spaces, two tabs, and a no-break space followed by an em space each collapse into a single
  // space.
  const auto pages = write("a  b\t\tc\u00a0\u2003d");
  ASSERT_EQ(pages.size(), 1u);
  const auto& w = pages[0].words;
  ASSERT_EQ(w.size(), 4u);
  for (std::size_t i = 1; i < w.size(); ++i) {
    // 0.25 × 11 points is the width of one Times space at 11 pt.
    EXPECT_NEAR(w[i].x_min - w[i - 1].x_max, 0.25 * 11, 0.05) << "one Times space between words " << i;
  }
}

TEST_F(ExportPdf, CharactersOutsideTheEncodingCountButAreNotDrawn) {
  // 10 Cyrillic letters + 38 words of "x" = 86 characters (the bytes would be 96).
  const auto pages = write("\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416\u0416 " + words_of(39) +
                           "\n\ncaf\u00e9 \u20ac5 \u2014 \u201cq\u201d \u6f22\u5b57 \U0001F600!");
  ASSERT_EQ(pages.size(), 1u);
  const auto lines = page_lines(pages[0]);
  ASSERT_EQ(lines.size(), 3u);
  // The 10 undrawn letters, a space, and 38 words make 10 + 1 + 75 = 86 characters, so the 39th
  // word wraps alone.
  EXPECT_EQ(lines[0], words_of(38));
  EXPECT_EQ(lines[1], "x");
  // The é, €, em dash and curly quotes are in the encoding and are drawn; the CJK characters and
  // the emoji are dropped.
  EXPECT_EQ(lines[2], "caf\u00e9 \u20ac5 \u2014 \u201cq\u201d !");
}

TEST_F(ExportPdf, BadInputStillGivesAValidFile) {
  std::string markdown = "# T\xff\xfe\n";
  markdown += std::string("nul\0byte\n", 9);
  markdown += "- \xed\xa0\x80 surrogate \xc0\xaf overlong\n";
  markdown += std::string(1 << 20, 'm') + "\n";                // a megabyte-long word
  // 1 << 17 = 131072 words of 7 letters; 11 words make 77 + 10 = 87 characters, so 131072 / 11
  // rounds up to 11916 lines.
  for (int i = 0; i < (1 << 17); ++i) markdown += "abcdefg ";  // 11916 lines of 11 words
  const auto done = export_pdf(markdown, pdf_);
  ASSERT_TRUE(done.ok()) << done.error();
  // The long word and the words after it form one paragraph of 11917 lines: 45 of them
  // fit on the first page below the three short blocks, then 50 on every page.
  EXPECT_EQ(export_test::pdf_page_count(pdf_), 1 + (11917 - 45 + 49) / 50);
  EXPECT_EQ(run({"qpdf", "--check", pdf_}).status, 0);
  const auto pages = pdf_words(pdf_, 1);
  ASSERT_FALSE(pages.empty());
  // The invalid bytes, the NUL, the encoded surrogate and the overlong sequence are all dropped
  // from the drawn text.
  EXPECT_EQ(page_lines(pages[0])[0], "T");
  EXPECT_EQ(page_lines(pages[0])[1], "nulbyte");
  EXPECT_EQ(page_lines(pages[0])[2], "\u2022 surrogate overlong");
}

TEST_F(ExportPdf, Errors) {
  const std::string missing = (dir_.path() / "no-such-folder" / "out.pdf").string();
  const auto created = export_pdf("# Report", missing);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), "cannot create file: No such file or directory");
  // A failed open leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(missing));

  const auto full = export_pdf("# Report", "/dev/full");
  ASSERT_FALSE(full.ok());
  // On /dev/full the open succeeds and the failure shows up when the file is saved.
  EXPECT_EQ(full.error(), "pdf save failed: No space left on device");
}

}  // namespace
