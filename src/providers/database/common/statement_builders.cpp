/*
 * Converts JSON values to typed bind values and writes the INSERT, UPDATE, DROP and TRUNCATE
 * statements of each SQL dialect, plus the insertMany text of MongoDB. For an insert, each
 * column's type name is sorted once into a TargetType, to_bind_value converts the cells by it, and
 * build_insert writes a placeholder or NULL for each. Placeholders are numbered from the current
 * size of the parameter list, so a value must be appended after its placeholder is written and
 * before the next one. The UPDATE builders follow the same numbering but hand the values on as
 * JSON, without conversion.
 */
#include "providers/database/common/statement_builders.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "domain/database/bytes_cell.hpp"
#include "support/debug_quote.hpp"
#include "providers/database/common/filter_builder.hpp"
#include "support/text/ascii.hpp"

namespace qv {
namespace {

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// The answer is a view into the caller's text and must not outlive it.
std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}


// For a value that does not fit its column's type; JSON shapes that have no binding at all answer
// RES_003 instead.
ConversionError import_error(std::string message) {
  return ConversionError{ErrorCode::IMPORT_001, std::move(message)};
}

// Malformed and out-of-range texts both give nullopt; convert_string then asks integer_digits to
// tell them apart. The leading plus is cut because from_chars does not accept one.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::size_t digits_from = (s.front() == '-') ? 1 : 0;
  if (digits_from == s.size()) return std::nullopt;
  for (std::size_t i = digits_from; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// NaN and the infinities as the engines write them: nan, inf, infinity in any letter case, an
// infinity with an optional sign.
std::optional<double> parse_non_finite(std::string_view s) {
  bool negative = false;
  std::string_view word = s;
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  if (ascii_iequals(word, "inf") || ascii_iequals(word, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Equal sizes mean that no sign was cut, so "-nan" is refused while "NaN" is read.
  if (word.size() == s.size() && ascii_iequals(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

// An optional sign and digits only, whatever their number.
bool integer_digits(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<double> parse_finite_f64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  // Hexadecimal floats are not a decimal number.
  std::string_view digits = s.front() == '-' ? s.substr(1) : s;
  if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also reads "inf" and "nan", which the isfinite test keeps out. "1e400" fails by its
  // error code, and "1.5kg" because the end is not reached.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A decimal number text ("-1e400", "1" followed by 400 zeros) that no double holds.
bool decimal_beyond_doubles(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty() || !((s.front() >= '0' && s.front() <= '9') || s.front() == '.')) return false;
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return false;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars moves `end` past the whole number even when it is out of range, so "1e400kg" still
  // fails. A magnitude too small for a double gives the same error code, so "1e-400" answers true
  // as well.
  return ec == std::errc::result_out_of_range && end == s.data() + s.size();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Simple, hyphenated, braced and URN forms; answers the hyphenated lower-case text.
std::optional<std::string> parse_uuid(std::string_view s) {
  // The length picks the form: 45 is the 9 characters of the prefix plus 36, and 38 is 36 plus two
  // braces. Braces around 32 bare digits make 34 characters and are refused.
  if (s.size() == 45 && ascii_lower(s.substr(0, 9)) == "urn:uuid:") s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string hex;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_pos) {
        if (s[i] != '-') return std::nullopt;
      } else {
        hex.push_back(s[i]);
      }
    }
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < 32; ++i) {
    if (hex_value(hex[i]) < 0) return std::nullopt;
    // Places are counted in digits here: 8, 12, 16 and 20 without hyphens are 8, 13, 18 and 23
    // with them. `hex` holds exactly 32 characters on both paths, so the index stays in range.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(ascii_lower(hex[i]));
  }
  return out;
}

// Declared ahead because target_type needs it before its definition below.
std::optional<std::string_view> array_element_type(std::string_view type);

// What the conversion asks of a column type, worked out once per column.
struct TargetType {
  // Borrowed from the caller's type name, which must outlive this struct; build_insert points it
  // into the type map, and array elements point into the name of their array type.
  std::string_view name;
  bool array = false;  // a text is the engine's array literal
  bool json = false;
  bool boolean = false;
  bool integer = false;
  bool floating = false;
  bool numeric = false;
  bool uuid = false;
};

TargetType target_type(std::string_view type) {
  TargetType t;
  t.name = type;
  t.array = array_element_type(type).has_value();
  // The tests below look for parts of names, and "int4[]" holds "int". Without this return the
  // text {1,2} would be refused as a malformed integer instead of being passed on as an array
  // literal.
  if (t.array) return t;
  t.json = is_json_type(type);
  t.boolean = is_bool_type(type);
  t.integer = is_integer_type(type);
  t.floating = is_float_type(type);
  t.numeric = is_numeric_type(type);
  t.uuid = is_uuid_type(type);
  return t;
}

// The flags are tried in a fixed order and the first one set decides, so moving a branch can
// change the result for a type name that sets two of them. Numbers, booleans and UUIDs are read
// without surrounding blanks, while error messages quote the text as it came.
BindConversion convert_string(const std::string& value, const TargetType& type) {
  std::string_view trimmed = trim_ascii(value);
  if (type.boolean) {
    std::string v = ascii_lower(trimmed);
    if (v == "0" || v == "f" || v == "no" || v == "false") return BindValue(false);
    if (v == "1" || v == "t" || v == "yes" || v == "true") return BindValue(true);
    return import_error("cannot convert " + debug_quoted(value) + " to boolean");
  }
  if (type.integer) {
    // For an integer column, " 42 " gives the integer 42, "18446744073709551615" goes on as
    // decimal text, "TRUE" gives 1, and "1.5" is an error.
    if (auto n = parse_i64(trimmed)) return BindValue(*n);
    // Beyond 64 signed bits (an unsigned maximum): the digits, for the server to take or refuse.
    if (integer_digits(trimmed)) return BindValue(BindDecimal{std::string(trimmed)});
    // A boolean written as a word (a tinyint(1) exported as false).
    std::string v = ascii_lower(trimmed);
    if (v == "true" || v == "false") return BindValue(std::int64_t{v == "true" ? 1 : 0});
    return import_error("cannot convert " + debug_quoted(value) + " to integer");
  }
  // Unlike the numeric branch, this one refuses a number beyond the doubles: "1e400" fails both
  // readings.
  if (type.floating) {
    if (auto f = parse_finite_f64(trimmed)) return BindValue(*f);
    if (auto f = parse_non_finite(trimmed)) return BindValue(*f);
    return import_error("cannot convert " + debug_quoted(value) + " to a finite number");
  }
  if (type.numeric) {
    // The parse is only a check and its double is dropped. Binding the text keeps digits that a
    // double would round, as in 0.12345678901234567890.
    if (parse_finite_f64(trimmed)) return BindValue(BindDecimal{std::string(trimmed)});
    // NaN and the infinities of decimal types that have them, in the spelling they read.
    if (auto f = parse_non_finite(trimmed)) {
      if (std::isnan(*f)) return BindValue(BindDecimal{"NaN"});
      return BindValue(BindDecimal{*f < 0 ? "-Infinity" : "Infinity"});
    }
    // A decimal number beyond the doubles (10^400): its text, which the server casts.
    if (decimal_beyond_doubles(trimmed)) return BindValue(BindDecimal{std::string(trimmed)});
    return import_error("cannot convert " + debug_quoted(value) + " to a number");
  }
  if (type.uuid) {
    if (auto u = parse_uuid(trimmed)) return BindValue(BindUuid{*u});
    return import_error("cannot convert " + debug_quoted(value) + " to uuid");
  }
  // Other types, array literals among them, get the text untrimmed, since blanks may be part of
  // the data.
  return BindValue(value);
}

// A null `type` means that the column's type is unknown, and the number then goes as its JSON
// text.
BindConversion convert_number(const Json& value, const TargetType* type) {
  if (type == nullptr) return BindValue(value.dump());
  if (type->integer) {
    if (value.is_number_integer()) {
      // Beyond 64 signed bits (an unsigned maximum): the digits, for the server to take or refuse.
      if (value.is_number_unsigned() &&
          value.get<std::uint64_t>() >
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return BindValue(BindDecimal{value.dump()});
      }
      return BindValue(value.get<std::int64_t>());
    }
    // Reached by JSON floats, even whole ones: 3.0 is refused here although 3 is taken.
    return import_error("cannot import " + value.dump() + " into an integer column");
  }
  if (type->floating) return BindValue(value.get<double>());
  if (type->numeric) return BindValue(BindDecimal{value.dump()});
  // Any other column, a boolean one included, gets the number's JSON text.
  return BindValue(value.dump());
}

// Cuts one pair of brackets and the blanks around it: "text []" gives "text", and "int4[][]" gives
// "int4[]", which is an array type again. The answer is a view into `type`.
std::optional<std::string_view> array_element_type(std::string_view type) {
  std::string_view t = type;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) {
    t.remove_suffix(1);
  }
  if (t.size() < 2 || t.substr(t.size() - 2) != "[]") return std::nullopt;
  t.remove_suffix(2);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) {
    t.remove_suffix(1);
  }
  return t;
}

// Without a container the name stays unqualified, and the server looks in its current database.
std::string qualified_mysql(std::string_view container, std::string_view name) {
  if (container.empty()) return quote_identifier(SqlDialect::MySql, name);
  return quote_identifier(SqlDialect::MySql, container) + "." +
         quote_identifier(SqlDialect::MySql, name);
}

// drop_object_sql indexes this list with the value of DropObjectKind, so the order here must stay
// that of the enum. Collection has no word here and is refused before the lookup.
constexpr std::array<std::string_view, 5> kDropKindWords = {"TABLE", "VIEW", "MATERIALIZED VIEW",
                                                            "FUNCTION", "PROCEDURE"};

}  // namespace

bool is_json_type(std::string_view type_name) {
  std::string t = ascii_lower(type_name);
  return t == "json" || t == "jsonb";
}

// Looks for a part of the name, so lengths and modifiers do not matter: "bigint(20) unsigned" and
// "bigserial" both count.
bool is_integer_type(std::string_view type_name) {
  std::string t = ascii_lower(type_name);
  // Not PostgreSQL's point, ranges (int4range), intervals and lists of integers (int2vector),
  // whose names hold "int".
  return (contains(t, "int") || contains(t, "serial")) && !contains(t, "interval") && !contains(t, "point") &&
         !contains(t, "range") && !contains(t, "vector");
}

bool is_float_type(std::string_view type_name) {
  std::string t = ascii_lower(type_name);
  return contains(t, "real") || contains(t, "float") || contains(t, "double");
}

bool is_uuid_type(std::string_view type_name) { return contains(ascii_lower(type_name), "uuid"); }

namespace {

// The three special cell forms are tried before the value's own JSON type, so a cell that matches
// one never reaches the switch below. With a null `type`, scalars are bound as text, while plain
// arrays and objects are errors. SqlNull stands apart from BindValue so that build_insert can
// write NULL without a parameter.
BindConversion to_bind_value(const Json& value, const TargetType* type) {
  if (std::optional<BindBytes> bytes = bytes_cell_data(value)) return BindValue(std::move(*bytes));
  if (std::optional<std::string> text = text_bytes_cell_data(value)) return BindValue(std::move(*text));
  if (std::optional<std::string> raw = raw_json_text(value)) {
    // A JSON value's exact text: as it is for a JSON column, as text elsewhere.
    if (type != nullptr && type->json) return BindValue(BindJson{nullptr, std::move(*raw)});
    if (type == nullptr) return BindValue(std::move(*raw));
    return convert_string(*raw, *type);
  }
  // SQL NULL, never the JSON document null.
  if (type != nullptr && type->json && !value.is_null()) return BindValue(BindJson{value});
  switch (value.type()) {
    case Json::value_t::null: return SqlNull{};
    case Json::value_t::boolean: {
      bool b = value.get<bool>();
      if (type != nullptr && type->boolean) return BindValue(b);
      // A numeric column gets 1 or 0; a column with neither flag gets the word true or false as
      // text.
      if (type != nullptr && type->numeric) return BindValue(std::int64_t{b ? 1 : 0});
      return BindValue(std::string(b ? "true" : "false"));
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return convert_number(value, type);
    case Json::value_t::string:
      if (type == nullptr) return BindValue(value.get<std::string>());
      return convert_string(value.get_ref<const std::string&>(), *type);
    case Json::value_t::array: {
      std::optional<std::string_view> element = type != nullptr ? array_element_type(type->name)
                                                                : std::nullopt;
      if (!element) {
        return ConversionError{ErrorCode::RES_003,
                               "cannot import a JSON array into a non-JSON column (native "
                               "array/composite import is not supported yet)"};
      }
      // Worked out once for all elements. Its name is a view into `type->name`, which stays alive
      // throughout the loop.
      const TargetType element_type = target_type(*element);
      BindArray array;
      std::size_t index = 0;
      for (const Json& item : value) {
        // An element that is itself an array is allowed only where elements are JSON: for jsonb[],
        // [[1],[2]] binds two JSON documents, while for int4[] it is refused at element 0.
        if (item.is_array() && !element_type.json) {
          return ConversionError{ErrorCode::RES_003,
                                 "multidimensional/nested arrays are not supported (element " +
                                     std::to_string(index) + ")"};
        }
        // Elements follow the same rules as single cells: for int4[], [1, null, "3"] gives the
        // items 1, a null and 3. The first element that fails ends the whole conversion.
        BindConversion converted = to_bind_value(item, &element_type);
        if (auto* err = std::get_if<ConversionError>(&converted)) return *err;
        if (auto* bound = std::get_if<BindValue>(&converted)) {
          array.items.push_back(std::move(*bound));
        } else {
          array.items.emplace_back();  // a null element
        }
        ++index;
      }
      return BindValue(std::move(array));
    }
    default:
      return ConversionError{ErrorCode::RES_003,
                             "cannot import a JSON object into a non-JSON column (native "
                             "array/composite import is not supported yet)"};
  }
}

bool is_mysql_spatial_type(std::string_view type) {
  static constexpr std::array<std::string_view, 8> kSpatial = {
      "geometry", "point", "linestring", "polygon", "multipoint", "multilinestring", "multipolygon",
      "geometrycollection"};
  const std::string lower = ascii_lower(trim_ascii(type));
  return std::find(kSpatial.begin(), kSpatial.end(), lower) != kSpatial.end();
}

// The statement over rows whose cells `cell(row, column)` answers (null for an absent cell).
template <typename Cell>
InsertStatement build_insert(SqlDialect dialect, std::optional<std::string_view> container,
                             std::string_view table, const std::vector<std::string>& columns,
                             std::size_t row_count, const ColumnTypeMap* types, const Cell& cell) {
  // `cell` has to answer a reference that stays valid during the conversion. With no rows the text
  // ends right after VALUES, so a statement that can run needs at least one row.
  InsertStatement out;
  std::string column_list;
  std::vector<std::optional<TargetType>> targets;
  targets.reserve(columns.size());
  // MySQL spatial columns are shown as their WKT, which the server reads back through ST_GeomFromText.
  std::vector<bool> spatial;
  for (const std::string& c : columns) {
    if (!column_list.empty()) column_list += ", ";
    column_list += quote_identifier(dialect, c);
    std::optional<TargetType> target;
    if (types != nullptr) {
      auto t = types->find(c);
      if (t != types->end()) {
        // The target's name points into the map's own string, so the map must not change until the
        // statement is built. A column that the map lacks keeps an empty target and is converted
        // as one of unknown type.
        target = target_type(t->second);
        // MySQL reads a BIT column as its number and takes a number back (a text would be its bytes).
        if (dialect == SqlDialect::MySql && ascii_lower(t->second).rfind("bit", 0) == 0) target->integer = true;
      }
    }
    // `targets` and `spatial` get one entry per column, absent types included, so that index c
    // means the same column in all the lists.
    targets.push_back(target);
    spatial.push_back(dialect == SqlDialect::MySql && target && is_mysql_spatial_type(target->name));
  }
  out.sql = "INSERT INTO " + qualified_table_name(dialect, container, table) + " (" + column_list + ") VALUES ";
  // An upper bound, since NULL cells add no parameter.
  out.params.reserve(row_count * columns.size());
  out.param_columns.reserve(row_count * columns.size());
  for (std::size_t r = 0; r < row_count; ++r) {
    if (r > 0) out.sql += ", ";
    out.sql += '(';
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) out.sql += ", ";
      BindConversion converted = to_bind_value(cell(r, c), targets[c] ? &*targets[c] : nullptr);
      // The first bad cell stops the whole insert. Rows are counted from 1 in the message, so r =
      // 0 is reported as row 1.
      if (auto* err = std::get_if<ConversionError>(&converted)) {
        throw make_app_error(err->code, "row " + std::to_string(r + 1) + ", column '" + columns[c] +
                                            "': " + err->message);
      }
      if (std::holds_alternative<SqlNull>(converted)) {
        // NULL is written into the text and takes no parameter, so a parameter's index cannot be
        // worked out from row and column. Rows (1, null) and (2, 3) over columns a and b give
        // parameters 0 to 2, and param_columns holds a, a, b.
        out.sql += "NULL";
        continue;
      }
      // The size before the push is the index of the value about to be added, so both placeholders
      // must be written ahead of the push_back.
      out.sql += spatial[c] ? "ST_GeomFromText(" + placeholder_sql(dialect, out.params.size()) + ")"
                            : placeholder_sql(dialect, out.params.size());
      out.params.push_back(std::move(std::get<BindValue>(converted)));
      out.param_columns.push_back(columns[c]);
    }
    out.sql += ')';
  }
  return out;
}

// The cell callbacks answer references; an absent cell needs an object that outlives the call,
// which a temporary would not.
const Json kNullCell;

}  // namespace

BindConversion json_to_bind_value(const Json& value, std::optional<std::string_view> type_name) {
  // Sorts the type name anew on each call; build_insert instead keeps one TargetType per column
  // for all its rows.
  if (!type_name) return to_bind_value(value, nullptr);
  const TargetType type = target_type(*type_name);
  return to_bind_value(value, &type);
}

InsertStatement build_insert_sql(SqlDialect dialect, std::optional<std::string_view> container,
                                 std::string_view table, const std::vector<Json>& rows,
                                 const ColumnTypeMap* types) {
  // The columns are all the keys of all rows, in the order they are first met. Rows {a:1} and
  // {b:2} give columns a and b with the values (1, NULL) and (NULL, 2).
  std::vector<std::string> columns;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    for (const auto& [key, v] : row.items()) {
      bool seen = false;
      for (const std::string& c : columns) seen = seen || c == key;
      if (!seen) columns.push_back(key);
    }
  }
  return build_insert(dialect, container, table, columns, rows.size(), types,
                      [&](std::size_t r, std::size_t c) -> const Json& {
                        const Json& row = rows[r];
                        // A row that is not an object adds no columns but still takes its place as
                        // a row of NULLs, so the row numbers in errors match the input.
                        if (!row.is_object()) return kNullCell;
                        auto it = row.find(columns[c]);
                        return it != row.end() ? *it : kNullCell;
                      });
}

