// The text-file service: UTF-8 text read and written only at the paths that
// the dialogs returned during this run.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "services/path_grants.h"
#include "services/worker.h"
#include "common/result.h"
#include "core/service.h"

namespace lumeq::services {

struct FsOptions {
  std::shared_ptr<const PathGrants> grants;
  std::function<std::string(std::string_view path)> denied_text;  // the refusal of an ungranted path
  std::size_t max_file_bytes = 256u << 20;
};

// Plain file work, also used on its own by tests.
Result<std::string> read_text_file(const std::string& path, std::size_t max_bytes);
// Replaces the file whole: the new text is written beside it and renamed over it.
Result<void> write_text_file(const std::string& path, std::string_view contents);

class FsService final : public core::PlatformService {
 public:
  explicit FsService(FsOptions options);
  std::string name() const override { return "fs"; }
  // read_text_file {path} → text; write_text_file {path, contents} → null.
  void call(const std::string& operation, const nlohmann::json& args, core::ReplyPtr reply) override;

 private:
  FsOptions options_;
  Worker worker_{"lumeq-fs"};
};

}  // namespace lumeq::services
