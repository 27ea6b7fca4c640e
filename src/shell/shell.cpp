#include "shell/shell.h"

#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "common/handles.h"
#include "platform/random.h"
#include "shell/bridge_message.h"
#include "shell/context_menu.h"
#include "shell/painting.h"
#include "shell/scripts.h"

namespace lumeq::shell {

namespace {

using UserScriptPtr = Handle<WebKitUserScript, webkit_user_script_unref>;
using AppInfoPtr = Handle<WebKitApplicationInfo, webkit_application_info_unref>;

constexpr const char* kScheme = "lumeq";
constexpr const char* kOrigin = "lumeq://localhost/";

bool constant_time_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
  return text;
}

// Runs fn on the main loop: inline when already there, else queued.
void on_main_loop(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace

bool is_reserved_service_name(const std::string& name) {
  static const std::set<std::string> reserved = {"core",  "app",  "event", "window",    "webview", "path",
                                                 "image", "menu", "tray",  "resources", "shell"};
  return name.empty() || reserved.count(name) > 0 || name.find(':') != std::string::npos;
}

std::string z85_encode(const unsigned char* data, std::size_t len) {
  static const char* alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::string out;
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

ShellBuilder::ShellBuilder() {
  std::array<unsigned char, 16> raw{};
  platform::random_bytes(raw.data(), raw.size());
  key_ = z85_encode(raw.data(), raw.size());
}

Result<void> ShellBuilder::register_plugin(const std::string& name, ServiceFactory factory) {
  if (is_reserved_service_name(name)) return fail("the service name \"" + name + "\" is reserved by the shell");
  for (auto& [n, f] : services_)
    if (n == name) return fail("the service \"" + name + "\" is registered twice");
  services_.emplace_back(name, std::move(factory));
  return {};
}

class Application {
 public:
  AppContext ctx;
  std::string key;
  std::vector<std::pair<std::string, std::unique_ptr<PlatformService>>> services;
  SetupHook setup;
  CommandHandler commands;
  bool automation = false;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::set<std::int64_t>> listeners;  // event → listener ids of the page

  // The granted "service:operation" names, made once: a call finds its service
  // with one lookup. The events have no service object.
  struct Route {
    PlatformService* service;
    std::string operation;
  };
  std::unordered_map<std::string, Route> routes;

  void build_routes() {
    for (const auto& grant : ctx.capability.grants) {
      PlatformService* s = service(grant.service);
      if (!s && grant.service != "event") continue;
      for (const auto& op : grant.operations)
        if (ctx.allows(ctx.window.label, true, grant.service, op))
          routes.insert_or_assign(grant.service + ":" + op, Route{s, op});
    }
  }

  PlatformService* service(const std::string& name) {
    for (auto& [n, s] : services)
      if (n == name) return s.get();
    return nullptr;
  }

  bool local_content() const {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri && g_str_has_prefix(uri, kOrigin);
  }

  // Main loop only.
  template <class Json>
  void deliver(const std::string& event, const Json& payload) {
    auto it = listeners.find(event);
    if (!view || it == listeners.end() || it->second.empty()) return;
    // ASCII-only JSON is also a valid script literal.
    auto dump = [](const auto& j) { return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace); };
    std::string js =
        "window.__LUMEQ__&&window.__LUMEQ__.__deliver(" + dump(nlohmann::json(event)) + "," + dump(payload) + ")";
    webkit_web_view_evaluate_javascript(view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void show_and_focus() {
    if (!window) return;
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    if (view) gtk_widget_grab_focus(GTK_WIDGET(view));
  }

  // The trusted window shows only the application's own pages: a navigation
  // elsewhere is refused, and an http(s) link goes to the system's handler.
  gboolean decide_navigation(WebKitNavigationPolicyDecision* decision) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || g_str_has_prefix(uri, kOrigin) || g_strcmp0(uri, "about:blank") == 0 ||
        g_strcmp0(uri, "about:srcdoc") == 0)
      return FALSE;  // the view's own business
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    const bool followed = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                          webkit_navigation_action_is_user_gesture(action);
    const bool web = g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://");
    // Through the opener, so that its URL scopes decide as for the page's own calls.
    if (followed && web) {
      if (PlatformService* opener = service("opener"))
        opener->call("open_url", nlohmann::json{{"url", uri}}, make_reply([](bool, std::string) {}));
    }
    return TRUE;
  }

  // Under automation, LUMEQ_CONTEXT_MENU_LOG names a file that gets one line
  // per menu asked for, with what it still offers: the tests' view of a menu
  // that a virtual display may never draw.
  void log_menu(WebKitContextMenu* menu) {
    const char* path = automation ? g_getenv("LUMEQ_CONTEXT_MENU_LOG") : nullptr;
    if (!path || !*path) return;
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\n", context_menu_text(menu).c_str());
      std::fclose(f);
    }
  }

  void handle_event_call(const std::string& op, const nlohmann::json& args, const ReplyPtr& reply);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* raw_reply);
  void serve(WebKitURISchemeRequest* request);
  void create_window();
};

