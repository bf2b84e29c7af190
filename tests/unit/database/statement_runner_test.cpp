/*
 * Runs statements through a DatabaseService over an in-memory provider and checks what each one
 * leaves behind: the calls the server recorded, the events handed to the sink, and the rows in the
 * app database. The fixture wires pool, column registry, settings cache and sink afresh for each
 * test and registers one connection, c1. A test first scripts the server with row counts, failures
 * or descriptors, then runs a statement, then reads those traces. The tests outside the fixture
 * call the parsing, binding, timing and limit functions directly and need no connection.
 */
#include "services/database/database_service.hpp"

#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <stdexcept>

#include "domain/database/result_ceiling.hpp"
#include "providers/database/postgres/pg_column_details.hpp"
#include "repositories/store/app_database.hpp"
#include "services/database/server_version.hpp"
#include "services/settings/settings_service.hpp"
#include "support/ipc_harness.hpp"
#include "support/memory_provider.hpp"

namespace qv::testing {
namespace {

// Records the sink's events in order: "log" for execution-log, "history" for history-updated.
struct EventLog {
  // Taken by the fixture's sink callback as well as by the readers below, so a test can read the
  // list while events may still arrive.
  std::mutex mutex;
  std::vector<DatabaseEvent> events;
  std::vector<std::string> kinds() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    // Whatever is not an ExecutionLogEvent counts as "history", so a new kind of DatabaseEvent
    // would show up under that name until it gets its own branch.
    for (const auto& e : events) out.push_back(std::holds_alternative<ExecutionLogEvent>(e) ? "log" : "history");
    return out;
  }
  ExecutionLogEvent last_log() {
    std::lock_guard lock(mutex);
    // Searches from the newest event back, so a history event that arrived after the log does not
    // hide it. With no log at all a default event comes back, which a test can't tell apart from a
    // real one by its type.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (auto* e = std::get_if<ExecutionLogEvent>(&*it)) return *e;
    }
    return {};
  }
};

class StatementRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ostringstream out;
    db = open_app_database(dir.path() / "quorvanta.db", out);
    server = std::make_shared<MemoryServer>();
    pool = std::make_shared<ConnectionPool>("/nonexistent", memory_provider_factory(server));
    registry = std::make_shared<ColumnRegistry>();
    // Set before connect_and_register, so registering c1 already runs it. The lambda holds its own
    // shared_ptr, which keeps the registry alive for as long as the pool keeps the hook.
    pool->set_provider_hook([r = registry](const std::string& id) { r->forget_connection(id); });
    cache = std::make_shared<AutoLimitSettingsCache>();
    // Appends under the lock that the EventLog readers take, so kinds() gives the events in the
    // order of their arrival.
    sink = std::make_shared<DatabaseEventSink>([this](const DatabaseEvent& e) {
      std::lock_guard lock(events.mutex);
      events.events.push_back(e);
    });
    service = std::make_shared<DatabaseService>(db, pool, registry, cache, sink);
    ConnectRequest r;
    r.connection_id = "c1";
    // The memory provider connects in spite of this address. LostServerBecomesConnectionLost
    // depends on it, since a liveness probe to it has to fail.
    r.target = "127.0.0.1:1";
    pool->connect_and_register(r);
    // Drops the calls made while connecting, so that tests which look at the first call see the
    // one their statement caused.
    server->clear_calls();
  }

  // Registering c1 in the pool writes no row to the connections table. A test that saves history
  // or needs the read-only flag has to call this first; the name 'Prod' is what the refusal
  // message quotes.
  void store_connection(bool read_only) {
    db->with_connection([&](SqliteConnection& c) {
      auto st = c.prepare(
          "INSERT INTO connections (id, name, database_type, config, created_at, updated_at, read_only) "
          "VALUES ('c1', 'Prod', 'sqlite', '{}', '2025-01-01', '2025-01-01', ?1)");
      st.bind(1, read_only);
      st.run();
    });
  }

  // rfind with position 0 matches at the start of the text only. The result keeps call order and
  // may be empty, so front() on it needs a call that is known to have happened.
  std::vector<std::string> calls_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& c : server->calls()) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }

  std::int64_t history_rows() {
    return db->with_connection([](SqliteConnection& c) {
      auto st = c.prepare("SELECT COUNT(*) FROM history");
      // COUNT(*) gives exactly one row even for an empty table, so the result of step() needs no
      // check.
      st.step();
      return st.column_int(0);
    });
  }

  test::TempDir dir;
  std::shared_ptr<AppDatabase> db;
  std::shared_ptr<MemoryServer> server;
  std::shared_ptr<ConnectionPool> pool;
  std::shared_ptr<ColumnRegistry> registry;
  std::shared_ptr<AutoLimitSettingsCache> cache;
  std::shared_ptr<DatabaseEventSink> sink;
  std::shared_ptr<DatabaseService> service;
  EventLog events;
};

