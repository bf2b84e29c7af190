/*
 * Turns values into ClickHouse SQL text and takes ClickHouse statements apart. Three writers share
 * the number and byte helpers: ch_param_literal for bound parameters, append_cell_text for the
 * text a CAST reads, and append_value_literal for cells of exported rows. Column types are read as
 * text by peeling wrappers and splitting arguments, so the writers recurse into a type and its
 * value together. The statement functions lex the text and cut pieces out by token offsets, so
 * tokens must be used with the same view they were lexed from. Nothing is kept between calls.
 */
#include "providers/database/clickhouse/ch_sql.hpp"

#include <charconv>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "providers/database/clickhouse/ch_http.hpp"
#include "providers/database/clickhouse/ch_values.hpp"
#include "support/errors/errors.hpp"
#include "support/json/json_input.hpp"
#include "support/sql/lexer.hpp"
#include "support/sql/dialect.hpp"
#include "support/sql/parser.hpp"
#include "support/text/ascii.hpp"
#include "support/text/base64.hpp"
#include "support/text/hex.hpp"

namespace qv::ch {

// Cuts at commas outside parentheses and quotes: "String, Tuple(Int32, String)" gives "String" and
// "Tuple(Int32, String)". The pieces are views into `inner`, so its text must outlive them.
std::vector<std::string_view> split_type_args(std::string_view inner) {
  std::vector<std::string_view> out;
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  auto trimmed = [](std::string_view t) {
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    return t;
  };
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (quote != 0) {
      // The character after a backslash is skipped, so an escaped quote does not end the quoted
      // name and a comma behind it does not split.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '\'' || c == '`' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(trimmed(inner.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The last piece has no comma after it and is added here, even when empty. The result therefore
  // holds at least one entry, and empty input gives one empty view.
  out.push_back(trimmed(inner.substr(start)));
  return out;
}

namespace {

using sql::Token;
using sql::TokenKind;

std::string_view trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Trimmed, without trailing semicolons.
std::string_view statement_body(std::string_view sql) {
  std::string_view s = trim(sql);
  while (!s.empty() && s.back() == ';') s = trim(s.substr(0, s.size() - 1));
  return s;
}

bool is_name(const Token& t) { return t.kind == TokenKind::Word || t.kind == TokenKind::QuotedIdentifier; }

// The comparison ignores case, and a quoted identifier does not match: a column quoted as "where"
// is not taken for the keyword.
bool word_is(std::string_view text, const Token& t, std::string_view w) {
  return t.kind == TokenKind::Word && ascii_iequals(sql::token_text(text, t), w);
}

// Reads name(.name)* from tokens[i]; answers the index after it, or none.
std::optional<std::size_t> read_table_name(const std::vector<Token>& toks, std::size_t i) {
  // The token at i must itself be a name. After it a dot is taken only together with the name
  // behind it, so the returned index is one past a whole name and may equal the token count.
  if (i >= toks.size() || !is_name(toks[i])) return std::nullopt;
  ++i;
  while (i + 1 < toks.size() && toks[i].kind == TokenKind::Dot && is_name(toks[i + 1])) i += 2;
  return i;
}

// The first depth-0 token at or after `from` that is the word, or none.
std::optional<std::size_t> find_word(std::string_view text, const std::vector<Token>& toks, std::size_t from,
                                     std::string_view w) {
  // Depth is counted from `from`, not from the start of the statement, so `from` must lie outside
  // parentheses.
  int depth = 0;
  for (std::size_t i = from; i < toks.size(); ++i) {
    if (toks[i].kind == TokenKind::LParen) ++depth;
    if (toks[i].kind == TokenKind::RParen) --depth;
    // Words inside parentheses are passed over: in SET a = (SELECT x FROM u WHERE y) WHERE id = 1
    // the search for WHERE finds the second one.
    if (depth == 0 && word_is(text, toks[i], w)) return i;
  }
  return std::nullopt;
}

// Copies the source from the start of token `first` to the end of token last_excl - 1, so spacing
// between the tokens stays as written. An empty range gives an empty string and touches no token.
std::string slice(std::string_view text, const std::vector<Token>& toks, std::size_t first, std::size_t last_excl) {
  if (first >= last_excl) return {};
  return std::string(text.substr(toks[first].begin, toks[last_excl - 1].end - toks[first].begin));
}

// The shortest literal the server reads back as the same double. Its parser refuses
// subnormal literals, so those travel as their bytes; -0 keeps its sign as a float literal.
std::string double_literal(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Both zeros compare equal to 0, so the sign bit tells them apart.
  if (v == 0) return std::signbit(v) ? "-0e0" : "0";
  if (std::fpclassify(v) == FP_SUBNORMAL) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "reinterpretAsFloat64(unhex('";
    // Bytes are written lowest first, two digits each, the order reinterpretAsFloat64 reads them
    // in. The smallest subnormal has bits 1 and gives 0100000000000000.
    for (int i = 0; i < 8; ++i, bits >>= 8) {
      out += hex[(bits >> 4) & 15];
      out += hex[bits & 15];
    }
    return out + "'))";
  }
  char buf[64];
  // The shortest form of a double fits well inside 64 characters, so the error code needs no
  // check.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

// A text the server shows for a float cell ("nan", "inf", "-inf", digits with an exponent).
std::optional<double> float_text(std::string_view t) {
  t = trim(t);
  if (t == "nan" || t == "+nan" || t == "-nan") return std::numeric_limits<double>::quiet_NaN();
  if (t == "inf" || t == "+inf") return std::numeric_limits<double>::infinity();
  if (t == "-inf") return -std::numeric_limits<double>::infinity();
  // from_chars takes no leading plus, so it is dropped first; "+1.5" reads as 1.5.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  // The whole text must be consumed and in range: "1.5x", "1e999" and an empty text answer none
  // instead of a partial value.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return d;
}

// The arguments of `name(...)` at depth 0 (quotes respected), or none when the type is not that.
std::optional<std::vector<std::string_view>> type_args(std::string_view type, std::string_view name) {
  type = trim(type);
  // The length check comes first because it makes the index at name.size() valid. Requiring the
  // parenthesis right after the name keeps a longer type name with the same beginning from
  // matching.
  if (type.size() < name.size() + 2 || !ascii_iequals(type.substr(0, name.size()), name) ||
      type[name.size()] != '(' || type.back() != ')') {
    return std::nullopt;
  }
  // For "Array(Int32)" and "Array" this takes 12 - 5 - 2 = 5 characters from index 6, which is
  // "Int32".
  return split_type_args(type.substr(name.size() + 1, type.size() - name.size() - 2));
}

// Peels one outer Nullable only. LowCardinality(Nullable(String)) comes back unchanged;
// unwrapped_type goes through both wrappers.
std::string_view without_nullable(std::string_view type) {
  if (auto args = type_args(type, "Nullable"); args && args->size() == 1) return (*args)[0];
  return trim(type);
}

// A cell as the results show it (arrays and tuples as JSON lists, 64-bit integers and decimals as
// digits, NaN and the infinities as their names) written as the literal of the column's type.
std::string json_cell_literal(const Json& v, std::string_view type) {
  // NULL is decided before the type is looked at, so it is written the same way at every nesting
  // level.
  if (v.is_null()) return "NULL";
  const std::string_view t = without_nullable(type);
  if (v.is_array()) {
    if (auto element = type_args(t, "Array"); element && element->size() == 1) {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + json_cell_literal(v[i], (*element)[0]);
      return out + "]";
    }
    // A tuple needs one type per value; when the counts differ, the list falls through to its JSON
    // text as a quoted string.
    if (auto elements = type_args(t, "Tuple"); elements && elements->size() == v.size()) {
      std::string out = "(";
      for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + json_cell_literal(v[i], (*elements)[i]);
      return out + ")";
    }
    return quote_ch_string(v.dump());
  }
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number()) return double_literal(v.get<double>());
  // Texts go back through ch_param_literal with the element's type, so digits inside an Array of a
  // numeric type become numbers and not quoted strings. The two functions call each other for
  // nested values.
  if (v.is_string()) return ch_param_literal(BindValue(v.get<std::string>()), t);
  return quote_ch_string(v.dump());
}

bool plain_decimal(std::string_view s);

// Whether the type's values are written bare in the server's text form (numbers).
bool numeric_text_type(std::string_view type) {
  const ColumnType kind = parse_clickhouse_type(type).kind;
  // A type flagged as variant counts as not numeric whatever its kind says, so its texts are
  // quoted.
  if (kind.variant) return false;
  switch (kind.kind) {
    case PrimitiveKind::Bool:
    case PrimitiveKind::Int32:
    case PrimitiveKind::Int64:
    case PrimitiveKind::Float32:
    case PrimitiveKind::Float64:
    case PrimitiveKind::Decimal: return true;
    default: return false;
  }
}

// A cell as the results show it written in the server's text form of the column's type (the
// form CAST from a String reads): arrays and tuples nested, numbers bare with every digit, other
// texts quoted.
void append_cell_text(std::string& out, const Json& v, std::string_view type) {
  // The type is used without its Nullable, while a null value still becomes NULL below.
  const std::string_view t = without_nullable(type);
  if (v.is_null()) {
    out += "NULL";
  } else if (v.is_array()) {
    const auto element = type_args(t, "Array");
    const auto elements = type_args(t, "Tuple");
    // Parentheses are used only when the type is a Tuple with as many elements as the value. Other
    // lists get square brackets, and without a matching Array type their elements are written with
    // an empty type.
    const bool tuple = !element && elements && elements->size() == v.size();
    out += tuple ? '(' : '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      append_cell_text(out, v[i], tuple ? (*elements)[i] : element && element->size() == 1 ? (*element)[0] : "");
    }
    out += tuple ? ')' : ']';
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? '1' : '0';
  } else if (v.is_number_integer()) {
    out += v.dump();
  } else if (v.is_number()) {
    const double d = v.get<double>();
    // to_chars may spell these values differently, so the names are written by hand.
    if (std::isnan(d)) {
      out += "nan";
    } else if (std::isinf(d)) {
      out += d < 0 ? "-inf" : "inf";
    } else {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, end);
    }
  } else if (v.is_string() && numeric_text_type(t) &&
             (plain_decimal(v.get_ref<const std::string&>()) || float_text(v.get_ref<const std::string&>()))) {
    // The text is copied as it stands, not converted, because a double would lose digits of a long
    // integer or decimal such as 18446744073709551615.
    out += v.get_ref<const std::string&>();
  } else if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    // The form bytes that are not UTF-8 are shown in goes back as those bytes.
    std::optional<std::string> bytes = holds_text_bytes(t) ? shown_text_bytes(text) : std::nullopt;
    // These quotes belong to the inner text. When the caller wraps the result in a CAST string,
    // they are escaped once more by quote_ch_string.
    out += bytes ? clickhouse_bytes_literal(*bytes) : quote_ch_string(text);
  } else {
    out += quote_ch_string(v.dump());
  }
}

