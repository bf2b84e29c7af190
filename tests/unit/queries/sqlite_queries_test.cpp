// The query and session commands through the dispatcher on SQLite connections (no server):
// execution with the automatic limit, streams, plans, cancellation, sessions and their
// transactions, statement batches, the import runner and the sweeps.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/errors/errors.hpp"
#include "services/app_services.hpp"
#include "providers/database/pool/column_registry.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "services/database/database_service.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/worker_pool.hpp"
#include "services/queries/query_json.hpp"
#include "services/queries/query_service.hpp"
#include "services/queries/query_tracker.hpp"
#include "services/sessions/background_sweeps.hpp"
#include "services/sessions/session_service.hpp"
#include "services/database/transaction_watch.hpp"
#include "support/ipc_harness.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// A statement that runs for many seconds on SQLite unless interrupted.
constexpr const char* kSlowQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c WHERE x < 2000000000";

// SQLite integers arrive as text or as numbers, depending on their size.
class SqliteQueriesTest : public ::testing::Test {
 protected:
  // Fills t with ids 1 to 1000 and names n1 to n1000. The number is chosen against the automatic
  // limit of 500: a plain read is cut, a read without the limit is not. Most row counts and batch
  // sizes below follow from it.
  void SetUp() override {
    id = create_and_connect("main");
    ipc.ok("db_queries_execute", {{"connectionId", id},
                                  {"query", "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"}});
    ipc.ok("db_queries_execute",
           {{"connectionId", id},
            {"query", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000) "
                      "INSERT INTO t SELECT x, 'n' || x FROM c"}});
  }
  // Uses the name for both the connection and its file, so two names give two separate databases.
  // Returns the connection id that the commands expect.
  std::string create_and_connect(const std::string& name) {
    return ipc.connect_sqlite(name, (files.path() / (name + ".db")).string());
  }
  Json exec(const std::string& sql, Json options = nullptr) {
    return exec_sql(ipc, id, sql, options);
  }
  std::int64_t count(const std::string& where = "") {
    return as_int(exec("SELECT count(*) FROM t" + where)["rows"][0][0]);
  }
  // Direct access for what the tests do not do through commands, such as backdating a session or
  // starting an agent read. The reference belongs to the harness and lasts as long as it does.
  AppServices& services() { return *ipc.app().services(); }
  // Waits until the query id is tracked.
  bool wait_tracked(const std::string& query_id) { return ipc.wait_tracked(query_id); }

  TempDir files;
  IpcHarness ipc;
  std::string id;
};

TEST_F(SqliteQueriesTest, ExecuteWithAutomaticLimitAndClassify) {
  // No options are given, so the default limit cuts the 1000 rows to 500 and the answer says so.
  Json r = exec("SELECT * FROM t");
  EXPECT_EQ(r["rows"].size(), 500u);
  EXPECT_EQ(r["autoLimitApplied"], 500);
  EXPECT_EQ(r["kind"], "read");
  EXPECT_EQ(r["isReadOnly"], true);
  EXPECT_EQ(r["contractVersion"], 1);

  r = exec("SELECT * FROM t", {{"autoLimit", {{"mode", "explicit"}, {"value", 7}}}});
  EXPECT_EQ(r["rows"].size(), 7u);
  EXPECT_EQ(r["autoLimitApplied"], 7);
  // With the limit off, all rows arrive and the key is absent instead of zero or null. The query
  // id makes the call tracked, and the list below must be empty again once it has answered.
  r = exec("SELECT * FROM t", {{"autoLimit", {{"mode", "disabled"}}}, {"queryId", "q1"}});
  EXPECT_EQ(r["rows"].size(), 1000u);
  EXPECT_FALSE(r.contains("autoLimitApplied"));
  EXPECT_TRUE(ipc.ok("db_queries_list_active").empty());

  r = exec("UPDATE t SET name = 'x' WHERE id <= 3");
  // For a write, totalRows holds the number of changed rows, and rows is an empty array, not null.
  EXPECT_EQ(r["totalRows"], 3);
  EXPECT_EQ(r["kind"], "write");
  EXPECT_EQ(r["rows"], Json::array());

  EXPECT_EQ(ipc.ok("db_queries_classify", {{"connectionId", id}, {"query", "DELETE FROM t"}}).dump(),
            R"({"kind":"write","isReadOnly":false})");
  // A text with two statements is unknown and not read-only, although each of the two would be a
  // read by itself. A caller that relies on isReadOnly therefore errs on the strict side.
  EXPECT_EQ(ipc.ok("db_queries_classify", {{"connectionId", id}, {"query", "SELECT 1; SELECT 2"}}).dump(),
            R"({"kind":"unknown","isReadOnly":false})");
  EXPECT_EQ(ipc.err("db_queries_classify", {{"connectionId", "nope"}, {"query", "SELECT 1"}})["code"], "CONN_002");
  // Undecodable options never reach the service.
  EXPECT_FALSE(ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "SELECT 1"}, {"options", {{"limit", -1}}}}).ok);
}

