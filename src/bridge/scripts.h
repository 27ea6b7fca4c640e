// The bridge's page script, compiled in from src/bridge/scripts/.
#pragma once

#include <string_view>

namespace lumeq::bridge::scripts {
extern const std::string_view bridge_js;
}
