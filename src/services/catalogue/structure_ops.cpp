/*
 * Reads table structures and creating statements, and applies lists of structure changes. Reads
 * resolve the requested connection and database to a NamedDatabase first and then use its id for
 * the provider and the log. A change run holds the connection lock and then the provider lock from
 * its checks to its end, so no check goes stale before the statements run. Its refusals and
 * statement failures travel in ApplyChangesResult, while a failed begin or commit is kept aside
 * and thrown once both locks are free.
 */
#include "services/catalogue/structure_ops.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include "support/errors/errors.hpp"
#include "providers/database/pool/column_registry.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "providers/database/pool/liveness_probe.hpp"
#include "services/catalogue/catalogue_calls.hpp"
#include "services/database/database_service.hpp"
#include "services/database/execution_log.hpp"
#include "services/database/transaction_watch.hpp"
#include "support/text/unicode.hpp"
#include "support/text/redact.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

// refused(3, reason) gives success false, 0 of 3 executed, and no failed index, which tells a
// refusal apart from a statement that failed.
ApplyChangesResult refused(std::uint64_t total, std::string reason) {
  return ApplyChangesResult{false, 0, total, std::nullopt, std::move(reason)};
}

// A rollback whose own failure is of no interest: the run already has its answer.
void rollback_quietly(DatabaseProvider& provider, ColumnRegistry& registry, const std::string& connection_id) {
  try {
    run_session_provider_call(provider, registry, connection_id, SessionProviderAction::Rollback);
  } catch (...) {
    // The run already has its answer.
  }
}

// After a failed begin or commit the run must not leave a transaction open behind it.
void close_left_transaction(DatabaseProvider& provider, ColumnRegistry& registry, const std::string& connection_id) {
  bool open = false;
  try {
    open = provider.in_transaction();
  } catch (...) {
    // When the state cannot be read, no rollback is tried. Nothing may escape from here, since the
    // callers are about to rethrow the begin or commit error that matters.
    return;
  }
  if (open) rollback_quietly(provider, registry, connection_id);
}

}  // namespace

Json to_json(const ApplyChangesResult& r) {
  Json j = Json::object();
  j["success"] = r.success;
  j["statementsExecuted"] = r.statements_executed;
  j["statementsTotal"] = r.statements_total;
  j["failedStatementIndex"] = r.failed_statement_index ? Json(*r.failed_statement_index) : Json(nullptr);
  // Redaction happens only on the way to JSON; the struct itself keeps the full error text for
  // callers inside the program.
  j["error"] = r.error ? Json(redact_secrets(*r.error)) : Json(nullptr);
  return j;
}

Json to_json(const StructureCapabilities& c) {
  Json j = Json::object();
  j["hasStructure"] = c.has_structure;
  j["hasColumns"] = c.has_columns;
  j["hasIndexes"] = c.has_indexes;
  j["hasForeignKeys"] = c.has_foreign_keys;
  j["hasTriggers"] = c.has_triggers;
  j["hasCheckConstraints"] = c.has_check_constraints;
  j["hasTableProperties"] = c.has_table_properties;
  j["hasInferredFields"] = c.has_inferred_fields;
  j["canEditColumns"] = c.can_edit_columns;
  j["canEditIndexes"] = c.can_edit_indexes;
  j["canEditForeignKeys"] = c.can_edit_foreign_keys;
  j["canEditTriggers"] = c.can_edit_triggers;
  j["canEditChecks"] = c.can_edit_checks;
  return j;
}

// Returns a copy of the registry row's structure part, so a new database kind gets its
// capabilities from its row and needs no change here.
StructureCapabilities capabilities_for_type(DatabaseType type) { return engine_for(type).structure; }

bool is_runnable_statement(std::string_view statement) {
  std::size_t pos = 0;
  // The bound is inclusive so that an empty last line is still visited; pos then becomes size + 1
  // and the loop ends. For "-- a\nDROP" the first pass covers 0 to 4 and is skipped as a comment,
  // and the second starts at 5, finds "DROP" and returns true.
  while (pos <= statement.size()) {
    std::size_t end = statement.find('\n', pos);
    if (end == std::string_view::npos) end = statement.size();
    std::string_view line = trim_white_space(statement.substr(pos, end - pos));
    // rfind with position 0 tests the prefix only, so "SELECT 1 -- x" is runnable while "-- SELECT
    // 1" is not.
    if (!line.empty() && line.rfind("--", 0) != 0) return true;
    pos = end + 1;
  }
  return false;
}

