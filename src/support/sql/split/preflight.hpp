#pragma once
// The checks a SQL dump passes before an atomic import runs any of it: no statement may control
// the transaction itself, switch the server to a string or identifier lexing other than the one
// the file was split under, or hold SQL Server GO batch lines. Pure functions; thread-safe.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/sql/dialect.hpp"
#include "support/sql/split/splitter.hpp"

namespace qv {

// Throws AppError IMPORT_003 at the first statement refused; an empty list passes.
void preflight_sql_statements(const std::vector<std::string>& statements, SqlDialect dialect);
// The same check for one statement.
void preflight_sql_statement(std::string_view statement, SqlDialect dialect);

namespace sql_split {

// The value texts assigned to the variable (ASCII case ignored) with "=" or ":=", in order; each
// runs to the first top-level comma or the end, leading blanks and quotes kept.
std::vector<std::string_view> find_assignment_values(std::string_view text, std::string_view name,
                                                     const SplitRules& rules);

}  // namespace sql_split
}  // namespace qv
