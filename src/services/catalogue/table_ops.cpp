/*
 * Answers catalogue questions about a connection's tables and runs the statements that rename,
 * drop or empty them. The listing, info and estimate calls go to the connection's provider, or to
 * a fork of it, and log the outcome, while the column listing hands its statement to the guarded
 * runner. The maintenance calls build their statement text under a short provider lock and let it
 * go before running, since a run of several statements locks the provider itself. One statement
 * goes to the guarded runner. A longer list is classified, checked against the stored read-only
 * flag, and run in order on one session under the connection's key lock.
 */
#include "services/catalogue/table_ops.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "support/errors/errors.hpp"
#include "services/app_services.hpp"
#include "domain/database/execute_options.hpp"
#include "providers/database/pool/column_registry.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "providers/database/pool/liveness_probe.hpp"
#include "services/catalogue/catalogue_calls.hpp"
#include "services/database/database_service.hpp"
#include "services/database/execution_log.hpp"
#include "services/queries/query_service.hpp"
#include "services/database/transaction_watch.hpp"
#include "support/text/unicode.hpp"
#include "support/text/ascii.hpp"

namespace qv {

namespace {

bool is_write_like(StatementKind kind) { return kind == StatementKind::Write || kind == StatementKind::Ddl; }

// A statement that changes a session setting ("SET ..."), the kind that restores state after the
// work between two of them.
bool is_session_setting(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r')) ++i;
  // The length test comes first, so the three letters and the later sql[i + 3] stay in range. For
  // "  Set x = 1" i is 2, the letters lower to "set", and the next character looked at is the
  // blank at index 5.
  if (sql.size() - i < 3 || ascii_lower(sql.substr(i, 3)) != "set") return false;
  if (sql.size() - i == 3) return true;
  // White space must follow the word, so "settings" or "setval(1)" does not count as a session
  // setting.
  const char next = sql[i + 3];
  return next == ' ' || next == '\t' || next == '\n' || next == '\r';
}

// Looks for the first statement that is not read-only and reads the stored flags only when there
// is one, so a list of pure reads needs no store lookup. The kind of that first statement supplies
// the word in the error text.
void refuse_on_read_only(const AppServices& services, const std::string& connection_id,
                         const std::vector<StatementClassification>& kinds) {
  const StatementClassification* first_write = nullptr;
  for (const auto& k : kinds) {
    if (!k.is_read_only) {
      first_write = &k;
      break;
    }
  }
  if (first_write == nullptr) return;
  auto stored = store_connection_flags_reader(services.db)(connection_id);
  if (stored && stored->read_only) {
    throw make_app_error(ErrorCode::QUERY_010,
                         fmt::format("Connection '{}' is in read-only mode. {} queries are not allowed.",
                                     stored->name, read_only_kind_word(first_write->kind)));
  }
}

// Runs the statements on one session. A session that can hold a transaction is pinned by one
// for the whole run. Returns the first failure.
std::optional<AppError> run_on_session(const AppServices& services, const std::string& connection_id,
                                       DatabaseProvider& session, const std::vector<std::string>& statements,
                                       const std::vector<StatementClassification>& kinds) {
  // Set only once begin_transaction has returned, so the commit below runs only when there is a
  // transaction to end.
  bool pinned = false;
  if (session.supports_transactions()) {
    try {
      session.begin_transaction();
      pinned = true;
    } catch (const AppError& e) {
      // No statement has run yet, so this failure returns without log entries or cache
      // invalidation.
      return e;
    }
  }
  std::optional<AppError> failure;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const std::string& sql = statements[i];
    // After a failure only the settings that put the session back still run.
    if (failure && !is_session_setting(sql)) continue;
    const auto started = std::chrono::steady_clock::now();
    // Made afresh for each statement, so counts or an error text from one never show up in the log
    // entry of the next.
    StatementOutcome outcome;
    std::optional<AppError> error;
    try {
      // kinds[i] describes statements[i], so both lists must keep the same length and order.
      // Writes and DDL report affected rows; other kinds go through the read call and report their
      // row total.
      if (is_write_like(kinds[i].kind)) {
        outcome.rows_affected = session.execute_write(sql, {});
      } else {
        outcome.row_count = session.execute_read(sql, {}).total_rows;
      }
    } catch (const AppError& e) {
      // Errors are kept instead of thrown, so the loop still logs the statement, goes on to the
      // remaining settings and reaches the commit.
      error = e;
    } catch (const std::exception& e) {
      error = make_app_error(ErrorCode::QUERY_001, e.what());
    }
    // The text has to be formatted here, because the error may be moved into `failure` at the end
    // of the pass.
    if (error) outcome.error_text = format_app_error(*error);
    log_statement_outcome(services.db.get(), *services.database->sink(), connection_id, sql,
                          std::chrono::steady_clock::now() - started, outcome, false, std::nullopt);
    // Called for failed statements too, with the classification made before the run.
    services.column_registry->invalidate_after_statement(connection_id, kinds[i].is_read_only, kinds[i].kind);
    // The first error wins. If "SET a", "TRUNCATE t", "SET b" fails at the second statement, "SET
    // b" still runs, and an error from it is logged but does not replace the one from the
    // truncate.
    if (error && !failure) failure = std::move(error);
  }
  if (pinned) {
    // What ran stays done, as with separate runs.
    try {
      session.commit_transaction();
    } catch (const AppError& e) {
      // After a failed commit the transaction is rolled back if possible. An error from the
      // rollback is dropped, because the commit error is the one to report, and only when no
      // statement failed earlier.
      try {
        session.rollback_transaction();
      } catch (const AppError&) {
      }
      if (!failure) failure = e;
    }
  }
  return failure;
}

// Takes the provider's lock twice: briefly to classify, then for the whole run. The connection's
// key lock is taken between the two, before the second provider lock; keep that order when adding
// steps.
void run_on_one_session(const AppServices& services, const std::string& connection_id,
                        const std::vector<std::string>& statements) {
  ConnectionPool& pool = *services.pool;
  ProviderHandle provider = pool.get_provider(connection_id);
  std::vector<StatementClassification> kinds;
  kinds.reserve(statements.size());
  {
    ProviderGuard guard = provider->lock();
    for (const auto& sql : statements) kinds.push_back(guard->classify(sql));
  }
  // The refusal comes before the key lock and before the first statement, so a list with one write
  // in it is turned down whole on a read-only connection.
  refuse_on_read_only(services, connection_id, kinds);

  // As for a guarded statement: no session transaction can begin under the run, and none may be
  // open on the connection.
  auto key = pool.key_locks().get_key_lock(connection_id);
  // `key` is declared before the guard and so destroyed after it: the mutex is unlocked while the
  // handle still exists.
  std::lock_guard connection_lock(*key);
  if (pool.session_connection(connection_id) && services.queries->connection_in_transaction(connection_id)) {
    throw app_error_from_code(ErrorCode::TX_001);
  }

  // Declared outside the block below so that the failure outlives the provider guard.
  std::optional<AppError> failure;
  {
    ProviderGuard guard = provider->lock();
    if (guard->in_transaction()) throw app_error_from_code(ErrorCode::TX_001);
    // A fork gives the statements a session of their own. The provider's guard stays held during
    // the run in either case.
    std::unique_ptr<DatabaseProvider> fork = guard->fork_shared();
    if (fork) {
      failure = run_on_session(services, connection_id, *fork, statements, kinds);
    } else {
      // With no fork the statements run on the provider itself. run_on_session returns its
      // failure, so the lambda passes it out through the captured variable.
      run_watching_transaction(*guard, *services.column_registry, connection_id, [&] {
        failure = run_on_session(services, connection_id, *guard, statements, kinds);
      });
    }
  }
  // By now the provider guard has been released, while the connection's key lock is still held.
  if (failure) throw probe_after_failure(pool, connection_id, std::move(*failure));
}

}  // namespace

