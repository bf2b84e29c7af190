// Backups and restores of the real engines through the dispatcher, as the window starts them,
// compared with the engines' own command-line clients.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "runtime/process_runner.hpp"
#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Runs a command-line client to its end and returns its standard output. EXPECT is used because
// ASSERT cannot appear in a function that returns a value: a non-zero exit marks the test failed
// with the tool's stderr, and the caller still gets whatever was printed.
std::string tool(const std::string& program, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  CliProcessRequest r;
  r.program = program;
  r.arguments = std::move(args);
  r.environment = std::move(env);
  CliProcessOutput out = run_cli_process(r);
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  return out.stdout_text;
}

// Filters the host's recorded events in the order they came. Nothing is cleared between runs, so a
// test that backs up and then restores on one harness gets both runs in a single list.
std::vector<Json> progress(IpcHarness& ipc) {
  std::vector<Json> out;
  for (const auto& e : ipc.host->events()) {
    if (e.name == "backup://progress") out.push_back(e.payload);
  }
  return out;
}

// The dialog's commands create both databases and run the backup and the restore, while psql fills
// the source and reads both sides, so the comparison does not rest on the program's own reading.
TEST(BackupIpcEngines, PostgresBackupIntoADatabaseMadeByTheDialog) {
  Json form;
  std::string database;
  QV_REQUIRE_PG_FORM(form, database);
  const auto& c = form["config"];
  const std::string host = c["host"], user = c["auth"]["username"], password = c["auth"]["password"];
  const std::string port = std::to_string(c["port"].get<int>());
  // -X ignores the user's psqlrc, and -t -A print bare values without headers or padding, so
  // outputs can be compared as strings. The password goes through the environment and stays off
  // the command line.
  auto psql = [&](const std::string& db, const std::string& sql) {
    return tool("psql", {"-X", "-t", "-A", "-h", host, "-p", port, "-U", user, "-d", db, "-c", sql}, {{"PGPASSWORD", password}});
  };
  // The process id keeps test processes that share a server from using each other's databases.
  const std::string source = "e44_ipc_" + std::to_string(::getpid());
  const std::string target = source + "_r";
  IpcHarness ipc;
  TempDir dir;
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("cli_databases_create", {{"connectionId", id}, {"databaseName", source}});
  psql(source, "CREATE TABLE t (id int, v text); INSERT INTO t SELECT g, md5(g::text) FROM generate_series(1, 1000) g;");
  ipc.ok("cli_databases_create", {{"connectionId", id}, {"databaseName", target}});
  const Json listed = ipc.ok("cli_databases_list", {{"connectionId", id}});
  EXPECT_NE(std::find(listed.begin(), listed.end(), target), listed.end());

  const std::string out = (dir.path() / "pg.dump").string();
  Json b = ipc.ok("backups_start", {{"config", {{"connectionId", id}, {"database", source}, {"outputPath", out},
                                                 {"compression", "gzip"}, {"postgres", {{"format", "custom"}}}}}});
  EXPECT_TRUE(b["success"]);
  Json r = ipc.ok("restores_start", {{"config", {{"connectionId", id}, {"database", target}, {"inputPath", out},
                                                  {"postgres", {{"noOwner", true}}}}}});
  EXPECT_TRUE(r["success"]);
  // Reduces the table to one line: the row count, a colon and a hash of all values, here "1000:"
  // and 32 hex digits. The ORDER BY inside the aggregate matters, since a restored table need not
  // return its rows in the source's order.
  const std::string check = "SELECT count(*) || ':' || md5(string_agg(v, ',' ORDER BY id)) FROM t";
  EXPECT_EQ(psql(target, check), psql(source, check));
  const auto events = progress(ipc);
  // ASSERT rather than EXPECT: front() and back() on an empty vector are undefined. The first
  // event belongs to the backup and the last to the restore.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front()["currentObject"], "Starting pg_dump...");
  EXPECT_EQ(events.back()["currentObject"], "Restore completed");
  const Json history = ipc.ok("backups_history_list", {{"connectionId", id}});
  // One row for the backup and one for the restore, both under the same connection.
  ASSERT_EQ(history.size(), 2u);
  for (const Json& row : history) EXPECT_EQ(row["status"], "success");

  // A database named like connection settings reaches the tool only as a name.
  Json hostile = ipc.err("backups_start", {{"config", {{"connectionId", id}, {"database", "x host=192.0.2.1"},
                                                        {"outputPath", (dir.path() / "h.dump").string()}}}});
  // libpq can expand a database name containing '=' into connection settings, which would send the
  // tool to another host. "does not exist" shows the whole text was looked up as a name instead.
  EXPECT_NE(hostile.dump().find("does not exist"), std::string::npos) << hostile.dump();
  // Connects to the postgres database because a session cannot drop the one it is connected to.
  // Each drop gets its own psql call, as DROP DATABASE cannot run inside a transaction block.
  for (const std::string& db : {source, target}) psql("postgres", "DROP DATABASE IF EXISTS \"" + db + "\"");
}

