/*
 * Runs SQL for PostgreSQL, CockroachDB and Redshift over a connection pool plus one optional
 * dedicated transaction connection. acquire_source decides between them: while a transaction is
 * open it keeps tx_mutex_ locked and hands out that connection, otherwise it hands out the pool to
 * borrow from. Ordinary reads stream row by row through bounded_read, which enforces the byte
 * ceiling and the row cap, resolves column types and builds decoded rows or JSON text. SharedState
 * keeps the pool, the transaction's cancel token, the tracker and learned type names, and is
 * shared with forks and cancel handles. Errors travel as PgError inside and are translated to
 * AppError at the public methods.
 */
#include "providers/database/postgres/postgres_provider.hpp"
#include "providers/database/postgres/provider_internals.hpp"
#include "domain/database/result_ceiling.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "providers/database/common/row_keys.hpp"
#include "providers/database/common/statement_builders.hpp"
#include "providers/database/postgres/connect_options.hpp"
#include "providers/database/postgres/pg_bind.hpp"
#include "providers/database/postgres/pg_errors.hpp"
#include "providers/database/postgres/pg_sql.hpp"
#include "support/sql/classify.hpp"
#include "support/sql/dialect.hpp"
#include "support/sql/lexer.hpp"
#include "support/text/redact.hpp"
#include "providers/database/common/filter_builder.hpp"
#include "runtime/exit_signal.hpp"

