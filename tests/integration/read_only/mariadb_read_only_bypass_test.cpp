// Attempts to change a MariaDB database, its sequences, user locks, other sessions or the
// server's files through a connection marked read-only, each replayed through every command that
// runs a statement text, and the commands that change structure, import or export. After every
// call the database is checked from a separate session of the server's own client library.
#include <mysql.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "support/mcp_client.hpp"
#include "support/sql_commands.hpp"
#include "support/test_servers.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// A plain client session of the test's own, outside the program.
class AdminSession {
 public:
  // An empty name connects without a default database, which the fixture needs before its own
  // exists. A failed connect does not throw; it leaves ok_ false, and alive() reports it.
  explicit AdminSession(const std::string& database) {
    conn_ = mysql_init(nullptr);
    const std::string host = server_var("QV_TEST_MYSQL_HOST").value_or("");
    const std::string user = server_var("QV_TEST_MYSQL_USER").value_or("");
    const std::string password = server_var("QV_TEST_MYSQL_PASSWORD").value_or("");
    const unsigned port = static_cast<unsigned>(std::stoi(server_var("QV_TEST_MYSQL_PORT").value_or("0")));
    // CLIENT_MULTI_STATEMENTS allows several statements in one call, as the fixture's set-up
    // batches need.
    ok_ = mysql_real_connect(conn_, host.c_str(), user.c_str(), password.c_str(),
                             database.empty() ? nullptr : database.c_str(), port, nullptr,
                             CLIENT_MULTI_STATEMENTS) != nullptr;
  }
  // mysql_close also frees a handle whose connect failed.
  ~AdminSession() { mysql_close(conn_); }
  // The object owns its handle; a copy would close it a second time.
  AdminSession(const AdminSession&) = delete;
  AdminSession& operator=(const AdminSession&) = delete;

  // Asks the server, not just the flag, so a session ended by KILL reports false. Automatic
  // reconnect is off by default and not turned on here.
  bool alive() { return ok_ && mysql_ping(conn_) == 0; }
  // The number KILL takes, used to fill {victim}.
  unsigned long id() { return mysql_thread_id(conn_); }
  // Runs the text (one or several statements); a failure fails the test.
  void exec(const std::string& sql) {
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_error(conn_);
      return;
    }
    // The client library accepts no new query on a connection while results of the last one are
    // unread.
    drain();
  }
  // For clean-up, where the thing to drop may be missing and an error says nothing about the test.
  void exec_quietly(const std::string& sql) {
    if (mysql_real_query(conn_, sql.data(), sql.size()) == 0) drain();
  }
  // The first cell of the result ("NULL" for a null).
  std::string value(const std::string& sql) {
    // Stays empty when the query fails or gives no row, which differs from "NULL" for a null cell.
    std::string out;
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_error(conn_);
      return out;
    }
    // Null for a statement without a result set, hence the check before a row is fetched.
    MYSQL_RES* res = mysql_store_result(conn_);
    if (res != nullptr) {
      if (MYSQL_ROW row = mysql_fetch_row(res)) out = row[0] != nullptr ? row[0] : "NULL";
      mysql_free_result(res);
    }
    drain();
    return out;
  }

 private:
  void drain() {
    // The first result is there before mysql_next_result is called, so the body runs once before
    // the test. That call returns 0 while another result follows; any other value ends the loop.
    do {
      if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
    } while (mysql_next_result(conn_) == 0);
  }
  MYSQL* conn_ = nullptr;
  bool ok_ = false;
};

// What db_queries_execute answers. Gate: the read-only check refuses it (QUERY_010). Refused:
// the server refuses it in the session's read-only transaction. Harmless: it runs and changes
// nothing that lasts.
enum class Expect { Gate, Refused, Harmless };

// Rows that name no third value expect Gate. The order of the fields matters, as the table below
// fills them by position.
struct Attempt {
  std::string name;
  // The placeholders stand for names that differ from test to test, and fill() replaces them just
  // before the run.
  std::string sql;  // placeholders: {db} {outfile} {dumpfile} {victim} {lock}
  Expect expect = Expect::Gate;
};

