// The updater: asks the maker's update service for a newer version, downloads
// it, checks its minisign signature against the compiled public key, checks
// that the new file runs on this machine, replaces the program file and starts
// the new program, putting the old one back when that fails. Nothing of a
// download is written beside the program, let alone run, before its signature
// holds.
#pragma once

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "services/minisign.h"
#include "services/updater_install.h"
#include "services/updater_versions.h"
#include "services/worker.h"
#include "core/app_context.h"
#include "core/service.h"

namespace lumeq::services {

struct UpdaterOptions {
  std::vector<std::string> endpoints;  // tried in order
  std::string pubkey;                  // Base64 of a minisign public-key file
  std::string current_version;         // the compiled version
  // The maker service's origin, usable over plain HTTP as well when it is a
  // loopback address (a test build's local service); every other address must be
  // HTTPS. Read at each transfer rather than here: reading a URL takes the HTTP
  // library, which a start that makes no transfer yet need not load.
  std::string maker_origin;
  std::string program_path;               // empty: the running program
  std::vector<std::string> program_args;  // empty: the running program's command line
  std::size_t package_limit = std::size_t{512} << 20;
  std::size_t manifest_limit = std::size_t{64} << 10;
  long connect_timeout_ms = 30000;
  long check_timeout_ms = 60000;
  // A download that brings less than this many bytes a second over the window
  // is of no use: it fails rather than holding the dialog for hours.
  long download_min_bytes_per_s = 1024;
  long download_slow_window_s = 30;
  // How long the new program's check may take.
  long self_check_timeout_ms = 5000;
  // Starts the installed program; by default the process re-executes itself.
  RestartFn restart;
};

// The options of the program's updater: the compiled endpoint, key, version and maker origin.
UpdaterOptions updater_options(const core::AppContext& ctx);

class UpdaterService final : public core::PlatformService {
 public:
  explicit UpdaterService(UpdaterOptions options);
  ~UpdaterService() override;
  std::string name() const override { return "updater"; }
  // check {headers?, timeout?} → null | {rid, version, currentVersion, body}; null
  //   without asking when the compiled key cannot be read (nothing could install);
  // download {rid} and download_and_install {rid} → {events: [{event, data}…], done},
  //   called again until done; the first call starts the download; a failure
  //   rejects, and the next call starts again;
  // install {rid} (after a finished download) → null once the new program runs.
  void call(const std::string& operation, const nlohmann::json& args, core::ReplyPtr reply) override;

  struct Offer;
  struct Attempt;

 private:
  void check(const nlohmann::json& args, core::ReplyPtr reply);
  void download(const std::string& operation, const nlohmann::json& args, core::ReplyPtr reply);
  void install(const nlohmann::json& args, core::ReplyPtr reply);
  std::shared_ptr<Offer> find(const std::string& op, const nlohmann::json& args, core::ReplyPtr& reply);
  std::string plain_http_origin() const;

  UpdaterOptions options_;
  timespec started_{};  // this program's start, on the clock of file times
  Result<MinisignKey> key_;
  std::atomic<bool> key_reported_{false};
  std::shared_ptr<std::atomic<bool>> stopping_;
  std::mutex mutex_;
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Offer>> offers_;
  // Last members: destroyed first, so their jobs end before the state above.
  // One thread each, started with the first job: checks apart from downloads
  // and installations, which run one after another.
  WorkerPool checks_{"lumeq-update-check", 1};
  WorkerPool downloads_{"lumeq-update-get", 1};
};

}  // namespace lumeq::services
