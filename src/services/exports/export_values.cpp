#include "services/exports/export_values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include "domain/database/bind_value.hpp"
#include "domain/database/bytes_cell.hpp"
#include "services/exports/export_writers.hpp"
#include "support/crypto/strict_base64.hpp"
#include "support/json/json_text.hpp"
#include "support/json/json_input.hpp"
#include "support/json/json_numbers.hpp"
#include "support/text/ascii.hpp"
#include "support/text/base64.hpp"
#include "support/text/hex.hpp"

namespace qv {

namespace {

std::string upper(std::string_view text) { return ascii_upper(text); }

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string hex_of(std::string_view bytes) { return hex_lower(bytes); }

std::optional<std::string> bytes_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return strict_base64_decode(value.get_ref<const std::string&>());
}

std::string binary_literal(const std::string& bytes, SqlDialect dialect) {
  switch (dialect) {
    // decode() reads the same whatever standard_conforming_strings says.
    case SqlDialect::PostgreSql: return "decode('" + hex_of(bytes) + "', 'hex')";
    case SqlDialect::SqlServer: return "0x" + hex_of(bytes);
    // Oracle reads a hex text into RAW.
    case SqlDialect::Oracle: return "HEXTORAW('" + hex_of(bytes) + "')";
    case SqlDialect::MySql:
    case SqlDialect::Sqlite:
    case SqlDialect::Generic: break;
  }
  return "X'" + hex_of(bytes) + "'";
}

// A text cell of a JSON column is the document's text; any other value is the document itself.
std::string json_document_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  json::append_value(out, value);
  return out;
}

// One element inside a PostgreSQL array literal: always quoted unless NULL, a number, a boolean
// or a nested array.
void append_pg_element(std::string& out, const Json& value, CellForm form);