InsertStatement build_insert_statement(SqlDialect dialect, std::optional<std::string_view> container,
                                       std::string_view table, const std::vector<std::string>& columns,
                                       const std::vector<std::vector<Json>>& rows, const ColumnTypeMap* types) {
  return build_insert(dialect, container, table, columns, rows.size(), types,
                      [&](std::size_t r, std::size_t c) -> const Json& {
                        // Short rows are filled up with NULL, and cells beyond the column list are
                        // not read.
                        return c < rows[r].size() ? rows[r][c] : kNullCell;
                      });
}

// The replaced prefix includes its trailing blank, so `verb` must end with one too, as in "INSERT
// IGNORE INTO ". The placeholders and parameters stay as they are, since only the start of the
// text changes.
std::optional<InsertStatement> with_insert_verb(InsertStatement statement, std::string_view verb) {
  constexpr std::string_view kInsert = "INSERT INTO ";
  if (statement.sql.rfind(kInsert, 0) != 0) return std::nullopt;
  statement.sql.replace(0, kInsert.size(), verb);
  return statement;
}

std::pair<std::string, std::vector<QueryParamInput>> update_cell_by_id_sql(
    SqlDialect dialect, std::string_view table, const Json& row_id, std::string_view column,
    const Json& value) {
  std::string sql = "UPDATE " + qualified_table_name(dialect, std::nullopt, table) + " SET " +
                    quote_identifier(dialect, column) + " = " + placeholder_sql(dialect, 0) +
                    " WHERE id = " + placeholder_sql(dialect, 1);
  // The order matters: the new value is parameter 0 and the row's id parameter 1, as numbered in
  // the text above. The key column is always the one called id.
  return {std::move(sql), {QueryParamInput{"value", value}, QueryParamInput{"id", row_id}}};
}

