#pragma once
// Rows already written as compact JSON text, for rows that are only passed on (the batches of a
// streamed read): no JSON value per cell. Each row is a JSON array and the rows are separated by
// commas, so the text is the inside of the rows' JSON array; where each cell and each row ends is
// kept, so that key cells can be read back.
//
// Written by one thread, then moved along; not shared.
#include <cstdint>
#include <functional>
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

// The rows of a whole result written as compact JSON text while they are read, for a result that
// is only written out (the answer of one statement): no JSON value per cell, and no buffer that
// doubles. The text is kept in pieces of a few megabytes holding whole rows; only where each row
// ends is kept, so key cells are found again by reading the row's text.
//
// Written by one thread, then moved along; not shared.
class ResultRowsText {
 public:
  static constexpr std::size_t kPieceBytes = std::size_t{8} << 20;

  std::uint64_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  // Bytes of the rows joined by commas: the inside of the rows' JSON array.
  std::size_t text_size() const {
    std::size_t bytes = 0;
    std::size_t filled = 0;
    for (const Piece& p : pieces_) {
      if (p.text.empty()) continue;
      bytes += p.text.size();
      ++filled;
    }
    return filled == 0 ? 0 : bytes + filled - 1;
  }

  // Writing a row: begin_row() answers the text to append its cells to, each cell after the
  // first preceded by ','; then end_row().
  std::string& begin_row() {
    if (pieces_.empty() || pieces_.back().text.size() >= kPieceBytes) new_piece();
    Piece& p = pieces_.back();
    if (!p.row_ends.empty()) p.text.push_back(',');
    p.text.push_back('[');
    return p.text;
  }
  void end_row() {
    Piece& p = pieces_.back();
    p.text.push_back(']');
    p.row_ends.push_back(static_cast<std::uint32_t>(p.text.size()));
    ++rows_;
  }
  // A batch of rows already written as text; the batch is left empty.
  void append(RowText&& batch) {
    if (batch.empty()) return;
    if (batch.text.size() >= kPieceBytes) {
      // A piece of its own, taken as it is: a large row is not copied.
      pieces_.push_back(Piece{std::move(batch.text), std::move(batch.row_ends)});
      rows_ += pieces_.back().row_ends.size();
      batch = RowText(batch.columns);
      return;
    }
    if (pieces_.empty() || pieces_.back().text.size() >= kPieceBytes) new_piece();
    Piece& p = pieces_.back();
    const std::uint32_t shift = static_cast<std::uint32_t>(p.text.size() + (p.row_ends.empty() ? 0 : 1));
    if (!p.row_ends.empty()) p.text.push_back(',');
    p.text += batch.text;
    for (std::uint32_t end : batch.row_ends) p.row_ends.push_back(end + shift);
    rows_ += batch.size();
    batch = RowText(batch.columns);
  }

  // Each row's text ("[...]") in order.
  void for_each_row(const std::function<void(std::string_view)>& fn) const {
    for (const Piece& p : pieces_) {
      std::size_t begin = 0;
      for (std::uint32_t end : p.row_ends) {
        fn(std::string_view(p.text).substr(begin, end - begin));
        begin = end + 1;
      }
    }
  }
  // The inside of the rows' array in parts to be written one after the other (each but the last
  // ends with the comma before the next row); the rows are left empty.
  std::vector<std::string> take_text_parts() {
    std::vector<std::string> parts;
    for (Piece& p : pieces_) {
      if (p.text.empty()) continue;
      if (!parts.empty()) {
        // A full piece (a large row taken whole) is not grown for its comma.
        if (parts.back().size() < parts.back().capacity()) {
          parts.back().push_back(',');
        } else {
          parts.emplace_back(",");
        }
      }
      parts.push_back(std::move(p.text));
    }
    pieces_.clear();
    rows_ = 0;
    return parts;
  }

 private:
  struct Piece {
    std::string text;
    std::vector<std::uint32_t> row_ends;  // one past the ']' of each row
  };
  void new_piece() {
    pieces_.emplace_back();
    pieces_.back().text.reserve(kPieceBytes + (kPieceBytes >> 3));
  }
  std::vector<Piece> pieces_;
  std::uint64_t rows_ = 0;
};

}  // namespace qv
