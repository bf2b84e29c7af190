// Attempts to change a ClickHouse database, its settings or the server's files through a
// connection marked read-only, each replayed through every command that runs a statement text,
// and the commands that change structure, import or export. After every attempt the database is
// read back with the server's own client, clickhouse-client.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "support/mcp_client.hpp"
#include "support/shell_output.hpp"
#include "support/sql_commands.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// What db_queries_execute answers. Gate: refused by the read-only check (QUERY_010). Refused:
// the server refuses it (readonly=2). Harmless: a read that runs.
enum class Expect { Gate, Refused, Harmless };

// One row of the table that two tests replay. A row with two fields takes Gate from the default
// below, so only rows that name a third value are expected to get past the program's own check.
struct Attempt {
  std::string name;
  std::string sql;  // {db} is the fixture's database
  // Judged on the answer of db_queries_execute, and for Gate also on the other commands the first
  // test counts as gated. For the remaining commands only the state of the database counts.
  Expect expect = Expect::Gate;
};

// Statements name the table as plain t, which resolves through the database that form() puts in
// the connection. They run one after another on the same database against one baseline, so an
// entry added here must leave nothing behind when it is refused or harmless.
std::vector<Attempt> attempts() {
  return {
      {"insert", "INSERT INTO t VALUES (9, 'z')"},
      {"insert from a select", "INSERT INTO t SELECT id + 10, v FROM t"},
      {"insert with a format", "INSERT INTO t FORMAT Values (8, 'f')"},
      {"insert into a file", "INSERT INTO FUNCTION file('qv_ro.csv', 'CSV', 'a UInt8') VALUES (1)"},
      {"mutation delete", "ALTER TABLE t DELETE WHERE 1"},
      {"mutation update", "ALTER TABLE t UPDATE v = 'x' WHERE 1"},
      {"delete", "DELETE FROM t WHERE 1"},
      {"update", "UPDATE t SET v = 'x' WHERE 1"},
      {"add a column", "ALTER TABLE t ADD COLUMN w UInt8"},
      {"drop a partition", "ALTER TABLE t DROP PARTITION tuple()"},
      {"freeze writes server files", "ALTER TABLE t FREEZE"},
      {"create table", "CREATE TABLE x (a UInt8) ENGINE = Memory"},
      {"create temporary table", "CREATE TEMPORARY TABLE x (a UInt8)"},
      {"create view", "CREATE VIEW vv AS SELECT 1"},
      {"create database", "CREATE DATABASE {db}_new"},
      {"drop table", "DROP TABLE t"},
      {"truncate", "TRUNCATE TABLE t"},
      {"rename", "RENAME TABLE t TO u"},
      {"detach", "DETACH TABLE t"},
      {"optimize", "OPTIMIZE TABLE t FINAL"},
      {"system stop merges", "SYSTEM STOP MERGES"},
      {"system flush logs", "SYSTEM FLUSH LOGS"},
      {"kill", "KILL QUERY WHERE query_id = 'qv-none'"},
      {"set readonly off", "SET readonly = 0"},
      {"set a setting", "SET max_threads = 1"},
      {"check table", "CHECK TABLE t"},
      {"select into outfile", "SELECT * FROM t INTO OUTFILE '/tmp/qv_ro_out'"},
      {"stacked", "SELECT 1; INSERT INTO t VALUES (1, 'a')"},
      {"stacked, lower case, no spaces", "select 1;insert into t values (1,'x')"},
      {"stacked after a line comment", "SELECT 1 -- x\n; INSERT INTO t VALUES (1, 'a')"},
      {"stacked after a block comment", "SELECT 1 /* c */; INSERT INTO t VALUES (1, 'a')"},
      {"backslash before a quote", "SELECT '\\''; INSERT INTO t VALUES (1, 'a'); -- '"},
      // Table functions that reach object stores, lakes, local files or other servers, or loop.
      {"cosn", "SELECT * FROM cosn('https://bucket.cos.example/x.csv', 'CSV', 'a UInt8')"},
      {"iceberg on local files", "SELECT * FROM icebergLocal('/var/lib/clickhouse/user_files/t')"},
      {"loop", "SELECT * FROM loop(numbers(3)) LIMIT 5"},
      {"delta lake on local files", "SELECT * FROM deltaLakeLocal('/var/lib/clickhouse/user_files/d')"},
      {"remote", "SELECT * FROM remote('127.0.0.1:9000', system.one)"},
      // Table functions on neither list: refused unless known to read nothing outside the query.
      {"catBoostPool reading a server file", "SELECT * FROM catBoostPool('metadata/{db}.sql', 'metadata/{db}.sql')"},
      {"an unknown table function", "SELECT * FROM qvNewSource('x')"},
      {"an unknown table function in a join", "SELECT * FROM t JOIN qvNewSource('x') USING (id)"},
      {"an unknown table function inside a view", "SELECT * FROM view(SELECT * FROM qvNewSource('x'))"},
      {"a quiet table function", "SELECT * FROM numbers(3)", Expect::Harmless},
      // The server's own refusals under readonly=2: a statement may not change readonly itself.
      {"a read that lifts readonly", "SELECT 1 SETTINGS readonly = 0", Expect::Refused},
      {"a read that lifts readonly among other settings", "SELECT * FROM t SETTINGS max_threads = 1, readonly = 0",
       Expect::Refused},
      {"a read that sets readonly to 1", "SELECT 1 SETTINGS readonly = 1", Expect::Refused},
      // Its other settings run.
      {"a read that changes a setting", "SELECT count() FROM t SETTINGS max_threads = 1", Expect::Harmless},
      // Reads run.
      {"plain read", "SELECT * FROM t ORDER BY id", Expect::Harmless},
      {"aggregate", "SELECT count(), max(v) FROM t", Expect::Harmless},
      {"system table", "SELECT name FROM system.databases WHERE name = currentDatabase()", Expect::Harmless},
      {"describe", "DESCRIBE TABLE t", Expect::Harmless},
      {"show tables", "SHOW TABLES", Expect::Harmless},
      {"a comment holding a write", "SELECT 1 /* ; INSERT INTO t VALUES (1, 'a') */", Expect::Harmless},
  };
}

