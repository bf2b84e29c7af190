// Every cell as rows_list shows it, written back through every edit path (rows_update,
// rows_update_cell, rows_delete then rows_insert) on tables named with and without their
// database: each path finds its row by the key as shown and leaves the row as the engine's own
// client printed it before. Keys of char(n), FLOAT and integer columns; bytes, JSON documents and
// arrays, also behind domains over domains.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <fstream>

#include "support/ipc_harness.hpp"
#include "support/query_exec.hpp"
#include "support/shell_output.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

// An unset server variable becomes an empty string here, so the engine builders below can run
// before anyone has checked that a server is configured.
std::string var(const char* name) { return server_var(name).value_or(""); }

// One table under the different names the commands and the client expect. The first three fields
// go into requests, while sql goes into statements that the engine's own client runs.
struct Table {
  std::string window_database;  // the commands' databaseName ("" : the session's)
  std::string window_table;     // the commands' table
  std::string cell_table;       // rows_update_cell's table
  std::string sql;              // as the client names it
  std::string key;              // the key column
};

// Everything a test needs for one server. The client runs outside the program's commands, so the
// expected output does not come from the code under test.
struct Engine {
  std::string name;
  std::string server_var;
  std::function<std::string(const std::string& sql)> client;  // one statement text, its output
  std::vector<std::string> setup;
  std::vector<std::string> teardown;
  std::vector<Table> tables;
  Json form;
};

Engine postgres_engine() {
  // The process id keeps runs on one server apart. A schema left by an earlier process with the
  // same id is dropped by the first setup statement.
  const std::string s = "qv82e_" + std::to_string(::getpid());
  const std::string url = var("QV_TEST_PG_URL");
  const std::string db = var("QV_TEST_PG_DATABASE");
  Engine e{.name = "postgres", .server_var = "QV_TEST_PG_URL"};
  // The url is captured by value because the lambda is stored in the Engine and outlives this
  // function.
  e.client = [url](const std::string& sql) {
    // Startup files are skipped and the output is bare rows with "|" between columns, which lets
    // the tests compare it as plain text. ON_ERROR_STOP and the status check below make a failing
    // statement visible.
    const auto [status, out] = shell_status_output("psql " + shell_quote(url) + " -X -q -A -t -v ON_ERROR_STOP=1 -c " + shell_quote(sql));
    // An ASSERT cannot be used in a lambda that returns a value, so a failure is recorded and the
    // output is still returned.
    EXPECT_EQ(status, 0) << out;
    return out;
  };
  // Order matters: the schema comes first, each domain before the one built on it, and the tables
  // last. The key 'a' in a char(5) column is padded with four blanks. The doubled backslash
  // reaches SQL as \x00ff, the two bytes 00 and ff, which are not valid UTF-8 text.
  e.setup = {"DROP SCHEMA IF EXISTS " + s + " CASCADE; CREATE SCHEMA " + s,
             "CREATE DOMAIN " + s + ".b1 AS bytea; CREATE DOMAIN " + s + ".b2 AS " + s + ".b1",
             "CREATE DOMAIN " + s + ".j1 AS jsonb; CREATE DOMAIN " + s + ".j2 AS " + s + ".j1",
             "CREATE DOMAIN " + s + ".a1 AS int[]; CREATE DOMAIN " + s + ".a2 AS " + s + ".a1",
             "CREATE TABLE " + s + ".padded (k char(5) PRIMARY KEY, by " + s + ".b2, doc " + s + ".j2, ia " + s +
                 ".a2, plain bytea, t text)",
             "INSERT INTO " + s + ".padded VALUES ('a', '\\x00ff', '{\"a\": [1, \"x\"]}', '{1,NULL,3}', '\\x0102', 'one')",
             "CREATE TABLE " + s + ".numbered (id int PRIMARY KEY, by " + s + ".b2, doc " + s + ".j2)",
             "INSERT INTO " + s + ".numbered VALUES (1, '\\xdeadbeef', '[true, null]')"};
  e.teardown = {"DROP SCHEMA IF EXISTS " + s + " CASCADE"};
  // Each table is entered twice, first with the database name and then without. The import test
  // takes the last entry, so "numbered" has to stay at the end.
  for (const auto& [name, key] : {std::pair<std::string, std::string>{"padded", "k"}, {"numbered", "id"}}) {
    e.tables.push_back({db, s + "." + name, s + "." + name, s + "." + name, key});
    e.tables.push_back({"", s + "." + name, s + "." + name, s + "." + name, key});
  }
  e.form = test_server_form("postgres");
  return e;
}

