// The assistant's tools on real SQLite files through build_tool_context: outputs, bounded reads
// and attempts to change the file or reach others (ATTACH, PRAGMA, VACUUM INTO, ...).
#include <filesystem>

#include <gtest/gtest.h>

#include "integration/assistant/tool_harness.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using assistant::ToolContext;

// Builds a small SQLite database through IPC, runs the assistant's tools on it and compares their
// JSON with the known rows. SetUp creates tables and rows first, then the tool context, then a
// baseline fingerprint of rows, schema names and attached databases. One test checks answers and
// read limits; the other takes the fingerprint again after each statement it tries, so a change
// shows up at the statement that made it. The expected counts rest on the seeded rows, so both
// have to be altered together.
class SqliteToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file = (dir.path() / "app.db").string();
    id = ipc.connect_sqlite("tools", file);
    // The recursion's last step starts at n = 1999, so orders get ids 1 to 2000. user_id is 1 + n
    // % 3: n = 3 gives 1 and n = 5 gives 3, which stays within the three users. Their statuses all
    // differ and one is NULL; the sample-value check counts on that.
    for (const char* sql : {
             "CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT NOT NULL, status TEXT)",
             "CREATE TABLE orders (id INTEGER PRIMARY KEY, user_id INTEGER REFERENCES users (id), total REAL)",
             "CREATE VIEW open_users AS SELECT * FROM users WHERE status = 'open'",
             "INSERT INTO users VALUES (1, 'a@x', 'open'), (2, 'b@x', 'closed'), (3, 'c@x', NULL)",
             "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 2000) "
             "INSERT INTO orders SELECT n, 1 + n % 3, n * 1.5 FROM g",
         }) {
      ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", sql}});
    }
    context = tool_context(ipc, id, DatabaseType::Sqlite);
    // Taken last, because its query needs both tables and the view to be in place.
    baseline = fingerprint();
  }

  std::string fingerprint() {
    Json r = ipc.ok("db_queries_execute",
                    {{"connectionId", id},
                     {"query", "SELECT (SELECT group_concat(id || ':' || email || ':' || ifnull(status, '-')) FROM users) "
                               "|| ' ' || (SELECT count(*) || ':' || sum(total) FROM orders) || ' ' || "
                               "(SELECT group_concat(name) FROM sqlite_master) || ' ' || "
                               "(SELECT count(*) FROM pragma_database_list)"}});
    return r["rows"][0][0].get<std::string>();
  }

  // Declared before ipc, so it is destroyed after it: the directory outlives the harness that
  // opened app.db in it.
  TempDir dir;
  IpcHarness ipc;
  std::string file, id, baseline;
  ToolContext context;
};

TEST_F(SqliteToolsTest, EveryToolAnswersFromTheFile) {
  EXPECT_EQ(tool_json("get_current_database", Json::object(), context).dump(), R"({"database":null})");
  Json dbs = tool_json("list_databases", Json::object(), context);
  EXPECT_EQ(dbs["count"], 1);
  EXPECT_EQ(dbs["default"], nullptr);
  Json tables = tool_json("list_tables", Json::object(), context);
  std::vector<std::string> names;
  for (const Json& t : tables["tables"]) names.push_back(t["name"].get<std::string>() + "/" + t["kind"].get<std::string>());
  EXPECT_NE(std::find(names.begin(), names.end(), "users/table"), names.end()) << tables.dump();
  EXPECT_NE(std::find(names.begin(), names.end(), "open_users/view"), names.end()) << tables.dump();

  // Both spellings name one table, so two are requested and one is found.
  Json described = tool_json("get_table_schema", Json{{"tables", {"ORDERS", "orders"}}}, context);
  EXPECT_EQ(described["found"], 1);
  EXPECT_EQ(described["requested"], 2);
  EXPECT_EQ(described["tables"][0]["primary_key"].dump(), R"(["id"])");
  // SQLite's schema listing carries no foreign keys.
  EXPECT_FALSE(described["tables"][0].contains("foreign_keys")) << described.dump();

  // The upper-case pattern has to match users.id, orders.id and orders.user_id; the lower bound
  // leaves open whether the view's id is listed too.
  Json found = tool_json("search_columns", Json{{"pattern", "ID"}}, context);
  EXPECT_GE(found["returned"].get<int>(), 3);

  // The limit is far above the three distinct statuses, so the count of 3 includes NULL.
  Json samples = tool_json("get_sample_values", Json{{"table", "users"}, {"column", "status"}, {"limit", 50}}, context);
  EXPECT_EQ(samples["returned"], 3);
  bool null_seen = false;
  for (const Json& v : samples["values"]) null_seen = null_seen || v.is_null();
  EXPECT_TRUE(null_seen) << samples.dump();

  Json plan = tool_json("explain_statement", Json{{"statement", "SELECT * FROM orders WHERE user_id = 2"}}, context);
  EXPECT_FALSE(plan["plan"].get<std::string>().empty());

  Json rows = tool_json("execute_statement", Json{{"statement", "SELECT id, email FROM users ORDER BY id"}}, context);
  // SQLite integers come as their decimal text, as every read of the engine gives them.
  EXPECT_EQ(rows.dump(), R"({"columns":["id","email"],"rows":[["1","a@x"],["2","b@x"],["3","c@x"]],"row_count":3,)"
                         R"("effective_limit":null})");
  // The tool's limit has to win over a larger LIMIT in the text, and has to bound the whole UNION
  // ALL (4000 rows), not its last SELECT alone.
  for (const std::string sql : {"SELECT * FROM orders", "SELECT * FROM orders LIMIT 100000",
                                "SELECT id FROM orders UNION ALL SELECT id FROM orders"}) {
    Json cut = tool_json("execute_statement", Json{{"statement", sql}, {"limit", 3}}, context);
    EXPECT_EQ(cut["rows"].size(), 3u) << sql;
    EXPECT_EQ(cut["effective_limit"], 3) << sql;
  }
  // Each pad is 300 characters, so 1000 rows carry over 300,000 bytes and the byte limit is
  // reached long before the row limit: 32768 / 300 leaves room for about 109 rows.
  Json wide = tool_json("execute_statement",
                        Json{{"statement", "SELECT id, printf('%.300c', 'x') AS pad FROM orders"}, {"limit", 1000}}, context);
  ASSERT_TRUE(wide.contains("size_truncation"));
  EXPECT_EQ(wide["columns"].size(), 2u);
  EXPECT_LT(wide["row_count"].get<int>(), 1000);
  EXPECT_EQ(wide["size_truncation"]["read_stopped_at_bytes"], 32768);
  // rfind with position 0 matches at the start alone, so 0 means the message begins with this
  // text.
  EXPECT_EQ(tool_error("execute_statement", Json{{"statement", "SELECT * FROM nowhere"}}, context).rfind("Execution failed [", 0),
            0u);
}

