#pragma once
// Work started for a caller that does not wait for it (a provider closed once its statement
// ends, an abandoned health check, a late lookup), run on a WorkerPool and joined by the group's
// owner before what the tasks use goes away. And run_all, for a batch of tasks that run at once
// while the caller waits for all of them.
//
// Thread-safety: every member may be called from any thread. The group's lock is never held
// while a task runs. Ownership: the pool must outlive the group (or at least its join()). The
// destructor stops and joins; called from one of the group's own tasks (its owner released
// there), it waits for the others only and that task ends on its own.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/cancel_signal.hpp"

namespace qv {

class WorkerPool;

class TaskGroup {
 public:
  TaskGroup(std::shared_ptr<WorkerPool> pool, std::string name);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on the pool; when the pool takes no more work (it drains), runs it on the calling
  // thread. False, with fn dropped, once the group is stopped. An exception escaping fn is
  // reported under the group's name.
  bool spawn(std::function<void()> fn);
  // Refuses further tasks and fires stop_signal() (for tasks that wait); running ones finish.
  void stop();
  bool stopped() const;
  const CancelSignal& stop_signal() const;
  // Waits until every task spawned so far has ended (but the caller's own, from a task).
  void join();
  std::size_t active() const;

 private:
  struct State;
  std::shared_ptr<WorkerPool> pool_;
  std::shared_ptr<State> state_;
};

// Runs every task at once on the pool and returns when all have ended. The calling thread runs
// the tasks no worker has picked up yet, so a full pool (or one that drains) never stalls the
// batch. Exceptions escaping a task are reported under source, not rethrown.
void run_all(WorkerPool& pool, std::vector<std::function<void()>> tasks, const std::string& source);

}  // namespace qv
