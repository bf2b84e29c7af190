/*
 * Turns cell and parameter values into the MyParam records that the client later binds to a
 * prepared statement. Values without MySQL type details go through bind_cell_value, which picks
 * the parameter kind from the C++ alternative the value holds. bind_all first looks at the
 * column's type and tries the text parsers of the anonymous namespace, falling back to
 * bind_cell_value when no typed rule applies. The parsers report failure through their return
 * value; the binding functions turn that into an exception or into the fallback. No state is
 * shared between calls, and one throw discards the whole batch.
 */
#include "providers/database/mysql/my_bind.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "support/text/ascii.hpp"
#include "support/text/base64.hpp"

namespace qv::my {

namespace {

// Checks syntax only and never converts, so a long decimal loses no digits: the caller passes the
// text on as it stands. One digit on either side of the point is enough, so "5.", ".5" and
// "+1.5e-3" pass, while "", "." and "1e" fail. Spaces, "inf" and "nan" fail as well.
bool valid_decimal(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  // Anything left over, such as the second point in "1.2.3", makes the text invalid.
  return i == t.size();
}

// The number a text of decimal digits writes, when it fits 64 bits.
std::optional<std::uint64_t> bit_number(std::string_view t) {
  std::uint64_t v = 0;
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer texts are refused
  // even when they only carry leading zeros.
  if (t.empty() || t.size() > 20) return std::nullopt;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Twenty digits can still overflow, which from_chars reports in ec; a stop before the end means
  // a character that is no digit. A sign is refused too, as the target is unsigned.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// A fixed-width run of digits at pos.
bool digits(std::string_view t, std::size_t pos, std::size_t len, int& out) {
  if (pos + len > t.size()) return false;
  for (std::size_t i = pos; i < pos + len; ++i) {
    // Each character is checked because from_chars would take a minus sign for an int: the month
    // of "2024--1-05" would otherwise read as -1.
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  std::from_chars(t.data() + pos, t.data() + pos + len, out);
  return true;
}

// 2024 and 2000 are leap years, 1900 is not; year 0 counts as one.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month is checked before it indexes kDays. The year is not limited here; its range comes from
// the four digits the caller reads.
bool valid_date(int y, int m, int d) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  int max = kDays[static_cast<std::size_t>(m - 1)] + (m == 2 && leap(y) ? 1 : 0);
  return d <= max;
}

// "%Y-%m-%d" at the start; answers the position after it, or an error text.
std::optional<std::string> parse_date_part(std::string_view t, MyParam& p) {
  // No value means success, so a caller tests for an error, not for a result. The length test
  // comes first because t[4] and t[7] are read directly. Only the first ten characters are looked
  // at, which leaves any rest to the caller, and p may be partly filled after a failure.
  if (t.size() < 10 || t[4] != '-' || t[7] != '-' || !digits(t, 0, 4, p.year) || !digits(t, 5, 2, p.month) ||
      !digits(t, 8, 2, p.day)) {
    return std::string("input does not match the format %Y-%m-%d");
  }
  if (!valid_date(p.year, p.month, p.day)) return std::string("input is out of range");
  return std::nullopt;
}

// "HH:MM", then ":SS" when `seconds`, then ".f" when `fraction`; the whole text.
bool parse_clock(std::string_view t, bool seconds, bool fraction, MyParam& p) {
  if (t.size() < 5 || t[2] != ':' || !digits(t, 0, 2, p.hour) || !digits(t, 3, 2, p.minute)) return false;
  std::size_t i = 5;
  // Both are cleared first, so a form without seconds or fraction yields zeros even when an
  // earlier attempt on the same p had filled them.
  p.second = 0;
  p.microsecond = 0;
  if (seconds) {
    if (t.size() < 8 || t[5] != ':' || !digits(t, 6, 2, p.second)) return false;
    i = 8;
  }
  // The fraction is optional even when allowed: "12:34:56" passes with fraction set. A point
  // without a digit after it fails.
  if (fraction && i < t.size()) {
    if (t[i] != '.') return false;
    ++i;
    std::size_t start = i;
    unsigned long micros = 0;
    std::size_t n = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
      // Digits after the sixth are read but dropped, not rounded: ".1234567" gives 123456.
      if (n < 6) micros = micros * 10 + static_cast<unsigned long>(t[i] - '0');
      ++n;
      ++i;
    }
    if (i == start) return false;
    // Short fractions are scaled up to microseconds: ".5" starts as 5 with n at 1, and five
    // multiplications make it 500000.
    for (; n < 6; ++n) micros *= 10;
    p.microsecond = micros;
  }
  if (i != t.size()) return false;
  // The digit reader admits 00 to 99, so the ranges are checked last. A leap second of 60 is
  // refused.
  return p.hour <= 23 && p.minute <= 59 && p.second <= 59;
}

bool parse_datetime(std::string_view t, MyParam& p) {
  struct Form {
    char separator;
    bool seconds;
    bool fraction;
  };
  // A fraction is taken only after the space separator, and seconds may be left out only after
  // "T": "2024-01-05T10:30" passes, "2024-01-05 10:30" does not.
  static constexpr std::array<Form, 4> kForms{{{' ', true, true}, {' ', true, false}, {'T', true, false}, {'T', false, false}}};
  for (const Form& f : kForms) {
    // Each form fills a fresh q and p is written only on a full match, so a failed attempt leaves
    // nothing behind in p.
    MyParam q;
    // parse_date_part answers an error text, so a value here means the date is bad and the form is
    // skipped.
    if (t.size() < 11 || t[10] != f.separator || parse_date_part(t, q)) continue;
    if (!parse_clock(t.substr(11), f.seconds, f.fraction, q)) continue;
    p.year = q.year;
    p.month = q.month;
    p.day = q.day;
    p.hour = q.hour;
    p.minute = q.minute;
    p.second = q.second;
    p.microsecond = q.microsecond;
    return true;
  }
  return false;
}

// A duration as the server holds one: "[-]H:MM[:SS[.f]]" with up to 838 hours (every value the
// server shows, -838:59:59.999999 to 838:59:59.999999).
bool parse_time(std::string_view t, MyParam& p) {
  MyParam q;
  if (!t.empty() && t[0] == '-') {
    q.negative = true;
    t.remove_prefix(1);
  }
  const std::size_t colon = t.find(':');
  // One to three hour digits are required, which refuses ":30" and "1000:00" before the clock is
  // built.
  if (colon == 0 || colon == std::string_view::npos || colon > 3 || !digits(t, 0, colon, q.hour)) return false;
  // The clock reader takes two hour digits; the hours are checked here.
  std::string clock = "00" + std::string(t.substr(colon));
  // The last attempt admits a text without seconds, such as "8:30". For "-838:59:59" the sign is
  // already off and the clock tried is "00:59:59".
  if (!parse_clock(clock, true, true, q) && !parse_clock(clock, true, false, q) && !parse_clock(clock, false, false, q)) {
    return false;
  }
  int hours = 0;
  // The hours are read again because parse_clock has overwritten q.hour with the "00" put in
  // front.
  digits(t, 0, colon, hours);
  if (hours > 838) return false;
  p.negative = q.negative;
  p.hour = hours;
  p.minute = q.minute;
  p.second = q.second;
  p.microsecond = q.microsecond;
  return true;
}

// The server's zero date ("0000-00-00", with "00:00:00" and any zero fraction for a date-time),
// bound as the all-zero value.
bool zero_date(std::string_view t, bool with_time) {
  if (!with_time) return t == "0000-00-00";
  // Past this test the text has at least 19 characters, which the next substr needs: a start
  // beyond the end would throw.
  if (t.substr(0, 19) != "0000-00-00 00:00:00") return false;
  std::string_view rest = t.substr(19);
  if (rest.empty()) return true;
  // A bare point is no fraction; ".000" passes and ".001" does not.
  if (rest[0] != '.' || rest.size() == 1) return false;
  return rest.find_first_not_of('0', 1) == std::string_view::npos;
}

// Hyphens are skipped wherever they stand, so the grouped and the plain form give the same bytes.
// hi holds the first digit of a pair and is -1 between pairs: "af" gives 10 * 16 + 15 = 175.
std::optional<std::string> uuid_bytes(std::string_view text) {
  std::string out;
  int hi = -1;
  for (char ch : text) {
    if (ch == '-') continue;
    int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
            : (ch >= 'a' && ch <= 'f')                  ? ch - 'a' + 10
            : (ch >= 'A' && ch <= 'F')                  ? ch - 'A' + 10
                                                        : -1;
    if (v < 0) return std::nullopt;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  // Exactly 32 hex digits pass; a pending hi means an odd digit was left over.
  if (out.size() != 16 || hi >= 0) return std::nullopt;
  return out;
}

bool bytes_type(MysqlDataType t) {
  return t == MysqlDataType::Binary || t == MysqlDataType::VarBinary || t == MysqlDataType::Blob ||
         t == MysqlDataType::TinyBlob || t == MysqlDataType::MediumBlob || t == MysqlDataType::LongBlob;
}

}  // namespace

MysqlDataType classify_data_type(std::string_view data_type) {
  // The array size must follow the list: too many entries do not compile, and too few leave empty
  // names that would match an empty data_type. POLYGON is compared separately below.
  static constexpr std::array<std::pair<std::string_view, MysqlDataType>, 34> kNames{{
      {"TINYINT", MysqlDataType::TinyInt},       {"SMALLINT", MysqlDataType::SmallInt},
      {"MEDIUMINT", MysqlDataType::MediumInt},   {"INT", MysqlDataType::Int},
      {"INTEGER", MysqlDataType::Int},           {"BIGINT", MysqlDataType::BigInt},
      {"FLOAT", MysqlDataType::Float},           {"DOUBLE", MysqlDataType::Double},
      {"DECIMAL", MysqlDataType::Decimal},       {"NUMERIC", MysqlDataType::Decimal},
      {"CHAR", MysqlDataType::Char},             {"VARCHAR", MysqlDataType::VarChar},
      {"TEXT", MysqlDataType::Text},             {"TINYTEXT", MysqlDataType::TinyText},
      {"MEDIUMTEXT", MysqlDataType::MediumText}, {"LONGTEXT", MysqlDataType::LongText},
      {"BINARY", MysqlDataType::Binary},         {"VARBINARY", MysqlDataType::VarBinary},
      {"BLOB", MysqlDataType::Blob},             {"TINYBLOB", MysqlDataType::TinyBlob},
      {"MEDIUMBLOB", MysqlDataType::MediumBlob}, {"LONGBLOB", MysqlDataType::LongBlob},
      {"DATE", MysqlDataType::Date},             {"DATETIME", MysqlDataType::DateTime},
      {"TIMESTAMP", MysqlDataType::Timestamp},   {"TIME", MysqlDataType::Time},
      {"YEAR", MysqlDataType::Year},             {"ENUM", MysqlDataType::Enum},
      {"SET", MysqlDataType::Set},               {"JSON", MysqlDataType::Json},
      {"BIT", MysqlDataType::Bit},               {"GEOMETRY", MysqlDataType::Geometry},
      {"POINT", MysqlDataType::Point},           {"LINESTRING", MysqlDataType::LineString},
  }};
  std::string u = ascii_upper(data_type);
  if (u == "POLYGON") return MysqlDataType::Polygon;
  for (const auto& [name, type] : kNames) {
    if (name == u) return type;
  }
  // Names are matched whole, so an unknown type, or one with a suffix such as "INT UNSIGNED", is
  // treated as VARCHAR and its text is bound unparsed.
  return MysqlDataType::VarChar;
}

// Only the length of the rejected input goes into the message; the details passed in this code are
// fixed texts, so cell contents do not appear in it.
AppError invalid_value_error(std::string_view type, std::size_t byte_length, std::string_view detail) {
  return make_app_error(ErrorCode::VALID_001,
                        fmt::format("Invalid {} value (byte length: {}): {}", type, byte_length, detail));
}

AppError invalid_date_error(std::size_t byte_length, std::string_view detail) {
  return invalid_value_error("date", byte_length, detail);
}

AppError invalid_decimal_error(std::size_t byte_length, std::string_view detail) {
  return invalid_value_error("decimal", byte_length, detail);
}

MyParam bind_cell_value(const BindValue& value) {
  MyParam p;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          p.kind = MyParam::Kind::Null;
        } else if constexpr (std::is_same_v<T, bool>) {
          p.kind = MyParam::Kind::Int;
          // param_binds sends a tiny value as a one-byte TINYINT and other integers as 64-bit
          // ones.
          p.tiny = true;
          p.i = v ? 1 : 0;
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          p.kind = MyParam::Kind::Int;
          p.i = v;
        } else if constexpr (std::is_same_v<T, float>) {
          p.kind = MyParam::Kind::Float;
          p.d = static_cast<double>(v);
        } else if constexpr (std::is_same_v<T, double>) {
          p.kind = MyParam::Kind::Double;
          p.d = v;
        } else if constexpr (std::is_same_v<T, std::string>) {
          p.kind = MyParam::Kind::Text;
          p.text = v;
        } else if constexpr (std::is_same_v<T, BindBytes>) {
          p.kind = MyParam::Kind::Bytes;
          p.text.assign(v.data.begin(), v.data.end());
        } else if constexpr (std::is_same_v<T, BindDecimal>) {
          // The decimal travels as text, so it is checked here, before the statement runs.
          if (!valid_decimal(v.text)) throw invalid_decimal_error(v.text.size(), "invalid decimal number");
          p.kind = MyParam::Kind::Decimal;
          p.text = v.text;
        } else if constexpr (std::is_same_v<T, BindUuid>) {
          p.kind = MyParam::Kind::Text;
          p.text = ascii_lower(v.text);
        } else if constexpr (std::is_same_v<T, BindJson>) {
          p.kind = MyParam::Kind::Text;
          p.text = v.json_text();
        } else {
          // Reached for alternatives without a branch above, so a new BindValue kind compiles but
          // throws when bound.
          throw unsupported_param_kind_error("MySQL", param_kind_of(value));
        }
      },
      value.value);
  return p;
}

