// The query and session commands through the dispatcher against the PostgreSQL test server.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/errors/errors.hpp"
#include "services/app_services.hpp"
#include "services/sessions/session_service.hpp"
#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Drives the query, stream, session and batch commands against a live PostgreSQL server and
// compares their answers with a table whose contents are known exactly. The fixture opens a
// connection and fills a table of its own with ids 1 to 2000, so a row's id is also its position
// when ordered by id. Whole reads come back as the command's answer, while streams deliver meta,
// rows and closing messages on a numbered channel that the harness records. Tests that need a
// statement in flight run the blocking call on a second thread and steer it from the test's
// thread.
class PgQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string database;
    Json form;
    QV_REQUIRE_PG_FORM(form, database);
    id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    // The pid keeps processes that share the server apart, the counter keeps the tests of one
    // process apart. Pids are reused, so a table left by a run that died may bear the same name;
    // hence the DROP before the CREATE.
    table = "qv_q_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    exec("DROP TABLE IF EXISTS " + table);
    exec("CREATE TABLE " + table + " (id int PRIMARY KEY, name text)");
    exec("INSERT INTO " + table + " SELECT g, 'n' || g FROM generate_series(1, 2000) g");
  }
  void TearDown() override {
    // googletest calls TearDown even when SetUp stopped early, and then there may be no connection
    // to drop the table through. The result of the call is ignored, so a failed drop does not fail
    // the test.
    if (!id.empty()) ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "DROP TABLE IF EXISTS " + table}});
  }
  Json exec(const std::string& sql, Json options = nullptr) {
    return exec_sql(ipc, id, sql, options);
  }
  // Runs without a session, so it sees committed rows and not the work of a session's open
  // transaction.
  std::int64_t count() { return as_int(exec("SELECT count(*) FROM " + table)["rows"][0][0]); }
  bool wait_tracked(const std::string& query_id) { return ipc.wait_tracked(query_id); }

  // The stream's messages, the sizes of its rows events and the first column of its rows.
  struct Streamed {
    std::vector<Json> messages;
    std::vector<std::size_t> sizes;
    std::vector<std::int64_t> first_cells;
  };
  // Derives the query id from the channel, so channel 30 runs as "stream-30" and calls on
  // different channels do not share an id. The command itself answers null; the rows are read from
  // the channel once the call has returned.
  Streamed stream(const std::string& sql, Json options, int channel) {
    options["queryId"] = "stream-" + std::to_string(channel);
    EXPECT_TRUE(ipc.ok("db_queries_execute_stream",
                       {{"connectionId", id}, {"query", sql}, {"options", options}, {"onEvent", channel}})
                    .is_null());
    return collected(channel);
  }
  // Rows events of 25 and 100 rows holding ids 1 to 125 give sizes {25, 100} and 125 first cells
  // in arrival order. Meta, done and error messages stay in messages but add nothing to the other
  // two lists.
  Streamed collected(int channel) {
    Streamed s;
    s.messages = ipc.host->channel_messages(channel);
    for (const auto& m : s.messages) {
      if (m["type"] != "rows") continue;
      s.sizes.push_back(m["data"]["rows"].size());
      for (const auto& row : m["data"]["rows"]) s.first_cells.push_back(as_int(row[0]));
    }
    return s;
  }
  void set_auto_limit(const std::string& enabled, const std::string& limit) {
    ipc.ok("settings_set", {{"key", "auto_limit.enabled"}, {"value", enabled}});
    ipc.ok("settings_set", {{"key", "auto_limit.limit"}, {"value", limit}});
  }
  // The backends other than the caller's that hold a lock on the test's table.
  std::vector<std::int64_t> table_holders() {
    // The regclass cast turns the name into the table's oid and raises an error if the table is
    // gone. pg_locks has a row per lock mode, so a backend holding two modes on the table would be
    // listed twice.
    Json r = exec("SELECT pid FROM pg_locks WHERE relation = '" + table + "'::regclass AND pid <> pg_backend_pid()");
    std::vector<std::int64_t> pids;
    for (const auto& row : r["rows"]) pids.push_back(as_int(row[0]));
    return pids;
  }

  // Static because googletest builds a new fixture object for each test; a plain member would
  // start again at 0 and the table names would repeat.
  static inline int counter = 0;
  IpcHarness ipc;
  std::string id;
  std::string table;
};

