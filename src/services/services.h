// The page's platform services: one factory each, registered by run_app in
// the order sql, opener, dialog, fs, updater, http.
#pragma once

#include <memory>

#include "services/path_grants.h"
#include "core/service.h"

namespace lumeq::services {

// The SQL service over the program's configuration folder.
core::ServiceFactory sql_factory();
// The URL opener, limited to the opener's URL scopes.
core::ServiceFactory opener_factory();
// The native dialogs; every path they return is granted in `grants`.
core::ServiceFactory dialog_factory(std::shared_ptr<PathGrants> grants);
// The text-file service, limited to the paths in `grants`.
core::ServiceFactory fs_factory(std::shared_ptr<const PathGrants> grants);
core::ServiceFactory updater_factory();
// The HTTP client, limited to the http URL scopes.
core::ServiceFactory http_factory();

}  // namespace lumeq::services
