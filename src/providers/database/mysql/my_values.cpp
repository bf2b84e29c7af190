#include "providers/database/mysql/my_values.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "providers/database/common/row_keys.hpp"
#include "support/text/base64.hpp"
#include "support/json_depth.hpp"

namespace qv::my {

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

constexpr std::int64_t kMaxSafe = (std::int64_t{1} << 53) - 1;

Json signed_json(std::int64_t v) {
  if (v >= -kMaxSafe && v <= kMaxSafe) return v;
  return std::to_string(v);
}

Json unsigned_json(std::uint64_t v) {
  if (v < (std::uint64_t{1} << 53)) return v;
  return std::to_string(v);
}

Json text_json(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  return lossy_utf8(bytes);
}

// "YYYY-MM-DD[ HH:MM:SS[.f]]" or "[-]HHH:MM:SS[.f]" from the text protocol.
bool parse_temporal_text(std::string_view t, Cell& c, bool time_only) {
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > t.size()) return false;
    auto [p, ec] = std::from_chars(t.data() + pos, t.data() + pos + len, out);
    return ec == std::errc() && p == t.data() + pos + len;
  };
  c = Cell{};
  c.kind = Cell::Kind::Temporal;
  if (time_only) {
    c.is_time = true;
    std::size_t i = 0;
    if (!t.empty() && t[0] == '-') {
      c.negative = true;
      i = 1;
    }
    std::size_t colon = t.find(':', i);
    if (colon == std::string_view::npos) return false;
    return num(i, colon - i, c.hour) && num(colon + 1, 2, c.minute) && num(colon + 4, 2, c.second);
  }
  if (!num(0, 4, c.year) || !num(5, 2, c.month) || !num(8, 2, c.day)) return false;
  if (t.size() >= 19) return num(11, 2, c.hour) && num(14, 2, c.minute) && num(17, 2, c.second);
  return true;
}

Json temporal_json(CellRule rule, const Cell& in) {
  Cell c = in;
  if (c.kind == Cell::Kind::Text && !parse_temporal_text(in.bytes, c, rule == CellRule::Time)) return nullptr;
  if (c.kind != Cell::Kind::Temporal) return nullptr;
  if (rule == CellRule::Time) {
    if (c.negative || c.hour >= 24 || c.minute > 59 || c.second > 59) return nullptr;
    return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
  }
  if (c.year == 0 && c.month == 0 && c.day == 0) return nullptr;  // the zero date
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31) return nullptr;
  if (rule == CellRule::Date) return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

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
  std::string s(t);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