namespace qv {

using pg::PgConnection;
using pg::PgError;
using pg::PgLease;
using pg::PgParams;
using pg::PgPool;
using pg::PgResult;

namespace pg {

// Returns a counted copy taken under the lock, so a caller keeps its pool alive even when set_pool
// replaces or clears it a moment later.
std::shared_ptr<PgPool> SharedState::pool() const {
  std::lock_guard lock(mutex_);
  return pool_;
}

// When this drops the last reference, the old pool's destructor runs here with mutex_ held, so it
// must not call back into SharedState: the mutex is not recursive.
void SharedState::set_pool(std::shared_ptr<PgPool> pool) {
  std::lock_guard lock(mutex_);
  pool_ = std::move(pool);
}

// The token is shared, so cancel_all can use it outside the lock while the transaction is being
// ended on another thread.
std::shared_ptr<CancelToken> SharedState::transaction_cancel() const {
  std::lock_guard lock(mutex_);
  return transaction_cancel_;
}

// Set once BEGIN has succeeded, and set to null wherever the dedicated connection is given up: in
// commit, rollback, the destructor, and a read that lost the connection.
void SharedState::set_transaction_cancel(std::shared_ptr<CancelToken> token) {
  std::lock_guard lock(mutex_);
  transaction_cancel_ = std::move(token);
}

// Absent means that no lookup has found this OID yet; column_metas then falls back to a name made
// from the number.
std::optional<std::string> SharedState::type_name(std::uint32_t oid) const {
  std::lock_guard lock(mutex_);
  auto it = type_names_.find(oid);
  if (it == type_names_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> SharedState::array_element(std::uint32_t oid) const {
  std::lock_guard lock(mutex_);
  auto it = array_elements_.find(oid);
  if (it == array_elements_.end()) return std::nullopt;
  return it->second;
}

// An entry spares later reads the catalogue query, on forks too. element is given for array types,
// so array_element stays absent for a scalar and its column gets no element rule from here.
void SharedState::remember_type_name(std::uint32_t oid, std::string name, std::optional<std::string> element) {
  std::lock_guard lock(mutex_);
  type_names_[oid] = std::move(name);
  if (element) array_elements_[oid] = std::move(*element);
}

}  // namespace pg

namespace {

AppError not_connected() { return app_error_from_code(ErrorCode::CONN_008); }

AppError cancelled_error() { return app_error_from_code(ErrorCode::QUERY_002); }

// How long a tracked statement may take to return after a cancel before the cancel is sent again.
constexpr std::chrono::milliseconds kCancelAgainAfter{200};
constexpr int kCancelTimes = 3;

// Cancels in two stages. The protocol cancel goes first, through the tracked entry's target; only
// when that reports failure, and only on PostgreSQL, does a separate connection call
// pg_cancel_backend. The lambda's result tells cancel_tracked whether a cancel went out.
CancelResult cancel_backend(pg::SharedState& shared, std::string_view query_id) {
  return cancel_tracked(shared.tracker, query_id, [&](const auto& entry) {
    // The protocol cancel reaches exactly the backend running the statement; one that lands
    // between two of its messages is sent again.
    bool sent = entry.target && entry.target->cancel_until_returned(kCancelAgainAfter, kCancelTimes);
    if (!sent && shared.flavour == pg::Flavour::PostgreSql) {
      if (auto pool = shared.pool()) {
        // A failure to open or use the side connection is swallowed, so sent stays false and the
        // cancel is reported as not sent.
        try {
          // Never a pooled connection: the statement may hold the only one; at exit too.
          const ExitConnectsAllowed at_exit_too;
          std::unique_ptr<PgConnection> side = pool->open_outside();
          PgParams p;
          // The entry's key is the backend's process ID, which pg_cancel_backend takes as an int4.
          p.add(pg::oid::kInt4, std::to_string(entry.key));
          PgResult r = side->execute_unnamed("SELECT pg_cancel_backend($1)", p);
          // The function answers with a boolean, "t" in text form when the signal was sent; any
          // other answer counts as not sent.
          sent = r.rows() == 1 && !r.is_null(0, 0) && r.text(0, 0) == "t";
        } catch (const PgError&) {
        }
      }
    }
    return sent;
  });
}

// Holds the shared state and not the provider, so a cancel from another thread works while the
// provider is busy in a statement and stays valid after the provider is gone.
class PgCancelHandle final : public CancelHandle {
 public:
  explicit PgCancelHandle(std::shared_ptr<pg::SharedState> shared) : shared_(std::move(shared)) {}
  CancelResult cancel(std::string_view query_id) override { return cancel_backend(*shared_, query_id); }
  // The transaction's connection and every borrowed pooled connection.
  void cancel_all() noexcept override {
    // The method is noexcept, so an exception that got out would end the process. The token comes
    // from the shared state because the pool knows nothing of the dedicated connection.
    try {
      if (auto token = shared_->transaction_cancel()) token->cancel();
      if (auto pool = shared_->pool()) pool->cancel_borrowed();
    } catch (...) {
      // The statements then end with their connections.
    }
  }

 private:
  std::shared_ptr<pg::SharedState> shared_;
};

// SQLSTATE 57014 means the statement was cancelled, which a statement timeout causes too. This
// path has no tracker to ask whether a user cancelled, so every 57014 becomes QUERY_006, without
// the server's text.
AppError read_only_error(const PgError& e) {
  if (e.sqlstate == "57014") return app_error_from_code(ErrorCode::QUERY_006);
  return pg::refined_error(ErrorCode::QUERY_001, "Query execution failed: ", e);
}

// The values to strike from error texts: the login password and the passphrase of the client key.
// A parameter that is not set adds nothing.
std::vector<std::string> secrets_of(const pg::ConnectParams& params) {
  std::vector<std::string> out;
  for (const char* key : {"password", "sslpassword"}) {
    if (auto v = pg::param_value(params, key)) out.push_back(*v);
  }
  return out;
}

}  // namespace

namespace pg {

// metas must describe the columns of r in the same order, since one index picks both. SQL NULL
// becomes JSON null and an empty string stays a string: both have empty text, so is_null settles
// it, and it is asked only then.
ResultRow decode_row(const PgResult& r, int row, const std::vector<ColumnMeta>& metas) {
  ResultRow out;
  const int n = static_cast<int>(metas.size());
  out.reserve(metas.size());
  for (int c = 0; c < n; ++c) {
    const std::string_view text = r.text(row, c);
    if (text.empty() && r.is_null(row, c)) {
      out.emplace_back(nullptr);
    } else {
      out.push_back(decode_cell(metas[static_cast<std::size_t>(c)], text));
    }
  }
  return out;
}

// The text twin of decode_row: it writes the cells as JSON straight into out, with no Json values
// in between. The start and end calls must stay paired around each cell and row, because RowText
// finds rows and cells by the ends recorded there.
void append_row_text(RowText& out, const PgResult& r, int row, const std::vector<ColumnMeta>& metas) {
  out.start_row();
  for (std::size_t c = 0; c < metas.size(); ++c) {
    out.start_cell(c);
    const int col = static_cast<int>(c);
    // A null's text is empty: only an empty text is asked whether it is null.
    const std::string_view text = r.text(row, col);
    if (text.empty() && r.is_null(row, col)) {
      out.text += "null";
    } else {
      append_cell_json(out.text, metas[c], text);
    }
    out.end_cell();
  }
  out.end_row();
}

// Both counts are the size of this batch alone, so total_rows must not be read as the length of
// the stream.
QueryResult make_stream_batch(const std::vector<ColumnMeta>& metas, std::vector<ResultRow> rows) {
  QueryResult batch;
  // Every batch describes its columns, so a read without rows still reports them.
  batch.columns.reserve(metas.size());
  for (const auto& m : metas) batch.columns.push_back(describe_column(m));
  batch.rows = std::move(rows);
  // No row keys: the stream's reader numbers the rows across its batches.
  batch.total_rows = batch.rows.size();
  batch.rows_in_page = batch.rows.size();
  return batch;
}

}  // namespace pg

// Opens no connection. Until connect_with_config stores a pool, operations that need one throw
// CONN_008.
PostgresProvider::PostgresProvider(const ProviderOptions& options, PostgresFlavour flavour)
    : options_(options), shared_(std::make_shared<pg::SharedState>(flavour)) {}

// Shares the parent's SharedState, and with it the pool, the tracker and the learned type names.
// The transaction connection, the URL and the database override are not taken over, so the fork's
// statements run on the pool even while the parent has a transaction open.
PostgresProvider::PostgresProvider(const PostgresProvider& parent, bool fork)
    : options_(parent.options_), shared_(parent.shared_), fork_(fork) {}

PostgresProvider::~PostgresProvider() {
  // The cancel token lives in the shared state, so a fork that cleared it here would take away the
  // token of the parent's transaction.
  if (!fork_) {
    // The server rolls back a transaction left open on the dedicated connection.
    std::lock_guard lock(tx_mutex_);
    if (tx_conn_) shared_->set_transaction_cancel(nullptr);
    tx_conn_.reset();
  }
}

// The three factories differ only in the flavour, which later decides read-only sessions, session
// resets, COPY support, the catalogue lookup and the way a statement is explained.
std::unique_ptr<DatabaseProvider> new_postgres_provider(const ProviderOptions& options) {
  return std::make_unique<PostgresProvider>(options, pg::Flavour::PostgreSql);
}
std::unique_ptr<DatabaseProvider> new_cockroachdb_provider(const ProviderOptions& options) {
  return std::make_unique<PostgresProvider>(options, pg::Flavour::CockroachDb);
}
std::unique_ptr<DatabaseProvider> new_redshift_provider(const ProviderOptions& options) {
  return std::make_unique<PostgresProvider>(options, pg::Flavour::Redshift);
}

// ---- pool and sources ----

pg::ConnectParams PostgresProvider::connect_params(std::string_view url,
                                                   const std::optional<std::string>& database) const {
  // The parsed options are adjusted from here on: dbname replaces the URL's, options gains the
  // read-only setting, and connect_timeout is added only when the URL gave none.
  pg::ConnectParams params = pg::build_connect_options(url, pg::encrypted_client_key_of(options_));
  // The database is set on the parsed options, never spliced into the URL text.
  if (database) pg::set_param(params, "dbname", *database);
  if (read_only_sessions()) {
    // Every transaction of the session is read-only unless a statement says otherwise, and the
    // statements that could are refused before they run; given last, it wins over the URL's own.
    std::string startup = pg::param_value(params, "options").value_or("");
    // Counts the backslashes that end the text. One is odd and would escape whatever follows, so
    // it gets a space of its own to escape; two are an escaped backslash and need nothing.
    std::size_t backslashes = 0;
    while (backslashes < startup.size() && startup[startup.size() - 1 - backslashes] == '\\') ++backslashes;
    // A dangling backslash would escape the separator and swallow the setting into the last value.
    if (backslashes % 2 == 1) startup += ' ';
    // The separator proper. After an odd run there are now two spaces: the backslash takes the
    // first and the second still parts the settings.
    if (!startup.empty()) startup += ' ';
    startup += "-c default_transaction_read_only=on";
    pg::set_param(params, "options", std::move(startup));
  }
  if (!pg::param_value(params, "connect_timeout")) {
    // libpq counts connect_timeout in whole seconds. 2.5 s truncates to 2, and 0.4 s would
    // truncate to 0, which libpq takes as no limit at all, so 1 is the floor.
    auto seconds = std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::seconds>(options_.connect_timeout).count());
    pg::set_param(params, "connect_timeout", std::to_string(seconds));
  }
  return params;
}

// Builds a pool and proves that it works before handing it over: it opens the minimum number of
// connections, then borrows one as a trial. The caller stores the pool only after this returns, so
// a failed connect leaves the previous pool in place.
std::shared_ptr<PgPool> PostgresProvider::create_pool(std::string_view url,
                                                      const std::optional<std::string>& database) const {
  pg::ConnectParams params = connect_params(url, database);
  // Copied out now because params moves into the opener below, while the error paths still need
  // the secrets for redaction.
  std::vector<std::string> secrets = secrets_of(params);
  pg::PoolSettings settings;
  settings.max_connections = std::max<std::uint32_t>(1, options_.max_connections);
  settings.min_connections = options_.min_connections;
  settings.acquire_timeout = options_.acquire_timeout;
  settings.idle_timeout = options_.idle_timeout;
  // Thirty minutes, unless the extra options carry max_lifetime_ms.
  settings.max_lifetime = std::chrono::milliseconds(1800000);
  if (auto it = options_.extra.find("max_lifetime_ms"); it != options_.extra.end()) {
    try {
      // std::stoll reads a leading number and stops at the first other character, so "60000" and
      // "60000ms" both give one minute. Text without a number, or a number out of range, throws.
      settings.max_lifetime = std::chrono::milliseconds(std::stoll(it->second));
    } catch (...) {
      // A value that is not a number keeps the default lifetime.
    }
  }
  if (auto it = options_.extra.find("validate_on_borrow"); it != options_.extra.end()) {
    // Only the exact text "true" turns this on; any other value that is present, such as "1" or
    // "TRUE", turns it off.
    settings.validate_on_borrow = it->second == "true";
  }
  settings.idle_probe_threshold = shared_->idle_probe_threshold;
  // What user text left in a session never reaches the next borrower: a read-only session is
  // reset after every use, a writable one after a statement that may have changed it.
  settings.reset_on_return = shared_->flavour == pg::Flavour::PostgreSql;
  // The opener captures plain values and not this: the pool runs it whenever it needs a
  // connection, and through the shared state the pool can outlive this provider.
  const pg::Flavour flavour = shared_->flavour;
  const bool always = read_only_sessions();
  auto pool = std::make_shared<PgPool>(settings, [params = std::move(params), flavour, always]() mutable {
    std::unique_ptr<PgConnection> conn = PgConnection::open(params, flavour);
    conn->set_reset_always(always);
    conn->set_probe_behind(!always);
    return conn;
  });
  try {
    // The leases are held together until the block ends. Returned one by one, the same connection
    // could be lent again and fewer would be opened. With a minimum of 3 and a maximum of 2 the
    // loop stops at 2, where a third borrow would only wait for a free slot.
    std::vector<PgLease> warm;
    for (std::uint32_t i = 0; i < settings.min_connections && i < settings.max_connections; ++i) {
      warm.push_back(pool->acquire());
    }
  } catch (const PgError& e) {
    pool->close(std::chrono::milliseconds(0));
    throw pg::map_pool_error(e, "Failed to create connection pool", secrets);
  }
  try {
    // With a minimum of zero the loop above opens nothing, so this borrow is the first contact
    // with the server. The lease goes back when the block ends.
    PgLease trial = pool->acquire();
  } catch (const PgError& e) {
    pool->close(std::chrono::milliseconds(0));
    throw pg::map_pool_error(e, "Failed to establish connection", secrets);
  }
  return pool;
}

// Decides both the startup setting in connect_params and the reset after every use in create_pool;
// the two belong together, so both ask here.
bool PostgresProvider::read_only_sessions() const {
  return options_.read_only && shared_->flavour == pg::Flavour::PostgreSql;
}

// Throws CONN_008 when there is no pool. The returned pointer keeps the pool object alive for the
// caller's scope, even when disconnect runs meanwhile.
std::shared_ptr<PgPool> PostgresProvider::require_pool() const {
  auto pool = shared_->pool();
  if (!pool) throw not_connected();
  return pool;
}

// With a transaction open, the source leaves here with tx_mutex_ still locked, so the
// transaction's statements run one at a time and commit or rollback waits for them. Otherwise the
// mutex is freed at once and only the pool is handed over; the caller borrows later with
// src.acquire(), inside its own error handling.
PostgresProvider::Source PostgresProvider::acquire_source() {
  Source s;
  s.tx_lock = std::unique_lock<std::mutex>(tx_mutex_);
  if (tx_conn_) {
    s.tx = tx_conn_.get();
    return s;
  }
  s.tx_lock.unlock();
  s.pool = shared_->pool();
  if (!s.pool) throw not_connected();
  return s;
}

// Goes to the pool even while a transaction is open, so the statement does not see that
// transaction's uncommitted changes. PgError is left for the caller to translate.
PgResult PostgresProvider::run_on_pool(std::string_view sql, const PgParams& params) {
  auto pool = require_pool();
  PgLease lease = pool->acquire();
  return lease->catalogue(sql, params);
}

// Names each column's type from the built-in set, then from the shared state, and asks the
// catalogue once for whatever is left. free_conn is a connection with no statement in progress
// that may run this lookup; null means borrowing one from the pool. The result has one entry per
// column, in the order of cols.
std::vector<pg::ColumnMeta> PostgresProvider::column_metas(
    const std::vector<std::pair<std::string, std::uint32_t>>& cols, PgConnection* free_conn) {
  std::vector<std::uint32_t> unknown;
  for (const auto& [name, oid] : cols) {
    if (!pg::builtin_type_name(oid) && !shared_->type_name(oid) &&
        std::find(unknown.begin(), unknown.end(), oid) == unknown.end()) {
      unknown.push_back(oid);
    }
  }
  if (!unknown.empty()) {
    // All unknown OIDs travel as one array literal, such as {16385,16390}, bound to $1. Columns
    // that share a type add its OID once.
    std::string list = "{";
    for (std::size_t i = 0; i < unknown.size(); ++i) list += (i ? "," : "") + std::to_string(unknown[i]);
    list += "}";
    PgParams p;
    p.add(pg::oid::kUnspecified, list);
    // A failed lookup does not fail the read. Whatever goes wrong here, a missing pool included,
    // ends in the catch below, and the types concerned get a fallback name.
    try {
      PgLease side;
      PgConnection* conn = free_conn;
      if (conn == nullptr) {
        auto pool = shared_->pool();
        if (!pool) throw PgError(pg::PgErrorKind::PoolClosed, "no pool");
        side = pool->acquire();
        conn = &*side;
      }
      // An array type is one whose element names it as its array type; its element's OID comes
      // along so the element rule can be chosen. Redshift's catalogue has no typarray.
      const char* kLookup =
          shared_->flavour == pg::Flavour::Redshift
              ? "SELECT oid::int8::text, typname::text, NULL::text, NULL::text FROM pg_catalog.pg_type "
                "WHERE oid = ANY($1::oid[])"
              : "SELECT t.oid::int8::text, t.typname::text, e.oid::int8::text, e.typname::text "
                "FROM pg_catalog.pg_type t LEFT JOIN pg_catalog.pg_type e "
                "ON e.oid = t.typelem AND e.typarray = t.oid WHERE t.oid = ANY($1::oid[])";
      PgResult r;
      if (conn->in_transaction_block()) {
        // Inside the caller's transaction (whose own types it must see) a savepoint keeps a
        // failed lookup from aborting that transaction.
        conn->command("SAVEPOINT qv_type_names");
        try {
          r = conn->execute_unnamed(kLookup, p);
          conn->command("RELEASE SAVEPOINT qv_type_names");
        } catch (const PgError&) {
          // Lifts the aborted state from the transaction before the error goes on to the outer
          // catch, which drops it.
          conn->command("ROLLBACK TO SAVEPOINT qv_type_names");
          throw;
        }
      } else {
        r = conn->execute_unnamed(kLookup, p);
      }
      for (int i = 0; i < r.rows(); ++i) {
        std::optional<std::string> element;
        // Column 2 is the element's OID, null for a type that is not an array. A built-in element
        // takes its reported name, such as "INT4"; another takes its catalogue name from column 3,
        // such as "mood".
        if (!r.is_null(i, 2)) {
          auto element_oid = static_cast<std::uint32_t>(std::stoul(std::string(r.text(i, 2))));
          element = pg::builtin_type_name(element_oid).value_or(std::string(r.text(i, 3)));
        }
        shared_->remember_type_name(static_cast<std::uint32_t>(std::stoul(std::string(r.text(i, 0)))),
                                    std::string(r.text(i, 1)), std::move(element));
      }
    } catch (const std::exception&) {
    }
  }
  std::vector<pg::ColumnMeta> metas;
  metas.reserve(cols.size());
  for (const auto& [name, oid] : cols) {
    std::optional<std::string> builtin = pg::builtin_type_name(oid);
    std::optional<std::string> element;
    std::string type;
    if (builtin) {
      type = std::move(*builtin);
    } else {
      // An OID that no lookup resolved is named by its number: 99999 becomes "oid_99999".
      type = shared_->type_name(oid).value_or("oid_" + std::to_string(oid));
      element = shared_->array_element(oid);
    }
    metas.push_back(pg::make_column_meta(name, oid, std::move(type), std::move(element)));
  }
  return metas;
}

std::vector<pg::ColumnMeta> PostgresProvider::column_metas(const PgResult& result, PgConnection* free_conn) {
  std::vector<std::pair<std::string, std::uint32_t>> cols;
  for (int c = 0; c < result.columns(); ++c) cols.emplace_back(result.column_name(c), result.column_type(c));
  return column_metas(cols, free_conn);
}

// Converts a result that is already complete in memory. as_text chooses between rows of Json
// values and one RowText buffer; the columns, row keys and counts are filled in either way.
// free_conn is passed on for the type lookup.
QueryResult PostgresProvider::to_query_result(const PgResult& result, PgConnection* free_conn, bool as_text) {
  QueryResult out;
  const int rows = result.rows();
  // A statement without a row set (a write sent as a read) has no columns; an empty row set
  // still describes its columns.
  if (result.columns() == 0) return out;
  std::vector<pg::ColumnMeta> metas = column_metas(result, free_conn);
  for (const auto& m : metas) out.columns.push_back(pg::describe_column(m));
  if (!as_text) {
    out.rows.reserve(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) out.rows.push_back(pg::decode_row(result, r, metas));
    out.row_keys = build_row_keys(out.rows, 0, out.columns);
    out.total_rows = out.rows.size();
    out.rows_in_page = out.rows.size();
    return out;
  }
  RowText text(metas.size());
  text.row_ends.reserve(static_cast<std::size_t>(rows));
  text.cell_ends.reserve(static_cast<std::size_t>(rows) * metas.size());
  // The server's text plus the JSON punctuation and quotes.
  std::size_t bytes = 0;
  // Three bytes per cell allow for two quotes and a comma, and two per row for its brackets. A row
  // of "ab" and "cde" reserves 5 + 6 + 2 = 13 bytes for the 12 of ["ab","cde"]. It is only a
  // reservation: escapes can need more, and the string then grows.
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < result.columns(); ++c) bytes += result.text(r, c).size() + 3;
  }
  text.text.reserve(bytes + static_cast<std::size_t>(rows) * 2);
  for (int r = 0; r < rows; ++r) pg::append_row_text(text, result, r, metas);
  out.row_keys = build_text_row_keys(text, 0, out.columns);
  out.total_rows = text.size();
  out.rows_in_page = text.size();
  // Moved last, because the row keys and both counts are read from it first.
  out.row_text = std::move(text);
  return out;
}