TEST(BackupIpcEngines, SqliteCopyAndDumpRestoredWhileTheProviderHoldsTheFile) {
  IpcHarness ipc;
  TempDir dir;
  const std::string file = (dir.path() / "app.db").string();
  // Values that a careless copy would lose: a fraction with no exact binary form, a very large
  // real, a blob starting with a zero byte, a NULL, the AUTOINCREMENT counter and a full-text
  // table with its shadow tables.
  tool("sqlite3", {file, "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v REAL, b BLOB);"
                         "INSERT INTO t (v, b) VALUES (0.1, X'00ff'), (1e300, NULL);"
                         "CREATE VIRTUAL TABLE f USING fts5(body); INSERT INTO f VALUES ('hello world');"});
  // Taken before any backup, so it is the reference for the state the replace must bring back.
  const std::string expected = tool("sqlite3", {file, ".dump"});
  const std::string id = ipc.connect_sqlite("app", file);
  // A query through the program makes the provider open the file before the backups and the
  // replace take place.
  ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "SELECT count(*) FROM t"}});

  const std::string copy = (dir.path() / "copy.bin").string();
  const std::string dump = (dir.path() / "dump.sql").string();
  EXPECT_TRUE(ipc.ok("backups_start", {{"config", {{"connectionId", id}, {"database", "main"}, {"outputPath", copy}}}})["success"]);
  EXPECT_TRUE(ipc.ok("backups_start", {{"config", {{"connectionId", id}, {"outputPath", dump},
                                                    {"sqlite", {{"format", "sql_dump"}}}}}})["success"]);
  // Changed after the backups; the replace brings the copy back although the provider is connected.
  ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "DELETE FROM t"}});
  Json replaced = ipc.ok("restores_start", {{"config", {{"connectionId", id}, {"inputPath", copy},
                                                         {"sqlite", {{"verifyIntegrity", true}}}}}});
  EXPECT_TRUE(replaced["success"]);
  // Checked from both sides: a separate sqlite3 process reads the file on disk, then the query
  // below goes through the connection that was in use before the replace.
  EXPECT_EQ(tool("sqlite3", {file, ".dump"}), expected);
  Json rows = ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "SELECT count(*) AS n FROM t"}});
  EXPECT_NE(rows.dump().find("2"), std::string::npos) << rows.dump();

  const std::string fresh = (dir.path() / "fresh.db").string();
  const std::string fresh_id = ipc.ok("connections_create", {{"data", {{"name", "fresh"}, {"type", "sqlite"},
                                                                       {"config", {{"type", "sqlite"}, {"filePath", fresh}}}}}})["id"];
  // With replaceDatabase false the SQL dump is executed in the target database; the earlier
  // restore put a whole database file in place of the old one.
  Json executed = ipc.ok("restores_start", {{"config", {{"connectionId", fresh_id}, {"inputPath", dump},
                                                         {"sqlite", {{"replaceDatabase", false}, {"verifyIntegrity", true}}}}}});
  EXPECT_TRUE(executed["success"]);
  // MATCH finds the row only if the full-text index itself works after the restore, and hex()
  // makes the blob comparable as text.
  EXPECT_EQ(tool("sqlite3", {fresh, "SELECT rowid, body FROM f WHERE f MATCH 'hello'; SELECT id, v, hex(b) FROM t;"}),
            tool("sqlite3", {file, "SELECT rowid, body FROM f WHERE f MATCH 'hello'; SELECT id, v, hex(b) FROM t;"}));
  // Two backups and the replace. The restore into fresh.db ran under the other connection and is
  // not counted here.
  EXPECT_EQ(ipc.ok("backups_history_list", {{"connectionId", id}}).size(), 3u);
}