// Accepts one optional sign, digits and at most one dot, with at least one digit. "-12.50", "1."
// and ".5" pass; "-", "." and "1e5" do not. Callers write such text into SQL without quotes, so
// loosening this changes what can reach a statement bare.
bool plain_decimal(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  int dots = 0;
  bool digit = false;
  for (char c : s) {
    if (c == '.') {
      if (++dots > 1) return false;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else {
      return false;
    }
  }
  return digit;
}

}  // namespace

// Quotes and backslashes each get a backslash in one pass, so an added backslash is not escaped
// again: it's becomes it\'s. The surrounding quotes are added by quote_ch_string.
std::string escape_ch_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string quote_ch_string(std::string_view text) { return "'" + escape_ch_literal(text) + "'"; }

// Wraps the name in backticks and escapes backticks and backslashes inside it. The name must come
// in unquoted, since quotes already around it would become part of the name.
std::string quote_ch_identifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`' || c == '\\') out += '\\';
    out += c;
  }
  return out + "`";
}

std::string unquote_identifier(std::string_view part) {
  std::string_view t = trim(part);
  auto undo = [&](char q) {
    std::string out;
    std::string_view inner = t.substr(1, t.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      // Of a doubled quote one is kept, so "a""b" gives a"b.
      if (inner[i] == q && i + 1 < inner.size() && inner[i + 1] == q) ++i;
    }
    return out;
  };
  // The length check keeps a lone quote character from being read as an opening and a closing one,
  // which would make size - 2 wrap around. Text without matching outer quotes comes back trimmed
  // and otherwise unchanged.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return undo('"');
  if (t.size() >= 2 && t.front() == '`' && t.back() == '`') return undo('`');
  return std::string(t);
}

