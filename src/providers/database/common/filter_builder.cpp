/*
 * Turns filter conditions into the SQL text of a SELECT and the list of values that goes with it.
 * build_filtered_select writes the column list and table, asks filter_condition_sql for each
 * filter in turn and joins the results with AND. All conditions of one statement share a
 * FilterParams, and a new placeholder takes its number from the size of that list, so text has to
 * be written in the order in which values are appended. With binding off, the same path writes
 * literals instead. Outside LIKE, the column's type decides in both modes whether text may pass as
 * a number or boolean.
 */
#include "providers/database/common/filter_builder.hpp"

#include <charconv>

#include "support/text/ascii.hpp"

namespace qv {
namespace {

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Optional "-", digits, optionally "." and digits.
bool is_plain_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  std::size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // No digit was consumed, which rejects "", "-" and ".5".
  if (i == digits) return false;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  ++i;
  std::size_t frac = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // For "1.5", frac is 2 and i ends at 3, the size. For "1." i stays equal to frac, and for
  // "1.5e3" i stops at the "e"; both fail.
  return i > frac && i == s.size();
}

std::optional<bool> bool_text(std::string_view value) {
  std::string v = ascii_lower(trim_ascii(value));
  if (v == "0" || v == "false") return false;
  if (v == "1" || v == "true") return true;
  return std::nullopt;
}

// A string is taken raw because dump() would wrap it in JSON quotes. Other values use their JSON
// text, so 5 gives "5" and true gives "true".
std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// The returned view points into the map's own string, so it holds while the map lives and that
// entry is unchanged. No map and no entry both mean "type unknown", which leads to plain text
// handling.
std::optional<std::string_view> type_of(const ColumnTypeMap* types, std::string_view column) {
  if (types == nullptr) return std::nullopt;
  auto it = types->find(column);
  if (it == types->end()) return std::nullopt;
  return std::string_view(it->second);
}

// The operator is copied into the SQL text as it stands, so this exact, case-sensitive list is
// what limits it: "in" is refused, "IN" is accepted.
bool is_condition_operator(std::string_view op) {
  static constexpr std::string_view ops[] = {"IN", "NOT IN", "LIKE", "NOT LIKE", "=", "!=",
                                             ">",  "<",      ">=",   "<="};
  for (std::string_view o : ops) {
    if (o == op) return true;
  }
  return false;
}

// A placeholder for the value, or its literal.
std::string value_sql(SqlDialect dialect, std::string_view value,
                      std::optional<std::string_view> type, FilterParams& out) {
  if (!out.options.bind_values) return literal_for_type(value, type, out.options.escaping);
  out.params.push_back(bind_value_for_type(value, type));
  // The value is already in the list, hence the minus one: with first_placeholder 2, the first
  // value gives 2 + 1 - 1 = 2 and the next one 3.
  return placeholder_sql(dialect, out.options.first_placeholder + out.params.size() - 1);
}

}  // namespace

// Matches parts of the lowercased name, so "DECIMAL(10,2)" and "bigint unsigned" count as numeric.
// The exclusions must run first, since the second loop would accept "interval" for its "int".
bool is_numeric_type(std::string_view type_name) {
  std::string t = ascii_lower(type_name);
  // Not PostgreSQL's intervals, points, ranges (int4range) and lists of integers (int2vector),
  // whose names hold "int".
  for (std::string_view w : {"interval", "point", "range", "vector"}) {
    if (t.find(w) != std::string::npos) return false;
  }
  for (std::string_view w : {"int", "numeric", "decimal", "real", "float", "double"}) {
    if (t.find(w) != std::string::npos) return true;
  }
  return false;
}

bool is_bool_type(std::string_view type_name) {
  return ascii_lower(type_name).find("bool") != std::string::npos;
}

FilterSqlOptions default_filter_options(SqlDialect dialect) {
  FilterSqlOptions options;
  options.bind_values = dialect != SqlDialect::Generic;
  options.escaping = string_escaping_for(dialect);
  return options;
}

// Text that does not fit the type falls through to a quoted literal of the untrimmed value. For a
// numeric column " 42 " becomes 42, while "4 2" becomes a string literal; for a boolean column "1"
// becomes TRUE and "yes" stays a string.
std::string literal_for_type(std::string_view value, std::optional<std::string_view> type_name,
                             StringEscaping escaping) {
  if (type_name) {
    std::string_view trimmed = trim_ascii(value);
    if (is_numeric_type(*type_name)) {
      if (is_plain_number(trimmed)) return std::string(trimmed);
    } else if (is_bool_type(*type_name)) {
      if (auto b = bool_text(value)) return *b ? "TRUE" : "FALSE";
    }
  }
  return sql_string_literal(value, escaping);
}

std::string literal_for_type(SqlDialect dialect, std::string_view value,
                             std::optional<std::string_view> type_name) {
  return literal_for_type(value, type_name, string_escaping_for(dialect));
}

BindValue bind_value_for_type(std::string_view value, std::optional<std::string_view> type_name) {
  if (type_name) {
    std::string_view trimmed = trim_ascii(value);
    if (is_numeric_type(*type_name)) {
      if (is_plain_number(trimmed)) {
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), n);
        // Both tests are needed. "12.50" parses without error but stops at the point, and
        // "9223372036854775808" is out of range for 64 bits; each then goes on as a decimal that
        // keeps its digits as text.
        if (ec == std::errc() && end == trimmed.data() + trimmed.size()) return BindValue(n);
        return BindValue(BindDecimal{std::string(trimmed)});
      }
    } else if (is_bool_type(*type_name)) {
      if (auto b = bool_text(value)) return BindValue(*b);
    }
  }
  return BindValue(std::string(value));
}

