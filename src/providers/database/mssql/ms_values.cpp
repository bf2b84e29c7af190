/*
 * Turns the raw bytes of TDS cells into JSON values or JSON text, and turns bound parameters into
 * wire bytes plus a T-SQL literal. On the way in, convert_cell picks a branch by type and byte
 * length and hands the outcome to a sink; ValueSink builds a Json value, TextSink appends to a
 * string, so both forms follow the same decoding rules. Bytes of an unexpected length or range
 * become null, not an error. The result builders wrap converted rows with column descriptors taken
 * from the type table. On the way out, mssql_bind_params gives one TdsParam per value or throws an
 * AppError when a value cannot be carried.
 */
#include "providers/database/mssql/ms_values.hpp"

#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "providers/database/common/row_keys.hpp"
#include "providers/database/mssql/tds/tds_types.hpp"
#include "support/text/ascii.hpp"
#include "support/json/json_text.hpp"
#include "support/text/base64.hpp"

namespace qv::ms {

namespace {

using PK = PrimitiveKind;
using ED = Editability;

template <typename T>
bool read_raw(std::string_view bytes, T& out, std::size_t at = 0) {
  // The bytes are taken in the machine's own order, which matches the little-endian wire only on a
  // little-endian host. A short input returns false and leaves `out` unwritten, so a caller either
  // checks the result or has tested the size before. The memcpy is needed because a cell may start
  // at an address not aligned for T.
  if (bytes.size() < at + sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + at, sizeof(T));
  return true;
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day zero to 0000-03-01, so that a leap day is the last day of its year and month lengths
  // follow one formula. For z = 0 this gives era 4, day 135080 of the era, year 369 of the era and
  // day 306 of that year, which ends as 1970-01-01.
  z += 719468;
  // Integer division truncates toward zero, so a negative count is lowered first to get the floor;
  // otherwise `doe` would come out negative before its cast to unsigned.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February are the last months of the March-based year, so they belong to the next
  // calendar year.
  y += m <= 2;
}

constexpr std::int64_t kDays1900 = -25567;  // 1900-01-01 from 1970-01-01
// Days from 0001-01-01 to 1900-01-01. It brings the newer date types to the same 1900 base that
// append_date takes.
constexpr std::int64_t kDays0001To1900 = 693595;

// The text of one value (a date, a time, a number's digits) built on the stack: room for a
// decimal of any scale the wire can carry.
class ShortText {
 public:
  // Characters past the end of the buffer are dropped without a sign. A scale of 255, the most one
  // byte can hold, needs a minus, 256 digits and a dot, 258 characters in all, which fits.
  void push(char c) {
    if (size_ < sizeof data_) data_[size_++] = c;
  }
  void append(std::string_view text) {
    for (char c : text) push(c);
  }
  // The value in at least `width` digits, zeros in front.
  void digits(std::uint64_t value, std::size_t width) { put_digits(value, width); }
  void digits128(UInt128 value, std::size_t width) {
    // 128-bit division is slow: most values fit 64 bits.
    if (value <= UINT64_MAX) put_digits(static_cast<std::uint64_t>(value), width);
    else put_digits(value, width);
  }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  template <typename Unsigned>
  void put_digits(Unsigned value, std::size_t width) {
    // The largest 128-bit value has 39 digits, so 40 places are enough. Digits come out lowest
    // first and are pushed in reverse; the do-while makes zero produce one digit.
    char reversed[40];
    std::size_t n = 0;
    do {
      reversed[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
      value /= 10;
    } while (value > 0);
    for (std::size_t i = n; i < width; ++i) push('0');
    while (n > 0) push(reversed[--n]);
  }
  char data_[320];
  std::size_t size_ = 0;
};

// Writes the shortest of no, 3, 6 or 9 digits that loses nothing: 120000000 gives ".120", 1234500
// gives ".001234500", and 0 writes not even the dot.
void append_fraction(ShortText& out, std::uint64_t nanos) {
  if (nanos == 0) return;
  out.push('.');
  if (nanos % 1000000 == 0) out.digits(nanos / 1000000, 3);
  else if (nanos % 1000 == 0) out.digits(nanos / 1000, 6);
  else out.digits(nanos, 9);
}

// Day 0 is 1900-01-01 and earlier dates are negative. Returns false, with nothing appended, for a
// year outside 1 to 9999, which four digits could not show; callers turn that into null.
bool append_date(ShortText& out, std::int64_t days_since_1900) {
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days_since_1900 + kDays1900, y, m, d);
  if (y < 1 || y > 9999) return false;
  out.digits(static_cast<std::uint64_t>(y), 4);
  out.push('-');
  out.digits(m, 2);
  out.push('-');
  out.digits(d, 2);
  return true;
}

// The input must be less than a full day; 24:00:00 or more returns false with nothing appended.
bool append_time(ShortText& out, std::uint64_t nanos_of_day) {
  if (nanos_of_day >= 86400ULL * 1000000000ULL) return false;
  std::uint64_t s = nanos_of_day / 1000000000ULL;
  out.digits(s / 3600, 2);
  out.push(':');
  out.digits((s / 60) % 60, 2);
  out.push(':');
  out.digits(s % 60, 2);
  append_fraction(out, nanos_of_day % 1000000000ULL);
  return true;
}

// "-", integer part, then "." and the fraction padded to the scale (none for scale 0).
void append_scaled(ShortText& out, bool negative, UInt128 magnitude, int scale) {
  if (negative) out.push('-');
  if (scale <= 0) {
    out.digits128(magnitude, 1);
    return;
  }
  ShortText digits;
  // Padding to scale + 1 digits leaves at least one digit before the dot: magnitude 5 at scale 4
  // becomes "00005", then "0.0005".
  digits.digits128(magnitude, static_cast<std::size_t>(scale) + 1);
  const std::string_view all = digits.view();
  out.append(all.substr(0, all.size() - static_cast<std::size_t>(scale)));
  out.push('.');
  out.append(all.substr(all.size() - static_cast<std::size_t>(scale)));
}

std::string u128_text(UInt128 v) {
  ShortText text;
  text.digits128(v, 1);
  return std::string(text.view());
}

// Matches without regard to case and only on the whole name or an "_id" ending: "Order_ID"
// matches, "grid" does not.
bool is_id_like(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "id" || (lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "_id") == 0);
}

// A cell as one JSON value. `text` is any text, `plain` one of ASCII digits, signs and
// separators.
struct ValueSink {
  Json value;
  void null() { value = nullptr; }
  void boolean(bool v) { value = v; }
  void integer(std::int64_t v) { value = v; }
  void number(double v) { value = v; }
  void text(std::string_view v) { value = std::string(v); }
  void plain(std::string_view v) { value = std::string(v); }
  void bytes(std::string_view raw) { value = base64_encode(raw); }
};

// The same cell as the JSON text that value is written as.
struct TextSink {
  // Only appended to, so the cells of a row can build up in one string. It is a reference: the
  // string must outlive the sink.
  std::string& out;
  void null() { json::append_null(out); }
  void boolean(bool v) { json::append_bool(out, v); }
  void integer(std::int64_t v) { json::append_int(out, v); }
  void number(double v) { json::append_double(out, v); }
  void text(std::string_view v) { json::append_string(out, v); }
  // Text of digits, signs and separators: nothing to escape.
  void plain(std::string_view v) {
    out.push_back('"');
    out.append(v);
    out.push_back('"');
  }
  void bytes(std::string_view raw) {
    out.push_back('"');
    append_base64(out, raw);
    out.push_back('"');
  }
};

// Declared ahead because convert_cell and convert_variant call each other. The recursion is one
// level deep, since convert_variant does not pick SqlVariant as a base type.
template <typename Sink>
void convert_variant(std::string_view b, Sink& out);

// One cell's value, handed to the sink; anything that cannot be read becomes null.
template <typename Sink>
void convert_cell(TdsType type, const TdsColumn& column, std::string_view b, Sink& out) {
  ShortText text;
  // When `ok` is false the half-built text is dropped and null goes out instead. That is why the
  // date branches may keep pushing separators after a part has failed.
  auto as_text = [&](bool ok) {
    if (ok) out.plain(text.view());
    else out.null();
  };
  switch (type) {
    case TdsType::Null: return out.null();
    case TdsType::Bit: case TdsType::BitN:
      if (b.empty()) return out.null();
      return out.boolean(b[0] != 0);
    case TdsType::TinyInt: case TdsType::SmallInt: case TdsType::Int: case TdsType::IntN: case TdsType::BigInt: {
      // The byte count, not the declared type, decides how the integer is read, so one branch
      // serves both the fixed types and the nullable IntN of varying width.
      std::int64_t v = 0;
      if (b.size() == 1) v = static_cast<unsigned char>(b[0]);  // tinyint is unsigned
      else if (b.size() == 2) { std::int16_t x; read_raw(b, x); v = x; }
      else if (b.size() == 4) { std::int32_t x; read_raw(b, x); v = x; }
      else if (b.size() == 8) {
        read_raw(b, v);
        // An IntN of eight bytes is treated as a bigint from here on, so it leaves as a string of
        // digits while narrower IntN values leave as JSON numbers.
        type = TdsType::BigInt;
      } else return out.null();
      if (type != TdsType::BigInt) return out.integer(v);
      // A bigint as its digits: a double cannot hold every one.
      if (v < 0) text.push('-');
      // The negation is done in unsigned arithmetic, because the lowest 64-bit value has no
      // positive counterpart; it still gives 9223372036854775808.
      text.digits(v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v), 1);
      return as_text(true);
    }
    case TdsType::Real: case TdsType::Float: case TdsType::FltN: {
      double v;
      if (b.size() == 4) { float f; read_raw(b, f); v = static_cast<double>(f); }
      else if (b.size() == 8) read_raw(b, v);
      else return out.null();
      // JSON has no notation for NaN or infinity.
      if (!std::isfinite(v)) return out.null();
      return out.number(v);
    }
    case TdsType::Money: case TdsType::SmallMoney: {
      // Exact from the scaled integer (units of 1/10000).
      std::int64_t scaled;
      if (b.size() == 8) {
        // The eight-byte form carries the high half first, each half little-endian, so it cannot
        // be read as one 64-bit integer. High 0 and low 10000 give "1.0000"; high -1 and low
        // 0xFFFFFFFF give -1, written "-0.0001".
        std::int32_t high;
        std::uint32_t low;
        read_raw(b, high, 0);
        read_raw(b, low, 4);
        scaled = static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32) | low);
      } else if (b.size() == 4) {
        std::int32_t x;
        read_raw(b, x);
        scaled = x;
      } else return out.null();
      bool neg = scaled < 0;
      // Widened to 128 bits before negating, since the lowest 64-bit value would overflow.
      UInt128 mag = neg ? static_cast<UInt128>(-(static_cast<Int128>(scaled))) : static_cast<UInt128>(scaled);
      append_scaled(text, neg, mag, 4);
      return as_text(true);
    }
    case TdsType::DecimalN: case TdsType::NumericN: {
      // A sign byte (1: positive) and the magnitude, least significant byte first.
      if (b.size() < 2 || b.size() > 17) return out.null();
      const bool neg = b[0] == 0;
      UInt128 mag = 0;
      // Walks from the last byte, the most significant, down to index 1 and leaves out the sign at
      // index 0. Bytes 01 39 30 at scale 2 give 0x3039 = 12345, written "123.45".
      for (std::size_t i = b.size() - 1; i >= 1; --i) mag = (mag << 8) | static_cast<unsigned char>(b[i]);
      append_scaled(text, neg, mag, column.scale);
      return as_text(true);
    }
    case TdsType::DateTime: case TdsType::DateTimN: {
      // Days since 1900-01-01, signed because a datetime can lie before 1900.
      std::int32_t days;
      std::uint32_t ticks;
      if (!read_raw(b, days, 0) || !read_raw(b, ticks, 4)) return out.null();
      // The server's own rounding of 1/300 s ticks to milliseconds (.000, .003, .007), always
      // with its three digits.
      if (ticks >= 300U * 86400U) return out.null();
      // Ticks 1, 2 and 3 give 3, 7 and 10 ms. The last tick of the day, 25919999, gives 86399997
      // ms, so rounding cannot spill into the next day.
      const std::uint64_t ms = (static_cast<std::uint64_t>(ticks) * 10 + 1) / 3;
      bool ok = append_date(text, days);
      text.push(' ');
      // Only whole seconds are passed on, so append_time writes no fraction of its own and the
      // three digits below are not doubled.
      ok = ok && append_time(text, ms / 1000 * 1000000000ULL);
      text.push('.');
      text.digits(ms % 1000, 3);
      return as_text(ok);
    }
    case TdsType::SmallDateTime: {
      std::uint16_t days, minutes;
      // Both halves are unsigned 16-bit numbers: days since 1900-01-01 and minutes of the day, of
      // which 1439, or 23:59, is the last.
      if (!read_raw(b, days, 0) || !read_raw(b, minutes, 2) || minutes >= 1440) return out.null();
      bool ok = append_date(text, days);
      text.push(' ');
      return as_text(ok && append_time(text, static_cast<std::uint64_t>(minutes) * 60ULL * 1000000000ULL));
    }
    case TdsType::DateN: case TdsType::TimeN: case TdsType::DateTime2N: case TdsType::DateTimeOffsetN: {
      // The wire's layout: the time of day in units of 10^-scale seconds (3 to 5 bytes), the
      // days since 0001-01-01 (3 bytes), the offset in minutes (2 bytes); each part as present.
      const std::size_t time_bytes = type == TdsType::DateN ? 0 : column.scale <= 2 ? 3 : column.scale <= 4 ? 4 : 5;
      // A datetime2 of scale 7 needs 5 + 3 = 8 bytes, a datetimeoffset of scale 3 needs 4 + 3 + 2
      // = 9. The exact match below is what lets `le` index into the cell without a bounds check.
      const std::size_t want = time_bytes + (type == TdsType::TimeN ? 0 : 3) + (type == TdsType::DateTimeOffsetN ? 2 : 0);
      if (b.size() != want || column.scale < 0 || column.scale > 7) return out.null();
      // Reads n bytes, least significant first. With n = 0 it gives 0, so a part the type lacks
      // can be asked for without a special case.
      auto le = [&](std::size_t at, std::size_t n) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
        return v;
      };
      std::uint64_t nanos = le(0, time_bytes);
      // Brings the count to nanoseconds: at scale 3, 45296789 is multiplied by ten six times and
      // becomes 12:34:56.789. Even the largest five-byte count stays within 64 bits, as five bytes
      // are used only from scale 5 up.
      for (int i = column.scale; i < 9; ++i) nanos *= 10;
      const std::int64_t days = static_cast<std::int64_t>(le(time_bytes, type == TdsType::TimeN ? 0 : 3)) - kDays0001To1900;
      if (type == TdsType::TimeN) return as_text(append_time(text, nanos));
      if (type == TdsType::DateN) return as_text(append_date(text, days));
      if (type == TdsType::DateTimeOffsetN) {
        const std::int16_t offset = static_cast<std::int16_t>(le(time_bytes + 3, 2));
        // An offset reaches at most 14 hours, 840 minutes, either way.
        if (offset < -840 || offset > 840) return out.null();
        // The wire holds UTC; the text shows the local time with its offset. The day and the time
        // of day stay apart: nanoseconds since 1970 do not fit 64 bits before 1678 or after 2262.
        const std::int64_t day_ns = 86400000000000LL;
        const std::int64_t of_day = static_cast<std::int64_t>(nanos) + static_cast<std::int64_t>(offset) * 60000000000LL;
        // Division rounded down, so a negative time of day borrows a day. 01:00 UTC at offset -120
        // gives -1 hour, carry -1, and so 23:00 on the day before; truncation would give carry 0
        // and a negative time.
        const std::int64_t carry = of_day >= 0 ? of_day / day_ns : -((-of_day + day_ns - 1) / day_ns);
        const std::int64_t local_days = days + carry;
        std::uint64_t local_nanos = static_cast<std::uint64_t>(of_day - carry * day_ns);
        bool ok = append_date(text, local_days);
        // This type alone is written with "T" and an offset, which is present even for UTC as
        // "+00:00"; the other date and time types use a space.
        text.push('T');
        ok = ok && append_time(text, local_nanos);
        int mins = offset < 0 ? -offset : offset;
        text.push(offset < 0 ? '-' : '+');
        text.digits(static_cast<unsigned>(mins / 60), 2);
        text.push(':');
        text.digits(static_cast<unsigned>(mins % 60), 2);
        return as_text(ok);
      }
      bool ok = append_date(text, days);
      text.push(' ');
      return as_text(ok && append_time(text, nanos));
    }
    case TdsType::Guid: {
      if (b.size() != 16) return out.null();
      static constexpr char kHex[] = "0123456789abcdef";
      // The first three groups are stored little-endian and the last eight bytes in reading order.
      // Bytes 00 to 0f therefore print as 03020100-0504-0706-0809-0a0b0c0d0e0f.
      static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      for (int k = 0; k < 16; ++k) {
        if (k == 4 || k == 6 || k == 8 || k == 10) text.push('-');
        const auto byte = static_cast<unsigned char>(b[static_cast<std::size_t>(kOrder[k])]);
        text.push(kHex[byte >> 4]);
        text.push(kHex[byte & 15]);
      }
      return as_text(true);
    }
    case TdsType::BigVarBinary: case TdsType::BigBinary: case TdsType::Image: case TdsType::Udt:
      return out.bytes(b);
    case TdsType::SqlVariant: return convert_variant(b, out);
    default: return out.text(b);
  }
}

