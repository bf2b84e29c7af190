#include "providers/database/clickhouse/ch_values.hpp"

#include <charconv>
#include <cctype>
#include <sstream>

#include "support/errors/errors.hpp"
#include "support/json/json_text.hpp"
#include "support/json/json_input.hpp"
#include "support/text/unicode.hpp"
#include "support/json/json_input.hpp"
#include "support/text/ascii.hpp"

namespace qv::ch {

namespace {

std::string_view trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The inner text when `text` is the wrapper `name(...)` with balanced contents.
std::optional<std::string_view> unwrap(std::string_view text, std::string_view name) {
  if (text.size() < name.size() + 2) return std::nullopt;
  if (ascii_lower(text.substr(0, name.size())) != ascii_lower(name)) return std::nullopt;
  if (text[name.size()] != '(' || text.back() != ')') return std::nullopt;
  std::string_view inner = text.substr(name.size() + 1, text.size() - name.size() - 2);
  int depth = 0;
  for (char c : inner) {
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return std::nullopt;
  }
  if (depth != 0) return std::nullopt;
  return inner;
}

ColumnType prim(PrimitiveKind k) { return ColumnType{false, k}; }

bool keeps_digits(const ColumnType& t) {
  return !t.variant && (t.kind == PrimitiveKind::Int64 || t.kind == PrimitiveKind::Decimal);
}

bool string_like(const ColumnType& t) {
  if (t.variant) return false;
  switch (t.kind) {
    case PrimitiveKind::String:
    case PrimitiveKind::Date:
    case PrimitiveKind::Time:
    case PrimitiveKind::Datetime:
    case PrimitiveKind::Uuid:
      return true;
    default:
      return false;
  }
}

// Builds JSON values from SAX events. In row mode the cells are the elements of the root array;
// in document mode (JSONCompact) they are the elements of each array inside "data", and each
// finished row is handed to the visitor and dropped so that memory stays flat.
class CellSax : public nlohmann::json_sax<Json> {
 public:
  CellSax(bool row_mode, const std::vector<ParsedChType>* types, CompactVisitor* visitor,
          std::function<void()> on_row_end = {})
      : row_mode_(row_mode), types_(types), visitor_(visitor), on_row_end_(std::move(on_row_end)) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override {
    if (auto t = cell_type(); t && (keeps_digits(*t) || string_like(*t))) return put(Json(std::to_string(v)));
    return put(Json(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (auto t = cell_type(); t && (keeps_digits(*t) || string_like(*t))) return put(Json(std::to_string(v)));
    return put(Json(v));
  }
  bool number_float(number_float_t v, const string_t& text) override {
    if (auto t = cell_type(); t && (keeps_digits(*t) || string_like(*t))) return put(Json(text));
    if (inside_decimal_nesting()) return put(Json(text));
    return put(Json(v));
  }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return put(Json(nullptr)); }
  bool start_object(std::size_t) override {
    Json* v = place(Json::object());
    stack_.push_back(v);
    return true;
  }
  bool key(string_t& k) override {
    key_ = k;
    if (stack_.size() == 1) root_key_ = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Json* v = place(Json::array());
    stack_.push_back(v);
    if (!row_mode_ && stack_.size() == 2 && root_->is_object()) in_data_ = root_key_ == "data";
    return true;
  }
  bool end_array() override {
    const std::size_t depth = stack_.size();
    Json* closing = stack_.back();
    stack_.pop_back();
    if (row_mode_ || !root_->is_object()) return true;
    if (depth == 2 && root_key_ == "meta") {
      read_meta(*closing);
    } else if (depth == 2 && root_key_ == "data") {
      in_data_ = false;
    } else if (depth == 3 && in_data_ && visitor_ != nullptr) {
      // A finished row: hand it over and drop it from the tree.
      Json& data = *stack_.back();
      ResultRow row;
      row.reserve(closing->size());
      for (auto& cell : *closing) row.push_back(std::move(cell));
      data.erase(data.size() - 1);
      visitor_->on_row(std::move(row));
      if (on_row_end_) on_row_end_();
      if (visitor_->full()) {
        stopped_ = true;
        return false;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  Json& root() { return root_value_; }
  const std::string& error() const { return error_; }
  const std::optional<std::string>& exception() const { return exception_; }
  // Whether the visitor had its rows and the parse was ended for that.
  bool stopped() const { return stopped_; }
  std::vector<ParsedChType> parsed;

 private:

  // The cell's column type when the value being read is a top-level cell of a row.
  std::optional<ColumnType> cell_type() const {
    if (types_ == nullptr || stack_.empty()) return std::nullopt;
    bool at_cell = row_mode_ ? stack_.size() == 1 : (stack_.size() == 3 && in_data_);
    if (!at_cell || !stack_.back()->is_array()) return std::nullopt;
    std::size_t i = stack_.back()->size();
    if (i >= types_->size()) return std::nullopt;
    return (*types_)[i].kind;
  }

  // Whether the value being read lies inside a nested cell of a column that holds decimals.
  bool inside_decimal_nesting() const {
    if (types_ == nullptr) return false;
    const std::size_t row_level = row_mode_ ? 0 : 2;
    if (!row_mode_ && !in_data_) return false;
    if (stack_.size() < row_level + 2 || !stack_[row_level]->is_array() || stack_[row_level]->empty()) return false;
    const std::size_t col = stack_[row_level]->size() - 1;
    return col < types_->size() && (*types_)[col].nested_decimals;
  }

  Json* place(Json v) {
    if (stack_.empty()) {
      root_value_ = std::move(v);
      root_ = &root_value_;
      return root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json v) {
    // Newer servers write a failure after the rows as the root's "exception" member.
    if (!row_mode_ && stack_.size() == 1 && root_key_ == "exception" && v.is_string()) {
      exception_ = v.get<std::string>();
    }
    // A data element that is not a list is an empty row.
    if (!row_mode_ && in_data_ && stack_.size() == 2 && visitor_ != nullptr) {
      visitor_->on_row({});
      return true;
    }
    place(std::move(v));
    return true;
  }

  void read_meta(const Json& meta) {
    std::vector<ChColumn> columns;
    for (const Json& m : meta) {
      ChColumn c{"", "String"};
      if (m.is_object()) {
        if (auto n = m.find("name"); n != m.end() && n->is_string()) c.name = n->get<std::string>();
        if (auto t = m.find("type"); t != m.end() && t->is_string()) c.type = t->get<std::string>();
      }
      columns.push_back(std::move(c));
    }
    parsed.clear();
    for (const auto& c : columns) parsed.push_back(parse_clickhouse_type(c.type));
    types_ = &parsed;
    if (visitor_ != nullptr) visitor_->on_columns(columns);
  }

  bool row_mode_;
  const std::vector<ParsedChType>* types_;
  CompactVisitor* visitor_;
  std::vector<Json*> stack_;
  Json root_value_;
  Json* root_ = nullptr;
  std::string key_;
  std::string root_key_;
  bool in_data_ = false;
  std::function<void()> on_row_end_;
  bool stopped_ = false;
  std::string error_;
  std::optional<std::string> exception_;
};

struct Collect : CompactVisitor {
  CompactAnswer answer;
  void on_columns(const std::vector<ChColumn>& columns) override { answer.columns = columns; }
  void on_row(ResultRow row) override { answer.rows.push_back(std::move(row)); }
};

[[noreturn]] void throw_parse(const std::string& what) {
  throw make_app_error(ErrorCode::QUERY_001, "Failed to parse ClickHouse JSONCompact response: " + what);
}

[[noreturn]] void throw_overlong_row() {
  throw make_app_error(ErrorCode::QUERY_001, "Failed to read ClickHouse response: a row is longer than " +
                                                 std::to_string(kMaxRowBytes / (1024 * 1024)) + " MB");
}


// ---- the fast row scanner ----
// Flat rows (strings without escapes, numbers, literals) are read directly; anything else is
// left to the JSON reader, which gives the same cells.

bool json_number_end(std::string_view s, std::size_t& i, bool& is_float) {
  const std::size_t start = i;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  } else {
    return false;
  }
  is_float = false;
  if (i < s.size() && s[i] == '.') {
    is_float = true;
    ++i;
    const std::size_t d = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == d) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    is_float = true;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t d = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == d) return false;
  }
  return i > start;
}

Json number_value(std::string_view text, bool is_float) {
  // A float's negative zero keeps its sign.
  if (text == "-0") return Json(-0.0);
  if (!is_float) {
    if (text[0] == '-') {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size()) return Json(v);
    } else {
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size()) return Json(v);
    }
  }
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return Json(d);
}

// Whether the integer text reads as a 64-bit integer (signed when negative), as number_value reads it.
bool fits_integer(std::string_view digits) {
  if (digits[0] == '-') {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return ec == std::errc() && end == digits.data() + digits.size();
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// Moves i past the nested value that starts there; false when it does not close.
bool nested_end(std::string_view line, std::size_t& i) {
  int depth = 0;
  bool in_string = false;
  for (; i < line.size(); ++i) {
    const char ch = line[i];
    if (in_string) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      ++depth;
    } else if ((ch == ']' || ch == '}') && --depth == 0) {
      ++i;
      return true;
    }
  }
  return false;
}

// One cell of a flat row as the scanner reads it.
struct FlatCell {
  enum class Kind : std::uint8_t { String, Number, Null, True, False, Nested };
  Kind kind = Kind::Null;
  // As written: a string with its quotes (no escapes, UTF-8 checked), a number's digits, a
  // literal, or a nested value's whole extent.
  std::string_view text;
  bool is_float = false;  // Number: has a fraction or an exponent
};

// Reads one row "[cell, ...]" that spans the whole line, handing each cell to on_cell(column,
// cell), which answers false to stop. The number of cells, or none for a line it does not read
// (then the JSON reader decides).
template <class OnCell>
std::optional<std::size_t> scan_flat_row(std::string_view line, OnCell&& on_cell) {
  auto ws = [&](std::size_t& i) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r')) ++i;
  };
  std::size_t i = 0;
  ws(i);
  if (i >= line.size() || line[i] != '[') return std::nullopt;
  ++i;
  std::size_t col = 0;
  ws(i);
  if (i < line.size() && line[i] == ']') {
    ++i;
  } else {
    while (true) {
      ws(i);
      if (i >= line.size()) return std::nullopt;
      const char c = line[i];
      FlatCell cell;
      const std::size_t start = i;
      if (c == '"') {
        ++i;
        bool ascii = true;
        while (i < line.size() && line[i] != '"') {
          const auto b = static_cast<unsigned char>(line[i]);
          if (b == '\\' || b < 0x20) return std::nullopt;
          if (b >= 0x80) ascii = false;
          ++i;
        }
        if (i >= line.size()) return std::nullopt;
        ++i;
        cell.kind = FlatCell::Kind::String;
        cell.text = line.substr(start, i - start);
        if (!ascii && !is_valid_utf8(cell.text)) return std::nullopt;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!json_number_end(line, i, cell.is_float)) return std::nullopt;
        cell.kind = FlatCell::Kind::Number;
        cell.text = line.substr(start, i - start);
      } else if (line.compare(i, 4, "null") == 0) {
        cell.kind = FlatCell::Kind::Null;
        i += 4;
      } else if (line.compare(i, 4, "true") == 0) {
        cell.kind = FlatCell::Kind::True;
        i += 4;
      } else if (line.compare(i, 5, "false") == 0) {
        cell.kind = FlatCell::Kind::False;
        i += 5;
      } else if (c == '[' || c == '{') {
        if (!nested_end(line, i)) return std::nullopt;
        cell.kind = FlatCell::Kind::Nested;
      } else {
        return std::nullopt;
      }
      if (cell.kind != FlatCell::Kind::String && cell.kind != FlatCell::Kind::Number) {
        cell.text = line.substr(start, i - start);
      }
      if (!on_cell(col, cell)) return std::nullopt;
      ++col;
      ws(i);
      if (i >= line.size()) return std::nullopt;
      if (line[i] == ',') {
        ++i;
        continue;
      }
      if (line[i] != ']') return std::nullopt;
      ++i;
      break;
    }
  }
  ws(i);
  if (i != line.size()) return std::nullopt;
  return col;
}

// The text with every number token "-0" written "-0.0", so that the JSON reader keeps the sign
// of a float's negative zero.
std::string signed_zeros(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out.push_back(c);
    if (in_string) {
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '0') {
      const char after = i + 2 < text.size() ? text[i + 2] : ']';
      if (after != '.' && after != 'e' && after != 'E' && !std::isdigit(static_cast<unsigned char>(after))) {
        out += "0.0";
        ++i;
      }
    }
  }
  return out;
}

