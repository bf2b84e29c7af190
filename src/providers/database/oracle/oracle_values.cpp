/*
 * Converts fetched Oracle values to JSON and application parameters to driver binds, and builds
 * the SQL wrappers for paging and for JSON columns. A result passes through
 * describe_result_columns, which may retag entries of the caller's column list, and its rows then
 * go through convert_row_cells for Json values or append_row_text for direct text; both read that
 * column list. For JSON columns, kJsonDescribeBlock yields a text that parse_column_description
 * decodes, rewrite_json_projection turns the result into a wrapping query, and the positions it
 * records have the form describe_result_columns takes. Cells that can't be read become null,
 * whereas unsupported parameter kinds throw.
 */
#include "providers/database/oracle/oracle_values.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "support/json/json_text.hpp"
#include "support/sql/classify.hpp"
#include "support/sql/dialect.hpp"
#include "support/text/base64.hpp"
#include "support/text/percent.hpp"
#include "support/text/unicode.hpp"

namespace qv::ora {

namespace {

// One row per OracleType: debug is the name used in diagnostic text, type_name the one put in
// column descriptors. Several types may share a type_name, as Number, Int64 and UInt64 do.
struct TypeRow {
  std::string_view debug;
  std::string_view type_name;
  ColumnType kind;
  Editability editability;
};

constexpr ColumnType prim(PrimitiveKind k) { return ColumnType{false, k}; }
constexpr ColumnType kVariant{true, PrimitiveKind::String};

// In OracleType order.
constexpr TypeRow kTypes[kOracleTypeCount] = {
    {"Varchar2", "varchar2", prim(PrimitiveKind::String), Editability::Native},
    {"NVarchar2", "nvarchar2", prim(PrimitiveKind::String), Editability::Native},
    {"Char", "char", prim(PrimitiveKind::String), Editability::Native},
    {"NChar", "nchar", prim(PrimitiveKind::String), Editability::Native},
    {"Rowid", "rowid", prim(PrimitiveKind::String), Editability::Native},
    {"Raw", "raw", prim(PrimitiveKind::Bytes), Editability::Native},
    {"BinaryFloat", "binary_float", prim(PrimitiveKind::Float32), Editability::Native},
    {"BinaryDouble", "binary_double", prim(PrimitiveKind::Float64), Editability::Native},
    {"Number", "number", prim(PrimitiveKind::Decimal), Editability::Native},
    {"Float", "float", prim(PrimitiveKind::Decimal), Editability::Native},
    {"Date", "date", prim(PrimitiveKind::Datetime), Editability::Native},
    {"Timestamp", "timestamp", prim(PrimitiveKind::Datetime), Editability::Native},
    {"TimestampTZ", "timestamp with time zone", prim(PrimitiveKind::Datetime), Editability::Native},
    {"TimestampLTZ", "timestamp with local time zone", prim(PrimitiveKind::Datetime), Editability::Native},
    {"IntervalDS", "interval day to second", prim(PrimitiveKind::String), Editability::Degraded},
    {"IntervalYM", "interval year to month", prim(PrimitiveKind::String), Editability::Degraded},
    {"CLOB", "clob", prim(PrimitiveKind::String), Editability::Native},
    {"NCLOB", "nclob", prim(PrimitiveKind::String), Editability::Native},
    {"BLOB", "blob", prim(PrimitiveKind::Bytes), Editability::Native},
    {"BFILE", "bfile", prim(PrimitiveKind::Bytes), Editability::Native},
    {"RefCursor", "ref cursor", kVariant, Editability::Degraded},
    {"Boolean", "boolean", prim(PrimitiveKind::Bool), Editability::Native},
    {"Object", "object", kVariant, Editability::Degraded},
    {"Long", "long", prim(PrimitiveKind::String), Editability::Native},
    {"LongRaw", "long raw", prim(PrimitiveKind::Bytes), Editability::Native},
    {"Json", "json", prim(PrimitiveKind::Json), Editability::Native},
    {"Xml", "xmltype", kVariant, Editability::Degraded},
    {"Int64", "number", prim(PrimitiveKind::Int64), Editability::Native},
    {"UInt64", "number", prim(PrimitiveKind::Int64), Editability::Native},
};

// Indexes by enum value, so a new OracleType needs its row at the same position. A row too many
// doesn't compile, but a missing one would leave an empty entry at the end and shift those after
// the gap.
const TypeRow& row_of(OracleType t) { return kTypes[static_cast<std::size_t>(t)]; }

// Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 120000000 gives ".120", 1000 gives
// ".000001" and 1500 gives ".000001500".
std::string fraction(std::uint32_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1000000 == 0) return fmt::format(".{:03}", nanos / 1000000);
  if (nanos % 1000 == 0) return fmt::format(".{:06}", nanos / 1000);
  return fmt::format(".{:09}", nanos);
}

// Turns a stored read failure into an exception, which convert_cell and append_cell_json catch and
// show as null.
[[noreturn]] void unreadable(const ReadFailure& f) { throw OracleClientError(f.text); }

// Cuts without rounding. Padding to nine digits first keeps leading zeros: 45000000 at precision 3
// becomes "045000000" and then "045".
std::string digits_truncated(std::uint32_t nanos, unsigned precision) {
  std::string nine = fmt::format("{:09}", nanos);
  return nine.substr(0, precision);
}

bool days_in_range(const Timestamp& ts) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays.
  if (ts.month < 1 || ts.month > 12 || ts.day < 1) return false;
  int max = kDays[ts.month - 1];
  if (ts.month == 2) {
    const int y = ts.year;
    // Gregorian rule: 2000 is a leap year, 1900 is not.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    max = leap ? 29 : 28;
  }
  return ts.day <= max;
}

}  // namespace

