#pragma once
// Plain-SQL questions an engine answers about itself, and the reading of their answers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/query_result.hpp"
#include "domain/database/statement_records.hpp"
#include "support/json.hpp"
#include "support/sql/dialect.hpp"

namespace qv {

DatabaseInfoQueries database_info_queries(SqlDialect dialect);
// The column-listing statement of one table (MySQL, PostgreSQL, SQLite, SQL Server). Names are
// written as escaped literals of the engine (E'' on PostgreSQL, N'' on SQL Server).
std::string columns_query_sql(SqlDialect dialect, std::string_view schema_or_database,
                              std::string_view table);
std::vector<ColumnDescriptor> normalize_column_info(SqlDialect dialect,
                                                    const std::vector<ResultRow>& rows);
std::optional<std::int64_t> value_as_i64(const Json& cell);

}  // namespace qv
