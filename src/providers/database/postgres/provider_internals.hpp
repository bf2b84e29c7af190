#pragma once
// The provider's private helpers shared by its source files.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/postgres/postgres_provider.hpp"

namespace qv {

namespace pg {

// One fetched row's cells, decoded by their columns' rules.
ResultRow decode_row(const PgResult& r, int row, const std::vector<ColumnMeta>& metas);
// The same row written into the row text: the bytes of decode_row's values, dumped.
void append_row_text(RowText& out, const PgResult& r, int row, const std::vector<ColumnMeta>& metas);
// One batch of a streamed read: the columns (when it has rows) and the rows.
QueryResult make_stream_batch(const std::vector<ColumnMeta>& metas, std::vector<ResultRow> rows);

}  // namespace pg

// The statement source: the transaction connection (its mutex held) or a pooled connection.
struct PostgresProvider::Source {
  std::unique_lock<std::mutex> tx_lock;
  pg::PgConnection* tx = nullptr;
  std::shared_ptr<pg::PgPool> pool;
  pg::PgLease lease;
  // The statement runs unnamed, outside the statement cache (a read-only run of a caller's text).
  bool unnamed = false;

  bool pinned() const { return tx != nullptr; }
  void acquire() {
    if (tx == nullptr && !lease) lease = pool->acquire();
  }
  pg::PgConnection& conn() { return tx != nullptr ? *tx : *lease; }
};

// Records which backend runs a statement under a query id for as long as it runs.
class PostgresProvider::Tracker : public TrackedStatement<std::shared_ptr<pg::CancelToken>> {
 public:
  Tracker(pg::SharedState& shared, std::optional<std::string_view> query_id, pg::PgConnection& conn)
      : TrackedStatement(shared.tracker, query_id,
                         query_id ? static_cast<std::uint64_t>(conn.backend_pid()) : 0,
                         query_id ? conn.cancel_token() : nullptr),
        token_(query_id ? conn.cancel_token() : nullptr) {}
  // A cancel waiting on the connection learns that the statement has returned.
  ~Tracker() {
    if (token_) token_->statement_returned();
  }
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

 private:
  std::shared_ptr<pg::CancelToken> token_;
};

}  // namespace qv
