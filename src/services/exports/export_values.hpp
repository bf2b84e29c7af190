#pragma once
// How an export writes a cell by its column, so that the engine's own client reads the file back
// as the stored value: binary columns (cells in Base64) as the engine's binary literal, JSON
// columns as the document's JSON text (a text cell of a JSON column is that text as stored), and
// PostgreSQL arrays as the engine's array literal. Pure functions; thread-safe.
#include <cstdint>
#include <string>
#include <vector>

#include "domain/database/query_result.hpp"
#include "support/json.hpp"
#include "support/sql/dialect.hpp"

namespace qv {

enum class CellForm : std::uint8_t {
  Plain,
  Bytes,         // the cell is the bytes in Base64
  JsonDocument,  // a JSON column
  PgArray,       // a PostgreSQL array: a JSON array of its elements
  PgByteaArray,  // the same, elements in Base64
  PgJsonArray,   // the same, elements JSON documents
  BitNumber,     // a MySQL BIT column: the number its bits write (digits beyond 2^53)
  ChText,        // a ClickHouse String or FixedString: a text in the "binary:" form is its bytes
  ChNumber,      // a ClickHouse number: a text of digits (64-bit values, decimals) is written bare
  MySqlGeometry,  // a MySQL spatial column: its WKT text
};

CellForm cell_form(const ColumnDescriptor& column, SqlDialect dialect);
std::vector<CellForm> cell_forms(const std::vector<ColumnDescriptor>& columns, SqlDialect dialect);

// One value as a SQL literal that the dialect stores as the cell's value.
std::string sql_cell_literal(const Json& value, CellForm form, SqlDialect dialect);
// The text of a non-null value in a CSV field or an XLSX text cell.
std::string export_cell_text(const Json& value, CellForm form, SqlDialect dialect);
// The value pretty-printed into a JSON export at the given depth; a JSON column's document keeps
// its numbers as written.
void append_pretty_cell(std::string& out, const Json& value, CellForm form, int depth);

// A double NaN or infinity, which JSON has no number for: written as "NaN", "Infinity" and
// "-Infinity" (SQL: the engine's own literal).
bool is_non_finite(const Json& value);

// The shortest text that reads back as the same double ("0.1", "1.7976931348623157E+308").
std::string shortest_double_text(double value);

}  // namespace qv
