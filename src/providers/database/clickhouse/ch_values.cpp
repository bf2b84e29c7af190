/*
 * Turns ClickHouse type names and JSONCompact answers into the program's columns, cells and
 * errors. A body goes from parse_json_compact through read_document into CellSax, which reads the
 * column types from "meta" and then passes the rows of "data" to a visitor one at a time. The
 * types decide a cell's form, so "meta" has to come before "data" for numbers to be converted. The
 * state of a parse lives in one CellSax, used for one document. The other functions keep no state:
 * they describe columns, fit rows to their types, find a server error in raw bytes and coerce
 * single JSON values.
 */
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

// The result is a view into `s`, so it lives no longer than the caller's text. The casts matter
// because std::isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The inner text when `text` is the wrapper `name(...)` with balanced contents.
std::optional<std::string_view> unwrap(std::string_view text, std::string_view name) {
  // This length check is what makes the index at name.size() below valid.
  if (text.size() < name.size() + 2) return std::nullopt;
  if (ascii_lower(text.substr(0, name.size())) != ascii_lower(name)) return std::nullopt;
  if (text[name.size()] != '(' || text.back() != ')') return std::nullopt;
  std::string_view inner = text.substr(name.size() + 1, text.size() - name.size() - 2);
  int depth = 0;
  for (char c : inner) {
    if (c == '(') ++depth;
    // A negative depth means the first parenthesis closed before the end: "Nullable(A) (B)" leaves
    // "A) (B" as its inner text and is refused.
    if (c == ')' && --depth < 0) return std::nullopt;
  }
  if (depth != 0) return std::nullopt;
  return inner;
}

ColumnType prim(PrimitiveKind k) { return ColumnType{false, k}; }

// Types whose values travel as strings of digits, since a reader that holds JSON numbers as
// doubles would round large integers and drop a decimal's trailing zeros.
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
  // `types` is borrowed and has to outlive the parse. Document mode may start with null, because
  // read_meta points types_ at this object's own `parsed`; the object must therefore not be copied
  // or moved once parsing has begun.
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
    // `text` is the number as written, so a Decimal 1.10 stays "1.10" where the double would give
    // 1.1.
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
    // Nested objects overwrite key_, so the root member's name is kept apart; end_array needs it
    // after everything inside that member has been read.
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
    // Size 2 means this array is a direct member of the root. A "data" key deeper down does not
    // count.
    if (!row_mode_ && stack_.size() == 2 && root_->is_object()) in_data_ = root_key_ == "data";
    return true;
  }
  bool end_array() override {
    // Taken before the pop, so it counts the closing array itself: 2 is "meta" or "data", 3 is a
    // row inside "data".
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
      // `closing` points at the last element of `data`, so its cells have to be moved out before
      // the erase destroys it.
      for (auto& cell : *closing) row.push_back(std::move(cell));
      data.erase(data.size() - 1);
      visitor_->on_row(std::move(row));
      if (on_row_end_) on_row_end_();
      if (visitor_->full()) {
        stopped_ = true;
        // Returning false ends the parse early. stopped_ lets read_document tell this from a
        // syntax error.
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
    // Null types_ means no column is known yet, and numbers then stay plain JSON numbers.
    if (types_ == nullptr || stack_.empty()) return std::nullopt;
    bool at_cell = row_mode_ ? stack_.size() == 1 : (stack_.size() == 3 && in_data_);
    if (!at_cell || !stack_.back()->is_array()) return std::nullopt;
    // The cell has not been added to the row yet, so the row's current size is its column index. A
    // cell beyond the known columns has no type.
    std::size_t i = stack_.back()->size();
    if (i >= types_->size()) return std::nullopt;
    return (*types_)[i].kind;
  }

  // Whether the value being read lies inside a nested cell of a column that holds decimals.
  bool inside_decimal_nesting() const {
    if (types_ == nullptr) return false;
    // Index in stack_ of the open row: 0 in row mode, 2 in document mode, below the root and
    // "data". A nested value needs at least one more open container above it, hence the row_level
    // + 2 check.
    const std::size_t row_level = row_mode_ ? 0 : 2;
    if (!row_mode_ && !in_data_) return false;
    if (stack_.size() < row_level + 2 || !stack_[row_level]->is_array() || stack_[row_level]->empty()) return false;
    // Unlike in cell_type, the nested container is already in the row, so its column is size - 1.
    const std::size_t col = stack_[row_level]->size() - 1;
    return col < types_->size() && (*types_)[col].nested_decimals;
  }

  // Adds the value to the innermost open container and returns its address for stack_. Growing an
  // array may move its elements, but those are closed by then: the open containers are the
  // ancestors, and their addresses stay valid.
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
    // A repeated key overwrites the earlier value.
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json v) {
    // Newer servers write a failure after the rows as the root's "exception" member.
    if (!row_mode_ && stack_.size() == 1 && root_key_ == "exception" && v.is_string()) {
      // Only recorded here, so the parse runs on; read_document raises it once the document has
      // ended.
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
      // An entry without a usable name or type still becomes a column, which keeps the later
      // columns lined up with their cells.
      ChColumn c{"", "String"};
      if (m.is_object()) {
        if (auto n = m.find("name"); n != m.end() && n->is_string()) c.name = n->get<std::string>();
        if (auto t = m.find("type"); t != m.end() && t->is_string()) c.type = t->get<std::string>();
      }
      columns.push_back(std::move(c));
    }
    parsed.clear();
    for (const auto& c : columns) parsed.push_back(parse_clickhouse_type(c.type));
    // From here on cell_type can see the columns, so rows read later get typed cells.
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


}  // namespace