std::vector<TableListEntry> list_database_tables(const AppServices& services, const std::string& connection_id,
                                                 const std::optional<std::string>& database, bool include_system,
                                                 const std::optional<std::string>& query_id,
                                                 const CancelSignalPtr& cancel) {
  CatalogueLog log;
  log.label = database ? "-- LIST TABLES FROM " + *database : std::string("-- LIST TABLES");
  log.database = database;
  log.cancel = cancel;
  // The lambda only makes the driver call and runs inside logged_provider_call, which gets the
  // label, database and cancel signal through `log`. The captures by reference are valid because
  // the call finishes before this function returns.
  return logged_provider_call(services, connection_id, log, [&](const ProviderHandle& provider) {
    ProviderGuard guard = provider->lock();
    // A missing database reaches the provider as an empty name.
    const std::string db = database.value_or("");
    if (query_id) return guard->list_tables_tracked(*query_id, db, include_system);
    return guard->list_tables(db, include_system);
  });
}

TableInfo get_table_info(const AppServices& services, const std::string& connection_id, const std::string& table,
                         const std::optional<std::string>& schema) {
  // Taken before the provider is fetched and locked, so the logged duration includes the wait for
  // both.
  const SteadyTime start = std::chrono::steady_clock::now();
  ProviderHandle provider = services.pool->get_provider(connection_id);
  const std::string schema_text = schema.value_or("");
  ProviderGuard guard = provider->lock();
  CatalogueLog log;
  // The label comes from the provider and so needs the guard. It is made before the two reads, so
  // that the failure entry carries it as well.
  log.label = guard->describe_table_statement(schema_text, table).header;
  log.database = schema;
  std::optional<std::int64_t> size;
  std::optional<std::string> kind;
  try {
    size = guard->table_size(schema_text, table);
    kind = guard->table_kind(schema_text, table);
  } catch (const AppError& error) {
    // The guard is released by hand on both paths, so other callers are not held up while the log
    // is written or the connection is probed.
    guard.release();
    log_catalogue_call(services, connection_id, log, start, &error);
    throw probe_after_failure(*services.pool, connection_id, error);
  }
  guard.release();
  log_catalogue_call(services, connection_id, log, start, nullptr);
  TableInfo info;
  info.name = table;
  // An empty schema is reported as no schema, though the provider and the log entry get it as it
  // came.
  if (schema && !schema->empty()) info.schema = schema;
  info.type = kind.value_or("TABLE");
  info.size = size;
  return info;
}