TEST_F(StatementRunnerTest, UnknownConnectionFailsWithoutAnyTrace) {
  EXPECT_THROW(service->run_statement("nope", "SELECT 1", {}), AppError);
  // The lookup of the connection fails before anything is logged, so not even an error event is
  // sent.
  EXPECT_TRUE(events.kinds().empty());
}

TEST_F(StatementRunnerTest, AutomaticLimitPlans) {
  // 600 is above the default limit of 500, so a plan with a limit and one without differ in the
  // row count as well as in the recorded call.
  server->set_default_rows(600);
  struct Case {
    const char* name;
    std::string sql;
    ExecuteOptions options;
    // A paginated call is recorded as name:limit:offset:sql, so "…pagination:100:0:SELECT * FROM
    // t" means limit 100 from the first row.
    std::string expected_call;
    std::optional<std::uint64_t> applied;
    std::size_t rows;
  };
  ExecuteOptions pref;
  ExecuteOptions explicit100;
  explicit100.limit = 100;
  ExecuteOptions explicit0;
  // An explicit limit of zero means no limit, not zero rows: all 600 come back and no applied
  // limit is reported.
  explicit0.auto_limit = AutoLimitPolicy{AutoLimitKind::Explicit, 0};
  ExecuteOptions disabled;
  disabled.auto_limit = AutoLimitPolicy{AutoLimitKind::Disabled, 0};
  // The Disabled policy has to win over this plain limit; if the limit won, the case would return
  // 10 rows instead of 600.
  disabled.limit = 10;
  ExecuteOptions tracked;
  tracked.tracked = true;
  tracked.query_id = "q-1";
  ExecuteOptions untracked_id;
  // An id without the tracked flag must not change the plan: this case expects the same call as
  // the one with default options.
  untracked_id.query_id = "q-2";
  const Case cases[] = {
      {"preference", "SELECT * FROM t", pref, "execute_read_with_pagination:500:0:SELECT * FROM t", 500, 500},
      {"explicit", "SELECT * FROM t", explicit100, "execute_read_with_pagination:100:0:SELECT * FROM t", 100, 100},
      {"own limit", "SELECT * FROM t LIMIT 5", pref, "execute_read_typed:0", std::nullopt, 600},
      {"explicit zero", "SELECT * FROM t", explicit0, "execute_read_typed:0", std::nullopt, 600},
      {"disabled", "SELECT * FROM t", disabled, "execute_read_typed:0", std::nullopt, 600},
      {"tracked", "SELECT * FROM t", tracked, "execute_read_tracked:q-1", std::nullopt, 600},
      {"query id without tracking", "SELECT * FROM t", untracked_id,
       "execute_read_with_pagination:500:0:SELECT * FROM t", 500, 500},
  };
  for (const auto& c : cases) {
    server->clear_calls();
    QueryResult r = service->run_statement("c1", c.sql, c.options);
    auto calls = server->calls();
    ASSERT_FALSE(calls.empty()) << c.name;
    // Only the first call is compared, which leaves room for further provider calls after the read
    // itself.
    EXPECT_EQ(calls.front(), c.expected_call) << c.name;
    EXPECT_EQ(r.auto_limit_applied, c.applied) << c.name;
    EXPECT_EQ(r.rows.size(), c.rows) << c.name;
    EXPECT_EQ(r.rows_in_page, c.rows) << c.name;
    EXPECT_EQ(r.kind, StatementKind::Read) << c.name;
    EXPECT_TRUE(r.is_read_only) << c.name;
  }
}