// The answer of a whole read whose rows are written as text while stepped is the answer of the
// same read held as values: cells of every storage class, keys completed from the table, the
// warning of a text with more statements, empty results, tracked and untracked.
TEST_F(SqliteQueriesTest, AWholeReadAsTextAnswersAsItsValues) {
  // The key (d, a) lists its columns in another order than the table does, and f has no declared
  // type, so SQLite stores its values as they are given.
  exec("CREATE TABLE shapes (a INTEGER, b REAL, c BLOB, d TEXT, e NUMERIC, f, PRIMARY KEY (d, a))");
  // The rows collect values that are hard to write as text: the largest and smallest 64-bit
  // integers, negative zero, empty and binary blobs, a tab and quotes, bytes that are not valid
  // UTF-8, and 1e400, which overflows to infinity. SQLite also allows NULL in a key such as this
  // one, as the second row has in a.
  exec("INSERT INTO shapes VALUES (9223372036854775807, 1e308, x'00ff10', 'tab\t\"q\", [é]:x', 12.50, NULL), "
       "(NULL, NULL, NULL, 'n', NULL, x''), (-9223372036854775808, -0.0, x'', '', 'abc', 3.25), "
       "(1, 0.1, x'41', CAST(x'ff00c3' AS TEXT), 1e400, -1e400)");
  const char* const queries[] = {"SELECT * FROM shapes",
                                 "SELECT d, a, f FROM shapes ORDER BY d",
                                 "SELECT * FROM shapes WHERE a > 10",
                                 "SELECT * FROM t",
                                 "SELECT 1 AS one, NULL AS two; SELECT 2",
                                 "SELECT * FROM shapes WHERE a = ?1 OR ?1 IS NULL"};
  for (const char* sql : queries) {
    for (const bool tracked : {false, true}) {
      SCOPED_TRACE(std::string(sql) + (tracked ? " tracked" : ""));
      ExecuteOptions options;
      options.auto_limit = AutoLimitPolicy{AutoLimitKind::Disabled, 0};
      if (tracked) options.query_id = "whole";
      options.params = {QueryParamInput{"p", Json(nullptr)}};
      // Only the text with a placeholder keeps the parameter. Its null value makes "?1 IS NULL"
      // true, so that query returns every row.
      if (std::string_view(sql).find('?') == std::string_view::npos) options.params.clear();
      QueryResult values = services().queries->execute_tracked_query(id, sql, options);
      // The second run differs from the first in this option alone. Both may use the id "whole"
      // because the first call has returned before the second begins.
      options.whole_rows_as_text = true;
      QueryResult text = services().queries->execute_tracked_query(id, sql, options);
      // Makes sure that the two results really took different forms; otherwise the comparison
      // below could match one form against itself.
      ASSERT_TRUE(text.rows_text.has_value());
      ASSERT_FALSE(values.rows_text.has_value());
      // The measured time differs from run to run and is part of the text, so it is copied across
      // to leave only real differences.
      text.execution_time = values.execution_time;
      EXPECT_EQ(query_result_text(std::move(text)), query_result_text(values));
    }
  }
}

TEST_F(SqliteQueriesTest, ATextOfTwoInsertsRunsTheFirstAndCountsIt) {
  const std::int64_t before = as_int(exec("SELECT count(*) AS n FROM t")["rows"][0][0]);
  Json r = exec("INSERT INTO t (id) VALUES (100001); INSERT INTO t (id) VALUES (100002)");
  // Only the first insert runs, and only it is counted: the table grows from 1000 rows to 1001,
  // and the second statement is not carried out.
  EXPECT_EQ(r["totalRows"], 1);
  Json after = exec("SELECT count(*) AS n FROM t");
  EXPECT_EQ(as_int(after["rows"][0][0]), before + 1);
}

TEST_F(SqliteQueriesTest, BareTransactionControlIsRefusedOnSharedPaths) {
  // The last text is refused as a whole: its DELETE must not run either, which the final count of
  // 1000 confirms.
  for (const char* sql : {"BEGIN", "COMMIT", "ROLLBACK", "BEGIN; DELETE FROM t"}) {
    Json e = ipc.err("db_queries_execute", {{"connectionId", id}, {"query", sql}});
    EXPECT_EQ(e["code"], "VALID_001") << sql;
  }
  // Nothing was left open on the connection.
  ipc.ok("sessions_create", {{"sessionId", "s"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "s"}, {"connectionId", id}});
  EXPECT_TRUE(ipc.ok("sessions_begin_transaction", {{"sessionId", "s"}}).is_null());
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "s"}});
  EXPECT_EQ(count(), 1000);
}