namespace {

// Thrown from a row past the rows the read keeps, on a connection that may be dropped: the
// statement is cancelled and the rows kept so far are the answer.
struct EnoughRows {};
// Thrown from a row past the ceiling: the statement is cancelled.
struct PastCeiling {};

// What libpq's result of one row takes at least (its blocks, descriptors and the object).
constexpr std::uint64_t kHeldResultBytes = 2048 + 512;

// The bytes one streamed row takes as text (its cells and their JSON punctuation).
std::uint64_t streamed_row_bytes(const PgResult& row) {
  // Starts with the row's two brackets. A NULL has empty text and counts just its three bytes, so
  // a row of "abc" and NULL counts 2 + 6 + 3 = 11.
  std::uint64_t bytes = 2;
  for (int c = 0; c < row.columns(); ++c) bytes += row.text(0, c).size() + 3;
  return bytes;
}

}  // namespace

// Only the dedicated connection with its transaction open gets a savepoint, because only there
// does the caller have work to preserve. The result must reach release_read_savepoint or
// stopped_past_ceiling, so that neither names a savepoint that was not taken.
bool PostgresProvider::take_read_savepoint(Source& src) {
  if (!src.pinned() || !src.conn().transaction_open()) return false;
  src.conn().command("SAVEPOINT qv_read");
  return true;
}

