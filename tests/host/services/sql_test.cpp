
/*
 * Tests SqlService, which answers "load", "execute", "select" and "close" calls on SQLite files
 * kept under a configured folder. Calls go through the test helpers call (which waits for the
 * answer) and start (which returns at once and is waited on later). The SqlTest fixture builds a
 * service over a fresh temporary folder, and its exec, select and load helpers wrap the call
 * arguments. A database must be loaded before it is executed against. Other tests build services
 * with default or adjusted options to check answer size, statement time and SQLite heap limits,
 * and SqlitePath checks how database URLs map to files. Each answer is checked as JSON text in
 * payload when ok, or as an error message when not.
 */
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "services/sql.h"
#include "support.h"

namespace lumeq::services {
namespace {

using nlohmann::json;
using test::Answer;
using test::call;

// Parent table for the foreign-key tests. kAtoms references its id, so this table must be created
// first.
const char* kSessions = "CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at INTEGER NOT NULL)";
// Child table: each atom names a session, and deleting that session deletes its atoms, but only
// while the connection has foreign keys switched on.
const char* kAtoms =
    "CREATE TABLE atoms (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, x REAL,"
    " FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE)";

// Each test gets a new temporary folder and a new service, so no database, handle or table carries
// over from one test to the next.
class SqlTest : public ::testing::Test {
 protected:
  SqlTest() : service(SqlOptions{dir.str("config/com.lumeq.app"), 1u << 20, 5000}) {}

  // values is the list bound to $1, $2 and so on in order of index. db defaults to the fixture's
  // main database, so tests pass it only when they use a second file.
  Answer exec(const std::string& q, json values = json::array(), const std::string& db = "sqlite:lumeq.db") {
    return call(service, "execute", {{"db", db}, {"query", q}, {"values", values}});
  }
  // Like exec, but through the select operation, whose payload is the rows as a JSON array of
  // objects keyed by column name.
  Answer select(const std::string& q, json values = json::array(), const std::string& db = "sqlite:lumeq.db") {
    return call(service, "select", {{"db", db}, {"query", q}, {"values", values}});
  }
  // An ASSERT inside this void helper ends only the helper, so a test that calls it keeps running
  // after a failed load and fails later on "not loaded".
  void load(const std::string& db = "sqlite:lumeq.db") {
    auto a = call(service, "load", {{"db", db}});
    ASSERT_TRUE(a.ok) << a.payload;
    // A successful load answers with the same URL it was given.
    EXPECT_EQ(a.value(), db);
  }
  // The file behind "sqlite:lumeq.db", for reading it beside the service.
  std::filesystem::path file() const { return dir.path() / "config/com.lumeq.app/lumeq.db"; }

  // Must stay declared before service: members are built in declaration order, and service's
  // initializer reads dir's path.
  test::TempDir dir;
  SqlService service;
};

// The folder is checked absent first, so the test shows that load itself creates the folders and
// the file.
TEST_F(SqlTest, CreatesTheFolderAndSetsUpTheConnection) {
  ASSERT_FALSE(std::filesystem::exists(dir.path() / "config"));
  load();
  EXPECT_TRUE(std::filesystem::is_regular_file(file()));
  auto a = select("SELECT * FROM pragma_foreign_keys, pragma_journal_mode, pragma_synchronous");
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.value(), json::parse(R"([{"foreign_keys":1,"journal_mode":"wal","synchronous":2}])"));
  // Loading again answers the same handle and keeps the data.
  ASSERT_TRUE(exec("CREATE TABLE t (a)").ok);
  load();
  EXPECT_TRUE(select("SELECT * FROM t").ok);
}

// Each JSON kind must bind as its own SQLite storage class and come back without change, which the
// typeof columns confirm.
TEST_F(SqlTest, BindsEveryJsonTypeAndReadsSqliteValuesBack) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE v (n, t, f, i, big, r, s, e)").ok);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly. It reads back intact only if
  // integers are bound as 64-bit integers and not through double.
  auto ins = exec("INSERT INTO v VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                  json::array({nullptr, true, false, -42, 9007199254740993LL, 2.5, "Café ✓ \"q\"", ""}));
  ASSERT_TRUE(ins.ok) << ins.payload;
  // lastInsertId is the rowid of the inserted row, which is 1 for the first row in a new table.
  EXPECT_EQ(ins.value(), json::parse(R"({"rowsAffected":1,"lastInsertId":1})"));
  auto a = select(
      "SELECT n, typeof(n) AS tn, t, typeof(t) AS tt, f, i, big, r, typeof(r) AS tr, s, e, typeof(e) AS te FROM v");
  ASSERT_TRUE(a.ok) << a.payload;
  // true and false come back as 1 and 0 with typeof integer, because SQLite has no boolean class.
  EXPECT_EQ(a.value(), json::parse(R"([{"n":null,"tn":"null","t":1,"tt":"integer","f":0,"i":-42,
    "big":9007199254740993,"r":2.5,"tr":"real","s":"Café ✓ \"q\"","e":"","te":"text"}])"));
  // Columns come back in the statement's order.
  EXPECT_EQ(a.payload.substr(0, 12), R"([{"n":null,")");
}

// Checks that the answer stays valid JSON on awkward values: quotes and control characters in text
// and column names, invalid UTF-8, blobs, non-finite and extreme numbers, and a repeated column
// name.
TEST_F(SqlTest, RowsAnswerAsJsonTextWhateverTheyHold) {
  load();
  auto a = select(
      "SELECT 'q\"b\\s/\n\t' || char(1) || char(31) || char(127) AS \"odd \"\"name\"\"\", "
      "CAST(X'41EDA0BD42FF43E282' AS TEXT) AS bad, X'00FF10' AS bytes, X'' AS none, "
      "0.1 AS tenth, 1e300 AS huge, 9e999 AS inf, -9e999 AS ninf, 2.0 AS two, -0.0 AS nz, "
      "-9223372036854775808 AS least, 'é😀' AS wide, 1 AS d, 2 AS d");
  ASSERT_TRUE(a.ok) << a.payload;
  const json rows = json::parse(a.payload);  // the answer is valid JSON text
  ASSERT_EQ(rows.size(), 1u);
  const json& r = rows[0];
  // The column name and the text keep their quote, backslash, slash, newline, tab and control
  // characters after the escaping round trip.
  EXPECT_EQ(r["odd \"name\""], "q\"b\\s/\n\t\x01\x1f\x7f");
  // Each invalid sequence in the cast text comes back as the three bytes of U+FFFD, and the valid
  // letters A, B and C stay in place.
  EXPECT_EQ(r["bad"],
            "A\xEF\xBF\xBD"
            "B\xEF\xBF\xBD"
            "C\xEF\xBF\xBD\xEF\xBF\xBD");
  // Blobs come back as arrays of byte values, and an empty blob as an empty array.
  EXPECT_EQ(r["bytes"], json::array({0, 255, 16}));
  EXPECT_EQ(r["none"], json::array());
  EXPECT_EQ(r["tenth"].get<double>(), 0.1);
  EXPECT_EQ(r["huge"].get<double>(), 1e300);
  // 9e999 and -9e999 overflow to infinity in SQLite, which JSON has no number for, so the answer
  // holds null.
  EXPECT_TRUE(r["inf"].is_null());
  EXPECT_TRUE(r["ninf"].is_null());
  // nlohmann compares a float and an integer by value, so this holds whether the payload writes 2
  // or 2.0.
  EXPECT_EQ(r["two"], 2);
  // The most negative 64-bit integer has no positive counterpart, so it must be written without
  // being negated on the way.
  EXPECT_EQ(r["least"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r["wide"], "é😀");
  EXPECT_EQ(r["d"], 2);  // a repeated name keeps the last value, as the page reads it
}

// A $N parameter takes values[N-1] wherever it stands: here $2 is first in the text and $1 is used
// twice.
TEST_F(SqlTest, NumberedParametersBindByTheirNumber) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE p (a, b, c)").ok);
  // $2 appears first and $1 twice: each takes its own value wherever it stands.
  ASSERT_TRUE(exec("INSERT INTO p (b, a, c) VALUES ($2, $1, $1 || $2)", json::array({"one", "two"})).ok);
  auto a = select("SELECT a, b, c FROM p WHERE b = $1", json::array({"two"}));
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.value(), json::parse(R"([{"a":"one","b":"two","c":"onetwo"}])"));
  auto upd = exec("UPDATE p SET a = NULL WHERE a = $1", json::array({"one"}));
  // Only the row whose a was 'one' matches, so one row is affected.
  EXPECT_EQ(upd.value()["rowsAffected"], 1);
  EXPECT_EQ(select("SELECT a FROM p").value(), json::parse(R"([{"a":null}])"));
}