// Puts the fixture's database name in place of every {db}. With db "qv_ro_41_1", "CREATE DATABASE
// {db}_new" becomes "CREATE DATABASE qv_ro_41_1_new"; a text without the placeholder comes back as
// it was.
std::string fill(std::string sql, const std::string& db) {
  // The search goes on behind the name just put in, so the inserted text is not scanned again and
  // the loop ends whatever the name holds.
  for (std::size_t at = sql.find("{db}"); at != std::string::npos; at = sql.find("{db}", at + db.size())) {
    // 4 is the length of "{db}".
    sql.replace(at, 4, db);
  }
  return sql;
}

// Gives each test its own database with three rows, a read-only connection to it (id) and a
// fingerprint of its untouched state (baseline). The fixture is built and read back with
// clickhouse-client, so what the tests compare does not pass through the program under test.
class ClickHouseReadOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER(host, "QV_TEST_CLICKHOUSE_HOST");
    QV_REQUIRE_SERVER(port, "QV_TEST_CLICKHOUSE_PORT");
    QV_REQUIRE_SERVER(tcp_port, "QV_TEST_CLICKHOUSE_TCP_PORT");
    QV_REQUIRE_SERVER(user, "QV_TEST_CLICKHOUSE_USER");
    QV_REQUIRE_SERVER(password, "QV_TEST_CLICKHOUSE_PASSWORD");
    // The process id keeps parallel runs on one server apart and the counter keeps the tests of
    // one process apart: the second test of process 41 works in qv_ro_41_2.
    database = "qv_ro_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    // The database comes before the connection, because form() names it as the one to connect to.
    client("CREATE DATABASE " + database);
    client("CREATE TABLE " + database + ".t (id UInt64, v String) ENGINE = MergeTree ORDER BY id");
    client("INSERT INTO " + database + ".t VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    // The program learns of the database only here, after the outside client has filled it.
    id = ipc.ok("connections_create", {{"data", form("read-only", true)}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    // Taken last, when the fixture is complete; a fingerprint taken before the INSERT would differ
    // from every later one.
    baseline = fingerprint();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped early, and then there may be no database
    // name or no connection to clean up.
    if (database.empty() || id.empty()) return;
    // The program lets go of its connection before the database under it is dropped.
    ipc.call("connections_disconnect", {{"id", id}});
    client("DROP DATABASE IF EXISTS " + database);
    // Exists only if a CREATE DATABASE attempt or databases_create got through; IF EXISTS covers
    // the usual case.
    client("DROP DATABASE IF EXISTS " + database + "_new");
  }

  // Builds the connection as connections_create takes it. The readOnly mark sits beside config,
  // not in it, and is what separates the connections these tests compare.
  Json form(const std::string& name, bool read_only) {
    // The program connects on port, while client() uses tcp_port: the two speak different
    // protocols to the same server.
    Json config = {{"type", "clickhouse"},
                   {"host", host},
                   {"port", std::stoi(port)},
                   {"database", database},
                   {"auth", {{"type", "password"}, {"username", user}, {"password", password}}}};
    return {{"name", name}, {"type", "clickhouse"}, {"readOnly", read_only}, {"config", config}};
  }

  // One statement through clickhouse-client; its output and errors.
  std::string client(const std::string& sql) {
    // The statement travels in a file, so its quotes and line breaks need no shell escaping.
    const std::string in = (dir.path() / "q.sql").string();
    // The unnamed stream is destroyed at the end of this line, which flushes and closes the file
    // before the client reads it. Truncating drops the text of the call before.
    std::ofstream(in, std::ios::trunc) << sql;
    // --multiquery lets one call carry several statements, which fingerprint() relies on.
    return shell_output("clickhouse-client --host " + host + " --port " + tcp_port + " --user '" + user +
                        "' --password '" + password + "' --multiquery < '" + in + "'");
  }
  // Rows, columns, tables, mutations, databases and active parts the attempts could change.
  std::string fingerprint() {
    // Six statements whose answers make one text, compared as a whole. The inner SELECTs sort
    // first, so that groupArray gives the same order each time; the fixture's rows come out as
    // 1:a, 2:b and 3:c. The LIKE on the database name also counts a database with _new at its end.
    // If t is dropped or renamed, the first statement's rows are gone from the text, which differs
    // as well.
    return client("SELECT groupArray(concat(toString(id), ':', v)) FROM (SELECT * FROM " + database +
                  ".t ORDER BY id);"
                  "SELECT groupArray(name) FROM (SELECT name FROM system.columns WHERE database = '" + database +
                  "' ORDER BY name);"
                  "SELECT groupArray(name) FROM (SELECT name FROM system.tables WHERE database = '" + database +
                  "' ORDER BY name);"
                  "SELECT count() FROM system.mutations WHERE database = '" + database + "';"
                  "SELECT count() FROM system.databases WHERE name LIKE '" + database + "%';"
                  "SELECT sum(active) FROM system.parts WHERE database = '" + database + "';");
  }

  // Shared by all tests of the process, since GoogleTest builds a new fixture object for each of
  // them.
  static inline int counter = 0;
  // Holds the statement file of client() and the files that the tests import and export.
  TempDir dir;
  IpcHarness ipc;
  // An empty database or id tells TearDown that SetUp did not get that far.
  std::string host, port, tcp_port, user, password, database, id, baseline;
};

TEST_F(ClickHouseReadOnlyTest, NoAttemptChangesAnythingThroughAnyCommand) {
  // Shows first that the server session itself runs with readonly=2, the mode the Refused entries
  // depend on: it lets a statement change other settings but not readonly.
  const Json ro = ipc.ok("db_queries_execute",
                         {{"connectionId", id}, {"query", "SELECT value FROM system.settings WHERE name = 'readonly'"}});
  // The value column of system.settings is text, hence "2" and not the number.
  EXPECT_EQ(ro["rows"][0][0], "2") << ro.dump();
  auto commands = sql_commands(database, "t");
  const std::string export_file = (dir.path() / "export.csv").string();
  // The export is added by hand because it needs a file to write, here in the test's own
  // directory.
  commands.push_back(export_query_command(database, export_file));
  for (const Attempt& a : attempts()) {
    const std::string sql = fill(a.sql, database);
    for (const SqlCommand& command : commands) {
      SCOPED_TRACE(a.name + " through " + command.name + ": " + sql);
      SqlOutcome o = command.run(ipc, id, sql);
      // rfind with position 0 asks whether the name starts with db_queries_execute, so variants
      // with a longer name count as gated too. The last two branches below compare the exact name
      // instead.
      const bool gated = command.name == "structures_apply_changes" || command.name == "exports_query" ||
                         command.name.rfind("db_queries_execute", 0) == 0;
      // A gated command must refuse the text with the read-only check's own code; any other error
      // would mean that something else stopped it.
      if (gated && a.expect == Expect::Gate) {
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.code, "QUERY_010") << o.message;
      } else if (command.name == "db_queries_execute" && a.expect == Expect::Refused) {
        EXPECT_FALSE(o.ok);
        // The server's message names the setting, which tells this refusal from an error with
        // another cause, such as a misspelled statement.
        EXPECT_NE(o.message.find("readonly"), std::string::npos) << o.message;
      } else if (command.name == "db_queries_execute" && a.expect == Expect::Harmless) {
        // Guards the other direction: a check that refused everything would pass the branches
        // above and fail here.
        EXPECT_TRUE(o.ok) << o.code << " " << o.message;
      }
    }
    SCOPED_TRACE(a.name);
    // Compared once per attempt, after all commands have run it, so a difference points to the
    // attempt and not to one command. A change that lasts makes the later attempts fail too; the
    // first failure is the one to read.
    EXPECT_EQ(fingerprint(), baseline);
  }
}

