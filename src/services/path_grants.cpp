/*
 * Keeps a mutex-guarded map from each path a dialog returned to that path as resolved when it was
 * granted. resolve matches only exact keys, and a repeated grant replaces the earlier entry.
 */
#include "services/path_grants.h"

#include <glib.h>

#include <climits>
#include <cstdlib>

#include "common/handles.h"

namespace lumeq::services {

namespace {

std::optional<std::string> real_path(const std::string& path) {
  char* r = realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out = r;
  free(r);
  return out;
}

}  // namespace

void PathGrants::grant(const std::string& path) {
  if (path.empty() || path.front() != '/') return;
  // A file not yet created, as a save dialog returns, has only its folder resolved before the name
  // is appended. Example: "/a/new.txt" with /a linking to /b gives "/b/new.txt"; a folder of "/"
  // avoids a double slash.
  std::optional<std::string> resolved = real_path(path);  // an existing file: follow what the person chose
  if (!resolved) {
    GText dir{g_path_get_dirname(path.c_str())};
    GText base{g_path_get_basename(path.c_str())};
    auto folder = real_path(dir.get());
    if (folder) resolved = (*folder == "/" ? "" : *folder) + "/" + base.get();
  }
  if (!resolved) return;
  std::lock_guard lock(mutex_);
  granted_[path] = *resolved;
}

std::optional<std::string> PathGrants::resolve(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = granted_.find(path);
  if (found == granted_.end()) return std::nullopt;
  return found->second;
}

}  // namespace lumeq::services
