// The counts a caller gives to the commands that list entries, rows or elements keep to the
// ceiling of one answer ("query.max_result_bytes"): past as many entries as could fit, the count
// is capped; a count within it is kept.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repositories/store/app_database.hpp"
#include "services/app_services.hpp"
#include "support/ipc_harness.hpp"
#include "support/sqlite/sqlite.hpp"

namespace qv {
namespace {

constexpr int kCeiling = 100000;
// The entries that fit under it: history rows, saved queries and backup rows take 256 bytes at
// least.
constexpr std::size_t kEntries = kCeiling / 256;

class CallerSizesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = (files.path() / "rows.db").string();
    {
      SqliteConnection c(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      c.exec("CREATE TABLE t (n INTEGER)");
      c.exec("INSERT INTO t VALUES (1), (2), (3)");
    }
    id = ipc.connect_sqlite("rows", path);
    const std::string many = "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 500) ";
    store_sql("INSERT INTO history (connection_id, sql, status, duration_ms, executed_at) " + many +
              "SELECT '" + id + "', 'SELECT ' || n, 'success', 1, strftime('%Y-%m-%d %H:%M:%S', 'now') || '+00:00' FROM g");
    store_sql("INSERT INTO saved_queries (id, name, query, tags, last_executed_at, created_at, updated_at) " + many +
              "SELECT 'q' || n, 'q' || n, 'SELECT 1', '[]', datetime('now'), datetime('now'), datetime('now') FROM g");
    store_sql("INSERT INTO backup_history (id, connection_id, connection_name, database_type, operation, file_path, "
              "status) " + many + "SELECT 'b' || n, '" + id + "', 'rows', 'sqlite', 'backup', '/tmp/b', 'success' FROM g");
  }
  void store_sql(const std::string& sql) {
    ipc.app().services()->db->with_connection([&](SqliteConnection& c) { c.exec(sql); });
  }

  test::TempDir files;
  test::IpcHarness ipc;
  std::string id;
};

TEST_F(CallerSizesTest, EveryCallerGivenCountIsCappedByTheCeilingOfOneAnswer) {
  struct Case {
    const char* command;
    Json args;
  };
  const std::vector<Case> cases{
      {"history_list_recent", Json::object()},
      {"history_list", {{"connectionId", id}}},
      {"history_search", {{"connectionId", id}, {"searchTerm", "SELECT"}}},
      {"queries_list_recent", Json::object()},
      {"backups_history_list", {{"connectionId", id}}},
  };
  for (const bool bounded : {false, true}) {
    if (bounded) ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", std::to_string(kCeiling)}});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.command) + (bounded ? " under the ceiling" : ""));
      Json args = c.args;
      // A count within the cap is the caller's.
      args["limit"] = bounded ? 5 : 1000;
      EXPECT_EQ(ipc.ok(c.command, args).size(), bounded ? 5u : 500u);
      // Past it, as many as fit: all 500 under the default ceiling.
      args["limit"] = 2000000000;
      EXPECT_EQ(ipc.ok(c.command, args).size(), bounded ? kEntries : 500u);
    }
  }
  // Counts of rows: a page and a statement's own limits answer their rows (the reads keep to the
  // ceiling in bytes as well).
  Json page = ipc.ok("rows_list", {{"connectionId", id}, {"databaseName", "main"}, {"table", "t"}, {"pageSize", 2000000000}});
  EXPECT_EQ(page["rows"].size(), 3u);
  Json paged = ipc.ok("db_queries_execute", {{"connectionId", id},
                                             {"query", "SELECT n FROM t"},
                                             {"options", {{"limit", 1000000000000}, {"autoLimit", {{"mode", "explicit"}, {"value", 1000000000000}}}}}});
  EXPECT_EQ(paged["rows"].size(), 3u);
}

// Entries of 20 KB each: a listing answers as many as its JSON text holds under the ceiling,
// whatever count the caller gave, not as many as 256 bytes an entry would allow.
TEST_F(CallerSizesTest, ListingsKeepToTheCeilingInTheBytesTheyAnswer) {
  const std::string many = "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 50) ";
  store_sql("INSERT INTO history (connection_id, sql, status, duration_ms, executed_at) " + many + "SELECT '" + id +
            "', 'SELECT ' || n || ' ' || printf('%.20000c', 'x'), 'success', 1, "
            "strftime('%Y-%m-%d %H:%M:%S', 'now', '+1 day') || '+00:00' FROM g");
  store_sql("INSERT INTO saved_queries (id, name, query, tags, last_executed_at, created_at, updated_at) " + many +
            "SELECT 'w' || n, 'w' || n, printf('%.20000c', 'y'), '[]', datetime('now', '+1 day'), datetime('now'), "
            "datetime('now') FROM g");
  ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", std::to_string(kCeiling)}});
  struct Case {
    const char* command;
    Json args;
    bool large_first;  // the 20 KB entries come first
  };
  const std::vector<Case> cases{
      {"history_list_recent", {{"limit", 1000}}, true},
      {"history_list", {{"connectionId", id}, {"limit", 1000}}, true},
      {"history_search", {{"connectionId", id}, {"searchTerm", "xxxx"}, {"limit", 1000}}, true},
      {"queries_list_recent", {{"limit", 1000}}, false},
      {"queries_list", Json::object(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Json answer = ipc.ok(c.command, c.args);
    EXPECT_LE(answer.dump().size(), static_cast<std::size_t>(kCeiling));
    if (c.large_first) {
      EXPECT_GE(answer.size(), 3u);  // 20 KB entries: four fit
      EXPECT_LT(answer.size(), 6u);
    }
  }
}

}  // namespace
}  // namespace qv
