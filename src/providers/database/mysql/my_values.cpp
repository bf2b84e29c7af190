/*
 * Decodes the cells of a result set into JSON values and names the columns they belong to. A
 * column's type name is turned once into a rule, and decode_cell then applies that rule to the
 * form the cell arrived in, which depends on the protocol. ResultCollector gathers the decoded
 * rows and hands them over as one result, sharing its column state with CollectedColumns. A cell
 * whose form does not suit its rule becomes null instead of failing the read. Spatial values go
 * through a bounds-checked binary reader, and text that is not valid UTF-8 is repaired before it
 * enters a JSON string.
 */
#include "providers/database/mysql/my_values.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "domain/database/result_ceiling.hpp"

#include "providers/database/common/row_keys.hpp"
#include "support/json/json_text.hpp"
#include "support/text/ascii.hpp"
#include "support/text/base64.hpp"
#include "support/text/decimal.hpp"
#include "support/json/json_input.hpp"
#include "support/text/unicode.hpp"

namespace qv::my {

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The largest integer up to which a double holds every whole number exactly, 9007199254740991.
// Readers that keep JSON numbers as doubles would round larger ones.
constexpr std::int64_t kMaxSafe = (std::int64_t{1} << 53) - 1;

// Inside the bound the value is a JSON number, outside it a string of its digits: 9007199254740991
// stays a number, 9007199254740992 becomes "9007199254740992". One column can therefore hold both
// forms.
Json signed_json(std::int64_t v) {
  if (v >= -kMaxSafe && v <= kMaxSafe) return v;
  return std::to_string(v);
}

Json unsigned_json(std::uint64_t v) {
  // The same upper bound as kMaxSafe, written as an exclusive limit.
  if (v < (std::uint64_t{1} << 53)) return v;
  return std::to_string(v);
}

Json text_json(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return lossy_utf8(bytes);
}

// The digits of a second a column shows: its own count (a computed value of unknown precision
// shows six when it has a fraction).
unsigned shown_fraction_digits(const Cell& c) {
  if (c.fraction_digits <= 6) return c.fraction_digits;
  return c.microsecond != 0 ? 6 : 0;
}

// Cuts the microseconds down to the digits shown, without rounding. With 3 digits, 123456 is
// divided by ten three times and gives ".123"; 5000 gives 5, and the width of 3 is what makes it
// ".005".
void append_fraction(std::string& out, const Cell& c) {
  const unsigned digits = shown_fraction_digits(c);
  if (digits == 0) return;
  unsigned long value = c.microsecond % 1000000;
  for (unsigned i = digits; i < 6; ++i) value /= 10;
  out.push_back('.');
  append_padded(out, static_cast<long long>(value), static_cast<int>(digits));
}

// Temporal cells as the server writes them: a duration of any sign and length ("-838:59:59"),
// the zero date, and the column's digits of a second. The text protocol already carries that text.
Json temporal_json(CellRule rule, const Cell& c) {
  if (c.kind == Cell::Kind::Text) return text_json(c.bytes);
  // A numeric or other non-temporal cell under a temporal rule has no date to show.
  if (c.kind != Cell::Kind::Temporal) return nullptr;
  std::string text;
  append_temporal_text(text, rule, c);
  return text;
}

// 0 and 1 are the booleans of a TINYINT(1); any other value stays the number it is.
Json bool_json(std::int64_t v) {
  if (v == 0 || v == 1) return v == 1;
  return v;
}

// A FLOAT as its shortest single-precision digits (0.1, not the widened 0.10000000149011612).
double widened_float(double v) {
  const float f = static_cast<float>(v);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc()) return v;
  double out = v;
  // Reading the short digits back as a double gives the double nearest to 0.1, which prints as 0.1
  // again.
  std::from_chars(buf, end, out);
  return out;
}

