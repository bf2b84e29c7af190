// The PostgreSQL provider's streamed read. One plain query reads through a server-side cursor,
// fetch by fetch (25 rows, then 100, then the chunk size), so the first rows leave as soon as
// the server has them and one result object carries a whole batch; inside an open transaction
// the cursor lives on the transaction's connection. CockroachDB and Redshift read through a
// cursor too (Redshift in fetches of at most 1,000 rows); a CockroachDB release that refuses
// DECLARE, and statements that take no cursor, read in single-row mode on a pooled connection.
#include "providers/database/postgres/postgres_provider.hpp"

#include <functional>
#include "domain/database/result_ceiling.hpp"
#include "providers/database/postgres/provider_internals.hpp"

#include "support/errors/errors.hpp"
#include "providers/database/common/row_keys.hpp"
#include "providers/database/postgres/pg_bind.hpp"
#include "providers/database/postgres/pg_errors.hpp"
#include "support/sql/classify.hpp"

namespace qv {

using pg::PgConnection;
using pg::PgError;
using pg::PgLease;
using pg::PgParams;
using pg::PgResult;

namespace {

AppError cancelled_error() { return app_error_from_code(ErrorCode::QUERY_002); }

// One query that a cursor can carry (DECLARE takes a SELECT, VALUES, TABLE or WITH query).
bool takes_cursor(std::string_view sql) {
  return inspect_read_query(sql, ParserDialect::PostgreSql).single_read_query;
}

AppError stream_error(const PgError& e) { return pg::refined_error(ErrorCode::QUERY_001, "Query streaming failed: ", e); }

// Ends the transaction block that a pooled read opened for its cursor; a connection whose
// transaction cannot be ended is not handed out again.
void end_read_transaction(PgConnection& conn, const char* command) noexcept {
  try {
    conn.command(command);
  } catch (const PgError&) {
    conn.mark_unusable();
  }
}

}  // namespace

namespace {

// Fetches after the first two carry this many batches each: fewer round trips, the same batches.
constexpr std::size_t kBatchesPerFetch = 4;
// A batch is handed over once its cells hold this many bytes, whatever its row count.
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
// A fetch asks for no more rows than this many bytes hold at the size of the largest row of the
// fetch before, so a stream of large rows holds no more than a stream of small ones.
constexpr std::size_t kFetchBytes = std::size_t{8} << 20;
// Redshift fetches at most this many rows of a cursor at a time.
constexpr std::size_t kRedshiftFetchRows = 1000;

// A refusal of DECLARE CURSOR by an engine that serves a subset of PostgreSQL (a CockroachDB
// release without cursors): the read runs again in single-row mode.
bool cursor_refused(const PgConnection& conn, const PgError& e) {
  return conn.flavour() != pg::Flavour::PostgreSql &&
         (e.sqlstate == "42601" || e.sqlstate == "0A000");
}

// The batches of a cursor read, cut from its fetches by the batch targets (25, 100, then the
// chunk size) and by kBatchBytes, as JSON values or as text.
class CursorBatches {
 public:
  // `before_row`, when given, gets each row's size (its cells' text and punctuation) before the
  // row is written: it may throw to stop the read before the row is copied.
  CursorBatches(std::size_t chunk_size, bool as_text, bool stored, const RowBatchCallback& on_batch,
                const std::function<void(std::size_t)>* before_row = nullptr)
      : chunk_(chunk_size), as_text_(as_text), stored_(stored), on_batch_(on_batch), before_row_(before_row) {}