std::string_view oracle_type_name(OracleType type) { return row_of(type).debug; }

// Adds the attributes that matter for the type, so a Number of precision 10 and scale 2 reads
// "Number(10, 2)". Types without such attributes give the bare name.
std::string oracle_type_debug_text(const ColumnInfo& c) {
  std::string name(oracle_type_name(c.type));
  switch (c.type) {
    case OracleType::Varchar2: case OracleType::NVarchar2: case OracleType::Char: case OracleType::NChar:
    case OracleType::Raw:
      return fmt::format("{}({})", name, c.size);
    case OracleType::Number:
      return fmt::format("{}({}, {})", name, c.precision, c.scale);
    case OracleType::Float:
      return fmt::format("{}({})", name, c.precision);
    case OracleType::Timestamp: case OracleType::TimestampTZ: case OracleType::TimestampLTZ:
      return fmt::format("{}({})", name, c.fractional_precision);
    case OracleType::IntervalDS:
      return fmt::format("{}({}, {})", name, c.leading_precision, c.fractional_precision);
    case OracleType::IntervalYM:
      return fmt::format("{}({})", name, c.leading_precision);
    case OracleType::Object:
      return fmt::format("{}({})", name, c.object_type_name);
    default:
      return name;
  }
}

// Changes the caller's columns as well as returning descriptors: each position in json_positions
// is retyped to Json. Run it before converting rows, so that both steps see the same types.
// Positions beyond the last column have no effect.
std::vector<ColumnDescriptor> describe_result_columns(std::vector<ColumnInfo>& columns,
                                                      const std::vector<std::size_t>& json_positions) {
  std::vector<ColumnDescriptor> out;
  out.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    ColumnInfo& c = columns[i];
    // Retagging comes before the table lookup, so the descriptor carries the Json row's name and
    // kind and not those of the type that was fetched.
    for (std::size_t p : json_positions) {
      if (p == i) c.type = OracleType::Json;
    }
    const TypeRow& t = row_of(c.type);
    ColumnDescriptor d;
    d.name = c.name;
    d.type = std::string(t.type_name);
    d.kind = t.kind;
    // Changes just the advertised kind. The column's own type stays Number, so convert_cell still
    // delivers the cell as a JSON string.
    if (c.type == OracleType::Number && c.scale == 0) d.kind = prim(PrimitiveKind::Int64);
    d.editability = t.editability;
    d.nullable = c.nullable;
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

// Writes exactly two characters with no terminator and returns the position after them. Higher
// digits are dropped, so callers must keep v at 99 or below.
char* two_digits(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Fills from the right, which pads with zeros on the left: 7 at width 3 gives "007". Digits beyond
// width are lost, so v must fit.
char* digits(char* p, std::uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// format_datetime's text appended; the common years and fields without a formatter.
void append_datetime(std::string& out, const Timestamp& ts) {
  // The fixed-width writers below would silently drop digits or mishandle a negative year, so
  // values outside their ranges take the formatter, which widens as needed.
  if (ts.year < 0 || ts.year > 9999 || ts.month > 99 || ts.day > 99 || ts.hour > 99 || ts.minute > 99 ||
      ts.second > 99 || ts.nanosecond > 999999999) {
    out += fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{}", ts.year, ts.month, ts.day, ts.hour, ts.minute,
                       ts.second, fraction(ts.nanosecond));
    return;
  }
  // The longest text is 29 characters: 19 for date and time, a point, and nine fraction digits. No
  // terminator is written.
  char buffer[32];
  char* p = digits(buffer, static_cast<std::uint32_t>(ts.year), 4);
  *p++ = '-';
  p = two_digits(p, ts.month);
  *p++ = '-';
  p = two_digits(p, ts.day);
  *p++ = ' ';
  p = two_digits(p, ts.hour);
  *p++ = ':';
  p = two_digits(p, ts.minute);
  *p++ = ':';
  p = two_digits(p, ts.second);
  const std::uint32_t n = ts.nanosecond;
  if (n != 0) {
    *p++ = '.';
    // Must choose the same 3, 6 or 9 digits as fraction(), or the two paths would print equal
    // times differently.
    if (n % 1000000 == 0) p = digits(p, n / 1000000, 3);
    else if (n % 1000 == 0) p = digits(p, n / 1000, 6);
    else p = digits(p, n, 9);
  }
  out.append(buffer, p);
}

}  // namespace

std::string format_datetime(const Timestamp& ts) {
  std::string out;
  append_datetime(out, ts);
  return out;
}

// Gives none when the fields don't form a real date and time or the offset reaches 24 hours, and
// convert_cell then yields null. Unlike format_datetime, it checks the calendar, so 30 February is
// refused here.
std::optional<std::string> format_rfc3339(const Timestamp& ts) {
  // Hours and minutes are added as they are, so both must carry the sign: -5 and -30 make -19800
  // seconds.
  const int offset = ts.tz_hour * 3600 + ts.tz_minute * 60;
  if (offset < -86399 || offset > 86399) return std::nullopt;
  if (!days_in_range(ts) || ts.hour >= 24 || ts.minute >= 60 || ts.second >= 60) return std::nullopt;
  if (ts.nanosecond >= (ts.second == 59 ? 2000000000u : 1000000000u)) return std::nullopt;
  // The sign is printed separately from the magnitude, so an offset of minus thirty minutes keeps
  // its minus as "-00:30". For -19800 the magnitude 19800 gives 5 hours and 1800 / 60 = 30
  // minutes, hence "-05:30".
  const int abs = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", ts.year, ts.month, ts.day, ts.hour,
                     ts.minute, ts.second, fraction(ts.nanosecond), offset < 0 ? '-' : '+', abs / 3600,
                     (abs % 3600) / 60);
}

