// PDF export on libharu. libharu has no API for optional-content groups, so
// each page's layer is built with its object API: an OCG dictionary named in
// the page's /Properties and a marked-content section around the page's
// content.
#include <hpdf.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <type_traits>

#include "common/handles.h"
#include "export/export.h"
#include "common/replacement_file.h"
#include "platform/text.h"

namespace lumeq::exporter {

using platform::is_white_space;
using platform::read_utf8;
using platform::Utf8Char;

namespace {

// Layout arithmetic is single precision, in millimetres; font sizes in points.
constexpr float kPointInMm = 0.3527778f;
// A4 in millimetres: text runs from x = 20 to x = 190, with baselines between the top at 277 and
// the bottom limit at 20.
constexpr float kPageWidth = 210.0f;
constexpr float kPageHeight = 297.0f;
constexpr float kLeftMargin = 20.0f;
constexpr float kTextWidth = 170.0f;
constexpr float kTextTop = 277.0f;
constexpr float kBottomLimit = 20.0f;
constexpr std::size_t kMinCharsPerLine = 10;

constexpr const char* kTitle = "Lumeq export";
constexpr const char* kFirstLayerName = "Layer 1";
constexpr const char* kLayerName = "Layer";
// Each page maps this same name to its own OCG, so "/OC /OC0 BDC" is identical on every page.
constexpr const char* kLayerResource = "OC0";
constexpr const char* kEncoding = "WinAnsiEncoding";

constexpr std::size_t kWriteBufferSize = 8192;
// libharu silently cuts a shown string at 65535 bytes; longer lines are shown in pieces.
constexpr std::size_t kShowTextPiece = 32768;

// size is in points; space_before and indent are in millimetres; prefix_chars is the width, in
// characters, kept for the "• " bullet prefix.
struct BlockStyle {
  bool bold;
  float size;
  float space_before;
  float indent;
  std::size_t prefix_chars;
};

BlockStyle style_of(BlockKind kind) {
  switch (kind) {
    case BlockKind::Heading1: return {true, 18.0f, 6.0f, 0.0f, 0};
    case BlockKind::Heading2: return {true, 14.0f, 4.0f, 0.0f, 0};
    case BlockKind::BulletItem: return {false, 11.0f, 1.0f, 5.0f, 2};
    case BlockKind::NumberedItem: return {false, 11.0f, 1.0f, 5.0f, 0};
    case BlockKind::Paragraph: break;
  }
  return {false, 11.0f, 2.0f, 0.0f, 0};
}

constexpr char32_t kBullet = 0x2022;

HPDF_REAL to_pdf_units(float mm) { return static_cast<HPDF_REAL>(static_cast<double>(mm) * 72.0 / 25.4); }

using DocHandle = Handle<std::remove_pointer_t<HPDF_Doc>, HPDF_Free>;

std::string writer_error(HPDF_Doc pdf) {
  char text[80];
  std::snprintf(text, sizeof text, "libharu error 0x%04lX (detail %lu)", static_cast<unsigned long>(HPDF_GetError(pdf)),
                static_cast<unsigned long>(HPDF_GetErrorDetail(pdf)));
  return text;
}

// Unicode → WinAnsiEncoding byte, taken from the writer's own encoding table.
class WinAnsiTable {
 public:
  // Stores each byte from 0x20 to 0xFF under the Unicode value the encoder gives it. A 0 in bytes_
  // means no byte, and when two bytes give the same character the lower byte is kept.
  explicit WinAnsiTable(HPDF_Encoder encoder) {
    for (unsigned code = 0x20; code <= 0xFF; ++code) {
      const HPDF_UNICODE u = HPDF_Encoder_GetUnicode(encoder, static_cast<HPDF_UINT16>(code));
      if (u != 0 && u < bytes_.size() && bytes_[u] == 0) bytes_[u] = static_cast<unsigned char>(code);
    }
  }
  // Characters the encoding lacks are left out of the drawn text.
  void append(std::string& out, char32_t c) const {
    if (c < bytes_.size() && bytes_[c] != 0) out += static_cast<char>(bytes_[c]);
  }

