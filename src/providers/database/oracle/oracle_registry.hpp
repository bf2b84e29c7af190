#pragma once
// The per-connection cancel registry: which statement runs (the break slot), which query ids are
// registered, cancelled before they started, running, and who waits for a statement's outcome.
// Breaks are sent from other threads through the slot's weak reference to the connection's
// probe.
//
// Thread-safety: every member may be called from any thread. Two short locks, the break slot's
// and the bookkeeping group's, are never held together; the slot's lock is held across a break
// call (so a statement cannot leave the slot while its break is under way), never across any
// other wait.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <variant>

#include "domain/database/provider_records.hpp"
#include "providers/database/common/cancel_tracker.hpp"

namespace qv::ora {

// The two operations on a connection thread's open connection that other code may call.
class ConnProbe {
 public:
  virtual ~ConnProbe() = default;
  // Sends a break; none on success, else the error text. Callable from any thread.
  virtual std::optional<std::string> break_execution() = 0;
  // "SELECT 1 FROM DUAL" and its first row; none on success, else the error text. Owner only.
  virtual std::optional<std::string> select_one() = 0;
};

// What a tracked statement publishes when it ends.
enum class StatementOutcome : std::uint8_t {
  NotStarted = 0, Cancelled = 1, Completed = 2, RanThenFailed = 3, Failed = 4, Abandoned = 5,
};

struct OutcomeWaiters {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint8_t outcome = 255;  // none yet
  std::uint64_t changes = 0;
  bool dropped = false;        // the query's registration was released
  int waiting = 0;             // guarded by the registry's bookkeeping lock
};

// Always owned by a shared pointer (the cancel's break worker keeps it alive).
class CancelRegistry : public std::enable_shared_from_this<CancelRegistry> {
 public:
  std::uint64_t next_statement_number() { return counter_.fetch_add(1); }
  std::chrono::milliseconds cancel_wait() const;
  void set_cancel_wait(std::chrono::milliseconds wait);

  // ---- the statement frame (connection thread) ----
  // Records the running statement; false when its query id was cancelled before it started.
  bool register_statement(std::uint64_t number, const std::shared_ptr<ConnProbe>& probe,
                          const std::optional<std::string>& query_id);
  // Empties the slot; answers whether a break was sent during the statement.
  bool unregister_statement();
  void publish_outcome(const std::string& query_id, StatementOutcome outcome);

  // ---- registrations (asynchronous side) ----
  void register_query_id(const std::string& query_id);
  void release_query_id(const std::string& query_id);

  // ---- breaks (any thread) ----
  enum class BreakResult : std::uint8_t { NothingSent, Sent, Failed };
  BreakResult break_query_id(const std::string& query_id);
  BreakResult break_statement_number(std::uint64_t number);
  // Breaks whatever runs (the handle's destruction).
  void break_running();

  // The cancel by query id: confirmed, too_late, unconfirmed or not_tracked.
  CancelResult cancel_query(const std::string& query_id);

  // Observations for tests.
  bool is_registered(const std::string& query_id);
  std::size_t waiter_entries();

 private:
  BreakResult break_if(const std::function<bool()>& matches);

  struct Slot {
    std::optional<std::uint64_t> number;
    std::weak_ptr<ConnProbe> target;
    std::optional<std::string> query_id;
    bool break_sent = false;
  };
  std::mutex slot_mutex_;
  Slot slot_;

  std::mutex book_mutex_;
  // Registered query ids and the cancels that came before their statement; changed only under
  // the bookkeeping lock, together with the waiters and the running id.
  CancelTracker<std::monostate> ids_;
  std::map<std::string, std::shared_ptr<OutcomeWaiters>> waiters_;
  std::optional<std::string> running_;

  std::atomic<std::uint64_t> counter_{0};
  mutable std::mutex wait_mutex_;
  std::chrono::milliseconds cancel_wait_{10000};
};

// A tracked statement's registration; releasing it (destruction) undoes it.
class QueryRegistration {
 public:
  QueryRegistration(std::shared_ptr<CancelRegistry> registry, std::string query_id);
  ~QueryRegistration();
  QueryRegistration(const QueryRegistration&) = delete;
  QueryRegistration& operator=(const QueryRegistration&) = delete;
  const std::string& query_id() const { return query_id_; }

 private:
  std::shared_ptr<CancelRegistry> registry_;
  std::string query_id_;
};

// The provider's cancel handle: holds the registry, not the provider.
class OracleCancelHandle final : public CancelHandle {
 public:
  explicit OracleCancelHandle(std::shared_ptr<CancelRegistry> registry) : registry_(std::move(registry)) {}
  CancelResult cancel(std::string_view query_id) override { return registry_->cancel_query(std::string(query_id)); }

 private:
  std::shared_ptr<CancelRegistry> registry_;
};

}  // namespace qv::ora
