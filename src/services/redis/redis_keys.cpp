/*
 * Runs Redis key operations on a pooled connection: a shared frame gets the provider, takes its
 * lock, asks it for its Redis interface and hands that to the operation's lambda. Paged reads
 * enter through a wrapper that registers their query id, if they have one, with the tracker, which
 * gives the frame a token to watch; other operations reach the frame without one. Pages are turned
 * into JSON while the provider is still locked. Subscribing takes the lock itself and passes the
 * listener to the pub/sub manager once the lock is released.
 */
#include "services/redis/redis_keys.hpp"

#include <functional>

#include <fmt/format.h>

#include "domain/database/provider_handle.hpp"
#include "domain/database/table_structure.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "providers/database/pool/liveness_probe.hpp"
#include "services/app_services.hpp"
#include "services/database/database_service.hpp"
#include "services/database/pubsub_manager.hpp"
#include "services/queries/query_tracker.hpp"
#include "support/errors/errors.hpp"
#include "support/json/json_text.hpp"

namespace qv::redis_keys {

namespace {

AppError only_redis(std::string_view op) {
  return make_app_error(ErrorCode::SCHEMA_011, fmt::format("{} is only available for Redis connections", op));
}

// The frame; token: a tracked read, cancelled while it waits and before its commands go out.
// max_bytes: the ceiling the operation's replies keep to (0: the built-in one).
template <typename Fn>
auto framed(const AppServices& services, const std::string& connection_id, std::string_view op,
            const CancelSignalPtr& token, std::uint64_t max_bytes, const Fn& fn) {
  ConnectionPool& pool = *services.pool;
  ProviderHandle provider = pool.get_provider(connection_id);
  // Lives until the function ends, so the lock covers the operation, the building of its answer
  // and the liveness step after a failure.
  std::optional<ProviderGuard> guard;
  if (token) {
    // Waits in slices of 50 ms, so a cancel that comes during the wait is seen before the next
    // slice. A call without a token blocks in lock() until the provider is free.
    while (!guard) {
      if (token->fired()) throw app_error_from_code(ErrorCode::QUERY_002);
      guard = provider->try_lock_for(std::chrono::milliseconds(50));
    }
  } else {
    guard = provider->lock();
  }
  RedisKeyOperations* redis = (*guard)->redis_operations();
  // Thrown outside the try below: a refusal says nothing about the connection and skips the
  // liveness step.
  if (redis == nullptr) throw only_redis(op);
  // Set on every pass, also with 0, so that the ceiling in force is this operation's own.
  redis->bound_replies(max_bytes);
  // The cancel may have fired during the slice that got the lock. This is the last look at the
  // token; fn does not receive it.
  if (token && token->fired()) throw app_error_from_code(ErrorCode::QUERY_002);
  try {
    return fn(*redis);
  } catch (const AppError& e) {
    // What the liveness step returns is thrown in place of the caught error. Exceptions other than
    // AppError pass through unchanged.
    throw probe_after_failure(pool, connection_id, e);
  }
}

Json cursor_json(const std::optional<std::string>& c) { return c ? Json(*c) : Json(nullptr); }

Json total_json(const std::optional<std::uint64_t>& t) { return t ? Json(*t) : Json(nullptr); }

// item turns one entry into JSON. A page without entries gives "items": [], not null.
template <typename Page, typename Item>
Json page_json(const Page& page, Item&& item) {
  Json items = Json::array();
  for (const auto& i : page.items) items.push_back(item(i));
  Json out = Json::object();
  out["items"] = std::move(items);
  out["nextCursor"] = cursor_json(page.next_cursor);
  out["total"] = total_json(page.total);
  return out;
}

template <typename Fn>
auto tracked(const AppServices& services, const PagedRead& read, std::string_view op, const std::string& text,
             const Fn& fn) {
  if (!read.query_id) return framed(services, read.connection_id, op, nullptr, read.max_bytes, fn);
  // Registered without a gate, so the tracker counts the read as started while it may still be
  // waiting for the lock.
  CancelSignalPtr token = services.query_tracker->register_query(text, *read.query_id, read.connection_id, std::nullopt);
  // Untracks the id on return and on throw alike. It is destroyed after framed has returned, when
  // the provider's lock is already released. Its id is a reference into read, which has to outlive
  // it.
  struct Finish {
    QueryTracker& tracker;
    const std::string& id;
    ~Finish() { tracker.finish_query(id); }
  } finish{*services.query_tracker, *read.query_id};
  return framed(services, read.connection_id, op, token, read.max_bytes, fn);
}

}  // namespace

std::optional<std::uint64_t> read_numeric_cursor(const std::optional<std::string>& cursor) {
  if (!cursor || cursor->empty()) return 0;
  std::string_view t = *cursor;
  // One leading plus is dropped: "+5" reads as 5, while "+" alone and "++5" are refused.
  if (t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, a last digit of 5 gives
    // exactly UINT64_MAX and passes; for 6 the limit falls to 1844674407370955160 and the text is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t numeric_cursor(const std::optional<std::string>& cursor) {
  if (auto v = read_numeric_cursor(cursor)) return *v;
  // Reading *cursor is valid here, because an absent cursor was already read as 0.
  throw make_app_error(ErrorCode::VALID_001, fmt::format("Invalid cursor: {}", *cursor));
}

std::string scan_keys(const AppServices& services, const PagedRead& read) {
  return tracked(services, read, "scan_keys_paged", "REDIS SCAN " + read.target, [&](RedisKeyOperations& r) {
    // The cursor is parsed inside the lambda, so a bad one is refused only after the provider was
    // locked, and its VALID_001 goes through the frame's failure path.
    RedisKeyPage page = r.scan_keys_paged(read.database, read.target, numeric_cursor(read.cursor), read.count);
    // Written straight as text: {"items":[{"name","keyType","ttlSeconds"}...],"nextCursor","total"}.
    std::string out = "{\"items\":[";
    bool first = true;
    for (const auto& e : page.items) {
      out += first ? "{\"name\":" : ",{\"name\":";
      first = false;
      json::append_string(out, e.name);
      out += ",\"keyType\":";
      json::append_string(out, e.key_type);
      out += ",\"ttlSeconds\":";
      if (e.ttl_seconds) json::append_int(out, *e.ttl_seconds);
      else json::append_null(out);
      out += '}';
    }
    out += "],\"nextCursor\":";
    if (page.next_cursor) {
      // Quoted, as in the other pages: a 64-bit cursor above 2^53 would lose digits in a reader
      // that keeps JSON numbers as doubles.
      out += '"';
      json::append_uint(out, *page.next_cursor);
      out += '"';
    } else {
      json::append_null(out);
    }
    out += ",\"total\":null}";
    return out;
  });
}

Json hscan(const AppServices& services, const PagedRead& read) {
  return tracked(services, read, "hscan_paged", "REDIS HSCAN " + read.target, [&](RedisKeyOperations& r) {
    return page_json(r.hscan_paged(read.database, read.target, numeric_cursor(read.cursor), read.count),
                     [](const RedisHashEntry& e) { return to_json(e); });
  });
}

Json sscan(const AppServices& services, const PagedRead& read) {
  return tracked(services, read, "sscan_paged", "REDIS SSCAN " + read.target, [&](RedisKeyOperations& r) {
    return page_json(r.sscan_paged(read.database, read.target, numeric_cursor(read.cursor), read.count),
                     [](const RedisSetMember& e) { return to_json(e); });
  });
}

Json lrange(const AppServices& services, const PagedRead& read) {
  return tracked(services, read, "lrange_paged", "REDIS LRANGE " + read.target, [&](RedisKeyOperations& r) {
    return page_json(r.lrange_paged(read.database, read.target, numeric_cursor(read.cursor), read.count),
                     [](const RedisListEntry& e) { return to_json(e); });
  });
}

Json zrange(const AppServices& services, const PagedRead& read) {
  return tracked(services, read, "zrange_paged", "REDIS ZRANGE " + read.target, [&](RedisKeyOperations& r) {
    return page_json(r.zrange_paged(read.database, read.target, numeric_cursor(read.cursor), read.count),
                     [](const RedisZsetEntry& e) { return to_json(e); });
  });
}

Json xrevrange(const AppServices& services, const PagedRead& read) {
  return tracked(services, read, "xrevrange_paged", "REDIS XREVRANGE " + read.target, [&](RedisKeyOperations& r) {
    // A stream's cursor is an entry id, not a number, so it goes on as text without
    // numeric_cursor. The view points into read.cursor and holds for this call only.
    std::optional<std::string_view> id;
    if (read.cursor) id = *read.cursor;
    return page_json(r.xrevrange_paged(read.database, read.target, id, read.count),
                     [](const RedisStreamEntry& e) { return to_json(e); });
  });
}

Json run(const AppServices& services, const std::string& connection_id, std::string_view op,
         const std::function<Json(RedisKeyOperations&)>& fn) {
  // No token and no ceiling of its own: the wait for the provider cannot be cancelled.
  return framed(services, connection_id, op, nullptr, 0, fn);
}

std::string subscribe(const AppServices& services, const std::string& connection_id, std::vector<std::string> channels,
                      std::vector<std::string> patterns) {
  if (channels.empty() && patterns.empty()) {
    throw make_app_error(ErrorCode::VALID_001, "Subscribe requires at least one channel or pattern");
  }
  // Declared outside the block so that it outlives the guard: the provider is unlocked before the
  // pub/sub manager is called.
  std::unique_ptr<PubSubListener> listener;
  {
    ProviderHandle provider = services.pool->get_provider(connection_id);
    ProviderGuard guard = provider->lock();
    RedisKeyOperations* redis = guard->redis_operations();
    if (redis == nullptr) throw only_redis("pub/sub");
    listener = redis->subscribe(connection_id, std::move(channels), std::move(patterns));
    if (!listener) throw make_app_error(ErrorCode::CONN_008, "Redis connection is not open");
  }
  return services.database->pubsub().subscribe(std::move(listener), connection_id);
}

void unsubscribe(const AppServices& services, const std::string& subscription_id) {
  services.database->pubsub().unsubscribe(subscription_id);
}

}  // namespace qv::redis_keys
