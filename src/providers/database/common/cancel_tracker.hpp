#pragma once
// The statements an engine runs under a query id, shared by its provider, its forks and its
// cancel handle. Each entry holds a key the engine picks for the statement that runs (backend
// pid, server connection id, request number; 0 while not known yet), what the engine's cancel
// primitive needs (`Target`: a protocol cancel token, a done flag, a request's state machine),
// and whether a cancel went out for it. Cancels that name an id before its statement registered
// leave a marker the statement consumes when it starts.
//
// The engine's cancel primitive (PQcancel, KILL QUERY, a TDS attention, a break) is not called
// here: `cancel_tracked` takes it as a callback and runs it after the lookup has returned.
//
// Thread-safety: every member may be called from any thread; one mutex, held only inside the
// members. An engine that must change the entries together with state of its own holds its own
// lock around the calls (never the other way round).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "domain/database/provider_records.hpp"

namespace qv {

template <class Target>
class CancelTracker {
 public:
  struct Entry {
    std::uint64_t key = 0;
    Target target{};
    bool cancel_sent = false;
  };

  // Registers the statement under the id, replacing any entry the id had.
  void track(const std::string& query_id, std::uint64_t key, Target target = Target{}) {
    std::lock_guard lock(mutex_);
    entries_[query_id] = Entry{key, std::move(target), false};
  }
  // Registers the statement unless the id already has an entry; true when registered.
  bool track_new(const std::string& query_id, std::uint64_t key, Target target = Target{}) {
    std::lock_guard lock(mutex_);
    return entries_.try_emplace(query_id, Entry{key, std::move(target), false}).second;
  }
  // Removes the id's entry when it still holds `key`; true when removed. False tells the
  // statement that its entry was claimed (by a cancel) or replaced.
  bool untrack(const std::string& query_id, std::uint64_t key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(query_id);
    if (it == entries_.end() || it->second.key != key) return false;
    entries_.erase(it);
    return true;
  }
  // Removes the id's entry whatever it holds.
  void erase(const std::string& query_id) {
    std::lock_guard lock(mutex_);
    entries_.erase(query_id);
  }
  std::optional<Entry> find(const std::string& query_id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(query_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  bool is_tracked(const std::string& query_id) const {
    std::lock_guard lock(mutex_);
    return entries_.count(query_id) != 0;
  }
  // Marks the entry's cancel as sent and answers the entry, or none when the id is not tracked.
  std::optional<Entry> mark_cancel_sent(const std::string& query_id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(query_id);
    if (it == entries_.end()) return std::nullopt;
    it->second.cancel_sent = true;
    return it->second;
  }
  // Whether a cancel went out for the statement that still holds `key` under the id.
  bool cancel_was_sent(const std::string& query_id, std::uint64_t key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(query_id);
    return it != entries_.end() && it->second.key == key && it->second.cancel_sent;
  }

  // ---- cancels that came before the statement ----
  void add_pre_cancel(const std::string& query_id) {
    std::lock_guard lock(mutex_);
    pre_cancelled_.insert(query_id);
  }
  // Leaves the marker only while the id's entry is still unbound (key 0), in one step with the
  // check: a statement that bound its key meanwhile has already looked for markers.
  bool add_pre_cancel_if_unbound(const std::string& query_id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(query_id);
    if (it == entries_.end() || it->second.key != 0) return false;
    pre_cancelled_.insert(query_id);
    return true;
  }
  bool has_pre_cancel(const std::string& query_id) const {
    std::lock_guard lock(mutex_);
    return pre_cancelled_.count(query_id) != 0;
  }
  // Consumes the id's marker; when there was one the id's entry goes too. True when consumed.
  bool take_pre_cancel(const std::string& query_id) {
    std::lock_guard lock(mutex_);
    if (pre_cancelled_.erase(query_id) == 0) return false;
    entries_.erase(query_id);
    return true;
  }
  void drop_pre_cancel(const std::string& query_id) {
    std::lock_guard lock(mutex_);
    pre_cancelled_.erase(query_id);
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return entries_.empty() && pre_cancelled_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_set<std::string> pre_cancelled_;
};

// One statement's registration for as long as it runs (nothing without a query id). `finish`
// ends it early and answers whether a cancel claimed the entry meanwhile.
template <class Target>
class TrackedStatement {
 public:
  TrackedStatement(CancelTracker<Target>& tracker, std::optional<std::string_view> query_id,
                   std::uint64_t key, Target target = Target{})
      : tracker_(tracker), key_(key) {
    if (!query_id) return;
    id_ = std::string(*query_id);
    tracker_.track(id_, key_, std::move(target));
    active_ = true;
  }
  ~TrackedStatement() { finish(); }
  TrackedStatement(const TrackedStatement&) = delete;
  TrackedStatement& operator=(const TrackedStatement&) = delete;

  // Whether a cancel went out for this statement (only while it is registered).
  bool cancelled() const { return active_ && tracker_.cancel_was_sent(id_, key_); }
  // Unregisters; true when the entry was no longer this statement's (a cancel claimed it).
  bool finish() {
    if (!active_) return false;
    active_ = false;
    return !tracker_.untrack(id_, key_);
  }

 private:
  CancelTracker<Target>& tracker_;
  std::string id_;
  std::uint64_t key_ = 0;
  bool active_ = false;
};

// The cancel of a tracked statement: marks its entry, runs the engine's primitive on it and
// answers "requested" only when a cancel actually went out, "not_tracked" without an entry.
template <class Target, class Send>
CancelResult cancel_tracked(CancelTracker<Target>& tracker, std::string_view query_id, Send&& send) {
  auto entry = tracker.mark_cancel_sent(std::string(query_id));
  if (!entry) return CancelResult{false, false, CancelOutcome::NotTracked};
  const bool sent = send(*entry);
  return CancelResult{true, false, sent ? CancelOutcome::Requested : CancelOutcome::Unconfirmed};
}

}  // namespace qv
