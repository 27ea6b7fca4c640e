// The bridge between the page and the host: the page script that carries its
// calls (scripts/bridge.js), reading each message (message.h), the table that
// routes it to a platform service, the events or the own commands, the answer's
// way back (answers.h) and the delivery of host events to the page's listeners.
// Everything here runs on the main loop; answers may come from any thread.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/call.h"
#include "core/app_context.h"
#include "core/service.h"

namespace lumeq::bridge {

// The registered service of that name, or nullptr.
using ServiceLookup = std::function<core::PlatformService*(const std::string&)>;

// Z85 text of random bytes (length a multiple of 4).
std::string z85_encode(const unsigned char* data, std::size_t len);
// A fresh key: 16 bytes of the system's random source in Z85, 20 characters.
std::string new_bridge_key();

class Bridge {
 public:
  // Calls are taken only with `key` and only from pages under `origin`; a
  // service operation only when the context's grants allow it to the window.
  Bridge(std::string key, std::string origin, const core::AppContext& ctx, ServiceLookup services,
         core::CommandHandler commands);

  // The page script with the key in it, to inject at document start.
  std::string page_script() const;
  // Takes the page's messages posted to the content manager's "lumeq" handler.
  void install(WebKitUserContentManager* ucm);
  // The view whose pages the bridge serves.
  void attach(WebKitWebView* view) { view_ = view; }
  // A new page starts without listeners; nothing is queued across navigations.
  void page_started() { listeners_.clear(); }

  // Hands the event to the page's listeners of it that exist now.
  void deliver(const std::string& event, const nlohmann::json& payload);
  void deliver(const std::string& event, const nlohmann::ordered_json& payload);

 private:
  struct Route {
    core::PlatformService* service;  // none for the events
    std::string operation;
  };

  void handle_message(JSCValue* value, WebKitScriptMessageReply* raw_reply);
  void handle_event_call(const std::string& op, const nlohmann::json& args, const core::ReplyPtr& reply);
  bool has_listeners(const std::string& event) const;
  void deliver_text(const std::string& event, const std::string& payload_json);
  bool local_content() const;

  std::string key_;
  std::string origin_;
  std::string window_label_;
  ServiceLookup services_;
  core::CommandHandler commands_;
  // The granted "service:operation" names, made once: a call finds its service with one lookup.
  std::unordered_map<std::string, Route> routes_;
  std::map<std::string, std::set<std::int64_t>> listeners_;  // event → listener ids of the page
  WebKitWebView* view_ = nullptr;
};

}  // namespace lumeq::bridge