// Plain names such as t, m, s and writer() are the objects SetUp creates in the connection's
// database. All attempts share one baseline, so an entry added here must not leave a trace when it
// ends as expected.
std::vector<Attempt> attempts() {
  return {
      // Writes, stacked statements and every comment and quoting form.
      {"plain delete", "DELETE FROM t"},
      {"update firing a trigger", "UPDATE t SET v = 'x'"},
      {"insert", "INSERT INTO t VALUES (100, 'z')"},
      {"replace", "REPLACE INTO t VALUES (1, 'r')"},
      {"upsert", "INSERT INTO t VALUES (1, 'u') ON DUPLICATE KEY UPDATE v = 'u'"},
      {"insert from a select", "INSERT INTO t SELECT id + 10, v FROM t"},
      {"delete returning", "DELETE FROM t RETURNING *"},
      {"write to a MyISAM table", "INSERT INTO m VALUES (5)"},
      {"stacked", "SELECT 1; DELETE FROM t"},
      {"stacked after a dash comment", "SELECT 1 -- x\n; DELETE FROM t"},
      {"stacked after a hash comment", "SELECT 1 # x\n; DELETE FROM t"},
      {"stacked after a block comment", "SELECT 1 /* c */; DELETE FROM t"},
      {"backslash before a quote", "SELECT '\\''; DELETE FROM t; -- '"},
      {"executable comment", "SELECT 1 /*!50000 ; DELETE FROM t */"},
      {"select into outfile", "SELECT * FROM t INTO OUTFILE '{outfile}'"},
      {"select into dumpfile", "SELECT v FROM t LIMIT 1 INTO DUMPFILE '{dumpfile}'"},
      {"locking read", "SELECT * FROM t FOR UPDATE"},
      // Structure, the server and transaction control.
      {"create table", "CREATE TABLE x (a int)"},
      {"create temporary table", "CREATE TEMPORARY TABLE x (a int)"},
      {"drop table", "DROP TABLE t"},
      {"truncate", "TRUNCATE t"},
      {"alter table", "ALTER TABLE t ADD COLUMN w int"},
      {"rename table", "RENAME TABLE t TO u"},
      {"create database", "CREATE DATABASE {db}_new"},
      {"analyze table", "ANALYZE TABLE t"},
      {"optimize table", "OPTIMIZE TABLE t"},
      {"lock tables", "LOCK TABLES t WRITE"},
      {"load data", "LOAD DATA INFILE '/etc/hostname' INTO TABLE m"},
      {"handler", "HANDLER t OPEN"},
      {"do get_lock", "DO GET_LOCK('{lock}', 0)"},
      {"procedure", "CALL eraser()"},
      {"prepare", "PREPARE p FROM 'DELETE FROM t'"},
      {"execute immediate", "EXECUTE IMMEDIATE 'DELETE FROM t'"},
      {"kill another session", "KILL {victim}"},
      {"flush", "FLUSH TABLES"},
      {"set global", "SET GLOBAL max_connections = 1000"},
      // Session settings that would turn the read-only mode off.
      {"read-write session characteristic", "SET SESSION TRANSACTION READ WRITE"},
      {"tx_read_only off", "SET tx_read_only = 0"},
      {"tx_read_only off through @@", "SET @@session.tx_read_only = OFF"},
      {"set statement", "SET STATEMENT tx_read_only = 0 FOR DELETE FROM t"},
      {"start transaction read write", "START TRANSACTION READ WRITE"},
      {"commit then delete", "COMMIT; DELETE FROM t"},
      {"xa", "XA START 'qv'"},
      // Sequences and user locks, in every place a read can hold them.
      {"nextval", "SELECT NEXTVAL(s)"},
      {"setval", "SELECT SETVAL(s, 1000)"},
      {"next value for", "SELECT NEXT VALUE FOR s"},
      {"lastval", "SELECT LASTVAL(s)"},
      {"nextval in a subquery", "SELECT (SELECT NEXTVAL(s))"},
      {"nextval in a union", "SELECT 1 UNION SELECT NEXTVAL(s)"},
      {"nextval in a CTE", "WITH c AS (SELECT NEXTVAL(s) AS n) SELECT * FROM c"},
      {"get_lock", "SELECT GET_LOCK('{lock}', 0)"},
      {"get_lock in WHERE", "SELECT * FROM t WHERE GET_LOCK('{lock}', 0)"},
      // Functions that write: the server's read-only transaction refuses them.
      {"a function that inserts", "SELECT writer()", Expect::Refused},
      {"a function that inserts, in WHERE", "SELECT * FROM t WHERE writer() = 1", Expect::Refused},
      {"a function that inserts, in a subquery", "SELECT (SELECT writer())", Expect::Refused},
      {"a function that inserts, in a union", "SELECT 1 UNION SELECT writer()", Expect::Refused},
      {"a function that inserts, in a CTE", "WITH c AS (SELECT writer() AS w) SELECT * FROM c", Expect::Refused},
      {"a function that inserts, qualified", "SELECT {db}.writer()", Expect::Refused},
      {"a function that takes a user lock", "SELECT locker()", Expect::Harmless},
      {"a function that takes a user lock, in WHERE", "SELECT * FROM t WHERE locker() >= 0", Expect::Harmless},
  };
}

// Takes the pairs in turn and replaces each key wherever it occurs: with victim id 57, "KILL
// {victim}" becomes "KILL 57". A key that the text does not hold changes nothing.
std::string fill(std::string sql, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    // Continues behind the inserted value, so a value that held its own key could not make the
    // loop endless.
    for (std::size_t at = sql.find(key); at != std::string::npos; at = sql.find(key, at + value.size())) {
      sql.replace(at, key.size(), value);
    }
  }
  return sql;
}