void append_quoted_element(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void append_pg_array(std::string& out, const Json& array, CellForm form) {
  out += '{';
  bool first = true;
  for (const auto& element : array) {
    if (!first) out += ',';
    first = false;
    append_pg_element(out, element, form);
  }
  out += '}';
}

void append_pg_element(std::string& out, const Json& value, CellForm form) {
  if (value.is_null()) {
    out += "NULL";
  } else if (value.is_array() && form != CellForm::PgJsonArray) {
    append_pg_array(out, value, form);
  } else if (form == CellForm::PgJsonArray) {
    std::string text;
    json::append_value(text, value);
    append_quoted_element(out, text);
  } else if (value.is_string()) {
    auto bytes = form == CellForm::PgByteaArray ? bytes_of(value) : std::nullopt;
    append_quoted_element(out, bytes ? "\\x" + hex_of(*bytes) : value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    std::string text;
    json::append_value(text, value);
    append_quoted_element(out, text);
  } else {
    json::append_value(out, value);
  }
}

std::string pg_array_text(const Json& array, CellForm form) {
  std::string out;
  append_pg_array(out, array, form);
  return out;
}

bool is_pg_array_form(CellForm form) {
  return form == CellForm::PgArray || form == CellForm::PgByteaArray || form == CellForm::PgJsonArray;
}

bool is_decimal_digits(std::string_view text) {
  return !text.empty() && text.size() <= 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A PostgreSQL array that arrives in a column of a type this code does not name (an array of a
// catalogue type) is still an array.
CellForm form_of_value(const Json& value, CellForm form, SqlDialect dialect) {
  if (form == CellForm::Plain && dialect == SqlDialect::PostgreSql && value.is_array()) return CellForm::PgArray;
  if (is_pg_array_form(form) && !value.is_array()) return CellForm::Plain;
  return form;
}

void append_indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

void append_pretty(std::string& out, const Json& v, int depth) {
  if (v.is_object() && !v.empty()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out += first ? "\n" : ",\n";
      first = false;
      append_indent(out, depth + 1);
      json::append_string(out, it.key());
      out += ": ";
      append_pretty(out, it.value(), depth + 1);
    }
    out += '\n';
    append_indent(out, depth);
    out += '}';
  } else if (v.is_array() && !v.empty()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      out += first ? "\n" : ",\n";
      first = false;
      append_indent(out, depth + 1);
      append_pretty(out, e, depth + 1);
    }
    out += '\n';
    append_indent(out, depth);
    out += ']';
  } else {
    json::append_value(out, v);
  }
}

// Pretty-prints a JSON text in the layout of append_pretty, each number as its text is written.
// `rewritten`: the numbers JsonNumberFilter rewrote in the text, by their place, written as
// they stood (1e400).
class PrettyText final : public JsonEvents {
 public:
  PrettyText(std::string& out, int depth, const std::map<std::size_t, std::string>& rewritten)
      : out_(out), base_(depth), rewritten_(rewritten) {}

  bool null() override { return scalar("null"); }
  bool boolean(bool v) override { return scalar(v ? "true" : "false"); }
  bool number_integer(Json::number_integer_t v) override {
    if (const std::string* text = as_written()) return scalar(*text);
    before_value();
    json::append_int(out_, v);
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t v) override {
    if (const std::string* text = as_written()) return scalar(*text);
    before_value();
    json::append_uint(out_, v);
    return true;
  }
  bool number_float(Json::number_float_t, const std::string& text) override {
    const std::string* written = as_written();
    return scalar(written != nullptr ? *written : text);
  }
  bool string(std::string& v) override {
    before_value();
    json::append_string(out_, v);
    return true;
  }
  bool binary(Json::binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open('{'); }
  bool key(std::string& k) override {
    Frame& f = frames_.back();
    out_ += f.members ? ",\n" : "\n";
    ++f.members;
    append_indent(out_, base_ + static_cast<int>(frames_.size()));
    json::append_string(out_, k);
    out_ += ": ";
    after_key_ = true;
    return true;
  }
  bool end_object() override { return close('}'); }
  bool start_array(std::size_t) override { return open('['); }
  bool end_array() override { return close(']'); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool array;
    std::size_t members;
  };
  const std::string* as_written() {
    auto it = rewritten_.find(numbers_++);
    return it != rewritten_.end() ? &it->second : nullptr;
  }
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (frames_.empty() || !frames_.back().array) return;
    Frame& f = frames_.back();
    out_ += f.members ? ",\n" : "\n";
    ++f.members;
    append_indent(out_, base_ + static_cast<int>(frames_.size()));
  }
  bool scalar(std::string_view text) {
    before_value();
    out_ += text;
    return true;
  }
  bool open(char c) {
    before_value();
    out_ += c;
    frames_.push_back({c == '[', 0});
    return true;
  }
  bool close(char c) {
    const bool any = frames_.back().members != 0;
    frames_.pop_back();
    if (any) {
      out_ += '\n';
      append_indent(out_, base_ + static_cast<int>(frames_.size()));
    }
    out_ += c;
    return true;
  }

  std::string& out_;
  int base_;
  const std::map<std::size_t, std::string>& rewritten_;
  std::size_t numbers_ = 0;
  std::vector<Frame> frames_;
  bool after_key_ = false;
};

// SQLite stores the cast of a blob to TEXT as those very bytes.
std::string text_bytes_literal(const std::string& bytes, SqlDialect dialect) {
  if (dialect == SqlDialect::Sqlite) return "CAST(" + sqlite_blob_literal(bytes) + " AS TEXT)";
  return binary_literal(bytes, dialect);
}

// A ClickHouse String or FixedString type, inside Nullable and LowCardinality; the server's type
// names are case-sensitive.
std::string_view clickhouse_unwrapped(std::string_view type) {
  for (int level = 0; level < 8; ++level) {
    bool unwrapped = false;
    for (std::string_view wrapper : {std::string_view("Nullable("), std::string_view("LowCardinality(")}) {
      if (type.size() > wrapper.size() && type.substr(0, wrapper.size()) == wrapper && type.back() == ')') {
        type = type.substr(wrapper.size(), type.size() - wrapper.size() - 1);
        unwrapped = true;
      }
    }
    if (!unwrapped) break;
  }
  return type;
}

bool is_clickhouse_text_type(std::string_view type) {
  type = clickhouse_unwrapped(type);
  return type == "String" || (type.size() > 12 && type.substr(0, 12) == "FixedString(" && type.back() == ')');
}

bool is_clickhouse_number_type(std::string_view type) {
  type = clickhouse_unwrapped(type);
  // UInt8 ... Int256, Float32, Float64, Decimal(P, S), Decimal32(S) ...; not IntervalDay.
  for (std::string_view head : {"UInt", "Int", "Float", "Decimal"}) {
    if (type.size() > head.size() && type.substr(0, head.size()) == head) {
      const char next = type[head.size()];
      return (next >= '0' && next <= '9') || (head == "Decimal" && next == '(');
    }
  }
  return false;
}

// A number as the results show ClickHouse numbers in text: digits with an optional sign and
// fraction, or the server's names of NaN and the infinities.
bool is_clickhouse_number_text(std::string_view text) {
  if (text == "nan" || text == "inf" || text == "-inf" || text == "-nan" || text == "+inf") return true;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view("0") : text.substr(dot + 1);
  auto digits = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(whole) && digits(fraction);
}

std::string non_finite_word(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "Infinity" : "-Infinity";
}

// A NaN or an infinity as a literal of the dialect, where it has one.
std::optional<std::string> non_finite_literal(double value, SqlDialect dialect) {
  switch (dialect) {
    case SqlDialect::PostgreSql: return "'" + non_finite_word(value) + "'";
    // A REAL holds the infinities (a literal beyond the doubles), never NaN.
    case SqlDialect::Sqlite:
      if (std::isnan(value)) return std::nullopt;
      return value > 0 ? "9e999" : "-9e999";
    default: return std::nullopt;
  }
}

}  // namespace

