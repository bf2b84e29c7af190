// The connection and query commands through the dispatcher against the MariaDB test server,
// once as kind mariadb and once as kind mysql, over TLS with the host name verified.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/cancel_cases.hpp"
#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Puts the kind both in the form's own type and in its config, so the same server is reached under
// either kind. An unset variable falls back to an empty string, and an unset port to "0", which
// stoi reads as 0; a port that is not a number makes stoi throw.
Json mysql_form(const std::string& kind, bool verify) {
  Json config = {{"type", kind},
                 {"host", server_var("QV_TEST_MYSQL_HOST").value_or("")},
                 {"port", std::stoi(server_var("QV_TEST_MYSQL_PORT").value_or("0"))},
                 {"database", server_var("QV_TEST_MYSQL_DATABASE").value_or("")},
                 {"auth",
                  {{"type", "password"},
                   {"username", server_var("QV_TEST_MYSQL_USER").value_or("")},
                   {"password", server_var("QV_TEST_MYSQL_PASSWORD").value_or("")}}}};
  // The ssl key exists only when verify is set; the CA comes from the environment along with the
  // rest of the form.
  if (verify) config["ssl"] = {{"mode", "verify-full"}, {"caCert", server_var("QV_TEST_MYSQL_CA").value_or("")}};
  return Json{{"name", kind}, {"type", kind}, {"config", config}};
}

// GoogleTest builds a new fixture object for each test and kind, so the harness, the connection
// and the table are not shared between tests. GetParam() is the kind.
class MariaDbQueriesTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The order matters: exec needs the id of a connection that is already connected, and the tests
  // expect the table to hold exactly ids 1 to 2000.
  void SetUp() override {
    std::string url;
    QV_REQUIRE_SERVER(url, "QV_TEST_MYSQL_URL");
    form = mysql_form(GetParam(), true);
    id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    // The process id keeps parallel runs apart and the counter keeps the tests of one run apart:
    // process 4711 uses qv_mq_4711_1, then qv_mq_4711_2.
    table = "qv_mq_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    // Process ids come round again, so a table of an earlier run may still carry this name.
    exec("DROP TABLE IF EXISTS " + table);
    exec("CREATE TABLE " + table + " (id int PRIMARY KEY, name varchar(20))");
    // seq_1_to_2000 is a virtual table of MariaDB's Sequence engine, so the server has to be
    // MariaDB for the kind mysql too. The rows are (1, 'n1') to (2000, 'n2000'), four times the
    // automatic limit of 500 checked below.
    exec("INSERT INTO " + table + " SELECT seq, CONCAT('n', seq) FROM seq_1_to_2000");
  }
  // GoogleTest runs this after a failed or skipped SetUp as well; an empty id means no connection
  // was created, so there is nothing to drop through. The answer of the drop is not checked.
  void TearDown() override {
    if (!id.empty()) ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "DROP TABLE IF EXISTS " + table}});
  }
  Json exec(const std::string& sql, Json options = nullptr) {
    return exec_sql(ipc, id, sql, options);
  }
  // Names no session, so inside a test with an open session transaction it is not part of that
  // transaction; the tests call it after a rollback or commit to see what remained.
  std::int64_t count() { return as_int(exec("SELECT count(*) FROM " + table)["rows"][0][0]); }
  bool wait_tracked(const std::string& query_id) { return ipc.wait_tracked(query_id); }

  // Static, so it outlives the fixture objects and goes on counting across both kinds; the
  // increment comes first, so the first table ends in _1.
  static inline int counter = 0;
  IpcHarness ipc;
  Json form;
  std::string id;
  std::string table;
};