TEST_F(StatementRunnerTest, FewerRowsThanTheLimitLeaveTheFlagAbsent) {
  server->set_default_rows(10);
  // The default limit of 500 was in force, but 10 rows don't reach it. The field therefore tells
  // that the limit was met, not that one was set.
  EXPECT_FALSE(service->run_statement("c1", "SELECT * FROM t", {}).auto_limit_applied);
}

TEST_F(StatementRunnerTest, UnwrappableQueryIsCutToTheLimit) {
  server->set_default_rows(30);
  // The query can't be wrapped in a limiting one, so it runs as a plain typed read and the service
  // cuts the answer afterwards: 30 rows come in, 20 stay, and total_rows follows the cut.
  server->set_eligibility(AutoLimitEligibility::NotEligible);
  ExecuteOptions o;
  o.limit = 20;
  QueryResult r = service->run_statement("c1", "SELECT * FROM t", o);
  EXPECT_EQ(calls_starting("execute_read_typed").size(), 1u);
  EXPECT_EQ(r.rows.size(), 20u);
  EXPECT_EQ(r.total_rows, 20u);
  EXPECT_EQ(r.auto_limit_applied, 20u);
}

TEST_F(StatementRunnerTest, SettingsAreCachedUntilTheNextWrite) {
  server->set_default_rows(600);
  SettingsService settings(db);
  // The leading plus is accepted, so this is read as 50 and 50 of the 600 rows come back.
  settings.set("auto_limit.limit", "+50");
  cache->bump();
  EXPECT_EQ(service->run_statement("c1", "SELECT * FROM t", {}).rows.size(), 50u);
  service->run_statement("c1", "SELECT * FROM t", {});
  // Two statements ran since the bump, yet the store was read once: the second took the limit from
  // the cache.
  EXPECT_EQ(cache->store_reads(), 1u);
  settings.set("auto_limit.enabled", "false");
  // The bump makes the next statement read the store again, which is the second read. With the
  // limit switched off all 600 rows return.
  cache->bump();
  EXPECT_EQ(service->run_statement("c1", "SELECT * FROM t", {}).rows.size(), 600u);
  EXPECT_EQ(cache->store_reads(), 2u);
}

TEST(AutoLimitSettingsParsing, Texts) {
  struct Limit {
    std::optional<std::string> text;
    std::uint64_t value;
  };
  // Digits with an optional plus are taken; a space, a minus sign, a fraction or no digits at all
  // fall back to 500. The largest 64-bit value still fits, while one more overflows and also gives
  // 500. Zero is a valid value and is kept.
  for (const auto& c : {Limit{std::nullopt, 500}, Limit{"abc", 500}, Limit{" 5", 500}, Limit{"-5", 500},
                        Limit{"1.5", 500}, Limit{"", 500}, Limit{"+", 500}, Limit{"+7", 7}, Limit{"0", 0},
                        Limit{"18446744073709551615", 18446744073709551615ULL}, Limit{"18446744073709551616", 500}}) {
    EXPECT_EQ(parse_auto_limit_limit(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt), c.value)
        << c.text.value_or("<absent>");
  }
  EXPECT_FALSE(parse_auto_limit_enabled("false"));
  // Just the exact lower-case "false" switches the limit off here. Other spellings, "no", "0" and
  // an absent value leave it on.
  for (const char* on : {"False", "FALSE", "no", "0", "true", ""}) EXPECT_TRUE(parse_auto_limit_enabled(on)) << on;
  EXPECT_TRUE(parse_auto_limit_enabled(std::nullopt));
}

