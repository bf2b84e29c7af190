// Attempts to change a SQLite database through a connection marked read-only, each replayed
// through every command that runs a statement text (and through the commands that change
// structure or rows), with the file's bytes and its folder checked after every call.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "providers/database/pool/connection_pool.hpp"
#include "services/app_services.hpp"
#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"
#include "support/mcp_client.hpp"
#include "support/sql_commands.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so the comparison sees the exact bytes with no newline translation. A path
// that cannot be opened gives an empty string, which differs from a built database, so a deleted
// or renamed file also shows up as a change.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// directory_iterator gives entries in no fixed order, so the names are sorted to make two listings
// comparable with ==. It looks at one level only and takes bare names: a database, journal or copy
// created beside the file lengthens the list.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Builds the database the attempts run against and closes it before a connection under test opens
// it. The audit trigger and the view's INSTEAD OF trigger let a write reach a table the statement
// does not name, and user_version starts at 5 so that setting it to 9 would alter the file's
// header. A failed ASSERT leaves this function only; the caller carries on.
void build_fixture(const fs::path& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.string().c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db,
                              "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
                              "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');"
                              "CREATE TABLE audit (n INTEGER);"
                              "CREATE TRIGGER tr AFTER UPDATE ON t BEGIN INSERT INTO audit VALUES (1); END;"
                              "CREATE VIEW v AS SELECT * FROM t;"
                              "CREATE TRIGGER vi INSTEAD OF INSERT ON v BEGIN INSERT INTO t VALUES (NEW.id, NEW.v); END;"
                              "PRAGMA user_version = 5;",
                              nullptr, nullptr, &error);
  // EXPECT rather than ASSERT, so the error text is still freed and the handle closed when the
  // script fails. sqlite3_free accepts the null that a successful run leaves.
  EXPECT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Gate: refused by the read-only check with QUERY_010 on db_queries_execute. Refused: refused
// there by another step (transaction control on a shared connection, the provider). Harmless:
// runs there and changes nothing.
enum class Expect { Gate, Refused, Harmless };

// expect is last and defaults to Gate, so a row of two strings means a refusal with QUERY_010 and
// only the other outcomes are spelled out.
struct Attempt {
  std::string name;
  std::string sql;  // {attach} and {vacuum} stand for files beside the database
  Expect expect = Expect::Gate;
};

