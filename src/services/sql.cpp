#include "common/handles.h"
#include "services/sql.h"

#include <glib.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/json_text.h"
#include "services/args.h"

namespace lumeq::services {

using nlohmann::json;

namespace {

using StmtPtr = Handle<sqlite3_stmt, sqlite3_finalize>;

std::string errmsg(sqlite3* db) { return sqlite3_errmsg(db); }

// Parameter N of "$N", ":N", "@N"; nullopt for other names.
std::optional<std::size_t> numbered_name(const char* name) {
  std::string_view digits(name + 1);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n == 0) return std::nullopt;
  return n;
}

Result<void> bind_value(sqlite3_stmt* stmt, int index, std::size_t number, const json& v) {
  int rc = SQLITE_OK;
  if (v.is_null()) {
    rc = sqlite3_bind_null(stmt, index);
  } else if (v.is_boolean()) {
    rc = sqlite3_bind_int(stmt, index, v.get<bool>() ? 1 : 0);
  } else if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail("parameter $" + std::to_string(number) + " is an integer too large for SQLite");
    rc = sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(u));
  } else if (v.is_number_integer()) {
    rc = sqlite3_bind_int64(stmt, index, v.get<std::int64_t>());
  } else if (v.is_number_float()) {
    rc = sqlite3_bind_double(stmt, index, v.get<double>());
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // The values outlive the statement's run: the bindings are cleared before they go.
    rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
  } else {
    return fail("parameter $" + std::to_string(number) + " has an unsupported type (" + json_type_name(v) +
                "); use null, a boolean, a number or a text");
  }
  if (rc != SQLITE_OK) return fail(std::string(sqlite3_errstr(rc)));
  return {};
}

// For each parameter index, the number N of its value ("$N" binds values[N-1]).
Result<std::vector<std::size_t>> parameter_numbers(sqlite3_stmt* stmt) {
  const int count = sqlite3_bind_parameter_count(stmt);
  std::vector<std::size_t> numbers;
  numbers.reserve(static_cast<std::size_t>(count));
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    std::size_t number = static_cast<std::size_t>(i);  // "?" and "?NNN" sit at their own index
    if (name && name[0] != '?') {
      auto n = numbered_name(name);
      if (!n) return fail(std::string("named parameter ") + name + " is not supported; use $1, $2, …");
      number = *n;
    }
    numbers.push_back(number);
  }
  return numbers;
}

// Binds values[N-1] to every parameter numbered N, wherever it stands in the text.
Result<void> bind_all(sqlite3_stmt* stmt, const std::vector<std::size_t>& numbers, const json& values) {
  for (std::size_t k = 0; k < numbers.size(); ++k) {
    const int i = static_cast<int>(k + 1);
    const std::size_t number = numbers[k];
    if (number > values.size())
      return fail("the statement uses parameter $" + std::to_string(number) + " but " + std::to_string(values.size()) +
                  (values.size() == 1 ? " value was" : " values were") + " given");
    auto bound = bind_value(stmt, i, number, values[number - 1]);
    if (!bound) return bound;
  }
  return {};
}

Result<StmtPtr> prepare_one(sqlite3* db, const std::string& query) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db, query.data(), static_cast<int>(query.size()), SQLITE_PREPARE_PERSISTENT, &raw, &tail) !=
      SQLITE_OK)
    return fail(errmsg(db));
  StmtPtr stmt(raw);
  if (!stmt) return fail(std::string("the query holds no statement"));
  // Whitespace and comments may follow; a second statement may not.
  const char* end = query.data() + query.size();
  if (tail && tail < end) {
    sqlite3_stmt* next = nullptr;
    int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &next, nullptr);
    StmtPtr guard(next);
    if (rc != SQLITE_OK || next) return fail(std::string("only one statement can run per call"));
  }
  return stmt;
}

// The size the column's value takes in the answer at most, known before it is
// converted; a text's at least (its escapes are counted as it is written).
std::size_t answer_size(sqlite3_stmt* stmt, int c, int type) {
  switch (type) {
    case SQLITE_INTEGER: return 20;
    case SQLITE_FLOAT: return 24;
    case SQLITE_TEXT: return static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)) + 2;
    case SQLITE_BLOB: return static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)) * 4 + 2;
    default: return 4;
  }
}

