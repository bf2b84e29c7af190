#pragma once
// UTC instants and their text forms.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

inline UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The sub-second part as "", ".123", ".123456" or ".123456789": the fewest digits that are exact.
std::string fraction_text(UtcTime t);
// "2025-01-02T03:04:05.120Z".
std::string format_rfc3339(UtcTime t);
// "2025-01-02T03:04:05.120+00:00": RFC 3339 with a numeric offset.
std::string format_rfc3339_offset(UtcTime t);
// "2025-01-02 03:04:05.120+00:00", the form the store writes.
std::string format_store_time(UtcTime t);
// Reads "YYYY-MM-DD[T ]HH:MM:SS[.f][Z|±HH[:MM]|±HHMM]"; a missing offset is UTC.
std::optional<UtcTime> parse_time_text(std::string_view text);
// A time-out in messages: "10 s" for whole seconds, else "250 ms".
std::string duration_text(std::chrono::milliseconds d);

}  // namespace qv