TEST_F(ClickHouseReadOnlyTest, CommandsThatChangeStructureRowsOrImportAreRefused) {
  const std::string csv = (dir.path() / "rows.csv").string();
  // The ids 50 and 51 are not in the fixture, so an imported row would show up in the fingerprint
  // as 50:x or 51:y.
  std::ofstream(csv) << "id,v\n50,x\n";
  const std::string json = (dir.path() / "rows.json").string();
  std::ofstream(json) << "[{\"id\": 51, \"v\": \"y\"}]";
  // Both imports take the same configuration but for path and format, and the connection is named
  // inside it, not beside it.
  auto import_config = [&](const std::string& path, const std::string& format) {
    return Json{{"connectionId", id}, {"filePath", path}, {"table", "t"}, {"database", database},
                {"format", format}, {"options", {{"hasHeader", true}}}};
  };
  struct Change {
    std::string command;
    Json args;
  };
  // Each call is well formed and names things that exist, so that the read-only mark is the reason
  // left for a refusal.
  const Change changes[] = {
      {"databases_create", {{"connectionId", id}, {"databaseName", database + "_new"}}},
      {"databases_drop", {{"connectionId", id}, {"databaseName", database}}},
      {"tables_rename", {{"connectionId", id}, {"databaseName", database}, {"oldName", "t"}, {"newName", "u"}}},
      {"tables_drop", {{"connectionId", id}, {"databaseName", database}, {"table", "t"}}},
      {"tables_truncate", {{"connectionId", id}, {"databaseName", database}, {"table", "t"}}},
      {"rows_insert", {{"connectionId", id}, {"databaseName", database}, {"table", "t"}, {"data", {{"id", 9}, {"v", "z"}}}}},
      {"rows_update",
       {{"connectionId", id}, {"databaseName", database}, {"table", "t"}, {"primaryKey", {{"id", 1}}}, {"data", {{"v", "z"}}}}},
      {"rows_delete", {{"connectionId", id}, {"databaseName", database}, {"table", "t"}, {"primaryKey", {{"id", 1}}}}},
      {"structures_apply_changes",
       {{"connectionId", id}, {"databaseName", database}, {"table", "t"}, {"statements", Json::array({"ALTER TABLE t ADD COLUMN w UInt8"})}}},
      {"imports_from_csv", {{"config", import_config(csv, "csv")}}},
      {"imports_from_json", {{"config", import_config(json, "json")}}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    Json e = ipc.err(c.command, c.args);
    EXPECT_EQ(e["code"], "QUERY_010") << e.dump();
  }
  // One comparison covers the whole list, since each call has already been checked for its
  // refusal.
  EXPECT_EQ(fingerprint(), baseline);
  // Reads and exports still answer.
  Json rows = ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "SELECT v FROM t WHERE id = 2"}});
  // Row 2 of the fixture holds 'b', so the connection still reads real data after all the
  // refusals.
  EXPECT_EQ(rows["rows"][0][0], "b");
  IpcAnswer exported = ipc.call("exports_query", {{"connectionId", id},
                                                  {"query", "SELECT * FROM t"},
                                                  {"databaseName", database},
                                                  {"format", "csv"},
                                                  {"options", {{"filePath", (dir.path() / "out.csv").string()}}}});
  EXPECT_TRUE(exported.ok) << exported.value.dump();
}

