// The approvals store's state machine: the pending cap, answers, expiry, grace, revocations, the
// start check, the retention sweep, and the pushed lists.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "domain/connections/connection.hpp"
#include "services/mcp/approvals.hpp"
#include "services/mcp/statement_checks.hpp"
#include "support/errors/errors.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Takes an ApprovalStore through the life of a request: pending, then approved, denied, expired or
// revoked, and from approved to executing and on to an end state. Expiry is tested by moving the
// store's clock with advance_clock_for_test, so limits of minutes pass at once, while the two wait
// tests use real threads. connection and request supply the inputs, and a start check succeeds
// only with a snapshot that repeats the connection, database and statement of the request. The
// last test covers the statement checks, which need no store.
Connection connection(const std::string& id) {
  Connection c;
  c.id = id;
  c.name = "n-" + id;
  c.type = DatabaseType::Postgresql;
  c.config.type = DatabaseType::Postgresql;
  c.config.host = "h";
  return c;
}

// A refused request is reported here and yields an empty id, so the caller goes on without reading
// an empty optional. The database and default statement are the ones the start-check test repeats
// in its snapshots.
std::string request(ApprovalStore& store, const Connection& c, const std::string& statement = "DELETE FROM t") {
  auto id = store.request_approval(c, statement, std::string("db"), "agent", std::nullopt, CallOrigin{}, 0);
  EXPECT_TRUE(id);
  return id.value_or("");
}

TEST(McpApprovals, PendingCapAnswersAndPushedLists) {
  ApprovalStore store;
  std::vector<std::size_t> pushed;
  // Records the length of each pushed list, so back() is the latest pending count and size() the
  // number of pushes.
  store.set_notifier([&](const std::vector<ApprovalRequest>& list) { pushed.push_back(list.size()); });
  auto c = connection("c1");
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(request(store, c));
  EXPECT_EQ(pushed.back(), 16u);
  // Sixteen are pending, so the seventeenth is refused with an empty result and not an exception.
  EXPECT_FALSE(store.request_approval(c, "DELETE FROM t", std::nullopt, "a", std::nullopt, CallOrigin{}, 0));
  EXPECT_EQ(pushed.size(), 16u);  // the refused one sends nothing

  store.answer(ids[0], false);
  EXPECT_EQ(store.approval_status(ids[0])->state, ApprovalState::Denied);
  try {
    // An answer is final: a second one throws, even when it says the opposite, and the denial
    // stands.
    store.answer(ids[0], true);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "MCP_004");
  }
  // 16 requests plus 2 answers make 18; the answer that threw pushed the list as well.
  EXPECT_EQ(pushed.size(), 18u);  // both answers pushed the list
  // The denial left 15 pending, so there is room for one more.
  EXPECT_TRUE(store.request_approval(c, "DELETE FROM t", std::nullopt, "a", std::nullopt, CallOrigin{}, 0));

  // Only the first claim counts.
  EXPECT_TRUE(store.claim_approval(ids[0]));
  EXPECT_FALSE(store.claim_approval(ids[0]));
  // An unknown id gives false, just like a second claim, and does not throw.
  EXPECT_FALSE(store.claim_approval("missing"));
}

TEST(McpApprovals, ExpiryGraceAndRetention) {
  ApprovalStore store;
  auto c = connection("c1");
  auto unanswered = request(store, c);
  auto approved = request(store, c);
  store.answer(approved, true);
  // An approval that is not started lapses within 90 s, while a request still waiting for its
  // answer lives on.
  store.advance_clock_for_test(90s);
  EXPECT_EQ(store.approval_status(approved)->state, ApprovalState::Expired);  // never started
  EXPECT_EQ(store.approval_status(unanswered)->state, ApprovalState::Pending);
  // 90 s + 210 s = 300 s since the request, the point at which an unanswered one expires.
  store.advance_clock_for_test(210s);
  EXPECT_EQ(store.approval_status(unanswered)->state, ApprovalState::Expired);
  EXPECT_TRUE(store.list_pending_approvals().empty());
  // An approval that comes after expiry throws and cannot revive the request.
  EXPECT_THROW(store.answer(unanswered, true), AppError);
  // An expired entry can still be looked up for a while: it is there 599 s after expiry and gone
  // at 600 s.
  store.advance_clock_for_test(599s);
  EXPECT_TRUE(store.approval_status(unanswered));
  store.advance_clock_for_test(1s);
  EXPECT_FALSE(store.approval_status(unanswered));
  EXPECT_FALSE(store.wait_for_decision(unanswered, 10ms, false));
}

