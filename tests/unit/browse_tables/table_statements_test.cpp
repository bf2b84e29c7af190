// The table maintenance routines against an engine double whose client pool lends a different
// session to every statement outside a transaction, each session with its own foreign-key
// switch (as a MySQL server keeps it): statements that depend on session state must share one
// session and leave every pooled session as they found it. Also the pure pieces: kind names,
// drop kinds and the truncate options reader.
#include "services/catalogue/table_ops.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <sstream>

#include "support/errors/errors.hpp"
#include "services/app_services.hpp"
#include "repositories/store/app_database.hpp"
#include "providers/database/pool/column_registry.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "runtime/worker_pool.hpp"
#include "services/database/database_service.hpp"
#include "services/queries/query_service.hpp"
#include "services/queries/query_tracker.hpp"
#include "support/ipc_harness.hpp"
#include "support/service_stack.hpp"
#include "support/memory_provider.hpp"
#include "providers/database/common/statement_builders.hpp"

namespace qv::testing {
namespace {

// Equal to the number of statements in a foreign-key-off truncate. If each one borrowed a session
// of its own they would run on 0, 1 and 2, so the switch would be turned off on one session and
// the truncate would run on another.
constexpr std::size_t kSessions = 3;

// The server side: its sessions' foreign-key switches and what ran where.
struct SessionServer {
  // Guards every field below. It is not recursive, so code that holds it must not call lend, run
  // or catalogue_call.
  std::mutex mutex;
  // One switch per session, all on at first. The tests never reset it, so a switch left off by one
  // case would still be seen in the next.
  std::vector<bool> fk_checks = std::vector<bool>(kSessions, true);
  std::size_t next = 0;
  // Session index and statement text in order of execution, failed statements included.
  std::vector<std::pair<std::size_t, std::string>> runs;
  // What each successful TRUNCATE found its own session's switch set to; false means the checks
  // were off.
  std::vector<bool> truncate_saw_checks;
  std::vector<bool> estimates_on_fork;
  std::optional<std::string> failing;  // this statement text fails
  std::optional<AppError> catalogue_failure;  // listings, sizes and estimates fail with it
  bool fork = false;

  void catalogue_call() {
    std::lock_guard lock(mutex);
    if (catalogue_failure) throw *catalogue_failure;
  }

  // Hands out sessions in turn: 0, 1, 2, then 0 again. Two calls in a row never give the same
  // session, so statements that share one must have been pinned to it.
  std::size_t lend() {
    std::lock_guard lock(mutex);
    return next++ % kSessions;
  }
  void run(std::size_t session, std::string_view sql) {
    std::lock_guard lock(mutex);
    // Recorded before the failure check, so that a failing truncate still counts as a statement
    // that ran.
    runs.emplace_back(session, std::string(sql));
    // The whole text has to match. The throw comes before any state changes, so a failed truncate
    // adds nothing to truncate_saw_checks.
    if (failing && *failing == sql) {
      throw make_app_error(ErrorCode::QUERY_004, "Cannot truncate a table referenced in a foreign key constraint");
    }
    if (sql == "SET FOREIGN_KEY_CHECKS=0") fk_checks[session] = false;
    if (sql == "SET FOREIGN_KEY_CHECKS=1") fk_checks[session] = true;
    if (sql.rfind("TRUNCATE", 0) == 0) truncate_saw_checks.push_back(fk_checks[session]);
  }
};

// Pins a session for the length of a transaction and borrows a new one for each statement outside
// it. A caller that forgets the transaction therefore spreads its statements over several
// sessions, and the tests can see it in the server's record.
class PooledSessionsProvider : public MemoryProvider {
 public:
  PooledSessionsProvider(std::shared_ptr<MemoryServer> memory, std::shared_ptr<SessionServer> server,
                         bool forked = false)
      : MemoryProvider(memory, forked), memory_(std::move(memory)), server_(std::move(server)), forked_(forked) {}

