// A whole result with the automatic limit off keeps to the byte ceiling of one answer: qv-ipc
// under a 256 MB limit of its data memory reads 4,000,000 rows of 1 KB (4 GB) from PostgreSQL
// and MariaDB, answers the ceiling's error, and the next statement on the connection works. A
// read inside an open transaction stops there too and leaves the transaction as it was; so does
// a MongoDB cursor. With the automatic limit on, a page keeps to the ceiling on every engine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "integration/mongodb/wire_peer.hpp"
#include "support/ipc_harness.hpp"
#include "support/ipc_process.hpp"
#include "support/pg_admin.hpp"
#include "support/query_exec.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

constexpr std::size_t kLimitBytes = 256u * 1024 * 1024;

struct Engine {
  const char* name;
  const char* host_var;
  std::string huge;  // 4,000,000 rows of 1 KB
};

Json engine_form(const std::string& name) { return test_server_form(name); }

TEST(ResultCeilingTest, AWholeResultPastTheCeilingAnswersItsErrorWithMemoryBounded) {
  const std::vector<Engine> engines{
      {"postgres", "QV_TEST_PG_HOST", "SELECT n, repeat('x', 1000) AS pad FROM generate_series(1, 4000000) AS n"},
      {"mariadb", "QV_TEST_MYSQL_HOST", "SELECT seq, REPEAT('x', 1000) AS pad FROM seq_1_to_4000000"},
  };
  for (const auto& e : engines) {
    std::string host;
    QV_REQUIRE_SERVER(host, e.host_var);
    TempDir dir;
    IpcProcess ipc(dir.path() / "data", dir.path() / "stderr.txt", kLimitBytes);
    ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", std::to_string(16u << 20)}});
    const std::string id = ipc.ok("connections_create", {{"data", engine_form(e.name)}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    for (const Json& options : {Json{{"autoLimit", {{"mode", "disabled"}}}},
                                Json{{"autoLimit", {{"mode", "disabled"}}}, {"queryId", std::string("ceiling-") + e.name}}}) {
      ipc.send({{"id", 7}, {"cmd", "db_queries_execute"}, {"args", {{"connectionId", id}, {"query", e.huge}, {"options", options}}}});
      Json answer = ipc.answer(7, std::chrono::minutes(5));
      ASSERT_TRUE(answer.contains("err")) << e.name << ": " << answer.dump().substr(0, 300);
      EXPECT_EQ(answer["err"]["code"], "QUERY_001") << e.name;
      EXPECT_EQ(answer["err"]["message"],
                "The result passed 16777216 bytes, the most one answer holds (setting query.max_result_bytes): read it in "
                "batches with db_queries_execute_stream, or export it")
          << e.name;
      ipc.lines.clear();
      Json next = ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "SELECT 1 AS one"}});
      EXPECT_EQ(next["rows"][0][0], 1) << e.name;
    }
    // Under the ceiling the whole result comes back.
    Json small = ipc.ok("db_queries_execute",
                        {{"connectionId", id}, {"query", std::string(e.name) == "postgres"
                                                             ? "SELECT n FROM generate_series(1, 5000) AS n"
                                                             : "SELECT seq FROM seq_1_to_5000"},
                         {"options", {{"autoLimit", {{"mode", "disabled"}}}}}});
    EXPECT_EQ(small["rows"].size(), 5000u) << e.name;
    if (!kMemoryLimitsWaived) {
      EXPECT_LT(ipc.peak_rss_kb(), kLimitBytes / 1024) << e.name;
    }
    EXPECT_EQ(ipc.finish(), 0) << e.name;
  }
}