TEST_P(MariaDbQueriesTest, TestsTheConnectionAndRunsWithTheAutomaticLimit) {
  IpcAnswer tested = ipc.call("connections_test", {{"request", form}});
  EXPECT_TRUE(tested.ok) << tested.value.dump();
  // A copy that differs in the password alone, so a refusal can be put down to the password.
  Json wrong = form;
  wrong["config"]["auth"]["password"] = "not-the-password";
  IpcAnswer refused = ipc.call("connections_test", {{"request", wrong}});
  EXPECT_FALSE(refused.ok);
  // The refusal must not echo the password anywhere in its answer, neither in the message nor in a
  // detail field.
  EXPECT_EQ(refused.value.dump().find("not-the-password"), std::string::npos) << refused.value.dump();
  Json r = exec("SELECT * FROM " + table + " ORDER BY id");
  EXPECT_EQ(r["rows"].size(), 500u);
  EXPECT_EQ(r["autoLimitApplied"], 500);
  EXPECT_EQ(as_int(r["rows"][0][0]), 1);
  // Ids 1001 to 2000 match, 1000 rows: more than 500, so the count also shows that the limit was
  // really off, and that the value was bound to the question mark.
  r = exec("SELECT * FROM " + table + " WHERE id > ?", {{"queryId", "q"}, {"autoLimit", {{"mode", "disabled"}}},
                                                       {"params", {{{"name", "p1"}, {"value", 1000}}}}});
  EXPECT_EQ(r["rows"].size(), 1000u);
  r = exec("UPDATE " + table + " SET name = 'x' WHERE id <= 5");
  // For a write, totalRows carries the number of affected rows, here ids 1 to 5.
  EXPECT_EQ(r["totalRows"], 5);
}

TEST_P(MariaDbQueriesTest, StreamsInBatches) {
  // The query's own LIMIT of 1000 is above the automatic 500 and still streams whole. The channel
  // is read right after the call returns, so the stream has to be complete by then.
  ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                       {"query", "SELECT id, name FROM " + table + " ORDER BY id LIMIT 1000"},
                                       {"options", {{"queryId", "s"}}},
                                       {"onEvent", 1}});
  auto messages = ipc.host->channel_messages(1);
  // One meta, at least one batch of rows and one done make three; it is an ASSERT because front,
  // back and messages[1] below need them to exist.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front()["type"], "meta");
  EXPECT_EQ(messages.back()["type"], "done");
  EXPECT_EQ(messages.back()["data"]["totalStreamed"], 1000);
  // Runs on across the batches, so a missing, repeated or reordered row breaks the comparison; the
  // loop leaves out the first and last message, which hold no rows. After id 1000 it stands at
  // 1001.
  std::int64_t next = 1;
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    for (const auto& row : messages[i]["data"]["rows"]) EXPECT_EQ(as_int(row[0]), next++);
  }
  EXPECT_EQ(next, 1001);
  // The first batch is small, so the first rows reach the reader before a large batch has filled.
  EXPECT_EQ(messages[1]["data"]["rows"].size(), 25u);
}