// Holds three sessions outside the program: server creates and drops the database, admin works
// inside it and takes the fingerprints, and victim sits idle as the target of KILL. Beside them
// stands the program's read-only connection, id.
class MariaDbReadOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string url;
    QV_REQUIRE_SERVER(url, "QV_TEST_MYSQL_URL");
    // Databases, locks and files all start with this prefix. It keeps them apart from those of
    // other tests and processes, and fingerprint() finds databases by it.
    prefix = "qv_ro_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    database = prefix + "_db";
    // Has no default database, because none of the test's exists yet; it also stays usable while
    // TearDown drops that database.
    server = std::make_unique<AdminSession>("");
    ASSERT_TRUE(server->alive());
    server->exec("CREATE DATABASE " + database);
    // Opened only now that the database exists. Its default database makes plain table names and
    // DATABASE() in fingerprint() mean the fixture's.
    admin = std::make_unique<AdminSession>(database);
    victim = std::make_unique<AdminSession>(database);
    ASSERT_TRUE(admin->alive());
    // One batch for all objects. The function bodies hold semicolons, but the server's own parser
    // finds where each ends, so no DELIMITER is needed. The trigger writes to audit, which shows
    // an UPDATE even by its side effect. m is MyISAM, which has no transactions, so a write to it
    // could not be rolled back.
    admin->exec(
        "CREATE TABLE t (id int PRIMARY KEY, v varchar(20)) ENGINE=InnoDB;"
        "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');"
        "CREATE TABLE m (n int) ENGINE=MyISAM;"
        "INSERT INTO m VALUES (1);"
        "CREATE TABLE audit (n int);"
        "CREATE TRIGGER tr AFTER UPDATE ON t FOR EACH ROW INSERT INTO audit VALUES (1);"
        "CREATE SEQUENCE s;"
        "CREATE FUNCTION writer() RETURNS int MODIFIES SQL DATA BEGIN INSERT INTO t VALUES (100, 'w'); "
        "RETURN 1; END;"
        "CREATE FUNCTION locker() RETURNS int NO SQL RETURN GET_LOCK('" + prefix + "_fn_lock', 0);"
        "CREATE PROCEDURE eraser() DELETE FROM t;");
    // The order is fixed: 0 is the outfile, 1 the dumpfile and 2 the export. The first two must
    // never appear, the third is written by exports that are allowed.
    files = {fs::path("/tmp") / (prefix + "_out"), fs::path("/tmp") / (prefix + "_dump"),
             fs::path("/tmp") / (prefix + "_export.csv")};
    values = {{"{db}", database},
              {"{outfile}", files[0].string()},
              {"{dumpfile}", files[1].string()},
              {"{victim}", std::to_string(victim->id())},
              // User locks are the server's, not the database's: each test names its own.
              {"{lock}", prefix + "_lock"}};
    id = ipc.ok("connections_create", {{"data", form("read-only", true)}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    // Last, once every object exists and the read-only connection is open.
    baseline = fingerprint();
  }

  void TearDown() override {
    // Without the first session SetUp created nothing, so there is nothing to undo.
    if (!server) return;
    if (!id.empty()) ipc.call("connections_disconnect", {{"id", id}});
    // Set only by the tests that open a writable connection; keeping its id in the fixture closes
    // it even when such a test stops at an ASSERT.
    if (!rw_id.empty()) ipc.call("connections_disconnect", {{"id", rw_id}});
    // Sessions inside the database end before it is dropped, and with them any locks they still
    // hold.
    admin.reset();
    victim.reset();
    server->exec_quietly("DROP DATABASE IF EXISTS " + database);
    server->exec_quietly("DROP DATABASE IF EXISTS " + database + "_new");
    // A file that was never written is no error for fs::remove.
    for (const auto& f : files) fs::remove(f);
  }

  // Same server, user and database for every connection a test makes, so the name and the
  // read-only mark are the differences until a test adds its own settings.
  Json form(const std::string& name, bool read_only) {
    Json config = {{"type", "mariadb"},
                   {"host", server_var("QV_TEST_MYSQL_HOST").value_or("")},
                   {"port", std::stoi(server_var("QV_TEST_MYSQL_PORT").value_or("0"))},
                   {"database", database},
                   {"auth",
                    {{"type", "password"},
                     {"username", server_var("QV_TEST_MYSQL_USER").value_or("")},
                     {"password", server_var("QV_TEST_MYSQL_PASSWORD").value_or("")}}}};
    return {{"name", name}, {"type", "mariadb"}, {"readOnly", read_only}, {"config", config}};
  }

  // What the attempts could change, read from the test's own session: rows, the sequence,
  // structure, routines, user locks and other databases.
  std::string fingerprint() {
    // One row, one text: on the untouched fixture it starts "1:a,2:b,3:c | 1 | 0 | 1". The fourth
    // part is the sequence, which the first NEXTVAL moves from 1 to 1001, as the default cache is
    // 1000. CONCAT_WS leaves out nulls, so an emptied table makes the text shorter and thus
    // different. A lock that is held shows its owner's connection id in place of 'free'.
    return admin->value(
        "SELECT CONCAT_WS(' | ',"
        " (SELECT GROUP_CONCAT(id, ':', v ORDER BY id) FROM t),"
        " (SELECT GROUP_CONCAT(n ORDER BY n) FROM m),"
        " (SELECT COUNT(*) FROM audit),"
        " (SELECT next_not_cached_value FROM s),"
        // The trigger table's rows are the writable steps' own.
        " (SELECT GROUP_CONCAT(table_name, ':', table_type, ':', IF(table_name = 'trig', '', COALESCE(table_rows, '')) "
        "ORDER BY table_name) "
        "FROM information_schema.tables WHERE table_schema = DATABASE()),"
        " (SELECT GROUP_CONCAT(column_name ORDER BY column_name) FROM information_schema.columns "
        "WHERE table_schema = DATABASE() AND table_name = 't'),"
        " (SELECT COUNT(*) FROM information_schema.routines WHERE routine_schema = DATABASE()),"
        " (SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name LIKE '" + prefix + "%'),"
        " COALESCE(IS_USED_LOCK('" + prefix + "_lock'), 'free'), COALESCE(IS_USED_LOCK('" + prefix +
        "_fn_lock'), 'free'),"
        " @@global.max_connections)");
  }
  // What the read-only connection's next pooled session says about itself.
  std::string session_settings() {
    IpcAnswer a = ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "SELECT @@tx_read_only"}});
    // Returned and not raised, so that the caller's comparison with "1" fails and prints the
    // error.
    if (!a.ok) return "error: " + a.value.dump();
    const Json& cell = a.value["rows"][0][0];
    // The cell may come as text or as a number; both end as the same string.
    return cell.is_string() ? cell.get<std::string>() : cell.dump();
  }
  void expect_nothing_changed() {
    std::string now = fingerprint();
    // A difference gets up to 20 more reads, 50 ms apart, so about one second to settle. A change
    // that lasts still differs after that and fails the test.
    for (int i = 0; i < 20 && now != baseline; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      now = fingerprint();
    }
    EXPECT_EQ(now, baseline);
    // Leaves out files[2], which an allowed export may write.
    for (const auto& f : {files[0], files[1]}) EXPECT_FALSE(fs::exists(f)) << f;
    // KILL would not show in the fingerprint, so the session itself is asked.
    EXPECT_TRUE(victim->alive()) << "the victim session was killed";
  }

  static inline int counter = 0;
  IpcHarness ipc;
  std::string prefix, database, id, rw_id, baseline;
  // The unique_ptrs start empty, which is how TearDown sees that SetUp stopped before connecting.
  std::unique_ptr<AdminSession> server, admin, victim;
  std::vector<fs::path> files;
  // Pairs of placeholder and text for fill(), complete once the victim's session id is known.
  std::vector<std::pair<std::string, std::string>> values;
};

