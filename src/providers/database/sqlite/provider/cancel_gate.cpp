/*
 * Stops a tracked query from another thread and reports how it ended. A RunTicket registers the
 * id, and an ArmedRun then marks it running and makes SQLite poll cancel_requested.
 * SqliteCancelHandle::cancel raises that flag, interrupts, and waits on an OutcomeCell until the
 * run publishes, the cell is closed or the limit passes. The bookkeeping is guarded by
 * state_mutex. An ArmedRun keeps references into its ticket, so the ticket must outlive it.
 */
#include "providers/database/sqlite/provider/cancel_gate.hpp"

#include "support/errors/errors.hpp"

namespace qv::sqlite {

void OutcomeCell::publish(RunOutcome outcome) {
  {
    std::lock_guard lock(mutex_);
    value_ = outcome;
  }
  cv_.notify_all();
}

// Closing does not erase a published value: wait_until still returns it, so a slow reader loses
// nothing.
void OutcomeCell::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<RunOutcome> OutcomeCell::wait_until(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return value_.has_value() || closed_; };
  if (deadline) {
    cv_.wait_until(lock, *deadline, ready);
  } else {
    cv_.wait(lock, ready);
  }
  return value_;
}

void CancelGate::set_interrupt(std::shared_ptr<SqliteInterrupt> handle) {
  std::lock_guard lock(slot_mutex);
  interrupt_slot = std::move(handle);
}

// The two locks are taken one after the other, never nested, which keeps clear of the
// state-then-slot order of cancel. Cells are closed before the map is replaced, or their waiters
// would sleep until their deadline.
void CancelGate::reset() {
  {
    std::lock_guard lock(slot_mutex);
    interrupt_slot.reset();
  }
  std::lock_guard lock(state_mutex);
  for (auto& [id, waiter] : state.waiters) waiter.cell->close();
  state = CancelGateState{};
  cancel_requested.store(false);
}

RunTicket::RunTicket(std::shared_ptr<CancelGate> gate, std::string query_id)
    : gate_(std::move(gate)), query_id_(std::move(query_id)) {
  std::lock_guard lock(gate_->state_mutex);
  gate_->state.registered.insert(query_id_);
}

RunTicket::~RunTicket() {
  std::lock_guard lock(gate_->state_mutex);
  CancelGateState& state = gate_->state;
  state.registered.erase(query_id_);
  state.cancelled_early.erase(query_id_);
  auto it = state.waiters.find(query_id_);
  if (it != state.waiters.end()) {
    // Frees cancellers of a run that ended without publishing.
    it->second.cell->close();
    state.waiters.erase(it);
  }
}

namespace {

// A non-zero return makes SQLite stop the statement with SQLITE_INTERRUPT. Relaxed order is enough
// because no other data is read on the strength of the flag.
int cancel_progress_handler(void* data) {
  return static_cast<std::atomic<bool>*>(data)->load(std::memory_order_relaxed) ? 1 : 0;
}

CancelResult answer(bool partial, bool rolled_back, CancelOutcome outcome) {
  return CancelResult{partial, rolled_back, outcome};
}

}  // namespace

ArmedRun::ArmedRun(RunTicket& ticket, SqliteConnection& db)
    : gate_(ticket.gate()), query_id_(ticket.query_id()), db_(db) {
  {
    // One critical section for check, mark and clear: a cancel comes either before it and is found
    // in cancelled_early, or after it and raises the flag once it has been cleared. The throw
    // comes before anything is set, since no destructor will run to undo it.
    std::lock_guard lock(gate_.state_mutex);
    if (gate_.state.cancelled_early.count(query_id_) != 0) {
      throw make_app_error(ErrorCode::QUERY_002, "Query cancelled");
    }
    gate_.state.running_query = query_id_;
    gate_.cancel_requested.store(false);
  }
  // Every virtual-machine instruction looks at the flag, so a cancel that arrives between arming
  // and the first step (which sqlite3_interrupt alone would miss) still stops the statement.
  db_.set_progress_handler(1, cancel_progress_handler, &gate_.cancel_requested);
  transaction_open_at_arm_ = db_.in_transaction();
}

