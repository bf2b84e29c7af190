#pragma once
// Decoding MySQL result cells into the JSON cells and column descriptors the interface receives.
// Pure functions; nothing here fails as a whole: a cell that cannot be read becomes null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/query_result.hpp"
#include "providers/database/mysql/my_client.hpp"
#include "support/json.hpp"

namespace qv::my {

// How one column's cells are read, chosen by its upper-cased type name.
enum class CellRule : std::uint8_t {
  Null, Text, Int, Timestamp, DateTime, Date, Time, Float, Float32, Decimal, Bool, Bytes, Json, Bit, Year,
  Geometry, Other,
};
CellRule cell_rule_for(std::string_view upper_type_name);

// The portable kind and type text of a catalogue data type ("varchar" -> string); absent for a
// data type outside the type table (those columns are read-only).
struct TypeRow {
  std::string_view text;
  PrimitiveKind kind;
};
std::optional<TypeRow> type_table_row(std::string_view data_type);

// The descriptor of a result column (never a key: keys come from the catalogue).
ColumnDescriptor describe_result_column(const ColumnInfo& column);
Json decode_cell(CellRule rule, const Cell& cell);
// The text decode_cell gives a temporal cell (Kind::Temporal) of a Time, Date, DateTime or
// Timestamp column, appended: only digits and "-: .", no JSON escapes.
void append_temporal_text(std::string& out, CellRule rule, const Cell& cell);

// Collects the rows of one statement (the columns of its first row) into a QueryResult.
// The columns of the rows a whole read collects: the descriptors of the first result set, and the
// decoding rules of the set the latest row belongs to.
struct CollectedColumns {
  std::vector<ColumnDescriptor> descriptors;
  const std::vector<ColumnInfo>* last = nullptr;
  std::vector<CellRule> rules;

  // Before each row; `first` for the read's first row.
  void see(const std::vector<ColumnInfo>& columns, bool first);
};

class ResultCollector {
 public:
  // Answers what the row costs the answer as held (result_row_bytes).
  std::uint64_t add(const std::vector<ColumnInfo>& columns, const std::vector<Cell>& cells);
  std::size_t size() const { return rows_.size(); }
  // The result so far; the collector is left empty.
  QueryResult take();

 private:
  CollectedColumns columns_;
  std::vector<ResultRow> rows_;
};

// The server's stored form of a spatial value (a 4-byte SRID, then well-known binary) as
// well-known text, numbers written as the server's ST_AsText writes them; absent when the bytes
// are not one.
std::optional<std::string> geometry_wkt(std::string_view stored);
// A double as the server's spatial text writes it: shortest round-trip digits, plain from 1e-15
// to below 1e15, else "1.5e20" / "2.5e-300".
std::string spatial_number(double value);
// The text with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace qv::my
