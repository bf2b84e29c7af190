/*
 * Counts the tasks handed to a WorkerPool so that their owner can wait for them, and runs batches
 * in which the caller takes part. spawn() counts a task before posting it, the wrapper around the
 * task counts it down at its end, and join() waits on that count. The wrapper holds the shared
 * State rather than the group, so the count stays valid even if the group object goes first.
 * run_all() needs no group: its batch carries its own counter and a claim flag per task.
 */
#include "runtime/task_group.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "runtime/task_failure.hpp"
#include "runtime/worker_pool.hpp"

namespace qv {

struct TaskGroup::State {
  std::string name;
  mutable std::mutex mutex;
  std::condition_variable done_cv;
  std::size_t active = 0;
  bool stopped = false;
  CancelSignal stop;
};

namespace {

// The group whose task the current thread runs now, so that join() from inside a task does
// not wait for itself.
thread_local const void* tl_group = nullptr;

}  // namespace

TaskGroup::TaskGroup(std::shared_ptr<WorkerPool> pool, std::string name)
    : pool_(std::move(pool)), state_(std::make_shared<State>()) {
  state_->name = std::move(name);
}

TaskGroup::~TaskGroup() {
  stop();
  join();
}

bool TaskGroup::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return false;
    // Counted under the lock that checked stopped, so a join() after stop() sees every task that
    // was accepted.
    ++state_->active;
  }
  auto shared_fn = std::make_shared<std::function<void()>>(std::move(fn));
  auto run = [state = state_, shared_fn] {
    const void* outer = tl_group;
    tl_group = state.get();
    try {
      (*shared_fn)();
    } catch (...) {
      report_task_failure(state->name, std::current_exception());
    }
    // The captures go before the count falls, so their destructors have run when join() returns.
    // tl_group is still set here: a group released by them does not wait for this task.
    try {
      *shared_fn = nullptr;
    } catch (...) {
      report_task_failure(state->name, std::current_exception());
    }
    tl_group = outer;
    std::lock_guard lock(state->mutex);
    --state->active;
    state->done_cv.notify_all();
  };
  if (!pool_->post(run)) run();
  return true;
}

void TaskGroup::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  state_->stop.fire();
}

bool TaskGroup::stopped() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

const CancelSignal& TaskGroup::stop_signal() const { return state_->stop; }

void TaskGroup::join() {
  // With three tasks active, a call from one of them returns once the count is down to 1, its own.
  const std::size_t own = tl_group == state_.get() ? 1 : 0;
  std::unique_lock lock(state_->mutex);
  state_->done_cv.wait(lock, [&] { return state_->active <= own; });
}

std::size_t TaskGroup::active() const {
  std::lock_guard lock(state_->mutex);
  return state_->active;
}

void run_all(WorkerPool& pool, std::vector<std::function<void()>> tasks, const std::string& source) {
  if (tasks.empty()) return;
  struct Batch {
    std::vector<std::function<void()>> tasks;
    std::vector<std::atomic<bool>> claimed;
    std::string source;
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t left;
    Batch(std::vector<std::function<void()>> t, std::string s)
        : tasks(std::move(t)), claimed(tasks.size()), source(std::move(s)), left(tasks.size()) {}
    // Runs task i unless someone else has taken it.
    void run(std::size_t i) {
      // The exchange lets one thread through per task; a pool copy that arrives late finds true
      // and leaves without touching left.
      if (claimed[i].exchange(true)) return;
      try {
        tasks[i]();
      } catch (...) {
        report_task_failure(source, std::current_exception());
      }
      std::lock_guard lock(mutex);
      if (--left == 0) cv.notify_all();
    }
  };
  auto batch = std::make_shared<Batch>(std::move(tasks), source);
  const std::size_t n = batch->tasks.size();
  // The first task is the caller's own; the others go to the pool.
  for (std::size_t i = 1; i < n; ++i) {
    if (!pool.post([batch, i] { batch->run(i); })) break;
  }
  for (std::size_t i = 0; i < n; ++i) batch->run(i);
  std::unique_lock lock(batch->mutex);
  batch->cv.wait(lock, [&] { return batch->left == 0; });
}

}  // namespace qv