TEST_F(PgQueriesTest, ExecuteWithAutomaticLimit) {
  Json r = exec("SELECT * FROM " + table + " ORDER BY id");
  // The settings are untouched here, so the default limit cuts the 2000 rows to 500.
  EXPECT_EQ(r["rows"].size(), 500u);
  EXPECT_EQ(r["autoLimitApplied"], 500);
  EXPECT_EQ(as_int(r["rows"][0][0]), 1);
  r = exec("SELECT * FROM " + table, {{"queryId", "q"}, {"autoLimit", {{"mode", "disabled"}}}});
  EXPECT_EQ(r["rows"].size(), 2000u);
  r = exec("UPDATE " + table + " SET name = 'x' WHERE id <= 5");
  // For a statement that returns no rows, totalRows carries the number of rows changed: ids 1 to
  // 5.
  EXPECT_EQ(r["totalRows"], 5);
  // A bare BEGIN is refused; transactions go through the session commands or the batch command
  // tested below.
  EXPECT_EQ(ipc.err("db_queries_execute", {{"connectionId", id}, {"query", "BEGIN"}})["code"], "VALID_001");
}

TEST_F(PgQueriesTest, StreamInOrder) {
  ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                       {"query", "SELECT id, name FROM " + table + " ORDER BY id LIMIT 1000"},
                                       {"options", {{"queryId", "s"}, {"tableContext", {{"database", "postgres"}, {"table", table}}}}},
                                       {"onEvent", 1}});
  auto messages = ipc.host->channel_messages(1);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front()["type"], "meta");
  EXPECT_EQ(messages.back()["type"], "done");
  EXPECT_EQ(messages.back()["data"]["totalStreamed"], 1000);
  std::int64_t next = 1;
  std::vector<std::size_t> sizes;
  // Skips the first and last messages, which are meta and done. Writing i + 1 < size instead of i
  // < size - 1 keeps the unsigned arithmetic from wrapping.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    ASSERT_EQ(messages[i]["type"], "rows");
    sizes.push_back(messages[i]["data"]["rows"].size());
    for (const auto& row : messages[i]["data"]["rows"]) EXPECT_EQ(as_int(row[0]), next++);
  }
  // Catches rows missing at the end, which the comparison row by row would not notice.
  EXPECT_EQ(next, 1001);
  // Batches grow from 25 to 100 to 500, and the last one takes what is left: 1000 - 625 = 375.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 100, 500, 375}));
}

TEST_F(PgQueriesTest, ExplainAndExplainAnalyzeWithTree) {
  for (const char* cmd : {"db_queries_explain", "db_queries_explain_analyze"}) {
    Json plan = ipc.ok(cmd, {{"connectionId", id}, {"query", "SELECT * FROM " + table + " WHERE id < 10"}});
    EXPECT_EQ(plan["format"], "json") << cmd;
    ASSERT_TRUE(plan.contains("tree")) << cmd;
    EXPECT_FALSE(plan["tree"]["label"].get<std::string>().empty());
  }
  // EXPLAIN ANALYZE really executes its statement, so a DELETE has to be refused before it reaches
  // the server. The count that follows shows that no row was lost.
  EXPECT_EQ(ipc.err("db_queries_explain_analyze", {{"connectionId", id}, {"query", "DELETE FROM " + table}})["code"],
            "RES_003");
  EXPECT_EQ(count(), 2000);
}