  QueryResult execute_read(std::string_view sql, const std::vector<BindValue>&, const ReadContext& = {}) override {
    // lend is called only when nothing is pinned, so statements within a transaction do not
    // advance the rotation.
    server_->run(pinned_ ? *pinned_ : server_->lend(), sql);
    return QueryResult{};
  }
  std::uint64_t execute_write(std::string_view sql, const std::vector<BindValue>&) override {
    server_->run(pinned_ ? *pinned_ : server_->lend(), sql);
    return 0;
  }
  // Borrows a session but records no run, so opening a transaction does not show up in the
  // server's runs. Commit and rollback merely let the session go: its switch keeps the last value,
  // as session state does.
  void begin_transaction() override { pinned_ = server_->lend(); }
  void commit_transaction() override { pinned_.reset(); }
  void rollback_transaction() override { pinned_.reset(); }
  bool in_transaction() override { return pinned_.has_value(); }
  std::vector<std::string> truncate_statements(std::string_view table, const TruncateOptions& options) override {
    // The schema is fixed to shop, which is why the tests expect `shop`.`orders` although they
    // pass an empty database name.
    return truncate_table_sql(SqlDialect::MySql, "shop", table, options);
  }
  std::vector<TableInfo> list_tables(std::string_view, bool) override {
    server_->catalogue_call();
    return {};
  }
  std::optional<std::int64_t> table_size(std::string_view, std::string_view) override {
    server_->catalogue_call();
    return 4096;
  }
  std::optional<std::int64_t> estimated_row_count(std::string_view, std::string_view) override {
    // This call takes the server's mutex and releases it before returning, so locking again on the
    // next line does not deadlock.
    server_->catalogue_call();
    std::lock_guard lock(server_->mutex);
    // Notes which kind of provider answered, so that a test can tell a fork from the pooled
    // provider.
    server_->estimates_on_fork.push_back(forked_);
    return std::nullopt;
  }
  std::unique_ptr<DatabaseProvider> fork_shared() override {
    // Null tells the caller that this engine cannot be forked and the work has to run on the
    // provider itself.
    if (!server_->fork) return nullptr;
    // The fork shares the server, so its runs and switches land in the same record, but it starts
    // with no pinned session even if this provider has a transaction open.
    return std::make_unique<PooledSessionsProvider>(memory_, server_, true);
  }

 private:
  std::shared_ptr<MemoryServer> memory_;
  std::shared_ptr<SessionServer> server_;
  // The session of the open transaction. Being set is also what in_transaction reports.
  std::optional<std::size_t> pinned_;
  bool forked_ = false;
};

// Puts the real services on top of the double and collects their execution log. Tests compare two
// records: what the server ran and what the services logged.
class PinnedStatementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory->dialect = ParserDialect::MySql;
    // The shared pointers are captured by value, so every provider the pool creates talks to the
    // same server and memory.
    auto factory = [m = memory, s = server](const CreateProviderRequest& request) {
      auto p = std::make_unique<PooledSessionsProvider>(m, s);
      p->connect_with_config(request.target, default_provider_options());
      return make_provider_handle(std::move(p));
    };
    // Keeps execution-log events and drops the other kinds. The lock is there because events may
    // be sent from a thread other than the test's.
    auto sink = std::make_shared<DatabaseEventSink>([this](const DatabaseEvent& e) {
      std::lock_guard lock(log_mutex);
      if (const auto* entry = std::get_if<ExecutionLogEvent>(&e)) log.push_back(*entry);
    });
    test::build_statement_services(services, dir.path(), factory, sink, 8);
  }