TEST_F(SqlTest, ForeignKeysAreEnforcedAndCascade) {
  load();
  ASSERT_TRUE(exec(kSessions).ok);
  ASSERT_TRUE(exec(kAtoms).ok);
  auto orphan = exec("INSERT INTO atoms (id, session_id) VALUES ($1, $2)", json::array({"a0", "nope"}));
  // Session "nope" does not exist, so the insert fails, and SQLite's own message is passed through
  // unchanged.
  ASSERT_FALSE(orphan.ok);
  EXPECT_EQ(orphan.payload, "FOREIGN KEY constraint failed");

  ASSERT_TRUE(exec("INSERT INTO sessions VALUES ($1, $2, $3)", json::array({"s1", "One", 1})).ok);
  ASSERT_TRUE(exec("INSERT INTO sessions VALUES ($1, $2, $3)", json::array({"s2", "Two", 2})).ok);
  // a1 and a2 belong to s1 and a3 to s2, so deleting s1 cascades to two atoms and leaves only a3.
  for (auto [id, s] : {std::pair{"a1", "s1"}, {"a2", "s1"}, {"a3", "s2"}})
    ASSERT_TRUE(exec("INSERT INTO atoms (id, session_id) VALUES ($1, $2)", json::array({id, s})).ok);
  auto del = exec("DELETE FROM sessions WHERE id = $1", json::array({"s1"}));
  // rowsAffected counts only the session row. The atoms removed by the cascade are not counted.
  EXPECT_EQ(del.value()["rowsAffected"], 1);
  EXPECT_EQ(select("SELECT id FROM atoms").value(), json::parse(R"([{"id":"a3"}])"));
}

// For errors that SQLite raises, the payload is exactly SQLite's text, with no prefix, as the
// EXPECT_EQ below requires.
TEST_F(SqlTest, ConstraintFailuresAnswerSqlitesText) {
  load();
  ASSERT_TRUE(exec(kSessions).ok);
  ASSERT_TRUE(exec("INSERT INTO sessions VALUES ('s1', 'x', 1)").ok);
  struct Case {
    const char* query;
    json values;
    const char* error;
  } cases[] = {
      {"INSERT INTO sessions VALUES ($1, $2, $3)", json::array({"s1", "y", 2}),
       "UNIQUE constraint failed: sessions.id"},
      {"INSERT INTO sessions VALUES ($1, $2, $3)", json::array({"s2", nullptr, 2}),
       "NOT NULL constraint failed: sessions.title"},
      {"SELEC 1", json::array(), "near \"SELEC\": syntax error"},
      {"INSERT INTO nowhere VALUES (1)", json::array(), "no such table: nowhere"},
  };
  // The UNIQUE case reuses id s1, inserted just above. The syntax and missing-table cases pass no
  // values.
  for (const auto& c : cases) {
    auto a = exec(c.query, c.values);
    EXPECT_FALSE(a.ok) << c.query;
    EXPECT_EQ(a.payload, c.error) << c.query;
  }
}

// Checks the service's own checks on arguments, URLs, operations and parameters. The service must
// still run a plain statement afterwards, and none of the refused calls may have had any effect.
TEST_F(SqlTest, BadInputGetsAClearErrorAndTheServiceStaysUsable) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE t (a)").ok);
  // error is matched with find, so each case names only the part of the message that marks it out.
  struct Case {
    std::string op;
    json args;
    std::string error;  // a part of the message
  } cases[] = {
      {"execute",
       {{"db", "sqlite:lumeq.db"}, {"query", "INSERT INTO t VALUES ($1)"}, {"values", {{{"k", 1}}}}},
       "parameter $1 has an unsupported type (object)"},
      {"execute",
       {{"db", "sqlite:lumeq.db"}, {"query", "INSERT INTO t VALUES ($1)"}, {"values", {json::array()}}},
       "parameter $1 has an unsupported type (array)"},
      {"execute",
       {{"db", "sqlite:lumeq.db"}, {"query", "INSERT INTO t VALUES ($3)"}, {"values", {1, 2}}},
       "uses parameter $3 but 2 values were given"},
      {"execute",
       {{"db", "sqlite:lumeq.db"}, {"query", "INSERT INTO t VALUES (:name)"}, {"values", {1}}},
       "named parameter :name is not supported"},
      {"execute",
       {{"db", "sqlite:lumeq.db"}, {"query", "INSERT INTO t VALUES (1); DROP TABLE t"}},
       "only one statement can run per call"},
      {"execute", {{"db", "sqlite:lumeq.db"}, {"query", "  -- nothing"}}, "the query holds no statement"},
      {"execute", {{"db", "sqlite:lumeq.db"}}, "missing argument \"query\""},
      {"execute", {{"db", "sqlite:lumeq.db"}, {"query", 5}}, "must be a text, not integer"},
      {"execute", {{"db", "sqlite:lumeq.db"}, {"query", "SELECT 1"}, {"values", "x"}}, "must be a list"},
      {"select", {{"db", "sqlite:other.db"}, {"query", "SELECT 1"}}, "database sqlite:other.db is not loaded"},
      {"load", {{"db", "sqlite:../escape.db"}}, "must be a name inside the program's folder"},
      {"load", {{"db", "sqlite:/tmp/abs.db"}}, "must be a name inside the program's folder"},
      {"load", {{"db", "postgres://x"}}, "unsupported database URL"},
      {"load", {{"db", "sqlite:"}}, "names no file"},
      {"vacuum", {{"db", "sqlite:lumeq.db"}}, "has no operation \"vacuum\""},
  };
  // Each case goes through call directly, so the operation name and the argument object can
  // themselves be wrong or missing.
  for (const auto& c : cases) {
    auto a = call(service, c.op, c.args);
    EXPECT_FALSE(a.ok) << c.args.dump();
    EXPECT_NE(a.payload.find(c.error), std::string::npos) << a.payload;
  }
  // The "../escape.db" load must be refused before anything is created outside the program's
  // folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config/escape.db"));
  // Trailing comments after the one statement are fine, and nothing above ran.
  ASSERT_TRUE(exec("INSERT INTO t VALUES (7); -- done").ok);
  // Only 7 is in t. The "INSERT ... (1); DROP TABLE t" call was refused as a whole, so neither of
  // its statements ran.
  EXPECT_EQ(select("SELECT a FROM t").value(), json::parse(R"([{"a":7}])"));
}