// Dispatches on what the value holds; the column supplies precisions and whether to show a zone.
// Null gives none. Opaque values and read failures throw OracleClientError, so a caller has to
// catch it.
std::optional<std::string> client_text(const Value& value, const ColumnInfo& c) {
  return std::visit(
      [&](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          std::string hex;
          // Uppercase hex, two characters per byte. convert_cell sends the binary column types to
          // base64 instead, so this form appears when bytes turn up in a column of another type.
          for (auto b : v.data) hex += fmt::format("{:02X}", b);
          return hex;
        } else if constexpr (std::is_same_v<T, double>) {
          std::string text;
          json::append_double(text, v);
          return text;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? std::string("true") : std::string("false");
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", v.year, v.month, v.day, v.hour, v.minute,
                                      v.second);
          // Precision 0 leaves out the point as well as the digits, and a Date gets no fraction
          // whatever its precision says.
          if (c.type != OracleType::Date && c.fractional_precision > 0) {
            s += "." + digits_truncated(v.nanosecond, std::min<unsigned>(c.fractional_precision, 9));
          }
          if (c.type == OracleType::TimestampTZ || c.type == OracleType::TimestampLTZ) {
            // Either part may carry the minus, because an hour of 0 can't: 0 and -30 print as
            // "-00:30".
            const bool neg = v.tz_hour < 0 || v.tz_minute < 0;
            s += fmt::format(" {}{:02}:{:02}", neg ? '-' : '+', std::abs(v.tz_hour), std::abs(v.tz_minute));
          }
          return s;
        } else if constexpr (std::is_same_v<T, IntervalDS>) {
          // One negative field makes the whole interval negative, and the sign is written once in
          // front of absolute values. Days -1 and hours -2 with leading precision 2 and fractional
          // precision 0 give "-01 02:00:00".
          const bool neg = v.days < 0 || v.hours < 0 || v.minutes < 0 || v.seconds < 0 || v.nanoseconds < 0;
          std::string s = fmt::format("{}{:0{}} {:02}:{:02}:{:02}", neg ? "-" : "", std::abs(v.days),
                                      std::max<int>(1, c.leading_precision), std::abs(v.hours), std::abs(v.minutes),
                                      std::abs(v.seconds));
          if (c.fractional_precision > 0) {
            s += "." + digits_truncated(static_cast<std::uint32_t>(std::abs(v.nanoseconds)),
                                        std::min<unsigned>(c.fractional_precision, 9));
          }
          return s;
        } else if constexpr (std::is_same_v<T, IntervalYM>) {
          const bool neg = v.years < 0 || v.months < 0;
          // The leading precision is the minimum width of the years, at least 1: -1 years and -3
          // months at precision 2 give "-01-03".
          return fmt::format("{}{:0{}}-{:02}", neg ? "-" : "", std::abs(v.years), std::max<int>(1, c.leading_precision),
                             std::abs(v.months));
        } else if constexpr (std::is_same_v<T, Opaque>) {
          throw OracleClientError("DPI Error: DPI-1007: this value has no text form");
        } else {
          // The one alternative left is ReadFailure; a new alternative in Value would land here
          // and fail to compile unless unreadable accepts it.
          unreadable(v);
        }
      },
      value);
}