 private:
  std::array<unsigned char, 0x2200> bytes_{};  // the encoding's highest character is U+2122
};

struct PdfLayer {
  HPDF_Page page;
  HPDF_Dict group;
};

// layers.back() is the page being drawn on. fonts is kept so that each new page can name them all
// in its resources.
struct PdfDocument {
  DocHandle doc;
  std::vector<PdfLayer> layers;  // one per page, in page order
  std::vector<HPDF_Font> fonts;  // named in every page's resources, drawn on or not
};

// Reaches into libharu's page attributes for the raw content stream, so that marked-content
// operators can be written for which the page API has no call.
HPDF_Stream content_of(HPDF_Page page) { return static_cast<HPDF_PageAttr>(page->attr)->stream; }

bool failed(HPDF_Doc pdf) { return HPDF_GetError(pdf) != HPDF_OK; }

// A new last page carrying one layer; its content opens the layer's marked-content section.
Result<PdfLayer> add_pdf_page(PdfDocument& document, float width_mm, float height_mm, const char* layer_name) {
  HPDF_Doc pdf = document.doc.get();
  // Ends the previous page's marked-content section before the next page is added, so each page's
  // content carries one BDC … EMC pair.
  if (!document.layers.empty()) HPDF_Stream_WriteStr(content_of(document.layers.back().page), "EMC\n");
  HPDF_Page page = HPDF_AddPage(pdf);
  if (!page) return fail(writer_error(pdf));
  HPDF_Page_SetWidth(page, to_pdf_units(width_mm));
  HPDF_Page_SetHeight(page, to_pdf_units(height_mm));

  HPDF_Dict group = HPDF_Dict_New(pdf->mmgr);
  // Registered with the document's cross-reference table, so the page's /Properties and the
  // catalog's arrays can all point to this one dictionary.
  if (!group || HPDF_Xref_Add(pdf->xref, group) != HPDF_OK) return fail(writer_error(pdf));
  HPDF_Dict_AddName(group, "Type", "OCG");
  HPDF_Dict_Add(group, "Name", HPDF_String_New(pdf->mmgr, layer_name, nullptr));

  auto resources = static_cast<HPDF_Dict>(HPDF_Dict_GetItem(page, "Resources", HPDF_OCLASS_DICT));
  HPDF_Dict properties = HPDF_Dict_New(pdf->mmgr);
  if (!resources || !properties) return fail(writer_error(pdf));
  HPDF_Dict_Add(resources, "Properties", properties);
  HPDF_Dict_Add(properties, kLayerResource, group);
  // Names every font already loaded on the new page, as add_builtin_font does on pages made before
  // a font is loaded.
  for (HPDF_Font font : document.fonts) HPDF_Page_GetLocalFontName(page, font);

  HPDF_Stream content = content_of(page);
  HPDF_Stream_WriteStr(content, "/OC /");
  HPDF_Stream_WriteStr(content, kLayerResource);
  HPDF_Stream_WriteStr(content, " BDC\n");
  if (failed(pdf)) return fail(writer_error(pdf));
  document.layers.push_back({page, group});
  return document.layers.back();
}

Result<PdfDocument> new_pdf_document(const char* title, float width_mm, float height_mm, const char* first_layer) {
  PdfDocument document{DocHandle(HPDF_New(nullptr, nullptr)), {}, {}};
  HPDF_Doc pdf = document.doc.get();
  if (!pdf) return fail(std::string("libharu could not allocate a document"));
  pdf->pdf_version = HPDF_VER_15;  // optional content
  HPDF_SetCompressionMode(pdf, HPDF_COMP_ALL);
  HPDF_SetPagesConfiguration(pdf, 1024);  // keeps every page-tree node's array small
  HPDF_SetInfoAttr(pdf, HPDF_INFO_TITLE, title);
  if (failed(pdf)) return fail(writer_error(pdf));
  // The first page is made along with the document, so layers is never empty when lay_out or
  // finish_layers use layers.back().
  auto first = add_pdf_page(document, width_mm, height_mm, first_layer);
  if (!first) return fail(first.error());
  return document;
}

Result<HPDF_Font> add_builtin_font(PdfDocument& document, const char* name) {
  HPDF_Font font = HPDF_GetFont(document.doc.get(), name, kEncoding);
  if (!font) return fail(writer_error(document.doc.get()));
  for (const PdfLayer& layer : document.layers) HPDF_Page_GetLocalFontName(layer.page, font);
  document.fonts.push_back(font);
  return font;
}

// One line in one text object, its baseline starting at (x, y).
void draw_text(const PdfLayer& layer, std::string_view text, float size, float x_mm, float y_mm, HPDF_Font font) {
  HPDF_Page page = layer.page;
  HPDF_Page_BeginText(page);
  HPDF_Page_SetFontAndSize(page, font, size);
  HPDF_Page_MoveTextPos(page, to_pdf_units(x_mm), to_pdf_units(y_mm));
  std::string piece;
  // Shows the line in pieces of at most kShowTextPiece bytes. Each shown piece moves the text
  // position on, so the pieces join on one baseline; a 70000-byte line goes as 32768, 32768 and
  // 4464 bytes. The encoded text holds no zero byte, since WinAnsiTable never stores one.
  for (std::size_t at = 0; at < text.size(); at += kShowTextPiece) {
    piece.assign(text.substr(at, kShowTextPiece));
    HPDF_Page_ShowText(page, piece.c_str());
  }
  HPDF_Page_EndText(page);
}

// Closes the last layer and lists every layer in the catalog.
Result<void> finish_layers(PdfDocument& document) {
  HPDF_Doc pdf = document.doc.get();
  // Runs once, after all drawing; this EMC pairs with the BDC written when the last page was
  // added.
  HPDF_Stream_WriteStr(content_of(document.layers.back().page), "EMC\n");
  HPDF_Dict properties = HPDF_Dict_New(pdf->mmgr);
  HPDF_Array groups = HPDF_Array_New(pdf->mmgr);
  HPDF_Dict config = HPDF_Dict_New(pdf->mmgr);
  HPDF_Array order = HPDF_Array_New(pdf->mmgr);
  if (!properties || !groups || !config || !order) return fail(writer_error(pdf));
  // /OCProperties lists every group in /OCGs and, in page order, in the default configuration's
  // /Order.
  HPDF_Dict_Add(pdf->catalog, "OCProperties", properties);
  HPDF_Dict_Add(properties, "OCGs", groups);
  HPDF_Dict_Add(properties, "D", config);
  HPDF_Dict_Add(config, "Order", order);
  for (const PdfLayer& layer : document.layers) {
    if (HPDF_Array_Add(groups, layer.group) != HPDF_OK || HPDF_Array_Add(order, layer.group) != HPDF_OK) break;
  }
  if (failed(pdf)) return fail(writer_error(pdf));
  return {};
}

// Serialises the document and passes it to the file in 8 KiB pieces.
Result<void> save_pdf(PdfDocument& document, ReplacementFile& file) {
  HPDF_Doc pdf = document.doc.get();
  if (HPDF_SaveToStream(pdf) != HPDF_OK || HPDF_ResetStream(pdf) != HPDF_OK) return fail(writer_error(pdf));
  std::array<HPDF_BYTE, kWriteBufferSize> buffer;
  for (;;) {
    // size goes in as the buffer's capacity and comes back as the bytes read. The chunk that comes
    // with HPDF_STREAM_EOF is still written if it holds bytes.
    HPDF_UINT32 size = buffer.size();
    const HPDF_STATUS status = HPDF_ReadFromStream(pdf, buffer.data(), &size);
    if (status != HPDF_OK && status != HPDF_STREAM_EOF) return fail(writer_error(pdf));
    if (size > 0) {
      if (auto written = file.write_all(buffer.data(), size); !written) return written;
    }
    if (status == HPDF_STREAM_EOF) break;
  }
  return file.commit();
}

// A word is a byte range [begin, end) of the block text; chars, its count of UTF-8 characters, is
// the width the wrap uses.
struct Word {
  std::size_t begin;
  std::size_t end;
  std::size_t chars;
};

// Any Unicode white space ends a word, and invalid bytes count as word characters. For "a  bé" the
// words are {0, 1, 1} and {3, 6, 2}.
std::vector<Word> split_words(std::string_view text) {
  std::vector<Word> words;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = read_utf8(text, i);
    if (is_white_space(ch.code)) {
      in_word = false;
    } else {
      if (!in_word) words.push_back({i, i, 0});
      in_word = true;
      words.back().end = i + ch.size;
      ++words.back().chars;
    }
    i += ch.size;
  }
  return words;
}

struct Line {
  std::size_t first_word;
  std::size_t word_count;
};

// Greedy wrap on character counts; a word longer than the line stands alone.
std::vector<Line> wrap_words(const std::vector<Word>& words, std::size_t max_chars) {
  // length counts the current line's characters plus one per joining space. With max_chars 10,
  // words of 4, 5 and 3 characters give 4 + 1 + 5 = 10 on the first line and the 3 on a second.
  // After an overlong word length is already past the limit, so the next word starts a new line
  // too.
  std::vector<Line> lines;
  std::size_t length = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!lines.empty() && length + 1 + words[i].chars <= max_chars) {
      ++lines.back().word_count;
      length += 1 + words[i].chars;
    } else {
      lines.push_back({i, 1});
      length = words[i].chars;
    }
  }
  return lines;
}

