#pragma once
// Filter-to-WHERE building for table exports and paged row listings. Values never enter the SQL
// text on engines that bind parameters: each value becomes a placeholder and a bound value. Where
// an engine must take literals, they are escaped by that engine's rules.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/bind_value.hpp"
#include "domain/database/statement_records.hpp"
#include "support/json.hpp"
#include "support/sql/dialect.hpp"

namespace qv {

struct FilterSqlOptions {
  bool bind_values = true;  // placeholders and bound values; false: escaped literals
  StringEscaping escaping = StringEscaping::AnyEngine;  // for literals
  std::size_t first_placeholder = 0;  // zero-based index of the first placeholder
};

// Placeholders for MySQL, PostgreSQL, SQLite and SQL Server; literals safe on any engine for the
// generic dialect (Oracle and ClickHouse take their own placeholder forms).
FilterSqlOptions default_filter_options(SqlDialect dialect);

struct FilteredSelect {
  std::string sql;
  std::vector<BindValue> params;  // in placeholder order
};

// Collects the bound values while conditions are written.
struct FilterParams {
  FilterSqlOptions options;
  std::vector<BindValue> params;
};

FilteredSelect build_filtered_select(SqlDialect dialect, std::optional<std::string_view> container,
                                     std::string_view table,
                                     const std::vector<std::string>& columns,
                                     const std::vector<FilterCondition>& filters,
                                     const ColumnTypeMap* types);
FilteredSelect build_filtered_select(SqlDialect dialect, std::optional<std::string_view> container,
                                     std::string_view table,
                                     const std::vector<std::string>& columns,
                                     const std::vector<FilterCondition>& filters,
                                     const ColumnTypeMap* types, const FilterSqlOptions& options);

std::optional<std::string> filter_condition_sql(SqlDialect dialect, const ColumnTypeMap* types,
                                                const FilterCondition& filter, FilterParams& out);
std::vector<Json> in_list_values(const Json& value);
std::string like_condition_sql(SqlDialect dialect, std::string_view quoted_column, bool negated,
                               std::string_view pattern_sql);
// The literal of a value for a column type: numbers and booleans bare when the type and the text
// agree, otherwise a string literal escaped by the dialect's rules.
std::string literal_for_type(SqlDialect dialect, std::string_view value,
                             std::optional<std::string_view> type_name);
std::string literal_for_type(std::string_view value, std::optional<std::string_view> type_name,
                             StringEscaping escaping);
// The bound value of a filter value for a column type: Int64 or Decimal for a numeric column and
// numeric text, Bool for a boolean column and 0/1/true/false, otherwise the text.
BindValue bind_value_for_type(std::string_view value, std::optional<std::string_view> type_name);

bool is_numeric_type(std::string_view type_name);
bool is_bool_type(std::string_view type_name);

}  // namespace qv