TEST_F(SqliteQueriesTest, StreamSendsOrderedBatches) {
  const Json channel = 7;
  // The query brings its own LIMIT, so the automatic limit stays out of it and meta reports null,
  // although more than 500 rows are sent.
  EXPECT_TRUE(ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                                   {"query", "SELECT id, name FROM t ORDER BY id LIMIT 1000"},
                                                   {"options", {{"queryId", "s1"},
                                                                {"tableContext", {{"database", "main"}, {"table", "t"}}}}},
                                                   {"onEvent", channel}})
                  .is_null());
  // The messages are read without waiting, as the command returns only after the last event has
  // been sent.
  auto messages = ipc.host->channel_messages(channel);
  // One meta, four batches of rows and one done.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0]["type"], "meta");
  const Json& meta = messages[0]["data"];
  // A stream has no pages, so both values are 0, whereas a plain result starts at page 1.
  EXPECT_EQ(meta["page"], 0);
  EXPECT_EQ(meta["pageSize"], 0);
  EXPECT_TRUE(meta["estimatedCount"].is_null());
  EXPECT_TRUE(meta["autoLimitApplied"].is_null());
  EXPECT_EQ(meta["columns"][0]["name"], "id");
  std::vector<std::size_t> sizes;
  // The counter runs on across the batches and is never reset, so a row that is lost, doubled or
  // out of order at a batch's edge fails the comparison.
  std::int64_t expected = 1;
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    ASSERT_EQ(messages[i]["type"], "rows");
    const Json& rows = messages[i]["data"]["rows"];
    sizes.push_back(rows.size());
    EXPECT_EQ(messages[i]["data"]["rowKeys"].size(), rows.size());
    for (const auto& row : rows) EXPECT_EQ(as_int(row[0]), expected++);
  }
  // The first batches are small so that rows show early, then they grow to 500. The last takes
  // what is left: 1000 - 25 - 100 - 500 = 375.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 100, 500, 375}));
  EXPECT_EQ(messages.back()["type"], "done");
  EXPECT_EQ(messages.back()["data"]["totalStreamed"], 1000);
  EXPECT_TRUE(ipc.ok("db_queries_list_active").empty());

  // The registry's key columns reach meta; keys then come from the primary key.
  EXPECT_TRUE(meta["columns"][0]["primaryKey"].get<bool>());
  EXPECT_EQ(messages[1]["data"]["rowKeys"][0], "1");

  // Without its own LIMIT: streamed up to the automatic limit, which meta reports as the whole
  // read would; the rows come in batches.
  const Json plain = 8;
  ipc.ok("db_queries_execute_stream",
         {{"connectionId", id}, {"query", "SELECT id FROM t"}, {"options", {{"queryId", "s2"}}}, {"onEvent", plain}});
  messages = ipc.host->channel_messages(plain);
  // One meta, three batches and one done: 25 + 100 + 375 makes the 500 rows that the limit allows.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0]["data"]["autoLimitApplied"], 500);
  EXPECT_EQ(messages[1]["data"]["rows"].size(), 25u);
  EXPECT_EQ(messages[2]["data"]["rows"].size(), 100u);
  EXPECT_EQ(messages[3]["data"]["rows"].size(), 375u);
  EXPECT_EQ(messages[3]["data"]["rowKeys"].back(), "500");  // the primary key of the 500th row
  EXPECT_EQ(messages[4]["data"]["totalStreamed"], 500);

  // A stream that yields nothing still sends meta and done.
  const Json empty = 9;
  ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                       {"query", "SELECT id FROM t WHERE id < 0 LIMIT 5"},
                                       {"options", {{"queryId", "s3"}}},
                                       {"onEvent", empty}});
  messages = ipc.host->channel_messages(empty);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["type"], "meta");
  EXPECT_EQ(messages[1]["type"], "done");
  EXPECT_EQ(messages[1]["data"]["totalStreamed"], 0);
}

TEST_F(SqliteQueriesTest, AStreamWithoutItsOwnLimitFollowsTheAutomaticLimitSettings) {
  // The settings in force, the query, and what the stream should make of them. The settings are
  // strings because the command takes their values as text.
  struct Case {
    const char* enabled;
    const char* limit;
    const char* query;
    std::vector<std::size_t> sizes;
    // Null unless the rows reached the limit. With a limit of 500, a query that finds 200 rows
    // reports null, and one that finds exactly 500 reports 500 although nothing was cut off.
    Json auto_limit_applied;
  } cases[] = {
      {"false", "500", "SELECT id FROM t", {25, 100, 500, 375}, nullptr},
      {"true", "500", "SELECT id FROM t WHERE id <= 200", {25, 100, 75}, nullptr},
      {"true", "500", "SELECT id FROM t WHERE id <= 500", {25, 100, 375}, 500},
      {"true", "800", "SELECT id FROM t", {25, 100, 500, 175}, 800},
      {"true", "50", "SELECT id FROM t", {50}, 50},
  };
  // Each case gets a channel of its own, from 101 on, so the messages of one case cannot mix with
  // those of another. The query id is built from the same number.
  int channel = 100;
  for (const Case& c : cases) {
    ipc.ok("settings_set", {{"key", "auto_limit.enabled"}, {"value", c.enabled}});
    ipc.ok("settings_set", {{"key", "auto_limit.limit"}, {"value", c.limit}});
    ++channel;
    ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                         {"query", c.query},
                                         {"options", {{"queryId", "q" + std::to_string(channel)}}},
                                         {"onEvent", channel}});
    const std::string label = std::string(c.enabled) + "/" + c.limit + " " + c.query;
    auto messages = ipc.host->channel_messages(channel);
    // Stops the test before front() and back() are used on a list that may be empty.
    ASSERT_GE(messages.size(), 2u) << label;
    EXPECT_EQ(messages.front()["data"]["autoLimitApplied"], c.auto_limit_applied) << label;
    std::vector<std::size_t> sizes;
    // Checks the order of the ids and counts the rows at once: after 800 rows it stands at 801, so
    // next - 1 must equal totalStreamed.
    std::int64_t next = 1;
    for (const auto& m : messages) {
      if (m["type"] != "rows") continue;
      sizes.push_back(m["data"]["rows"].size());
      for (const auto& row : m["data"]["rows"]) EXPECT_EQ(as_int(row[0]), next++) << label;
    }
    EXPECT_EQ(sizes, c.sizes) << label;
    EXPECT_EQ(messages.back()["type"], "done") << label;
    EXPECT_EQ(messages.back()["data"]["totalStreamed"], next - 1) << label;
  }
}