// Called after a read that ended normally, so that repeated reads do not pile up savepoints in a
// long transaction.
void PostgresProvider::release_read_savepoint(Source& src, bool taken) {
  if (taken) src.conn().command("RELEASE SAVEPOINT qv_read");
}

namespace {

// What a read stopped past the ceiling left of the open transaction it ran in.
enum class TransactionAfterCeiling : std::uint8_t {
  Kept,        // as it was before the statement
  RolledBack,  // its connection was closed, which ended it
};

// The ceiling's error saying so: a sentence after the message, and the context entry
// "transaction" ("kept" or "rolledBack").
AppError ceiling_error_in_transaction(std::uint64_t max_bytes, TransactionAfterCeiling after) {
  AppError e = result_ceiling_error(max_bytes);
  if (after == TransactionAfterCeiling::Kept) {
    e.set_message(e.message() + ". The open transaction is as it was before the statement");
    e.add_context("transaction", "kept");
  } else {
    e.set_message(e.message() + ". The open transaction was rolled back: its connection was closed");
    e.add_context("transaction", "rolledBack");
  }
  return e;
}

}  // namespace

// Restores what it can after a read broke the ceiling, and returns the matching error for the
// caller to throw. A pooled connection carries no transaction of the user and gets the plain
// error. On the dedicated connection, rolling back to the savepoint keeps the transaction; if the
// connection was abandoned or that rollback fails, the connection is given up.
AppError PostgresProvider::stopped_past_ceiling(Source& src, bool savepoint, std::uint64_t ceiling) {
  if (!src.pinned()) return result_ceiling_error(ceiling);
  PgConnection& conn = src.conn();
  if (!conn.abandoned()) {
    try {
      if (savepoint) conn.command("ROLLBACK TO SAVEPOINT qv_read; RELEASE SAVEPOINT qv_read");
      return ceiling_error_in_transaction(ceiling, TransactionAfterCeiling::Kept);
    } catch (const PgError&) {
      conn.close_socket();
    }
  }
  // The connection is gone, and its transaction with it.
  src.tx = nullptr;
  // tx_mutex_ is not taken here because a pinned source already holds it, and locking it again
  // would deadlock. After this line conn refers to a destroyed object.
  tx_conn_.reset();
  shared_->set_transaction_cancel(nullptr);
  return ceiling_error_in_transaction(ceiling, TransactionAfterCeiling::RolledBack);
}