// The stream writes its rows as text; every type reads exactly as the whole answer gives it.
TEST_P(MariaDbQueriesTest, StreamedRowsEqualTheWholeAnswerForEveryType) {
  const std::string t = table + "_types";
  exec("DROP TABLE IF EXISTS " + t);
  exec("CREATE TABLE " + t +
       " (id int PRIMARY KEY, big bigint, ubig bigint unsigned, tiny tinyint, f float, d double, dec_v decimal(30,10), "
       "v varchar(40), tx text, bin varbinary(8), bl blob, dt datetime(3), da date, ti time, ts timestamp NULL, "
       "yr year, bt bit(10), js json, en enum('a','b'))");
  // The first row holds values that a careless conversion would change: 9007199254740993 is 2^53 +
  // 1, which a double cannot hold, and 18446744073709551615 is 2^64 - 1, past a signed 64-bit
  // integer. Quotes, a newline, UTF-8 and a zero byte test the escaping. The second row covers
  // zero, negatives, the empty string and NULL.
  exec("INSERT INTO " + t + " VALUES "
       "(1, 9007199254740993, 18446744073709551615, -5, 1.5, 0.1, 12345678901234567890.0123456789, 'a\\\"b\\n', "
       "'\xC3\xA9t\xC3\xA9', X'00FF', X'DEADBEEF', '2024-01-02 03:04:05.678', '2024-01-02', '-12:34:56', "
       "'2024-05-06 07:08:09', 2024, b'1010101010', '{\\\"k\\\": [1, 2.5, null]}', 'b'), "
       "(2, -42, 0, 0, -0.25, 1e300, -0.5, '', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  // Both reads use this one text; the ORDER BY makes their row order comparable.
  const std::string query = "SELECT * FROM " + t + " ORDER BY id LIMIT 10";
  Json whole = exec(query);
  ipc.ok("db_queries_execute_stream",
         {{"connectionId", id}, {"query", query}, {"options", {{"queryId", "types"}}}, {"onEvent", 7}});
  auto messages = ipc.host->channel_messages(7);
  // Gathers the rows over all rows messages, so the comparison does not depend on where the
  // batches split.
  Json streamed = Json::array();
  for (const auto& m : messages) {
    if (m["type"] != "rows") continue;
    for (const auto& row : m["data"]["rows"]) streamed.push_back(row);
  }
  ASSERT_EQ(streamed.size(), 2u);
  // Compares the serialized text, which is stricter than comparing values: 1 and "1" differ, and
  // so do 1 and 1.0.
  EXPECT_EQ(streamed.dump(), whole["rows"].dump());
  exec("DROP TABLE " + t);
}

// Inside a session transaction the stream reads the transaction's own rows in batches from its
// connection; a stream stopped by its window leaves the transaction usable.
TEST_P(MariaDbQueriesTest, AStreamInsideASessionTransactionComesInBatches) {
  ipc.ok("sessions_create", {{"sessionId", "tx"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "tx"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "tx"}});
  // Adds 500 uncommitted rows, so a stream on any other connection would end at id 2000.
  ipc.ok("sessions_execute_query_transactional",
         {{"sessionId", "tx"}, {"query", "INSERT INTO " + table + " SELECT seq, 'tx' FROM seq_2001_to_2500"}});
  // The sessionId in the options places the stream in the transaction. The channel number also
  // forms the query id, so channel 20 runs as tx-20.
  auto stream = [&](int channel) {
    ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                         {"query", "SELECT id FROM " + table + " ORDER BY id"},
                                         {"options", {{"queryId", "tx-" + std::to_string(channel)},
                                                      {"sessionId", "tx"},
                                                      {"autoLimit", {{"mode", "disabled"}}}}},
                                         {"onEvent", channel}});
    return ipc.host->channel_messages(channel);
  };
  std::vector<std::size_t> sizes;
  std::int64_t next = 1;
  for (const auto& m : stream(20)) {
    if (m["type"] != "rows") continue;
    sizes.push_back(m["data"]["rows"].size());
    for (const auto& row : m["data"]["rows"]) EXPECT_EQ(as_int(row[0]), next++);
  }
  // The batches grow from 25 to 100 to 500 and the last takes the remainder: 25 + 100 + 4 * 500 +
  // 375 = 2500.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 100, 500, 500, 500, 500, 375}));
  EXPECT_EQ(next, 2501);  // the last rows only the transaction sees
  // A stream cancelled while its window holds the second batch: the read stops, the rest of its
  // rows are dropped and the transaction goes on on the same connection.
  std::mutex mutex;
  std::condition_variable cv;
  bool holding = false;
  bool released = false;
  int rows_events = 0;
  // Set before the stream starts, so no batch slips past it. The counter is raised only for rows
  // messages of channel 21, since the earlier conditions end the test first; the second one blocks
  // its sender until released is true.
  ipc.host->set_channel_gate([&](const Json& channel, const Json& message) {
    if (channel != 21 || message["type"] != "rows" || ++rows_events != 2) return;
    std::unique_lock lock(mutex);
    holding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  auto running = std::async(std::launch::async, [&] {
    // The join gives 2500 * 20 = 50000 rows, so most of the answer is still unread when the second
    // batch is held.
    return ipc.call("db_queries_execute_stream",
                    {{"connectionId", id},
                     {"query", "SELECT a.id FROM " + table + " a, seq_1_to_20 s"},
                     {"options", {{"queryId", "tx-21"}, {"sessionId", "tx"}, {"autoLimit", {{"mode", "disabled"}}}}},
                     {"onEvent", 21}});
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return holding; }));
  }
  // Sent while the gate is still closed: the cancel has to answer without waiting for the stream,
  // because the release comes after it on this same thread.
  ipc.ok("db_queries_cancel", {{"queryId", "tx-21"}});
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  // The call itself answers ok although the stream was cancelled; the error arrives as the last
  // message on the channel.
  EXPECT_TRUE(running.get().ok);
  // The gate refers to locals of this test, so it is removed before they go out of scope.
  ipc.host->set_channel_gate(nullptr);
  auto cancelled = ipc.host->channel_messages(21);
  ASSERT_FALSE(cancelled.empty());
  EXPECT_EQ(cancelled.back()["type"], "error");
  EXPECT_EQ(cancelled.back()["data"]["code"], "QUERY_002");
  Json counted = ipc.ok("sessions_execute_query_transactional",
                        {{"sessionId", "tx"}, {"query", "SELECT count(*) FROM " + table}});
  // 2000 + 500: the uncommitted rows are still there, so this is the same transaction and not a
  // new one.
  EXPECT_EQ(as_int(counted["rows"][0][0]), 2500);
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "tx"}});
  EXPECT_EQ(count(), 2000);
}

