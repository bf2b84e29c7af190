/*
 * Covers the life of a SQLite connection: which targets open, how failures look, what reconnecting
 * and disconnecting reset, and how transactions and foreign keys behave. Tests that need control
 * over connecting build their own provider; the others use the fixture's, which is already
 * connected to a file. The last two check the answers a provider gives without a connection and
 * the factory, which returns one that is already open.
 */
#include <filesystem>

#include "providers/database/factory/factory.hpp"
#include "sqlite_fixture.hpp"

namespace qv::testing {
namespace {

TEST(SqliteConnect, TargetPrefixIsCutOnlyWhenExactAndMissingFilesAreCreated) {
  qv::test::TempDir dir;
  auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is moved so that relative targets land
  // in the temporary folder, and put back at the end so that later tests don't run from there.
  std::filesystem::current_path(dir.path());
  // SQLite creates missing files but not missing folders, so this one must exist for the
  // upper-case target to open.
  std::filesystem::create_directory(dir.path() / "SQLITE:");
  struct Case {
    std::string target;
    std::string created;  // file expected afterwards, relative to the folder; empty: none
  };
  const Case cases[] = {
      {"sqlite://rel.db", "rel.db"},
      {"SQLITE://upper.db", "SQLITE:/upper.db"},  // not the prefix: a path in the folder "SQLITE:"
      {"plain.db", "plain.db"},
      {"sqlite://", ""},  // a private temporary database
      {":memory:", ""},
  };
  for (const Case& c : cases) {
    SqliteProvider provider(default_provider_options());
    provider.connect(c.target);
    EXPECT_TRUE(provider.is_connected()) << c.target;
    EXPECT_TRUE(provider.ping()) << c.target;
    // A write proves more than an open: the connection must accept changes, including for the two
    // targets that leave no file.
    provider.execute_write("CREATE TABLE t (a)", {});
    if (!c.created.empty()) {
      EXPECT_TRUE(std::filesystem::exists(dir.path() / c.created)) << c.target;
    }
  }
  std::filesystem::current_path(cwd);
}

TEST(SqliteConnect, FailuresAreConn001AndLeaveTheProviderUnconnected) {
  SqliteProvider provider(default_provider_options());
  expect_error([&] { provider.connect("/nonexistent-dir/sub/x.db"); }, ErrorCode::CONN_001,
               "Failed to connect to SQLite: ", true);
  // The explicit length keeps the zero byte in the string. SQLite's C interface reads a path up to
  // the first zero, so without a refusal this would open a file named a.
  expect_error([&] { provider.connect(std::string("a\0b", 3)); }, ErrorCode::CONN_001,
               "Failed to connect to SQLite: ", true);
  EXPECT_FALSE(provider.is_connected());
  // After failed attempts these calls report false or no value and don't throw.
  EXPECT_FALSE(provider.ping());
  EXPECT_FALSE(provider.health_check());
  EXPECT_FALSE(provider.current_database());
}

TEST(SqliteConnect, WithoutConnectionStatementsFailWithConn008) {
  SqliteProvider provider(default_provider_options());
  // The calls are stored as functions so that each runs inside expect_error. They cover reads,
  // writes, streaming, transactions and catalog queries, which must all report the same missing
  // connection.
  const std::function<void()> calls[] = {
      [&] { provider.execute_read("SELECT 1", {}); },
      [&] { provider.execute_write("SELECT 1", {}); },
      [&] { provider.execute_read_only("SELECT 1", 10, std::nullopt); },
      [&] { provider.execute_read_streaming("SELECT 1", {}, 10, [](QueryResult) {}, std::nullopt); },
      [&] { provider.begin_transaction(); },
      [&] { provider.list_tables("main", true); },
      [&] { provider.table_structure("main", "t"); },
  };
  for (const auto& call : calls) expect_error(call, ErrorCode::CONN_008, "Not connected to database");
}

TEST(SqliteConnect, ConfigIsReplacedByEveryConnect) {
  ProviderOptions custom;
  custom.max_connections = 42;
  SqliteProvider provider(custom);
  EXPECT_EQ(provider.connection_config().max_connections, 42u);
  provider.connect(":memory:");
  // connect() receives only a target, so the 42 given to the constructor doesn't survive it and
  // the default limit applies.
  EXPECT_EQ(provider.connection_config().max_connections, default_provider_options().max_connections);
}

TEST_F(SqliteTest, ReconnectReplacesTheConnectionAndDisconnectClearsEverything) {
  exec("CREATE TABLE t (a)");
  // This insert commits by itself, before the transaction begins, so the row is still there after
  // the reconnect and the count is 1.
  exec("INSERT INTO t VALUES (1)");
  provider.begin_transaction();
  provider.connect(path);  // the open transaction ends with the old connection
  EXPECT_FALSE(provider.in_transaction());
  EXPECT_EQ(rows("SELECT count(*) FROM t")[0][0], "1");
  EXPECT_EQ(provider.current_database(), path);
  provider.disconnect();
  // The second call checks that disconnecting twice does no harm.
  provider.disconnect();
  EXPECT_FALSE(provider.is_connected());
  EXPECT_FALSE(provider.in_transaction());
  EXPECT_FALSE(provider.current_database());
}

TEST_F(SqliteTest, TransactionsFollowSqliteWhateverPathStartsThem) {
  exec("CREATE TABLE t (a)");
  provider.begin_transaction();
  EXPECT_TRUE(provider.in_transaction());
  expect_error([&] { provider.begin_transaction(); }, ErrorCode::TX_002,
               "Failed to begin transaction: cannot start a transaction within a transaction");
  // The refused second begin must leave the first transaction open, or the rollback below would
  // have nothing to undo.
  EXPECT_TRUE(provider.in_transaction());
  exec("INSERT INTO t VALUES (1)");
  provider.rollback_transaction();
  EXPECT_FALSE(provider.in_transaction());
  EXPECT_EQ(rows("SELECT count(*) FROM t")[0][0], "0");

  expect_error([&] { provider.commit_transaction(); }, ErrorCode::TX_003,
               "Failed to commit transaction: cannot commit - no transaction is active");
  expect_error([&] { provider.rollback_transaction(); }, ErrorCode::TX_004,
               "Failed to rollback transaction: cannot rollback - no transaction is active");

  exec("BEGIN");
  EXPECT_TRUE(provider.in_transaction());
  // The transaction was opened by a plain write and is ended through the read path. A flag set
  // only by begin_transaction and its partners would miss both, so the state has to come from
  // SQLite.
  provider.execute_read("ROLLBACK", {});
  EXPECT_FALSE(provider.in_transaction());
  provider.begin_transaction();
  exec("INSERT INTO t VALUES (2)");
  provider.commit_transaction();
  // Row 1 was rolled back and row 2 committed, which leaves one row.
  EXPECT_EQ(rows("SELECT count(*) FROM t")[0][0], "1");
}

TEST_F(SqliteTest, ForeignKeysAreEnforced) {
  exec("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  exec("CREATE TABLE c (pid INTEGER REFERENCES p(id))");
  // SQLite normally leaves foreign keys off for a new connection, so the provider has to switch
  // them on when it connects.
  EXPECT_EQ(rows("PRAGMA foreign_keys")[0][0], "1");
  expect_error([&] { exec("INSERT INTO c VALUES (7)"); }, ErrorCode::QUERY_004,
               "Failed to execute update: FOREIGN KEY constraint failed");
}

TEST(SqliteFacts, ConstantAnswers) {
  // This provider is never connected, so the answers below can't depend on an open database.
  SqliteProvider p(default_provider_options());
  EXPECT_EQ(p.display_name(), "SQLite");
  EXPECT_EQ(p.parser_dialect(), ParserDialect::Sqlite);
  EXPECT_TRUE(p.supports_read_only_execution());
  EXPECT_FALSE(p.supports_schemas());
  EXPECT_TRUE(p.supports_transactions());
  EXPECT_TRUE(p.supports_transactional_ddl());
  EXPECT_FALSE(p.selects_database_with_use());
  EXPECT_TRUE(p.supports_streaming());
  EXPECT_TRUE(p.streams_with_producer_context());
  EXPECT_TRUE(p.runs_import_statements_cancellable());
  // The answer is false even for a query without a limit.
  EXPECT_FALSE(p.may_return_many_rows("SELECT * FROM t"));
  EXPECT_EQ(p.fork_shared(), nullptr);
  EXPECT_EQ(p.redis_operations(), nullptr);
  // A cancel handle exists before any connection does, so callers needn't wait for connect() to
  // take one.
  EXPECT_NE(p.cancel_handle(), nullptr);
  EXPECT_EQ(p.list_databases(), std::vector<std::string>{"main"});
  EXPECT_EQ(p.auto_limit_eligibility("SELECT * FROM t"), AutoLimitEligibility::Eligible);
  // An existing LIMIT is told apart from a statement that can't take one, such as the DELETE
  // below.
  EXPECT_EQ(p.auto_limit_eligibility("SELECT * FROM t LIMIT 5"), AutoLimitEligibility::AlreadyLimited);
  EXPECT_EQ(p.auto_limit_eligibility("DELETE FROM t"), AutoLimitEligibility::NotEligible);
  EXPECT_TRUE(p.has_row_limit("SELECT * FROM t LIMIT 5"));
  EXPECT_EQ(p.classify("SELECT 1").kind, StatementKind::Read);
  expect_error([&] { p.explain_analyze("SELECT 1"); }, ErrorCode::RES_003, "Operation not supported");
}

TEST(SqliteFactory, BuildsAndOpensTheSqliteProvider) {
  qv::test::TempDir dir;
  CreateProviderRequest request;
  request.database_type = DatabaseType::Sqlite;
  request.target = "sqlite://" + (dir.path() / "f.db").string();
  ProviderHandle handle = create_provider(request);
  // The provider is reached through a lock. The guard is declared after the handle, so it is
  // released first.
  ProviderGuard guard = handle->lock();
  EXPECT_EQ(guard->display_name(), "SQLite");
  EXPECT_TRUE(guard->is_connected());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "f.db"));
}

}  // namespace
}  // namespace qv::testing
