#pragma once
// Turns the body of a JSONCompactEachRowWithNamesAndTypes answer into row batches while it
// arrives: frames are cut into lines, the two header lines give the columns, each row line is
// converted and batched (25, 100, then the chunk size). Text the server writes after the rows
// when it fails (the exception tail, at most 2048 bytes kept) ends the stream with QUERY_001.
// Only the unfinished last line and the open batch stay in memory. Single-threaded; not reused.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/provider_records.hpp"
#include "providers/database/clickhouse/ch_values.hpp"
#include "providers/database/common/row_keys.hpp"

namespace qv::ch {

// A result of these rows: row keys are the ordinals offset + i, counts equal the rows.
QueryResult assemble_query_result(const std::vector<ColumnDescriptor>& columns, std::vector<ResultRow> rows,
                                  std::uint64_t offset);

class CompactStreamReader {
 public:
  explicit CompactStreamReader(std::size_t chunk_size);
  // Errors thrown by the sink end the stream with that error.
  void take_frame(std::string_view frame, const RowBatchCallback& sink);
  // The body has ended: the last batch (possibly empty) reaches the sink.
  void finish(const RowBatchCallback& sink);

  static constexpr std::size_t kTailLimit = 2048;

 private:
  struct Tail {
    std::string message;
    std::string pending;
  };
  void handle_line(std::string_view line, const RowBatchCallback& sink);
  void start_tail();
  void tail_line(std::string_view line);
  void tail_raw(std::string_view bytes);
  void tail_flush_pending();
  bool tail_full() const;
  [[noreturn]] void tail_error();

  std::string pending_;
  std::optional<std::vector<std::string>> names_;
  std::optional<std::vector<ColumnDescriptor>> columns_;
  std::vector<ParsedChType> parsed_;
  RowBatcher batcher_;
  std::uint64_t delivered_ = 0;
  std::optional<Tail> tail_;
};

}  // namespace qv::ch