// The whole text has to be a number: empty text, "12a", a leading plus or a value out of range
// gives nullopt. The range case is what lets the Int rule go on to text_uint.
std::optional<std::int64_t> text_int(std::string_view t) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> text_uint(std::string_view t) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> text_double(std::string_view t) {
  // strtod needs a terminating null, which a string_view does not promise, hence the copy.
  std::string s(t);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Comparing the end pointer refuses trailing characters. "inf", "nan" and overflowing values do
  // pass here; decode_cell drops them with its isfinite check.
  if (s.empty() || end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void append_temporal_text(std::string& out, CellRule rule, const Cell& c) {
  if (rule == CellRule::Time) {
    // A TIME can exceed a day, so the days are folded into the hours: 34 days and 22 hours give
    // 838.
    const unsigned long hours = static_cast<unsigned long>(c.day) * 24 + static_cast<unsigned long>(c.hour);
    if (c.negative) out.push_back('-');
    append_padded(out, static_cast<long long>(hours), 2);
  } else {
    append_padded(out, c.year, 4);
    out.push_back('-');
    append_padded(out, c.month, 2);
    out.push_back('-');
    append_padded(out, c.day, 2);
    if (rule == CellRule::Date) return;
    out.push_back(' ');
    append_padded(out, c.hour, 2);
  }
  out.push_back(':');
  append_padded(out, c.minute, 2);
  out.push_back(':');
  append_padded(out, c.second, 2);
  append_fraction(out, c);
}

// The first match wins and most tests look for a part of the name, so the order of the lines is
// part of the result. Matching is case-sensitive: a lower-case name falls through to Other.
CellRule cell_rule_for(std::string_view t) {
  if (t == "NULL") return CellRule::Null;
  if (contains(t, "VARCHAR") || contains(t, "CHAR") || contains(t, "TEXT") || t == "STRING") return CellRule::Text;
  if (contains(t, "INT")) return CellRule::Int;
  // These names contain one another: DATETIME holds both DATE and TIME, and TIMESTAMP holds TIME.
  // The longer ones are tested first, and TIME is what remains.
  if (contains(t, "TIMESTAMP") || contains(t, "DATETIME") || contains(t, "DATE") || contains(t, "TIME")) {
    if (t == "TIMESTAMP") return CellRule::Timestamp;
    if (contains(t, "DATETIME")) return CellRule::DateTime;
    if (contains(t, "DATE")) return CellRule::Date;
    if (contains(t, "TIMESTAMP")) return CellRule::DateTime;
    return CellRule::Time;
  }
  // Has to precede the next test, which also matches FLOAT but would skip the narrowing to
  // single-precision digits.
  if (t == "FLOAT") return CellRule::Float32;
  if (contains(t, "FLOAT") || contains(t, "DOUBLE")) return CellRule::Float;
  if (contains(t, "DECIMAL") || contains(t, "NUMERIC")) return CellRule::Decimal;
  if (contains(t, "BOOL")) return CellRule::Bool;
  if (contains(t, "BINARY") || contains(t, "BLOB")) return CellRule::Bytes;
  if (contains(t, "JSON")) return CellRule::Json;
  if (t == "BIT") return CellRule::Bit;
  if (t == "YEAR") return CellRule::Year;
  if (t == "GEOMETRY") return CellRule::Geometry;
  return CellRule::Other;
}

// Looks the name up in any letter case but only as a whole: "VARCHAR" is found, "varchar(20)" is
// not. The text in the answer points into the static table, not at the argument, so it stays valid
// after the call.
std::optional<TypeRow> type_table_row(std::string_view data_type) {
  static constexpr std::array<std::pair<std::string_view, PrimitiveKind>, 26> kRows{{
      {"boolean", PrimitiveKind::Bool},      {"tinyint", PrimitiveKind::Int32},
      {"smallint", PrimitiveKind::Int32},    {"mediumint", PrimitiveKind::Int32},
      {"int", PrimitiveKind::Int32},         {"bigint", PrimitiveKind::Int64},
      {"float", PrimitiveKind::Float32},     {"double", PrimitiveKind::Float64},
      {"decimal", PrimitiveKind::Decimal},   {"numeric", PrimitiveKind::Decimal},
      {"varchar", PrimitiveKind::String},    {"text", PrimitiveKind::String},
      {"tinytext", PrimitiveKind::String},   {"mediumtext", PrimitiveKind::String},
      {"longtext", PrimitiveKind::String},   {"binary", PrimitiveKind::Bytes},
      {"varbinary", PrimitiveKind::Bytes},   {"blob", PrimitiveKind::Bytes},
      {"tinyblob", PrimitiveKind::Bytes},    {"mediumblob", PrimitiveKind::Bytes},
      {"longblob", PrimitiveKind::Bytes},    {"timestamp", PrimitiveKind::Datetime},
      {"datetime", PrimitiveKind::Datetime}, {"date", PrimitiveKind::Date},
      {"time", PrimitiveKind::Time},         {"char", PrimitiveKind::String},
  }};
  const std::string lowered = ascii_lower(data_type);
  for (const auto& [name, kind] : kRows) {
    if (name == lowered) return TypeRow{name, kind};
  }
  return std::nullopt;
}

// A type without a table row is described as a string and is read-only. BOOL and JSON have no row
// either, so they take the string kind too, but they are named here to stay editable.
ColumnDescriptor describe_result_column(const ColumnInfo& column) {
  ColumnDescriptor d;
  d.name = column.name;
  d.type = column.type_name;
  auto row = type_table_row(column.type_name);
  d.kind = ColumnType{false, row ? row->kind : PrimitiveKind::String};
  d.editability = row || column.type_name == "BOOL" || column.type_name == "JSON" ? Editability::Native
                                                                                   : Editability::Readonly;
  d.nullable = true;
  return d;
}

// The rule says what the column is, the cell's kind how the value arrived, so several rules accept
// more than one kind. Pairs that are not handled end as null.
Json decode_cell(CellRule rule, const Cell& c) {
  if (c.kind == Cell::Kind::Null) return nullptr;
  switch (rule) {
    case CellRule::Null: return nullptr;
    case CellRule::Text:
      if (c.kind == Cell::Kind::Text) return text_json(c.bytes);
      return nullptr;
    case CellRule::Int:
      if (c.kind == Cell::Kind::Int) return signed_json(c.i);
      if (c.kind == Cell::Kind::UInt) return unsigned_json(c.u);
      if (c.kind == Cell::Kind::Text) {
        if (auto v = text_int(c.bytes)) return signed_json(*v);
        // Reached when the signed reading failed, as for 18446744073709551615, which fits only the
        // unsigned type.
        if (auto v = text_uint(c.bytes)) return unsigned_json(*v);
      }
      return nullptr;
    case CellRule::Timestamp:
    case CellRule::DateTime:
    case CellRule::Date:
    case CellRule::Time: return temporal_json(rule, c);
    case CellRule::Float:
    case CellRule::Float32: {
      std::optional<double> v;
      if (c.kind == Cell::Kind::Double) v = rule == CellRule::Float32 ? widened_float(c.d) : c.d;
      if (c.kind == Cell::Kind::Text) v = text_double(c.bytes);
      // JSON has no infinity or NaN, so these become null.
      if (!v || !std::isfinite(*v)) return nullptr;
      return *v;
    }
    case CellRule::Decimal:
      if (c.kind == Cell::Kind::Text) return text_json(c.bytes);
      // Written as a string so that a decimal column has one JSON type whichever way its cells
      // arrive.
      if (c.kind == Cell::Kind::Int) return std::to_string(c.i);
      return nullptr;
    case CellRule::Bool:
      if (c.kind == Cell::Kind::Int) return bool_json(c.i);
      // The cast to signed is made only for 0 and 1; a value beyond the signed range would
      // otherwise change its sign.
      if (c.kind == Cell::Kind::UInt) return c.u <= 1 ? bool_json(static_cast<std::int64_t>(c.u)) : unsigned_json(c.u);
      if (c.kind == Cell::Kind::Text) {
        if (auto v = text_int(c.bytes)) return bool_json(*v);
      }
      return nullptr;
    case CellRule::Bytes:
      if (c.kind == Cell::Kind::Text) return base64_encode(c.bytes);
      return nullptr;
    case CellRule::Json:
      if (c.kind == Cell::Kind::Text) {
        // The document's own tokens: its numbers keep every digit.
        if (auto compact = json::compact_json_text(c.bytes)) return text_json(*compact);
        // When the text cannot be compacted it is passed on as it came. Either way the cell is a
        // JSON string holding the document, not a nested value.
        return text_json(c.bytes);
      }
      return nullptr;
    case CellRule::Bit:
      if (c.kind == Cell::Kind::Text) {
        std::uint64_t v = 0;
        // The bytes are taken most significant first: 01 01 gives 1 * 256 + 1 = 257. Eight bytes
        // fill the 64 bits, so no more are read.
        for (unsigned char b : c.bytes.substr(0, 8)) v = (v << 8) | b;
        return unsigned_json(v);
      }
      return nullptr;
    case CellRule::Year:
      // Text like the other temporal values, four digits as the server writes them.
      if (c.kind == Cell::Kind::Int) return fmt::format("{:04}", c.i);
      if (c.kind == Cell::Kind::Text) {
        // Short years are padded, "0" to "0000". Four characters or more, negative numbers and
        // text that is no number pass through unchanged.
        if (auto v = text_int(c.bytes); v && *v >= 0 && c.bytes.size() < 4) return fmt::format("{:04}", *v);
        return text_json(c.bytes);
      }
      return nullptr;
    case CellRule::Geometry:
      if (c.kind == Cell::Kind::Text) {
        if (auto wkt = geometry_wkt(c.bytes)) return *wkt;
      }
      return nullptr;
    case CellRule::Other:
      if (c.kind == Cell::Kind::Text) {
        // Unlike the Text rule, invalid UTF-8 is not repaired here: with an unknown type the bytes
        // may not be text at all, so the cell is null.
        if (is_valid_utf8(c.bytes)) return std::string(c.bytes);
        return nullptr;
      }
      if (c.kind == Cell::Kind::Int) return c.i;
      if (c.kind == Cell::Kind::Double && std::isfinite(c.d)) return c.d;
      return nullptr;
  }
  return nullptr;
}

// The descriptors are taken once, from the first row's result set, while the rules follow the
// current one. Rows of a later set are thus decoded by their own types under the first set's
// headings.
void CollectedColumns::see(const std::vector<ColumnInfo>& columns, bool first) {
  if (descriptors.empty() && first) {
    for (const auto& c : columns) descriptors.push_back(describe_result_column(c));
  }
  // A result set is recognised by the address of its column vector, which spares comparing the
  // columns for every row. The rules stay as they are for as long as that address is the same.
  if (last != &columns) {
    // A new result set (or the first): its own rules.
    rules.clear();
    for (const auto& c : columns) rules.push_back(cell_rule_for(c.type_name));
    last = &columns;
  }
}

// see() has to run before the row is stored, since an empty rows_ is what marks the first row. The
// rules are indexed by cell, so a row must not have more cells than its columns.
std::uint64_t ResultCollector::add(const std::vector<ColumnInfo>& columns, const std::vector<Cell>& cells) {
  columns_.see(columns, rows_.empty());
  ResultRow row;
  row.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) row.push_back(decode_cell(columns_.rules[i], cells[i]));
  rows_.push_back(std::move(row));
  return result_row_bytes(rows_.back());
}

QueryResult ResultCollector::take() {
  QueryResult out;
  out.page = 0;
  out.columns = std::move(columns_.descriptors);
  out.rows = std::move(rows_);
  // The keys are built from the moved rows and columns, so both moves have to come first.
  out.row_keys = build_row_keys(out.rows, 0, out.columns);
  out.total_rows = out.rows.size();
  out.page_size = out.rows.size();
  out.rows_in_page = 0;
  // Also clears the remembered column address, so that the next read builds its descriptors and
  // rules afresh.
  columns_ = CollectedColumns();
  rows_.clear();
  return out;
}

// Takes the shortest scientific form apart and places the point itself. For 1234.5 the form is
// 1.2345e+03: the digits are 12345, the exponent is 3, so four digits stand before the point.
std::string spatial_number(double value) {
  // Negative zero compares equal to zero as well and loses its sign here.
  if (value == 0) return "0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exponent = 0;
  // from_chars refuses a leading plus, so it is stepped over; a minus is read as part of the
  // number.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  std::string out;
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char ch : mantissa) {
    if (ch != '.') digits.push_back(ch);
  }
  if (exponent < -15 || exponent >= 15) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exponent);
  }
  // The exponent counts the leading zeros: 0.0025 is 2.5e-03, which gives two zeros after the
  // point and then 25.
  if (exponent < 0) return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  // Fewer digits than whole places are filled up with zeros: 1200 has the digits 12 and four
  // places.
  if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0');
  return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