std::pair<std::optional<std::string>, std::string> split_qualified_name(std::string_view name) {
  char quote = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (quote != 0) {
      // A doubled quote closes and reopens the name at once, so a dot after it is still seen as
      // quoted.
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '`') {
      quote = c;
    } else if (c == '.') {
      // Only the first dot outside quotes splits; a.b.c gives "a" and "b.c".
      return {unquote_identifier(name.substr(0, i)), unquote_identifier(name.substr(i + 1))};
    }
  }
  return {std::nullopt, unquote_identifier(name)};
}

std::string qualified_ch_name(std::string_view database, std::string_view table) {
  auto [first, second] = split_qualified_name(table);
  // A database named in `table` wins over the argument: database db1 with table db2.t gives db2
  // and t, each quoted on its own so the dot stays a separator.
  if (first) return quote_ch_identifier(*first) + "." + quote_ch_identifier(second);
  if (database.empty()) return quote_ch_identifier(table);
  return quote_ch_identifier(database) + "." + quote_ch_identifier(table);
}

namespace {

// The type inside Nullable and LowCardinality wrappers.
std::string_view unwrapped_type(std::string_view column_type) {
  std::string_view t = trim(column_type);
  // Each turn peels one wrapper in whichever order they come, so LowCardinality(Nullable(String))
  // takes two turns to reach String. The limit bounds the work on a very deeply wrapped type.
  for (std::size_t level = 0; level < kMaxJsonDepth; ++level) {
    auto inner = type_args(t, "Nullable");
    if (!inner) inner = type_args(t, "LowCardinality");
    if (!inner || inner->size() != 1) break;
    t = (*inner)[0];
  }
  return t;
}

}  // namespace

