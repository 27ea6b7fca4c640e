// How a call's answer reaches the page: the reply made for one script message,
// answered at once on the main loop or, from a worker thread, queued for it.
#pragma once

#include <webkit2/webkit2.h>

#include "core/call.h"

namespace lumeq::bridge {

// The reply to the page's message `value`; its answer goes back through `raw`.
core::ReplyPtr reply_for(JSCValue* value, WebKitScriptMessageReply* raw);

}  // namespace lumeq::bridge
