// Imports and exports that name another database than the connection's read and write the table
// of the named database (checked with the servers' own clients): MariaDB and ClickHouse by
// qualified names, PostgreSQL on a connection of the job's own to that database (a database dump
// among them).
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/client_text.hpp"
#include "support/ipc_harness.hpp"
#include "support/query_exec.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

// Checks where rows land when a job names another database than the one its connection is on. The
// tests that write and read put a table of the same name in both databases, with the marker
// own-row only in the connection's own, so a job that used the wrong one shows in the listings.
// import_and_export drives the jobs through the connection in id, and the servers' command-line
// clients then read both tables independently. Tests reassign id to move the helpers between
// connections, and drop what they created at their end.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int counter = 0;

class OtherDatabaseTest : public ::testing::Test {
 protected:
  // The counter grows whatever the prefix, so one test may get qv_otherdb_4242_1 and then
  // t_other_4242_2. The process id keeps parallel test processes apart on a shared server.
  std::string unique(const std::string& prefix) {
    return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  }
  // Returns the new id without storing it in the member, because some tests hold several
  // connections and choose which one the helpers use.
  std::string connect(const Json& form) {
    std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    return id;
  }
  // Runs on whichever connection id names at that moment, so the database that an unqualified
  // table name falls in depends on the last assignment to id.
  Json exec(const std::string& sql) { return exec_sql(ipc, id, sql, no_auto_limit()); }
  std::string write_file(const std::string& name, const std::string& body) {
    const std::string path = (files.path() / name).string();
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }
  // Imports one CSV and one JSON row into `table` of `database`, then exports that table.
  void import_and_export(const std::string& database, const std::string& table) {
    const std::string csv = write_file("rows.csv", "id,v\n1,from-csv\n");
    const std::string json = write_file("rows.json", R"([{"id": 2, "v": "from-json"}])");
    for (const auto& [command, path] : {std::pair{"imports_from_csv", csv}, std::pair{"imports_from_json", json}}) {
      // format is "csv" for the JSON file too, and its row is still expected to arrive: here the
      // command picks the reader.
      Json config = {{"connectionId", id}, {"database", database}, {"tableName", table}, {"filePath", path},
                     {"format", "csv"}, {"options", Json::object()}};
      Json result = ipc.ok(command, {{"config", config}});
      EXPECT_EQ(result["success"], true) << command << " " << result.dump();
      EXPECT_EQ(as_int(result["rowsImported"]), 1) << command << " " << result.dump();
    }
    const std::string out = (files.path() / "out.csv").string();
    ipc.ok("exports_table", {{"connectionId", id}, {"databaseName", database}, {"table", table}, {"format", "csv"},
                             {"options", {{"filePath", out}}}});
    const std::string text = read_all(out);
    EXPECT_NE(text.find("from-csv"), std::string::npos) << text;
    EXPECT_NE(text.find("from-json"), std::string::npos) << text;
    // This marker is stored in the connection's own database, so finding it would mean that the
    // export had read the table there.
    EXPECT_EQ(text.find("own-row"), std::string::npos) << text;
  }