// The column's value as SQLite holds it, appended as JSON text; false once
// `out` holds more than `max_size` bytes (a text's escapes outgrow its size).
bool append_column(std::string& out, sqlite3_stmt* stmt, int c, int type, std::size_t max_size) {
  switch (type) {
    case SQLITE_INTEGER: append_json_number(out, static_cast<std::int64_t>(sqlite3_column_int64(stmt, c))); return true;
    case SQLITE_FLOAT: append_json_number(out, sqlite3_column_double(stmt, c)); return true;
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
      return append_json_string(out, std::string_view(p, n), max_size);
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, c));
      auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
      out += '[';
      for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        append_json_number(out, static_cast<std::int64_t>(p[i]));
      }
      out += ']';
      return true;
    }
    default: out += "null"; return true;
  }
}

constexpr std::size_t kPreparedLimit = 32;

bool same_name(std::string_view name, std::string_view known) {
  return name.size() == known.size() && g_ascii_strncasecmp(name.data(), known.data(), known.size()) == 0;
}

// Pragmas that move the data elsewhere or change how it is written: the
// connection sets its own at opening, the page may only read them.
bool pragma_changes_storage(std::string_view name, bool sets_value) {
  static constexpr std::string_view always[] = {"temp_store_directory", "data_store_directory", "writable_schema"};
  static constexpr std::string_view when_set[] = {"journal_mode",       "synchronous",
                                                  "locking_mode",       "foreign_keys",
                                                  "temp_store",         "mmap_size",
                                                  "page_size",          "auto_vacuum",
                                                  "max_page_count",     "journal_size_limit",
                                                  "wal_autocheckpoint", "secure_delete",
                                                  "schema_version",     "ignore_check_constraints",
                                                  "trusted_schema",     "cell_size_check",
                                                  "legacy_file_format"};
  for (auto p : always)
    if (same_name(name, p)) return true;
  if (sets_value)
    for (auto p : when_set)
      if (same_name(name, p)) return true;
  return false;
}

// The only pragmas the page may give a value: their argument names what to
// read, not a new setting. The front end's own work sets no pragma, and the
// connection's settings are made before the authorizer is in place, so every
// other value would change a setting of the connection or of the whole process.
constexpr std::string_view kPragmasTakingAValue[] = {
    "table_info", "table_xinfo",      "table_list",        "index_info",      "index_xinfo",
    "index_list", "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check"};

bool pragma_may_take_value(std::string_view name) {
  for (auto p : kPragmasTakingAValue)
    if (same_name(name, p)) return true;
  return false;
}

constexpr const char* kOwnDatabaseOnly = "the page may use only its own database";

// Refuses what would let a statement reach beyond the connection's own file,
// change how it is kept or how later statements run, or read the program's
// memory; the reason is noted for the error text.
int authorize(void* user, int action, const char* a, const char* b, const char*, const char*) {
  auto* denied = static_cast<std::string*>(user);
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      *denied = std::string("attaching or detaching databases (also VACUUM) is not allowed: ") + kOwnDatabaseOnly;
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      if (a && pragma_changes_storage(a, b != nullptr)) {
        *denied = std::string("PRAGMA ") + a + (b ? " with a value" : "") + " is not allowed: " + kOwnDatabaseOnly;
        return SQLITE_DENY;
      }
      if (a && b && !pragma_may_take_value(a)) {
        *denied = std::string("PRAGMA ") + a +
                  " with a value is not allowed: the page may read the database's settings but not change them";
        return SQLITE_DENY;
      }
      return SQLITE_OK;
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_TEMP_VIEW:
      *denied = "creating or dropping triggers and views is not allowed: the page may define tables and indexes only";
      return SQLITE_DENY;
    case SQLITE_FUNCTION:
      if (b && g_ascii_strcasecmp(b, "load_extension") == 0) {
        *denied = std::string("loading extensions is not allowed: ") + kOwnDatabaseOnly;
        return SQLITE_DENY;
      }
      if (b && g_ascii_strcasecmp(b, "fts3_tokenizer") == 0) {
        *denied = "the function fts3_tokenizer is not allowed: it reveals the program's memory";
        return SQLITE_DENY;
      }
      return SQLITE_OK;
    default: return SQLITE_OK;
  }
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::string not_loaded(const std::string& url) { return "database " + url + " is not loaded"; }

}  // namespace

