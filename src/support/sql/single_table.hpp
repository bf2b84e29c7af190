#pragma once
// Recognises the plainest query, the one whose result rows are rows of one table with their own
// column names: SELECT [ALL | DISTINCT] <columns> FROM <table> [[AS] alias] followed only by
// WHERE, ORDER BY, LIMIT, OFFSET, FETCH and FOR clauses; <columns> is a list of *, alias.* and
// bare (optionally qualified) column names without aliases. Joins, set operations, WITH,
// grouping, sub-queries in FROM, table functions and any expression in the select list make it
// something else. Pure function; never throws.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/sql/dialect.hpp"

namespace qv::sql {

struct SingleTableRead {
  // The table's name as written, parts unquoted (and folded to lower case where the dialect folds
  // unquoted names): table, schema.table or database.schema.table.
  std::vector<std::string> table_path;
  bool star = false;                 // the list holds * (or alias.*)
  std::vector<std::string> columns;  // the named columns, in list order
};

std::optional<SingleTableRead> single_table_read(std::string_view sql, ParserDialect dialect);

}  // namespace qv::sql