TEST_F(PgQueriesTest, CancelIsConfirmed) {
  // The call blocks until the statement ends, so it needs its own thread. A future from std::async
  // waits in its destructor, so the thread cannot outlive ipc even if an assertion leaves the test
  // early.
  auto running = std::async(std::launch::async, [&] {
    return ipc.call("db_queries_execute",
                    {{"connectionId", id}, {"query", "SELECT pg_sleep(30)"}, {"options", {{"queryId", "slow"}}}});
  });
  ASSERT_TRUE(wait_tracked("slow"));
  // A tracked id does not prove that the server has begun the sleep; the pause gives it time to.
  std::this_thread::sleep_for(300ms);
  Json cancel = ipc.ok("db_queries_cancel", {{"queryId", "slow"}});
  EXPECT_EQ(cancel["outcome"], "confirmed");
  // Left to run, the sleep would answer a row; the cancel's error shows it was stopped.
  IpcAnswer answer = running.get();
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "QUERY_002");
  // The connection must still serve statements after the cancel.
  EXPECT_EQ(count(), 2000);

  // A streamed read that waits on the server is stopped there too.
  auto stream = std::async(std::launch::async, [&] {
    return ipc.call("db_queries_execute_stream", {{"connectionId", id},
                                                  {"query", "SELECT pg_sleep(30) LIMIT 1"},
                                                  {"options", {{"queryId", "st"}}},
                                                  {"onEvent", 2}});
  });
  ASSERT_TRUE(wait_tracked("st"));
  std::this_thread::sleep_for(300ms);
  ipc.ok("db_queries_cancel", {{"queryId", "st"}});
  // Unlike the plain execute above, a cancelled stream answers ok, and its error arrives as the
  // last message on the channel.
  EXPECT_TRUE(stream.get().ok);
  auto messages = ipc.host->channel_messages(2);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["data"]["code"], "QUERY_002");
}

TEST_F(PgQueriesTest, SessionTransactionsKeepOthersOut) {
  ipc.ok("sessions_create", {{"sessionId", "a"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "a"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ipc.ok("sessions_execute_query_transactional", {{"sessionId", "a"}, {"query", "DELETE FROM " + table}});
  // The session's plain execute shares the transaction's connection, so it already sees the table
  // empty.
  Json inside = ipc.ok("sessions_execute_query", {{"sessionId", "a"}, {"query", "SELECT count(*) FROM " + table}});
  EXPECT_EQ(as_int(inside["rows"][0][0]), 0);
  // Outside statements run on the pool, outside the transaction.
  EXPECT_EQ(count(), 2000);
  // A stream from outside reads on another connection and sees the committed rows.
  ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                       {"query", "SELECT count(*) FROM " + table + " LIMIT 1"},
                                       {"options", {{"queryId", "o"}}},
                                       {"onEvent", 3}});
  auto messages = ipc.host->channel_messages(3);
  // One row makes exactly meta, one rows event and done, which is why index 1 is the rows event
  // below.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(as_int(messages[1]["data"]["rows"][0][0]), 2000);
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "a"}});
  EXPECT_EQ(count(), 2000);

  ipc.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ipc.ok("sessions_execute_query_transactional", {{"sessionId", "a"}, {"query", "DELETE FROM " + table + " WHERE id = 1"}});
  ipc.ok("sessions_commit_transaction", {{"sessionId", "a"}});
  EXPECT_EQ(count(), 1999);
  ipc.ok("sessions_close", {{"sessionId", "a"}});
}

TEST_F(PgQueriesTest, BatchAndImportRunnerRollBack) {
  Json failed = ipc.ok("db_queries_execute_in_transaction",
                       {{"connectionId", id},
                        {"queries", {"DELETE FROM " + table + " WHERE id <= 10", "SELECT * FROM no_such_table"}}});
  // The command succeeds even though the batch failed; the failure shows in success. One result is
  // listed, for the DELETE that ran before the missing table stopped the batch, and the unchanged
  // count shows that the DELETE was undone.
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["results"].size(), 1u);
  EXPECT_EQ(count(), 2000);
  Json ok = ipc.ok("db_queries_execute_in_transaction",
                   {{"connectionId", id}, {"queries", {"DELETE FROM " + table + " WHERE id <= 10"}}});
  EXPECT_EQ(ok["success"], true);
  EXPECT_EQ(count(), 1990);

  // The runner is called on the service directly instead of through the dispatcher, and reports
  // through counters that the test owns.
  auto& sessions = *ipc.app().services()->sessions;
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> imported{0}, rejected{0}, executed{0};
  ImportProgress progress{&imported, &rejected, &executed, {}, std::nullopt};
  // The batch above deleted ids 1 to 10 and left 11, so the second insert breaks the primary key
  // after the first has worked. The executed counter then stands at 1.
  EXPECT_THROW(sessions.run_pinned(id, {"SET search_path TO public"},
                                   {"INSERT INTO " + table + " VALUES (5000, 'a')", "INSERT INTO " + table + " VALUES (11, 'dup')"},
                                   cancel, nullptr, progress),
               AppError);
  EXPECT_EQ(executed.load(), 1u);
  EXPECT_EQ(count(), 1990);
  // Works only because the failed run's row 5000 was rolled back; otherwise this insert would hit
  // the primary key too. The count goes from 1990 to 1991.
  sessions.run_pinned(id, {}, {"INSERT INTO " + table + " VALUES (5000, 'a')"}, cancel, nullptr, progress);
  EXPECT_EQ(count(), 1991);
}