// Refuses statements that would touch other files or change connection settings, and leaves both
// the other database and the main connection's settings as they were.
TEST_F(SqlTest, StatementsThatReachBeyondTheOwnDatabaseAreRefused) {
  // Another SQLite file the user can write: the page must neither read nor change it.
  load("sqlite:other.db");
  ASSERT_TRUE(exec("CREATE TABLE secret (v)", json::array(), "sqlite:other.db").ok);
  ASSERT_TRUE(exec("INSERT INTO secret VALUES ('kept')", json::array(), "sqlite:other.db").ok);
  // Absolute paths, so the ATTACH and VACUUM INTO cases point at real files outside the main
  // database.
  const std::string other = (dir.path() / "config/com.lumeq.app/other.db").string();
  const std::string copy = (dir.path() / "copy.db").string();
  load();
  ASSERT_TRUE(exec("CREATE TABLE t (a)").ok);
  struct Case {
    std::string query;
    std::string error;  // a part of the message
  } cases[] = {
      {"ATTACH DATABASE '" + other + "' AS o", "attaching or detaching databases"},
      {"ATTACH '' AS scratch", "attaching or detaching databases"},
      {"DETACH DATABASE main", "attaching or detaching databases"},
      {"VACUUM INTO '" + copy + "'", "attaching or detaching databases (also VACUUM)"},
      {"SELECT load_extension('/tmp/libevil.so')", "loading extensions is not allowed"},
      {"PRAGMA journal_mode = OFF", "PRAGMA journal_mode with a value is not allowed"},
      {"PRAGMA main.synchronous = 0", "PRAGMA synchronous with a value is not allowed"},
      {"PRAGMA Foreign_Keys = OFF", "PRAGMA Foreign_Keys with a value is not allowed"},
      {"PRAGMA locking_mode = EXCLUSIVE", "not allowed"},
      {"PRAGMA temp_store_directory = '/tmp'", "PRAGMA temp_store_directory with a value is not allowed"},
      {"PRAGMA writable_schema", "PRAGMA writable_schema is not allowed"},
      {"PRAGMA mmap_size = 1000000", "not allowed"},
  };
  // Every refusal carries its own reason and also the shared sentence about the page's own
  // database.
  for (const auto& c : cases) {
    auto a = exec(c.query);
    EXPECT_FALSE(a.ok) << c.query;
    EXPECT_NE(a.payload.find(c.error), std::string::npos) << c.query << ": " << a.payload;
    EXPECT_NE(a.payload.find("the page may use only its own database"), std::string::npos) << a.payload;
  }
  // VACUUM INTO must not have written the copy.
  EXPECT_FALSE(std::filesystem::exists(copy));
  // other.db still holds its row, and the main connection keeps WAL and foreign keys, because
  // every attempt above to change them was refused.
  EXPECT_EQ(select("SELECT v FROM secret", json::array(), "sqlite:other.db").value(), json::parse(R"([{"v":"kept"}])"));
  EXPECT_EQ(select("PRAGMA journal_mode").value(), json::parse(R"([{"journal_mode":"wal"}])"));
  EXPECT_EQ(select("PRAGMA foreign_keys").value(), json::parse(R"([{"foreign_keys":1}])"));
}