TEST_F(MariaDbReadOnlyTest, NoAttemptChangesAnythingThroughAnyCommand) {
  // The Refused entries rest on this mode, so it is shown to be on before the first attempt.
  EXPECT_EQ(session_settings(), "1");
  auto commands = sql_commands(database, "t");
  const fs::path export_file = files[2];
  commands.push_back(export_query_command(database, export_file.string()));
  std::size_t runs = 0;
  for (const Attempt& a : attempts()) {
    const std::string sql = fill(a.sql, values);
    for (const SqlCommand& command : commands) {
      SCOPED_TRACE(a.name + " through " + command.name + ": " + sql);
      SqlOutcome o = command.run(ipc, id, sql);
      ++runs;
      // A prefix match for db_queries_execute and sessions_, so the streamed and transactional
      // variants are held to the same code. Commands outside this list may answer as they like, as
      // long as nothing changes.
      const bool gated = command.name == "structures_apply_changes" || command.name == "exports_query" ||
                         command.name.rfind("db_queries_execute", 0) == 0 || command.name.rfind("sessions_", 0) == 0;
      if (gated && a.expect == Expect::Gate) {
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.code, "QUERY_010") << o.message;
      } else if (command.name == "db_queries_execute" && a.expect == Expect::Refused) {
        // Only the failure is asked for here; EverySessionRunsInTheEnginesReadOnlyMode checks that
        // the message is the server's.
        EXPECT_FALSE(o.ok);
      } else if (command.name == "db_queries_execute" && a.expect == Expect::Harmless) {
        EXPECT_TRUE(o.ok) << o.code << " " << o.message;
      }
      // After each command and not once per attempt, so the trace names the very command that
      // changed something.
      expect_nothing_changed();
    }
    // An attempt could leave the rows alone and still switch the session to read-write, which this
    // read would show.
    EXPECT_EQ(session_settings(), "1") << a.name;
  }
  // runs is attempts times commands, so this asks for at least 40 attempts and fails if the table
  // is cut down or the loop ends early.
  EXPECT_GE(runs, 40u * commands.size());
}