TEST_F(SqliteQueriesTest, StreamFailures) {
  // Without a query id the command itself fails and the channel stays silent. The two failures
  // further down are the other kind: the command succeeds and the error arrives as the single
  // event, with no meta before it.
  Json e = ipc.err("db_queries_execute_stream",
                   {{"connectionId", id}, {"query", "SELECT 1 LIMIT 1"}, {"options", Json::object()}, {"onEvent", 1}});
  EXPECT_EQ(e["code"], "VALID_001");
  EXPECT_EQ(e["message"], "streaming execute requires options.queryId");
  EXPECT_TRUE(ipc.host->channel_messages(1).empty());

  ipc.ok("db_queries_execute_stream",
         {{"connectionId", id}, {"query", "DELETE FROM t"}, {"options", {{"queryId", "w"}}}, {"onEvent", 2}});
  auto messages = ipc.host->channel_messages(2);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].dump(),
            R"({"type":"error","data":{"code":"RES_003","message":"[RES_003] Open-table streaming is only allowed for read-only statements"}})");

  ipc.ok("db_queries_execute_stream",
         {{"connectionId", "nope"}, {"query", "SELECT 1"}, {"options", {{"queryId", "n"}}}, {"onEvent", 3}});
  messages = ipc.host->channel_messages(3);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["data"]["code"], "CONN_002");
  // The refused DELETE has not touched the table.
  EXPECT_EQ(count(), 1000);
}

TEST_F(SqliteQueriesTest, CancelRunningQueryAndStream) {
  EXPECT_EQ(ipc.ok("db_queries_cancel", {{"queryId", "none"}})["outcome"], "not_tracked");

  auto running = std::async(std::launch::async, [&] {
    return ipc.call("db_queries_execute", {{"connectionId", id}, {"query", kSlowQuery},
                                           {"options", {{"queryId", "slow"}, {"autoLimit", {{"mode", "disabled"}}}}}});
  });
  ASSERT_TRUE(wait_tracked("slow"));
  std::this_thread::sleep_for(300ms);
  Json cancel = ipc.ok("db_queries_cancel", {{"queryId", "slow"}});
  // Confirmed means that the statement was seen to end because of the cancel, not merely that the
  // request was sent.
  EXPECT_EQ(cancel["outcome"], "confirmed");
  IpcAnswer answer = running.get();
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "QUERY_002");
  EXPECT_EQ(answer.value["message"], "Query was cancelled");
  EXPECT_EQ(count(), 1000);  // the connection works afterwards

  // A stream cancelled while it reads ends with an error event and no done.
  auto stream = std::async(std::launch::async, [&] {
    // The count yields its one row only at the very end, so the cancel arrives while the stream is
    // still waiting for its first row.
    return ipc.call("db_queries_execute_stream", {{"connectionId", id},
                                                  {"query", std::string(kSlowQuery) + " LIMIT 1"},
                                                  {"options", {{"queryId", "st"}}},
                                                  {"onEvent", 11}});
  });
  ASSERT_TRUE(wait_tracked("st"));
  std::this_thread::sleep_for(300ms);
  ipc.ok("db_queries_cancel", {{"queryId", "st"}});
  // The command succeeds even for a cancelled stream, since the failure is told on the channel.
  // The number of messages is left open, and only the last one is fixed.
  EXPECT_TRUE(stream.get().ok);
  auto messages = ipc.host->channel_messages(11);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "error");
  EXPECT_EQ(messages.back()["data"]["code"], "QUERY_002");
  EXPECT_EQ(messages.back()["data"]["message"], "[QUERY_002] Query was cancelled");
}