TEST_F(StatementRunnerTest, ReadOnlyConnectionRefusesWhatIsNotReadOnly) {
  store_connection(true);
  struct Case {
    const char* sql;
    const char* word;
  };
  // Two reads in one text are classed as Unknown and refused too: a read-only connection lets
  // through what is known to be a read, not whatever isn't known to write.
  for (const auto& c : {Case{"INSERT INTO t VALUES (1)", "Write"}, Case{"CREATE TABLE x (a INT)", "DDL"},
                        Case{"SELECT 1; SELECT 2", "Unknown"}}) {
    try {
      service->run_statement("c1", c.sql, {});
      // ADD_FAILURE records the failure without leaving the loop, so the remaining statements are
      // still tried.
      ADD_FAILURE() << c.sql;
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::QUERY_010)) << c.sql;
      EXPECT_EQ(e.message(), std::string("Connection 'Prod' is in read-only mode. ") + c.word +
                                 " queries are not allowed.");
    }
  }
  // The refusals come before execution, so none of the three statements left a log event.
  EXPECT_TRUE(events.kinds().empty());
  EXPECT_NO_THROW(service->run_statement("c1", "SELECT * FROM t", {}));
}

// A read whose allocation fails answers the ceiling of one answer; a write's failure keeps its
// own text. Either way the connection serves the next statement.
TEST_F(StatementRunnerTest, AFailedAllocationInAReadAnswersTheCeiling) {
  // Lowers the ceiling to 65536 bytes so that the message can be checked for the configured
  // number.
  db->with_connection([](SqliteConnection& c) {
    c.exec("INSERT INTO user_settings (key, value) VALUES ('query.max_result_bytes', '65536')");
  });
  struct Case {
    const char* sql;
    const char* message_part;
  };
  for (const auto& c : {Case{"SELECT * FROM big", "The result passed 65536 bytes"},
                        Case{"INSERT INTO t VALUES (1)", "std::bad_alloc"}}) {
    SCOPED_TRACE(c.sql);
    server->fail_next_allocation(c.sql);
    try {
      service->run_statement("c1", c.sql, {});
      ADD_FAILURE() << "no failure";
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::QUERY_001)) << e.message();
      EXPECT_NE(e.message().find(c.message_part), std::string::npos) << e.message();
    }
    // Run after each failure to show that the failed allocation left the connection usable.
    EXPECT_NO_THROW(service->run_statement("c1", "SELECT * FROM t", {}));
  }
}

// A stream holds one batch: a failed allocation in it ends the stream with its own text, never
// the allocator's; another failure keeps its text.
TEST(StreamFailure, AFailedAllocationIsNamedAndOtherFailuresKeepTheirText) {
  const AppError cut = stream_failure_error(std::bad_alloc());
  EXPECT_TRUE(cut.is(ErrorCode::QUERY_001));
  EXPECT_EQ(cut.message(), "A batch of the result did not fit in the memory left; the stream ended");
  const AppError other = stream_failure_error(std::runtime_error("server closed the connection"));
  EXPECT_TRUE(other.is(ErrorCode::QUERY_001));
  EXPECT_EQ(other.message(), "server closed the connection");
}

TEST_F(StatementRunnerTest, WriteIsLoggedAndKeptInHistoryBeforeTheLogEvent) {
  store_connection(false);  // history rows reference their connection
  server->set_write_result("UPDATE t SET a = 1", 4);
  ExecuteOptions o;
  o.save_to_history = true;
  o.tab_id = "tab-9";
  QueryResult r = service->run_statement("c1", "UPDATE t SET a = 1", o);
  // For a write total_rows carries the affected rows, 4 here, while the column list stays empty.
  EXPECT_EQ(r.total_rows, 4u);
  EXPECT_EQ(r.kind, StatementKind::Write);
  EXPECT_TRUE(r.columns.empty());
  EXPECT_EQ(r.page, 0u);
  // The history row is stored and announced first, so whoever receives the log event can already
  // find the row.
  EXPECT_EQ(events.kinds(), (std::vector<std::string>{"history", "log"}));
  auto log = events.last_log();
  // A write fills rows_affected and leaves row_count empty; a read does the reverse, as
  // ReadWithoutHistoryOnlyLogs shows.
  EXPECT_EQ(log.rows_affected, 4u);
  EXPECT_FALSE(log.row_count);
  EXPECT_EQ(log.tab_id, "tab-9");
  EXPECT_EQ(log.statement_type, StatementType::Update);
  EXPECT_TRUE(log.execution_time_ms);
  db->with_connection([](SqliteConnection& c) {
    auto st = c.prepare(
        "SELECT connection_id, sql, status, rows_affected, error_message, origin_channel, origin_client, "
        "origin_tool, origin_approval FROM history");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0), "c1");
    EXPECT_EQ(st.column_text(2), "success");
    EXPECT_EQ(st.column_int(3), 4);
    // Columns 4 to 8 are the error message and the four origin fields. They have to be NULL, not
    // empty texts, when the statement succeeded and its options name no origin.
    for (int col = 4; col <= 8; ++col) EXPECT_TRUE(st.is_null(col)) << col;
  });
}

