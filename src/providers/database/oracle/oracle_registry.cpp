/*
 * Tracks the running statement and turns a cancel by query id into a break plus a bounded wait for
 * the statement's own outcome. The connection thread fills the slot through register_statement and
 * empties it with unregister_statement, while publish_outcome reports the end to waiting cancels.
 * A cancel takes one of three paths: a running id gets a break, a registered id not yet running is
 * marked so its statement is refused, and any other id is not tracked. The id has to be registered
 * before its statement starts, or an early cancel finds nothing to mark.
 */
#include "providers/database/oracle/oracle_registry.hpp"

#include <functional>

#include "runtime/blocking_pool.hpp"

namespace qv::ora {

namespace {

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds wait) {
  const auto now = std::chrono::steady_clock::now();
  // Adding a huge wait could overflow the clock's finer tick and give a deadline in the past, so
  // waits above 365 days become the latest time point.
  if (wait > std::chrono::hours(24 * 365)) return std::chrono::steady_clock::time_point::max();
  return now + wait;
}

CancelResult answer(CancelOutcome outcome, bool partial) {
  CancelResult r;
  r.outcome = outcome;
  r.partial_execution_possible = partial;
  r.transaction_rolled_back = false;
  return r;
}

// Runs the break on a blocking worker and waits for it, at most until the deadline.
void break_on_worker(std::function<void()> work, std::chrono::steady_clock::time_point deadline) {
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the worker because the wait below may time out first; the worker then still has a
  // live mutex and flag to write to.
  auto done = std::make_shared<Done>();
  const bool posted = blocking_pool().post([work = std::move(work), done] {
    work();
    {
      std::lock_guard lock(done->m);
      done->done = true;
    }
    done->cv.notify_all();
  });
  // With no worker accepted nobody would set the flag, so waiting would only use up the deadline.
  if (!posted) return;
  std::unique_lock lock(done->m);
  done->cv.wait_until(lock, deadline, [&] { return done->done; });
}

}  // namespace

std::chrono::milliseconds CancelRegistry::cancel_wait() const {
  std::lock_guard lock(wait_mutex_);
  return cancel_wait_;
}

void CancelRegistry::set_cancel_wait(std::chrono::milliseconds wait) {
  std::lock_guard lock(wait_mutex_);
  cancel_wait_ = wait;
}

bool CancelRegistry::register_statement(std::uint64_t number, const std::shared_ptr<ConnProbe>& probe,
                                        const std::optional<std::string>& query_id) {
  {
    std::lock_guard lock(slot_mutex_);
    slot_.number = number;
    slot_.target = probe;
    slot_.query_id = query_id;
  }
  if (!query_id) return true;
  std::lock_guard lock(book_mutex_);
  // A refused statement still occupies the slot until unregister_statement, but never becomes the
  // running id.
  if (ids_.has_pre_cancel(*query_id)) return false;
  running_ = *query_id;
  return true;
}

bool CancelRegistry::unregister_statement() {
  std::lock_guard lock(slot_mutex_);
  const bool sent = slot_.break_sent;
  slot_ = Slot{};
  return sent;
}

void CancelRegistry::publish_outcome(const std::string& query_id, StatementOutcome outcome) {
  std::shared_ptr<OutcomeWaiters> w;
  {
    std::lock_guard lock(book_mutex_);
    // The entry stays in the map; the last waiting cancel or release_query_id removes it. Clearing
    // the running id under the same lock means a later cancel cannot start waiting for an outcome
    // already published.
    if (auto it = waiters_.find(query_id); it != waiters_.end()) w = it->second;
    if (running_ && *running_ == query_id) running_.reset();
    ids_.erase(query_id);
  }
  if (w) {
    {
      std::lock_guard lock(w->mutex);
      w->outcome = static_cast<std::uint8_t>(outcome);
      w->changes += 2;
    }
    w->cv.notify_all();
  }
}

void CancelRegistry::register_query_id(const std::string& query_id) {
  std::lock_guard lock(book_mutex_);
  ids_.track(query_id, 0);
}

void CancelRegistry::release_query_id(const std::string& query_id) {
  std::shared_ptr<OutcomeWaiters> w;
  {
    std::lock_guard lock(book_mutex_);
    ids_.erase(query_id);
    // A leftover mark would refuse the next statement that reuses this id.
    ids_.drop_pre_cancel(query_id);
    if (auto it = waiters_.find(query_id); it != waiters_.end()) {
      w = it->second;
      waiters_.erase(it);
    }
    if (running_ && *running_ == query_id) running_.reset();
  }
  if (w) {
    {
      std::lock_guard lock(w->mutex);
      // Wakes cancels whose statement never published; they find no new outcome and answer
      // unconfirmed.
      w->dropped = true;
    }
    w->cv.notify_all();
  }
}

