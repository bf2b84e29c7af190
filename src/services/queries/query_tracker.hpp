#pragma once
// The registry of running queries: one entry per query id with its two cancellation signals,
// and the cancel that fires the first, asks the server to stop the statement, then fires the
// second. Thread-safe; the map's lock is never held while a database is contacted.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/database/provider_records.hpp"
#include "domain/database/statement_start.hpp"
#include "runtime/cancel_signal.hpp"
#include "support/errors/errors.hpp"
#include "support/time.hpp"

namespace qv {

class ConnectionPool;

// How the execution behind a query id ended, published by the execution and awaited by a cancel
// that wants to know whether the server really stopped the statement.
class ExecutionEnd {
 public:
  // CancelledPartly: stopped, but its table cannot roll back, so part of its change may stay.
  enum class Kind : std::uint8_t { Completed, Cancelled, CancelledPartly, Failed };
  // The end a statement's failure stands for: QUERY_002 is a cancel, partly kept when the error
  // says partial execution was possible.
  static Kind of_failure(const AppError& error);
  void publish(Kind kind);
  std::optional<Kind> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Kind> kind_;
};

struct TrackedQuery {
  std::string sql;
  std::string query_id;
  std::string connection_id;
  std::optional<std::string> session_id;
  UtcTime started_at;
  bool cancel_requested = false;
  CancelSignalPtr cancel_token;
  CancelSignalPtr cancel_done_token;
  std::shared_ptr<ExecutionEnd> end;
  std::shared_ptr<StartGate> start;
};

struct MarkedQuery {
  std::string query_id;
  std::string connection_id;
  CancelSignalPtr cancel_done_token;
  std::shared_ptr<ExecutionEnd> end;  // null when nothing under the id reached the engine
};

class QueryTracker {
 public:
  // Set once; a second call is ignored.
  void attach_pool(std::shared_ptr<ConnectionPool> pool);

  // The token to wait on; a running id that is not cancel-requested shares its token.
  // gated: the execution claims its start through the id's gate (start_gate) before it reaches
  // the engine. An execution registered without it counts as started from registration.
  CancelSignalPtr register_query(std::string sql, const std::string& query_id,
                                 const std::string& connection_id,
                                 std::optional<std::string> session_id, bool gated = false);
  CancelSignalPtr query_cancel_token(const std::string& query_id) const;
  std::shared_ptr<ExecutionEnd> execution_end(const std::string& query_id) const;
  // The gate of the id's statements; null when the id is not tracked or was registered ungated.
  std::shared_ptr<StartGate> start_gate(const std::string& query_id) const;
  // How long a cancel that reached the server waits for the statement's end to confirm it.
  void set_confirm_wait(std::chrono::milliseconds wait);
  void finish_query(const std::string& query_id);
  // A cancel that closes the gate before any statement of the id started answers "confirmed"
  // without partial execution at once: nothing under the id runs after it.
  CancelResult cancel_query(const std::string& query_id);
  // The server-side step; maps the provider's answer to the cancel's outcome. With the
  // statement's end given, a cancel the engine does not know yet (the statement is still on its
  // way there) is sent again until the engine has it or the statement has ended, within the
  // confirm wait.
  CancelResult cancel_on_server(const std::string& query_id, const std::string& connection_id,
                                const std::shared_ptr<ExecutionEnd>& end = nullptr);
  std::vector<MarkedQuery> mark_queries_cancelled(
      const std::vector<std::pair<std::string, std::string>>& queries);
  std::size_t cancel_session_queries(const std::string& session_id);
  // The time-out sweep: queries started more than max_age ago and not cancel-requested.
  std::size_t sweep_stale_queries(std::chrono::seconds max_age);

  std::vector<std::string> active_ids() const;
  std::optional<TrackedQuery> find(const std::string& query_id) const;
  // Tests: moves an entry's start time.
  void set_started_at(const std::string& query_id, UtcTime at);

 private:
  std::shared_ptr<ConnectionPool> pool() const;
  CancelResult send_cancel(const std::string& query_id, const std::string& connection_id);

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, TrackedQuery> queries_;
  std::atomic<std::int64_t> confirm_wait_ms_{5000};
  mutable std::mutex pool_mutex_;
  std::shared_ptr<ConnectionPool> pool_;
};

// What an import, an export or an approved write is running now.
struct CurrentQuerySlot {
  std::mutex mutex;
  std::optional<std::string> query_id;
};

class CurrentQueryGuard {
 public:
  CurrentQueryGuard(std::shared_ptr<QueryTracker> tracker, std::shared_ptr<CurrentQuerySlot> slot,
                    std::string query_id);
  CurrentQueryGuard(const CurrentQueryGuard&) = delete;
  CurrentQueryGuard& operator=(const CurrentQueryGuard&) = delete;
  ~CurrentQueryGuard();
  const std::string& query_id() const { return query_id_; }

 private:
  friend void clear_current_query(CurrentQueryGuard& guard);
  std::shared_ptr<QueryTracker> tracker_;
  std::shared_ptr<CurrentQuerySlot> slot_;
  std::string query_id_;
  bool finished_ = false;
};

std::unique_ptr<CurrentQueryGuard> set_current_query(const std::shared_ptr<CurrentQuerySlot>& slot,
                                                     const std::shared_ptr<QueryTracker>& tracker,
                                                     const std::string& query_id);
void clear_current_query(CurrentQueryGuard& guard);
std::optional<CancelResult> cancel_current_query(CurrentQuerySlot& slot, QueryTracker& tracker);

}  // namespace qv
