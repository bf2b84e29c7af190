#pragma once
// ClickHouse type texts to portable column facts, answers and rows read from JSON with the
// server's own digits kept (64-bit integers and decimals never pass through a double), and the
// small JSON readers of the catalogue. Pure functions.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/database/query_result.hpp"
#include "support/errors/errors.hpp"

namespace qv::ch {

struct ParsedChType {
  bool nullable = false;
  Editability editability = Editability::Degraded;
  ColumnType kind;
  // A nested value (array, tuple, map) holding decimals: their numbers are kept as their texts.
  bool nested_decimals = false;
};

// Nullable(...) and LowCardinality(...) unwrapped (any order and depth), then the base name.
ParsedChType parse_clickhouse_type(std::string_view type_text);

struct ChColumn {
  std::string name;
  std::string type;
};

// Result columns: the server's names and type texts. No column is a key: result columns carry
// no uniqueness, so rows are keyed by their ordinals.
std::vector<ColumnDescriptor> build_result_columns(const std::vector<ChColumn>& columns,
                                                   std::vector<ParsedChType>& parsed);

// One cell per parsed type: missing values null, extra values dropped; string-like columns take
// the compact JSON text of non-string values; 64-bit and decimal numbers become their text.
ResultRow convert_row_cells(ResultRow row, const std::vector<ParsedChType>& types);

// An answer in the JSONCompact format: meta and data.
struct CompactAnswer {
  std::vector<ChColumn> columns;
  std::vector<ResultRow> rows;
};

// Parses a whole JSONCompact body (empty or non-object bodies give an empty answer). Cells of
// 64-bit and decimal columns keep the server's digits. QUERY_001 "Failed to parse ClickHouse
// JSONCompact response: ..." on a syntax error.
CompactAnswer parse_json_compact(std::string_view body);

// The longest one row's text may be in a body; past it the read fails (QUERY_001).
inline constexpr std::size_t kMaxRowBytes = 32 * 1024 * 1024;

class TextCellReader;

// Takes a body's columns, then its rows one at a time: those of a JSON body as the server wrote
// them (the visitor converts them), those of a text body as their cells.
struct CompactVisitor {
  virtual ~CompactVisitor() = default;
  // True once the visitor wants no more rows: reading stops there, the rest is left unread.
  virtual bool full() const { return false; }
  virtual void on_columns(const std::vector<ChColumn>& columns) = 0;
  virtual void on_row(ResultRow row) = 0;
  // A text body's row as its fields with their columns' readers; false to be given the row's
  // cells through on_row instead.
  virtual bool on_fields(const std::vector<std::string_view>&, const std::vector<TextCellReader>&) { return false; }
};

// The server's error text that ends a body (written there when a statement fails after the
// head went out), trimmed and cut to 2048 bytes; absent when the body does not end in one.
std::optional<std::string> body_exception(std::string_view body);
// QUERY_001 "ClickHouse error: <text>".
AppError body_exception_error(std::string_view text);

// The cells of a converted row written as one row of `out`, padded or cut to its column count.
void append_row_values(const ResultRow& cells, RowText& out);

bool json_truthy(const Json& value);
std::optional<std::int64_t> json_as_i64(const Json& value);
// null -> "", a string -> itself, anything else its compact JSON.
std::string value_to_text(const Json& value);

}  // namespace qv::ch