// A sql_variant: its base type, the type's properties, then the value as that type would carry
// it (text already UTF-8). The cell is the base type's own.
template <typename Sink>
void convert_variant(std::string_view b, Sink& out) {
  // Byte 0 is the base type and byte 1 the length of the properties; the value starts after them.
  // Both lengths are checked before the value is cut out, so a truncated variant becomes null.
  if (b.size() < 2) return out.null();
  const auto base = static_cast<std::uint8_t>(b[0]);
  const std::size_t props = static_cast<std::uint8_t>(b[1]);
  if (b.size() < 2 + props) return out.null();
  const std::string_view value = b.substr(2 + props);
  // Gives -1 for a property that is not there. The branches below test the property count before
  // they use a result as precision or scale.
  auto prop = [&](std::size_t i) -> int { return i < props ? static_cast<std::uint8_t>(b[2 + i]) : -1; };
  TdsColumn column;
  TdsType type;
  using namespace tds;
  switch (base) {
    case kInt1: type = TdsType::TinyInt; break;
    case kInt2: type = TdsType::SmallInt; break;
    case kInt4: type = TdsType::Int; break;
    case kInt8: type = TdsType::BigInt; break;
    case kBit: type = TdsType::Bit; break;
    case kFlt4: type = TdsType::Real; break;
    case kFlt8: type = TdsType::Float; break;
    case kMoney: type = TdsType::Money; break;
    case kMoney4: type = TdsType::SmallMoney; break;
    case kDateTime: type = TdsType::DateTime; break;
    case kDateTim4: type = TdsType::SmallDateTime; break;
    case kGuid: type = TdsType::Guid; break;
    case kDateN: type = TdsType::DateN; break;
    case kDecimalN: case kNumericN: case kDecimal: case kNumeric:
      // Precision comes first, then scale. Without the scale the digits could not be placed, so
      // any other property count gives null.
      if (props != 2) return out.null();
      type = base == kDecimalN || base == kDecimal ? TdsType::DecimalN : TdsType::NumericN;
      column.precision = prop(0);
      column.scale = prop(1);
      break;
    case kTimeN: case kDateTime2N: case kDateTimeOffsetN:
      if (props != 1 || prop(0) > 7) return out.null();
      type = base == kTimeN ? TdsType::TimeN : base == kDateTime2N ? TdsType::DateTime2N : TdsType::DateTimeOffsetN;
      column.scale = prop(0);
      break;
    case kBigVarBinary: case kBigBinary: type = TdsType::BigVarBinary; break;
    // The properties of character types are stepped over unread, and all four types go through the
    // plain text path.
    case kBigVarChar: case kBigChar: case kNVarChar: case kNChar: type = TdsType::NVarChar; break;
    default: return out.null();
  }
  column.type = type;
  convert_cell(type, column, value, out);
}

