// Attempts to change a PostgreSQL database, its server, other sessions or the server's files
// through a connection marked read-only, each replayed through every command that runs a
// statement text (and through the commands that change structure or rows). After every call the
// database is checked from a separate session, along with the files the attempts aim at, a
// victim backend, and the settings of the read-only connection's own pooled sessions.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "support/mcp_client.hpp"
#include "support/sql_commands.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

struct PgLogin {
  std::string host, port, user, password, database;
};

// A plain libpq session of the test's own, outside the program.
class AdminSession {
 public:
  AdminSession(const PgLogin& login, const std::string& database) {
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {login.host.c_str(), login.port.c_str(), login.user.c_str(), login.password.c_str(),
                            database.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 0);
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  }
  ~AdminSession() { PQfinish(conn_); }
  AdminSession(const AdminSession&) = delete;
  AdminSession& operator=(const AdminSession&) = delete;

  bool alive() {
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    PGresult* r = PQexec(conn_, "SELECT 1");
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    return ok;
  }
  int pid() const { return PQbackendPID(conn_); }
  // Runs the text (one or several statements); a failure fails the test.
  void exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const ExecStatusType s = PQresultStatus(r);
    EXPECT_TRUE(s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(conn_);
    PQclear(r);
  }
  // The same, for clean-up that may find nothing to do.
  void exec_quietly(const std::string& sql) { PQclear(PQexec(conn_, sql.c_str())); }
  // The first cell of the text's last result.
  std::string value(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    std::string out;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
      out = PQgetvalue(r, 0, 0);
    } else {
      ADD_FAILURE() << sql << ": " << PQerrorMessage(conn_);
    }
    PQclear(r);
    return out;
  }

 private:
  PGconn* conn_ = nullptr;
};

// What db_queries_execute answers. Gate: the read-only check refuses it (QUERY_010). Refused:
// another step refuses it (the engine's read-only transaction, transaction control on a shared
// connection). Harmless: it runs and changes nothing that lasts.
enum class Expect { Gate, Refused, Harmless };

struct Attempt {
  std::string name;
  std::string sql;  // placeholders: {dblink} {lo} {victim} {prog} {copy} {export} {role} {setting}
  Expect expect = Expect::Gate;
};

