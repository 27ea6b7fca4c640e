/*
 * Checks each message the page posts and routes it: the constructor turns the context's grants
 * into a table of allowed "service:operation" names, and install() sends the lumeq handler's
 * messages to handle_message. handle_message makes the reply first so every refusal answers the
 * page, then requires JSON, the matching key and a view showing a page under the origin. Routed
 * names go to their service or, for events, to handle_event_call; ungranted names of known
 * services are refused and the rest go to the own commands. attach() must come first, or every
 * call is refused.
 */
#include "bridge/bridge.h"

#include <array>
#include <cstring>
#include <utility>

#include "bridge/answers.h"
#include "bridge/message.h"
#include "bridge/scripts.h"
#include "common/handles.h"
#include "platform/random.h"

namespace lumeq::bridge {

namespace {

// Returns early only on a length mismatch; otherwise every byte pair is XORed into d, so the time
// taken does not depend on where the strings first differ.
bool constant_time_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// The search resumes after the inserted text, so a replacement that contains `what` is not
// replaced again.
std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
  return text;
}

}  // namespace

std::string z85_encode(const unsigned char* data, std::size_t len) {
  static const char* alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::string out;
  // Each group of four bytes is read big-endian into 32 bits and written as five base-85 digits,
  // most significant first; 16 bytes give four groups and 20 characters.
  for (std::size_t i = 0; i + 4 <= len; i += 4) {
    std::uint32_t v = (std::uint32_t(data[i]) << 24) | (std::uint32_t(data[i + 1]) << 16) |
                      (std::uint32_t(data[i + 2]) << 8) | std::uint32_t(data[i + 3]);
    char block[5];
    for (int k = 4; k >= 0; --k) {
      block[k] = alphabet[v % 85];
      v /= 85;
    }
    out.append(block, 5);
  }
  return out;
}

std::string new_bridge_key() {
  std::array<unsigned char, 16> raw{};
  platform::random_bytes(raw.data(), raw.size());
  return z85_encode(raw.data(), raw.size());
}

Bridge::Bridge(std::string key, std::string origin, const core::AppContext& ctx, ServiceLookup services,
               core::CommandHandler commands)
    : key_(std::move(key)),
      origin_(std::move(origin)),
      window_label_(ctx.window.label),
      services_(std::move(services)),
      commands_(std::move(commands)) {
  // Grants naming an unregistered service are skipped, except "event", whose routes carry no
  // service; a later grant of the same name replaces the earlier route.
  for (const auto& grant : ctx.capability.grants) {
    core::PlatformService* s = services_(grant.service);
    if (!s && grant.service != "event") continue;
    for (const auto& op : grant.operations)
      if (ctx.allows(ctx.window.label, true, grant.service, op))
        routes_.insert_or_assign(grant.service + ":" + op, Route{s, op});
  }
}

std::string Bridge::page_script() const { return replace_all(std::string(scripts::bridge_js), "@BRIDGE_KEY@", key_); }

void Bridge::install(WebKitUserContentManager* ucm) {
  // The detail "::lumeq" limits this to messages for that handler, and the unary + turns the
  // captureless lambda into a function pointer. With `this` as user data the Bridge must outlive
  // the signal; TRUE tells WebKit the reply answers the message.
  g_signal_connect(ucm, "script-message-with-reply-received::lumeq",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r, gpointer self) {
                     static_cast<Bridge*>(self)->handle_message(v, r);
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "lumeq", nullptr);
}

bool Bridge::local_content() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && g_str_has_prefix(uri, origin_.c_str());
}

bool Bridge::has_listeners(const std::string& event) const {
  auto it = listeners_.find(event);
  return view_ && it != listeners_.end() && !it->second.empty();
}

