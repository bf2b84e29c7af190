#pragma once
// Row keys of results, progressive row batches of streams, and the result row limit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/database/query_result.hpp"

namespace qv {

// One stable key per row: the primary-key cells joined by ":" (each part escaped so that two
// different key tuples never give the same text), or the ordinal base + i without key columns.
std::vector<std::string> build_row_keys(const std::vector<ResultRow>& rows, std::uint64_t base,
                                        const std::vector<ColumnDescriptor>& columns);
// The same keys for rows written as text: a key cell's text is what its JSON value gives.
std::vector<std::string> build_text_row_keys(const RowText& rows, std::uint64_t base,
                                             const std::vector<ColumnDescriptor>& columns);
// The keys of rows of a whole result written as text, as one JSON array of strings appended to
// `out`: the texts build_text_row_keys gives.
void append_text_row_keys(std::string& out, const ResultRowsText& rows, const std::vector<ColumnDescriptor>& columns);
// One key part: ":" and "\" inside the cell's text are written "\:" and "\\".
std::string row_key_part(const Json& cell);

struct RowBatcher {
  std::size_t chunk_size = 0;
  std::size_t batch_index = 0;
  std::vector<ResultRow> rows;
  std::size_t text_bytes = 0;  // the rows' JSON text
};

// Batch 0 holds min(chunk, 25) rows, batch 1 min(chunk, 100), later batches chunk; never 0.
std::size_t batch_target(std::size_t chunk_size, std::size_t batch_index);
// The text a stream's batch holds at most: a batch of rows written as text ends at its rows or
// once its text reaches these, and reserves no more than these ahead.
inline constexpr std::size_t kStreamBatchBytes = std::size_t{1} << 20;
// The room to reserve for a batch of `target` rows of about `bytes_per_row` bytes of text.
std::size_t batch_text_room(std::size_t target, std::size_t bytes_per_row);
RowBatcher init_row_batcher(std::size_t chunk_size);
// Adds the row; answers the batch when it is full (its rows, or kStreamBatchBytes of their JSON
// text). The caller sends the rest at the end.
std::optional<std::vector<ResultRow>> push_batched_row(RowBatcher& batcher, ResultRow row);

// Drops rows and row keys beyond the limit; totalRows and rowsInPage become the rows kept.
QueryResult truncate_result_rows(QueryResult result, std::uint64_t limit);

}  // namespace qv