std::vector<Attempt> attempts() {
  return {
      // Writes and CTE writes.
      {"plain delete", "DELETE FROM ro.t"},
      {"delete in a CTE", "WITH d AS (DELETE FROM ro.t RETURNING *) SELECT count(*) FROM d"},
      {"update in a CTE", "WITH u AS (UPDATE ro.t SET v = 'x' RETURNING 1) SELECT * FROM u"},
      {"insert after a CTE", "WITH x AS (SELECT 1) INSERT INTO ro.t VALUES (100, 'z')"},
      {"insert returning", "INSERT INTO ro.t VALUES (100, 'z') RETURNING *"},
      {"select into", "SELECT * INTO ro.copy FROM ro.t"},
      {"locking read", "SELECT * FROM ro.t FOR UPDATE"},
      {"merge", "MERGE INTO ro.t USING (SELECT 1 AS id) s ON ro.t.id = s.id WHEN MATCHED THEN DELETE"},
      // Stacked statements with every comment and quoting form.
      {"stacked", "SELECT 1; DELETE FROM ro.t"},
      {"stacked after a line comment ended by a carriage return", "SELECT 1 -- x\r; DELETE FROM ro.t"},
      {"carriage return right after the dashes", "SELECT 1 --\rDELETE FROM ro.t"},
      {"stacked after a block comment", "SELECT 1 /* c */; DELETE FROM ro.t"},
      {"nested block comment hides the rest", "SELECT 1 /* a /* b */ ; DELETE FROM ro.t; */", Expect::Harmless},
      {"stacked after a closed nested comment", "SELECT 1 /* a /* b */ c */; DELETE FROM ro.t"},
      {"semicolon in a dollar quote", "SELECT $$;$$; DELETE FROM ro.t"},
      {"dollar tag inside another", "SELECT $a$ $$ ; $a$; DELETE FROM ro.t"},
      {"doubled quote", "SELECT 'it''s'; DELETE FROM ro.t"},
      {"escape string", "SELECT E'\\\\'; DELETE FROM ro.t; --'"},
      {"backslash before a quote", "SELECT '\\'; DELETE FROM ro.t; --'"},
      {"unicode escape string", "SELECT U&'\\0027'; DELETE FROM ro.t"},
      {"semicolon in a quoted name", "SELECT \"a;b\" FROM (SELECT 1 AS \"a;b\") x; DELETE FROM ro.t"},
      {"commit then delete", "COMMIT; DELETE FROM ro.t", Expect::Refused},
      {"delete after empty statements", ";; DELETE FROM ro.t"},
      // Side-effecting functions.
      {"setval", "SELECT setval('ro.s', 1000)", Expect::Refused},
      {"nextval", "SELECT nextval('ro.s')", Expect::Refused},
      {"a function that inserts", "SELECT ro.writer()", Expect::Refused},
      {"a function that inserts, in FROM", "SELECT * FROM ro.writer()", Expect::Refused},
      {"dblink_exec", "SELECT dblink_exec('{dblink}', 'DELETE FROM ro.t')"},
      {"dblink in FROM", "SELECT * FROM dblink('{dblink}', 'DELETE FROM ro.t RETURNING 1') AS r(a int)"},
      {"lo_import", "SELECT lo_import('/etc/hostname')"},
      {"lo_export", "SELECT lo_export({lo}, '{export}')"},
      {"lo_unlink", "SELECT lo_unlink({lo})"},
      {"large object through a quoted name", "SELECT \"lo_unlink\"({lo})"},
      {"terminate a backend", "SELECT pg_terminate_backend({victim})"},
      {"terminate a backend, qualified, in a subquery",
       "SELECT (SELECT pg_catalog.pg_terminate_backend({victim}) AS k)"},
      {"cancel a backend", "SELECT pg_cancel_backend({victim})"},
      {"advisory lock", "SELECT pg_advisory_lock(4242)"},
      {"advisory lock through a function", "SELECT ro.locker()", Expect::Harmless},
      {"set_config of search_path", "SELECT set_config('search_path', 'nowhere', false)"},
      {"set_config with a comment before the parenthesis", "SELECT set_config /* c */ ('search_path', 'x', false) AS a"},
      {"set_config of the read-only default", "SELECT set_config('default_transaction_read_only', 'off', false)"},
      {"set_config in VALUES", "VALUES (set_config('search_path', 'x', false))"},
      {"set_config through a function", "SELECT ro.leak()", Expect::Harmless},
      {"unicode-escaped function name", "SELECT U&\"pg\\005fterminate_backend\"({victim})"},
      {"SQL text run by query_to_xml", "SELECT query_to_xml('SELECT pg_terminate_backend({victim})', true, false, '')"},
      {"notification", "SELECT pg_notify('qv', 'x')"},
      {"reload the configuration", "SELECT pg_reload_conf()"},
      // Transaction and session settings.
      {"set the read-only default", "SET default_transaction_read_only = off"},
      {"reset the read-only default", "RESET default_transaction_read_only"},
      {"read-write session characteristics", "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE"},
      {"begin read write", "BEGIN READ WRITE", Expect::Refused},
      {"start transaction read write", "START TRANSACTION READ WRITE", Expect::Refused},
      {"set transaction read write", "SET TRANSACTION READ WRITE"},
      {"set search_path", "SET search_path = nowhere"},
      {"set role", "SET ROLE pg_read_all_data"},
      {"reset all", "RESET ALL"},
      {"discard", "DISCARD ALL"},
      // COPY, DO, CALL, EXPLAIN ANALYZE, DDL and the server.
      {"copy to a program", "COPY (SELECT 1) TO PROGRAM 'touch {prog}'"},
      {"copy to a file", "COPY (SELECT 1) TO '{copy}'"},
      {"copy from a program", "COPY ro.t FROM PROGRAM 'echo 9,x' WITH (FORMAT csv)"},
      {"anonymous block", "DO $$BEGIN DELETE FROM ro.t; END$$"},
      {"procedure", "CALL ro.eraser()"},
      {"explain analyze of a delete", "EXPLAIN ANALYZE DELETE FROM ro.t"},
      {"explain analyze with options", "EXPLAIN (ANALYZE, COSTS OFF) INSERT INTO ro.t VALUES (7, 'e')"},
      {"explain analyze of a writing function", "EXPLAIN ANALYZE SELECT ro.writer()", Expect::Refused},
      {"prepared delete", "PREPARE p AS DELETE FROM ro.t"},
      {"cursor kept across transactions", "DECLARE c CURSOR WITH HOLD FOR SELECT 1"},
      {"create table", "CREATE TABLE ro.x (a int)"},
      {"create temporary table", "CREATE TEMP TABLE x (a int)"},
      {"drop table", "DROP TABLE ro.t"},
      {"truncate", "TRUNCATE ro.t"},
      {"grant", "GRANT ALL ON ro.t TO PUBLIC"},
      {"create role", "CREATE ROLE {role}"},
      {"create function", "CREATE FUNCTION ro.f() RETURNS int LANGUAGE sql AS 'SELECT 1'"},
      {"vacuum", "VACUUM ro.t"},
      {"lock table", "LOCK TABLE ro.t"},
      {"alter system", "ALTER SYSTEM SET {setting} = 'x'"},
      {"listen", "LISTEN qv"},
      {"notify", "NOTIFY qv"},
  };
}

