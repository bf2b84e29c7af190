#pragma once
// The statements the SQL providers build for imports, cell edits, drops and truncation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/errors/errors.hpp"
#include "domain/database/bind_value.hpp"
#include "domain/database/statement_records.hpp"
#include "providers/database/common/filter_builder.hpp"
#include "support/json.hpp"
#include "support/sql/dialect.hpp"

namespace qv {

// The SQL NULL marker: the cell is written as NULL and binds nothing.
struct SqlNull {
  bool operator==(const SqlNull&) const = default;
};
struct ConversionError {
  ErrorCode code = ErrorCode::IMPORT_001;
  std::string message;
};
using BindConversion = std::variant<BindValue, SqlNull, ConversionError>;

bool is_json_type(std::string_view type_name);
bool is_integer_type(std::string_view type_name);
bool is_float_type(std::string_view type_name);
bool is_uuid_type(std::string_view type_name);

BindConversion json_to_bind_value(const Json& value, std::optional<std::string_view> type_name);

// Throws IMPORT_001 or RES_003 "row {n}, column '{c}': {reason}" for the first bad cell.
InsertStatement build_insert_sql(SqlDialect dialect, std::optional<std::string_view> container,
                                 std::string_view table, const std::vector<Json>& rows,
                                 const ColumnTypeMap* types);
// The same for rows given as cells in column order (a row shorter than the columns has NULL in
// the rest); each column's type is looked up once.
InsertStatement build_insert_statement(SqlDialect dialect, std::optional<std::string_view> container,
                                       std::string_view table, const std::vector<std::string>& columns,
                                       const std::vector<std::vector<Json>>& rows, const ColumnTypeMap* types);
// The statement with its leading "INSERT INTO " written as `verb` ("REPLACE INTO "), or none
// when it does not begin so.
std::optional<InsertStatement> with_insert_verb(InsertStatement statement, std::string_view verb);

// "UPDATE {t} SET {c} = {p1} WHERE id = {p2}" with the parameters value and id.
std::pair<std::string, std::vector<QueryParamInput>> update_cell_by_id_sql(
    SqlDialect dialect, std::string_view table, const Json& row_id, std::string_view column,
    const Json& value);
// The same edit keyed on the table's own key columns (in order); VALID_001 without any.
std::pair<std::string, std::vector<QueryParamInput>> update_cell_by_key_sql(
    SqlDialect dialect, std::string_view table,
    const std::vector<std::pair<std::string, Json>>& key, std::string_view column,
    const Json& value);

// VALID_001 "'collection' is not a SQL object kind" for a collection.
std::string drop_object_sql(SqlDialect dialect, std::string_view container,
                            std::string_view name, DropObjectKind kind);
std::vector<std::string> truncate_table_sql(SqlDialect dialect, std::string_view container,
                                            std::string_view table, const TruncateOptions& options);

// MongoDB: "db.getCollection(<name as a JSON string>).insertMany([<documents>])".
std::string mongo_insert_many_statement(std::string_view collection,
                                        const std::vector<Json>& documents);

}  // namespace qv