  // Plants the connection row directly in the store. Only the refusal test needs it: the read-only
  // flag is read from there, and the refusal message quotes the name Shop.
  void store_connection(bool read_only) {
    services.db->with_connection([&](SqliteConnection& c) {
      auto st = c.prepare(
          "INSERT INTO connections (id, name, database_type, config, created_at, updated_at, read_only) "
          "VALUES ('c1', 'Shop', 'mysql', '{}', '2025-01-01', '2025-01-01', ?1)");
      st.bind(1, read_only);
      st.run();
    });
  }

  // Returns a copy, so callers can inspect it without holding the lock.
  std::vector<ExecutionLogEvent> entries() {
    std::lock_guard lock(log_mutex);
    return log;
  }

  test::TempDir dir;
  std::shared_ptr<MemoryServer> memory = std::make_shared<MemoryServer>();
  std::shared_ptr<SessionServer> server = std::make_shared<SessionServer>();
  AppServices services;
  std::mutex log_mutex;
  std::vector<ExecutionLogEvent> log;
};

TEST_F(PinnedStatementsTest, ForeignKeySwitchStaysOnOneSessionAndIsAlwaysRestored) {
  const std::string truncate = "TRUNCATE TABLE `shop`.`orders`";
  struct Case {
    const char* name;
    bool fork;
    bool fail;
  };
  // Crosses both places the run can happen with both outcomes, since the switch has to be restored
  // in each of the four.
  const Case cases[] = {
      {"on a fork", true, false},
      {"on the provider", false, false},
      {"failing on a fork", true, true},
      {"failing on the provider", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(server->mutex);
      // Clears the record but neither the switches nor the rotation, so each case starts on a
      // later session and sees any switch an earlier case left off.
      server->runs.clear();
      server->truncate_saw_checks.clear();
      server->fork = c.fork;
      server->failing = c.fail ? std::optional<std::string>(truncate) : std::nullopt;
    }
    {
      std::lock_guard lock(log_mutex);
      log.clear();
    }
    // Taken anew for each case; the check at the end wants it changed even when the truncate
    // failed.
    const auto generation = services.column_registry->invalidation_generation("c1");
    TruncateOptions options;
    options.disable_fk_checks = true;
    if (c.fail) {
      try {
        truncate_table(services, "c1", "", "orders", options);
        ADD_FAILURE() << "expected the truncate to fail";
      } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "QUERY_004");
      }
    } else {
      truncate_table(services, "c1", "", "orders", options);
    }

    std::lock_guard lock(server->mutex);
    // Three even in the failing cases: the statement that turns the checks on again must follow
    // the failed truncate. The transaction adds no entry of its own.
    ASSERT_EQ(server->runs.size(), 3u);
    EXPECT_EQ(server->runs[0].second, "SET FOREIGN_KEY_CHECKS=0");
    EXPECT_EQ(server->runs[1].second, truncate);
    EXPECT_EQ(server->runs[2].second, "SET FOREIGN_KEY_CHECKS=1");
    // Together with the next line this requires one session for all three statements. Borrowed one
    // by one, they would have three different indexes.
    EXPECT_EQ(server->runs[0].first, server->runs[1].first);
    EXPECT_EQ(server->runs[1].first, server->runs[2].first);
    // A failed truncate throws before its switch is noted, so there is nothing to compare in those
    // cases.
    if (!c.fail) {
      EXPECT_EQ(server->truncate_saw_checks, std::vector<bool>{false});
    }
    // No pooled session is left with its checks off.
    EXPECT_EQ(server->fk_checks, std::vector<bool>(kSessions, true));

    auto logged = entries();
    ASSERT_EQ(logged.size(), 3u);
    // The log must tell the same story in the same order as the server, with the error on the
    // truncate alone and not on the statements around it.
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(logged[i].statement, server->runs[i].second);
      EXPECT_EQ(logged[i].is_error, c.fail && i == 1) << i;
    }
    if (c.fail) {
      EXPECT_EQ(logged[1].error_message.value_or(""),
                "[QUERY_004] Cannot truncate a table referenced in a foreign key constraint");
    }
    EXPECT_NE(services.column_registry->invalidation_generation("c1"), generation);
    ProviderGuard guard = services.pool->get_provider("c1")->lock();
    // A transaction left open would keep the session pinned and hold up later work on this
    // connection.
    EXPECT_FALSE(guard->in_transaction());
  }
}