namespace {

// One value of a composite cell in the VALUES text form of its type: arrays, tuples and maps
// nested, numbers bare, texts as literals without a raw line break (clickhouse-client reads an
// INSERT's data up to the end of its line).
void append_value_literal(std::string& out, const Json& v, std::string_view type, int depth) {
  // Every recursive call below passes depth + 1, so a value nested past the limit throws before it
  // can exhaust the stack.
  if (depth > static_cast<int>(kMaxJsonDepth)) throw make_app_error(ErrorCode::EXPORT_001, "Value nested too deeply");
  const std::string_view t = unwrapped_type(type);
  if (v.is_null()) {
    out += "NULL";
    return;
  }
  // A Map needs both its type and a JSON object. An object under another type is written further
  // down as a quoted JSON text.
  if (auto kv = type_args(t, "Map"); kv && kv->size() == 2 && v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      // JSON object keys are texts, so the key is wrapped as a value and written by the map's key
      // type: for Map(Int32, String) the key "1" comes out as a bare 1.
      append_value_literal(out, Json(it.key()), (*kv)[0], depth + 1);
      out += ": ";
      append_value_literal(out, it.value(), (*kv)[1], depth + 1);
    }
    out += '}';
    return;
  }
  if (v.is_array()) {
    const auto element = type_args(t, "Array");
    const auto elements = type_args(t, "Tuple");
    // A list is a tuple only when the type is not an Array and the counts agree, as in
    // append_cell_text.
    const bool tuple = !(element && element->size() == 1) && elements && elements->size() == v.size();
    out += tuple ? '(' : '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      append_value_literal(out, v[i], tuple ? (*elements)[i] : element && element->size() == 1 ? (*element)[0] : "",
                           depth + 1);
    }
    out += tuple ? ')' : ']';
    return;
  }
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    // A text that is not a number falls through to a quoted literal even when the column is
    // numeric.
    if (numeric_text_type(t) && (plain_decimal(text) || float_text(text))) {
      out += text;
      return;
    }
    std::optional<std::string> bytes = holds_text_bytes(t) ? shown_text_bytes(text) : std::nullopt;
    out += bytes ? clickhouse_bytes_literal(*bytes) : clickhouse_text_literal(text);
    return;
  }
  if (v.is_object()) {
    out += clickhouse_text_literal(v.dump());
    return;
  }
  // Booleans and JSON numbers need no line break handling, so they share the form append_cell_text
  // writes.
  append_cell_text(out, v, t);
}

}  // namespace

// Answers a literal for aggregate states, arrays, tuples and maps. None means the cell is not one
// of these, or does not have the shape its type asks for, and the caller has to write it another
// way.
std::optional<std::string> export_cell_literal(const Json& cell, std::string_view column_type) {
  const std::string_view t = unwrapped_type(column_type);
  if (type_args(t, "AggregateFunction")) {
    // A state is its serialized bytes; VALUES reads them back from a quoted string.
    if (!cell.is_string()) return std::string("NULL");
    const std::string& text = cell.get_ref<const std::string&>();
    // When the text is not in the shown form for bytes, its own characters are taken as the bytes.
    return clickhouse_bytes_literal(shown_text_bytes(text).value_or(text));
  }
  if (!type_args(t, "Array") && !type_args(t, "Tuple") && !type_args(t, "Map")) return std::nullopt;
  const Json* value = &cell;
  Json parsed;
  if (cell.is_string()) {
    // A composite shown as its JSON text.
    try {
      parsed = parse_json_bounded(cell.get_ref<const std::string&>());
    } catch (const std::exception&) {
      // A text that does not parse answers none instead of failing the call. The nesting error
      // from append_value_literal lies outside this try and does reach the caller.
      return std::nullopt;
    }
    value = &parsed;
  }
  // A lone number, text or boolean cannot be a value of a composite type.
  if (!value->is_null() && !value->is_array() && !value->is_object()) return std::nullopt;
  std::string out;
  append_value_literal(out, *value, t, 0);
  return out;
}

// Looks through Nullable and LowCardinality but not into containers: LowCardinality(String) holds
// text bytes, Array(String) does not.
bool holds_text_bytes(std::string_view column_type) {
  const std::string_view t = unwrapped_type(column_type);
  return ascii_iequals(t, "String") || type_args(t, "FixedString").has_value();
}

