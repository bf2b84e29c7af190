#pragma once
// Threads started for work that outlives its caller (abandoned health checks, retired providers,
// delayed reconnections). The owner joins them on destruction; sleeping tasks wake early then.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace qv {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks();  // stops sleeping tasks and joins every thread

  // Runs fn on a new thread. Exceptions are caught and dropped.
  void spawn(std::function<void()> fn);
  // Runs fn after delay unless stop() comes first.
  void spawn_after(std::chrono::milliseconds delay, std::function<void()> fn);
  // Wakes every sleeping task (their work is skipped); running work finishes.
  void stop();
  bool stopped() const { return stopped_.load(); }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void prune_locked();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::list<Task> tasks_;
  std::atomic<bool> stopped_{false};
};

}  // namespace qv
