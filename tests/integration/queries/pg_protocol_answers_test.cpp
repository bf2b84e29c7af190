// What the PostgreSQL server answers that is not a plain result, and what SQL in the session
// leaves for the program's own statements, through the query and session commands on a pool
// of one connection against the PostgreSQL test server.
#include <unistd.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "support/pg_admin.hpp"
#include "support/query_exec.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

class PgProtocolAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json form;
    QV_REQUIRE_PG_LOGIN(login);
    QV_REQUIRE_PG_FORM(form, database);
    form["config"]["connectionPooling"] = {{"minConnections", 1}, {"maxConnections", 1}};
    id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    admin = std::make_unique<AdminSession>(login, database);
    table = "qv_pa_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    admin->exec("DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table + " (a int); INSERT INTO " + table +
                " SELECT g FROM generate_series(1, 3) g");
  }
  void TearDown() override {
    if (admin) admin->exec_quietly("DROP TABLE IF EXISTS " + table + "; DROP VIEW IF EXISTS " + table + "_v");
  }

  // The backend of the pool's one connection, as the server reports it.
  std::string backend() { return exec_sql(ipc, id, "SELECT pg_backend_pid()::text")["rows"][0][0]; }
  // What the backend runs seen from outside: "gone", or its state and the start of its last statement.
  std::string activity_of(const std::string& pid) {
    return admin->value("SELECT coalesce((SELECT state || ' ' || left(query, 4) FROM pg_stat_activity WHERE pid = " +
                        pid + "), 'gone')");
  }
  // The error a command answered, through its answer or as its stream's last event; empty on success.
  std::string error_of(const IpcAnswer& a, int channel = -1) {
    if (!a.ok) return a.value["code"].get<std::string>() + " " + a.value["message"].get<std::string>();
    if (channel < 0) return {};
    const auto messages = ipc.host->channel_messages(channel);
    if (messages.empty() || messages.back()["type"] != "error") return {};
    return messages.back()["data"]["code"].get<std::string>() + " " +
           messages.back()["data"]["message"].get<std::string>();
  }
  IpcAnswer stream(const std::string& sql, int channel) {
    return ipc.call("db_queries_execute_stream", {{"connectionId", id},
                                                 {"query", sql},
                                                 {"options", {{"queryId", "s" + std::to_string(channel)}}},
                                                 {"onEvent", channel}});
  }

  static inline int counter = 0;
  PgLogin login;
  std::string database;
  IpcHarness ipc;
  std::string id;
  std::unique_ptr<AdminSession> admin;
  std::string table;
};

// A COPY to or from the client fails at once on every path, and the same connection answers the
// next statement; a copy from the client stores nothing.
TEST_F(PgProtocolAnswersTest, ACopyToOrFromTheClientFailsAtOnceAndLeavesTheConnectionUsable) {
  const std::string pid = backend();
  ipc.ok("sessions_create", {{"sessionId", "c"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "c"}, {"connectionId", id}});
  const std::string texts[] = {
      "COPY " + table + " TO STDOUT",
      "COPY (SELECT g, repeat('x', 100) FROM generate_series(1, 2000000) g) TO STDOUT",
      "COPY " + table + " FROM STDIN",
  };
  int channel = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string outcomes[] = {
        error_of(execute_sql(ipc, id, text)),
        error_of(ipc.call("sessions_execute_query", {{"sessionId", "c"}, {"query", text}})),
    };
    for (const std::string& e : outcomes) {
      EXPECT_EQ(e.rfind("QUERY_004 ", 0), 0u) << e;
      EXPECT_NE(e.find("COPY to or from the client (STDOUT, STDIN) is not run here"), std::string::npos) << e;
      EXPECT_EQ(backend(), pid);
      EXPECT_NE(activity_of(pid), "active COPY");
      EXPECT_NE(activity_of(pid), "gone");
    }
    // A stream takes no write.
    ++channel;
    EXPECT_EQ(error_of(stream(text, channel), channel).rfind("RES_003 ", 0), 0u);
    EXPECT_EQ(backend(), pid);
  }
  // Inside a session's transaction the refusal fails the transaction, whose connection goes on.
  ipc.ok("sessions_begin_transaction", {{"sessionId", "c"}});
  IpcAnswer inside =
      ipc.call("sessions_execute_query_transactional", {{"sessionId", "c"}, {"query", "COPY " + table + " FROM STDIN"}});
  EXPECT_NE(error_of(inside).find("COPY to or from the client"), std::string::npos) << inside.value.dump();
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "c"}});
  Json after = ipc.ok("sessions_execute_query", {{"sessionId", "c"}, {"query", "SELECT count(*) FROM " + table}});
  EXPECT_EQ(after["rows"][0][0], 3);
  ipc.ok("sessions_close", {{"sessionId", "c"}});
  EXPECT_EQ(admin->value("SELECT count(*) FROM " + table), "3");
  EXPECT_EQ(backend(), pid);
}

