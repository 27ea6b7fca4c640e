// Native dialogs: open and save with GtkFileChooserNative, message and confirmation.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "services/path_grants.h"
#include "core/service.h"

namespace lumeq::services {

struct DialogOptions {
  std::shared_ptr<PathGrants> grants;       // every chosen path is granted to the file service
  std::function<GtkWindow*()> main_window;  // the dialogs' parent; may give null
};

// The GTK pattern of a filter extension, matching any letter case: "json" → "*.[jJ][sS][oO][nN]".
std::string extension_pattern(const std::string& extension);

class DialogService final : public core::PlatformService {
 public:
  explicit DialogService(DialogOptions options) : options_(std::move(options)) {}
  std::string name() const override { return "dialog"; }
  std::string page_script() const override;
  // open {title?, filters?, defaultPath?} → path or null; save {title?, filters?, defaultPath?} → path or null;
  // message {message, title?, kind?} → null; confirm {message, title?} → boolean.
  void call(const std::string& operation, const nlohmann::json& args, core::ReplyPtr reply) override;

 private:
  void file_dialog(bool save, const nlohmann::json& args, core::ReplyPtr reply);
  void message_dialog(bool confirm, const nlohmann::json& args, core::ReplyPtr reply);

  DialogOptions options_;
};

}  // namespace lumeq::services