// With the automatic limit on (the default) every engine's paged read keeps to the ceiling: 400
// rows of 1 MB, below the limit of 500 rows, answer the ceiling's error under a 256 MB limit of
// the process's data memory; so do they inside an open transaction, which goes on. Under the
// ceiling the page comes back whole, and the next statement works.
TEST(ResultCeilingTest, UnderTheAutomaticLimitAPagePastTheCeilingAnswersItsErrorOnEveryEngine) {
  struct Case {
    const char* engine;
    const char* host_var;  // nullptr: a local file
    std::string wide;      // 400 rows of about 1 MB
    std::string narrow;    // 50 small rows
  };
  const std::string sqlite_rows = "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < ";
  const std::vector<Case> cases{
      {"postgres", "QV_TEST_PG_HOST", "SELECT g, repeat('x', 1000000) AS pad FROM generate_series(1, 400) g",
       "SELECT g FROM generate_series(1, 50) g"},
      {"mariadb", "QV_TEST_MYSQL_HOST", "SELECT seq, REPEAT('x', 1000000) AS pad FROM seq_1_to_400",
       "SELECT seq FROM seq_1_to_50"},
      {"sqlite", nullptr, sqlite_rows + "400) SELECT n, hex(zeroblob(500000)) AS pad FROM g",
       sqlite_rows + "50) SELECT n FROM g"},
      {"clickhouse", "QV_TEST_CLICKHOUSE_HOST", "SELECT number, toString(range(150000)) AS pad FROM numbers(400)",
       "SELECT number FROM numbers(50)"},
  };
  const std::string message =
      "The result passed 3000000 bytes, the most one answer holds (setting query.max_result_bytes): read it in "
      "batches with db_queries_execute_stream, or export it";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    if (c.host_var != nullptr) {
      std::string host;
      QV_REQUIRE_SERVER(host, c.host_var);
    }
    TempDir dir;
    IpcProcess ipc(dir.path() / "data", dir.path() / "stderr.txt", kLimitBytes);
    ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", "3000000"}});
    std::string id;
    if (c.host_var == nullptr) {
      id = ipc.connect_sqlite(dir.path() / "rows.db");
    } else {
      id = ipc.ok("connections_create", {{"data", engine_form(c.engine)}})["id"];
      ipc.ok("connections_connect", {{"id", id}});
    }
    ASSERT_FALSE(id.empty());
    const bool transactions = std::string(c.engine) != "clickhouse";
    if (transactions) {
      ipc.ok("sessions_create", {{"sessionId", "tx"}});
      ipc.ok("sessions_set_connection", {{"sessionId", "tx"}, {"connectionId", id}});
      ipc.ok("sessions_begin_transaction", {{"sessionId", "tx"}});
    }
    int call = 10;
    const std::string query_id = std::string("wide-") + c.engine + "-" + std::to_string(::getpid());
    for (const Json& options : {Json::object(), Json{{"queryId", query_id}}, Json{{"sessionId", "tx"}}}) {
      if (options.contains("sessionId") && !transactions) continue;
      SCOPED_TRACE(options.dump());
      ipc.send({{"id", ++call}, {"cmd", "db_queries_execute"}, {"args", execute_args(id, c.wide, options)}});
      Json answer = ipc.answer(call, std::chrono::minutes(2));
      ASSERT_TRUE(answer.contains("err")) << answer.dump().substr(0, 300);
      EXPECT_EQ(answer["err"]["code"], "QUERY_001");
      // Inside a transaction the message goes on to say what became of it.
      EXPECT_EQ(answer["err"]["message"].get<std::string>().substr(0, message.size()), message);
      ipc.lines.clear();
      Json next = options;
      if (next.contains("queryId")) next["queryId"] = query_id + "-next";
      Json page = ipc.ok("db_queries_execute", execute_args(id, c.narrow, next));
      EXPECT_EQ(page["rows"].size(), 50u);
    }
    if (transactions) {
      EXPECT_TRUE(ipc.ok("sessions_is_in_transaction", {{"sessionId", "tx"}}).get<bool>());
      ipc.ok("sessions_rollback_transaction", {{"sessionId", "tx"}});
    }
    if (!kMemoryLimitsWaived) {
      EXPECT_LT(ipc.peak_rss_kb(), kLimitBytes / 1024);
    }
    EXPECT_EQ(ipc.finish(), 0);
  }
}

constexpr const char* kCeilingMessage =
    "The result passed 65536 bytes, the most one answer holds (setting query.max_result_bytes): read it in batches "
    "with db_queries_execute_stream, or export it";

constexpr const char* kKeptSentence = ". The open transaction is as it was before the statement";