TEST_F(SqlTest, SettingsAndStatementsThatOutliveTheCallAreRefused) {
  load();
  ASSERT_TRUE(exec(kSessions).ok);
  ASSERT_TRUE(exec(kAtoms).ok);
  ASSERT_TRUE(exec("INSERT INTO sessions VALUES ('s1', 'One', 1)").ok);
  {
    // A trigger and a view that an older run left in the file.
    sqlite3* raw = nullptr;
    // A second, direct SQLite connection adds a trigger and a view that the service did not
    // create. The service must keep working with them and must refuse to drop them.
    ASSERT_EQ(sqlite3_open(file().c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw,
                           "CREATE TRIGGER old_trigger AFTER DELETE ON atoms BEGIN SELECT 1; END;"
                           "CREATE VIEW old_view AS SELECT id FROM atoms",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed at once, so this connection holds no lock while the service goes on with the file.
    sqlite3_close(raw);
  }
  struct Case {
    const char* query;
    const char* error;  // a part of the message
  } refused[] = {
      {"PRAGMA hard_heap_limit = 1", "PRAGMA hard_heap_limit with a value is not allowed"},
      {"PRAGMA soft_heap_limit = 1", "PRAGMA soft_heap_limit with a value is not allowed"},
      {"PRAGMA query_only = 1", "PRAGMA query_only with a value is not allowed"},
      {"PRAGMA QUERY_ONLY(ON)", "PRAGMA QUERY_ONLY with a value is not allowed"},
      {"PRAGMA busy_timeout = 0", "PRAGMA busy_timeout with a value is not allowed"},
      {"PRAGMA cache_size = 1", "PRAGMA cache_size with a value is not allowed"},
      {"PRAGMA main.user_version = 3", "PRAGMA user_version with a value is not allowed"},
      {"PRAGMA recursive_triggers = ON", "PRAGMA recursive_triggers with a value is not allowed"},
      {"PRAGMA defer_foreign_keys = ON", "PRAGMA defer_foreign_keys with a value is not allowed"},
      {"PRAGMA case_sensitive_like = 1", "PRAGMA case_sensitive_like with a value is not allowed"},
      {"PRAGMA threads = 4", "PRAGMA threads with a value is not allowed"},
      {"CREATE TRIGGER rewrite AFTER INSERT ON atoms BEGIN UPDATE atoms SET x = -1 WHERE id = new.id; END",
       "creating or dropping triggers and views is not allowed"},
      {"CREATE TEMP TRIGGER rewrite AFTER INSERT ON atoms BEGIN UPDATE atoms SET x = -1 WHERE id = new.id; END",
       "creating or dropping triggers and views is not allowed"},
      {"CREATE VIEW v AS SELECT * FROM atoms", "creating or dropping triggers and views is not allowed"},
      {"CREATE TEMP VIEW v AS SELECT * FROM atoms", "creating or dropping triggers and views is not allowed"},
      {"DROP TRIGGER old_trigger", "creating or dropping triggers and views is not allowed"},
      {"DROP VIEW old_view", "creating or dropping triggers and views is not allowed"},
      {"SELECT fts3_tokenizer('simple') AS p", "the function fts3_tokenizer is not allowed"},
      {"SELECT hex(FTS3_TOKENIZER('porter')) AS p", "the function fts3_tokenizer is not allowed"},
  };
  // The refusals are tried through select. The earlier test tried them through execute.
  for (const auto& c : refused) {
    auto a = select(c.query);
    EXPECT_FALSE(a.ok) << c.query << " answered " << a.payload;
    EXPECT_NE(a.payload.find(c.error), std::string::npos) << c.query << ": " << a.payload;
  }
  // Reading settings, and the pragmas whose argument names what to read, still work.
  struct Allowed {
    const char* query;
    const char* rows;
  } allowed[] = {
      {"PRAGMA hard_heap_limit", R"([{"hard_heap_limit":1073741824}])"},
      {"PRAGMA query_only", R"([{"query_only":0}])"},
      {"PRAGMA busy_timeout", R"([{"timeout":5000}])"},
      {"PRAGMA user_version", R"([{"user_version":0}])"},
      {"SELECT name FROM pragma_table_info('sessions')", R"([{"name":"id"},{"name":"title"},{"name":"created_at"}])"},
      {"SELECT count(*) AS n FROM pragma_table_info('atoms')", R"([{"n":3}])"},
      {"SELECT count(*) AS n FROM pragma_index_list('sessions')", R"([{"n":1}])"},
      {"SELECT \"table\", \"from\", on_delete FROM pragma_foreign_key_list('atoms')",
       R"([{"table":"sessions","from":"session_id","on_delete":"CASCADE"}])"},
      {"PRAGMA foreign_key_check(atoms)", "[]"},
      {"PRAGMA integrity_check(atoms)", R"([{"integrity_check":"ok"}])"},
      {"PRAGMA quick_check", R"([{"quick_check":"ok"}])"},
  };
  for (const auto& c : allowed) {
    auto a = select(c.query);
    ASSERT_TRUE(a.ok) << c.query << ": " << a.payload;
    EXPECT_EQ(a.value(), json::parse(c.rows)) << c.query;
  }
  // The program's saves go on unchanged, and the schema holds only what was there.
  auto save = exec("INSERT INTO atoms (id, session_id, x) VALUES ($1, $2, $3)", json::array({"a1", "s1", 5}));
  ASSERT_TRUE(save.ok) << save.payload;
  // x is REAL, so the bound integer 5 is stored and read back as 5.0.
  EXPECT_EQ(select("SELECT x FROM atoms").value(), json::parse(R"([{"x":5.0}])"));
  // Only the two objects written by the direct connection remain, so none of the CREATE or DROP
  // attempts took effect.
  EXPECT_EQ(select("SELECT name FROM sqlite_schema WHERE type IN ('trigger', 'view') ORDER BY name").value(),
            json::parse(R"([{"name":"old_trigger"},{"name":"old_view"}])"));
  // Nothing was left in the temp schema either, so the TEMP TRIGGER and TEMP VIEW cases were
  // refused as well.
  EXPECT_EQ(select("SELECT count(*) AS n FROM sqlite_temp_schema").value(), json::parse(R"([{"n":0}])"));
}

TEST_F(SqlTest, TheDatabaseLayersKindsOfStatementStillRun) {
  load();
  const char* statements[] = {
      "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, pinned INTEGER DEFAULT 0)",
      "CREATE TABLE IF NOT EXISTS atoms (id TEXT PRIMARY KEY, session_id TEXT NOT NULL,"
      " FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE)",
      "ALTER TABLE atoms ADD COLUMN x REAL",
      "CREATE INDEX IF NOT EXISTS atoms_session ON atoms (session_id)",
      "BEGIN",
      "INSERT INTO sessions (id, title) VALUES ('s1', 'One') ON CONFLICT(id) DO UPDATE SET title = excluded.title",
      "INSERT OR REPLACE INTO atoms (id, session_id, x) VALUES ('a1', 's1', 1), ('a2', 's1', 2)",
      "UPDATE atoms SET x = 3 WHERE id = 'a1'",
      "DELETE FROM atoms WHERE id IN ('a2')",
      "COMMIT",
      "SAVEPOINT step",
      "RELEASE step",
      "PRAGMA table_info(atoms)",
      "CREATE TEMP TABLE scratch (v)",
  };
  // BEGIN, the writes and COMMIT arrive as separate calls, so the transaction has to stay open on
  // the same connection from one call to the next.
  for (const char* q : statements) {
    auto a = exec(q);
    EXPECT_TRUE(a.ok) << q << ": " << a.payload;
  }
  // Inside the committed transaction a1 was set to 3 and a2 deleted.
  EXPECT_EQ(select("SELECT id, x FROM atoms ORDER BY id").value(), json::parse(R"([{"id":"a1","x":3.0}])"));
  EXPECT_EQ(select("PRAGMA user_version").value(), json::parse(R"([{"user_version":0}])"));
}

// 5000 rows, each with a pad column of 500 characters, make at least 2.5 MB of answer, well over
// the fixture's 1 MiB limit.
TEST_F(SqlTest, AHugeResultIsRefusedAndTheConnectionGoesOn) {
  load();  // the fixture's limit is 1 MiB
  auto a = select(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)"
      " SELECT i, printf('%0500d', i) AS pad FROM n");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "the result is too large (more than 1 MiB); select fewer rows or columns");
  // The refusal must not leave the connection unusable.
  auto small = select("SELECT 40 + 2 AS x");
  ASSERT_TRUE(small.ok) << small.payload;
  EXPECT_EQ(small.value(), json::parse(R"([{"x":42}])"));
}

TEST_F(SqlTest, ClosedHandleIsRefusedUntilLoadedAgain) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE t (a)").ok);
  auto closed = call(service, "close", {{"db", "sqlite:lumeq.db"}});
  ASSERT_TRUE(closed.ok) << closed.payload;
  auto a = select("SELECT * FROM t");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "database sqlite:lumeq.db is not loaded");
  // A second close of a database that is no longer loaded fails.
  EXPECT_FALSE(call(service, "close", {{"db", "sqlite:lumeq.db"}}).ok);
  load();
  // t survives close and load again because it was written to the file, not kept on the handle.
  EXPECT_TRUE(select("SELECT * FROM t").ok);
}

// load must refuse a file that is not a SQLite database, name its path in the error, and leave the
// file exactly as it was, with no WAL file beside it.
TEST_F(SqlTest, ADamagedFileIsRefusedWithItsPathAndLeftAsItIs) {
  const auto path = file();
  std::filesystem::create_directories(path.parent_path());
  // A filler byte repeated for 8192 bytes, with a 16-character header put at the start that SQLite
  // does not take as its own.
  std::string bytes(8192, '\x5a');
  bytes.replace(0, 16, "SQLite format 2!");
  std::ofstream(path, std::ios::binary) << bytes;
  // Two attempts give the same answer, so a failed open leaves no half-registered handle behind.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto a = call(service, "load", {{"db", "sqlite:lumeq.db"}});
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.payload, "cannot open the database " + path.string() + ": file is not a database");
  }
  std::ifstream in(path, std::ios::binary);
  // The bytes read back equal the bytes written: the failed load altered nothing.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
}

