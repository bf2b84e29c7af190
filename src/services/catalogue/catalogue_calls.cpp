/*
 * Finds a stored connection's kind, writes the execution-log entries of catalogue calls, and runs
 * tracked listings on a worker while a cancel token may end the wait early. A tracked call goes in
 * order: it is registered, its end object is fetched, the work is raced against the token, and the
 * query is finished. The end is published from inside the work, so it tells when the call really
 * stopped, even if the waiting caller has already left.
 */
#include "services/catalogue/catalogue_calls.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "repositories/connections/connections_repository.hpp"
#include "runtime/worker_pool.hpp"
#include "services/connections/connection_service.hpp"
#include "services/database/database_service.hpp"
#include "services/database/execution_log.hpp"
#include "services/queries/query_tracker.hpp"

namespace qv {

DatabaseType connection_database_type(const AppServices& services, const std::string& connection_id) {
  auto stored = services.connections->repository()->find_stored(connection_id);
  if (!stored) throw app_error_from_code(ErrorCode::CONN_002);
  return stored->type;
}

QueryTableContext make_table_context(std::string_view database, std::string_view table) {
  return QueryTableContext{std::string(database), std::string(table)};
}

void log_catalogue_call(const AppServices& services, const std::string& connection_id, const CatalogueLog& log,
                        SteadyTime start, const AppError* error, std::optional<std::uint64_t> row_count,
                        std::optional<std::uint64_t> rows_affected) {
  // An abandoned call can still get here on its worker after the caller was told it was cancelled;
  // its late outcome leaves no entry.
  if (log.cancel && log.cancel->fired()) return;
  ExecutionLogEvent entry = begin_execution_log_entry(connection_id, log.label, log.database);
  entry.execution_time_ms = elapsed_ms(std::chrono::steady_clock::now() - start);
  if (error != nullptr) {
    entry.is_error = true;
    entry.error_message = format_app_error(*error);
  } else {
    entry.row_count = row_count;
    entry.rows_affected = rows_affected;
  }
  emit_execution_log_entry(*services.database->sink(), std::move(entry), log.tab_id);
}

std::unique_ptr<DatabaseProvider> take_read_sibling(DatabaseProvider& locked) {
  // Null sends the read back to the locked provider, whose open transaction a separate handle
  // would not be part of.
  if (locked.in_transaction()) return nullptr;
  return locked.fork_shared();
}

bool run_racing_token(WorkerPool& workers, const CancelSignalPtr& token, std::function<void()> work) {
  struct Race {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool cancelled = false;
    std::exception_ptr error;
  };
  // Shared by the caller, the token's callback and the worker: after a cancel the worker outlives
  // this call, so nothing may live on its stack.
  auto race = std::make_shared<Race>();
  token->on_fire([race] {
    std::lock_guard lock(race->mutex);
    race->cancelled = true;
    race->cv.notify_all();
  });
  {
    // If the callback has already run by now, the work is not posted at all.
    std::lock_guard lock(race->mutex);
    if (race->cancelled) return false;
  }
  workers.post([race, work = std::move(work)] {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    // Taken only once the work has ended, so a cancel can wake the caller while the work still
    // runs.
    std::lock_guard lock(race->mutex);
    race->error = error;
    race->done = true;
    race->cv.notify_all();
  });
  std::unique_lock lock(race->mutex);
  race->cv.wait(lock, [&] { return race->done || race->cancelled; });
  // Done is tested first: work that finished counts even if the token fired as well.
  if (!race->done) return false;
  if (race->error) std::rethrow_exception(race->error);
  return true;
}

CancelSignalPtr register_tracked_call(const AppServices& services, const std::string& query_id,
                                      const std::string& connection_id, std::string label) {
  return services.query_tracker->register_query(std::move(label), query_id, connection_id, std::nullopt);
}

void finish_tracked_call(const AppServices& services, const std::string& query_id) {
  services.query_tracker->finish_query(query_id);
}

std::shared_ptr<ExecutionEnd> tracked_call_end(const AppServices& services, const std::string& query_id) {
  return services.query_tracker->execution_end(query_id);
}

void publish_call_end(const std::shared_ptr<ExecutionEnd>& end, const AppError* error, bool failed) {
  if (!end) return;
  if (!failed) return end->publish(ExecutionEnd::Kind::Completed);
  // A failure without an AppError (another exception type) counts as failed, not cancelled.
  const bool cancelled = error != nullptr && error->is(ErrorCode::QUERY_002);
  end->publish(cancelled ? ExecutionEnd::Kind::Cancelled : ExecutionEnd::Kind::Failed);
}

}  // namespace qv