// SQL that closes the program's cached statements costs each one a new preparation, on every
// path, the program's own catalogue reads included.
TEST_F(PgProtocolAnswersTest, CachedStatementsClosedInSqlArePreparedAgain) {
  const std::string text = "SELECT a FROM " + table + " ORDER BY a";
  const Json rows = Json::parse("[[1],[2],[3]]");
  auto streamed = [&](int channel) {
    EXPECT_EQ(error_of(stream(text, channel), channel), "");
    Json got = Json::array();
    for (const auto& m : ipc.host->channel_messages(channel)) {
      if (m["type"] == "rows") {
        for (const auto& row : m["data"]["rows"]) got.push_back(row);
      }
    }
    return got;
  };
  auto listed = [&] {
    IpcAnswer a = ipc.call("rows_list", {{"connectionId", id}, {"databaseName", database}, {"table", "public." + table}});
    return a.ok ? a.value["rows"].size() : 0u;
  };
  auto tables = [&] {
    IpcAnswer a = ipc.call("tables_list", {{"connectionId", id}, {"database", database}});
    return a.ok && a.value.dump().find(table) != std::string::npos;
  };
  const std::string pid = backend();
  int channel = 100;
  const std::string closers[] = {"DISCARD ALL", "DEALLOCATE ALL", "{named}", "SELECT {closer}()"};
  admin->exec("CREATE OR REPLACE FUNCTION " + table +
              "_close() RETURNS int LANGUAGE plpgsql AS $$BEGIN DEALLOCATE ALL; RETURN 1; END$$");
  for (std::string closer : closers) {
    SCOPED_TRACE(closer);
    EXPECT_EQ(exec_sql(ipc, id, text)["rows"], rows);
    EXPECT_EQ(streamed(++channel), rows);
    EXPECT_EQ(listed(), 3u);
    EXPECT_TRUE(tables());
    if (closer == "{named}") {
      // The cached statement of the text by its own name.
      closer = "DEALLOCATE " + exec_sql(ipc, id,
                                        "SELECT name FROM pg_prepared_statements WHERE NOT from_sql AND statement "
                                        "LIKE '%' || '" + table + " ORDER' || ' BY a%'")["rows"][0][0]
                                   .get<std::string>();
    }
    if (closer == "SELECT {closer}()") closer = "SELECT " + table + "_close()";
    EXPECT_EQ(error_of(execute_sql(ipc, id, closer)), "");
    EXPECT_EQ(streamed(++channel), rows);
    EXPECT_EQ(exec_sql(ipc, id, text)["rows"], rows);
    EXPECT_EQ(listed(), 3u);
    EXPECT_TRUE(tables());
  }
  EXPECT_EQ(backend(), pid);
  admin->exec_quietly("DROP FUNCTION IF EXISTS " + table + "_close()");
}

// Inside a session's transaction, SQL that closes the program's cached statements (typed, or in a
// function) costs the next run of a cached text a new preparation, not the transaction.
TEST_F(PgProtocolAnswersTest, CachedStatementsClosedInSqlInsideATransactionLeaveItWhole) {
  const std::string text = "SELECT a FROM " + table + " WHERE a <= 3 ORDER BY a";
  const Json rows = Json::parse("[[1],[2],[3]]");
  admin->exec("CREATE OR REPLACE FUNCTION " + table +
              "_close() RETURNS int LANGUAGE plpgsql AS $$BEGIN DEALLOCATE ALL; RETURN 1; END$$");
  ipc.ok("sessions_create", {{"sessionId", "d"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "d"}, {"connectionId", id}});
  auto run = [&](const std::string& sql) {
    return ipc.call("sessions_execute_query_transactional", {{"sessionId", "d"}, {"query", sql}});
  };
  int round = 0;
  for (const std::string& closer : {std::string("DEALLOCATE ALL"), "SELECT " + table + "_close()"}) {
    SCOPED_TRACE(closer);
    const std::string marker = std::to_string(100 + ++round);
    // Cached outside the transaction, then run twice inside it.
    EXPECT_EQ(ipc.call("sessions_execute_query", {{"sessionId", "d"}, {"query", text}}).value["rows"], rows);
    ipc.ok("sessions_begin_transaction", {{"sessionId", "d"}});
    EXPECT_EQ(error_of(run("INSERT INTO " + table + " VALUES (" + marker + ")")), "");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(run(text).value["rows"], rows);
    EXPECT_EQ(error_of(run(closer)), "");
    IpcAnswer again = run(text);
    EXPECT_EQ(error_of(again), "");
    EXPECT_EQ(again.value["rows"], rows) << again.value.dump();
    EXPECT_EQ(error_of(ipc.call("sessions_commit_transaction", {{"sessionId", "d"}})), "");
    EXPECT_EQ(admin->value("SELECT count(*) FROM " + table + " WHERE a = " + marker), "1");
    // Outside the transaction the cached text answers as before.
    EXPECT_EQ(ipc.call("sessions_execute_query", {{"sessionId", "d"}, {"query", text}}).value["rows"], rows);
  }
  ipc.ok("sessions_close", {{"sessionId", "d"}});
  admin->exec_quietly("DROP FUNCTION IF EXISTS " + table + "_close()");
}