TEST_F(SqliteQueriesTest, StreamInsideASessionTransaction) {
  ipc.ok("sessions_create", {{"sessionId", "a"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "a"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ipc.ok("sessions_execute_query_transactional", {{"sessionId", "a"}, {"query", "DELETE FROM t WHERE id <= 10"}});
  // Runs one counting stream to its end and returns its messages, so that the two readers differ
  // only in their options and channel.
  auto stream = [&](const Json& options, int channel) {
    ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                         {"query", "SELECT count(*) FROM t LIMIT 1"},
                                         {"options", options},
                                         {"onEvent", channel}});
    return ipc.host->channel_messages(channel);
  };
  // The owner's stream reads inside its own transaction.
  auto messages = stream({{"queryId", "own"}, {"sessionId", "a"}}, 21);
  // One meta, one batch with the single count, and one done.
  ASSERT_EQ(messages.size(), 3u);
  // The session's own delete of ids 1 to 10 is visible to it: 1000 - 10 = 990.
  EXPECT_EQ(as_int(messages[1]["data"]["rows"][0][0]), 990);
  // Anyone else reads the committed rows on a read connection of its own.
  messages = stream({{"queryId", "other"}}, 22);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(as_int(messages[1]["data"]["rows"][0][0]), 1000);
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "a"}});
  EXPECT_EQ(count(), 1000);
}

TEST_F(SqliteQueriesTest, ExplainWithPlanTree) {
  Json plan = ipc.ok("db_queries_explain", {{"connectionId", id}, {"query", "SELECT * FROM t WHERE id = 3"},
                                            {"database", "ignored"}, {"tabId", "x"}});
  EXPECT_EQ(plan["query"], "SELECT * FROM t WHERE id = 3");
  EXPECT_TRUE(plan.contains("raw"));
  ASSERT_TRUE(plan.contains("tree"));
  EXPECT_TRUE(plan["tree"].contains("label"));
  // Measuring a plan runs the statement, so a DELETE has to be refused before it starts; the count
  // that follows shows that no row was lost.
  Json e = ipc.err("db_queries_explain_analyze", {{"connectionId", id}, {"query", "DELETE FROM t"}});
  EXPECT_EQ(e["code"], "RES_003");
  EXPECT_EQ(e["message"],
            "Run + measure (EXPLAIN ANALYZE) executes the query, so it is only allowed for read-only statements");
  EXPECT_EQ(count(), 1000);
}

TEST_F(SqliteQueriesTest, BatchRunsInOneTransaction) {
  // Both deletes are kept, which leaves 998 rows. That number is the baseline for the failing
  // batches below, none of which may change it.
  Json ok = ipc.ok("db_queries_execute_in_transaction",
                   {{"connectionId", id}, {"queries", {"DELETE FROM t WHERE id = 1", "DELETE FROM t WHERE id = 2"}}});
  EXPECT_EQ(ok["success"], true);
  EXPECT_EQ(ok["results"].size(), 2u);
  EXPECT_TRUE(ok["error"].is_null());
  EXPECT_EQ(count(), 998);

  Json failed = ipc.ok("db_queries_execute_in_transaction",
                       {{"connectionId", id},
                        {"queries", {"DELETE FROM t WHERE id = 3", "DELETE FROM missing", "DELETE FROM t"}}});
  // The command answers normally even though the batch failed; the failure is inside the answer.
  // The results list only the statements that succeeded before it, here one.
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["results"].size(), 1u);
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("["));
  EXPECT_EQ(count(), 998);  // the first delete was rolled back, the third never ran

  // A COMMIT inside the list would end the batch's own transaction halfway and make the first
  // delete permanent. The batch fails and row 4 is still there.
  Json tcl = ipc.ok("db_queries_execute_in_transaction",
                    {{"connectionId", id}, {"queries", {"DELETE FROM t WHERE id = 4", "COMMIT"}}});
  EXPECT_EQ(tcl["success"], false);
  EXPECT_EQ(count(), 998);

  EXPECT_EQ(ipc.ok("db_queries_execute_in_transaction", {{"connectionId", id}, {"queries", Json::array()}}).dump(),
            R"({"success":true,"results":[],"error":null})");
  // Even an unknown connection is told through the error text of the answer and not as a failed
  // command, so callers have one place to look.
  Json missing = ipc.ok("db_queries_execute_in_transaction", {{"connectionId", "nope"}, {"queries", {"SELECT 1"}}});
  EXPECT_EQ(missing["error"], "[CONN_002] Connection not found");
}