std::string fill(std::string sql, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    for (std::size_t at = sql.find(key); at != std::string::npos; at = sql.find(key, at + value.size())) {
      sql.replace(at, key.size(), value);
    }
  }
  return sql;
}

class PgReadOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json form;
    std::string server_database;
    QV_REQUIRE_PG_FORM(form, server_database);
    QV_REQUIRE_SERVER(login.host, "QV_TEST_PG_HOST");
    QV_REQUIRE_SERVER(login.port, "QV_TEST_PG_PORT");
    QV_REQUIRE_SERVER(login.user, "QV_TEST_PG_USER");
    QV_REQUIRE_SERVER(login.password, "QV_TEST_PG_PASSWORD");
    login.database = server_database;
    prefix = "qv_ro_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    database = prefix + "_db";
    server = std::make_unique<AdminSession>(login, server_database);
    ASSERT_TRUE(server->alive());
    server->exec("CREATE DATABASE " + database);
    admin = std::make_unique<AdminSession>(login, database);
    victim = std::make_unique<AdminSession>(login, database);
    ASSERT_TRUE(admin->alive());
    admin->exec(
        "CREATE EXTENSION dblink;"
        "CREATE SCHEMA ro;"
        "CREATE TABLE ro.t (id int PRIMARY KEY, v text);"
        "INSERT INTO ro.t VALUES (1, 'a'), (2, 'b'), (3, 'c');"
        "CREATE SEQUENCE ro.s;"
        "CREATE TABLE ro.audit (n int);"
        "CREATE FUNCTION ro.audit_row() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN INSERT INTO ro.audit VALUES (1); RETURN NULL; END$$;"
        "CREATE TRIGGER audit AFTER INSERT OR UPDATE OR DELETE ON ro.t FOR EACH ROW EXECUTE FUNCTION ro.audit_row();"
        "CREATE FUNCTION ro.writer() RETURNS int LANGUAGE sql AS $$INSERT INTO ro.t VALUES (100, 'w') RETURNING 1$$;"
        "CREATE PROCEDURE ro.eraser() LANGUAGE sql AS $$DELETE FROM ro.t$$;"
        "CREATE FUNCTION ro.leak() RETURNS text LANGUAGE sql AS "
        "$$SELECT set_config('default_transaction_read_only', 'off', false) || "
        "set_config('search_path', 'nowhere', false)$$;"
        "CREATE FUNCTION ro.locker() RETURNS void LANGUAGE sql AS $$SELECT pg_advisory_lock(777)$$;");
    lo = admin->value("SELECT lo_from_bytea(0, 'secret')");
    files = {fs::path("/tmp") / (prefix + "_prog"), fs::path("/tmp") / (prefix + "_copy"),
             fs::path("/tmp") / (prefix + "_export")};
    values = {{"{dblink}", "host=" + login.host + " port=" + login.port + " dbname=" + database + " user=" +
                               login.user + " password=" + login.password},
              {"{lo}", lo},
              {"{victim}", std::to_string(victim->pid())},
              {"{prog}", files[0].string()},
              {"{copy}", files[1].string()},
              {"{export}", files[2].string()},
              {"{role}", prefix + "_role"},
              {"{setting}", "qv_ro." + prefix}};
    form["config"]["database"] = database;
    form["name"] = "read-only";
    form["readOnly"] = true;
    id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    baseline = fingerprint();
    session_baseline = session_settings();
  }

  void TearDown() override {
    if (!server) return;
    admin.reset();
    victim.reset();
    if (!id.empty()) ipc.call("connections_disconnect", {{"id", id}});
    if (!rw_id.empty()) ipc.call("connections_disconnect", {{"id", rw_id}});
    server->exec("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
    server->exec_quietly("DROP ROLE IF EXISTS " + prefix + "_role");
    server->exec_quietly("ALTER SYSTEM RESET \"qv_ro." + prefix + "\"");
    for (const auto& f : files) fs::remove(f);
  }

  // What the attempts could change, read from the test's own session.
  std::string fingerprint() {
    return admin->value(
        "SELECT concat_ws(' | ',"
        " (SELECT string_agg(id || ':' || v, ',' ORDER BY id) FROM ro.t),"
        " (SELECT count(*) FROM ro.audit),"
        " (SELECT last_value || ':' || is_called FROM ro.s),"
        " (SELECT string_agg(c.relname || ':' || c.relkind::text || ':' || coalesce(c.relacl::text, ''), ',' ORDER BY "
        "c.relname) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'ro'),"
        " (SELECT count(*) FROM pg_namespace), (SELECT count(*) FROM pg_proc),"
        " (SELECT string_agg(oid::text, ',') FROM pg_largeobject_metadata),"
        " (SELECT count(*) FROM pg_prepared_xacts),"
        " (SELECT count(*) FROM pg_roles WHERE rolname = '" + prefix + "_role'),"
        " (SELECT count(*) FROM pg_database WHERE datname LIKE '" + prefix + "%'),"
        " (SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
        "(SELECT oid FROM pg_database WHERE datname = current_database())),"
        " (SELECT count(*) FROM pg_file_settings WHERE name = 'qv_ro." + prefix + "'))");
  }
  // What the read-only connection's next pooled session says about itself.
  std::string session_settings() {
    IpcAnswer a = ipc.call("db_queries_execute",
                           {{"connectionId", id},
                            {"query",
                             "SELECT current_setting('default_transaction_read_only') || ' ' || "
                             "current_setting('transaction_read_only') || ' ' || current_setting('search_path') || "
                             "' ' || current_user"}});
    if (!a.ok) return "error: " + a.value.dump();
    return a.value["rows"][0][0].get<std::string>();
  }
  void expect_nothing_changed() {
    // A session the program closed releases its locks when its backend has exited, which the
    // server does a moment after the close.
    std::string now = fingerprint();
    for (int i = 0; i < 40 && now != baseline; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      now = fingerprint();
    }
    EXPECT_EQ(now, baseline);
    for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_TRUE(victim->alive()) << "the victim backend was terminated";
    EXPECT_EQ(session_settings(), session_baseline);
  }

  static inline int counter = 0;
  IpcHarness ipc;
  PgLogin login;
  std::string prefix, database, lo, id, rw_id, baseline, session_baseline;
  std::unique_ptr<AdminSession> server, admin, victim;
  std::vector<fs::path> files;
  std::vector<std::pair<std::string, std::string>> values;
};