// Shared start of the value and text results; the caller adds the rows. Columns are described only
// when there is at least one row, so an empty batch has none; mssql_columns_only_result describes
// columns without rows.
QueryResult batch_shell(const std::vector<TdsColumn>& columns, std::size_t rows) {
  QueryResult result;
  result.page = 0;
  if (rows > 0) {
    std::vector<TdsType> types;
    types.reserve(columns.size());
    for (const auto& c : columns) types.push_back(c.type);
    result.columns = mssql_result_columns(columns, types);
  }
  result.total_rows = rows;
  result.page_size = rows;
  result.rows_in_page = 0;
  return result;
}

}  // namespace

TypeFacts mssql_type_facts(TdsType type) {
  // Indexed by the numeric value of TdsType, so the entries must stay in the order of that enum.
  // The lookup has no bounds check: a new enumerator needs its entry here at the same position.
  static constexpr std::array<TypeFacts, 35> kFacts = {{
      {"null", PK::String, ED::Readonly},        {"bit", PK::Bool, ED::Native},
      {"tinyint", PK::Int32, ED::Native},        {"smallint", PK::Int32, ED::Native},
      {"int", PK::Int32, ED::Native},            {"bigint", PK::Int64, ED::Native},
      {"datetime", PK::Datetime, ED::Native},    {"real", PK::Float32, ED::Native},
      {"float", PK::Float64, ED::Native},        {"money", PK::Decimal, ED::Native},
      {"datetime", PK::Datetime, ED::Native},    {"money", PK::Decimal, ED::Native},
      {"uniqueidentifier", PK::Uuid, ED::Native}, {"int", PK::Int64, ED::Native},
      {"bit", PK::Bool, ED::Native},             {"decimal", PK::Decimal, ED::Native},
      {"numeric", PK::Decimal, ED::Native},      {"float", PK::Float64, ED::Native},
      {"datetime", PK::Datetime, ED::Native},    {"date", PK::Date, ED::Native},
      {"time", PK::Time, ED::Native},            {"datetime2", PK::Datetime, ED::Native},
      {"datetimeoffset", PK::Datetime, ED::Native}, {"varbinary", PK::Bytes, ED::Native},
      {"varchar", PK::String, ED::Native},       {"varbinary", PK::Bytes, ED::Native},
      {"varchar", PK::String, ED::Native},       {"nvarchar", PK::String, ED::Native},
      {"nvarchar", PK::String, ED::Native},      {"xml", PK::String, ED::Degraded},
      {"udt", PK::Bytes, ED::Degraded},         {"text", PK::String, ED::Native},
      {"varbinary", PK::Bytes, ED::Native},      {"text", PK::String, ED::Native},
      {"sql_variant", PK::String, ED::Readonly},
  }};
  return kFacts[static_cast<std::size_t>(type)];
}