TEST(McpApprovals, RevocationsAndTheStartCheck) {
  ApprovalStore store;
  auto a = connection("a");
  auto b = connection("b");
  auto on_a = request(store, a);
  auto on_b = request(store, b);
  store.answer(on_b, true);
  store.revoke_connection_approvals("a");
  // Revoking by connection reaches a request that is still pending, and leaves the approval for
  // the other connection alone.
  EXPECT_EQ(store.approval_status(on_a)->state, ApprovalState::Revoked);
  EXPECT_EQ(store.approval_status(on_b)->state, ApprovalState::Approved);

  // The configuration changed between the approval and the start: revoked.
  auto changed = b;
  // Only the host differs; id, name, database and statement are those that were approved.
  changed.config.host = "elsewhere";
  auto check = store.mark_approval_executing(on_b, build_approval_snapshot(changed, std::string("db"), "DELETE FROM t", 0), 1s);
  EXPECT_FALSE(check.started);
  EXPECT_TRUE(check.snapshot_differs);
  // The mismatch revokes the approval as well as refusing the start, so going back to the old
  // configuration does not make it usable again.
  EXPECT_EQ(store.approval_status(on_b)->state, ApprovalState::Revoked);

  // A start after a revoke-all of an older generation is refused.
  auto again = request(store, b);
  store.answer(again, true);
  store.revoke_all_approvals();
  // This snapshot matches the request, so the refusal comes from the revocation alone.
  auto refused = store.mark_approval_executing(again, build_approval_snapshot(b, std::string("db"), "DELETE FROM t", 0), 1s);
  EXPECT_FALSE(refused.started);
  EXPECT_EQ(store.approval_status(again)->state, ApprovalState::Revoked);

  // A matching start runs once; a second start finds it executing; the run deadline times it out.
  auto runs = request(store, b);
  store.answer(runs, true);
  auto snapshot = build_approval_snapshot(b, std::string("db"), "DELETE FROM t", 0);
  EXPECT_TRUE(store.mark_approval_executing(runs, snapshot, 1s).started);
  auto second = store.mark_approval_executing(runs, snapshot, 1s);
  EXPECT_FALSE(second.started);
  // A refused start hands back the state it met in found, which lets the caller tell a running
  // statement from a revoked one.
  EXPECT_EQ(second.found->state, ApprovalState::Executing);
  // The run was given 1 s, so 2 s puts it past its deadline.
  store.advance_clock_for_test(2s);
  EXPECT_EQ(store.approval_status(runs)->state, ApprovalState::TimedOut);
  store.finish_approval(runs, {ApprovalState::Completed, "done", true});  // too late: no effect
  EXPECT_EQ(store.approval_status(runs)->state, ApprovalState::TimedOut);
}

TEST(McpApprovals, WaitersWakeOnTheAnswer) {
  ApprovalStore store;
  auto c = connection("c");
  auto id = request(store, c);
  std::thread answer([&] {
    // The pause makes it likely that the main thread is already waiting when the answer comes.
    std::this_thread::sleep_for(50ms);
    store.answer(id, true);
  });
  // A waiter that missed the answer would sleep for the hour.
  auto status = store.wait_for_decision(id, std::chrono::hours(1), false);
  // Joined before the ASSERT, which returns on failure: destroying a std::thread that is still
  // joinable ends the process.
  answer.join();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, ApprovalState::Approved);
  // A wait that runs out gives an empty result, not a status of Pending.
  EXPECT_FALSE(store.wait_for_decision(request(store, c), 20ms, false));  // still pending
}

