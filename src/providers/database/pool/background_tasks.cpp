/*
 * Runs functions on threads of their own and keeps those threads in a list until they can be
 * joined. Each spawn first joins finished ones; the destructor stops, then joins the rest. One
 * mutex guards the list and pairs with the wake-up of delayed work.
 */
#include "providers/database/pool/background_tasks.hpp"

namespace qv {

BackgroundTasks::~BackgroundTasks() {
  stop();
  std::list<Task> tasks;
  {
    // The joins run without the mutex, because a task waking in spawn_after needs it again before
    // it can end.
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void BackgroundTasks::prune_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void BackgroundTasks::spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  if (stopped_.load()) return;  // the owner is going away
  prune_locked();
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          try {
                            fn();
                          } catch (...) {
                          }
                          done->store(true);
                        }),
                        done});
}

void BackgroundTasks::spawn_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto deadline = std::chrono::steady_clock::now() + delay;
  spawn([this, deadline, fn = std::move(fn)] {
    {
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, deadline, [&] { return stopped_.load(); });
    }
    if (!stopped_.load()) fn();
  });
}

void BackgroundTasks::stop() {
  {
    // Set under the mutex so a sleeper cannot test the flag and then miss the notify.
    std::lock_guard lock(mutex_);
    stopped_.store(true);
  }
  wake_.notify_all();
}

}  // namespace qv
