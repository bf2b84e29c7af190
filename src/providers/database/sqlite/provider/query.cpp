#include "providers/database/sqlite/provider/query.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "domain/database/bind_value.hpp"
#include "domain/database/bytes_cell.hpp"
#include "domain/database/result_ceiling.hpp"
#include "support/errors/errors.hpp"
#include "providers/database/common/row_keys.hpp"
#include "providers/database/sqlite/provider/helpers.hpp"
#include "providers/database/sqlite/provider/result_keys.hpp"
#include "support/json/json_text.hpp"
#include "support/sql/dialect.hpp"
#include "support/text/base64.hpp"
#include "support/text/unicode.hpp"

namespace qv::sqlite {

namespace {

enum class Stage : std::uint8_t { Prepare, Bind, Fetch };

// A failed run inside the connection lock; turned into the AppError of the run at its edge.
struct RunFailure {
  std::string driver_text;
  bool interrupted = false;
  Stage stage = Stage::Fetch;
  int statement = 1;  // 1-based position in the text
};

RunFailure failure(const SqliteConnection& db, SqliteResult rc, Stage stage, int statement) {
  return RunFailure{db.last_error(), rc.interrupted(), stage, statement};
}

// Prepares the next statement from `pos` on, skipping empty ones; null when only blanks remain.
std::optional<Statement> prepare_next(SqliteConnection& db, std::string_view sql, std::size_t& pos, int statement) {
  // SQLite stops reading at a NUL byte, which would drop whatever follows it unseen.
  if (pos == 0 && sql.find('\0') != std::string_view::npos) {
    throw RunFailure{"the statement text holds a NUL byte", false, Stage::Prepare, statement};
  }
  while (pos < sql.size()) {
    std::size_t left = sql.size() - pos;
    if (left > static_cast<std::size_t>(INT_MAX)) {
      throw RunFailure{"statement text too long", false, Stage::Prepare, statement};
    }
    SqliteConnection::Prepared prepared = db.try_prepare(sql.substr(pos));
    if (!prepared.result.ok()) {
      std::string text = db.last_error();
      int offset = db.error_offset();
      if (offset >= 0) {
        text = fmt::format("{} in {} at offset {}", text, sql, pos + static_cast<std::size_t>(offset));
      }
      throw RunFailure{std::move(text), prepared.result.interrupted(), Stage::Prepare, statement};
    }
    std::size_t next = pos + prepared.used;
    if (next <= pos) next = sql.size();
    pos = next;
    if (prepared.statement) return std::move(prepared.statement);
  }
  return std::nullopt;
}

void bind_values(const SqliteConnection& db, Statement& stmt, const std::vector<SqlValue>& values,
                 int statement) {
  int needed = stmt.parameter_count();
  if (static_cast<std::size_t>(needed) != values.size()) {
    throw RunFailure{fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                                 values.size(), needed),
                     false, Stage::Bind, statement};
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    // The values outlive the statement, so SQLite need not copy them.
    SqliteResult rc = std::visit(
        [&](const auto& v) -> SqliteResult {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return stmt.try_bind_null(index);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return stmt.try_bind_int64(index, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return stmt.try_bind_double(index, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return stmt.try_bind_borrowed_text(index, v);
          } else {
            return stmt.try_bind_borrowed_blob(index, v.data.data(), v.data.size());
          }
        },
        values[i]);
    if (!rc.ok()) throw failure(db, rc, Stage::Bind, statement);
  }
}

Json cell_value(const Statement& stmt, int col) {
  switch (stmt.column_type(col)) {
    case SqliteType::Integer: {
      char buffer[24];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, stmt.column_int(col));
      (void)ec;
      return Json(std::string(buffer, end));
    }
    case SqliteType::Float: {
      double d = stmt.column_double(col);
      // A REAL holds the infinities (9e999), never NaN: shown as the words, as PostgreSQL's are.
      if (std::isinf(d)) return Json(d > 0 ? "Infinity" : "-Infinity");
      if (!std::isfinite(d)) return Json(nullptr);
      return Json(d);
    }
    case SqliteType::Text: {
      std::string_view text = stmt.column_text_view(col);
      if (text.data() == nullptr) return Json(std::string());
      if (is_valid_utf8(text)) return Json(std::string(text));
      // Bytes that are not UTF-8 are shown in Base64, as a blob's are: never rewritten.
      return Json(base64_standard(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    case SqliteType::Blob: {
      std::string_view data = stmt.column_blob_view(col);
      return Json(base64_standard(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    }
    default:
      return Json(nullptr);
  }
}

ResultRow read_row(const Statement& stmt, int columns) {
  ResultRow row;
  row.reserve(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c) row.push_back(cell_value(stmt, c));
  return row;
}

// A cell as an export writes it: bytes as bytes and the infinities as numbers in every column,
// and in a column without a type (or a BLOB column) an integer as a number.
Json stored_cell_value(const Statement& stmt, int col, bool untyped) {
  switch (stmt.column_type(col)) {
    case SqliteType::Integer:
      if (untyped) return Json(static_cast<std::int64_t>(stmt.column_int(col)));
      break;
    case SqliteType::Float: return Json(stmt.column_double(col));
    case SqliteType::Blob: return bytes_cell(stmt.column_blob_view(col));
    case SqliteType::Text: {
      std::string_view text = stmt.column_text_view(col);
      if (text.data() != nullptr && !is_valid_utf8(text)) return text_bytes_cell(text);
      break;
    }
    default: break;
  }
  return cell_value(stmt, col);
}

// One cell written as the JSON text of the value cell_value gives it.
void append_cell_text(std::string& out, const Statement& stmt, int col) {
  switch (stmt.column_type(col)) {
    case SqliteType::Integer: {
      char buffer[24];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, stmt.column_int(col));
      (void)ec;
      out.push_back('"');
      out.append(buffer, end);
      out.push_back('"');
      return;
    }
    case SqliteType::Float: {
      const double d = stmt.column_double(col);
      if (std::isinf(d)) {
        out += d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
        return;
      }
      json::append_double(out, d);
      return;
    }
    case SqliteType::Text: {
      std::string_view text = stmt.column_text_view(col);
      if (text.data() == nullptr) {
        out += "\"\"";
      } else if (json::append_utf8_string(out, text)) {
        // Checked as it is written: UTF-8 throughout.
      } else {
        out.push_back('"');
        out += base64_standard(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        out.push_back('"');
      }
      return;
    }
    case SqliteType::Blob: {
      std::string_view data = stmt.column_blob_view(col);
      out.push_back('"');
      // Base64 needs no escapes.
      out += base64_standard(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
      out.push_back('"');
      return;
    }
    default: json::append_null(out); return;
  }
}

// One row written into the row text: the bytes of read_row's values, dumped.
void append_row_text(RowText& out, const Statement& stmt, int columns) {
  out.start_row();
  for (int c = 0; c < columns; ++c) {
    out.start_cell(static_cast<std::size_t>(c));
    append_cell_text(out.text, stmt, c);
    out.end_cell();
  }
  out.end_row();
}

std::vector<ColumnDescriptor> describe_columns(SqliteConnection& db, const Statement& stmt) {
  int count = stmt.column_count();
  std::vector<ColumnDescriptor> columns;
  columns.reserve(static_cast<std::size_t>(count));
  for (int c = 0; c < count; ++c) {
    ColumnDescriptor d;
    d.name = stmt.column_name(c);
    d.type = stmt.column_decltype(c).value_or("VARIANT");
    auto entry = column_kind_for_declared_type(d.type);
    d.kind = ColumnType{false, entry ? entry->kind : PrimitiveKind::String};
    d.editability = Editability::Native;
    d.nullable = true;
    columns.push_back(std::move(d));
  }
  mark_primary_key_columns(db, stmt, columns);
  return columns;
}

// Steps to the end; keeps the rows, as values or as text, when asked to. `started` runs once,
// after the first step: with a row, inside the statement's read transaction.
void step_all(const SqliteConnection& db, Statement& stmt, std::vector<ResultRow>* rows, int statement,
              const ReadContext& read, RowText* text = nullptr, ResultRowsText* whole = nullptr,
              const std::function<void()>* started = nullptr) {
  int columns = stmt.column_count();
  // What is kept keeps to the ceiling of one answer and stops at the read's row cap.
  const bool keeps = rows != nullptr || text != nullptr || whole != nullptr;
  const std::uint64_t ceiling = keeps ? read.ceiling() : 0;
  const std::uint64_t cap = keeps ? read.max_rows : 0;
  std::uint64_t kept = 0;
  std::uint64_t kept_rows = 0;
  for (;;) {
    SqliteResult rc = stmt.try_step();
    if (started != nullptr) {
      (*started)();
      started = nullptr;
    }
    if (rc.row()) {
      if (cap != 0 && kept_rows >= cap) return;
      ++kept_rows;
      if (rows != nullptr) {
        rows->push_back(read_row(stmt, columns));
        kept += result_row_bytes(rows->back());
        if (ceiling != 0 && kept > ceiling) throw result_ceiling_error(ceiling);
      }
      if (text != nullptr) {
        const std::size_t start = text->text.size();
        append_row_text(*text, stmt, columns);
        kept += result_text_row_bytes(text->text.size() - start + 1, static_cast<std::size_t>(columns), true);
        if (ceiling != 0 && kept > ceiling) throw result_ceiling_error(ceiling);
      }
      if (whole != nullptr) {
        std::string& out = whole->begin_row();
        const std::size_t start = out.size();
        for (int c = 0; c < columns; ++c) {
          if (c > 0) out.push_back(',');
          append_cell_text(out, stmt, c);
        }
        whole->end_row();
        kept += result_text_row_bytes(out.size() - start + 1, static_cast<std::size_t>(columns), false);
        if (ceiling != 0 && kept > ceiling) throw result_ceiling_error(ceiling);
      }
      continue;
    }
    if (rc.done()) return;
    throw failure(db, rc, Stage::Fetch, statement);
  }
}

const std::vector<SqlValue> kNoValues;

RunFailure cancelled_failure(int statement) {
  return RunFailure{"interrupted", true, Stage::Fetch, statement};
}

// On a read-only connection a statement that would write (VACUUM INTO, a temporary table, any
// change the read-only file would refuse only part of) is refused before it runs. EXPLAIN forms
// only describe their statement (the read-only flag answers for the statement they describe).
void refuse_write_on_read_only(bool read_only, const Statement& stmt) {
  if (read_only && !stmt.is_explain() && !stmt.is_read_only()) {
    throw make_app_error(ErrorCode::QUERY_010,
                         "The connection is in read-only mode; the statement would write and was not run");
  }
}

// Runs the steps of a statement. SQLite looks at the cancel flag once more when a statement has
// ended, after its change was committed: an interruption seen then, once the statement's rows
// are counted as changed (a statement that is rolled back counts none), leaves the statement
// complete.
template <typename Steps>
void step_to_end(const SqliteConnection& db, std::int64_t changes_before, Steps&& steps) {
  try {
    steps();
  } catch (const RunFailure& f) {
    if (!f.interrupted || db.total_changes() == changes_before) throw;
  }
}

constexpr std::string_view kTailNotRun =
    "Only the first statement of the text was run; the text after it was not run";

// Only the first statement of a text runs; whatever follows it is never compiled or run. With
// `as_text` the rows come as JSON text (row_text); with `whole` they are written there instead
// (the result's rows_text).
QueryResult read_text(SqliteConnection& db, std::string_view sql, const std::vector<SqlValue>& values,
                      const ArmedRun* armed, bool read_only, bool as_text, const ReadContext& read,
                      ResultRowsText* whole = nullptr) {
  std::size_t pos = 0;
  std::optional<Statement> stmt = prepare_next(db, sql, pos, 1);
  if (!stmt) return make_query_result({}, {});
  refuse_write_on_read_only(read_only, *stmt);
  if (armed != nullptr && armed->cancel_requested()) throw cancelled_failure(1);
  bind_values(db, *stmt, values, 1);
  const std::int64_t changes_before = db.total_changes();
  std::vector<ResultRow> rows;
  QueryResult result;
  // The columns are described once the statement has begun: their catalogue reads share its read
  // transaction.
  std::vector<ColumnDescriptor> columns;
  const std::function<void()> describe = [&] { columns = describe_columns(db, *stmt); };
  if (whole != nullptr) {
    step_to_end(db, changes_before, [&] { step_all(db, *stmt, nullptr, 1, read, nullptr, whole, &describe); });
    result = make_query_result(std::move(columns), {});
    result.total_rows = whole->size();
    result.page_size = whole->size();
  } else if (as_text) {
    RowText text(static_cast<std::size_t>(stmt->column_count()));
    step_to_end(db, changes_before, [&] { step_all(db, *stmt, nullptr, 1, read, &text, nullptr, &describe); });
    result = make_text_query_result(std::move(columns), std::move(text));
  } else {
    step_to_end(db, changes_before, [&] { step_all(db, *stmt, &rows, 1, read, nullptr, nullptr, &describe); });
    result = make_query_result(std::move(columns), std::move(rows));
  }
  // A text of several statements is classified unknown and read here; when its first statement
  // is a write, its count is the rows that statement changed, not the rows it returned.
  if (stmt->column_count() == 0 && db.total_changes() != changes_before) {
    result.total_rows = static_cast<std::uint64_t>(db.changes());
  }
  if (!is_blank_sql(sql.substr(pos))) result.warnings.emplace_back(kTailNotRun);
  return result;
}

std::uint64_t write_text(SqliteConnection& db, std::string_view sql, const std::vector<SqlValue>& values,
                         const ArmedRun* armed, bool read_only) {
  std::size_t pos = 0;
  std::optional<Statement> stmt = prepare_next(db, sql, pos, 1);
  if (!stmt) return 0;
  refuse_write_on_read_only(read_only, *stmt);
  if (armed != nullptr && armed->cancel_requested()) throw cancelled_failure(1);
  bind_values(db, *stmt, values, 1);
  std::int64_t before = db.total_changes();
  // Rows a write returns (RETURNING, row-returning PRAGMAs) are read and dropped: the change is
  // applied only once the statement has run to its end.
  step_to_end(db, before, [&] { step_all(db, *stmt, nullptr, 1, ReadContext{}); });
  // The last-statement count stays as it was across statements that change no rows (DDL).
  if (db.total_changes() == before) return 0;
  return static_cast<std::uint64_t>(db.changes());
}

AppError run_error(ErrorCode code, bool write, const RunFailure& f) {
  std::string_view context;
  if (write) {
    context = "Failed to execute update";
  } else if (f.stage == Stage::Prepare) {
    context = "Failed to prepare query";
  } else if (f.stage == Stage::Bind) {
    context = "Failed to execute query";
  } else {
    context = "Failed to fetch row";
  }
  return make_app_error(code, fmt::format("{}: {}", context, f.driver_text));
}

// Runs the body with the connection locked and, with a ticket, armed; maps the outcome.
template <typename Body>
auto run_locked(const SqliteHandle& handle, RunTicket* ticket, bool write, Body&& body) {
  ErrorCode code = write ? ErrorCode::QUERY_004 : ErrorCode::QUERY_001;
  ConnectionGuard guard(handle);
  std::optional<ArmedRun> armed;
  if (ticket != nullptr) armed.emplace(*ticket, guard.db());
  try {
    auto result = body(guard.db(), armed ? &*armed : nullptr);
    if (armed) armed->publish(RunResultKind::Completed);
    return result;
  } catch (const RunFailure& f) {
    if (armed) armed->publish(f.interrupted ? RunResultKind::Cancelled : RunResultKind::Failed);
    if (armed && f.interrupted) throw make_app_error(ErrorCode::QUERY_002, "Query cancelled");
    throw run_error(code, write, f);
  } catch (const AppError&) {
    if (armed) armed->publish(RunResultKind::Failed);
    throw;
  } catch (const std::exception& e) {
    if (armed) armed->publish(RunResultKind::Failed);
    throw make_app_error(code, fmt::format("Query task failed: {}", e.what()));
  }
}

}  // namespace

std::vector<SqlValue> to_sqlite_values(const std::vector<BindValue>& params) {
  std::vector<SqlValue> values;
  values.reserve(params.size());
  for (const BindValue& p : params) {
    const BindValue::Variant& v = p.value;
    if (std::holds_alternative<std::monostate>(v)) {
      values.emplace_back(std::monostate{});
    } else if (const bool* b = std::get_if<bool>(&v)) {
      values.emplace_back(std::int64_t{*b ? 1 : 0});
    } else if (const std::int32_t* i32 = std::get_if<std::int32_t>(&v)) {
      values.emplace_back(std::int64_t{*i32});
    } else if (const std::int64_t* i64 = std::get_if<std::int64_t>(&v)) {
      values.emplace_back(*i64);
    } else if (const float* f = std::get_if<float>(&v)) {
      values.emplace_back(static_cast<double>(*f));
    } else if (const double* d = std::get_if<double>(&v)) {
      values.emplace_back(*d);
    } else if (const std::string* s = std::get_if<std::string>(&v)) {
      values.emplace_back(*s);
    } else if (const BindDecimal* dec = std::get_if<BindDecimal>(&v)) {
      values.emplace_back(dec->text);
    } else if (const BindBytes* bytes = std::get_if<BindBytes>(&v)) {
      values.emplace_back(SqlBlob{bytes->data});
    } else if (const BindUuid* uuid = std::get_if<BindUuid>(&v)) {
      values.emplace_back(uuid->text);
    } else if (const BindJson* json = std::get_if<BindJson>(&v)) {
      values.emplace_back(json->json_text());
    } else {
      throw unsupported_param_kind_error("SQLite", param_kind_of(p));
    }
  }
  return values;
}

QueryResult make_query_result(std::vector<ColumnDescriptor> columns, std::vector<ResultRow> rows) {
  QueryResult result;
  result.contract_version = 1;
  result.row_keys = build_row_keys(rows, 0, columns);
  result.total_rows = rows.size();
  result.page_size = rows.size();
  result.rows_in_page = 0;
  result.page = 0;
  result.kind = StatementKind::Unknown;
  result.is_read_only = false;
  result.columns = std::move(columns);
  result.rows = std::move(rows);
  return result;
}

QueryResult make_text_query_result(std::vector<ColumnDescriptor> columns, RowText rows) {
  QueryResult result = make_query_result(std::move(columns), std::vector<ResultRow>{});
  result.row_keys = build_text_row_keys(rows, 0, result.columns);
  result.total_rows = rows.size();
  result.page_size = rows.size();
  result.row_text = std::move(rows);
  return result;
}

QueryResult read_statement(const SqliteHandle& handle, std::string_view sql,
                           const std::vector<SqlValue>& values, RunTicket* ticket, bool as_text,
                           const ReadContext& read) {
  const bool read_only = handle.connection->read_only;
  return run_locked(handle, ticket, false, [&](SqliteConnection& db, const ArmedRun* armed) {
    return read_text(db, sql, values, armed, read_only, as_text, read);
  });
}

QueryResult read_statement_text(const SqliteHandle& handle, std::string_view sql,
                                const std::vector<SqlValue>& values, RunTicket* ticket, const ReadContext& read) {
  const bool read_only = handle.connection->read_only;
  ResultRowsText rows;
  QueryResult result = run_locked(handle, ticket, false, [&](SqliteConnection& db, const ArmedRun* armed) {
    return read_text(db, sql, values, armed, read_only, false, read, &rows);
  });
  result.rows_text = std::move(rows);
  return result;
}

std::uint64_t write_statement(const SqliteHandle& handle, std::string_view sql,
                              const std::vector<SqlValue>& values, RunTicket* ticket) {
  const bool read_only = handle.connection->read_only;
  return run_locked(handle, ticket, true, [&](SqliteConnection& db, const ArmedRun* armed) {
    return write_text(db, sql, values, armed, read_only);
  });
}

namespace {

// One statement only: the run is refused before anything executes when more follows.
Statement prepare_single(SqliteConnection& db, std::string_view sql, std::string_view what) {
  std::size_t pos = 0;
  std::optional<Statement> stmt = prepare_next(db, sql, pos, 1);
  if (!stmt) throw RunFailure{"the text holds no statement", false, Stage::Prepare, 1};
  if (!is_blank_sql(sql.substr(pos))) {
    throw RunFailure{fmt::format("{} takes one statement; the text holds more than one", what),
                     false, Stage::Prepare, 1};
  }
  return std::move(*stmt);
}

enum class StreamEnd : std::uint8_t { Completed, ReceiverGone };

// A batch of a streamed read. Its rows carry no keys: the stream's reader numbers the rows
// across the batches.
QueryResult make_stream_batch(const std::vector<ColumnDescriptor>& columns, std::vector<ResultRow> rows) {
  QueryResult result;
  result.total_rows = rows.size();
  result.page_size = rows.size();
  result.rows_in_page = 0;
  result.page = 0;
  result.columns = columns;
  result.rows = std::move(rows);
  return result;
}

// The rows of one batch, as JSON values or as text.
class BatchRows {
 public:
  BatchRows(bool as_text, int columns) : as_text_(as_text), columns_(columns), text_(static_cast<std::size_t>(columns)) {}
  // Cells of the columns marked here take the form of their storage class.
  void keep_storage_classes(std::vector<bool> untyped) { untyped_ = std::move(untyped); }

  void start(std::size_t target) {
    if (as_text_) {
      text_ = RowText(static_cast<std::size_t>(columns_));
      text_.row_ends.reserve(target);
      text_.cell_ends.reserve(target * static_cast<std::size_t>(columns_));
      // Room for the batch at the size of the rows seen so far.
      text_.text.reserve(batch_text_room(target, bytes_per_row_));
    } else {
      rows_ = std::vector<ResultRow>();
      rows_.reserve(target);
    }
  }
  void add(const Statement& stmt) {
    if (!as_text_) {
      if (untyped_.empty()) {
        rows_.push_back(read_row(stmt, columns_));
        return;
      }
      ResultRow row;
      row.reserve(static_cast<std::size_t>(columns_));
      for (int c = 0; c < columns_; ++c) row.push_back(stored_cell_value(stmt, c, untyped_[static_cast<std::size_t>(c)]));
      rows_.push_back(std::move(row));
      return;
    }
    append_row_text(text_, stmt, columns_);
  }
  std::size_t size() const { return as_text_ ? text_.size() : rows_.size(); }
  // Whether the batch holds its rows, or as text the most a batch holds.
  bool full(std::size_t target) const {
    return size() >= target || (as_text_ && text_.text.size() >= kStreamBatchBytes);
  }
  QueryResult take(const std::vector<ColumnDescriptor>& columns) {
    if (!as_text_) return make_stream_batch(columns, std::move(rows_));
    if (!text_.empty()) bytes_per_row_ = text_.text.size() / text_.size() + 1;
    QueryResult batch = make_stream_batch(columns, {});
    batch.total_rows = text_.size();
    batch.page_size = text_.size();
    batch.row_text = std::move(text_);
    return batch;
  }

 private:
  const bool as_text_;
  const int columns_;
  std::vector<ResultRow> rows_;
  RowText text_;
  std::size_t bytes_per_row_ = 32;
  std::vector<bool> untyped_;
};

StreamEnd stream_body(SqliteConnection& db, std::string_view sql, const std::vector<SqlValue>& values,
                      std::size_t chunk_size, StreamChannel& channel, const ArmedRun* armed,
                      bool read_only, bool as_text, bool stored) {
  Statement stmt = prepare_single(db, sql, "a streamed read");
  refuse_write_on_read_only(read_only, stmt);
  if (armed != nullptr && armed->cancel_requested()) throw cancelled_failure(1);
  std::vector<ColumnDescriptor> columns = describe_columns(db, stmt);
  bind_values(db, stmt, values, 1);
  int count = stmt.column_count();
  std::size_t batch_index = 0;
  std::size_t target = batch_target(chunk_size, batch_index);
  BatchRows rows(as_text, count);
  if (stored && !as_text) {
    // Columns of BLOB affinity (no type, or one naming BLOB) keep every storage class as it is.
    std::vector<bool> untyped(static_cast<std::size_t>(count));
    for (int c = 0; c < count; ++c) {
      const std::optional<std::string> declared = stmt.column_decltype(c);
      untyped[static_cast<std::size_t>(c)] = !declared || sqlite_affinity(*declared) == SqliteAffinity::Blob;
    }
    rows.keep_storage_classes(std::move(untyped));
  }
  rows.start(target);
  for (;;) {
    SqliteResult rc = stmt.try_step();
    if (rc.done()) break;
    if (!rc.row()) throw failure(db, rc, Stage::Fetch, 1);
    rows.add(stmt);
    if (rows.full(target)) {
      StreamMessage message;
      message.batch = rows.take(columns);
      if (!channel.send(std::move(message))) return StreamEnd::ReceiverGone;
      target = batch_target(chunk_size, ++batch_index);
      rows.start(target);
    }
  }
  StreamMessage last;
  last.batch = rows.take(columns);
  channel.send(std::move(last));  // a consumer gone by now changes nothing: the run completed
  return StreamEnd::Completed;
}

}  // namespace

void stream_rows(const SqliteHandle& handle, std::string_view sql,
                 const std::vector<SqlValue>& values, std::size_t chunk_size,
                 StreamChannel& channel, RunTicket* ticket, bool as_text, bool stored) noexcept {
  std::optional<AppError> error;
  try {
    ConnectionGuard guard(handle);
    std::optional<ArmedRun> armed;
    try {
      if (ticket != nullptr) armed.emplace(*ticket, guard.db());
    } catch (const AppError& e) {
      error = e;
    }
    if (!error) {
      RunResultKind outcome = RunResultKind::Completed;
      try {
        StreamEnd end = stream_body(guard.db(), sql, values, chunk_size, channel, armed ? &*armed : nullptr,
                                    handle.connection->read_only, as_text, stored);
        if (end == StreamEnd::ReceiverGone) {
          outcome = RunResultKind::Cancelled;
          error = make_app_error(ErrorCode::QUERY_002, "Query cancelled");
        }
      } catch (const RunFailure& f) {
        if (f.interrupted && armed) {
          outcome = RunResultKind::Cancelled;
          error = make_app_error(ErrorCode::QUERY_002, "Query cancelled");
        } else {
          outcome = RunResultKind::Failed;
          error = run_error(ErrorCode::QUERY_001, false, f);
        }
      } catch (const AppError& e) {
        outcome = RunResultKind::Failed;
        error = e;
      } catch (const std::exception& e) {
        outcome = RunResultKind::Failed;
        error = make_app_error(ErrorCode::QUERY_001, fmt::format("Query task join error: {}", e.what()));
      }
      if (armed) armed->publish(outcome);
    }
  } catch (const AppError& e) {
    error = e;
  } catch (const std::exception& e) {
    error = make_app_error(ErrorCode::QUERY_001, fmt::format("Query task join error: {}", e.what()));
  }
  if (error) {
    try {
      StreamMessage message;
      message.error = std::move(*error);
      channel.send(std::move(message));
    } catch (...) {
      // Nothing more can be reported; the closed channel ends the stream.
    }
  }
}

namespace {

struct DeadlineData {
  std::chrono::steady_clock::time_point deadline;
  bool timed_out = false;
};

int deadline_progress_handler(void* data) {
  auto* d = static_cast<DeadlineData*>(data);
  if (std::chrono::steady_clock::now() >= d->deadline) {
    d->timed_out = true;
    return 1;
  }
  return 0;
}

// query_only stops writes to the files, but not ATTACH, DETACH, transaction statements or
// setting PRAGMAs, which would open other files, end the user's transaction or change the
// shared connection's settings. A PRAGMA with an argument changes a connection setting unless it
// is one of the lookups; such a setting would outlive the read-only run on the shared connection.
bool read_only_authorizer(void*, SqliteConnection::AuthorizerAction action, const char* arg1, const char* arg2) {
  using Action = SqliteConnection::AuthorizerAction;
  switch (action) {
    case Action::Attach:
    case Action::Detach:
    case Action::Transaction:
    case Action::Savepoint:
      return false;
    case Action::Pragma:
      return arg2 == nullptr || is_lookup_pragma(arg1);
    default:
      return true;
  }
}

}  // namespace

QueryResult read_only_statement(const SqliteHandle& handle, std::string_view sql,
                                std::optional<std::chrono::steady_clock::time_point> deadline,
                                std::optional<std::uint64_t> max_rows, const ReadContext& read) {
  ConnectionGuard guard(handle);
  SqliteConnection& db = guard.db();
  // A connection opened read-only has no query_only mode to switch, and keeps its own authorizer.
  const bool read_only_file = handle.connection->read_only;
  if (!read_only_file) {
    if (auto e = db.try_exec("PRAGMA query_only = 1")) {
      throw make_app_error(ErrorCode::QUERY_001, "Could not enter read-only mode: " + *e);
    }
  }
  DeadlineData data;
  if (deadline) {
    data.deadline = *deadline;
    db.set_progress_handler(1000, deadline_progress_handler, &data);
  } else {
    db.set_progress_handler(0, nullptr, nullptr);
  }
  db.set_authorizer(read_only_authorizer, nullptr);
  std::optional<QueryResult> result;
  std::optional<AppError> run_failure;
  try {
    Statement stmt = prepare_single(db, sql, "a read-only run");
    // Refused before it runs: query_only alone lets VACUUM INTO create its target file.
    if (!stmt.is_read_only()) {
      throw RunFailure{"a read-only run refuses statements that write", false, Stage::Prepare, 1};
    }
    bind_values(db, stmt, kNoValues, 1);
    std::vector<ResultRow> rows;
    if (max_rows) {
      const int columns = stmt.column_count();
      const std::uint64_t ceiling = read.ceiling();
      std::uint64_t kept = 0;
      while (rows.size() < *max_rows) {
        SqliteResult rc = stmt.try_step();
        if (rc.row()) {
          rows.push_back(read_row(stmt, columns));
          kept += result_row_bytes(rows.back());
          if (kept > ceiling) throw result_ceiling_error(ceiling);
          continue;
        }
        if (rc.done()) break;
        throw failure(db, rc, Stage::Fetch, 1);
      }
    } else {
      step_all(db, stmt, &rows, 1, read);
    }
    result = make_query_result(describe_columns(db, stmt), std::move(rows));
  } catch (const RunFailure& f) {
    run_failure = run_error(ErrorCode::QUERY_001, false, f);
  } catch (const AppError& e) {
    run_failure = e;
  } catch (const std::exception& e) {
    run_failure = make_app_error(ErrorCode::QUERY_001, fmt::format("Query task failed: {}", e.what()));
  }
  db.set_authorizer(read_only_file ? read_only_connection_authorizer : nullptr, nullptr);
  db.set_progress_handler(0, nullptr, nullptr);
  std::optional<std::string> off_error;
  if (!read_only_file) off_error = db.try_exec("PRAGMA query_only = 0");
  if (data.timed_out) throw app_error_from_code(ErrorCode::QUERY_006);
  if (run_failure) throw *run_failure;
  if (off_error) throw make_app_error(ErrorCode::QUERY_001, "Could not leave read-only mode: " + *off_error);
  return std::move(*result);
}

}  // namespace qv::sqlite