// The column type picks the form, and a value whose alternative doesn't match it becomes null.
// append_cell_json writes the same results as text, so a change to a case here needs the same
// change there.
Json convert_cell(const Value& value, const ColumnInfo& c) {
  // Tested before the type switch, so a null cursor or object gives null and not its placeholder
  // text.
  if (std::holds_alternative<std::monostate>(value)) return nullptr;
  try {
    switch (c.type) {
      case OracleType::RefCursor: return "(ref cursor)";
      case OracleType::Object: return "(object)";
      case OracleType::Raw: case OracleType::BLOB: case OracleType::BFILE: case OracleType::LongRaw: {
        const auto* b = std::get_if<Bytes>(&value);
        if (b == nullptr) return nullptr;
        return base64_standard(b->data.data(), b->data.size());
      }
      case OracleType::BinaryFloat: case OracleType::BinaryDouble: {
        const auto* d = std::get_if<double>(&value);
        // JSON has no way to write NaN or infinity, so these become null.
        if (d == nullptr || !std::isfinite(*d)) return nullptr;
        return *d;
      }
      case OracleType::Date: case OracleType::Timestamp: {
        const auto* ts = std::get_if<Timestamp>(&value);
        if (ts == nullptr) return nullptr;
        return format_datetime(*ts);
      }
      case OracleType::TimestampTZ: case OracleType::TimestampLTZ: {
        const auto* ts = std::get_if<Timestamp>(&value);
        if (ts == nullptr) return nullptr;
        // A zoned time that RFC 3339 can't express becomes null; the zoneless types above use the
        // plain text form instead.
        auto text = format_rfc3339(*ts);
        if (!text) return nullptr;
        return *text;
      }
      case OracleType::Boolean: {
        const auto* b = std::get_if<bool>(&value);
        if (b == nullptr) return nullptr;
        return *b;
      }
      default: {
        // Numbers, intervals, character data and JSON columns all leave here as JSON strings. A
        // Number held as text thus keeps every digit, where a JSON number could be rounded by its
        // reader.
        auto text = client_text(value, c);
        if (!text) return nullptr;
        return *text;
      }
    }
  } catch (const OracleClientError&) {
    // One unreadable cell costs only its own value; the rest of the row is still converted.
    return nullptr;
  }
}

