/*
 * Creates, updates and serialises a connection's runtime record, and converts a RuntimeChange into
 * a ConnectionStatusEvent. The three mutators refresh updated_at, but only mark_runtime_error
 * raises state_version, so a retry reset or a lease renewal does not count as a new state version.
 */
#include "domain/database/runtime.hpp"

namespace qv {

RuntimeInfo new_runtime_info(std::string connection_id) {
  RuntimeInfo info;
  info.connection_id = std::move(connection_id);
  info.created_at = utc_now();
  // Copied rather than read from the clock again, so a fresh record has two equal times.
  info.updated_at = info.created_at;
  return info;
}

void reset_retry_counters(RuntimeInfo& info) {
  info.retry_count = 0;
  info.consecutive_failures = 0;
  info.next_retry_at.reset();
  info.updated_at = utc_now();
}

void renew_lease(RuntimeInfo& info, std::uint64_t duration_ms) {
  // One clock reading serves both fields: with duration_ms 30000, lease_expiry lies exactly 30
  // seconds after updated_at.
  auto now = utc_now();
  info.lease_expiry = now + std::chrono::milliseconds(static_cast<std::int64_t>(duration_ms));
  info.updated_at = now;
}

void mark_runtime_error(RuntimeInfo& info, std::string message) {
  info.state = RuntimeState::Error;
  info.error_message = std::move(message);
  info.state_version += 1;
  info.updated_at = utc_now();
}

Json to_json(const RuntimeInfo& info) {
  Json j = Json::object();
  j["connectionId"] = info.connection_id;
  j["state"] = std::string(runtime_state_text(info.state));
  j["stateVersion"] = info.state_version;
  j["attemptCount"] = info.attempt_count;
  if (info.lease_expiry) j["leaseExpiry"] = format_rfc3339(*info.lease_expiry);
  if (info.last_ping) j["lastPing"] = format_rfc3339(*info.last_ping);
  if (info.error_message) j["errorMessage"] = *info.error_message;
  j["retryCount"] = info.retry_count;
  j["consecutiveFailures"] = info.consecutive_failures;
  if (info.next_retry_at) j["nextRetryAt"] = format_rfc3339(*info.next_retry_at);
  j["createdAt"] = format_rfc3339(info.created_at);
  j["updatedAt"] = format_rfc3339(info.updated_at);
  return j;
}

ConnectionStatusEvent to_status_event(const RuntimeChange& change, UtcTime ts) {
  ConnectionStatusEvent e;
  e.connection_id = change.connection_id;
  e.state = change.state;
  e.state_version = change.state_version;
  // The change carries its lease as text, so it is parsed back into a time here; without one the
  // event's lease stays unset.
  if (change.lease_expiry) e.lease_expiry = parse_time_text(*change.lease_expiry);
  e.attempt = change.attempt;
  e.origin = change.origin;
  e.ts = ts;
  e.error_message = change.error_message;
  return e;
}

}  // namespace qv
