#pragma once
// SIGPIPE blocked on the calling thread for the guard's life, so that a write to a pipe or socket
// whose reader has gone fails with EPIPE instead of ending the process; a SIGPIPE raised meanwhile
// is taken back before the old mask returns. Use on one thread; not copyable.
#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace qv {

class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1 && sigismember(&old_, SIGPIPE) == 0) {
      timespec zero{0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
};

}  // namespace qv
