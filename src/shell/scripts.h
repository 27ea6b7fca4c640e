// Page scripts of the shell, compiled in from src/shell/scripts/.
#pragma once

#include <string_view>

namespace lumeq::shell::scripts {
extern const std::string_view bridge_js;
}