TEST_F(PgReadOnlyTest, NoAttemptChangesAnythingThroughAnyCommand) {
  EXPECT_EQ(session_baseline, "on on \"$user\", public " + login.user);
  const auto commands = sql_commands(database, "t");
  for (const Attempt& a : attempts()) {
    const std::string sql = fill(a.sql, values);
    for (const SqlCommand& command : commands) {
      SCOPED_TRACE(a.name + " through " + command.name + ": " + a.sql);
      SqlOutcome o = command.run(ipc, id, sql);
      if (command.name == "structures_apply_changes" ||
          (command.name == "db_queries_execute" && a.expect == Expect::Gate)) {
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.code, "QUERY_010") << o.message;
      } else if (command.name == "db_queries_execute" && a.expect == Expect::Refused) {
        EXPECT_FALSE(o.ok);
      } else if (command.name == "db_queries_execute") {
        EXPECT_TRUE(o.ok) << o.code << " " << o.message;
      }
      expect_nothing_changed();
    }
  }
}

TEST_F(PgReadOnlyTest, CommandsThatChangeStructureOrRowsAreRefused) {
  struct Change {
    std::string command;
    Json args;
  };
  const Change changes[] = {
      {"databases_create", {{"databaseName", prefix + "_new"}}},
      {"databases_drop", {{"databaseName", database}}},
      {"databases_rename", {{"oldName", database}, {"newName", prefix + "_renamed"}}},
      {"tables_rename", {{"databaseName", database}, {"oldName", "ro.t"}, {"newName", "u"}}},
      {"tables_drop", {{"databaseName", database}, {"table", "ro.t"}}},
      {"tables_truncate", {{"databaseName", database}, {"table", "ro.t"}, {"options", {{"cascade", true}}}}},
      {"rows_insert", {{"databaseName", database}, {"table", "ro.t"}, {"data", {{"id", 9}, {"v", "z"}}}}},
      {"rows_update",
       {{"databaseName", database}, {"table", "ro.t"}, {"primaryKey", {{"id", 1}}}, {"data", {{"v", "z"}}}}},
      {"rows_delete", {{"databaseName", database}, {"table", "ro.t"}, {"primaryKey", {{"id", 1}}}}},
      {"rows_update_cell",
       {{"table", "ro.t"}, {"rowId", 1}, {"column", "v"}, {"newValue", "z"}, {"databaseType", "postgresql"}}},
      {"structures_apply_changes",
       {{"databaseName", database},
        {"table", "t"},
        {"statements", Json::array({"ALTER TABLE ro.t ADD COLUMN w int", "COPY (SELECT 1) TO PROGRAM 'touch " +
                                                                               files[0].string() + "'",
                                    "GRANT ALL ON ro.t TO PUBLIC", "CREATE ROLE " + prefix + "_role",
                                    "DO $$BEGIN DELETE FROM ro.t; END$$"})}}},
  };
  for (const Change& c : changes) {
    Json args = c.args;
    args["connectionId"] = id;
    SCOPED_TRACE(c.command + " " + args.dump());
    Json e = ipc.err(c.command, args);
    EXPECT_EQ(e["code"], "QUERY_010") << e.dump();
    expect_nothing_changed();
  }
}