TEST_P(MariaDbQueriesTest, CancelsASleepingStatement) {
  auto running = std::async(std::launch::async, [&] {
    return ipc.call("db_queries_execute",
                    {{"connectionId", id}, {"query", "SELECT SLEEP(60)"}, {"options", {{"queryId", "slow"}}}});
  });
  ASSERT_TRUE(wait_tracked("slow"));
  // A tracked id does not yet prove that the server is executing the statement; the pause gives it
  // time to reach the sleep.
  std::this_thread::sleep_for(300ms);
  Json cancel = ipc.ok("db_queries_cancel", {{"queryId", "slow"}});
  EXPECT_EQ(cancel["outcome"], "confirmed");
  // Left to run, the sleep would answer a row; the cancel's error shows it was stopped.
  IpcAnswer answer = running.get();
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "QUERY_002");
  // The connection that ran it was closed, the next statements run normally.
  EXPECT_EQ(count(), 2000);
}

// A write stopped on the server keeps the rows it wrote where its table cannot roll back: the
// cancel says part of it may have run; a transactional table keeps nothing. A view is the
// tables behind it (through a view of a view too).
TEST_P(MariaDbQueriesTest, CancelledWriteSaysWhetherItsTableCouldRollBack) {
  struct Case {
    std::string engine;
    bool partial;
    int views = 0;  // the write goes through this many views
  };
  for (const Case& c : std::vector<Case>{{"MyISAM", true},
                                         {"Aria", true},
                                         {"MEMORY", true},
                                         {"InnoDB", false},
                                         {"MyISAM", true, 1},
                                         {"MyISAM", true, 2},
                                         {"InnoDB", false, 1}}) {
    // The view count is part of the name because MyISAM and InnoDB appear more than once in the
    // list.
    const std::string base = table + "_" + c.engine + "_" + std::to_string(c.views);
    exec("CREATE TABLE " + base + " (n INT) ENGINE=" + c.engine);
    std::string t = base;
    // Each view reads from the one before: with two views, _v1 selects from the table and _v2 from
    // _v1, and t ends as _v2, the target of the write. With none, t stays the table.
    for (int v = 1; v <= c.views; ++v) {
      exec("CREATE VIEW " + base + "_v" + std::to_string(v) + " AS SELECT n FROM " + t);
      t = base + "_v" + std::to_string(v);
    }
    const std::string query_id = "kept-" + c.engine + "-" + std::to_string(c.views);
    auto running = std::async(std::launch::async, [&] {
      // SLEEP returns 0 when it runs its full time, so each row passes the WHERE after 0.3 s and
      // the whole insert needs about 2.7 s.
      return ipc.call("db_queries_execute", {{"connectionId", id},
                                             {"query", "INSERT INTO " + t + " SELECT seq FROM seq_1_to_9 WHERE SLEEP(0.3) = 0"},
                                             {"options", {{"queryId", query_id}}}});
    });
    ASSERT_TRUE(wait_tracked(query_id));
    // After one second about three of the nine rows are written: enough for a table that cannot
    // roll back to keep some, and well before the end.
    std::this_thread::sleep_for(1000ms);
    Json cancel = ipc.ok("db_queries_cancel", {{"queryId", query_id}});
    EXPECT_EQ(running.get().value["code"], "QUERY_002") << base;
    EXPECT_EQ(cancel["outcome"], "confirmed") << base;
    EXPECT_EQ(cancel["partialExecutionPossible"], c.partial) << base << " " << cancel.dump();
    const std::int64_t kept = as_int(exec("SELECT count(*) FROM " + t)["rows"][0][0]);
    if (c.partial) {
      EXPECT_GT(kept, 0) << base;
    } else {
      EXPECT_EQ(kept, 0) << base;
    }
    // Nine rows would mean the insert had finished before the cancel took effect.
    EXPECT_LT(kept, 9) << base;
    // Outermost view first, so no view is left pointing at something already dropped.
    for (int v = c.views; v >= 1; --v) exec("DROP VIEW " + base + "_v" + std::to_string(v));
    exec("DROP TABLE " + base);
  }
}

