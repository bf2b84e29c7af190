// Cancellation through the dispatcher against the PostgreSQL test server: statements queued
// behind others, two calls under one query id, and what the execution log shows.
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/cancel_cases.hpp"
#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks on a live server that a cancelled statement answers with an error code and stores
// nothing, and that session transactions leave the connection usable. The fixture gives each test
// its own connection and one-row table. start() runs a statement on another thread, so the test
// can cancel it by query id while it sleeps in pg_sleep. The cancel tests wait for an id to be
// tracked, pause, cancel, read the future, then look for rows or log entries; the last three tests
// drive sessions instead.
class PgCancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string database;
    Json form;
    QV_REQUIRE_PG_FORM(form, database);
    id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    // Process id plus counter keeps names apart between runs and between tests, as in qv_c_4242_1.
    // A process id can come round again, hence the DROP before the CREATE.
    table = "qv_c_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    exec("DROP TABLE IF EXISTS " + table);
    exec("CREATE TABLE " + table + " (id int PRIMARY KEY, name text)");
    exec("INSERT INTO " + table + " VALUES (1, 'a')");
  }
  void TearDown() override {
    // The id is still empty if SetUp stopped before creating the connection, and then there is no
    // table to drop.
    if (!id.empty()) ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "DROP TABLE IF EXISTS " + table}});
  }
  Json exec(const std::string& sql) { return exec_sql(ipc, id, sql); }
  // The call blocks until the statement answers, so it gets its own thread. The strings are
  // captured by value because the thread outlives this function's arguments; the future's
  // destructor waits for the thread, so the fixture is still there while it runs.
  std::future<IpcAnswer> start(const std::string& sql, const std::string& query_id) {
    return std::async(std::launch::async, [this, sql, query_id] {
      return ipc.call("db_queries_execute", {{"connectionId", id}, {"query", sql}, {"options", {{"queryId", query_id}}}});
    });
  }
  bool wait_tracked(const std::string& query_id) { return ipc.wait_tracked(query_id); }
  std::int64_t rows_with_id(int row) {
    return as_int(exec("SELECT count(*) FROM " + table + " WHERE id = " + std::to_string(row))["rows"][0][0]);
  }

  // Static because gtest builds a new fixture object for each test; a plain member would start at
  // 0 every time.
  static inline int counter = 0;
  IpcHarness ipc;
  std::string id;
  std::string table;
};

// A write that holds the provider for a while: whatever comes next on the connection queues.
std::string slow_write(const std::string& table, int seconds) {
  // pg_sleep returns void, so IS NOT NULL turns it into a condition that holds once the sleep
  // ends. With the fixture's single row it sleeps once, for the given seconds.
  return "UPDATE " + table + " SET name = 'w' WHERE id = 1 AND pg_sleep(" + std::to_string(seconds) + ") IS NOT NULL";
}

TEST_F(PgCancelTest, FirstConnectedEventCarriesTheLease) {
  // Points into the local events vector, which must stay unchanged while the pointer is used.
  const Json* first = nullptr;
  std::vector<RecordedEvent> events = ipc.host->events();
  for (const auto& e : events) {
    if (e.name == "conn://status" && e.payload["connectionId"] == id && e.payload["state"] == "connected") {
      first = &e.payload;
      break;
    }
  }
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->contains("leaseExpiry")) << first->dump();
}

TEST_F(PgCancelTest, QueuedStatementAnswersAtOnceAndNeverRuns) {
  auto first = start(slow_write(table, 10), "first");
  ASSERT_TRUE(wait_tracked("first"));
  // Gives the tracked write time to take the provider, so that the insert really queues behind it.
  std::this_thread::sleep_for(200ms);
  auto queued = start("INSERT INTO " + table + " VALUES (2, 'queued')", "queued");
  ASSERT_TRUE(wait_tracked("queued"));
  std::this_thread::sleep_for(200ms);

  Json cancel = ipc.ok("db_queries_cancel", {{"queryId", "queued"}});
  IpcAnswer answer = queued.get();
  // A zero wait only asks for the state: the 10 second write is still running, so the queued call
  // answered without waiting its turn.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the queued statement waited";
  EXPECT_EQ(cancel["outcome"], "confirmed");
  EXPECT_EQ(cancel["partialExecutionPossible"], false);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "QUERY_002");
  for (const auto& q : ipc.ok("db_queries_list_active")) EXPECT_NE(q, "queued");

  // The write has to finish before the count: a cancelled insert still in the queue would get its
  // chance only then.
  EXPECT_TRUE(first.get().ok);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rows_with_id(2), 0) << "the cancelled insert ran";
}

TEST_F(PgCancelTest, NothingUnderACancelledIdStartsAfterTheCancel) {
  auto first = start("SELECT pg_sleep(10)", "dup");
  ASSERT_TRUE(wait_tracked("dup"));
  std::this_thread::sleep_for(200ms);
  auto second = start("INSERT INTO " + table + " SELECT 3, 'late' FROM pg_sleep(2)", "dup");
  // A plain pause, since the first call already has "dup" tracked and waiting for that id would
  // say nothing about the second.
  std::this_thread::sleep_for(300ms);

  Json cancel = ipc.ok("db_queries_cancel", {{"queryId", "dup"}});
  EXPECT_EQ(first.get().value["code"], "QUERY_002");
  EXPECT_EQ(second.get().value["code"], "QUERY_002");
  // Outlasts the insert's own 2 second sleep: had it started when the cancel freed the connection,
  // row 3 would be committed by now.
  std::this_thread::sleep_for(3s);
  const std::int64_t inserted = rows_with_id(3);
  if (cancel["outcome"] == "confirmed" && cancel["partialExecutionPossible"] == false) {
    EXPECT_EQ(inserted, 0) << "the cancel said nothing ran on, but the insert committed";
  }
  EXPECT_EQ(inserted, 0);
}

