// The SQL tools on MariaDB 10.11 and ClickHouse through build_tool_context: catalogue, samples,
// plans, bounded reads in the read-only mode, and refusals that leave the data as it was.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "integration/assistant/tool_harness.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

struct Server {
  std::string type, host, port, user, password, database;
};

// Connection names are unique in the store: each connection is named after its role.
std::string create(IpcHarness& ipc, const Server& s, const std::string& database, const std::string& role) {
  Json config = {{"type", s.type},
                 {"host", s.host},
                 {"port", std::stoi(s.port)},
                 {"database", database},
                 {"auth", {{"type", "password"}, {"username", s.user}, {"password", s.password}}}};
  std::string id = ipc.ok("connections_create", {{"data", {{"name", role + " " + database}, {"type", s.type}, {"config", config}}}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  return id;
}

Json exec(IpcHarness& ipc, const std::string& id, const std::string& sql) {
  return ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", sql}});
}

// The same checks on both engines; `big` is a table of 3000 rows. ClickHouse 18.16 has no EXPLAIN:
// there the plan is the tool's failure message.
void check_sql_tools(IpcHarness& ipc, const std::string& admin, const assistant::ToolContext& c,
                     const std::string& fingerprint_sql, bool server_explains = true) {
  const std::string before = exec(ipc, admin, fingerprint_sql)["rows"].dump();
  Json tables = tool_json("list_tables", Json::object(), c);
  EXPECT_GE(tables["count"].get<int>(), 2) << tables.dump();
  Json described = tool_json("get_table_schema", Json{{"tables", {"t"}}}, c);
  ASSERT_EQ(described["found"], 1) << described.dump();
  EXPECT_EQ(described["tables"][0]["columns"].size(), 3u);
  Json found = tool_json("search_columns", Json{{"pattern", "STAT"}}, c);
  EXPECT_EQ(found["returned"], 1) << found.dump();
  Json samples = tool_json("get_sample_values", Json{{"table", "t"}, {"column", "status"}}, c);
  EXPECT_EQ(samples["returned"], 2) << samples.dump();
  if (server_explains) {
    Json plan = tool_json("explain_statement", Json{{"statement", "SELECT * FROM t WHERE id = 1"}}, c);
    EXPECT_FALSE(plan["plan"].get<std::string>().empty());
  } else {
    EXPECT_EQ(tool_error("explain_statement", Json{{"statement", "SELECT * FROM t WHERE id = 1"}}, c)
                  .rfind("explain_statement failed [QUERY_001]: ", 0),
              0u);
  }
  Json rows = tool_json("execute_statement", Json{{"statement", "SELECT id, status FROM t ORDER BY id"}}, c);
  EXPECT_EQ(rows["columns"].dump(), R"(["id","status"])");
  EXPECT_EQ(rows["row_count"], 3);
  for (const std::string sql : {"SELECT n FROM big", "SELECT n FROM big LIMIT 1000000",
                                "SELECT n FROM big UNION ALL SELECT n FROM big"}) {
    Json cut = tool_json("execute_statement", Json{{"statement", sql}, {"limit", 4}}, c);
    EXPECT_EQ(cut["rows"].size(), 4u) << sql;
  }
  Json dbs = tool_json("list_databases", Json::object(), c);
  EXPECT_GE(dbs["count"].get<int>(), 1);
  for (const std::string sql : {"DELETE FROM t", "INSERT INTO t VALUES (9, 'x', 'y')", "DROP TABLE t",
                                "SELECT 1; DELETE FROM t", "SELECT sleep(1)", "TRUNCATE TABLE t",
                                "SELECT 1 -- x\r\n; DELETE FROM t", "CREATE TABLE u (a int)"}) {
    SCOPED_TRACE(sql);
    EXPECT_TRUE(run_tool("execute_statement", Json{{"statement", sql}}, c).is_error);
    EXPECT_TRUE(run_tool("explain_statement", Json{{"statement", sql}}, c).is_error);
  }
  // Both engines end a line comment only at a line feed: after a lone carriage return the rest is
  // comment, and the read runs alone.
  EXPECT_EQ(tool_json("execute_statement", Json{{"statement", "SELECT 1 -- x\r; DELETE FROM t"}}, c)["rows"].size(), 1u);
  EXPECT_EQ(exec(ipc, admin, fingerprint_sql)["rows"].dump(), before);
}

TEST(MariaDbToolsTest, SqlToolsRunOnMariaDb) {
  Server s{"mariadb"};
  QV_REQUIRE_SERVER(s.host, "QV_TEST_MYSQL_HOST");
  QV_REQUIRE_SERVER(s.port, "QV_TEST_MYSQL_PORT");
  QV_REQUIRE_SERVER(s.user, "QV_TEST_MYSQL_USER");
  QV_REQUIRE_SERVER(s.password, "QV_TEST_MYSQL_PASSWORD");
  QV_REQUIRE_SERVER(s.database, "QV_TEST_MYSQL_DATABASE");
  IpcHarness ipc;
  const std::string database = "qv_tools_" + std::to_string(::getpid());
  const std::string server = create(ipc, s, s.database, "server");
  exec(ipc, server, "CREATE DATABASE " + database);
  const std::string admin = create(ipc, s, database, "admin");
  exec(ipc, admin, "CREATE TABLE t (id INT PRIMARY KEY, v TEXT, status VARCHAR(10))");
  exec(ipc, admin, "INSERT INTO t VALUES (1, 'a', 'open'), (2, 'b', 'closed'), (3, 'c', 'open')");
  exec(ipc, admin, "CREATE TABLE big (n INT)");
  exec(ipc, admin, "INSERT INTO big SELECT seq FROM seq_1_to_3000");
  const std::string id = create(ipc, s, database, "tools");
  const assistant::ToolContext c = tool_context(ipc, id, DatabaseType::Mariadb, database);
  check_sql_tools(ipc, admin, c,
                  "SELECT (SELECT GROUP_CONCAT(id, v, status) FROM t), (SELECT COUNT(*) FROM big), "
                  "(SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE())");

  // The server's default sql_mode escapes backslashes and the guard reads literals that way: an
  // escaped quote stays inside its literal, and so does the call after it.
  EXPECT_EQ(c.sql_lex.mysql_backslashes, sql::BackslashEscapes::On);
  EXPECT_EQ(tool_json("execute_statement", Json{{"statement", "SELECT 'it\\'s' AS a"}}, c)["rows"].dump(),
            R"([["it's"]])");
  EXPECT_EQ(tool_json("execute_statement", Json{{"statement", "SELECT 'C:\\', SLEEP(3) -- '"}}, c)["rows"].dump(),
            R"([["C:', SLEEP(3) -- "]])");
  // A session whose statement turned escapes off is not lent again.
  exec(ipc, id, "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(exec(ipc, id, "SELECT @@SESSION.sql_mode LIKE '%NO_BACKSLASH_ESCAPES%' AS b")["rows"].dump(), "[[0]]");
    EXPECT_EQ(tool_json("execute_statement", Json{{"statement", "SELECT 'a\\'' AS a"}}, c)["rows"].dump(),
              R"([["a'"]])");
  }
  exec(ipc, server, "DROP DATABASE " + database);
}

TEST(ClickHouseToolsTest, SqlToolsRunOnClickHouse) {
  Server s{"clickhouse"};
  QV_REQUIRE_SERVER(s.host, "QV_TEST_CLICKHOUSE_HOST");
  QV_REQUIRE_SERVER(s.port, "QV_TEST_CLICKHOUSE_PORT");
  QV_REQUIRE_SERVER(s.user, "QV_TEST_CLICKHOUSE_USER");
  QV_REQUIRE_SERVER(s.password, "QV_TEST_CLICKHOUSE_PASSWORD");
  IpcHarness ipc;
  const std::string database = "qv_tools_" + std::to_string(::getpid());
  const std::string server = create(ipc, s, "default", "server");
  exec(ipc, server, "CREATE DATABASE " + database);
  exec(ipc, server, "CREATE TABLE " + database + ".t (id UInt64, v String, status String) ENGINE = MergeTree ORDER BY id");
  exec(ipc, server, "INSERT INTO " + database + ".t VALUES (1, 'a', 'open'), (2, 'b', 'closed'), (3, 'c', 'open')");
  exec(ipc, server, "CREATE TABLE " + database + ".big (n UInt64) ENGINE = MergeTree ORDER BY n");
  exec(ipc, server, "INSERT INTO " + database + ".big SELECT number FROM system.numbers LIMIT 3000");
  const std::string id = create(ipc, s, database, "tools");
  check_sql_tools(ipc, server, tool_context(ipc, id, DatabaseType::Clickhouse, database),
                  "SELECT (SELECT groupArray(v) FROM " + database + ".t), (SELECT count() FROM " + database +
                      ".big), (SELECT count() FROM system.tables WHERE database = '" + database + "')",
                  false);
  exec(ipc, server, "DROP DATABASE " + database);
}

}  // namespace
}  // namespace qv::test