// Forty calls wait on one pending request: sixteen wait for the answer, the rest look and go at
// once (crowded), long before it comes; the answer then wakes the sixteen.
TEST(McpApprovals, WaitsPastTheirCapAnswerWithoutWaiting) {
  ApprovalStore store;
  auto id = request(store, connection("c"));
  constexpr int kCalls = 40;
  std::atomic<int> crowded_back{0};
  std::atomic<int> waited_back{0};
  std::vector<std::optional<ApprovalStatus>> results(kCalls);
  // char and not bool: std::vector<bool> packs its elements into shared bytes, so threads writing
  // neighbouring elements would race. With char each thread has its own, and the fixed size means
  // nothing is moved.
  std::vector<char> crowded(kCalls, 0);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&, i] {
      bool was_crowded = false;
      results[i] = store.wait_for_decision(id, std::chrono::hours(1), true, &was_crowded);
      crowded[i] = was_crowded ? 1 : 0;
      // Counted only after this call's result and flag are stored; the conditional picks which
      // counter goes up.
      ++(was_crowded ? crowded_back : waited_back);
    });
  }
  // Waits for 40 - 16 = 24 crowded calls, for 60 s at most, so a store that makes them all wait
  // leads to a failed check and not to an endless loop.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       crowded_back < kCalls - static_cast<int>(kMaxApprovalWaits) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  // EXPECT and not ASSERT: leaving here would destroy running threads, and the waiters still need
  // the answer below.
  EXPECT_EQ(crowded_back.load(), kCalls - static_cast<int>(kMaxApprovalWaits));
  EXPECT_EQ(waited_back.load(), 0);  // the answer has not come yet
  store.answer(id, true);
  for (auto& t : calls) t.join();
  EXPECT_EQ(waited_back.load(), static_cast<int>(kMaxApprovalWaits));
  // Read after the joins, so no lock is needed. A crowded call has no result, and its flag is what
  // sets it apart from a wait that ran out.
  for (int i = 0; i < kCalls; ++i) {
    if (crowded[i] != 0) {
      EXPECT_FALSE(results[i]) << i;
    } else {
      ASSERT_TRUE(results[i]) << i;
      EXPECT_EQ(results[i]->state, ApprovalState::Approved) << i;
    }
  }
}

TEST(McpApprovals, SettledEntriesBeyond256AreDroppedOldestFirst) {
  ApprovalStore store;
  auto c = connection("c");
  std::vector<std::string> settled;
  // 300 is 44 more than the store keeps. Each request is denied before the next is made, so the
  // cap of sixteen pending ones never gets in the way.
  for (int i = 0; i < 300; ++i) {
    auto id = request(store, c);
    store.answer(id, false);
    settled.push_back(id);
    // Gives the entries different ages, so that oldest has a meaning. The 300 ms in total are far
    // below the 600 s retention, so age alone cannot explain a dropped entry.
    store.advance_clock_for_test(1ms);
  }
  auto pending = request(store, c);
  EXPECT_FALSE(store.approval_status(settled.front()));
  EXPECT_TRUE(store.approval_status(settled.back()));
  EXPECT_TRUE(store.approval_status(pending));
}

