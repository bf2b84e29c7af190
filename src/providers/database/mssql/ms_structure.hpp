#pragma once
// Table structure and CREATE TABLE text from the catalogue's result sets.
//
// Pure functions; thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/table_structure.hpp"
#include "providers/database/mssql/tds_connection.hpp"

namespace qv::ms {

// The nine statements read as one batch, with @P1 = schema and @P2 = table.
extern const std::string_view kStructureBatch;
// The row count of the table's heap or clustered index, with the same parameters.
extern const std::string_view kRowCountQuery;
// The columns and the primary key, in key order, for the CREATE TABLE text.
extern const std::string_view kDdlColumnsQuery;
extern const std::string_view kDdlPrimaryKeyQuery;

// "NVARCHAR(MAX)", "DECIMAL(18,2)", "INT", ...
std::string mssql_render_type(std::string_view type, std::optional<std::int32_t> length,
                              std::optional<std::int32_t> precision, std::optional<std::int32_t> scale);
// NO_ACTION -> NO ACTION, SET_NULL -> SET NULL, SET_DEFAULT -> SET DEFAULT, others unchanged.
std::string mssql_fk_action(std::string_view action);

// Cells of a result set as text (NULL as empty), integer and bit.
std::string set_text(const TdsResultSet& set, const std::vector<TdsCell>& row, std::size_t i);
std::optional<std::int64_t> set_int(const TdsResultSet& set, const std::vector<TdsCell>& row, std::size_t i);
bool set_bit(const TdsResultSet& set, const std::vector<TdsCell>& row, std::size_t i);

// Foreign-key rows (name, src_col, ref_table, ref_col, delete, update, ordinal, ref_schema),
// grouped by constraint in first-seen order.
std::vector<StructureForeignKey> mssql_group_foreign_keys(const TdsResultSet& set);
// The nine result sets of kStructureBatch. Throws AppError QUERY_001 when their number is wrong.
RelationalStructure mssql_relational_structure(const std::vector<TdsResultSet>& sets, const std::string& schema,
                                               std::optional<std::int64_t> row_count);
// CREATE TABLE from the rows of kDdlColumnsQuery and the key columns in key order.
std::string mssql_create_table(const std::string& schema, const std::string& table, const TdsResultSet& columns,
                               const std::vector<std::string>& key_columns);

}  // namespace qv::ms
