/*
 * Runs batches for a backup client over a pool limited to one connection. NativeSession::open()
 * parses the text, builds the pool and fills it; each run() then checks the connection out,
 * executes the batch and converts its result sets. Driver and pool exceptions are turned into
 * NativeSessionError with the stage that failed, so callers don't need the TDS types.
 */
#include "providers/database/mssql/ms_native_session.hpp"

#include <atomic>

#include "providers/database/mssql/ms_conn_string.hpp"
#include "providers/database/mssql/ms_pool.hpp"

namespace qv::ms {

namespace {

bool is_text_type(TdsType type) {
  switch (type) {
    case TdsType::NVarChar: case TdsType::NChar: case TdsType::BigVarChar: case TdsType::BigChar:
    case TdsType::Text: case TdsType::NText: case TdsType::Xml:
      return true;
    default:
      return false;
  }
}

NativeResultSet text_set(TdsResultSet set) {
  NativeResultSet out;
  out.columns.reserve(set.columns.size());
  // Names are moved out of the source set, so each set can be converted only once.
  for (TdsColumn& c : set.columns) out.columns.push_back(NativeColumn{std::move(c.name), is_text_type(c.type)});
  out.rows = std::move(set.rows);
  return out;
}

class PooledSession : public NativeSession {
 public:
  explicit PooledSession(std::shared_ptr<MssqlPool> pool) : pool_(std::move(pool)) {}
  ~PooledSession() override { pool_->close(); }

  std::vector<NativeResultSet> run(std::string_view sql) override {
    // Declared outside the try block, so the connection stays checked out until the batch has run
    // and its sets are converted.
    PooledConnection conn;
    try {
      conn = pool_->checkout();
    } catch (const PoolError& e) {
      throw NativeSessionError(NativeSessionError::Stage::Acquire, e.what());
    } catch (const TdsException& e) {
      throw NativeSessionError(NativeSessionError::Stage::Acquire, e.error().text());
    }
    std::vector<TdsResultSet> sets;
    try {
      // Only TDS errors become Batch failures; other exceptions pass through unchanged.
      sets = run_request(*conn, sql, nullptr);
    } catch (const TdsException& e) {
      throw NativeSessionError(NativeSessionError::Stage::Batch, e.error().text());
    }
    std::vector<NativeResultSet> out;
    out.reserve(sets.size());
    for (TdsResultSet& set : sets) out.push_back(text_set(std::move(set)));
    return out;
  }

 private:
  std::shared_ptr<MssqlPool> pool_;
};

}  // namespace

NativeEndpoint native_endpoint(std::string_view connection_text) {
  const MssqlConnectionString parsed = parse_mssql_connection_string(connection_text);
  return NativeEndpoint{parsed.host, parsed.port};
}

std::unique_ptr<NativeSession> NativeSession::open(std::string_view connection_text,
                                                   const std::optional<std::string>& database,
                                                   std::chrono::milliseconds connect_limit,
                                                   std::chrono::milliseconds acquire_limit) {
  MssqlConnectionString parsed = parse_mssql_connection_string(connection_text);
  // The caller's database replaces the one in the text. This must come before the TDS
  // configuration is built from it.
  if (database) parsed.database = *database;
  TdsConfig config = mssql_tds_config(parsed, connect_limit);
  PoolSettings settings;
  settings.min_connections = 1;
  settings.max_connections = 1;
  settings.acquire_timeout = acquire_limit;
  // The configuration is captured by value, because the pool keeps the opener after this function
  // has returned.
  auto opener = [config] { return TdsConnection::open(config); };
  auto probe = [](MssqlConnection& conn) { run_request(conn, "SELECT 1", nullptr); };
  auto pool = std::make_shared<MssqlPool>(settings, opener, probe, std::make_shared<std::atomic<std::uint64_t>>(0));
  try {
    // Filling now makes a wrong host or login fail in open() as Connect, not in the first run() as
    // Acquire.
    pool->fill();
  } catch (const TdsException& e) {
    throw NativeSessionError(NativeSessionError::Stage::Connect, e.error().text());
  }
  return std::make_unique<PooledSession>(std::move(pool));
}

}  // namespace qv::ms
