#pragma once
// Pool maintenance: every heartbeat interval each live connection (state connected or error) is
// pinged under the ping time-out. A connected connection is lost at the third failure in a row
// and is then reconnected with back-off, re-scheduled after every failed attempt until the
// attempt limit, after which it is evicted. A connection in error that answers is marked
// connected again.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>

#include "providers/database/pool/connection_pool.hpp"

namespace qv {

class PoolMaintenance {
 public:
  // Runs fn once after the delay (the reconnection tasks). The default sleeps on the pool's
  // background threads.
  using Scheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

  struct PassEntry {
    std::string connection_id;
    ProviderHandle provider;
    RuntimeState listed_state = RuntimeState::Connected;
  };

  explicit PoolMaintenance(std::shared_ptr<ConnectionPool> pool, Scheduler scheduler = {});
  ~PoolMaintenance();
  PoolMaintenance(const PoolMaintenance&) = delete;
  PoolMaintenance& operator=(const PoolMaintenance&) = delete;

  // Starts the pass loop once; the first pass runs one heartbeat interval from now. Ticks that
  // fall due during a long pass run one after another when it ends.
  void start();
  void stop();
  bool running() const;

  // One pass over the pool's connections; checks run concurrently. Blocks until all finished.
  void run_pass();
  std::vector<PassEntry> list_pass_entries() const;
  void check_connection_health(const PassEntry& entry);

 private:
  struct State {
    std::weak_ptr<ConnectionPool> pool;
    Scheduler scheduler;
  };
  static void schedule_reconnect(const std::shared_ptr<State>& state, ConnectionPool& pool,
                                 const std::string& id);
  static void reconnect_after_delay(const std::shared_ptr<State>& state, const std::string& id);

  std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<State> state_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread loop_;
};

}  // namespace qv