TEST(ResultCeilingTest, AReadInsideAnOpenTransactionStopsAtTheCeilingAndTheTransactionGoesOn) {
  Json form;
  std::string database;
  QV_REQUIRE_PG_FORM(form, database);
  IpcHarness ipc;
  ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", "65536"}});
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  const std::string table = "qv_ceiling_" + std::to_string(::getpid());
  exec_sql(ipc, id, "CREATE TABLE " + table + " (n int)");
  ipc.ok("sessions_create", {{"sessionId", "tx"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "tx"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "tx"}});
  Json in_tx = no_auto_limit();
  in_tx["sessionId"] = "tx";
  exec_sql(ipc, id, "INSERT INTO " + table + " VALUES (1)", in_tx);
  Json tracked = in_tx;
  tracked["queryId"] = "ceiling-in-tx";
  for (const Json& options : {in_tx, tracked}) {
    SCOPED_TRACE(options.dump());
    Json refused = ipc.err("db_queries_execute",
                           execute_args(id, "SELECT n, repeat('x', 100) FROM generate_series(1, 200000) n", options));
    EXPECT_EQ(refused["code"], "QUERY_001") << refused.dump().substr(0, 300);
    EXPECT_EQ(refused["message"], std::string(kCeilingMessage) + kKeptSentence);
    EXPECT_EQ(refused["context"]["transaction"], "kept");
    // The transaction holds what it did before the read.
    EXPECT_TRUE(ipc.ok("sessions_is_in_transaction", {{"sessionId", "tx"}}).get<bool>());
    EXPECT_EQ(exec_sql(ipc, id, "SELECT count(*)::int FROM " + table, options)["rows"][0][0], 1);
  }
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "tx"}});
  EXPECT_EQ(exec_sql(ipc, id, "SELECT count(*)::int FROM " + table)["rows"][0][0], 0);
  exec_sql(ipc, id, "DROP TABLE " + table);
}

