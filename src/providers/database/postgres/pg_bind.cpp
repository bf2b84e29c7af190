#include "providers/database/postgres/pg_bind.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "support/json/json_input.hpp"
#include "support/text/base64.hpp"
#include "support/text/decimal.hpp"

namespace qv::pg {

namespace {

constexpr std::string_view kProvider = "Postgres";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

AppError invalid_value(std::string_view what, std::size_t length, std::string_view reason) {
  return make_app_error(ErrorCode::VALID_001,
                        fmt::format("Invalid {} value (byte length: {}): {}", what, length, reason));
}

bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int month_days(long long y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// A small cursor over date and time texts; `reason` says why a read stopped.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  const char* reason = nullptr;

  bool fail(const char* why) {
    if (reason == nullptr) reason = why;
    return false;
  }
  bool number(int min_digits, int max_digits, long long& out) {
    std::size_t start = i;
    bool negative = false;
    if (max_digits > 4 && i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    long long v = 0;
    while (i < s.size() && is_digit(s[i]) && static_cast<int>(i - start) < max_digits + (negative ? 1 : 0)) {
      v = v * 10 + (s[i++] - '0');
    }
    int count = static_cast<int>(i - start) - (negative ? 1 : 0);
    if (count < min_digits) {
      return fail(i >= s.size() ? "premature end of input" : "input contains invalid characters");
    }
    out = negative ? -v : v;
    return true;
  }
  bool literal(char c) {
    if (i >= s.size()) return fail("premature end of input");
    if (s[i] != c) return fail("input contains invalid characters");
    ++i;
    return true;
  }
  bool done() {
    if (i != s.size()) return fail("trailing input");
    return true;
  }
};

struct DateParts {
  long long y = 0;
  int m = 0, d = 0;
};
struct TimeParts {
  int h = 0, mi = 0, s = 0;
  std::string fraction;  // digits
};

// A year of up to seven digits: the server's dates reach 5874897. A year before 1 (`bc`) is
// counted back from 1 BC, a leap year when its astronomical number is.
bool read_date(Cursor& c, DateParts& out, bool bc = false) {
  long long y, m, d;
  if (!c.number(4, 7, y) || !c.literal('-') || !c.number(1, 2, m) || !c.literal('-') ||
      !c.number(1, 2, d)) {
    return false;
  }
  if (bc && y < 1) return c.fail("input is out of range");
  if (m < 1 || m > 12 || d < 1 || d > month_days(bc ? 1 - y : y, static_cast<int>(m))) {
    return c.fail("input is out of range");
  }
  out = DateParts{y, static_cast<int>(m), static_cast<int>(d)};
  return true;
}

// Takes a trailing " BC" (any letter case) off the text; whether there was one.
bool strip_bc(std::string_view& text) {
  if (text.size() < 3) return false;
  const std::string_view tail = text.substr(text.size() - 3);
  if (tail[0] != ' ' || (tail[1] != 'B' && tail[1] != 'b') || (tail[2] != 'C' && tail[2] != 'c')) return false;
  text = trim(text.substr(0, text.size() - 3));
  return true;
}

// The server's infinite dates and timestamps ("infinity", "+infinity", "-infinity", any case),
// as it writes them.
std::optional<std::string> infinity_word(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.size() != 8) return std::nullopt;
  static constexpr std::string_view kWord = "infinity";
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    char ch = text[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != kWord[i]) return std::nullopt;
  }
  return negative ? "-infinity" : "infinity";
}

bool read_time(Cursor& c, TimeParts& out, bool seconds_required, bool fraction_allowed) {
  long long h, mi, s = 0;
  if (!c.number(1, 2, h) || !c.literal(':') || !c.number(1, 2, mi)) return false;
  if (c.i < c.s.size() && c.s[c.i] == ':') {
    ++c.i;
    if (!c.number(1, 2, s)) return false;
    if (fraction_allowed && c.i < c.s.size() && c.s[c.i] == '.') {
      std::size_t start = ++c.i;
      while (c.i < c.s.size() && is_digit(c.s[c.i])) ++c.i;
      if (c.i == start) return c.fail("input contains invalid characters");
      out.fraction = std::string(c.s.substr(start, c.i - start));
    }
  } else if (seconds_required) {
    return c.fail("premature end of input");
  }
  // 24:00:00 is the end of the day, which the server takes.
  const bool end_of_day = h == 24 && mi == 0 && s == 0 &&
                          out.fraction.find_first_not_of('0') == std::string::npos;
  if ((h > 23 && !end_of_day) || mi > 59 || s > 60) return c.fail("input is out of range");
  out.h = static_cast<int>(h);
  out.mi = static_cast<int>(mi);
  out.s = static_cast<int>(s);
  return true;
}

// Dates and times are written for every bound value of an import: no formatting library here.
std::string date_text(const DateParts& d) {
  if (d.y < 0) return fmt::format("{:04}-{:02}-{:02}", d.y, d.m, d.d);
  std::string out;
  out.reserve(10);
  append_padded(out, d.y, 4);
  out.push_back('-');
  append_padded(out, d.m, 2);
  out.push_back('-');
  append_padded(out, d.d, 2);
  return out;
}
std::string time_text(const TimeParts& t) {
  std::string out;
  out.reserve(8 + (t.fraction.empty() ? 0 : 1 + t.fraction.size()));
  append_padded(out, t.h, 2);
  out.push_back(':');
  append_padded(out, t.mi, 2);
  out.push_back(':');
  append_padded(out, t.s, 2);
  if (!t.fraction.empty()) out += "." + t.fraction;
  return out;
}

// The timestamp formats, in order: "%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%d %H:%M:%S",
// "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M".
// Either may end in " BC", written back at the end.
std::optional<std::string> parse_timestamp_text(std::string_view text) {
  const bool bc = strip_bc(text);
  const char* era = bc ? " BC" : "";
  {
    Cursor c{text};
    DateParts d;
    TimeParts t;
    if (read_date(c, d, bc) && c.literal(' ') && read_time(c, t, true, true) && c.done()) {
      return date_text(d) + " " + time_text(t) + era;
    }
  }
  {
    Cursor c{text};
    DateParts d;
    TimeParts t;
    if (read_date(c, d, bc) && c.literal('T') && read_time(c, t, false, false) && c.done()) {
      return date_text(d) + " " + time_text(t) + era;
    }
  }
  return std::nullopt;
}

// RFC 3339 date-time ("T", "t" or a blank between date and time, fraction optional, "Z" or a
// numeric offset); answers the UTC text and the offset in seconds.
struct ZonedText {
  DateParts date;
  TimeParts time;
  int offset_seconds = 0;
  bool bc = false;
};

std::optional<ZonedText> parse_rfc3339(std::string_view text) {
  ZonedText z;
  z.bc = strip_bc(text);
  Cursor c{text};
  if (!read_date(c, z.date, z.bc)) return std::nullopt;
  if (c.i >= text.size() || (text[c.i] != 'T' && text[c.i] != 't' && text[c.i] != ' ')) {
    return std::nullopt;
  }
  ++c.i;
  if (!read_time(c, z.time, true, true)) return std::nullopt;
  if (c.i >= text.size()) return std::nullopt;
  char sign = text[c.i];
  if (sign == 'Z' || sign == 'z') {
    ++c.i;
  } else if (sign == '+' || sign == '-') {
    ++c.i;
    long long h, m;
    if (!c.number(2, 2, h) || !c.literal(':') || !c.number(2, 2, m)) return std::nullopt;
    z.offset_seconds = static_cast<int>((h * 3600 + m * 60) * (sign == '-' ? -1 : 1));
  } else {
    return std::nullopt;
  }
  if (!c.done()) return std::nullopt;
  return z;
}

// The date-time text of a Datetime bind value with its offset (RFC 3339; without an offset, UTC).
std::optional<ZonedText> parse_datetime_value(std::string_view text) {
  if (auto z = parse_rfc3339(trim(text))) return z;
  std::string_view plain = trim(text);
  const bool bc = strip_bc(plain);
  if (auto ts = parse_timestamp_text(plain)) return parse_rfc3339(*ts + (bc ? "Z BC" : "Z"));
  return std::nullopt;
}

std::string zoned_instant_text(const ZonedText& z) {
  std::string offset = fmt::format("{}{:02}:{:02}", z.offset_seconds < 0 ? '-' : '+',
                                   std::abs(z.offset_seconds) / 3600,
                                   (std::abs(z.offset_seconds) / 60) % 60);
  return date_text(z.date) + " " + time_text(z.time) + offset + (z.bc ? " BC" : "");
}

std::string hex_bytes(const std::vector<std::uint8_t>& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Bytes as the cells show them (Base64), or the server's own hex form as it is.
std::string bytea_text(const std::string& raw) {
  if (raw.rfind("\\x", 0) == 0) return raw;
  auto bytes = base64_decode_canonical(raw);
  if (!bytes) throw invalid_value("bytes", raw.size(), "expected Base64 text");
  return hex_bytes(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
}

// The JSON text of a boolean or number value (a json scalar), or none.
std::optional<std::string> json_scalar_text(const BindValue& value) {
  const auto& v = value.value;
  if (auto* b = std::get_if<bool>(&v)) return std::string(*b ? "true" : "false");
  if (auto* i = std::get_if<std::int32_t>(&v)) return std::to_string(*i);
  if (auto* l = std::get_if<std::int64_t>(&v)) return std::to_string(*l);
  if (auto* d = std::get_if<BindDecimal>(&v)) return d->text;
  auto finite = [](double x) -> std::optional<std::string> {
    if (!std::isfinite(x)) return std::nullopt;
    return float_text(x, false);
  };
  if (auto* f = std::get_if<float>(&v)) return finite(static_cast<double>(*f));
  if (auto* d = std::get_if<double>(&v)) return finite(*d);
  return std::nullopt;
}

bool is_json_target(std::uint32_t target) { return target == oid::kJson || target == oid::kJsonb; }

// The server's texts end at a NUL: a value holding one would be stored cut short, so it is refused.
void refuse_nul(const PgParams& params, const std::string* column) {
  const auto& last = params.values.back();
  if (!last || last->find('\0') == std::string::npos) return;
  throw make_app_error(ErrorCode::VALID_001,
                       column != nullptr
                           ? fmt::format("Invalid value for column '{}': PostgreSQL text cannot hold the NUL "
                                         "character (U+0000)",
                                         *column)
                           : std::string("Invalid value: PostgreSQL text cannot hold the NUL character (U+0000)"));
}

AppError element_error(std::size_t index, const AppError& inner) {
  AppError error = inner;
  error.set_message(fmt::format("array element [{}]: {}", index, inner.message()));
  return error;
}

// Converts one array element for the element type; absent = NULL.
std::optional<std::string> array_element(std::uint32_t array_oid, const BindValue& v) {
  if (v.is_null()) return std::nullopt;
  const auto& x = v.value;
  auto refuse = [&] { return unsupported_param_kind_error(kProvider, param_kind_of(v)); };
  auto int_range = [&](std::int64_t n, std::int64_t lo, std::int64_t hi, const char* name) {
    if (n > hi) throw invalid_value(name, 0, "number too large to fit in target type");
    if (n < lo) throw invalid_value(name, 0, "number too small to fit in target type");
    return std::to_string(n);
  };
  switch (array_oid) {
    case oid::kBoolArray:
      if (auto* b = std::get_if<bool>(&x)) return std::string(*b ? "t" : "f");
      throw refuse();
    case oid::kInt2Array:
      if (auto* i = std::get_if<std::int32_t>(&x)) return int_range(*i, -32768, 32767, "int2");
      if (auto* l = std::get_if<std::int64_t>(&x)) return int_range(*l, -32768, 32767, "int2");
      throw refuse();
    case oid::kInt4Array:
      if (auto* i = std::get_if<std::int32_t>(&x)) return std::to_string(*i);
      if (auto* l = std::get_if<std::int64_t>(&x)) {
        return int_range(*l, std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max(), "int4");
      }
      throw refuse();
    case oid::kInt8Array:
      if (auto* i = std::get_if<std::int32_t>(&x)) return std::to_string(*i);
      if (auto* l = std::get_if<std::int64_t>(&x)) return std::to_string(*l);
      throw refuse();
    case oid::kFloat4Array: {
      if (auto* i = std::get_if<std::int32_t>(&x)) return float_text(static_cast<float>(*i), true);
      if (auto* l = std::get_if<std::int64_t>(&x)) return float_text(static_cast<float>(*l), true);
      if (auto* f = std::get_if<float>(&x)) return float_text(*f, true);
      if (auto* d = std::get_if<double>(&x)) {
        if (std::isfinite(*d) && std::fabs(*d) > std::numeric_limits<float>::max()) {
          char buffer[400];
          auto r = std::to_chars(buffer, buffer + sizeof buffer, *d, std::chars_format::fixed);
          throw invalid_value("real", 0,
                              fmt::format("{} is out of range for real (f32)",
                                          std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer))));
        }
        return float_text(static_cast<float>(*d), true);
      }
      throw refuse();
    }
    case oid::kFloat8Array:
      if (auto* i = std::get_if<std::int32_t>(&x)) return float_text(static_cast<double>(*i), false);
      if (auto* l = std::get_if<std::int64_t>(&x)) return float_text(static_cast<double>(*l), false);
      if (auto* f = std::get_if<float>(&x)) return float_text(static_cast<double>(*f), false);
      if (auto* d = std::get_if<double>(&x)) return float_text(*d, false);
      throw refuse();
    case oid::kNumericArray:
      if (auto* dec = std::get_if<BindDecimal>(&x)) return checked_decimal(dec->text);
      throw refuse();
    case oid::kUuidArray:
      if (auto* u = std::get_if<BindUuid>(&x)) return u->text;
      throw refuse();
    case oid::kTextArray:
    case oid::kBpcharArray:
    case oid::kVarcharArray:
      if (auto* s = std::get_if<std::string>(&x)) return *s;
      throw refuse();
    case oid::kJsonArray:
    case oid::kJsonbArray:
      if (auto* j = std::get_if<BindJson>(&x)) return j->json_text();
      if (auto text = json_scalar_text(v)) return text;
      // A text element is the document's own text, as the cell shows it.
      if (auto* s = std::get_if<std::string>(&x)) return *s;
      throw refuse();
    case oid::kByteaArray:
      if (auto* bytes = std::get_if<BindBytes>(&x)) return hex_bytes(bytes->data);
      if (auto* s = std::get_if<std::string>(&x)) return bytea_text(*s);
      throw refuse();
    default: throw refuse();
  }
}

std::uint32_t declared_array_type(std::uint32_t target) {
  switch (target) {
    case oid::kTextArray:
    case oid::kBpcharArray:
    case oid::kVarcharArray: return oid::kTextArray;
    case oid::kJsonArray:
    case oid::kJsonbArray: return oid::kJsonbArray;
    default: return target;
  }
}

bool is_array_target(std::uint32_t target) {
  switch (target) {
    case oid::kBoolArray: case oid::kInt2Array: case oid::kInt4Array: case oid::kInt8Array:
    case oid::kFloat4Array: case oid::kFloat8Array: case oid::kNumericArray: case oid::kUuidArray:
    case oid::kTextArray: case oid::kBpcharArray: case oid::kVarcharArray: case oid::kJsonArray:
    case oid::kJsonbArray: case oid::kByteaArray: return true;
    default: return false;
  }
}

bool is_text_like(std::uint32_t target) {
  return target == oid::kText || target == oid::kVarchar || target == oid::kBpchar;
}

void bind_string_to_target(PgParams& params, const std::string& raw, std::uint32_t target) {
  std::string_view text = trim(raw);
  switch (target) {
    case oid::kDate: {
      if (auto word = infinity_word(text)) {
        params.add(oid::kDate, *word);
        return;
      }
      const bool bc = strip_bc(text);
      Cursor c{text};
      DateParts d;
      if (!read_date(c, d, bc) || !c.done()) {
        throw invalid_value("date", raw.size(), c.reason != nullptr ? c.reason : "input contains invalid characters");
      }
      params.add(oid::kDate, date_text(d) + (bc ? " BC" : ""));
      return;
    }
    case oid::kTime: {
      for (bool seconds : {true, false}) {
        Cursor c{text};
        TimeParts t;
        if (read_time(c, t, seconds, true) && c.done()) {
          params.add(oid::kTime, time_text(t));
          return;
        }
      }
      throw invalid_value("time", text.size(), "expected `HH:MM[:SS]`");
    }
    case oid::kTimestamp: {
      if (auto word = infinity_word(text)) {
        params.add(oid::kTimestamp, *word);
        return;
      }
      if (auto ts = parse_timestamp_text(text)) {
        params.add(oid::kTimestamp, *ts);
        return;
      }
      throw invalid_value("timestamp", text.size(),
                          "expected `YYYY-MM-DD HH:MM:SS` or `YYYY-MM-DDTHH:MM[:SS]`");
    }
    case oid::kTimestamptz: {
      if (auto word = infinity_word(text)) {
        params.add(oid::kTimestamptz, *word);
        return;
      }
      if (auto z = parse_rfc3339(text)) {
        params.add(oid::kTimestamptz, zoned_instant_text(*z));
        return;
      }
      std::string_view plain = text;
      const bool bc = strip_bc(plain);
      if (auto ts = parse_timestamp_text(plain)) {
        params.add(oid::kTimestamptz, *ts + "+00:00" + (bc ? " BC" : ""));
        return;
      }
      throw invalid_value("timestamp", text.size(),
                          "expected `YYYY-MM-DD HH:MM:SS` or `YYYY-MM-DDTHH:MM[:SS]`");
    }
    case oid::kBytea:
      // Bytes cells are shown as Base64; the server's own hex form is taken as it is.
      params.add(oid::kBytea, bytea_text(raw));
      return;
    case oid::kBpchar:
      // As char(n): the server then compares without regard to the padding ("a    " finds 'a').
      params.add(oid::kBpchar, raw);
      return;
    default:
      if (is_text_like(target) || target == oid::kUnspecified) {
        params.add(oid::kText, raw);
      } else {
        // The server's input function of the column type reads the text.
        params.add(target, raw);
      }
  }
}

}  // namespace

