#pragma once
// Helpers of the MySQL provider shared by its sources: plan reading, single-table recognition,
// literal forms for statements that travel as text, and the catalogue row reader.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/sql/single_table.hpp"
#include "domain/database/bind_value.hpp"
#include "domain/database/provider_records.hpp"
#include "domain/database/table_structure.hpp"
#include "support/json.hpp"

namespace qv::my {

// A cell as text: a string its text, null the empty text, anything else its JSON text.
std::string value_to_text(const Json& value);
// The plan of EXPLAIN FORMAT=JSON rows, with the tree built from its query_block.
ExplainResult parse_mysql_explain(std::string_view sql, const std::vector<ResultRow>& rows);
// A SELECT that reads exactly one table: (database, table) as written, or absent.
inline std::optional<sql::SingleTableRef> extract_single_table(std::string_view sql) {
  return sql::extract_single_table(sql, ParserDialect::MySql);
}
// _utf8mb4 X'..': a text literal that holds no quote or backslash of the text.
std::string hex_literal(std::string_view text);
// The statement with each "?" placeholder outside quotes and comments replaced by the literal of
// its bound value (numbers bare, everything else as hex_literal).
std::string inline_bound_values(std::string_view sql, const std::vector<BindValue>& params);
// Only ASCII letters, digits and "_".
bool is_charset_token(std::string_view value);

// Catalogue rows as text: NULL is absent; columns are found by name, ASCII case ignored.
struct CatalogueRows {
  std::vector<std::string> names;
  std::vector<std::vector<std::optional<std::string>>> rows;

  std::size_t size() const { return rows.size(); }
  int index(std::string_view name) const;
  std::optional<std::string> opt(std::size_t row, std::string_view name) const;
  std::optional<std::string> at(std::size_t row, std::size_t col) const;
  // The cell, or the empty text when it is NULL or missing.
  std::string text(std::size_t row, std::string_view name) const { return opt(row, name).value_or(""); }
  // A signed decimal integer; absent when NULL or not a whole number.
  std::optional<std::int64_t> integer(std::size_t row, std::string_view name) const;
};

// The rows a table's structure is merged from.
struct StructureRows {
  CatalogueRows constraints, columns, indexes, foreign_keys, triggers, checks;
};

// True for MySQL 8 or later by the text of SELECT VERSION(): never for MariaDB; the major
// version is the text before the first "." or "-".
bool is_mysql8_or_later(std::string_view version);
// A white-space separated word of EXTRA is auto_increment (ASCII case ignored).
bool extra_has_auto_increment(std::string_view extra);
// The structure of one table from its catalogue rows; mysql8 decides the default kinds.
RelationalStructure merge_table_structure(const StructureRows& rows, bool mysql8,
                                          std::optional<TableProperties> properties);
// One column of a table_columns row (column_name, column_type, is_nullable, column_default,
// column_comment, column_key, ordinal_position); foreign when its name is in fk_columns.
TableColumnInfo table_column_from_row(const CatalogueRows& rows, std::size_t row,
                                      const std::set<std::string>& fk_columns);
// The schema cache's form of a column: keys left out where the column has no value.
Json column_schema_json(const TableColumnInfo& column);
// The primary-key columns from rows of (column_name, column_extra) in key order; the empty list
// when a key column is INVISIBLE (MySQL 8), whose values a query without it cannot name.
std::vector<std::string> primary_key_from_rows(const CatalogueRows& rows);

}  // namespace qv::my