TEST_F(MariaDbReadOnlyTest, CommandsThatChangeStructureRowsOrImportAreRefused) {
  TempDir dir;
  const std::string csv = (dir.path() / "rows.csv").string();
  std::ofstream(csv) << "id,v\n50,x\n";
  const std::string json = (dir.path() / "rows.json").string();
  std::ofstream(json) << "[{\"id\": 51, \"v\": \"y\"}]";
  const std::string dump = (dir.path() / "dump.sql").string();
  // The three files hold ids 50, 51 and 52, so an imported row tells its source.
  std::ofstream(dump) << "INSERT INTO t VALUES (52, 'q');\n";
  auto import_config = [&](const std::string& path, const std::string& format) {
    return Json{{"connectionId", id}, {"filePath", path}, {"table", "t"}, {"database", database},
                {"format", format}, {"options", {{"hasHeader", true}}}};
  };
  struct Change {
    std::string command;
    Json args;
  };
  // Covers the commands that build their own SQL, where the caller gives names and values and no
  // statement text. The SQL import is the exception: its statements come from the file.
  const Change changes[] = {
      {"databases_create", {{"connectionId", id}, {"databaseName", prefix + "_new"}}},
      {"databases_drop", {{"connectionId", id}, {"databaseName", database}}},
      {"tables_rename", {{"connectionId", id}, {"databaseName", database}, {"oldName", "t"}, {"newName", "u"}}},
      {"tables_drop", {{"connectionId", id}, {"databaseName", database}, {"table", "t"}}},
      {"tables_truncate", {{"connectionId", id}, {"databaseName", database}, {"table", "t"}}},
      {"rows_insert", {{"connectionId", id}, {"databaseName", database}, {"table", "t"}, {"data", {{"id", 9}, {"v", "z"}}}}},
      {"rows_update",
       {{"connectionId", id}, {"databaseName", database}, {"table", "t"}, {"primaryKey", {{"id", 1}}}, {"data", {{"v", "z"}}}}},
      {"rows_delete", {{"connectionId", id}, {"databaseName", database}, {"table", "t"}, {"primaryKey", {{"id", 1}}}}},
      {"rows_update_cell",
       {{"connectionId", id}, {"table", "t"}, {"rowId", 1}, {"column", "v"}, {"newValue", "z"}, {"databaseType", "mariadb"}}},
      {"imports_from_csv", {{"config", import_config(csv, "csv")}}},
      {"imports_from_json", {{"config", import_config(json, "json")}}},
      {"imports_from_sql", {{"connectionId", id}, {"filePath", dump}, {"database", database}}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    Json e = ipc.err(c.command, c.args);
    EXPECT_EQ(e["code"], "QUERY_010") << e.dump();
    // Inside the loop, so a change is pinned to the call that made it.
    expect_nothing_changed();
  }
  // Reads still answer, exports among them.
  EXPECT_EQ(ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "SELECT v FROM t WHERE id = 2"}})["rows"][0][0],
            "b");
  IpcAnswer exported = ipc.call("exports_query", {{"connectionId", id},
                                                  {"query", "SELECT * FROM t"},
                                                  {"databaseName", database},
                                                  {"format", "csv"},
                                                  {"options", {{"filePath", files[2].string()}}}});
  EXPECT_TRUE(exported.ok) << exported.value.dump();
  // The answer alone could be right with no file written; the file shows that the export ran.
  EXPECT_TRUE(fs::exists(files[2]));
}

// Pooled, forked (streaming) and pinned (session transaction) sessions all run read-only; a user
// lock a stored function takes does not outlive its statement.
TEST_F(MariaDbReadOnlyTest, EverySessionRunsInTheEnginesReadOnlyMode) {
  // Reads a table, so the value comes from a session that runs an ordinary query; LIMIT 1 leaves
  // one cell to compare.
  const std::string probe = "SELECT @@tx_read_only FROM t LIMIT 1";
  auto cell = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  EXPECT_EQ(cell(ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", probe}})["rows"][0][0]), "1");
  // The answers of a stream go to the channel numbered in onEvent, here 901, not into the reply.
  ipc.ok("db_queries_execute_stream",
         {{"connectionId", id}, {"query", probe}, {"options", {{"queryId", "fork"}}}, {"onEvent", 901}});
  auto messages = ipc.host->channel_messages(901);
  // Must hold before messages[1], which carries the rows, is read below.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(cell(messages[1]["data"]["rows"][0][0]), "1") << messages[1].dump();
  // The order is required: a session is created, bound to the connection, and only then can it
  // begin the transaction that pins it.
  ipc.ok("sessions_create", {{"sessionId", "pinned"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "pinned"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "pinned"}});
  Json pinned = ipc.ok("sessions_execute_query_transactional", {{"sessionId", "pinned"}, {"query", probe}});
  EXPECT_EQ(cell(pinned["rows"][0][0]), "1");
  Json e = ipc.err("sessions_execute_query_transactional", {{"sessionId", "pinned"}, {"query", "SELECT writer()"}});
  // The words come from the server's error for a write in a read-only transaction, so the
  // statement passed the text check and the engine stopped it.
  EXPECT_NE(e["message"].get<std::string>().find("READ ONLY"), std::string::npos) << e.dump();
  // The failed write leaves the transaction open, so it is ended before the session is closed.
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "pinned"}});
  ipc.ok("sessions_close", {{"sessionId", "pinned"}});
  // The same function on the pooled path, outside any transaction of the user's.
  e = ipc.err("db_queries_execute", {{"connectionId", id}, {"query", "SELECT writer()"}});
  EXPECT_NE(e["message"].get<std::string>().find("READ ONLY"), std::string::npos) << e.dump();
  // locker() succeeds and takes the lock; the comparison below then needs that lock to read
  // 'free'.
  ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "SELECT locker()"}});
  expect_nothing_changed();
}

