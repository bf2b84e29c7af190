/*
 * Registers two repeating timers, one for idle sessions and one for old queries. Each run claims
 * its sweep's flag first and gives it back at the end, so a run that starts while the last is
 * still busy returns at once.
 */
#include "services/sessions/background_sweeps.hpp"

#include <atomic>

#include "runtime/task_failure.hpp"
#include "runtime/timer_service.hpp"
#include "services/queries/query_tracker.hpp"
#include "services/sessions/session_service.hpp"

namespace qv {

void start_background_sweeps(TimerService& timers, std::weak_ptr<SessionService> sessions,
                             std::weak_ptr<QueryTracker> tracker, SweepSettings settings) {
  auto session_running = std::make_shared<std::atomic<bool>>(false);
  timers.every(settings.session_interval, [sessions, session_running, threshold = settings.session_threshold] {
    // exchange sets the flag and tells its old value in one step, so two runs cannot both see
    // false.
    if (session_running->exchange(true)) return;
    try {
      if (auto s = sessions.lock()) s->cleanup_inactive(threshold);
    } catch (...) {
      // Reported and not passed on, so the flag below is still cleared.
      report_task_failure("session sweep", std::current_exception());
    }
    session_running->store(false);
  });
  auto query_running = std::make_shared<std::atomic<bool>>(false);
  timers.every(settings.query_interval, [tracker, query_running, max_age = settings.query_max_age] {
    if (query_running->exchange(true)) return;
    try {
      // Once the tracker is destroyed, lock gives null and the run does nothing.
      if (auto t = tracker.lock()) t->sweep_stale_queries(max_age);
    } catch (...) {
      report_task_failure("query sweep", std::current_exception());
    }
    query_running->store(false);
  });
}

}  // namespace qv
