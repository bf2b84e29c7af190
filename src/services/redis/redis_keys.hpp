#pragma once
// The database service's Redis key-browser operations: each finds the connection's provider,
// locks it, refuses a provider without Redis key operations (SCHEMA_011 "<operation> is only
// available for Redis connections"), runs one key operation, and passes a failure through the
// liveness step (a CONN_011 marks the connection lost). Paged reads given a query id are tracked
// and cancellable while they wait for the provider. All block; errors are thrown as AppError.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/database/redis_key_operations.hpp"

namespace qv {

struct AppServices;

namespace redis_keys {

// A paged read: the page's JSON ({items, nextCursor as text or null, total or null}).
struct PagedRead {
  std::string connection_id;
  std::string database;
  std::string target;  // the pattern of the key scan, or the key
  std::optional<std::string> cursor;
  std::uint64_t count = 0;
  std::optional<std::string> query_id;
  // The ceiling of one answer the page's replies keep to (0: the built-in one).
  std::uint64_t max_bytes = 0;
};

// The numeric cursor of the scans and ranges: an unsigned 64-bit decimal ("+" allowed); 0 for
// none and for the empty text; none for any other text, which callers refuse.
std::optional<std::uint64_t> read_numeric_cursor(const std::optional<std::string>& cursor);
// The same, with an unreadable cursor refused as VALID_001.
std::uint64_t numeric_cursor(const std::optional<std::string>& cursor);

// The key page as compact JSON text.
std::string scan_keys(const AppServices& services, const PagedRead& read);
Json hscan(const AppServices& services, const PagedRead& read);
Json sscan(const AppServices& services, const PagedRead& read);
Json lrange(const AppServices& services, const PagedRead& read);
Json zrange(const AppServices& services, const PagedRead& read);
Json xrevrange(const AppServices& services, const PagedRead& read);

// One key operation under the frame; op names it in the SCHEMA_011 message.
Json run(const AppServices& services, const std::string& connection_id, std::string_view op,
         const std::function<Json(RedisKeyOperations&)>& fn);

std::string subscribe(const AppServices& services, const std::string& connection_id,
                      std::vector<std::string> channels, std::vector<std::string> patterns);
void unsubscribe(const AppServices& services, const std::string& subscription_id);

}  // namespace redis_keys

}  // namespace qv
