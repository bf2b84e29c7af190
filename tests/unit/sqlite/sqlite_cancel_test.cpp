/*
 * Cancels tracked SQLite statements from a second thread, then checks what the canceller is told,
 * which error the run raises and what the database holds afterwards. A run starts through
 * std::async under a string id; after a short sleep the test cancels that id, through the provider
 * or a handle taken from it, and collects the run's error from its future. Runs and cancellers
 * share the fixture's provider, and a statement waits while another one holds its connection.
 */
#include <future>
#include <thread>

#include "sqlite_fixture.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// The background lambda captures `this`, so a run has to end before the fixture goes. A future
// from std::async blocks in its destructor until its thread finishes, so an endless run that
// nobody cancels hangs the test there.
class SqliteCancelTest : public SqliteTest {
 protected:
  // Starts a tracked endless read on another thread; its outcome is in the future.
  std::future<void> start_endless(const std::string& id, bool write = false) {
    // The async policy matters: a deferred run would not start until get(), and the cancel would
    // find no id. The id is captured by value because callers pass a temporary string.
    return std::async(std::launch::async, [this, id, write] {
      if (write) {
        // The recursive query has no end condition, so the insert runs until it is interrupted. It
        // needs a one-column table t to exist.
        provider.execute_write_tracked(id, "INSERT INTO t SELECT x FROM (WITH RECURSIVE c(x) AS "
                                           "(SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c)", {});
      } else {
        provider.execute_read_tracked(id, kEndlessQuery, {});
      }
    });
  }

  static void expect_cancelled(std::future<void>& run) {
    // The wait comes first so that a run which ignores the cancel is reported here instead of
    // blocking in get(). As get() empties the future, this can be called once per run.
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    expect_error([&] { run.get(); }, ErrorCode::QUERY_002, "Query cancelled");
  }
};

TEST_F(SqliteCancelTest, CancelOfARunningReadIsConfirmedAndTheConnectionStaysUsable) {
  auto run = start_endless("q1");
  // The run must have registered its id by now, since an unknown id gives NotTracked.
  std::this_thread::sleep_for(150ms);
  auto handle = provider.cancel_handle();
  CancelResult result = handle->cancel("q1");
  EXPECT_EQ(result.outcome, CancelOutcome::Confirmed);
  EXPECT_FALSE(result.partial_execution_possible);
  EXPECT_FALSE(result.transaction_rolled_back);
  expect_cancelled(run);
  EXPECT_EQ(rows("SELECT 1")[0][0], "1");
  // The id has left every trace: a second cancel finds nothing.
  EXPECT_EQ(provider.cancel_running_query("q1").outcome, CancelOutcome::NotTracked);
}

TEST_F(SqliteCancelTest, InterruptedWriteInsideATransactionReportsTheRollback) {
  exec("CREATE TABLE t (a)");
  provider.begin_transaction();
  // This row goes in before the interrupted insert, so the final count of 0 shows that the whole
  // transaction was undone and not just the last statement.
  exec("INSERT INTO t VALUES (0)");
  auto run = start_endless("w1", true);
  std::this_thread::sleep_for(150ms);
  CancelResult result = provider.cancel_running_query("w1");
  EXPECT_EQ(result.outcome, CancelOutcome::Confirmed);
  EXPECT_FALSE(result.partial_execution_possible);
  EXPECT_TRUE(result.transaction_rolled_back);
  expect_cancelled(run);
  EXPECT_FALSE(provider.in_transaction());
  EXPECT_EQ(rows("SELECT count(*) FROM t")[0][0], "0");
}