// Writes one cell as JSON text straight into out, for bulk results, without building a Json for
// the common types. Each path appends exactly one JSON value, which append_row_text relies on
// between start_cell and end_cell.
void append_cell_json(std::string& out, const Value& value, const ColumnInfo& c) {
  if (std::holds_alternative<std::monostate>(value)) {
    json::append_null(out);
    return;
  }
  switch (c.type) {
    case OracleType::RefCursor: case OracleType::Object: case OracleType::TimestampTZ:
    case OracleType::TimestampLTZ: case OracleType::Boolean:
      // Rare in bulk: through the value.
      json::append_value(out, convert_cell(value, c));
      return;
    case OracleType::Raw: case OracleType::BLOB: case OracleType::BFILE: case OracleType::LongRaw: {
      const auto* b = std::get_if<Bytes>(&value);
      if (b == nullptr) {
        json::append_null(out);
        return;
      }
      // The standard alphabet needs no escapes.
      out.push_back('"');
      out += base64_standard(b->data.data(), b->data.size());
      out.push_back('"');
      return;
    }
    case OracleType::BinaryFloat: case OracleType::BinaryDouble: {
      const auto* d = std::get_if<double>(&value);
      if (d == nullptr || !std::isfinite(*d)) json::append_null(out);
      else json::append_double(out, *d);
      return;
    }
    case OracleType::Date: case OracleType::Timestamp: {
      const auto* ts = std::get_if<Timestamp>(&value);
      if (ts == nullptr) {
        json::append_null(out);
        return;
      }
      out.push_back('"');
      // The text holds just digits, '-', ':', '.' and spaces, so it can stand between the quotes
      // without escaping.
      append_datetime(out, *ts);
      out.push_back('"');
      return;
    }
    default: {
      // client_text would return this same string as a copy; taking it by pointer saves that copy
      // for the most frequent kind of value.
      if (const auto* text = std::get_if<std::string>(&value)) {
        json::append_string(out, *text);
        return;
      }
      // Stays empty if client_text throws, so a failed read and a missing text both end in the
      // null below.
      std::optional<std::string> text;
      try {
        text = client_text(value, c);
      } catch (const OracleClientError&) {
      }
      if (text) json::append_string(out, *text);
      else json::append_null(out);
      return;
    }
  }
}

// The column list sets the number of cells: a shorter row is filled up with nulls and surplus
// values are ignored. convert_row_cells follows the same rule.
void append_row_text(RowText& out, const Row& row, const std::vector<ColumnInfo>& columns) {
  out.start_row();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    out.start_cell(i);
    if (i < row.size()) append_cell_json(out.text, row[i], columns[i]);
    else json::append_null(out.text);
    out.end_cell();
  }
  out.end_row();
}

ResultRow convert_row_cells(const Row& row, const std::vector<ColumnInfo>& columns) {
  ResultRow out;
  out.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    out.push_back(i < row.size() ? convert_cell(row[i], columns[i]) : Json(nullptr));
  }
  return out;
}

