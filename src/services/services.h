// The page's platform services, in the order the shell registers them.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <gtk/gtk.h>

#include "shell/app_context.h"
#include "shell/service.h"

namespace lumeq::services {

struct ServiceDeps {
  const shell::AppContext* ctx;
  std::function<GtkWindow*()> main_window;
};

// sql, opener, dialog, fs, updater, http.
std::vector<std::unique_ptr<shell::PlatformService>> make_platform_services(const ServiceDeps& deps);

}  // namespace lumeq::services
