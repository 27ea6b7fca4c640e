/*
 * Tests parse_markdown, which turns text into a flat list of MarkdownBlock values, each a kind and
 * a text, and clean_inline, which strips bold markers and backticks. A table of named cases, run
 * as a parameterized suite, pins down which lines start headings and list items, how paragraph
 * lines join, which white space is trimmed, and that invalid UTF-8 and NUL bytes pass through
 * unchanged. A limit test checks that lines of several megabytes each stay one block.
 */
#include <gtest/gtest.h>

#include "export/export.h"

namespace {

using lumeq::exporter::BlockKind;
using lumeq::exporter::clean_inline;
using lumeq::exporter::MarkdownBlock;
using lumeq::exporter::parse_markdown;

// Short aliases keep each expected block list on one line; only these five kinds occur.
constexpr BlockKind P = BlockKind::Paragraph;
constexpr BlockKind H1 = BlockKind::Heading1;
constexpr BlockKind H2 = BlockKind::Heading2;
constexpr BlockKind LI = BlockKind::BulletItem;
constexpr BlockKind NI = BlockKind::NumberedItem;

struct ParseCase {
  const char* name;
  std::string text;
  std::vector<MarkdownBlock> blocks;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.name; }

class ExportParser : public testing::TestWithParam<ParseCase> {};

TEST_P(ExportParser, Blocks) {
  const auto& c = GetParam();
  const auto blocks = parse_markdown(c.text);
  ASSERT_EQ(blocks.size(), c.blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // The enum is cast to int so that a mismatch prints as numbers.
    EXPECT_EQ(static_cast<int>(blocks[i].kind), static_cast<int>(c.blocks[i].kind)) << "block " << i;
    EXPECT_EQ(blocks[i].text, c.blocks[i].text) << "block " << i;
  }
}

const std::string fence = "```";

// Worked examples: "a\nb\n\nc" joins into "a b" and then "c"; "#" and "##" start headings only
// when followed by U+0020, so "### x" stays text; a numbered marker keeps its number in the text;
// and "10)" with no text after it is a paragraph. The final lambda turns each row's name into its
// test name.
INSTANTIATE_TEST_SUITE_P(
    Lines, ExportParser,
    testing::Values(
        ParseCase{"empty", "", {}}, ParseCase{"only_line_feeds", "\n\n", {}},
        ParseCase{"only_white_space", " \t\n\u3000\u00a0\r\n", {}},
        ParseCase{"white_space_set_trimmed",
                  "\u0085\u1680\u2000\u200a a \u2028\u2029\u202f\u205f\u000b\u000c\n\u2001- b\u2009",
                  {{P, "a"}, {LI, "b"}}},
        ParseCase{"not_white_space_kept", "\u200b\u180e\ufeffa\u200b", {{P, "\u200b\u180e\ufeffa\u200b"}}},
        ParseCase{"marker_space_is_u0020",
                  "#\u00a0T\n-\u00a0a\n1.\u2002a\n##\u3000S",
                  {{P, "#\u00a0T -\u00a0a 1.\u2002a ##\u3000S"}}},
        ParseCase{"paragraph_lines_join", "a\nb\n\nc", {{P, "a b"}, {P, "c"}}},
        ParseCase{"crlf", "a\r\nb", {{P, "a b"}}}, ParseCase{"lone_cr_stays_inside", "a\rb", {{P, "a\rb"}}},
        ParseCase{"heading_splits_paragraphs", "text\n# T\nmore", {{P, "text"}, {H1, "T"}, {P, "more"}}},
        ParseCase{"deeper_heading_is_text", "### x\ny", {{P, "### x y"}}},
        ParseCase{"h4_is_text", "#### Detail", {{P, "#### Detail"}}},
        ParseCase{"heading_trimmed", "##   Title  ", {{H2, "Title"}}},
        ParseCase{"heading_cleaned", "## **Key** point", {{H2, "Key point"}}},
        ParseCase{"heading_cleans_to_empty", "## **", {{H2, ""}}},
        ParseCase{"white_space_kept_inside_markers", "## ** a **", {{H2, " a "}}},
        ParseCase{"not_headings", "#Title\n#\n##", {{P, "#Title # ##"}}},
        ParseCase{"hash_tab_is_text", "#\tword", {{P, "#\tword"}}},
        ParseCase{"bullets", "- a\n* b\n+ c\n\u2022 d", {{LI, "a"}, {LI, "b"}, {LI, "c"}, {LI, "d"}}},
        ParseCase{"bullet_indent_lost", "  - nested", {{LI, "nested"}}},
        ParseCase{"bullet_text_trimmed", "-   spaced\u00a0", {{LI, "spaced"}}},
        ParseCase{"not_bullets", "-a\n\u2022x\n*a*", {{P, "-a \u2022x *a*"}}},
        ParseCase{"numbered", "1. a\n12) a", {{NI, "1. a"}, {NI, "12) a"}}},
        ParseCase{"numbered_cleaned", "3) **c**", {{NI, "3) c"}}},
        ParseCase{"not_numbered", "1.\n10)\n3.14 m", {{P, "1. 10) 3.14 m"}}},
        ParseCase{"non_ascii_digits_are_text", "\u0661. a", {{P, "\u0661. a"}}},
        ParseCase{"ten_alone_is_text", "10) ten\n10)", {{NI, "10) ten"}, {P, "10)"}}},
        ParseCase{"bold_removed", "**Key** point", {{P, "Key point"}}},
        ParseCase{"backticks_removed", "use `word` here", {{P, "use word here"}}},
        ParseCase{"code_fence", fence + "\ncode\n" + fence, {{P, " code "}}},
        ParseCase{
            "literal_forms", "> quote\n---\n[text](target)\n| a | b |", {{P, "> quote --- [text](target) | a | b |"}}},
        ParseCase{"spaces_line_ends_paragraph", "a\n   \nb", {{P, "a"}, {P, "b"}}},
        ParseCase{"trailing_line_feed", "a\n", {{P, "a"}}},
        ParseCase{"order_kept",
                  "intro\n- x\ntail\n## S\n1. n\nend",
                  {{P, "intro"}, {LI, "x"}, {P, "tail"}, {H2, "S"}, {NI, "1. n"}, {P, "end"}}},
        ParseCase{"invalid_utf8_passes", std::string("a\xff\xfe b\x80"), {{P, std::string("a\xff\xfe b\x80")}}},
        ParseCase{
            "nul_bytes_pass", std::string("a\0b\n# \0", 7), {{P, std::string("a\0b", 3)}, {H1, std::string("\0", 1)}}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(ExportCleanInline, MarkersAndBackticks) {
  // Each removal is done once: in "*`*" the pair "**" left behind when the backtick goes is kept,
  // and "***a***" loses one "**" pair and keeps its single stars; underscores, links, HTML and
  // backslashes are untouched.
  const std::pair<std::string, std::string> cases[] = {
      {"**a**", "a"},
      {"***a***", "*a*"},
      {"****", ""},
      {"*a*", "*a*"},
      {"`x`", "x"},
      {"*`*", "**"},
      {"_a_ [l](u)", "_a_ [l](u)"},
      {"<b>\\*</b>", "<b>\\*</b>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_inline(in), out) << in;
}

TEST(ExportParserLimits, LongLineIsOneBlock) {
  // 4 << 20 gives 4194304 'x' characters; both the heading and the paragraph must keep their full
  // length.
  const std::string line(4 << 20, 'x');
  const auto blocks = parse_markdown("# " + line + "\n" + line);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].text.size(), line.size());
  EXPECT_EQ(blocks[1].text.size(), line.size());
}

}  // namespace
