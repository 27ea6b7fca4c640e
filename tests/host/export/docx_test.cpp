/*
 * Writes docx files with export_docx and inspects their contents. zip_entry reads one archive
 * entry with libzip, and XmlPart parses that entry with libxml2 and evaluates XPath expressions
 * with the prefix w bound to the WordprocessingML namespace. The ExportDocx fixture writes to
 * out.docx in a scratch directory and hands back the parsed word/document.xml. The tests cover the
 * parts and page section of an empty document, one formatted run per block, XML escaping of
 * hostile text, a round trip through LibreOffice and pdftotext, and the error texts for an absent
 * folder and a full device.
 */
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <zip.h>

#include <filesystem>
#include <memory>

#include "export/export.h"
#include "readers.h"

namespace {

using export_test::run;
using lumeq::exporter::export_docx;

// The parts that every written package must contain; the empty-text test requires each one to be
// present and well-formed XML.
const char* const kParts[] = {"[Content_Types].xml", "_rels/.rels",       "docProps/core.xml",
                              "docProps/app.xml",    "word/document.xml", "word/_rels/document.xml.rels",
                              "word/styles.xml",     "word/settings.xml", "word/fontTable.xml"};

// Reads one entry of a ZIP archive with libzip; nullopt when missing.
std::optional<std::string> zip_entry(const std::string& archive_path, const char* name) {
  int error = 0;
  // zip_discard closes the archive without writing anything back, which fits the read-only open.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(archive_path.c_str(), ZIP_RDONLY, &error),
                                                         zip_discard);
  if (!archive) return std::nullopt;
  zip_stat_t st;
  // The stat call gives the uncompressed size that sizes the buffer, and it fails for a name the
  // archive does not hold.
  if (zip_stat(archive.get(), name, 0, &st) != 0) return std::nullopt;
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen(archive.get(), name, 0), zip_fclose);
  if (!file) return std::nullopt;
  std::string data(st.size, '\0');
  // A short read counts as failure, so a truncated entry is never returned as if it were complete.
  if (zip_fread(file.get(), data.data(), data.size()) != static_cast<zip_int64_t>(data.size())) return std::nullopt;
  return data;
}

// A parsed XML part with XPath queries in the WordprocessingML namespace ("w:").
class XmlPart {
 public:
  // XML_PARSE_NONET keeps the parser from fetching anything over the network; if parsing fails,
  // doc_ is null and so is ctx_.
  explicit XmlPart(const std::string& xml)
      : doc_(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "part.xml", nullptr, XML_PARSE_NONET), xmlFreeDoc),
        ctx_(doc_ ? xmlXPathNewContext(doc_.get()) : nullptr, xmlXPathFreeContext) {
    if (ctx_) {
      xmlXPathRegisterNs(ctx_.get(), BAD_CAST "w",
                         BAD_CAST "http://schemas.openxmlformats.org/wordprocessingml/2006/main");
    }
  }
  bool well_formed() const { return doc_ != nullptr; }

  // The string value of an XPath expression, e.g. "string(//w:p[1]//w:t)" or "count(//w:p)".
  std::string eval(const std::string& expr) const {
    // Error texts are returned instead of thrown, so EXPECT_EQ prints them in its failure message.
    if (!ctx_) return "<no document>";
    std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> obj(
        xmlXPathEvalExpression(BAD_CAST expr.c_str(), ctx_.get()), xmlXPathFreeObject);
    if (!obj) return "<bad xpath>";
    // xmlXPathCastToString turns numbers, booleans and node-sets into text, so count() yields "1"
    // and string() yields the node's text; the lambda frees the result through xmlFree.
    std::unique_ptr<xmlChar, void (*)(xmlChar*)> text(xmlXPathCastToString(obj.get()), [](xmlChar* p) { xmlFree(p); });
    return reinterpret_cast<const char*>(text.get());
  }

 private:
  // doc_ must be declared before ctx_: ctx_'s initializer reads doc_, and ctx_ is destroyed first,
  // while its document still exists.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc_;
  std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx_;
};