TEST(McpStatementChecks, FunctionsParsesAndWriteRules) {

  // The MySQL rows turn on whether a backslash escapes a quote. In 'x\'; DELETE FROM t -- ' it
  // does in one reading, and all of it is a single string; in the other the string ends at the
  // second quote and a DELETE follows. Such text is refused. With two backslashes before the quote
  // both readings end the string at the same place, so the check goes on and finds my_func.
  struct Case {
    const char* statement;
    ParserDialect dialect;
    const char* refusal;  // null: passes
  } cases[] = {
      {"SELECT now()", ParserDialect::PostgreSql, nullptr},
      {"SELECT pg_catalog.now()", ParserDialect::PostgreSql, nullptr},
      {"SELECT public.now()", ParserDialect::PostgreSql, "'public.now' is refused: only built-in functions may be called over MCP"},
      {"SELECT \"now\"()", ParserDialect::PostgreSql, "'\"now\"' is refused: only built-in functions may be called over MCP"},
      {"SELECT my_func(1)", ParserDialect::PostgreSql, "'my_func' is refused: only built-in functions may be called over MCP"},
      {"SELECT count(*) FROM (SELECT my_func(1)) s", ParserDialect::PostgreSql, "'my_func' is refused: only built-in functions may be called over MCP"},
      {"SELECT sys.getdate()", ParserDialect::SqlServer, nullptr},
      {"SELECT db.now()", ParserDialect::MySql, "'db.now' is refused: only built-in functions may be called over MCP"},
      {"SELECT 'it''s'", ParserDialect::MySql, nullptr},
      {"SELECT 'it\\'s'", ParserDialect::MySql, "Write a quote inside a string as '' (two single quotes), not \\' ; MCP reads MySQL statements both ways."},
      // A backslash that both readings take for a plain character or an escape of itself passes;
      // one before a quote moves the end of the literal.
      {"SELECT 'C:\\\\data', 'a\\b'", ParserDialect::MySql, nullptr},
      {"SELECT 'x\\'; DELETE FROM t -- '", ParserDialect::MySql, "Write a quote inside a string as '' (two single quotes), not \\' ; MCP reads MySQL statements both ways."},
      {"SELECT 'C:\\', 1", ParserDialect::MySql, "Write a quote inside a string as '' (two single quotes), not \\' ; MCP reads MySQL statements both ways."},
      {"SELECT 'a\\\\', my_func(1)", ParserDialect::MySql, "'my_func' is refused: only built-in functions may be called over MCP"},
      {"SELECT toDate(now())", ParserDialect::ClickHouse, nullptr},
      {"SELECT (", ParserDialect::Sqlite, "The statement could not be parsed, so it is refused."},
      {"UPDATE t SET a = lower(a) WHERE id IN (1, 2)", ParserDialect::Sqlite, nullptr},
  };
  for (const auto& c : cases) {
    auto refusal = check_statement_functions(c.statement, c.dialect);
    if (c.refusal == nullptr) {
      // The message is read only when the check fails, which is when refusal holds a value.
      EXPECT_FALSE(refusal) << c.statement << ": " << refusal->message;
    } else {
      ASSERT_TRUE(refusal) << c.statement;
      EXPECT_EQ(refusal->message, c.refusal) << c.statement;
      EXPECT_EQ(refusal->error_class, McpErrorClass::Rejected);
    }
  }
  // The limit is inclusive and counts bytes. A run of x passes, so this check does not ask whether
  // the text parses.
  EXPECT_FALSE(check_write_statement(std::string(65536, 'x'), false));
  EXPECT_EQ(check_write_statement(std::string(65537, 'x'), false)->message,
            "the statement is too long for the user to review (65537 bytes, at most 65536); split it");
  // The three escaped bytes are U+200B in UTF-8. The space after them also ends the last hex
  // escape, which would otherwise take in the F of FROM.
  EXPECT_EQ(check_write_statement("DELETE\xE2\x80\x8B FROM t", false)->message,
            "the statement contains an invisible or text-direction character (U+200B); send it with plain characters only");
  // Tab and line feed are control characters too, but they are ordinary in SQL and pass.
  EXPECT_FALSE(check_write_statement("DELETE\tFROM t\n", false));
  EXPECT_EQ(check_write_statement("DELETE FROM t", true)->message, "the connection is read-only; writes never run on it");
}

}  // namespace
}  // namespace qv
