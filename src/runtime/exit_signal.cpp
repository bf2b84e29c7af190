/*
 * Shares one process-wide exit signal under a mutex and counts, per thread, the scopes that exempt
 * connects from it. SignalWakeFd links a signal to poll() by writing to an eventfd from the
 * signal's callback.
 */
#include "runtime/exit_signal.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

namespace qv {

namespace {

std::mutex& exit_mutex() {
  static std::mutex m;
  return m;
}

CancelSignalPtr& current_exit() {
  static CancelSignalPtr signal = make_cancel_signal();
  return signal;
}

// A count, not a flag, so scopes nest: with two alive, ending the inner one leaves 1, still
// exempt.
thread_local int exit_connects_allowed = 0;

}  // namespace

ExitConnectsAllowed::ExitConnectsAllowed() { ++exit_connects_allowed; }
ExitConnectsAllowed::~ExitConnectsAllowed() { --exit_connects_allowed; }
bool exit_stops_connects() { return exit_connects_allowed == 0; }

CancelSignalPtr exit_signal() {
  std::lock_guard lock(exit_mutex());
  return current_exit();
}

CancelSignalPtr renew_exit_signal() {
  std::lock_guard lock(exit_mutex());
  // Holders of the earlier pointer keep that signal; only later calls get this one.
  current_exit() = make_cancel_signal();
  return current_exit();
}

SignalWakeFd::SignalWakeFd(const CancelSignal& signal) {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) return;
  const int fd = fd_;
  subscription_ = signal.subscribe([fd] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  });
}

SignalWakeFd::~SignalWakeFd() {
  subscription_.reset();  // no callback writes once the descriptor is closed
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qv