// Splits a string at every comma, with no quoting rule, and trims the pieces: "a, b,,c" gives "a",
// "b", "" and "c". Even an empty string yields one empty item, so an empty result can come from an
// empty array alone. Array items keep their JSON type and are not trimmed.
std::vector<Json> in_list_values(const Json& value) {
  std::vector<Json> out;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t start = 0;
    while (true) {
      std::size_t comma = text.find(',', start);
      std::string_view piece(text.data() + start,
                             (comma == std::string::npos ? text.size() : comma) - start);
      out.emplace_back(std::string(trim_ascii(piece)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (value.is_array()) {
    for (const Json& item : value) out.push_back(item);
  } else {
    out.push_back(value);
  }
  return out;
}

// Both SQL arguments are inserted as they are, so the column must already be quoted and the
// pattern must be a placeholder or finished literal. The casts let non-text columns be matched,
// and the default branch lowers both sides so that case does not matter.
std::string like_condition_sql(SqlDialect dialect, std::string_view quoted_column, bool negated,
                               std::string_view pattern_sql) {
  std::string col(quoted_column);
  std::string pattern(pattern_sql);
  switch (dialect) {
    case SqlDialect::MySql: return col + (negated ? " NOT LIKE " : " LIKE ") + pattern;
    case SqlDialect::PostgreSql: return col + "::text" + (negated ? " NOT ILIKE " : " ILIKE ") + pattern;
    case SqlDialect::SqlServer:
      return "CAST(" + col + " AS nvarchar(max))" + (negated ? " NOT LIKE " : " LIKE ") + pattern;
    default:
      return "LOWER(" + col + ")" + (negated ? " NOT LIKE " : " LIKE ") + "LOWER(" + pattern + ")";
  }
}

// Returns nullopt for a condition that cannot be written, and does so before any value is appended
// to out, so a dropped condition leaves no unmatched parameter behind.
std::optional<std::string> filter_condition_sql(SqlDialect dialect, const ColumnTypeMap* types,
                                                const FilterCondition& filter, FilterParams& out) {
  const std::string column = quote_identifier(dialect, filter.column);
  // Handled before the value check because these two operators take no value.
  if (filter.op == "IS NULL" || filter.op == "IS NOT NULL") return column + " " + filter.op;
  if (!is_condition_operator(filter.op) || !filter.value || filter.value->is_null()) {
    return std::nullopt;
  }
  // Looked up by the raw column name, not by the quoted form used in the SQL.
  const std::optional<std::string_view> type = type_of(types, filter.column);
  const Json& value = *filter.value;
  if (filter.op == "IN" || filter.op == "NOT IN") {
    std::vector<Json> items = in_list_values(value);
    if (items.empty()) return std::nullopt;
    std::string list;
    for (const Json& item : items) {
      if (!list.empty()) list += ", ";
      // Each item gets its own placeholder or literal and is typed separately: with literals and
      // an integer column, "1, x" gives 1 and then a quoted 'x'.
      list += value_sql(dialect, value_text(item), type, out);
    }
    return column + " " + filter.op + " (" + list + ")";
  }
  if (filter.op == "LIKE" || filter.op == "NOT LIKE") {
    std::string text = value_text(value);
    // Plain text means "contains": "abc" becomes "%abc%". Text with its own "%" is kept, so "abc%"
    // remains a prefix match.
    if (text.find('%') == std::string::npos) text = "%" + text + "%";
    std::string pattern;
    if (out.options.bind_values) {
      // Bound as text whatever the column's type, because a pattern such as "%12%" is not a number
      // even for a numeric column.
      out.params.emplace_back(text);
      pattern = placeholder_sql(dialect, out.options.first_placeholder + out.params.size() - 1);
    } else {
      pattern = sql_string_literal(text, out.options.escaping);
    }
    return like_condition_sql(dialect, column, filter.op == "NOT LIKE", pattern);
  }
  return column + " " + filter.op + " " + value_sql(dialect, value_text(value), type, out);
}

FilteredSelect build_filtered_select(SqlDialect dialect, std::optional<std::string_view> container,
                                     std::string_view table,
                                     const std::vector<std::string>& columns,
                                     const std::vector<FilterCondition>& filters,
                                     const ColumnTypeMap* types, const FilterSqlOptions& options) {
  std::string select_list;
  for (const std::string& c : columns) {
    if (!select_list.empty()) select_list += ", ";
    select_list += quote_identifier(dialect, c);
  }
  // No columns given means all columns.
  if (select_list.empty()) select_list = "*";
  FilteredSelect out;
  out.sql = "SELECT " + select_list + " FROM " + qualified_table_name(dialect, container, table);
  // One collector serves all filters, so placeholder numbers run on from one condition to the
  // next.
  FilterParams params{options, {}};
  std::string where;
  for (const FilterCondition& f : filters) {
    if (auto condition = filter_condition_sql(dialect, types, f, params)) {
      if (!where.empty()) where += " AND ";
      where += *condition;
    }
  }
  // With no usable condition the statement has no WHERE clause and selects every row.
  if (!where.empty()) out.sql += " WHERE " + where;
  out.params = std::move(params.params);
  return out;
}

FilteredSelect build_filtered_select(SqlDialect dialect, std::optional<std::string_view> container,
                                     std::string_view table,
                                     const std::vector<std::string>& columns,
                                     const std::vector<FilterCondition>& filters,
                                     const ColumnTypeMap* types) {
  return build_filtered_select(dialect, container, table, columns, filters, types,
                               default_filter_options(dialect));
}

}  // namespace qv