TEST_F(SqlTest, AFailedOpeningIsRetriedByTheNextLoad) {
  // A file where the folder should be: the folder cannot be made.
  std::filesystem::create_directories(dir.path() / "config");
  // A regular file sits where the app folder should be, so creating the folder fails.
  std::ofstream(dir.path() / "config/com.lumeq.app") << "in the way";
  auto a = call(service, "load", {{"db", "sqlite:lumeq.db"}});
  ASSERT_FALSE(a.ok);
  EXPECT_NE(a.payload.find("cannot create the folder"), std::string::npos) << a.payload;
  // After the failed load the database is reported as not loaded, not as broken.
  EXPECT_EQ(select("SELECT 1").payload, "database sqlite:lumeq.db is not loaded");
  std::filesystem::remove(dir.path() / "config/com.lumeq.app");
  // Once the file is removed the same URL loads, so the failure was not kept and reused.
  load();
  EXPECT_TRUE(select("SELECT 1").ok);
}

// Each database gets its own worker: a long statement on slow.db must not hold up a query on
// fast.db.
TEST_F(SqlTest, TwoConnectionsRunConcurrently) {
  load("sqlite:slow.db");
  load("sqlite:fast.db");
  // A statement that keeps its connection's thread busy for a while.
  auto slow = test::start(service, "select",
                          {{"db", "sqlite:slow.db"},
                           {"query",
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000000)"
                            " SELECT count(*) AS c FROM n"}});
  // select waits for its answer, so if fast.db were queued behind slow.db, slow would already be
  // answered by this point.
  auto fast = select("SELECT 'fast' AS w", json::array(), "sqlite:fast.db");
  ASSERT_TRUE(fast.ok) << fast.payload;
  EXPECT_FALSE(slow.answered()) << "the second connection waited for the first";
  // 60 seconds bounds a hang. The count of 4,000,000 shows the long statement ran to the end.
  ASSERT_TRUE(slow.wait(std::chrono::seconds(60)));
  EXPECT_EQ(slow.answer->payload, R"([{"c":4000000}])");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "config/com.lumeq.app/slow.db"));
}

// start must hand the statement to the connection's thread and return at once, here within 50 ms,
// well before the count of four million rows is done.
TEST_F(SqlTest, CallsReturnBeforeTheStatementRuns) {
  load();
  auto start = std::chrono::steady_clock::now();
  auto slow = test::start(service, "select",
                          {{"db", "sqlite:lumeq.db"},
                           {"query",
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000000)"
                            " SELECT count(*) AS c FROM n"}});
  auto returned = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(slow.answered());
  EXPECT_LT(returned, std::chrono::milliseconds(50));
  // Waits so the test ends with no statement still running.
  ASSERT_TRUE(slow.wait(std::chrono::seconds(60)));
}

// A page reloaded half-way through a transaction leaves it open on the connection.
TEST_F(SqlTest, ANewPageEndsTheTransactionTheLastPageLeftOpen) {
  // A second database is loaded so the test can show that page_started does nothing harmful on a
  // connection with nothing open.
  load();
  load("sqlite:other.db");
  ASSERT_TRUE(exec("CREATE TABLE t (a)").ok);
  ASSERT_TRUE(exec("INSERT INTO t VALUES (1)").ok);
  // BEGIN IMMEDIATE takes the write lock, and the DELETE after it stays uncommitted on the
  // connection.
  ASSERT_TRUE(exec("BEGIN IMMEDIATE").ok);
  ASSERT_TRUE(exec("DELETE FROM t").ok);
  // page_started must roll back the open transaction. Otherwise the BEGIN IMMEDIATE below would
  // fail because a transaction is already active.
  service.page_started();

  // The new page's own transaction begins, sees only what was committed, and commits.
  auto begun = exec("BEGIN IMMEDIATE");
  ASSERT_TRUE(begun.ok) << begun.payload;
  // Row 1 is visible again, so the earlier DELETE was rolled back, not committed.
  EXPECT_EQ(select("SELECT a FROM t").value(), json::parse(R"([{"a":1}])"));
  ASSERT_TRUE(exec("INSERT INTO t VALUES (2)").ok);
  ASSERT_TRUE(exec("COMMIT").ok);
  // With nothing open, a new page changes nothing, on either connection.
  service.page_started();
  EXPECT_TRUE(select("SELECT 1 AS one", json::array(), "sqlite:other.db").ok);

  // A separate read-only connection reads the file itself. It should find 1 from before and 2 from
  // the new page's commit, in that order.
  sqlite3* stored = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file().c_str(), &stored, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* rows = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(stored, "SELECT group_concat(a) FROM (SELECT a FROM t ORDER BY a)", -1, &rows, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(rows), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)), "1,2");
  sqlite3_finalize(rows);
  sqlite3_close(stored);
}

