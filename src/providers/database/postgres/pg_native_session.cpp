/*
 * Runs statements over a pool that holds a single connection and turns driver errors into
 * NativeSessionError with the stage that failed. Opening parses the text, builds the pool and
 * fills it at once. Each query then borrows the connection, publishes its cancel token for the
 * time it runs, and copies the result into plain strings. The mutex guards only that token, so
 * another thread can cancel while a query is blocked.
 */
#include "providers/database/postgres/pg_native_session.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "providers/database/postgres/pg_pool.hpp"

namespace qv::pg {

namespace {

ConnectParams parse_text(std::string_view connection_text) {
  try {
    return parse_connect_string(connection_text);
  } catch (const PgError& e) {
    throw NativeSessionError(NativeSessionError::Stage::ConnectionText, e.text());
  }
}

NativeRows rows_of(const PgResult& result) {
  NativeRows out;
  for (int c = 0; c < result.columns(); ++c) out.columns.push_back(result.column_name(c));
  // A negative row count would turn into a huge size in the cast, hence the floor of zero.
  out.rows.reserve(static_cast<std::size_t>(std::max(0, result.rows())));
  for (int r = 0; r < result.rows(); ++r) {
    std::vector<std::optional<std::string>> row;
    row.reserve(out.columns.size());
    for (int c = 0; c < result.columns(); ++c) {
      // Keeps NULL apart from an empty string, which is a present value of length zero.
      if (result.is_null(r, c)) row.emplace_back(std::nullopt);
      else row.emplace_back(std::string(result.text(r, c)));
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

class PooledSession : public NativeSession {
 public:
  explicit PooledSession(std::shared_ptr<PgPool> pool) : pool_(std::move(pool)) {}
  ~PooledSession() override { pool_->close(); }

  NativeRows query(std::string_view sql, std::optional<std::chrono::milliseconds> limit) override {
    try {
      PgLease conn = pool_->acquire();
      // Declared after the lease so that it is destroyed first: the token is withdrawn before the
      // connection goes back to the pool.
      Running running(*this, conn->cancel_token());
      if (!limit) return rows_of(conn->command(sql));
      // PostgreSQL reads a plain number here as milliseconds and 0 as no limit, so a limit of 0 is
      // raised to 1.
      conn->command(fmt::format("SET statement_timeout = {}", std::max<std::int64_t>(1, limit->count())));
      std::optional<PgResult> result;
      // The failure is held back, not thrown at once, so that the reset below still runs on this
      // connection.
      std::optional<NativeSessionError> failure;
      try {
        result = conn->command(sql);
      } catch (const PgError& e) {
        // 57014 is query_canceled, the state the server reports when statement_timeout ends a
        // statement.
        failure = NativeSessionError(NativeSessionError::Stage::Statement, e.text(), e.sqlstate == "57014");
      }
      // The next statement runs without this one's limit.
      conn->command("RESET statement_timeout");
      // Not a PgError, so it passes the handler below with its timed-out flag intact.
      if (failure) throw *failure;
      return rows_of(*result);
    } catch (const PgError& e) {
      throw NativeSessionError(NativeSessionError::Stage::Statement, e.text());
    }
  }

  bool cancel() override {
    std::shared_ptr<CancelToken> token;
    {
      std::lock_guard lock(mutex_);
      // Copies the pointer and cancels outside the lock. The copy keeps the token alive if the
      // statement ends meanwhile, and query is not held up by the cancel request.
      token = running_;
    }
    return token && token->cancel();
  }

 private:
  // The running statement's cancel token, kept while the lease is held.
  class Running {
   public:
    Running(PooledSession& session, std::shared_ptr<CancelToken> token) : session_(session) {
      std::lock_guard lock(session_.mutex_);
      session_.running_ = std::move(token);
    }
    ~Running() {
      std::lock_guard lock(session_.mutex_);
      session_.running_.reset();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    PooledSession& session_;
  };

  std::shared_ptr<PgPool> pool_;
  std::mutex mutex_;
  std::shared_ptr<CancelToken> running_;
};

}  // namespace

NativeEndpoint native_endpoint(std::string_view connection_text) {
  ConnectParams params = parse_text(connection_text);
  NativeEndpoint e{param_value(params, "host"), param_value(params, "port")};
  // Must come after host and port have been read out of the parameters.
  wipe_params(params);
  return e;
}

std::unique_ptr<NativeSession> NativeSession::open(std::string_view connection_text, NativeServer server,
                                                   std::chrono::milliseconds acquire_limit) {
  // Shared with the opener, which needs the parameters again whenever a dead connection is
  // replaced.
  auto params = std::make_shared<ConnectParams>(parse_text(connection_text));
  const Flavour flavour = server == NativeServer::CockroachDb ? Flavour::CockroachDb : Flavour::PostgreSql;
  PoolSettings settings;
  settings.min_connections = 1;
  settings.max_connections = 1;
  settings.acquire_timeout = acquire_limit;
  // Has each borrow ping the connection first, so one that broke between statements is reopened
  // before the next.
  settings.validate_on_borrow = true;
  auto pool = std::make_shared<PgPool>(settings, [params, flavour] { return PgConnection::open(*params, flavour); });
  try {
    pool->fill();
  } catch (const PgError& e) {
    pool->close();
    throw NativeSessionError(NativeSessionError::Stage::Connect, e.text());
  }
  return std::make_unique<PooledSession>(std::move(pool));
}

}  // namespace qv::pg
