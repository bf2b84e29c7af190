/*
 * Decides what each event does to one tracked request and tells the caller what to carry out. The
 * pure transition() changes the state and returns ordered effects; RequestLifecycle::apply() runs
 * it under the mutex, stores published verdicts by ticket and wakes the waiters. A normal request
 * goes Begin, Send, StatementDone. A cancel after Send starts an attempt with a numbered ticket,
 * and the connection then leaves through the statement or through an attention task that takes
 * custody. Timers and tasks report back with their ticket, so late reports from an earlier attempt
 * can be told apart.
 */
#include "providers/database/mssql/ms_lifecycle.hpp"

namespace qv::ms {

namespace {

using EK = RequestEvent::Kind;
using FK = Effect::Kind;

Effect release(bool mark) { return Effect{.kind = FK::ReleaseConnection, .mark = mark}; }
Effect answer(std::uint8_t code) { return Effect{.kind = FK::AnswerNow, .code = code}; }
Effect with_ticket(FK kind, std::uint32_t t) { return Effect{.kind = kind, .ticket = t}; }
Effect publish(std::uint32_t t, CancelVerdict v) { return Effect{.kind = FK::PublishVerdict, .ticket = t, .verdict = v}; }

// Leaves cancel, verdict and attention_count as they are: a cancel that arrives after the end is
// still answered from them. Branches that need the old verdict must read it before they overwrite
// it.
void finish(RequestState& s) {
  s.phase = RequestPhase::Finished;
  s.custody = Custody::Released;
}

// Starts a new cancel attempt; answers its ticket.
std::uint32_t new_attempt(RequestState& s) {
  // The verdict goes back to Pending with each attempt, so one ticket gets one published verdict.
  // The count is raised first, which makes the first ticket 1; 0 is never a ticket.
  s.cancel = CancelState::Attempted;
  s.verdict = CancelVerdict::Pending;
  return ++s.attention_count;
}

}  // namespace

// A finished request is still unsettled while a cancel attempt has no verdict, because a canceller
// may be waiting on that ticket.
bool is_settled(const RequestState& s) {
  return s.phase == RequestPhase::Finished && s.custody == Custody::Released && !s.attention_running &&
         !(s.cancel == CancelState::Attempted && s.verdict == CancelVerdict::Pending);
}

std::vector<Effect> transition(RequestState& s, const RequestEvent& ev) {
  // Taken before the switch, so that the check at the end sees the change from unsettled to
  // settled.
  const bool was_settled = is_settled(s);
  std::vector<Effect> fx;
  // Both flags describe the state before the event. The branches below change phase and custody
  // but go on testing these values.
  const bool sent = s.phase == RequestPhase::Sent;
  const bool by_statement = s.custody == Custody::Statement;
  switch (ev.kind) {
    case EK::Begin:
      if (s.phase == RequestPhase::Registered) s.phase = RequestPhase::Ready;
      break;
    case EK::Send:
      if (s.phase == RequestPhase::Ready && s.cancel == CancelState::None) {
        s.phase = RequestPhase::Sent;
        fx.push_back({FK::AllowSend});
      } else if (s.phase == RequestPhase::Ready && s.cancel == CancelState::BeforeSend) {
        // A cancel that came before the send ends here. Nothing went over the wire, so the
        // connection is released unmarked.
        finish(s);
        fx.push_back(release(false));
        fx.push_back({FK::RefuseCancelled});
      } else {
        // Send is valid once, from Ready. A second Send, or one before Begin, ends the request and
        // marks the connection.
        finish(s);
        s.cancel_waiting = false;
        fx.push_back(release(true));
        fx.push_back({FK::RefuseUnexpected});
      }
      break;
    case EK::StatementDone:
      if (s.phase == RequestPhase::Registered || s.phase == RequestPhase::Ready) {
        finish(s);
        fx.push_back(release(true));
      } else if (sent && by_statement && s.cancel != CancelState::Attempted) {
        finish(s);
        // A server error is a complete reply and leaves the connection reusable; a lost connection
        // or a doubtful error releases it marked.
        bool clean = ev.completion == CompletionKind::Ok || ev.completion == CompletionKind::ServerError;
        fx.push_back(release(!clean));
      } else if (sent && by_statement) {
        // The statement finished before the attention did, so the cancel came too late. If the
        // ticket already timed out as Unconfirmed, its waiter has that answer and nothing more is
        // published; only later cancels see TooLate.
        bool was_pending = s.verdict == CancelVerdict::Pending;
        finish(s);
        s.cancel_waiting = false;
        s.verdict = CancelVerdict::TooLate;
        fx.push_back(release(true));
        if (was_pending) fx.push_back(publish(s.attention_count, CancelVerdict::TooLate));
      }
      break;
    case EK::CancelRequested:
      if (s.phase == RequestPhase::Registered || s.phase == RequestPhase::Ready) {
        // The phase stays as it is. The canceller is answered at once, and the later Send turns
        // into a refusal.
        s.cancel = CancelState::BeforeSend;
        fx.push_back(answer(0));
      } else if (sent && s.cancel != CancelState::Attempted) {
        // First cancel of a sent request. The statement is woken to give up the wire, and the
        // canceller waits on the new ticket with a timer running, so the wait is bounded by
        // AttentionTimeout.
        std::uint32_t n = new_attempt(s);
        s.cancel_waiting = true;
        fx.push_back({FK::WakeStatement});
        fx.push_back(with_ticket(FK::AwaitVerdict, n));
        fx.push_back(with_ticket(FK::StartAttentionTimer, n));
      } else if (sent && s.verdict == CancelVerdict::Pending) {
        // A further canceller joins the running attempt: with ticket 1 pending, both wait on
        // ticket 1 and no second timer starts.
        fx.push_back(with_ticket(FK::AwaitVerdict, s.attention_count));
      } else if (sent && s.verdict == CancelVerdict::Unconfirmed && !s.settle_deadline_passed) {
        // A retry after a timed-out attempt, for example ticket 2 after ticket 1. If the attention
        // task already has custody there is no statement to wake, and that task's result will
        // answer the new ticket.
        std::uint32_t n = new_attempt(s);
        if (by_statement) {
          s.cancel_waiting = true;
          fx.push_back({FK::WakeStatement});
        }
        fx.push_back(with_ticket(FK::AwaitVerdict, n));
        fx.push_back(with_ticket(FK::StartAttentionTimer, n));
      } else if (sent && s.verdict == CancelVerdict::Unconfirmed) {
        fx.push_back(answer(4));
      } else if (s.phase == RequestPhase::Finished && s.cancel == CancelState::Attempted &&
                 s.verdict == CancelVerdict::Pending) {
        // The request can finish while its ticket is still pending, for instance when the guard
        // drops without the connection. Later cancellers then share that ticket.
        fx.push_back(with_ticket(FK::AwaitVerdict, s.attention_count));
      } else if (s.phase == RequestPhase::Finished) {
        // A confirmed cancel and a request that ended without a cancel attempt both get 5.
        fx.push_back(answer(s.verdict == CancelVerdict::Unconfirmed ? 4 : s.verdict == CancelVerdict::TooLate ? 3 : 5));
      }
      break;
    case EK::GuardDropped:
      if (s.phase == RequestPhase::Registered) {
        finish(s);
        if (ev.holds_connection) fx.push_back(release(true));
      } else if (s.phase == RequestPhase::Ready) {
        finish(s);
        if (ev.holds_connection) fx.push_back(release(false));
      } else if (sent && by_statement && ev.holds_connection) {
        if (s.settle_deadline_passed) {
          finish(s);
          fx.push_back(release(true));
        } else if (s.cancel != CancelState::Attempted || s.verdict == CancelVerdict::Unconfirmed) {
          // Dropping the guard of a running statement counts as a cancel attempt of its own, even
          // though no canceller waits for it. The attention task takes the connection over, so it
          // isn't released here.
          std::uint32_t n = new_attempt(s);
          s.custody = Custody::AttentionTask;
          s.attention_owner = n;
          s.cancel_waiting = false;
          fx.push_back(with_ticket(FK::SpawnAttention, n));
          fx.push_back(with_ticket(FK::StartAttentionTimer, n));
        } else if (s.verdict == CancelVerdict::Pending) {
          // The attempt and its timer already exist, so the task takes over the current ticket and
          // no new timer is started.
          s.custody = Custody::AttentionTask;
          s.attention_owner = s.attention_count;
          s.cancel_waiting = false;
          fx.push_back(with_ticket(FK::SpawnAttention, s.attention_count));
        }
      } else if (sent && by_statement) {
        finish(s);
        s.cancel_waiting = false;
      }
      break;
    case EK::CancelInFlight:
      // The woken statement hands its connection to the attention task. cancel_waiting is cleared
      // so that the handover happens once per wake.
      if (sent && by_statement && s.cancel_waiting && !s.settle_deadline_passed) {
        s.custody = Custody::AttentionTask;
        s.attention_owner = s.attention_count;
        s.cancel_waiting = false;
        fx.push_back(with_ticket(FK::SpawnAttention, s.attention_count));
      } else if (sent && by_statement && s.settle_deadline_passed) {
        finish(s);
        fx.push_back(release(true));
      } else if (s.phase == RequestPhase::Registered || s.phase == RequestPhase::Ready ||
                 (sent && by_statement && s.cancel == CancelState::None)) {
        finish(s);
        fx.push_back(release(true));
      } else {
        fx.push_back(release(true));
      }
      break;
    case EK::AttentionStarted:
      // Only the task that owns custody may set this flag, since the flag keeps the request
      // unsettled until that task finishes.
      if (s.custody == Custody::AttentionTask && ev.ticket == s.attention_owner) s.attention_running = true;
      break;
    case EK::AttentionFinished:
      s.last_attention = ev.result;
      s.last_attention_lost = ev.connection_lost;
      if (s.custody == Custody::AttentionTask && ev.ticket == s.attention_owner) {
        // Publishing uses attention_count, not the owner's ticket. If task 1 timed out and a retry
        // took ticket 2, the result of task 1 answers ticket 2.
        bool was_pending = s.verdict == CancelVerdict::Pending;
        finish(s);
        s.attention_running = false;
        bool ok = ev.result == AttentionResult::Acknowledged || ev.result == AttentionResult::NothingInFlight;
        s.verdict = ok ? CancelVerdict::Confirmed : CancelVerdict::Unconfirmed;
        if (was_pending) fx.push_back(publish(s.attention_count, s.verdict));
        if ((ev.result == AttentionResult::Failed && !ev.connection_lost) || ev.result == AttentionResult::Abandoned) {
          fx.push_back({FK::MarkConnection});
        }
        fx.push_back(release(true));
      }
      break;
    case EK::AttentionTimeout:
      // A timer of an earlier attempt is ignored: when ticket 2 is current, the timer of ticket 1
      // changes nothing.
      if (s.cancel == CancelState::Attempted && s.verdict == CancelVerdict::Pending && ev.ticket == s.attention_count) {
        s.verdict = CancelVerdict::Unconfirmed;
        s.attention_deadline_passed = true;
        fx.push_back(publish(ev.ticket, CancelVerdict::Unconfirmed));
        fx.push_back({FK::StartSettleTimer});
      }
      break;
    case EK::SettleTimeout:
      if (sent && s.attention_deadline_passed) {
        // While the statement still has custody, this flag alone is the effect: the next guard
        // drop or CancelInFlight releases the connection without starting an attention.
        s.settle_deadline_passed = true;
        if (s.custody == Custody::AttentionTask) fx.push_back({FK::AbandonAttention});
      }
      break;
  }
  // Fires on the change only, so a repeated event on a settled request adds no second record.
  if (!was_settled && is_settled(s)) {
    RetiredOutcome outcome = s.verdict == CancelVerdict::Unconfirmed && s.cancel == CancelState::Attempted
                                 ? RetiredOutcome::CancelUnconfirmed
                             : s.verdict == CancelVerdict::TooLate ? RetiredOutcome::CancelTooLate
                                                                   : RetiredOutcome::Completed;
    fx.push_back(Effect{.kind = FK::RecordRetired, .outcome = outcome});
  }
  return fx;
}

RequestLifecycle::RequestLifecycle(std::string query_id, bool pre_cancelled) : query_id_(std::move(query_id)) {
  if (pre_cancelled) state_.cancel = CancelState::BeforeSend;
}

std::vector<Effect> RequestLifecycle::apply(const RequestEvent& event) {
  std::vector<Effect> fx;
  bool published = false;
  {
    std::lock_guard lock(mutex_);
    fx = transition(state_, event);
    // Verdicts are stored under the same lock as the transition, so a waiter can't miss one
    // between its check and its sleep.
    for (const Effect& e : fx) {
      if (e.kind == FK::PublishVerdict) {
        verdicts_[e.ticket] = e.verdict;
        published = true;
      }
    }
  }
  if (published) verdict_cv_.notify_all();
  return fx;
}

CancelVerdict RequestLifecycle::wait_verdict(std::uint32_t ticket) {
  std::unique_lock lock(mutex_);
  // Entries stay in the map, so several cancellers can read one ticket and a late one returns at
  // once. There is no time limit here; the wait ends only when a verdict for this ticket is
  // published.
  verdict_cv_.wait(lock, [&] { return verdicts_.count(ticket) > 0; });
  return verdicts_[ticket];
}

RequestState RequestLifecycle::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void RequestLifecycle::set_single_statement(bool single) {
  std::lock_guard lock(mutex_);
  state_.single_statement = single;
}

void RequestLifecycle::set_wire_hook(std::function<void(bool)> hook) {
  std::lock_guard lock(hook_mutex_);
  hook_ = std::move(hook);
}

bool RequestLifecycle::call_wire_hook(bool sever) {
  // The lock is held during the call, so set_wire_hook() can't replace or clear the hook until the
  // call returns. The hook itself must not call either function, or it would deadlock.
  std::lock_guard lock(hook_mutex_);
  if (!hook_) return false;
  hook_(sever);
  return true;
}

}  // namespace qv::ms
