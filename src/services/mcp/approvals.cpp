/*
 * Keeps requests to run a statement and takes each through its states: Pending, then Approved or
 * Denied, and from Approved to Executing and a final result. The entries are shared between
 * threads under mutex_; publish changes a state and wakes the waiters on changed_. No timer runs
 * here: deadlines take effect when a method calls sweep. The notifier receives the pending list
 * and is called with mutex_ released, because building that list locks it again.
 */
#include "services/mcp/approvals.hpp"

#include <algorithm>
#include <limits>

#include "domain/connections/connection.hpp"
#include "domain/connections/database_type.hpp"
#include "domain/connections/host_key_prompt.hpp"
#include "domain/connections/iam_token.hpp"
#include "support/errors/errors.hpp"

namespace qv {

namespace {

bool is_settled(ApprovalState s) { return s != ApprovalState::Pending && s != ApprovalState::Approved; }

// Wall-clock time for the times shown to users and for sorting the list. Whether a request has
// expired is decided by `deadline` on Clock, so setting the system clock does not alter these
// values after the fact.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// An absent database or reason is written as null, so the keys are the same for each request.
Json to_json(const ApprovalRequest& r) {
  return Json{{"id", r.id},
              {"connectionId", r.connection_id},
              {"connectionName", r.connection_name},
              {"engine", r.engine},
              {"database", r.database ? Json(*r.database) : Json(nullptr)},
              {"statement", r.statement},
              {"reason", r.reason ? Json(*r.reason) : Json(nullptr)},
              {"client", r.client},
              {"requestedAt", r.requested_at},
              {"expiresAt", r.expires_at}};
}

// Records what an approval was given for. Engine, configuration and read-only flag go into a
// SHA-256 digest, so the snapshot holds no configuration text. The layout of `text` must stay the
// same between the request and the start, or an unchanged connection would look changed.
ApprovalSnapshot build_approval_snapshot(const Connection& connection, const std::optional<std::string>& database,
                                         const std::string& statement, std::uint64_t revision) {
  std::string text = "{\"engine\":" + Json(std::string(database_type_name(connection.type))).dump() +
                     ",\"config\":" + serialize_connection_config(connection.config) +
                     ",\"readOnly\":" + (connection.read_only ? "true" : "false") + "}";
  return ApprovalSnapshot{connection.id, sha256_hex(text), statement, database, revision};
}

std::string_view approval_outcome_text(ApprovalOutcome outcome) {
  switch (outcome) {
    case ApprovalOutcome::Approved: return "approved";
    case ApprovalOutcome::Denied: return "denied";
    case ApprovalOutcome::TimedOut: return "timed_out";
    case ApprovalOutcome::Expired: return "expired";
    case ApprovalOutcome::Revoked: return "revoked";
  }
  return "approved";
}

// The time for deadlines, shifted by the test offset. Values from here must not be passed straight
// to a wait on changed_, which runs on the unshifted Clock.
ApprovalStore::Clock::time_point ApprovalStore::now() const {
  return Clock::now() + std::chrono::milliseconds(clock_offset_ms_.load());
}

void ApprovalStore::advance_clock_for_test(std::chrono::milliseconds by) {
  clock_offset_ms_ += by.count();
  changed_.notify_all();
}

void ApprovalStore::set_notifier(Notifier notifier) {
  std::unique_lock lock(notifier_mutex_);
  // The callable is replaced as a whole behind a shared_ptr, so a thread that is still calling the
  // old one keeps it alive.
  notifier_ = std::make_shared<const Notifier>(std::move(notifier));
}

// Needs mutex_ held. State changes should go through here, because a waiter sleeps on until
// changed_ is notified.
void ApprovalStore::publish(Entry& entry, ApprovalStatus status, Clock::time_point at) {
  if (is_settled(status.state) && !entry.settled_at) entry.settled_at = at;
  entry.status = std::move(status);
  changed_.notify_all();
}

// Needs mutex_ held. First applies the deadlines, then drops entries past their retention, then
// trims the map to its limit. Returns true only if a Pending request expired, since the other
// changes leave the pending list as it was. The caller has to notify after unlocking.
bool ApprovalStore::sweep(Clock::time_point at) {
  bool expired_pending = false;
  for (auto& [id, e] : entries_) {
    switch (e.status.state) {
      case ApprovalState::Pending:
        // A deadline that is reached exactly counts as passed.
        if (e.deadline <= at) {
          publish(e, {ApprovalState::Expired}, at);
          expired_pending = true;
        }
        break;
      case ApprovalState::Approved:
        // An approval does not last for ever: if the statement has not started within start_grace,
        // it expires and can no longer be started.
        if (e.approved_at && *e.approved_at + timings_.start_grace <= at) publish(e, {ApprovalState::Expired}, at);
        break;
      case ApprovalState::Executing:
        if (e.run_deadline && *e.run_deadline <= at) publish(e, {ApprovalState::TimedOut}, at);
        break;
      default: break;
    }
  }
  bool removed = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.settled_at && *it->second.settled_at + timings_.retention <= at) {
      it = entries_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  // Drops the entries with the oldest settled_at until the limit is met; with two entries too
  // many, the two oldest go. Entries without settled_at are not touched, so the map can stay above
  // the limit.
  if (entries_.size() > kMaxApprovalEntries) {
    std::vector<std::pair<Clock::time_point, std::string>> settled;
    for (const auto& [id, e] : entries_) {
      if (e.settled_at) settled.emplace_back(*e.settled_at, id);
    }
    std::sort(settled.begin(), settled.end());
    for (const auto& [at_time, id] : settled) {
      if (entries_.size() <= kMaxApprovalEntries) break;
      entries_.erase(id);
      removed = true;
    }
  }
  // Waiters on a removed id must wake up as well, as their condition also ends when the entry is
  // gone.
  if (removed) changed_.notify_all();
  return expired_pending;
}

// Needs mutex_ held and does not sweep, so call sweep first to leave out expired requests.
// Requests from the same millisecond stay in map order.
std::vector<ApprovalRequest> ApprovalStore::pending_locked() {
  std::vector<ApprovalRequest> out;
  for (const auto& [id, e] : entries_) {
    if (e.status.state == ApprovalState::Pending) out.push_back(e.request);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ApprovalRequest& a, const ApprovalRequest& b) { return a.requested_at < b.requested_at; });
  return out;
}

std::optional<std::string> ApprovalStore::request_approval(const Connection& connection, const std::string& statement,
                                                           const std::optional<std::string>& database,
                                                           const std::string& client,
                                                           const std::optional<std::string>& reason, CallOrigin origin,
                                                           std::uint64_t revision) {
  const auto at = now();
  std::string id = new_uuid_v4();
  {
    std::lock_guard lock(mutex_);
    // Sweeping first keeps requests that have already expired from using up the pending limit.
    sweep(at);
    std::size_t pending = 0;
    for (const auto& [key, e] : entries_) pending += e.status.state == ApprovalState::Pending ? 1 : 0;
    // The limit covers all connections together. No entry is stored, and the caller gets no id.
    if (pending >= kMaxPendingApprovals) return std::nullopt;
    Entry e;
    e.request.id = id;
    e.request.connection_id = connection.id;
    e.request.connection_name = connection.name;
    e.request.engine = std::string(database_type_name(connection.type));
    e.request.database = database;
    e.request.statement = statement;
    e.request.reason = reason;
    e.request.client = client;
    e.request.requested_at = wall_ms();
    const std::int64_t ttl = timings_.request_ttl.count();
    // Stops at the largest value instead of overflowing. Normally it is a plain sum: requested at
    // 1000 with a ttl of 300000 gives 301000.
    e.request.expires_at = e.request.requested_at > std::numeric_limits<std::int64_t>::max() - ttl
                               ? std::numeric_limits<std::int64_t>::max()
                               : e.request.requested_at + ttl;
    e.snapshot = build_approval_snapshot(connection, database, statement, revision);
    e.origin = std::move(origin);
    e.deadline = at + timings_.request_ttl;
    // Ties the request to the current generation; revoke_all_approvals raises the counter, and
    // mark_approval_executing compares the two.
    e.generation = generation_;
    entries_[id] = std::move(e);
  }
  notify_approvals_changed();
  return id;
}

// Sleeps until the request is decided, its deadline arrives or `longest` has passed. An empty
// result can mean an unknown id or a request that is still undecided. With executing_waits an
// Executing request also counts as undecided.
std::optional<ApprovalStatus> ApprovalStore::wait_for_decision(const std::string& id, std::chrono::milliseconds longest,
                                                               bool executing_waits, bool* crowded) {
  {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    // A crowded call only looks: it never counts among the waiting ones.
    if (waiting_ >= kMaxApprovalWaits) {
      // Only ever set to true, so the caller must initialise it to false.
      if (crowded != nullptr) *crowded = true;
    } else {
      const auto at = now();
      auto limit = it->second.status.state == ApprovalState::Executing && it->second.run_deadline
                       ? *it->second.run_deadline
                       : it->second.deadline;
      auto left = limit > at ? std::chrono::duration_cast<std::chrono::milliseconds>(limit - at)
                             : std::chrono::milliseconds(0);
      // The time left is measured on the shifted clock and then added to the real one that
      // wait_until uses. With `longest` at 30 s and 5 s left, the wait lasts at most 5 s.
      const auto until = Clock::now() + std::min(longest, left);
      ++waiting_;
      changed_.wait_until(lock, until, [&] {
        // Looked up again on each wake-up: the lock is released while waiting, so the entry may
        // have been erased and `it` may no longer be valid.
        auto found = entries_.find(id);
        if (found == entries_.end()) return true;
        auto s = found->second.status.state;
        return !(s == ApprovalState::Pending || (executing_waits && s == ApprovalState::Executing));
      });
      --waiting_;
    }
  }
  // Called after the lock's scope has closed, because approval_status locks mutex_ itself. Its
  // sweep turns a request whose deadline ended the wait into Expired.
  auto status = approval_status(id);
  if (!status) return std::nullopt;
  if (status->state == ApprovalState::Pending) return std::nullopt;
  if (executing_waits && status->state == ApprovalState::Executing) return std::nullopt;
  return status;
}

std::optional<ApprovalStatus> ApprovalStore::approval_status(const std::string& id) {
  bool expired;
  {
    std::lock_guard lock(mutex_);
    expired = sweep(now());
  }
  // Sits between two locked sections because the notifier path takes mutex_. The entry is
  // therefore looked up afresh afterwards.
  if (expired) notify_approvals_changed();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.status;
}

// Only the first caller for an id gets true. The flag is never reset and does not depend on the
// state of the request.
bool ApprovalStore::claim_approval(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.claimed) return false;
  it->second.claimed = true;
  return true;
}

