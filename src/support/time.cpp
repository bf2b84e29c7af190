/*
 * Turns nanosecond UTC instants into text and reads such text back, by plain integer arithmetic
 * with no time zone data. The formatters share one path: the instant is split into day, second of
 * day and nanoseconds, then the date and time are joined with a fraction and a zone suffix. The
 * parser walks the text from left to right and accepts what each formatter writes. Nothing here
 * keeps state between calls.
 */
#include "support/time.hpp"

#include <cctype>
#include <fmt/format.h>

namespace qv {
namespace {

// days counts from 1970-01-01 and is negative before it; secs_of_day stays in 0..86399 and nanos
// in 0..999999999.
struct Parts {
  long long days;
  long long secs_of_day;
  long long nanos;
};

Parts split(UtcTime t) {
  using namespace std::chrono;
  auto ns = t.time_since_epoch().count();
  long long secs = ns / 1'000'000'000;
  long long nanos = ns % 1'000'000'000;
  // Division truncates toward zero, so instants before 1970 leave negative remainders; each
  // borrows one from the next larger unit. For -1 ns: nanos 999999999, secs -1, then second of day
  // 86399 on day -1, which is 1969-12-31 23:59:59.999999999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  long long days = secs / 86400;
  long long sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  return {days, sod, nanos};
}

std::string date_time_text(UtcTime t, char sep) {
  using namespace std::chrono;
  Parts p = split(t);
  year_month_day ymd{sys_days{days{p.days}}};
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep,
                     p.secs_of_day / 3600, (p.secs_of_day / 60) % 60, p.secs_of_day % 60);
}

// Reads exactly n digits; out is written only on success, so a failed try keeps the caller's
// value.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string fraction_text(UtcTime t) {
  long long nanos = split(t).nanos;
  if (nanos == 0) return "";
  // Zero padding keeps the place value: 5000 ns falls through to the next case and gives
  // ".000005".
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

std::string format_rfc3339(UtcTime t) { return date_time_text(t, 'T') + fraction_text(t) + "Z"; }

std::string format_rfc3339_offset(UtcTime t) { return date_time_text(t, 'T') + fraction_text(t) + "+00:00"; }

std::string format_store_time(UtcTime t) {
  return date_time_text(t, ' ') + fraction_text(t) + "+00:00";
}

std::optional<UtcTime> parse_time_text(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, se;
  // The size test comes before the indexed separators, so s[4] to s[16] are within the text.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != ' ' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 is accepted and carries over: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long scale = 100'000'000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // The first digit weighs 100 ms, so ".5" is 500000000 ns. After nine digits scale is 0:
      // further digits are consumed but dropped, without rounding.
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  long long offset_secs = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z' || s[pos] == 'z') {
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      int sign = s[pos] == '-' ? -1 : 1;
      ++pos;
      int oh = 0, om = 0;
      if (!digits(s, pos, 2, oh)) return std::nullopt;
      pos += 2;
      if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!digits(s, pos, 2, om)) return std::nullopt;
        pos += 2;
      } else if (pos + 2 <= s.size() && digits(s, pos, 2, om)) {
        pos += 2;
      }
      offset_secs = sign * (oh * 3600LL + om * 60LL);
    } else {
      return std::nullopt;
    }
  }
  if (pos != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00:00+05:30 has offset_secs 19800 and gives
  // 06:30:00.
  auto secs = sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{se} -
              seconds{offset_secs};
  return UtcTime{duration_cast<nanoseconds>(secs) + nanoseconds{nanos}};
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace qv
