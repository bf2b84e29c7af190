/*
 * Keeps a query id either live or retired, so that a cancel finds the running request or learns
 * how it ended. Registering uses up a retired record, retiring replaces the live entry, and
 * sweep_locked drops old records by walking a queue that may also hold outdated entries. The
 * methods ending in _locked need mutex_ held by the caller.
 */
#include "providers/database/mssql/ms_registry.hpp"

namespace qv::ms {

std::shared_ptr<RequestLifecycle> RequestRegistry::register_request(const std::string& query_id) {
  std::lock_guard lock(mutex_);
  sweep_locked();
  if (live_.is_tracked(query_id)) return nullptr;
  // Erasing the old record below makes a cancel marker work once; a marker already swept no longer
  // applies.
  bool pre = false;
  if (auto it = retired_entries_.find(query_id); it != retired_entries_.end()) {
    pre = it->second.outcome == RetiredOutcome::CancelledBeforeStart;
    retired_entries_.erase(it);
    --retired_;
  }
  auto lc = std::make_shared<RequestLifecycle>(query_id, pre);
  live_.track(query_id, 0, lc);
  return lc;
}

RequestRegistry::Lookup RequestRegistry::lookup(const std::string& query_id) {
  std::lock_guard lock(mutex_);
  sweep_locked();
  Lookup out;
  if (auto live = live_.find(query_id)) {
    out.live = live->target;
  } else if (auto it = retired_entries_.find(query_id); it != retired_entries_.end()) {
    out.retired = it->second.outcome;
  }
  return out;
}

void RequestRegistry::insert_retired_locked(const std::string& id, RetiredOutcome outcome) {
  Retired r{Clock::now(), next_seq_++, outcome};
  live_.erase(id);
  retired_entries_[id] = r;
  ++retired_;
  order_.push_back({r.at, id, r.seq});
}

void RequestRegistry::record_pre_cancel(const std::string& query_id) {
  std::lock_guard lock(mutex_);
  if (live_.is_tracked(query_id)) return;
  // insert_retired_locked counts up even when it overwrites, so the replaced record is taken off
  // the count first.
  if (retired_entries_.count(query_id)) --retired_;
  insert_retired_locked(query_id, RetiredOutcome::CancelledBeforeStart);
}

void RequestRegistry::retire(const RequestLifecycle& lifecycle, RetiredOutcome outcome) {
  std::lock_guard lock(mutex_);
  auto live = live_.find(lifecycle.query_id());
  // The id may by now belong to a newer request, so the object itself is compared, not just the
  // id.
  if (!live || live->target.get() != &lifecycle) return;
  insert_retired_locked(lifecycle.query_id(), outcome);
  sweep_locked();
}

void RequestRegistry::sweep() {
  std::lock_guard lock(mutex_);
  sweep_locked();
}

void RequestRegistry::sweep_locked() {
  auto now = Clock::now();
  while (!order_.empty()) {
    const Queued& q = order_.front();
    bool due = now - q.at >= max_age_ || retired_ > max_retired_;
    if (!due) break;
    auto it = retired_entries_.find(q.id);
    // Two pre-cancels of one id queue seq 0 and 1 but leave one record with seq 1. The entry for 0
    // does not match, so it is popped without touching the record or the count.
    if (it != retired_entries_.end() && it->second.seq == q.seq) {
      retired_entries_.erase(it);
      --retired_;
    }
    order_.pop_front();
  }
}

void RequestRegistry::set_retention(std::size_t max_retired, std::chrono::milliseconds max_age) {
  std::lock_guard lock(mutex_);
  max_retired_ = max_retired;
  max_age_ = max_age;
}

void RequestRegistry::set_timeouts(std::chrono::milliseconds attention, std::chrono::milliseconds settle) {
  attention_ms_ = attention.count();
  settle_ms_ = settle.count();
}

std::size_t RequestRegistry::retired_count() const {
  std::lock_guard lock(mutex_);
  return retired_;
}

}  // namespace qv::ms