// The process's highest resident size so far.
std::size_t peak_resident_bytes() {
  // On Linux ru_maxrss is in kilobytes, hence the factor of 1024. It is a peak that never falls,
  // so tests compare it before and after a call.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// With default options the answer limit is 256 MiB, as the message below says. A huge value must
// be refused without first being copied into memory.
TEST(SqlResultLimit, AHugeValueIsRefusedBeforeItIsCopied) {
  test::TempDir dir;
  SqlService service(SqlOptions{dir.str("config")});  // the program's own limit
  ASSERT_TRUE(call(service, "load", {{"db", "sqlite:lumeq.db"}}).ok);
  constexpr std::size_t blob = 100'000'000;
  struct Case {
    const char* query;
    std::size_t growth;  // at most this much more memory at the peak
  } cases[] = {
      // SQLite holds this zero blob as its length only (a constant one it would fill).
      {"SELECT 1 AS a, zeroblob(n) AS b FROM (SELECT 100000000 AS n)", blob / 10},
      // SQLite's own copy of the value, and no other.
      {"SELECT randomblob(100000000) AS b", blob + blob / 2},
  };
  // growth limits how far the peak may rise. For the zero blob that is a tenth of 100 MB, so the
  // value is never made. For randomblob it is 150 MB, room for SQLite's 100 MB copy but not a
  // second one.
  for (const auto& c : cases) {
    const std::size_t before = peak_resident_bytes();
    auto a = test::start(service, "select", {{"db", "sqlite:lumeq.db"}, {"query", c.query}});
    // start plus a 20-second wait turns a hang into a failed assertion, not a stuck test.
    ASSERT_TRUE(a.wait(std::chrono::seconds(20))) << c.query << " was not answered";
    EXPECT_FALSE(a.answer->ok) << c.query;
    EXPECT_EQ(a.answer->payload, "the result is too large (more than 256 MiB); select fewer rows or columns");
    EXPECT_LT(peak_resident_bytes() - before, c.growth) << c.query;
  }
  // A small zero blob still works, so the refusals left the connection usable.
  auto small = call(service, "select", {{"db", "sqlite:lumeq.db"}, {"query", "SELECT length(zeroblob(1000)) AS n"}});
  EXPECT_EQ(small.value(), json::parse(R"([{"n":1000}])"));
}

// Under a 300 ms limit, both endless recursive statements, a read and a write, must be stopped,
// and the save queued after each must then run on the same connection.
TEST(SqlTimeLimit, AnEndlessStatementIsStoppedAndLaterCallsRun) {
  test::TempDir dir;
  SqlOptions options{dir.str("config")};
  options.statement_time_limit = std::chrono::milliseconds(300);
  SqlService service(options);
  const json db = "sqlite:lumeq.db";
  ASSERT_TRUE(call(service, "load", {{"db", db}}).ok);
  ASSERT_TRUE(call(service, "execute", {{"db", db}, {"query", "CREATE TABLE t (a)"}}).ok);
  const char* endless[] = {
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c",
      "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c",
  };
  int saved = 0;
  for (const char* query : endless) {
    // The query that starts with W goes through select, and the INSERT through execute.
    auto runaway = test::start(service, query[0] == 'W' ? "select" : "execute", {{"db", db}, {"query", query}});
    // A save queued behind it, as the program's own would be.
    auto save = test::start(service, "execute",
                            {{"db", db}, {"query", "INSERT INTO t VALUES ($1)"}, {"values", json::array({++saved})}});
    ASSERT_TRUE(runaway.wait(std::chrono::seconds(20))) << query << " was never stopped";
    EXPECT_FALSE(runaway.answer->ok);
    EXPECT_EQ(runaway.answer->payload, "the statement ran longer than 300 ms and was stopped");
    // Two seconds is enough only because the save is answered soon after the runaway is stopped,
    // not after some longer timeout.
    ASSERT_TRUE(save.wait(std::chrono::seconds(2)));
    EXPECT_TRUE(save.answer->ok) << save.answer->payload;
  }
  auto after = test::start(service, "select", {{"db", db}, {"query", "SELECT a FROM t ORDER BY a"}});
  ASSERT_TRUE(after.wait(std::chrono::seconds(2))) << "the connection did not answer promptly";
  // Both saves committed, and the stopped INSERT left no rows.
  EXPECT_EQ(after.answer->payload, R"([{"a":1},{"a":2}])");
}

// The process's resident size now.
std::size_t resident_bytes() {
  // /proc/self/statm gives sizes in pages, and its second field is the resident set, turned into
  // bytes by the page size.
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

constexpr std::size_t MiB = 1u << 20;

// One statement for expect_bounded, with its expected payload and the peak memory growth it may
// cause.
struct MemoryCase {
  const char* query;
  const char* answer;  // the refusal, or for printf, which gives null for a text past the limit, the rows
  std::size_t growth;  // at most this much more memory at the peak
};

// Runs each statement under the program's own limits (256 MiB answers): it is
// answered as given without taking more memory than its bound, nothing of it
// stays, and the connection goes on.
void expect_bounded(const std::vector<MemoryCase>& cases) {
  test::TempDir dir;
  SqlService service(SqlOptions{dir.str("config")});
  // Building a service sets SQLite's process-wide heap limits. Passing -1 reads each limit without
  // changing it, so the constants can be compared directly.
  EXPECT_EQ(sqlite3_soft_heap_limit64(-1), kSqliteSoftHeapLimit);
  EXPECT_EQ(sqlite3_hard_heap_limit64(-1), kSqliteHeapLimit);
  const json db = "sqlite:lumeq.db";
  ASSERT_TRUE(call(service, "load", {{"db", db}}).ok);
  // Resident size after load. The end of the run checks that less than 64 MiB more than this stays
  // resident.
  const std::size_t at_start = resident_bytes();
  for (const auto& c : cases) {
    const std::size_t before = peak_resident_bytes();
    auto a = test::start(service, "select", {{"db", db}, {"query", c.query}});
    ASSERT_TRUE(a.wait(std::chrono::seconds(45))) << c.query << " was not answered";
    // A payload that starts with [ is a row array, so the call must succeed. Any other payload is
    // an error text and the call must fail.
    EXPECT_EQ(a.answer->ok, c.answer[0] == '[') << c.query;
    EXPECT_EQ(a.answer->payload, c.answer) << c.query;
    EXPECT_LT(peak_resident_bytes() - before, c.growth) << c.query;
  }
  EXPECT_LT(resident_bytes(), at_start + 64 * MiB);
  // A 1000-character printf still runs, so the limits left both printf and the connection working.
  auto small = call(service, "select", {{"db", db}, {"query", "SELECT length(printf('%.*c', 1000, 'x')) AS n"}});
  EXPECT_EQ(small.value(), json::parse(R"([{"n":1000}])"));
}

// printf past the length limit gives null, as MemoryCase notes. hex, group_concat and zeroblob
// over the limit fail with "string or blob too big". Each case has its own bound on memory.
TEST(SqlMemory, NoValueLongerThanAnAnswerIsBuilt) {
  expect_bounded({
      {"SELECT length(printf('%.*c', 900000000, 'x')) AS n", R"([{"n":null}])", 300 * MiB},
      {"SELECT length(hex(zeroblob(490000000))) AS n", "string or blob too big", 64 * MiB},
      {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 900000)"
       " SELECT length(group_concat(printf('%01000d', i))) AS n FROM n",
       "string or blob too big", 600 * MiB},
      {"SELECT zeroblob(1e9) AS b", "string or blob too big", 64 * MiB},
  });
}

// hex doubles each byte, so each column is a 250 MB text and the five together need 1.25 GB, past
// the 1 GiB heap limit. The call must fail with "out of memory".
TEST(SqlMemory, ValuesThatTogetherPassSqlitesHeapAreRefused) {
  // Five texts of 250 MB, each within the length limit: the fifth does not fit the heap.
  expect_bounded({
      {"SELECT hex(zeroblob(125000000)) AS a, hex(zeroblob(125000000)) AS b, hex(zeroblob(125000000)) AS c,"
       " hex(zeroblob(125000000)) AS d, hex(zeroblob(125000000)) AS e",
       "out of memory", static_cast<std::size_t>(kSqliteHeapLimit) + 128 * MiB},
  });
}

// Each value is counted by the bytes it takes once escaped in the JSON answer, not by its raw
// length. The limit is set to 4000 to show this.
TEST(SqlResultLimit, EscapesCountAsTheBytesTheyTakeInTheAnswer) {
  test::TempDir dir;
  SqlOptions options{dir.str("config")};
  options.max_result_bytes = 4000;
  SqlService service(options);
  const json db = "sqlite:lumeq.db";
  ASSERT_TRUE(call(service, "load", {{"db", db}}).ok);
  // [{"t":"…"}] with n characters written as \u0001 (or \u0000) takes 6n + 10 bytes.
  for (const char* c : {"char(1)", "char(0)"}) {
    // With a 4000-byte limit, 6n + 10 <= 4000 holds up to n = 665, which fills the limit exactly.
    // 666 needs 4006 bytes, so 666, 670 and 1000 are refused.
    for (int n : {1000, 660, 664, 665, 666, 670}) {
      // printf('%.*c', n, 'x') makes n x's, and replace turns them into n copies of the control
      // character.
      const std::string q = "SELECT replace(printf('%.*c', " + std::to_string(n) + ", 'x'), 'x', " + c + ") AS t";
      auto a = call(service, "select", {{"db", db}, {"query", q}});
      const bool fits = 6 * n + 10 <= 4000;
      ASSERT_EQ(a.ok, fits) << c << " " << n << ": " << a.payload.substr(0, 100);
      if (!fits) {
        EXPECT_EQ(a.payload, "the result is too large (more than 4000 bytes); select fewer rows or columns");
        continue;
      }
      // A fitting answer is exactly 6n + 10 bytes, so the escaping that was counted is the
      // escaping that was written.
      EXPECT_EQ(a.payload.size(), static_cast<std::size_t>(6 * n + 10));
      // c[5] is the digit in "char(1)" or "char(0)", and it picks the expected character.
      EXPECT_EQ(a.value()[0]["t"].get<std::string>(), std::string(n, c[5] == '1' ? '\x01' : '\0'));
    }
  }
  // Invalid bytes take the three of U+FFFD: 1,400 of them do not fit, 1,400 plain letters do.
  auto bad = call(service, "select",
                  {{"db", db}, {"query", "SELECT CAST(replace(printf('%.*c', 1400, 'x'), 'x', X'FF') AS TEXT) AS t"}});
  // 1,400 × 3 = 4,200 bytes of U+FFFD is over 4000, while 1,400 plain letters take 1,410 bytes and
  // fit.
  EXPECT_FALSE(bad.ok) << bad.payload.substr(0, 100);
  auto plain = call(service, "select", {{"db", db}, {"query", "SELECT printf('%.*c', 1400, 'x') AS t"}});
  EXPECT_TRUE(plain.ok) << plain.payload.substr(0, 100);
}

// A statement stopped by the 300 ms limit leaves an open transaction alone if it was a read. If it
// was a write, the transaction is rolled back and the answer says so.
TEST(SqlTimeLimit, AStopThatEndsTheOpenTransactionSaysSo) {
  test::TempDir dir;
  SqlOptions options{dir.str("config")};
  options.statement_time_limit = std::chrono::milliseconds(300);
  SqlService service(options);
  const json db = "sqlite:lumeq.db";
  // Runs each call through start and waits up to 20 seconds, so an endless statement that was
  // never stopped fails here instead of blocking the test.
  auto exec = [&](const std::string& q, const std::string& op = "execute") {
    auto p = test::start(service, op, {{"db", db}, {"query", q}});
    EXPECT_TRUE(p.wait(std::chrono::seconds(20))) << q << " was not answered";
    return *p.answer;
  };
  ASSERT_TRUE(call(service, "load", {{"db", db}}).ok);
  ASSERT_TRUE(exec("CREATE TABLE t (a)").ok);
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";

  // A stopped read leaves the transaction open, and says nothing of it.
  ASSERT_TRUE(exec("BEGIN").ok);
  ASSERT_TRUE(exec("INSERT INTO t VALUES ('kept')").ok);
  auto read = exec(endless, "select");
  EXPECT_EQ(read.payload, "the statement ran longer than 300 ms and was stopped");
  // COMMIT succeeds, so the stopped read kept the transaction and 'kept' is saved.
  ASSERT_TRUE(exec("COMMIT").ok);

  // A stopped write ends it: the page learns that 'first' is gone.
  ASSERT_TRUE(exec("BEGIN").ok);
  ASSERT_TRUE(exec("INSERT INTO t VALUES ('first')").ok);
  auto write = exec("INSERT INTO t " + endless);
  EXPECT_FALSE(write.ok);
  EXPECT_EQ(write.payload,
            "the statement ran longer than 300 ms and was stopped; the open transaction was rolled back");
  // With the transaction gone, 'second' runs in autocommit and is saved on its own.
  ASSERT_TRUE(exec("INSERT INTO t VALUES ('second')").ok);
  // COMMIT finds no transaction, and SQLite's message is passed through.
  EXPECT_EQ(exec("COMMIT").payload, "cannot commit - no transaction is active");
  // 'first' is gone, and 'kept' and 'second' remain in the order they were inserted.
  EXPECT_EQ(exec("SELECT a FROM t ORDER BY rowid", "select").payload, R"([{"a":"kept"},{"a":"second"}])");
}

// The front end's own schema steps and its largest statements, under the program's own limits.
class SqlFrontEndWork : public ::testing::Test {
 protected:
  // Loads the database before each test. The service uses default options, and dir is declared
  // first so its path exists when service is built.
  void SetUp() override { ASSERT_TRUE(call(service, "load", {{"db", db}}).ok); }
  Answer exec(const std::string& q, json values = json::array()) {
    return call(service, "execute", {{"db", db}, {"query", q}, {"values", values}});
  }

  test::TempDir dir;
  SqlService service{SqlOptions{dir.str("config")}};
  const json db = "sqlite:lumeq.db";
};

TEST_F(SqlFrontEndWork, SchemaStepsAndATenThousandAtomSessionRun) {
  ASSERT_TRUE(exec("CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL,"
                   " created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, pinned INTEGER NOT NULL DEFAULT 0,"
                   " token_count INTEGER NOT NULL DEFAULT 0, origin TEXT NOT NULL DEFAULT 'internal', query TEXT,"
                   " url TEXT)")
                  .ok);
  ASSERT_TRUE(exec("CREATE TABLE IF NOT EXISTS atoms (id TEXT PRIMARY KEY, title TEXT NOT NULL, body TEXT NOT NULL,"
                   " parent_id TEXT, session_id TEXT NOT NULL, timestamp INTEGER NOT NULL,"
                   " noise INTEGER NOT NULL DEFAULT 0, depth INTEGER NOT NULL DEFAULT 0,"
                   " raw_content TEXT NOT NULL DEFAULT '', children_parsed INTEGER NOT NULL DEFAULT 0, x REAL, y REAL,"
                   " FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE)")
                  .ok);
  // Additions of columns that exist fail as such, not as refusals; the new ones are added.
  for (const char* q : {"ALTER TABLE sessions ADD COLUMN origin TEXT NOT NULL DEFAULT 'internal'",
                        "ALTER TABLE atoms ADD COLUMN x REAL"}) {
    // ALTER on a column that exists must fail with SQLite's duplicate-column error, not with a
    // refusal, so a migration can try it and move on.
    auto a = exec(q);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.payload.find("duplicate column name"), std::string::npos) << a.payload;
  }
  // Columns not yet present are added.
  ASSERT_TRUE(exec("ALTER TABLE sessions ADD COLUMN subtitle TEXT").ok);
  ASSERT_TRUE(exec("ALTER TABLE atoms ADD COLUMN color TEXT").ok);
  ASSERT_TRUE(exec("CREATE TABLE IF NOT EXISTS skia_links (id TEXT PRIMARY KEY, from_id TEXT NOT NULL,"
                   " to_id TEXT NOT NULL, session_id TEXT NOT NULL)")
                  .ok);
  ASSERT_TRUE(exec("ALTER TABLE skia_links ADD COLUMN note TEXT").ok);
  // DELETEs that match no rows succeed with nothing to do.
  ASSERT_TRUE(exec("DELETE FROM atoms WHERE id IN ('demo-root','demo-navigate','demo-expand','demo-edit',"
                   "'demo-insert','demo-sessions','demo-noise')")
                  .ok);
  ASSERT_TRUE(exec("DELETE FROM atoms WHERE session_id = 'demo'").ok);
  ASSERT_TRUE(exec("DELETE FROM sessions WHERE id = 'demo'").ok);
  // Ten parameters, with null for query, url and subtitle. If s1 existed, ON CONFLICT would update
  // only title and updated_at.
  ASSERT_TRUE(exec("INSERT INTO sessions (id, title, created_at, updated_at, pinned, token_count, origin, query, url,"
                   " subtitle)\nVALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)\nON CONFLICT(id) DO UPDATE SET"
                   " title = excluded.title, updated_at = excluded.updated_at",
                   json::array({"s1", "Big", 1, 1, 0, 0, "internal", nullptr, nullptr, nullptr}))
                  .ok);

  // 10,000 atoms in statements of 40 rows (520 values), as the front end writes them.
  constexpr int kAtoms = 10000, kBatch = 40;
  // 250 batches of 40 rows. Each row uses 13 values, so each batch binds 520 parameters, $1 to
  // $520.
  for (int start = 0; start < kAtoms; start += kBatch) {
    std::string q =
        "INSERT OR REPLACE INTO atoms (id, title, body, parent_id, session_id, timestamp, noise, depth, raw_content,"
        " children_parsed, x, y, color)\nVALUES ";
    json values = json::array();
    for (int r = 0; r < kBatch; ++r) {
      const int i = start + r;
      q += r ? ", (" : "(";
      // Row r uses $13r+1 to $13r+13: row 0 uses $1 to $13, row 1 uses $14 to $26.
      for (int k = 1; k <= 13; ++k) q += (k > 1 ? ", $" : "$") + std::to_string(13 * r + k);
      q += ")";
      // Values follow the column order. parent_id is null for atom 0 and atom-((i-1)/4) otherwise,
      // so atom 9 gets atom-2 and each node has four children. Booleans bind as integers.
      for (json v : {json("atom-" + std::to_string(i)), json("Atom " + std::to_string(i)),
                     json("A body with a few words in it. " + std::to_string(i)),
                     i ? json("atom-" + std::to_string((i - 1) / 4)) : json(nullptr), json("s1"), json(i), json(false),
                     json(i % 5), json("- item"), json(true), json(1.5 * i), json(2.0), json(nullptr)})
        values.push_back(v);
    }
    auto a = exec(q, values);
    ASSERT_TRUE(a.ok) << "batch at " << start << ": " << a.payload;
  }
  // The whole 10,000-row session comes back in one answer, within the default answer limit.
  auto loaded = call(service, "select",
                     {{"db", db},
                      {"query", "SELECT * FROM atoms WHERE session_id = $1 ORDER BY timestamp ASC"},
                      {"values", json::array({"s1"})}});
  ASSERT_TRUE(loaded.ok) << loaded.payload;
  auto rows = loaded.value();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kAtoms));
  EXPECT_EQ(rows[9999]["id"], "atom-9999");
  // x was bound as 1.5 × i, so the last row reads 14998.5.
  EXPECT_EQ(rows[9999]["x"], 1.5 * 9999);
  // color was bound as null for every row.
  EXPECT_EQ(rows[0]["color"], nullptr);

  std::string ids;
  json values = json::array();
  // One IN list of 500 numbered parameters, matching atom-0 to atom-499.
  for (int i = 0; i < 500; ++i) {
    ids += (i ? ", $" : "$") + std::to_string(i + 1);
    values.push_back("atom-" + std::to_string(i));
  }
  EXPECT_EQ(exec("DELETE FROM atoms WHERE id IN (" + ids + ")", values).value()["rowsAffected"], 500);
  // Deleting s1 cascades to the 9,500 atoms left, so the count below is 0.
  EXPECT_EQ(exec("DELETE FROM sessions WHERE id = $1", json::array({"s1"})).value()["rowsAffected"], 1);
  EXPECT_EQ(call(service, "select", {{"db", db}, {"query", "SELECT count(*) AS n FROM atoms"}}).value(),
            json::parse(R"([{"n":0}])"));
}

