// The PostgreSQL provider's streamed read. One plain query reads through a server-side cursor,
// fetch by fetch (25 rows, then 100, then the chunk size), so the first rows leave as soon as
// the server has them and one result object carries a whole batch; inside an open transaction
// the cursor lives on the transaction's connection. Other statements, and the CockroachDB and
// Redshift flavours, read in single-row mode on a pooled connection.
#include "providers/database/postgres/postgres_provider.hpp"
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

void PostgresProvider::stream_through_cursor(PgConnection& conn, std::string_view sql,
                                             const std::vector<BindValue>& params, std::size_t chunk_size,
                                             const RowBatchCallback& on_batch) {
  PgParams p;
  pg::bind_values(p, params);
  std::vector<pg::ColumnMeta> metas;
  conn.read_cursor(
      strip_trailing_semicolon(sql, ParserDialect::PostgreSql), p,
      [chunk_size](std::size_t k) { return batch_target(chunk_size, k); },
      [&](const PgResult& first) { metas = column_metas(first, &conn); },
      [&](const PgResult& fetched) {
        std::vector<ResultRow> rows;
        rows.reserve(static_cast<std::size_t>(fetched.rows()));
        for (int r = 0; r < fetched.rows(); ++r) rows.push_back(pg::decode_row(fetched, r, metas));
        on_batch(pg::make_stream_batch(metas, std::move(rows)));
      });
}

void PostgresProvider::stream_single_rows(PgConnection& conn, std::string_view sql,
                                          const std::vector<BindValue>& params, std::size_t chunk_size,
                                          const RowBatchCallback& on_batch,
                                          std::optional<std::string_view> query_id) {
  bool retried = false;
  while (true) {
    PgParams p;
    pg::bind_values(p, params);
    RowBatcher batcher = init_row_batcher(chunk_size);
    std::size_t pushed = 0;
    std::vector<pg::ColumnMeta> metas;
    try {
      metas = column_metas(conn.describe(sql, p), &conn);
      conn.stream(sql, p, [&](const PgResult& row) {
        if (auto full = push_batched_row(batcher, pg::decode_row(row, 0, metas))) {
          ++pushed;
          on_batch(pg::make_stream_batch(metas, std::move(*full)));
        }
      });
    } catch (const PgError& e) {
      if (!retried && pushed == 0 && batcher.rows.empty() && should_retry_cached_plan(conn, e, sql, query_id)) {
        retried = true;
        continue;
      }
      throw;
    }
    on_batch(pg::make_stream_batch(metas, std::move(batcher.rows)));
    return;
  }
}

void PostgresProvider::execute_read_streaming(std::string_view sql, const std::vector<BindValue>& params,
                                              std::size_t chunk_size, const RowBatchCallback& on_batch,
                                              std::optional<std::string_view> query_id) {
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
        stream_through_cursor(*tx_conn_, sql, params, chunk_size, on_batch);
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
  const bool cursor = shared_->flavour == pg::Flavour::PostgreSql && takes_cursor(sql);
  try {
    if (cursor) {
      // The cursor needs a transaction block of its own; it ends with the read.
      lease->command("BEGIN");
      try {
        stream_through_cursor(*lease, sql, params, chunk_size, on_batch);
      } catch (...) {
        end_read_transaction(*lease, "ROLLBACK");
        throw;
      }
      lease->command("COMMIT");
    } else {
      stream_single_rows(*lease, sql, params, chunk_size, on_batch, query_id);
    }
  } catch (const PgError& e) {
    if (e.sqlstate == "57014" && tracker.cancelled()) throw cancelled_error();
    throw stream_error(e);
  }
}

}  // namespace qv
