// The single-row change run against an engine double: commit for 0 or 1 changed rows, rollback
// with an error for more, rollback on a failure or a read-only refusal, no joining of an open
// transaction; and the cell edit's engine paths (ClickHouse refusal, the engine's own form).
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "support/errors/errors.hpp"
#include "services/app_services.hpp"
#include "repositories/store/app_database.hpp"
#include "providers/database/pool/column_registry.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "runtime/worker_pool.hpp"
#include "services/catalogue/catalogue_calls.hpp"
#include "services/database/database_service.hpp"
#include "services/catalogue/row_ops.hpp"
#include "services/queries/query_service.hpp"
#include "services/queries/query_tracker.hpp"
#include "support/ipc_harness.hpp"
#include "support/service_stack.hpp"
#include "support/memory_provider.hpp"

namespace qv::testing {
namespace {

// Records the transaction calls beside the statements.
class TransactionRecordingProvider : public MemoryProvider {
 public:
  // The base receives its own copy of the pointer before server_ takes the original by move: bases
  // are initialised ahead of members, so the move can't empty what MemoryProvider is given.
  TransactionRecordingProvider(std::shared_ptr<MemoryServer> server, std::shared_ptr<bool> transactions)
      : MemoryProvider(server), server_(std::move(server)), transactions_(std::move(transactions)) {}
  // Read through the shared flag at every call, so a test that flips it changes providers that
  // already exist.
  bool supports_transactions() const override { return *transactions_; }
  void begin_transaction() override {
    // Recorded before the base call, here and in the two overrides below, so the trail shows the
    // attempt even when the base call throws.
    server_->record("begin");
    MemoryProvider::begin_transaction();
  }
  void commit_transaction() override {
    server_->record("commit");
    MemoryProvider::commit_transaction();
  }
  void rollback_transaction() override {
    server_->record("rollback");
    MemoryProvider::rollback_transaction();
  }

 private:
  std::shared_ptr<MemoryServer> server_;
  std::shared_ptr<bool> transactions_;
};

// Serves as lookup key as well as statement: the planned write results, the planned failure and
// the log checks all match on this exact text.
constexpr const char* kDelete = "DELETE FROM \"t\" WHERE \"id\" = ?";

class SingleRowRunTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start() {
    // Captures the shared pointers by value, so every provider the pool asks for reports to the
    // one server and obeys the one flag the fixture holds.
    auto factory = [m = memory, t = transactions](const CreateProviderRequest& request) {
      auto p = std::make_unique<TransactionRecordingProvider>(m, t);
      p->connect_with_config(request.target, default_provider_options());
      return make_provider_handle(std::move(p));
    };
    // Keeps only the execution-log events and drops the other kinds. The lock pairs with the one
    // the first test takes before it reads log.
    auto sink = std::make_shared<DatabaseEventSink>([this](const DatabaseEvent& e) {
      std::lock_guard lock(log_mutex);
      if (const auto* entry = std::get_if<ExecutionLogEvent>(&e)) log.push_back(*entry);
    });
    test::build_statement_services(services, dir.path(), factory, sink, 4);
  }

  // Adds the stored row for c1, the id every test uses. The parameters are numbered, so read_only
  // goes to ?1 although ?2 stands earlier in the text. Tests that don't call this run without a
  // stored row.
  void store_connection(bool read_only, const std::string& type = "sqlite") {
    services.db->with_connection([&](SqliteConnection& c) {
      auto st = c.prepare(
          "INSERT INTO connections (id, name, database_type, config, created_at, updated_at, read_only) "
          "VALUES ('c1', 'Shop', ?2, '{}', '2025-01-01', '2025-01-01', ?1)");
      st.bind(1, read_only);
      st.bind(2, type);
      st.run();
    });
  }