  void set_columns(std::vector<pg::ColumnMeta> metas) {
    metas_ = std::move(metas);
    if (stored_) {
      // A document's text and a decimal's digits (its scale included) as the server wrote them.
      for (std::size_t c = 0; c < metas_.size(); ++c) {
        const pg::CellRule rule = metas_[c].rule;
        if (rule != pg::CellRule::Json && rule != pg::CellRule::Numeric) continue;
        metas_[c].rule = pg::CellRule::Text;
        if (rule == pg::CellRule::Json) json_columns_.push_back(c);
      }
    }
    start_batch();
  }
  // The rows of one fetch; a batch that fills up goes to the sink at once.
  void add(const PgResult& fetched) {
    const int rows = fetched.rows();
    std::size_t target = batch_target(chunk_, index_);
    for (int r = 0; r < rows; ++r) {
      if (as_text_ && before_row_ == nullptr) {
        // The row's JSON text is its size.
        const std::size_t before = text_.text.size();
        pg::append_row_text(text_, fetched, r, metas_);
        bytes_ += text_.text.size() - before;
      } else {
        std::size_t row_bytes = 0;
        for (int c = 0; c < fetched.columns(); ++c) row_bytes += fetched.text(r, c).size() + 3;
        if (before_row_ != nullptr) (*before_row_)(row_bytes);
        if (as_text_) {
          pg::append_row_text(text_, fetched, r, metas_);
        } else {
          values_.push_back(pg::decode_row(fetched, r, metas_));
        }
        bytes_ += row_bytes;
      }
      if (size() >= target || bytes_ >= kBatchBytes) {
        ++index_;
        push();
        target = batch_target(chunk_, index_);
      }
    }
  }
  // The rows left after the last fetch: the final batch, pushed even when it holds none.
  void finish() { push(); }

 private:
  std::size_t size() const { return as_text_ ? text_.size() : values_.size(); }

  void start_batch() {
    const std::size_t target = batch_target(chunk_, index_);
    if (as_text_) {
      text_ = RowText(metas_.size());
      text_.row_ends.reserve(target);
      text_.cell_ends.reserve(target * metas_.size());
      text_.text.reserve(std::min(target * bytes_per_row_, kBatchBytes) + 64);
    } else {
      values_ = std::vector<ResultRow>();
      values_.reserve(target);
    }
  }

  void push() {
    QueryResult batch;
    if (as_text_) {
      if (!text_.empty()) bytes_per_row_ = text_.text.size() / text_.size() + 1;
      batch = pg::make_stream_batch(metas_, {});
      batch.total_rows = text_.size();
      batch.rows_in_page = text_.size();
      batch.row_text = std::move(text_);
    } else {
      batch = pg::make_stream_batch(metas_, std::move(values_));
      for (std::size_t c : json_columns_) batch.columns[c].kind = ColumnType{false, PrimitiveKind::Json};
    }
    start_batch();
    bytes_ = 0;
    on_batch_(std::move(batch));
  }