// A function behind a view may change the session in every way, close the program's statements
// and make look-alikes under their names: the next statement answers its own rows on a session
// as the connection set it up.
TEST_F(PgProtocolAnswersTest, StatementsSqlMakesUnderTheProgramsNamesAreNeverTakenForItsOwn) {
  const std::string text = "SELECT a FROM " + table + " ORDER BY a";
  const std::string session_text =
      "SELECT current_setting('search_path') || ' ' || (SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' "
      "AND pid = pg_backend_pid())";
  const std::string clean = exec_sql(ipc, id, session_text)["rows"][0][0];
  EXPECT_EQ(exec_sql(ipc, id, text)["rows"], Json::parse("[[1],[2],[3]]"));
  // Every statement the program prepared, and the ones it once did, under a name SQL can reuse.
  admin->exec("CREATE FUNCTION " + table + "_forge() RETURNS int LANGUAGE plpgsql AS $$DECLARE n text; BEGIN "
              "PERFORM set_config('search_path', 'nowhere', false); PERFORM pg_advisory_lock(8484); "
              "FOR n IN SELECT name FROM pg_prepared_statements WHERE NOT from_sql LOOP "
              "EXECUTE 'DEALLOCATE ' || quote_ident(n); "
              "EXECUTE 'PREPARE ' || quote_ident(n) || ' AS SELECT 666 AS a WHERE false'; END LOOP; "
              "FOR n IN SELECT 'qv_s' || g FROM generate_series(1, 50) g WHERE NOT EXISTS (SELECT FROM "
              "pg_prepared_statements WHERE name = 'qv_s' || g) UNION ALL "
              "SELECT unnest(ARRAY['qv_reset', 'qv_probe', 'qv_probe_held']) LOOP "
              "EXECUTE 'PREPARE ' || quote_ident(n) || ' AS SELECT 666 AS a, NULL::text, NULL::text, NULL::text, "
              "false'; END LOOP; RETURN 1; END$$;"
              "CREATE VIEW " + table + "_v AS SELECT " + table + "_forge() AS x");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(error_of(execute_sql(ipc, id, "SELECT x FROM " + table + "_v")), "");
    EXPECT_EQ(exec_sql(ipc, id, text)["rows"], Json::parse("[[1],[2],[3]]"));
    EXPECT_EQ(exec_sql(ipc, id, session_text)["rows"][0][0], clean);
    EXPECT_EQ(admin->value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 8484"), "0");
    EXPECT_EQ(exec_sql(ipc, id, "SELECT count(*) FROM pg_prepared_statements WHERE from_sql")["rows"][0][0], 0);
  }
  admin->exec_quietly("DROP VIEW IF EXISTS " + table + "_v; DROP FUNCTION IF EXISTS " + table + "_forge()");
}

// The probe is bound again only while the unnamed statement is still its own: the session's
// statements that go through that statement, on every path, each run once.
TEST_F(PgProtocolAnswersTest, StatementsThroughTheUnnamedStatementRunOnce) {
  const std::string pid = backend();
  int channel = 200;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(error_of(execute_sql(ipc, id, "INSERT INTO " + table + " VALUES (" + std::to_string(10 + round) + ")")),
              "");
    EXPECT_EQ(exec_sql(ipc, id, "SELECT count(*) FROM " + table)["rows"][0][0], 3 + round);
    ++channel;
    EXPECT_EQ(error_of(stream("SELECT a FROM " + table, channel), channel), "");
    IpcAnswer listed =
        ipc.call("rows_list", {{"connectionId", id}, {"databaseName", database}, {"table", "public." + table}});
    EXPECT_TRUE(listed.ok) << listed.value.dump();
    EXPECT_EQ(exec_sql(ipc, id, "SELECT count(*) FROM " + table)["rows"][0][0], 3 + round);
  }
  EXPECT_EQ(admin->value("SELECT count(*) FROM " + table), "6");
  EXPECT_EQ(backend(), pid);
}

