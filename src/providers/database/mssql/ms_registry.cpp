#include "providers/database/mssql/ms_registry.hpp"

namespace qv::ms {

std::shared_ptr<RequestLifecycle> RequestRegistry::register_request(const std::string& query_id) {
  std::lock_guard lock(mutex_);
  sweep_locked();
  auto it = entries_.find(query_id);
  if (it == entries_.end()) {
    auto lc = std::make_shared<RequestLifecycle>(query_id, false);
    entries_.emplace(query_id, lc);
    return lc;
  }
  if (auto* retired = std::get_if<Retired>(&it->second)) {
    bool pre = retired->outcome == RetiredOutcome::CancelledBeforeStart;
    auto lc = std::make_shared<RequestLifecycle>(query_id, pre);
    it->second = lc;
    --retired_;
    return lc;
  }
  return nullptr;
}

RequestRegistry::Lookup RequestRegistry::lookup(const std::string& query_id) {
  std::lock_guard lock(mutex_);
  sweep_locked();
  Lookup out;
  auto it = entries_.find(query_id);
  if (it == entries_.end()) return out;
  if (auto* live = std::get_if<std::shared_ptr<RequestLifecycle>>(&it->second)) out.live = *live;
  else out.retired = std::get<Retired>(it->second).outcome;
  return out;
}

void RequestRegistry::insert_retired_locked(const std::string& id, RetiredOutcome outcome) {
  Retired r{Clock::now(), next_seq_++, outcome};
  entries_[id] = r;
  ++retired_;
  order_.push_back({r.at, id, r.seq});
}

void RequestRegistry::record_pre_cancel(const std::string& query_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(query_id);
  if (it != entries_.end() && std::holds_alternative<Retired>(it->second)) --retired_;
  if (it != entries_.end() && !std::holds_alternative<Retired>(it->second)) return;
  insert_retired_locked(query_id, RetiredOutcome::CancelledBeforeStart);
}

void RequestRegistry::retire(const RequestLifecycle& lifecycle, RetiredOutcome outcome) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(lifecycle.query_id());
  if (it == entries_.end()) return;
  auto* live = std::get_if<std::shared_ptr<RequestLifecycle>>(&it->second);
  if (!live || live->get() != &lifecycle) return;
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
    auto it = entries_.find(q.id);
    if (it != entries_.end()) {
      if (auto* r = std::get_if<Retired>(&it->second); r && r->seq == q.seq) {
        entries_.erase(it);
        --retired_;
      }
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
