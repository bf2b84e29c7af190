#pragma once
// Conversions between SQL Server values and ours: result columns and cells (as the TDS client
// holds them) into QueryResult, and BindValue parameters into sp_executesql values.
// Pure functions; thread-safe.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/bind_value.hpp"
#include "domain/database/provider_records.hpp"
#include "domain/database/query_result.hpp"
#include "providers/database/mssql/tds_connection.hpp"

namespace qv::ms {

struct TypeFacts {
  std::string_view text;
  PrimitiveKind kind;
  Editability editability;
};

TypeFacts mssql_type_facts(TdsType type);
std::vector<ColumnDescriptor> mssql_result_columns(const std::vector<TdsColumn>& columns,
                                                   const std::vector<TdsType>& types);
// One cell; anything that cannot be read becomes null.
Json mssql_cell(TdsType type, const TdsColumn& column, const TdsCell& cell);
// The same cell as the JSON text that value is written as (no JSON value is built).
void append_mssql_cell_json(std::string& out, const TdsColumn& column, const TdsCell& cell);
// One row's values; the row as text, with `out.columns` cells (null past the row's own).
ResultRow mssql_row(const std::vector<TdsColumn>& columns, const std::vector<TdsCell>& row);
void append_mssql_row_text(RowText& out, const std::vector<TdsColumn>& columns, const std::vector<TdsCell>& row);
// The QueryResult of one result set (columns from the first row; none without rows): from the
// rows as read, from their values (with row keys), or from their text (keys left to the writer).
QueryResult mssql_rows_to_result(const std::vector<TdsColumn>& columns,
                                 std::vector<std::vector<TdsCell>> rows);
QueryResult mssql_values_result(const std::vector<TdsColumn>& columns, std::vector<ResultRow> rows);
QueryResult mssql_text_result(const std::vector<TdsColumn>& columns, RowText rows);
// The columns-only result of a stream that ended without rows.
QueryResult mssql_columns_only_result(const std::vector<TdsColumn>& columns);

// VALID_001 "Invalid {type} value (byte length: {n}): {detail}".
AppError invalid_value_error(std::string_view type, std::size_t length, std::string_view detail);

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

struct ParsedDecimal {
  Int128 value = 0;
  int scale = 0;
};
// Digits with at most one "." and at most one leading sign. Throws VALID_001.
ParsedDecimal parse_decimal_param(std::string_view text);

// The parameters in order; a NULL takes the type of its hint when there is one. Throws AppError.
std::vector<TdsParam> mssql_bind_params(const std::vector<BindValue>& params,
                                        const ParamTypeHints* hints = nullptr);

}  // namespace qv::ms