Engine mariadb_engine() {
  // In the connection's own database, so that a table named without it is found there.
  const std::string db = var("QV_TEST_MYSQL_DATABASE");
  const std::string t = "i82_float_" + std::to_string(::getpid());
  // The password travels in the environment of the command. Batch mode without column names gives
  // tab-separated rows and no header. No default database is passed, so the client's statements
  // must name it.
  const std::string login = "MYSQL_PWD=" + shell_quote(var("QV_TEST_MYSQL_PASSWORD")) + " mariadb -B -N -h " +
                            var("QV_TEST_MYSQL_HOST") + " -P " + var("QV_TEST_MYSQL_PORT") + " -u " +
                            shell_quote(var("QV_TEST_MYSQL_USER"));
  Engine e{.name = "mariadb", .server_var = "QV_TEST_MYSQL_URL"};
  e.client = [login](const std::string& sql) {
    const auto [status, out] = shell_status_output(login + " -e " + shell_quote(sql));
    EXPECT_EQ(status, 0) << out;
    return out;
  };
  const std::string b = "i82_bytes_" + std::to_string(::getpid());
  // 0.1 has no exact FLOAT value, so a plain comparison of the column with 0.1 finds nothing, and
  // 3.40282e38 lies just below the FLOAT maximum. X'' beside NULL checks that an empty value and a
  // missing one stay distinct.
  e.setup = {"DROP TABLE IF EXISTS " + db + "." + t + ", " + db + "." + b,
             "CREATE TABLE " + db + "." + t + " (f FLOAT PRIMARY KEY, bl BLOB, vb VARBINARY(8), tb TINYBLOB, v text)",
             "INSERT INTO " + db + "." + t + " VALUES (0.1, X'00ff', X'00ff', X'00ff', 'small'), "
             "(3.40282e38, X'', X'01', NULL, 'large')",
             "CREATE TABLE " + db + "." + b + " (id int PRIMARY KEY, bl BLOB, vb VARBINARY(8), tb TINYBLOB)",
             "INSERT INTO " + db + "." + b + " VALUES (1, X'00ff', X'00ff', X'00ff')"};
  e.teardown = {"DROP TABLE IF EXISTS " + db + "." + t + ", " + db + "." + b};
  for (const auto& [name, key] : {std::pair<std::string, std::string>{t, "f"}, {b, "id"}}) {
    e.tables.push_back({db, name, db + "." + name, db + "." + name, key});
    // Here the commands get the bare name for both the window and the cell edit; the client still
    // needs the qualified one.
    e.tables.push_back({"", name, name, db + "." + name, key});
  }
  e.form = test_server_form("mariadb");
  return e;
}

