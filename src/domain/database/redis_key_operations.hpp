#pragma once
// The Redis key-editing interface that a provider hands out through redis_operations. Only the
// Redis provider implements it; the key commands and the statement runner's console path reach
// Redis through it and refuse a provider that answers null. Same thread-safety as the provider:
// called under the pool's lock on that provider. Operations the implementation leaves out answer
// RES_003. Key, field and member texts in the "binary:" + Base64 form that listings use for
// bytes that are not UTF-8 are sent as those bytes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "domain/database/bind_value.hpp"
#include "domain/database/query_result.hpp"
#include "domain/database/read_context.hpp"
#include "domain/database/table_structure.hpp"
#include "domain/events/events.hpp"

namespace qv {

struct ConsolePage {
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
};

struct RedisKeyEntry {
  std::string name;
  std::string key_type;
  std::optional<std::int64_t> ttl_seconds;
};

struct RedisKeyPage {
  std::vector<RedisKeyEntry> items;
  std::optional<std::uint64_t> next_cursor;
};

struct RedisFieldPair {
  std::string field;
  std::string value;
};

// Items: RedisHashEntry (size: the bytes of the value as sent), RedisListEntry, RedisSetMember,
// RedisZsetEntry, RedisStreamEntry; values cut at 8192 bytes.
// nextCursor: a scan cursor or start index for the scans and ranges, an entry id for streams.
template <typename Item>
struct RedisValuePage {
  std::vector<Item> items;
  std::optional<std::string> next_cursor;
  std::optional<std::uint64_t> total;
};

struct RedisCreateString {
  std::string value;
};
struct RedisCreateHash {
  std::vector<RedisFieldPair> fields;
};
struct RedisCreateList {
  std::vector<std::string> values;
};
struct RedisCreateSet {
  std::vector<std::string> members;
};
struct RedisCreateZset {
  std::vector<RedisZsetEntry> members;
};
struct RedisCreateStream {
  std::vector<RedisFieldPair> entries;
};
using CreateRedisKeyPayload = std::variant<RedisCreateString, RedisCreateHash, RedisCreateList,
                                           RedisCreateSet, RedisCreateZset, RedisCreateStream>;

using PubSubSink = std::function<void(std::vector<RedisPubSubEvent>)>;
// Called once: an empty optional for success, else the failure text.
using PubSubReady = std::function<void(std::optional<std::string>)>;

// A listening job with its own connection. run blocks until the stop flag is set or the
// connection fails; the ready callback comes first, exactly once; the last event is a closing one.
class PubSubListener {
 public:
  virtual ~PubSubListener() = default;
  virtual void run(const std::string& subscription_id, std::shared_ptr<std::atomic<bool>> stop,
                   const PubSubSink& sink, const PubSubReady& ready) = 0;
};

class RedisKeyOperations {
 public:
  virtual ~RedisKeyOperations() = default;
  // Runs a console command on the given database ("3", "db3", "+3"). Throws AppError.
  virtual QueryResult console_exec(std::string_view database, std::string_view command,
                                   const std::vector<BindValue>& params,
                                   std::optional<ConsolePage> page, const ReadContext& read = {}) = 0;

  // The replies of the operations from now on keep to this ceiling of one answer (0: the
  // built-in one); a read given its own ceiling keeps to that. Default: nothing.
  virtual void bound_replies(std::uint64_t /*max_bytes*/) {}
  virtual RedisKeyPage scan_keys_paged(std::string_view database, std::string_view pattern,
                                       std::uint64_t cursor, std::uint64_t count);
  // Null when the provider holds no connection settings.
  virtual std::unique_ptr<PubSubListener> subscribe(std::string connection_id,
                                                    std::vector<std::string> channels,
                                                    std::vector<std::string> patterns);
  virtual std::int64_t publish(std::string_view channel, std::string_view message);
  virtual RedisValuePage<RedisHashEntry> hscan_paged(std::string_view database, std::string_view key,
                                                     std::uint64_t cursor, std::uint64_t count);
  virtual RedisValuePage<RedisListEntry> lrange_paged(std::string_view database, std::string_view key,
                                                   std::uint64_t start, std::uint64_t count);
  virtual RedisValuePage<RedisSetMember> sscan_paged(std::string_view database, std::string_view key,
                                                  std::uint64_t cursor, std::uint64_t count);
  virtual RedisValuePage<RedisZsetEntry> zrange_paged(std::string_view database, std::string_view key,
                                                      std::uint64_t start, std::uint64_t count);
  virtual RedisValuePage<RedisStreamEntry> xrevrange_paged(std::string_view database, std::string_view key,
                                                           std::optional<std::string_view> entry_id,
                                                           std::uint64_t count);
  virtual void create_key(std::string_view database, std::string_view key,
                          std::optional<std::uint64_t> ttl_seconds, CreateRedisKeyPayload payload);
  virtual void set_ttl(std::string_view database, std::string_view key, std::optional<std::uint64_t> ttl_seconds);
  virtual void rename_key(std::string_view database, std::string_view key, std::string_view new_key);
  virtual void delete_key(std::string_view database, std::string_view key);
  virtual void flush_database(std::string_view database);
  // The key's type and its whole value.
  virtual std::pair<std::string, Json> read_key(std::string_view database, std::string_view key);
  virtual void hset_field(std::string_view database, std::string_view key, std::string_view field,
                          std::string_view value);
  virtual void hdel_field(std::string_view database, std::string_view key, std::string_view field);
  virtual void sadd(std::string_view database, std::string_view key, std::string_view member);
  virtual void srem(std::string_view database, std::string_view key, std::string_view member);
  virtual void zadd(std::string_view database, std::string_view key, double score, std::string_view member);
  virtual void zrem(std::string_view database, std::string_view key, std::string_view member);
  virtual void lset_at(std::string_view database, std::string_view key, std::int64_t index,
                       std::string_view value);
  virtual void lpush(std::string_view database, std::string_view key, std::string_view value);
  virtual void rpush(std::string_view database, std::string_view key, std::string_view value);
  virtual void lpop(std::string_view database, std::string_view key);
  virtual void rpop(std::string_view database, std::string_view key);
  virtual void set_string(std::string_view database, std::string_view key, std::string_view value);
  // entry_id "*" lets the server choose the id; another id writes an entry back under the id it was read with.
  virtual std::string xadd(std::string_view database, std::string_view key, std::string_view entry_id,
                           std::vector<RedisFieldPair> fields);
  virtual void xdel(std::string_view database, std::string_view key, std::string_view entry_id);
};

}  // namespace qv