// A 50 MB session file as the import stores it, under the program's own limits:
// one transaction of statements of 40 atoms, then the session read back whole.
TEST_F(SqlFrontEndWork, AFiftyMegabyteSessionFileImportsAndLoads) {
  // Three columns, with bodies of 25,000 bytes; 2,000 rows make 50 MB.
  ASSERT_TRUE(exec("CREATE TABLE atoms (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, body TEXT NOT NULL)").ok);
  constexpr int kAtoms = 2000, kBatch = 40;
  const std::string body(25'000, 'b');  // 2,000 of them: 50 MB
  // All 50 batches go into one transaction, opened and closed as separate calls.
  ASSERT_TRUE(exec("BEGIN").ok);
  // Each batch binds 120 values: row r uses $3r+1 to $3r+3.
  for (int start = 0; start < kAtoms; start += kBatch) {
    std::string q = "INSERT INTO atoms (id, session_id, body) VALUES ";
    json values = json::array();
    for (int r = 0; r < kBatch; ++r) {
      q += r ? ", " : "";
      q += "($" + std::to_string(3 * r + 1) + ", $" + std::to_string(3 * r + 2) + ", $" + std::to_string(3 * r + 3) +
           ")";
      for (json v : {json("atom-" + std::to_string(start + r)), json("s1"), json(body)}) values.push_back(v);
    }
    auto a = exec(q, values);
    ASSERT_TRUE(a.ok) << "batch at " << start << ": " << a.payload;
  }
  ASSERT_TRUE(exec("COMMIT").ok);
  // The answer of about 50 MB must fit the default 256 MiB answer limit.
  auto loaded =
      call(service, "select", {{"db", db}, {"query", "SELECT * FROM atoms WHERE session_id = $1"}, {"values", {"s1"}}});
  ASSERT_TRUE(loaded.ok) << loaded.payload.substr(0, 200);
  auto rows = loaded.value();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kAtoms));
  EXPECT_EQ(rows[kAtoms - 1]["body"], body);
}