// Strips the wrappers, then looks up the bare name. "LowCardinality(Nullable(FixedString(3)))"
// loses one wrapper per pass, sets nullable on the second, and "fixedstring" gives an editable
// String.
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
  // Parameters are cut off: "DateTime64(3, 'UTC')" is looked up as "datetime64".
  std::size_t cut = t.find_first_of("( ");
  std::string base = ascii_lower(cut == std::string_view::npos ? t : t.substr(0, cut));
  struct Row {
    std::string_view name;
    ColumnType kind;
  };
  // UInt32 is an Int64 because its maximum, 4294967295, does not fit 32 signed bits. The 128 and
  // 256-bit integers share that kind, which works because keeps_digits has their values carried as
  // text.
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
      // The variant flag turns off both string_like and keeps_digits, so a nested value stays a
      // JSON value.
      out.kind = ColumnType{true, PrimitiveKind::String};
      out.editability = Editability::Degraded;
      out.nested_decimals = ascii_lower(t).find("decimal") != std::string::npos;
      return out;
    }
  }
  // An unknown type is shown as text: being string_like, its non-string values become their JSON
  // text.
  out.kind = prim(PrimitiveKind::String);
  out.editability = Editability::Degraded;
  return out;
}

// `parsed` is refilled in step with the result, so index i means the same column in both. The
// descriptors keep the full type text, wrappers included.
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

// Gives exactly one cell per type: missing cells become null and surplus ones are dropped.
ResultRow convert_row_cells(ResultRow row, const std::vector<ParsedChType>& types) {
  ResultRow out;
  out.reserve(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    Json v = i < row.size() ? std::move(row[i]) : Json(nullptr);
    const ColumnType& t = types[i].kind;
    if (!v.is_null()) {
      if (string_like(t)) {
        // In a String column, true becomes "true" and [1,2] becomes "[1,2]".
        if (!v.is_string()) v = Json(v.dump());
      } else if (keeps_digits(t)) {
        // A decimal arriving as a double has already lost its written form, so 1.10 gives "1.1"
        // here; CellSax keeps the digits when it knows the types.
        if (v.is_number()) v = Json(v.dump());
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

namespace {

// A whole JSONCompact document, read once its answer's reader took the server's error where the
// format frames one: a syntax error is the body's own.
void read_document(std::istream& in, CompactVisitor& visitor, const std::function<void()>& on_row_end = {},
                   const std::function<bool()>& overlong = {}) {
  while (in && std::isspace(in.peek())) in.get();
  // A blank body is an empty answer: the visitor is called for neither columns nor rows.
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
    // Has to come first, since a visitor that is full also ends the parse with a failure.
    if (sax.stopped()) return;
    if (overlong && overlong()) throw_overlong_row();
    throw_parse(*failure);
  }
  // Reached only when the document parsed to its end, so the visitor already has the rows sent
  // before the error.
  if (sax.exception()) throw body_exception_error(trim(*sax.exception()));
}

}  // namespace

// An error leaves by exception, and the rows collected so far are lost with it.
CompactAnswer parse_json_compact(std::string_view body) {
  std::istringstream in{std::string(body)};
  Collect collect;
  read_document(in, collect);
  return std::move(collect.answer);
}

// Searches backwards, so the last match wins. "Code: 60. DB::Exception: x" matches at a line's
// start; the same words after a space do not, which keeps most cell text from passing as an error.
std::optional<std::string> body_exception(std::string_view body) {
  static constexpr std::string_view kHead = "Code: ";
  // The test for 0 is needed because at - 1 would wrap to npos and restart the search from the
  // end, without ever finishing.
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
      // Steps back to a character's first byte. If a three-byte character starts at 2047,
      // text[2048] is a continuation byte, so the cut moves to 2047 and the whole character goes.
      std::size_t cut = 2048;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text.resize(cut);
    }
    return text;
  }
  return std::nullopt;
}

AppError body_exception_error(std::string_view text) {
  return make_app_error(ErrorCode::QUERY_001, "ClickHouse error: " + std::string(text));
}

// Writes out.columns cells whatever the row holds, padding a short row with null, so each row has
// the same width.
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

// Fractional numbers, null, arrays and objects are false, as is an integer above INT64_MAX. Of
// strings, only "1" and "true" in any case count.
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
  // Tested first because is_number_integer is true for unsigned values too, and reading a large
  // one as signed would wrap it.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return std::nullopt;
  std::string_view s = value.get_ref<const std::string&>();
  std::size_t digits_from = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // Refuses an empty string and a lone sign, which also makes s[0] below valid.
  if (digits_from == s.size()) return std::nullopt;
  for (std::size_t i = digits_from; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  // std::from_chars accepts a minus sign but no plus.
  if (s[0] == '+') s.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Catches overflow: "9223372036854775807" is read, while "9223372036854775808" gives nothing.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Null and the empty string both give "", so a caller that must tell them apart has to test for
// null first. Strings come back without quotes, other values as JSON text.
std::string value_to_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace qv::ch
