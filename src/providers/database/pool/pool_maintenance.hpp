#pragma once
// Pool maintenance: every heartbeat interval each live connection (state connected or error) is
// pinged under the ping time-out. A connected connection is lost at the third failure in a row
// and is then reconnected with back-off, re-scheduled after every failed attempt until the
// attempt limit, after which it is evicted. A connection in error that answers is marked
// connected again.
//
// Threads: the passes are a repeating timer of the TimerService (a tick that falls due during a
// long pass runs when it ends); the checks of one pass run at once on the connection pool's
// workers. The reconnections are one-shot timers. Thread-safety: every member may be called from
// any thread. The timer service must outlive start() and the passes; stop() (and the
// destructor) cancels the timer and waits for a running pass.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "providers/database/pool/connection_pool.hpp"
#include "runtime/timer_service.hpp"

namespace qv {

class PoolMaintenance {
 public:
  // Runs fn once after the delay (the reconnection tasks). The default is a one-shot timer.
  using Scheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

  struct PassEntry {
    std::string connection_id;
    ProviderHandle provider;
    RuntimeState listed_state = RuntimeState::Connected;
  };

  PoolMaintenance(std::shared_ptr<ConnectionPool> pool, TimerService& timers, Scheduler scheduler = {});
  ~PoolMaintenance();
  PoolMaintenance(const PoolMaintenance&) = delete;
  PoolMaintenance& operator=(const PoolMaintenance&) = delete;

  // Starts the passes once; the first pass runs one heartbeat interval from now. Ticks that fall
  // due during a long pass run one after another when it ends.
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

  // The passes of one start(): a pass enters only while the loop is on, and stop() waits for
  // the one inside.
  struct Loop {
    std::mutex mutex;
    std::condition_variable idle;
    bool on = true;
    int passes = 0;
    TimerHandle timer;
  };

  std::shared_ptr<ConnectionPool> pool_;
  TimerService* timers_;
  std::shared_ptr<State> state_;
  mutable std::mutex mutex_;
  std::shared_ptr<Loop> loop_;
};

}  // namespace qv