// `types` runs parallel to `columns` and is indexed unchecked, so it must be at least as long. The
// descriptor's type comes from `types`, not from the column's own type field.
std::vector<ColumnDescriptor> mssql_result_columns(const std::vector<TdsColumn>& columns,
                                                   const std::vector<TdsType>& types) {
  std::vector<ColumnDescriptor> out;
  out.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    TypeFacts facts = mssql_type_facts(types[i]);
    ColumnDescriptor d;
    d.name = columns[i].name;
    d.type = std::string(facts.text);
    d.kind = ColumnType{false, facts.kind};
    d.editability = facts.editability;
    d.nullable = true;
    // The mark rests on the name alone: in a result with both id and user_id, both become key
    // columns and read-only, whatever their type allows.
    if (is_id_like(d.name)) {
      d.primary_key = true;
      d.editability = Editability::Readonly;
    }
    out.push_back(std::move(d));
  }
  return out;
}

Json mssql_cell(TdsType type, const TdsColumn& column, const TdsCell& cell) {
  // A cell without a value is SQL NULL. An empty but present cell goes on to convert_cell, where a
  // text type gives "" and not null.
  if (!cell) return nullptr;
  ValueSink sink;
  convert_cell(type, column, *cell, sink);
  return std::move(sink.value);
}

