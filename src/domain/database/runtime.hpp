#pragma once
// The pool's runtime record of a connection, its mutators and the change handed to the status
// listener. RuntimeState and the change origin are the event records' own enums.
#include <cstdint>
#include <optional>
#include <string>

#include "domain/events/events.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace qv {

using ChangeOrigin = StatusOrigin;

struct RuntimeInfo {
  std::string connection_id;
  RuntimeState state = RuntimeState::Idle;
  std::uint64_t state_version = 0;
  std::uint32_t attempt_count = 0;
  std::optional<UtcTime> lease_expiry;
  std::optional<UtcTime> last_ping;
  std::optional<std::string> error_message;
  std::uint32_t retry_count = 0;
  std::uint32_t consecutive_failures = 0;
  std::optional<UtcTime> next_retry_at;
  UtcTime created_at{};
  UtcTime updated_at{};
};

RuntimeInfo new_runtime_info(std::string connection_id);
void reset_retry_counters(RuntimeInfo& info);
void renew_lease(RuntimeInfo& info, std::uint64_t duration_ms);
void mark_runtime_error(RuntimeInfo& info, std::string message);
// Keys in record order; absent optional keys are left out.
Json to_json(const RuntimeInfo& info);

struct RuntimeChange {
  std::optional<std::string> error_message;
  std::optional<std::string> lease_expiry;  // RFC 3339
  std::string connection_id;
  std::uint64_t state_version = 0;
  std::uint32_t attempt = 0;
  ChangeOrigin origin = ChangeOrigin::System;
  RuntimeState state = RuntimeState::Idle;
};

// The "conn://status" payload of a change, stamped with ts.
ConnectionStatusEvent to_status_event(const RuntimeChange& change, UtcTime ts);

}  // namespace qv
