/*
 * Builds a text key for each result row from its primary-key cells, and cuts streamed rows into
 * batches. Keys come from parsed cells (build_row_keys) or straight from JSON text
 * (build_text_row_keys, append_text_row_keys), with the same rules for joining, escaping and
 * nulls. For streaming, init_row_batcher starts the state that push_batched_row fills and hands
 * out batch by batch.
 */
#include "providers/database/common/row_keys.hpp"

#include <algorithm>
#include <charconv>

#include "support/json/json_text.hpp"

namespace qv {
namespace {

std::string cell_text(const Json& cell) {
  switch (cell.type()) {
    case Json::value_t::string: return cell.get<std::string>();
    case Json::value_t::boolean: return cell.get<bool>() ? "true" : "false";
    case Json::value_t::null: return "null";
    default:
      try {
        // dump() throws on text that is not valid UTF-8; the fallback keeps one bad cell from
        // failing the whole result.
        return cell.dump();
      } catch (const std::exception&) {
        return "unknown";
      }
  }
}

// Appends a key part: ":" and "\\" escaped.
void append_key_part(std::string& out, std::string_view text) {
  for (char c : text) {
    // Escaping keeps joined keys distinct: cells "a:b" and "c" give a\:b:c, while "a" and "b:c"
    // give a:b\:c.
    if (c == ':' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
}

// A key cell written as JSON text gives the text its value gives: a string its contents, any
// other value its JSON text.
void append_key_part_of_text(std::string& out, std::string_view cell, std::string& scratch) {
  if (!cell.empty() && cell.front() == '"') {
    scratch.clear();
    // When the text does not read as a JSON string, the raw cell is used, quotes included.
    if (json::read_string(cell, scratch)) {
      append_key_part(out, scratch);
      return;
    }
  }
  append_key_part(out, cell);
}

// The key of row `ordinal` from its key cells' JSON texts: their parts joined by ':', and the
// ordinal after them when one of them is null; the ordinal alone when there are none.
void append_row_key(std::string& key, const std::vector<std::string_view>& key_cells, std::uint64_t ordinal,
                    std::string& scratch) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code can be ignored.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, ordinal);
  (void)ec;
  const std::string_view number(digits, static_cast<std::size_t>(end - digits));
  if (key_cells.empty()) {
    key += number;
    return;
  }
  bool any_null = false;
  for (std::size_t k = 0; k < key_cells.size(); ++k) {
    if (k > 0) key.push_back(':');
    append_key_part_of_text(key, key_cells[k], scratch);
    // Compares raw JSON text, so the string "null", still in its quotes here, does not count.
    // Cells "a:b" and null in row 7 give a\:b:null:7; the ordinal separates rows that nulls would
    // leave with equal keys.
    any_null = any_null || key_cells[k] == "null";
  }
  if (any_null) {
    key.push_back(':');
    key += number;
  }
}

}  // namespace

std::vector<std::string> build_text_row_keys(const RowText& rows, std::uint64_t base,
                                             const std::vector<ColumnDescriptor>& columns) {
  std::vector<std::size_t> key_columns;
  for (std::size_t i = 0; i < columns.size() && i < rows.columns; ++i) {
    if (columns[i].primary_key) key_columns.push_back(i);
  }
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  std::vector<std::string_view> key_cells;
  std::string scratch;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    key_cells.clear();
    for (std::size_t c : key_columns) key_cells.push_back(rows.cell(r, c));
    std::string key;
    append_row_key(key, key_cells, base + r, scratch);
    keys.push_back(std::move(key));
  }
  return keys;
}

namespace {

// The cells of one row written as compact JSON ("[a,b,...]"): each cell's text, found by reading
// past strings and nested values.
void split_row_cells(std::string_view row, std::vector<std::string_view>& cells) {
  cells.clear();
  if (row.size() < 2) return;
  std::size_t begin = 1;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 1; i + 1 < row.size(); ++i) {
    const char c = row[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      cells.push_back(row.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  // The last cell has no comma after it; the size check makes [] give no cells.
  if (row.size() > 2) cells.push_back(row.substr(begin, row.size() - 1 - begin));
}

}  // namespace

void append_text_row_keys(std::string& out, const ResultRowsText& rows, const std::vector<ColumnDescriptor>& columns) {
  std::vector<std::size_t> key_columns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].primary_key) key_columns.push_back(i);
  }
  out.push_back('[');
  std::uint64_t r = 0;
  std::vector<std::string_view> cells;
  std::vector<std::string_view> key_cells;
  std::string key;
  std::string scratch;
  rows.for_each_row([&](std::string_view row) {
    if (r > 0) out.push_back(',');
    key_cells.clear();
    if (!key_columns.empty()) {
      split_row_cells(row, cells);
      for (std::size_t c : key_columns) {
        // A key column beyond the row's cells is left out; if none remain, the key is the ordinal
        // alone. Ordinals start at 0 here, with no base.
        if (c < cells.size()) key_cells.push_back(cells[c]);
      }
    }
    key.clear();
    append_row_key(key, key_cells, r++, scratch);
    json::append_string(out, key);
  });
  out.push_back(']');
}