TEST_F(SqliteCancelTest, TwoCancellersOfOneRunShareItsOutcome) {
  auto run = start_endless("q2");
  std::this_thread::sleep_for(150ms);
  auto a = std::async(std::launch::async, [&] { return provider.cancel_handle()->cancel("q2"); });
  auto b = std::async(std::launch::async, [&] { return provider.cancel_handle()->cancel("q2"); });
  // A canceller that arrives once the run has ended finds nothing left to cancel.
  int confirmed = 0;
  // Either canceller may come late, so one NotTracked is accepted, but two would mean that nobody
  // stopped the run.
  for (CancelOutcome o : {a.get().outcome, b.get().outcome}) {
    EXPECT_TRUE(o == CancelOutcome::Confirmed || o == CancelOutcome::NotTracked);
    confirmed += o == CancelOutcome::Confirmed ? 1 : 0;
  }
  EXPECT_GE(confirmed, 1);
  expect_cancelled(run);
}

TEST_F(SqliteCancelTest, CancelBeforeTheRunArmsRefusesTheRunWithoutExecuting) {
  exec("CREATE TABLE t (a)");
  auto blocker = start_endless("holder");
  std::this_thread::sleep_for(150ms);
  // This write registers, then waits for the connection the blocker holds.
  auto waiting = std::async(std::launch::async, [&] {
    provider.execute_write_tracked_typed("early", "INSERT INTO t VALUES (1)", {}, {});
  });
  std::this_thread::sleep_for(150ms);
  CancelResult early = provider.cancel_running_query("early");
  EXPECT_EQ(early.outcome, CancelOutcome::Confirmed);
  EXPECT_FALSE(early.partial_execution_possible);
  // The blocker is cancelled second, so "early" was confirmed while the connection was still taken
  // and its insert could not have begun.
  EXPECT_EQ(provider.cancel_running_query("holder").outcome, CancelOutcome::Confirmed);
  expect_cancelled(blocker);
  expect_cancelled(waiting);
  EXPECT_EQ(rows("SELECT count(*) FROM t")[0][0], "0");
}

TEST_F(SqliteCancelTest, CancelOfARunThatCannotReachItsNextStepIsUnconfirmed) {
  exec("CREATE TABLE t (a)");
  SqliteProvider other(default_provider_options());
  other.connect(path);
  other.execute_write("BEGIN EXCLUSIVE", {});
  // The limit makes cancel() give up after 300 ms, while the other connection still holds its
  // lock; that is why the outcome is Unconfirmed.
  provider.set_cancel_wait_limit(300ms);
  // The write waits in SQLite's busy handler for the other connection's lock.
  auto run = std::async(std::launch::async, [&] { provider.execute_write_tracked("busy", "INSERT INTO t VALUES (1)", {}); });
  std::this_thread::sleep_for(150ms);
  CancelResult result = provider.cancel_running_query("busy");
  EXPECT_EQ(result.outcome, CancelOutcome::Unconfirmed);
  EXPECT_TRUE(result.partial_execution_possible);
  // Releasing the lock lets the waiting write leave the busy handler and notice the cancel.
  other.execute_write("ROLLBACK", {});
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  // The flag stays set, so the write stops at its first step once the lock is free.
  expect_error([&] { run.get(); }, ErrorCode::QUERY_002, "Query cancelled");
  EXPECT_EQ(rows("SELECT count(*) FROM t")[0][0], "0");
}

TEST_F(SqliteCancelTest, UnknownAndFinishedIdsAreNotTracked) {
  EXPECT_EQ(provider.cancel_running_query("never").outcome, CancelOutcome::NotTracked);
  provider.execute_read_tracked("done", "SELECT 1", {});
  CancelResult after = provider.cancel_handle()->cancel("done");
  EXPECT_EQ(after.outcome, CancelOutcome::NotTracked);
  EXPECT_FALSE(after.partial_execution_possible);
}

TEST_F(SqliteCancelTest, DisconnectLeavesHandlesValidAndEmpty) {
  auto handle = provider.cancel_handle();
  provider.disconnect();
  // The handle was taken before the disconnect and still answers, without an error.
  EXPECT_EQ(handle->cancel("x").outcome, CancelOutcome::NotTracked);
}

}  // namespace
}  // namespace qv::testing