void append_mssql_cell_json(std::string& out, const TdsColumn& column, const TdsCell& cell) {
  TextSink sink{out};
  if (!cell) return sink.null();
  convert_cell(column.type, column, *cell, sink);
}

ResultRow mssql_row(const std::vector<TdsColumn>& columns, const std::vector<TdsCell>& row) {
  ResultRow out;
  // If the column list and the row differ in length, the surplus on either side is left out.
  // append_mssql_row_text pads with null instead.
  const std::size_t n = std::min(columns.size(), row.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(mssql_cell(columns[i].type, columns[i], row[i]));
  return out;
}

void append_mssql_row_text(RowText& out, const std::vector<TdsColumn>& columns, const std::vector<TdsCell>& row) {
  out.start_row();
  // The count comes from `out`, which the caller must have set up, so rows of one batch have
  // equally many cells even when a row arrives short.
  for (std::size_t i = 0; i < out.columns; ++i) {
    out.start_cell(i);
    if (i < columns.size() && i < row.size()) append_mssql_cell_json(out.text, columns[i], row[i]);
    else json::append_null(out.text);
    out.end_cell();
  }
  out.end_row();
}

QueryResult mssql_rows_to_result(const std::vector<TdsColumn>& columns, std::vector<std::vector<TdsCell>> rows) {
  std::vector<ResultRow> values;
  values.reserve(rows.size());
  for (const auto& row : rows) values.push_back(mssql_row(columns, row));
  return mssql_values_result(columns, std::move(values));
}

QueryResult mssql_values_result(const std::vector<TdsColumn>& columns, std::vector<ResultRow> rows) {
  // Takes the row count before the rows are moved out. The keys below are built from result.rows
  // and result.columns, so both must be filled by then.
  QueryResult result = batch_shell(columns, rows.size());
  result.rows = std::move(rows);
  result.row_keys = build_row_keys(result.rows, 0, result.columns);
  return result;
}

QueryResult mssql_text_result(const std::vector<TdsColumn>& columns, RowText rows) {
  // The count must be read before the move. Row keys are not built for this form.
  QueryResult result = batch_shell(columns, rows.size());
  result.row_text = std::move(rows);
  return result;
}

QueryResult mssql_columns_only_result(const std::vector<TdsColumn>& columns) {
  QueryResult result;
  std::vector<TdsType> types;
  for (const auto& c : columns) types.push_back(c.type);
  result.columns = mssql_result_columns(columns, types);
  result.page = 1;
  return result;
}

// The message carries the type and byte length of the value, not the value itself.
AppError invalid_value_error(std::string_view type, std::size_t length, std::string_view detail) {
  return make_app_error(ErrorCode::VALID_001, fmt::format("Invalid {} value (byte length: {}): {}", type, length, detail));
}

// Takes an optional sign, digits and at most one dot, with white space around them, and keeps
// trailing zeros as scale: " -12.50 " gives value -1250, scale 2. ".5" and "5." are accepted; an
// empty text, a lone dot, an exponent or a second dot throws.
ParsedDecimal parse_decimal_param(std::string_view text) {
  std::size_t n = text.size();
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string_view t = text.substr(b, e - b);
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  std::string_view int_part = t, frac;
  if (auto dot = t.find('.'); dot != std::string_view::npos) {
    int_part = t.substr(0, dot);
    frac = t.substr(dot + 1);
  }
  std::string digits = std::string(int_part) + std::string(frac);
  if (digits.empty()) throw invalid_value_error("decimal", n, "not a base-10 decimal");
  for (char c : digits) {
    if (c < '0' || c > '9') throw invalid_value_error("decimal", n, "not a base-10 decimal");
  }
  // The parameter is declared with precision 38, so a scale of 37 still leaves one digit before
  // the dot.
  if (frac.size() > 37) throw invalid_value_error("decimal", n, "scale exceeds 37");
  UInt128 v = 0;
  // The largest positive Int128. Keeping the magnitude within it means that the value and its
  // negation both fit the signed type.
  const UInt128 limit = (static_cast<UInt128>(1) << 127) - 1;
  for (char c : digits) {
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, since v * 10 + d could itself wrap around and then look small.
    if (v > (limit - d) / 10) throw invalid_value_error("decimal", n, "number too large to fit in target type");
    v = v * 10 + d;
  }
  ParsedDecimal out;
  out.value = negative ? -static_cast<Int128>(v) : static_cast<Int128>(v);
  out.scale = static_cast<int>(frac.size());
  return out;
}

namespace {

// Fills both forms of a number: `data` holds its raw bytes in host order, `literal` the same value
// as T-SQL text. A NaN or infinity throws, as T-SQL has no literal for it.
template <typename T>
TdsParam fixed_param(std::uint8_t wire_type, std::string declaration, T value) {
  TdsParam p;
  p.wire_type = wire_type;
  p.width = sizeof(T);
  p.declaration = std::move(declaration);
  p.data.assign(reinterpret_cast<const char*>(&value), sizeof value);
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(value)) throw invalid_value_error(p.declaration, sizeof value, "not a finite number");
    // 9 and 17 significant digits are enough to get the same float or double back. A double 0.1
    // becomes 0.10000000000000001 and then gains "E0"; without that suffix T-SQL would read it as
    // a decimal.
    p.literal = fmt::format(sizeof(T) == 4 ? "{:.9g}" : "{:.17g}", value);
    // A literal with an exponent is a float literal in T-SQL (EXEC takes no expressions).
    if (p.literal.find('e') == std::string::npos) p.literal += "E0";
  } else {
    p.literal = fmt::format("{}", static_cast<long long>(value));
  }
  return p;
}