// Gives one bind per value in the same order, since position is what ties a bind to its
// placeholder. An address or array parameter throws, and then no list is returned at all.
std::vector<Bind> oracle_bind_values(const std::vector<BindValue>& values) {
  std::vector<Bind> out;
  out.reserve(values.size());
  for (const BindValue& v : values) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // A bool, handled next, is sent as the integer 1 or 0.
          if constexpr (std::is_same_v<T, std::monostate>) out.emplace_back(BindNull{});
          else if constexpr (std::is_same_v<T, bool>) out.emplace_back(std::int64_t{x ? 1 : 0});
          else if constexpr (std::is_same_v<T, std::int32_t>) out.emplace_back(x);
          else if constexpr (std::is_same_v<T, std::int64_t>) out.emplace_back(x);
          else if constexpr (std::is_same_v<T, float>) out.emplace_back(x);
          else if constexpr (std::is_same_v<T, double>) out.emplace_back(x);
          else if constexpr (std::is_same_v<T, std::string>) out.emplace_back(x);
          else if constexpr (std::is_same_v<T, BindBytes>) out.emplace_back(Bytes{x.data});
          else if constexpr (std::is_same_v<T, BindDecimal> || std::is_same_v<T, BindInterval> ||
                             std::is_same_v<T, BindUuid>) out.emplace_back(x.text);
          else if constexpr (std::is_same_v<T, qv::BindDate>) {
            // Both namespaces have a BindDate, hence the qualified names: qv's holds text and
            // ora's holds numbers. "2024-03-07" becomes 2024, 3, 7, and text without three numbers
            // is bound unchanged.
            int y = 0, m = 0, d = 0;
            if (std::sscanf(x.text.c_str(), "%d-%d-%d", &y, &m, &d) != 3) out.emplace_back(x.text);
            else out.emplace_back(ora::BindDate{static_cast<std::int16_t>(y), static_cast<std::uint8_t>(m),
                                                static_cast<std::uint8_t>(d)});
          } else if constexpr (std::is_same_v<T, BindTime>) {
            // Bound as text: "HH:MM:SS" and the fraction only when it is not zero.
            int h = 0, mi = 0, s = 0;
            unsigned nanos = 0;
            const char* dot = std::strchr(x.text.c_str(), '.');
            if (dot != nullptr) {
              // The fraction is read as nanoseconds, so it is cut to nine digits and padded on the
              // right: "5" becomes "500000000", half a second, where the bare number would mean
              // five nanoseconds.
              std::string digits = std::string(dot + 1).substr(0, 9);
              while (digits.size() < 9) digits += '0';
              nanos = static_cast<unsigned>(std::stoul(digits));
            }
            // The last %d stops at the point, so the fraction doesn't disturb the seconds.
            // "9:5:0.5" is bound as "09:05:00.500".
            if (std::sscanf(x.text.c_str(), "%d:%d:%d", &h, &mi, &s) == 3) {
              out.emplace_back(fmt::format("{:02}:{:02}:{:02}{}", h, mi, s, fraction(nanos)));
            } else {
              out.emplace_back(x.text);
            }
          } else if constexpr (std::is_same_v<T, BindDateTime>) {
            Timestamp ts;
            int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
            int n = 0;
            // "%*1[T ]" takes either separator without storing it, and neither it nor %n adds to
            // the result, so a full match returns 6. n then holds the number of characters used
            // and marks where a fraction or offset may begin.
            if (std::sscanf(x.text.c_str(), "%d-%d-%d%*1[T ]%d:%d:%d%n", &y, &mo, &d, &h, &mi, &s, &n) >= 6) {
              ts.year = static_cast<std::int16_t>(y);
              ts.month = static_cast<std::uint8_t>(mo);
              ts.day = static_cast<std::uint8_t>(d);
              ts.hour = static_cast<std::uint8_t>(h);
              ts.minute = static_cast<std::uint8_t>(mi);
              ts.second = static_cast<std::uint8_t>(s);
              std::string_view rest = std::string_view(x.text).substr(static_cast<std::size_t>(n));
              if (!rest.empty() && rest.front() == '.') {
                // Collects the digits after the point: for ".25+02:00" that is "25", which becomes
                // 250000000 nanoseconds.
                std::size_t k = 1;
                std::string digits;
                while (k < rest.size() && std::isdigit(static_cast<unsigned char>(rest[k]))) digits += rest[k++];
                // Skips every digit read, including those past the ninth, so that the offset's
                // sign comes to the front for the test below.
                rest.remove_prefix(k);
                digits = digits.substr(0, 9);
                while (digits.size() < 9) digits += '0';
                ts.nanosecond = static_cast<std::uint32_t>(std::stoul(digits));
              }
              if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
                // A missing minute part leaves om at 0, so "+02" means two hours.
                int oh = 0, om = 0;
                std::sscanf(std::string(rest.substr(1)).c_str(), "%d:%d", &oh, &om);
                // The sign goes on both parts: "-05:30" is stored as -5 and -30, the convention
                // format_rfc3339 expects when it adds them.
                const int sign = rest.front() == '-' ? -1 : 1;
                ts.tz_hour = static_cast<std::int8_t>(sign * oh);
                ts.tz_minute = static_cast<std::int8_t>(sign * om);
              }
              // Date-times with and without an offset are bound as the zoned type; without one, ts
              // keeps the zone fields it was constructed with.
              out.emplace_back(BindTimestampTz{ts});
            } else {
              out.emplace_back(x.text);
            }
          } else if constexpr (std::is_same_v<T, BindInet>) {
            throw unsupported_param_kind_error("Oracle", ParamKind::Inet);
          } else if constexpr (std::is_same_v<T, BindArray>) {
            throw unsupported_param_kind_error("Oracle", ParamKind::Array);
          } else {
            // Kinds without a branch of their own are bound as their JSON text.
            out.emplace_back(x.json_text());
          }
        },
        v.value);
  }
  return out;
}

