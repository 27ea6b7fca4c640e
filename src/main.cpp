#include <cstdio>
#include <string>

#include "lib.h"
#include "services/curl_library.h"
#include "services/self_check.h"

int main(int argc, char** argv) {
  if (lumeq::services::is_self_check(argc, argv)) {
    // The HTTP library is opened only on the first transfer; a new program file
    // that could not open it must not pass for one that runs here.
    if (std::string missing; !lumeq::services::curl::load(&missing)) {
      std::fprintf(stderr, "%s\n", missing.c_str());
      return 1;
    }
    return lumeq::services::answer_self_check();
  }
  lumeq::run_app();
}