// Words are joined by one space, so runs of white space collapse. Characters the encoding lacks
// are dropped, so the drawn line can be shorter than the wrap counted.
void encode_line(std::string_view text, const std::vector<Word>& words, const Line& line, const WinAnsiTable& table,
                 std::string& out) {
  for (std::size_t w = line.first_word; w < line.first_word + line.word_count; ++w) {
    if (w > line.first_word) out += ' ';
    for (std::size_t i = words[w].begin; i < words[w].end;) {
      const Utf8Char ch = read_utf8(text, i);
      table.append(out, ch.code);
      i += ch.size;
    }
  }
}

// The free width over the character width is rounded down and held at kMinCharsPerLine or more. An
// 11-point paragraph allows floor(170 / 1.9403) = 87 characters; an 11-point bullet allows
// floor((170 - 5 - 3.8806) / 1.9403) = 83.
std::size_t max_chars_per_line(float indent, float prefix_width, float char_width) {
  const float fit = std::floor((kTextWidth - indent - prefix_width) / char_width);
  const std::size_t chars = fit < 0.0f ? 0 : static_cast<std::size_t>(fit);
  return chars < kMinCharsPerLine ? kMinCharsPerLine : chars;
}

Result<void> lay_out(PdfDocument& document, const std::vector<MarkdownBlock>& blocks, HPDF_Font regular,
                     HPDF_Font bold) {
  const WinAnsiTable table(HPDF_GetEncoder(document.doc.get(), kEncoding));
  std::string bullet_prefix;
  // The bullet's WinAnsi byte, if the encoding has one, then a space; these are the two characters
  // that BulletItem's prefix_chars reserves.
  table.append(bullet_prefix, kBullet);
  bullet_prefix += ' ';

  float y = kTextTop;
  std::string drawn;
  for (const MarkdownBlock& block : blocks) {
    if (block.text.empty()) continue;
    const BlockStyle style = style_of(block.kind);
    // Widths are estimated, not measured: half the font size per character and 1.3 times the size
    // per line. At 11 points that is about 1.94 mm per character and 5.04 mm per line.
    const float char_width = (style.size * 0.5f) * kPointInMm;
    const float line_height = (style.size * 1.3f) * kPointInMm;
    const float prefix_width = static_cast<float>(style.prefix_chars) * char_width;
    const std::size_t max_chars = max_chars_per_line(style.indent, prefix_width, char_width);
    const HPDF_Font font = style.bold ? bold : regular;

    y = y - style.space_before;
    const std::vector<Word> words = split_words(block.text);
    const std::vector<Line> lines = wrap_words(words, max_chars);
    for (std::size_t n = 0; n < lines.size(); ++n) {
      // A new page starts when this line's baseline would fall below kBottomLimit. At 11 points, y
      // = 25 gives 25 < 25.04, so the line moves to a new page at kTextTop.
      if (y < line_height + kBottomLimit) {
        auto page = add_pdf_page(document, kPageWidth, kPageHeight, kLayerName);
        if (!page) return fail(page.error());
        y = kTextTop;
      }
      y = y - line_height;
      drawn.clear();
      float x = kLeftMargin + style.indent;
      // Only the first line draws the prefix. Later bullet lines move right by prefix_width to
      // line up with the text after "• ", while numbered items, having no prefix width, stay at
      // the indent.
      if (n == 0) {
        if (style.prefix_chars > 0) drawn = bullet_prefix;
      } else {
        x = x + prefix_width;
      }
      encode_line(block.text, words, lines[n], table, drawn);
      draw_text(document.layers.back(), drawn, style.size, x, y, font);
    }
  }
  if (failed(document.doc.get())) return fail(writer_error(document.doc.get()));
  return {};
}

}  // namespace

// Builds the whole document in memory and closes its layers before the file is created, so any
// failure before save_pdf leaves the path untouched.
Result<void> export_pdf(std::string_view markdown, const std::string& path) {
  const std::string save_failed = "pdf save failed: ";
  auto document = new_pdf_document(kTitle, kPageWidth, kPageHeight, kFirstLayerName);
  if (!document) return fail(save_failed + document.error());
  auto regular = add_builtin_font(*document, "Times-Roman");
  if (!regular) return fail("font load failed: " + regular.error());
  auto bold = add_builtin_font(*document, "Times-Bold");
  if (!bold) return fail("font load failed: " + bold.error());

  {
    const std::vector<MarkdownBlock> blocks = parse_markdown(markdown);
    if (auto laid_out = lay_out(*document, blocks, *regular, *bold); !laid_out)
      return fail(save_failed + laid_out.error());
  }
  if (auto layers = finish_layers(*document); !layers) return fail(save_failed + layers.error());

  auto file = ReplacementFile::create(path, OtherTargets::follow);
  if (!file) return fail("cannot create file: " + file.error());
  if (auto saved = save_pdf(*document, *file); !saved) return fail(save_failed + saved.error());
  return {};
}

}  // namespace lumeq::exporter
