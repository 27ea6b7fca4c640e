// The yardstick of the benchmarks: a bare GTK window with a WebKit view that loads a
// trivial page from a custom scheme, drivable by WebKitWebDriver like the program.
//   --sandbox  enables the web-process sandbox, as the program does
//   --reply    registers a script message handler "reply" that answers each message
//              at once with a short text: the floor of any page-to-host round trip
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

static WebKitWebView* view;

static void serve(WebKitURISchemeRequest* request, gpointer) {
  static const char page[] = "<!doctype html><html><head><title>Bare</title></head><body><h1>Bare</h1></body></html>";
  GInputStream* s = g_memory_input_stream_new_from_data(page, sizeof page - 1, nullptr);
  webkit_uri_scheme_request_finish(request, s, sizeof page - 1, "text/html");
  g_object_unref(s);
}

static WebKitWebView* create_view(WebKitAutomationSession*, gpointer) { return view; }

static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Bare");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(create_view), nullptr);
}

static gboolean reply_at_once(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool sandbox = false, with_reply = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sandbox") == 0) sandbox = true;
    if (std::strcmp(argv[i], "--reply") == 0) with_reply = true;
  }
  WebKitWebContext* ctx = webkit_web_context_new();
  if (sandbox) webkit_web_context_set_sandbox_enabled(ctx, TRUE);
  webkit_web_context_register_uri_scheme(ctx, "bare", serve, nullptr, nullptr);
  webkit_web_context_set_automation_allowed(ctx, TRUE);
  g_signal_connect(ctx, "automation-started", G_CALLBACK(automation_started), nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (with_reply) {
    g_signal_connect(ucm, "script-message-with-reply-received::reply", G_CALLBACK(reply_at_once), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "reply", nullptr);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                      "is-controlled-by-automation", TRUE, nullptr));
  g_object_unref(ucm);
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
