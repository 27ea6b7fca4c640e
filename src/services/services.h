// The page's platform services: one factory each, registered by run_app in
// the order sql, opener, dialog, fs, updater, http.
#pragma once

#include <memory>

#include "services/path_grants.h"
#include "shell/shell.h"

namespace lumeq::services {

// The SQL service over the program's configuration folder.
shell::ServiceFactory sql_factory();
// The URL opener, limited to the opener's URL scopes.
shell::ServiceFactory opener_factory();
// The native dialogs; every path they return is granted in `grants`.
shell::ServiceFactory dialog_factory(std::shared_ptr<PathGrants> grants);
// The text-file service, limited to the paths in `grants`.
shell::ServiceFactory fs_factory(std::shared_ptr<const PathGrants> grants);
shell::ServiceFactory updater_factory();
// The HTTP client, limited to the http URL scopes.
shell::ServiceFactory http_factory();

}  // namespace lumeq::services
