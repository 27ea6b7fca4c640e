// Passing a call's reply through a GLib callback's user data.
#pragma once

#include <utility>

#include "shell/service.h"

namespace lumeq::services {

// Heap copy of the reply for a C callback; take_reply gets it back exactly once.
inline void* hold_reply(shell::ReplyPtr reply) { return new shell::ReplyPtr(std::move(reply)); }
inline shell::ReplyPtr take_reply(void* data) {
  auto* held = static_cast<shell::ReplyPtr*>(data);
  shell::ReplyPtr reply = std::move(*held);
  delete held;
  return reply;
}

}  // namespace lumeq::services