// Builds a nested value; with `keep_digits` its non-integer numbers become their texts.
class NestedSax : public JsonEvents {
 public:
  NestedSax(Json& root, bool keep_digits) : dom_(root, false), keep_digits_(keep_digits) {}
  bool null() override { return dom_.null(); }
  bool boolean(bool v) override { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) override { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& text) override {
    if (keep_digits_) {
      string_t copy = text;
      return dom_.string(copy);
    }
    return dom_.number_float(v, text);
  }
  bool string(string_t& v) override { return dom_.string(v); }
  bool binary(binary_t& v) override { return dom_.binary(v); }
  bool start_object(std::size_t n) override { return dom_.start_object(n); }
  bool key(string_t& k) override { return dom_.key(k); }
  bool end_object() override { return dom_.end_object(); }
  bool start_array(std::size_t n) override { return dom_.start_array(n); }
  bool end_array() override { return dom_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  bool keep_digits_;
};

// A nested cell's value as the server wrote it: decimals keep their digits (when the column
// holds them), negative zeros their sign. Discarded when it does not read.
Json parse_nested(std::string_view text, bool keep_digits) {
  Json root;
  NestedSax sax(root, keep_digits);
  try {
    if (!parse_json_events(signed_zeros(text), sax)) return Json(Json::value_t::discarded);
  } catch (const JsonParseError&) {
    return Json(Json::value_t::discarded);
  }
  return root;
}

std::optional<ResultRow> fast_row(std::string_view line, const std::vector<ParsedChType>& types) {
  ResultRow row;
  row.reserve(types.size());
  auto cells = scan_flat_row(line, [&](std::size_t col, const FlatCell& cell) {
    switch (cell.kind) {
      case FlatCell::Kind::String:
        row.emplace_back(std::string(cell.text.substr(1, cell.text.size() - 2)));
        return true;
      case FlatCell::Kind::Number:
        if (col < types.size() && (keeps_digits(types[col].kind) || string_like(types[col].kind))) {
          row.emplace_back(std::string(cell.text));
        } else {
          row.push_back(number_value(cell.text, cell.is_float));
        }
        return true;
      case FlatCell::Kind::Null: row.emplace_back(nullptr); return true;
      case FlatCell::Kind::True: row.emplace_back(true); return true;
      case FlatCell::Kind::False: row.emplace_back(false); return true;
      case FlatCell::Kind::Nested: {
        // A nested value: the JSON reader on it alone.
        Json nested = parse_nested(cell.text, col < types.size() && types[col].nested_decimals);
        if (nested.is_discarded()) return false;
        row.push_back(std::move(nested));
        return true;
      }
    }
    return false;
  });
  if (!cells) return std::nullopt;
  return row;
}

}  // namespace

