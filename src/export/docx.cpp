/*
 * Turns Markdown into a DOCX file. Each parsed block with text becomes one paragraph holding one
 * run, styled by its block kind. The package is written through a replacement file, so the target
 * changes only when packing and committing succeed.
 */
#include "export/docx_writer.h"
#include "export/export.h"

namespace lumeq::exporter {

namespace {

constexpr int kListIndentLeft = 284;  // twips
constexpr int kListHanging = 200;

struct RunStyle {
  bool bold;
  int half_points;
  bool list_item;
};

// Sizes are in half-points: 32 is 16 pt, 26 is 13 pt, and 22 is 11 pt. Both list kinds are
// indented, but only bullets get a prefix.
RunStyle style_of(BlockKind kind) {
  switch (kind) {
    case BlockKind::Heading1: return {true, 32, false};
    case BlockKind::Heading2: return {true, 26, false};
    case BlockKind::BulletItem:
    case BlockKind::NumberedItem: return {false, 22, true};
    case BlockKind::Paragraph: break;
  }
  return {false, 22, false};
}

}  // namespace

Result<void> export_docx(std::string_view markdown, const std::string& path) {
  docx::Document document = docx::new_docx_document();
  {
    // The blocks live in this inner scope, so they are freed before the file is written.
    std::vector<MarkdownBlock> blocks = parse_markdown(markdown);
    for (MarkdownBlock& block : blocks) {
      if (block.text.empty()) continue;
      const RunStyle style = style_of(block.kind);
      docx::Run run =
          docx::new_text_run(block.kind == BlockKind::BulletItem ? "\u2022 " + block.text : std::move(block.text));
      if (style.bold) docx::set_run_bold(run);
      docx::set_run_size(run, style.half_points);
      docx::Paragraph paragraph = docx::new_paragraph();
      docx::add_run(paragraph, std::move(run));
      if (style.list_item) docx::set_paragraph_indent(paragraph, kListIndentLeft, kListHanging);
      docx::add_paragraph(document, std::move(paragraph));
    }
  }
  auto file = ReplacementFile::create(path, OtherTargets::follow);
  if (!file) return fail("cannot create file: " + file.error());
  if (auto packed = docx::pack_docx(document, *file); !packed) return fail("docx pack failed: " + packed.error());
  return {};
}

}  // namespace lumeq::exporter