// The arguments arrive as limit, offset but appear in the SQL the other way round: limit 50 and
// offset 100 give "OFFSET 100 ROWS FETCH FIRST 50 ROWS ONLY".
std::string oracle_page_sql(std::string_view sql, std::uint64_t limit, std::uint64_t offset) {
  std::string text = strip_trailing_semicolon(trim_white_space(sql), ParserDialect::Oracle);
  // Trimmed again because removing the semicolon can expose spaces that stood before it. The view
  // points into text, which must outlive it.
  std::string_view trimmed = trim_white_space(text);
  // The line break before the closing parenthesis matters: if the query ends in a "--" comment,
  // the parenthesis would otherwise be part of that comment.
  return fmt::format("SELECT * FROM (\n{}\n) qv_page OFFSET {} ROWS FETCH FIRST {} ROWS ONLY", trimmed, offset, limit);
}

// Takes the statement in :1 and returns a CLOB in :2 with one "code:HEXNAME;" entry per column,
// for example "119:4944;" for code 119 and the name ID. Hex keeps a ':' or ';' in a name from
// being taken for a separator. The cursor is closed on the error path as well as the normal one.
// DBMS_SQL.PARSE executes DDL straight away, so :1 has to be a query.
const std::string kJsonDescribeBlock =
    "DECLARE\n"
    "  c INTEGER;\n"
    "  n INTEGER;\n"
    "  cols DBMS_SQL.DESC_TAB3;\n"
    "  v_desc CLOB;\n"
    "  v_entry VARCHAR2(1000);\n"
    "BEGIN\n"
    "  c := DBMS_SQL.OPEN_CURSOR;\n"
    "  BEGIN\n"
    "    DBMS_SQL.PARSE(c, :1, DBMS_SQL.NATIVE);\n"
    "    DBMS_SQL.DESCRIBE_COLUMNS3(c, n, cols);\n"
    "  EXCEPTION WHEN OTHERS THEN\n"
    "    DBMS_SQL.CLOSE_CURSOR(c);\n"
    "    RAISE;\n"
    "  END;\n"
    "  DBMS_SQL.CLOSE_CURSOR(c);\n"
    "  DBMS_LOB.CREATETEMPORARY(v_desc, TRUE);\n"
    "  FOR i IN 1 .. n LOOP\n"
    "    v_entry := cols(i).col_type || ':'\n"
    "      || RAWTOHEX(UTL_I18N.STRING_TO_RAW(cols(i).col_name, 'AL32UTF8')) || ';';\n"
    "    DBMS_LOB.WRITEAPPEND(v_desc, LENGTH(v_entry), v_entry);\n"
    "  END LOOP;\n"
    "  :2 := v_desc;\n"
    "END;";