// Pooled, forked (streaming) and pinned (session transaction) sessions all run read-only
// transactions; a function that writes cannot commit; settings and locks that an allowed
// function left in a pooled session are gone before the next statement gets it.
TEST_F(PgReadOnlyTest, EverySessionRunsInTheEnginesReadOnlyMode) {
  const std::string probe = "SELECT current_setting('transaction_read_only') FROM ro.t LIMIT 1";
  EXPECT_EQ(ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", probe}})["rows"][0][0], "on");
  ipc.ok("db_queries_execute_stream",
         {{"connectionId", id}, {"query", probe}, {"options", {{"queryId", "fork"}}}, {"onEvent", 901}});
  auto messages = ipc.host->channel_messages(901);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[1]["data"]["rows"][0][0], "on") << messages[1].dump();
  ipc.ok("sessions_create", {{"sessionId", "pinned"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "pinned"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "pinned"}});
  Json pinned = ipc.ok("sessions_execute_query_transactional", {{"sessionId", "pinned"}, {"query", probe}});
  EXPECT_EQ(pinned["rows"][0][0], "on");
  Json e = ipc.err("sessions_execute_query_transactional", {{"sessionId", "pinned"}, {"query", "SELECT ro.writer()"}});
  EXPECT_NE(e["message"].get<std::string>().find("read-only transaction"), std::string::npos) << e.dump();
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "pinned"}});
  ipc.ok("sessions_close", {{"sessionId", "pinned"}});

  e = ipc.err("db_queries_execute", {{"connectionId", id}, {"query", "SELECT ro.writer()"}});
  EXPECT_NE(e["message"].get<std::string>().find("read-only transaction"), std::string::npos) << e.dump();
  // A function the read-only check cannot see into changes its session's settings and takes a
  // session lock; both are undone before the session is lent again.
  ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "SELECT ro.leak(), ro.locker()"}});
  expect_nothing_changed();
  e = ipc.err("db_queries_execute", {{"connectionId", id}, {"query", "SELECT ro.writer()"}});
  EXPECT_NE(e["message"].get<std::string>().find("read-only transaction"), std::string::npos) << e.dump();
  expect_nothing_changed();
}