// Only the first call counts. transaction_ended is true only if a transaction was open at arming
// and is closed now.
void ArmedRun::publish(RunResultKind kind) {
  if (published_) return;
  published_ = true;
  RunOutcome outcome{transaction_open_at_arm_ && !db_.in_transaction(), kind};
  std::lock_guard lock(gate_.state_mutex);
  auto it = gate_.state.waiters.find(query_id_);
  if (it != gate_.state.waiters.end()) it->second.cell->publish(outcome);
  if (gate_.state.running_query == query_id_) {
    gate_.state.running_query.reset();
    gate_.cancel_requested.store(false);
  }
  gate_.state.registered.erase(query_id_);
}

// After publish only the handler is left to remove. Without it, the running state is cleared here
// and waiting cancellers are released by the ticket's destructor.
ArmedRun::~ArmedRun() {
  db_.set_progress_handler(0, nullptr, nullptr);
  std::lock_guard lock(gate_.state_mutex);
  if (gate_.state.running_query == query_id_) {
    gate_.state.running_query.reset();
    gate_.state.registered.erase(query_id_);
    gate_.cancel_requested.store(false);
  }
}

CancelResult SqliteCancelHandle::cancel(std::string_view query_id_view) {
  std::string query_id(query_id_view);
  std::shared_ptr<OutcomeCell> cell;
  {
    std::lock_guard lock(gate_->state_mutex);
    CancelGateState& state = gate_->state;
    if (state.running_query && *state.running_query == query_id) {
      gate_->cancel_requested.store(true);
      {
        std::lock_guard slot(gate_->slot_mutex);
        if (gate_->interrupt_slot) gate_->interrupt_slot->interrupt();
      }
      // Joined while state_mutex is still held, so the run cannot publish between being found
      // running and having this waiter. Cancels of the same id share one cell.
      Waiter& waiter = state.waiters[query_id];
      if (!waiter.cell) waiter.cell = std::make_shared<OutcomeCell>();
      ++waiter.readers;
      cell = waiter.cell;
    } else if (state.registered.count(query_id) != 0) {
      // Confirmed without waiting, because the ArmedRun constructor will refuse this id.
      state.cancelled_early.insert(query_id);
      return answer(false, false, CancelOutcome::Confirmed);
    } else {
      return answer(false, false, CancelOutcome::NotTracked);
    }
  }
  std::chrono::nanoseconds limit;
  {
    std::lock_guard lock(gate_->limit_mutex);
    limit = gate_->cancel_wait_limit;
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  auto now = std::chrono::steady_clock::now();
  // A limit too large to add to now leaves the deadline empty, and the wait then ends only by
  // publish or close.
  if (limit < std::chrono::steady_clock::time_point::max() - now) deadline = now + limit;
  std::optional<RunOutcome> outcome = cell->wait_until(deadline);
  {
    std::lock_guard lock(gate_->state_mutex);
    auto it = gate_->state.waiters.find(query_id);
    // The ticket may have removed the entry and a new run reused the id, so the cell is compared
    // before its count is lowered.
    if (it != gate_->state.waiters.end() && it->second.cell == cell) {
      if (--it->second.readers == 0) gate_->state.waiters.erase(it);
    }
  }
  if (!outcome) return answer(true, false, CancelOutcome::Unconfirmed);
  switch (outcome->outcome) {
    case RunResultKind::Cancelled:
      return answer(false, outcome->transaction_ended, CancelOutcome::Confirmed);
    case RunResultKind::Completed:
      return answer(true, false, CancelOutcome::TooLate);
    // A failure that also ended the transaction is reported as rolled back; otherwise as partial.
    case RunResultKind::Failed:
      return outcome->transaction_ended ? answer(false, true, CancelOutcome::Confirmed)
                                        : answer(true, false, CancelOutcome::Confirmed);
  }
  return answer(true, false, CancelOutcome::Unconfirmed);
}

// Ignores ids and does not wait for an outcome.
void SqliteCancelHandle::cancel_all() noexcept {
  try {
    gate_->cancel_requested.store(true);
    std::lock_guard slot(gate_->slot_mutex);
    if (gate_->interrupt_slot) gate_->interrupt_slot->interrupt();
  } catch (...) {
    // The statement then ends with its connection.
  }
}

}  // namespace qv::sqlite