TEST_F(PinnedStatementsTest, RefusalsRunNothing) {
  TruncateOptions fk_off;
  fk_off.disable_fk_checks = true;
  struct Case {
    const char* name;
    TruncateOptions options;
    std::string code;
  };
  // A read-only connection refuses the single statement and the pinned run alike.
  store_connection(true);
  // The options decide the route: with the foreign-key flag three statements run on a pinned
  // session, without it a single statement runs. Both routes need their own check.
  for (const Case& c : {Case{"pinned run", fk_off, "QUERY_010"}, Case{"single statement", TruncateOptions{}, "QUERY_010"}}) {
    try {
      truncate_table(services, "c1", "", "orders", c.options);
      ADD_FAILURE() << c.name;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
      EXPECT_NE(e.message().find("Connection 'Shop' is in read-only mode."), std::string::npos) << e.message();
    }
  }
  // Lifts the read-only refusal, so that the errors below can only come from the open transaction.
  services.db->with_connection([](SqliteConnection& c) { c.prepare("UPDATE connections SET read_only = 0").run(); });

  // A session's open transaction on the connection: the run would land in it.
  services.pool->set_session_connection("c1", "s1");
  // The guard is a temporary and releases the provider at the end of the statement, while the
  // transaction stays open for the calls below.
  services.pool->get_provider("c1")->lock()->begin_transaction();
  for (const Case& c : {Case{"pinned run", fk_off, "TX_001"}, Case{"single statement", TruncateOptions{}, "TX_001"}}) {
    try {
      truncate_table(services, "c1", "", "orders", c.options);
      ADD_FAILURE() << c.name;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
    }
  }
  services.pool->get_provider("c1")->lock()->rollback_transaction();
  services.pool->clear_session_connection("c1");

  std::lock_guard lock(server->mutex);
  // Covers all four refusals. The begin and rollback made by the test leave no run behind, so even
  // one entry would mean that a refused truncate reached the server.
  EXPECT_TRUE(server->runs.empty());
  EXPECT_TRUE(entries().empty());
}

TEST_F(PinnedStatementsTest, SingleStatementsAndEmptyLists) {
  truncate_table(services, "c1", "", "orders", TruncateOptions{});
  // An empty list must be accepted and do nothing; the totals of one run and one log entry below
  // both belong to the truncate before it. Without the foreign-key flag that truncate has no
  // switch statements around it.
  run_table_statements(services, "c1", {});
  std::lock_guard lock(server->mutex);
  ASSERT_EQ(server->runs.size(), 1u);
  EXPECT_EQ(server->runs[0].second, "TRUNCATE TABLE `shop`.`orders`");
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(PinnedStatementsTest, EstimatedCountLogsUnderItsLabel) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> estimate;
    std::optional<std::string> schema;
    std::optional<std::string> tab;
  };
  // The memory engine has no estimate; the entry then carries no row count.
  const Case cases[] = {
      {"no schema", std::nullopt, std::nullopt, std::nullopt},
      {"with schema and tab", std::nullopt, std::string("sales"), std::string("tab-1")},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(log_mutex);
      log.clear();
    }
    // The dotted table name goes into the label as given and is not split; the entry's database
    // comes from the schema argument alone, so it is empty in the first case.
    EXPECT_EQ(get_estimated_count(services, "c1", "sales.orders", c.schema, c.tab), c.estimate) << c.name;
    auto logged = entries();
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_EQ(logged[0].statement, "-- ESTIMATED COUNT: sales.orders") << c.name;
    EXPECT_EQ(logged[0].database, c.schema) << c.name;
    EXPECT_EQ(logged[0].tab_id, c.tab) << c.name;
    EXPECT_FALSE(logged[0].row_count.has_value()) << c.name;
  }
  // A fork serves the count unless a transaction is open on the provider.
  struct Path {
    bool fork;
    bool in_transaction;
    bool on_fork;
  };
  // The middle case is the telling one: a fork is available, but the open transaction keeps the
  // count on the provider. In the last case there is no fork to use.
  for (const Path& p : {Path{true, false, true}, Path{true, true, false}, Path{false, false, false}}) {
    {
      std::lock_guard lock(server->mutex);
      server->fork = p.fork;
      server->estimates_on_fork.clear();
    }
    if (p.in_transaction) services.pool->get_provider("c1")->lock()->begin_transaction();
    get_estimated_count(services, "c1", "orders", std::nullopt, std::nullopt);
    if (p.in_transaction) services.pool->get_provider("c1")->lock()->rollback_transaction();
    std::lock_guard lock(server->mutex);
    EXPECT_EQ(server->estimates_on_fork, std::vector<bool>{p.on_fork}) << p.fork << p.in_transaction;
  }
  // An unknown connection leaves no entry.
  {
    std::lock_guard lock(log_mutex);
    log.clear();
  }
  EXPECT_THROW(get_estimated_count(services, "nope", "t", std::nullopt, std::nullopt), AppError);
  EXPECT_TRUE(entries().empty());
}