bool is_non_finite(const Json& value) { return value.is_number_float() && !std::isfinite(value.get<double>()); }

CellForm cell_form(const ColumnDescriptor& column, SqlDialect dialect) {
  const std::string type = upper(column.type);
  if (!column.kind.variant && column.kind.kind == PrimitiveKind::Bytes) return CellForm::Bytes;
  if (!column.kind.variant && column.kind.kind == PrimitiveKind::Json) return CellForm::JsonDocument;
  if (type == "BYTEA") return CellForm::Bytes;
  if (type == "JSON" || type == "JSONB") return CellForm::JsonDocument;
  if (dialect == SqlDialect::MySql && (type == "BIT" || type.rfind("BIT(", 0) == 0)) return CellForm::BitNumber;
  if (dialect == SqlDialect::Generic && is_clickhouse_text_type(column.type)) return CellForm::ChText;
  if (dialect == SqlDialect::Generic && is_clickhouse_number_type(column.type)) return CellForm::ChNumber;
  if (dialect == SqlDialect::MySql && type == "GEOMETRY") return CellForm::MySqlGeometry;
  if (dialect == SqlDialect::PostgreSql && ends_with(type, "[]")) {
    if (type == "BYTEA[]") return CellForm::PgByteaArray;
    if (type == "JSON[]" || type == "JSONB[]") return CellForm::PgJsonArray;
    return CellForm::PgArray;
  }
  return CellForm::Plain;
}

std::vector<CellForm> cell_forms(const std::vector<ColumnDescriptor>& columns, SqlDialect dialect) {
  std::vector<CellForm> forms;
  forms.reserve(columns.size());
  for (const auto& c : columns) forms.push_back(cell_form(c, dialect));
  return forms;
}

std::string sql_cell_literal(const Json& value, CellForm form, SqlDialect dialect) {
  if (value.is_null()) return "NULL";
  if (std::optional<std::string> text = text_bytes_cell_data(value)) return text_bytes_literal(*text, dialect);
  if (std::optional<BindBytes> bytes = bytes_cell_data(value)) {
    return binary_literal(std::string(bytes->data.begin(), bytes->data.end()), dialect);
  }
  // Negative zero as a literal that keeps its sign: a bare -0.0 is the negation of a decimal zero
  // on PostgreSQL (0) and of an integer zero on SQLite.
  if (value.is_number_float() && value.get<double>() == 0 && std::signbit(value.get<double>())) {
    switch (dialect) {
      case SqlDialect::PostgreSql: return "'-0'";
      case SqlDialect::MySql: return "-0e0";
      default: return "-0.0";
    }
  }
  if (is_non_finite(value)) {
    if (auto literal = non_finite_literal(value.get<double>(), dialect)) return *literal;
  }
  const StringEscaping escaping = string_escaping_for(dialect);
  form = form_of_value(value, form, dialect);
  switch (form) {
    case CellForm::Bytes:
      // SQLite's blobs come as bytes cells: a text in its BLOB column is a text.
      if (dialect == SqlDialect::Sqlite && value.is_string()) break;
      if (auto bytes = bytes_of(value)) return binary_literal(*bytes, dialect);
      break;
    case CellForm::JsonDocument: return sql_literal(Json(json_document_text(value)), dialect);
    case CellForm::PgArray:
    case CellForm::PgByteaArray:
    case CellForm::PgJsonArray: return sql_string_literal(pg_array_text(value, form), escaping);
    case CellForm::ChText:
      if (value.is_string()) {
        if (std::optional<std::string> bytes = shown_text_bytes(value.get_ref<const std::string&>())) {
          return clickhouse_bytes_literal(*bytes);
        }
        return clickhouse_text_literal(value.get_ref<const std::string&>());
      }
      break;
    case CellForm::ChNumber:
      // The server's VALUES reader takes no text for a number.
      if (value.is_string() && is_clickhouse_number_text(value.get_ref<const std::string&>())) {
        return value.get<std::string>();
      }
      break;
    case CellForm::BitNumber:
      // A quoted text would be read as the bytes of its characters.
      if (value.is_string() && is_decimal_digits(value.get_ref<const std::string&>())) {
        return value.get<std::string>();
      }
      break;
    case CellForm::MySqlGeometry:
      // A quoted text is no geometry to the server: its WKT is read back by ST_GeomFromText.
      if (value.is_string()) return "ST_GeomFromText(" + sql_literal(value, dialect) + ")";
      break;
    case CellForm::Plain: break;
  }
  return sql_literal(value, dialect);
}