// With one pooled connection a statement waiting for it has not started: its cancel says so, and
// it never runs when the connection frees.
TEST_F(PgCancelTest, StatementWaitingForTheOnePooledConnectionNeverRunsAfterItsCancel) {
  std::string database;
  Json form;
  QV_REQUIRE_PG_FORM(form, database);
  expect_write_waiting_for_the_pool_never_runs(ipc, form, "SELECT pg_sleep(3)",
                                               "INSERT INTO " + table + " VALUES (5, 'late')",
                                               "SELECT count(*) FROM " + table + " WHERE id = 5");
}

TEST_F(PgCancelTest, CancelledStatementIsLoggedAsWritten) {
  const std::string sql = "SELECT g FROM generate_series(1, 10) g, pg_sleep(5)";
  auto running = start(sql, "logged");
  ASSERT_TRUE(wait_tracked("logged"));
  std::this_thread::sleep_for(300ms);
  ipc.ok("db_queries_cancel", {{"queryId", "logged"}});
  EXPECT_EQ(running.get().value["code"], "QUERY_002");
  std::vector<Json> entries;
  // Polls for up to 100 x 50 ms = 5 s, since the entry may appear after the answer. A pass
  // collects every match, so a statement logged twice by then fails the size check.
  for (int i = 0; i < 100 && entries.empty(); ++i) {
    for (const auto& e : ipc.execution_log()) {
      if (e["statement"].get<std::string>().find("generate_series(1, 10)") != std::string::npos) entries.push_back(e);
    }
    if (entries.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["statement"], sql);
}

TEST_F(PgCancelTest, OpenSessionTransactionLeavesTheConnectionFree) {
  ipc.ok("sessions_create", {{"sessionId", "a"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "a"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ipc.ok("sessions_execute_query_transactional", {{"sessionId", "a"}, {"query", "INSERT INTO " + table + " VALUES (40, 'a')"}});
  struct Call {
    const char* label;
    std::string sql;
    Json options;
  };
  // Session "a" holds its transaction open throughout; each of these calls must succeed beside it.
  const std::vector<Call> calls = {
      {"read, no session", "SELECT count(*) FROM " + table, nullptr},
      {"read, other session not user-authored", "SELECT count(*) FROM " + table, {{"sessionId", "b"}, {"userAuthored", false}}},
      {"tracked read", "SELECT count(*) FROM " + table, {{"queryId", "outside"}}},
      {"write, no session", "INSERT INTO " + table + " VALUES (41, 'outside')", nullptr},
  };
  for (const Call& c : calls) {
    IpcAnswer answer = ipc.call("db_queries_execute", {{"connectionId", id}, {"query", c.sql}, {"options", c.options}});
    ASSERT_TRUE(answer.ok) << c.label << ": " << answer.value.dump();
  }
  // The session's insert is not visible outside; the outside insert committed on its own.
  EXPECT_EQ(rows_with_id(40), 0);
  EXPECT_EQ(rows_with_id(41), 1);
  // The same session id passed above with userAuthored false; with true the call is refused while
  // the other session's transaction is open.
  EXPECT_EQ(ipc.err("db_queries_execute", {{"connectionId", id}, {"query", "SELECT 1"},
                                           {"options", {{"sessionId", "b"}, {"userAuthored", true}}}})["code"],
            "TX_001");
  ipc.ok("sessions_commit_transaction", {{"sessionId", "a"}});
  EXPECT_EQ(rows_with_id(40), 1);
}

TEST_F(PgCancelTest, ClosingAfterAFailedCommitKeepsTheConnection) {
  ipc.ok("sessions_create", {{"sessionId", "a"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "a"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  // The failed statement aborts the transaction on the server, so the commit below has nothing it
  // can commit.
  ipc.err("sessions_execute_query_transactional", {{"sessionId", "a"}, {"query", "SELECT * FROM qv_no_such_table"}});
  EXPECT_EQ(ipc.err("sessions_commit_transaction", {{"sessionId", "a"}})["code"], "TX_003");
  ipc.ok("sessions_close", {{"sessionId", "a"}});
  for (const auto& e : ipc.host->events()) {
    // Payloads differ between events, so the shape is checked before the key is read.
    if (e.payload.is_object() && e.payload.contains("state")) {
      EXPECT_NE(e.payload["state"], "disconnected") << e.name;
    }
  }
  // Counting the fixture's row through the same connection id shows that it still answers.
  EXPECT_EQ(rows_with_id(1), 1);
}

TEST_F(PgCancelTest, ClosingASessionCancelsItsRunningStatement) {
  ipc.ok("sessions_create", {{"sessionId", "a"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "a"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  auto running = std::async(std::launch::async, [&] {
    return ipc.call("sessions_execute_query_transactional", {{"sessionId", "a"}, {"query", "SELECT pg_sleep(600)"}});
  });
  // This call carries no query id to wait for, so a fixed pause lets the sleep begin.
  std::this_thread::sleep_for(500ms);
  // The sleep outlasts the test: only the close lets it answer.
  ipc.ok("sessions_close", {{"sessionId", "a"}});
  IpcAnswer answer = running.get();
  ASSERT_FALSE(answer.ok);
  // A statement ended by its session's close has its own code, not the QUERY_002 of a cancel by
  // query id.
  EXPECT_EQ(answer.value["code"], "SESSION_002");
  EXPECT_EQ(rows_with_id(1), 1);
}

}  // namespace
}  // namespace qv::test