// A read under the ceiling of one answer and its row cap: in single-row mode, so that no more
// than the rows kept and the one being read are held. Past the ceiling the statement is cancelled;
// inside an open transaction it runs under a savepoint that the program rolls back to then, so
// that the transaction stays as it was (or, when the statement does not end within
// PgConnection::kDiscardWait of the cancel, the connection is closed and the answer says the
// transaction was rolled back).
// Rows past the cap are dropped unkept (a peer answering more than the statement's limit), and
// the statement stops there when the connection may be dropped.
QueryResult PostgresProvider::bounded_read(Source& src, std::string_view sql, const std::vector<BindValue>& params,
                                           const ParamTypeHints* hints, std::optional<std::string_view> query_id,
                                           bool as_text, const ReadContext& read) {
  // Zero means no limit, for the ceiling and for the cap alike; the checks below test for it
  // first.
  const std::uint64_t ceiling = read.ceiling();
  const std::uint64_t cap = read.max_rows;
  PgConnection& conn = src.conn();
  const bool pinned = src.pinned();
  // Runs at most twice, since retried blocks a second repeat. The parameters, columns and buffers
  // are declared inside the loop, so the second try starts empty.
  for (bool retried = false;; retried = true) {
    PgParams p;
    if (hints != nullptr) {
      pg::bind_all(p, params, *hints);
    } else {
      pg::bind_values(p, params);
    }
    std::vector<std::pair<std::string, std::uint32_t>> columns;
    std::vector<pg::ColumnMeta> metas;
    bool described = false;
    bool decoding = false;             // the column types are known: rows are decoded as they come
    std::vector<PgResult> undecoded;   // rows waiting for a type look-up after the read
    std::vector<ResultRow> rows;
    RowText text;
    std::uint64_t kept = 0;
    std::uint64_t bytes = 0;
    // Runs on the first row, or at the end of a read without rows, so the columns become known
    // either way; later calls return at once. decoding turns true only when every type already has
    // a name, because this connection cannot run a lookup while it is still streaming.
    auto describe = [&](const PgResult& r) {
      if (described) return;
      described = true;
      for (int c = 0; c < r.columns(); ++c) columns.emplace_back(r.column_name(c), r.column_type(c));
      decoding = std::all_of(columns.begin(), columns.end(), [&](const auto& col) {
        return pg::builtin_type_name(col.second) || shared_->type_name(col.second);
      });
      // No connection has to be offered: every name is known, so no lookup runs and no second
      // connection is borrowed in mid-stream.
      if (decoding) metas = column_metas(columns, nullptr);
      if (as_text) text = RowText(columns.size());
    };
    bool any_row = false;
    bool stopped = false;  // the statement was abandoned at the row cap
    const bool savepoint = take_read_savepoint(src);
    try {
      // Picks one of two member functions that take the same arguments. run_read_only sets
      // src.unnamed, so its statements go the unnamed way.
      std::invoke(
          src.unnamed ? &PgConnection::stream_unnamed : &PgConnection::stream, conn, sql, p,
          [&](const PgResult& row) {
            any_row = true;
            describe(row);
            // The bytes are counted and checked before the cap and before anything is stored, so
            // the row that breaks the ceiling is not kept. Rows past the cap count too: with a cap
            // of 100, row 101 is counted and then dropped.
            bytes += streamed_row_bytes(row);
            if (ceiling != 0 && bytes > ceiling) throw PastCeiling{};
            if (cap != 0 && kept >= cap) {
              // A pooled connection may be abandoned in mid-answer, so the statement can stop
              // here. On the transaction's connection that would end the transaction, so the
              // remaining rows are read and dropped instead.
              if (!pinned) throw EnoughRows{};
              return;
            }
            ++kept;
            // What the row costs as held beyond its text, counted as it is kept.
            if (!decoding) {
              // The row is needed after the callback has returned, when the lookup has named its
              // types, so a copy is kept.
              undecoded.push_back(row.copy());
              bytes += kHeldResultBytes;
            } else if (as_text) {
              pg::append_row_text(text, row, 0, metas);
              bytes += result_text_row_bytes(0, columns.size(), true);  // its text is counted above
            } else {
              rows.push_back(pg::decode_row(row, 0, metas));
              // Only the excess over the text is added, since the text was counted on arrival: 100
              // bytes streamed and 260 held add 160. A row that is held in less than its text adds
              // nothing.
              const std::uint64_t held = result_row_bytes(rows.back());
              const std::uint64_t counted = streamed_row_bytes(row);
              bytes += held > counted ? held - counted : 0;
            }
          },
          [&](const PgResult& end) { describe(end); });
    } catch (const EnoughRows&) {
      stopped = true;
    } catch (const PastCeiling&) {
      // What was kept is released before the rollback is sent; it may be almost as large as the
      // ceiling, and no answer will use it.
      rows = {};
      text = RowText();
      std::vector<PgResult>().swap(undecoded);
      throw stopped_past_ceiling(src, savepoint, ceiling);
    } catch (const PgError& e) {
      // Inside a transaction the error has already aborted it, and once a row has arrived a repeat
      // could mix two answers, so neither case is retried. should_retry_cached_plan stands last
      // because it also clears the connection's statement cache.
      if (!pinned && !retried && !any_row && should_retry_cached_plan(conn, e, sql, query_id)) continue;
      throw;
    }
    release_read_savepoint(src, savepoint);
    QueryResult out;
    if (columns.empty()) return out;
    if (!decoding) {
      // The connection is free again (the transaction's own types are seen there), or it was
      // abandoned and another pooled one looks the types up.
      metas = column_metas(columns, stopped ? nullptr : &conn);
      for (const PgResult& row : undecoded) {
        if (as_text) {
          pg::append_row_text(text, row, 0, metas);
        } else {
          rows.push_back(pg::decode_row(row, 0, metas));
        }
      }
    }
    for (const auto& m : metas) out.columns.push_back(pg::describe_column(m));
    if (as_text) {
      out.row_keys = build_text_row_keys(text, 0, out.columns);
      out.total_rows = text.size();
      out.rows_in_page = text.size();
      out.row_text = std::move(text);
    } else {
      out.rows = std::move(rows);
      out.row_keys = build_row_keys(out.rows, 0, out.columns);
      out.total_rows = out.rows.size();
      out.rows_in_page = out.rows.size();
    }
    return out;
  }
}

// ---- connection ----

void PostgresProvider::connect_with_config(std::string_view url, const ProviderOptions& options) {
  // Set first, because create_pool reads its timeouts, pool sizes and read-only flag from
  // options_.
  options_ = options;
  std::shared_ptr<PgPool> pool = create_pool(url, std::nullopt);
  // The previous pool is released, not closed: operations still holding it finish on it.
  shared_->set_pool(std::move(pool));
  // Kept for begin_transaction and other_database_connection, which open connections of their own
  // outside the pool.
  connection_url_ = std::string(url);
  database_override_.reset();
}

void PostgresProvider::disconnect() {
  std::shared_ptr<PgPool> pool = shared_->pool();
  // Cleared before the pool is closed, so a new operation reports that it is not connected instead
  // of borrowing from a closing pool.
  shared_->set_pool(nullptr);
  if (pool) pool->close();
  connection_url_.reset();
  database_override_.reset();
}

bool PostgresProvider::is_connected() { return static_cast<bool>(shared_->pool()); }

// Borrowing is part of the test, so an exhausted pool and an unreachable server both surface as
// CONN_001. Having no pool at all throws CONN_008 from require_pool.
bool PostgresProvider::ping() {
  auto pool = require_pool();
  try {
    PgLease lease = pool->acquire();
    lease->execute("SELECT 1", {});
  } catch (const PgError& e) {
    throw pg::wire_error(ErrorCode::CONN_001, "Connection test failed: ", e);
  }
  return true;
}

// The same probe as ping, except that a failure to borrow or to run is answered with false. A
// missing pool still throws.
bool PostgresProvider::health_check() {
  auto pool = require_pool();
  try {
    PgLease lease = pool->acquire();
    lease->execute("SELECT 1", {});
    return true;
  } catch (const PgError&) {
    return false;
  }
}

// ---- transactions ----

void PostgresProvider::begin_transaction() {
  // The transaction gets a connection of its own, so however long it stays open it takes no slot
  // of the pool. It is opened with the parameters the pool uses, the read-only setting included,
  // and with the database override when one is set.
  std::lock_guard lock(tx_mutex_);
  if (tx_conn_) throw make_app_error(ErrorCode::TX_002, "A transaction is already active");
  if (!connection_url_) throw not_connected();
  pg::ConnectParams params = connect_params(*connection_url_, database_override_);
  std::unique_ptr<PgConnection> conn;
  try {
    conn = PgConnection::open(params, shared_->flavour);
  } catch (const PgError& e) {
    throw make_app_error(ErrorCode::CONN_001, "Failed to create transaction connection: " +
                                                  redact_secrets(e.text(), secrets_of(params)));
  }
  pg::wipe_params(params);
  try {
    conn->command("BEGIN");
  } catch (const PgError& e) {
    throw pg::wire_error(ErrorCode::TX_002, "Failed to begin transaction: ", e);
  }
  // Published only after BEGIN has succeeded. An earlier failure destroys the local conn and
  // leaves neither a token nor a transaction behind.
  shared_->set_transaction_cancel(conn->cancel_token());
  tx_conn_ = std::move(conn);
}

// Opens a one-off connection to another database of the same server, owned by the caller. Null
// means that none is needed: the name is empty or is the database already in use. Failures carry
// the caller's code and prefix.
std::unique_ptr<PgConnection> PostgresProvider::other_database_connection(std::string_view database, ErrorCode code,
                                                                          std::string_view prefix) {
  if (database.empty()) return nullptr;
  // The current name is sought in the override, then in the stored URL, and only then through
  // current_database(). The URL's parameters are wiped as soon as the name has been read from
  // them.
  std::optional<std::string> current = database_override_;
  if (!current && connection_url_) {
    pg::ConnectParams params = connect_params(*connection_url_, std::nullopt);
    current = pg::param_value(params, "dbname");
    pg::wipe_params(params);
  }
  if (!current) current = current_database();
  if (current && *current == database) return nullptr;
  // Without a stored URL there is nothing to build another connection from, so the error asks for
  // a switch of database instead.
  if (!connection_url_) {
    throw make_app_error(code, fmt::format("{}database '{}' is not the one this connection works on; switch to it "
                                           "first",
                                           prefix, database));
  }
  pg::ConnectParams params = connect_params(*connection_url_, std::string(database));
  try {
    std::unique_ptr<PgConnection> conn = PgConnection::open(params, shared_->flavour);
    pg::wipe_params(params);
    return conn;
  } catch (const PgError& e) {
    // Redaction must come before the wipe, because the secrets to strike out are read from params.
    std::string text = redact_secrets(e.text(), secrets_of(params));
    pg::wipe_params(params);
    throw make_app_error(code, fmt::format("{}could not connect to database '{}': {}", prefix, database, text));
  }
}