namespace {

class MainLoopAppHandle final : public AppHandle {
 public:
  explicit MainLoopAppHandle(Application* app) : app_(app) {}
  void show_and_focus(const std::string& label) override {
    on_main_loop([app = app_, label] {
      if (label == app->ctx.window.label) app->show_and_focus();
    });
  }
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    on_main_loop([app = app_, event, payload] { app->deliver(event, payload); });
  }

 private:
  Application* app_;  // lives until the process ends
};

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

ReplyPtr reply_for(JSCValue* value, WebKitScriptMessageReply* raw) {
  webkit_script_message_reply_ref(raw);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  return make_reply([raw, js](bool ok, std::string payload) {
    Answer a{raw, js, ok, std::move(payload)};
    // Answered on the main loop itself (own commands, refusals): at once.
    if (g_main_context_is_owner(g_main_context_default())) return hand_over(a);
    AnswerQueue::instance().push(std::move(a));
  });
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<Application*>(self)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* app = static_cast<Application*>(self);
  AppInfoPtr info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), app->ctx.identity.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(app->ctx.identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info.get(), static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

}  // namespace

void Application::handle_event_call(const std::string& op, const nlohmann::json& args, const ReplyPtr& reply) {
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
    if (op == "listen")
      listeners[*event].insert(id->get<std::int64_t>());
    else if (auto it = listeners.find(*event); it != listeners.end())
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
    if (*target == ctx.window.label) deliver(*event, payload);
    return reply->resolve(nullptr);
  }
  reply->reject(permission_denied_text("event", op));
}

void Application::handle_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  ReplyPtr reply = reply_for(value, raw_reply);
  // The bridge script posts JSON text; an object posted by other page code is read as JSON too.
  const bool text = jsc_value_is_string(value);
  if (!text && !jsc_value_is_object(value)) return reply->reject("a bridge message must be an object");
  GText raw_json{text ? jsc_value_to_string(value) : jsc_value_to_json(value, 0)};
  if (!raw_json) return reply->reject("a bridge message must be JSON data");
  auto parsed = parse_bridge_message(raw_json.get(), std::strlen(raw_json.get()));
  if (!parsed) return reply->reject(parsed.error());
  BridgeMessage& msg = *parsed;
  if (!msg.key || !constant_time_equal(*msg.key, this->key))
    return reply->reject("the bridge call was refused: wrong bridge key");
  if (!local_content()) return reply->reject("the bridge is only open to the application's own pages");
  if (!msg.cmd) return reply->reject("a bridge message must name its command");
  const std::string& cmd = *msg.cmd;
  const bool binary = msg.binary;
  nlohmann::json args = std::move(msg.args);

  if (auto route = routes.find(cmd); route != routes.end()) {
    const Route& r = route->second;
    if (!args.is_object()) return reply->reject("invalid args for command `" + r.operation + "`: expected an object");
    if (!r.service) return handle_event_call(r.operation, args, reply);
    return r.service->call_owned(r.operation, std::move(args), reply);
  }
  if (auto colon = cmd.find(':'); colon != std::string::npos) {
    std::string svc = cmd.substr(0, colon);
    if (svc == "event" || service(svc)) return reply->reject(permission_denied_text(svc, cmd.substr(colon + 1)));
  }
  CommandCall call{cmd, std::move(args), binary, reply};
  if (!commands(call)) reply->reject("Command " + cmd + " not found");
}

