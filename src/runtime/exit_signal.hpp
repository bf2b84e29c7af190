#pragma once
// The program's exit as a signal for outbound waits (a connect to a server) that cannot be
// cancelled otherwise, and a descriptor that turns readable when a signal fires, for the poll()
// loops that wait on a socket.
//
// Thread-safety: every function and member may be called from any thread.
#include "runtime/cancel_signal.hpp"

namespace qv {

// The current exit signal (never null); fired when the program begins its exit.
CancelSignalPtr exit_signal();
// Installs a fresh exit signal and answers it (a new application in the same process).
CancelSignalPtr renew_exit_signal();

// While one lives on a thread, the exit does not stop that thread's connects: the clean-up the
// exit itself waits for (ending a tool's sessions, a cancel) must reach its server.
class ExitConnectsAllowed {
 public:
  ExitConnectsAllowed();
  ~ExitConnectsAllowed();
  ExitConnectsAllowed(const ExitConnectsAllowed&) = delete;
  ExitConnectsAllowed& operator=(const ExitConnectsAllowed&) = delete;
};
// Whether the exit stops a connect on this thread (false inside an ExitConnectsAllowed).
bool exit_stops_connects();

// A descriptor readable from the moment `signal` fires, for as long as this object lives. The
// signal must outlive it. fd() is -1 when no descriptor could be made (then only fired() tells).
class SignalWakeFd {
 public:
  explicit SignalWakeFd(const CancelSignal& signal);
  ~SignalWakeFd();
  SignalWakeFd(const SignalWakeFd&) = delete;
  SignalWakeFd& operator=(const SignalWakeFd&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  CancelSignal::Subscription subscription_;
};

}  // namespace qv