ParsedChType parse_clickhouse_type(std::string_view type_text) {
  ParsedChType out;
  std::string_view t = trim(type_text);
  // Each level costs a pass over the text, so the wrappers read are bounded.
  for (std::size_t level = 0; level < kMaxJsonDepth; ++level) {
    if (auto inner = unwrap(t, "Nullable")) {
      t = trim(*inner);
      out.nullable = true;
    } else if (auto inner2 = unwrap(t, "LowCardinality")) {
      t = trim(*inner2);
    } else {
      break;
    }
  }
  std::size_t cut = t.find_first_of("( ");
  std::string base = ascii_lower(cut == std::string_view::npos ? t : t.substr(0, cut));
  struct Row {
    std::string_view name;
    ColumnType kind;
  };
  static const Row rows[] = {
      {"bool", prim(PrimitiveKind::Bool)},       {"boolean", prim(PrimitiveKind::Bool)},
      {"int8", prim(PrimitiveKind::Int32)},      {"uint8", prim(PrimitiveKind::Int32)},
      {"int16", prim(PrimitiveKind::Int32)},     {"uint16", prim(PrimitiveKind::Int32)},
      {"int32", prim(PrimitiveKind::Int32)},     {"uint32", prim(PrimitiveKind::Int64)},
      {"int64", prim(PrimitiveKind::Int64)},     {"uint64", prim(PrimitiveKind::Int64)},
      {"int128", prim(PrimitiveKind::Int64)},    {"uint128", prim(PrimitiveKind::Int64)},
      {"int256", prim(PrimitiveKind::Int64)},    {"uint256", prim(PrimitiveKind::Int64)},
      {"float32", prim(PrimitiveKind::Float32)}, {"float64", prim(PrimitiveKind::Float64)},
      {"decimal", prim(PrimitiveKind::Decimal)}, {"decimal32", prim(PrimitiveKind::Decimal)},
      {"decimal64", prim(PrimitiveKind::Decimal)}, {"decimal128", prim(PrimitiveKind::Decimal)},
      {"decimal256", prim(PrimitiveKind::Decimal)}, {"string", prim(PrimitiveKind::String)},
      {"fixedstring", prim(PrimitiveKind::String)}, {"enum8", prim(PrimitiveKind::String)},
      {"enum16", prim(PrimitiveKind::String)},   {"ipv4", prim(PrimitiveKind::String)},
      {"ipv6", prim(PrimitiveKind::String)},     {"date", prim(PrimitiveKind::Date)},
      {"date32", prim(PrimitiveKind::Date)},     {"datetime", prim(PrimitiveKind::Datetime)},
      {"datetime64", prim(PrimitiveKind::Datetime)}, {"uuid", prim(PrimitiveKind::Uuid)},
  };
  for (const Row& r : rows) {
    if (r.name == base) {
      out.kind = r.kind;
      out.editability = Editability::Native;
      return out;
    }
  }
  for (std::string_view v : {"array", "tuple", "map", "nested", "json", "object"}) {
    if (v == base) {
      out.kind = ColumnType{true, PrimitiveKind::String};
      out.editability = Editability::Degraded;
      out.nested_decimals = ascii_lower(t).find("decimal") != std::string::npos;
      return out;
    }
  }
  out.kind = prim(PrimitiveKind::String);
  out.editability = Editability::Degraded;
  return out;
}