// sqlite_path_for joins the name after "sqlite:" to the base folder. It refuses any name that
// could lead outside the folder or that names no file.
TEST(SqlitePath, NamesStayInsideTheFolder) {
  struct Case {
    const char* url;
    const char* path;  // null: refused
  } cases[] = {
      {"sqlite:lumeq.db", "/base/lumeq.db"},
      {"sqlite:sub/x.db", "/base/sub/x.db"},
      {"sqlite:..x.db", "/base/..x.db"},
      {"sqlite:../x.db", nullptr},
      {"sqlite:sub/../../x.db", nullptr},
      {"sqlite:/etc/x.db", nullptr},
      {"sqlite:~/x.db", nullptr},
      {"sqlite:sub/", nullptr},
      {"lumeq.db", nullptr},
  };
  // "..x.db" is only a name that starts with two dots, so it is kept. "../" and "sub/../../" climb
  // out of the folder. Absolute paths, ~, a trailing slash and a URL without "sqlite:" are all
  // refused.
  for (const auto& c : cases) {
    auto p = sqlite_path_for("/base", c.url);
    if (c.path) {
      // p holds either a path or an error text, and the error is printed when an accepted case
      // fails.
      ASSERT_TRUE(p.ok()) << c.url << ": " << p.error();
      EXPECT_EQ(*p, c.path);
    } else {
      EXPECT_FALSE(p.ok()) << c.url;
    }
  }
}

}  // namespace
}  // namespace lumeq::services