void PostgresProvider::commit_transaction() {
  std::lock_guard lock(tx_mutex_);
  // Ownership leaves tx_conn_ before COMMIT is sent, so the transaction is over for this provider
  // whatever the server answers, and the connection closes when conn goes out of scope.
  std::unique_ptr<PgConnection> conn = std::move(tx_conn_);
  shared_->set_transaction_cancel(nullptr);
  if (!conn) throw app_error_from_code(ErrorCode::TX_005);
  PgResult r;
  try {
    r = conn->command("COMMIT");
  } catch (const PgError& e) {
    throw pg::wire_error(ErrorCode::TX_003, "Failed to commit transaction: ", e);
  }
  // COMMIT of a transaction that a failed statement aborted rolls it back instead.
  if (r && r.command_status() == "ROLLBACK") {
    throw make_app_error(ErrorCode::TX_003,
                         "Failed to commit transaction: the transaction was aborted by an earlier "
                         "error and has been rolled back");
  }
}

void PostgresProvider::rollback_transaction() {
  std::lock_guard lock(tx_mutex_);
  // Given up first, as in commit_transaction. Should ROLLBACK itself fail, closing the connection
  // makes the server end the transaction all the same.
  std::unique_ptr<PgConnection> conn = std::move(tx_conn_);
  shared_->set_transaction_cancel(nullptr);
  if (!conn) throw app_error_from_code(ErrorCode::TX_005);
  try {
    conn->command("ROLLBACK");
  } catch (const PgError& e) {
    throw pg::wire_error(ErrorCode::TX_004, "Failed to rollback transaction: ", e);
  }
}

// Waits while a statement of the transaction is running, since its source holds tx_mutex_ until it
// is done.
bool PostgresProvider::in_transaction() {
  std::lock_guard lock(tx_mutex_);
  return static_cast<bool>(tx_conn_);
}

// ---- statement execution ----

StatementClassification PostgresProvider::classify(std::string_view sql) const {
  return classify_statement(sql, ParserDialect::PostgreSql);
}

bool PostgresProvider::has_row_limit(std::string_view sql) const {
  return inspect_read_query(sql, ParserDialect::PostgreSql).has_row_limit;
}

AutoLimitEligibility PostgresProvider::auto_limit_eligibility(std::string_view sql) const {
  // The limit is tested first, so a text with a row limit of its own is AlreadyLimited even when
  // it is not a single read query.
  ReadQueryInspection inspection = inspect_read_query(sql, ParserDialect::PostgreSql);
  if (inspection.has_row_limit) return AutoLimitEligibility::AlreadyLimited;
  return inspection.single_read_query ? AutoLimitEligibility::Eligible : AutoLimitEligibility::NotEligible;
}

// Tells whether a read may be sent again after the server refused a cached plan because its result
// columns changed, as when a column is added to a table that SELECT * reads. SQLSTATE 0A000 covers
// unsupported features in general, so the message, the absence of a context and the server's
// source location must match as well.
bool PostgresProvider::should_retry_cached_plan(PgConnection& conn, const PgError& error,
                                                std::string_view sql,
                                                std::optional<std::string_view> query_id) {
  static constexpr std::string_view kMessage = "cached plan must not change result type";
  if (!error.is_server() || error.sqlstate != "0A000") return false;
  const std::string& m = error.primary;
  // The message is 39 characters long, so the second test accepts it only as part of a longer
  // text.
  if (!(m == kMessage || (m.size() >= 40 && m.find(kMessage) != std::string::npos))) return false;
  // A context usually means that the error arose further in, such as in a function body, where
  // dropping this connection's prepared statements would not help.
  if (error.context) return false;
  if (!error.source_file || !error.source_function) return false;
  bool known = (*error.source_file == "plancache.c" && *error.source_function == "RevalidateCachedQuery") ||
               (*error.source_file == "plan_opt.go" && *error.source_function == "runExecBuilder");
  if (!known) return false;
  // The stale statements are dropped even when the tests below then refuse the retry, so the next
  // run of the text is prepared afresh.
  try {
    conn.clear_statement_cache();
  } catch (const PgError&) {
    return false;
  }
  // Only a read may run twice without the caller knowing; a write is left to fail.
  if (!classify_statement(sql, ParserDialect::PostgreSql).is_read_only) return false;
  if (!query_id) return true;
  // A tracked read is repeated only while the tracker still lists its ID.
  return shared_->tracker.is_tracked(std::string(*query_id));
}

// Binds without type hints and does not register with the tracker. Borrowing happens inside the
// try, so a failed borrow is reported in the same form as a failed statement, while the ceiling's
// AppError passes through unchanged.
QueryResult PostgresProvider::execute_read(std::string_view sql, const std::vector<BindValue>& params,
                                           const ReadContext& read) {
  Source src = acquire_source();
  try {
    src.acquire();
    return bounded_read(src, sql, params, nullptr, std::nullopt, false, read);
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::QUERY_001, "Query execution failed: ", e);
  }
}

QueryResult PostgresProvider::execute_read_typed(std::string_view sql, const std::vector<BindValue>& params,
                                                 const ParamTypeHints& hints, const ReadContext& read) {
  return read_typed(sql, params, hints, false, read);
}

QueryResult PostgresProvider::execute_read_typed_text(std::string_view sql, const std::vector<BindValue>& params,
                                                      const ParamTypeHints& hints, const ReadContext& read) {
  return read_typed(sql, params, hints, true, read);
}

QueryResult PostgresProvider::read_typed(std::string_view sql, const std::vector<BindValue>& params,
                                         const ParamTypeHints& hints, bool as_text, const ReadContext& read) {
  Source src = acquire_source();
  try {
    src.acquire();
    return bounded_read(src, sql, params, &hints, std::nullopt, as_text, read);
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::QUERY_001, "Query execution failed: ", e);
  }
}

std::uint64_t PostgresProvider::execute_write(std::string_view sql, const std::vector<BindValue>& params) {
  Source src = acquire_source();
  PgParams p;
  // Binding comes before src.acquire(), so no pooled connection is held while the values are
  // converted.
  pg::bind_values(p, params);
  try {
    src.acquire();
    return src.conn().write_unnamed(sql, p);
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::QUERY_004, "Update execution failed: ", e);
  }
}

std::uint64_t PostgresProvider::execute_write_typed(std::string_view sql,
                                                    const std::vector<BindValue>& params,
                                                    const ParamTypeHints& hints) {
  Source src = acquire_source();
  PgParams p;
  pg::bind_all(p, params, hints);
  try {
    src.acquire();
    return src.conn().write_unnamed(sql, p);
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::QUERY_004, "Update execution failed: ", e);
  }
}

QueryResult PostgresProvider::execute_read_with_pagination(std::string_view sql,
                                                           const std::vector<BindValue>& params,
                                                           std::uint64_t limit, std::uint64_t offset,
                                                           const ReadContext& read) {
  return execute_read(wrap_with_page_limit(sql, limit, offset, ParserDialect::PostgreSql), params, read);
}

// Borrowing comes first, under an error code of its own, because the tracker has to register an
// actual connection. It lives until the method returns, so a cancel by query_id can find the
// statement for the whole read, a retry included.
QueryResult PostgresProvider::tracked_read(std::string_view query_id, std::string_view sql,
                                           const std::vector<BindValue>& params, const ReadContext& read) {
  Source src = acquire_source();
  try {
    src.acquire();
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::CONN_001, "Failed to acquire connection for tracked query: ", e);
  }
  Tracker tracker(*shared_, query_id, src.conn());
  try {
    return bounded_read(src, sql, params, nullptr, query_id, false, read);
  } catch (const PgError& e) {
    // A statement timeout raises 57014 as well, so the error is called a cancellation only when
    // the tracker recorded one.
    if (e.sqlstate == "57014" && tracker.cancelled()) throw cancelled_error();
    throw pg::refined_error(ErrorCode::QUERY_001, "Query execution failed: ", e);
  }
}