// Doubles each quote so that the text cannot end the literal early: O'Brien becomes N'O''Brien'.
// The N prefix keeps characters that the server's code page lacks.
std::string n_literal(std::string_view text) {
  std::string out = "N'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

// Text travels as NVARCHAR (UTF-16 on the wire), never in the server's single-byte code page.
TdsParam text_param(std::string text, std::string declaration = "nvarchar(max)") {
  TdsParam p;
  p.wire_type = tds::kNVarChar;
  p.declaration = std::move(declaration);
  // Must be built before the next line moves the text away.
  p.literal = n_literal(text);
  p.data = std::move(text);
  return p;
}

// An untyped null still needs a type. Without a hint, or with an empty one, it is nvarchar(4000);
// no literal is set, so `is_null` is what tells it from an empty text.
TdsParam null_param(const std::optional<TableColumnDescriptor>* hint) {
  TdsParam p;
  p.is_null = true;
  p.wire_type = tds::kNVarChar;
  p.declaration = "nvarchar(4000)";
  if (!hint || !*hint) return p;
  auto typed = [&](std::uint8_t wire, std::uint8_t width, const char* declaration) {
    p.wire_type = wire;
    p.width = width;
    p.declaration = declaration;
  };
  switch ((*hint)->descriptor.kind.kind) {
    // SQL Server does not convert nvarchar to varbinary implicitly, so a null for a binary column
    // has to be typed as binary.
    case PK::Bytes: typed(tds::kBigVarBinary, 0, "varbinary(max)"); break;
    case PK::Bool: typed(tds::kBitN, 1, "bit"); break;
    case PK::Int32: typed(tds::kIntN, 4, "int"); break;
    case PK::Int64: typed(tds::kIntN, 8, "bigint"); break;
    case PK::Float32: typed(tds::kFltN, 4, "real"); break;
    case PK::Float64: typed(tds::kFltN, 8, "float"); break;
    // From here to the uuid only the declaration changes; the wire type stays nvarchar, as it does
    // for date, time and uuid values that are not null.
    case PK::Decimal: p.declaration = "decimal(38,10)"; break;
    case PK::Date: p.declaration = "date"; break;
    case PK::Time: p.declaration = "time(7)"; break;
    case PK::Datetime: p.declaration = "datetimeoffset(7)"; break;
    case PK::Uuid: p.declaration = "uniqueidentifier"; break;
    default: break;
  }
  return p;
}

}  // namespace