// With one pooled connection a statement waiting for it has not started: its cancel says so, and
// it never runs when the connection frees.
TEST_P(MariaDbQueriesTest, StatementWaitingForTheOnePooledConnectionNeverRunsAfterItsCancel) {
  // Id 5000 lies outside the 1 to 2000 of the fixture, so a row found under it can only come from
  // this insert.
  expect_write_waiting_for_the_pool_never_runs(ipc, form, "SELECT SLEEP(3)",
                                               "INSERT INTO " + table + " VALUES (5000, 'late')",
                                               "SELECT count(*) FROM " + table + " WHERE id = 5000");
}

TEST_P(MariaDbQueriesTest, SessionTransactions) {
  ipc.ok("sessions_create", {{"sessionId", "a"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "a"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ipc.ok("sessions_execute_query_transactional", {{"sessionId", "a"}, {"query", "DELETE FROM " + table}});
  // The plain session command must join the open transaction too: it sees the uncommitted delete
  // and counts 0.
  Json inside = ipc.ok("sessions_execute_query", {{"sessionId", "a"}, {"query", "SELECT count(*) FROM " + table}});
  EXPECT_EQ(as_int(inside["rows"][0][0]), 0);
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "a"}});
  EXPECT_EQ(count(), 2000);
  ipc.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ipc.ok("sessions_execute_query_transactional", {{"sessionId", "a"}, {"query", "DELETE FROM " + table + " WHERE id = 1"}});
  ipc.ok("sessions_commit_transaction", {{"sessionId", "a"}});
  // The commit keeps the single delete, so one row fewer than after the rollback is visible
  // outside the session.
  EXPECT_EQ(count(), 1999);
  ipc.ok("sessions_close", {{"sessionId", "a"}});
}

// A disconnect ends the session's transaction: the server discards it, and the session says so.
TEST_P(MariaDbQueriesTest, DisconnectEndsTheSessionTransaction) {
  ipc.ok("sessions_create", {{"sessionId", "a"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "a"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ipc.ok("sessions_execute_query_transactional",
         {{"sessionId", "a"}, {"query", "INSERT INTO " + table + " VALUES (5001, 'tx')"}});
  EXPECT_EQ(ipc.ok("sessions_is_in_transaction", {{"sessionId", "a"}}), true);
  ipc.ok("connections_disconnect", {{"id", id}});
  ipc.ok("connections_connect", {{"id", id}});
  EXPECT_EQ(ipc.ok("sessions_is_in_transaction", {{"sessionId", "a"}}), false);
  EXPECT_EQ(ipc.ok("sessions_get", {{"sessionId", "a"}})["transaction_state"], "rolledback");
  EXPECT_EQ(as_int(exec("SELECT count(*) FROM " + table + " WHERE id = 5001")["rows"][0][0]), 0);
  // With the transaction already ended there is nothing to roll back, and the session answers with
  // an error instead of a silent success.
  EXPECT_EQ(ipc.err("sessions_rollback_transaction", {{"sessionId", "a"}})["code"], "TX_005");
  // A new transaction of the session works as before.
  ipc.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ipc.ok("sessions_execute_query_transactional",
         {{"sessionId", "a"}, {"query", "INSERT INTO " + table + " VALUES (5002, 'tx')"}});
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "a"}});
  EXPECT_EQ(count(), 2000);
}