  // The transaction calls and writes, in order.
  std::vector<std::string> trail() {
    std::vector<std::string> out;
    // rfind with position 0 is a prefix test: "execute_write:1:DELETE ..." passes, while calls of
    // other kinds, such as reads, are left out.
    for (const auto& call : memory->calls()) {
      if (call == "begin" || call == "commit" || call == "rollback" || call.rfind("execute_write", 0) == 0) {
        out.push_back(call);
      }
    }
    return out;
  }

  // Asks the pooled provider itself, under its lock, so a transaction left open shows up even if
  // the recorded calls look balanced.
  bool provider_in_transaction() {
    ProviderHandle p = services.pool->get_provider("c1");
    ProviderGuard g = p->lock();
    return g->in_transaction();
  }

  // The value 7 selects nothing: the affected count is whatever set_write_result planned for
  // kDelete. Errors reach the caller as AppError.
  QueryResult run_delete() {
    RowStatement st{kDelete, {QueryParamInput{"id", 7}}};
    return run_single_row_statement(services, "c1", st, row_statement_options(st, make_table_context("", "t"), std::nullopt));
  }

  test::TempDir dir;
  std::shared_ptr<MemoryServer> memory = std::make_shared<MemoryServer>();
  std::shared_ptr<bool> transactions = std::make_shared<bool>(true);
  AppServices services;
  std::mutex log_mutex;
  std::vector<ExecutionLogEvent> log;
};

TEST_F(SingleRowRunTest, CommitsOneOrNoRowAndRollsBackMore) {
  // The 1 agrees with the statement's single placeholder, as the 2 does in the cell edits further
  // down.
  const std::string write = std::string("execute_write:1:") + kDelete;
  struct Case {
    std::uint64_t affected;
    bool committed;
  };
  // 0 and 1 are the last counts that commit and 2 is the first that must not; 500 checks that the
  // message carries the real count.
  for (const Case& c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{500, false}}) {
    SCOPED_TRACE(c.affected);
    // Without this the trail would still hold the previous case's calls and the exact comparison
    // would fail.
    memory->clear_calls();
    memory->set_write_result(kDelete, c.affected);
    if (c.committed) {
      EXPECT_EQ(run_delete().total_rows, c.affected);
      EXPECT_EQ(trail(), (std::vector<std::string>{"begin", write, "commit"}));
    } else {
      try {
        run_delete();
        // ADD_FAILURE records the failure without throwing, so the catch below can't swallow it.
        ADD_FAILURE() << "committed";
      } catch (const AppError& e) {
        EXPECT_TRUE(e.is(ErrorCode::QUERY_004));
        EXPECT_NE(e.message().find("matched " + std::to_string(c.affected) + " rows"), std::string::npos) << e.message();
      }
      EXPECT_EQ(trail(), (std::vector<std::string>{"begin", write, "rollback"}));
    }
    EXPECT_FALSE(provider_in_transaction());
    EXPECT_FALSE(services.pool->session_connection("c1"));
  }
  // Every run left its execution-log entry; each rolled-back change one more, as an error.
  std::lock_guard lock(log_mutex);
  // Four deletes plus two rollbacks (for 2 and 500 rows) make 6, which also shows that begin and
  // commit leave no entry.
  EXPECT_EQ(log.size(), 6u);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const ExecutionLogEvent& e) { return e.statement == kDelete; }), 4);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const ExecutionLogEvent& e) { return e.statement == "ROLLBACK" && e.is_error; }),
            2);
}

