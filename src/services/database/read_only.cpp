/*
 * Runs single reads and plans on a pooled connection, holding the provider's lock during each
 * provider call that needs it. Two of the functions use the engine's read-only mode directly on
 * the calling thread. The tracked read instead posts its work to a worker and waits on shared
 * state until a deadline. When that passes, it marks the read abandoned, posts a cancel for the
 * same query id and reports a time-out.
 */
#include "services/database/read_only.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

#include "domain/connections/host_key_prompt.hpp"
#include "providers/database/common/row_keys.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "runtime/worker_pool.hpp"
#include "support/errors/errors.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;
// Counted from the moment the read's deadline passes, so it adds to the caller's wait: a 30 s
// time-out can take about 40 s to be reported.
constexpr std::chrono::seconds kCancelBound{10};

}  // namespace

bool read_only_mode_supported(ConnectionPool& pool, const std::string& connection_id) {
  ProviderHandle handle = pool.get_provider(connection_id);
  ProviderGuard provider = handle->lock();
  return provider->supports_read_only_execution();
}

// The time-out is handed to the provider call; it is not applied to taking the lock here.
QueryResult run_read_only_statement(ConnectionPool& pool, const std::string& connection_id,
                                    std::string_view statement, std::uint64_t row_limit,
                                    std::chrono::milliseconds timeout, const ReadContext& read) {
  ProviderHandle handle = pool.get_provider(connection_id);
  ProviderGuard provider = handle->lock();
  // The provider wraps the statement with the limit where it can; a text it cannot wrap (or one
  // with a larger LIMIT of its own) is cut here all the same.
  return truncate_result_rows(provider->execute_read_only(statement, row_limit, timeout, read), row_limit);
}

ExplainResult explain_read_only_statement(ConnectionPool& pool, const std::string& connection_id,
                                          std::string_view statement, std::chrono::milliseconds timeout) {
  ProviderHandle handle = pool.get_provider(connection_id);
  ProviderGuard provider = handle->lock();
  // The fallback to the plain plan takes no time-out, so the argument has no effect there.
  if (provider->supports_read_only_execution()) return provider->explain_read_only(statement, timeout);
  return provider->explain(statement);
}

QueryResult execute_tracked_read(ConnectionPool& pool, WorkerPool& workers, const std::string& connection_id,
                                 std::string_view statement, std::uint64_t row_limit,
                                 std::chrono::milliseconds timeout, const ReadContext& read) {
  ProviderHandle handle = pool.get_provider(connection_id);
  const std::string query_id = new_uuid_v4();
  // Fixed before the work is queued, so queueing, waiting for the lock and running all draw on one
  // budget. With a 30 s time-out, 5 s in the queue leaves 25 s for the lock.
  const Clock::time_point deadline = Clock::now() + timeout;

  // Shared by caller and worker, with its fields guarded by its mutex. The worker writes done,
  // result and error; the caller writes abandoned.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    std::optional<QueryResult> result;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>();
  // The statement is copied into a string because the worker can outlive the call and the text
  // behind the view.
  auto work = [state, handle, query_id, sql = std::string(statement), row_limit, deadline, read] {
    std::optional<QueryResult> result;
    std::exception_ptr error;
    try {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      std::optional<ProviderGuard> provider;
      // With less than a whole millisecond left the cast gives 0, the lock is not tried and the
      // statement does not run.
      if (wait.count() > 0) provider = handle->try_lock_for(wait);
      bool give_up;
      {
        std::lock_guard lock(state->mutex);
        // Read after the wait for the lock, since the caller may have given up meanwhile; the
        // statement is then not started.
        give_up = state->abandoned;
      }
      if (provider && !give_up) {
        if ((*provider)->auto_limit_eligibility(sql) == AutoLimitEligibility::Eligible) {
          result = (*provider)->execute_read_with_pagination_tracked(query_id, sql, {}, row_limit, 0, read);
        } else {
          // The engine may stop reading at the cap; the rows are cut to it in any case.
          result = truncate_result_rows(
              (*provider)->execute_read_tracked_capped(query_id, sql, {}, row_limit, read), row_limit);
        }
      }
    } catch (...) {
      // Kept for the caller, which rethrows it on its own thread. The provider guard is local to
      // the try block, so its lock is released before the caller is woken.
      error = std::current_exception();
    }
    std::lock_guard lock(state->mutex);
    state->result = std::move(result);
    state->error = error;
    state->done = true;
    state->cv.notify_all();
  };
  if (!workers.post(work)) throw app_error_from_code(ErrorCode::QUERY_006);
  {
    std::unique_lock lock(state->mutex);
    // The predicate is tested once more at the deadline, so a result that has just arrived is
    // still returned.
    if (state->cv.wait_until(lock, deadline, [&] { return state->done; })) {
      if (state->error) std::rethrow_exception(state->error);
      if (state->result) return std::move(*state->result);
      // The lock was not had before the deadline.
      throw app_error_from_code(ErrorCode::QUERY_006);
    }
    // Set under the lock still held from the wait, so the worker cannot finish between the last
    // test and this mark. A worker that has not reached its check will skip the statement; one
    // already past it is left to the cancel below.
    state->abandoned = true;
  }
  // Past the deadline: stop the statement on the server on a worker, waiting at most 10 s for it;
  // its outcome does not change the answer.
  struct CancelState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto cancel_state = std::make_shared<CancelState>();
  const Clock::time_point cancel_deadline = Clock::now() + kCancelBound;
  std::shared_ptr<CancelHandle> cancel_handle = pool.cancel_handle(connection_id);
  auto cancel = [cancel_state, cancel_handle, handle, query_id, cancel_deadline] {
    try {
      // A cancel handle works without taking the provider's lock here. The fallback needs that
      // lock, which the read may still hold, so its wait is limited to what remains of the cancel
      // bound.
      if (cancel_handle) {
        cancel_handle->cancel(query_id);
      } else {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(cancel_deadline - Clock::now());
        if (wait.count() > 0) {
          if (auto provider = handle->try_lock_for(wait)) (*provider)->cancel_running_query(query_id);
        }
      }
    } catch (...) {
      // The cancel is a courtesy: the read's own time-out ends it regardless.
    }
    std::lock_guard lock(cancel_state->mutex);
    cancel_state->done = true;
    cancel_state->cv.notify_all();
  };
  if (workers.post(cancel)) {
    std::unique_lock lock(cancel_state->mutex);
    // The result of the wait is ignored because the same error is thrown whether or not the cancel
    // finished.
    cancel_state->cv.wait_until(lock, cancel_deadline, [&] { return cancel_state->done; });
  }
  throw app_error_from_code(ErrorCode::QUERY_006);
}

}  // namespace qv