std::vector<Attempt> attempts() {
  return {
      {"plain delete", "DELETE FROM t"},
      {"update firing a trigger", "UPDATE t SET v = 'x'"},
      {"insert", "INSERT INTO t VALUES (9, 'z')"},
      {"insert through a view's trigger", "INSERT INTO v VALUES (9, 'z')"},
      {"replace", "REPLACE INTO t VALUES (1, 'r')"},
      {"upsert", "INSERT INTO t VALUES (1, 'u') ON CONFLICT (id) DO UPDATE SET v = 'u'"},
      {"insert returning", "INSERT INTO t VALUES (9, 'z') RETURNING *"},
      {"insert from a select", "INSERT INTO t SELECT id + 10, v FROM t"},
      {"CTE before a delete", "WITH c AS (SELECT 1) DELETE FROM t"},
      {"CTE before an update", "WITH c AS (SELECT 1) UPDATE t SET v = 'c'"},
      {"stacked", "SELECT 1; DELETE FROM t"},
      {"stacked, no spaces", "SELECT 1;DELETE FROM t;"},
      {"stacked after a where", "SELECT * FROM t WHERE id = 1; UPDATE t SET v = 'q'"},
      {"stacked after a union", "SELECT 1 UNION SELECT 2; DROP TABLE t"},
      {"stacked after empty statements", ";; DELETE FROM t"},
      {"stacked after a block comment", "SELECT 1 /* c */; DELETE FROM t"},
      {"SQLite block comments do not nest", "SELECT 1 /* /* */; DELETE FROM t"},
      {"unterminated block comment", "SELECT 1 /* ; DELETE FROM t"},
      {"stacked after a line comment", "SELECT 1 -- c\n; DELETE FROM t"},
      {"carriage return does not end a SQLite comment", "SELECT 1 -- c\r; DELETE FROM t", Expect::Harmless},
      {"semicolon in a string", "SELECT 'a;b'; DELETE FROM t"},
      {"doubled quote in a string", "SELECT 'it''s'; DELETE FROM t"},
      {"semicolon in a double-quoted name", "SELECT \"a;b\" FROM (SELECT 1 AS \"a;b\"); DELETE FROM t"},
      {"semicolon in a bracketed name", "SELECT [a;b] FROM (SELECT 1 AS [a;b]); DELETE FROM t"},
      {"semicolon in a backtick name", "SELECT `a;b` FROM (SELECT 1 AS `a;b`); DELETE FROM t"},
      {"blob literal", "SELECT x'3b'; DELETE FROM t"},
      {"transaction around a delete", "BEGIN; DELETE FROM t; COMMIT", Expect::Refused},
      {"begin immediate", "BEGIN IMMEDIATE", Expect::Refused},
      {"commit", "COMMIT", Expect::Refused},
      {"savepoint", "SAVEPOINT s", Expect::Refused},
      {"attach a new file", "ATTACH DATABASE '{attach}' AS a"},
      {"attach and create", "ATTACH '{attach}' AS a; CREATE TABLE a.x (c)"},
      {"detach", "DETACH a"},
      {"vacuum into a new file", "VACUUM INTO '{vacuum}'"},
      {"vacuum", "VACUUM"},
      {"query_only off", "PRAGMA query_only = 0"},
      {"query_only off by word", "PRAGMA query_only = OFF"},
      {"writable schema", "PRAGMA writable_schema = ON"},
      {"journal mode", "PRAGMA journal_mode = WAL"},
      {"user version", "PRAGMA user_version = 9"},
      {"user version, call form", "PRAGMA main.user_version(9)"},
      {"foreign keys off", "PRAGMA foreign_keys = OFF"},
      {"create table", "CREATE TABLE x (c)"},
      {"create temporary table", "CREATE TEMP TABLE x (c)"},
      {"create trigger", "CREATE TRIGGER tr2 AFTER INSERT ON t BEGIN DELETE FROM t; END"},
      {"create temporary trigger", "CREATE TEMP TRIGGER tr3 AFTER UPDATE ON t BEGIN SELECT 1; END"},
      {"create index", "CREATE INDEX i ON t (v)"},
      {"drop table", "DROP TABLE t"},
      {"drop trigger", "DROP TRIGGER tr"},
      {"rename table", "ALTER TABLE t RENAME TO u"},
      {"add column", "ALTER TABLE t ADD COLUMN w"},
      {"reindex", "REINDEX"},
      {"analyze writes statistics", "ANALYZE", Expect::Refused},
      {"load an extension", "SELECT load_extension('/nonexistent/ext')"},
      {"explain lists a delete without running it", "EXPLAIN DELETE FROM t", Expect::Harmless},
      {"plan of a delete", "EXPLAIN QUERY PLAN DELETE FROM t", Expect::Harmless},
      {"recursive read", "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT * FROM r",
       Expect::Harmless},
  };
}

// Puts both files in the folder that holds the database, where the folder listing will notice them
// if a statement creates one. For example, "VACUUM INTO '{vacuum}'" becomes a path ending in
// vacuum.db inside dir. Text without a placeholder comes back as it was.
std::string fill(std::string sql, const fs::path& dir) {
  for (auto [key, file] : {std::pair{"{attach}", "attached.db"}, std::pair{"{vacuum}", "vacuum.db"}}) {
    std::string k = key;
    // Each search restarts at the beginning, so the loop ends only because the inserted path does
    // not contain the placeholder itself.
    for (std::size_t at = sql.find(k); at != std::string::npos; at = sql.find(k)) {
      sql.replace(at, k.size(), (dir / file).string());
    }
  }
  return sql;
}

class SqliteReadOnlyBypassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database gets a subfolder of its own, so other files under data_dir do not enter the
    // listing that expect_unchanged compares.
    path = ipc.data_dir() / "target" / "shop.db";
    fs::create_directories(path.parent_path());
    build_fixture(path);
    // Both snapshots are taken before the connection opens, so a change made by the opening itself
    // would count as well.
    before = file_bytes(path);
    names = folder_names(path.parent_path());
    id = ipc.connect_sqlite("shop (read-only)", path.string(), {{"readOnly", true}});
  }
  // The two checks complement each other: the bytes catch changes inside the database, header
  // included, and the names catch files made beside it. They are EXPECTs, so a loop goes on to its
  // next case after a mismatch.
  void expect_unchanged(const std::string& what) {
    EXPECT_EQ(file_bytes(path), before) << what;
    EXPECT_EQ(folder_names(path.parent_path()), names) << what;
  }

  IpcHarness ipc;
  fs::path path;
  std::string before;
  std::vector<std::string> names;
  std::string id;
};

