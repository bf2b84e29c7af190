#pragma once
// The cancel gate: how tracked SQLite runs are registered by query id, stopped from another
// thread, and how a canceller learns what its cancel achieved.
//
// Thread-safety: every member is safe from any thread. Lock order: the connection lock (held by
// the run) before `state_mutex`; a cancel takes `state_mutex`, then `slot_mutex`, then the
// interrupt handle's own lock, and never the connection lock. No lock is held while waiting.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "domain/database/provider_records.hpp"
#include "providers/database/sqlite/provider/connection.hpp"

namespace qv::sqlite {

enum class RunResultKind : std::uint8_t { Cancelled = 0, Completed = 1, Failed = 2 };

struct RunOutcome {
  bool transaction_ended = false;
  RunResultKind outcome = RunResultKind::Completed;
};

// One writer, any number of readers; a reader sees an outcome published before it began to
// wait, and learns when the cell is closed without one.
class OutcomeCell {
 public:
  void publish(RunOutcome outcome);
  void close();
  // The outcome, or none when the deadline passed or the cell was closed first.
  std::optional<RunOutcome> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<RunOutcome> value_;
  bool closed_ = false;
};

struct Waiter {
  std::shared_ptr<OutcomeCell> cell;
  std::size_t readers = 0;
};

struct CancelGateState {
  std::unordered_set<std::string> registered;
  std::unordered_set<std::string> cancelled_early;
  std::unordered_map<std::string, Waiter> waiters;
  std::optional<std::string> running_query;
};

// The gate's shared members; the provider, every cancel handle and every ticket hold it.
struct CancelGate {
  std::mutex state_mutex;
  CancelGateState state;
  std::atomic<bool> cancel_requested{false};
  std::mutex slot_mutex;
  std::shared_ptr<SqliteInterrupt> interrupt_slot;
  std::mutex limit_mutex;
  std::chrono::nanoseconds cancel_wait_limit{std::chrono::seconds(5)};

  void set_interrupt(std::shared_ptr<SqliteInterrupt> handle);
  // Empties the bookkeeping and the interrupt slot (disconnect).
  void reset();
};

// A registered run; releasing it (destruction) removes every trace of its id.
class RunTicket {
 public:
  RunTicket(std::shared_ptr<CancelGate> gate, std::string query_id);
  ~RunTicket();
  RunTicket(const RunTicket&) = delete;
  RunTicket& operator=(const RunTicket&) = delete;
  CancelGate& gate() const { return *gate_; }
  const std::string& query_id() const { return query_id_; }

 private:
  std::shared_ptr<CancelGate> gate_;
  std::string query_id_;
};

// The cancel of a query id through the gate.
class SqliteCancelHandle final : public CancelHandle {
 public:
  explicit SqliteCancelHandle(std::shared_ptr<CancelGate> gate) : gate_(std::move(gate)) {}
  CancelResult cancel(std::string_view query_id) override;
  // Interrupts whatever the connection runs, tracked or not.
  void cancel_all() noexcept override;

 private:
  std::shared_ptr<CancelGate> gate_;
};

// The execution side: armed for the life of the object while the connection is locked. The
// constructor throws QUERY_002 "Query cancelled" for an id cancelled before it started. A progress
// handler stops the statement once a cancel is requested.
class ArmedRun {
 public:
  ArmedRun(RunTicket& ticket, SqliteConnection& db);
  ~ArmedRun();  // disarm
  ArmedRun(const ArmedRun&) = delete;
  ArmedRun& operator=(const ArmedRun&) = delete;

  bool cancel_requested() const { return gate_.cancel_requested.load(); }
  // Publishes the outcome to any waiting canceller and ends the run's "running" state.
  void publish(RunResultKind kind);

 private:
  CancelGate& gate_;
  const std::string& query_id_;
  SqliteConnection& db_;
  bool transaction_open_at_arm_;
  bool published_ = false;
};

}  // namespace qv::sqlite