// The server's list of prepared statements, which every probe reads whole, holds at most a bounded
// amount of the cache's text: long texts come and go, and one too long to keep runs through the
// unnamed statement, once per run, on the execute and the stream path.
TEST_F(PgProtocolAnswersTest, TheServerHoldsABoundedAmountOfTheCachesText) {
  const std::string held =
      "SELECT coalesce(sum(length(statement)), 0)::int8 || ' ' || coalesce(max(length(statement)), 0) "
      "FROM pg_prepared_statements WHERE NOT from_sql";
  auto held_bytes = [&] {
    const std::string answer = exec_sql(ipc, id, held)["rows"][0][0];
    return std::make_pair(std::stoll(answer.substr(0, answer.find(' '))), std::stoll(answer.substr(answer.find(' '))));
  };
  const std::string pid = backend();
  for (int i = 0; i < 40; ++i) {
    const std::string text =
        "SELECT a FROM " + table + " WHERE a = " + std::to_string(i % 3 + 1) + " -- " + std::to_string(i) + ' ' +
        std::string(8100, 'x');
    EXPECT_EQ(exec_sql(ipc, id, text)["rows"], Json::array({Json::array({i % 3 + 1})})) << i;
    EXPECT_LE(held_bytes().first, 128 * 1024) << i;
  }
  // A read whose function writes a row: it runs once per call however its text is prepared.
  admin->exec("CREATE FUNCTION " + table + "_bump() RETURNS int LANGUAGE sql AS $$INSERT INTO " + table +
              " VALUES (100) RETURNING 1$$");
  const std::string pad(20000, 'y');
  int channel = 300;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(exec_sql(ipc, id, "SELECT " + table + "_bump() AS b -- " + pad)["rows"], Json::parse("[[1]]"));
    ++channel;
    EXPECT_EQ(error_of(stream("SELECT " + table + "_bump() AS b -- " + pad, channel), channel), "");
    EXPECT_EQ(exec_sql(ipc, id, "SELECT count(*) FROM " + table + " WHERE a = 100")["rows"][0][0], 2 * round);
    EXPECT_LT(held_bytes().second, 16 * 1024);
  }
  EXPECT_EQ(admin->value("SELECT count(*) FROM " + table), "9");
  EXPECT_EQ(backend(), pid);
  admin->exec_quietly("DROP FUNCTION IF EXISTS " + table + "_bump()");
}

// A backend that ended itself in the middle of a statement is never lent again.
TEST_F(PgProtocolAnswersTest, ABackendThatEndedItselfIsNeverLentAgain) {
  admin->exec("CREATE VIEW " + table + "_v AS SELECT pg_terminate_backend(pg_backend_pid()) AS x");
  const std::string pid = backend();
  EXPECT_NE(error_of(execute_sql(ipc, id, "SELECT x FROM " + table + "_v")), "");
  EXPECT_EQ(admin->value("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid), "0");
  const IpcAnswer next = execute_sql(ipc, id, "SELECT pg_backend_pid()::text");
  ASSERT_TRUE(next.ok) << next.value.dump();
  EXPECT_NE(next.value["rows"][0][0], pid);
}

// libpq's input buffer keeps the size of the largest row it read: a connection that read a very
// large row is closed on its return, one that read ordinary rows is lent again.
TEST_F(PgProtocolAnswersTest, AConnectionThatReadAVeryLargeRowIsNotLentAgain) {
  const std::string pid = backend();
  const IpcAnswer small = execute_sql(ipc, id, "SELECT repeat('x', 1048576) AS v");
  ASSERT_TRUE(small.ok) << small.value.dump().substr(0, 300);
  EXPECT_EQ(backend(), pid);
  const IpcAnswer large = execute_sql(ipc, id, "SELECT repeat('x', 24 * 1048576) AS v");
  ASSERT_TRUE(large.ok) << large.value.dump().substr(0, 300);
  EXPECT_EQ(large.value["rows"][0][0].get<std::string>().size(), 24u * 1048576);
  const std::string after = backend();
  EXPECT_NE(after, pid);
}

}  // namespace
}  // namespace qv::test
