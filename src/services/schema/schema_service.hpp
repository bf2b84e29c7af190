#pragma once
// The schema cache: the DatabaseSchema of each (connection, database) pair, built by one provider
// call and served for 300 seconds after it was stored. Thread-safe. The cache lock is held only
// for the map operation itself, never while a schema is built; concurrent misses of one pair
// each build (their provider calls serialise on the provider's lock) and the later store wins.
// Every answer is a private copy.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "domain/database/provider_handle.hpp"
#include "services/schema/schema_records.hpp"
#include "support/time.hpp"

namespace qv {

class ConnectionPool;

// Where the service gets a connection's provider. Throws AppError.
class DatabaseLease;

class ProviderSource {
 public:
  virtual ~ProviderSource() = default;
  virtual ProviderHandle get_provider(const std::string& connection_id) = 0;
  // A connection of the read's own to `database` where the connection's session cannot read it;
  // null where it can.
  virtual std::shared_ptr<DatabaseLease> lease_on(const std::string&, const std::string&) { return nullptr; }
};

// Forwards to the pool, which rebuilds a known connection that dropped and answers CONN_002 for
// an id it does not hold.
class PoolProviderSource final : public ProviderSource {
 public:
  explicit PoolProviderSource(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}
  ProviderHandle get_provider(const std::string& connection_id) override;
  std::shared_ptr<DatabaseLease> lease_on(const std::string& connection_id, const std::string& database) override;

 private:
  std::shared_ptr<ConnectionPool> pool_;
};

class SchemaService {
 public:
  using Clock = std::function<UtcTime()>;
  static constexpr std::int64_t kTimeToLiveSeconds = 300;

  explicit SchemaService(std::shared_ptr<ProviderSource> source, Clock clock = utc_now);

  // The cached schema when younger than the time-to-live, else a fresh build that is stored.
  // CONN_002 "Failed to get connection: ..." / SCHEMA_009 "Failed to fetch schema: ...".
  DatabaseSchema get_for_database(const std::string& connection_id, const std::string& database);
  // Drops the pair's entry, then get_for_database.
  DatabaseSchema refresh_for_database(const std::string& connection_id, const std::string& database);
  // Both: that pair. Connection only: every database of the connection. No connection: all.
  void clear_cache(const std::optional<std::string>& connection_id, const std::optional<std::string>& database);

  // Entries held, expired ones included.
  std::size_t entry_count() const;

 private:
  struct Entry {
    std::shared_ptr<const DatabaseSchema> schema;
    std::int64_t stored_at = 0;  // whole seconds since the Unix epoch
  };
  // (connection id, database), compared byte-wise; the entries of one connection are adjacent.
  using Key = std::pair<std::string, std::string>;

  std::int64_t now_seconds() const;
  DatabaseSchema build(const std::string& connection_id, const std::string& database);

  std::shared_ptr<ProviderSource> source_;
  Clock clock_;
  mutable std::shared_mutex mutex_;
  std::map<Key, Entry> entries_;
};

}  // namespace qv