namespace {

// Reads well-known binary; each part checks the bytes it needs before it reads them.
class WkbReader {
 public:
  explicit WkbReader(std::string_view bytes) : b_(bytes) {}

  // Reads one value and, through itself, its members. Each member carries its own byte order and
  // type, so the header is read again at every level. On false, out may hold a half-written text
  // that the caller must discard.
  bool geometry(std::string& out, int depth, bool tagged) {
    // Collections may nest, so the depth is bounded to keep crafted or damaged bytes from
    // exhausting the stack.
    if (depth > 32) return false;
    bool little = false;
    std::uint32_t type = 0;
    if (!header(little, type)) return false;
    static constexpr std::array<std::string_view, 8> kNames{
        "", "POINT", "LINESTRING", "POLYGON", "MULTIPOINT", "MULTILINESTRING", "MULTIPOLYGON", "GEOMETRYCOLLECTION"};
    if (type < 1 || type > 7) return false;
    if (tagged) out += kNames[type];
    switch (type) {
      case 1:
        // A member of a MULTIPOINT is its bare coordinates.
        if (!tagged) return point(out, little);
        return wrapped(out, [&] { return point(out, little); });
      case 2: return wrapped(out, [&] { return points(out, little); });
      case 3: return wrapped(out, [&] { return rings(out, little); });
      default: break;
    }
    std::uint32_t count = 0;
    // Every member takes at least one byte, so a count above the bytes left cannot be true and is
    // refused before the loop.
    if (!u32(little, count) || count > b_.size() - pos_) return false;
    if (count == 0 && type == 7) {
      out += " EMPTY";
      return true;
    }
    out.push_back('(');
    for (std::uint32_t i = 0; i < count; ++i) {
      if (i) out.push_back(',');
      // Members of a MULTI… value are written without their own type name.
      if (!geometry(out, depth + 1, type == 7)) return false;
    }
    out.push_back(')');
    return true;
  }
  // Lets the caller refuse a value that is followed by bytes which belong to nothing.
  bool at_end() const { return pos_ == b_.size(); }