TEST_F(PgQueriesTest, AStatementWithoutItsOwnLimitStreamsUpToTheAutomaticLimit) {
  struct Case {
    const char* enabled;
    const char* limit;
    std::string where;
    std::vector<std::size_t> sizes;
    // Json and not a number, because the expected value is null when the rows stop short of the
    // limit.
    Json auto_limit_applied;
  } cases[] = {
      // The automatic limit is reported as the whole read reports it: when the rows reach it.
      {"true", "500", "", {25, 100, 375}, 500},
      {"true", "500", " WHERE id <= 300", {25, 100, 175}, nullptr},
      {"true", "1500", "", {25, 100, 500, 500, 375}, 1500},
      {"true", "1500", " WHERE id <= 1200", {25, 100, 500, 500, 75}, nullptr},
      {"true", "1200", " WHERE id <= 1200", {25, 100, 500, 500, 75}, 1200},
      // No larger than the first batches: one run, one batch.
      {"true", "100", "", {100}, 100},
      {"false", "500", "", {25, 100, 500, 500, 500, 375}, nullptr},
  };
  int channel = 10;
  for (const Case& c : cases) {
    set_auto_limit(c.enabled, c.limit);
    // A new channel for each case, from 11 up, keeps earlier messages out of the list collected
    // here.
    Streamed s = stream("SELECT id, name FROM " + table + c.where + " ORDER BY id", Json::object(), ++channel);
    const std::string label = std::string(c.enabled) + "/" + c.limit + c.where;
    ASSERT_GE(s.messages.size(), 2u) << label;
    EXPECT_EQ(s.messages.front()["type"], "meta") << label;
    // The limit is reported in the first message, ahead of the rows, so the stream must already
    // know by then whether the rows will reach it. With a limit of 1500, 1200 matching rows must
    // give null and 2000 must give 1500.
    EXPECT_EQ(s.messages.front()["data"]["autoLimitApplied"], c.auto_limit_applied) << label;
    EXPECT_EQ(s.sizes, c.sizes) << label;
    std::size_t total = 0;
    for (std::size_t n : c.sizes) total += n;
    ASSERT_EQ(s.first_cells.size(), total) << label;
    // Each case selects ids from 1 without gaps, so the row at index i must hold i + 1. This shows
    // lost, repeated or swapped rows across batch borders.
    for (std::size_t i = 0; i < total; ++i) ASSERT_EQ(s.first_cells[i], static_cast<std::int64_t>(i + 1)) << label;
    EXPECT_EQ(s.messages.back()["type"], "done") << label;
    EXPECT_EQ(s.messages.back()["data"]["totalStreamed"], total) << label;
  }
}