std::string unhex_literal(std::string_view bytes) { return "unhex('" + hex_lower(bytes) + "')"; }

std::string ch_param_literal(const BindValue& value, std::string_view column_type, bool mutation) {
  // The type a text is cast to: a mutation's rewrite takes no constant of a Nullable type.
  const std::string_view cast_type = mutation ? without_nullable(column_type) : trim(column_type);
  // The typed cases for a text run first and the first that fits returns, so their order matters:
  // raw bytes, lists, floats, dates and UUIDs, then plain numbers. An empty column_type skips them
  // all and leaves the choice to the value's own type at the end.
  if (const auto* text = std::get_if<std::string>(&value.value); text && holds_text_bytes(column_type)) {
    // The form bytes that are not UTF-8 are shown in goes back as those bytes.
    if (std::optional<std::string> bytes = shown_text_bytes(*text)) {
      const std::string_view t = unwrapped_type(column_type);
      // The cast names the type without its wrappers, which gives the bytes the column's fixed
      // length type instead of String.
      if (type_args(t, "FixedString")) return "CAST(" + unhex_literal(*bytes) + " AS " + std::string(t) + ")";
      return unhex_literal(*bytes);
    }
  }
  if (const auto* text = std::get_if<std::string>(&value.value); text && !column_type.empty()) {
    const std::string_view inner = without_nullable(column_type);
    if (type_args(inner, "Array") || type_args(inner, "Tuple")) {
      // A failed parse is not caught here, so it ends the call with that error, unlike in
      // export_cell_literal.
      Json cell = parse_json_bounded(*text);
      if (cell.is_array() && mutation) {
        std::string cell_text;
        append_cell_text(cell_text, cell, inner);
        // A mutation gets the list as one cast string: [1, 2] for Array(Int32) becomes
        // CAST('[1,2]' AS Array(Int32)). Outside a mutation the same value is the literal [1, 2].
        return "CAST(" + quote_ch_string(cell_text) + " AS " + std::string(inner) + ")";
      }
      if (cell.is_array()) return json_cell_literal(cell, inner);
    }
    const ColumnType kind = parse_clickhouse_type(column_type).kind;
    if (!kind.variant && (kind.kind == PrimitiveKind::Float32 || kind.kind == PrimitiveKind::Float64)) {
      // The text is read and written again as a double, so "+1.50" becomes 1.5. Text that is no
      // float goes on to the cases below.
      if (auto d = float_text(*text)) return double_literal(*d);
    }
    // Mutations take no text for dates, times and UUIDs: the text is cast to the column's own
    // type when that type is a plain name.
    const bool plain_type = column_type.find_first_not_of(
                                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789(), ") == std::string_view::npos;
    if (!kind.variant && plain_type &&
        (kind.kind == PrimitiveKind::Date || kind.kind == PrimitiveKind::Datetime || kind.kind == PrimitiveKind::Uuid)) {
      // A type with other characters, such as DateTime('UTC') with its quotes, does not get here
      // and ends as a plain quoted string.
      return "CAST(" + quote_ch_string(*text) + " AS " + std::string(cast_type) + ")";
    }
  }
  if (const auto* text = std::get_if<std::string>(&value.value); text && !column_type.empty() && plain_decimal(*text)) {
    const ColumnType kind = parse_clickhouse_type(column_type).kind;
    const bool numeric = !kind.variant && (kind.kind == PrimitiveKind::Int32 || kind.kind == PrimitiveKind::Int64 ||
                                           kind.kind == PrimitiveKind::Float32 || kind.kind == PrimitiveKind::Float64 ||
                                           kind.kind == PrimitiveKind::Decimal);
    // The server's own type text of the column (a numeric one: letters, digits, parentheses,
    // commas and spaces); a plain number otherwise.
    const bool plain_type = column_type.find_first_not_of(
                                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789(), ") == std::string_view::npos;
    // The cast keeps the digits as text: "12.50" for Decimal(10, 2) becomes CAST('12.50' AS
    // Decimal(10, 2)). For Nullable(Int64) a mutation casts to Int64, other callers to the full
    // type.
    if (numeric && plain_type) return "CAST(" + quote_ch_string(*text) + " AS " + std::string(cast_type) + ")";
    if (numeric) return *text;
  }
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "NULL";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "1" : "0";
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return double_literal(static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return quote_ch_string(v);
        } else if constexpr (std::is_same_v<T, BindBytes>) {
          // Raw bytes travel as hex digits, so no byte needs escaping.
          return unhex_literal(std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size()));
        } else if constexpr (std::is_same_v<T, BindDecimal>) {
          std::string_view t = trim(v.text);
          // A decimal is written without quotes, so a text plain_decimal refuses, one with an
          // exponent among them, throws instead of being copied into the statement.
          if (!plain_decimal(t)) throw unsupported_param_kind_error("ClickHouse", ParamKind::Decimal);
          return std::string(t);
        } else if constexpr (std::is_same_v<T, BindArray>) {
          std::string out = "[";
          for (std::size_t i = 0; i < v.items.size(); ++i) {
            if (i > 0) out += ", ";
            // Items are written without a column type, so each one is formed by its own value type
            // alone.
            out += ch_param_literal(v.items[i]);
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, BindJson> || std::is_same_v<T, BindEjson>) {
          return quote_ch_string(v.json_text());
        } else {
          // Date, time, date-time, interval, UUID and address texts.
          return quote_ch_string(v.text);
        }
      },
      value.value);
}