QueryResult PostgresProvider::execute_read_tracked(std::string_view query_id, std::string_view sql,
                                                   const std::vector<BindValue>& params, const ReadContext& read) {
  return tracked_read(query_id, sql, params, read);
}

QueryResult PostgresProvider::execute_read_with_pagination_tracked(std::string_view query_id,
                                                                   std::string_view sql,
                                                                   const std::vector<BindValue>& params,
                                                                   std::uint64_t limit,
                                                                   std::uint64_t offset, const ReadContext& read) {
  return tracked_read(query_id, wrap_with_page_limit(sql, limit, offset, ParserDialect::PostgreSql),
                      params, read);
}

std::uint64_t PostgresProvider::execute_write_tracked(std::string_view query_id, std::string_view sql,
                                                      const std::vector<BindValue>& params) {
  // Supplies one default hint per parameter, so the typed version finds an entry for each value.
  return execute_write_tracked_typed(query_id, sql, params, ParamTypeHints(params.size()));
}

std::uint64_t PostgresProvider::execute_write_tracked_typed(std::string_view query_id,
                                                            std::string_view sql,
                                                            const std::vector<BindValue>& params,
                                                            const ParamTypeHints& hints) {
  Source src = acquire_source();
  try {
    src.acquire();
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::CONN_001, "Failed to acquire connection for tracked update: ", e);
  }
  Tracker tracker(*shared_, query_id, src.conn());
  PgParams p;
  pg::bind_all(p, params, hints);
  try {
    // Parameterised writes may come in runs of one text (an import's chunks): parsed and planned once.
    if (!params.empty()) return src.conn().execute_repeated(sql, p).affected();
    return src.conn().write_unnamed(sql, p);
  } catch (const PgError& e) {
    if (e.sqlstate == "57014" && tracker.cancelled()) throw cancelled_error();
    throw pg::refined_error(ErrorCode::QUERY_004, "Update execution failed: ", e);
  }
}

// Registers with the tracker as the other tracked statements do, so an import can be cancelled by
// query_id while its data is still being sent. With a transaction open, the data goes in on its
// connection and is committed or rolled back with it.
std::uint64_t PostgresProvider::copy_from_client(std::string_view query_id, std::string_view sql,
                                                 const std::function<bool(std::string&)>& next_data) {
  Source src = acquire_source();
  try {
    src.acquire();
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::CONN_001, "Failed to acquire connection for tracked update: ", e);
  }
  Tracker tracker(*shared_, query_id, src.conn());
  try {
    return src.conn().copy_in(sql, next_data);
  } catch (const PgError& e) {
    if (e.sqlstate == "57014" && tracker.cancelled()) throw cancelled_error();
    throw pg::refined_error(ErrorCode::QUERY_004, "Update execution failed: ", e);
  }
}

bool PostgresProvider::supports_copy_from_client() const { return shared_->flavour == pg::Flavour::PostgreSql; }

CancelResult PostgresProvider::cancel_running_query(std::string_view query_id) {
  return cancel_backend(*shared_, query_id);
}

std::shared_ptr<CancelHandle> PostgresProvider::cancel_handle() {
  return std::make_shared<PgCancelHandle>(shared_);
}

// Runs one statement in a READ ONLY transaction of its own and ends it with ROLLBACK whether or
// not the statement succeeded. The order matters: begin, read, end the transaction, and only then
// report a failure.
QueryResult PostgresProvider::run_read_only(std::string_view sql, std::optional<std::chrono::milliseconds> timeout,
                                            const ReadContext& read) {
  Source src;
  // Filled in by hand, because acquire_source would hand out the user's open transaction, and this
  // method must begin one of its own.
  src.pool = require_pool();
  src.unnamed = true;
  try {
    src.acquire();
  } catch (const PgError& e) {
    throw read_only_error(e);
  }
  PgConnection& conn = src.conn();
  // The transaction and its time-out in one round trip (our own text, never the statement's).
  try {
    // SET LOCAL ends with the transaction, so the timeout does not follow the connection back into
    // the pool.
    conn.command(timeout ? "BEGIN TRANSACTION READ ONLY; SET LOCAL statement_timeout = " +
                               std::to_string(pg::statement_timeout_ms(timeout))
                         : std::string("BEGIN TRANSACTION READ ONLY"));
  } catch (const PgError& e) {
    // After a failure it is unclear which of the two commands took effect, so the session must not
    // be lent again.
    conn.mark_unusable();
    throw read_only_error(e);
  }
  // The error is held back until the transaction has been ended on this connection.
  std::optional<PgError> failure;
  QueryResult out;
  try {
    // One statement over the extended protocol: a text holding several statements is refused
    // by the server, so nothing can leave the read-only transaction. Its rows are read one by
    // one under the answer's ceiling; past it the statement is cancelled and the connection,
    // abandoned mid-answer, is closed with its transaction.
    out = bounded_read(src, sql, {}, nullptr, std::nullopt, false, read);
  } catch (const PgError& e) {
    failure = e;
  }
  // The end and the release of any session lock a function took, in one round trip: a failed
  // ROLLBACK skips the rest and the session is not lent again.
  if (!conn.abandoned()) {
    // Session-level advisory locks survive a ROLLBACK, so on PostgreSQL they are released by a
    // command of their own; otherwise the next borrower would hold them unknowingly.
    try {
      conn.command(shared_->flavour == pg::Flavour::PostgreSql ? "ROLLBACK; SELECT pg_advisory_unlock_all()"
                                                               : "ROLLBACK");
    } catch (const PgError&) {
      conn.mark_unusable();
    }
  }
  if (failure) throw read_only_error(*failure);
  return out;
}

QueryResult PostgresProvider::execute_read_only(std::string_view sql, std::uint64_t limit,
                                                std::optional<std::chrono::milliseconds> timeout,
                                                const ReadContext& read) {
  // The limit works twice, once on the statement's text and once on the answer, so rows beyond it
  // are cut off even when the text keeps a larger limit of its own.
  std::string limited = apply_auto_limit(sql, limit, ParserDialect::PostgreSql, ParserDialect::PostgreSql);
  return truncate_result_rows(run_read_only(limited, timeout, read), limit);
}

QueryResult PostgresProvider::execute_read_only_unlimited(std::string_view sql,
                                                          std::optional<std::chrono::milliseconds> timeout,
                                                          const ReadContext& read) {
  return run_read_only(sql, timeout, read);
}

ExplainResult PostgresProvider::explain(std::string_view sql) {
  // The last argument, false, asks for the form that plans without running. Going through
  // execute_read lets the plan see tables that the open transaction has created.
  pg::ExplainStatement statement = pg::explain_statement(sql, shared_->flavour, false);
  QueryResult r = execute_read(statement.sql, {});
  return pg::build_plan(sql, statement, r.rows);
}

ExplainResult PostgresProvider::explain_read_only(std::string_view sql,
                                                  std::optional<std::chrono::milliseconds> timeout) {
  // Differs from explain in its route: the plan is made in a separate read-only transaction under
  // the given timeout, so objects the user's open transaction has not committed are unknown to it.
  pg::ExplainStatement statement = pg::explain_statement(sql, shared_->flavour, false);
  QueryResult r = run_read_only(statement.sql, timeout, {});
  return pg::build_plan(sql, statement, r.rows);
}

