// Cancellation and session isolation through the dispatcher on SQLite files: statements queued
// behind a long one, two calls under one query id, reads beside an open session transaction,
// closing sessions, and savepoints outside a session.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs for many seconds unless interrupted.
constexpr const char* kSlowQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c WHERE x < 2000000000";

class SqliteCancelSessionsTest : public ::testing::Test {
 protected:
  // Each test starts with a database file of its own and three committed rows, ids 1 to 3. The row
  // counts expected below build on these.
  void SetUp() override {
    id = ipc.connect_sqlite("main", (files.path() / "main.db").string());
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
    exec("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  }
  Json exec(const std::string& sql, Json options = nullptr) {
    return exec_sql(ipc, id, sql, options);
  }
  // Sends the statement from a thread of its own and returns at once. The text and id are copied
  // because the thread may outlive the caller's strings. The automatic limit is off so the
  // statement is sent as written. A future from std::async waits in its destructor, so an
  // uncancelled slow query would hold up the end of the test.
  std::future<IpcAnswer> start(const std::string& sql, const std::string& query_id) {
    return std::async(std::launch::async, [this, sql, query_id] {
      return ipc.call("db_queries_execute",
                      {{"connectionId", id}, {"query", sql},
                       {"options", {{"queryId", query_id}, {"autoLimit", {{"mode", "disabled"}}}}}});
    });
  }
  bool wait_tracked(const std::string& query_id) { return ipc.wait_tracked(query_id); }
  bool listed(const std::string& query_id) {
    for (const auto& q : ipc.ok("db_queries_list_active")) {
      if (q == query_id) return true;
    }
    return false;
  }
  // The condition is appended directly to the table name, so it has to begin with a space, as in "
  // WHERE id = 10".
  std::int64_t count(const std::string& where = "") {
    return as_int(exec("SELECT count(*) FROM t" + where)["rows"][0][0]);
  }

  // Declared before the harness and so destroyed after it: the database files' directory outlives
  // the connections that use it.
  TempDir files;
  IpcHarness ipc;
  std::string id;
};

TEST_F(SqliteCancelSessionsTest, QueuedStatementAnswersAtOnceAndNeverRuns) {
  auto slow = start(kSlowQuery, "slow");
  ASSERT_TRUE(wait_tracked("slow"));
  // Being tracked only shows that the id is registered. The pause gives the statement time to
  // reach SQLite and occupy the connection, so that the next ones really queue.
  std::this_thread::sleep_for(200ms);
  // A read and a write, each queued behind the slow statement.
  struct Case {
    const char* sql;
    const char* query_id;
  };
  for (const Case& c : {Case{"select 42", "queued-read"}, Case{"INSERT INTO t VALUES (10, 'queued')", "queued-write"}}) {
    auto queued = start(c.sql, c.query_id);
    ASSERT_TRUE(wait_tracked(c.query_id)) << c.sql;
    std::this_thread::sleep_for(200ms);
    Json cancel = ipc.ok("db_queries_cancel", {{"queryId", c.query_id}});
    IpcAnswer answer = queued.get();
    // Checked after the queued call has answered: the slow statement must still be running, which
    // proves that the answer did not simply come when the connection became free.
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << c.sql << " waited for the slow one";
    EXPECT_EQ(cancel["outcome"], "confirmed") << c.sql;
    // The statement never began, so nothing of it can have taken effect, even for the insert.
    EXPECT_EQ(cancel["partialExecutionPossible"], false) << c.sql;
    ASSERT_FALSE(answer.ok) << c.sql;
    EXPECT_EQ(answer.value["code"], "QUERY_002") << c.sql;
    EXPECT_FALSE(listed(c.query_id)) << c.sql;
  }
  ipc.ok("db_queries_cancel", {{"queryId", "slow"}});
  EXPECT_EQ(slow.get().value["code"], "QUERY_002");
  // Counted only after the slow statement has gone, when an insert that was still waiting would
  // have had its turn.
  EXPECT_EQ(count(" WHERE id = 10"), 0) << "the cancelled insert ran";
}

TEST_F(SqliteCancelSessionsTest, NothingUnderACancelledIdStartsAfterTheCancel) {
  auto slow = start(kSlowQuery, "dup");
  ASSERT_TRUE(wait_tracked("dup"));
  std::this_thread::sleep_for(200ms);
  // The second call shares the id of the running one and queues behind it. One cancel has to end
  // both, the statement that is running and the one that has not started.
  auto insert = start("INSERT INTO t VALUES (11, 'late')", "dup");
  // The id is already tracked by the first call, so waiting for it would prove nothing about the
  // insert; a fixed pause has to do.
  std::this_thread::sleep_for(300ms);
  Json cancel = ipc.ok("db_queries_cancel", {{"queryId", "dup"}});
  EXPECT_EQ(slow.get().value["code"], "QUERY_002");
  EXPECT_EQ(insert.get().value["code"], "QUERY_002");
  // Leaves time for an insert that wrongly survived the cancel to run before the rows are counted.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(" WHERE id = 11"), 0) << "cancel answered " << cancel.dump() << " and the insert still ran";
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

TEST_F(SqliteCancelSessionsTest, OpenSessionTransactionLeavesReadsFree) {
  ipc.ok("sessions_create", {{"sessionId", "a"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "a"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ipc.ok("sessions_execute_query_transactional", {{"sessionId", "a"}, {"query", "DELETE FROM t WHERE id <= 2"}});
  // The session sees its own uncommitted delete: of three rows, ids 1 and 2 are gone and one is
  // left, while the readers below still count 3.
  EXPECT_EQ(as_int(ipc.ok("sessions_execute_query", {{"sessionId", "a"}, {"query", "SELECT count(*) FROM t"}})["rows"][0][0]), 1);

  // Reads from anyone else see the committed rows, on a read connection of their own.
  struct Read {
    const char* label;
    Json options;
  };
  for (const Read& r : {Read{"no session", nullptr},
                        Read{"tracked", {{"queryId", "r1"}}},
                        Read{"other session, not user-authored", {{"sessionId", "b"}, {"userAuthored", false}}}}) {
    IpcAnswer answer = ipc.call("db_queries_execute",
                                {{"connectionId", id}, {"query", "SELECT count(*) FROM t"}, {"options", r.options}});
    ASSERT_TRUE(answer.ok) << r.label << ": " << answer.value.dump();
    EXPECT_EQ(as_int(answer.value["rows"][0][0]), 3) << r.label;
  }
  // A write would join the open transaction: refused, naming the session that holds it.
  Json refused = ipc.err("db_queries_execute", {{"connectionId", id}, {"query", "INSERT INTO t VALUES (20, 'x')"}});
  EXPECT_EQ(refused["code"], "TX_001");
  EXPECT_NE(refused["message"].get<std::string>().find("'a'"), std::string::npos) << refused.dump();
  // A user-authored statement of another session is refused too.
  EXPECT_EQ(ipc.err("db_queries_execute", {{"connectionId", id}, {"query", "SELECT 1"},
                                           {"options", {{"sessionId", "b"}, {"userAuthored", true}}}})["code"],
            "TX_001");

  ipc.ok("sessions_commit_transaction", {{"sessionId", "a"}});
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteCancelSessionsTest, SavepointsAreTransactionControl) {
  // The last text starts with a harmless SELECT, so the whole text has to be examined.
  // has_transaction_boundary answers false for savepoints, so it cannot be what refuses them here.
  for (const char* sql : {"savepoint x", "RELEASE x", "release savepoint x", "ROLLBACK TO x",
                          "rollback transaction to savepoint x", "SELECT 1; SAVEPOINT y"}) {
    EXPECT_EQ(ipc.err("db_queries_execute", {{"connectionId", id}, {"query", sql}})["code"], "VALID_001") << sql;
  }
  // Nothing was left open on the shared connection: another connection can write the file.
  std::string other = ipc.connect_sqlite("other", (files.path() / "main.db").string());
  ipc.ok("db_queries_execute", {{"connectionId", other}, {"query", "INSERT INTO t VALUES (30, 'other')"}});

  // Inside a session's own transaction they work.
  ipc.ok("sessions_create", {{"sessionId", "s"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "s"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "s"}});
  for (const char* sql : {"SAVEPOINT x", "DELETE FROM t", "ROLLBACK TO x", "RELEASE x"}) {
    ipc.ok("sessions_execute_query_transactional", {{"sessionId", "s"}, {"query", sql}});
  }
  ipc.ok("sessions_commit_transaction", {{"sessionId", "s"}});
  // The delete was undone by ROLLBACK TO x, so the commit keeps all rows: the three from the setup
  // and row 30 written through the other connection.
  EXPECT_EQ(count(), 4);
}

TEST_F(SqliteCancelSessionsTest, ClosingASessionCancelsItsRunningStatement) {
  ipc.ok("sessions_create", {{"sessionId", "a"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "a"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ipc.ok("sessions_execute_query_transactional", {{"sessionId", "a"}, {"query", "DELETE FROM t WHERE id = 1"}});
  auto running = std::async(std::launch::async, [&] {
    return ipc.call("sessions_execute_query_transactional", {{"sessionId", "a"}, {"query", kSlowQuery}});
  });
  // This call carries no query id that could be waited for, so a fixed pause lets the statement
  // get going before the session is closed.
  std::this_thread::sleep_for(500ms);
  ipc.ok("sessions_close", {{"sessionId", "a"}});
  IpcAnswer answer = running.get();
  ASSERT_FALSE(answer.ok);
  // The caller learns that its session is gone, SESSION_002, and not that a query was cancelled,
  // although the statement was stopped in mid-run.
  EXPECT_EQ(answer.value["code"], "SESSION_002");
  // The transaction was rolled back and the connection stays usable.
  EXPECT_EQ(count(), 3);
}

}  // namespace
}  // namespace qv::test