// Copies the statement and replaces each ? outside quotes and comments with the next parameter's
// literal: a = ? AND b = '?' with the number 5 gives a = 5 AND b = '?'. Inserted literals are not
// scanned again, so a ? inside a value stays as it is.
std::string bind_params(std::string_view sql, const std::vector<BindValue>& params, const ParamTypeHints* hints,
                        bool mutation) {
  auto column_type = [&](std::size_t i) -> std::string_view {
    // With no hint for a parameter the type is empty, and ch_param_literal then goes by the value
    // alone.
    if (hints == nullptr || i >= hints->size() || !(*hints)[i]) return {};
    const auto* details = (*hints)[i]->details_as<ChTypeDetails>();
    return details != nullptr ? std::string_view(details->type) : std::string_view();
  };
  std::string out;
  out.reserve(sql.size());
  std::size_t placeholders = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      out += c;
      // Leaves i on the closing quote, and the outer loop steps past it. An unclosed quote copies
      // the rest of the statement.
      for (++i; i < sql.size(); ++i) {
        out += sql[i];
        // The character after a backslash is copied along with it, so an escaped quote does not
        // end the string and expose a later ? as a placeholder.
        if (sql[i] == '\\' && i + 1 < sql.size()) {
          out += sql[++i];
        } else if (sql[i] == c) {
          // A doubled quote is one quote inside the text, so the copy goes on.
          if (i + 1 < sql.size() && sql[i + 1] == c) {
            out += sql[++i];
          } else {
            break;
          }
        }
      }
    } else if ((c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') || c == '#') {
      std::size_t end = sql.find('\n', i);
      // A comment on the last line has no line break; ending at the last character makes the copy
      // below stop exactly at the end of the text.
      if (end == std::string_view::npos) end = sql.size() - 1;
      out.append(sql.substr(i, end - i + 1));
      i = end;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      std::size_t end = sql.find("*/", i + 2);
      // The end is the closing slash, one past the star that find answers. An unclosed comment
      // runs to the end of the text.
      end = end == std::string_view::npos ? sql.size() - 1 : end + 1;
      out.append(sql.substr(i, end - i + 1));
      i = end;
    } else if (c == '?') {
      // Every placeholder is counted, also those past the last parameter, so the message below can
      // give the real numbers.
      ++placeholders;
      if (next < params.size()) {
        out += ch_param_literal(params[next], column_type(next), mutation);
        ++next;
      } else {
        out += c;
      }
    } else {
      out += c;
    }
  }
  // Checked after the whole scan, so too few and too many parameters both throw, and a partly
  // bound statement is not returned.
  if (placeholders != params.size()) {
    throw make_app_error(ErrorCode::VALID_001, "ClickHouse mutation placeholder/param count mismatch: " +
                                                   std::to_string(placeholders) + " `?` placeholder(s) for " +
                                                   std::to_string(params.size()) + " param(s)");
  }
  return out;
}

bool plain_decimal_text(std::string_view text) { return plain_decimal(text); }

bool is_insert_statement(std::string_view sql) {
  sql::LexResult lex = sql::lex_sql(sql, ParserDialect::ClickHouse);
  for (const Token& t : lex.tokens) {
    // Opening parentheses before the statement are skipped; the first other token decides.
    if (t.kind == TokenKind::LParen) continue;
    return word_is(sql, t, "INSERT");
  }
  return false;
}

bool insert_carries_rows(std::string_view sql) {
  sql::LexResult lex = sql::lex_sql(sql, ParserDialect::ClickHouse);
  const auto& toks = lex.tokens;
  std::size_t i = 0;
  while (i < toks.size() && toks[i].kind == TokenKind::LParen) ++i;
  if (i >= toks.size() || !word_is(sql, toks[i], "INSERT")) return false;
  int depth = 0;
  for (++i; i < toks.size(); ++i) {
    if (toks[i].kind == TokenKind::LParen) ++depth;
    if (toks[i].kind == TokenKind::RParen) --depth;
    // Words inside parentheses do not count, so a column named format in INSERT INTO t (format)
    // SELECT 1 does not make this answer true.
    if (depth != 0) continue;
    // Whichever keyword comes first decides: a query here means the rows come from SELECT, and a
    // later FORMAT is not reached.
    if (word_is(sql, toks[i], "SELECT") || word_is(sql, toks[i], "WITH")) return false;
    if (word_is(sql, toks[i], "VALUES") || word_is(sql, toks[i], "FORMAT")) return true;
  }
  return false;
}