// Names the log entry only; get_table_ddl obtains the DDL itself from the provider.
std::string table_ddl_label(std::string_view database, std::string_view table) {
  std::string out = "SHOW CREATE TABLE `";
  out.append(database).append("`.`").append(table).append("`");
  return out;
}

std::string routine_ddl_label(std::string_view routine_type, std::string_view database, std::string_view name) {
  std::string out = "-- Get DDL for ";
  out.append(unicode_upper(routine_type)).append(" `").append(database).append("`.`").append(name).append("`");
  return out;
}

std::string structure_query_label(std::string_view database, std::string_view table) {
  std::string out = "STRUCTURE ";
  out.append(database).append(".").append(table);
  return out;
}

TableStructure get_table_structure(const AppServices& services, const std::string& requested_id,
                                   const std::string& database, const std::string& table,
                                   const CancelSignalPtr& cancel) {
  // Taken before the connection is resolved, so the logged time includes resolving it and waiting
  // for the provider's lock.
  const SteadyTime start = Clock::now();
  const NamedDatabase on = NamedDatabase::for_reads(services, requested_id, database);
  // Refers into `on`, which must therefore outlive every use of the id. Use this id below, not
  // requested_id.
  const std::string& connection_id = on.id;
  // Stands outside the try block: a failure to get the provider is neither logged here nor
  // followed by a liveness probe.
  ProviderHandle provider = services.pool->get_provider(connection_id);
  CatalogueLog log;
  log.label = "-- TABLE STRUCTURE: " + table;  // replaced by the provider's own label
  log.database = database;
  log.cancel = cancel;
  try {
    std::unique_ptr<DatabaseProvider> fork;
    {
      // The lock is held just long enough to read the label and take the fork. It has to be free
      // again before the read, because without a fork read_on_fork_or_provider works through the
      // handle and needs the lock itself.
      ProviderGuard guard = provider->lock();
      log.label = guard->describe_table_statement(database, table).sql;
      fork = take_read_sibling(*guard);
    }
    TableStructure structure = read_on_fork_or_provider(
        provider, std::move(fork), [&](DatabaseProvider& p) { return p.table_structure(database, table); });
    log_catalogue_call(services, connection_id, log, start, nullptr);
    return structure;
  } catch (const AppError& error) {
    // Logged before the probe, so the entry holds the error of the read and not what the probe
    // turns it into.
    log_catalogue_call(services, connection_id, log, start, &error);
    // A cancelled read fails because it was stopped, which says nothing about the connection, so
    // the error goes out as it is and no probe is made.
    if (cancel && cancel->fired()) throw;
    throw probe_after_failure(*services.pool, connection_id, error);
  }
}