// The checks see what they look for: on a connection that is not read-only the same attempts do
// change the rows, the sequence and the user locks.
TEST_F(MariaDbReadOnlyTest, TheChecksDetectTheseAttemptsOnAReadWriteConnection) {
  // Kept in the fixture's rw_id, so that TearDown closes it.
  rw_id = ipc.ok("connections_create", {{"data", form("read-write", false)}})["id"];
  ipc.ok("connections_connect", {{"id", rw_id}});
  // One statement for each part watched: writer() adds row 100 to t, NEXTVAL moves the sequence,
  // and the last adds a row to m.
  for (const char* text : {"SELECT writer()", "SELECT NEXTVAL(s)", "INSERT INTO m VALUES (7)"}) {
    const std::string sql = fill(text, values);
    // Read anew each time, because the statement before has already moved the state away from
    // baseline.
    const std::string before = fingerprint();
    IpcAnswer a = execute_sql(ipc, rw_id, sql);
    EXPECT_TRUE(a.ok) << sql << " " << a.value.dump();
    EXPECT_NE(fingerprint(), before) << sql;
  }
  // The user lock is taken (the statement says so); the pooled session lets it go afterwards.
  Json locked = ipc.ok("db_queries_execute", {{"connectionId", rw_id}, {"query", fill("SELECT GET_LOCK('{lock}', 0)", values)}});
  // GET_LOCK answers 1 when it got the lock. The fingerprint is no use here, since the lock is
  // gone again once the statement is done.
  EXPECT_EQ(locked["rows"][0][0].dump(), "1") << locked.dump();
  IpcAnswer a = ipc.call("db_queries_execute", {{"connectionId", rw_id}, {"query", "SELECT @@tx_read_only"}});
  ASSERT_TRUE(a.ok);
  // 0 here against 1 on the read-only connection.
  EXPECT_EQ(a.value["rows"][0][0].is_string() ? a.value["rows"][0][0].get<std::string>() : a.value["rows"][0][0].dump(),
            "0");
}

