/*
 * Decides whether a connection sat idle long enough for LeasePool::take() to ping it before
 * lending.
 */
#include "providers/database/common/lease_pool.hpp"

namespace qv {

bool idle_probe_due(std::chrono::nanoseconds idle, std::chrono::milliseconds threshold) {
  auto idle_s = std::chrono::duration_cast<std::chrono::seconds>(idle);
  auto threshold_s = std::chrono::duration_cast<std::chrono::seconds>(threshold);
  if (idle_s != threshold_s) return idle_s > threshold_s;
  // Equal seconds, so nanoseconds decide: exactly 60 s against 60000 ms is not due, 1 ns more is.
  auto idle_sub = (idle - idle_s).count();
  auto threshold_sub = std::chrono::duration_cast<std::chrono::nanoseconds>(threshold - threshold_s).count();
  return idle_sub > threshold_sub;
}

}  // namespace qv
