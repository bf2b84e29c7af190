#pragma once
// The registry of live Redis subscriptions. Each listener runs on a thread of the manager's own
// pool (never the shared blocking pool) with a connection of its own, and hands its batches to
// the event sink, which the application sets once at start-up.
//
// Thread-safety: every member may be called from any thread; one mutex guards the registry and
// the sink slot and is never held while a listener runs or a sink is called.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/database/redis_key_operations.hpp"

namespace qv {

class WorkerPool;

class PubSubManager {
 public:
  PubSubManager();
  ~PubSubManager();

  // Fills the sink slot once; a second call leaves the first sink in place.
  void set_event_sink(PubSubSink sink);
  // Registers, starts the listener and waits for its confirmation. Throws AppError: CONN_005
  // (not confirmed in time), CONN_001 (the listener's text, or ended before confirming),
  // CONN_008 (stopped while waiting).
  std::string subscribe(std::unique_ptr<PubSubListener> listener, const std::string& connection_id,
                        std::chrono::milliseconds confirm_timeout = std::chrono::seconds(15));
  // True when the id was registered; sets its stop flag.
  bool unsubscribe(const std::string& subscription_id);
  void unsubscribe_connection(const std::string& connection_id);
  void unsubscribe_all();
  std::size_t live_count() const;

 private:
  struct Handle {
    std::string connection_id;
    std::shared_ptr<std::atomic<bool>> stop;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Handle> subscriptions_;
  std::optional<PubSubSink> sink_;
  std::unique_ptr<WorkerPool> listeners_;
};

}  // namespace qv
