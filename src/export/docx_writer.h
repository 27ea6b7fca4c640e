// A small DOCX writer: a document of directly formatted paragraphs, packed as
// an Office Open XML package (the default parts and one section).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/replacement_file.h"

namespace lumeq::exporter::docx {

struct Run {
  std::string text;  // UTF-8
  bool bold = false;
  int half_points = 0;  // 0: the document's default size
};

struct Indent {
  int left_twips = 0;
  int hanging_twips = 0;
};

struct Paragraph {
  std::vector<Run> runs;
  std::optional<Indent> indent;
};

// All lengths in twips.
struct Section {
  int page_width = 11906;  // A4 portrait
  int page_height = 16838;
  int margin_top = 1985;
  int margin_right = 1701;
  int margin_bottom = 1701;
  int margin_left = 1701;
  int header = 851;
  int footer = 992;
  int gutter = 0;
};

struct Document {
  std::vector<Paragraph> body;
  Section section;
};

inline Document new_docx_document() { return {}; }
inline Run new_text_run(std::string text) { return Run{std::move(text)}; }
inline void set_run_bold(Run& run) { run.bold = true; }
inline void set_run_size(Run& run, int half_points) { run.half_points = half_points; }
inline Paragraph new_paragraph() { return {}; }
inline void add_run(Paragraph& paragraph, Run run) { paragraph.runs.push_back(std::move(run)); }
inline void set_paragraph_indent(Paragraph& paragraph, int left_twips, int hanging_twips) {
  paragraph.indent = Indent{left_twips, hanging_twips};
}
inline void add_paragraph(Document& document, Paragraph paragraph) { document.body.push_back(std::move(paragraph)); }

// The main part, word/document.xml.
std::string document_xml(const Document& document);

// Builds every part and writes the whole package to the file. The error is libzip's or the file's text.
Result<void> pack_docx(const Document& document, ReplacementFile& file);

// Appends text as XML character data. Invalid UTF-8 becomes U+FFFD; control
// characters that XML 1.0 cannot carry are left out.
void append_xml_text(std::string& out, std::string_view text);

}  // namespace lumeq::exporter::docx