TEST_F(StatementRunnerTest, ReadWithoutHistoryOnlyLogs) {
  service->run_statement("c1", "SELECT * FROM t", {});
  EXPECT_EQ(events.kinds(), (std::vector<std::string>{"log"}));
  // No row count was set on the server, so this is the memory provider's own default of 3 rows.
  EXPECT_EQ(events.last_log().row_count, 3u);
  EXPECT_EQ(history_rows(), 0);
}

TEST_F(StatementRunnerTest, FailureIsLoggedWithTheProviderErrorAndKept) {
  store_connection(false);
  server->fail_next("", make_app_error(ErrorCode::QUERY_001, "no such table: t"));
  ExecuteOptions o;
  o.save_to_history = true;
  // The error reaches the caller and is still logged and stored; saving to history is not tied to
  // success.
  EXPECT_THROW(service->run_statement("c1", "SELECT * FROM t", o), AppError);
  auto log = events.last_log();
  EXPECT_TRUE(log.is_error);
  // The log and the history row carry the same text, with the error code in brackets in front of
  // the provider's message.
  EXPECT_EQ(log.error_message, "[QUERY_001] no such table: t");
  EXPECT_FALSE(log.row_count);
  EXPECT_FALSE(log.rows_affected);
  db->with_connection([](SqliteConnection& c) {
    auto st = c.prepare("SELECT status, rows_affected, error_message FROM history");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0), "error");
    EXPECT_TRUE(st.is_null(1));
    EXPECT_EQ(st.column_text(2), "[QUERY_001] no such table: t");
  });
}

TEST_F(StatementRunnerTest, LostServerBecomesConnectionLost) {
  AppError marked = make_app_error(ErrorCode::QUERY_001, "pool timed out");
  // This context entry marks the error as one that may mean a dead server, so the service probes
  // the target before it decides what to throw.
  marked.add_context("probe_liveness", "1");
  server->fail_next("", marked);
  try {
    service->run_statement("c1", "SELECT * FROM t", {});
    FAIL();
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::CONN_011));  // nothing listens on 127.0.0.1:1
  }
  // The caller gets the connection error, but the log keeps what the provider said, with the
  // context appended. The pool also moves c1 to the Error state.
  EXPECT_EQ(events.last_log().error_message, "[QUERY_001] pool timed out (context: {\"probe_liveness\": \"1\"})");
  EXPECT_EQ(pool->runtime_info("c1")->state, RuntimeState::Error);
}

TEST_F(StatementRunnerTest, HistoryFailureDoesNotDisturbTheStatement) {
  store_connection(false);
  // Without the table the history insert fails. The statement still succeeds and its log event is
  // sent, but no history event is, because nothing was stored.
  db->with_connection([](SqliteConnection& c) { c.exec("DROP TABLE history"); });
  ExecuteOptions o;
  o.save_to_history = true;
  EXPECT_NO_THROW(service->run_statement("c1", "SELECT * FROM t", o));
  EXPECT_EQ(events.kinds(), (std::vector<std::string>{"log"}));
}

