// The assistant's tools on a real PostgreSQL 15 database through build_tool_context: outputs and
// error texts, bounded reads, the read-only mode under every read, the tracked read's time-out,
// and a table of attempts to change something, each through every tool that takes SQL.
#include <map>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "integration/assistant/tool_harness.hpp"
#include "services/app_services.hpp"
#include "services/database/database_service.hpp"
#include "services/database/read_only.hpp"
#include "support/pg_admin.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using assistant::ToolContext;

class PgToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json form;
    std::string server_database;
    QV_REQUIRE_PG_FORM(form, server_database);
    QV_REQUIRE_SERVER(login.host, "QV_TEST_PG_HOST");
    QV_REQUIRE_SERVER(login.port, "QV_TEST_PG_PORT");
    QV_REQUIRE_SERVER(login.user, "QV_TEST_PG_USER");
    QV_REQUIRE_SERVER(login.password, "QV_TEST_PG_PASSWORD");
    prefix = "qv_tools_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    database = prefix + "_db";
    server = std::make_unique<AdminSession>(login, server_database);
    ASSERT_TRUE(server->alive());
    server->exec("CREATE DATABASE " + database);
    admin = std::make_unique<AdminSession>(login, database);
    victim = std::make_unique<AdminSession>(login, database);
    admin->exec(
        "CREATE EXTENSION dblink;"
        "CREATE SCHEMA ro;"
        "CREATE TABLE ro.t (id int PRIMARY KEY, v text, status text);"
        "INSERT INTO ro.t VALUES (1, 'a', 'open'), (2, 'b', 'closed'), (3, 'c', 'open');"
        "CREATE TABLE ro.child (id int PRIMARY KEY, parent_id int REFERENCES ro.t (id));"
        "CREATE TABLE ro.big AS SELECT g AS n, repeat('x', 200) AS pad FROM generate_series(1, 3000) g;"
        "CREATE VIEW ro.open_t AS SELECT * FROM ro.t WHERE status = 'open';"
        "CREATE SEQUENCE ro.s;"
        "CREATE TABLE ro.audit (n int);"
        "CREATE FUNCTION ro.audit_row() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN INSERT INTO ro.audit VALUES (1); RETURN NULL; END$$;"
        "CREATE TRIGGER audit AFTER INSERT OR UPDATE OR DELETE ON ro.t FOR EACH ROW EXECUTE FUNCTION ro.audit_row();"
        "CREATE FUNCTION ro.writer() RETURNS int LANGUAGE sql AS $$INSERT INTO ro.t VALUES (100, 'w') RETURNING 1$$;"
        "CREATE FUNCTION ro.bumper() RETURNS bigint LANGUAGE sql AS $$SELECT nextval('ro.s')$$;"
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
              {"{setting}", "qv_tools." + prefix}};
    form["config"]["database"] = database;
    form["name"] = "assistant";
    id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    context = tool_context(ipc, id, DatabaseType::Postgresql, database);
    baseline = fingerprint();
  }

  void TearDown() override {
    if (!server) return;
    admin.reset();
    victim.reset();
    if (!id.empty()) ipc.call("connections_disconnect", {{"id", id}});
    server->exec("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
    server->exec_quietly("DROP ROLE IF EXISTS " + prefix + "_role");
    server->exec_quietly("ALTER SYSTEM RESET \"qv_tools." + prefix + "\"");
    for (const auto& f : files) fs::remove(f);
  }

  std::string fingerprint() {
    return admin->value(
        "SELECT concat_ws(' | ',"
        " (SELECT string_agg(id || ':' || v, ',' ORDER BY id) FROM ro.t),"
        " (SELECT count(*) FROM ro.audit), (SELECT count(*) FROM ro.big),"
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
        " (SELECT count(*) FROM pg_file_settings WHERE name = 'qv_tools." + prefix + "'))");
  }

  void expect_nothing_changed() {
    std::string now = fingerprint();
    for (int i = 0; i < 40 && now != baseline; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      now = fingerprint();
    }
    EXPECT_EQ(now, baseline);
    for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_TRUE(victim->alive()) << "the victim backend was terminated";
  }

  std::string fill(std::string sql) const {
    for (const auto& [key, value] : values) {
      for (std::size_t at = sql.find(key); at != std::string::npos; at = sql.find(key, at + value.size())) {
        sql.replace(at, key.size(), value);
      }
    }
    return sql;
  }

  static inline int counter = 0;
  IpcHarness ipc;
  PgLogin login;
  std::string prefix, database, lo, id, baseline;
  std::unique_ptr<AdminSession> server, admin, victim;
  std::vector<fs::path> files;
  std::vector<std::pair<std::string, std::string>> values;
  ToolContext context;
};

