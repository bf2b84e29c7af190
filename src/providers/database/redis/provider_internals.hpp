#pragma once
// Shared inside the Redis provider's sources: the operation frame and small reply readers.
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/redis/redis_provider.hpp"
#include "providers/database/redis/redis_text.hpp"
#include "support/errors/errors.hpp"

namespace qv {

namespace redis {

AppError not_connected();
AppError lock_broken();
AppError cancelled();
// A failed command of the single-command family: QUERY_001 "<prefix><text>".
AppError command_failed(std::string_view prefix, std::string_view text);
// Throws RedisError Server for an error reply, Reply for another kind than expected.
void expect_ok(const RespValue& reply);
std::int64_t expect_integer(const RespValue& reply);
// Strings (UTF-8 or not) as their bytes.
std::string expect_bytes(const RespValue& reply);
// Text: bytes that are not UTF-8 come back as "binary:" and Base64.
std::string expect_text(const RespValue& reply);
// A scan reply: cursor and the elements.
std::pair<std::uint64_t, std::vector<RespValue>> expect_scan(RespValue reply);
// An integer reply, or a string holding one.
std::optional<std::int64_t> integer_of(const RespValue& reply);

}  // namespace redis

template <typename Fn>
auto RedisProvider::with_session(Fn&& fn, std::optional<std::string_view> tracked_query) {
  std::shared_ptr<redis::Slot> slot = current_slot();
  if (!slot) throw redis::not_connected();
  std::unique_lock lock(slot->mutex);
  if (slot->broken_lock) throw redis::lock_broken();
  if (!slot->conn || slot->conn->broken()) {
    std::optional<redis::RedisSettings> settings = settings_copy();
    if (!settings) throw redis::not_connected();
    slot->conn.reset();
    slot->selected.reset();
    slot->scan_ahead.reset();
    try {
      slot->conn = redis::RedisConnection::open(*settings);
      slot->selected = settings->database;
    } catch (const redis::RedisError& e) {
      throw redis::map_redis_error(redis::RedisError(redis::RedisErrorKind::Io, e.what()));
    }
  }
  struct TrackGuard {
    redis::CancelState* state = nullptr;
    ~TrackGuard() {
      if (state == nullptr) return;
      std::lock_guard g(state->mutex);
      state->query_id.reset();
      state->conn = nullptr;
      state->cancelled = false;
    }
  } track;
  {
    // Every operation is reachable by a cancel: the tracker cancels only a statement that holds
    // the provider, so an untracked command running here is that statement.
    std::lock_guard g(cancel_->mutex);
    if (tracked_query) cancel_->query_id = std::string(*tracked_query);
    else cancel_->query_id.reset();
    cancel_->conn = slot->conn.get();
    cancel_->cancelled = false;
    track.state = cancel_.get();
  }
  Session session(this, slot.get());
  try {
    return fn(session);
  } catch (const AppError&) {
    {
      std::lock_guard g(cancel_->mutex);
      if (cancel_->cancelled) throw redis::cancelled();
    }
    throw;
  } catch (const redis::RedisError& e) {
    if (e.kind() == redis::RedisErrorKind::Cancelled) throw redis::cancelled();
    throw redis::map_redis_error(e);
  } catch (...) {
    slot->broken_lock = true;
    throw;
  }
}

}  // namespace qv