TEST_F(StatementRunnerTest, StatementsInvalidateColumnMetadataByKind) {
  struct Case {
    const char* sql;
    bool invalidates;
  };
  // BEGIN has to stay the last case: it leaves a transaction open on c1, and the checks after the
  // loop depend on that.
  for (const auto& c : {Case{"INSERT INTO t VALUES (1)", false}, Case{"SELECT * FROM t", false},
                        Case{"CREATE TABLE u (a INT)", true}, Case{"BEGIN", true}}) {
    // Read anew for each statement, because an earlier case may already have moved the generation.
    auto before = registry->invalidation_generation("c1");
    service->run_statement("c1", c.sql, {});
    EXPECT_EQ(registry->invalidation_generation("c1") != before, c.invalidates) << c.sql;
  }
  // BEGIN opened a transaction: the transaction generation moved; a failure inside moves it again.
  auto tx = registry->transaction_generation("c1");
  server->fail_next("", make_app_error(ErrorCode::QUERY_001, "boom"));
  EXPECT_THROW(service->run_statement("c1", "SELECT * FROM t", {}), AppError);
  // Exactly one step: the failed read counts once, although a read outside a transaction would not
  // touch the metadata.
  EXPECT_EQ(registry->transaction_generation("c1"), tx + 1);
  // A failing DDL still invalidates.
  auto before = registry->invalidation_generation("c1");
  server->fail_next("", make_app_error(ErrorCode::QUERY_001, "boom"));
  EXPECT_THROW(service->run_statement("c1", "CREATE TABLE v (a INT)", {}), AppError);
  EXPECT_NE(registry->invalidation_generation("c1"), before);
}

TEST_F(StatementRunnerTest, TableContextMergesCachedMetadataAndHintsParameters) {
  // The provider describes the column and its primary key separately. The service has to merge
  // both into the one result column checked below.
  TableColumnDescriptor id;
  id.descriptor.name = "id";
  id.descriptor.editability = Editability::Degraded;
  auto pg = std::make_shared<PostgresColumnDetails>();
  pg->native_type_name = "int4";
  id.details = pg;
  server->set_descriptors("t", MetadataAnswer<TableColumnDescriptor>::list({id}));
  server->set_primary_key("t", MetadataAnswer<std::string>::list({"id"}));
  server->set_estimate(42);
  ExecuteOptions o;
  o.table_context = QueryTableContext{"main", "t"};
  // Two parameters are passed, but the recorded call ends in 1: id has a column descriptor to take
  // a type hint from, while "other" matches no column.
  o.params = {QueryParamInput{"id", Json(1)}, QueryParamInput{"other", Json("x")}};
  // Switching the limit off makes the read go through execute_read_typed, whose recorded call is
  // the one that shows the hints.
  o.auto_limit = AutoLimitPolicy{AutoLimitKind::Disabled, 0};
  QueryResult r = service->run_statement("c1", "SELECT * FROM t WHERE id = ?", o);
  EXPECT_EQ(calls_starting("execute_read_typed").front(), "execute_read_typed:1");
  ASSERT_EQ(r.columns.size(), 1u);
  EXPECT_TRUE(r.columns[0].primary_key);
  EXPECT_EQ(r.columns[0].editability, Editability::Degraded);
  EXPECT_EQ(r.columns[0].native_type_name, "int4");
  // One key per returned row, for the memory provider's 3 default rows; the keys rely on id being
  // known as the primary key.
  EXPECT_EQ(r.row_keys.size(), 3u);
  EXPECT_FALSE(r.estimated_count);  // never with a table context

  ExecuteOptions page2;
  // An estimate is given for the first page only. With offset 50 it is absent, and the same query
  // without an offset returns the 42 set above.
  page2.offset = 50;
  EXPECT_FALSE(service->run_statement("c1", "SELECT * FROM t", page2).estimated_count);
  EXPECT_EQ(service->run_statement("c1", "SELECT * FROM t", {}).estimated_count, 42);
}

TEST_F(StatementRunnerTest, RedisConsolePathOnlyWithKeyOperations) {
  ExecuteOptions o;
  o.database = "db2";
  service->run_statement("c1", "SELECT * FROM t", o);
  // Naming a database is not enough to choose the console; the provider must offer key operations,
  // which the next line switches on.
  EXPECT_TRUE(calls_starting("console_exec").empty());
  server->set_redis_console(true);
  server->set_default_rows(500);
  QueryResult read = service->run_statement("c1", "SELECT * FROM t", o);
  // The recorded form is console_exec:database:limit:command, with "-" in place of the limit when
  // no page is asked for.
  EXPECT_EQ(calls_starting("console_exec"), (std::vector<std::string>{"console_exec:db2:500:SELECT * FROM t"}));
  EXPECT_EQ(read.auto_limit_applied, 500u);
  EXPECT_EQ(read.rows_in_page, 500u);
  EXPECT_EQ(read.kind, StatementKind::Read);

  // A command that writes goes without a page, and its answer is left as the console gave it.
  server->clear_calls();
  QueryResult write = service->run_statement("c1", "DELETE FROM t", o);
  EXPECT_EQ(calls_starting("console_exec"), (std::vector<std::string>{"console_exec:db2:-:DELETE FROM t"}));
  EXPECT_FALSE(write.auto_limit_applied);
  EXPECT_EQ(write.rows_in_page, 0u);
  EXPECT_EQ(write.kind, StatementKind::Write);
  EXPECT_FALSE(write.is_read_only);
}

