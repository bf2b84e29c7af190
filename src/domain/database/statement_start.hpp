#pragma once
// Whether a statement that a cancel may stop has reached its engine. The execution binds the
// statement's gate to its thread (StatementStartScope) and claims the start before calling the
// engine; an engine's wait for a pooled connection (ConnectionWait) takes the start back while it
// waits, so that a cancel during the wait finds the statement not started, and the statement
// then never runs. Gates are thread-safe; a scope belongs to the thread that opened it.
#include <memory>
#include <mutex>

namespace qv {

class StartGate {
 public:
  // False once a cancel closed the gate: the statement must not run.
  bool claim();
  // Closes the gate; answers whether a statement had claimed its start before.
  bool close();
  // The claimed statement waits for a connection and counts as not started until it claims
  // again. False when the gate is already closed.
  bool unclaim();

 private:
  std::mutex mutex_;
  bool closed_ = false;
  bool started_ = false;
};

// Binds a gate to the calling thread for the scope's life; an inner scope replaces the outer one
// until it ends. A null gate binds nothing.
class StatementStartScope {
 public:
  explicit StatementStartScope(std::shared_ptr<StartGate> gate);
  ~StatementStartScope();
  StatementStartScope(const StatementStartScope&) = delete;
  StatementStartScope& operator=(const StatementStartScope&) = delete;
  // Claims the start; false when a cancel came first.
  bool claim();
  // True when a wait for a connection ended after the cancel: the statement never started.
  bool refused() const;

  struct State;  // the thread's binding, opaque

 private:
  std::unique_ptr<State> state_;
  State* outer_ = nullptr;
};

// Around an engine's wait for a pooled connection, on the thread of the statement's scope. Only
// the first wait of a scope that ends with a connection counts; without a scope it does nothing.
class ConnectionWait {
 public:
  // Throws QUERY_002 when the cancel came first.
  ConnectionWait();
  // Leaving without connected() (the wait failed) gives the start back as it was.
  ~ConnectionWait();
  ConnectionWait(const ConnectionWait&) = delete;
  ConnectionWait& operator=(const ConnectionWait&) = delete;
  // The connection is held: claims the start again; throws QUERY_002 when a cancel came during
  // the wait (the caller returns the connection unused).
  void connected();

 private:
  StartGate* gate_ = nullptr;
};

}  // namespace qv
