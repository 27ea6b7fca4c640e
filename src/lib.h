// The program: assembles the shell, its services and hooks, and runs it.
#pragma once

#include <functional>

#include "core/app_context.h"

namespace lumeq {

using ContextBuilder = std::function<core::AppContext()>;

// Never returns: the process ends from inside the event loop, or with exit
// code 101 after a message on standard error when start-up fails.
[[noreturn]] void run_app(const ContextBuilder& build_context = core::build_app_context);

}  // namespace lumeq
