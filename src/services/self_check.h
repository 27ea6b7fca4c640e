// The check mode of the program: started with this one argument, it answers on
// standard output and exits 0 before anything of GTK starts. The updater starts
// a new program file this way before it replaces the running one: a file that
// cannot answer (another machine's build, a cut download, missing libraries) is
// never installed.
#pragma once

#include <cstdio>
#include <string_view>

namespace lumeq::services {

inline constexpr std::string_view kSelfCheckArgument = "--self-check";
inline constexpr std::string_view kSelfCheckAnswer = "lumeq: ready\n";

inline bool is_self_check(int argc, char** argv) { return argc == 2 && argv[1] == kSelfCheckArgument; }

// The process's exit code: 0 once the answer is written.
inline int answer_self_check() {
  bool written = std::fwrite(kSelfCheckAnswer.data(), 1, kSelfCheckAnswer.size(), stdout) == kSelfCheckAnswer.size();
  return written && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace lumeq::services