std::vector<ColumnDescriptor> build_result_columns(const std::vector<ChColumn>& columns,
                                                   std::vector<ParsedChType>& parsed) {
  std::vector<ColumnDescriptor> out;
  parsed.clear();
  for (const ChColumn& c : columns) {
    ParsedChType p = parse_clickhouse_type(c.type);
    ColumnDescriptor d;
    d.name = c.name;
    d.type = c.type;
    d.kind = p.kind;
    d.nullable = p.nullable;
    d.editability = p.editability;
    d.primary_key = false;
    d.native_type_name = c.type;
    out.push_back(std::move(d));
    parsed.push_back(p);
  }
  return out;
}

ResultRow convert_row_cells(ResultRow row, const std::vector<ParsedChType>& types) {
  ResultRow out;
  out.reserve(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    Json v = i < row.size() ? std::move(row[i]) : Json(nullptr);
    const ColumnType& t = types[i].kind;
    if (!v.is_null()) {
      if (string_like(t)) {
        if (!v.is_string()) v = Json(v.dump());
      } else if (keeps_digits(t)) {
        if (v.is_number()) v = Json(v.dump());
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

namespace {

// A whole JSONCompact document; on a syntax error, `failure_text` gives the text around it, which
// may be the server's error written into the body.
void read_document(std::istream& in, CompactVisitor& visitor, const std::function<std::string()>& failure_text,
                   const std::function<void()>& on_row_end = {}, const std::function<bool()>& overlong = {}) {
  while (in && std::isspace(in.peek())) in.get();
  if (in.peek() == std::char_traits<char>::eof()) return;
  CellSax sax(false, nullptr, &visitor, on_row_end);
  // The document holds its rows two levels down, and each row its cells one more.
  std::optional<std::string> failure;
  try {
    if (!parse_json_events(in, sax, kMaxJsonDepth + 3)) failure = sax.error();
  } catch (const JsonParseError& e) {
    failure = e.what();
  }
  if (failure) {
    if (sax.stopped()) return;
    if (overlong && overlong()) throw_overlong_row();
    if (auto text = body_exception(failure_text())) throw body_exception_error(*text);
    throw_parse(*failure);
  }
  if (sax.exception()) throw body_exception_error(trim(*sax.exception()));
}

}  // namespace

CompactAnswer parse_json_compact(std::string_view body) {
  std::istringstream in{std::string(body)};
  Collect collect;
  read_document(in, collect, [body] { return std::string(body); });
  return std::move(collect.answer);
}

void stream_json_compact(std::istream& in, CompactVisitor& visitor) {
  read_document(in, visitor, [] { return std::string(); });
}

namespace {

// Serves a prefix, then pulls the rest of the body.
class PullBuf : public std::streambuf {
 public:
  PullBuf(std::string prefix, const std::function<bool(std::string&)>& pull)
      : chunk_(std::move(prefix)), pull_(pull) {
    setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
  }

 protected:
  int_type underflow() override {
    if (overlong_) return traits_type::eof();
    do {
      if (!pull_(chunk_)) return traits_type::eof();
    } while (chunk_.empty());
    unmarked_ += chunk_.size();
    if (unmarked_ > kMaxRowBytes) {
      overlong_ = true;
      return traits_type::eof();
    }
    setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
    return traits_type::to_int_type(chunk_[0]);
  }

 public:
  // A row has ended: what was read up to here counts no more against the row bound.
  void mark() { unmarked_ = static_cast<std::size_t>(egptr() - gptr()); }
  // Whether the input was ended because one row grew past the bound.
  bool overlong() const { return overlong_; }
  // The chunk being read and what follows it, up to `cap` more bytes.
  std::string around(std::size_t cap) {
    std::string text = chunk_;
    std::string more;
    while (text.size() < chunk_.size() + cap && pull_(more)) text += more;
    return text;
  }

 private:
  std::string chunk_;
  const std::function<bool(std::string&)>& pull_;
  std::size_t unmarked_ = 0;
  bool overlong_ = false;
};

std::string_view trim_line(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

}  // namespace

void stream_json_compact(const std::function<bool(std::string&)>& pull, CompactVisitor& visitor) {
  enum class State { Start, Header, Data, Rest, Text } state = State::Start;
  enum class Outcome { Read, NotLayout, Failure };
  std::string buffer, chunk, header;
  std::vector<ParsedChType> parsed;
  std::optional<std::string> failure;  // the "exception" member of newer servers
  std::size_t done = 0;  // bytes of `buffer` already handled
  auto text_row = [&](std::string_view raw) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    visitor.on_row(ResultRow{Json(is_valid_utf8(raw) ? std::string(raw) : lossy_utf8(raw))});
  };
  auto handle = [&](std::string_view raw) {
    std::string_view line = trim_line(raw);
    switch (state) {
      case State::Start:
        if (line.empty()) return Outcome::Read;
        if (line.front() != '{') {
          // The statement's own FORMAT (TSV, CSV, ...): each line the server sent is one row.
          if (body_exception(line)) return Outcome::Failure;
          visitor.on_columns({ChColumn{"result", "String"}});
          state = State::Text;
          text_row(raw);
          return Outcome::Read;
        }
        if (line != "{") return Outcome::NotLayout;
        header = "{";
        state = State::Header;
        return Outcome::Read;
      case State::Header: {
        if (line == "\"data\":") {
          std::string text = header + "\"data\":[]}";
          Json h = parse_json_bounded(text);
          if (h.is_discarded()) throw_parse("unreadable header");
          std::vector<ChColumn> columns;
          if (auto meta = h.find("meta"); meta != h.end() && meta->is_array()) {
            for (const Json& m : *meta) {
              ChColumn c{"", "String"};
              if (m.is_object()) {
                if (auto n = m.find("name"); n != m.end() && n->is_string()) c.name = n->get<std::string>();
                if (auto t = m.find("type"); t != m.end() && t->is_string()) c.type = t->get<std::string>();
              }
              columns.push_back(std::move(c));
            }
          }
          for (const auto& c : columns) parsed.push_back(parse_clickhouse_type(c.type));
          visitor.on_columns(columns);
          state = State::Data;
        } else if (body_exception(line)) {
          return Outcome::Failure;
        } else {
          header.append(line);
          if (header.size() > kMaxRowBytes) throw_overlong_row();
        }
        return Outcome::Read;
      }
      case State::Data: {
        if (line.empty() || line == "[") return Outcome::Read;
        if (line == "]" || line == "],") {
          state = State::Rest;
          return Outcome::Read;
        }
        std::string_view row_text = line;
        if (!row_text.empty() && row_text.back() == ',') row_text.remove_suffix(1);
        if (row_text.empty() || row_text.front() != '[' || !visitor.on_row_line(row_text, parsed)) {
          // What the server writes after a failure mid-body is its error text.
          if (body_exception(line)) return Outcome::Failure;
          throw_parse(std::string(line.substr(0, 2048)));
        }
        return Outcome::Read;
      }
      case State::Text:
        text_row(raw);
        return Outcome::Read;
      case State::Rest:
        if (line.rfind("\"exception\":", 0) == 0) {
          std::string_view value = trim_line(line.substr(12));
          if (!value.empty() && value.back() == ',') value.remove_suffix(1);
          std::string text;
          failure = json::read_string(value, text) ? std::string(trim(text)) : std::string(value);
          return Outcome::Failure;
        }
        return body_exception(line) ? Outcome::Failure : Outcome::Read;
    }
    return Outcome::Read;
  };
  bool more = true;
  while (more) {
    more = pull(chunk);
    if (more) buffer.append(chunk);
    std::size_t nl;
    while ((nl = buffer.find('\n', done)) != std::string::npos || (!more && done < buffer.size())) {
      const std::size_t end = nl == std::string::npos ? buffer.size() : nl;
      const Outcome outcome = handle(std::string_view(buffer).substr(done, end - done));
      if (outcome == Outcome::NotLayout) {
        // Not the server's layout: the JSON reader takes the whole body.
        PullBuf buf(buffer.substr(done), pull);
        std::istream in(&buf);
        in.exceptions(std::ios::badbit);
        read_document(
            in, visitor, [&buf] { return buf.around(4096); }, [&buf] { buf.mark(); },
            [&buf] { return buf.overlong(); });
        return;
      }
      if (visitor.full()) return;
      if (outcome == Outcome::Failure) {
        if (failure) throw body_exception_error(*failure);
        // The error text runs to the end of the body.
        std::string text = buffer.substr(done);
        while (text.size() < 4096 && more && (more = pull(chunk))) text += chunk;
        throw body_exception_error(body_exception(text).value_or(std::string(trim(text))));
      }
      done = end + (nl == std::string::npos ? 0 : 1);
    }
    buffer.erase(0, done);
    done = 0;
    if (buffer.size() > kMaxRowBytes) throw_overlong_row();
  }
  if (state == State::Header || state == State::Data) throw_parse("the body ended inside the result");
}

std::optional<ResultRow> parse_row_line(std::string_view line, const std::vector<ParsedChType>& types) {
  if (auto row = fast_row(line, types)) return row;
  CellSax sax(true, &types, nullptr);
  try {
    if (!parse_json_events(signed_zeros(line), sax, kMaxJsonDepth + 1)) return std::nullopt;
  } catch (const JsonParseError&) {
    return std::nullopt;
  }
  Json& root = sax.root();
  if (!root.is_array()) return std::nullopt;
  ResultRow row;
  row.reserve(root.size());
  for (auto& cell : root) row.push_back(std::move(cell));
  return row;
}

std::optional<std::string> body_exception(std::string_view body) {
  static constexpr std::string_view kHead = "Code: ";
  for (std::size_t at = body.rfind(kHead); at != std::string_view::npos; at = at == 0 ? std::string_view::npos : body.rfind(kHead, at - 1)) {
    // Only where output may stop: the body's start, a line's start, or right after a row.
    const char before = at == 0 ? '\n' : body[at - 1];
    if (before != '\n' && before != ']' && before != '\t') continue;
    std::size_t i = at + kHead.size();
    const std::size_t digits = i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i;
    if (i == digits || i >= body.size() || (body[i] != '.' && body[i] != ',')) continue;
    std::string_view rest = body.substr(i, 64);
    if (rest.find("DB::Exception") == std::string_view::npos) continue;
    std::string text = lossy_utf8(trim(body.substr(at)));
    if (text.size() > 2048) {
      std::size_t cut = 2048;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text.resize(cut);
    }
    return text;
  }
  return std::nullopt;
}

bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

AppError body_exception_error(std::string_view text) {
  return make_app_error(ErrorCode::QUERY_001, "ClickHouse error: " + std::string(text));
}

bool CompactVisitor::on_row_line(std::string_view line, const std::vector<ParsedChType>& types) {
  auto row = parse_row_line(line, types);
  if (!row) return false;
  on_row(std::move(*row));
  return true;
}

namespace {

// Whether a nested value is an array (arrays nested in it too) of integers that fit 64 bits and
// strings of printable ASCII without escapes, written without white space: the JSON reader and the
// row writer would give back exactly these bytes.
bool compact_plain_array(std::string_view s) {
  if (s.empty() || s.front() != '[') return false;
  int depth = 0;
  bool want_value = true;  // after "[" or ","
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '[') {
      if (!want_value || depth >= static_cast<int>(kMaxJsonDepth)) return false;
      ++depth;
      ++i;
      continue;
    }
    if (c == ']') {
      // "[]" closes at once; otherwise a value must precede.
      if (want_value && s[i - 1] != '[') return false;
      want_value = false;
      ++i;
      if (--depth == 0) return i == s.size();
      continue;
    }
    if (c == ',') {
      if (want_value) return false;
      want_value = true;
      ++i;
      continue;
    }
    if (!want_value) return false;
    if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] < 0x20 || s[i] > 0x7E || s[i] == '\\') return false;
        ++i;
      }
      if (i >= s.size()) return false;
      ++i;
    } else {
      const std::size_t start = i;
      if (s[i] == '-') ++i;
      const std::size_t first = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      const std::size_t n = i - first;
      if (n == 0 || n > 18 || (s[first] == '0' && (n > 1 || first > start))) return false;
    }
    want_value = false;
  }
  return false;
}

