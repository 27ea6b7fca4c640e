// Test helpers: a scratch folder and the external readers that check the files we write.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace export_test {

// A fresh folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

struct CommandOutput {
  int status = -1;  // exit code, -1 when it did not exit normally
  std::string out;
};

// Runs argv (no shell) and captures standard output.
CommandOutput run(const std::vector<std::string>& argv);

std::string read_file(const std::string& path);

// One word as `pdftotext -bbox` reports it, in PDF points from the page's top-left corner.
struct PdfWord {
  std::string text;
  double x_min, y_min, x_max, y_max;
};
struct PdfPage {
  double width = 0, height = 0;
  std::vector<PdfWord> words;
};
// last_page 0: every page.
std::vector<PdfPage> pdf_words(const std::string& pdf, int last_page = 0);

// The page count that pdfinfo reports, or -1.
int pdf_page_count(const std::string& pdf);

constexpr double kMmPerPoint = 25.4 / 72.0;

// The baseline of a Times word in millimetres above the page's bottom edge. pdftotext
// places the word's box from the font's descender, which is 0.217 em in both Times faces.
double baseline_mm(const PdfPage& page, const PdfWord& word, double size_pt);
inline double x_mm(const PdfWord& word) { return word.x_min * kMmPerPoint; }

// The words of each visual line of one page, top to bottom, joined with single spaces.
std::vector<std::string> page_lines(const PdfPage& page);

}  // namespace export_test
