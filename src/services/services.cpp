/*
 * Builds one factory per platform service. Each factory returns a lambda that constructs the
 * service from the application context and the main-window function. The opener and http services
 * get a UrlPolicy from scope_policy. The dialog and fs factories take their grants from the
 * caller.
 */
#include "services/services.h"

#include <glib.h>

#include <string>
#include <utility>

#include "services/dialog.h"
#include "services/fs.h"
#include "services/http.h"
#include "services/opener.h"
#include "services/sql.h"
#include "services/updater.h"

namespace lumeq::services {

namespace {

UrlPolicy scope_policy(const core::AppContext& ctx, std::string service) {
  // The context is held by address, so it must outlive the returned policy. The service name
  // selects which scopes are asked and also names the refusal.
  return {[ctx = &ctx, service](std::string_view url) { return ctx->url_in_scope(service, url); },
          [service](std::string_view url) { return core::scope_denied_text(service, url); }};
}

}  // namespace

core::ServiceFactory sql_factory() {
  return [](const core::AppContext& ctx, core::MainWindowFn) -> std::unique_ptr<core::PlatformService> {
    SqlOptions options;
    // Each program gets its own folder, named by its identifier, under the user's configuration
    // directory.
    options.base_dir = std::string(g_get_user_config_dir()) + "/" + ctx.identity.identifier;
    return std::make_unique<SqlService>(std::move(options));
  };
}

core::ServiceFactory opener_factory() {
  return [](const core::AppContext& ctx, core::MainWindowFn) -> std::unique_ptr<core::PlatformService> {
    return std::make_unique<OpenerService>(scope_policy(ctx, "opener"));
  };
}

core::ServiceFactory dialog_factory(std::shared_ptr<PathGrants> grants) {
  return [grants = std::move(grants)](const core::AppContext&,
                                      core::MainWindowFn window) -> std::unique_ptr<core::PlatformService> {
    return std::make_unique<DialogService>(DialogOptions{grants, std::move(window)});
  };
}

// fs receives only a const pointer to the grants, so it can look paths up but never add them;
// granting is left to the dialog side.
core::ServiceFactory fs_factory(std::shared_ptr<const PathGrants> grants) {
  return [grants = std::move(grants)](const core::AppContext&,
                                      core::MainWindowFn) -> std::unique_ptr<core::PlatformService> {
    FsOptions options;
    options.grants = grants;
    options.denied_text = [](std::string_view path) { return core::path_denied_text("fs", path); };
    return std::make_unique<FsService>(std::move(options));
  };
}

core::ServiceFactory updater_factory() {
  return [](const core::AppContext& ctx, core::MainWindowFn) -> std::unique_ptr<core::PlatformService> {
    return std::make_unique<UpdaterService>(updater_options(ctx));
  };
}

core::ServiceFactory http_factory() {
  return [](const core::AppContext& ctx, core::MainWindowFn) -> std::unique_ptr<core::PlatformService> {
    HttpOptions options;
    options.policy = scope_policy(ctx, "http");
    return std::make_unique<HttpService>(std::move(options));
  };
}

}  // namespace lumeq::services
