/*
 * Turns Markdown text into a flat list of blocks in one pass, a line at a time. parse_markdown
 * cuts the text at each '\n', drops a '\r' before it, trims white space and hands the line to
 * read_line, which picks the block kind from the line's prefix. BlockBuilder keeps the finished
 * blocks plus the plain lines of the paragraph still open. Any other block, and any blank line,
 * closes that paragraph first, so blocks come out in source order. Each line's text goes through
 * clean_inline as it is added.
 */
#include <cstddef>

#include "export/export.h"
#include "platform/text.h"

namespace lumeq::exporter {

using platform::trim_white_space;

namespace {

constexpr std::string_view kBulletMarkers[] = {"- ", "* ", "+ ", "\u2022 "};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "12. x" or "3) x": digits, then ". " or ") ".
bool is_numbered_item(std::string_view line) {
  std::size_t digits = 0;
  while (digits < line.size() && is_ascii_digit(line[digits])) ++digits;
  // Two bytes must follow the digits for the ". " or ") " test, so "3)" alone stays paragraph text
  // while "3) x" is a numbered item.
  if (digits == 0 || line.size() - digits < 2) return false;
  return (line[digits] == '.' || line[digits] == ')') && line[digits + 1] == ' ';
}

class BlockBuilder {
 public:
  void add(BlockKind kind, std::string_view rest) {
    flush();
    blocks_.push_back({kind, clean_inline(rest)});
  }
  void add_paragraph_line(std::string_view line) { pending_.push_back(clean_inline(line)); }

  // Consecutive text lines become one paragraph, joined by single spaces.
  void flush() {
    if (pending_.empty()) return;
    std::size_t size = pending_.size() - 1;
    for (const auto& line : pending_) size += line.size();
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (i > 0) text += ' ';
      text += pending_[i];
    }
    blocks_.push_back({BlockKind::Paragraph, std::move(text)});
    pending_.clear();
  }

  std::vector<MarkdownBlock> finish() {
    flush();
    return std::move(blocks_);
  }

 private:
  std::vector<MarkdownBlock> blocks_;
  std::vector<std::string> pending_;
};

// The line is already trimmed, so a bare "#" is paragraph text and only an all-white line is
// empty. Numbered items keep their number in the text, while headings and bullets lose their
// marker.
void read_line(std::string_view line, BlockBuilder& out) {
  if (line.starts_with("## ")) return out.add(BlockKind::Heading2, trim_white_space(line.substr(3)));
  if (line.starts_with("# ")) return out.add(BlockKind::Heading1, trim_white_space(line.substr(2)));
  for (std::string_view marker : kBulletMarkers) {
    if (line.starts_with(marker)) return out.add(BlockKind::BulletItem, trim_white_space(line.substr(marker.size())));
  }
  if (line.empty()) return out.flush();
  if (is_numbered_item(line)) return out.add(BlockKind::NumberedItem, line);
  out.add_paragraph_line(line);
}

}  // namespace

// Pairs are taken left to right, so "***a**" becomes "*a": the first two stars go as one pair, the
// third stays, and the last two go.
std::string clean_inline(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      ++i;
      continue;
    }
    out += text[i];
  }
  std::erase(out, '`');
  return out;
}

std::vector<MarkdownBlock> parse_markdown(std::string_view text) {
  BlockBuilder builder;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    read_line(trim_white_space(line), builder);
  }
  return builder.finish();
}

}  // namespace lumeq::exporter