// The row written straight from the line, cell by cell; false for a line it does not read.
bool append_flat_row(std::string_view line, const std::vector<ParsedChType>& types, RowText& out) {
  std::string& text = out.text;
  out.start_row();
  auto cells = scan_flat_row(line, [&](std::size_t col, const FlatCell& cell) {
    if (col >= out.columns) {
      // Not written, but read as the JSON reader would read it.
      return cell.kind != FlatCell::Kind::Nested || compact_plain_array(cell.text) ||
             json_text_accepted(cell.text);
    }
    const ColumnType* kind = col < types.size() ? &types[col].kind : nullptr;
    out.start_cell(col);
    switch (cell.kind) {
      case FlatCell::Kind::String: text.append(cell.text); break;
      case FlatCell::Kind::Number: {
        const std::string_view digits = cell.text;
        if (kind != nullptr && (keeps_digits(*kind) || string_like(*kind))) {
          text.push_back('"');
          text.append(digits);
          text.push_back('"');
        } else if (!cell.is_float && fits_integer(digits)) {
          // Written as read: the value the JSON reader gives prints with the same digits.
          if (digits == "-0") {
            text.append("-0.0");
          } else {
            text.append(digits);
          }
        } else {
          Json v = number_value(digits, cell.is_float);
          if (v.is_number_float()) {
            json::append_double(text, v.get<double>());
          } else {
            text.append(digits);
          }
        }
        break;
      }
      case FlatCell::Kind::Null: text.append("null"); break;
      case FlatCell::Kind::True:
      case FlatCell::Kind::False:
        if (kind != nullptr && string_like(*kind)) text.push_back('"');
        text.append(cell.text);
        if (kind != nullptr && string_like(*kind)) text.push_back('"');
        break;
      case FlatCell::Kind::Nested:
        if (compact_plain_array(cell.text)) {
          if (kind != nullptr && string_like(*kind)) {
            json::append_string(text, cell.text);
          } else {
            text.append(cell.text);
          }
        } else {
          Json nested = parse_nested(cell.text, col < types.size() && types[col].nested_decimals);
          if (nested.is_discarded()) return false;
          if (kind != nullptr && string_like(*kind)) {
            json::append_string(text, nested.dump());
          } else {
            json::append_value(text, nested);
          }
        }
        break;
    }
    out.end_cell();
    return true;
  });
  if (!cells) return false;
  for (std::size_t col = *cells; col < out.columns; ++col) {
    out.start_cell(col);
    text.append("null");
    out.end_cell();
  }
  out.end_row();
  return true;
}

}  // namespace