ExplainResult PostgresProvider::explain_analyze(std::string_view sql) {
  pg::ExplainStatement statement = pg::explain_statement(sql, shared_->flavour, true);
  // Redshift's EXPLAIN only plans and does not run the statement, so there is nothing to roll back
  // and an ordinary read is enough.
  if (shared_->flavour == pg::Flavour::Redshift) {
    QueryResult r = execute_read(statement.sql, {});
    return pg::build_plan(sql, statement, r.rows);
  }
  // The analysed statement really runs: its effects are always rolled back.
  Source src = acquire_source();
  QueryResult r;
  try {
    src.acquire();
    PgConnection& c = src.conn();
    if (src.pinned()) {
      // In the user's transaction a savepoint limits the undo to the analysed statement, and
      // earlier work stays. ROLLBACK TO undoes the effects but leaves the savepoint defined, which
      // is why a RELEASE follows it.
      c.command("SAVEPOINT qv_explain_analyze");
      try {
        r = to_query_result(c.execute_unnamed(statement.sql, {}), nullptr);
      } catch (...) {
        // Any exception has to undo the statement, one from decoding the plan included. A failure
        // of this rollback is ignored, so that the first error is the one rethrown.
        try {
          c.command("ROLLBACK TO SAVEPOINT qv_explain_analyze");
        } catch (const PgError&) {
        }
        throw;
      }
      c.command("ROLLBACK TO SAVEPOINT qv_explain_analyze");
      c.command("RELEASE SAVEPOINT qv_explain_analyze");
    } else {
      // On a pooled connection the transaction is also READ ONLY, so the server refuses to analyse
      // an INSERT here, whereas inside the user's transaction it runs and is undone.
      c.command("BEGIN TRANSACTION READ ONLY");
      try {
        r = to_query_result(c.execute_unnamed(statement.sql, {}), nullptr);
      } catch (...) {
        try {
          c.command("ROLLBACK");
        } catch (const PgError&) {
          c.mark_unusable();
        }
        throw;
      }
      try {
        // The plan is already in hand, so a failed ROLLBACK does not fail the call; it only keeps
        // the connection from being lent again.
        c.command("ROLLBACK");
      } catch (const PgError&) {
        c.mark_unusable();
      }
    }
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::QUERY_001, "Query execution failed: ", e);
  }
  return pg::build_plan(sql, statement, r.rows);
}

std::optional<std::int64_t> PostgresProvider::estimate_result_rows(std::string_view sql) {
  // Only a query on a single table gets an estimate; for anything else the answer is absent. A
  // name without a schema is looked up in public, so SELECT * FROM users asks about public.users.
  auto target = pg::extract_single_table(sql);
  if (!target) return std::nullopt;
  return estimated_row_count(target->first.value_or("public"), target->second);
}

// ---- statement builders ----

std::string PostgresProvider::export_select_statement(std::string_view table,
                                                      const std::optional<std::vector<std::string>>& columns,
                                                      const std::vector<FilterCondition>& filters) {
  FilterSqlOptions options;
  options.bind_values = false;  // the statement travels as text: values become escaped literals
  options.escaping = StringEscaping::PostgreSql;
  return build_filtered_select(SqlDialect::PostgreSql, std::nullopt, table,
                               columns.value_or(std::vector<std::string>{}), filters, nullptr, options)
      .sql;
}

std::vector<std::string> PostgresProvider::truncate_statements(std::string_view table,
                                                               const TruncateOptions& options) {
  // A copy, so that restart_identity can be dropped for CockroachDB and Redshift without touching
  // the caller's options.
  TruncateOptions o = options;
  if (shared_->flavour != pg::Flavour::PostgreSql) o.restart_identity = false;
  return truncate_table_sql(SqlDialect::PostgreSql, "", table, o);
}

InsertStatement PostgresProvider::insert_rows_statement(std::string_view table,
                                                        const std::vector<std::string>& columns,
                                                        const std::vector<std::vector<Json>>& rows,
                                                        const ColumnTypeMap* types) {
  return build_insert_statement(SqlDialect::PostgreSql, std::nullopt, table, columns, rows, types);
}

// Returns the DROP text and executes nothing itself. For functions and procedures it first reads
// the catalogue, because overloads share a name and only the argument list tells them apart. A
// collection, an unknown routine and an ambiguous name all throw.
std::string PostgresProvider::drop_object_statement(DropObjectKind kind, std::string_view name,
                                                    std::optional<std::string_view> signature) {
  if (kind == DropObjectKind::Collection) {
    throw make_app_error(ErrorCode::VALID_001, "PostgreSQL cannot drop object of type 'collection'");
  }
  if (kind != DropObjectKind::Function && kind != DropObjectKind::Procedure) {
    return drop_object_sql(SqlDialect::PostgreSql, "", name, kind);
  }
  auto [schema, routine] = pg::split_routine_name(name);
  // Names are bound, never embedded in the catalogue statement.
  std::vector<BindValue> values{BindValue(routine), BindValue(schema),
                                BindValue(std::string(kind == DropObjectKind::Function ? "f" : "p"))};
  // Goes through execute_read, so a routine created in the open transaction is found too.
  QueryResult r = execute_read(pg::kRoutineSignaturesSql, values);
  std::vector<std::string> overloads;
  for (const auto& row : r.rows) {
    if (row.empty() || !row.front().is_string()) {
      throw make_app_error(ErrorCode::QUERY_001, fmt::format("Malformed catalog signature for routine "
                                                             "'{}' in schema '{}'", routine, schema));
    }
    overloads.push_back(row.front().get<std::string>());
  }
  if (overloads.empty()) {
    throw make_app_error(ErrorCode::QUERY_001,
                         fmt::format("Routine '{}' not found in schema '{}'", routine, schema));
  }
  std::string chosen;
  if (signature) {
    // The signature must equal the catalogue's text to the character: "integer,text" does not
    // match "integer, text".
    auto it = std::find(overloads.begin(), overloads.end(), *signature);
    if (it == overloads.end()) {
      throw make_app_error(ErrorCode::QUERY_001, fmt::format("Routine overload '{}({})' not found in "
                                                             "schema '{}'", routine, *signature, schema));
    }
    chosen = *it;
  } else if (overloads.size() == 1) {
    chosen = overloads.front();
  } else {
    // Several overloads and no signature: none is picked, and the error lists them all, as in
    // "f(integer), f(text)".
    std::string list;
    for (std::size_t i = 0; i < overloads.size(); ++i) {
      if (i > 0) list += ", ";
      list += routine + "(" + overloads[i] + ")";
    }
    throw make_app_error(ErrorCode::QUERY_001,
                         fmt::format("Routine '{}' has {} overloads: {}. Drop the specific overload "
                                     "using the query editor.",
                                     routine, overloads.size(), list));
  }
  // The argument list is the catalogue's own text.
  return fmt::format("DROP {} IF EXISTS {}.{}({})", kind == DropObjectKind::Function ? "FUNCTION" : "PROCEDURE",
                     quote_identifier(SqlDialect::PostgreSql, schema),
                     quote_identifier(SqlDialect::PostgreSql, routine), chosen);
}

std::string PostgresProvider::rename_table_statement(std::string_view database, std::string_view old_name,
                                                     std::string_view new_name) const {
  return rename_table_sql(SqlDialect::PostgreSql, database, old_name, new_name);
}

StatementWithParams PostgresProvider::update_cell_statement(std::string_view table, const Json& row_id,
                                                            std::string_view column,
                                                            const Json& value) const {
  auto [sql, params] = update_cell_by_id_sql(SqlDialect::PostgreSql, table, row_id, column, value);
  return StatementWithParams{std::move(sql), std::move(params)};
}

// ---- own ----

std::string PostgresProvider::display_name() const {
  return std::string(pg::flavour_display_name(shared_->flavour));
}

bool PostgresProvider::runs_import_statements_cancellable() const {
  return shared_->flavour == pg::Flavour::PostgreSql;
}

// Returns null while disconnected. The fork borrows from the same pool and reports to the same
// tracker, so a statement it runs can be cancelled through the parent as well.
std::unique_ptr<DatabaseProvider> PostgresProvider::fork_shared() {
  if (!shared_->pool()) return nullptr;
  return std::unique_ptr<DatabaseProvider>(new PostgresProvider(*this, true));
}

}  // namespace qv