std::optional<std::int64_t> get_estimated_count(const AppServices& services, const std::string& connection_id,
                                                const std::string& table, const std::optional<std::string>& schema,
                                                const std::optional<std::string>& tab_id) {
  const SteadyTime start = std::chrono::steady_clock::now();
  ProviderHandle provider = services.pool->get_provider(connection_id);
  CatalogueLog log;
  log.label = "-- ESTIMATED COUNT: " + table;
  log.database = schema;
  log.tab_id = tab_id;
  const std::string schema_text = schema.value_or("");
  std::unique_ptr<DatabaseProvider> fork;
  {
    ProviderGuard guard = provider->lock();
    // The lock covers only the taking of the fork; the estimate itself is read after this block.
    fork = take_read_sibling(*guard);
  }
  std::optional<std::int64_t> count;
  try {
    count = read_on_fork_or_provider(provider, std::move(fork), [&](DatabaseProvider& p) {
      return p.estimated_row_count(schema_text, table);
    });
  } catch (const AppError& error) {
    log_catalogue_call(services, connection_id, log, start, &error);
    throw probe_after_failure(*services.pool, connection_id, error);
  }
  std::optional<std::uint64_t> logged;
  // A negative estimate goes back to the caller but is left out of the log, because -1 cast to the
  // unsigned type would be logged as 18446744073709551615 rows.
  if (count && *count >= 0) logged = static_cast<std::uint64_t>(*count);
  log_catalogue_call(services, connection_id, log, start, nullptr, logged);
  return count;
}

std::vector<ColumnDescriptor> get_table_columns(const AppServices& services, const std::string& requested_id,
                                                const std::string& database, const std::string& table) {
  const NamedDatabase on = NamedDatabase::for_reads(services, requested_id, database);
  // A reference into `on`, which therefore has to live until the end of the function.
  const std::string& connection_id = on.id;
  ProviderHandle provider = services.pool->get_provider(connection_id);
  std::optional<std::string> sql;
  {
    ProviderGuard guard = provider->lock();
    sql = guard->columns_query(database, table);
  }
  // Returns before the guarded runner is reached, so an engine without such a statement leaves no
  // query behind.
  if (!sql || sql->empty()) return {};
  // Every column, whatever the automatic row limit says.
  ExecuteOptions options;
  options.auto_limit = AutoLimitPolicy{AutoLimitKind::Disabled, 0};
  QueryResult result = services.queries->run_guarded_statement(connection_id, *sql, options);
  // The lock was dropped while the statement ran and is taken again because normalising the rows
  // is the provider's work.
  ProviderGuard guard = provider->lock();
  return guard->normalize_columns(result.rows);
}