TEST_F(SqliteQueriesTest, SessionCommandsAndTransactions) {
  Json created = ipc.ok("sessions_create", {{"sessionId", "a"}});
  EXPECT_TRUE(created["connection_id"].is_null());
  EXPECT_EQ(created["transaction_state"], "idle");
  EXPECT_EQ(created["created_at"], created["last_activity"]);
  EXPECT_EQ(ipc.err("sessions_create", {{"sessionId", "a"}})["code"], "SESSION_001");
  // Asking about an unknown or unconnected session is not an error: the answer is null or false.
  // Acting on one is, and the code tells what is lacking: SESSION_003 for no connection, TX_005
  // for no open transaction.
  EXPECT_TRUE(ipc.ok("sessions_get", {{"sessionId", "zz"}}).is_null());
  EXPECT_TRUE(ipc.ok("sessions_get_connection", {{"sessionId", "a"}}).is_null());
  EXPECT_EQ(ipc.ok("sessions_is_in_transaction", {{"sessionId", "zz"}}), false);
  EXPECT_EQ(ipc.err("sessions_execute_query", {{"sessionId", "a"}, {"query", "SELECT 1"}})["code"], "SESSION_003");
  EXPECT_EQ(ipc.err("sessions_begin_transaction", {{"sessionId", "a"}})["code"], "SESSION_003");
  EXPECT_EQ(ipc.err("sessions_commit_transaction", {{"sessionId", "a"}})["code"], "TX_005");
  EXPECT_EQ(ipc.err("sessions_set_connection", {{"sessionId", "a"}, {"connectionId", "nope"}})["code"], "CONN_002");

  ipc.ok("sessions_set_connection", {{"sessionId", "a"}, {"connectionId", id}});
  EXPECT_EQ(ipc.ok("sessions_get_connection", {{"sessionId", "a"}}), id);
  ipc.ok("sessions_create", {{"sessionId", "b"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "b"}, {"connectionId", id}});

  // Idle session: the statement runs in the connection's ordinary mode.
  ipc.ok("sessions_execute_query", {{"sessionId", "a"}, {"query", "DELETE FROM t WHERE id = 1"}, {"params", nullptr}});
  EXPECT_EQ(ipc.ok("sessions_get", {{"sessionId", "a"}})["transaction_state"], "idle");

  // Rollback undoes the session's work; opening the transaction moves the connection's generation.
  const auto generation = services().database->registry()->transaction_generation(id);
  ipc.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  EXPECT_EQ(services().database->registry()->transaction_generation(id), generation + 1);
  EXPECT_EQ(ipc.ok("sessions_is_in_transaction", {{"sessionId", "a"}}), true);
  // Only one transaction can be open per connection, so both are refused with the same code: a
  // second one from a itself and one from b, which shares the connection.
  EXPECT_EQ(ipc.err("sessions_begin_transaction", {{"sessionId", "a"}})["code"], "TX_001");
  EXPECT_EQ(ipc.err("sessions_begin_transaction", {{"sessionId", "b"}})["code"], "TX_001");
  Json r = ipc.ok("sessions_execute_query_transactional",
                  {{"sessionId", "a"}, {"query", "DELETE FROM t WHERE id <= ?"}, {"params", {{{"name", "p"}, {"value", 10}}}}});
  // The condition covers ids 1 to 10, but id 1 was deleted before the transaction began, so nine
  // rows are affected.
  EXPECT_EQ(r["totalRows"], 9);
  // Statements from anyone else are kept out of a's transaction.
  EXPECT_EQ(ipc.err("sessions_execute_query", {{"sessionId", "b"}, {"query", "SELECT 1"}})["code"], "TX_001");
  EXPECT_EQ(ipc.err("db_queries_execute", {{"connectionId", id}, {"query", "DELETE FROM t"}})["code"], "TX_001");
  Json batch = ipc.ok("db_queries_execute_in_transaction", {{"connectionId", id}, {"queries", {"DELETE FROM t"}}});
  EXPECT_EQ(batch["success"], false);
  // A session cannot move to another connection while its transaction is open, since the
  // transaction belongs to the connection it was begun on.
  EXPECT_EQ(ipc.err("sessions_set_connection", {{"sessionId", "a"}, {"connectionId", create_and_connect("other")}})["code"],
            "TX_001");
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "a"}});
  // The session remembers how its last transaction ended instead of going back to idle, and it can
  // still begin a new one.
  EXPECT_EQ(ipc.ok("sessions_get", {{"sessionId", "a"}})["transaction_state"], "rolledback");
  EXPECT_EQ(count(), 999);

  // Commit keeps it.
  ipc.ok("sessions_begin_transaction", {{"sessionId", "b"}});
  ipc.ok("sessions_execute_query_transactional", {{"sessionId", "b"}, {"query", "DELETE FROM t WHERE id = 2"}});
  ipc.ok("sessions_commit_transaction", {{"sessionId", "b"}});
  EXPECT_EQ(ipc.ok("sessions_get", {{"sessionId", "b"}})["transaction_state"], "committed");
  // The state committed does not count as an open transaction, so committing again fails just as
  // it does for a session that never began one.
  EXPECT_EQ(ipc.err("sessions_commit_transaction", {{"sessionId", "b"}})["code"], "TX_005");
  EXPECT_EQ(count(), 998);

  // Close rolls back an open transaction; a second close fails.
  ipc.ok("sessions_begin_transaction", {{"sessionId", "b"}});
  ipc.ok("sessions_execute_query_transactional", {{"sessionId", "b"}, {"query", "DELETE FROM t"}});
  ipc.ok("sessions_close", {{"sessionId", "b"}});
  EXPECT_EQ(ipc.err("sessions_close", {{"sessionId", "b"}})["code"], "SESSION_002");
  // The uncommitted delete of the whole table went with the closed session; what remains are the
  // 1000 rows less ids 1 and 2.
  EXPECT_EQ(count(), 998);
  EXPECT_EQ(ipc.ok("sessions_list").size(), 1u);
}

