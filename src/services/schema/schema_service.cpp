/*
 * Answers a database's schema from a map of immutable snapshots and builds it through the provider
 * source on a miss. get_for_database looks in the map, calls build and stores a copy;
 * refresh_for_database removes the entry and takes the same path. A failed build stores nothing,
 * so the next call tries again.
 */
#include "services/schema/schema_service.hpp"

#include <chrono>
#include <exception>
#include <mutex>

#include "support/errors/errors.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "support/json_read.hpp"

namespace qv {

ProviderHandle PoolProviderSource::get_provider(const std::string& connection_id) {
  return pool_->get_provider(connection_id);
}

std::shared_ptr<DatabaseLease> PoolProviderSource::lease_on(const std::string& connection_id,
                                                            const std::string& database) {
  return pool_->lease_for_named_database(connection_id, database);
}

SchemaService::SchemaService(std::shared_ptr<ProviderSource> source, Clock clock)
    : source_(std::move(source)), clock_(std::move(clock)) {}

std::int64_t SchemaService::now_seconds() const {
  return std::chrono::floor<std::chrono::seconds>(clock_()).time_since_epoch().count();
}

DatabaseSchema SchemaService::get_for_database(const std::string& connection_id, const std::string& database) {
  const Key key{connection_id, database};
  {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(key);
    // Whole seconds are compared: stored at 1000, an entry is served at 1299 and rebuilt at 1300.
    if (it != entries_.end() && now_seconds() - it->second.stored_at < kTimeToLiveSeconds) {
      return *it->second.schema;
    }
  }
  DatabaseSchema schema = build(connection_id, database);
  // The builder leaves the id empty, so it is set before the copy for the cache is made.
  schema.connection_id = connection_id;
  auto stored = std::make_shared<const DatabaseSchema>(schema);
  // Read after the build, so a slow provider does not use up the entry's lifetime.
  const std::int64_t stored_at = now_seconds();
  {
    std::unique_lock lock(mutex_);
    entries_[key] = Entry{std::move(stored), stored_at};
  }
  return schema;
}

DatabaseSchema SchemaService::build(const std::string& connection_id, const std::string& database) {
  ProviderHandle handle;
  // Declared outside the try block so that it is held until the listing has been read.
  std::shared_ptr<DatabaseLease> lease;
  try {
    lease = source_->lease_on(connection_id, database);
    handle = source_->get_provider(lease ? lease->id() : connection_id);
  } catch (const AppError& e) {
    throw make_app_error(ErrorCode::CONN_002, "Failed to get connection: " + format_app_error(e));
  }
  try {
    SchemaObjects objects;
    {
      // The inner block gives the provider back before the answer is parsed, so parsing does not
      // hold up other users of the connection.
      ProviderGuard provider = handle->lock();
      objects = provider->list_schema_objects(database);
    }
    return database_schema_from_objects(objects, database, clock_());
  } catch (const AppError& e) {
    throw make_app_error(ErrorCode::SCHEMA_009, "Failed to fetch schema: " + format_app_error(e));
  } catch (const JsonReadError& e) {
    throw make_app_error(ErrorCode::SCHEMA_009, std::string("Failed to fetch schema: unreadable entry: ") + e.what());
  } catch (const std::exception& e) {
    throw make_app_error(ErrorCode::SCHEMA_009, std::string("Failed to fetch schema: ") + e.what());
  }
}

// If the build fails, the old entry is already gone and is not served again.
DatabaseSchema SchemaService::refresh_for_database(const std::string& connection_id, const std::string& database) {
  {
    std::unique_lock lock(mutex_);
    entries_.erase(Key{connection_id, database});
  }
  return get_for_database(connection_id, database);
}

void SchemaService::clear_cache(const std::optional<std::string>& connection_id,
                                const std::optional<std::string>& database) {
  std::unique_lock lock(mutex_);
  // A database given without a connection is disregarded: everything goes.
  if (!connection_id) {
    entries_.clear();
    return;
  }
  if (database) {
    entries_.erase(Key{*connection_id, *database});
    return;
  }
  // An empty database name sorts before every other, so this lands on the connection's first
  // entry. A connection without entries gives an empty range.
  auto first = entries_.lower_bound(Key{*connection_id, std::string()});
  auto last = first;
  while (last != entries_.end() && last->first.first == *connection_id) ++last;
  entries_.erase(first, last);
}

std::size_t SchemaService::entry_count() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

}  // namespace qv
