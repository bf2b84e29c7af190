#pragma once
// Rows already written as compact JSON text, for rows that are only passed on (the batches of a
// streamed read): no JSON value per cell. Each row is a JSON array and the rows are separated by
// commas, so the text is the inside of the rows' JSON array; where each cell and each row ends is
// kept, so that key cells can be read back.
//
// Written by one thread, then moved along; not shared.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct RowText {
  std::string text;
  std::vector<std::uint32_t> cell_ends;  // cell c of row r ends at cell_ends[r * columns + c]
  std::vector<std::uint32_t> row_ends;   // one past the ']' of each row
  std::size_t columns = 0;

  explicit RowText(std::size_t column_count = 0) : columns(column_count) {}

  std::size_t size() const { return row_ends.size(); }
  bool empty() const { return row_ends.empty(); }

  // Cell c of row r as its JSON text.
  std::string_view cell(std::size_t r, std::size_t c) const {
    const std::size_t i = r * columns + c;
    const std::size_t begin = c == 0 ? row_begin(r) + 1 : cell_ends[i - 1] + 1;
    return std::string_view(text).substr(begin, cell_ends[i] - begin);
  }
  // Keeps the first n rows.
  void truncate(std::size_t n) {
    if (n >= size()) return;
    text.resize(n == 0 ? 0 : row_ends[n - 1]);
    row_ends.resize(n);
    cell_ends.resize(n * columns);
  }

  // Writing a row: start_row(), then per cell start_cell(), its JSON appended to `text`,
  // end_cell(); then end_row(). Every row has `columns` cells.
  void start_row() {
    if (!row_ends.empty()) text.push_back(',');
    text.push_back('[');
  }
  void start_cell(std::size_t c) {
    if (c > 0) text.push_back(',');
  }
  void end_cell() { cell_ends.push_back(static_cast<std::uint32_t>(text.size())); }
  void end_row() {
    text.push_back(']');
    row_ends.push_back(static_cast<std::uint32_t>(text.size()));
  }

 private:
  std::size_t row_begin(std::size_t r) const { return r == 0 ? 0 : row_ends[r - 1] + 1; }
};

}  // namespace qv