class ExportDocx : public testing::Test {
 protected:
  // Records failures with EXPECT instead of stopping, and parses "" when the entry is missing, so
  // the caller's checks still run and fail visibly.
  XmlPart body_of(const std::string& markdown) {
    const auto done = export_docx(markdown, docx_);
    EXPECT_TRUE(done.ok()) << done.error();
    const auto xml = zip_entry(docx_, "word/document.xml");
    EXPECT_TRUE(xml.has_value());
    return XmlPart(xml.value_or(""));
  }

  export_test::ScratchDir dir_;
  // Depends on dir_ being declared first, because default member initializers run in declaration
  // order.
  std::string docx_ = dir_.file("out.docx");
};

TEST_F(ExportDocx, EmptyTextIsAPackageWithOnlyTheSection) {
  const XmlPart body = body_of("");
  for (const char* part : kParts) {
    const auto xml = zip_entry(docx_, part);
    ASSERT_TRUE(xml.has_value()) << part;
    EXPECT_TRUE(XmlPart(*xml).well_formed()) << part;
  }
  // With empty text, the body holds a single child, the sectPr element that the loop below
  // inspects.
  EXPECT_EQ(body.eval("count(/w:document/w:body/*)"), "1");
  const std::pair<const char*, const char*> section[] = {
      {"w:pgSz/@w:w", "11906"},     {"w:pgSz/@w:h", "16838"},      {"w:pgMar/@w:top", "1985"},
      {"w:pgMar/@w:right", "1701"}, {"w:pgMar/@w:bottom", "1701"}, {"w:pgMar/@w:left", "1701"},
      {"w:pgMar/@w:header", "851"}, {"w:pgMar/@w:footer", "992"},  {"w:pgMar/@w:gutter", "0"},
  };
  for (const auto& [path, value] : section) {
    EXPECT_EQ(body.eval(std::string("string(/w:document/w:body/w:sectPr/") + path + ")"), value) << path;
  }
}

TEST_F(ExportDocx, OneFormattedRunPerBlock) {
  // The parser yields eight blocks from this text, but "## **" cleans to an empty heading and the
  // expectations list only seven paragraphs, so an empty block writes none.
  const XmlPart body = body_of("# Title\n## **Section**\nplain `text`\n- a\n3) c\n## **\n### x\ny\n\n```\ncode\n```\n");
  // Expected per paragraph: the run's text, whether it is bold, the value of both w:sz and w:szCs,
  // and whether the paragraph has a w:ind.
  struct Expected {
    const char* text;
    bool bold;
    const char* size;
    bool indented;
  } expected[] = {
      {"Title", true, "32", false},    {"Section", true, "26", false}, {"plain text", false, "22", false},
      {"\u2022 a", false, "22", true}, {"3) c", false, "22", true},    {"### x y", false, "22", false},
      {" code ", false, "22", false},
  };
  ASSERT_EQ(body.eval("count(/w:document/w:body/w:p)"), std::to_string(std::size(expected)));
  EXPECT_EQ(body.eval("count(//w:r)"), std::to_string(std::size(expected)));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& e = expected[i];
    const std::string p = "/w:document/w:body/w:p[" + std::to_string(i + 1) + "]";
    SCOPED_TRACE(e.text);
    EXPECT_EQ(body.eval("string(" + p + "/w:r/w:t)"), e.text);
    EXPECT_EQ(body.eval("count(" + p + "/w:r/w:rPr/w:b)"), e.bold ? "1" : "0");
    EXPECT_EQ(body.eval("count(" + p + "/w:r/w:rPr/w:bCs)"), e.bold ? "1" : "0");
    EXPECT_EQ(body.eval("string(" + p + "/w:r/w:rPr/w:sz/@w:val)"), e.size);
    EXPECT_EQ(body.eval("string(" + p + "/w:r/w:rPr/w:szCs/@w:val)"), e.size);
    // A bold run has b, bCs, sz and szCs, four properties in all; a plain run has only sz and
    // szCs.
    EXPECT_EQ(body.eval("count(" + p + "/w:r/w:rPr/*)"), e.bold ? "4" : "2") << "no other run property";
    EXPECT_EQ(body.eval("count(" + p + "/w:pPr/w:ind)"), e.indented ? "1" : "0");
    if (e.indented) {
      EXPECT_EQ(body.eval("string(" + p + "/w:pPr/w:ind/@w:left)"), "284");
      EXPECT_EQ(body.eval("string(" + p + "/w:pPr/w:ind/@w:right)"), "0");
      EXPECT_EQ(body.eval("string(" + p + "/w:pPr/w:ind/@w:hanging)"), "200");
    }
  }
  // Lists are written as marker text with an indent, so no paragraph uses numbering and no
  // numbering part is packed.
  EXPECT_EQ(body.eval("count(//w:numPr)"), "0");
  EXPECT_FALSE(zip_entry(docx_, "word/numbering.xml").has_value());
}