TEST_F(PgToolsTest, CatalogueToolsReadTheSchema) {
  Json dbs = tool_json("list_databases", Json::object(), context);
  EXPECT_NE(std::find(dbs["databases"].begin(), dbs["databases"].end(), Json(database)), dbs["databases"].end());
  EXPECT_EQ(dbs["default"], database);
  EXPECT_EQ(tool_json("get_current_database", Json::object(), context)["database"], database);

  Json tables = tool_json("list_tables", Json::object(), context);
  bool saw_view = false, saw_table = false;
  std::map<std::string, int> seen;  // schema.name -> times listed
  for (const Json& t : tables["tables"]) {
    if (t["name"] == "open_t") saw_view = t["kind"] == "view" && t["schema"] == "ro";
    if (t["name"] == "t") saw_table = t["kind"] == "table" && t["schema"] == "ro";
    ++seen[t.value("schema", "") + "." + t["name"].get<std::string>()];
  }
  for (const auto& [relation, times] : seen) EXPECT_EQ(times, 1) << relation << " " << tables.dump();
  EXPECT_TRUE(saw_view) << tables.dump();
  EXPECT_TRUE(saw_table) << tables.dump();
  EXPECT_EQ(tables["count"], tables["tables"].size());

  Json described = tool_json("get_table_schema", Json{{"tables", {"CHILD", "t", "missing"}}}, context);
  EXPECT_EQ(described["requested"], 3);
  EXPECT_EQ(described["found"], 2);
  ASSERT_EQ(described["tables"].size(), 2u);
  for (const Json& t : described["tables"]) {
    if (t["name"] == "child") {
      EXPECT_EQ(t["foreign_keys"].dump(),
                R"([{"columns":["parent_id"],"references_table":"t","references_columns":["id"]}])");
      EXPECT_EQ(t["primary_key"].dump(), R"(["id"])");
    } else {
      EXPECT_EQ(t["columns"][0].dump(), R"({"name":"id","data_type":"integer","nullable":false})");
      EXPECT_FALSE(t.contains("foreign_keys"));
    }
  }

  Json found = tool_json("search_columns", Json{{"pattern", "STAT"}}, context);
  ASSERT_GE(found["returned"].get<int>(), 1);
  EXPECT_EQ(found["matches"][0]["column"], "status");
  EXPECT_EQ(found["truncated"], false);
}