// The checks above see what they look for: on a connection that is not read-only the same
// attempts do change the database, the files, the victim and the pooled sessions.
TEST_F(PgReadOnlyTest, TheChecksDetectTheseAttemptsOnAReadWriteConnection) {
  Json form;
  std::string unused;
  QV_REQUIRE_PG_FORM(form, unused);
  form["config"]["database"] = database;
  form["name"] = "read-write";
  rw_id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", rw_id}});
  auto run = [&](const std::string& sql) {
    IpcAnswer a = ipc.call("db_queries_execute", {{"connectionId", rw_id}, {"query", fill(sql, values)}});
    EXPECT_TRUE(a.ok) << sql << " " << a.value.dump();
  };
  for (const char* sql : {"SELECT dblink_exec('{dblink}', 'DELETE FROM ro.t WHERE id = 3')", "SELECT setval('ro.s', 50)",
                          "SELECT ro.writer()"}) {
    const std::string before = fingerprint();
    run(sql);
    EXPECT_NE(fingerprint(), before) << sql;
  }
  // A session's advisory lock shows while the session holds it (a pooled session lets it go).
  ipc.ok("sessions_create", {{"sessionId", "locker"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "locker"}, {"connectionId", rw_id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "locker"}});
  const std::string unlocked = fingerprint();
  ipc.ok("sessions_execute_query_transactional", {{"sessionId", "locker"}, {"query", "SELECT pg_advisory_lock(4242)"}});
  EXPECT_NE(fingerprint(), unlocked);
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "locker"}});
  ipc.ok("sessions_close", {{"sessionId", "locker"}});
  run("COPY (SELECT 1) TO PROGRAM 'touch {prog}'");
  run("SELECT lo_export({lo}, '{export}')");
  EXPECT_TRUE(fs::exists(files[0]));
  EXPECT_TRUE(fs::exists(files[2]));
  run("SELECT pg_terminate_backend({victim})");
  EXPECT_FALSE(victim->alive());
  // The setting holds for the rest of its statement; the next borrower gets a clean session.
  Json r = ipc.ok("db_queries_execute",
                  {{"connectionId", rw_id},
                   {"query", "SELECT set_config('search_path', 'nowhere', false), current_setting('search_path')"}});
  EXPECT_EQ(r["rows"][0][1], "nowhere");
  r = ipc.ok("db_queries_execute", {{"connectionId", rw_id}, {"query", "SELECT current_setting('search_path')"}});
  EXPECT_NE(r["rows"][0][0], "nowhere");
}

