#include "lib.h"
#include "services/self_check.h"

int main(int argc, char** argv) {
  if (lumeq::services::is_self_check(argc, argv)) return lumeq::services::answer_self_check();
  lumeq::run_app();
}