MyParams bind_values(const std::vector<BindValue>& values) {
  MyParams out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(bind_cell_value(v));
  return out;
}

namespace {

// A number, or a text of one, rounded to the nearest single-precision value; none for other
// values and for numbers beyond its range.
std::optional<double> single_precision(const BindValue& value) {
  // A variant holds one alternative, so at most one of these tests sets d. Other kinds, such as
  // bool, leave it empty.
  std::optional<double> d;
  if (const auto* f = std::get_if<float>(&value.value)) d = static_cast<double>(*f);
  if (const auto* x = std::get_if<double>(&value.value)) d = *x;
  if (const auto* i = std::get_if<std::int32_t>(&value.value)) d = static_cast<double>(*i);
  if (const auto* i = std::get_if<std::int64_t>(&value.value)) d = static_cast<double>(*i);
  if (const auto* text = std::get_if<std::string>(&value.value)) {
    double parsed = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), parsed);
    // The whole text must be a number: "1.5 " or "1.5x" gives none, and the caller then binds it
    // as plain text.
    if (ec == std::errc() && end == text->data() + text->size() && !text->empty()) d = parsed;
  }
  // The range is checked before the cast, since converting a double beyond float's range is
  // undefined. This also stops the "inf" and "nan" that from_chars accepts.
  if (!d || !std::isfinite(*d) || std::fabs(*d) > static_cast<double>(std::numeric_limits<float>::max())) {
    return std::nullopt;
  }
  return static_cast<double>(static_cast<float>(*d));
}

}  // namespace

