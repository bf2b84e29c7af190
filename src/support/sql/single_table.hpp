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
#include <utility>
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

// (schema, table) of the one table a SELECT reads: one statement, a plain SELECT (no WITH, no
// set operation) whose FROM holds one table by name, with or without an alias, and no join or
// second item. The select list, WHERE (sub-queries included), GROUP BY, HAVING, ORDER BY and
// LIMIT are not examined. Names come without their quotes, unquoted ones folded to lower case
// where the dialect folds them; a name of three or more parts gives none. Never throws.
using SingleTableRef = std::pair<std::optional<std::string>, std::string>;
std::optional<SingleTableRef> extract_single_table(std::string_view sql, ParserDialect dialect);

}  // namespace qv::sql