Result<std::string> sqlite_path_for(const std::string& base_dir, const std::string& url) {
  static constexpr std::string_view prefix = "sqlite:";
  if (url.rfind(prefix, 0) != 0) return fail("unsupported database URL \"" + url + "\"; expected sqlite:NAME");
  std::string name = url.substr(prefix.size());
  if (name.empty() || name.find('\0') != std::string::npos)
    return fail("the database URL \"" + url + "\" names no file");
  if (name.front() == '/' || name.front() == '~')
    return fail("the database \"" + url + "\" must be a name inside the program's folder");
  std::string_view rest(name);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    if (part == "..") return fail("the database \"" + url + "\" must be a name inside the program's folder");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (name.back() == '/') return fail("the database URL \"" + url + "\" names a folder");
  return base_dir + "/" + name;
}

// One open database. Only its worker thread touches db.
struct SqlService::Connection {
  std::string url;
  std::string path;
  sqlite3* db = nullptr;
  enum State { opening, open, failed };
  std::atomic<State> state{opening};
  // Prepared statements by their text, so that repeated batches skip parsing.
  struct Prepared {
    StmtPtr stmt;
    std::vector<std::size_t> numbers;
  };
  std::map<std::string, Prepared> prepared;
  std::string denied;  // why the authorizer last refused, for the error text
  // The running statement's time: the progress handler interrupts it at the
  // deadline, which moves on by the time spent building the answer between rows.
  std::chrono::milliseconds time_limit{};
  std::chrono::steady_clock::time_point deadline;
  std::optional<std::chrono::steady_clock::time_point> paused_at;
  bool ran_out = false;
  std::unique_ptr<Worker> worker;

  void start_clock() {
    deadline = std::chrono::steady_clock::now() + time_limit;
    paused_at.reset();
    ran_out = false;
  }
  int step(sqlite3_stmt* s) {
    if (paused_at) deadline += std::chrono::steady_clock::now() - *paused_at;
    int rc = sqlite3_step(s);
    paused_at = std::chrono::steady_clock::now();
    return rc;
  }

  // SQLite's error text, or the refusal's reason when the authorizer refused
  // or the clock ran out during this statement.
  // `in_transaction`: whether a transaction was open when the statement began;
  // SQLite ends it when a statement is stopped or runs out of memory, and the
  // page must know that its earlier statements are gone.
  std::string error(bool in_transaction = false) {
    std::string text = ran_out ? "the statement ran longer than " + duration_text(time_limit) + " and was stopped"
                       : denied.empty() ? errmsg(db)
                                        : denied;
    denied.clear();
    if (in_transaction && sqlite3_get_autocommit(db)) text += "; the open transaction was rolled back";
    return text;
  }

  Connection(std::string u, std::string p)
      : url(std::move(u)), path(std::move(p)), worker(std::make_unique<Worker>("lumeq-sql")) {}
  ~Connection() {
    worker.reset();  // finish queued statements first
    prepared.clear();
    if (db) sqlite3_close_v2(db);
  }
};

namespace {

int stop_when_late(void* user) {
  auto* c = static_cast<SqlService::Connection*>(user);
  if (std::chrono::steady_clock::now() < c->deadline) return 0;
  c->ran_out = true;
  return 1;
}

// Every failure to open names the file and the reason, which the page shows as
// it stands. The file itself is left as it is: nothing here replaces or rewrites it.
Result<void> open_connection(SqlService::Connection& c, const SqlOptions& options) {
  const std::string cannot_open = "cannot open the database " + c.path + ": ";
  gchar* folder = g_path_get_dirname(c.path.c_str());
  int made = g_mkdir_with_parents(folder, 0700);
  int err = errno;
  std::string folder_text = folder;
  g_free(folder);
  if (made != 0) return fail(cannot_open + "cannot create the folder " + folder_text + ": " + g_strerror(err));

  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(c.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(cannot_open + text);
  }
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  // A file that SQLite could open for reading only is still read: its journal
  // mode cannot change, and every write then fails with SQLite's own reason.
  const bool read_only = sqlite3_db_readonly(db, "main") == 1;
  // WAL with full syncs: a committed transaction survives a crash or power loss,
  // and readers do not block the writer.
  for (const char* pragma : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"}) {
    if (read_only && std::string_view(pragma) == "PRAGMA journal_mode = WAL") continue;
    char* msg = nullptr;
    if (sqlite3_exec(db, pragma, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : errmsg(db);
      sqlite3_free(msg);
      sqlite3_close_v2(db);
      return fail(cannot_open + text);
    }
  }
  // Only now: the set-up above uses pragmas the page may not.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  // No text or blob larger than an answer may hold can be built: a statement
  // such as printf('%.*c', 900000000, 'x') fails at once, in few VM steps.
  const std::size_t longest = std::min<std::size_t>(options.max_result_bytes, std::numeric_limits<int>::max());
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(longest));
  sqlite3_set_authorizer(db, authorize, &c.denied);
  c.time_limit = options.statement_time_limit;
  sqlite3_progress_handler(db, 1000, stop_when_late, &c);
  c.db = db;
  return {};
}

}  // namespace