ApplyChangesResult apply_structure_changes(const AppServices& services, const std::string& requested_id,
                                           const std::string& database, const std::vector<std::string>& statements) {
  const std::uint64_t total = statements.size();
  // Comes before the read-only check, so an empty list gets this answer in the result even on a
  // read-only connection instead of an exception.
  if (statements.empty()) return refused(0, std::string(kNoRunnableStatements));
  // Structure changes are DDL of the editor's making, but the statements are the caller's: a
  // read-only connection runs none of them.
  services.database->refuse_change_on_read_only(requested_id, StatementKind::Ddl);
  const NamedDatabase on = NamedDatabase::for_statements(services, requested_id, database);
  const std::string& connection_id = on.id;

  ProviderHandle provider = services.pool->get_provider(connection_id);
  // Lock order: the connection's lock, then the provider's.
  std::shared_ptr<KeyMutex> key = services.pool->key_locks().get_key_lock(connection_id);
  // `key` is declared before the lock and so destroyed after it, which keeps the mutex alive until
  // it has been unlocked.
  std::unique_lock connection_lock(*key);
  try {
    ensure_no_agent_read(*services.agent_reads, connection_id);
  } catch (const AppError& refusal) {
    // A running agent read is reported as an ordinary refusal in the result; nothing has been
    // executed or logged as a statement yet.
    return refused(total, refusal.message());
  }

  ProviderGuard guard = provider->lock();
  ColumnRegistry& registry = *services.column_registry;
  const bool transactional = guard->supports_transactional_ddl();
  // An open transaction belongs to someone else. Running inside it would let the commit or
  // rollback below decide the fate of their work too.
  if (guard->in_transaction()) return refused(total, std::string(kTransactionAlreadyOpen));

  ApplyChangesResult result;
  result.statements_total = total;
  // Becomes true at the first runnable statement, even if that one fails. It separates a list of
  // nothing but comments from a real run, and decides whether cached columns are dropped.
  bool attempted = false;
  // Holds a begin or commit error until the locks are released; it is then thrown in place of the
  // result.
  std::optional<AppError> command_error;
  try {
    if (transactional) {
      try {
        run_watching_transaction(*guard, registry, connection_id, [&] { guard->begin_transaction(); });
      } catch (const AppError&) {
        // A begin that reports failure may still have opened a transaction on the server, so the
        // state is asked for rather than assumed.
        close_left_transaction(*guard, registry, connection_id);
        throw;
      }
    }
    bool failed = false;
    for (std::size_t i = 0; i < statements.size(); ++i) {
      const std::string& statement = statements[i];
      // Skipped statements are neither logged nor counted as executed but remain in the total: two
      // statements and one comment succeed with 2 of 3.
      if (!is_runnable_statement(statement)) continue;
      attempted = true;
      const CatalogueLog statement_log{statement, database, std::nullopt, false, nullptr};
      const Clock::time_point started = Clock::now();
      try {
        std::uint64_t affected = 0;
        run_watching_transaction(*guard, registry, connection_id,
                                 [&] { affected = guard->execute_write(statement, {}); });
        // Counts statements that ran and is not reset by a rollback: if the third of three fails,
        // it stays 2 and the failed index is 2.
        ++result.statements_executed;
        log_catalogue_call(services, connection_id, statement_log, started, nullptr, std::nullopt, affected);
      } catch (const AppError& error) {
        log_catalogue_call(services, connection_id, statement_log, started, &error);
        // Undoes the earlier statements of the run. Without transactional DDL they stay applied,
        // and statements_executed tells the caller how many there were.
        if (transactional) rollback_quietly(*guard, registry, connection_id);
        result.success = false;
        // Zero-based position in the caller's list, with skipped statements included, so it can be
        // used to index that list directly.
        result.failed_statement_index = i;
        result.error = format_app_error(error);
        failed = true;
        // Later statements may depend on the failed one, so none of them is tried. The error stays
        // in the result and is not thrown.
        break;
      }
    }
    if (!failed && attempted) {
      if (transactional) {
        try {
          run_session_provider_call(*guard, registry, connection_id, SessionProviderAction::Commit);
        } catch (const AppError&) {
          // A failed commit can leave the transaction open, which would make the next run on this
          // connection stop at the in_transaction check.
          close_left_transaction(*guard, registry, connection_id);
          throw;
        }
      }
      result.success = true;
    } else if (!failed) {
      // The transaction was begun before the list was examined, so it must be closed even though
      // no statement ran in it.
      if (transactional) rollback_quietly(*guard, registry, connection_id);
      result.error = std::string(kNoRunnableStatements);
    }
  } catch (const AppError& error) {
    command_error = error;
  }
  // Done after failures and rollbacks as well, and while both locks are still held, so whoever
  // takes them next does not start from descriptors cached before the run.
  if (attempted) registry.invalidate_connection_columns(connection_id);
  // Released in the reverse of the order they were taken, and before the throw below, so the
  // caller handles the error with neither lock held.
  guard.release();
  connection_lock.unlock();
  if (command_error) throw *command_error;
  return result;
}

std::string get_table_ddl(const AppServices& services, const std::string& requested_id,
                          const std::string& database, const std::string& table) {
  const NamedDatabase on = NamedDatabase::for_reads(services, requested_id, database);
  const std::string& connection_id = on.id;
  CatalogueLog log;
  log.label = table_ddl_label(database, table);
  log.database = database;
  return logged_provider_call(services, connection_id, log, [&](const ProviderHandle& provider) {
    ProviderGuard guard = provider->lock();
    return guard->table_ddl(database, table);
  });
}

std::string get_routine_ddl(const AppServices& services, const std::string& requested_id,
                            const std::string& database, const std::string& routine_name,
                            const std::string& routine_type, const std::optional<std::string>& signature) {
  const NamedDatabase on = NamedDatabase::for_reads(services, requested_id, database);
  const std::string& connection_id = on.id;
  CatalogueLog log;
  log.label = routine_ddl_label(routine_type, database, routine_name);
  log.database = database;
  return logged_provider_call(services, connection_id, log, [&](const ProviderHandle& provider) {
    // The view points into `signature`, which outlives this call. An absent signature is passed on
    // as absent, not as an empty text.
    std::optional<std::string_view> sig;
    if (signature) sig = *signature;
    ProviderGuard guard = provider->lock();
    return guard->routine_ddl(database, routine_name, routine_type, sig);
  });
}

// Goes from the stored connection's database type to its registry row, so it can answer for a
// connection that is not open.
StructureCapabilities structure_capabilities(const AppServices& services, const std::string& connection_id) {
  return capabilities_for_type(connection_database_type(services, connection_id));
}

}  // namespace qv
