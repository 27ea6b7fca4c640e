// The updater's place among the services; this build has no updater yet.
#pragma once

#include "shell/service.h"

namespace lumeq::services {

class UpdaterService final : public shell::PlatformService {
 public:
  std::string name() const override { return "updater"; }
  void call(const std::string& operation, const nlohmann::json& args, shell::ReplyPtr reply) override;
};

}  // namespace lumeq::services