std::optional<std::uint64_t> written_rows(std::string_view summary) {
  Json j = parse_json_bounded(summary);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("written_rows");
  if (it == j.end()) return std::nullopt;
  // The count may be a JSON number or a text of digits; "3" and 3 both give 3. A negative number
  // is neither and answers none.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (!it->is_string()) return std::nullopt;
  const std::string& t = it->get_ref<const std::string&>();
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The digits must fill the whole text and fit 64 bits, or the count is taken as absent.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<MutationShape> parse_mutation(std::string_view sql_text) {
  // Parsing, lexing and slicing all use this trimmed view, because token offsets count from its
  // start.
  std::string_view text = statement_body(sql_text);
  sql::ParseResult parsed = sql::parse_sql(text, ParserDialect::ClickHouse);
  if (parsed.statements.size() != 1) return std::nullopt;
  const auto type = parsed.statements[0].type;
  if (type != sql::StatementType::Update && type != sql::StatementType::Delete) return std::nullopt;
  sql::LexResult lex = sql::lex_sql(text, ParserDialect::ClickHouse);
  if (!lex.ok()) return std::nullopt;
  const auto& toks = lex.tokens;
  for (const Token& t : toks) {
    // statement_body already took the trailing semicolons, so one found here stands inside the
    // text.
    if (t.kind == TokenKind::Semicolon) return std::nullopt;
  }
  MutationShape shape;
  std::size_t where = 0;
  std::size_t name_end = 0;
  // In UPDATE db.t SET a = 1 WHERE id = 2 the name ends at token 4 (SET) and WHERE is token 8,
  // which gives table db.t, assignments a = 1 and condition id = 2.
  if (!toks.empty() && word_is(text, toks[0], "UPDATE")) {
    auto end = read_table_name(toks, 1);
    if (!end || *end >= toks.size() || !word_is(text, toks[*end], "SET")) return std::nullopt;
    name_end = *end;
    auto w = find_word(text, toks, *end + 1, "WHERE");
    // WHERE is required, and finding it right after SET means there are no assignments.
    if (!w || *w == *end + 1) return std::nullopt;
    // These clauses have no place in a MutationShape, so a statement with one is refused instead
    // of losing it. The same words inside a subquery are allowed.
    if (find_word(text, toks, *end + 1, "FROM") || find_word(text, toks, *end + 1, "RETURNING")) return std::nullopt;
    shape.assignments = slice(text, toks, *end + 1, *w);
    where = *w;
  } else if (toks.size() > 1 && word_is(text, toks[0], "DELETE") && word_is(text, toks[1], "FROM")) {
    auto end = read_table_name(toks, 2);
    // WHERE must follow the name directly, so an alias or any other clause between them answers
    // none.
    if (!end || *end >= toks.size() || !word_is(text, toks[*end], "WHERE")) return std::nullopt;
    if (find_word(text, toks, *end + 1, "RETURNING") || find_word(text, toks, *end + 1, "USING")) return std::nullopt;
    name_end = *end;
    where = *end;
    shape.is_delete = true;
  } else {
    return std::nullopt;
  }
  // A WHERE with nothing after it has no condition to carry.
  if (where + 1 >= toks.size()) return std::nullopt;
  // The name starts after UPDATE at token 1, or after DELETE FROM at token 2.
  shape.table = slice(text, toks, shape.is_delete ? 2 : 1, name_end);
  shape.condition = slice(text, toks, where + 1, toks.size());
  return shape;
}

// Splits a SET list such as the one parse_mutation cuts out: a = 1, b = f(2, 3) gives (a, 1) and
// (b, f(2, 3)). One part of another shape makes the whole answer none.
std::optional<std::vector<std::pair<std::string, std::string>>> mutation_assignments(std::string_view assignments) {
  sql::LexResult lex = sql::lex_sql(assignments, ParserDialect::ClickHouse);
  const auto& toks = lex.tokens;
  if (!lex.ok() || toks.empty()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t first = 0;
  int depth = 0;
  // The extra turn at i == toks.size() closes the last assignment, which has no comma after it.
  for (std::size_t i = 0; i <= toks.size(); ++i) {
    if (i < toks.size()) {
      const std::string_view w = sql::token_text(assignments, toks[i]);
      // Square brackets and braces count as well as parentheses, so the commas in b = [1, 2] do
      // not split the value.
      if (toks[i].kind == TokenKind::LParen || w == "[" || w == "{") ++depth;
      if (toks[i].kind == TokenKind::RParen || w == "]" || w == "}") --depth;
      if (depth != 0 || toks[i].kind != TokenKind::Comma) continue;
    }
    // toks[first, i) is one `column = value`.
    if (i < first + 3 || sql::token_text(assignments, toks[first + 1]) != "=") return std::nullopt;
    // The column is a single token followed directly by the equals sign, so a dotted name answers
    // none.
    const Token& name = toks[first];
    if (name.kind != TokenKind::Word && name.kind != TokenKind::QuotedIdentifier) return std::nullopt;
    std::string column(sql::token_text(assignments, name));
    if (name.kind == TokenKind::QuotedIdentifier && column.size() >= 2) {
      const char q = column.front();
      std::string inner;
      for (std::size_t k = 1; k + 1 < column.size(); ++k) {
        inner += column[k];
        // The token still has its outer quotes, which the loop bounds leave out; of a doubled
        // quote inside, the second is skipped.
        if (column[k] == q && column[k + 1] == q) ++k;
      }
      column = std::move(inner);
    }
    out.emplace_back(std::move(column), slice(assignments, toks, first + 2, i));
    // The next assignment begins after the comma. A trailing comma leaves an empty part, which
    // fails the length check.
    first = i + 1;
  }
  return out;
}

std::optional<std::string> altered_mutation_table(std::string_view sql_text) {
  std::string_view text = statement_body(sql_text);
  sql::LexResult lex = sql::lex_sql(text, ParserDialect::ClickHouse);
  const auto& toks = lex.tokens;
  if (!lex.ok() || toks.size() < 4 || !word_is(text, toks[0], "ALTER") || !word_is(text, toks[1], "TABLE")) {
    return std::nullopt;
  }
  auto end = read_table_name(toks, 2);
  if (!end || *end >= toks.size()) return std::nullopt;
  // A separate index moves over ON CLUSTER name, so *end still marks where the table name stops
  // for the slice at the end.
  std::size_t i = *end;
  // ON CLUSTER name
  if (i + 2 < toks.size() && word_is(text, toks[i], "ON") && word_is(text, toks[i + 1], "CLUSTER")) i += 3;
  // Only ALTER TABLE with UPDATE or DELETE as its first command counts; ALTER TABLE db.t ON
  // CLUSTER c DELETE WHERE x answers db.t, and other commands answer none.
  if (i >= toks.size() || !(word_is(text, toks[i], "UPDATE") || word_is(text, toks[i], "DELETE"))) return std::nullopt;
  return slice(text, toks, 2, *end);
}

bool needs_fallback(std::string_view text) {
  sql::LexResult lex = sql::lex_sql(text, ParserDialect::ClickHouse);
  // Text the lexer cannot split cannot be searched for the words below, so it takes the fallback.
  if (!lex.ok()) return true;
  int depth = 0;
  for (const Token& t : lex.tokens) {
    std::string_view w = sql::token_text(text, t);
    if (t.kind == TokenKind::LParen || (t.kind == TokenKind::Punct && (w == "[" || w == "{"))) ++depth;
    if (t.kind == TokenKind::RParen || (t.kind == TokenKind::Punct && (w == "]" || w == "}"))) {
      // Depth does not go below zero, so a stray closing bracket cannot hide a later FORMAT.
      if (depth > 0) --depth;
    }
    if (t.kind != TokenKind::Word) continue;
    // FORMAT counts only outside brackets, while a streaming setting's name counts at any depth,
    // since a subquery can carry its own SETTINGS.
    if (depth == 0 && ascii_iequals(w, "FORMAT")) return true;
    for (const char* name : kStreamSettings) {
      if (ascii_iequals(w, name)) return true;
    }
  }
  return false;
}

bool is_stream_settings_refusal(std::string_view body) {
  // One of these codes alone is not enough, as it may concern another setting; the text must also
  // name one of the streaming settings.
  if (!has_error_code(body, 164) && !has_error_code(body, 452) && !has_error_code(body, 115)) return false;
  for (std::string_view name : kStreamSettings) {
    std::string n(name);
    if (body.find("'" + n + "'") != std::string_view::npos) return true;
    if (body.find("Setting " + n + " ") != std::string_view::npos) return true;
    // A bare name counts only if it has an underscore, because a single plain word could stand in
    // the error text by chance. Names without one need the quoted or the "Setting" wording above.
    if (n.find('_') != std::string::npos && body.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace qv::ch