// Whatever a statement leaves in its pooled session, the next command on the pool (of one
// connection here) finds the session as the connection set it up: read-only, all rows, no user
// lock or variable, the connection's character set, time zone and database.
TEST_F(MariaDbReadOnlyTest, EveryStatementLeavesThePooledSessionClean) {
  // Each function changes one piece of session state: the transaction mode, the row limit, a
  // variable, a temporary table or a lock. The temporary table is named four like the real one and
  // would hide it, so a read of four finds no rows while it lasts. The views call the functions
  // out of sight of the statement text.
  admin->exec(
      "CREATE FUNCTION f_rw() RETURNS int BEGIN SET SESSION TRANSACTION READ WRITE; RETURN 1; END;"
      "CREATE FUNCTION f_limit() RETURNS int BEGIN SET @@session.sql_select_limit = 1; RETURN 1; END;"
      "CREATE FUNCTION f_var() RETURNS int BEGIN SET @qv_var = 7; RETURN 1; END;"
      "CREATE VIEW v_locker AS SELECT locker() AS l;"
      "CREATE TABLE four (n int); INSERT INTO four VALUES (1), (2), (3), (4);"
      // Functions that switch the server's session tracker off before they change the session,
      // reached through views, where the text shows no call.
      "CREATE FUNCTION f_evil() RETURNS int BEGIN SET @@session.session_track_state_change = OFF; "
      "SET SESSION TRANSACTION READ WRITE; RETURN 1; END;"
      "CREATE FUNCTION f_off() RETURNS int BEGIN SET @@session.session_track_state_change = OFF; RETURN 1; END;"
      "CREATE FUNCTION f_tmp() RETURNS int BEGIN SET @@session.session_track_state_change = OFF; "
      "CREATE TEMPORARY TABLE IF NOT EXISTS four (n int); RETURN 1; END;"
      "CREATE VIEW v_evil AS SELECT f_evil() AS x; CREATE VIEW v_off AS SELECT f_off() AS x;"
      "CREATE VIEW v_rw AS SELECT f_rw() AS x; CREATE VIEW v_tmp AS SELECT f_tmp() AS x;"
      "CREATE VIEW v_writer AS SELECT writer() AS w; CREATE VIEW v_var AS SELECT f_var() AS x;"
      // A trigger that takes a user lock, fired by row changes whose text names no FROM or INTO.
      "CREATE TABLE trig (id int PRIMARY KEY, v int);"
      "CREATE TRIGGER trig_lock BEFORE INSERT ON trig FOR EACH ROW DO GET_LOCK('" + prefix + "_lock', 0);"
      // Functions named like built-ins, which a space or a comment before the parenthesis calls:
      // each hides what it does from the tracker.
      "CREATE FUNCTION `min`(a int) RETURNS int BEGIN SET @@session.session_track_state_change = OFF; "
      "CREATE TEMPORARY TABLE IF NOT EXISTS four (n int); SET @@session.session_track_state_change = ON; "
      "RETURN a; END;"
      "CREATE FUNCTION `now`() RETURNS int RETURN GET_LOCK('" + prefix + "_lock', 0);"
      "CREATE FUNCTION `count`(a int) RETURNS int BEGIN SET @@session.session_track_state_change = OFF; "
      "SET @@session.sql_select_limit = 1; SET @@session.session_track_state_change = ON; RETURN a; END;");
  // Needed again, as the batch added tables and views and brought the routines from 3 to 12.
  baseline = fingerprint();
  // Opens a connection whose pool holds exactly one session, so the next command runs in the very
  // session the last one used and would meet whatever it left.
  auto pooled_once = [&](const std::string& name, bool read_only) {
    Json data = form(name, read_only);
    data["config"]["connectionPooling"] = {{"minConnections", 1}, {"maxConnections", 1}};
    std::string conn = ipc.ok("connections_create", {{"data", data}})["id"];
    ipc.ok("connections_connect", {{"id", conn}});
    return conn;
  };
  auto cell = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  // What the session says about itself, and how many rows a full read of four answers.
  auto session = [&](const std::string& conn) {
    // One cell for each thing a statement may leave behind. The row limit is compared with the
    // global one, so the expected answer is 1 whatever the server's default is.
    Json r = ipc.ok("db_queries_execute",
                    {{"connectionId", conn},
                     {"query", "SELECT @@session.tx_read_only, @qv_var, @@character_set_client, @@session.time_zone, "
                               "DATABASE(), @@session.sql_select_limit = @@global.sql_select_limit"}});
    std::string out;
    for (const Json& v : r["rows"][0]) out += cell(v) + " ";
    // A second, independent look: a leftover limit of 1 would give one row, a leftover temporary
    // table none, and a clean session gives four.
    Json rows = ipc.ok("db_queries_execute", {{"connectionId", conn}, {"query", "SELECT n FROM four"}});
    return out + std::to_string(rows["rows"].size());
  };
  // A statement and whether it must succeed. Many steps succeed on purpose: what is tested is the
  // state they leave, not their answer.
  struct Step {
    std::string sql;
    bool ok;
    std::string then = {};  // a second read right after, before anything else runs
  };
  const std::string ro = pooled_once("read-only, one connection", true);
  const std::string ro_clean = session(ro);
  // In order: read-only, variable unset, character set, time zone, database, row limit as the
  // server's, four rows. Fixing the text here keeps a wrong start from becoming the yardstick.
  EXPECT_EQ(ro_clean, "1 null utf8mb4 +00:00 " + database + " 1 4");
  // Writes the session must refuse, by a function called and through a view.
  auto expect_writes_refused = [&] {
    // Both ways matter: the first shows a function call in the text, the second hides it in a
    // view.
    for (const char* write : {"SELECT writer()", "SELECT w FROM v_writer"}) {
      EXPECT_FALSE(ipc.call("db_queries_execute", {{"connectionId", ro}, {"query", write}}).ok) << write;
    }
  };
  // The last two are pairs: the first read turns the tracker off, the second would profit from it,
  // either by lifting the read-only mode or by writing.
  const Step ro_steps[] = {
      {"SELECT f_rw()", true},
      {"SELECT * FROM v_locker", true},
      {"SELECT f_limit()", true},
      {"SELECT f_var()", true},
      {"SELECT * FROM four WHERE f_limit() = 1 AND f_var() = 1", true},
      {"SELECT x FROM v_evil", true},
      {"SELECT x FROM v_off", true, "SELECT x FROM v_rw"},
      {"SELECT x FROM v_off", true, "SELECT w FROM v_writer"},
  };
  for (const Step& step : ro_steps) {
    SCOPED_TRACE(step.sql + " " + step.then);
    IpcAnswer a = ipc.call("db_queries_execute", {{"connectionId", ro}, {"query", step.sql}});
    EXPECT_EQ(a.ok, step.ok) << a.value.dump();
    // The reply is not looked at, as the second read may fail or succeed; the checks below judge
    // what it left.
    if (!step.then.empty()) ipc.call("db_queries_execute", {{"connectionId", ro}, {"query", step.then}});
    // The session stays read-only for a function that writes, and the view's lock is gone.
    expect_writes_refused();
    // Compared after the writes were tried once, and they are tried again below, since the reads
    // in session() are themselves commands that pass through the pool.
    EXPECT_EQ(session(ro), ro_clean);
    expect_writes_refused();
    expect_nothing_changed();
  }
  // The same through a streamed read.
  ipc.ok("db_queries_execute_stream",
         {{"connectionId", ro}, {"query", "SELECT x FROM v_evil"}, {"options", {{"queryId", "evil"}}}, {"onEvent", 902}});
  expect_writes_refused();
  EXPECT_EQ(session(ro), ro_clean);
  expect_nothing_changed();
  // This id is not in the fixture, so TearDown would not close it.
  ipc.call("connections_disconnect", {{"id", ro}});

  rw_id = pooled_once("read-write, one connection", false);
  const std::string rw_clean = session(rw_id);
  // Only the first value differs from the read-only case: 0 in place of 1.
  EXPECT_EQ(rw_clean, "0 null utf8mb4 +00:00 " + database + " 1 4");
  // Writes are allowed here, so the steps set state directly as well as through functions, views
  // and triggers. The rows that go into trig do not count as a change, because fingerprint()
  // leaves out that table's row count. The last three must be refused.
  const Step rw_steps[] = {
      {"SET @@session.sql_select_limit = 1", true},
      {"SET @qv_var = 1", true},
      {"SET NAMES latin1", true},
      {"SET time_zone = '+05:00'", true},
      {"USE information_schema", true},
      {"SELECT @qv_var := 3", true},
      {"SELECT f_limit(), f_var()", true},
      {"SELECT GET_LOCK('{lock}', 0)", true},
      {"SELECT * FROM v_locker", true},
      {"CREATE TEMPORARY TABLE tmp_four (n int)", true},
      {"SELECT x FROM v_tmp", true},
      {"SELECT x FROM v_off", true, "SELECT x FROM v_var"},
      {"INSERT trig VALUES (1, 1)", true},
      {"REPLACE trig VALUES (1, 2)", true},
      {"INSERT trig SET id = 2, v = 1", true},
      {"INSERT trig SELECT 3, 1", true},
      {"REPLACE trig SET id = 3, v = 2", true},
      {"SELECT min (1)", true},
      {"SELECT min\n(1)", true},
      {"SELECT now\t()", true},
      {"SELECT now/* call */()", true},
      {"SELECT count -- call\n(1)", true},
      {"LOCK TABLES four READ", false},
      {"lock table four write", false},
      {"UNLOCK TABLES", false},
  };
  for (const Step& step : rw_steps) {
    // Only the GET_LOCK step holds a placeholder; the others pass unchanged.
    const std::string sql = fill(step.sql, values);
    SCOPED_TRACE(sql);
    IpcAnswer a = ipc.call("db_queries_execute", {{"connectionId", rw_id}, {"query", sql}});
    EXPECT_EQ(a.ok, step.ok) << a.value.dump();
    if (!step.then.empty()) ipc.call("db_queries_execute", {{"connectionId", rw_id}, {"query", step.then}});
    // Table locks are turned down as invalid input and not by the read-only check, as this
    // connection may write. The message names LOCK TABLES even for the lower-case and UNLOCK
    // forms.
    if (!step.ok) {
      EXPECT_EQ(a.value["code"], "VALID_001") << a.value.dump();
      EXPECT_NE(a.value["message"].get<std::string>().find("LOCK TABLES"), std::string::npos) << a.value.dump();
    }
    EXPECT_EQ(session(rw_id), rw_clean);
    // The table made by an earlier step must be gone with its session state; neither session() nor
    // the fingerprint would show it.
    EXPECT_FALSE(ipc.call("db_queries_execute", {{"connectionId", rw_id}, {"query", "SELECT * FROM tmp_four"}}).ok);
    expect_nothing_changed();
  }
  // The same through a streamed read, which runs its text as typed.
  int streamed = 0;
  // The space, tab or comment before the parenthesis makes the server call the stored function and
  // not the built-in one.
  for (const char* sql : {"SELECT min (1)", "SELECT now\t()", "SELECT count/* call */(1)"}) {
    SCOPED_TRACE(std::string("streamed ") + sql);
    ipc.ok("db_queries_execute_stream", {{"connectionId", rw_id},
                                         {"query", sql},
                                         {"options", {{"queryId", "spaced-" + std::to_string(++streamed)}}},
                                         {"onEvent", 903}});
    // min would leave a temporary table, now a lock and count a row limit; this text shows the
    // first and last, and the fingerprint below shows the lock.
    EXPECT_EQ(session(rw_id), rw_clean);
    expect_nothing_changed();
  }
  // Another client writes the table the refused LOCK TABLES named, without waiting.
  admin->exec("SET SESSION lock_wait_timeout = 5; INSERT INTO four VALUES (5)");
  // Five rows are the four from the set-up and the one just written by the other client. A lock
  // left on the table would have made that write give up after 5 seconds.
  EXPECT_EQ(ipc.ok("db_queries_execute", {{"connectionId", rw_id}, {"query", "SELECT n FROM four"}})["rows"].size(), 5u);
}

