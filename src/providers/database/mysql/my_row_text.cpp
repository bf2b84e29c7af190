#include "providers/database/mysql/my_row_text.hpp"

#include "domain/database/result_ceiling.hpp"
#include "providers/database/common/row_keys.hpp"
#include "support/json/json_text.hpp"

namespace qv::my {

namespace {

constexpr std::int64_t kMaxSafe = (std::int64_t{1} << 53) - 1;

// Digits as a number prints them ("0", "-12", no sign or zero in front), short enough to be a
// safe integer.
bool canonical_small_integer(std::string_view text) {
  std::size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
  const std::size_t digits = text.size() - i;
  if (digits == 0 || digits > 15 || (text[i] == '0' && (digits > 1 || i == 1))) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

void append_cell_json(std::string& out, CellRule rule, const Cell& cell) {
  if (cell.kind == Cell::Kind::Null) {
    json::append_null(out);
    return;
  }
  switch (rule) {
    case CellRule::Text:
    case CellRule::Decimal:
      if (cell.kind == Cell::Kind::Text && json::append_utf8_string(out, cell.bytes)) return;
      break;
    case CellRule::Timestamp:
    case CellRule::DateTime:
    case CellRule::Date:
    case CellRule::Time:
      if (cell.kind == Cell::Kind::Temporal) {
        out.push_back('"');
        append_temporal_text(out, rule, cell);
        out.push_back('"');
        return;
      }
      if (cell.kind == Cell::Kind::Text && json::append_utf8_string(out, cell.bytes)) return;
      break;
    case CellRule::Float:
      // Not a number: null, as append_double writes it.
      if (cell.kind == Cell::Kind::Double) {
        json::append_double(out, cell.d);
        return;
      }
      break;
    case CellRule::Bool:
      if (cell.kind == Cell::Kind::Int) {
        if (cell.i == 0 || cell.i == 1) {
          json::append_bool(out, cell.i == 1);
        } else {
          json::append_int(out, cell.i);
        }
        return;
      }
      break;
    case CellRule::Json:
      if (cell.kind == Cell::Kind::Text) {
        if (auto compact = json::compact_json_text(cell.bytes); compact && json::append_utf8_string(out, *compact)) {
          return;
        }
      }
      break;
    case CellRule::Int:
      if (cell.kind == Cell::Kind::Text && canonical_small_integer(cell.bytes)) {
        // The server's digits are the number's JSON text.
        out += cell.bytes;
        return;
      }
      if (cell.kind == Cell::Kind::Int && cell.i >= -kMaxSafe && cell.i <= kMaxSafe) {
        json::append_int(out, cell.i);
        return;
      }
      break;
    default: break;
  }
  json::append_value(out, decode_cell(rule, cell));
}

void TextCollector::add(const std::vector<ColumnInfo>& columns, const std::vector<Cell>& cells) {
  if (past_) return;
  columns_.see(columns, rows_.empty());
  std::string& text = rows_.begin_row();
  const std::size_t start = text.size();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) text.push_back(',');
    append_cell_json(text, columns_.rules[i], cells[i]);
  }
  kept_bytes_ += result_text_row_bytes(text.size() - start + 2, cells.size(), false);
  rows_.end_row();
  if (max_bytes_ == 0 || kept_bytes_ <= max_bytes_) return;
  if (!read_past_) throw result_ceiling_error(max_bytes_);
  past_ = true;
  rows_ = ResultRowsText();
}

QueryResult TextCollector::take() {
  if (past_) throw result_ceiling_error(max_bytes_);
  QueryResult out;
  out.page = 0;
  out.columns = std::move(columns_.descriptors);
  out.total_rows = rows_.size();
  out.page_size = rows_.size();
  out.rows_in_page = 0;
  out.rows_text = std::move(rows_);
  rows_ = ResultRowsText();
  columns_ = CollectedColumns();
  return out;
}

StreamBatches::StreamBatches(std::size_t chunk_size, bool as_text, const RowBatchCallback& on_batch, bool stored)
    : chunk_(chunk_size), as_text_(as_text), stored_(stored), on_batch_(on_batch) {
  start_batch();
}

void StreamBatches::add(const std::vector<ColumnInfo>& columns, const std::vector<Cell>& cells) {
  if (last_columns_ != &columns) {
    if (descriptors_.empty()) {
      for (const auto& c : columns) descriptors_.push_back(describe_result_column(c));
    }
    rules_.clear();
    for (const auto& c : columns) {
      const CellRule rule = cell_rule_for(c.type_name);
      rules_.push_back(stored_ && rule == CellRule::Json ? CellRule::Text : rule);
    }
    last_columns_ = &columns;
    if (as_text_ && text_.empty()) text_.columns = cells.size();
  }
  if (as_text_) {
    // Every row of the text has the batch's column count; a later result set of another width
    // is cut or padded with nulls to it.
    text_.start_row();
    for (std::size_t i = 0; i < text_.columns; ++i) {
      text_.start_cell(i);
      if (i < cells.size()) {
        append_cell_json(text_.text, rules_[i], cells[i]);
      } else {
        json::append_null(text_.text);
      }
      text_.end_cell();
    }
    text_.end_row();
  } else {
    ResultRow row;
    row.reserve(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) row.push_back(decode_cell(rules_[i], cells[i]));
    values_.push_back(std::move(row));
  }
  if (size() >= batch_target(chunk_, index_) || (as_text_ && text_.text.size() >= kStreamBatchBytes)) {
    ++index_;
    push();
  }
}

void StreamBatches::finish() { push(); }

std::size_t StreamBatches::size() const { return as_text_ ? text_.size() : values_.size(); }

void StreamBatches::start_batch() {
  const std::size_t target = batch_target(chunk_, index_);
  if (as_text_) {
    text_ = RowText(rules_.size());
    text_.row_ends.reserve(target);
    text_.cell_ends.reserve(target * rules_.size());
    text_.text.reserve(batch_text_room(target, bytes_per_row_));
  } else {
    values_ = std::vector<ResultRow>();
    values_.reserve(target);
  }
}

void StreamBatches::push() {
  QueryResult batch;
  batch.page = 0;
  if (size() > 0) batch.columns = descriptors_;
  if (as_text_) {
    if (!text_.empty()) bytes_per_row_ = text_.text.size() / text_.size() + 1;
    batch.total_rows = text_.size();
    batch.page_size = text_.size();
    batch.row_text = std::move(text_);
  } else {
    batch.rows = std::move(values_);
    batch.row_keys = build_row_keys(batch.rows, 0, batch.columns);
    batch.total_rows = batch.rows.size();
    batch.page_size = batch.rows.size();
  }
  start_batch();
  on_batch_(std::move(batch));
}

}  // namespace qv::my