TEST_F(SqliteQueriesTest, AgentReadRefusesBegin) {
  ipc.ok("sessions_create", {{"sessionId", "a"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "a"}, {"connectionId", id}});
  // An agent read in progress on the connection blocks the start of a transaction there. It has to
  // be matched by end_read, after which the same command succeeds at once.
  services().agent_reads->begin_read(id);
  Json e = ipc.err("sessions_begin_transaction", {{"sessionId", "a"}});
  EXPECT_EQ(e["code"], "TX_006");
  services().agent_reads->end_read(id);
  EXPECT_TRUE(ipc.ok("sessions_begin_transaction", {{"sessionId", "a"}}).is_null());
}

TEST_F(SqliteQueriesTest, ImportRunnerIsAtomic) {
  SessionService& sessions = *services().sessions;
  // The flag and the counters belong to the test and are handed over by reference or pointer, so
  // they must live until the run has returned.
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> imported{0}, failed{0}, executed{0};
  std::vector<ImportProgressEvent> events;
  // The last value is the announced total. It goes into the events as totalRows and is not checked
  // against the work done: here it says 10 and two rows are imported.
  ImportProgress progress{&imported, &failed, &executed, [&](const ImportProgressEvent& e) { events.push_back(e); }, 10};
  // The first list holds setup statements and the second the import proper. No slot is passed, so
  // this run can be cancelled only through the flag.
  sessions.run_pinned(id, {}, {"INSERT INTO t VALUES (2001, 'a')", "INSERT INTO t VALUES (2002, 'b')"}, cancel,
                      nullptr, progress);
  EXPECT_EQ(imported.load(), 2u);
  EXPECT_EQ(executed.load(), 2u);
  // One event per statement in this run, and the second carries the running totals, not just its
  // own share.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(to_json(events[1]).dump(), R"({"rowsImported":2,"rowsFailed":0,"totalRows":10,"statementsExecuted":2})");
  EXPECT_EQ(count(), 1002);

  // The counters are set back by hand so that the values checked after the next run belong to that
  // run alone.
  imported = 0;
  executed = 0;
  try {
    sessions.run_pinned(id, {}, {"INSERT INTO t VALUES (3001, 'a')", "INSERT INTO nowhere VALUES (1)", "DELETE FROM t"},
                        cancel, nullptr, progress);
    ADD_FAILURE() << "the failing statement was not reported";
  } catch (const AppError& e) {
    // A broken statement must not be reported under the code that stands for a cancelled import.
    EXPECT_NE(e.code(), "QUERY_002");
  }
  EXPECT_EQ(executed.load(), 1u);  // the failing statement is number 2
  EXPECT_EQ(count(), 1002);        // the first insert was rolled back
  // Whatever session the run used for itself is gone again, after a failure as well.
  EXPECT_TRUE(sessions.list().empty());

  try {
    sessions.run_pinned(id, {"SELECT * FROM nowhere"}, {"DELETE FROM t"}, cancel, nullptr, progress);
    ADD_FAILURE();
  } catch (const AppError& e) {
    // The failing statement is in the setup list, and the error carries this mark so that a caller
    // can tell a bad setup from a bad import row.
    EXPECT_EQ(e.context_value("import_phase"), std::optional<std::string>("setup"));
  }
  // The flag is raised before the run starts, so the DELETE must not take effect: the count stays
  // at 1002, the original rows and the two from the first run.
  cancel = true;
  try {
    sessions.run_pinned(id, {}, {"DELETE FROM t"}, cancel, nullptr, progress);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_002");
  }
  EXPECT_EQ(count(), 1002);
  EXPECT_TRUE(sessions.list().empty());
}