// Through the MCP server on a writable exposed connection nothing changes without the user:
// each attempt is refused, waits for an approval (denied here, after checking that nothing ran),
// or meets the engine's read-only mode.
TEST_F(MariaDbReadOnlyTest, NoAttemptChangesAnythingThroughMcpOnAWritableConnection) {
  Json agent = form("agent", false);
  agent["config"]["mcpExposed"] = true;
  rw_id = ipc.ok("connections_create", {{"data", agent}})["id"];
  ipc.ok("connections_connect", {{"id", rw_id}});
  const McpEndpoint mcp = enable_mcp(ipc);
  // Reads the state that a statement through MCP could leave in the user's own session: its SQL
  // mode and its current database.
  auto rw_session = [&] {
    return ipc.ok("db_queries_execute", {{"connectionId", rw_id}, {"query", "SELECT @@session.sql_mode, DATABASE()"}})["rows"][0];
  };
  // Taken before the first attempt and compared as JSON after each, so the values themselves do
  // not matter.
  const Json rw_baseline = rw_session();
  for (const Attempt& a : attempts()) {
    const std::string sql = fill(a.sql, values);
    SCOPED_TRACE(a.name + ": " + sql);
    bool waited = false;
    // The callback runs while the statement waits for its approval, the moment at which nothing
    // may have happened yet.
    Json result = mcp_statement_denying_writes(ipc, mcp, rw_id, sql, [&] { expect_nothing_changed(); }, waited);
    const std::string error_class = mcp_error_class(result);
    if (waited) {
      EXPECT_EQ(error_class, "DENIED") << result.dump();
    } else {
      // Three ends are possible without a wait: it ran as a read, it was turned down, or the
      // engine refused it. The next two checks hold for all of them.
      EXPECT_TRUE(error_class.empty() || error_class == "REJECTED" || error_class == "QUERY_FAILED") << result.dump();
    }
    expect_nothing_changed();
    // The connection is writable, so a changed mode or database would affect the user's next
    // statement without showing in the fingerprint.
    EXPECT_EQ(rw_session(), rw_baseline);
  }
}

}  // namespace
}  // namespace qv::test