TEST_F(PgQueriesTest, AStreamInsideASessionTransactionComesInBatchesFromItsConnection) {
  ipc.ok("sessions_create", {{"sessionId", "tx"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "tx"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "tx"}});
  ipc.ok("sessions_execute_query_transactional",
         {{"sessionId", "tx"},
          {"query", "INSERT INTO " + table + " SELECT g, 'tx' FROM generate_series(2001, 2500) g"}});
  // The sessionId in the options sends the stream to the session's connection, where the 500
  // uncommitted rows are visible. With the limit disabled all 2500 arrive: 25 + 100 + 4 * 500 +
  // 375.
  Streamed s = stream("SELECT id FROM " + table + " ORDER BY id",
                      {{"sessionId", "tx"},
                       {"autoLimit", {{"mode", "disabled"}}},
                       {"tableContext", {{"database", "postgres"}, {"table", table}}}},
                      30);
  EXPECT_EQ(s.sizes, (std::vector<std::size_t>{25, 100, 500, 500, 500, 500, 375}));
  ASSERT_EQ(s.first_cells.size(), 2500u);
  EXPECT_EQ(s.first_cells.back(), 2500);  // a row only the transaction sees
  EXPECT_EQ(s.messages.back()["type"], "done");
  // The transaction is still open and its work still private to it.
  Json inside = ipc.ok("sessions_execute_query", {{"sessionId", "tx"}, {"query", "SELECT count(*) FROM " + table}});
  EXPECT_EQ(as_int(inside["rows"][0][0]), 2500);
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "tx"}});
  EXPECT_EQ(count(), 2000);
  ipc.ok("sessions_close", {{"sessionId", "tx"}});
}

TEST_F(PgQueriesTest, CancelInTheMiddleOfAStreamStopsItsStatementOnTheServer) {
  // With the automatic limit on, the stream could end by itself after 500 rows.
  set_auto_limit("false", "500");
  // 2000 rows times 100, at 2 ms or more each, would take over 400 seconds. The end seen within 30
  // seconds therefore comes from the cancel, while the first 125 rows are ready after about a
  // quarter of a second.
  auto running = std::async(std::launch::async, [&] {
    return ipc.call("db_queries_execute_stream",
                    {{"connectionId", id},
                     {"query", "SELECT t.id, pg_sleep(0.002) FROM " + table + " t CROSS JOIN generate_series(1, 100) g"},
                     {"options", {{"queryId", "mid"}}},
                     {"onEvent", 40}});
  });
  ASSERT_TRUE(ipc.host->wait_for_messages(40, 3, 30s));  // meta and two batches
  // The running read holds a lock on the table, which identifies its backend. The pid is kept to
  // look up that backend after the cancel.
  std::vector<std::int64_t> readers = table_holders();
  ASSERT_EQ(readers.size(), 1u);
  Json cancel = ipc.ok("db_queries_cancel", {{"queryId", "mid"}});
  // Either outcome is accepted here; the checks below establish that the statement really ended.
  EXPECT_TRUE(cancel["outcome"] == "confirmed" || cancel["outcome"] == "requested") << cancel;
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(running.get().ok);
  Streamed s = collected(40);
  EXPECT_EQ(s.messages.back()["type"], "error");
  EXPECT_EQ(s.messages.back()["data"]["code"], "QUERY_002");
  // The server no longer runs it: its backend lets the table go and waits idle.
  bool released = false;
  // Polls for about 10 seconds at most, since the backend may let go a little after the call has
  // returned.
  for (int i = 0; i < 200 && !released; ++i) {
    released = table_holders().empty();
    if (!released) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(released);
  // (The pool may hand that very backend to this check.)
  Json busy = exec("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(readers[0]) +
                   " AND pid <> pg_backend_pid() AND state <> 'idle'");
  EXPECT_EQ(as_int(busy["rows"][0][0]), 0);
  EXPECT_TRUE(ipc.ok("db_queries_list_active").empty());
}

TEST_F(PgQueriesTest, TheFirstRowsLeaveBeforeTheServerHasTheRest) {
  // Rows after the 25th wait for a lock that a session transaction holds until the first rows
  // have arrived.
  const std::string key = std::to_string(::getpid() * 100 + ++counter);
  ipc.ok("sessions_create", {{"sessionId", "lock"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "lock"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "lock"}});
  ipc.ok("sessions_execute_query_transactional",
         {{"sessionId", "lock"}, {"query", "SELECT pg_advisory_xact_lock(" + key + ")"}});
  // Rows 1 to 25 skip the lock call and yield NULL. From row 26 on, the shared lock conflicts with
  // the session's exclusive one, so the server blocks there.
  auto running = std::async(std::launch::async, [&] {
    return ipc.call("db_queries_execute_stream",
                    {{"connectionId", id},
                     {"query", "SELECT g, CASE WHEN g > 25 THEN pg_advisory_xact_lock_shared(" + key +
                                   ") IS NULL END AS waited FROM generate_series(1, 200) g LIMIT 200"},
                     {"options", {{"queryId", "early"}}},
                     {"onEvent", 50}});
  });
  const bool early = ipc.host->wait_for_messages(50, 2, 30s);
  // EXPECT and not ASSERT: leaving the test here would keep the lock held, and the future's
  // destructor would wait for a stream that cannot finish.
  EXPECT_TRUE(early);
  // A wait of zero only polls. Timeout means the call is still running although its first batch
  // has arrived.
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  // The lock belongs to the transaction, so the rollback releases it. It must come before the
  // wait, or the stream stays blocked.
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "lock"}});
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(running.get().ok);
  Streamed s = collected(50);
  EXPECT_EQ(s.sizes, (std::vector<std::size_t>{25, 100, 75}));
  EXPECT_EQ(s.messages.back()["type"], "done");
  ipc.ok("sessions_close", {{"sessionId", "lock"}});
}