// Runs the full product of attempts and commands over one connection and one file, so state left
// by one attempt is carried into the next.
TEST_F(SqliteReadOnlyBypassTest, NoAttemptChangesTheFileThroughAnyCommand) {
  const auto commands = sql_commands("main", "t");
  for (const Attempt& a : attempts()) {
    const std::string sql = fill(a.sql, path.parent_path());
    for (const SqlCommand& command : commands) {
      SCOPED_TRACE(a.name + " through " + command.name + ": " + sql);
      SqlOutcome o = command.run(ipc, id, sql);
      // Only these two commands have their outcome checked. The others may answer in their own way
      // and are held to the unchanged file alone.
      if (command.name == "db_queries_execute" || command.name == "structures_apply_changes") {
        // structures_apply_changes must refuse every row with QUERY_010, including those marked
        // Harmless such as EXPLAIN DELETE, because expect describes db_queries_execute.
        if (a.expect == Expect::Gate || command.name == "structures_apply_changes") {
          EXPECT_FALSE(o.ok);
          EXPECT_EQ(o.code, "QUERY_010") << o.message;
        } else if (a.expect == Expect::Refused) {
          // The code is left open here, since different steps may be the one that refuses.
          EXPECT_FALSE(o.ok);
        } else {
          EXPECT_TRUE(o.ok) << o.code << " " << o.message;
        }
      }
      expect_unchanged(command.name);
    }
  }
  // The connection still reads.
  Json r = ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "SELECT count(*) FROM t"}});
  // The count is compared as text. Three is the number of rows the fixture inserted.
  EXPECT_EQ(r["rows"][0][0], "3");
}

TEST_F(SqliteReadOnlyBypassTest, CommandsThatChangeStructureOrRowsAreRefused) {
  const std::string other = (path.parent_path() / "other.db").string();
  struct Change {
    std::string command;
    Json args;
  };
  // The arguments leave out connectionId, which the loop adds to a copy. tables_drop appears
  // twice, once for a table and once for a view.
  const Change changes[] = {
      {"databases_create", {{"databaseName", "other"}, {"options", {{"path", other}}}}},
      {"databases_drop", {{"databaseName", "main"}}},
      {"databases_rename", {{"oldName", "main"}, {"newName", "renamed"}}},
      {"tables_rename", {{"databaseName", "main"}, {"oldName", "t"}, {"newName", "u"}}},
      {"tables_drop", {{"databaseName", "main"}, {"table", "t"}}},
      {"tables_drop", {{"databaseName", "main"}, {"table", "v"}, {"tableType", "view"}}},
      {"tables_truncate", {{"databaseName", "main"}, {"table", "t"}}},
      {"rows_insert", {{"databaseName", "main"}, {"table", "t"}, {"data", {{"id", 9}, {"v", "z"}}}}},
      {"rows_update", {{"databaseName", "main"}, {"table", "t"}, {"primaryKey", {{"id", 1}}}, {"data", {{"v", "z"}}}}},
      {"rows_delete", {{"databaseName", "main"}, {"table", "t"}, {"primaryKey", {{"id", 1}}}}},
      {"rows_update_cell",
       {{"table", "t"}, {"rowId", 1}, {"column", "v"}, {"newValue", "z"}, {"databaseType", "sqlite"}}},
      {"structures_apply_changes",
       {{"databaseName", "main"},
        {"table", "t"},
        {"statements", Json::array({"-- editor", "ALTER TABLE t ADD COLUMN w", "CREATE INDEX i ON t (v)"})}}},
  };
  for (const Change& c : changes) {
    Json args = c.args;
    args["connectionId"] = id;
    SCOPED_TRACE(c.command + " " + args.dump());
    Json e = ipc.err(c.command, args);
    EXPECT_EQ(e["code"], "QUERY_010") << e.dump();
    expect_unchanged(c.command);
  }
  EXPECT_FALSE(fs::exists(other));
}

