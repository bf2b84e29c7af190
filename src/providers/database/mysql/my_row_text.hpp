#pragma once
// Writing MySQL result cells straight into the JSON text of a streamed batch: the bytes are those
// of the cell decode_cell gives, written without a JSON value for the common cells. Pure
// functions.
#include <string>
#include <vector>

#include "domain/database/database_provider.hpp"
#include "domain/database/row_text.hpp"
#include "providers/database/mysql/my_client.hpp"
#include "providers/database/mysql/my_values.hpp"

namespace qv::my {

void append_cell_json(std::string& out, CellRule rule, const Cell& cell);

// The batches of a streamed read (25, 100, then the chunk size), cut from the rows as they
// arrive, as JSON values (with their row keys) or as text. With `stored` a JSON column's cells are
// the document's text as the server holds it (MariaDB keeps its spacing). Used by one reading
// thread.
class StreamBatches {
 public:
  StreamBatches(std::size_t chunk_size, bool as_text, const RowBatchCallback& on_batch, bool stored = false);

  // One row, with the columns of its result set; a batch that fills up goes to the sink at once.
  void add(const std::vector<ColumnInfo>& columns, const std::vector<Cell>& cells);
  // The rows left at the end: the final batch, pushed even when it holds none.
  void finish();

 private:
  std::size_t size() const;
  void start_batch();
  void push();

  const std::size_t chunk_;
  const bool as_text_;
  const bool stored_;
  const RowBatchCallback& on_batch_;
  std::vector<ColumnDescriptor> descriptors_;
  const std::vector<ColumnInfo>* last_columns_ = nullptr;
  std::vector<CellRule> rules_;
  std::size_t index_ = 0;  // batches pushed
  std::vector<ResultRow> values_;
  RowText text_;
  std::size_t bytes_per_row_ = 32;
};

// The rows of a whole read written as text as they arrive: the result ResultCollector gives, its
// rows in rows_text (each row as wide as its own result set) and without row keys.
class TextCollector {
 public:
  TextCollector() = default;
  // Past max_bytes of row text (0: no bound) add() throws result_ceiling_error; with read_past
  // the rows kept are dropped instead, the later ones ignored, and take() throws it, so that the
  // read ends cleanly (a transaction's connection stays usable).
  explicit TextCollector(std::uint64_t max_bytes, bool read_past = false)
      : max_bytes_(max_bytes), read_past_(read_past) {}
  void add(const std::vector<ColumnInfo>& columns, const std::vector<Cell>& cells);
  // The result so far; the collector is left empty.
  QueryResult take();
  // Whether the rows passed max_bytes (with read_past; take() then throws).
  bool past() const { return past_; }

 private:
  CollectedColumns columns_;
  ResultRowsText rows_;
  std::uint64_t max_bytes_ = 0;
  std::uint64_t kept_bytes_ = 0;
  bool read_past_ = false;
  bool past_ = false;
};

}  // namespace qv::my