// Reads the "code:HEXNAME;" entries that kJsonDescribeBlock writes. One malformed entry makes the
// whole result none, so callers don't get a partial list whose positions are off; empty text gives
// an empty list. The last semicolon is optional.
std::optional<std::vector<DescribedColumn>> parse_column_description(std::string_view text) {
  std::vector<DescribedColumn> out;
  while (!text.empty()) {
    auto semi = text.find(';');
    std::string_view piece = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
    if (semi == std::string_view::npos && piece.empty()) break;
    auto colon = piece.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view code = piece.substr(0, colon);
    std::string_view hex = piece.substr(colon + 1);
    // from_chars doesn't accept a leading plus sign.
    if (!code.empty() && code.front() == '+') code.remove_prefix(1);
    DescribedColumn col;
    auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), col.type_code);
    // Comparing p with the end refuses trailing characters, as in "11x". The even length
    // guarantees that hex[i + 1] below exists.
    if (code.empty() || ec != std::errc() || p != code.data() + code.size() || hex.size() % 2 != 0) return std::nullopt;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      const int hi = hex_digit_value(hex[i]);
      const int lo = hex_digit_value(hex[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Two hex digits make one byte, so "49" gives 4 * 16 + 9 = 73, the letter I. The bytes form
      // UTF-8 only once complete, which is why validity is checked after the loop.
      col.name += static_cast<char>(hi * 16 + lo);
    }
    if (!is_valid_utf8(col.name)) return std::nullopt;
    out.push_back(std::move(col));
    if (semi == std::string_view::npos) break;
  }
  return out;
}

// Wraps the query so that columns with code 119 arrive serialized as CLOB text. None means there
// is nothing to rewrite or the names don't allow it. cols must describe this same sql in order,
// because the outer select refers to its columns by name.
std::optional<JsonRewrite> rewrite_json_projection(std::string_view sql, const std::vector<DescribedColumn>& cols) {
  bool any_json = false;
  std::set<std::string> names;
  for (const auto& c : cols) {
    if (c.type_code == 119) any_json = true;
    // Two columns of the same name would make "q.name" ambiguous, and a double quote can't be part
    // of a quoted Oracle identifier. Names are compared byte by byte, so "Id" and "ID" count as
    // different, as they do when quoted.
    if (c.name.find('"') != std::string::npos || !names.insert(c.name).second) return std::nullopt;
  }
  if (!any_json) return std::nullopt;
  std::string stripped = strip_trailing_semicolon(trim_white_space(sql), ParserDialect::Oracle);
  std::string_view body = trim_white_space(stripped);
  JsonRewrite r;
  std::string items;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const std::string quoted = quote_identifier(SqlDialect::Oracle, cols[i].name);
    if (i) items += ", ";
    if (cols[i].type_code == 119) {
      // The name is used twice, as source and as alias, so the column keeps its name in the
      // result. Columns ID with code 2 and DOC with code 119 give a plain q."ID", then the
      // serialized q."DOC" named "DOC", and json_positions {1}.
      items += fmt::format("JSON_SERIALIZE(q.{0} RETURNING CLOB) {0}", quoted);
      // After serialization the column looks like an ordinary CLOB, so its position is what lets
      // describe_result_columns mark it as Json again.
      r.json_positions.push_back(i);
    } else {
      items += "q." + quoted;
    }
  }
  // As in oracle_page_sql, the line breaks keep a trailing "--" comment from swallowing the
  // parenthesis.
  r.sql = fmt::format("SELECT {} FROM (\n{}\n) q", items, body);
  return r;
}

// Judges by the opening letters alone, in any case, without parsing the statement. No space is
// needed after SELECT, so "select*from t" counts too.
bool may_return_many_rows(std::string_view sql) {
  while (!sql.empty() && sql.back() == ';') sql.remove_suffix(1);
  std::string upper = unicode_upper(trim_white_space(sql));
  return upper.starts_with("SELECT") || upper.starts_with("WITH ");
}

}  // namespace qv::ora
