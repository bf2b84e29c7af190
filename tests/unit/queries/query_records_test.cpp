// Query records and the tracker without a database: the result's JSON form, the strict reading
// of execute options, transaction-boundary detection, and the tracker's bookkeeping.
#include <thread>

#include <gtest/gtest.h>

#include "support/errors/errors.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "services/queries/query_json.hpp"
#include "services/queries/query_service.hpp"
#include "services/queries/query_tracker.hpp"
#include "services/sessions/session_service.hpp"
#include "support/ipc_harness.hpp"
#include "support/memory_provider.hpp"

namespace qv {
namespace {

// A default QueryResult shows which keys are written even when nothing was set. The keys are
// collected in iteration order and compared as one list, so a moved, renamed or extra key fails as
// surely as a lost one. Values such as the applied limit and the estimate have no key until they
// are set.
TEST(QueryResultJson, KeysOrderAndAbsentValues) {
  QueryResult r;
  Json j = to_json(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"contractVersion", "columns", "rows", "rowKeys", "totalRows",
                                            "rowsInPage", "page", "pageSize", "warnings", "kind", "isReadOnly"}));
  EXPECT_EQ(j["page"], 1);
  EXPECT_EQ(j["kind"], "unknown");

  r.auto_limit_applied = 500;
  r.execution_time = 1;
  // A negative estimate is a value like any other: it is written as -1, and only an unset estimate
  // loses its key.
  r.estimated_count = -1;
  ColumnDescriptor c;
  c.name = "id";
  c.type = "INTEGER";
  c.kind.kind = PrimitiveKind::Int64;
  // An empty list that was set differs from one never set: this column writes "enumValues":[],
  // while the second column, which leaves the field alone, must not have the key.
  c.enum_values = std::vector<std::string>{};
  ColumnDescriptor v;
  v.name = "x";
  // With variant set, the kind is written as its group alone, without the inner "kind" that a
  // primitive such as int64 carries.
  v.kind.variant = true;
  v.type_structure = TypeStructure::Enum;
  r.columns = {c, v};
  r.rows = {{Json(1), Json(nullptr)}};
  j = to_json(r);
  EXPECT_EQ(j["autoLimitApplied"], 500);
  EXPECT_EQ(j["estimatedCount"], -1);
  // The comparison is on the dumped text, not on parsed values, so it also fixes the order of the
  // keys and the defaults that are written out: nullable is true, the other flags are false.
  EXPECT_EQ(j["columns"][0].dump(),
            R"({"name":"id","type":"INTEGER","kind":{"group":"primitive","kind":"int64"},"editability":"native",)"
            R"("nullable":true,"primaryKey":false,"unique":false,"autoIncrement":false,"enumValues":[]})");
  EXPECT_EQ(j["columns"][1]["kind"].dump(), R"({"group":"variant"})");
  EXPECT_EQ(j["columns"][1]["typeStructure"], "enum");
  EXPECT_FALSE(j["columns"][1].contains("enumValues"));
  EXPECT_EQ(j["rows"].dump(), "[[1,null]]");
}

struct OptionsCase {
  // One input for read_execute_options and a fragment that the error message has to contain. The
  // fragment is searched for anywhere in the message, so the wording around it may change freely.
  const char* json;
  const char* error;  // nullptr: accepted
};

// A plan node writes label, detail, metrics, children in that order, leaving out what is absent
// or empty.
TEST(QueryPlanJson, EmptyListsAndAbsentDetailAreLeftOut) {
  // The leaf sets only its label. Nested under the root it must come out as {"label":"Seq Scan"},
  // which shows that the leaving out works at each level of the tree and not just at the top.
  PlanNode leaf;
  leaf.label = "Seq Scan";
  PlanNode root;
  root.label = "Hash Join";
  root.detail = "on t.id = u.id";
  root.metrics = {PlanMetric{"rows", "10"}};
  root.children = {leaf};
  EXPECT_EQ(to_json(root).dump(),
            R"({"label":"Hash Join","detail":"on t.id = u.id","metrics":[{"key":"rows","value":"10"}],)"
            R"("children":[{"label":"Seq Scan"}]})");
  // No plan tree is set here, so the answer ends after "raw" and has no "tree" key, not a null
  // one.
  ExplainResult plan;
  plan.query = "SELECT 1";
  plan.format = "text";
  plan.raw = "Result";
  EXPECT_EQ(to_json(plan).dump(), R"({"query":"SELECT 1","format":"text","raw":"Result"})");
}

