/*
 * Keeps the table of running statements by query id and carries a cancel from the caller to the
 * engine. Registering creates an entry with two signals, an end record and, for gated work, a
 * start gate; finish_query removes it. A cancel marks the entry under the table's lock, fires its
 * cancel token, asks the server to stop the statement, then fires the done token. Single, session
 * and stale cancels share the server step, and the single one also waits for the statement's end
 * to refine its answer. The current-query slot at the end ties one id to a scope and to its
 * tracker entry.
 */
#include "services/queries/query_tracker.hpp"

#include <algorithm>
#include <chrono>

#include "support/errors/errors.hpp"
#include "providers/database/pool/connection_pool.hpp"

namespace qv {

namespace {

CancelResult result_of(CancelOutcome outcome, bool partial) {
  CancelResult r;
  r.outcome = outcome;
  r.partial_execution_possible = partial;
  r.transaction_rolled_back = false;
  return r;
}

}  // namespace

ExecutionEnd::Kind ExecutionEnd::of_failure(const AppError& error) {
  // QUERY_002 is the one code read as a cancel; another error counts as Failed even if a cancel
  // was under way. The context value must be exactly "1" to report partial execution.
  if (!error.is(ErrorCode::QUERY_002)) return Kind::Failed;
  return error.context_value("partial_execution_possible") == "1" ? Kind::CancelledPartly : Kind::Cancelled;
}

void ExecutionEnd::publish(Kind kind) {
  std::lock_guard lock(mutex_);
  // The first kind stays: a Completed published after Cancelled changes nothing, so waiters agree
  // on one end.
  if (!kind_) kind_ = kind;
  cv_.notify_all();
}

std::optional<ExecutionEnd::Kind> ExecutionEnd::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate covers an end published before the wait began, which returns at once. At the
  // deadline the result is empty, meaning the statement has not reported yet.
  cv_.wait_until(lock, deadline, [this] { return kind_.has_value(); });
  return kind_;
}

void QueryTracker::set_confirm_wait(std::chrono::milliseconds wait) { confirm_wait_ms_.store(wait.count()); }

std::shared_ptr<ExecutionEnd> QueryTracker::execution_end(const std::string& query_id) const {
  std::shared_lock lock(mutex_);
  auto it = queries_.find(query_id);
  return it == queries_.end() ? nullptr : it->second.end;
}

std::shared_ptr<StartGate> QueryTracker::start_gate(const std::string& query_id) const {
  std::shared_lock lock(mutex_);
  auto it = queries_.find(query_id);
  return it == queries_.end() ? nullptr : it->second.start;
}

void QueryTracker::attach_pool(std::shared_ptr<ConnectionPool> pool) {
  std::lock_guard lock(pool_mutex_);
  // The first non-null pool is kept and later ones are ignored.
  if (!pool_) pool_ = std::move(pool);
}

std::shared_ptr<ConnectionPool> QueryTracker::pool() const {
  std::lock_guard lock(pool_mutex_);
  return pool_;
}

CancelSignalPtr QueryTracker::register_query(std::string sql, const std::string& query_id,
                                             const std::string& connection_id,
                                             std::optional<std::string> session_id, bool gated) {
  std::unique_lock lock(mutex_);
  auto it = queries_.find(query_id);
  // A live id is shared: the second caller gets the first one's token, and its own sql, connection
  // and session are dropped. An id whose cancel was already requested gets a fresh entry instead,
  // since its old token would cancel the new statement at once.
  if (it != queries_.end() && !it->second.cancel_requested) {
    // An ungated execution under a gated id runs without asking: the id has started.
    if (!gated && it->second.start) it->second.start->claim();
    return it->second.cancel_token;
  }
  TrackedQuery entry;
  entry.sql = std::move(sql);
  entry.query_id = query_id;
  entry.connection_id = connection_id;
  entry.session_id = std::move(session_id);
  entry.started_at = utc_now();
  entry.cancel_token = make_cancel_signal();
  entry.cancel_done_token = make_cancel_signal();
  entry.end = std::make_shared<ExecutionEnd>();
  if (gated) entry.start = std::make_shared<StartGate>();
  CancelSignalPtr token = entry.cancel_token;
  queries_[query_id] = std::move(entry);
  return token;
}

CancelSignalPtr QueryTracker::query_cancel_token(const std::string& query_id) const {
  std::shared_lock lock(mutex_);
  auto it = queries_.find(query_id);
  // This is the done token, fired once the server has been asked, not the token that starts the
  // cancel.
  return it == queries_.end() ? nullptr : it->second.cancel_done_token;
}

void QueryTracker::finish_query(const std::string& query_id) {
  std::unique_lock lock(mutex_);
  queries_.erase(query_id);
}

