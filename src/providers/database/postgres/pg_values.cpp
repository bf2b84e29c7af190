#include "providers/database/postgres/pg_values.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "providers/database/postgres/pg_json.hpp"
#include "support/json/json_text.hpp"
#include "support/text/base64.hpp"
#include "support/text/decimal.hpp"
#include "support/text/ascii.hpp"
#include "support/text/unicode.hpp"

namespace qv::pg {

namespace {

struct BuiltinType {
  std::uint32_t oid;
  const char* name;
};

// Reported names of the built-in types, as the result decoder knows them.
constexpr BuiltinType kBuiltinTypes[] = {
    {16, "BOOL"}, {17, "BYTEA"}, {18, "\"CHAR\""}, {19, "NAME"}, {20, "INT8"}, {21, "INT2"},
    {22, "INT2VECTOR"}, {23, "INT4"}, {24, "REGPROC"}, {25, "TEXT"}, {26, "OID"}, {27, "TID"},
    {28, "XID"}, {29, "CID"}, {30, "OIDVECTOR"}, {114, "JSON"}, {142, "XML"}, {143, "XML[]"},
    {199, "JSON[]"}, {600, "POINT"}, {601, "LSEG"}, {602, "PATH"}, {603, "BOX"},
    {604, "POLYGON"}, {628, "LINE"}, {629, "LINE[]"}, {650, "CIDR"}, {651, "CIDR[]"},
    {700, "FLOAT4"}, {701, "FLOAT8"}, {705, "UNKNOWN"}, {718, "CIRCLE"}, {719, "CIRCLE[]"},
    {774, "MACADDR8"}, {775, "MACADDR8[]"}, {790, "MONEY"}, {791, "MONEY[]"}, {829, "MACADDR"},
    {869, "INET"}, {1000, "BOOL[]"}, {1001, "BYTEA[]"}, {1002, "\"CHAR\"[]"}, {1003, "NAME[]"},
    {1005, "INT2[]"}, {1007, "INT4[]"}, {1009, "TEXT[]"}, {1014, "CHAR[]"}, {1015, "VARCHAR[]"},
    {1016, "INT8[]"}, {1017, "POINT[]"}, {1018, "LSEG[]"}, {1019, "PATH[]"}, {1020, "BOX[]"},
    {1021, "FLOAT4[]"}, {1022, "FLOAT8[]"}, {1027, "POLYGON[]"}, {1028, "OID[]"},
    {1040, "MACADDR[]"}, {1041, "INET[]"}, {1042, "CHAR"}, {1043, "VARCHAR"}, {1082, "DATE"},
    {1083, "TIME"}, {1114, "TIMESTAMP"}, {1115, "TIMESTAMP[]"}, {1182, "DATE[]"},
    {1183, "TIME[]"}, {1184, "TIMESTAMPTZ"}, {1185, "TIMESTAMPTZ[]"}, {1186, "INTERVAL"},
    {1187, "INTERVAL[]"}, {1231, "NUMERIC[]"}, {1266, "TIMETZ"}, {1270, "TIMETZ[]"},
    {1560, "BIT"}, {1561, "BIT[]"}, {1562, "VARBIT"}, {1563, "VARBIT[]"}, {1700, "NUMERIC"},
    {2249, "RECORD"}, {2278, "VOID"}, {2287, "RECORD[]"}, {2950, "UUID"}, {2951, "UUID[]"},
    {3802, "JSONB"}, {3807, "JSONB[]"}, {3904, "INT4RANGE"}, {3905, "INT4RANGE[]"},
    {3906, "NUMRANGE"}, {3907, "NUMRANGE[]"}, {3908, "TSRANGE"}, {3909, "TSRANGE[]"},
    {3910, "TSTZRANGE"}, {3911, "TSTZRANGE[]"}, {3912, "DATERANGE"}, {3913, "DATERANGE[]"},
    {3926, "INT8RANGE"}, {3927, "INT8RANGE[]"}, {4072, "JSONPATH"}, {4073, "JSONPATH[]"},
};

struct WellKnown {
  std::uint32_t oid;
  const char* name;
  PrimitiveKind kind;
};

constexpr WellKnown kWellKnown[] = {
    {16, "bool", PrimitiveKind::Bool},          {21, "int2", PrimitiveKind::Int32},
    {23, "int4", PrimitiveKind::Int32},         {20, "int8", PrimitiveKind::Int64},
    {700, "float4", PrimitiveKind::Float32},    {701, "float8", PrimitiveKind::Float64},
    {1700, "numeric", PrimitiveKind::Decimal},  {25, "text", PrimitiveKind::String},
    {1043, "varchar", PrimitiveKind::String},   {1042, "bpchar", PrimitiveKind::String},
    {19, "name", PrimitiveKind::String},        {17, "bytea", PrimitiveKind::Bytes},
    {2950, "uuid", PrimitiveKind::Uuid},        {1114, "timestamp", PrimitiveKind::Datetime},
    {1184, "timestamptz", PrimitiveKind::Datetime}, {1082, "date", PrimitiveKind::Date},
    {1083, "time", PrimitiveKind::Time},
};

constexpr std::string_view kKnownScalars[] = {
    "BOOL",    "INT2",    "INT4",     "INT8",    "REAL",     "TEXT",    "CHAR",
    "JSON",    "JSONB",   "BIGINT",   "FLOAT4",  "FLOAT8",   "BOOLEAN", "INTEGER",
    "NUMERIC", "DECIMAL", "VARCHAR",  "SMALLINT", "CHARACTER", "DOUBLE PRECISION",
};

constexpr std::int64_t kMaxSafeInteger = 9007199254740991;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

Json int8_json(std::int64_t v) {
  if (v >= -kMaxSafeInteger && v <= kMaxSafeInteger) return Json(v);
  return Json(std::to_string(v));
}

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

bool is_special_number(std::string_view text) {
  return text == "NaN" || text == "Infinity" || text == "-Infinity";
}

bool is_infinite_time(std::string_view text) { return text == "infinity" || text == "-infinity"; }

// NaN and the infinities keep the server's text: JSON has no number for them.
std::optional<Json> float_json(std::string_view text, bool single) {
  if (is_special_number(text)) return Json(std::string(text));
  if (single) {
    auto v = parse_number<float>(text);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return Json(static_cast<double>(*v));
  }
  auto v = parse_number<double>(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return Json(*v);
}

// ".123" or ".123456" from 1 to 9 fraction digits; empty when they are all zeros.
std::string fraction_part(std::string_view digits) {
  std::string d(digits);
  while (!d.empty() && d.back() == '0') d.pop_back();
  if (d.empty()) return {};
  std::size_t width = d.size() <= 3 ? 3 : (d.size() <= 6 ? 6 : 9);
  d.resize(width, '0');
  return "." + d;
}

struct Clock {
  int h = 0, m = 0, s = 0;
  std::string fraction;  // normalised
};

// "HH:MM:SS[.f]" at the start of text; answers the characters used.
std::size_t read_clock(std::string_view text, Clock& out) {
  if (text.size() < 8 || !is_digit(text[0]) || !is_digit(text[1]) || text[2] != ':' ||
      !is_digit(text[3]) || !is_digit(text[4]) || text[5] != ':' || !is_digit(text[6]) ||
      !is_digit(text[7])) {
    return 0;
  }
  out.h = (text[0] - '0') * 10 + (text[1] - '0');
  out.m = (text[3] - '0') * 10 + (text[4] - '0');
  out.s = (text[6] - '0') * 10 + (text[7] - '0');
  std::size_t i = 8;
  if (i < text.size() && text[i] == '.') {
    std::size_t start = ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == start) return 0;
    out.fraction = fraction_part(text.substr(start, i - start));
  }
  if (out.h > 24 || out.m > 59 || out.s > 60) return 0;
  return i;
}

// "+HH[:MM[:SS]]" in seconds east of UTC.
std::optional<int> read_offset(std::string_view text) {
  if (text.size() < 3 || (text[0] != '+' && text[0] != '-') || !is_digit(text[1]) ||
      !is_digit(text[2])) {
    return std::nullopt;
  }
  int sign = text[0] == '-' ? -1 : 1;
  int total = ((text[1] - '0') * 10 + (text[2] - '0')) * 3600;
  std::size_t i = 3;
  for (int unit : {60, 1}) {
    if (i == text.size()) break;
    if (text[i] != ':' || i + 3 > text.size() || !is_digit(text[i + 1]) || !is_digit(text[i + 2])) {
      return std::nullopt;
    }
    total += ((text[i + 1] - '0') * 10 + (text[i + 2] - '0')) * unit;
    i += 3;
  }
  if (i != text.size()) return std::nullopt;
  return sign * total;
}

void append_offset(std::string& out, int seconds) {
  out.push_back(seconds < 0 ? '-' : '+');
  int a = std::abs(seconds);
  append_padded(out, a / 3600, 2);
  out.push_back(':');
  append_padded(out, (a / 60) % 60, 2);
  if (a % 60 != 0) {
    out.push_back(':');
    append_padded(out, a % 60, 2);
  }
}

struct Civil {
  long long y = 0;
  int m = 0, d = 0;
};

// "YYYY-MM-DD" (four or more year digits); answers the characters used.
std::size_t read_date(std::string_view text, Civil& out) {
  std::size_t i = 0;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i < 4 || i + 6 > text.size() || text[i] != '-' || !is_digit(text[i + 1]) ||
      !is_digit(text[i + 2]) || text[i + 3] != '-' || !is_digit(text[i + 4]) ||
      !is_digit(text[i + 5])) {
    return 0;
  }
  auto y = parse_number<long long>(text.substr(0, i));
  if (!y) return 0;
  out.y = *y;
  out.m = (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
  out.d = (text[i + 4] - '0') * 10 + (text[i + 5] - '0');
  if (out.m < 1 || out.m > 12 || out.d < 1 || out.d > 31) return 0;
  return i + 6;
}

bool ends_bc(std::string_view& rest) {
  if (rest.size() >= 3 && rest.substr(rest.size() - 3) == " BC") {
    rest.remove_suffix(3);
    return true;
  }
  return false;
}

// "YYYY-MM-DD", the year of at least four digits; a year before 1 counted back from 1 BC (the
// caller writes the " BC" that ends the value, as the server writes and reads it).
void append_date(std::string& out, Civil c) {
  append_padded(out, c.y < 1 ? 1 - c.y : c.y, 4);
  out.push_back('-');
  append_padded(out, c.m, 2);
  out.push_back('-');
  append_padded(out, c.d, 2);
}

void append_clock(std::string& out, const Clock& c) {
  append_padded(out, c.h, 2);
  out.push_back(':');
  append_padded(out, c.m, 2);
  out.push_back(':');
  append_padded(out, c.s, 2);
  out += c.fraction;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
long long days_from_civil(long long y, int m, int d) {
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil civil_from_days(long long z) {
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{y + (m <= 2), m, d};
}

std::optional<Json> date_json(std::string_view text) {
  std::string_view rest = text;
  bool bc = ends_bc(rest);
  Civil c;
  if (read_date(rest, c) != rest.size()) return std::nullopt;
  if (bc) c.y = 1 - c.y;
  std::string out;
  out.reserve(16);
  append_date(out, c);
  if (c.y < 1) out += " BC";
  return out;
}

std::optional<Json> time_json(std::string_view text) {
  Clock c;
  if (read_clock(text, c) != text.size()) return std::nullopt;
  std::string out;
  out.reserve(24);
  append_clock(out, c);
  return out;
}

std::optional<Json> timetz_json(std::string_view text) {
  Clock c;
  std::size_t used = read_clock(text, c);
  if (used == 0) return std::nullopt;
  auto offset = read_offset(text.substr(used));
  if (!offset) return std::nullopt;
  std::string out;
  out.reserve(32);
  append_clock(out, c);
  append_offset(out, *offset);
  return out;
}

std::optional<Json> timestamp_json(std::string_view text, bool with_zone) {
  std::string_view rest = text;
  bool bc = ends_bc(rest);
  Civil c;
  std::size_t used = read_date(rest, c);
  if (used == 0 || used >= rest.size() || rest[used] != ' ') return std::nullopt;
  Clock t;
  std::size_t clock_used = read_clock(rest.substr(used + 1), t);
  if (clock_used == 0) return std::nullopt;
  std::string_view tail = rest.substr(used + 1 + clock_used);
  if (bc) c.y = 1 - c.y;
  std::string out;
  out.reserve(40);
  if (!with_zone) {
    if (!tail.empty()) return std::nullopt;
    append_date(out, c);
    out.push_back(' ');
    append_clock(out, t);
    if (c.y < 1) out += " BC";
    return out;
  }
  auto offset = read_offset(tail);
  if (!offset) return std::nullopt;
  long long seconds = days_from_civil(c.y, c.m, c.d) * 86400LL + t.h * 3600LL + t.m * 60LL + t.s -
                      *offset;
  long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  long long in_day = seconds - days * 86400;
  Civil utc = civil_from_days(days);
  Clock u{static_cast<int>(in_day / 3600), static_cast<int>((in_day / 60) % 60),
          static_cast<int>(in_day % 60), std::move(t.fraction)};
  append_date(out, utc);
  out.push_back(' ');
  append_clock(out, u);
  out += "+00:00";
  if (utc.y < 1) out += " BC";
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Json> bytea_json(std::string_view text) {
  std::string bytes;
  if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
    if (text.size() % 2 != 0) return std::nullopt;
    bytes.reserve((text.size() - 2) / 2);
    for (std::size_t i = 2; i < text.size(); i += 2) {
      int hi = hex_value(text[i]);
      int lo = hex_value(text[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
  } else {
    // The escape output format: \\ and \ooo.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\\') {
        bytes.push_back(text[i]);
      } else if (i + 1 < text.size() && text[i + 1] == '\\') {
        bytes.push_back('\\');
        ++i;
      } else if (i + 3 < text.size()) {
        int v = 0;
        for (int k = 1; k <= 3; ++k) {
          char c = text[i + static_cast<std::size_t>(k)];
          if (c < '0' || c > '7') return std::nullopt;
          v = v * 8 + (c - '0');
        }
        bytes.push_back(static_cast<char>(v));
        i += 3;
      } else {
        return std::nullopt;
      }
    }
  }
  return base64_encode(bytes);
}

// The last resort of every rule: the server's text; null only when it is not valid UTF-8.
Json text_json(std::string_view text) {
  if (!is_valid_utf8(text)) return nullptr;
  return std::string(text);
}

// The cell of one non-NULL value; absent when the rule cannot read the text.
std::optional<Json> scalar_json(CellRule rule, std::string_view text) {
  switch (rule) {
    case CellRule::Bool:
      if (text == "t" || text == "true") return Json(true);
      if (text == "f" || text == "false") return Json(false);
      return std::nullopt;
    case CellRule::Int: {
      auto v = parse_number<std::int64_t>(text);
      if (!v) return std::nullopt;
      return Json(*v);
    }
    case CellRule::Int8: {
      auto v = parse_number<std::int64_t>(text);
      if (!v) return std::nullopt;
      return int8_json(*v);
    }
    case CellRule::Float4: return float_json(text, true);
    case CellRule::Float8: return float_json(text, false);
    case CellRule::Numeric:
      // The server's text keeps the value's scale (-0.001 is not -0.0010), which a write back
      // stores again.
      return Json(std::string(text));
    case CellRule::Json: return parse_json_exact(text);
    case CellRule::Date:
      if (is_infinite_time(text)) return Json(std::string(text));
      return date_json(text);
    case CellRule::Time: return time_json(text);
    case CellRule::TimeTz: return timetz_json(text);
    case CellRule::Timestamp:
    case CellRule::TimestampTz:
      if (is_infinite_time(text)) return Json(std::string(text));
      return timestamp_json(text, rule == CellRule::TimestampTz);
    case CellRule::Bytea: return bytea_json(text);
    case CellRule::Uuid:
    case CellRule::Text:
    case CellRule::Array: return text_json(text);
  }
  return std::nullopt;
}

Json element_json(CellRule rule, std::string_view text) {
  std::optional<Json> value = scalar_json(rule, text);
  return value ? std::move(*value) : text_json(text);
}

// Strips leading zeros of a digit string ("" stays "").
std::string_view strip_leading_zeros(std::string_view digits) {
  std::size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return digits.substr(i);
}

}  // namespace

std::optional<std::string> builtin_type_name(std::uint32_t oid) {
  for (const BuiltinType& t : kBuiltinTypes) {
    if (t.oid == oid) return std::string(t.name);
  }
  return std::nullopt;
}

CellRule cell_rule_for(std::string_view n) {
  if (n == "BOOL") return CellRule::Bool;
  if (n == "INT2" || n == "INT4") return CellRule::Int;
  if (n == "INT8") return CellRule::Int8;
  if (n == "FLOAT4") return CellRule::Float4;
  if (n == "FLOAT8") return CellRule::Float8;
  if (n == "NUMERIC" || n == "DECIMAL") return CellRule::Numeric;
  if (n == "JSON" || n == "JSONB") return CellRule::Json;
  if (n == "DATE") return CellRule::Date;
  if (n == "TIME") return CellRule::Time;
  if (n == "TIMETZ") return CellRule::TimeTz;
  if (n == "TIMESTAMPTZ") return CellRule::TimestampTz;
  if (n == "TIMESTAMP") return CellRule::Timestamp;
  if (n == "BYTEA") return CellRule::Bytea;
  if (n == "UUID") return CellRule::Uuid;
  if (n.size() > 2 && n.substr(n.size() - 2) == "[]") return CellRule::Array;
  return CellRule::Text;
}

ColumnMeta make_column_meta(std::string name, std::uint32_t oid, std::string type_name,
                            std::optional<std::string> element_type) {
  ColumnMeta meta;
  meta.name = std::move(name);
  meta.oid = oid;
  meta.type_name = std::move(type_name);
  meta.rule = element_type ? CellRule::Array : cell_rule_for(meta.type_name);
  if (meta.rule == CellRule::Array) {
    std::string_view element = meta.type_name;
    if (element_type) {
      element = *element_type;
    } else {
      while (element.size() > 2 && element.substr(element.size() - 2) == "[]") element.remove_suffix(2);
    }
    // Array elements follow the rules of their own type; an array of arrays does not exist.
    meta.element_rule = cell_rule_for(element);
    if (meta.element_rule == CellRule::Array) meta.element_rule = CellRule::Text;
    // The one built-in type whose arrays separate their elements with a semicolon.
    meta.element_delimiter = element == "BOX" ? ';' : ',';
    meta.jsonb_elements = element == "JSONB";
  }
  return meta;
}

std::optional<PrimitiveKind> well_known_kind(std::uint32_t oid) {
  for (const WellKnown& w : kWellKnown) {
    if (w.oid == oid) return w.kind;
  }
  return std::nullopt;
}

std::optional<std::string_view> well_known_name(std::uint32_t oid) {
  for (const WellKnown& w : kWellKnown) {
    if (w.oid == oid) return std::string_view(w.name);
  }
  return std::nullopt;
}

bool is_known_scalar_name(std::string_view upper_name) {
  return std::find(std::begin(kKnownScalars), std::end(kKnownScalars), upper_name) !=
         std::end(kKnownScalars);
}

ColumnDescriptor describe_column(const ColumnMeta& column) {
  ColumnDescriptor d;
  d.name = column.name;
  d.type = ascii_upper(column.type_name);
  if (auto kind = well_known_kind(column.oid)) {
    d.kind = ColumnType{false, *kind};
    d.editability = Editability::Native;
  } else {
    d.kind = ColumnType{false, PrimitiveKind::String};
    d.editability = is_known_scalar_name(d.type) ? Editability::Native : Editability::Readonly;
  }
  d.nullable = true;
  // Key flags come only from the catalogue (the column registry), never from column names.
  d.primary_key = false;
  d.unique = false;
  d.auto_increment = false;
  return d;
}

namespace {

// A document value in the text the server keeps for it: jsonb with ", " and ": ", json as the
// compact text an edit sends.
void append_document(std::string& out, const Json& v, bool spaced) {
  if (v.is_object() || v.is_array()) {
    const bool object = v.is_object();
    out.push_back(object ? '{' : '[');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += spaced ? ", " : ",";
      first = false;
      if (object) {
        out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += spaced ? ": " : ":";
      }
      append_document(out, *it, spaced);
    }
    out.push_back(object ? '}' : ']');
    return;
  }
  out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A json or jsonb cell: its value where that value, written back, is the very text the server
// holds; else the server's text, which edits take as the document. So a string or null document
// is never taken for a text or SQL NULL, and digits beyond a double, a number's scale and a json
// document's spacing, key order and repeated keys are kept.
Json document_cell(const ColumnMeta& column, std::string_view text) {
  std::optional<Json> value = parse_json_exact(text);
  if (!value) return text_json(text);
  if (value->is_string() || value->is_null()) return std::string(text);
  std::string written;
  append_document(written, *value, column.type_name == "JSONB");
  if (written != text) return text_json(text);
  return std::move(*value);
}

}  // namespace

Json decode_cell(const ColumnMeta& column, std::string_view text) {
  if (column.rule == CellRule::Json) return document_cell(column, text);
  std::optional<Json> value = column.rule == CellRule::Array ? array_value_to_json(column, text)
                                                             : scalar_json(column.rule, text);
  return value ? std::move(*value) : text_json(text);
}

namespace {

// Digits as a number prints them ("0", "-12", no sign or zero in front), short enough to be a
// safe integer of any width.
bool canonical_small_integer(std::string_view text) {
  std::size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
  const std::size_t digits = text.size() - i;
  if (digits == 0 || digits > 15 || (text[i] == '0' && (digits > 1 || i == 1))) return false;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return false;
  }
  return true;
}

}  // namespace

// A NUMERIC text of the plain form "-?I[.F]" whose integer part I has no leading zero and is not
// 0, written as numeric_text writes it: the fraction without its trailing zeros, padded with
// zeros to whole groups of four digits. False (nothing written) for every other form.
bool append_plain_numeric(std::string& out, std::string_view text) {
  std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  const std::size_t int_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  const std::string_view int_digits = text.substr(int_start, i - int_start);
  if (int_digits.empty() || int_digits[0] == '0') return false;
  std::string_view frac;
  if (i < text.size()) {
    if (text[i] != '.') return false;
    frac = text.substr(i + 1);
    for (char c : frac) {
      if (!is_digit(c)) return false;
    }
  }
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  if (frac.empty()) {
    // Four trailing zeros or more move the digit groups: the general form handles them.
    if (int_digits.size() >= 4 && int_digits.substr(int_digits.size() - 4) == "0000") return false;
    out.push_back('"');
    out.append(text.substr(0, i));
    out.push_back('"');
    return true;
  }
  out.push_back('"');
  out.append(text.substr(0, i));
  out.push_back('.');
  out.append(frac);
  out.append((4 - frac.size() % 4) % 4, '0');
  out.push_back('"');
  return true;
}

void append_cell_json(std::string& out, const ColumnMeta& column, std::string_view text) {
  // The common scalars go straight to text; the rest, and any text a rule cannot read, through
  // their JSON value.
  switch (column.rule) {
    case CellRule::Bool:
      if (text == "t" || text == "true") {
        json::append_bool(out, true);
        return;
      }
      if (text == "f" || text == "false") {
        json::append_bool(out, false);
        return;
      }
      break;
    case CellRule::Int:
    case CellRule::Int8: {
      if (canonical_small_integer(text)) {
        // The server's digits are the number's JSON text.
        out += text;
        return;
      }
      break;
    }
    case CellRule::Float4:
    case CellRule::Float8: {
      if (is_special_number(text)) break;
      std::optional<Json> v = float_json(text, column.rule == CellRule::Float4);
      if (v && v->is_number()) {
        json::append_double(out, v->get<double>());
        return;
      }
      break;
    }
    case CellRule::Uuid:
    case CellRule::Text:
      if (json::append_utf8_string(out, text)) return;
      break;
    case CellRule::Numeric:
      json::append_string(out, text);
      return;
    case CellRule::Date:
    case CellRule::Time:
    case CellRule::TimeTz:
    case CellRule::Timestamp:
    case CellRule::TimestampTz: {
      // Their values are texts: written without going through a JSON value.
      std::optional<Json> v = scalar_json(column.rule, text);
      if (v && v->is_string()) {
        json::append_string(out, v->get_ref<const std::string&>());
        return;
      }
      break;
    }
    default: break;
  }
  json::append_value(out, decode_cell(column, text));
}

std::optional<std::string> numeric_text(std::string_view text) {
  if (text == "NaN" || text == "Infinity" || text == "-Infinity") return std::nullopt;
  bool negative = false;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::size_t int_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  std::string_view int_digits = text.substr(int_start, i - int_start);
  std::string_view frac_digits;
  if (i < text.size() && text[i] == '.') {
    std::size_t f = ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    frac_digits = text.substr(f, i - f);
  }
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    auto e = parse_number<long long>(text.substr(i + 1));
    if (!e) return std::nullopt;
    exponent = *e;
    i = text.size();
  }
  if (i != text.size() || (int_digits.empty() && frac_digits.empty())) return std::nullopt;
  // All digits with the decimal point at `point` (digits before it).
  std::string digits = std::string(int_digits) + std::string(frac_digits);
  long long point = static_cast<long long>(int_digits.size()) + exponent;
  // Trim leading and trailing zeros (they do not change the stored groups).
  std::size_t lead = 0;
  while (lead < digits.size() && digits[lead] == '0') ++lead;
  if (lead == digits.size()) return std::string("0");
  digits.erase(0, lead);
  point -= static_cast<long long>(lead);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  // Base-10000 groups aligned on the point: the first group holds digit positions
  // [4*weight, 4*weight+4) counted from the point leftwards.
  long long first_pos = point;  // positions left of the point of the first digit
  auto floor_div = [](long long a, long long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
  long long weight = floor_div(first_pos - 1, 4);  // group index of the first digit
  long long last_pos = point - static_cast<long long>(digits.size()) + 1;  // position of last digit
  long long last_group = floor_div(last_pos - 1, 4);
  long long ngroups = weight - last_group + 1;
  long long scale = 4 * (ngroups - weight - 1);
  // Unscaled integer = value * 10^scale; its digits are `digits` followed by zeros so that the
  // last digit sits at position -scale+1 ... i.e. pad to the group boundary.
  long long pad = last_pos - (-scale + 1);
  std::string unscaled = digits + std::string(static_cast<std::size_t>(std::max(0LL, pad)), '0');
  unscaled = std::string(strip_leading_zeros(unscaled));
  std::string sign = negative ? "-" : "";
  long long len = static_cast<long long>(unscaled.size());
  if (scale > 0 && scale - len >= 6) {
    std::string mantissa = unscaled.substr(0, 1);
    if (unscaled.size() > 1) mantissa += "." + unscaled.substr(1);
    return sign + mantissa + "E" + std::to_string(len - 1 - scale);
  }
  if (scale <= -16) return sign + unscaled + "e" + std::to_string(-scale);
  if (scale <= 0) return sign + unscaled + std::string(static_cast<std::size_t>(-scale), '0');
  if (len > scale) {
    return sign + unscaled.substr(0, static_cast<std::size_t>(len - scale)) + "." +
           unscaled.substr(static_cast<std::size_t>(len - scale));
  }
  return sign + "0." + std::string(static_cast<std::size_t>(scale - len), '0') + unscaled;
}

namespace {

// Reads the array output form without dimension bounds: nested braces whose
// elements are separated by the element type's delimiter, each element either in double quotes
// (with backslash escapes) or bare; a bare NULL is a NULL element.
class ArrayReader {
 public:
  ArrayReader(std::string_view text, CellRule rule, char delimiter, bool spaced_documents)
      : s_(text), rule_(rule), delimiter_(delimiter), spaced_(spaced_documents) {}

  // The server writes bounds only when a lower bound is not 1: a list would lose them (and
  // the meaning of every subscript), so such an array has no list form.
  std::optional<Json> read() {
    if (!s_.empty() && s_.front() == '[') return std::nullopt;
    Json out;
    if (!level(out, 0) || i_ != s_.size() || !exact_) return std::nullopt;
    return out;
  }

 private:
  // PostgreSQL arrays have at most six dimensions.
  static constexpr int kMaxDepth = 6;

  bool level(Json& out, int depth) {
    if (depth >= kMaxDepth || i_ >= s_.size() || s_[i_] != '{') return false;
    ++i_;
    out = Json::array();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    while (true) {
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '{') {
        Json inner;
        if (!level(inner, depth + 1)) return false;
        out.push_back(std::move(inner));
      } else if (s_[i_] == '"') {
        if (!quoted(out)) return false;
      } else {
        std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] != delimiter_ && s_[i_] != '}') ++i_;
        std::string_view bare = s_.substr(start, i_ - start);
        if (bare.empty()) return false;
        if (is_null_word(bare)) {
          out.push_back(nullptr);
        } else {
          push(out, bare);
        }
      }
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_] != delimiter_) return false;
      ++i_;
    }
  }

  bool quoted(Json& out) {
    std::size_t start = ++i_;
    while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\') ++i_;
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '"') {
      push(out, s_.substr(start, i_ - start));
      ++i_;
      return true;
    }
    std::string text(s_.substr(start, i_ - start));
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') {
        push(out, text);
        return true;
      }
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        c = s_[i_++];
      }
      text.push_back(c);
    }
    return false;
  }

  // A document element stands in the list only where writing it back gives the server's text
  // again: the document null would be a NULL element, an array document a dimension, and
  // a json document's spacing, key order and digits would change.
  void push(Json& out, std::string_view text) {
    Json value = element_json(rule_, text);
    if (rule_ == CellRule::Json && exact_) {
      std::string written;
      if (!value.is_null() && !value.is_array()) append_document(written, value, spaced_);
      exact_ = !written.empty() && written == text;
    }
    out.push_back(std::move(value));
  }

  static bool is_null_word(std::string_view word) {
    return ascii_iequals(word, "NULL");
  }

  std::string_view s_;
  std::size_t i_ = 0;
  CellRule rule_;
  char delimiter_;
  bool spaced_;
  bool exact_ = true;
};

}  // namespace

std::optional<Json> array_value_to_json(const ColumnMeta& column, std::string_view text) {
  // The array literals that edits, exports and imports write separate elements with commas: an
  // array whose type separates them otherwise (box[]) is shown as the server's text.
  if (column.element_delimiter != ',') return std::nullopt;
  return ArrayReader(text, column.element_rule, column.element_delimiter, column.jsonb_elements).read();
}

}  // namespace qv::pg