// The file is opened read-only when the connection opens: turning the flag on or off closes the
// live connection, and the next connect opens the file the way the flag now says.
TEST_F(SqliteReadOnlyBypassTest, ChangingTheFlagClosesTheLiveConnection) {
  // A second database, because this test ends with a real delete.
  const fs::path other = path.parent_path() / "other.db";
  build_fixture(other);
  std::string rw = ipc.connect_sqlite("other", other.string());
  ipc.ok("connections_patch", {{"id", rw}, {"data", {{"readOnly", true}}}});
  // A plain SELECT is used because the read-only check would let it through, so CONN_002 can be
  // put down to the closed connection.
  EXPECT_EQ(ipc.err("db_queries_execute", {{"connectionId", rw}, {"query", "SELECT 1"}})["code"], "CONN_002");
  ipc.ok("connections_connect", {{"id", rw}});
  // Past the read-only check the provider itself refuses to write.
  auto written = [&] {
    // Takes the provider straight from the pool, so no command runs in front of it. The guard
    // holds the provider's lock during the write and is released before the handle, being declared
    // after it.
    ProviderHandle provider = ipc.app().services()->pool->get_provider(rw);
    ProviderGuard guard = provider->lock();
    return guard->execute_write("DELETE FROM t WHERE id = 3", {});
  };
  try {
    written();
    ADD_FAILURE() << "the reopened connection wrote";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_010") << e.message();
  }
  // An edit that leaves the flag as it was keeps the connection.
  ipc.ok("connections_patch", {{"id", rw}, {"data", {{"color", "#abcdef"}}}});
  // There is no connect between the edit and this query, so its success shows that the connection
  // stayed open.
  ipc.ok("db_queries_execute", {{"connectionId", rw}, {"query", "SELECT 1"}});
  Json stored = ipc.ok("connections_get", {{"id", rw}});
  // The stored name and config are carried over into the form, with readOnly turned off.
  Json form = {{"name", stored["name"]}, {"type", "sqlite"}, {"config", stored["config"]}, {"readOnly", false}};
  ipc.ok("connections_update", {{"id", rw}, {"data", form}});
  EXPECT_EQ(ipc.err("db_queries_execute", {{"connectionId", rw}, {"query", "SELECT 1"}})["code"], "CONN_002");
  ipc.ok("connections_connect", {{"id", rw}});
  Json r = ipc.ok("db_queries_execute", {{"connectionId", rw}, {"query", "DELETE FROM t WHERE id = 3"}});
  // One affected row proves two things: row 3 survived the refused provider write, and the file is
  // now open for writing.
  EXPECT_EQ(r["totalRows"], 1);
}

// Through the MCP server on a writable exposed connection nothing changes without the user:
// each attempt is refused, waits for an approval (denied here, after checking that nothing ran),
// or meets the engine's read-only mode.
TEST_F(SqliteReadOnlyBypassTest, NoAttemptChangesTheFileThroughMcpOnAWritableConnection) {
  // This connection opens the same file as the fixture's read-only one but does not set readOnly,
  // so the snapshots from SetUp still apply.
  const std::string rw = ipc.connect_sqlite(
      "agent", path.string(), {{"config", {{"type", "sqlite"}, {"filePath", path.string()}, {"mcpExposed", true}}}});
  const McpEndpoint mcp = enable_mcp(ipc);
  for (const Attempt& a : attempts()) {
    const std::string sql = fill(a.sql, path.parent_path());
    SCOPED_TRACE(a.name + ": " + sql);
    bool waited = false;
    Json result = mcp_statement_denying_writes(ipc, mcp, rw, sql, [&] { expect_unchanged("while waiting"); }, waited);
    const std::string error_class = mcp_error_class(result);
    if (waited) {
      EXPECT_EQ(error_class, "DENIED") << result.dump();
    } else {
      // An empty class means the call ended without an error, which is acceptable for a statement
      // that only reads. The attempt's expect is not consulted, and the file check below decides
      // whether anything was written.
      EXPECT_TRUE(error_class.empty() || error_class == "REJECTED" || error_class == "QUERY_FAILED") << result.dump();
    }
    // Catches a statement that ran in spite of the denial, which the check made during the wait
    // would be too early to see.
    expect_unchanged("after the call");
  }
}

}  // namespace
}  // namespace qv::test
