#pragma once
// Oracle column descriptions, cell conversion, the client's text conversion, bind conversion,
// paging text and the JSON-column fallback's texts. Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/bind_value.hpp"
#include "domain/database/query_result.hpp"
#include "providers/database/oracle/oracle_client.hpp"

namespace qv::ora {

// "Varchar2", "Number", ... (the debugging names).
std::string_view oracle_type_name(OracleType type);
// "Number(10, 2)", "TimestampTZ(6)", "CLOB", "Object(HR.ADDR_T)".
std::string oracle_type_debug_text(const ColumnInfo& column);

// Columns whose positions are listed are read as JSON whatever the client reported. Result
// columns never claim to be keys: only the catalogue knows a table's key.
std::vector<ColumnDescriptor> describe_result_columns(std::vector<ColumnInfo>& columns,
                                                      const std::vector<std::size_t>& json_positions);
ResultRow convert_row_cells(const Row& row, const std::vector<ColumnInfo>& columns);
Json convert_cell(const Value& value, const ColumnInfo& column);
// The JSON text of convert_cell's value, written without building it (the same bytes).
void append_cell_json(std::string& out, const Value& value, const ColumnInfo& column);
// One row into the text of a streamed batch; cells beyond the row are null.
void append_row_text(RowText& out, const Row& row, const std::vector<ColumnInfo>& columns);
// The client's text form of a value (NULL: none). Throws OracleClientError for an unreadable one.
std::optional<std::string> client_text(const Value& value, const ColumnInfo& column);

// "%Y-%m-%d %H:%M:%S" plus ".fff"/".ffffff"/".fffffffff" when the fraction is not zero.
std::string format_datetime(const Timestamp& ts);
// RFC 3339 with a numeric offset; none when a field is out of range.
std::optional<std::string> format_rfc3339(const Timestamp& ts);

// The bind form of the values; RES_002 for Inet and Array values.
std::vector<Bind> oracle_bind_values(const std::vector<BindValue>& values);
std::string oracle_page_sql(std::string_view sql, std::uint64_t limit, std::uint64_t offset);

// The DBMS_SQL description block of the JSON fallback (binds :1 the text, :2 an output CLOB).
extern const std::string kJsonDescribeBlock;
struct DescribedColumn {
  std::int32_t type_code = 0;
  std::string name;
};
// None when malformed.
std::optional<std::vector<DescribedColumn>> parse_column_description(std::string_view text);
// The rewritten statement and its JSON positions; none when the projection has no JSON column,
// a duplicate name or a name with a double quote.
struct JsonRewrite {
  std::string sql;
  std::vector<std::size_t> json_positions;
};
std::optional<JsonRewrite> rewrite_json_projection(std::string_view sql, const std::vector<DescribedColumn>& cols);

bool may_return_many_rows(std::string_view sql);

}  // namespace qv::ora
