/*
 * Starts pub/sub listeners on pool threads and keeps a map from subscription id to a stop flag
 * shared with the running job. subscribe registers the id, posts the job and blocks until the
 * listener confirms, fails, ends or runs out of time. Stopping is cooperative: unsubscribe removes
 * the entry and raises the flag, and does not wait for the listener. A job also removes its own
 * entry when it ends, so either side may get there first.
 */
#include "services/database/pubsub_manager.hpp"

#include <condition_variable>

#include <fmt/format.h>
#include <uuid/uuid.h>

#include "runtime/task_failure.hpp"
#include "runtime/worker_pool.hpp"
#include "support/errors/errors.hpp"

namespace qv {

namespace {

std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

struct Confirmation {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ended = false;  // the listener returned
  std::optional<std::string> error;
};

}  // namespace

PubSubManager::PubSubManager()
    : listeners_(std::make_unique<WorkerPool>(WorkerPool::Options{"redis pub/sub listeners", 1024,
                                                                  std::chrono::milliseconds(5000)})) {}

// The stop flags are raised before the drain so that running listeners have been told to end. Jobs
// capture this and lock mutex_ as they finish; listeners_ is declared last and is therefore
// destroyed before the mutex and the map.
PubSubManager::~PubSubManager() {
  unsubscribe_all();
  listeners_->drain();
}

void PubSubManager::set_event_sink(PubSubSink sink) {
  std::lock_guard g(mutex_);
  if (!sink_) sink_ = std::move(sink);
}

std::string PubSubManager::subscribe(std::unique_ptr<PubSubListener> listener, const std::string& connection_id,
                                     std::chrono::milliseconds confirm_timeout) {
  const std::string id = new_uuid();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  PubSubSink sink;
  {
    std::lock_guard g(mutex_);
    // Registered before the job is posted, so an unsubscribe during the wait finds the id and the
    // job's final erase cannot run ahead of the insert. The sink is copied here, so one set later
    // does not reach this subscription; without a sink its events are discarded.
    subscriptions_[id] = Handle{connection_id, stop};
    sink = sink_ ? *sink_ : PubSubSink([](std::vector<RedisPubSubEvent>) {});
  }
  // Shared with the job because the caller may time out and leave while the listener is still
  // running.
  auto confirmation = std::make_shared<Confirmation>();
  std::shared_ptr<PubSubListener> job(std::move(listener));
  const bool posted = listeners_->post([this, id, stop, sink, confirmation, job] {
    try {
      job->run(id, stop, sink, [confirmation](std::optional<std::string> error) {
        std::lock_guard g(confirmation->mutex);
        // The first answer counts; later ones must not overwrite it.
        if (confirmation->done) return;
        confirmation->done = true;
        confirmation->error = std::move(error);
        confirmation->cv.notify_all();
      });
    } catch (...) {
      report_task_failure("pub/sub listener", std::current_exception());
    }
    {
      std::lock_guard g(confirmation->mutex);
      // Wakes a caller whose listener returned or threw without confirming, which would otherwise
      // wait for the full time-out.
      confirmation->ended = true;
      confirmation->cv.notify_all();
    }
    std::lock_guard g(mutex_);
    subscriptions_.erase(id);
  });
  if (!posted) {
    unsubscribe(id);
    throw make_app_error(ErrorCode::CONN_001, "Subscription ended before it was confirmed");
  }
  std::unique_lock lock(confirmation->mutex);
  const bool answered = confirmation->cv.wait_for(lock, confirm_timeout, [&] { return confirmation->done || confirmation->ended; });
  if (!answered) {
    // Released first so that the confirmation mutex is not held while unsubscribe takes mutex_;
    // the branches below do the same.
    lock.unlock();
    unsubscribe(id);
    const double seconds = std::chrono::duration<double>(confirm_timeout).count();
    throw make_app_error(ErrorCode::CONN_005, fmt::format("Subscription was not confirmed within {}s", seconds));
  }
  if (!confirmation->done) {
    lock.unlock();
    unsubscribe(id);
    throw make_app_error(ErrorCode::CONN_001, "Subscription ended before it was confirmed");
  }
  if (confirmation->error) {
    std::string text = *confirmation->error;
    lock.unlock();
    unsubscribe(id);
    throw make_app_error(ErrorCode::CONN_001, std::move(text));
  }
  lock.unlock();
  std::lock_guard g(mutex_);
  // A confirmed subscription may have been stopped, or its listener may have ended, before this
  // point. The missing entry shows it, and the caller gets an error instead of a dead id.
  if (subscriptions_.count(id) == 0) {
    throw make_app_error(ErrorCode::CONN_008, "Subscription was cancelled before it was confirmed");
  }
  return id;
}

bool PubSubManager::unsubscribe(const std::string& subscription_id) {
  std::shared_ptr<std::atomic<bool>> stop;
  {
    std::lock_guard g(mutex_);
    auto it = subscriptions_.find(subscription_id);
    if (it == subscriptions_.end()) return false;
    stop = it->second.stop;
    subscriptions_.erase(it);
  }
  stop->store(true);
  return true;
}

void PubSubManager::unsubscribe_connection(const std::string& connection_id) {
  // The ids are collected first because unsubscribe locks the same non-recursive mutex and erases
  // from the map being walked. A subscription added after this snapshot is not stopped.
  std::vector<std::string> ids;
  {
    std::lock_guard g(mutex_);
    for (const auto& [id, h] : subscriptions_) {
      if (h.connection_id == connection_id) ids.push_back(id);
    }
  }
  for (const auto& id : ids) unsubscribe(id);
}

void PubSubManager::unsubscribe_all() {
  std::vector<std::string> ids;
  {
    std::lock_guard g(mutex_);
    for (const auto& [id, h] : subscriptions_) ids.push_back(id);
  }
  for (const auto& id : ids) unsubscribe(id);
}

// Includes subscriptions still waiting for confirmation, since they are registered before their
// job starts.
std::size_t PubSubManager::live_count() const {
  std::lock_guard g(mutex_);
  return subscriptions_.size();
}

}  // namespace qv
