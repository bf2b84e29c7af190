#pragma once
// What the catalogue, table, row and structure commands share: the stored connection's kind, the
// table context of row statements, provider calls that leave one execution-log entry under a
// label, reads that run on a fork of the provider beside an open statement, and listings raced
// against their query id's cancellation.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/errors/errors.hpp"
#include "services/app_services.hpp"
#include "domain/connections/database_type.hpp"
#include "domain/database/execute_options.hpp"
#include "domain/database/provider_handle.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "providers/database/pool/liveness_probe.hpp"
#include "runtime/cancel_signal.hpp"
#include "support/sql/dialect.hpp"

namespace qv {

class WorkerPool;
class ExecutionEnd;

// The stored connection's kind; CONN_002 "Connection not found" when the store has no such row.
// The connection need not be open.
DatabaseType connection_database_type(const AppServices& services, const std::string& connection_id);
QueryTableContext make_table_context(std::string_view database, std::string_view table);

// The connection a command naming a database works on: the connection itself, or a connection
// of the command's own to that database (closed when the command ends) where the connection's
// session cannot reach it. `for_reads` leases only where the engine cannot name the database in
// a statement or reads the catalogue of the session's database (see lease_for_named_database);
// `for_statements` wherever the statements run as they are given (the caller's own texts, drop
// and truncate statements built without the database).
struct NamedDatabase {
  static NamedDatabase for_reads(const AppServices& services, const std::string& connection_id,
                                 const std::string& database) {
    return {services.pool->lease_for_named_database(connection_id, database), connection_id};
  }
  static NamedDatabase for_statements(const AppServices& services, const std::string& connection_id,
                                      const std::string& database) {
    return {services.pool->lease_for_statements(connection_id, database), connection_id};
  }
  NamedDatabase(std::shared_ptr<DatabaseLease> own, const std::string& connection_id)
      : lease(std::move(own)), id(lease ? lease->id() : connection_id) {}
  std::shared_ptr<DatabaseLease> lease;
  std::string id;
};

// How one catalogue call is logged.
struct CatalogueLog {
  std::string label;                      // the entry's statement text
  std::optional<std::string> database;    // the entry's database
  std::optional<std::string> tab_id;
  bool liveness = true;                   // apply the liveness rule to a failure
  CancelSignalPtr cancel;                 // when fired by the time the call ends, nothing is logged
};

using SteadyTime = std::chrono::steady_clock::time_point;

// Emits the call's execution-log entry: elapsed time since start, the row count on success, the
// error's text form on failure. Skipped when the call's cancel token has fired.
void log_catalogue_call(const AppServices& services, const std::string& connection_id, const CatalogueLog& log,
                        SteadyTime start, const AppError* error, std::optional<std::uint64_t> row_count = {},
                        std::optional<std::uint64_t> rows_affected = {});

// Under the provider's lock: a second handle on the provider's client pool when no transaction is
// open on it and the engine can fork; none otherwise (the read then runs on the provider itself).
std::unique_ptr<DatabaseProvider> take_read_sibling(DatabaseProvider& locked);

// Runs read on the fork without the provider's lock, or without a fork on the provider under its
// lock; the fork is dropped when the read ends.
template <typename Read>
auto read_on_fork_or_provider(const ProviderHandle& provider, std::unique_ptr<DatabaseProvider> fork, Read&& read)
    -> std::invoke_result_t<Read, DatabaseProvider&> {
  if (fork) return read(*fork);
  ProviderGuard guard = provider->lock();
  return read(*guard);
}

// The logged provider call: get_provider (its failure is thrown unlogged), then fn with the
// provider handle, then one execution-log entry, then the liveness rule on a failure when asked.
template <typename F>
auto logged_provider_call(const AppServices& services, const std::string& connection_id, const CatalogueLog& log,
                          F&& fn) -> std::invoke_result_t<F, const ProviderHandle&> {
  using Result = std::invoke_result_t<F, const ProviderHandle&>;
  const SteadyTime start = std::chrono::steady_clock::now();
  ProviderHandle provider = services.pool->get_provider(connection_id);
  try {
    if constexpr (std::is_void_v<Result>) {
      fn(provider);
      log_catalogue_call(services, connection_id, log, start, nullptr);
    } else {
      Result result = fn(provider);
      log_catalogue_call(services, connection_id, log, start, nullptr);
      return result;
    }
  } catch (const AppError& error) {
    log_catalogue_call(services, connection_id, log, start, &error);
    if (log.liveness) throw probe_after_failure(*services.pool, connection_id, error);
    throw;
  }
}

// Runs work on a worker and waits for it or for the token, whichever comes first. True when the
// work finished (its exception rethrown here); false when the token fired first, in which case
// the work goes on in the background and its outcome is dropped.
bool run_racing_token(WorkerPool& workers, const CancelSignalPtr& token, std::function<void()> work);

// A call with an optional query id: without one, fn runs here. With one, the query is registered
// under the label, fn races its cancellation token (QUERY_002 "Query was cancelled" when the
// token wins) and the query is finished whatever the outcome. fn receives the token (null without
// a query id) so that an abandoned call can skip its log entry.
template <typename T>
T run_tracked_call(const std::shared_ptr<AppServices>& services, const std::optional<std::string>& query_id,
                   const std::string& connection_id, std::string label,
                   std::function<T(const CancelSignalPtr&)> fn);

CancelSignalPtr register_tracked_call(const AppServices& services, const std::string& query_id,
                                      const std::string& connection_id, std::string label);
void finish_tracked_call(const AppServices& services, const std::string& query_id);
// The tracked call's end, which lets a cancel confirm at once that the call has stopped.
std::shared_ptr<ExecutionEnd> tracked_call_end(const AppServices& services, const std::string& query_id);
// Completed without an error; with one, cancelled for QUERY_002 and failed otherwise.
void publish_call_end(const std::shared_ptr<ExecutionEnd>& end, const AppError* error, bool failed);

template <typename T>
T run_tracked_call(const std::shared_ptr<AppServices>& services, const std::optional<std::string>& query_id,
                   const std::string& connection_id, std::string label,
                   std::function<T(const CancelSignalPtr&)> fn) {
  if (!query_id) return fn(nullptr);
  CancelSignalPtr token = register_tracked_call(*services, *query_id, connection_id, std::move(label));
  auto slot = std::make_shared<std::optional<T>>();
  bool finished = false;
  try {
    auto end = tracked_call_end(*services, *query_id);
    finished = run_racing_token(*services->workers, token, [slot, fn = std::move(fn), token, services, end] {
      try {
        *slot = fn(token);
      } catch (const AppError& error) {
        publish_call_end(end, &error, true);
        throw;
      } catch (...) {
        publish_call_end(end, nullptr, true);
        throw;
      }
      publish_call_end(end, nullptr, false);
    });
  } catch (...) {
    finish_tracked_call(*services, *query_id);
    throw;
  }
  finish_tracked_call(*services, *query_id);
  if (!finished) throw app_error_from_code(ErrorCode::QUERY_002);
  return std::move(**slot);
}

}  // namespace qv