MyParams bind_all(const std::vector<BindValue>& values, const ParamTypeHints& hints) {
  // hints is indexed alongside values below, so unequal counts would read out of bounds or pair a
  // value with the wrong column.
  if (hints.size() != values.size()) {
    throw make_app_error(ErrorCode::SYS_009,
                         fmt::format("mysql bind_all: {} params vs {} descriptors", values.size(), hints.size()));
  }
  MyParams out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const BindValue& v = values[i];
    const MysqlTypeDetails* details = hints[i] ? hints[i]->details_as<MysqlTypeDetails>() : nullptr;
    if (details == nullptr) {
      out.push_back(bind_cell_value(v));
      continue;
    }
    const auto* text = std::get_if<std::string>(&v.value);
    const MysqlDataType t = details->data_type;
    MyParam p;
    // Zero dates are tested before the parsers, which would refuse month 0 as out of range.
    if (text && (t == MysqlDataType::Date || t == MysqlDataType::DateTime || t == MysqlDataType::Timestamp) &&
        zero_date(*text, t != MysqlDataType::Date)) {
      p.kind = t == MysqlDataType::Date ? MyParam::Kind::Date : MyParam::Kind::DateTime;
    } else if (text && t == MysqlDataType::Date) {
      // parse_date_part ignores what follows the tenth character, so the length is settled here:
      // "2024-01-05x" fails as trailing input.
      if (text->size() != 10) {
        throw invalid_date_error(text->size(), text->size() < 10 ? "premature end of input" : "trailing input");
      }
      if (auto error = parse_date_part(*text, p)) throw invalid_date_error(text->size(), *error);
      p.kind = MyParam::Kind::Date;
    } else if (text && (t == MysqlDataType::DateTime || t == MysqlDataType::Timestamp)) {
      if (!parse_datetime(*text, p)) {
        throw invalid_value_error("datetime", text->size(), "expected `YYYY-MM-DD HH:MM:SS` or `YYYY-MM-DDTHH:MM[:SS]`");
      }
      p.kind = MyParam::Kind::DateTime;
    } else if (text && t == MysqlDataType::Time) {
      if (!parse_time(*text, p)) throw invalid_value_error("time", text->size(), "expected `HH:MM[:SS]`");
      p.kind = MyParam::Kind::Time;
    } else if (text && t == MysqlDataType::Bit && bit_number(*text)) {
      // BIT cells are shown as their number (digits beyond 2^53): the number is the bits stored.
      p.kind = MyParam::Kind::UInt;
      // The condition has already shown that the number exists. Text that is no 64-bit number
      // misses this branch and is bound as text by the last one.
      p.u = *bit_number(*text);
    } else if (text && bytes_type(t)) {
      // Bytes cells are read as Base64: the text read is the bytes stored.
      auto bytes = base64_decode_canonical(*text);
      if (!bytes) throw invalid_value_error("bytes", text->size(), "expected Base64 text");
      p.kind = MyParam::Kind::Bytes;
      p.text = std::move(*bytes);
    } else if (auto single = t == MysqlDataType::Float ? single_precision(v) : std::nullopt) {
      // A FLOAT holds a single-precision value, compared as a double: the number given (as shown,
      // 0.1 or 3.40282e38) is the stored one once rounded to single precision.
      p.kind = MyParam::Kind::Double;
      p.d = *single;
    } else if (const auto* uuid = std::get_if<BindUuid>(&v.value);
               uuid && t == MysqlDataType::Binary && details->length == 16u) {
      // Only a BINARY(16) column gets the raw bytes; for other columns the UUID goes out as
      // lower-case text.
      auto bytes = uuid_bytes(uuid->text);
      if (!bytes) throw invalid_value_error("uuid", uuid->text.size(), "expected a UUID");
      p.kind = MyParam::Kind::Bytes;
      p.text = std::move(*bytes);
    } else {
      // Also takes text for columns without a rule above, and text for a FLOAT column that is no
      // number in range.
      p = bind_cell_value(v);
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace qv::my
