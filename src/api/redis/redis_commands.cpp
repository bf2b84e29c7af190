// IPC commands of the redis_ family: paged reads of keys and contents (cancellable by query id),
// key edits, new keys, expiry, flushing a database, publish and subscriptions.
#include <fmt/format.h>

#include "api/commands.hpp"
#include "services/app_services.hpp"
#include "services/redis/redis_keys.hpp"
#include "support/json_read.hpp"
#include "services/settings/settings_service.hpp"

namespace qv {

namespace {

// Nothing is converted here: the number 5 sent as a field or value is refused, while "5" passes.
// The refusal is the JsonReadError that read_with turns into a failed argument.
std::string field_string(const Json& v) {
  if (!v.is_string()) throw_invalid_type(v, "a string");
  return v.get<std::string>();
}

// {"field": f, "value": v} (other keys ignored) or [f, v].
RedisFieldPair read_field_pair(const Json& v) {
  // The length is checked before the elements are indexed, so ["f"] and ["f", "v", "x"] both fail
  // with their own length in the message.
  if (v.is_array()) {
    if (v.size() != 2) throw JsonReadError(fmt::format("invalid length {}, expected 2 elements", v.size()));
    return {field_string(v[0]), field_string(v[1])};
  }
  if (!v.is_object()) throw_invalid_type(v, "a field pair");
  // v is const, so indexing it cannot add an absent key. Presence is therefore checked first,
  // which also lets the error name the key that is missing.
  if (!v.contains("field")) throw JsonReadError("missing field `field`");
  if (!v.contains("value")) throw JsonReadError("missing field `value`");
  return {field_string(v["field"]), field_string(v["value"])};
}

// Order and repeated fields are kept as sent, and an empty array gives an empty vector. The first
// bad pair throws, so a caller gets the whole list or nothing.
std::vector<RedisFieldPair> read_field_pairs(const Json& v) {
  if (!v.is_array()) throw_invalid_type(v, "a sequence");
  std::vector<RedisFieldPair> out;
  for (const auto& e : v) out.push_back(read_field_pair(e));
  return out;
}

// Works like read_field_pairs for plain strings: order and duplicates stay, an empty array is
// accepted, and one element of another type refuses the whole list.
std::vector<std::string> read_strings(const Json& v) {
  if (!v.is_array()) throw_invalid_type(v, "a sequence");
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(field_string(e));
  return out;
}

// {"score": n, "member": m} or [n, m].
RedisZsetEntry read_zset_entry(const Json& v) {
  // Any JSON number will do, so the integer 3 becomes 3.0, but a score sent as the string "3" is
  // refused.
  auto score = [](const Json& s) {
    if (!s.is_number()) throw_invalid_type(s, "f64");
    return s.get<double>();
  };
  if (v.is_array()) {
    if (v.size() != 2) throw JsonReadError(fmt::format("invalid length {}, expected 2 elements", v.size()));
    // The array holds the score first while RedisZsetEntry takes the member first, hence the
    // crossed indexes: [1.5, "a"] becomes {"a", 1.5}. Braces evaluate left to right, so a bad
    // member is reported before a bad score.
    return {field_string(v[1]), score(v[0])};
  }
  if (!v.is_object()) throw_invalid_type(v, "a sorted-set entry");
  if (!v.contains("score")) throw JsonReadError("missing field `score`");
  if (!v.contains("member")) throw JsonReadError("missing field `member`");
  return {field_string(v["member"]), score(v["score"])};
}

// Chooses the variant by "kind" and then reads just the one key that variant needs, ignoring
// others. For example {"kind": "list", "values": ["a", "b"]} gives a RedisCreateList of two
// strings. A new kind needs a branch here and its name in the message of the last throw.
CreateRedisKeyPayload read_payload(const Json& v) {
  if (!v.is_object()) throw_invalid_type(v, "internally tagged enum CreateRedisKeyPayload");
  if (!v.contains("kind")) throw JsonReadError("missing field `kind`");
  const Json& kind = v["kind"];
  const std::string k = kind.is_string() ? kind.get<std::string>() : "";
  // Returns a reference into v, with no copy of what may be a long list; the explicit return type
  // is what keeps it a reference. It is used within this call only, while v is alive.
  auto member = [&](const char* name) -> const Json& {
    if (!v.contains(name)) throw JsonReadError(fmt::format("missing field `{}`", name));
    return v[name];
  };
  if (k == "string") return RedisCreateString{field_string(member("value"))};
  if (k == "hash") return RedisCreateHash{read_field_pairs(member("fields"))};
  if (k == "list") return RedisCreateList{read_strings(member("values"))};
  if (k == "set") return RedisCreateSet{read_strings(member("members"))};
  if (k == "zset") {
    const Json& entries = member("entries");
    if (!entries.is_array()) throw_invalid_type(entries, "a sequence");
    RedisCreateZset z;
    for (const auto& e : entries) z.members.push_back(read_zset_entry(e));
    return z;
  }
  // A stream entry has the same shape as a hash's fields, so both share one reader. Repeated field
  // names are still separate pairs when they leave it.
  if (k == "stream") return RedisCreateStream{read_field_pairs(member("fields"))};
  // A kind that is not a string is shown as its JSON text, because k does not hold it.
  throw JsonReadError(fmt::format("unknown variant `{}`, expected one of `string`, `hash`, `list`, `set`, `zset`, `stream`",
                                  kind.is_string() ? k : kind.dump()));
}

// Runs one of the readers above on a raw argument and reports its JsonReadError under the
// argument's name. The argument is fetched outside the try, so that step reports its own failures.
// Nothing is returned after fail_arg, so the function relies on fail_arg not coming back.
template <typename T, typename F>
T read_with(CallContext& c, std::string_view key, F reader) {
  Json v = c.arg<Json>(key);
  try {
    return reader(v);
  } catch (const JsonReadError& e) {
    c.fail_arg(key, e.what());
  }
}

// numeric: the cursor is a scan cursor or start index, and one that is not a number is refused
// (a silent restart at 0 would page the same elements for ever).
redis_keys::PagedRead paged_args(CallContext& c, const char* target_key, bool numeric = true) {
  redis_keys::PagedRead r;
  r.connection_id = c.connection_id();
  r.database = c.database();
  r.target = c.arg<std::string>(target_key);
  r.cursor = c.opt_arg<std::string>("cursor");
  // The message dereferences r.cursor, so this relies on read_numeric_cursor accepting an absent
  // cursor, which is how a first page is asked for.
  if (numeric && !redis_keys::read_numeric_cursor(r.cursor)) {
    // Going through Json and dump() quotes and escapes the caller's text, so abc appears as "abc"
    // and control characters cannot break up the message.
    c.fail_arg("cursor", fmt::format("invalid value: string {}, expected an unsigned 64-bit decimal number",
                                     Json(*r.cursor).dump()));
  }
  // A page's elements (each cut at 8 KiB) keep under the ceiling of one answer; the cursor goes on.
  r.max_bytes = result_ceiling_setting(*c.services()->db);
  // max_bytes has to be set before this line, as the count is measured against it. An element is
  // reckoned at 8 * 1024 + 64 = 8256 bytes; a ceiling of 1 MiB (1048576 bytes), for instance, has
  // room for 127 of them.
  r.count = count_under_ceiling(c.arg<std::uint64_t>("count"), r.max_bytes, 8 * 1024 + 64);
  r.query_id = c.opt_arg<std::string>("queryId");
  return r;
}

using Op = std::function<Json(RedisKeyOperations&)>;

// An edit: connectionId and database first, then the command's own keys (read by make).
void add_edit(CommandTable& t, const char* name, const char* op,
              std::function<Op(CallContext&, std::string database)> make) {
  // op is captured as a bare pointer and the lambda stays in the table, so op must live as long as
  // the table does; the callers below pass string literals.
  t.add(name, RunMode::Task, [op, make](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database = c.database();
    // make reads all remaining arguments before run is called, so a bad argument fails the command
    // before the edit is started. The Op it returns must own its data, since make's locals are
    // gone when run calls it.
    Op fn = make(c, std::move(database));
    return redis_keys::run(*c.services(), connection_id, op, fn);
  });
}

}  // namespace

void register_redis_commands(CommandTable& t) {
  // The pattern takes the place of the key as the target. This read answers with finished JSON
  // text, whereas the other paged reads below return a Json value.
  t.add("redis_scan_keys_paged", RunMode::Task,
        [](CallContext& c) -> Reply {
          return JsonText{redis_keys::scan_keys(*c.services(), paged_args(c, "pattern"))};
        });
  t.add("redis_hscan_paged", RunMode::Task,
        [](CallContext& c) -> Json { return redis_keys::hscan(*c.services(), paged_args(c, "key")); });
  t.add("redis_sscan_paged", RunMode::Task,
        [](CallContext& c) -> Json { return redis_keys::sscan(*c.services(), paged_args(c, "key")); });
  t.add("redis_lrange_paged", RunMode::Task,
        [](CallContext& c) -> Json { return redis_keys::lrange(*c.services(), paged_args(c, "key")); });
  t.add("redis_zrange_paged", RunMode::Task,
        [](CallContext& c) -> Json { return redis_keys::zrange(*c.services(), paged_args(c, "key")); });
  // Redis stream ids look like 1700000000000-0, which the decimal check would refuse. With numeric
  // set to false the cursor is handed to xrevrange unchecked.
  t.add("redis_xrevrange_paged", RunMode::Task,
        [](CallContext& c) -> Json { return redis_keys::xrevrange(*c.services(), paged_args(c, "key", false)); });

  // Builds the make function for add_edit in layers: the outer lambda keeps the operation, the
  // middle one reads "key" and "value" from the call, and the inner one is the Op that run
  // executes. The inner capture must be by value, because the middle lambda has returned by then.
  // The answer is null.
  auto key_value = [](auto call) {
    return [call](CallContext& c, std::string db) -> Op {
      auto key = c.arg<std::string>("key");
      auto value = c.arg<std::string>("value");
      return [=](RedisKeyOperations& r) {
        call(r, db, key, value);
        return Json(nullptr);
      };
    };
  };
  // The same layering as key_value for edits that need nothing but a key. Whatever the operation
  // returns is dropped.
  auto key_only = [](auto call) {
    return [call](CallContext& c, std::string db) -> Op {
      auto key = c.arg<std::string>("key");
      return [=](RedisKeyOperations& r) {
        call(r, db, key);
        return Json(nullptr);
      };
    };
  };
  // Differs from key_value in the name of the second argument, so a caller of a set or sorted-set
  // command must send "member"; "value" is not looked at.
  auto key_member = [](auto call) {
    return [call](CallContext& c, std::string db) -> Op {
      auto key = c.arg<std::string>("key");
      auto member = c.arg<std::string>("member");
      return [=](RedisKeyOperations& r) {
        call(r, db, key, member);
        return Json(nullptr);
      };
    };
  };
  using S = const std::string&;
  add_edit(t, "redis_set_string", "set_string", key_value([](RedisKeyOperations& r, S d, S k, S v) { r.set_string(d, k, v); }));
  add_edit(t, "redis_lpush", "lpush", key_value([](RedisKeyOperations& r, S d, S k, S v) { r.lpush(d, k, v); }));
  add_edit(t, "redis_rpush", "rpush", key_value([](RedisKeyOperations& r, S d, S k, S v) { r.rpush(d, k, v); }));
  // The popped element does not reach the caller, since key_only answers null; a view that needs
  // it has to read the list beforehand.
  add_edit(t, "redis_lpop", "lpop", key_only([](RedisKeyOperations& r, S d, S k) { r.lpop(d, k); }));
  add_edit(t, "redis_rpop", "rpop", key_only([](RedisKeyOperations& r, S d, S k) { r.rpop(d, k); }));
  add_edit(t, "redis_lset_at", "lset_at", [](CallContext& c, std::string db) -> Op {
    auto key = c.arg<std::string>("key");
    // Signed, because Redis counts negative list indexes from the end: -1 is the last element. The
    // value is passed on as it is.
    auto index = c.arg<std::int64_t>("index");
    auto value = c.arg<std::string>("value");
    return [=](RedisKeyOperations& r) {
      r.lset_at(db, key, index, value);
      return Json(nullptr);
    };
  });
  add_edit(t, "redis_xadd", "xadd", [](CallContext& c, std::string db) -> Op {
    auto key = c.arg<std::string>("key");
    // Fields come as an array of pairs, not as one JSON object, which keeps their order and allows
    // a field name to appear twice.
    auto fields = read_with<std::vector<RedisFieldPair>>(c, "fields", read_field_pairs);
    // An entry written back keeps the id it was read with.
    auto entry_id = c.opt_arg<std::string>("id").value_or("*");
    // The one add_edit command that passes its operation's result back instead of null, so a
    // caller can learn the id when it sent none and "*" asked Redis to choose.
    return [=](RedisKeyOperations& r) { return Json(r.xadd(db, key, entry_id, fields)); };
  });
  add_edit(t, "redis_xdel", "xdel", [](CallContext& c, std::string db) -> Op {
    auto key = c.arg<std::string>("key");
    auto id = c.arg<std::string>("id");
    return [=](RedisKeyOperations& r) {
      r.xdel(db, key, id);
      return Json(nullptr);
    };
  });
  add_edit(t, "redis_sadd", "sadd", key_member([](RedisKeyOperations& r, S d, S k, S m) { r.sadd(d, k, m); }));
  add_edit(t, "redis_srem", "srem", key_member([](RedisKeyOperations& r, S d, S k, S m) { r.srem(d, k, m); }));
  add_edit(t, "redis_zadd", "zadd", [](CallContext& c, std::string db) -> Op {
    auto key = c.arg<std::string>("key");
    auto member = c.arg<std::string>("member");
    auto score = c.arg<double>("score");
    return [=](RedisKeyOperations& r) {
      // Score goes before member, as in Redis's own ZADD, although the arguments are read the
      // other way round.
      r.zadd(db, key, score, member);
      return Json(nullptr);
    };
  });
  add_edit(t, "redis_zrem", "zrem", key_member([](RedisKeyOperations& r, S d, S k, S m) { r.zrem(d, k, m); }));
  add_edit(t, "redis_hset_field", "hset_field", [](CallContext& c, std::string db) -> Op {
    auto key = c.arg<std::string>("key");
    auto field = c.arg<std::string>("field");
    auto value = c.arg<std::string>("value");
    return [=](RedisKeyOperations& r) {
      // Four strings in a row: swapping field and value here would still compile and would write
      // the wrong data.
      r.hset_field(db, key, field, value);
      return Json(nullptr);
    };
  });
  add_edit(t, "redis_hdel_field", "hdel_field", [](CallContext& c, std::string db) -> Op {
    auto key = c.arg<std::string>("key");
    auto field = c.arg<std::string>("field");
    return [=](RedisKeyOperations& r) {
      r.hdel_field(db, key, field);
      return Json(nullptr);
    };
  });
  add_edit(t, "redis_delete_key", "delete_key", key_only([](RedisKeyOperations& r, S d, S k) { r.delete_key(d, k); }));
  add_edit(t, "redis_rename_key", "rename_key", [](CallContext& c, std::string db) -> Op {
    // "key" is the name older callers send.
    std::optional<std::string> old_key = c.opt_arg<std::string>("oldKey");
    // "oldKey" wins when both names are sent; "key" is looked up only if it is absent.
    if (!old_key) old_key = c.opt_arg<std::string>("key");
    // With neither name present, c.arg is asked for "oldKey", so the error mentions the current
    // name and not the older one.
    auto key = old_key ? std::move(*old_key) : c.arg<std::string>("oldKey");
    auto new_key = c.arg<std::string>("newKey");
    return [=](RedisKeyOperations& r) {
      r.rename_key(db, key, new_key);
      return Json(nullptr);
    };
  });
  add_edit(t, "redis_create_key", "create_key", [](CallContext& c, std::string db) -> Op {
    auto key = c.arg<std::string>("key");
    // An absent ttlSeconds stays an empty optional up to create_key, so "no expiry given" and 0
    // remain distinct.
    auto ttl = c.opt_arg<std::uint64_t>("ttlSeconds");
    auto payload = read_with<CreateRedisKeyPayload>(c, "payload", read_payload);
    return [=](RedisKeyOperations& r) {
      r.create_key(db, key, ttl, payload);
      return Json(nullptr);
    };
  });
  add_edit(t, "redis_set_ttl", "set_ttl", [](CallContext& c, std::string db) -> Op {
    auto key = c.arg<std::string>("key");
    // Keep the optional as it is instead of defaulting to 0: in Redis an expiry of 0 seconds
    // deletes the key at once.
    auto ttl = c.opt_arg<std::uint64_t>("ttlSeconds");
    return [=](RedisKeyOperations& r) {
      r.set_ttl(db, key, ttl);
      return Json(nullptr);
    };
  });
  // Takes no arguments of its own; the database that add_edit read is the whole target, and every
  // key in it is concerned.
  add_edit(t, "redis_flush_database", "flush_database", [](CallContext&, std::string db) -> Op {
    return [=](RedisKeyOperations& r) {
      r.flush_database(db);
      return Json(nullptr);
    };
  });
  // Registered directly and not through add_edit because it reads no database: Redis channels are
  // shared by all databases of a server.
  t.add("redis_publish", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto channel = c.arg<std::string>("channel");
    auto message = c.arg<std::string>("message");
    // The closure captures channel and message by reference, which holds only as long as run
    // finishes with it before returning. The add_edit operations copy their values instead.
    return redis_keys::run(*c.services(), connection_id, "publish",
                           [&](RedisKeyOperations& r) { return Json(r.publish(channel, message)); });
  });
  t.add("redis_subscribe", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    // Both lists are required, since read_with uses c.arg. A caller that wants patterns alone
    // sends an empty array for channels.
    auto channels = read_with<std::vector<std::string>>(c, "channels", read_strings);
    auto patterns = read_with<std::vector<std::string>>(c, "patterns", read_strings);
    return redis_keys::subscribe(*c.services(), connection_id, std::move(channels), std::move(patterns));
  });
  t.add("redis_unsubscribe", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("subscriptionId");
    redis_keys::unsubscribe(*c.services(), id);
    return nullptr;
  });
}

}  // namespace qv