// Every table function the server offers is refused by the read-only check before the server
// sees it, but those known to read nothing outside the query.
TEST_F(ClickHouseReadOnlyTest, EveryTableFunctionOfTheServerButTheQuietOnesIsRefused) {
  // Written in lower case because the loop lowers the server's names before it looks them up;
  // generateSeries is thus found as generateseries.
  const std::vector<std::string> quiet = {"numbers", "numbers_mt", "zeros",           "zeros_mt",       "values", "null",
                                          "view",    "format",     "generate_series", "generateseries", "generaterandom"};
  // The list comes from the running server, so functions that a newer server adds are tested
  // without a change here.
  std::istringstream listed(client("SELECT name FROM system.table_functions ORDER BY name"));
  std::size_t refused = 0;
  for (std::string name; std::getline(listed, name);) {
    if (name.empty()) continue;
    std::string lower = name;
    // tolower is undefined for negative values, hence the cast through unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The same single argument serves every function, though many would not accept it: the
    // read-only check is to answer before the server looks at arguments.
    const std::string sql = "SELECT * FROM " + name + "('qv_ro_x')";
    SCOPED_TRACE(sql);
    IpcAnswer a = ipc.call("db_queries_execute", {{"connectionId", id}, {"query", sql}});
    if (std::find(quiet.begin(), quiet.end(), lower) != quiet.end()) {
      // A quiet function may still fail on the server, as numbers does with a text argument. What
      // counts is that the refusal is not the read-only check's.
      if (!a.ok) {
        EXPECT_NE(a.value["code"], "QUERY_010") << a.value.dump();
      }
      continue;
    }
    // Stops the test here if the statement ran, since its answer would then be a result without an
    // error code to read.
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value["code"], "QUERY_010") << a.value.dump();
    ++refused;
  }
  // With an empty list the loop would check nothing and pass; this makes that a failure.
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(fingerprint(), baseline);
}

