// The SQL service: SQLite databases in the program's configuration folder,
// each connection served by a worker thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "services/worker.h"
#include "common/result.h"
#include "core/service.h"

namespace lumeq::services {

struct SqlOptions {
  std::string base_dir;                       // where "sqlite:NAME" files live
  std::size_t max_result_bytes = 256u << 20;  // a select answering more is refused
  int busy_timeout_ms = 5000;
  // A statement that keeps SQLite busy longer is interrupted; the connection goes on.
  std::chrono::milliseconds statement_time_limit{10000};
};

// SQLite's heap, for the whole process: past the soft limit it gives back its
// caches, past the hard one an allocation fails and so does the statement.
inline constexpr std::int64_t kSqliteSoftHeapLimit = std::int64_t{512} << 20;
inline constexpr std::int64_t kSqliteHeapLimit = std::int64_t{1} << 30;

// "sqlite:NAME" → BASE/NAME; names that are absolute or climb out with ".." are refused.
Result<std::string> sqlite_path_for(const std::string& base_dir, const std::string& url);

class SqlService final : public core::PlatformService {
 public:
  explicit SqlService(SqlOptions options);
  ~SqlService() override;

  std::string name() const override { return "sql"; }
  // load {db} → db; execute {db, query, values} → {rowsAffected, lastInsertId};
  // select {db, query, values} → [row objects]; close {db} → true.
  void call(const std::string& operation, const nlohmann::json& args, core::ReplyPtr reply) override;
  void call_owned(const std::string& operation, nlohmann::json args, core::ReplyPtr reply) override;
  // Rolls back a transaction the last page left open, after its queued statements.
  void page_started() override;

  struct Connection;

 private:
  void load(const nlohmann::json& args, core::ReplyPtr reply);
  void run_statement(bool select, const std::string& op, nlohmann::json args, core::ReplyPtr reply);
  void close(const nlohmann::json& args, core::ReplyPtr reply);
  void retire(std::shared_ptr<Connection> connection);

  SqlOptions options_;
  std::map<std::string, std::shared_ptr<Connection>> connections_;  // main thread only
  Worker reaper_{"lumeq-sql-close"};                                // joins closed connections off the main thread
};

}  // namespace lumeq::services
