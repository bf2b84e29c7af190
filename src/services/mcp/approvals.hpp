#pragma once
// The write approvals of outside agents: each write an agent asks for waits here for the user's
// answer in the window, is followed until it reports, and is withdrawn when the MCP settings or
// the connection change. Nothing is persisted.
//
// Thread-safety: every member may be called from any thread. One mutex guards the entries and
// the generation; waiters wait on a condition of that mutex and hold nothing else. The notifier
// (under its own lock) is never called with the store mutex held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace qv {

struct Connection;

struct ApprovalRequest {
  std::string id;
  std::string connection_id;
  std::string connection_name;
  std::string engine;
  std::optional<std::string> database;
  std::string statement;
  std::optional<std::string> reason;
  std::string client;
  std::int64_t requested_at = 0;
  std::int64_t expires_at = 0;
};
Json to_json(const ApprovalRequest& request);

struct ApprovalSnapshot {
  std::string connection_id;
  std::string config_digest;
  std::string statement;
  std::optional<std::string> database;
  std::uint64_t revision = 0;
  bool operator==(const ApprovalSnapshot&) const = default;
};
ApprovalSnapshot build_approval_snapshot(const Connection& connection, const std::optional<std::string>& database,
                                         const std::string& statement, std::uint64_t revision);

// What the tool call that asked keeps with its approval, for the run and the history row.
struct CallOrigin {
  std::string tool;
  Json arguments = Json::object();
  std::uint64_t max_cell_chars = 200;
};

enum class ApprovalState : std::uint8_t {
  Pending,
  Approved,
  Denied,
  Expired,
  Revoked,
  Executing,
  Completed,
  TimedOut,
  Abandoned,
};

struct ApprovalStatus {
  ApprovalState state = ApprovalState::Pending;
  std::string summary;     // Completed
  bool succeeded = false;  // Completed
};

enum class ApprovalOutcome : std::uint8_t { Approved, Denied, TimedOut, Expired, Revoked };
std::string_view approval_outcome_text(ApprovalOutcome outcome);

struct ApprovalTimings {
  std::chrono::milliseconds answer_wait{45000};
  std::chrono::milliseconds request_ttl{300000};
  std::chrono::milliseconds start_grace{90000};
  std::chrono::milliseconds call_budget{50000};
  std::chrono::milliseconds retention{600000};
};

inline constexpr std::size_t kMaxPendingApprovals = 16;
inline constexpr std::size_t kMaxApprovalEntries = 256;
// Calls waiting for a decision at once (each holds a request thread); more answer without waiting.
inline constexpr std::size_t kMaxApprovalWaits = 16;

class ApprovalStore {
 public:
  using Clock = std::chrono::steady_clock;
  using Notifier = std::function<void(const std::vector<ApprovalRequest>&)>;

  explicit ApprovalStore(ApprovalTimings timings = {}) : timings_(timings) {}

  const ApprovalTimings& timings() const { return timings_; }
  void set_notifier(Notifier notifier);

  // The new id, or none when 16 requests already wait.
  std::optional<std::string> request_approval(const Connection& connection, const std::string& statement,
                                              const std::optional<std::string>& database, const std::string& client,
                                              const std::optional<std::string>& reason, CallOrigin origin,
                                              std::uint64_t revision);
  // None: id unknown, still pending, or executing while `executing_waits`. When kMaxApprovalWaits
  // calls already wait, it looks without waiting and sets `crowded`.
  std::optional<ApprovalStatus> wait_for_decision(const std::string& id, std::chrono::milliseconds longest,
                                                  bool executing_waits, bool* crowded = nullptr);
  std::optional<ApprovalStatus> approval_status(const std::string& id);
  bool claim_approval(const std::string& id);
  std::optional<ApprovalRequest> approval_request(const std::string& id);
  std::optional<CallOrigin> approval_origin(const std::string& id);
  std::vector<ApprovalRequest> list_pending_approvals();
  void notify_approvals_changed();

  // The window's answer; MCP_004 for an id unknown or no longer pending (the list is pushed
  // either way).
  void answer(const std::string& id, bool approve);

  void revoke_all_approvals();
  void revoke_connection_approvals(const std::string& connection_id);
  // Publishes revoked when the status is still pending or approved (a failed start check).
  void revoke_approval(const std::string& id);

  struct StartCheck {
    std::optional<ApprovalStatus> found;  // none: id not in the store
    bool started = false;
    bool snapshot_differs = false;
    bool older_generation = false;
  };
  StartCheck mark_approval_executing(const std::string& id, const ApprovalSnapshot& fresh,
                                     std::chrono::milliseconds run_limit);
  // Only while executing.
  void finish_approval(const std::string& id, ApprovalStatus final_status);
  // Exit: every executing approval becomes abandoned; their ids in the order found.
  std::vector<std::string> abandon_executing();

  // Tests: moves this store's clock forward.
  void advance_clock_for_test(std::chrono::milliseconds by);

 private:
  struct Entry {
    ApprovalRequest request;
    ApprovalSnapshot snapshot;
    CallOrigin origin;
    Clock::time_point deadline;
    std::optional<Clock::time_point> approved_at;
    std::optional<Clock::time_point> run_deadline;
    std::optional<Clock::time_point> settled_at;
    ApprovalStatus status;
    std::uint64_t generation = 0;
    bool claimed = false;
  };

  Clock::time_point now() const;
  void publish(Entry& entry, ApprovalStatus status, Clock::time_point now);  // holds mutex_
  bool sweep(Clock::time_point now);                                         // holds mutex_
  std::vector<ApprovalRequest> pending_locked();                             // holds mutex_

  const ApprovalTimings timings_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Entry> entries_;
  std::size_t waiting_ = 0;  // calls in wait_for_decision's wait
  std::uint64_t generation_ = 0;
  std::atomic<std::int64_t> clock_offset_ms_{0};
  std::shared_mutex notifier_mutex_;
  std::shared_ptr<const Notifier> notifier_;
};

}  // namespace qv
