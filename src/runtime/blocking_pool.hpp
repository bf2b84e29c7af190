#pragma once
// The process's pool for blocking work that belongs to no command: the statement steps of
// streamed SQLite reads, name resolution that may outlive its caller's deadline, SSH tunnel
// sessions. At most 256 threads; a thread idle for 10 s leaves.
//
// Thread-safety: as WorkerPool. Lifetime: made on first use, drained and joined during static
// destruction; long-lived tasks (tunnel sessions) end when its stopping() signal fires.
#include "runtime/worker_pool.hpp"

namespace qv {

WorkerPool& blocking_pool();

class TimerService;
// The process's timers for deadlines of blocking work (a statement's client-side time limit);
// their work runs on the blocking pool. Made on first use, stopped before the pool goes.
TimerService& blocking_timers();

}  // namespace qv