std::pair<std::string, std::vector<QueryParamInput>> update_cell_by_key_sql(
    SqlDialect dialect, std::string_view table,
    const std::vector<std::pair<std::string, Json>>& key, std::string_view column,
    const Json& value) {
  // An empty key would leave nothing after WHERE, so it is refused before any text is written.
  if (key.empty()) {
    throw make_app_error(ErrorCode::VALID_001,
                         "the table has no key columns; a single cell cannot be addressed");
  }
  // The new value takes index 0 although the key conditions are written first. A key of (a, b)
  // therefore uses parameters 1 and 2, each numbered by the list's size just before its value is
  // added.
  std::vector<QueryParamInput> params{QueryParamInput{"value", value}};
  std::string where;
  for (const auto& [name, key_value] : key) {
    if (!where.empty()) where += " AND ";
    where += quote_identifier(dialect, name) + " = " + placeholder_sql(dialect, params.size());
    params.push_back(QueryParamInput{name, key_value});
  }
  std::string sql = "UPDATE " + qualified_table_name(dialect, std::nullopt, table) + " SET " +
                    quote_identifier(dialect, column) + " = " + placeholder_sql(dialect, 0) +
                    " WHERE " + where;
  return {std::move(sql), std::move(params)};
}

std::string drop_object_sql(SqlDialect dialect, std::string_view container, std::string_view name,
                            DropObjectKind kind) {
  if (kind == DropObjectKind::Collection) {
    throw make_app_error(ErrorCode::VALID_001, "'collection' is not a SQL object kind");
  }
  const std::string word(kDropKindWords[static_cast<std::size_t>(kind)]);
  switch (dialect) {
    case SqlDialect::PostgreSql:
      // `container` is not used for PostgreSQL or SQLite; on PostgreSQL a schema has to come
      // within `name`.
      return "DROP " + word + " IF EXISTS " + qualified_table_name(dialect, std::nullopt, name);
    case SqlDialect::Sqlite:
      return "DROP " + word + " IF EXISTS " + quote_identifier(dialect, name);
    case SqlDialect::SqlServer:
      return "DROP " + word + " IF EXISTS " + qualified_table_name(dialect, container, name);
    case SqlDialect::MySql:
    case SqlDialect::Oracle:
    case SqlDialect::Generic: break;
  }
  // Oracle and Generic share the MySQL form, backed by qualified_mysql and its quoting.
  return "DROP " + word + " IF EXISTS " + qualified_mysql(container, name);
}

