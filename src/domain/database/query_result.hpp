#pragma once
// The result records every provider fills: one result column and one statement's result.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/database/row_text.hpp"
#include "support/json.hpp"
#include "support/sql/classify.hpp"

namespace qv {

// The stored numbering 0 to 17.
enum class PrimitiveKind : std::uint8_t {
  Null, Bool, Int32, Int64, Float32, Float64, Decimal, String, Bytes,
  Date, Time, Datetime, Interval, Uuid, Inet, Array, Json, Ejson,
};

// A primitive kind, or "variant" for a column of no single portable type.
struct ColumnType {
  bool variant = false;
  PrimitiveKind kind = PrimitiveKind::String;
  bool operator==(const ColumnType&) const = default;
};

enum class Editability : std::uint8_t { Native, Degraded, Readonly };
enum class TypeStructure : std::uint8_t { Base, Enum, Domain, Composite, Range, Pseudo };

struct ColumnDescriptor {
  std::string name;
  std::string type;
  ColumnType kind;
  Editability editability = Editability::Native;
  bool nullable = true;
  bool primary_key = false;
  bool unique = false;
  bool auto_increment = false;
  std::optional<std::vector<std::string>> enum_values;
  std::optional<TypeStructure> type_structure;
  std::optional<std::string> native_type_name;
  bool operator==(const ColumnDescriptor&) const = default;
};

using ResultRow = std::vector<Json>;

// The default record: contract 1, no content, page 1, kind unknown, not read-only.
struct QueryResult {
  std::uint32_t contract_version = 1;
  std::vector<ColumnDescriptor> columns;
  std::vector<ResultRow> rows;
  std::vector<std::string> row_keys;
  std::uint64_t total_rows = 0;
  std::uint64_t rows_in_page = 0;
  std::uint64_t page = 1;
  std::uint64_t page_size = 0;
  std::optional<std::int64_t> estimated_count;
  std::optional<std::uint64_t> auto_limit_applied;
  std::optional<std::int64_t> execution_time;
  std::optional<std::string> query_plan;
  std::vector<std::string> warnings;
  std::optional<std::string> error;
  StatementKind kind = StatementKind::Unknown;
  bool is_read_only = false;
  // The batches of the open-table read (execute_read_streaming_cursor) of the engines that write
  // their rows as text carry them here instead of in `rows`.
  std::optional<RowText> row_text;
  // A whole result read for its answer only (ExecuteOptions::whole_rows_as_text) carries its rows here
  // instead of in `rows`, and no `row_keys`: the keys follow from the rows and the columns as
  // they are when the result is written.
  std::optional<ResultRowsText> rows_text;
  // A write's count (total_rows) as the server reported it; false where it reported none, with
  // total_rows 0 and the count answered as null.
  bool rows_affected_known = true;
};

// The rows a write affected, absent where the server reported none.
inline std::optional<std::uint64_t> affected_count(const QueryResult& r) {
  if (!r.rows_affected_known) return std::nullopt;
  return r.total_rows;
}

// The result's rows, in whichever form it holds them.
inline std::uint64_t result_row_count(const QueryResult& r) {
  if (r.rows_text) return r.rows_text->size();
  return static_cast<std::uint64_t>(r.row_text ? r.row_text->size() : r.rows.size());
}

}  // namespace qv
