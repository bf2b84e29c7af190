#pragma once
// The state machine of one tracked request: who holds the connection (the statement, the
// attention or nobody), how far the statement got, what a cancel achieved, and which verdict
// each waiting canceller gets. Every party only applies events; the transitions alone decide.
//
// Thread-safety: apply() and the readers take the one mutex; effects are returned, never run
// under it. wait_verdict() blocks on the condition variable of the same mutex.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::ms {

enum class RequestPhase : std::uint8_t { Registered, Ready, Sent, Finished };
enum class Custody : std::uint8_t { Statement, AttentionTask, Released };
enum class CancelState : std::uint8_t { None, BeforeSend, Attempted };
enum class CancelVerdict : std::uint8_t { Pending, Confirmed, Unconfirmed, TooLate };
enum class CompletionKind : std::uint8_t { Ok, ConnectionLost, ServerError, DoubtfulError };
enum class AttentionResult : std::uint8_t { Acknowledged, NothingInFlight, Failed, Abandoned, None = 255 };
enum class RetiredOutcome : std::uint8_t { Completed, CancelUnconfirmed, CancelTooLate, CancelledBeforeStart };

struct RequestEvent {
  enum class Kind : std::uint8_t {
    Begin, Send, StatementDone, CancelRequested, GuardDropped, CancelInFlight, AttentionStarted,
    AttentionFinished, AttentionTimeout, SettleTimeout,
  } kind;
  CompletionKind completion = CompletionKind::Ok;
  bool holds_connection = false;
  std::uint32_t ticket = 0;
  AttentionResult result = AttentionResult::None;
  bool connection_lost = false;

  static RequestEvent of(Kind k) { return {k}; }
};

struct Effect {
  enum class Kind : std::uint8_t {
    AllowSend, RefuseCancelled, RefuseUnexpected, ReleaseConnection, MarkConnection, AnswerNow,
    AwaitVerdict, WakeStatement, StartAttentionTimer, SpawnAttention, AbandonAttention,
    StartSettleTimer, PublishVerdict, RecordRetired,
  } kind;
  bool mark = false;               // ReleaseConnection
  std::uint8_t code = 0;           // AnswerNow
  std::uint32_t ticket = 0;        // AwaitVerdict, timers, SpawnAttention, PublishVerdict
  CancelVerdict verdict = CancelVerdict::Pending;   // PublishVerdict
  RetiredOutcome outcome = RetiredOutcome::Completed;  // RecordRetired
  bool operator==(const Effect&) const = default;
};

struct RequestState {
  RequestPhase phase = RequestPhase::Registered;
  Custody custody = Custody::Statement;
  CancelState cancel = CancelState::None;
  CancelVerdict verdict = CancelVerdict::Pending;
  bool cancel_waiting = false;
  std::uint32_t attention_count = 0;
  std::uint32_t attention_owner = 0;
  bool attention_running = false;
  bool attention_deadline_passed = false;
  bool settle_deadline_passed = false;
  AttentionResult last_attention = AttentionResult::None;
  bool last_attention_lost = false;
  bool single_statement = false;
};

// The pure transition: the new state and its effects, in order.
std::vector<Effect> transition(RequestState& state, const RequestEvent& event);
bool is_settled(const RequestState& state);

class RequestLifecycle {
 public:
  RequestLifecycle(std::string query_id, bool pre_cancelled);
  const std::string& query_id() const { return query_id_; }
  // Applies the event; PublishVerdict is stored and waiters are woken before this returns.
  std::vector<Effect> apply(const RequestEvent& event);
  // Blocks until the ticket has a verdict.
  CancelVerdict wait_verdict(std::uint32_t ticket);
  RequestState snapshot() const;
  void set_single_statement(bool single);
  // The running statement's wire: attention (sever false) or cutting the connection (sever true).
  // Set by the statement while it is blocked in the client library; called by cancellers and
  // timers. Returns false when no statement is on the wire.
  void set_wire_hook(std::function<void(bool sever)> hook);
  bool call_wire_hook(bool sever);

 private:
  const std::string query_id_;
  mutable std::mutex mutex_;
  std::condition_variable verdict_cv_;
  RequestState state_;
  std::map<std::uint32_t, CancelVerdict> verdicts_;
  std::mutex hook_mutex_;  // never held with mutex_
  std::function<void(bool)> hook_;
};

}  // namespace qv::ms
