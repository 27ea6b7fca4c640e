// A test program's main that sets the process locale from the environment
// (LANG, LC_ALL), as GTK's start does for the program, and refuses to run under
// a locale that is missing or handles text as the C locale does: the suites
// that use it are run by ctest under such locales (tr_TR: `I` and `i` are not
// each other's case; de_DE and tr_TR: a decimal comma).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>

inline int run_under_process_locale(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* wanted = std::getenv("LC_ALL");
  const char* set = std::setlocale(LC_ALL, "");
  if (!set || !wanted || std::string_view(set) != wanted) {
    std::fprintf(stderr, "the locale %s is not available (LOCPATH %s)\n", wanted ? wanted : "(LC_ALL unset)",
                 std::getenv("LOCPATH") ? std::getenv("LOCPATH") : "unset");
    return 1;
  }
  const bool other_case = std::tolower('I') != 'i' || std::toupper('i') != 'I';
  const bool decimal_comma = std::localeconv()->decimal_point[0] == ',';
  if (!other_case && !decimal_comma) {
    std::fprintf(stderr, "the locale %s handles text as the C locale does\n", set);
    return 1;
  }
  return RUN_ALL_TESTS();
}