TEST_F(PinnedStatementsTest, CatalogueFailuresPassTheLivenessRule) {
  // The server stopped answering: the probe finds nothing listening at the target.
  AppError timed_out = make_app_error(ErrorCode::QUERY_001, "Failed to get table info: timed out");
  // This context entry is what asks for the liveness probe. The code by itself, QUERY_001, is also
  // that of an ordinary failed count.
  add_error_context(timed_out, "probe_liveness", "1");
  {
    std::lock_guard lock(server->mutex);
    server->catalogue_failure = timed_out;
  }
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string label;
  };
  // The labels differ: the failed info call is expected in the log under the bare table name, the
  // other two under their comment text.
  const Case cases[] = {
      {"info", [&] { get_table_info(services, "c1", "orders", std::string("shop")); }, "orders"},
      {"estimate", [&] { get_estimated_count(services, "c1", "orders", std::nullopt, std::nullopt); },
       "-- ESTIMATED COUNT: orders"},
      {"listing", [&] { list_database_tables(services, "c1", std::string("shop"), false, std::nullopt); },
       "-- LIST TABLES FROM shop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends with the connection in the Error state, so it has to be put back for the next
    // one to prove the change again.
    services.pool->set_runtime_state("c1", RuntimeState::Connected, ChangeOrigin::System);
    {
      std::lock_guard lock(log_mutex);
      log.clear();
    }
    try {
      c.call();
      ADD_FAILURE() << "expected a failure";
    } catch (const AppError& e) {
      // The caller gets the connection error in place of the provider's QUERY_001, which survives
      // only in the log entry checked below.
      EXPECT_EQ(e.code(), "CONN_011");
      EXPECT_EQ(e.message(), "Connection lost - the database server is unreachable");
    }
    // The log keeps the provider's own error; the connection is marked lost.
    auto logged = entries();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].statement, c.label);
    EXPECT_TRUE(logged[0].is_error);
    EXPECT_EQ(logged[0].error_message.value_or("").rfind("[QUERY_001] Failed to get table info: timed out", 0), 0u);
    EXPECT_EQ(services.pool->runtime_info("c1")->state, RuntimeState::Error);
  }
  {
    std::lock_guard lock(server->mutex);
    server->catalogue_failure.reset();
  }
  TableInfo info = get_table_info(services, "c1", "orders", std::nullopt);
  // The size is the double's fixed answer. The missing schema stays missing in the result.
  EXPECT_EQ(info.size, 4096);
  EXPECT_EQ(info.type, "TABLE");
  EXPECT_FALSE(info.schema.has_value());
  // An engine without a column statement answers no columns and runs nothing.
  {
    std::lock_guard lock(log_mutex);
    log.clear();
  }
  EXPECT_TRUE(get_table_columns(services, "c1", "shop", "orders").empty());
  EXPECT_TRUE(entries().empty());
  std::lock_guard lock(server->mutex);
  // Holds for the whole test, since the double's catalogue calls do not go through run.
  EXPECT_TRUE(server->runs.empty());
}

