// Document export: a small line-based Markdown reader and the PDF and DOCX
// writers built on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace lumeq::exporter {

enum class BlockKind : std::uint8_t { Paragraph = 0, Heading1 = 1, Heading2 = 2, BulletItem = 3, NumberedItem = 4 };

struct MarkdownBlock {
  BlockKind kind = BlockKind::Paragraph;
  std::string text;  // already cleaned of inline markers; may be empty

  bool operator==(const MarkdownBlock&) const = default;
};

// Cuts the text into blocks in source order. Accepts any bytes; never fails.
std::vector<MarkdownBlock> parse_markdown(std::string_view text);

// Removes every "**" (left to right, not overlapping), then every backtick.
std::string clean_inline(std::string_view text);

// Writes the Markdown as an A4 PDF at `path`. The error is the full rejection
// text: "font load failed: ", "cannot create file: " or "pdf save failed: "
// followed by the reason.
Result<void> export_pdf(std::string_view markdown, const std::string& path);

// Writes the Markdown as a DOCX package at `path`. The error is the full
// rejection text: "cannot create file: " or "docx pack failed: " followed by
// the reason.
Result<void> export_docx(std::string_view markdown, const std::string& path);

}  // namespace lumeq::exporter