  const std::size_t chunk_;
  const bool as_text_;
  const bool stored_;
  const RowBatchCallback& on_batch_;
  const std::function<void(std::size_t)>* before_row_;
  std::vector<std::size_t> json_columns_;  // stored: the columns whose cells are JSON text
  std::vector<pg::ColumnMeta> metas_;
  std::size_t index_ = 0;  // batches pushed
  std::vector<ResultRow> values_;
  RowText text_;
  std::size_t bytes_per_row_ = 32;
  std::size_t bytes_ = 0;  // the cells' text (as text: the rows' JSON) in the batch being filled
};

}  // namespace

void PostgresProvider::stream_through_cursor(PgConnection& conn, std::string_view sql,
                                             const std::vector<BindValue>& params, std::size_t chunk_size,
                                             const RowBatchCallback& on_batch, StreamForm form) {
  PgParams p;
  pg::bind_values(p, params);
  CursorBatches batches(chunk_size, form == StreamForm::Text, form == StreamForm::Stored, on_batch);
  // The first two fetches are the first two batches, so they leave as soon as the server has
  // them; later fetches carry several batches.
  const std::size_t most = conn.flavour() == pg::Flavour::Redshift ? kRedshiftFetchRows : SIZE_MAX;
  auto fetch_size = [chunk_size, most](std::size_t k, std::size_t row_bytes) {
    const std::size_t rows = k < 2 ? batch_target(chunk_size, k) : batch_target(chunk_size, k) * kBatchesPerFetch;
    const std::size_t fit = std::max<std::size_t>(1, kFetchBytes / std::max<std::size_t>(row_bytes, 1));
    return std::min({most, rows, fit});
  };
  conn.read_cursor(
      strip_trailing_semicolon(sql, ParserDialect::PostgreSql), p, fetch_size,
      [&](const PgResult& first) { batches.set_columns(column_metas(first, &conn)); },
      [&](const PgResult& fetched) { batches.add(fetched); });
  batches.finish();
}

void PostgresProvider::stream_single_rows(PgConnection& conn, std::string_view sql,
                                          const std::vector<BindValue>& params, std::size_t chunk_size,
                                          const RowBatchCallback& on_batch, std::optional<std::string_view> query_id,
                                          StreamForm form, const ParamTypeHints* hints,
                                          const std::function<void(std::size_t)>* before_row) {
  bool retried = false;
  while (true) {
    PgParams p;
    if (hints != nullptr) {
      pg::bind_all(p, params, *hints);
    } else {
      pg::bind_values(p, params);
    }
    CursorBatches batches(chunk_size, form == StreamForm::Text, form == StreamForm::Stored, on_batch, before_row);
    bool any_row = false;
    try {
      batches.set_columns(column_metas(conn.describe(sql, p), &conn));
      conn.stream(sql, p, [&](const PgResult& row) {
        any_row = true;
        batches.add(row);
      });
    } catch (const PgError& e) {
      if (!retried && !any_row && should_retry_cached_plan(conn, e, sql, query_id)) {
        retried = true;
        continue;
      }
      throw;
    }
    batches.finish();
    return;
  }
}

namespace {

// Rows per batch of a whole read written as text.
constexpr std::size_t kTextReadChunk = 2000;

}  // namespace

// The statement as execute_read_typed and execute_read_tracked send it, read in single-row mode
// so that its rows are written as text as they come instead of waiting in one result.
std::optional<QueryResult> PostgresProvider::execute_read_whole_text(std::string_view sql,
                                                                     const std::vector<BindValue>& params,
                                                                     const ParamTypeHints& hints,
                                                                     std::optional<std::string_view> query_id,
                                                                     const ReadContext& read) {
  Source src = acquire_source();
  try {
    src.acquire();
  } catch (const PgError& e) {
    if (query_id) throw pg::refined_error(ErrorCode::CONN_001, "Failed to acquire connection for tracked query: ", e);
    throw pg::refined_error(ErrorCode::QUERY_001, "Query execution failed: ", e);
  }
  Tracker tracker(*shared_, query_id, src.conn());
  QueryResult out;
  ResultRowsText rows;
  bool described = false;
  const std::uint64_t ceiling = read.ceiling();
  struct PastCeiling {};
  // What the rows kept hold, and the rows read since into the batch being filled.
  std::uint64_t held = 0;
  std::uint64_t pending = 0;
  // Thrown from inside the read: the statement is cancelled (see bounded_read).
  const std::function<void(std::size_t)> before_row = [&](std::size_t row_bytes) {
    pending += row_bytes + result_text_row_bytes(0, 0, false);
    // A row past the ceiling is not copied into the answer.
    if (ceiling != 0 && held + pending > ceiling) throw PastCeiling{};
  };
  const RowBatchCallback add = [&](QueryResult batch) {
    if (!described) {
      out.columns = std::move(batch.columns);
      described = true;
    }
    if (batch.row_text) rows.append(std::move(*batch.row_text));
    held = rows.text_size() + rows.size() * result_text_row_bytes(0, 0, false);
    pending = 0;
    if (ceiling != 0 && held > ceiling) throw PastCeiling{};
  };
  try {
    const bool savepoint = take_read_savepoint(src);
    try {
      stream_single_rows(src.conn(), sql, params, kTextReadChunk, add, query_id, StreamForm::Text,
                         query_id ? nullptr : &hints, &before_row);
    } catch (const PastCeiling&) {
      rows = ResultRowsText();
      throw stopped_past_ceiling(src, savepoint, ceiling);
    }
    release_read_savepoint(src, savepoint);
  } catch (const PgError& e) {
    if (query_id && e.sqlstate == "57014" && tracker.cancelled()) throw cancelled_error();
    throw pg::refined_error(ErrorCode::QUERY_001, "Query execution failed: ", e);
  }
  // A statement without a row set has no columns and no rows.
  if (out.columns.empty()) return out;
  out.total_rows = rows.size();
  out.rows_in_page = rows.size();
  out.rows_text = std::move(rows);
  return out;
}

void PostgresProvider::execute_read_streaming(std::string_view sql, const std::vector<BindValue>& params,
                                              std::size_t chunk_size, const RowBatchCallback& on_batch,
                                              std::optional<std::string_view> query_id) {
  stream_read(sql, params, chunk_size, on_batch, query_id, StreamForm::Values);
}

void PostgresProvider::execute_read_streaming_cursor(std::string_view sql, const std::vector<BindValue>& params,
                                                     std::size_t chunk_size, const RowBatchCallback& on_batch,
                                                     std::optional<std::string_view> query_id) {
  stream_read(sql, params, chunk_size, on_batch, query_id, StreamForm::Text);
}

void PostgresProvider::execute_read_streaming_stored(std::string_view sql, const std::vector<BindValue>& params,
                                                     std::size_t chunk_size, const RowBatchCallback& on_batch,
                                                     std::optional<std::string_view> query_id) {
  stream_read(sql, params, chunk_size, on_batch, query_id, StreamForm::Stored);
}

void PostgresProvider::stream_read(std::string_view sql, const std::vector<BindValue>& params,
                                   std::size_t chunk_size, const RowBatchCallback& on_batch,
                                   std::optional<std::string_view> query_id, StreamForm form) {
  {
    std::unique_lock lock(tx_mutex_);
    if (tx_conn_) {
      if (!takes_cursor(sql)) {
        lock.unlock();
        on_batch(execute_read(sql, params));
        return;
      }
      // Inside the open transaction: its connection stays held for the whole read, so the read
      // sees the transaction's work and no other statement of it runs in between.
      try {
        stream_through_cursor(*tx_conn_, sql, params, chunk_size, on_batch, form);
      } catch (const PgError& e) {
        throw stream_error(e);
      }
      return;
    }
  }
  auto pool = require_pool();
  PgLease lease;
  try {
    lease = pool->acquire();
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::CONN_001, "Failed to acquire connection for streaming: ", e);
  }
  Tracker tracker(*shared_, query_id, *lease);
  bool cursor = takes_cursor(sql);
  try {
    if (cursor) {
      // The cursor needs a transaction block of its own; it ends with the read.
      lease->command("BEGIN");
      bool pushed = false;
      const RowBatchCallback counted = [&](QueryResult batch) {
        pushed = true;
        on_batch(std::move(batch));
      };
      try {
        stream_through_cursor(*lease, sql, params, chunk_size, counted, form);
      } catch (const PgError& e) {
        end_read_transaction(*lease, "ROLLBACK");
        if (pushed || !cursor_refused(*lease, e)) throw;
        cursor = false;
      } catch (...) {
        end_read_transaction(*lease, "ROLLBACK");
        throw;
      }
      if (cursor) lease->command("COMMIT");
    }
    if (!cursor) stream_single_rows(*lease, sql, params, chunk_size, on_batch, query_id, form);
  } catch (const PgError& e) {
    if (e.sqlstate == "57014" && tracker.cancelled()) throw cancelled_error();
    throw stream_error(e);
  }
}

}  // namespace qv
