#pragma once
// The two periodic sweeps: idle sessions are closed (their queries cancelled, an open
// transaction rolled back), and tracked queries running too long are cancelled.
#include <chrono>
#include <memory>

namespace qv {

class QueryTracker;
class SessionService;
class TimerService;

struct SweepSettings {
  std::chrono::milliseconds session_interval{600000};
  std::chrono::seconds session_threshold{1800};
  std::chrono::milliseconds query_interval{60000};
  std::chrono::seconds query_max_age{300};
};

// Starts both sweeps on the timer service; each runs until the service stops and never
// overlaps itself. The services are held weakly.
void start_background_sweeps(TimerService& timers, std::weak_ptr<SessionService> sessions,
                             std::weak_ptr<QueryTracker> tracker, SweepSettings settings = {});

}  // namespace qv