TEST(ExecuteOptionsReading, StrictForms) {
  // Whether null is accepted depends on the field: limit and tabId take it as absent, while
  // autoLimit, params, userAuthored and saveToHistory reject it. Unknown keys are skipped. The
  // mode may be a plain string or an object such as {"disabled":null}, and "explicit" needs a
  // value beside it.
  const OptionsCase cases[] = {
      {"{}", nullptr},
      {"null", nullptr},
      {R"({"limit":null,"tabId":null,"queryId":"q","unknown":[1]})", nullptr},
      {R"({"autoLimit":{"mode":"explicit","value":100}})", nullptr},
      {R"({"autoLimit":{"value":null,"mode":"disabled"}})", nullptr},
      {R"({"autoLimit":{"mode":{"disabled":null}}})", nullptr},
      {R"({"autoLimit":{"mode":"explicit"}})", "missing field `value`"},
      {R"({"autoLimit":{"value":3}})", "missing field `mode`"},
      {R"({"autoLimit":{"mode":"sometimes"}})", "unknown variant `sometimes`"},
      {R"({"autoLimit":null})", "invalid type: null"},
      {R"({"limit":-1})", "invalid value"},
      {R"({"limit":1.5})", "invalid type"},
      {R"({"limit":"10"})", "invalid type"},
      {R"({"params":null})", "invalid type: null"},
      {R"({"userAuthored":null})", "invalid type: null"},
      {R"({"saveToHistory":null})", "invalid type: null"},
      {R"({"tableContext":{"database":"main"}})", "missing field `table`"},
      {R"({"params":[{"name":"a"}]})", "missing field `value`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Json v = Json::parse(c.json);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(read_execute_options(v));
    } else {
      // The exception is caught by hand because its message is examined too. An exception of
      // another type is not caught here and fails the test by itself.
      try {
        read_execute_options(v);
        ADD_FAILURE() << "accepted";
      } catch (const JsonReadError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
  }
  // The parameter's value is present but null, which is accepted and kept as null; leaving the key
  // out is the "missing field `value`" error above. The tracked flag is not in the input and keeps
  // its default of false.
  ExecuteOptions o = read_execute_options(Json::parse(
      R"({"autoLimit":{"mode":"explicit","value":100},"params":[{"name":"a","value":null}],"userAuthored":true})"));
  EXPECT_EQ(o.auto_limit.kind, AutoLimitKind::Explicit);
  EXPECT_EQ(o.auto_limit.value, 100u);
  ASSERT_EQ(o.params.size(), 1u);
  EXPECT_TRUE(o.params[0].value.is_null());
  EXPECT_TRUE(o.user_authored);
  EXPECT_FALSE(o.tracked);
}

TEST(TransactionBoundary, Detection) {
  // Comments and leading blanks are skipped, case is ignored, and later statements of a text count
  // too, so "UPDATE t SET a = 1; COMMIT" is a boundary. Rolling back to a savepoint is not, since
  // the transaction stays open. A trigger body holds "; END", which a plain split at semicolons
  // would take for the statement END; the expected answer there is false.
  const std::pair<const char*, bool> cases[] = {
      {"BEGIN", true},
      {"  begin transaction;", true},
      {"-- note\nCOMMIT", true},
      {"END", true},
      {"start transaction read only", true},
      {"ROLLBACK", true},
      {"rollback work", true},
      {"ROLLBACK TO SAVEPOINT a", false},
      {"rollback transaction to a", false},
      {"SAVEPOINT a", false},
      {"SELECT 'BEGIN'", false},
      {"UPDATE t SET a = 1; COMMIT", true},
      {"START SLAVE", false},
      {"SELECT 1", false},
      {"", false},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE t SET a = 1; END", false},
      {"CREATE TEMP TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM u; END", false},
      {"CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql", false},
  };
  for (const auto& [sql, expected] : cases) {
    EXPECT_EQ(has_transaction_boundary(sql), expected) << sql;
  }
}

TEST(TransactionBoundary, TableLocksAreTold) {
  // The words count only at the start of a statement: inside a string or a procedure body they do
  // not. LOCK INSTANCE begins with the same word but locks no table, and FOR UPDATE locks rows
  // through a SELECT, so both are false.
  const std::pair<const char*, bool> cases[] = {
      {"LOCK TABLES t READ", true},
      {"lock table t write", true},
      {"  /* c */ UNLOCK TABLES", true},
      {"SELECT 1; LOCK TABLES t READ", true},
      {"LOCK TABLE t IN EXCLUSIVE MODE", true},
      {"SELECT 'LOCK TABLES'", false},
      {"SELECT * FROM t FOR UPDATE", false},
      {"LOCK INSTANCE FOR BACKUP", false},
      {"CREATE PROCEDURE p() BEGIN LOCK TABLES t READ; UNLOCK TABLES; END", false},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(has_table_lock_statement(sql), expected) << sql;
}

TEST(QueryTrackerBookkeeping, RegisterShareCancelFinish) {
  QueryTracker tracker;
  // The arguments are the statement, the query id, the connection id and an optional session id.
  // The second call reuses the id while the first is still running.
  auto t1 = tracker.register_query("SELECT 1", "q", "c", std::nullopt);
  auto t2 = tracker.register_query("SELECT 2", "q", "c", std::nullopt);
  EXPECT_EQ(t1, t2);  // one running id shares its token
  EXPECT_EQ(tracker.active_ids(), std::vector<std::string>{"q"});

  // Without a pool nothing reaches a server: requested, partial execution possible.
  CancelResult r = tracker.cancel_query("q");
  EXPECT_EQ(r.outcome, CancelOutcome::Requested);
  EXPECT_TRUE(r.partial_execution_possible);
  EXPECT_TRUE(t1->fired());
  // Cancelling marks the entry and fires its token but does not remove it. The entry stays
  // findable until finish_query, so code that is still running under the id can see the request.
  EXPECT_TRUE(tracker.find("q")->cancel_requested);
  EXPECT_TRUE(tracker.query_cancel_token("q")->fired());

  // A cancel-requested id is replaced by a new registration.
  auto t3 = tracker.register_query("SELECT 3", "q", "c", std::nullopt);
  // The new registration needs a token of its own: had it received t1, which has already fired,
  // the new statement would count as cancelled before it began.
  EXPECT_NE(t3, t1);
  EXPECT_FALSE(t3->fired());
  // One finish clears the id although it was registered three times, and a cancel after that is
  // answered just like one for an id that never existed.
  tracker.finish_query("q");
  EXPECT_TRUE(tracker.active_ids().empty());
  EXPECT_EQ(cancel_result_to_json(tracker.cancel_query("q")).dump(),
            R"({"outcome":"not_tracked","partialExecutionPossible":false,"transactionRolledBack":false})");
}

TEST(QueryTrackerBookkeeping, SessionCancelAndStaleSweep) {
  QueryTracker tracker;
  auto a = tracker.register_query("a", "a", "c", std::string("s1"));
  auto b = tracker.register_query("b", "b", "c", std::string("s1"));
  auto other = tracker.register_query("o", "o", "c", std::string("s2"));
  // The returned number counts the queries newly marked by this call, which is why the same call
  // gives 2 and then 0. The query of session s2 must stay untouched.
  EXPECT_EQ(tracker.cancel_session_queries("s1"), 2u);
  EXPECT_EQ(tracker.cancel_session_queries("s1"), 0u);  // already cancel-requested
  EXPECT_EQ(tracker.cancel_session_queries("none"), 0u);
  EXPECT_TRUE(a->fired() && b->fired());
  EXPECT_FALSE(other->fired());

  auto old = tracker.register_query("old", "old", "c", std::nullopt);
  auto young = tracker.register_query("young", "young", "c", std::nullopt);
  // The two ages lie one second either side of the 300 second limit. If a run stalls for about a
  // second before the sweep, the younger query crosses the limit too and the count becomes 2.
  tracker.set_started_at("old", utc_now() - std::chrono::seconds(301));
  tracker.set_started_at("young", utc_now() - std::chrono::seconds(299));
  EXPECT_EQ(tracker.sweep_stale_queries(std::chrono::seconds(300)), 1u);
  EXPECT_TRUE(old->fired());
  EXPECT_FALSE(young->fired());
  // A swept query is cancelled, not forgotten: its token can still be reached through the id.
  EXPECT_TRUE(tracker.query_cancel_token("old")->fired());
}

// An engine that knows a statement only from its n-th cancel on, as when the cancel comes while
// the statement is on its way to the engine; a known statement stops and its end is published.
class LateCancelHandle final : public CancelHandle {
 public:
  // known_from counts from 1: with 3, the first two calls answer NotTracked and the third stops
  // the statement.
  LateCancelHandle(int known_from, std::function<void()> on_stop)
      : known_from_(known_from), on_stop_(std::move(on_stop)) {}
  CancelResult cancel(std::string_view) override {
    if (++calls < known_from_) return CancelResult{false, false, CancelOutcome::NotTracked};
    // The end is published inside the call, before Requested is returned, so a caller that looks
    // for the end after this answer finds it already there.
    on_stop_();
    return CancelResult{false, false, CancelOutcome::Requested};
  }
  std::atomic<int> calls{0};

 private:
  int known_from_;
  std::function<void()> on_stop_;
};

class LateCancelProvider final : public testing::MemoryProvider {
 public:
  // Only the cancel handle differs from the in-memory provider. It is shared with the test, which
  // reads and resets its call count while the pool owns the provider.
  LateCancelProvider(std::shared_ptr<testing::MemoryServer> server, std::shared_ptr<CancelHandle> handle)
      : MemoryProvider(std::move(server)), handle_(std::move(handle)) {}
  std::shared_ptr<CancelHandle> cancel_handle() override { return handle_; }

 private:
  std::shared_ptr<CancelHandle> handle_;
};

// A cancel the engine does not know yet is sent again until the engine has the statement, on
// every road a cancel takes (the cancel command, a session's cancel, the stale sweep); once the
// statement has ended without the engine knowing it, it is not sent again.
TEST(QueryTrackerBookkeeping, ACancelComingBeforeItsStatementReachesTheEngineIsSentAgain) {
  test::TempDir dir;
  auto pool = std::make_shared<ConnectionPool>(dir.path());
  QueryTracker tracker;
  tracker.attach_pool(pool);
  // The stop callback holds this string by reference, so it publishes the end of whichever query
  // is current. The id therefore has to be set before each cancel.
  std::string id;
  auto handle = std::make_shared<LateCancelHandle>(3, [&] {
    tracker.execution_end(id)->publish(ExecutionEnd::Kind::Cancelled);
  });
  pool->register_provider("c", make_provider_handle(std::make_unique<LateCancelProvider>(
                                   std::make_shared<testing::MemoryServer>(), handle)));
  enum class Road : std::uint8_t { Command, Session, Sweep };
  for (Road road : {Road::Command, Road::Session, Road::Sweep}) {
    SCOPED_TRACE(static_cast<int>(road));
    id = "q" + std::to_string(static_cast<int>(road));
    // One handle serves all three roads, so its count starts again for each; without the reset the
    // second road would find the statement known at the first call.
    handle->calls = 0;
    tracker.register_query("SELECT 1", id, "c", std::string("s-" + id));
    if (road == Road::Command) {
      CancelResult r = tracker.cancel_query(id);
      // The confirmation comes from the published Cancelled end. Without a pool, as in the earlier
      // test, the same command gets no further than Requested.
      EXPECT_EQ(r.outcome, CancelOutcome::Confirmed);
      EXPECT_FALSE(r.partial_execution_possible);
    } else if (road == Road::Session) {
      EXPECT_EQ(tracker.cancel_session_queries("s-" + id), 1u);
    } else {
      tracker.set_started_at(id, utc_now() - std::chrono::seconds(301));
      EXPECT_EQ(tracker.sweep_stale_queries(std::chrono::seconds(300)), 1u);
    }
    // Exactly three calls: two answered NotTracked and one that stopped the statement. Fewer would
    // mean the cancel gave up early, more that it was sent again after the end.
    EXPECT_EQ(handle->calls.load(), 3);
    tracker.finish_query(id);
  }

  // The statement ended before the engine ever had it: one more look, then the cancel stops.
  auto never = std::make_shared<LateCancelHandle>(1000000, [] {});
  pool->register_provider("n", make_provider_handle(std::make_unique<LateCancelProvider>(
                                   std::make_shared<testing::MemoryServer>(), never)));
  tracker.register_query("SELECT 1", "ended", "n", std::nullopt);
  // The end is published before the cancel is sent. Since it says Completed and the engine did not
  // know the statement, the cancel can only be Unconfirmed, after a single call.
  tracker.execution_end("ended")->publish(ExecutionEnd::Kind::Completed);
  CancelResult r = tracker.cancel_query("ended");
  EXPECT_EQ(r.outcome, CancelOutcome::Unconfirmed);
  EXPECT_EQ(never->calls.load(), 1);
}

TEST(QueryTrackerBookkeeping, CurrentQuerySlot) {
  auto tracker = std::make_shared<QueryTracker>();
  auto slot = std::make_shared<CurrentQuerySlot>();
  // An empty slot gives no answer at all, which a caller can tell apart from a cancel that was
  // tried and found nothing.
  EXPECT_FALSE(cancel_current_query(*slot, *tracker).has_value());
  tracker->register_query("x", "imp", "c", std::nullopt);
  {
    auto guard = set_current_query(slot, tracker, "imp");
    auto answer = cancel_current_query(*slot, *tracker);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->outcome, CancelOutcome::Requested);
    clear_current_query(*guard);
  }
  // Clearing both empties the slot and finishes the query in the tracker, and the guard's own end
  // afterwards changes nothing.
  EXPECT_FALSE(slot->query_id.has_value());
  EXPECT_TRUE(tracker->active_ids().empty());

  // A guard dropped while the slot is held elsewhere leaves the slot but finishes the query.
  tracker->register_query("y", "imp2", "c", std::nullopt);
  auto guard = set_current_query(slot, tracker, "imp2");
  {
    // The guard is dropped on the very thread that holds the slot's mutex, so its destructor must
    // not wait for that mutex or the test would hang. It gives up on the slot, leaving the old id
    // in it, and still finishes the query.
    std::lock_guard held(slot->mutex);
    guard.reset();
  }
  EXPECT_EQ(slot->query_id, std::optional<std::string>("imp2"));
  EXPECT_TRUE(tracker->active_ids().empty());
}

TEST(SessionRecords, JsonForm) {
  SessionInfo info;
  info.session_id = "s";
  // The fraction is written only when there is one: 120 ms gives ".120", while the whole second of
  // last_activity has no decimal part.
  info.created_at = UtcTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(120);
  info.last_activity = UtcTime(std::chrono::seconds(1700000000));
  EXPECT_EQ(to_json(info).dump(),
            R"({"session_id":"s","connection_id":null,"transaction_state":"idle",)"
            R"("created_at":"2023-11-14T22:13:20.120+00:00","last_activity":"2023-11-14T22:13:20+00:00"})");
  ImportProgressEvent e;
  e.rows_imported = 3;
  // An unknown total is written as null, but the count of executed statements, also unset here, is
  // left out completely.
  EXPECT_EQ(to_json(e).dump(), R"({"rowsImported":3,"rowsFailed":0,"totalRows":null})");
}

}  // namespace
}  // namespace qv
