// Passing a call's reply through a GLib callback's user data.
#pragma once

#include <utility>

#include "core/service.h"

namespace lumeq::services {

// Heap copy of the reply for a C callback; take_reply gets it back exactly once.
inline void* hold_reply(core::ReplyPtr reply) { return new core::ReplyPtr(std::move(reply)); }
inline core::ReplyPtr take_reply(void* data) {
  auto* held = static_cast<core::ReplyPtr*>(data);
  core::ReplyPtr reply = std::move(*held);
  delete held;
  return reply;
}

}  // namespace lumeq::services