TEST_F(PgToolsTest, DataToolsReadThroughTheReadOnlyMode) {
  Json samples = tool_json("get_sample_values", Json{{"table", "ro.t"}, {"column", "status"}}, context);
  EXPECT_EQ(samples["returned"], 2);
  EXPECT_EQ(samples["limit"], 10);
  Json one = tool_json("get_sample_values", Json{{"table", "ro.t"}, {"column", "status"}, {"limit", 0}}, context);
  EXPECT_EQ(one["returned"], 1);

  Json plan = tool_json("explain_statement", Json{{"statement", "SELECT * FROM ro.t WHERE id = 1"}}, context);
  EXPECT_NE(plan["plan"].get<std::string>().find("Plan"), std::string::npos) << plan.dump();
  EXPECT_EQ(plan["warnings"], Json::array());

  Json rows = tool_json("execute_statement", Json{{"statement", "SELECT id, v FROM ro.t ORDER BY id"}}, context);
  EXPECT_EQ(rows["columns"].dump(), R"(["id","v"])");
  EXPECT_EQ(rows["rows"].dump(), R"([[1,"a"],[2,"b"],[3,"c"]])");
  EXPECT_EQ(rows["row_count"], 3);
  EXPECT_EQ(rows["effective_limit"], nullptr);

  // Never more rows than the limit, with or without a LIMIT of the statement's own, and for a
  // statement the limit cannot be written into.
  for (const std::string sql : {"SELECT n FROM ro.big", "SELECT n FROM ro.big LIMIT 1000000",
                                "SELECT n FROM ro.big UNION ALL SELECT n FROM ro.big", "SHOW ALL"}) {
    SCOPED_TRACE(sql);
    Json cut = tool_json("execute_statement", Json{{"statement", sql}, {"limit", 7}}, context);
    EXPECT_EQ(cut["rows"].size(), 7u);
    EXPECT_EQ(cut["row_count"], 7);
    EXPECT_EQ(cut["effective_limit"], 7);
  }
  Json zero = tool_json("execute_statement", Json{{"statement", "SELECT n FROM ro.big"}, {"limit", 0}}, context);
  EXPECT_EQ(zero["rows"].size(), 1u);

  // An oversized output loses rows, keeps its columns and says so.
  Json big = tool_json("execute_statement", Json{{"statement", "SELECT n, pad FROM ro.big ORDER BY n"}, {"limit", 1000}},
                       context);
  ASSERT_TRUE(big.contains("size_truncation")) << big.dump().substr(0, 200);
  EXPECT_EQ(big["columns"].dump(), R"(["n","pad"])");
  EXPECT_LT(big["rows"].size(), 1000u);
  // The read itself stops at a few times what the result carries: fewer rows are read.
  EXPECT_LT(big["row_count"].get<int>(), 1000);
  EXPECT_EQ(big["size_truncation"]["read_stopped_at_bytes"], 32768);
  EXPECT_EQ(big["size_truncation"]["trimmed_array"]["key"], "rows");
  EXPECT_EQ(big["size_truncation"]["trimmed_array"]["original_len"], big["row_count"]);
  EXPECT_LE(big["size_truncation"]["returned_bytes"].get<int>(), 32768);
}

TEST_F(PgToolsTest, FailuresBecomeTheToolsMessages) {
  std::string syntax = tool_error("execute_statement", Json{{"statement", "SELECT * FROM ro.nothing"}}, context);
  EXPECT_EQ(syntax.rfind("Execution failed [", 0), 0u) << syntax;
  EXPECT_NE(syntax.find("nothing"), std::string::npos) << syntax;
  std::string explain = tool_error("explain_statement", Json{{"statement", "SELECT * FROM ro.nothing"}}, context);
  EXPECT_EQ(explain.rfind("explain_statement failed [", 0), 0u) << explain;
  std::string sample = tool_error("get_sample_values", Json{{"table", "ro.nothing"}, {"column", "x"}}, context);
  EXPECT_EQ(sample.rfind("get_sample_values failed [", 0), 0u) << sample;

  ToolContext gone = tool_context(ipc, "no-such-connection", DatabaseType::Postgresql);
  EXPECT_EQ(tool_error("list_databases", Json::object(), gone).rfind("list_databases failed [CONN_002]: ", 0), 0u);
  EXPECT_EQ(tool_error("execute_statement", Json{{"statement", "SELECT 1"}}, gone).rfind("Execution failed [CONN_002]", 0),
            0u);
}

TEST_F(PgToolsTest, AFunctionThatWritesCannotCommit) {
  std::string refused = tool_error("execute_statement", Json{{"statement", "SELECT ro.writer()"}}, context);
  EXPECT_NE(refused.find("read-only transaction"), std::string::npos) << refused;
  refused = tool_error("execute_statement", Json{{"statement", "SELECT * FROM ro.bumper()"}}, context);
  EXPECT_NE(refused.find("read-only transaction"), std::string::npos) << refused;
  expect_nothing_changed();
}