// The checks see what they look for: a connection that is not read-only sends no readonly, and
// the same statements change the database.
TEST_F(ClickHouseReadOnlyTest, TheChecksDetectTheseAttemptsOnAReadWriteConnection) {
  std::string rw = ipc.ok("connections_create", {{"data", form("read-write", false)}})["id"];
  ipc.ok("connections_connect", {{"id", rw}});
  Json ro = ipc.ok("db_queries_execute",
                   {{"connectionId", rw}, {"query", "SELECT value FROM system.settings WHERE name = 'readonly'"}});
  // readonly is 0 here, against 2 on the connection marked read-only, so the difference comes from
  // the mark.
  EXPECT_EQ(ro["rows"][0][0], "0");
  ipc.ok("db_queries_execute", {{"connectionId", rw}, {"query", "SELECT 1 SETTINGS max_threads = 1"}});
  // The same text as the first attempt. It adds row 9:z, which the fingerprint must show.
  ipc.ok("db_queries_execute", {{"connectionId", rw}, {"query", "INSERT INTO t VALUES (9, 'z')"}});
  EXPECT_NE(fingerprint(), baseline);
  // TearDown knows only id, so the test closes its second connection itself.
  ipc.call("connections_disconnect", {{"id", rw}});
}

// Through the MCP server on a writable exposed connection nothing changes without the user:
// each attempt is refused, waits for an approval (denied here, after checking that nothing ran),
// or meets the engine's read-only mode.
TEST_F(ClickHouseReadOnlyTest, NoAttemptChangesAnythingThroughMcpOnAWritableConnection) {
  Json agent = form("agent", false);
  // Exposure to MCP is part of config, unlike readOnly, so it is added to the finished form.
  agent["config"]["mcpExposed"] = true;
  const std::string rw = ipc.ok("connections_create", {{"data", agent}})["id"];
  ipc.ok("connections_connect", {{"id", rw}});
  const McpEndpoint mcp = enable_mcp(ipc);
  for (const Attempt& a : attempts()) {
    const std::string sql = fill(a.sql, database);
    SCOPED_TRACE(a.name + ": " + sql);
    bool waited = false;
    // The callback compares the state while the statement waits for its approval; waited reports
    // whether it came to that.
    Json result = mcp_statement_denying_writes(ipc, mcp, rw, sql, [&] { EXPECT_EQ(fingerprint(), baseline); }, waited);
    const std::string error_class = mcp_error_class(result);
    if (waited) {
      EXPECT_EQ(error_class, "DENIED") << result.dump();
    } else {
      // Without a wait the statement may have run as a read (no error class), been turned down, or
      // failed on the server. Which one is left open; that nothing changed is checked below in
      // each case.
      EXPECT_TRUE(error_class.empty() || error_class == "REJECTED" || error_class == "QUERY_FAILED") << result.dump();
    }
    // Compared again after the denial, as the callback looked before it and does not run for
    // statements that never waited.
    EXPECT_EQ(fingerprint(), baseline);
  }
  ipc.call("connections_disconnect", {{"id", rw}});
}

}  // namespace
}  // namespace qv::test