TEST(BackupIpcEngines, RedisKeyLevelRoundTripWithTtlsOverTls) {
  std::string host, tls_port, password, ca;
  QV_REQUIRE_SERVER(host, "QV_TEST_REDIS_HOST");
  QV_REQUIRE_SERVER(tls_port, "QV_TEST_REDIS_TLS_PORT");
  QV_REQUIRE_SERVER(password, "QV_TEST_REDIS_PASSWORD");
  QV_REQUIRE_SERVER(ca, "QV_TEST_REDIS_CA");
  // The database number is chosen per call with -n, so one helper can reach both the source (11)
  // and the target (12).
  auto cli = [&](unsigned db, std::vector<std::string> args) {
    std::vector<std::string> all{"--tls", "--cacert", ca, "-h", host, "-p", tls_port, "--no-auth-warning", "-a", password, "-n", std::to_string(db)};
    all.insert(all.end(), args.begin(), args.end());
    return tool("redis-cli", all);
  };
  const std::string prefix = "e44ipc:" + std::to_string(::getpid()) + ":";
  // One key with a lifetime of 900000 ms, which is 15 minutes, and one hash without any, so the
  // round trip covers two value types and both expiry cases.
  cli(11, {"SET", prefix + "a", "1", "PX", "900000"});
  cli(11, {"HSET", prefix + "h", "f", "v"});
  IpcHarness ipc;
  TempDir dir;
  Json config{{"type", "redis"}, {"host", host}, {"port", std::stoi(tls_port)},
              {"auth", {{"type", "password"}, {"password", password}}}, {"ssl", {{"mode", "verify-full"}, {"caCert", ca}}}};
  const std::string id = ipc.ok("connections_create", {{"data", {{"name", "r"}, {"type", "redis"}, {"config", config}}}})["id"];
  const std::string out = (dir.path() / "keys.json").string();
  // The pattern limits the backup to this process's prefix, so other keys in database 11 cannot
  // disturb the count of 2 expected below.
  Json b = ipc.ok("backups_start", {{"config", {{"connectionId", id}, {"outputPath", out},
                                                 {"redis", {{"databaseNumber", 11}, {"keyPattern", prefix + "*"}}}}}});
  EXPECT_TRUE(b["success"]) << b.dump();
  Json r = ipc.ok("restores_start", {{"config", {{"connectionId", id}, {"inputPath", out},
                                                  {"redis", {{"targetDatabase", 12}, {"conflictStrategy", "error"}}}}}});
  EXPECT_EQ(r["restoredCount"], 2);
  EXPECT_EQ(cli(12, {"HGET", prefix + "h", "f"}), "v\n");
  // The bound leaves 100 seconds for the test to run. A key restored without its lifetime would
  // answer -1 and a missing key -2, so both fail here.
  EXPECT_GT(std::stoll(cli(12, {"PTTL", prefix + "a"})), 800000);
  // The same restore again now meets the keys it wrote the first time. BUSYKEY is Redis's own
  // reply when RESTORE hits an existing key without REPLACE.
  Json again = ipc.err("restores_start", {{"config", {{"connectionId", id}, {"inputPath", out},
                                                       {"redis", {{"targetDatabase", 12}, {"conflictStrategy", "error"}}}}}});
  EXPECT_NE(again.dump().find("BUSYKEY"), std::string::npos) << again.dump();
  for (unsigned db : {11u, 12u}) cli(db, {"DEL", prefix + "a", prefix + "h"});
}