CancelRegistry::BreakResult CancelRegistry::break_if(const std::function<bool()>& matches) {
  std::lock_guard lock(slot_mutex_);
  if (!matches()) return BreakResult::NothingSent;
  std::shared_ptr<ConnProbe> probe = slot_.target.lock();
  if (!probe) return BreakResult::NothingSent;
  if (slot_.break_sent) return BreakResult::Sent;
  // Set before the call, so one statement gets at most one break until unregister_statement resets
  // the slot.
  slot_.break_sent = true;
  // The probe returns error text on failure, so a value here means the break failed.
  return probe->break_execution() ? BreakResult::Failed : BreakResult::Sent;
}

CancelRegistry::BreakResult CancelRegistry::break_query_id(const std::string& query_id) {
  return break_if([&] { return slot_.query_id && *slot_.query_id == query_id; });
}

CancelRegistry::BreakResult CancelRegistry::break_statement_number(std::uint64_t number) {
  return break_if([&] { return slot_.number && *slot_.number == number; });
}

void CancelRegistry::break_running() {
  break_if([&] { return slot_.number.has_value(); });
}

CancelResult CancelRegistry::cancel_query(const std::string& query_id) {
  std::shared_ptr<OutcomeWaiters> w;
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(book_mutex_);
    if (running_ && *running_ == query_id) {
      auto& entry = waiters_[query_id];
      if (!entry) entry = std::make_shared<OutcomeWaiters>();
      w = entry;
      w->waiting += 1;
      std::lock_guard wl(w->mutex);
      // Read while the bookkeeping lock is held, so a publish that finds this entry later always
      // changes the count.
      seen = w->changes;
    } else if (ids_.is_tracked(query_id)) {
      ids_.add_pre_cancel(query_id);
      return answer(CancelOutcome::Confirmed, false);
    } else {
      return answer(CancelOutcome::NotTracked, false);
    }
  }
  // One deadline covers both waits: with 10 s allowed and 4 s spent on the break, 6 s remain for
  // the outcome.
  const auto deadline = deadline_after(cancel_wait());
  std::shared_ptr<CancelRegistry> self = shared_from_this();
  break_on_worker([self, query_id] { self->break_query_id(query_id); }, deadline);

  std::optional<std::uint8_t> outcome;
  bool dropped = false;
  {
    std::unique_lock lock(w->mutex);
    w->cv.wait_until(lock, deadline, [&] { return w->changes != seen || w->dropped; });
    if (w->changes != seen) outcome = w->outcome;
    dropped = w->dropped;
  }
  {
    std::lock_guard lock(book_mutex_);
    w->waiting -= 1;
    auto it = waiters_.find(query_id);
    // After a release, a newer cancel may have put another entry under the same id; comparing
    // pointers keeps that one in place.
    if (it != waiters_.end() && it->second == w && w->waiting == 0) waiters_.erase(it);
  }
  (void)dropped;
  // Reached on timeout or release; the statement may have done work, so partial execution is
  // reported as possible.
  if (!outcome) return answer(CancelOutcome::Unconfirmed, true);
  switch (static_cast<StatementOutcome>(*outcome)) {
    case StatementOutcome::NotStarted: return answer(CancelOutcome::Confirmed, false);
    case StatementOutcome::Cancelled: return answer(CancelOutcome::Confirmed, true);
    case StatementOutcome::Completed: return answer(CancelOutcome::TooLate, true);
    case StatementOutcome::RanThenFailed: return answer(CancelOutcome::Unconfirmed, true);
    case StatementOutcome::Failed: return answer(CancelOutcome::Confirmed, true);
    case StatementOutcome::Abandoned: return answer(CancelOutcome::Confirmed, true);
  }
  return answer(CancelOutcome::Unconfirmed, true);
}

bool CancelRegistry::is_registered(const std::string& query_id) {
  std::lock_guard lock(book_mutex_);
  return ids_.is_tracked(query_id);
}

std::size_t CancelRegistry::waiter_entries() {
  std::lock_guard lock(book_mutex_);
  return waiters_.size();
}

QueryRegistration::QueryRegistration(std::shared_ptr<CancelRegistry> registry, std::string query_id)
    : registry_(std::move(registry)), query_id_(std::move(query_id)) {
  registry_->register_query_id(query_id_);
}

QueryRegistration::~QueryRegistration() { registry_->release_query_id(query_id_); }

}  // namespace qv::ora