// 1,000 rows of 1 MB, each row a moment apart, in a session's open transaction, in a transaction
// batch and outside any transaction, from qv-ipc under a 256 MB limit of its data memory: each
// answers the ceiling's error, the statement is gone from the server (it would run for about 20
// s more), and the transaction is as the answer says: the session's goes on with what it held,
// the batch's is rolled back.
TEST(ResultCeilingTest, APinnedReadPastTheCeilingIsStoppedOnTheServerAndSaysWhatBecameOfItsTransaction) {
  PgLogin login;
  QV_REQUIRE_PG_LOGIN(login);
  AdminSession admin(login, login.database);
  ASSERT_TRUE(admin.alive());
  TempDir dir;
  IpcProcess ipc(dir.path() / "data", dir.path() / "stderr.txt", kLimitBytes);
  ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", "3000000"}});
  const std::string id =
      ipc.ok("connections_create",
             {{"data", pg_connection_form(login.host, login.port, login.user, login.password, login.database)}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  const std::string table = "qv_pinned_ceiling_" + std::to_string(::getpid());
  admin.exec("CREATE TABLE " + table + " (n int)");
  const std::string message =
      "The result passed 3000000 bytes, the most one answer holds (setting query.max_result_bytes): read it in "
      "batches with db_queries_execute_stream, or export it";
  auto wide = [](const std::string& marker) {
    return "SELECT g AS " + marker + ", repeat('x', 1000000) || coalesce(pg_sleep(0.02)::text, '') AS pad "
           "FROM generate_series(1, 1000) g";
  };
  auto running = [&](const std::string& marker) {
    return admin.value("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%" + marker +
                       "%' AND query NOT LIKE '%pg_stat_activity%'");
  };
  // Gone from the server: polled, never timed.
  auto expect_gone = [&](const std::string& marker) {
    for (int i = 0; i < 500 && running(marker) != "0"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(running(marker), "0");
  };
  int call = 10;
  for (const char* where : {"session", "batch", "autocommit"}) {
    SCOPED_TRACE(where);
    const std::string marker = std::string("qv_pinned_") + where + "_" + std::to_string(::getpid());
    const std::string w = where;
    if (w == "session") {
      ipc.ok("sessions_create", {{"sessionId", "tx"}});
      ipc.ok("sessions_set_connection", {{"sessionId", "tx"}, {"connectionId", id}});
      ipc.ok("sessions_begin_transaction", {{"sessionId", "tx"}});
      ipc.ok("sessions_execute_query", {{"sessionId", "tx"}, {"query", "INSERT INTO " + table + " VALUES (1)"}});
      ipc.send({{"id", ++call}, {"cmd", "sessions_execute_query"}, {"args", {{"sessionId", "tx"}, {"query", wide(marker)}}}});
      Json answer = ipc.answer(call, std::chrono::minutes(2));
      ASSERT_TRUE(answer.contains("err")) << answer.dump().substr(0, 300);
      EXPECT_EQ(answer["err"]["code"], "QUERY_001");
      EXPECT_EQ(answer["err"]["message"], message + kKeptSentence);
      EXPECT_EQ(answer["err"]["context"]["transaction"], "kept");
      expect_gone(marker);
      // Kept: it holds its row and takes more work.
      EXPECT_TRUE(ipc.ok("sessions_is_in_transaction", {{"sessionId", "tx"}}).get<bool>());
      Json count = ipc.ok("sessions_execute_query", {{"sessionId", "tx"}, {"query", "SELECT count(*)::int AS c FROM " + table}});
      EXPECT_EQ(count["rows"][0][0], 1);
      ipc.ok("sessions_commit_transaction", {{"sessionId", "tx"}});
      EXPECT_EQ(admin.value("SELECT count(*) FROM " + table), "1");
    } else if (w == "batch") {
      ipc.send({{"id", ++call},
                {"cmd", "db_queries_execute_in_transaction"},
                {"args", {{"connectionId", id}, {"queries", {"INSERT INTO " + table + " VALUES (2)", wide(marker)}}}}});
      Json answer = ipc.answer(call, std::chrono::minutes(2));
      ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 300);
      EXPECT_FALSE(answer["ok"]["success"].get<bool>());
      EXPECT_NE(answer["ok"]["error"].get<std::string>().find("[QUERY_001] " + message), std::string::npos)
          << answer["ok"]["error"];
      expect_gone(marker);
      // The batch's transaction is rolled back, its insert with it.
      EXPECT_EQ(admin.value("SELECT count(*) FROM " + table), "1");
    } else {
      ipc.send({{"id", ++call},
                {"cmd", "db_queries_execute"},
                {"args", execute_args(id, wide(marker), no_auto_limit())}});
      Json answer = ipc.answer(call, std::chrono::minutes(2));
      ASSERT_TRUE(answer.contains("err")) << answer.dump().substr(0, 300);
      EXPECT_EQ(answer["err"]["code"], "QUERY_001");
      EXPECT_EQ(answer["err"]["message"], message);
      expect_gone(marker);
    }
    ipc.lines.clear();
  }
  if (!kMemoryLimitsWaived) {
    EXPECT_LT(ipc.peak_rss_kb(), kLimitBytes / 1024);
  }
  EXPECT_EQ(ipc.finish(), 0);
  admin.exec("DROP TABLE " + table);
}

// A stream under the automatic limit holds back no more than a byte budget of its rows before
// meta: with 599 rows of 64 KB read and the statement then waiting on the server for a lock the
// test holds, meta has arrived; the rows go on once the lock is let go, up to the end.
TEST(ResultCeilingTest, AStreamUnderTheAutomaticLimitSendsMetaBeforeItHoldsMoreThanItsBudget) {
  PgLogin login;
  QV_REQUIRE_PG_LOGIN(login);
  AdminSession admin(login, login.database);
  ASSERT_TRUE(admin.alive());
  const std::string lock = std::to_string(940000 + ::getpid() % 10000);
  admin.exec("SELECT pg_advisory_lock(" + lock + ")");
  TempDir dir;
  IpcProcess ipc(dir.path() / "data", dir.path() / "stderr.txt");
  ipc.ok("settings_set", {{"key", "auto_limit.limit"}, {"value", "5000"}});
  const std::string id =
      ipc.ok("connections_create",
             {{"data", pg_connection_form(login.host, login.port, login.user, login.password, login.database)}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  const std::string marker = "qv_held_meta_" + std::to_string(::getpid());
  const std::string sql = "SELECT g AS " + marker + ", repeat('x', 65536) || CASE WHEN g = 600 THEN pg_advisory_lock(" +
                          lock + ")::text ELSE '' END AS pad FROM generate_series(1, 3000) g";
  ipc.send({{"id", 77},
            {"cmd", "db_queries_execute_stream"},
            {"args", {{"connectionId", id}, {"query", sql}, {"options", {{"queryId", marker}}}, {"onEvent", 78}}}});
  // The lines are read as they come, so that the read is never held up by a full pipe, until the
  // statement waits for the lock; then whatever it sent before comes, and nothing after.
  bool meta = false;
  bool answered = false;
  std::uint64_t rows = 0;
  Json done;
  auto read_event = [&](std::chrono::milliseconds timeout) {
    std::optional<std::string> line = ipc.line(timeout);
    if (!line) return false;
    Json event = Json::parse(*line, nullptr, false);
    if (!event.is_object()) return true;
    if (event.value("id", 0) == 77) answered = true;
    if (event.value("channel", 0) != 78) return true;
    const Json& message = event["message"];
    if (message["type"] == "meta") meta = true;
    if (message["type"] == "rows") rows += message["data"]["rows"].size();
    if (message["type"] == "done") done = message;
    return true;
  };
  auto waiting = [&] {
    return admin.value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objid = " +
                       lock + " AND objsubid = 1") == "1";
  };
  bool blocked = false;
  for (int i = 0; i < 6000 && !answered && !(blocked = waiting()); ++i) read_event(std::chrono::milliseconds(20));
  EXPECT_TRUE(blocked);
  while (blocked && !meta && !answered && read_event(std::chrono::seconds(30))) {
  }
  admin.exec("SELECT pg_advisory_unlock(" + lock + ")");
  // Meta came while the statement still waited at its 600th row.
  EXPECT_TRUE(meta);
  while (!answered && read_event(std::chrono::minutes(2))) {
  }
  EXPECT_EQ(rows, 3000u);
  EXPECT_EQ(done["data"]["totalStreamed"], 3000) << done.dump();
  EXPECT_EQ(ipc.finish(), 0);
}

TEST(ResultCeilingTest, AMongoDbCursorPastTheCeilingIsClosedWithItsError) {
  QV_REQUIRE_MOCKUPDB();
  mongo::WirePeer peer("standalone");
  ASSERT_GT(peer.port(), 0);
  IpcHarness ipc;
  ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", "65536"}});
  const Json form = {{"name", "mongo"},
                     {"type", "mongodb"},
                     {"config", {{"type", "mongodb"}, {"connectionString", peer.uri()}}}};
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  // 25,000 documents in batches of 1,000.
  Json refused = ipc.err("db_queries_execute", execute_args(id, "db.many.find()", no_auto_limit()));
  EXPECT_EQ(refused["code"], "QUERY_001") << refused.dump().substr(0, 300);
  EXPECT_EQ(refused["message"], kCeilingMessage);
  EXPECT_EQ(exec_sql(ipc, id, "db.items.find()", no_auto_limit())["rows"].size(), 3u);
  // A distinct reply of 200 KB of values is read value by value up to the ceiling.
  Json values = ipc.err("db_queries_execute", execute_args(id, "db.many.distinct('k')", no_auto_limit()));
  EXPECT_EQ(values["code"], "QUERY_001") << values.dump().substr(0, 300);
  EXPECT_EQ(values["message"], kCeilingMessage);
  Json few = exec_sql(ipc, id, "db.items.distinct('a')", no_auto_limit());
  ASSERT_EQ(few["rows"].size(), 3u) << few.dump();
  EXPECT_EQ(few["rows"][0][0], Json({{"$numberInt", "1"}}));
  EXPECT_EQ(few["rows"][1][0], "x");
  EXPECT_TRUE(few["rows"][2][0].is_null());
}

}  // namespace
}  // namespace qv::test