TEST_F(SingleRowRunTest, FailuresRollBackAndOpenTransactionsAreNotJoined) {
  memory->fail_next(kDelete, make_app_error(ErrorCode::QUERY_004, "constraint failed"));
  try {
    run_delete();
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    // The caller must see the statement's own error, not one about the rollback that followed it.
    EXPECT_EQ(e.message(), "constraint failed");
  }
  EXPECT_EQ(trail(), (std::vector<std::string>{"begin", std::string("execute_write:1:") + kDelete, "rollback"}));
  EXPECT_FALSE(provider_in_transaction());

  // Read-only: refused inside the transaction, which is rolled back; nothing was written.
  store_connection(true);
  memory->clear_calls();
  try {
    run_delete();
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::QUERY_010)) << e.message();
  }
  EXPECT_EQ(trail(), (std::vector<std::string>{"begin", "rollback"}));
  EXPECT_FALSE(services.pool->session_connection("c1"));

  // A transaction already open on the provider: TX_001 and nothing runs or ends.
  {
    // The inner scope gives the provider's lock back before run_delete needs the same provider;
    // the transaction stays open.
    ProviderHandle p = services.pool->get_provider("c1");
    ProviderGuard g = p->lock();
    g->begin_transaction();
  }
  // Drops the "begin" recorded by the block above, so an empty trail means the run itself did
  // nothing.
  memory->clear_calls();
  try {
    run_delete();
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::TX_001)) << e.message();
  }
  EXPECT_TRUE(trail().empty());
  EXPECT_TRUE(provider_in_transaction());
}

TEST_F(SingleRowRunTest, EnginesWithoutTransactionsRunThePlainStatement) {
  *transactions = false;
  // With transactions this count would be rolled back and raised as an error; here it is simply
  // returned.
  memory->set_write_result(kDelete, 2);
  EXPECT_EQ(run_delete().total_rows, 2u);
  EXPECT_EQ(trail(), (std::vector<std::string>{std::string("execute_write:1:") + kDelete}));
}

TEST_F(SingleRowRunTest, CellEditEnginePaths) {
  // ClickHouse has no single-cell key.
  memory->dialect = ParserDialect::ClickHouse;
  try {
    rows_update_cell(services, "c1", "t", 1, "name", "x");
    ADD_FAILURE() << "accepted";
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::RES_003));
    EXPECT_EQ(e.message(), "ClickHouse has no unique single-cell key; edit rows through the full-row change path");
  }
  // The refusal comes before any transaction is opened, so there isn't even a begin and rollback
  // pair.
  EXPECT_TRUE(trail().empty());

  // An engine without a SQL dialect runs its own form of the change.
  memory->dialect = ParserDialect::None;
  memory->clear_calls();
  EXPECT_TRUE(rows_update_cell(services, "c1", "users", "k1", "name", "x").is_number_unsigned());
  const auto calls = memory->calls();
  // Matches from the parameter count onwards, whatever call name precedes it. The names are
  // unquoted and the key is id, unlike the MySQL form below.
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
    return call.find(":2:UPDATE users SET name = ? WHERE id = ?") != std::string::npos;
  }));
  // The transactions flag is still true here, so it is the missing dialect that keeps this edit
  // out of a transaction.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "begin"), 0);

  // MySQL: the real key, not "id"; a database before the dot qualifies the table.
  memory->dialect = ParserDialect::MySql;
  // Set for "t" alone, yet "shop.t" must find code too: the key is looked up by the part after the
  // dot.
  memory->set_primary_key("t", MetadataAnswer<std::string>::list({"code"}));
  struct Case {
    std::string table;
    std::string sql;
  };
  for (const Case& c : {Case{"t", "UPDATE `t` SET `name` = ? WHERE `code` = ?"},
                        Case{"shop.t", "UPDATE `shop`.`t` SET `name` = ? WHERE `code` = ?"}}) {
    memory->clear_calls();
    EXPECT_EQ(rows_update_cell(services, "c1", c.table, "k1", "name", "x"), Json(1)) << c.table;
    EXPECT_EQ(trail(), (std::vector<std::string>{"begin", "execute_write:2:" + c.sql, "commit"})) << c.table;
  }
  memory->clear_calls();
  try {
    // No key was set for this table, so the edit is refused before begin rather than falling back
    // to a column named id.
    rows_update_cell(services, "c1", "keyless", 1, "name", "x");
    ADD_FAILURE() << "accepted";
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::VALID_001)) << e.message();
  }
  EXPECT_TRUE(trail().empty());
}

}  // namespace
}  // namespace qv::testing
