#include "shell/shell.h"

#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "bridge/bridge.h"
#include "common/handles.h"
#include "shell/context_menu.h"
#include "core/painting.h"

namespace lumeq::shell {

namespace {

using UserScriptPtr = Handle<WebKitUserScript, webkit_user_script_unref>;
using AppInfoPtr = Handle<WebKitApplicationInfo, webkit_application_info_unref>;

constexpr const char* kScheme = "lumeq";
constexpr const char* kOrigin = "lumeq://localhost/";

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

ShellBuilder::ShellBuilder() : key_(bridge::new_bridge_key()) {}

Result<void> ShellBuilder::register_plugin(const std::string& name, core::ServiceFactory factory) {
  if (is_reserved_service_name(name)) return fail("the service name \"" + name + "\" is reserved by the shell");
  for (auto& [n, f] : services_)
    if (n == name) return fail("the service \"" + name + "\" is registered twice");
  services_.emplace_back(name, std::move(factory));
  return {};
}

class Application {
 public:
  core::AppContext ctx;
  std::string key;
  std::vector<std::pair<std::string, std::unique_ptr<core::PlatformService>>> services;
  SetupHook setup;
  core::CommandHandler commands;
  ExitHook exit;
  bool automation = false;
  bool started = false;  // the window was made: a later activation only raises it
  std::unique_ptr<bridge::Bridge> bridge;

  GtkApplication* gtk = nullptr;  // owns the application's name on the session bus
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;

  core::PlatformService* service(const std::string& name) {
    for (auto& [n, s] : services)
      if (n == name) return s.get();
    return nullptr;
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
      if (core::PlatformService* opener = service("opener"))
        opener->call("open_url", nlohmann::json{{"url", uri}}, core::make_reply([](bool, std::string) {}));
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

  void serve(WebKitURISchemeRequest* request);
  void create_window();
};

namespace {

class MainLoopAppHandle final : public core::AppHandle {
 public:
  explicit MainLoopAppHandle(Application* app) : app_(app) {}
  void show_and_focus(const std::string& label) override {
    on_main_loop([app = app_, label] {
      if (label == app->ctx.window.label) app->show_and_focus();
    });
  }
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    on_main_loop([app = app_, event, payload] { app->bridge->deliver(event, payload); });
  }

 private:
  Application* app_;  // lives until the process ends
};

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

/** Turns on the web view's feature of this identifier, where this WebKit has it. */
void enable_feature(WebKitSettings* settings, const std::string& identifier) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); i++) {
    WebKitFeature* feature = webkit_feature_list_get(all, i);
    if (identifier == webkit_feature_get_identifier(feature))
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
  }
  webkit_feature_list_unref(all);
}

}  // namespace

void Application::serve(WebKitURISchemeRequest* request) {
  const char* raw = webkit_uri_scheme_request_get_path(request);
  std::string path = raw && *raw ? raw : "/";
  if (path == "/") path = "/" + ctx.window.url;
  const core::Asset* asset = ctx.find_asset(path);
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
  // The application's loop ends once its last window is gone.
  gtk_application_add_window(gtk, GTK_WINDOW(window));
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* app = static_cast<Application*>(self);
                     app->window = nullptr;
                     app->view = nullptr;
                   }),
                   this);

  GObjectPtr<WebKitUserContentManager> owned_ucm(webkit_user_content_manager_new());
  WebKitUserContentManager* ucm = owned_ucm.get();
  const char* allow[] = {"lumeq://*/*", nullptr};
  auto add_script = [&](const std::string& source) {
    if (source.empty()) return;
    UserScriptPtr s(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(ucm, s.get());
  };
  add_script(bridge->page_script());
  for (auto& [name, s] : services) add_script(s->page_script());
  // Under automation a test may add a script of its own (the file LUMEQ_AUTOMATION_SCRIPT names), run
  // before the page's, to watch the page from its first frame; the driver may run any script anyway.
  if (const char* file = automation ? g_getenv("LUMEQ_AUTOMATION_SCRIPT") : nullptr) {
    gchar* text = nullptr;
    if (g_file_get_contents(file, &text, nullptr, nullptr)) add_script(GText{text}.get());
  }
  bridge->install(ucm);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", ucm,
                                      "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  owned_ucm.reset();  // the view holds it now
  bridge->attach(view);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // Without a GPU the compositor draws in software; by default it draws the whole window for any
  // change, so a 2 px progress bar cost several cores. Told what changed, it redraws only that.
  enable_feature(settings, "UseDamagingInformationForCompositing");
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                     if (e != WEBKIT_LOAD_STARTED) return;
                     auto* app = static_cast<Application*>(self);
                     app->bridge->page_started();
                     for (auto& [name, service] : app->services) service->page_started();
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

// The first start owns the application's name on the session bus; a later
// one finds it taken, asks the first to show its window and ends. Without a
// session bus (or when the bus refuses the name) the program runs on its own
// rather than not at all.
static GtkApplication* claim_instance(const std::string& id) {
  GtkApplication* gtk = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (!g_application_register(G_APPLICATION(gtk), nullptr, nullptr)) {
    g_object_unref(gtk);
    gtk = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
    g_application_register(G_APPLICATION(gtk), nullptr, nullptr);
  }
  if (g_application_get_is_remote(G_APPLICATION(gtk))) {
    g_application_activate(G_APPLICATION(gtk));
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gtk)))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    std::exit(0);
  }
  return gtk;
}

Result<AppPtr> build_app(ShellBuilder builder, core::AppContext context) {
  core::choose_painting();
  if (!gtk_init_check(nullptr, nullptr)) return fail(std::string("failed to initialise GTK: cannot open the display"));
  AppPtr app(new Application());
  app->ctx = std::move(context);
  app->gtk = claim_instance(app->ctx.identity.identifier);
  app->key = builder.key_;
  app->setup = std::move(builder.setup_);
  app->commands = std::move(builder.commands_);
  app->exit = std::move(builder.exit_);
  const char* automation = g_getenv("LUMEQ_AUTOMATION");
  app->automation = automation && *automation && std::string(automation) != "0";

  Application* raw = app.get();
  core::MainWindowFn main_window = [raw]() -> GtkWindow* { return raw->window ? GTK_WINDOW(raw->window) : nullptr; };
  for (auto& [name, factory] : builder.services_) {
    auto service = factory(app->ctx, main_window);
    if (!service) return fail("the service \"" + name + "\" could not be created");
    app->services.emplace_back(name, std::move(service));
  }
  app->bridge = std::make_unique<bridge::Bridge>(
      app->key, kOrigin, app->ctx, [raw](const std::string& name) { return raw->service(name); }, app->commands);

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
  // The first activation, as the loop starts: the window first, then the setup
  // hook, once. Every later one is a second start of the program.
  g_signal_connect(raw->gtk, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     auto* app = static_cast<Application*>(self);
                     if (app->started) return app->show_and_focus();
                     app->started = true;
                     app->create_window();
                     app->setup(std::make_shared<MainLoopAppHandle>(app));
                   }),
                   raw);
  const int status = g_application_run(G_APPLICATION(raw->gtk), 0, nullptr);
  // The window is gone. A start from now on is a new one with a window of its
  // own, not a request to a program whose loop no longer answers.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(raw->gtk))) {
    Handle<GVariant, g_variant_unref> released(
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "ReleaseName", g_variant_new("(s)", raw->ctx.identity.identifier.c_str()), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
  }
  // What the person asked for before closing it still ends.
  raw->exit();
  std::exit(status);
}

}  // namespace lumeq::shell