std::optional<ApprovalRequest> ApprovalStore::approval_request(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.request;
}

std::optional<CallOrigin> ApprovalStore::approval_origin(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.origin;
}

std::vector<ApprovalRequest> ApprovalStore::list_pending_approvals() {
  std::lock_guard lock(mutex_);
  // The result is dropped on purpose: notify_approvals_changed calls this method, so notifying
  // from here would recurse.
  sweep(now());
  return pending_locked();
}

// Must be called without mutex_. The pointer is copied under the shared lock and the call made
// after it, so the callback itself may call set_notifier.
void ApprovalStore::notify_approvals_changed() {
  std::shared_ptr<const Notifier> notifier;
  {
    std::shared_lock lock(notifier_mutex_);
    notifier = notifier_;
  }
  // Both checks are needed: no notifier may have been set, or an empty one.
  if (!notifier || !*notifier) return;
  (*notifier)(list_pending_approvals());
}

void ApprovalStore::answer(const std::string& id, bool approve) {
  bool ok = false;
  {
    std::lock_guard lock(mutex_);
    const auto at = now();
    sweep(at);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.status.state == ApprovalState::Pending) {
      if (approve) {
        it->second.approved_at = at;
        publish(it->second, {ApprovalState::Approved}, at);
      } else {
        publish(it->second, {ApprovalState::Denied}, at);
      }
      ok = true;
    }
  }
  // Notifies even when the answer is refused, since the sweep above may just have expired
  // requests. An unknown id, an expired request and a second answer all end in MCP_004.
  notify_approvals_changed();
  if (!ok) throw app_error_from_code(ErrorCode::MCP_004);
}

