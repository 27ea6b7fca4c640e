#include "bridge/answers.h"

#include <glib.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/handles.h"

namespace lumeq::bridge {

namespace {

// A call's answer on its way to the page.
struct Answer {
  WebKitScriptMessageReply* raw;
  JSCContext* js;
  bool ok;
  std::string payload;
};

void hand_over(Answer& a) {
  if (a.ok) {
    // The page's bridge parses the JSON text itself.
    GObjectPtr<JSCValue> v(jsc_value_new_string(a.js, a.payload.c_str()));
    webkit_script_message_reply_return_value(a.raw, v.get());
  } else {
    webkit_script_message_reply_return_error_message(a.raw, a.payload.c_str());
  }
  webkit_script_message_reply_unref(a.raw);
  g_object_unref(a.js);
}

// Answers made on worker threads wait here for the main loop. One source,
// made once: the first answer into an empty queue wakes the loop, which then
// hands over all that have gathered.
class AnswerQueue {
 public:
  static AnswerQueue& instance() {
    static AnswerQueue* queue = new AnswerQueue();  // lives as long as the loop
    return *queue;
  }

  void push(Answer a) {
    bool was_empty;
    {
      std::lock_guard lock(mutex_);
      was_empty = pending_.empty();
      pending_.push_back(std::move(a));
    }
    if (was_empty) g_source_set_ready_time(source_, 0);
  }

 private:
  AnswerQueue() {
    static GSourceFuncs funcs = {nullptr, nullptr, &AnswerQueue::dispatch, nullptr, nullptr, nullptr};
    source_ = g_source_new(&funcs, sizeof(GSource));
    g_source_set_ready_time(source_, -1);
    g_source_attach(source_, nullptr);
  }

  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    AnswerQueue& q = instance();
    g_source_set_ready_time(source, -1);  // before taking the queue: a later push wakes the loop again
    {
      std::lock_guard lock(q.mutex_);
      q.taken_.swap(q.pending_);
    }
    for (auto& a : q.taken_) hand_over(a);
    q.taken_.clear();
    return G_SOURCE_CONTINUE;
  }

  std::mutex mutex_;
  std::vector<Answer> pending_;
  std::vector<Answer> taken_;  // main loop only
  GSource* source_ = nullptr;
};

}  // namespace

core::ReplyPtr reply_for(JSCValue* value, WebKitScriptMessageReply* raw) {
  webkit_script_message_reply_ref(raw);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  return core::make_reply([raw, js](bool ok, std::string payload) {
    Answer a{raw, js, ok, std::move(payload)};
    // Answered on the main loop itself (own commands, refusals): at once.
    if (g_main_context_is_owner(g_main_context_default())) return hand_over(a);
    AnswerQueue::instance().push(std::move(a));
  });
}

}  // namespace lumeq::bridge
