// The file paths that the open and save dialogs handed to the page during this
// run: the only paths the file service will touch. Usable from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace lumeq::services {

class PathGrants {
 public:
  // Records a path a dialog returned. The folders on the way are resolved now,
  // so the page cannot later redirect the path through a link.
  void grant(const std::string& path);
  // The resolved file behind a granted path, given exactly as the dialog returned it.
  std::optional<std::string> resolve(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> granted_;
};

}  // namespace lumeq::services
