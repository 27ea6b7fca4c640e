#include "services/updater.h"

namespace lumeq::services {

void UpdaterService::call(const std::string& operation, const nlohmann::json&, shell::ReplyPtr reply) {
  reply->reject("the updater is not available in this build (updater:" + operation + ")");
}

}  // namespace lumeq::services