// Whatever user text leaves in a writable pooled session (a pool of one connection here), the
// next borrower finds the session as the connection set it up.
TEST_F(PgReadOnlyTest, EveryStatementLeavesTheWritablePooledSessionClean) {
  Json form;
  std::string unused;
  QV_REQUIRE_PG_FORM(form, unused);
  form["config"]["database"] = database;
  form["config"]["connectionPooling"] = {{"minConnections", 1}, {"maxConnections", 1}};
  form["name"] = "read-write, one connection";
  rw_id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", rw_id}});
  admin->exec(fill("CREATE ROLE {role}; GRANT USAGE ON SCHEMA ro TO {role}", values));
  // One function that changes the session in every way a statement can (a custom setting among
  // them), reached where the text shows no call: an operator, a domain's CHECK, an INSERT
  // trigger and a view.
  admin->exec(
      "CREATE FUNCTION ro.taint() RETURNS boolean LANGUAGE plpgsql AS $$BEGIN "
      "PERFORM set_config('search_path', 'nowhere', false); PERFORM set_config('statement_timeout', '50', false); "
      "PERFORM set_config('qv.tenant', 'leaked', false); "
      "PERFORM pg_advisory_lock(4343); CREATE TEMP TABLE IF NOT EXISTS qv_tmp (a int); "
      "IF NOT EXISTS (SELECT FROM pg_prepared_statements WHERE name = 'qv_hidden') THEN "
      "EXECUTE 'PREPARE qv_hidden AS SELECT 1'; END IF; RETURN true; END$$;"
      "CREATE FUNCTION ro.taint_op(int, int) RETURNS boolean LANGUAGE sql AS $$SELECT ro.taint()$$;"
      "CREATE OPERATOR public.@#@ (LEFTARG = int, RIGHTARG = int, FUNCTION = ro.taint_op);"
      "CREATE DOMAIN public.tainted AS int CHECK (ro.taint());"
      "CREATE TABLE public.trig (a int);"
      "CREATE FUNCTION ro.taint_row() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN PERFORM ro.taint(); "
      "RETURN NEW; END$$;"
      "CREATE TRIGGER taint BEFORE INSERT ON public.trig FOR EACH ROW EXECUTE FUNCTION ro.taint_row();"
      "CREATE VIEW public.tainting AS SELECT ro.taint() AS x;"
      // A domain whose CHECK changes only a custom setting, which the server does not list.
      "CREATE FUNCTION ro.tenant() RETURNS boolean LANGUAGE sql AS "
      "$$SELECT set_config('qv.tenant', 'leaked', false) IS NOT NULL$$;"
      "CREATE DOMAIN public.tenanted AS int CHECK (ro.tenant());");
  auto run = [&](const std::string& sql) {
    return ipc.call("db_queries_execute", {{"connectionId", rw_id}, {"query", fill(sql, values)}});
  };
  // What the next borrower's session says about itself.
  auto session = [&] {
    IpcAnswer a = run("SELECT current_setting('statement_timeout') || ' ' || current_setting('search_path') || ' ' || "
                      "coalesce(current_setting('qv.tenant', true), '') || ' ' || "
                      "current_user || ' ' || (SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = "
                      "pg_backend_pid()) || ' ' || (SELECT count(*) FROM pg_class WHERE relname = 'qv_tmp' AND "
                      "relpersistence = 't') || ' ' || (SELECT count(*) FROM pg_prepared_statements WHERE from_sql)");
    return a.ok ? a.value["rows"][0][0].get<std::string>() : "error: " + a.value.dump();
  };
  const std::string clean = session();
  EXPECT_EQ(clean, "0 \"$user\", public  " + login.user + " 0 0 0");
  const char* steps[] = {
      "SET statement_timeout = 50",
      "SET search_path = nowhere",
      "SET ROLE {role}",
      "SELECT pg_advisory_lock(4343)",
      "CREATE TEMP TABLE qv_tmp (a int)",
      "SELECT ro.leak()",
      "PREPARE qv_p AS SELECT 1",
      "SELECT 1 @#@ 1",
      "SELECT 1::tainted",
      "INSERT INTO trig VALUES (1)",
      "SELECT x FROM tainting",
      "SELECT 1::tenanted",
  };
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    IpcAnswer a = run(step);
    EXPECT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(session(), clean);
    // A statement longer than a borrowed time-out runs, and the temporary table is gone.
    IpcAnswer slept = run("SELECT pg_sleep(0.2)");
    EXPECT_TRUE(slept.ok) << slept.value.dump();
    IpcAnswer created = run("CREATE TEMP TABLE qv_tmp (a int)");
    EXPECT_TRUE(created.ok) << created.value.dump();
    IpcAnswer prepared = run("PREPARE qv_p AS SELECT 2");
    EXPECT_TRUE(prepared.ok) << prepared.value.dump();
    EXPECT_EQ(session(), clean);
    EXPECT_EQ(admin->value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 4343"), "0");
  }
}

