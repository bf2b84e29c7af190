/*
 * Looks up a connection's server version and extracts a leading number from version text. The
 * lookup takes the provider's own SQL, runs it through the service and picks a string from the
 * first row. The timed variant runs that lookup as a background task and waits on shared state.
 * Failure, an empty answer and a time-out all come back as nullopt, so callers cannot tell them
 * apart.
 */
#include "services/database/server_version.hpp"

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>

#include "support/errors/errors.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "services/database/database_service.hpp"

namespace qv {

std::optional<std::string> get_server_version(DatabaseService& service, const std::string& connection_id) {
  try {
    ProviderHandle provider = service.pool()->get_provider(connection_id);
    std::string sql;
    {
      // The guard covers just the reading of the SQL text and is released before run_statement
      // uses the same connection.
      ProviderGuard guard = provider->lock();
      sql = guard->overview_queries().version_sql;
    }
    QueryResult result = service.run_statement(connection_id, sql, ExecuteOptions{});
    if (result.rows.empty()) return std::nullopt;
    const auto& row = result.rows.front();
    // Walks from the last column back and takes the first string found: a row of ("label", "text",
    // 7) skips 7 and gives "text". A row without strings gives nullopt.
    for (auto it = row.rbegin(); it != row.rend(); ++it) {
      if (it->is_string()) return it->get<std::string>();
    }
  } catch (...) {
    // A version the server does not give is answered as unknown.
  }
  return std::nullopt;
}

std::optional<std::string> server_version_with_timeout(const std::shared_ptr<DatabaseService>& service,
                                                       const std::string& connection_id,
                                                       std::chrono::milliseconds timeout) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> version;
  };
  auto shared = std::make_shared<Shared>();
  // The lookup holds its own references, so a late answer is dropped safely; it runs in the
  // connection pool's task group, which the pool joins before it goes.
  service->pool()->background().spawn([shared, service, connection_id] {
    // Runs before the mutex is taken, so the waiting caller can time out while the query is still
    // in progress.
    auto version = get_server_version(*service, connection_id);
    std::lock_guard lock(shared->mutex);
    shared->version = std::move(version);
    shared->done = true;
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  if (!shared->cv.wait_for(lock, timeout, [&] { return shared->done; })) return std::nullopt;
  return shared->version;
}

// Reads the first run of digits and ignores what surrounds it: "v12.3" skips the v, collects 12
// and stops at the dot. Text without digits gives nullopt.
std::optional<std::uint32_t> parse_server_major(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] < '0' || text[i] > '9')) ++i;
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Tested after each digit, so value is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits. 4294967295 is accepted and 4294967296 gives nullopt.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace qv