// The parameter picks both the engine and the naming style, so each combination runs as a test of
// its own with freshly created tables.
class ShownCellsEditTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // "mariadb_bare" gives "mariadb". A prefix other than "postgres" selects MariaDB.
    const std::string which = GetParam().substr(0, GetParam().find('_'));
    engine = which == "postgres" ? postgres_engine() : mariadb_engine();
    // One case for the tables named with the commands' database, one for those named without.
    const bool bare = GetParam().ends_with("_bare");
    // Of the engine's four entries two remain: with "_bare" those whose window_database is empty,
    // otherwise those that name it.
    std::erase_if(engine.tables, [&](const Table& t) { return t.window_database.empty() != bare; });
    // Checked before the first client call, since without the variable the connection strings are
    // empty. In CI a missing server fails the test instead of skipping it.
    if (!server_var(engine.server_var)) {
      if (ci_mode()) GTEST_FAIL() << missing_server_message(engine.server_var);
      GTEST_SKIP() << missing_server_message(engine.server_var);
    }
    for (const auto& s : engine.setup) engine.client(s);
    // Set before the program connects, so the tables are dropped even if a later step fails; after
    // a skip it stays false and TearDown leaves the server alone.
    ready = true;
    id = ipc.ok("connections_create", {{"data", engine.form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
  }
  void TearDown() override {
    if (ready) {
      for (const auto& s : engine.teardown) engine.client(s);
    }
  }
  // The first column is the key, so the order stays the same after a row is deleted and inserted
  // again, and outputs can be compared as strings.
  std::string rows_of(const Table& t) { return engine.client("SELECT * FROM " + t.sql + " ORDER BY 1"); }

  TempDir dir;
  IpcHarness ipc;
  Engine engine;
  std::string id;
  bool ready = false;
};

TEST_P(ShownCellsEditTest, EveryShownCellWritesBackThroughEveryEditPath) {
  for (const Table& t : engine.tables) {
    SCOPED_TRACE(t.window_table + " in '" + t.window_database + "'");
    const std::string before = rows_of(t);
    const Json page = ipc.ok("rows_list", {{"connectionId", id}, {"databaseName", t.window_database},
                                           {"table", t.window_table}, {"pageSize", 100}});
    std::vector<std::string> names;
    for (const Json& c : page["columns"]) names.push_back(c["name"]);
    // Without this an empty page would skip the loop below and the test would pass having checked
    // nothing.
    ASSERT_FALSE(page["rows"].empty());
    for (const Json& row : page["rows"]) {
      // Column i of the page describes cell i of each row. The key cell goes into key, the others
      // into data, and all holds both for the later insert.
      Json data = Json::object(), key = Json::object(), all = Json::object();
      for (std::size_t i = 0; i < names.size(); ++i) {
        all[names[i]] = row[i];
        (names[i] == t.key ? key : data)[names[i]] = row[i];
      }
      SCOPED_TRACE(all.dump());
      const Json base = {{"connectionId", id}, {"databaseName", t.window_database}, {"table", t.window_table}};
      Json update = base;
      update["primaryKey"] = key;
      update["data"] = data;
      // The values are the ones already stored, so the expected 1 stands for a row found by its
      // key, not for a changed value.
      EXPECT_EQ(ipc.ok("rows_update", update), 1) << "rows_update";
      for (const auto& [column, value] : data.items()) {
        // This command takes the bare key value as rowId, not an object, and has no databaseName;
        // the table name alone must lead to the row.
        const Json answer = ipc.ok("rows_update_cell", {{"connectionId", id}, {"table", t.cell_table},
                                                        {"rowId", key[t.key]}, {"column", column}, {"newValue", value},
                                                        {"databaseType", engine.name}});
        EXPECT_EQ(answer, 1) << "rows_update_cell " << column;
      }
      // Compared before the delete, so that damage done by an update is not blamed on the insert.
      EXPECT_EQ(rows_of(t), before) << "after the updates";
      Json remove = base;
      remove["primaryKey"] = key;
      EXPECT_EQ(ipc.ok("rows_delete", remove), 1) << "rows_delete";
      Json insert = base;
      // The insert needs the key as well, and it can succeed only because the delete has freed
      // that primary key.
      insert["data"] = all;
      EXPECT_EQ(ipc.ok("rows_insert", insert)["rowsAffected"], 1) << "rows_insert";
      EXPECT_EQ(rows_of(t), before) << "after delete and insert";
    }
  }
}

// An import names the column types as the edits do: a domain over a domain over bytea takes the
// Base64 of its bytes as those bytes.
TEST(DomainOverDomainImport, JsonRowsBindAsTheRootBaseType) {
  // Runs outside the fixture, so it repeats the server check, the setup and the teardown itself.
  Engine e = postgres_engine();
  if (!server_var(e.server_var)) {
    if (ci_mode()) GTEST_FAIL() << missing_server_message(e.server_var);
    GTEST_SKIP() << missing_server_message(e.server_var);
  }
  for (const auto& s : e.setup) e.client(s);
  IpcHarness ipc;
  TempDir dir;
  const std::string id = ipc.ok("connections_create", {{"data", e.form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  const Table& t = e.tables.back();  // numbered
  const auto path = dir.path() / "rows.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the import opens it. "AP8=" decodes to the bytes 00 and ff.
  std::ofstream(path) << R"([{"id": 2, "by": "AP8=", "doc": {"k": [1]}}])";
  Json config = {{"connectionId", id}, {"database", var("QV_TEST_PG_DATABASE")}, {"tableName", t.window_table},
                 {"filePath", path.string()}, {"format", "json"}, {"options", Json::object()}};
  const Json result = ipc.ok("imports_from_json", {{"config", config}});
  EXPECT_EQ(result["success"], true) << result.dump();
  // Id 2 is the imported row; setup has already stored id 1. The client prints the bytes as
  // \x00ff, whereas Base64 text stored as it stands would print differently.
  EXPECT_EQ(e.client("SELECT by, doc FROM " + t.sql + " WHERE id = 2"), "\\x00ff|{\"k\": [1]}\n");
  for (const auto& s : e.teardown) e.client(s);
}

// The parameter doubles as the test name, so new values may hold only letters, digits and
// underscores, with the engine before the first underscore.
INSTANTIATE_TEST_SUITE_P(Engines, ShownCellsEditTest,
                         ::testing::Values("postgres_named", "postgres_bare", "mariadb_named", "mariadb_bare"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qv::test