std::string row_key_part(const Json& cell) {
  std::string text = cell_text(cell);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ':' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> build_row_keys(const std::vector<ResultRow>& rows, std::uint64_t base,
                                        const std::vector<ColumnDescriptor>& columns) {
  std::vector<std::size_t> key_columns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].primary_key) key_columns.push_back(i);
  }
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::string ordinal = std::to_string(base + r);
    const ResultRow& row = rows[r];
    std::string key;
    bool any = false;
    bool any_null = false;
    for (std::size_t c : key_columns) {
      if (c >= row.size()) continue;
      if (any) key.push_back(':');
      key += row_key_part(row[c]);
      // Set even when the part is empty, so a single empty-string key cell gives an empty key and
      // not the ordinal.
      any = true;
      any_null = any_null || row[c].is_null();
    }
    if (!any) {
      keys.push_back(ordinal);
      continue;
    }
    if (any_null) key += ":" + ordinal;
    keys.push_back(std::move(key));
  }
  return keys;
}

// Batches start small so that the first rows arrive early: chunk size 1000 gives 25, 100, then
// 1000; 10 gives 10 each time; 0 gives 1, so a batch can always fill.
std::size_t batch_target(std::size_t chunk_size, std::size_t batch_index) {
  std::size_t target = batch_index == 0   ? std::min<std::size_t>(chunk_size, 25)
                       : batch_index == 1 ? std::min<std::size_t>(chunk_size, 100)
                                          : chunk_size;
  return target == 0 ? 1 : target;
}

std::size_t batch_text_room(std::size_t target, std::size_t bytes_per_row) {
  // Dividing first avoids overflow: the product is computed only when it cannot exceed
  // kStreamBatchBytes.
  const std::size_t wanted = bytes_per_row != 0 && target > kStreamBatchBytes / bytes_per_row
                                 ? kStreamBatchBytes
                                 : target * bytes_per_row;
  return std::min(wanted, kStreamBatchBytes) + 64;
}

RowBatcher init_row_batcher(std::size_t chunk_size) {
  RowBatcher batcher;
  batcher.chunk_size = chunk_size;
  batcher.rows.reserve(batch_target(chunk_size, 0));
  return batcher;
}

// Returns a batch once the row target or the byte limit is reached, else nothing. Rows left after
// the last push stay in batcher.rows, and the caller has to send them itself.
std::optional<std::vector<ResultRow>> push_batched_row(RowBatcher& batcher, ResultRow row) {
  // Must run before the row is moved away. The row that crosses the byte limit still belongs to
  // the batch, so a batch can exceed it.
  for (const Json& cell : row) batcher.text_bytes += json::value_size(cell) + 1;
  batcher.rows.push_back(std::move(row));
  if (batcher.rows.size() < batch_target(batcher.chunk_size, batcher.batch_index) &&
      batcher.text_bytes < kStreamBatchBytes) {
    return std::nullopt;
  }
  std::vector<ResultRow> full = std::move(batcher.rows);
  batcher.text_bytes = 0;
  // A batch closed early by its bytes also moves on to the next, larger row target.
  ++batcher.batch_index;
  batcher.rows = {};
  batcher.rows.reserve(batch_target(batcher.chunk_size, batcher.batch_index));
  return full;
}

QueryResult truncate_result_rows(QueryResult result, std::uint64_t limit) {
  if (result.rows.size() > limit) result.rows.resize(static_cast<std::size_t>(limit));
  // Keys are cut like the rows, so that key and row at one index still match.
  if (result.row_keys.size() > limit) result.row_keys.resize(static_cast<std::size_t>(limit));
  // Counts the rows kept: 500 rows with limit 100 report 100.
  result.total_rows = result.rows.size();
  result.rows_in_page = result.rows.size();
  return result;
}

}  // namespace qv