SqlService::SqlService(SqlOptions options) : options_(std::move(options)) {
  // For the whole process. Many values each within the length limit (one row
  // of several) could still take gigabytes; the program's own largest work
  // (a 10,000-atom session, a 50 MB session file) needs a small part of this.
  sqlite3_soft_heap_limit64(kSqliteSoftHeapLimit);
  sqlite3_hard_heap_limit64(kSqliteHeapLimit);
}

SqlService::~SqlService() { connections_.clear(); }

void SqlService::call(const std::string& operation, const json& args, core::ReplyPtr reply) {
  call_owned(operation, args, std::move(reply));
}

void SqlService::call_owned(const std::string& operation, json args, core::ReplyPtr reply) {
  if (operation == "load") return load(args, std::move(reply));
  if (operation == "execute") return run_statement(false, "sql:execute", std::move(args), std::move(reply));
  if (operation == "select") return run_statement(true, "sql:select", std::move(args), std::move(reply));
  if (operation == "close") return close(args, std::move(reply));
  reply->reject("the SQL service has no operation \"" + operation + "\"");
}

void SqlService::page_started() {
  // A reloaded page would otherwise find its BEGIN refused, read the half-done
  // work of the page before it and never see its own writes committed.
  for (auto& [url, connection] : connections_) {
    Connection* c = connection.get();
    c->worker->post([c] {
      if (c->db && !sqlite3_get_autocommit(c->db)) sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
    });
  }
}

void SqlService::retire(std::shared_ptr<Connection> connection) {
  reaper_.post([c = std::move(connection)]() mutable { c.reset(); });
}

void SqlService::load(const json& args, core::ReplyPtr reply) {
  auto url = text_arg(args, "sql:load", "db");
  if (!url) return reply->reject(url.error());
  auto path = sqlite_path_for(options_.base_dir, *url);
  if (!path) return reply->reject(path.error());

  auto found = connections_.find(*url);
  if (found != connections_.end() && found->second->state == Connection::failed) {
    // A failed opening is forgotten, so that a later load tries again.
    retire(std::move(found->second));
    connections_.erase(found);
    found = connections_.end();
  }
  if (found != connections_.end()) {
    // Answer after the opening job, which may still be running, has finished.
    Connection* c = found->second.get();
    c->worker->post([c, reply] {
      if (c->db)
        reply->resolve(c->url);
      else
        reply->reject(not_loaded(c->url));
    });
    return;
  }
  auto connection = std::make_shared<Connection>(*url, *path);
  connections_.emplace(*url, connection);
  Connection* c = connection.get();
  c->worker->post([c, reply, options = options_] {
    auto opened = open_connection(*c, options);
    c->state = opened ? Connection::open : Connection::failed;
    if (opened)
      reply->resolve(c->url);
    else
      reply->reject(opened.error());
  });
}