// Answers the statements to run, in order. Restart and cascade are read for PostgreSQL only, and
// the foreign-key option only in the MySQL form at the end; elsewhere they have no effect.
std::vector<std::string> truncate_table_sql(SqlDialect dialect, std::string_view container,
                                            std::string_view table,
                                            const TruncateOptions& options) {
  switch (dialect) {
    case SqlDialect::PostgreSql: {
      std::string sql = "TRUNCATE TABLE " + qualified_table_name(dialect, std::nullopt, table);
      if (options.restart_identity) sql += " RESTART IDENTITY";
      if (options.cascade) sql += " CASCADE";
      return {sql};
    }
    // SQLite has no TRUNCATE statement, so the rows are deleted without a condition.
    case SqlDialect::Sqlite: return {"DELETE FROM " + quote_identifier(dialect, table)};
    case SqlDialect::SqlServer:
      return {"TRUNCATE TABLE " + qualified_table_name(dialect, container, table)};
    case SqlDialect::MySql:
    case SqlDialect::Oracle:
    case SqlDialect::Generic: break;
  }
  std::string sql = "TRUNCATE TABLE " + qualified_mysql(container, table);
  if (!options.disable_fk_checks) return {sql};
  // FOREIGN_KEY_CHECKS belongs to the session, so all three must run on one connection. If the
  // truncate fails, the last one is still needed, or the checks stay off for that session.
  return {"SET FOREIGN_KEY_CHECKS=0", sql, "SET FOREIGN_KEY_CHECKS=1"};
}

std::string mongo_insert_many_statement(std::string_view collection,
                                        const std::vector<Json>& documents) {
  std::string docs;
  for (const Json& d : documents) {
    // A dumped document is never an empty text, so empty `docs` means exactly that this is the
    // first one.
    if (!docs.empty()) docs += ", ";
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default one would
    // throw.
    docs += d.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Writing the collection name as a JSON string escapes quotes and backslashes, so the name
  // cannot end the literal early.
  return "db.getCollection(" + Json(std::string(collection)).dump(-1, ' ', false,
                                                                  Json::error_handler_t::replace) +
         ").insertMany([" + docs + "])";
}

}  // namespace qv
