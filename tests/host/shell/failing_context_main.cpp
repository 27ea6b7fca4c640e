/*
 * Runs the app with a context builder that throws while building.
 */
#include <stdexcept>

#include "lib.h"

int main() {
  lumeq::run_app([]() -> lumeq::core::AppContext { throw std::runtime_error("configuration is damaged"); });
}