// ASCII-only JSON is also a valid script literal.
template <class Json>
static std::string script_literal(const Json& j) {
  // The replace handler puts U+FFFD for invalid UTF-8 instead of throwing.
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

void Bridge::deliver(const std::string& event, const nlohmann::json& payload) {
  if (has_listeners(event)) deliver_text(event, script_literal(payload));
}

void Bridge::deliver(const std::string& event, const nlohmann::ordered_json& payload) {
  if (has_listeners(event)) deliver_text(event, script_literal(payload));
}

void Bridge::deliver_text(const std::string& event, const std::string& payload_json) {
  // The guard makes the call a no-op on a page without the bridge object; the evaluation's result
  // is ignored.
  std::string js = "window.__LUMEQ__&&window.__LUMEQ__.__deliver(" + script_literal(nlohmann::json(event)) + "," +
                   payload_json + ")";
  webkit_web_view_evaluate_javascript(view_, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Bridge::handle_event_call(const std::string& op, const nlohmann::json& args, const core::ReplyPtr& reply) {
  auto text = [&](const char* k) -> const std::string* {
    auto it = args.find(k);
    return it != args.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* event = text("event");
  if (!event || event->empty())
    return reply->reject("invalid args `event` for command `" + op + "`: expected an event name");
  if (op == "listen" || op == "unlisten") {
    auto id = args.find("id");
    if (id == args.end() || !id->is_number_integer())
      return reply->reject("invalid args `id` for command `" + op + "`: expected an integer");
    // Ids of one event form a set, so listening twice with one id counts once; unlistening from an
    // unknown event still resolves.
    if (op == "listen")
      listeners_[*event].insert(id->get<std::int64_t>());
    else if (auto it = listeners_.find(*event); it != listeners_.end())
      it->second.erase(id->get<std::int64_t>());
    return reply->resolve(nullptr);
  }
  nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json();
  if (op == "emit") {
    deliver(*event, payload);
    return reply->resolve(nullptr);
  }
  if (op == "emit_to") {
    const std::string* target = text("target");
    if (!target) return reply->reject("invalid args `target` for command `emit_to`: expected a window label");
    // A target other than this window's label resolves without delivering anything.
    if (*target == window_label_) deliver(*event, payload);
    return reply->resolve(nullptr);
  }
  reply->reject(core::permission_denied_text("event", op));
}

void Bridge::handle_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  core::ReplyPtr reply = reply_for(value, raw_reply);
  // The bridge script posts JSON text; an object posted by other page code is read as JSON too.
  const bool text = jsc_value_is_string(value);
  if (!text && !jsc_value_is_object(value)) return reply->reject("a bridge message must be an object");
  GText raw_json{text ? jsc_value_to_string(value) : jsc_value_to_json(value, 0)};
  if (!raw_json) return reply->reject("a bridge message must be JSON data");
  auto parsed = parse_bridge_message(raw_json.get(), std::strlen(raw_json.get()));
  if (!parsed) return reply->reject(parsed.error());
  BridgeMessage& msg = *parsed;
  // A message without a key is refused like one with a wrong key, before the page's origin is
  // checked.
  if (!msg.key || !constant_time_equal(*msg.key, key_))
    return reply->reject("the bridge call was refused: wrong bridge key");
  if (!local_content()) return reply->reject("the bridge is only open to the application's own pages");
  if (!msg.cmd) return reply->reject("a bridge message must name its command");
  const std::string& cmd = *msg.cmd;
  const bool binary = msg.binary;
  nlohmann::json args = std::move(msg.args);

  if (auto route = routes_.find(cmd); route != routes_.end()) {
    const Route& r = route->second;
    if (!args.is_object()) return reply->reject("invalid args for command `" + r.operation + "`: expected an object");
    if (!r.service) return handle_event_call(r.operation, args, reply);
    return r.service->call_owned(r.operation, std::move(args), reply);
  }
  // An unrouted "svc:op" whose svc is "event" or a registered service is an ungranted operation
  // and gets the permission text instead of reaching the own commands.
  if (auto colon = cmd.find(':'); colon != std::string::npos) {
    std::string svc = cmd.substr(0, colon);
    if (svc == "event" || services_(svc))
      return reply->reject(core::permission_denied_text(svc, cmd.substr(colon + 1)));
  }
  core::CommandCall call{cmd, std::move(args), binary, reply};
  // A command handler that returns false has no such command, and the page gets "not found".
  if (!commands_(call)) reply->reject("Command " + cmd + " not found");
}

}  // namespace lumeq::bridge