  std::int64_t count_of(const std::string& sql) {
    Json result = exec(sql);
    return as_int(result["rows"][0][0]);
  }
  // Waits (up to a generous hang time-out) until no session is left on the database.
  bool sessions_end_on(const std::string& database) {
    // id must be connected to another database than the one watched, or the asking session would
    // count itself and the result would never reach 0. The loop asks about every 20 ms and gives
    // up with false after 20 seconds.
    const std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + database + "'";
    const auto waited = std::chrono::steady_clock::now();
    while (count_of(sql) != 0) {
      if (std::chrono::steady_clock::now() - waited > std::chrono::seconds(20)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  IpcHarness ipc;
  TempDir files;
  std::string id;
};

TEST_F(OtherDatabaseTest, MariaDbWritesAndReadsTheNamedDatabase) {
  std::string host, port, user, password, own;
  QV_REQUIRE_SERVER(host, "QV_TEST_MYSQL_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_MYSQL_PORT");
  QV_REQUIRE_SERVER(user, "QV_TEST_MYSQL_USER");
  QV_REQUIRE_SERVER(password, "QV_TEST_MYSQL_PASSWORD");
  QV_REQUIRE_SERVER(own, "QV_TEST_MYSQL_DATABASE");
  Json config = {{"type", "mariadb"}, {"host", host}, {"port", std::stoi(port)}, {"database", own},
                 {"auth", {{"type", "password"}, {"username", user}, {"password", password}}}};
  id = connect({{"name", "maria other database"}, {"type", "mariadb"}, {"config", config}});
  const std::string other = unique("qv_otherdb");
  const std::string table = unique("t_other");
  exec("CREATE DATABASE " + other);
  // The same table in the connection's own database holds a row that must stay alone.
  exec("CREATE TABLE " + own + "." + table + " (id INT PRIMARY KEY, v VARCHAR(20))");
  exec("INSERT INTO " + own + "." + table + " VALUES (9, 'own-row')");
  exec("CREATE TABLE " + other + "." + table + " (id INT PRIMARY KEY, v VARCHAR(20))");
  import_and_export(other, table);
  ::setenv("MYSQL_PWD", password.c_str(), 1);
  // The table name is left unqualified and the database is given as an argument, so one query
  // reads either table. -B and -N give tab-separated rows without a header, and the password comes
  // from MYSQL_PWD.
  auto client = [&](const std::string& database) {
    return command_output("mariadb --no-defaults -B -N -h '" + host + "' -P '" + port + "' -u '" + user + "' " +
                          database + " -e \"SELECT id, v FROM " + table + " ORDER BY id\"");
  };
  EXPECT_EQ(client(other), "1\tfrom-csv\n2\tfrom-json\n");
  EXPECT_EQ(client(own), "9\town-row\n");
  // own is the configured test database and outlives the test, so just the table is dropped there,
  // while other goes as a whole.
  exec("DROP TABLE " + own + "." + table);
  exec("DROP DATABASE " + other);
}

TEST_F(OtherDatabaseTest, ClickHouseWritesAndReadsTheNamedDatabase) {
  std::string host, port, tcp_port, user, password;
  QV_REQUIRE_SERVER(host, "QV_TEST_CLICKHOUSE_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_CLICKHOUSE_PORT");
  // clickhouse-client speaks the native protocol and needs this port; the connection form is given
  // the other one.
  QV_REQUIRE_SERVER(tcp_port, "QV_TEST_CLICKHOUSE_TCP_PORT");
  QV_REQUIRE_SERVER(user, "QV_TEST_CLICKHOUSE_USER");
  QV_REQUIRE_SERVER(password, "QV_TEST_CLICKHOUSE_PASSWORD");
  const std::string own = unique("qv_chown");
  const std::string other = unique("qv_chother");
  Json config = {{"type", "clickhouse"}, {"host", host}, {"port", std::stoi(port)},
                 {"auth", {{"type", "password"}, {"username", user}, {"password", password}}}};
  // This first connection names no database, as the two it will create do not exist yet.
  id = connect({{"name", "ch setup"}, {"type", "clickhouse"}, {"config", config}});
  exec("CREATE DATABASE " + own);
  exec("CREATE DATABASE " + other);
  const std::string setup = id;
  // The connection under test works on `own`.
  config["database"] = own;
  id = connect({{"name", "ch other database"}, {"type", "clickhouse"}, {"config", config}});
  for (const std::string& database : {own, other}) {
    exec("CREATE TABLE " + database + ".t (id UInt32, v String) ENGINE = MergeTree ORDER BY id");
  }
  exec("INSERT INTO " + own + ".t VALUES (9, 'own-row')");
  import_and_export(other, "t");
  auto client = [&](const std::string& database) {
    return command_output("clickhouse-client --host '" + host + "' --port '" + tcp_port + "' --user '" + user +
                          "' --password '" + password + "' --format TSVRaw -q \"SELECT id, v FROM " + database +
                          ".t ORDER BY id\"");
  };
  EXPECT_EQ(client(other), "1\tfrom-csv\n2\tfrom-json\n");
  EXPECT_EQ(client(own), "9\town-row\n");
  // The drops go through the setup connection, so that own is not removed from under the
  // connection that works on it.
  id = setup;
  exec("DROP DATABASE " + own);
  exec("DROP DATABASE " + other);
}

TEST_F(OtherDatabaseTest, PostgresWritesAndReadsTheNamedDatabase) {
  Json form;
  std::string own;
  QV_REQUIRE_PG_FORM(form, own);
  id = connect(form);
  const std::string other = unique("qv_pgother");
  const std::string table = unique("t_other");
  exec("CREATE DATABASE " + other);
  exec("CREATE TABLE " + table + " (id int PRIMARY KEY, v text)");
  exec("INSERT INTO " + table + " VALUES (9, 'own-row')");
  const std::string writable = id;
  // A PostgreSQL session cannot create a table in another database, so a second connection does it
  // there. Working on a copy leaves form naming own for the read-only connection further down.
  Json other_form = form;
  other_form["name"] = "pg other database";
  other_form["config"]["database"] = other;
  id = connect(other_form);
  exec("CREATE TABLE " + table + " (id int PRIMARY KEY, v text)");
  const std::string on_other = id;
  // Back to the connection on own: from here the jobs can reach other by their database argument
  // alone.
  id = writable;
  import_and_export(other, table);
  // A table of this name exists in both databases, so row 3 appears in other only if the script
  // ran there.
  const std::string sql = write_file("rows.sql", "INSERT INTO " + table + " VALUES (3, 'from-sql');\n");
  Json sql_result = ipc.ok("imports_from_sql", {{"connectionId", id}, {"database", other}, {"filePath", sql}});
  EXPECT_EQ(sql_result["success"], true) << sql_result.dump();

  // A read-only connection to the same server still refuses the import into the other database.
  Json read_only_form = form;
  read_only_form["name"] = "pg other database read-only";
  read_only_form["readOnly"] = true;
  const std::string read_only = connect(read_only_form);
  const std::string csv = write_file("ro.csv", "id,v\n4,read-only\n");
  Json config = {{"connectionId", read_only}, {"database", other}, {"tableName", table}, {"filePath", csv},
                 {"format", "csv"}, {"options", Json::object()}};
  // Key 4 must also be missing from the listings below, which shows that the refused import wrote
  // nothing.
  ipc.err("imports_from_csv", {{"config", config}});

  ::setenv("PGPASSWORD", server_var("QV_TEST_PG_PASSWORD").value_or("").c_str(), 1);
  // -X skips the user's psqlrc, and -A with -t prints bare rows with "|" between the columns.
  auto client = [&](const std::string& database) {
    return command_output("psql -X -A -t -h '" + server_var("QV_TEST_PG_HOST").value_or("") + "' -p '" +
                          server_var("QV_TEST_PG_PORT").value_or("") + "' -U '" +
                          server_var("QV_TEST_PG_USER").value_or("") + "' -d '" + database +
                          "' -c 'SELECT id, v FROM " + table + " ORDER BY id'");
  };
  EXPECT_EQ(client(other), "1|from-csv\n2|from-json\n3|from-sql\n");
  EXPECT_EQ(client(own), "9|own-row\n");
  // The dump of the named database holds its rows, and none of the connection's own.
  const std::string dump = (files.path() / "dump.sql").string();
  ipc.ok("exports_database", {{"connectionId", id}, {"databaseName", other},
                              {"options", {{"filePath", dump}, {"includeData", true}}}});
  const std::string text = read_all(dump);
  // The quotes belong to the search text, so the rows must stand in the dump as SQL string
  // literals.
  for (const char* row : {"'from-csv'", "'from-json'", "'from-sql'"}) EXPECT_NE(text.find(row), std::string::npos) << text;
  EXPECT_EQ(text.find("own-row"), std::string::npos) << text;
  // Each job's own connection to the other database is closed when the job ends.
  ipc.ok("connections_disconnect", {{"id", on_other}});
  // The test's own session on other had to be disconnected first, or it would be counted here.
  // PostgreSQL refuses to drop a database that has sessions, so this wait also has to come before
  // the drop.
  EXPECT_TRUE(sessions_end_on(other));
  exec("DROP TABLE " + table);
  exec("DROP DATABASE " + other);
}

// A cancel reaches the statement running on the job's own connection to the other database.
TEST_F(OtherDatabaseTest, PostgresCancelReachesTheStatementOnTheNamedDatabase) {
  Json form;
  std::string own;
  QV_REQUIRE_PG_FORM(form, own);
  id = connect(form);
  const std::string other = unique("qv_pgcancel");
  const std::string table = unique("t_cancel");
  exec("CREATE DATABASE " + other);
  // The sleep outlasts the test's hang time-out: only the cancel lets the import end.
  const std::string path = write_file("long.sql", "CREATE TABLE " + table + " (id int);\nINSERT INTO " + table +
                                                      " SELECT 1 FROM pg_sleep(3600);\n");
  // The polling query contains the very text it looks for, but it runs in own, so the datname
  // filter keeps it from counting itself.
  const std::string sleeping = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + other +
                               "' AND state = 'active' AND query LIKE '%pg_sleep(3600)%'";
  IpcAnswer answer;
  // The import blocks until it is cancelled and so needs its own thread. That thread writes
  // answer, which must not be read before join.
  std::thread runner(
      [&] { answer = ipc.call("imports_from_sql", {{"connectionId", id}, {"database", other}, {"filePath", path}}); });
  const auto waited = std::chrono::steady_clock::now();
  // The cancel has to meet a running statement, so the test first waits until the server reports
  // the sleep as active.
  while (count_of(sleeping) != 1 && std::chrono::steady_clock::now() - waited < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // An ASSERT that failed here would leave the test with the thread still joinable, and destroying
  // such a std::thread ends the process. The fatal checks therefore come after join.
  EXPECT_EQ(count_of(sleeping), 1);
  IpcAnswer cancel = ipc.call("imports_cancel");
  runner.join();
  ASSERT_TRUE(cancel.ok) << cancel.value.dump();
  EXPECT_EQ(cancel.value["outcome"], "confirmed") << cancel.value.dump();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // A cancelled import still answers with ok true; wasCancelled is what tells it apart.
  EXPECT_EQ(answer.value["wasCancelled"], true) << answer.value.dump();
  EXPECT_TRUE(sessions_end_on(other));
  exec("DROP DATABASE " + other);
}

}  // namespace
}  // namespace qv::test