// The output has the order and length of `params`. `hints` may be null or shorter than `params`
// and is consulted only for nulls; other values are typed by the alternative they hold.
std::vector<TdsParam> mssql_bind_params(const std::vector<BindValue>& params, const ParamTypeHints* hints) {
  std::vector<TdsParam> out;
  out.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const BindValue& v = params[i];
    const std::optional<TableColumnDescriptor>* hint =
        hints && i < hints->size() ? &(*hints)[i] : nullptr;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) out.push_back(null_param(hint));
          else if constexpr (std::is_same_v<T, bool>) out.push_back(fixed_param<std::uint8_t>(tds::kBitN, "bit", x ? 1 : 0));
          else if constexpr (std::is_same_v<T, std::int32_t>) out.push_back(fixed_param<std::int32_t>(tds::kIntN, "int", x));
          else if constexpr (std::is_same_v<T, std::int64_t>) out.push_back(fixed_param<std::int64_t>(tds::kIntN, "bigint", x));
          else if constexpr (std::is_same_v<T, float>) out.push_back(fixed_param<float>(tds::kFltN, "real", x));
          else if constexpr (std::is_same_v<T, double>) out.push_back(fixed_param<double>(tds::kFltN, "float", x));
          else if constexpr (std::is_same_v<T, std::string>) out.push_back(text_param(x));
          else if constexpr (std::is_same_v<T, BindBytes>) {
            TdsParam p;
            p.wire_type = tds::kBigVarBinary;
            p.declaration = "varbinary(max)";
            p.data.assign(x.data.begin(), x.data.end());
            // Empty bytes leave just "0x", which T-SQL reads as an empty binary value.
            p.literal = "0x";
            for (std::uint8_t byte : x.data) p.literal += fmt::format("{:02x}", byte);
            out.push_back(std::move(p));
          } else if constexpr (std::is_same_v<T, BindDecimal>) {
            ParsedDecimal d = parse_decimal_param(x.text);
            bool neg = d.value < 0;
            // The negation cannot overflow, because parse_decimal_param limits the magnitude to
            // 2^127 - 1.
            UInt128 mag = neg ? static_cast<UInt128>(-d.value) : static_cast<UInt128>(d.value);
            TdsParam p;
            p.wire_type = tds::kDecimalN;
            // One sign byte and 16 bytes of magnitude, sent in full whatever the size of the
            // number: -12.50 goes as 00 E2 04 and fourteen zero bytes, declared decimal(38,2).
            p.width = 17;
            p.declaration = fmt::format("decimal(38,{})", d.scale);
            p.precision = 38;
            p.scale = d.scale;
            // A sign byte (1: positive) and 16 bytes of magnitude, least significant first.
            p.data.push_back(neg ? '\0' : '\1');
            for (int k = 0; k < 16; ++k) {
              p.data.push_back(static_cast<char>(static_cast<unsigned>(mag & 0xFF)));
              mag >>= 8;
            }
            // Worked out again from d.value, because the loop above has shifted `mag` down to
            // zero.
            std::string digits = u128_text(neg ? static_cast<UInt128>(-d.value) : static_cast<UInt128>(d.value));
            if (d.scale > 0) {
              // Pads with zeros until one digit stands before the dot: "5" at scale 2 becomes
              // "005", then "0.05".
              if (static_cast<int>(digits.size()) <= d.scale) digits.insert(0, static_cast<std::size_t>(d.scale) + 1 - digits.size(), '0');
              digits.insert(digits.size() - static_cast<std::size_t>(d.scale), ".");
            }
            p.literal = std::string(neg ? "-" : "") + digits;
            out.push_back(std::move(p));
          } else if constexpr (std::is_same_v<T, BindDate>) out.push_back(text_param(x.text, "date"));
          else if constexpr (std::is_same_v<T, BindTime>) out.push_back(text_param(x.text, "time(7)"));
          else if constexpr (std::is_same_v<T, BindDateTime>) out.push_back(text_param(x.text, "datetimeoffset(7)"));
          else if constexpr (std::is_same_v<T, BindUuid>) out.push_back(text_param(x.text, "uniqueidentifier"));
          else if constexpr (std::is_same_v<T, BindJson> || std::is_same_v<T, BindEjson>) out.push_back(text_param(x.json_text()));
          else throw unsupported_param_kind_error("MSSQL", param_kind_of(v));
        },
        v.value);
  }
  return out;
}

}  // namespace qv::ms