CellRule cell_rule_for(std::string_view t) {
  if (t == "NULL") return CellRule::Null;
  if (contains(t, "VARCHAR") || contains(t, "CHAR") || contains(t, "TEXT") || t == "STRING") return CellRule::Text;
  if (contains(t, "INT")) return CellRule::Int;
  if (contains(t, "TIMESTAMP") || contains(t, "DATETIME") || contains(t, "DATE") || contains(t, "TIME")) {
    if (t == "TIMESTAMP") return CellRule::Timestamp;
    if (contains(t, "DATETIME")) return CellRule::DateTime;
    if (contains(t, "DATE")) return CellRule::Date;
    if (contains(t, "TIMESTAMP")) return CellRule::DateTime;
    return CellRule::Time;
  }
  if (contains(t, "FLOAT") || contains(t, "DOUBLE")) return CellRule::Float;
  if (contains(t, "DECIMAL") || contains(t, "NUMERIC")) return CellRule::Decimal;
  if (contains(t, "BOOL")) return CellRule::Bool;
  if (contains(t, "BINARY") || contains(t, "BLOB")) return CellRule::Bytes;
  if (contains(t, "JSON")) return CellRule::Json;
  if (t == "BIT") return CellRule::Bit;
  if (t == "YEAR") return CellRule::Year;
  return CellRule::Other;
}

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
  for (const auto& [name, kind] : kRows) {
    if (name.size() != data_type.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = name[i] == static_cast<char>(std::tolower(static_cast<unsigned char>(data_type[i])));
    }
    if (same) return TypeRow{name, kind};
  }
  return std::nullopt;
}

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
        if (auto v = text_uint(c.bytes)) return unsigned_json(*v);
      }
      return nullptr;
    case CellRule::Timestamp:
    case CellRule::DateTime:
    case CellRule::Date:
    case CellRule::Time: return temporal_json(rule, c);
    case CellRule::Float: {
      std::optional<double> v;
      if (c.kind == Cell::Kind::Double) v = c.d;
      if (c.kind == Cell::Kind::Text) v = text_double(c.bytes);
      if (!v || !std::isfinite(*v)) return nullptr;
      return *v;
    }
    case CellRule::Decimal:
      if (c.kind == Cell::Kind::Text) return text_json(c.bytes);
      if (c.kind == Cell::Kind::Int) return std::to_string(c.i);
      return nullptr;
    case CellRule::Bool:
      if (c.kind == Cell::Kind::Int) return c.i != 0;
      if (c.kind == Cell::Kind::UInt) return c.u != 0;
      if (c.kind == Cell::Kind::Text) {
        if (auto v = text_int(c.bytes)) return *v != 0;
      }
      return nullptr;
    case CellRule::Bytes:
      if (c.kind == Cell::Kind::Text) return base64_encode(c.bytes);
      return nullptr;
    case CellRule::Json:
      if (c.kind == Cell::Kind::Text) {
        Json parsed = parse_json_bounded(std::string_view(c.bytes.data(), c.bytes.size()));
        if (!parsed.is_discarded()) return parsed.dump();
        return text_json(c.bytes);
      }
      return nullptr;
    case CellRule::Bit:
      if (c.kind == Cell::Kind::Text) {
        std::uint64_t v = 0;
        for (unsigned char b : c.bytes.substr(0, 8)) v = (v << 8) | b;
        return static_cast<std::int64_t>(v);
      }
      return nullptr;
    case CellRule::Year:
      if (c.kind == Cell::Kind::Int) return c.i;
      if (c.kind == Cell::Kind::Text) {
        if (auto v = text_int(c.bytes)) return *v;
      }
      return nullptr;
    case CellRule::Other:
      if (c.kind == Cell::Kind::Text) {
        if (valid_utf8(c.bytes)) return std::string(c.bytes);
        return nullptr;
      }
      if (c.kind == Cell::Kind::Int) return c.i;
      if (c.kind == Cell::Kind::Double && std::isfinite(c.d)) return c.d;
      return nullptr;
  }
  return nullptr;
}

void ResultCollector::add(const std::vector<ColumnInfo>& columns, const std::vector<Cell>& cells) {
  if (descriptors_.empty() && rows_.empty()) {
    for (const auto& c : columns) descriptors_.push_back(describe_result_column(c));
  }
  if (last_columns_ != &columns) {
    // A new result set (or the first): its own rules.
    rules_.clear();
    for (const auto& c : columns) rules_.push_back(cell_rule_for(c.type_name));
    last_columns_ = &columns;
  }
  ResultRow row;
  row.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) row.push_back(decode_cell(rules_[i], cells[i]));
  rows_.push_back(std::move(row));
}

QueryResult ResultCollector::take() {
  QueryResult out;
  out.page = 0;
  out.columns = std::move(descriptors_);
  out.rows = std::move(rows_);
  out.row_keys = build_row_keys(out.rows, 0, out.columns);
  out.total_rows = out.rows.size();
  out.page_size = out.rows.size();
  out.rows_in_page = 0;
  descriptors_.clear();
  rows_.clear();
  rules_.clear();
  last_columns_ = nullptr;
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_standard(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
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
  if (i + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = utf8_sequence(s, text.size(), i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = utf8_sequence(s, text.size(), i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace qv::my