void Application::serve(WebKitURISchemeRequest* request) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  std::string path = raw && *raw ? raw : "/";
  if (path == "/") path = "/" + ctx.window.url;
  const Asset* asset = ctx.find_asset(path);
  if (!asset) {
    GErrorPtr err(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset: %s", path.c_str()));
    return webkit_uri_scheme_request_finish_error(request, err.get());
  }
  Handle<std::uint8_t, g_free> bytes(static_cast<std::uint8_t*>(g_malloc(asset->size ? asset->size : 1)));
  std::size_t size = asset->size;
  if (BrotliDecoderDecompress(asset->compressed_size, asset->brotli, &size, bytes.get()) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    GErrorPtr err(g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "damaged asset: %s", path.c_str()));
    return webkit_uri_scheme_request_finish_error(request, err.get());
  }
  Handle<GBytes, g_bytes_unref> data(g_bytes_new_take(bytes.release(), size));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(data.get()));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  if (mime == "text/html")
    soup_message_headers_append(headers, "Content-Security-Policy", ctx.csp_header(path).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void Application::create_window() {
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), ctx.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), ctx.window.width, ctx.window.height);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

  GObjectPtr<WebKitUserContentManager> owned_ucm(webkit_user_content_manager_new());
  WebKitUserContentManager* ucm = owned_ucm.get();
  const char* allow[] = {"lumeq://*/*", nullptr};
  auto add_script = [&](const std::string& source) {
    if (source.empty()) return;
    UserScriptPtr s(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(ucm, s.get());
  };
  add_script(replace_all(std::string(scripts::bridge_js), "@BRIDGE_KEY@", key));
  for (auto& [name, s] : services) add_script(s->page_script());
  g_signal_connect(ucm, "script-message-with-reply-received::lumeq",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r, gpointer self) {
                     static_cast<Application*>(self)->handle_message(v, r);
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "lumeq", nullptr);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", ucm,
                                      "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  owned_ucm.reset();  // the view holds it now
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // A new page starts without listeners; nothing is queued across navigations.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                     if (e == WEBKIT_LOAD_STARTED) static_cast<Application*>(self)->listeners.clear();
                   }),
                   this);
  g_signal_connect(
      view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        return static_cast<Application*>(self)->decide_navigation(WEBKIT_NAVIGATION_POLICY_DECISION(d));
      }),
      this);
  g_signal_connect(
      view, "context-menu",
      G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer self) {
        const gboolean nothing_left = strip_context_menu(menu);
        static_cast<Application*>(self)->log_menu(menu);
        return nothing_left;
      }),
      this);
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     auto* app = static_cast<Application*>(self);
                     if (app->window) gtk_widget_destroy(app->window);
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  std::string url = std::string(kOrigin) + ctx.window.url;
  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show_all(window);
}

void ApplicationDeleter::operator()(Application* app) const { delete app; }

// The web process gives memory back (drops caches, trims the C heaps of its
// painting threads, returns free pages, collects) once it holds more than its
// usual working size, checked every 10 s, so that what a big session took
// returns after the session is closed; it is never killed for its size. The
// limit and the strict level stay the engine's (the RAM, at most 3 GiB, and
// half of it); the conservative level moves down from a third of the limit to
// a twentieth, about 150 MiB of private memory on most machines, a little above
// a fresh start with the tutorial.
static WebKitMemoryPressureSettings* memory_pressure_settings() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.05);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 0);
  webkit_memory_pressure_settings_set_poll_interval(settings, 10);
  return settings;
}

Result<AppPtr> build_app(ShellBuilder builder, AppContext context) {
  choose_painting();
  if (!gtk_init_check(nullptr, nullptr)) return fail(std::string("failed to initialise GTK: cannot open the display"));
  AppPtr app(new Application());
  app->ctx = std::move(context);
  app->key = builder.key_;
  app->setup = std::move(builder.setup_);
  app->commands = std::move(builder.commands_);
  const char* automation = g_getenv("LUMEQ_AUTOMATION");
  app->automation = automation && *automation && std::string(automation) != "0";

  Application* raw = app.get();
  MainWindowFn main_window = [raw]() -> GtkWindow* { return raw->window ? GTK_WINDOW(raw->window) : nullptr; };
  for (auto& [name, factory] : builder.services_) {
    auto service = factory(app->ctx, main_window);
    if (!service) return fail("the service \"" + name + "\" could not be created");
    app->services.emplace_back(name, std::move(service));
  }
  app->build_routes();

  std::string id = app->ctx.identity.identifier;
  GText data_dir{g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr)};
  GText cache_dir{g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr)};
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
  Handle<WebKitMemoryPressureSettings, webkit_memory_pressure_settings_free> pressure(memory_pressure_settings());
  app->web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                                     "memory-pressure-settings", pressure.get(), nullptr));
  webkit_web_context_set_sandbox_enabled(app->web_context, TRUE);
  webkit_web_context_register_uri_scheme(
      app->web_context, kScheme,
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Application*>(self)->serve(r); }, raw, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  if (app->automation) {
    webkit_web_context_set_automation_allowed(app->web_context, TRUE);
    g_signal_connect(app->web_context, "automation-started", G_CALLBACK(on_automation_started), raw);
  }
  return app;
}

void run_event_loop(AppPtr app) {
  Application* raw = app.release();  // lives until the process ends
  // Once the loop runs: the window first, then the setup hook, once.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) -> gboolean {
        auto* app = static_cast<Application*>(self);
        app->create_window();
        app->setup(std::make_shared<MainLoopAppHandle>(app));
        return G_SOURCE_REMOVE;
      },
      raw, nullptr);
  gtk_main();
  std::exit(0);
}

}  // namespace lumeq::shell