TEST(JsonParams, BindValues) {
  std::vector<QueryParamInput> in = {
      {"a", Json(nullptr)},     {"b", Json(true)},         {"c", Json(-5)},
      {"d", Json(18446744073709551615ULL)}, {"e", Json(1.5)}, {"f", Json("x")},
      {"g", Json::array({1, 2})}, {"h", Json{{"k", 1}}},
  };
  auto out = json_params_to_values(in);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_TRUE(out[0].is_null());
  EXPECT_EQ(out[1], BindValue(true));
  EXPECT_EQ(out[2], BindValue(std::int64_t{-5}));
  EXPECT_EQ(out[3], BindValue(BindDecimal{"18446744073709551615"}));
  EXPECT_EQ(out[4], BindValue(1.5));
  EXPECT_EQ(out[5], BindValue(std::string("x")));
  EXPECT_EQ(out[6], BindValue(std::string("[1,2]")));
  EXPECT_EQ(out[7], BindValue(std::string("{\"k\":1}")));
}

TEST(ExecutionLog, StatementTypes) {
  struct Case {
    const char* sql;
    StatementType type;
  };
  // The type follows the first word, with leading spaces skipped and case ignored. The word has to
  // stand alone: "SELECT(1)" and "COMMIT;" fall to Other because the bracket or semicolon sticks
  // to it.
  for (const auto& c : {Case{"   select 1", StatementType::Query}, Case{"WITH a AS (SELECT 1) SELECT 1", StatementType::Query},
                        Case{"InSeRt INTO t VALUES (1)", StatementType::Update}, Case{"VACUUM", StatementType::Other},
                        Case{"CALL p()", StatementType::Other}, Case{"", StatementType::Other},
                        Case{"BEGIN TRANSACTION", StatementType::Transaction},
                        Case{"START TRANSACTION", StatementType::Transaction},
                        Case{"RELEASE SAVEPOINT a", StatementType::Transaction}, Case{"END", StatementType::Other},
                        Case{"SELECT(1)", StatementType::Other}, Case{"COMMIT;", StatementType::Other},
                        Case{"truncate t", StatementType::Ddl}, Case{"PRAGMA x", StatementType::Query}}) {
    EXPECT_EQ(execution_statement_type(c.sql), c.type) << c.sql;
  }
}