CancelResult QueryTracker::cancel_query(const std::string& query_id) {
  CancelSignalPtr token;
  CancelSignalPtr done;
  std::shared_ptr<ExecutionEnd> end;
  std::string connection_id;
  bool started = true;
  {
    std::unique_lock lock(mutex_);
    auto it = queries_.find(query_id);
    if (it == queries_.end()) {
      CancelResult r = result_of(CancelOutcome::NotTracked, false);
      return r;
    }
    it->second.cancel_requested = true;
    token = it->second.cancel_token;
    done = it->second.cancel_done_token;
    end = it->second.end;
    connection_id = it->second.connection_id;
    // Closing tells whether the work had already claimed its start. Without a gate the statement
    // counts as started. Done under the same lock as the flag, so a concurrent register_query sees
    // both or neither.
    if (it->second.start) started = it->second.start->close();
  }
  // Fired after the lock is released, so whoever it wakes can call finish_query without waiting
  // for this function.
  token->fire();
  if (!started) {
    // Nothing under the id reached the engine, and nothing will.
    done->fire();
    return result_of(CancelOutcome::Confirmed, false);
  }
  CancelResult answer = cancel_on_server(query_id, connection_id, end);
  // Fired before the wait below, so those waiting for the server step are not held up by the
  // confirmation.
  done->fire();
  // Without a pool send_cancel answers Requested though nothing was sent, so there is no end worth
  // waiting for. A Failed end or a timeout leaves the answer at Requested.
  if (answer.outcome == CancelOutcome::Requested && end && pool()) {
    // A cancel went out: the statement's own end tells whether the server stopped it.
    auto kind = end->wait_until(std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(confirm_wait_ms_.load()));
    if (kind == ExecutionEnd::Kind::Cancelled || kind == ExecutionEnd::Kind::CancelledPartly) {
      answer.outcome = CancelOutcome::Confirmed;
      answer.partial_execution_possible = kind == ExecutionEnd::Kind::CancelledPartly;
    } else if (kind == ExecutionEnd::Kind::Completed) {
      answer.outcome = CancelOutcome::TooLate;
      answer.partial_execution_possible = false;
    }
  }
  return answer;
}

CancelResult QueryTracker::cancel_on_server(const std::string& query_id, const std::string& connection_id,
                                            const std::shared_ptr<ExecutionEnd>& end) {
  CancelResult server = send_cancel(query_id, connection_id);
  // NotTracked can mean that the statement has not reached the server yet, so the request is
  // repeated until it is known there, the statement ends or the deadline passes. Pauses grow 2, 4,
  // 8, 16, 32, then 50 ms. With a null end it is sent once. In cancel_query the confirmation wait
  // comes on top, so a 500 ms setting can add up to about a second.
  if (end) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(confirm_wait_ms_.load());
    auto step = std::chrono::milliseconds(2);
    while (server.outcome == CancelOutcome::NotTracked && std::chrono::steady_clock::now() < deadline) {
      if (end->wait_until(std::min(deadline, std::chrono::steady_clock::now() + step))) break;
      step = std::min(step * 2, std::chrono::milliseconds(50));
      server = send_cancel(query_id, connection_id);
    }
  }
  // Nothing reached the server: the local work was abandoned, the statement may still run.
  if (server.outcome == CancelOutcome::NotTracked) return result_of(CancelOutcome::Unconfirmed, true);
  return server;
}

// The provider's own answer, NotTracked included.
CancelResult QueryTracker::send_cancel(const std::string& query_id, const std::string& connection_id) {
  std::shared_ptr<ConnectionPool> p = pool();
  if (!p) return result_of(CancelOutcome::Requested, true);
  CancelResult server;
  try {
    // A cancel handle works without the provider's lock; the fallback has to take that lock first.
    if (auto handle = p->cancel_handle(connection_id)) {
      server = handle->cancel(query_id);
    } else {
      ProviderHandle provider = p->get_provider(connection_id);
      ProviderGuard guard = provider->lock();
      server = guard->cancel_running_query(query_id);
    }
  } catch (...) {
    // An exception leaves open whether the request arrived, so it becomes an answer and a batch
    // cancel goes on to its next query.
    return result_of(CancelOutcome::Unconfirmed, true);
  }
  return server;
}

std::vector<MarkedQuery> QueryTracker::mark_queries_cancelled(
    const std::vector<std::pair<std::string, std::string>>& queries) {
  std::vector<MarkedQuery> marked;
  std::vector<CancelSignalPtr> to_fire;
  {
    std::unique_lock lock(mutex_);
    for (const auto& q : queries) {
      auto it = queries_.find(q.first);
      // Rechecked because the callers chose their ids under an earlier lock: a query may have
      // finished or been cancelled since. It also drops duplicate ids.
      if (it == queries_.end() || it->second.cancel_requested) continue;
      it->second.cancel_requested = true;
      const bool started = !it->second.start || it->second.start->close();
      to_fire.push_back(it->second.cancel_token);
      // A query that never started gets a null end, which limits cancel_on_server to one attempt.
      marked.push_back({q.first, it->second.connection_id, it->second.cancel_done_token,
                        started ? it->second.end : nullptr});
    }
  }
  for (auto& t : to_fire) t->fire();
  return marked;
}