bool append_row_text(std::string_view line, const std::vector<ParsedChType>& types, RowText& out) {
  const std::size_t text_size = out.text.size(), cells = out.cell_ends.size();
  if (append_flat_row(line, types, out)) return true;
  out.text.resize(text_size);
  out.cell_ends.resize(cells);
  auto row = parse_row_line(line, types);
  if (!row) return false;
  append_row_values(convert_row_cells(std::move(*row), types), out);
  return true;
}

void append_row_values(const ResultRow& cells, RowText& out) {
  out.start_row();
  for (std::size_t c = 0; c < out.columns; ++c) {
    out.start_cell(c);
    if (c < cells.size()) {
      json::append_value(out.text, cells[c]);
    } else {
      json::append_null(out.text);
    }
    out.end_cell();
  }
  out.end_row();
}

bool json_truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      return u != 0 && u <= static_cast<std::uint64_t>(INT64_MAX);
    }
    return value.get<std::int64_t>() != 0;
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return s == "1" || ascii_lower(s) == "true";
  }
  return false;
}

std::optional<std::int64_t> json_as_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return std::nullopt;
  std::string_view s = value.get_ref<const std::string&>();
  std::size_t digits_from = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (digits_from == s.size()) return std::nullopt;
  for (std::size_t i = digits_from; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  if (s[0] == '+') s.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string value_to_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace qv::ch