// While a session transaction runs a statement, the connection's other work uses pooled
// connections and does not wait for it: every answer comes while the session's statement is still
// running on the server (it would run for an hour; the test ends it).
TEST_P(MariaDbQueriesTest, OtherWorkDoesNotWaitForARunningSessionTransaction) {
  ipc.ok("sessions_create", {{"sessionId", "a"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "a"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  // The table name is unique to this test, so the comment lets the process list tell this sleep
  // from that of another run.
  const std::string marker = "/* " + table + " */";
  auto sleeping = std::async(std::launch::async, [&] {
    return ipc.call("sessions_execute_query_transactional",
                    {{"sessionId", "a"}, {"query", "SELECT SLEEP(3600) " + marker}});
  });
  // The pattern is anchored at the start of the text, so this query, which holds the same words
  // but begins with SELECT ID, does not find itself.
  const std::string running_sql = "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(3600) " +
                                  marker + "%'";
  Json running;
  // Up to 600 tries 50 ms apart, at least 30 s, for the statement to show on the server.
  for (int i = 0; i < 600; ++i) {
    running = exec(running_sql)["rows"];
    if (!running.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(running.size(), 1u) << "the session's statement never showed in the process list";
  const std::string database = form["config"]["database"];
  struct Call {
    std::string command;
    Json args;
  };
  const std::vector<Call> calls = {
      {"db_queries_execute", {{"connectionId", id}, {"query", "SELECT count(*) FROM " + table}}},
      {"db_queries_execute", {{"connectionId", id}, {"query", "SELECT 1"}, {"options", {{"queryId", "other"}}}}},
      {"rows_list", {{"connectionId", id}, {"databaseName", database}, {"table", table}, {"pageSize", 5}}},
      {"tables_list", {{"connectionId", id}, {"database", database}}},
      {"databases_list", {{"connectionId", id}}},
  };
  for (const auto& c : calls) {
    IpcAnswer answer = ipc.call(c.command, c.args);
    EXPECT_TRUE(answer.ok) << c.command << ": " << answer.value.dump();
    // A zero wait only asks for the state: timeout means that the session's call has not answered
    // yet.
    EXPECT_EQ(sleeping.wait_for(0s), std::future_status::timeout) << c.command << " answered after the session's statement";
  }
  EXPECT_EQ(exec(running_sql)["rows"].size(), 1u) << "the session's statement stopped while the others ran";
  // The ID of the process list names the server connection; KILL QUERY ends its statement and
  // leaves the connection open, which the rollback below still needs.
  exec("KILL QUERY " + std::to_string(as_int(running[0][0])));
  // Waits until the session's call has returned before the rollback uses the session; its answer
  // is not checked.
  sleeping.get();
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "a"}});
}

TEST_P(MariaDbQueriesTest, ExplainHasAPlanTree) {
  // Nine of 2000 rows over the primary key, narrow enough for the optimizer to choose the range
  // scan expected below.
  Json plan = ipc.ok("db_queries_explain", {{"connectionId", id}, {"query", "SELECT * FROM " + table + " WHERE id < 10"}});
  EXPECT_EQ(plan["format"], "json");
  ASSERT_TRUE(plan.contains("tree"));
  EXPECT_EQ(plan["tree"]["label"], "query_block");
  ASSERT_FALSE(plan["tree"]["children"].empty());
  EXPECT_EQ(plan["tree"]["children"][0]["label"], "range scan");
}

// Runs every test above once for each kind and puts the kind at the end of its name, as in
// StreamsInBatches/mariadb.
INSTANTIATE_TEST_SUITE_P(Kinds, MariaDbQueriesTest, ::testing::Values("mariadb", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qv::test
