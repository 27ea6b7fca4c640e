// The URL opener: mailto:, tel:, http: and https: URLs go to the system's
// default handler; an item is revealed in the desktop's file manager.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/service.h"

namespace lumeq::services {

struct UrlPolicy {
  std::function<bool(std::string_view url)> allows;              // the granted URL scopes
  std::function<std::string(std::string_view url)> denied_text;  // the refusal
};

// Whether the opener hands this URL to the system at all (before the grants are asked).
bool opener_scheme_allowed(std::string_view url);
// The URL as the scopes see it and the system gets it: http(s) parsed and
// normalised, other schemes in lower case; nullopt for what does not parse.
std::optional<std::string> normalized_opener_url(const std::string& url);

class OpenerService final : public core::PlatformService {
 public:
  explicit OpenerService(UrlPolicy policy) : policy_(std::move(policy)) {}
  std::string name() const override { return "opener"; }
  std::string page_script() const override;
  // open_url {url} → null; reveal_item_in_dir {path} → null.
  void call(const std::string& operation, const nlohmann::json& args, core::ReplyPtr reply) override;

 private:
  UrlPolicy policy_;
};

}  // namespace lumeq::services