std::string float_text(double value, bool single) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buffer[64];
  std::to_chars_result r = single ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value))
                                  : std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, static_cast<std::size_t>(r.ptr - buffer));
}

std::string checked_decimal(std::string_view text) {
  // numeric's own NaN and infinities.
  if (text == "NaN" || text == "Infinity" || text == "-Infinity") return std::string(text);
  std::size_t i = 0;
  const char* reason = nullptr;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) reason = text.empty() ? "cannot parse decimal from empty string" : "invalid digit found in string";
  if (reason == nullptr && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) reason = "invalid exponent";
  }
  if (reason == nullptr && i != text.size()) reason = "invalid digit found in string";
  if (reason != nullptr) throw invalid_value("decimal", text.size(), reason);
  return std::string(text);
}

std::string array_literal(const std::vector<std::optional<std::string>>& elements) {
  std::string out = "{";
  bool first = true;
  for (const auto& e : elements) {
    if (!first) out.push_back(',');
    first = false;
    if (!e) {
      out += "NULL";
      continue;
    }
    out.push_back('"');
    for (char c : *e) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

void bind_value(PgParams& params, const BindValue& value) {
  const auto& v = value.value;
  if (value.is_null()) return params.add(oid::kUnspecified, std::nullopt);
  if (auto* b = std::get_if<bool>(&v)) return params.add(oid::kBool, *b ? "t" : "f");
  if (auto* i = std::get_if<std::int32_t>(&v)) return params.add(oid::kInt4, std::to_string(*i));
  if (auto* l = std::get_if<std::int64_t>(&v)) return params.add(oid::kInt8, std::to_string(*l));
  if (auto* f = std::get_if<float>(&v)) return params.add(oid::kFloat4, float_text(*f, true));
  if (auto* d = std::get_if<double>(&v)) return params.add(oid::kFloat8, float_text(*d, false));
  if (auto* s = std::get_if<std::string>(&v)) return params.add(oid::kText, *s);
  if (auto* bytes = std::get_if<BindBytes>(&v)) return params.add(oid::kBytea, hex_bytes(bytes->data));
  if (auto* dec = std::get_if<BindDecimal>(&v)) return params.add(oid::kNumeric, checked_decimal(dec->text));
  if (auto* u = std::get_if<BindUuid>(&v)) return params.add(oid::kUuid, u->text);
  if (auto* j = std::get_if<BindJson>(&v)) return params.add(oid::kJsonb, j->json_text());
  throw unsupported_param_kind_error(kProvider, param_kind_of(value));
}

void bind_values(PgParams& params, const std::vector<BindValue>& values) {
  for (const BindValue& v : values) {
    bind_value(params, v);
    refuse_nul(params, nullptr);
  }
}

// An array cell as the results show it (a JSON list, nested for more dimensions) as the
// server's array literal.
namespace {

// How the elements of an array cell are written: bytes come as Base64, a json element as its
// document's value (a string element is a string document).
enum class ElementForm { Plain, Bytes, Json };

ElementForm element_form(std::uint32_t array_oid) {
  if (array_oid == oid::kByteaArray) return ElementForm::Bytes;
  if (array_oid == oid::kJsonArray || array_oid == oid::kJsonbArray) return ElementForm::Json;
  return ElementForm::Plain;
}

void append_array_literal(std::string& out, const Json& v, ElementForm form) {
  if (v.is_array()) {
    out.push_back('{');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_array_literal(out, v[i], form);
    }
    out.push_back('}');
    return;
  }
  if (v.is_null()) {
    out += "NULL";
    return;
  }
  std::string text;
  if (form == ElementForm::Json) text = v.dump();
  else if (v.is_string()) text = form == ElementForm::Bytes ? bytea_text(v.get<std::string>()) : v.get<std::string>();
  else if (v.is_boolean()) text = v.get<bool>() ? "t" : "f";
  else if (v.is_number_float()) text = float_text(v.get<double>(), false);
  else text = v.dump();
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

bool is_array_type_name(std::string_view name) {
  return (name.size() > 2 && name.substr(name.size() - 2) == "[]") || (!name.empty() && name.front() == '_');
}

}  // namespace

void bind_by_target_type(PgParams& params, const BindValue& value, std::uint32_t target) {
  const auto& v = value.value;
  if (value.is_null()) return params.add(target, std::nullopt);
  if (auto* s = std::get_if<std::string>(&v)) return bind_string_to_target(params, *s, target);
  if (auto* dt = std::get_if<BindDateTime>(&v)) {
    if (target == oid::kDate || target == oid::kTimestamp || target == oid::kTimestamptz) {
      if (auto word = infinity_word(trim(dt->text))) return params.add(target, *word);
      auto z = parse_datetime_value(dt->text);
      if (!z) throw invalid_value("datetime", dt->text.size(), "input contains invalid characters");
      const char* era = z->bc ? " BC" : "";
      if (target == oid::kDate) return params.add(oid::kDate, date_text(z->date) + era);
      if (target == oid::kTimestamp) {
        return params.add(oid::kTimestamp, date_text(z->date) + " " + time_text(z->time) + era);
      }
      return params.add(oid::kTimestamptz, zoned_instant_text(*z));
    }
  }
  // A document for a json column goes as json: through jsonb it would lose its spacing, key order
  // and repeated keys.
  if (auto* j = std::get_if<BindJson>(&v); j && target == oid::kJson) return params.add(oid::kJson, j->json_text());
  // A json scalar cell (a number or a boolean) is a document of the column's type.
  if (is_json_target(target)) {
    if (auto text = json_scalar_text(value)) return params.add(target, *text);
  }
  if (auto* u = std::get_if<BindUuid>(&v)) {
    if (target == oid::kText || target == oid::kVarchar) return params.add(oid::kText, u->text);
    if (target == oid::kUuid) return params.add(oid::kUuid, u->text);
  }
  if (auto* arr = std::get_if<BindArray>(&v)) {
    if (is_array_target(target)) {
      std::vector<std::optional<std::string>> elements;
      elements.reserve(arr->items.size());
      for (std::size_t i = 0; i < arr->items.size(); ++i) {
        try {
          elements.push_back(array_element(target, arr->items[i]));
        } catch (const AppError& e) {
          throw element_error(i, e);
        }
      }
      return params.add(declared_array_type(target), array_literal(elements));
    }
  }
  bind_value(params, value);
}

namespace {

void bind_hinted(PgParams& params, const BindValue& value, const PostgresColumnDetails* hint);

}  // namespace

void bind_all(PgParams& params, const std::vector<BindValue>& values, const ParamTypeHints& hints) {
  if (values.size() != hints.size()) {
    throw make_app_error(ErrorCode::SYS_009, fmt::format("pg bind_all: {} params vs {} descriptors",
                                                         values.size(), hints.size()));
  }
  params.types.reserve(params.types.size() + values.size());
  params.values.reserve(params.values.size() + values.size());
  // The values of a multi-row statement cycle through a few columns: their details are looked
  // up once per column.
  std::vector<std::pair<const ColumnEngineDetails*, const PostgresColumnDetails*>> seen;
  auto details_of = [&seen](const TableColumnDescriptor& column) {
    const ColumnEngineDetails* raw = column.details.get();
    for (const auto& [key, found] : seen) {
      if (key == raw) return found;
    }
    const PostgresColumnDetails* found = postgres_details(column);
    if (seen.size() < 64) seen.emplace_back(raw, found);
    return found;
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    bind_hinted(params, values[i], hints[i] ? details_of(*hints[i]) : nullptr);
    refuse_nul(params, hints[i] ? &hints[i]->descriptor.name : nullptr);
  }
}

namespace {

void bind_hinted(PgParams& params, const BindValue& value, const PostgresColumnDetails* hint) {
  {
    if (hint == nullptr) {
      bind_value(params, value);
      return;
    }
    switch (hint->type_structure) {
      case TypeStructure::Base:
      case TypeStructure::Domain: {
        // An array cell sent back in the form it was shown (a domain's by its base array type).
        const bool domain = hint->type_structure == TypeStructure::Domain;
        if (const auto* text = std::get_if<std::string>(&value.value);
            text && is_array_type_name(domain ? hint->base_type_name : hint->native_type_name) && !text->empty() &&
            text->front() == '[') {
          Json cell = parse_json_bounded(*text);
          if (cell.is_array()) {
            std::string literal;
            append_array_literal(literal, cell, element_form(domain ? hint->base_oid : hint->type_oid));
            params.add(hint->type_oid, literal);
            break;
          }
        }
        // A json scalar for a domain over json or jsonb: a document of the domain.
        if (hint->type_structure == TypeStructure::Domain && is_json_target(hint->base_oid)) {
          if (auto scalar = json_scalar_text(value)) {
            params.add(hint->type_oid, *scalar);
            break;
          }
        }
        // A domain's value is written as one of its base type (bytes shown as Base64 go as bytes)
        // and declared as the domain, whose checks the server applies.
        if (hint->type_structure == TypeStructure::Domain && hint->base_oid != 0) {
          bind_by_target_type(params, value, hint->base_oid);
          params.types.back() = hint->type_oid;
          break;
        }
        bind_by_target_type(params, value, hint->type_oid);
        break;
      }
      case TypeStructure::Composite:
      case TypeStructure::Range:
        if (value.is_null()) {
          params.add(hint->type_oid, std::nullopt);
        } else if (const auto* text = std::get_if<std::string>(&value.value)) {
          // The text as shown ("[1,5)", "empty", "(1,x)"), read by the type's own input.
          params.add(hint->type_oid, *text);
        } else {
          bind_value(params, value);
        }
        break;
      case TypeStructure::Pseudo:
        throw make_app_error(ErrorCode::VALID_001,
                             fmt::format("Postgres does not accept bind for pseudo type '{}' "
                                         "(structure: Pseudo)",
                                         hint->native_type_name));
      case TypeStructure::Enum: {
        if (value.is_null()) {
          params.add(hint->type_oid, std::nullopt);
          break;
        }
        const auto* text = std::get_if<std::string>(&value.value);
        if (text == nullptr) {
          throw make_app_error(ErrorCode::VALID_001,
                               fmt::format("Enum column '{}' expects a string value; got kind {}",
                                           hint->native_type_name,
                                           param_kind_name(param_kind_of(value))));
        }
        if (hint->enum_values) {
          const auto& labels = *hint->enum_values;
          bool found = false;
          for (const auto& l : labels) found = found || l == *text;
          if (!found) {
            std::string shown;
            for (std::size_t k = 0; k < labels.size() && k < 10; ++k) {
              if (k > 0) shown += ", ";
              shown += labels[k];
            }
            std::string suffix =
                labels.size() > 10 ? fmt::format(", \u2026 ({} more)", labels.size() - 10) : "";
            throw make_app_error(ErrorCode::VALID_001,
                                 fmt::format("Invalid value '{}' for enum '{}'. Valid: [{}{}]", *text,
                                             hint->native_type_name, shown, suffix));
          }
        }
        params.add(hint->type_oid, *text);
        break;
      }
    }
  }
}

}  // namespace

}  // namespace qv::pg