TEST(BackupIpcEngines, MariadbDumpRestoreAndListingWithVerifiedTls) {
  std::string host, port, user, password, ca;
  QV_REQUIRE_SERVER(host, "QV_TEST_MYSQL_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_MYSQL_PORT");
  QV_REQUIRE_SERVER(user, "QV_TEST_MYSQL_USER");
  QV_REQUIRE_SERVER(password, "QV_TEST_MYSQL_PASSWORD");
  QV_REQUIRE_SERVER(ca, "QV_TEST_MYSQL_CA");
  // --protocol=TCP keeps the client from choosing a Unix socket when the host is localhost. Batch
  // mode without column names leaves bare rows, which the exact comparison below needs.
  auto sql = [&](const std::string& text) {
    return tool("mariadb", {"--host=" + host, "--port=" + port, "--protocol=TCP", "--ssl", "--ssl-verify-server-cert",
                            "--ssl-ca=" + ca, "--user=" + user, "--batch", "--skip-column-names", "-e", text},
                {{"MYSQL_PWD", password}});
  };
  const std::string source = "e44_ipc_" + std::to_string(::getpid());
  IpcHarness ipc;
  TempDir dir;
  // The connection names the source database before it exists; cli_databases_create makes it
  // afterwards through this same connection.
  Json config{{"type", "mariadb"}, {"host", host}, {"port", std::stoi(port)}, {"database", source},
              {"auth", {{"type", "password"}, {"username", user}, {"password", password}}},
              {"ssl", {{"mode", "verify-full"}, {"caCert", ca}}}};
  const std::string id = ipc.ok("connections_create", {{"data", {{"name", "m"}, {"type", "mariadb"}, {"config", config}}}})["id"];
  ipc.ok("cli_databases_create", {{"connectionId", id}, {"databaseName", source}});
  ipc.ok("cli_databases_create", {{"connectionId", id}, {"databaseName", source + "_r"}});
  sql("CREATE TABLE `" + source + "`.t (id INT, v VARCHAR(20)); INSERT INTO `" + source + "`.t VALUES (1, 'x'), (2, 'y');");
  const std::string out = (dir.path() / "m.sql").string();
  // The backup request names no database, so the one in the connection's settings applies; the
  // restore names the "_r" copy explicitly, which keeps it from writing over the source.
  EXPECT_TRUE(ipc.ok("backups_start", {{"config", {{"connectionId", id}, {"outputPath", out}}}})["success"]);
  EXPECT_TRUE(ipc.ok("restores_start", {{"config", {{"connectionId", id}, {"database", source + "_r"}, {"inputPath", out}}}})["success"]);
  // GROUP_CONCAT joins id and v within each row and puts commas between rows, so (1, 'x') and (2,
  // 'y') become "1x,2y".
  EXPECT_EQ(sql("SELECT GROUP_CONCAT(id, v ORDER BY id) FROM `" + source + "_r`.t"), "1x,2y\n");
  const Json listed = ipc.ok("cli_databases_list", {{"connectionId", id}});
  EXPECT_NE(std::find(listed.begin(), listed.end(), source + "_r"), listed.end());
  // On a command line a table called "-x" would be read as an option, so the request has to be
  // refused with an error naming the leading dash.
  Json dashed = ipc.err("backups_start", {{"config", {{"connectionId", id}, {"outputPath", out}, {"scope", "selected_tables"},
                                                       {"selectedItems", {"-x"}}}}});
  EXPECT_NE(dashed.dump().find("cannot start with '-'"), std::string::npos);
  for (const std::string& db : {source, source + "_r"}) sql("DROP DATABASE IF EXISTS `" + db + "`");
}

}  // namespace
}  // namespace qv::test