TEST_F(ExportDocx, EveryTextIsEscaped) {
  // The explicit length of 9 keeps the NUL byte, which a plain literal would end at; the three
  // paragraphs hold XML special characters with the byte 0xFF, control bytes with a tab, and
  // characters outside the BMP.
  const std::string markdown = std::string("a & b <c> \"q\" 'x' ]]> \xff end\n\n") + std::string("n\0l\x01\tt\n\n", 9) +
                               "\U0001F600 \u00e9\u20ac";
  const XmlPart body = body_of(markdown);
  ASSERT_TRUE(body.well_formed());
  // XPath returns the unescaped text, so getting the input back proves the XML escaping; the
  // invalid byte becomes U+FFFD.
  EXPECT_EQ(body.eval("string(//w:p[1]//w:t)"), "a & b <c> \"q\" 'x' ]]> \uFFFD end");
  // NUL and 0x01 cannot appear in XML 1.0 and are dropped, while the tab is kept.
  EXPECT_EQ(body.eval("string(//w:p[2]//w:t)"), "nl\tt");
  EXPECT_EQ(body.eval("string(//w:p[3]//w:t)"), "\U0001F600 \u00e9\u20ac");
}

// A word processor must open every file we write: LibreOffice converts it to PDF, and the text must survive.
TEST_F(ExportDocx, LibreOfficeOpensIt) {
  const auto done = export_docx(
      "# Quarterly Report\n\n## Findings\n\nThe first paragraph has **bold** markers and caf\u00e9 & <tags>.\n"
      "- first point\n- second point\n1. numbered one\n2) numbered two\n",
      docx_);
  ASSERT_TRUE(done.ok()) << done.error();
  // A separate profile inside the scratch directory keeps the conversion away from the user's own
  // LibreOffice profile.
  const std::string profile = "file://" + dir_.file("lo-profile");
  const auto converted = run({"libreoffice", "-env:UserInstallation=" + profile, "--headless", "--convert-to", "pdf",
                              "--outdir", dir_.path().string(), docx_});
  ASSERT_EQ(converted.status, 0);
  const std::string pdf = dir_.file("out.pdf");
  ASSERT_TRUE(std::filesystem::exists(pdf)) << converted.out;
  const auto text = run({"pdftotext", "-enc", "UTF-8", "-layout", pdf, "-"});
  ASSERT_EQ(text.status, 0);
  // Bullet items must come out with the sign U+2022, and numbered items with their own numbers and
  // punctuation.
  for (const char* line :
       {"Quarterly Report", "Findings", "The first paragraph has bold markers and caf\u00e9 & <tags>.",
        "\u2022 first point", "\u2022 second point", "1. numbered one", "2) numbered two"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n--- in ---\n" << text.out;
  }
  EXPECT_EQ(export_test::pdf_page_count(pdf), 1);
  const auto info = run({"pdfinfo", pdf});
  // pdfinfo prints the width of an A4 page as 595.276 points.
  EXPECT_NE(info.out.find("595."), std::string::npos) << "A4 page: " << info.out;
}

TEST_F(ExportDocx, Errors) {
  const std::string missing = (dir_.path() / "no-such-folder" / "out.docx").string();
  const auto created = export_docx("# Title", missing);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), "cannot create file: No such file or directory");
  // Neither the file nor its folder is created.
  EXPECT_FALSE(std::filesystem::exists(missing.substr(0, missing.rfind('/'))));

  // /dev/full accepts the open but fails every write with ENOSPC, so the error comes from packing
  // and not from file creation.
  const auto full = export_docx("# Title", "/dev/full");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "docx pack failed: No space left on device");
}

}  // namespace
