// Scripts the services inject into the page at document start.
#pragma once

namespace lumeq::services {

extern const char* const opener_page_script;
extern const char* const dialog_page_script;

}  // namespace lumeq::services