void ApprovalStore::revoke_all_approvals() {
  {
    std::lock_guard lock(mutex_);
    // Raised before the entries are marked: an approval of an older generation can then no longer
    // start, even if mark_approval_executing gets the lock ahead of the loop below.
    ++generation_;
  }
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    const auto at = now();
    for (auto& [id, e] : entries_) {
      if (!is_settled(e.status.state)) {
        publish(e, {ApprovalState::Revoked}, at);
        changed = true;
      }
    }
  }
  if (changed) notify_approvals_changed();
}

// Leaves generation_ alone, so approvals for other connections remain usable.
void ApprovalStore::revoke_connection_approvals(const std::string& connection_id) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    const auto at = now();
    for (auto& [id, e] : entries_) {
      if (e.snapshot.connection_id == connection_id && !is_settled(e.status.state)) {
        publish(e, {ApprovalState::Revoked}, at);
        changed = true;
      }
    }
  }
  if (changed) notify_approvals_changed();
}

void ApprovalStore::revoke_approval(const std::string& id) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end() && !is_settled(it->second.status.state)) {
      publish(it->second, {ApprovalState::Revoked}, now());
      changed = true;
    }
  }
  if (changed) notify_approvals_changed();
}

// The last check before a statement runs. Under one lock it confirms that the request is still
// Approved, of the current generation and equal to `fresh`, and then moves it to Executing, so two
// callers cannot both get `started`.
ApprovalStore::StartCheck ApprovalStore::mark_approval_executing(const std::string& id, const ApprovalSnapshot& fresh,
                                                                 std::chrono::milliseconds run_limit) {
  StartCheck check;
  bool revoked = false;
  {
    std::lock_guard lock(mutex_);
    const auto at = now();
    sweep(at);
    auto it = entries_.find(id);
    if (it == entries_.end()) return check;
    Entry& e = it->second;
    if (e.status.state == ApprovalState::Approved) {
      if (e.generation != generation_) {
        // The entry is left unchanged here; revoke_all_approvals marks it.
        check.older_generation = true;
      } else if (!(e.snapshot == fresh)) {
        check.snapshot_differs = true;
        publish(e, {ApprovalState::Revoked}, at);
        revoked = true;
      } else {
        e.run_deadline = at + run_limit;
        publish(e, {ApprovalState::Executing}, at);
        check.started = true;
      }
    }
    // Reports the state as it was found: after a snapshot mismatch that is Approved, although the
    // entry has just become Revoked.
    check.found = check.snapshot_differs ? ApprovalStatus{ApprovalState::Approved} : e.status;
  }
  if (revoked) notify_approvals_changed();
  return check;
}

void ApprovalStore::finish_approval(const std::string& id, ApprovalStatus final_status) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // A result that comes in after the sweep marked the run TimedOut is dropped, so the first final
  // state stands. The pending list does not change, so there is nothing to notify.
  if (it == entries_.end() || it->second.status.state != ApprovalState::Executing) return;
  publish(it->second, std::move(final_status), now());
}

// Marks the running requests Abandoned and returns exactly the ids it changed. A later
// finish_approval for one of them has no effect.
std::vector<std::string> ApprovalStore::abandon_executing() {
  std::vector<std::string> ids;
  std::lock_guard lock(mutex_);
  const auto at = now();
  for (auto& [id, e] : entries_) {
    if (e.status.state == ApprovalState::Executing) {
      publish(e, {ApprovalState::Abandoned}, at);
      ids.push_back(id);
    }
  }
  return ids;
}

}  // namespace qv