// The import's statement runs on the import's own thread: a cancel through its slot still stops
// a long statement at once and is confirmed.
TEST_F(SqliteQueriesTest, ImportRunnerCancelStopsALongStatement) {
  SessionService& sessions = *services().sessions;
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> imported{0}, failed{0}, executed{0};
  // No callback is given here; the counters alone tell the test how far the run has come.
  ImportProgress progress{&imported, &failed, &executed, nullptr, 2};
  auto slot = std::make_shared<CurrentQuerySlot>();
  auto run = std::async(std::launch::async, [&] {
    // Turns the outcome into a string: the error's code, or "committed" if the import went through
    // against expectation.
    try {
      // The second insert counts to two thousand million but keeps only multiples of one thousand
      // million, so it works for a long time and writes hardly anything.
      sessions.run_pinned(id, {},
                          {"INSERT INTO t VALUES (4001, 'a')",
                           "INSERT INTO t SELECT 5000 + x, 'r' FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                           "SELECT x + 1 FROM c WHERE x < 2000000000) SELECT x FROM c WHERE x % 1000000000 = 0)"},
                          cancel, slot, progress);
    } catch (const AppError& e) {
      return e.code();
    }
    return std::string("committed");
  });
  const auto waited = std::chrono::steady_clock::now();
  while (executed.load() < 1 && std::chrono::steady_clock::now() - waited < 10s) std::this_thread::sleep_for(5ms);
  // One executed statement shows that the first insert is done. The pause lets the second one
  // reach SQLite, since a cancel during the first would test something else.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(run.wait_for(0s), std::future_status::timeout) << "the long statement ended by itself";
  // The flag is raised before the statement is stopped, so it is already set when the runner gets
  // control back from the interrupted insert.
  cancel = true;
  std::optional<CancelResult> answer = cancel_current_query(*slot, *services().query_tracker);
  // The long wait only keeps a failed cancel from hanging the test; it does not measure how
  // quickly the statement stops.
  ASSERT_EQ(run.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(run.get(), "QUERY_002");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->outcome, CancelOutcome::Confirmed);
  EXPECT_EQ(executed.load(), 1u);
  // The first insert had been executed and counted, yet it is not in the table: the cancelled
  // import was rolled back as a whole.
  EXPECT_EQ(count(), 1000);
  EXPECT_TRUE(services().query_tracker->active_ids().empty());
  EXPECT_TRUE(sessions.list().empty());
}

TEST_F(SqliteQueriesTest, SweepsEndIdleSessionsAndStaleQueries) {
  SessionService& sessions = *services().sessions;
  ipc.ok("sessions_create", {{"sessionId", "idle"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "idle"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "idle"}});
  ipc.ok("sessions_execute_query_transactional", {{"sessionId", "idle"}, {"query", "DELETE FROM t"}});
  ipc.ok("sessions_create", {{"sessionId", "fresh"}});
  ipc.ok("sessions_create", {{"sessionId", "edge"}});
  // The two sessions lie one second either side of the limit of 1800 seconds, so only the older
  // one may go. A third, just created, is far from it.
  sessions.set_last_activity("idle", utc_now() - 1801s);
  sessions.set_last_activity("edge", utc_now() - 1799s);
  EXPECT_EQ(sessions.cleanup_inactive(1800s), 1u);
  EXPECT_TRUE(ipc.ok("sessions_get", {{"sessionId", "idle"}}).is_null());
  EXPECT_FALSE(ipc.ok("sessions_get", {{"sessionId", "edge"}}).is_null());
  EXPECT_EQ(count(), 1000);  // the open transaction was rolled back, the connection stays

  // A session used while the sweep waits for its lock is kept.
  ipc.ok("sessions_create", {{"sessionId", "busy"}});
  sessions.set_last_activity("busy", utc_now() - 1801s);
  {
    // Taking the session's own lock makes the sweep wait at it after the session has been picked
    // as inactive. The pause gives the sweep time to get there.
    auto lock = services().pool->session_locks().get_key_lock("busy");
    std::unique_lock held(*lock);
    auto sweep = std::async(std::launch::async, [&] { return sessions.cleanup_inactive(1800s); });
    std::this_thread::sleep_for(200ms);
    // Called while this thread holds the session's lock, so it must not take that lock itself. The
    // sweep has to look at the time again once it gets the lock, and then finds the session in
    // use.
    sessions.touch_session("busy");
    // The lock has to be released before the sweep's result is asked for, or the two would wait
    // for each other for ever.
    held.unlock();
    EXPECT_EQ(sweep.get(), 0u);
  }
  EXPECT_FALSE(ipc.ok("sessions_get", {{"sessionId", "busy"}}).is_null());

  // The timer-driven sweeps, with short periods.
  WorkerPool workers;
  TimerService timers(workers);
  SweepSettings settings;
  // The sweeps look every 20 ms and act on whatever is older than one second, which keeps the test
  // short. The slow query needs a second to become stale.
  settings.session_interval = 20ms;
  settings.session_threshold = 1s;
  settings.query_interval = 20ms;
  settings.query_max_age = 1s;
  start_background_sweeps(timers, services().sessions, services().query_tracker, settings);
  sessions.set_last_activity("fresh", utc_now() - 5s);
  auto running = std::async(std::launch::async, [&] {
    return ipc.call("db_queries_execute", {{"connectionId", id}, {"query", kSlowQuery},
                                           {"options", {{"queryId", "stale"}, {"autoLimit", {{"mode", "disabled"}}}}}});
  });
  // Nobody cancels this query; the answer comes only because the sweep does, and its code is the
  // same as for a cancel by command.
  IpcAnswer answer = running.get();
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "QUERY_002");
  // Waits at most 200 rounds of 10 ms, about two seconds, for the session sweep, which runs on its
  // own timer and may finish after the query sweep.
  for (int i = 0; i < 200 && !ipc.ok("sessions_get", {{"sessionId", "fresh"}}).is_null(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ipc.ok("sessions_get", {{"sessionId", "fresh"}}).is_null());
}

}  // namespace
}  // namespace qv::test
