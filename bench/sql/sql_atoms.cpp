// Writes 10,000 atom rows through the SQL service in statements of 40 rows
// (520 parameters each, awaited one after another as the front end does), and
// the same statements with literal values through the sqlite3 command-line
// tool on a file of its own; prints both times and their ratio.
//   bench_sql_atoms [rows]
#include <glib.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "services/sql.h"

using lumeq::services::SqlOptions;
using lumeq::services::SqlService;
using nlohmann::json;

namespace {

const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL, pinned INTEGER NOT NULL DEFAULT 0, token_count INTEGER NOT NULL DEFAULT 0,"
    " origin TEXT NOT NULL DEFAULT 'internal', query TEXT, url TEXT)",
    "CREATE TABLE IF NOT EXISTS atoms (id TEXT PRIMARY KEY, title TEXT NOT NULL, body TEXT NOT NULL, parent_id TEXT,"
    " session_id TEXT NOT NULL, timestamp INTEGER NOT NULL, noise INTEGER NOT NULL DEFAULT 0,"
    " depth INTEGER NOT NULL DEFAULT 0, raw_content TEXT NOT NULL DEFAULT '', children_parsed INTEGER NOT NULL DEFAULT "
    "0,"
    " x REAL, y REAL, color TEXT, FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE)",
    "INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 'Bench', 1, 1)",
};
const char* kInsert =
    "INSERT OR REPLACE INTO atoms (id, title, body, parent_id, session_id, timestamp, noise, depth, raw_content,"
    " children_parsed, x, y, color)\nVALUES ";

// Thirteen values in the column order of kInsert. Parents form a tree with four children each:
// atom i hangs under atom (i − 1) / 4, so atom 5 is a child of atom 1, and atom 0 has none; noise
// and children_parsed are booleans and every third row has a color.
json atom_values(int i) {
  std::string id = "atom-" + std::to_string(i);
  json parent = i == 0 ? json(nullptr) : json("atom-" + std::to_string((i - 1) / 4));
  return json::array({id, "Atom title " + std::to_string(i),
                      "A body of an atom with some words in it, as a chat answer gives them. " + std::to_string(i),
                      parent, "s1", 1700000000000LL + i, i % 7 == 0, i % 5,
                      "## Raw content\n- item " + std::to_string(i), i % 2 == 0, 310.0 * (i % 9), 72.0 * (i / 9),
                      i % 3 == 0 ? json("#ff8800") : json(nullptr)});
}

// SQL literal text for one value: NULL, booleans as 1 or 0, strings quoted with each quote doubled
// (it's becomes 'it''s'), and numbers as their JSON text.
std::string literal(const json& v) {
  if (v.is_null()) return "NULL";
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_string()) {
    std::string s = "'";
    for (char c : v.get<std::string>()) s += c == '\'' ? std::string("''") : std::string(1, c);
    return s + "'";
  }
  return v.dump();
}

// Runs a call and waits for its answer as the page's await would.
bool call(SqlService& s, const std::string& op, const std::string& args_text) {
  std::mutex m;
  std::condition_variable cv;
  int state = 0;
  std::string error;
  auto reply = lumeq::core::make_reply([&](bool ok, std::string payload) {
    std::lock_guard lock(m);
    if (!ok) error = payload;
    state = ok ? 1 : 2;
    cv.notify_one();
  });
  s.call(op, json::parse(args_text), std::move(reply));
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return state != 0; });
  if (state == 2) std::cerr << op << ": " << error << "\n";
  return state == 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int per = 40;
  std::string tmpl = (std::filesystem::temp_directory_path() / "lumeq-bench-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(tmpl.data());

  // The statements, as the page builds them.
  std::vector<std::string> args_texts, literal_sql;
  // Each statement holds up to per rows; 10,000 rows make 250 statements.
  for (int start = 0; start < rows; start += per) {
    std::string q = kInsert, lit = kInsert;
    json values = json::array();
    for (int r = 0; r < per && start + r < rows; ++r) {
      json a = atom_values(start + r);
      q += r ? ", (" : "(";
      lit += r ? ", (" : "(";
      for (int k = 0; k < 13; ++k) {
        // Parameters are numbered row by row: column k of row r is $(13r + k + 1), so row 1 starts
        // at $14 and a full statement ends at $520.
        q += (k ? ", $" : "$") + std::to_string(13 * r + k + 1);
        lit += (k ? ", " : "") + literal(a[k]);
        values.push_back(a[k]);
      }
      q += ")";
      lit += ")";
    }
    args_texts.push_back(json{{"db", "sqlite:bench.db"}, {"query", q}, {"values", values}}.dump());
    literal_sql.push_back(lit + ";\n");
  }

  SqlService service(SqlOptions{(dir / "service").string()});
  // The schema goes in through the service untimed, so the timing covers only the atom inserts.
  if (!call(service, "load", R"({"db":"sqlite:bench.db"})")) return 1;
  for (const char* s : kSchema)
    if (!call(service, "execute", json{{"db", "sqlite:bench.db"}, {"query", s}}.dump())) return 1;
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& a : args_texts)
    if (!call(service, "execute", a)) return 1;
  double service_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // The command-line tool with the same connection settings, one autocommitted statement each.
  std::filesystem::path script = dir / "cli.sql", setup = dir / "setup.sql", cli_db = dir / "cli.db";
  {
    std::ofstream s(setup);
    // journal_mode = WAL is kept in the database file and so is set once in the setup run;
    // foreign_keys and synchronous apply per connection and so open the timed script.
    s << "PRAGMA journal_mode = WAL;\n";
    for (const char* q : kSchema) s << q << ";\n";
    std::ofstream b(script);
    b << "PRAGMA foreign_keys = ON;\nPRAGMA synchronous = FULL;\n";
    for (const auto& l : literal_sql) b << l;
  }
  // -bail stops at the first failing statement and makes sqlite3 exit nonzero, which ends the
  // benchmark with status 1.
  std::string base = "sqlite3 -batch -bail " + cli_db.string() + " < ";
  if (std::system((base + setup.string() + " > /dev/null").c_str()) != 0) return 1;
  auto t1 = std::chrono::steady_clock::now();
  if (std::system((base + script.string()).c_str()) != 0) return 1;
  double cli_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();

  std::printf("rows %d in %zu statements of up to %d rows (%d parameters)\n", rows, args_texts.size(), per, per * 13);
  // A ratio above 1 means the service took longer than the command-line tool.
  std::printf("sql service: %.3f s\nsqlite3 CLI: %.3f s\nratio: %.2f (goal <= 2)\n", service_s, cli_s,
              service_s / cli_s);
  std::filesystem::remove_all(dir);
  return 0;
}
