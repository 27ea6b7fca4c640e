// Times export_pdf and export_docx on a generated 5,000-block Markdown document.
// Usage: bench_export OUT_DIR [RUNS]; writes OUT_DIR/bench.md and prints
// "markdown_bytes N", "blocks N", "pdf_ms X" and "docx_ms X" (medians).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "export/export.h"

namespace {

const char* const kWords[] = {"layout", "atoms", "canvas", "session", "provider", "answer", "summary", "the",
                              "of",     "and",   "model",  "export",  "page",     "text",   "with",    "a"};

// Advances `seed` by a linear congruential step per word and takes bits 16 and up modulo the 16
// entries of kWords, so one starting seed always yields the same text. Every 17th word from index
// 5 is bold and every 23rd from index 7 is code; in the sentences made here the two never fall on
// the same word.
std::string sentence_words(unsigned& seed, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    const char* w = kWords[(seed >> 16) % std::size(kWords)];
    if (i) out += ' ';
    if (i % 17 == 5) {
      out += std::string("**") + w + "**";
    } else if (i % 23 == 7) {
      out += std::string("`") + w + "`";
    } else {
      out += w;
    }
  }
  return out;
}

// 5,000 blocks: per 100, one title; per 10, a section, four paragraphs, three bullets and two numbered items.
std::string make_document(std::size_t& blocks) {
  unsigned seed = 42;
  std::string md;
  blocks = 0;
  // Worked count: 50 titles, 500 sections, 50×3 + 450×4 = 1,950 paragraphs, 1,500 bullets and
  // 1,000 numbered items make 5,000.
  for (int group = 0; group < 500; ++group) {
    if (group % 10 == 0) {
      md += "# Part " + std::to_string(group / 10 + 1) + "\n\n";
      ++blocks;
    }
    md += "## Section " + std::to_string(group + 1) + "\n\n";
    ++blocks;
    const int paragraphs = group % 10 == 0 ? 3 : 4;  // keeps the count at exactly 5,000
    for (int p = 0; p < paragraphs; ++p) {
      // Two lines with no blank line between them form one paragraph, so one block is counted;
      // first sentences have 40, 53, 66 and 79 words for p = 0..3.
      md += sentence_words(seed, 40 + (p * 13) % 50) + ".\n" + sentence_words(seed, 20) + ".\n\n";
      ++blocks;
    }
    for (int b = 0; b < 3; ++b, ++blocks) md += "- " + sentence_words(seed, 8 + b * 9) + "\n";
    for (int n = 0; n < 2; ++n, ++blocks) md += std::to_string(n + 1) + ". " + sentence_words(seed, 12 + n * 20) + "\n";
    md += "\n";
  }
  return md;
}

// Calls f `runs` times and returns the middle of the sorted times; with an even count it takes the
// upper middle one (runs = 4 gives index 2). runs must be at least 1, or the empty vector is
// indexed.
template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // A non-numeric or non-positive RUNS becomes 1 through atoi's 0 and the max; without it, 5 runs
  // are made.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::size_t blocks = 0;
  const std::string md = make_document(blocks);
  // Checking the count before timing makes sure the exporters are measured on the document the
  // printed block count describes.
  if (lumeq::exporter::parse_markdown(md).size() != blocks) {
    std::fprintf(stderr, "generated document does not parse into %zu blocks\n", blocks);
    return 1;
  }
  std::ofstream(dir + "/bench.md", std::ios::binary) << md;

  bool ok = true;
  const double pdf_ms = median_ms(runs, [&] {
    auto r = lumeq::exporter::export_pdf(md, dir + "/bench.pdf");
    // A failed export turns the exit status to 1, but timing goes on and all numbers are still
    // printed.
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str()), ok = false;
  });
  const double docx_ms = median_ms(runs, [&] {
    auto r = lumeq::exporter::export_docx(md, dir + "/bench.docx");
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str()), ok = false;
  });
  std::printf("markdown_bytes %zu\nblocks %zu\npdf_ms %.3f\ndocx_ms %.3f\n", md.size(), blocks, pdf_ms, docx_ms);
  return ok ? 0 : 1;
}
