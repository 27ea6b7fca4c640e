/*
 * Writes a minimal WordprocessingML package. Most parts are fixed XML: content types,
 * relationships, app properties, styles, settings and the font table. Only the core properties,
 * stamped with the current UTC time, and the main document built from the paragraphs vary.
 * pack_docx gathers the parts, zip_parts deflates them into an in-memory libzip archive, and
 * copy_to_file streams that archive into the replacement file and commits it. Run text reaches the
 * XML only through append_xml_text.
 */
#include "common/handles.h"
#include "export/docx_writer.h"

#include <zip.h>

#include <array>
#include <ctime>
#include <memory>

#include "platform/text.h"

namespace lumeq::exporter::docx {

using platform::append_utf8;
using platform::read_utf8;
using platform::Utf8Char;

namespace {

constexpr const char* kXmlHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kMainNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The Overrides type the six non-.rels parts that pack_docx writes, and the two .rels parts fall
// under the rels Default.
constexpr const char* kContentTypes =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "<Override PartName=\"/word/settings.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml\"/>"
    "<Override PartName=\"/word/fontTable.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.fontTable+xml\"/>"
    "<Override PartName=\"/docProps/core.xml\" "
    "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
    "<Override PartName=\"/docProps/app.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
    "</Types>";

constexpr const char* kPackageRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/>"
    "<Relationship Id=\"rId2\" "
    "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" "
    "Target=\"docProps/core.xml\"/>"
    "<Relationship Id=\"rId3\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties\" "
    "Target=\"docProps/app.xml\"/>"
    "</Relationships>";

constexpr const char* kDocumentRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/settings\" "
    "Target=\"settings.xml\"/>"
    "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/fontTable\" "
    "Target=\"fontTable.xml\"/>"
    "</Relationships>";

constexpr const char* kApp =
    "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
    "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
    "<Application>Lumeq</Application></Properties>";

// Document defaults are 11 pt Calibri (sz 22 half-points), which a run with half_points 0
// inherits.
std::string styles_xml() {
  return std::string(kXmlHeader) + "<w:styles xmlns:w=\"" + kMainNs +
         "\"><w:docDefaults><w:rPrDefault><w:rPr>"
         "<w:rFonts w:ascii=\"Calibri\" w:eastAsia=\"Calibri\" w:hAnsi=\"Calibri\" w:cs=\"Times New Roman\"/>"
         "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang w:val=\"en-US\" w:eastAsia=\"en-US\" w:bidi=\"ar-SA\"/>"
         "</w:rPr></w:rPrDefault><w:pPrDefault><w:pPr>"
         "<w:spacing w:after=\"160\" w:line=\"259\" w:lineRule=\"auto\"/>"
         "</w:pPr></w:pPrDefault></w:docDefaults>"
         "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:qFormat/>"
         "</w:style>"
         "<w:style w:type=\"character\" w:default=\"1\" w:styleId=\"DefaultParagraphFont\">"
         "<w:name w:val=\"Default Paragraph Font\"/><w:uiPriority w:val=\"1\"/><w:semiHidden/><w:unhideWhenUsed/>"
         "</w:style></w:styles>";
}

std::string settings_xml() {
  return std::string(kXmlHeader) + "<w:settings xmlns:w=\"" + kMainNs +
         "\"><w:defaultTabStop w:val=\"720\"/><w:characterSpacingControl w:val=\"doNotCompress\"/>"
         "<w:compat><w:compatSetting w:name=\"compatibilityMode\" w:uri=\"http://schemas.microsoft.com/office/word\" "
         "w:val=\"15\"/></w:compat></w:settings>";
}

std::string font_table_xml() {
  return std::string(kXmlHeader) + "<w:fonts xmlns:w=\"" + kMainNs +
         "\"><w:font w:name=\"Calibri\"><w:charset w:val=\"00\"/><w:family w:val=\"swiss\"/>"
         "<w:pitch w:val=\"variable\"/></w:font>"
         "<w:font w:name=\"Times New Roman\"><w:charset w:val=\"00\"/><w:family w:val=\"roman\"/>"
         "<w:pitch w:val=\"variable\"/></w:font></w:fonts>";
}

// If gmtime_r fails, the stamp keeps its epoch text. `when` carries the xsi:type attribute and the
// '>' that closes each start tag, so the same time fills both created and modified.
std::string core_xml() {
  char stamp[32] = "1970-01-01T00:00:00Z";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const std::string when = std::string("xsi:type=\"dcterms:W3CDTF\">") + stamp;
  return std::string(kXmlHeader) +
         "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
         "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
         "<dcterms:created " +
         when + "</dcterms:created><dcterms:modified " + when + "</dcterms:modified></cp:coreProperties>";
}

// Writes ` name="value"` with a leading space, so calls chain inside an open tag.
void append_attr(std::string& out, const char* name, int value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += std::to_string(value);
  out += '"';
}

// rPr is written only when a run is bold or sized. Each property is set for both the regular and
// the complex-script forms. xml:space="preserve" keeps leading and trailing spaces, such as the
// one after a bullet.
void append_run(std::string& out, const Run& run) {
  out += "<w:r>";
  if (run.bold || run.half_points > 0) {
    out += "<w:rPr>";
    if (run.bold) out += "<w:b/><w:bCs/>";
    if (run.half_points > 0) {
      out += "<w:sz";
      append_attr(out, "w:val", run.half_points);
      out += "/><w:szCs";
      append_attr(out, "w:val", run.half_points);
      out += "/>";
    }
    out += "</w:rPr>";
  }
  out += "<w:t xml:space=\"preserve\">";
  append_xml_text(out, run.text);
  out += "</w:t></w:r>";
}

// A list item in docx.cpp has left 284 and hanging 200, so its first line starts 84 twips in and
// the following lines start at 284.
void append_paragraph(std::string& out, const Paragraph& paragraph) {
  out += "<w:p>";
  if (paragraph.indent) {
    out += "<w:pPr><w:ind";
    append_attr(out, "w:left", paragraph.indent->left_twips);
    append_attr(out, "w:right", 0);
    append_attr(out, "w:hanging", paragraph.indent->hanging_twips);
    out += "/></w:pPr>";
  }
  for (const Run& run : paragraph.runs) append_run(out, run);
  out += "</w:p>";
}

// sectPr is the body's last child, which document_xml ensures by appending it after every
// paragraph.
void append_section(std::string& out, const Section& s) {
  out += "<w:sectPr><w:pgSz";
  append_attr(out, "w:w", s.page_width);
  append_attr(out, "w:h", s.page_height);
  out += "/><w:pgMar";
  append_attr(out, "w:top", s.margin_top);
  append_attr(out, "w:right", s.margin_right);
  append_attr(out, "w:bottom", s.margin_bottom);
  append_attr(out, "w:left", s.margin_left);
  append_attr(out, "w:header", s.header);
  append_attr(out, "w:footer", s.footer);
  append_attr(out, "w:gutter", s.gutter);
  out += "/></w:sectPr>";
}

using ArchiveHandle = Handle<zip_t, zip_discard>;
using SourceHandle = Handle<zip_source_t, zip_source_free>;

// The name points to a string literal, and data owns the bytes that zip_source_buffer borrows
// until zip_close.
struct Part {
  const char* name;
  std::string data;
};

// Zips the parts into a memory buffer (the archive needs to seek while it is built).
Result<SourceHandle> zip_parts(const std::vector<Part>& parts) {
  // The error has to be finished after init on every path, so each failure branch copies its
  // message before zip_error_fini.
  zip_error_t error;
  zip_error_init(&error);
  SourceHandle buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  ArchiveHandle archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  zip_error_fini(&error);
  // The extra reference lets the buffer, and the bytes written into it, outlive zip_close, which
  // drops the archive's reference. SourceHandle frees the last one.
  zip_source_keep(buffer.get());  // the archive now holds a reference of its own

  for (const Part& part : parts) {
    // With freep 0, libzip borrows part.data without freeing it, so parts must outlive zip_close,
    // where the entries are read and deflated.
    zip_source_t* source = zip_source_buffer(archive.get(), part.data.data(), part.data.size(), 0);
    if (!source) return fail(std::string(zip_strerror(archive.get())));
    const zip_int64_t index = zip_file_add(archive.get(), part.name, source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    // A source that zip_file_add rejected still belongs to the caller, hence the free here.
    if (index < 0) {
      zip_source_free(source);
      return fail(std::string(zip_strerror(archive.get())));
    }
    if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6) != 0) {
      return fail(std::string(zip_strerror(archive.get())));
    }
  }
  // If zip_close fails, the handle still owns the archive and discards it. After success the
  // archive is already freed, so the handle is released instead.
  if (zip_close(archive.get()) != 0) return fail(std::string(zip_strerror(archive.get())));
  archive.release();  // closed
  return buffer;
}

// Streams the finished archive in 8 KiB chunks. Each early return closes the source, and commit
// runs only after the last chunk, so a failure leaves the target untouched.
Result<void> copy_to_file(zip_source_t* source, ReplacementFile& file) {
  if (zip_source_open(source) != 0) return fail(std::string(zip_error_strerror(zip_source_error(source))));
  std::array<char, 8192> chunk;
  for (;;) {
    const zip_int64_t n = zip_source_read(source, chunk.data(), chunk.size());
    if (n < 0) {
      std::string text = zip_error_strerror(zip_source_error(source));
      zip_source_close(source);
      return fail(std::move(text));
    }
    if (n == 0) break;
    if (auto written = file.write_all(chunk.data(), static_cast<std::size_t>(n)); !written) {
      zip_source_close(source);
      return written;
    }
  }
  zip_source_close(source);
  return file.commit();
}

}  // namespace

