#include "services/services.h"

#include <glib.h>

#include <string>

#include "services/dialog.h"
#include "services/fs.h"
#include "services/http.h"
#include "services/opener.h"
#include "services/sql.h"
#include "services/updater.h"

namespace lumeq::services {

namespace {

UrlPolicy scope_policy(const shell::AppContext* ctx, std::string service) {
  return {[ctx, service](std::string_view url) { return ctx->url_in_scope(service, url); },
          [service](std::string_view url) { return shell::scope_denied_text(service, url); }};
}

}  // namespace

std::vector<std::unique_ptr<shell::PlatformService>> make_platform_services(const ServiceDeps& deps) {
  const shell::AppContext* ctx = deps.ctx;
  auto grants = std::make_shared<PathGrants>();

  SqlOptions sql;
  sql.base_dir = std::string(g_get_user_config_dir()) + "/" + ctx->identity.identifier;

  FsOptions fs;
  fs.grants = grants;
  fs.denied_text = [](std::string_view path) { return shell::path_denied_text("fs", path); };

  HttpOptions http;
  http.policy = scope_policy(ctx, "http");

  std::vector<std::unique_ptr<shell::PlatformService>> services;
  services.push_back(std::make_unique<SqlService>(std::move(sql)));
  services.push_back(std::make_unique<OpenerService>(scope_policy(ctx, "opener")));
  services.push_back(std::make_unique<DialogService>(DialogOptions{grants, deps.main_window}));
  services.push_back(std::make_unique<FsService>(std::move(fs)));
  services.push_back(std::make_unique<UpdaterService>());
  services.push_back(std::make_unique<HttpService>(std::move(http)));
  return services;
}

}  // namespace lumeq::services