TEST_F(PgQueriesTest, ASlowWindowSlowsTheReadInsteadOfQueueingItsRows) {
  const std::string sequence = table + "_progress";
  exec("CREATE SEQUENCE " + sequence);
  // The window stops taking messages at the second batch until it is let go.
  std::mutex mutex;
  std::condition_variable cv;
  bool holding = false;
  bool released = false;
  int rows_events = 0;
  // The gate blocks the thread that delivers the message. The short-circuit lets rows_events count
  // just the rows events of channel 60, so the first batch passes and the second one waits.
  ipc.host->set_channel_gate([&](const Json& channel, const Json& message) {
    if (channel != 60 || message["type"] != "rows" || ++rows_events != 2) return;
    std::unique_lock lock(mutex);
    holding = true;
    cv.notify_all();
    // Waiting gives up the mutex, so the test can set released. The predicate covers spurious
    // wakeups and a release that came first.
    cv.wait(lock, [&] { return released; });
  });
  auto running = std::async(std::launch::async, [&] {
    return ipc.call("db_queries_execute_stream",
                    {{"connectionId", id},
                     {"query", "SELECT g, nextval('" + sequence + "') FROM generate_series(1, 100000) g"},
                     {"options", {{"queryId", "slow"}, {"autoLimit", {{"mode", "disabled"}}}}},
                     {"onEvent", 60}});
  });
  {
    std::unique_lock lock(mutex);
    // The predicate is tested before waiting, so a gate reached earlier is not missed.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return holding; }));
  }
  // The server computes rows only as the read asks for them: once the read waits, the sequence
  // stands still, a few batches past what the window has taken (two queued, one waiting to be
  // queued, and the fetch on its way: about 4,000 rows).
  auto progress = [&] { return as_int(exec("SELECT last_value FROM " + sequence)["rows"][0][0]); };
  std::int64_t seen = progress();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    std::int64_t now = progress();
    // Two equal readings 100 ms apart count as standing still; the loop gives up after 100 rounds.
    if (now == seen) break;
    seen = now;
  }
  // Well above the expected 4,000 or so, yet far below the 100,000 that an unchecked read would
  // compute.
  EXPECT_LE(seen, 10000);
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so the change cannot fall between the gate's check of the predicate and
    // its wait.
    released = true;
  }
  cv.notify_all();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(running.get().ok);
  Streamed s = collected(60);
  ASSERT_EQ(s.first_cells.size(), 100000u);
  EXPECT_EQ(s.first_cells.back(), 100000);
  EXPECT_EQ(s.messages.back()["data"]["totalStreamed"], 100000);
  // The gate refers to locals of this test, while the harness lives on into TearDown, which makes
  // another call.
  ipc.host->set_channel_gate(nullptr);
}

}  // namespace
}  // namespace qv::test
