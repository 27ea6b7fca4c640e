#include "lib.h"

int main() { lumeq::run_app(); }
