// Numbered databases as databases, keys as tables, and a key's details.
#include <fmt/format.h>

#include "domain/database/table_structure.hpp"
#include "providers/database/common/schema_introspection.hpp"
#include "providers/database/redis/provider_internals.hpp"
#include "support/text/unicode.hpp"
#include "support/time.hpp"

namespace qv {

using namespace redis;

namespace {

// list_tables lists at most this many keys; the paged key scan is the way through larger ones.
constexpr std::size_t kListTablesCap = 10000;
// A server reporting more databases than this lists this many.
constexpr std::uint64_t kDatabaseCeiling = 4096;

// Takes a bare number from 0 to 255; 256 or other text gives none. Whether the server has that
// database only shows in the SELECT that follows.
std::optional<std::uint64_t> u8_database(std::string_view text) {
  auto n = parse_unsigned(text);
  if (!n || *n > 255) return std::nullopt;
  return n;
}

AppError bad_db_number() { return make_app_error(ErrorCode::SCHEMA_003, "Redis database must be a number (0-15)"); }

// For details that a server may refuse: a failed command gives none, and the caller picks the
// fallback. A lost connection is thrown on, because otherwise every later detail would quietly
// turn into its fallback too.
std::optional<std::int64_t> soft_integer(RedisProvider::Session& s, const std::vector<std::string>& args) {
  try {
    RespValue r = s.command(args);
    return integer_of(r);
  } catch (const RedisError& e) {
    if (e.connection_lost()) throw;
    return std::nullopt;
  }
}

// Error replies and nil both give none, so that the text of an error is never taken for a type, an
// encoding or a report.
std::optional<std::string> soft_text(RedisProvider::Session& s, const std::vector<std::string>& args) {
  try {
    RespValue r = s.command(args);
    if (r.is_error() || r.type == RespType::Nil) return std::nullopt;
    return reply_to_text(r);
  } catch (const RedisError& e) {
    if (e.connection_lost()) throw;
    return std::nullopt;
  }
}

}  // namespace

// Asks the server for its configured number of databases and keeps 16, the Redis default, when
// CONFIG is refused or the reply has another shape. The reply is a name and value pair, so
// ["databases", "32"] yields db0 to db31. No SELECT is needed, as the setting belongs to the whole
// server.
std::vector<std::string> RedisProvider::list_databases() {
  return with_session([&](Session& s) {
    std::uint64_t n = 16;
    try {
      RespValue r = s.command({"CONFIG", "GET", "databases"});
      if ((r.type == RespType::Array || r.type == RespType::Map) && r.items.size() >= 2 && r.items[1].is_string()) {
        if (auto v = parse_unsigned(r.items[1].text)) n = *v;
      }
    } catch (const RedisError& e) {
      if (e.connection_lost()) throw;
    }
    n = std::min(n, kDatabaseCeiling);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(fmt::format("db{}", i));
    return out;
  });
}

// The key count comes from the selected database, but INFO memory describes the whole server, so
// the size does not depend on the database asked for. Either figure falls back to 0 when its
// command is refused.
DatabaseInfo RedisProvider::database_info(std::string_view database) {
  return with_session([&](Session& s) {
    s.select(database);
    DatabaseInfo info;
    info.name = std::string(database);
    info.table_count = soft_integer(s, {"DBSIZE"}).value_or(0);
    std::int64_t used = 0;
    if (auto text = soft_text(s, {"INFO", "memory"})) {
      std::size_t pos = 0;
      while (pos < text->size()) {
        auto nl = text->find('\n', pos);
        std::string_view line = std::string_view(*text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The colon is part of the prefix, which keeps out used_memory_rss and its like. From
        // "used_memory:1048576" the 12 characters of the prefix are cut and 1048576 is read; the
        // carriage return was removed above so that only digits remain.
        if (line.rfind("used_memory:", 0) == 0) used = parse_signed(line.substr(12)).value_or(0);
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
    }
    info.size = used;
    return info;
  });
}

// Redis databases exist from the start, so creating one means checking the number, selecting it
// and, on request, writing a first key. The provider's current database stays as it was.
void RedisProvider::create_database(std::string_view name, const CreateDatabaseOptions& options) {
  std::string_view rest = name;
  if (rest.size() >= 2 && rest.substr(0, 2) == "db") rest.remove_prefix(2);
  auto n = parse_signed(rest);
  if (!n || *n < INT32_MIN || *n > INT32_MAX) {
    throw make_app_error(ErrorCode::SCHEMA_003, fmt::format("Invalid Redis database name: {}", name));
  }
  // The limit is exclusive: with the default of 16, "db15" passes and "db16" is refused with a
  // range of 0 to 15. A max_databases value that does not parse or does not fit 32 bits leaves the
  // default in place.
  std::int64_t max = 16;
  if (auto it = options.find("max_databases"); it != options.end()) {
    if (auto v = parse_signed(it->second); v && *v >= INT32_MIN && *v <= INT32_MAX) max = *v;
  }
  if (*n < 0 || *n >= max) {
    throw make_app_error(ErrorCode::SCHEMA_003, fmt::format("Database number must be between 0 and {}", max - 1));
  }
  with_session([&](Session& s) {
    // The SELECT below is sent directly and not through Session::select, so the remembered
    // selection would no longer match the connection. Forgetting it first also covers the case
    // where the command throws.
    s.forget_selection();
    RespValue r = s.command({"SELECT", std::to_string(*n)});
    if (r.is_error()) throw make_app_error(ErrorCode::QUERY_001, fmt::format("SELECT {} failed: {}", *n, r.text));
    // Without init_key nothing is written. SET replaces a value already stored under that key.
    if (auto it = options.find("init_key"); it != options.end()) {
      auto v = options.find("init_value");
      RespValue set = s.command({"SET", it->second, v != options.end() ? v->second : "initialized"});
      if (set.is_error()) throw make_app_error(ErrorCode::QUERY_001, fmt::format("SET marker failed: {}", set.text));
    }
  });
}

// Empties the database with FLUSHDB; the number itself remains and list_databases goes on listing
// it.
void RedisProvider::drop_database(std::string_view name) {
  with_session([&](Session& s) {
    s.forget_selection();
    auto n = u8_database(name);
    if (!n) throw bad_db_number();
    RespValue r = s.command({"SELECT", std::to_string(*n)});
    // This must stop the operation before FLUSHDB, which clears whatever database the connection
    // is on: after a refused SELECT that would be a different one.
    if (r.is_error()) {
      throw make_app_error(ErrorCode::SCHEMA_004, fmt::format("Failed to select Redis database {} before drop: {}", *n, r.text));
    }
    RespValue f = s.command({"FLUSHDB"});
    if (f.is_error()) throw make_app_error(ErrorCode::SCHEMA_004, fmt::format("Failed to clear Redis database {}: {}", *n, f.text));
  });
}

// Accepts "db3" as well as "3". The SELECT runs first to prove that the server has the database.
void RedisProvider::switch_database(std::string_view database) {
  std::string_view rest = database;
  if (rest.size() >= 2 && rest.substr(0, 2) == "db") rest.remove_prefix(2);
  auto n = u8_database(rest);
  if (!n) throw bad_db_number();
  with_session([&](Session& s) {
    s.forget_selection();
    RespValue r = s.command({"SELECT", std::to_string(*n)});
    if (r.is_error()) throw make_app_error(ErrorCode::SCHEMA_004, fmt::format("Failed to switch to database {}: {}", *n, r.text));
  });
  // Reached only when the SELECT succeeded, so a failed switch keeps the previous database. Later
  // operations that call select_current follow this value.
  current_db_.store(static_cast<int>(*n));
}

// The number starts at -1, which means that no database has been chosen yet. The result is the
// bare number, "3" and not "db3".
std::optional<std::string> RedisProvider::current_database() {
  const int db = current_db_.load();
  if (db < 0) return std::nullopt;
  return std::to_string(db);
}

// Walks the keyspace with SCAN, each reply giving the cursor for the next call. An empty database
// name means the current one.
std::vector<TableInfo> RedisProvider::list_tables(std::string_view database, bool) {
  return with_session([&](Session& s) {
    if (!database.empty()) s.select(database);
    else s.select_current();
    std::vector<TableInfo> out;
    std::uint64_t cursor = 0;
    do {
      try {
        RespValue r = s.command({"SCAN", std::to_string(cursor), "MATCH", "*", "COUNT", "100"});
        expect_ok(r);
        auto [next, names] = expect_scan(std::move(r));
        for (const auto& n : names) {
          if (!n.is_string()) throw RedisError(RedisErrorKind::Reply, "a key name is not a string");
          TableInfo t;
          t.name = name_text(n.text);
          t.type = "TABLE";
          out.push_back(std::move(t));
        }
        cursor = next;
      } catch (const RedisError& e) {
        // A cancel and a lost connection go on unchanged for the code around the session to
        // handle. A time-out, an error reply and a reply of unexpected shape become QUERY_001.
        if (e.kind() == RedisErrorKind::Cancelled || (e.connection_lost() && e.kind() != RedisErrorKind::Timeout)) throw;
        throw make_app_error(ErrorCode::QUERY_001, fmt::format("Failed to scan keys: {}", e.what()));
      }
    } while (cursor != 0 && out.size() < kListTablesCap);
    // COUNT is a hint and a page may hold more names, so the last one can pass the cap: 9,950
    // names and a page of 120 make 10,070, cut here to 10,000.
    if (out.size() > kListTablesCap) out.resize(kListTablesCap);
    return out;
  });
}

// Looks the key up in the current database, whatever the first argument says. A size that cannot
// be had becomes 0, so the result always holds a value.
std::optional<std::int64_t> RedisProvider::table_size(std::string_view, std::string_view table) {
  return with_session([&](Session& s) -> std::optional<std::int64_t> {
    s.select_current();
    return soft_integer(s, {"MEMORY", "USAGE", argument_bytes(table)}).value_or(0);
  });
}

// A missing key is no error here, unlike in table_structure: it comes back with type NONE and a
// comment saying so.
TableInfo RedisProvider::table_info(std::string_view key) {
  return with_session([&](Session& s) {
    s.select_current();
    const std::string k = argument_bytes(key);
    const std::string type = soft_text(s, {"TYPE", k}).value_or("none");
    const std::int64_t ttl = soft_integer(s, {"TTL", k}).value_or(-1);
    const std::int64_t memory = soft_integer(s, {"MEMORY", "USAGE", k}).value_or(0);
    TableInfo info;
    info.name = std::string(key);
    info.type = unicode_upper(type);
    info.row_count = 1;
    info.size = memory;
    // TTL answers -1 for a key without expiry and -2 for a key that does not exist; other values
    // are seconds left, so 90 on a string gives "Type: string, TTL: 90 seconds".
    if (ttl == -1) info.comment = fmt::format("Type: {}, No expiration", type);
    else if (ttl < -1) info.comment = fmt::format("Type: {}, Key does not exist", type);
    else info.comment = fmt::format("Type: {}, TTL: {} seconds", type, ttl);
    return info;
  });
}

SchemaObjects RedisProvider::list_schema_objects(std::string_view) { return SchemaObjects{}; }

// Gathers the details with one command after another in a single session, so they all see the same
// database. It is not a transaction: another client may change the key between two of them. TYPE
// comes first because the length command and the stream and string parts depend on it.
TableStructure RedisProvider::table_structure(std::string_view database, std::string_view table) {
  return with_session([&](Session& s) {
    if (!database.empty()) s.select(database);
    else s.select_current();
    const std::string k = argument_bytes(table);
    KeyValueStructure kv;
    kv.key_info.key_type = soft_text(s, {"TYPE", k}).value_or("none");
    kv.key_info.ttl = soft_integer(s, {"TTL", k}).value_or(-2);
    kv.key_info.encoding = soft_text(s, {"OBJECT", "ENCODING", k}).value_or("unknown");
    // Idle time and reference count stay unset when the server gives none, which keeps "unknown"
    // apart from 0. Redis refuses IDLETIME, for example, under an LFU eviction policy.
    kv.key_info.idle_time = soft_integer(s, {"OBJECT", "IDLETIME", k});
    kv.key_info.ref_count = soft_integer(s, {"OBJECT", "REFCOUNT", k});
    const std::string& t = kv.key_info.key_type;
    // Each of these commands answers with an error on a key of another type, so the choice must
    // follow TYPE. A type not listed here, such as one from a module, gets no length.
    const char* len_cmd = t == "set" ? "SCARD" : t == "list" ? "LLEN" : t == "zset" ? "ZCARD" : t == "hash" ? "HLEN"
                        : t == "string" ? "STRLEN" : t == "stream" ? "XLEN" : nullptr;
    if (len_cmd != nullptr) kv.key_info.length = soft_integer(s, {len_cmd, k}).value_or(0);
    // Both signs are required. If only TYPE was refused, its fallback is also "none", but the TTL
    // then shows that the key is there and the remaining details are still collected.
    if (t == "none" && kv.key_info.ttl == -2) {
      throw make_app_error(ErrorCode::QUERY_001, fmt::format("Key '{}' does not exist", table));
    }
    kv.memory.memory_usage = soft_integer(s, {"MEMORY", "USAGE", k}).value_or(0);
    // SAMPLES 0 measures every nested element, where the plain call above estimates from a few, so
    // this one takes longer the more elements the key holds.
    kv.memory.serialized_size = soft_integer(s, {"MEMORY", "USAGE", k, "SAMPLES", "0"});
    kv.memory.encoding = kv.key_info.encoding;
    if (t == "stream") {
      try {
        RespValue r = s.command({"XINFO", "GROUPS", k});
        if (r.type == RespType::Array && !r.items.empty()) {
          std::vector<RedisConsumerGroup> groups;
          for (const auto& g : r.items) {
            if (g.type != RespType::Array && g.type != RespType::Map) continue;
            std::map<std::string, std::string> f;
            // A group arrives as alternating names and values: ["name", "g1", "pending", 5]
            // becomes name=g1 and pending=5. The i + 1 bound leaves out a last name without a
            // value.
            for (std::size_t i = 0; i + 1 < g.items.size(); i += 2) f[reply_to_text(g.items[i])] = reply_to_text(g.items[i + 1]);
            auto name = f.find("name");
            if (name == f.end()) continue;
            RedisConsumerGroup group;
            group.name = name->second;
            group.consumers = parse_signed(f["consumers"]).value_or(0);
            group.pending = parse_signed(f["pending"]).value_or(0);
            group.last_delivered_id = f["last-delivered-id"];
            // Looked up with find, since older servers do not send a lag; the field then stays
            // unset.
            if (auto lag = f.find("lag"); lag != f.end()) group.lag = parse_signed(lag->second);
            groups.push_back(std::move(group));
          }
          if (!groups.empty()) kv.consumer_groups = std::move(groups);
        }
      } catch (const RedisError& e) {
        if (e.connection_lost()) throw;
      }
    }
    if (t == "string") {
      RedisStringValue sv;
      try {
        // Both ends of the range are inclusive, so this reads at most 1,000,000 bytes, the same
        // figure the truncation test uses: a value of 1,000,000 bytes counts as whole, one of
        // 1,000,001 as truncated. Bytes that are not valid UTF-8 give no preview, while the length
        // is still reported.
        RespValue r = s.command({"GETRANGE", k, "0", "999999"});
        if (r.is_string() && is_valid_utf8(r.text)) sv.preview = r.text;
      } catch (const RedisError& e) {
        if (e.connection_lost()) throw;
      }
      sv.byte_length = kv.key_info.length;
      sv.truncated = kv.key_info.length > 1000000;
      kv.string_value = std::move(sv);
    }
    return make_table_structure(kv);
  });
}

std::string RedisProvider::table_ddl(std::string_view, std::string_view) {
  throw make_app_error(ErrorCode::RES_003, "Redis: table DDL generation not supported");
}

std::string RedisProvider::routine_ddl(std::string_view, std::string_view, std::string_view,
                                       std::optional<std::string_view>) {
  throw make_app_error(ErrorCode::RES_003, "Redis: routine DDL generation not supported");
}

DatabaseInfoQueries RedisProvider::overview_queries() const { return database_info_queries(SqlDialect::Generic); }

// Both texts begin with "--" and describe what is shown for the key; they are not Redis commands.
DescribeStatement RedisProvider::describe_table_statement(std::string_view, std::string_view table) const {
  return DescribeStatement{fmt::format("-- KEY STRUCTURE: {} (TYPE, TTL, MEMORY, VALUE)", table),
                           fmt::format("-- KEY INFO: {} (TYPE, TTL, MEMORY)", table)};
}

}  // namespace qv