TEST(ExecutionLog, HistoryTimesAndClosedSink) {
  using namespace std::chrono;
  UtcTime whole = sys_days{year{2025} / 3 / 1} + hours(14) + minutes(5) + seconds(9);
  // Whole seconds are written without a fraction; otherwise the text has all nine digits, as in
  // the next check.
  EXPECT_EQ(history_time_text(whole), "2025-03-01 14:05:09+00:00");
  EXPECT_EQ(history_time_text(whole + nanoseconds(123456789)), "2025-03-01 14:05:09.123456789+00:00");
  // Milliseconds are cut, not rounded: 2,999,999,999 ns gives 2999, not 3000.
  EXPECT_EQ(elapsed_ms(nanoseconds(2'999'999'999)), 2999u);

  int delivered = 0;
  DatabaseEventSink sink([&](const DatabaseEvent&) { ++delivered; });
  sink.send(HistoryUpdated{});
  sink.close();
  // Sending after close() is allowed and does nothing, so the count stays at 1.
  sink.send(HistoryUpdated{});
  EXPECT_EQ(delivered, 1);
}

TEST_F(StatementRunnerTest, ServerVersion) {
  QueryResult version;
  // The version is the second column of the first row. The other two cells are there to show that
  // they are not picked.
  version.rows = {ResultRow{Json("memory"), Json("16.2 on x86_64"), Json(3)}};
  server->set_read_result("SELECT 'memory', version()", version);
  EXPECT_EQ(get_server_version(*service, "c1"), "16.2 on x86_64");
  EXPECT_EQ(server_version_with_timeout(service, "c1"), "16.2 on x86_64");
  // run_statement throws for an unknown connection; here the failure becomes an absent version.
  EXPECT_EQ(get_server_version(*service, "nope"), std::nullopt);
  struct Case {
    const char* text;
    std::optional<std::uint32_t> major;
  };
  // The first run of digits is taken, wherever it stands: "8.0.36" gives 8. A run too large for 32
  // bits, such as 12345678901, gives nothing instead of a wrapped number, while 4294967295 just
  // fits.
  for (const auto& c : {Case{"PostgreSQL 16.2 on x86_64", 16}, Case{"8.0.36", 8}, Case{"no digits", std::nullopt},
                        Case{"v 12345678901.2", std::nullopt}, Case{"4294967295", 4294967295u}}) {
    EXPECT_EQ(parse_server_major(c.text), c.major) << c.text;
  }
}

TEST(FinalizeAutoLimitTest, RowsAsTextAreCountedAndCutLikeValues) {
  // Builds the same rows either as JSON values or as ready-made text. The row keys are filled in
  // both forms, so a cut has to shorten them along with the rows.
  auto result_of = [](std::size_t rows, bool as_text) {
    QueryResult r;
    r.columns.resize(1);
    r.total_rows = rows;
    if (as_text) r.row_text = RowText(1);
    for (std::size_t i = 0; i < rows; ++i) {
      r.row_keys.push_back(std::to_string(i));
      if (!as_text) {
        r.rows.push_back({Json(i)});
        continue;
      }
      // The calls must nest in this order, since the start and end calls write the brackets and
      // separators around the raw cell text.
      r.row_text->start_row();
      r.row_text->start_cell(0);
      r.row_text->text += std::to_string(i);
      r.row_text->end_cell();
      r.row_text->end_row();
    }
    return r;
  };
  struct Case {
    std::size_t rows;
    std::optional<std::uint64_t> limit;
    std::optional<AutoLimitEligibility> eligibility;
  };
  using enum AutoLimitEligibility;
  // The cases cover no limit, a limit just met, and more rows than the limit under each
  // eligibility. With {2, 3, NotEligible} there is nothing to cut.
  for (const Case c : {Case{5, std::nullopt, std::nullopt}, Case{5, 5, Eligible}, Case{5, 3, Eligible},
                       Case{5, 3, NotEligible}, Case{2, 3, NotEligible}, Case{5, 3, AlreadyLimited}}) {
    QueryResult values = finalize_auto_limit(result_of(c.rows, false), c.limit, c.eligibility);
    QueryResult text = finalize_auto_limit(result_of(c.rows, true), c.limit, c.eligibility);
    const std::string label = std::to_string(c.rows) + " rows, eligibility " +
                              (c.eligibility ? std::to_string(static_cast<int>(*c.eligibility)) : "none");
    // No expected numbers are written down: the result with values is the reference, and the text
    // form has to agree with it field by field.
    EXPECT_EQ(text.rows_in_page, values.rows_in_page) << label;
    EXPECT_EQ(text.total_rows, values.total_rows) << label;
    EXPECT_EQ(text.auto_limit_applied, values.auto_limit_applied) << label;
    EXPECT_EQ(text.row_keys, values.row_keys) << label;
    ASSERT_TRUE(text.row_text.has_value());
    EXPECT_EQ(text.row_text->size(), values.rows.size()) << label;
    // The text holds the rows without the outer brackets, so they are added before comparing: two
    // rows read [[0],[1]]. A cut that left a trailing comma or half a row would fail here.
    EXPECT_EQ("[" + text.row_text->text + "]", Json(values.rows).dump()) << label;
  }
}

}  // namespace
}  // namespace qv::testing