void SqlService::run_statement(bool select, const std::string& op, json args, core::ReplyPtr reply) {
  auto url = text_arg_ptr(args, op, "db");
  if (!url) return reply->reject(url.error());
  auto query = text_arg_ptr(args, op, "query");
  if (!query) return reply->reject(query.error());
  json values = json::array();
  if (auto v = args.find("values"); v != args.end() && !v->is_null()) {
    if (!v->is_array()) return reply->reject("argument \"values\" of " + op + " must be a list");
    values = std::move(*v);
  }
  auto found = connections_.find(**url);
  if (found == connections_.end()) return reply->reject(not_loaded(**url));
  Connection* c = found->second.get();
  c->worker->post(
      [c, select, reply, q = std::move(**query), values = std::move(values), limit = options_.max_result_bytes] {
        if (!c->db) return reply->reject(not_loaded(c->url));
        c->denied.clear();
        c->start_clock();
        auto found = c->prepared.find(q);
        if (found == c->prepared.end()) {
          auto stmt = prepare_one(c->db, q);
          if (!stmt) return reply->reject(c->denied.empty() ? stmt.error() : c->error());
          auto numbers = parameter_numbers(stmt->get());
          if (!numbers) return reply->reject(numbers.error());
          if (c->prepared.size() >= kPreparedLimit) c->prepared.erase(c->prepared.begin());
          found = c->prepared.emplace(q, Connection::Prepared{std::move(*stmt), std::move(*numbers)}).first;
        }
        sqlite3_stmt* s = found->second.stmt.get();
        // Leave the cached statement reset and unbound whatever happens below.
        std::unique_ptr<sqlite3_stmt, void (*)(sqlite3_stmt*)> rewind(s, [](sqlite3_stmt* st) {
          sqlite3_reset(st);
          sqlite3_clear_bindings(st);
        });
        auto bound = bind_all(s, found->second.numbers, values);
        if (!bound) return reply->reject(bound.error());
        const bool in_transaction = !sqlite3_get_autocommit(c->db);

        if (!select) {
          int rc;
          while ((rc = c->step(s)) == SQLITE_ROW) {
          }
          if (rc != SQLITE_DONE) return reply->reject(c->error(in_transaction));
          reply->resolve(json{{"rowsAffected", static_cast<std::int64_t>(sqlite3_changes64(c->db))},
                              {"lastInsertId", static_cast<std::int64_t>(sqlite3_last_insert_rowid(c->db))}});
          return;
        }
        const int columns = sqlite3_column_count(s);
        std::vector<std::string> keys;  // each column's name as JSON text with its colon, written once
        std::size_t row_size = 2;       // braces, the names with their colons and the commas between columns
        for (int i = 0; i < columns; ++i) {
          keys.emplace_back();
          append_json_string(keys.back(), sqlite3_column_name(s, i));
          keys.back() += ':';
          row_size += keys.back().size() + (i ? 1 : 0);
        }
        // The answer is written once, as the text the page reads.
        std::string rows = "[";
        std::size_t size = 2;
        auto too_large = [&] {
          reply->reject("the result is too large (more than " + size_text(limit) + "); select fewer rows or columns");
        };
        int rc;
        while ((rc = c->step(s)) == SQLITE_ROW) {
          size += row_size + (rows.size() > 1 ? 1 : 0);
          if (size > limit) return too_large();
          if (rows.size() > 1) rows += ',';
          rows += '{';
          for (int i = 0; i < columns; ++i) {
            // Measured before converting: a huge value is refused without being copied.
            const int type = sqlite3_column_type(s, i);
            const std::size_t estimate = answer_size(s, i, type);
            size += estimate;
            if (size > limit) return too_large();
            if (i) rows += ',';
            rows += keys[i];
            // A text's estimate is its size; its escapes are counted as they are written.
            const std::size_t start = rows.size();
            if (!append_column(rows, s, i, type, start + (limit - size) + estimate)) return too_large();
            if (type == SQLITE_TEXT) size += rows.size() - start - estimate;
          }
          rows += '}';
        }
        if (rc != SQLITE_DONE) return reply->reject(c->error(in_transaction));
        rows += ']';
        reply->resolve_raw_json(std::move(rows));
      });
}

void SqlService::close(const json& args, core::ReplyPtr reply) {
  auto url = text_arg(args, "sql:close", "db");
  if (!url) return reply->reject(url.error());
  auto found = connections_.find(*url);
  if (found == connections_.end()) return reply->reject(not_loaded(*url));
  auto connection = std::move(found->second);
  connections_.erase(found);
  Connection* c = connection.get();
  c->worker->post([reply] { reply->resolve(true); });
  retire(std::move(connection));
}

}  // namespace lumeq::services
