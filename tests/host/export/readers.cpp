/*
 * Test helpers around files and the command-line PDF readers. run forks and execs a program and
 * returns its standard output and exit status. pdf_page_count and pdf_words parse that output from
 * pdfinfo and pdftotext with regular expressions, and baseline_mm and page_lines turn the word
 * boxes into millimetres and visual lines. ScratchDir makes a unique temporary folder and removes
 * it, with its contents, when destroyed.
 */
#include "readers.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace export_test {

ScratchDir::ScratchDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "lumeq-export-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in templ's own buffer, so path_ receives the name that was
  // actually created.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

CommandOutput run(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // In the child, stdout goes into the pipe and stderr to /dev/null, so diagnostics never mix
    // into the captured text.
    dup2(pipe_fds[1], STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
    // Closing both original pipe ends leaves stdout as the child's only writer, so the parent sees
    // end of file once the child exits.
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails, for example when the program is not on PATH, so the parent
    // sees status 127.
    _exit(127);
  }
  // Without closing its own write end, the parent's read would never return 0.
  close(pipe_fds[1]);
  CommandOutput result;
  char buf[65536];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  // The child is reaped only after the pipe is drained, so a child with large output never blocks
  // on a full pipe.
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {
// &amp; is replaced last, so "&amp;lt;" becomes "&lt;" and not "<". Each search resumes after the
// inserted text, so that text is never scanned again.
std::string unescape_html(std::string s) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += std::string_view(to).size()) {
      s.replace(at, std::string_view(from).size(), to);
    }
  }
  return s;
}
}  // namespace

int pdf_page_count(const std::string& pdf) {
  const CommandOutput out = run({"pdfinfo", pdf});
  static const std::regex pages_re(R"re(\nPages: +([0-9]+)\n)re");
  std::smatch m;
  if (out.status != 0 || !std::regex_search(out.out, m, pages_re)) return -1;
  return std::stoi(m[1]);
}

std::vector<PdfPage> pdf_words(const std::string& pdf, int last_page) {
  std::vector<std::string> argv{"pdftotext", "-enc", "UTF-8", "-bbox"};
  if (last_page > 0) argv.insert(argv.end(), {"-l", std::to_string(last_page)});
  argv.insert(argv.end(), {pdf, "-"});
  const CommandOutput out = run(argv);
  if (out.status != 0) throw std::runtime_error("pdftotext failed on " + pdf);
  static const std::regex page_re(R"re(<page width="([0-9.]+)" height="([0-9.]+)">)re");
  static const std::regex word_re(
      R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">(.*)</word>)re");
  std::vector<PdfPage> pages;
  std::istringstream lines(out.out);
  std::string line;
  std::smatch m;
  // Word lines are added to the most recent page, and any word line before the first page line is
  // dropped.
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, page_re)) {
      pages.push_back({std::stod(m[1]), std::stod(m[2]), {}});
    } else if (std::regex_search(line, m, word_re) && !pages.empty()) {
      pages.back().words.push_back(
          {unescape_html(m[5]), std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4])});
    }
  }
  return pages;
}

double baseline_mm(const PdfPage& page, const PdfWord& word, double size_pt) {
  // Example: on an 842 pt high page, a 10 pt word with y_max 100 has (842 - 100 + 2.17) pt =
  // 744.17 pt, about 262.53 mm, from the bottom edge to its baseline.
  return (page.height - word.y_max + 0.217 * size_pt) * kMmPerPoint;
}

std::vector<std::string> page_lines(const PdfPage& page) {
  std::map<long, std::string> by_row;  // keyed by the box's bottom, in hundredths of a point
  for (const PdfWord& w : page.words) {
    // Rounding to hundredths puts words whose bottoms differ only by floating noise into one row.
    // The map's ascending keys give top-to-bottom order.
    std::string& row = by_row[std::lround(w.y_max * 100)];
    if (!row.empty()) row += ' ';
    row += w.text;
  }
  std::vector<std::string> lines;
  for (auto& [y, text] : by_row) lines.push_back(text);
  return lines;
}

}  // namespace export_test
