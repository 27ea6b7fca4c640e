// A small program of this machine that the updater's tests offer as a new
// version. How it takes the check mode is written at the end of its own file,
// so that one build gives every kind of package: "lumeq-test-check:" followed
// by "answer" (the default), "fail" (answers, exits 1), "wrong" (another
// answer) or "hang" (answers, never ends; its process id goes to the file
// $LUMEQ_TEST_MARK). Started any other way it writes "started ARGS" to
// $LUMEQ_TEST_MARK and exits 7.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "services/self_check.h"

namespace {

std::string own_mode() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string mark = "lumeq-test-check:";
  auto at = all.rfind(mark);
  if (at == std::string::npos || all.size() - at > 64) return "answer";
  std::string mode = all.substr(at + mark.size());
  return mode.substr(0, mode.find_first_not_of("abcdefghijklmnopqrstuvwxyz"));
}

void write_mark(const std::string& text) {
  if (const char* mark = std::getenv("LUMEQ_TEST_MARK")) std::ofstream(mark) << text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumeq::services;
  if (!is_self_check(argc, argv)) {
    std::string args;
    for (int i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
    write_mark("started" + args + "\n");
    return 7;
  }
  std::string mode = own_mode();
  if (mode == "wrong") {
    std::fputs("lumeq: not ready\n", stdout);
    return 0;
  }
  int answered = answer_self_check();
  if (mode == "fail") return 1;
  if (mode == "hang") {
    write_mark(std::to_string(getpid()));
    for (;;) pause();
  }
  return answered;
}
