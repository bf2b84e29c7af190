/*
 * Gives each optional operation of the Redis interface a body that refuses the call, so a provider
 * overrides just what it supports. Every body here goes straight to one helper that throws,
 * touching no key and reading no argument, which is why the parameters are unnamed. console_exec
 * has no body here because it is pure virtual, and bound_replies does nothing by default instead
 * of refusing.
 */
#include "domain/database/redis_key_operations.hpp"

#include "support/errors/errors.hpp"

namespace qv {

namespace {

// [[noreturn]] lets the methods that return a page, a pair or a string end in this call without a
// return statement. It must keep throwing: coming back from it would be undefined behaviour.
[[noreturn]] void unsupported() { throw app_error_from_code(ErrorCode::RES_003); }

}  // namespace

// An override must match these parameter types exactly; a near match merely hides this body, and
// calls through the interface still throw. Writing override on it makes the compiler catch that.
RedisKeyPage RedisKeyOperations::scan_keys_paged(std::string_view, std::string_view, std::uint64_t, std::uint64_t) {
  unsupported();
}
// Refusal differs from a null result: null means the provider holds no connection settings, the
// exception that it has no listener at all.
std::unique_ptr<PubSubListener> RedisKeyOperations::subscribe(std::string, std::vector<std::string>,
                                                              std::vector<std::string>) {
  unsupported();
}
std::int64_t RedisKeyOperations::publish(std::string_view, std::string_view) { unsupported(); }
// Throws instead of answering an empty page, which a caller would take for a hash without fields.
RedisValuePage<RedisHashEntry> RedisKeyOperations::hscan_paged(std::string_view, std::string_view, std::uint64_t,
                                                               std::uint64_t) {
  unsupported();
}
RedisValuePage<RedisListEntry> RedisKeyOperations::lrange_paged(std::string_view, std::string_view, std::uint64_t,
                                                                std::uint64_t) {
  unsupported();
}
RedisValuePage<RedisSetMember> RedisKeyOperations::sscan_paged(std::string_view, std::string_view, std::uint64_t,
                                                               std::uint64_t) {
  unsupported();
}
RedisValuePage<RedisZsetEntry> RedisKeyOperations::zrange_paged(std::string_view, std::string_view, std::uint64_t,
                                                                std::uint64_t) {
  unsupported();
}
RedisValuePage<RedisStreamEntry> RedisKeyOperations::xrevrange_paged(std::string_view, std::string_view,
                                                                     std::optional<std::string_view>, std::uint64_t) {
  unsupported();
}
// The payload is taken by value, so one moved into a refused call is gone afterwards.
void RedisKeyOperations::create_key(std::string_view, std::string_view, std::optional<std::uint64_t>,
                                    CreateRedisKeyPayload) {
  unsupported();
}
// With no return value, the exception is the caller's one sign that the edit did not happen.
void RedisKeyOperations::set_ttl(std::string_view, std::string_view, std::optional<std::uint64_t>) { unsupported(); }
void RedisKeyOperations::rename_key(std::string_view, std::string_view, std::string_view) { unsupported(); }
void RedisKeyOperations::delete_key(std::string_view, std::string_view) { unsupported(); }
void RedisKeyOperations::flush_database(std::string_view) { unsupported(); }
std::pair<std::string, Json> RedisKeyOperations::read_key(std::string_view, std::string_view) { unsupported(); }
void RedisKeyOperations::hset_field(std::string_view, std::string_view, std::string_view, std::string_view) {
  unsupported();
}
void RedisKeyOperations::hdel_field(std::string_view, std::string_view, std::string_view) { unsupported(); }
void RedisKeyOperations::sadd(std::string_view, std::string_view, std::string_view) { unsupported(); }
void RedisKeyOperations::srem(std::string_view, std::string_view, std::string_view) { unsupported(); }
void RedisKeyOperations::zadd(std::string_view, std::string_view, double, std::string_view) { unsupported(); }
void RedisKeyOperations::zrem(std::string_view, std::string_view, std::string_view) { unsupported(); }
// No default builds on another: a provider overriding lpush alone still refuses rpush.
void RedisKeyOperations::lset_at(std::string_view, std::string_view, std::int64_t, std::string_view) { unsupported(); }
void RedisKeyOperations::lpush(std::string_view, std::string_view, std::string_view) { unsupported(); }
void RedisKeyOperations::rpush(std::string_view, std::string_view, std::string_view) { unsupported(); }
void RedisKeyOperations::lpop(std::string_view, std::string_view) { unsupported(); }
void RedisKeyOperations::rpop(std::string_view, std::string_view) { unsupported(); }
void RedisKeyOperations::set_string(std::string_view, std::string_view, std::string_view) { unsupported(); }
std::string RedisKeyOperations::xadd(std::string_view, std::string_view, std::string_view, std::vector<RedisFieldPair>) {
  unsupported();
}
void RedisKeyOperations::xdel(std::string_view, std::string_view, std::string_view) { unsupported(); }

}  // namespace qv
