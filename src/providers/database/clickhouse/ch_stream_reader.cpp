/*
 * Turns a ClickHouse response, cut into frames at arbitrary points, into batches of rows for a
 * callback. Complete lines are read in order as a JSON array of column names, one of column types,
 * then one array per row. Text that cannot be such a line switches the reader to its tail state,
 * where what follows is gathered as the server's error message and ends in a throw. Frames go to
 * take_frame in arrival order; finish comes last, since it handles an unterminated line and
 * delivers the remaining rows.
 */
#include "providers/database/clickhouse/ch_stream_reader.hpp"

#include "support/errors/errors.hpp"
#include "support/json/json_input.hpp"
#include "support/text/unicode.hpp"
#include "support/json/json_input.hpp"

namespace qv::ch {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view skip_ws(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_ws(s[i])) ++i;
  return s.substr(i);
}

std::string_view trim_ws(std::string_view s) {
  s = skip_ws(s);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Yields nothing unless every element is a string, so an array such as ["a",1] is not accepted as
// a header line.
std::optional<std::vector<std::string>> string_array(std::string_view line) {
  Json v = parse_json_bounded(line);
  if (v.is_discarded() || !v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The longest prefix of at most n bytes that ends on a character boundary.
std::size_t utf8_cut(std::string_view s, std::size_t n) {
  // s[n] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. For the two bytes C3 A9 and n = 1, s[1] is A9, so the cut moves back to 0.
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

QueryResult assemble_query_result(const std::vector<ColumnDescriptor>& columns, std::vector<ResultRow> rows,
                                  std::uint64_t offset) {
  QueryResult r;
  r.columns = columns;
  // Keys and counts are taken from rows before the move below empties it. The totals cover this
  // batch only; offset carries its position in the stream.
  r.row_keys = build_row_keys(rows, offset, columns);
  r.total_rows = r.rows_in_page = r.page_size = rows.size();
  r.page = 0;
  r.rows = std::move(rows);
  return r;
}

CompactStreamReader::CompactStreamReader(std::size_t chunk_size)
    : batcher_(init_row_batcher(chunk_size == 0 ? 1 : chunk_size)) {}

void CompactStreamReader::take_frame(std::string_view frame, const RowBatchCallback& sink) {
  if (tail_) {
    tail_raw(frame);
    return;
  }
  std::size_t start = 0;
  for (std::size_t nl = frame.find('\n'); nl != std::string_view::npos; nl = frame.find('\n', start)) {
    std::string_view piece = frame.substr(start, nl - start);
    start = nl + 1;
    // Declared outside the branch because line may view it until handle_line returns.
    std::string joined;
    std::string_view line = piece;
    if (!pending_.empty()) {
      joined = std::move(pending_);
      pending_.clear();
      joined.append(piece);
      line = joined;
    }
    // Stripped after joining, so a CR that ended one frame is still removed when its LF opens the
    // next.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    handle_line(line, sink);
  }
  pending_.append(frame.substr(start));
  // Bounds the memory held for a line whose newline has not arrived.
  if (!tail_ && pending_.size() > kMaxRowBytes) {
    throw make_app_error(ErrorCode::QUERY_001, "Failed to read ClickHouse response: a row is longer than " +
                                                   std::to_string(kMaxRowBytes / (1024 * 1024)) + " MB");
  }
  if (tail_) {
    std::string rest = std::move(pending_);
    pending_.clear();
    tail_raw(rest);
  } else if (!pending_.empty()) {
    // Header and row lines start with '[', so any other first character already shows error text,
    // and the switch need not wait for a newline.
    std::string_view lead = skip_ws(pending_);
    if (!lead.empty() && lead.front() != '[') {
      start_tail();
      std::string rest = std::move(pending_);
      pending_.clear();
      tail_raw(rest);
    }
  }
}

void CompactStreamReader::handle_line(std::string_view line, const RowBatchCallback& sink) {
  if (tail_) {
    tail_line(line);
    return;
  }
  std::string_view body = skip_ws(line);
  // Blank lines are skipped without advancing from names to types to rows.
  if (body.empty()) return;
  if (!names_) {
    if (auto names = string_array(body)) {
      names_ = std::move(*names);
      return;
    }
  } else if (!columns_) {
    if (auto types = string_array(body)) {
      std::vector<ChColumn> pairs;
      for (std::size_t i = 0; i < std::min(names_->size(), types->size()); ++i) {
        pairs.push_back({(*names_)[i], (*types)[i]});
      }
      columns_ = build_result_columns(pairs, parsed_);
      return;
    }
  } else if (auto row = parse_row_line(body, parsed_)) {
    if (auto batch = push_batched_row(batcher_, convert_row_cells(std::move(*row), parsed_))) {
      // The offset is the count of rows delivered before this batch: batches of 2 rows get 0, 2,
      // 4.
      const std::uint64_t offset = delivered_;
      delivered_ += batch->size();
      sink(assemble_query_result(*columns_, std::move(*batch), offset));
    }
    // An array nested too deeply also fails to parse; it gets its own error here so that row data
    // is not reported as a server message.
    return;
  } else if (nests_deeper_than(body, 1 + kMaxJsonDepth)) {
    throw make_app_error(ErrorCode::QUERY_001, "Failed to read ClickHouse response: " +
                                                   std::string(kJsonDepthExceeded));
  }
  start_tail();
  tail_line(line);
}

void CompactStreamReader::finish(const RowBatchCallback& sink) {
  if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
  if (!pending_.empty()) {
    std::string rest = std::move(pending_);
    pending_.clear();
    if (tail_) {
      tail_raw(rest);
    } else {
      handle_line(rest, sink);
    }
  }
  // Tested after the leftover line, which may itself have started the tail. tail_error always
  // throws, so no final batch follows an error.
  if (tail_) tail_error();
  if (columns_) {
    std::vector<ResultRow> rows = std::move(batcher_.rows);
    batcher_.rows.clear();
    // Sent even with no rows left, so an empty result still delivers its columns.
    sink(assemble_query_result(*columns_, std::move(rows), delivered_));
    return;
  }
  if (!names_) {
    sink(QueryResult{});
    return;
  }
  throw make_app_error(ErrorCode::QUERY_001, "ClickHouse stream ended inside its header (column types missing)");
}

void CompactStreamReader::start_tail() { tail_.emplace(); }

bool CompactStreamReader::tail_full() const { return tail_->message.size() + tail_->pending.size() >= kTailLimit; }

// Converts to UTF-8 only once a line is gathered, so a character split between frames stays whole.
// Blank lines and lines starting with the exception marker are dropped; the others are joined by
// single spaces.
void CompactStreamReader::tail_flush_pending() {
  std::string taken = std::move(tail_->pending);
  tail_->pending.clear();
  std::string text = lossy_utf8(taken);
  std::string_view t = trim_ws(text);
  if (t.empty() || t.rfind("__exception__", 0) == 0) return;
  std::string& m = tail_->message;
  const std::size_t sep = m.empty() ? 0 : 1;
  // Requires room for the separator and at least one byte, which also keeps the subtraction below
  // from wrapping.
  if (m.size() + sep + 1 > kTailLimit) return;
  if (sep) m += ' ';
  m.append(t.substr(0, utf8_cut(t, kTailLimit - m.size())));
}

void CompactStreamReader::tail_line(std::string_view line) {
  const std::size_t used = tail_->message.size() + tail_->pending.size();
  const std::size_t room = used >= kTailLimit ? 0 : kTailLimit - used;
  tail_->pending.append(line.substr(0, std::min(room, line.size())));
  tail_flush_pending();
  // At the limit the error is thrown at once rather than at the end of the stream.
  if (tail_full()) tail_error();
}

void CompactStreamReader::tail_raw(std::string_view bytes) {
  std::size_t start = 0;
  for (std::size_t nl = bytes.find('\n'); nl != std::string_view::npos; nl = bytes.find('\n', start)) {
    tail_->pending.append(bytes.substr(start, nl - start));
    start = nl + 1;
    tail_flush_pending();
    if (tail_full()) tail_error();
  }
  // The unfinished last line waits in pending for the next frame or for tail_error, which flushes
  // it.
  tail_->pending.append(bytes.substr(start));
  if (tail_full()) tail_error();
}

void CompactStreamReader::tail_error() {
  tail_flush_pending();
  std::string message(trim_ws(tail_->message));
  throw make_app_error(ErrorCode::QUERY_001, "ClickHouse error: " + message);
}

}  // namespace qv::ch
