#pragma once
// A pool of worker threads for blocking work. It starts a thread whenever a task arrives and no
// worker is free, up to a configured maximum, so a long task (a slow query) never starves the
// others; beyond the maximum tasks wait in the queue. A worker idle for the keep-alive leaves.
// An exception that escapes a task is reported (runtime/task_failure.hpp) and the worker goes on.
//
// Thread-safety: every member may be called from any thread. One mutex guards the queue and the
// worker records; it is never held while a task runs, a task is destroyed or a thread is joined.
//
// Ownership and shutdown: the pool owns its threads. drain() stops taking work from outside the
// pool, runs what is queued, waits for the running tasks and joins every thread; the destructor
// drains. While the pool drains, its own tasks may still post (follow-up work of a running task
// is not lost). The stopping() signal fires when draining begins, for long-lived tasks that
// must end then. wait_idle() and drain() must not be called from one of the pool's own tasks
// (they would wait for themselves); a pool released by its last owner inside one of its tasks
// drains the other workers and lets that one finish on its own.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "runtime/cancel_signal.hpp"

namespace qv {

class WorkerPool {
 public:
  struct Options {
    // Names the pool in failure reports.
    std::string name = "worker pool";
    std::size_t max_threads = 512;
    std::chrono::milliseconds keep_alive{30000};
  };

  explicit WorkerPool(std::size_t max_threads = 512);
  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task. False when the pool drains or has drained and the task does not come from
  // one of its own workers; the task is then destroyed without running.
  bool post(std::function<void()> task);
  // Blocks until the queue is empty and no task is running.
  void wait_idle();
  // Stops taking work, finishes what is queued and running, joins the threads. Idempotent; a
  // second caller waits for the first to finish.
  void drain();
  const CancelSignal& stopping() const;

  const std::string& name() const;
  std::size_t max_threads() const;
  // Observations (tests, diagnostics).
  std::size_t thread_count() const;
  std::size_t idle_count() const;
  std::size_t queued() const;
  // True on a thread of this pool.
  bool on_worker_thread() const;

 private:
  struct Core;
  // Each worker shares the core, so a worker never outlives what it uses.
  static void worker_loop(const std::shared_ptr<Core>& core);
  std::shared_ptr<Core> core_;
};

}  // namespace qv