// Decodes each character. Markup characters become entities, tab and line feed pass through, other
// code points below 0x20 are dropped, and invalid sequences, U+FFFE and U+FFFF become U+FFFD.
// Other characters keep their own bytes. For example, "a<\x01b" gives "a&lt;b".
void append_xml_text(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = read_utf8(text, i);
    i += ch.size;
    switch (ch.code) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '\r': out += "&#13;"; continue;  // a literal one would be read as a line feed
      case '\t':
      case '\n': out += static_cast<char>(ch.code); continue;
      default: break;
    }
    if (ch.code < 0x20) continue;
    if (!ch.valid || ch.code == 0xFFFE || ch.code == 0xFFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      // i already points past the character, so i - ch.size is where its bytes begin.
      out.append(text.substr(i - ch.size, ch.size));
    }
  }
}

std::string document_xml(const Document& document) {
  // The reserve is only an estimate: 512 for the wrapper and section, 160 per paragraph, and each
  // run's text plus 120. Escaping can exceed it, and then the string grows.
  std::size_t size = 512;
  for (const Paragraph& p : document.body) {
    size += 160;
    for (const Run& r : p.runs) size += r.text.size() + 120;
  }
  std::string out;
  out.reserve(size);
  out += kXmlHeader;
  out += "<w:document xmlns:w=\"";
  out += kMainNs;
  out += "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body>";
  for (const Paragraph& paragraph : document.body) append_paragraph(out, paragraph);
  append_section(out, document.section);
  out += "</w:body></w:document>";
  return out;
}

// Every part is built in memory before zipping. zipped owns the archive buffer that copy_to_file
// reads, and the buffer is freed when zipped leaves scope.
Result<void> pack_docx(const Document& document, ReplacementFile& file) {
  const std::vector<Part> parts{
      {"[Content_Types].xml", std::string(kXmlHeader) + kContentTypes},
      {"_rels/.rels", std::string(kXmlHeader) + kPackageRels},
      {"docProps/core.xml", core_xml()},
      {"docProps/app.xml", std::string(kXmlHeader) + kApp},
      {"word/document.xml", document_xml(document)},
      {"word/_rels/document.xml.rels", std::string(kXmlHeader) + kDocumentRels},
      {"word/styles.xml", styles_xml()},
      {"word/settings.xml", settings_xml()},
      {"word/fontTable.xml", font_table_xml()},
  };
  auto zipped = zip_parts(parts);
  if (!zipped) return fail(zipped.error());
  return copy_to_file(zipped->get(), file);
}

}  // namespace lumeq::exporter::docx
