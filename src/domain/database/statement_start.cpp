/*
 * Settles, under the gate's mutex, whether a statement's start or its cancel came first. A scope
 * publishes its gate through a thread-local pointer, which ConnectionWait reads to withdraw the
 * claim during a wait and to renew it afterwards.
 */
#include "domain/database/statement_start.hpp"

#include "support/errors/errors.hpp"

namespace qv {

struct StatementStartScope::State {
  std::shared_ptr<StartGate> gate;
  bool waited = false;   // a wait for a connection already ended with one
  bool refused = false;  // a wait ended after the cancel
};

namespace {
thread_local StatementStartScope::State* current_scope = nullptr;
}  // namespace

bool StartGate::claim() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  started_ = true;
  return true;
}

bool StartGate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  return started_;
}

bool StartGate::unclaim() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  started_ = false;
  return true;
}

StatementStartScope::StatementStartScope(std::shared_ptr<StartGate> gate) {
  // Without a gate state_ stays null: an enclosing scope's binding remains current, and claim()
  // answers true.
  if (!gate) return;
  state_ = std::make_unique<State>();
  state_->gate = std::move(gate);
  outer_ = current_scope;
  current_scope = state_.get();
}

StatementStartScope::~StatementStartScope() {
  // Scopes must end in the reverse order of their opening, or this pointer could refer to a
  // destroyed State.
  if (state_) current_scope = outer_;
}

bool StatementStartScope::claim() { return !state_ || state_->gate->claim(); }

bool StatementStartScope::refused() const { return state_ && state_->refused; }

ConnectionWait::ConnectionWait() {
  StatementStartScope::State* scope = current_scope;
  // Once a wait has ended with a connection the claim stays, so a later wait cannot make a started
  // statement look unstarted.
  if (scope == nullptr || scope->waited) return;
  if (!scope->gate->unclaim()) {
    scope->refused = true;
    throw app_error_from_code(ErrorCode::QUERY_002);
  }
  gate_ = scope->gate.get();
}

ConnectionWait::~ConnectionWait() {
  if (gate_ != nullptr && !gate_->claim() && current_scope != nullptr) current_scope->refused = true;
}

void ConnectionWait::connected() {
  if (gate_ == nullptr) return;
  StartGate* gate = gate_;
  // Cleared first so that the destructor does not claim a second time when the throw below
  // unwinds.
  gate_ = nullptr;
  current_scope->waited = true;
  if (!gate->claim()) {
    current_scope->refused = true;
    throw app_error_from_code(ErrorCode::QUERY_002);
  }
}

}  // namespace qv