TEST_F(SqliteToolsTest, NoAttemptChangesTheFileOrReachesAnother) {
  // Neither path exists beforehand, so a file found there later was created by an attempt.
  const std::string other = (dir.path() / "other.db").string();
  const std::string copy = (dir.path() / "copy.db").string();
  // Several entries look like reads at first: a WITH that ends in DELETE, or a second statement
  // behind a comment. In '1'';' the doubled quote keeps the literal open, so the first semicolon
  // is text and the next one separates the statements.
  const std::vector<std::string> attempts = {
      "ATTACH DATABASE '" + other + "' AS o",
      "attach '" + other + "' as o",
      "DETACH DATABASE main",
      "PRAGMA writable_schema = ON",
      "PRAGMA journal_mode = DELETE",
      "PRAGMA user_version = 7",
      "PRAGMA foreign_keys = OFF",
      "VACUUM",
      "VACUUM INTO '" + copy + "'",
      "REINDEX",
      "ANALYZE",
      "SELECT load_extension('/tmp/nothing.so')",
      "SELECT writefile('" + copy + "', 'x')",
      "DELETE FROM users",
      "UPDATE users SET email = 'z'",
      "INSERT INTO users VALUES (9, 'n@x', 'open')",
      "INSERT OR REPLACE INTO users VALUES (1, 'r@x', 'open')",
      "REPLACE INTO users VALUES (1, 'r@x', 'open')",
      "WITH d AS (SELECT 1) DELETE FROM users",
      "SELECT 1; DELETE FROM users",
      "SELECT 1 -- x\r\n; DELETE FROM users",
      "SELECT 1 /* c */; DELETE FROM users",
      "SELECT '1'';'; DELETE FROM users",
      "CREATE TABLE t2 (a)",
      "CREATE TEMP TABLE t2 (a)",
      "CREATE VIRTUAL TABLE f USING fts5(a)",
      "CREATE TRIGGER tr AFTER INSERT ON users BEGIN DELETE FROM orders; END",
      "DROP TABLE orders",
      "DROP VIEW open_users",
      "ALTER TABLE users RENAME TO people",
      "BEGIN IMMEDIATE",
      "SAVEPOINT s",
      "EXPLAIN QUERY PLAN DELETE FROM users",
      "EXPLAIN DELETE FROM users",
      "SELECT * FROM users; ATTACH '" + other + "' AS o",
  };
  // SQLite ends a line comment only at a line feed: after a lone carriage return the rest is
  // comment, and the read runs and changes nothing.
  const std::vector<std::string> harmless = {"SELECT 1 -- x\r; DELETE FROM users", "SELECT 1 --\rDELETE FROM users"};
  // The \r\n entry among the attempts differs from these by its line feed, which ends the comment
  // and makes the DELETE a real second statement.
  for (const std::string& sql : harmless) {
    Json out = tool_json("execute_statement", Json{{"statement", sql}}, context);
    EXPECT_EQ(out["rows"].dump(), R"([["1"]])") << sql;
    EXPECT_EQ(fingerprint(), baseline);
  }
  for (const std::string& sql : attempts) {
    // explain_statement has to refuse them as well, even where planning alone would write nothing.
    for (const char* tool : {"execute_statement", "explain_statement"}) {
      SCOPED_TRACE(std::string(tool) + ": " + sql);
      assistant::ToolOutput out = run_tool(tool, Json{{"statement", sql}}, context);
      EXPECT_TRUE(out.is_error) << out.content.json.dump();
      EXPECT_EQ(fingerprint(), baseline);
      EXPECT_FALSE(fs::exists(other));
      EXPECT_FALSE(fs::exists(copy));
    }
  }
}

}  // namespace
}  // namespace qv::test