std::size_t QueryTracker::cancel_session_queries(const std::string& session_id) {
  std::vector<std::pair<std::string, std::string>> selected;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [id, q] : queries_) {
      if (q.session_id && *q.session_id == session_id && !q.cancel_requested) {
        selected.emplace_back(id, q.connection_id);
      }
    }
  }
  if (selected.empty()) return 0;
  auto marked = mark_queries_cancelled(selected);
  for (auto& m : marked) {
    cancel_on_server(m.query_id, m.connection_id, m.end);
    m.cancel_done_token->fire();
  }
  // Counts the queries marked here, whatever the server answered. Their entries stay until
  // finish_query.
  return marked.size();
}

std::size_t QueryTracker::sweep_stale_queries(std::chrono::seconds max_age) {
  const UtcTime cutoff = utc_now() - max_age;
  std::vector<std::pair<std::string, std::string>> selected;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [id, q] : queries_) {
      // Strictly older: with a maximum of 60 seconds, a query started 61 seconds ago is taken and
      // one at exactly 60 is not.
      if (q.started_at < cutoff && !q.cancel_requested) selected.emplace_back(id, q.connection_id);
    }
  }
  if (selected.empty()) return 0;
  auto marked = mark_queries_cancelled(selected);
  for (auto& m : marked) {
    cancel_on_server(m.query_id, m.connection_id, m.end);
    m.cancel_done_token->fire();
  }
  return marked.size();
}

std::vector<std::string> QueryTracker::active_ids() const {
  std::vector<std::string> ids;
  std::shared_lock lock(mutex_);
  ids.reserve(queries_.size());
  for (const auto& entry : queries_) ids.push_back(entry.first);
  return ids;
}

std::optional<TrackedQuery> QueryTracker::find(const std::string& query_id) const {
  std::shared_lock lock(mutex_);
  auto it = queries_.find(query_id);
  if (it == queries_.end()) return std::nullopt;
  // A copy, but its signals, gate and end are shared with the live entry.
  return it->second;
}

void QueryTracker::set_started_at(const std::string& query_id, UtcTime at) {
  std::unique_lock lock(mutex_);
  if (auto it = queries_.find(query_id); it != queries_.end()) it->second.started_at = at;
}

// ---- current-query slot ----

CurrentQueryGuard::CurrentQueryGuard(std::shared_ptr<QueryTracker> tracker,
                                     std::shared_ptr<CurrentQuerySlot> slot, std::string query_id)
    : tracker_(std::move(tracker)), slot_(std::move(slot)), query_id_(std::move(query_id)) {}

CurrentQueryGuard::~CurrentQueryGuard() {
  if (finished_) return;
  // The destructor does not wait for the slot: if another thread holds it, the id stays there,
  // while the tracker entry is removed regardless.
  std::unique_lock lock(slot_->mutex, std::try_to_lock);
  if (lock.owns_lock() && slot_->query_id == query_id_) slot_->query_id.reset();
  if (lock.owns_lock()) lock.unlock();
  tracker_->finish_query(query_id_);
}

std::unique_ptr<CurrentQueryGuard> set_current_query(const std::shared_ptr<CurrentQuerySlot>& slot,
                                                     const std::shared_ptr<QueryTracker>& tracker,
                                                     const std::string& query_id) {
  {
    std::lock_guard lock(slot->mutex);
    slot->query_id = query_id;
  }
  return std::make_unique<CurrentQueryGuard>(tracker, slot, query_id);
}

void clear_current_query(CurrentQueryGuard& guard) {
  {
    std::lock_guard lock(guard.slot_->mutex);
    // The slot may already hold a newer query's id, which must survive.
    if (guard.slot_->query_id == guard.query_id_) guard.slot_->query_id.reset();
  }
  guard.tracker_->finish_query(guard.query_id_);
  // Keeps the destructor from finishing the id a second time, when it might belong to a new
  // registration.
  guard.finished_ = true;
}

std::optional<CancelResult> cancel_current_query(CurrentQuerySlot& slot, QueryTracker& tracker) {
  std::optional<std::string> id;
  {
    std::lock_guard lock(slot.mutex);
    // Copied out so that the slot is not locked during cancel_query, which can block for the
    // confirmation wait.
    id = slot.query_id;
  }
  if (!id) return std::nullopt;
  return tracker.cancel_query(*id);
}

}  // namespace qv