std::string export_cell_text(const Json& value, CellForm form, SqlDialect dialect) {
  // Bytes in Base64, as they are shown; SQLite's in its blob literal, which tells them from a
  // text in a column of any type.
  if (std::optional<BindBytes> bytes = bytes_cell_data(value)) {
    const std::string data(bytes->data.begin(), bytes->data.end());
    if (dialect == SqlDialect::Sqlite) return sqlite_blob_literal(data);
    return strict_base64_encode(data);
  }
  // A text of bytes that are not UTF-8: SQLite's cast of its blob literal, which an import reads
  // back as that text.
  if (std::optional<std::string> text = text_bytes_cell_data(value)) {
    if (dialect == SqlDialect::Sqlite) return text_bytes_literal(*text, dialect);
    return strict_base64_encode(*text);
  }
  // A NaN or an infinity has no JSON text: its word, whatever the column's declared type (SQLite
  // keeps a REAL in a column declared JSON).
  if (is_non_finite(value)) return non_finite_word(value.get<double>());
  form = form_of_value(value, form, dialect);
  switch (form) {
    case CellForm::Bytes:
      // PostgreSQL reads its own hex form back into the bytes (an empty value is "\x", not NULL).
      if (dialect == SqlDialect::PostgreSql) {
        if (auto bytes = bytes_of(value)) return "\\x" + hex_of(*bytes);
      }
      break;
    case CellForm::JsonDocument: return json_document_text(value);
    case CellForm::PgArray:
    case CellForm::PgByteaArray:
    case CellForm::PgJsonArray: return pg_array_text(value, form);
    case CellForm::BitNumber:
    case CellForm::ChText:
    case CellForm::ChNumber:
    case CellForm::MySqlGeometry:
    case CellForm::Plain: break;
  }
  return cell_text(value);
}

void append_pretty_cell(std::string& out, const Json& value, CellForm form, int depth) {
  if (std::optional<BindBytes> bytes = bytes_cell_data(value)) {
    json::append_string(out, strict_base64_encode(std::string(bytes->data.begin(), bytes->data.end())));
    return;
  }
  // JSON text holds no bytes that are not UTF-8: their Base64, as they are shown.
  if (std::optional<std::string> text = text_bytes_cell_data(value)) {
    json::append_string(out, strict_base64_encode(*text));
    return;
  }
  if (is_non_finite(value)) {
    json::append_string(out, non_finite_word(value.get<double>()));
    return;
  }
  if (form == CellForm::JsonDocument && value.is_string()) {
    std::string text;
    // Numbers beyond the doubles, which the server keeps, pass the parser rewritten.
    JsonNumberFilter filter;
    std::string doc;
    filter.feed(value.get_ref<const std::string&>(), doc);
    filter.finish(doc);
    PrettyText printer(text, depth, filter.rewritten());
    bool ok = false;
    try {
      ok = parse_json_events(doc, printer);
    } catch (const JsonParseError&) {
      ok = false;
    } catch (const Json::exception&) {
      ok = false;
    }
    if (ok) {
      out += text;
      return;
    }
  }
  append_pretty(out, value, depth);
}

std::string shortest_double_text(double value) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string out(buffer, ec == std::errc() ? end : buffer);
  for (char& c : out) {
    if (c == 'e') c = 'E';
  }
  return out;
}

}  // namespace qv