TEST(TableKindNames, MappedForTheListing) {
  // Lower-cases the text and turns each space into an underscore, one for one: the two spaces in
  // "System  View" give two underscores. Letters outside ASCII are lower-cased too.
  const std::pair<const char*, const char*> cases[] = {
      {"TABLE", "table"},
      {"VIEW", "view"},
      {"view", "view"},
      {"MATERIALIZED VIEW", "materialized_view"},
      {"FUNCTION", "function"},
      {"PROCEDURE", "procedure"},
      {"FOREIGN TABLE", "foreign_table"},
      {"System  View", "system__view"},
      {"ÉVÉNEMENT ΣΑΒ", "événement_σαβ"},
      {"collection", "collection"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(table_kind_name(kind), name) << kind;
}

TEST(DropKinds, ResolvedWithoutCaseOrRefused) {
  // No text at all means a table, but an empty text is refused below.
  const std::pair<std::optional<std::string>, DropObjectKind> accepted[] = {
      {std::nullopt, DropObjectKind::Table},
      {"TABLE", DropObjectKind::Table},
      {"View", DropObjectKind::View},
      {"view", DropObjectKind::View},
      {"MATERIALIZED_VIEW", DropObjectKind::MaterializedView},
      {"Function", DropObjectKind::Function},
      {"procedure", DropObjectKind::Procedure},
      {"collection", DropObjectKind::Collection},
  };
  for (const auto& [text, kind] : accepted) EXPECT_EQ(resolve_drop_kind(text), kind) << text.value_or("-");
  // Near misses: a space where the underscore belongs, an accented letter and a trailing blank.
  // The text is compared without case but is neither trimmed nor otherwise adjusted.
  for (const char* text : {"materialized view", "index", "", "tablé", "TABLE "}) {
    try {
      resolve_drop_kind(std::string(text));
      ADD_FAILURE() << text;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "VALID_001");
      // The message quotes the text exactly as it was given.
      EXPECT_EQ(e.message(), std::string("Unsupported drop object type '") + text + "'");
    }
  }
}

TEST(TruncateOptionsReader, FlagsNullsAndRefusals) {
  struct Case {
    const char* json;
    bool cascade, restart, fk;
  };
  // Null, whether for the whole value or for one flag, counts as false, and unknown keys such as
  // "other" are ignored.
  const Case cases[] = {
      {"null", false, false, false},
      {"{}", false, false, false},
      {R"({"cascade":true,"restartIdentity":null,"other":5})", true, false, false},
      {R"({"restartIdentity":true,"disableFkChecks":true})", false, true, true},
  };
  for (const auto& c : cases) {
    TruncateOptions o = read_truncate_options(Json::parse(c.json));
    EXPECT_EQ(o.cascade, c.cascade) << c.json;
    EXPECT_EQ(o.restart_identity, c.restart) << c.json;
    EXPECT_EQ(o.disable_fk_checks, c.fk) << c.json;
  }
  // Flags must be real booleans, so 1 and "yes" are refused, and so are an array or a plain true
  // in place of the object.
  for (const char* bad : {R"({"cascade":"yes"})", R"({"disableFkChecks":1})", "[]", "true"}) {
    EXPECT_THROW(read_truncate_options(Json::parse(bad)), JsonReadError) << bad;
  }
}

}  // namespace
}  // namespace qv::testing
