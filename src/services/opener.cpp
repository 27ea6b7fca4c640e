/*
 * Carries out the opener's two operations with GIO. open_url checks the scheme, normalises the
 * URL, asks the UrlPolicy, then hands the normalised form to the default handler and replies from
 * on_launched. reveal_item_in_dir checks that the path exists, gets the session bus and asks the
 * FileManager1 service to show the item. If the bus or that call fails, the containing folder is
 * opened instead. The reply travels through each callback as user data, and every path ends in one
 * resolve or reject.
 */
#include "services/opener.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include "common/ascii.h"
#include "common/handles.h"
#include "services/args.h"
#include "services/gtk_util.h"
#include "services/http.h"
#include "services/page_scripts.h"

namespace lumeq::services {

bool opener_scheme_allowed(std::string_view url) {
  // Only the part before the first colon is compared, in lower case: "HTTPS:" passes, and text
  // without a colon is refused.
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(url.substr(0, colon));
  for (const char* allowed : {"http", "https", "mailto", "tel"})
    if (scheme == allowed) return true;
  return false;
}

std::optional<std::string> normalized_opener_url(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string scheme = ascii_lower(std::string_view(url).substr(0, colon));
  // A URL that normalized_http_url cannot parse yields nullopt. Other schemes keep their rest as
  // given, so "TEL:123" becomes "tel:123".
  if (scheme == "http" || scheme == "https") {
    auto parsed = normalized_http_url(url);
    return parsed ? std::optional<std::string>(std::move(*parsed)) : std::nullopt;
  }
  return scheme + url.substr(colon);
}

std::string OpenerService::page_script() const { return opener_page_script; }

namespace {

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  // take_reply reclaims the reply that hold_reply packed into the user data in launch.
  core::ReplyPtr reply = take_reply(data);
  GErrorPtr error;
  if (g_app_info_launch_default_for_uri_finish(result, GErrorOut(error)))
    reply->resolve(nullptr);
  else
    reply->reject(std::string("cannot open: ") + (error ? error->message : "unknown error"));
}

void launch(const std::string& uri, core::ReplyPtr reply) {
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, on_launched, hold_reply(std::move(reply)));
}

struct RevealJob {
  core::ReplyPtr reply;
  std::string item_uri;
  std::string folder_uri;
};

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  // The job was released to the D-Bus call in on_bus; owning it again here frees it on every path.
  std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
  GErrorPtr error;
  Handle<GVariant, g_variant_unref> answer(
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, GErrorOut(error)));
  // Any answer from ShowItems counts as success; its content is not read.
  if (answer) return job->reply->resolve(nullptr);
  launch(job->folder_uri, std::move(job->reply));  // no file manager service: open the folder
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
  GErrorPtr error;
  GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, GErrorOut(error)));
  if (!bus) {
    launch(job->folder_uri, std::move(job->reply));
    return;
  }
  // ShowItems takes a null-terminated URI array, for the ^as format, and an empty startup id.
  const char* uris[] = {job->item_uri.c_str(), nullptr};
  // The 5000 ms timeout bounds the wait; a timeout also makes on_shown open the folder instead.
  g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_shown, job.release());
}

}  // namespace

void OpenerService::call(const std::string& operation, const nlohmann::json& args, core::ReplyPtr reply) {
  if (operation == "open_url") {
    auto url = text_arg(args, "opener:open_url", "url");
    if (!url) return reply->reject(url.error());
    // A non-null "with" is refused outright rather than ignored.
    if (args.contains("with") && !args["with"].is_null())
      return reply->reject("opening with a chosen program is not supported");
    // The policy judges the normalised URL, the same string launch receives. An unsupported scheme
    // skips normalising and is refused.
    auto normalized = opener_scheme_allowed(*url) ? normalized_opener_url(*url) : std::nullopt;
    if (!normalized || !policy_.allows || !policy_.allows(*normalized))
      return reply->reject(policy_.denied_text ? policy_.denied_text(*url) : "not allowed: " + *url);
    return launch(*normalized, std::move(reply));
  }
  if (operation == "reveal_item_in_dir") {
    auto path = text_arg(args, "opener:reveal_item_in_dir", "path");
    if (!path) return reply->reject(path.error());
    struct stat st {};
    if (path->empty() || path->front() != '/')
      return reply->reject("cannot reveal " + *path + ": not an absolute path");
    // lstat does not follow a final link, so a link whose target is gone still counts as existing.
    // errno's text goes into the refusal.
    if (lstat(path->c_str(), &st) != 0) return reply->reject("cannot reveal " + *path + ": " + g_strerror(errno));
    // The job owns the reply from here on, and on_bus and on_shown each take ownership in turn.
    auto* job = new RevealJob{std::move(reply), {}, {}};
    GText item{g_filename_to_uri(path->c_str(), nullptr, nullptr)};
    GText dir{g_path_get_dirname(path->c_str())};
    GText folder{g_filename_to_uri(dir.get(), nullptr, nullptr)};
    // A failed URI conversion leaves an empty string.
    job->item_uri = item ? item.get() : "";
    job->folder_uri = folder ? folder.get() : "";
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, job);
    return;
  }
  reply->reject("the URL opener has no operation \"" + operation + "\"");
}

}  // namespace lumeq::services