 private:
  template <typename F>
  bool wrapped(std::string& out, F body) {
    out.push_back('(');
    if (!body()) return false;
    out.push_back(')');
    return true;
  }
  // The first byte gives the order of the numbers that follow: 0 is big-endian, 1 little-endian,
  // anything else is refused.
  bool header(bool& little, std::uint32_t& type) {
    if (pos_ >= b_.size()) return false;
    const auto order = static_cast<unsigned char>(b_[pos_++]);
    if (order > 1) return false;
    little = order == 1;
    return u32(little, type);
  }
  // Builds the number from its most significant byte down, so the host's own byte order plays no
  // part. Little-endian 01 00 00 00 is read from index 3 to 0 and gives 1.
  bool u32(bool little, std::uint32_t& v) {
    if (b_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const auto byte = static_cast<std::uint32_t>(static_cast<unsigned char>(b_[pos_ + static_cast<std::size_t>(little ? 3 - i : i)]));
      v = (v << 8) | byte;
    }
    pos_ += 4;
    return true;
  }
  bool f64(bool little, double& v) {
    if (b_.size() - pos_ < 8) return false;
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
      const auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(b_[pos_ + static_cast<std::size_t>(little ? 7 - i : i)]));
      bits = (bits << 8) | byte;
    }
    pos_ += 8;
    // Copies the bit pattern; a pointer cast would break the aliasing rules.
    std::memcpy(&v, &bits, sizeof v);
    return true;
  }
  bool point(std::string& out, bool little) {
    double x = 0, y = 0;
    if (!f64(little, x) || !f64(little, y)) return false;
    out += spatial_number(x);
    out.push_back(' ');
    out += spatial_number(y);
    return true;
  }
  bool points(std::string& out, bool little) {
    std::uint32_t n = 0;
    // A point is two doubles, 16 bytes. Dividing the bytes left avoids the overflow that
    // multiplying n could cause.
    if (!u32(little, n) || n > (b_.size() - pos_) / 16) return false;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      if (!point(out, little)) return false;
    }
    return true;
  }
  bool rings(std::string& out, bool little) {
    std::uint32_t n = 0;
    // Each ring starts with a 4-byte count, the least it can take.
    if (!u32(little, n) || n > (b_.size() - pos_) / 4) return false;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      if (!wrapped(out, [&] { return points(out, little); })) return false;
    }
    return true;
  }

  std::string_view b_;
  // Never passes the end of b_, because it advances only after a size check. The subtractions from
  // b_.size() rely on this, being unsigned.
  std::size_t pos_ = 0;
};

}  // namespace

// The SRID is skipped and does not appear in the text. A value counts as read only when the
// geometry uses up all the remaining bytes.
std::optional<std::string> geometry_wkt(std::string_view stored) {
  if (stored.size() < 4) return std::nullopt;
  WkbReader reader(stored.substr(4));
  std::string out;
  if (!reader.geometry(out, 0, true) || !reader.at_end()) return std::nullopt;
  return out;
}

namespace {

// The length of the valid UTF-8 sequence at i, or 0.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n, std::size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  // Refuses overlong forms, code points above U+10FFFF and surrogates. C0 80, for example, decodes
  // to 0, which fits in one byte and so may not take two.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

}  // namespace

std::string lossy_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = utf8_sequence(s, text.size(), i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so that a valid character after a broken sequence survives: E2
      // 82 41 gives two replacement characters and then "A".
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace qv::my