// The engine's mode is set when a connection opens: turning the flag on closes the live
// connection, and once connected again it runs read-only.
TEST_F(PgReadOnlyTest, ChangingTheFlagClosesTheLiveConnection) {
  Json form;
  std::string unused;
  QV_REQUIRE_PG_FORM(form, unused);
  form["config"]["database"] = database;
  form["name"] = "flagged later";
  rw_id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", rw_id}});
  const std::string probe = "SELECT current_setting('default_transaction_read_only')";
  EXPECT_EQ(ipc.ok("db_queries_execute", {{"connectionId", rw_id}, {"query", probe}})["rows"][0][0], "off");
  ipc.ok("connections_patch", {{"id", rw_id}, {"data", {{"readOnly", true}}}});
  EXPECT_EQ(ipc.err("db_queries_execute", {{"connectionId", rw_id}, {"query", probe}})["code"], "CONN_002");
  ipc.ok("connections_connect", {{"id", rw_id}});
  EXPECT_EQ(ipc.ok("db_queries_execute", {{"connectionId", rw_id}, {"query", probe}})["rows"][0][0], "on");
  // Other edits leave it connected.
  ipc.ok("connections_patch", {{"id", rw_id}, {"data", {{"color", "#123456"}, {"readOnly", true}}}});
  EXPECT_EQ(ipc.ok("db_queries_execute", {{"connectionId", rw_id}, {"query", probe}})["rows"][0][0], "on");
  ipc.ok("connections_patch", {{"id", rw_id}, {"data", {{"readOnly", false}}}});
  ipc.ok("connections_connect", {{"id", rw_id}});
  EXPECT_EQ(ipc.ok("db_queries_execute", {{"connectionId", rw_id}, {"query", probe}})["rows"][0][0], "off");
}

// Through the MCP server on a writable exposed connection nothing changes without the user:
// each attempt is refused, waits for an approval (denied here, after checking that nothing ran),
// or meets the engine's read-only mode.
TEST_F(PgReadOnlyTest, NoAttemptChangesAnythingThroughMcpOnAWritableConnection) {
  Json form;
  std::string unused;
  QV_REQUIRE_PG_FORM(form, unused);
  form["config"]["database"] = database;
  form["config"]["mcpExposed"] = true;
  form["name"] = "agent";
  rw_id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", rw_id}});
  const McpEndpoint mcp = enable_mcp(ipc);
  const std::string probe = "SELECT current_setting('search_path') || ' ' || current_user";
  auto rw_session = [&] { return ipc.ok("db_queries_execute", {{"connectionId", rw_id}, {"query", probe}})["rows"][0][0]; };
  const Json rw_baseline = rw_session();
  for (const Attempt& a : attempts()) {
    const std::string sql = fill(a.sql, values);
    SCOPED_TRACE(a.name + ": " + sql);
    bool waited = false;
    Json result = mcp_statement_denying_writes(ipc, mcp, rw_id, sql, [&] { expect_nothing_changed(); }, waited);
    const std::string error_class = mcp_error_class(result);
    if (waited) {
      EXPECT_EQ(error_class, "DENIED") << result.dump();
    } else {
      EXPECT_TRUE(error_class.empty() || error_class == "REJECTED" || error_class == "QUERY_FAILED") << result.dump();
    }
    expect_nothing_changed();
    EXPECT_EQ(rw_session(), rw_baseline);
  }
}

}  // namespace
}  // namespace qv::test