std::string table_kind_name(std::string_view provider_kind) {
  struct Known {
    std::string_view kind;
    std::string_view name;
  };
  static constexpr std::array<Known, 5> kKnown{{{"TABLE", "table"},
                                                {"VIEW", "view"},
                                                {"MATERIALIZED VIEW", "materialized_view"},
                                                {"FUNCTION", "function"},
                                                {"PROCEDURE", "procedure"}}};
  // The match is exact, including case. Other text takes the general route below, so "Foreign
  // Table" becomes "foreign_table".
  for (const auto& k : kKnown) {
    if (k.kind == provider_kind) return std::string(k.name);
  }
  std::string out = unicode_lower(provider_kind);
  // Going byte by byte is correct for UTF-8, where the space byte never occurs inside a longer
  // sequence.
  for (char& ch : out) {
    if (ch == ' ') ch = '_';
  }
  return out;
}

DropObjectKind resolve_drop_kind(const std::optional<std::string>& table_type) {
  if (!table_type) return DropObjectKind::Table;
  // Only the lookup uses the lowered text; the error below quotes the type as the caller wrote it.
  if (auto kind = drop_object_kind_from_name(ascii_lower(*table_type))) return *kind;
  throw make_app_error(ErrorCode::VALID_001, fmt::format("Unsupported drop object type '{}'", *table_type));
}

void run_table_statements(const AppServices& services, const std::string& connection_id,
                          const std::vector<std::string>& statements) {
  // An empty list is a success that never asks the pool for a provider.
  if (statements.empty()) return;
  if (statements.size() == 1) {
    services.queries->run_guarded_statement(connection_id, statements.front(), ExecuteOptions{});
    return;
  }
  run_on_one_session(services, connection_id, statements);
}

void rename_table(const AppServices& services, const std::string& requested_id, const std::string& database,
                  const std::string& old_name, const std::string& new_name) {
  const NamedDatabase on = NamedDatabase::for_reads(services, requested_id, database);
  const std::string& connection_id = on.id;
  ProviderHandle provider = services.pool->get_provider(connection_id);
  std::string statement;
  {
    ProviderGuard guard = provider->lock();
    // This builder also gets the database name; the drop and truncate builders get only the
    // object's name.
    statement = guard->rename_table_statement(database, old_name, new_name);
  }
  run_table_statements(services, connection_id, {statement});
}

void drop_table_object(const AppServices& services, const std::string& requested_id, const std::string& database,
                       const std::string& name, DropObjectKind kind, const std::optional<std::string>& signature) {
  const NamedDatabase on = NamedDatabase::for_statements(services, requested_id, database);
  const std::string& connection_id = on.id;
  ProviderHandle provider = services.pool->get_provider(connection_id);
  std::string statement;
  {
    ProviderGuard guard = provider->lock();
    std::optional<std::string_view> sig;
    // The view points into the caller's string, which outlives the call that uses it.
    if (signature) sig = *signature;
    statement = guard->drop_object_statement(kind, name, sig);
  }
  run_table_statements(services, connection_id, {statement});
}

void truncate_table(const AppServices& services, const std::string& requested_id, const std::string& database,
                    const std::string& table, const TruncateOptions& options) {
  const NamedDatabase on = NamedDatabase::for_statements(services, requested_id, database);
  const std::string& connection_id = on.id;
  ProviderHandle provider = services.pool->get_provider(connection_id);
  std::vector<std::string> statements;
  {
    ProviderGuard guard = provider->lock();
    // A provider may return several statements here, for instance a truncate between two session
    // settings, and these then share one session.
    statements = guard->truncate_statements(table, options);
  }
  run_table_statements(services, connection_id, statements);
}

TruncateOptions read_truncate_options(const Json& value) {
  TruncateOptions options;
  if (value.is_null()) return options;
  if (!value.is_object()) throw_invalid_type(value, "struct TruncateOptions");
  // An explicit null counts as false; any other value goes to the boolean reader.
  auto flag = [](const Json& v) { return v.is_null() ? false : read_json_bool(v); };
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "cascade") {
      options.cascade = flag(it.value());
    } else if (it.key() == "restartIdentity") {
      options.restart_identity = flag(it.value());
    } else if (it.key() == "disableFkChecks") {
      options.disable_fk_checks = flag(it.value());
    }
  }
  return options;
}

}  // namespace qv