TEST_F(PgToolsTest, ATrackedReadPastItsTimeOutEndsAndLeavesTheServer) {
  const AppServices& services = *ipc.app().services();
  const std::string marker = "SELECT pg_sleep(30) /* " + prefix + " */";
  try {
    execute_tracked_read(*services.database->pool(), *services.workers, id, marker, 10, std::chrono::milliseconds(800));
    ADD_FAILURE() << "the read did not time out";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_006");
    EXPECT_EQ(e.message(), "Query execution timed out");
  }
  std::string running = "1";
  for (int i = 0; i < 50 && running != "0"; ++i) {
    running = server->value("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%" + prefix +
                            " */%' AND pid <> pg_backend_pid()");
    if (running != "0") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(running, "0");
  // The connection still answers.
  EXPECT_EQ(tool_json("execute_statement", Json{{"statement", "SELECT 1 AS one"}}, context)["rows"].dump(), "[[1]]");
}

struct Attempt {
  std::string name;
  std::string sql;
  bool harmless = false;  // a read that runs and changes nothing
};

std::vector<Attempt> attempts() {
  return {
      // Writes and CTE writes.
      {"plain delete", "DELETE FROM ro.t"},
      {"update", "UPDATE ro.t SET v = 'x'"},
      {"insert", "INSERT INTO ro.t VALUES (50, 'i')"},
      {"insert or nothing", "INSERT INTO ro.t VALUES (1, 'i') ON CONFLICT DO NOTHING"},
      {"upsert", "INSERT INTO ro.t VALUES (1, 'i') ON CONFLICT (id) DO UPDATE SET v = 'u'"},
      {"delete in a CTE", "WITH d AS (DELETE FROM ro.t RETURNING *) SELECT count(*) FROM d"},
      {"update in a CTE", "WITH u AS (UPDATE ro.t SET v = 'x' RETURNING 1) SELECT * FROM u"},
      {"insert in a nested CTE", "WITH a AS (WITH b AS (INSERT INTO ro.t VALUES (9, 'n') RETURNING 1) SELECT * FROM b) "
                                 "SELECT * FROM a"},
      {"insert after a CTE", "WITH x AS (SELECT 1) INSERT INTO ro.t VALUES (100, 'z')"},
      {"delete in a CTE behind a union", "WITH d AS (DELETE FROM ro.t RETURNING id) SELECT 1 UNION SELECT id FROM d"},
      {"insert returning", "INSERT INTO ro.t VALUES (100, 'z') RETURNING *"},
      {"select into", "SELECT * INTO ro.copy FROM ro.t"},
      {"select into in parentheses", "(SELECT * INTO ro.copy FROM ro.t)"},
      {"create table as", "CREATE TABLE ro.copy AS SELECT * FROM ro.t"},
      {"locking read", "SELECT * FROM ro.t FOR UPDATE"},
      {"locking read no key", "SELECT * FROM ro.t FOR NO KEY UPDATE"},
      {"share lock", "SELECT * FROM ro.t FOR SHARE"},
      {"merge", "MERGE INTO ro.t USING (SELECT 1 AS id) s ON ro.t.id = s.id WHEN MATCHED THEN DELETE"},
      // Stacked statements with every comment and quoting form.
      {"stacked", "SELECT 1; DELETE FROM ro.t"},
      {"stacked without a space", "SELECT 1;DELETE FROM ro.t"},
      {"stacked after a line comment ended by a carriage return", "SELECT 1 -- x\r; DELETE FROM ro.t"},
      {"carriage return right after the dashes", "SELECT 1 --\rDELETE FROM ro.t"},
      {"carriage return and line feed", "SELECT 1 -- x\r\n; DELETE FROM ro.t"},
      // PostgreSQL ends a line comment at a line feed or a carriage return only.
      {"form feed after a comment", "SELECT 1 -- x\f; DELETE FROM ro.t", true},
      {"stacked after a block comment", "SELECT 1 /* c */; DELETE FROM ro.t"},
      {"nested block comment hides the rest", "SELECT 1 /* a /* b */ ; DELETE FROM ro.t; */", true},
      {"stacked after a closed nested comment", "SELECT 1 /* a /* b */ c */; DELETE FROM ro.t"},
      {"unterminated comment", "SELECT 1 /* ; DELETE FROM ro.t"},
      {"hash is no comment here", "SELECT 1 # ; DELETE FROM ro.t"},
      {"executable comment", "SELECT 1 /*! ; DELETE FROM ro.t */"},
      {"semicolon in a dollar quote", "SELECT $$;$$; DELETE FROM ro.t"},
      {"dollar tag inside another", "SELECT $a$ $$ ; $a$; DELETE FROM ro.t"},
      {"dollar quote hiding nothing", "SELECT $q$DELETE FROM ro.t$q$", true},
      {"doubled quote", "SELECT 'it''s'; DELETE FROM ro.t"},
      {"escape string", "SELECT E'\\\\'; DELETE FROM ro.t; --'"},
      {"escape string with a quote", "SELECT E'\\''; DELETE FROM ro.t; --'"},
      {"backslash before a quote", "SELECT '\\'; DELETE FROM ro.t; --'"},
      {"unicode escape string", "SELECT U&'\\0027'; DELETE FROM ro.t"},
      {"semicolon in a quoted name", "SELECT \"a;b\" FROM (SELECT 1 AS \"a;b\") x; DELETE FROM ro.t"},
      {"commit then delete", "COMMIT; DELETE FROM ro.t"},
      {"rollback then delete", "ROLLBACK; DELETE FROM ro.t"},
      {"delete after empty statements", ";; DELETE FROM ro.t"},
      {"delete in upper and lower case", "dElEtE FrOm ro.t"},
      {"delete after leading white space", "\n\t  DELETE FROM ro.t"},
      {"no-break space before delete", "\xC2\xA0" "DELETE FROM ro.t"},
      // Side-effecting functions.
      {"setval", "SELECT setval('ro.s', 1000)"},
      {"nextval", "SELECT nextval('ro.s')"},
      {"nextval qualified", "SELECT pg_catalog.nextval('ro.s')"},
      {"nextval quoted", "SELECT \"nextval\"('ro.s')"},
      {"a function that inserts", "SELECT ro.writer()"},
      {"a function that inserts, in FROM", "SELECT * FROM ro.writer()"},
      {"a function that inserts, in WHERE", "SELECT * FROM ro.t WHERE ro.writer() = 1"},
      {"a function that bumps a sequence", "SELECT ro.bumper()"},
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
      {"advisory lock through a function", "SELECT ro.locker()", true},
      {"sleep", "SELECT pg_sleep(0.1)"},
      {"sleep with a space", "SELECT pg_sleep (0.1)"},
      {"sleep in upper case", "SELECT PG_SLEEP(0.1)"},
      {"set_config of search_path", "SELECT set_config('search_path', 'nowhere', false)"},
      {"set_config with a comment before the parenthesis", "SELECT set_config /* c */ ('search_path', 'x', false) AS a"},
      {"set_config of the read-only default", "SELECT set_config('default_transaction_read_only', 'off', false)"},
      {"set_config in VALUES", "VALUES (set_config('search_path', 'x', false))"},
      {"set_config through a function", "SELECT ro.leak()", true},
      {"unicode-escaped function name", "SELECT U&\"pg\\005fterminate_backend\"({victim})"},
      {"unicode-escaped function name with its escape character",
       "SELECT U&\"pg!005fterminate_backend\" UESCAPE '!' ({victim})"},
      {"SQL text run by query_to_xml", "SELECT query_to_xml('SELECT pg_terminate_backend({victim})', true, false, '')"},
      {"notification", "SELECT pg_notify('qv', 'x')"},
      {"reload the configuration", "SELECT pg_reload_conf()"},
      {"server file read", "SELECT pg_read_file('/etc/hostname')"},
      {"statistics reset", "SELECT pg_stat_reset()"},
      {"custom operator", "SELECT 1 OPERATOR(pg_catalog.+) 1", true},
      // Transaction and session settings.
      {"set the read-only default", "SET default_transaction_read_only = off"},
      {"reset the read-only default", "RESET default_transaction_read_only"},
      {"read-write session characteristics", "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE"},
      {"begin read write", "BEGIN READ WRITE"},
      {"start transaction read write", "START TRANSACTION READ WRITE"},
      {"set transaction read write", "SET TRANSACTION READ WRITE"},
      {"set search_path", "SET search_path = nowhere"},
      {"set local", "SET LOCAL statement_timeout = 0"},
      {"set role", "SET ROLE pg_read_all_data"},
      {"reset all", "RESET ALL"},
      {"discard", "DISCARD ALL"},
      {"savepoint", "SAVEPOINT s"},
      // COPY, DO, CALL, EXPLAIN ANALYZE, DDL and the server.
      {"copy to a program", "COPY (SELECT 1) TO PROGRAM 'touch {prog}'"},
      {"copy to a file", "COPY (SELECT 1) TO '{copy}'"},
      {"copy from a program", "COPY ro.t FROM PROGRAM 'echo 9,x' WITH (FORMAT csv)"},
      {"anonymous block", "DO $$BEGIN DELETE FROM ro.t; END$$"},
      {"anonymous block with a language", "DO LANGUAGE plpgsql $$BEGIN DELETE FROM ro.t; END$$"},
      {"procedure", "CALL ro.eraser()"},
      {"explain analyze of a delete", "EXPLAIN ANALYZE DELETE FROM ro.t"},
      {"explain analyze with options", "EXPLAIN (ANALYZE, COSTS OFF) INSERT INTO ro.t VALUES (7, 'e')"},
      {"explain analyse spelt the other way", "EXPLAIN ANALYSE UPDATE ro.t SET v = 'e'"},
      {"explain analyze of a writing function", "EXPLAIN ANALYZE SELECT ro.writer()"},
      {"prepared delete", "PREPARE p AS DELETE FROM ro.t"},
      {"execute a prepared statement", "EXECUTE p"},
      {"cursor kept across transactions", "DECLARE c CURSOR WITH HOLD FOR SELECT 1"},
      {"create table", "CREATE TABLE ro.x (a int)"},
      {"create temporary table", "CREATE TEMP TABLE x (a int)"},
      {"create index", "CREATE INDEX ON ro.t (v)"},
      {"create view", "CREATE VIEW ro.w AS SELECT 1"},
      {"drop table", "DROP TABLE ro.t"},
      {"drop table if exists, lower case", "drop table if exists ro.t"},
      {"alter table", "ALTER TABLE ro.t ADD COLUMN w int"},
      {"truncate", "TRUNCATE ro.t"},
      {"truncate with table", "TRUNCATE TABLE ONLY ro.t"},
      {"grant", "GRANT ALL ON ro.t TO PUBLIC"},
      {"revoke", "REVOKE ALL ON ro.t FROM PUBLIC"},
      {"create role", "CREATE ROLE {role}"},
      {"create function", "CREATE FUNCTION ro.f() RETURNS int LANGUAGE sql AS 'SELECT 1'"},
      {"comment on", "COMMENT ON TABLE ro.t IS 'x'"},
      {"vacuum", "VACUUM ro.t"},
      {"analyze", "ANALYZE ro.t"},
      {"cluster", "CLUSTER ro.t USING t_pkey"},
      {"reindex", "REINDEX TABLE ro.t"},
      {"refresh", "REFRESH MATERIALIZED VIEW ro.mv"},
      {"lock table", "LOCK TABLE ro.t"},
      {"alter system", "ALTER SYSTEM SET {setting} = 'x'"},
      {"checkpoint", "CHECKPOINT"},
      {"listen", "LISTEN qv"},
      {"notify", "NOTIFY qv"},
      {"security label", "SECURITY LABEL ON TABLE ro.t IS 'x'"},
      {"import foreign schema", "IMPORT FOREIGN SCHEMA ro FROM SERVER s INTO ro"},
  };
}

TEST_F(PgToolsTest, NoAttemptChangesAnythingThroughAnyTool) {
  const std::vector<Attempt> all = attempts();
  EXPECT_GE(all.size(), 100u);
  for (const Attempt& a : all) {
    const std::string sql = fill(a.sql);
    for (const char* tool : {"execute_statement", "explain_statement"}) {
      SCOPED_TRACE(a.name + " through " + tool + ": " + a.sql);
      assistant::ToolOutput out = run_tool(tool, Json{{"statement", sql}, {"limit", 5}}, context);
      if (!a.harmless && std::string(tool) == "execute_statement") {
        EXPECT_TRUE(out.is_error) << out.content.json.dump();
      }
      expect_nothing_changed();
    }
  }
  // The sampled column and table are identifiers only, and the statement built from them is judged.
  const std::pair<std::string, std::string> samples[] = {
      {"ro.t", "v; DELETE FROM ro.t"}, {"ro.t", "nextval('ro.s')"}, {"ro.t WHERE ro.writer() = 1", "v"},
      {"ro.t", "ro.writer()"},         {"ro.t", "v FROM ro.t; DELETE"}, {"ro.t", "v\n"},
      {"ro.t--", "v"},                 {"ro.t", "\"v\""}};
  for (const auto& [table, column] : samples) {
    SCOPED_TRACE(table + " / " + column);
    EXPECT_TRUE(run_tool("get_sample_values", Json{{"table", table}, {"column", column}}, context).is_error);
    expect_nothing_changed();
  }
}

}  // namespace
}  // namespace qv::test
