/*
 * Runs Redis command lines for the database layer, along with the provider's connect, ping, cancel
 * and client-side transactions. A line is split into words, its bound values are appended as
 * further arguments, the wanted logical database is selected, and the session sends the command
 * under a deadline and a reply ceiling before the reply becomes a result or a count. Connection
 * and settings are shared under slot_mutex_, while the connection itself is used under its slot's
 * own mutex. Between begin and commit, writes are only collected in queue_, and commit sends them
 * as a single MULTI/EXEC pipeline. Protocol faults travel as RedisError and refusals as AppError.
 */
#include "providers/database/redis/redis_provider.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "domain/database/result_ceiling.hpp"
#include "providers/database/common/schema_introspection.hpp"
#include "providers/database/redis/provider_internals.hpp"
#include "support/text/unicode.hpp"
#include "support/sql/dialect.hpp"
#include "support/files/input_file.hpp"

namespace qv {

namespace redis {

AppError not_connected() { return make_app_error(ErrorCode::CONN_008, "Not connected to Redis"); }
AppError lock_broken() { return make_app_error(ErrorCode::SYS_005, "Failed to acquire connection lock"); }
AppError cancelled() { return app_error_from_code(ErrorCode::QUERY_002); }

AppError command_failed(std::string_view prefix, std::string_view text) {
  return make_app_error(ErrorCode::QUERY_001, fmt::format("{}{}", prefix, text));
}

// A time-out is kept apart even when it cost the connection: it keeps its own text under
// QUERY_001, while other losses get the fixed CONN_011 message.
AppError map_redis_error(const RedisError& error) {
  if (error.connection_lost() && error.kind() != RedisErrorKind::Timeout) {
    return make_app_error(ErrorCode::CONN_011, "Connection lost \u2014 the Redis server is unreachable");
  }
  return make_app_error(ErrorCode::QUERY_001, error.what());
}

// The prefix is matched in lower case only and taken off once, so "db12" is parsed as "12";
// whatever remains must read as an unsigned number.
std::optional<std::uint64_t> database_number(std::string_view text) {
  if (text.size() >= 2 && text.substr(0, 2) == "db") text.remove_prefix(2);
  return parse_unsigned(text);
}

// Turns an error reply into a thrown Server error. The other expect_ helpers call it first, so the
// server's own text wins over their complaint about the reply's type.
void expect_ok(const RespValue& reply) {
  if (reply.is_error()) throw RedisError(RedisErrorKind::Server, reply.text);
}

// Strict about the type: a reply holding the digits as a string throws here, where integer_of()
// would parse it.
std::int64_t expect_integer(const RespValue& reply) {
  expect_ok(reply);
  if (reply.type != RespType::Integer) throw RedisError(RedisErrorKind::Reply, "the reply is not an integer");
  return reply.integer;
}

std::string expect_bytes(const RespValue& reply) {
  expect_ok(reply);
  if (!reply.is_string()) throw RedisError(RedisErrorKind::Reply, "the reply is not a string");
  return reply.text;
}

std::string expect_text(const RespValue& reply) { return text_or_binary(expect_bytes(reply)); }

// Splits a SCAN-style reply into cursor and elements: ["17", ["a", "b"]] gives 17 and the two
// items. The reply is taken by value so that its list can be moved out instead of copied. By the
// Redis protocol a returned cursor of 0 ends the iteration.
std::pair<std::uint64_t, std::vector<RespValue>> expect_scan(RespValue reply) {
  expect_ok(reply);
  if (reply.type != RespType::Array || reply.items.size() != 2 || reply.items[1].type != RespType::Array) {
    throw RedisError(RedisErrorKind::Reply, "the reply is not a cursor and a list");
  }
  std::optional<std::uint64_t> cursor;
  // The cursor may come as a string or as an integer; a negative integer leaves it empty and falls
  // to the throw below.
  if (reply.items[0].is_string()) cursor = parse_unsigned(reply.items[0].text);
  else if (reply.items[0].type == RespType::Integer && reply.items[0].integer >= 0) {
    cursor = static_cast<std::uint64_t>(reply.items[0].integer);
  }
  if (!cursor) throw RedisError(RedisErrorKind::Reply, "the scan cursor is not a number");
  return {*cursor, std::move(reply.items[1].items)};
}

// The lenient counterpart of expect_integer(): a bulk or simple string is parsed, so "42" gives
// 42, and other types, error replies among them, give none instead of throwing.
std::optional<std::int64_t> integer_of(const RespValue& reply) {
  if (reply.type == RespType::Integer) return reply.integer;
  if (reply.type == RespType::BulkString || reply.type == RespType::SimpleString) return parse_signed(reply.text);
  return std::nullopt;
}

namespace {

// Reads a CA, client certificate or key file of at most kMaxKeyFileBytes; a failure becomes
// SYS_001 with the path in its text.
std::string read_file_whole(const std::string& path) {
  try {
    return read_input_file(path, kMaxKeyFileBytes);
  } catch (const InputFileError& e) {
    throw make_app_error(ErrorCode::SYS_001, fmt::format("Failed to read TLS certificate '{}': {}", path, e.what()));
  }
}

constexpr std::string_view kSelectDbAndKeys = "SELECT_DB_AND_KEYS";
constexpr std::string_view kKeysWithMetadata = "KEYS_WITH_METADATA";

// The size test amounts to "at least as long as the word", so a text of exactly the word's 18
// bytes matches. The comparison is case-sensitive and starts at the first byte, so leading blanks
// prevent a match.
bool starts_pseudo(std::string_view text, std::string_view word) {
  return text.size() > word.size() - 1 && text.substr(0, word.size()) == word;
}

// The optional count of a pseudo command. A missing word and one that does not parse both give
// 100: for "KEYS_WITH_METADATA user:*" there is no word 2, so the count is 100.
std::uint64_t count_word(const std::vector<std::string>& words, std::size_t index) {
  if (index >= words.size()) return 100;
  return parse_unsigned(words[index]).value_or(100);
}

}  // namespace

// Defined in redis_keys.cpp.
QueryResult list_keys_with_metadata(RedisProvider::Session& session, const std::string& pattern, std::uint64_t count);

}  // namespace redis

using namespace redis;

// ---- session ----

bool RedisProvider::Session::long_limit(bool may_run_long) const {
  // True also when the command time-out is the shorter of the two, so a quick command gets
  // whichever limit is smaller. With 60 s for commands and 10 s for connecting, a quick command
  // gets 10 s; with 5 s and 10 s it gets 5 s.
  return may_run_long || provider_->command_timeout_ <= provider_->options_.connect_timeout;
}

// The result is a point in time, not a duration, so a pipeline given one deadline shares it among
// all its commands.
RedisConnection::Clock::time_point RedisProvider::Session::deadline(bool long_limit) const {
  return RedisConnection::Clock::now() + (long_limit ? provider_->command_timeout_ : provider_->options_.connect_timeout);
}

// Must be called from inside a catch block, because the bare throw passes on the exception being
// handled. It never returns, which is why its callers have no return after it. A time-out under
// the short limit is reworded as an Io error, so checks that treat Timeout specially do not apply
// to it. A limit of 10000 ms reads "10 s", one of 1500 ms reads "1500 ms".
void RedisProvider::Session::rethrow_timeout(const RedisError& error, bool long_limit) const {
  if (error.kind() != RedisErrorKind::Timeout || long_limit) throw;
  const auto ms = provider_->options_.connect_timeout.count();
  throw RedisError(RedisErrorKind::Io, ms % 1000 == 0 ? fmt::format("the server did not answer within {} s", ms / 1000)
                                                      : fmt::format("the server did not answer within {} ms", ms));
}

namespace {

// On a connection marked read-only only a command known to be a read leaves the client, with
// every argument it carries; the session's own SELECT and the words around a queued
// transaction change no data.
void refuse_unless_read(const std::vector<std::string>& args) {
  if (args.empty()) return;
  const std::string cmd = unicode_upper(args[0]);
  // Letting EXEC through opens no way round the check, since pipeline() tests each command between
  // MULTI and EXEC on its own.
  if (cmd == "SELECT" || cmd == "PING" || cmd == "MULTI" || cmd == "EXEC" || cmd == "DISCARD") return;
  // The whole argument list is classified, as a command such as SORT reads or writes depending on
  // its options.
  if (classify_command_words(args).is_read_only) return;
  throw make_app_error(ErrorCode::QUERY_010,
                       fmt::format("The connection is in read-only mode; {} is not a read and was not sent", cmd));
}

}  // namespace

// Sends one command after the read-only check. Error replies come back as values for the caller to
// test; a reply past the ceiling becomes an AppError, and other faults stay RedisError.
RespValue RedisProvider::Session::command(const std::vector<std::string>& args) {
  if (provider_->options_.read_only) refuse_unless_read(args);
  const bool limit = long_limit(may_run_long(args));
  // A reply keeps to the ceiling of one answer; past it the connection is dropped (the next
  // command opens a new one).
  const std::uint64_t ceiling = ceiling_;
  slot_->conn->set_max_reply_bytes(static_cast<std::size_t>(ceiling));
  try {
    return slot_->conn->command(args, deadline(limit));
  } catch (const RedisError& e) {
    if (e.kind() == RedisErrorKind::TooLarge) throw result_ceiling_error(ceiling);
    rethrow_timeout(e, limit);
  }
}

// As command(), but with the caller's own size limit, and a reply past it gives none instead of an
// error, so the caller can go on without that value.
std::optional<RespValue> RedisProvider::Session::command_within(const std::vector<std::string>& args,
                                                                std::uint64_t max_bytes) {
  if (provider_->options_.read_only) refuse_unless_read(args);
  const bool limit = long_limit(may_run_long(args));
  // A limit of 0 is raised to 1, because 0 is the setting pipeline() uses when it applies no
  // ceiling of its own.
  slot_->conn->set_max_reply_bytes(static_cast<std::size_t>(std::max<std::uint64_t>(max_bytes, 1)));
  try {
    return slot_->conn->command(args, deadline(limit));
  } catch (const RedisError& e) {
    if (e.kind() == RedisErrorKind::TooLarge) return std::nullopt;
    rethrow_timeout(e, limit);
  }
}

std::vector<RespValue> RedisProvider::Session::pipeline(const std::vector<std::vector<std::string>>& commands) {
  if (provider_->options_.read_only) {
    // All commands are checked before the first is sent, so a refusal leaves none of them carried
    // out.
    for (const auto& args : commands) refuse_unless_read(args);
  }
  bool any_long = false;
  // The batch has one deadline, so a single command that may run long gives the long limit to all
  // of them.
  for (const auto& args : commands) any_long = any_long || may_run_long(args);
  const bool limit = long_limit(any_long);
  // Set on each send, since the connection is reused and would otherwise keep the limit of the
  // command before.
  slot_->conn->set_max_reply_bytes(0);
  try {
    return slot_->conn->pipeline(commands, deadline(limit));
  } catch (const RedisError& e) {
    rethrow_timeout(e, limit);
  }
}

// Hands out the scan page read in advance if it answers exactly this request and is at most two
// seconds old. It serves one call at most: a page kept for count 100 and asked for with 200 is
// discarded, and the caller must scan itself.
std::optional<RespValue> RedisProvider::Session::take_scan_ahead(std::uint64_t database, std::string_view pattern,
                                                               std::uint64_t count, std::uint64_t cursor) {
  std::optional<ScanAhead> ahead = std::move(ahead_);
  // A moved-from optional still counts as holding a value, so it has to be reset explicitly.
  ahead_.reset();
  if (!ahead || ahead->database != database || ahead->pattern != pattern || ahead->count != count ||
      ahead->cursor != cursor || std::chrono::steady_clock::now() - ahead->read_at > std::chrono::seconds(2)) {
    return std::nullopt;
  }
  return std::move(ahead->reply);
}

void RedisProvider::Session::select_number(std::uint64_t n) {
  // Already selected by our own last SELECT on this connection: nothing to send.
  if (slot_->selected == n) return;
  // Cleared before sending: if SELECT fails, the database is unknown and the next call sends
  // SELECT again instead of relying on an old number.
  slot_->selected.reset();
  try {
    expect_ok(command({"SELECT", std::to_string(n)}));
    slot_->selected = n;
  } catch (const RedisError& e) {
    // A cancel keeps its type so that callers can still recognise it; other faults become an
    // AppError naming the SELECT that failed.
    if (e.kind() == RedisErrorKind::Cancelled) throw;
    AppError err = map_redis_error(e);
    err.add_context("op", fmt::format("SELECT {}", n));
    throw err;
  }
}

// The name is parsed before anything is sent, so an unreadable one leaves the connection on its
// present database.
void RedisProvider::Session::select(std::string_view text) {
  auto n = database_number(text);
  if (!n) throw make_app_error(ErrorCode::QUERY_001, fmt::format("Invalid Redis database name: {}", text));
  select_number(*n);
}

// A negative current_db_ stands for database 0.
void RedisProvider::Session::select_current() {
  const int db = provider_->current_db_.load();
  select_number(db < 0 ? 0 : static_cast<std::uint64_t>(db));
}

// ---- provider ----

RedisProvider::RedisProvider(const ProviderOptions& options) : options_(options) {}

RedisProvider::~RedisProvider() {
  if (settings_ && settings_->password) {
    std::fill(settings_->password->begin(), settings_->password->end(), '\0');
  }
}

std::unique_ptr<DatabaseProvider> new_redis_provider(const ProviderOptions& options) {
  return std::make_unique<RedisProvider>(options);
}

// Returns a shared owner, so the slot outlives a disconnect() on another thread. slot_mutex_
// covers only the pointer; whoever uses the connection must also hold the slot's mutex.
std::shared_ptr<Slot> RedisProvider::current_slot() {
  std::lock_guard g(slot_mutex_);
  return slot_;
}

std::optional<RedisSettings> RedisProvider::settings_copy() {
  std::lock_guard g(slot_mutex_);
  return settings_;
}

// Prepares everything that can fail locally (files, URL, TLS pairing) before opening the
// connection, and publishes slot_ and settings_ together only once it is open. A failure up to
// that point leaves the slot and settings as they were, though options_ is already replaced.
void RedisProvider::connect_with_config(std::string_view url, const ProviderOptions& options) {
  options_ = options;
  std::optional<std::string> ca, cert, key;
  if (options.tls) {
    const TlsMaterial& tls = *options.tls;
    // Certificate and key are only accepted as a pair. This is tested before any file is read, so
    // a missing half is reported as VALID_007 and not as a read error.
    if (tls.client_cert && !tls.client_key) {
      throw make_app_error(ErrorCode::VALID_007, "Redis client certificate requires a client key");
    }
    if (tls.client_key && !tls.client_cert) {
      throw make_app_error(ErrorCode::VALID_007, "Redis client key requires a client certificate");
    }
    if (tls.client_cert && tls.client_key) {
      cert = read_file_whole(*tls.client_cert);
      key = read_file_whole(*tls.client_key);
    }
    // A given CA file verifies the server in every TLS mode.
    if (tls.ca_cert) ca = read_file_whole(*tls.ca_cert);
  }
  const bool material = ca || cert;
  RedisSettings settings;
  try {
    settings = parse_redis_url(url);
  } catch (const RedisError& e) {
    throw make_app_error(ErrorCode::CONN_001, fmt::format("Failed to create Redis {}client: {}", material ? "TLS " : "", e.what()));
  }
  // Certificates have no use on an unencrypted connection, so the combination is refused instead
  // of connecting without them.
  if (material && !settings.tls) {
    throw make_app_error(ErrorCode::CONN_001, "Failed to create Redis TLS client: the URL must use the rediss:// scheme");
  }
  if (ca) {
    settings.verify = true;
    settings.ca_pem = std::move(ca);
  }
  settings.cert_pem = std::move(cert);
  settings.key_pem = std::move(key);
  settings.connect_timeout = options.connect_timeout;
  // Only the exact value "3" changes the protocol; any other leaves what the URL parser set.
  if (auto it = options.extra.find("redis_protocol"); it != options.extra.end() && it->second == "3") settings.protocol = 3;

  std::unique_ptr<RedisConnection> conn;
  try {
    conn = RedisConnection::open(settings);
  } catch (const RedisError& e) {
    // The three branches share CONN_001 and differ in wording: a time-out's text stands alone, and
    // a Config fault is reported as a TLS client problem.
    if (e.kind() == RedisErrorKind::Timeout) throw make_app_error(ErrorCode::CONN_001, e.what());
    if (e.kind() == RedisErrorKind::Config) {
      throw make_app_error(ErrorCode::CONN_001, fmt::format("Failed to create Redis TLS client: {}", e.what()));
    }
    throw make_app_error(ErrorCode::CONN_001, fmt::format("Failed to connect to Redis: {}", e.what()));
  }
  auto slot = std::make_shared<Slot>();
  slot->conn = std::move(conn);
  // Starts the record with the URL's database, so the first select_number() for it sends nothing.
  // This relies on open() leaving the connection on that database.
  slot->selected = settings.database;
  {
    std::lock_guard g(slot_mutex_);
    slot_ = slot;
    settings_ = settings;
  }
  current_db_.store(static_cast<int>(std::min<std::uint64_t>(settings.database, 255)));

  // Other threads can already reach the slot at this point, so the check takes its mutex like any
  // other user of the connection.
  std::unique_lock lock(slot->mutex);
  try {
    // Opening alone does not prove that commands are allowed: a server that wants a login answers
    // this one with NOAUTH, which is reported as CONN_012, apart from other refusals.
    RespValue r = slot->conn->command({"DBSIZE"}, RedisConnection::Clock::now() + options.connect_timeout);
    // A user without the right to DBSIZE is logged in all the same.
    if (r.is_error() && r.error_kind() != "NOPERM") {
      if (r.text.find("NOAUTH") != std::string::npos || r.text.find("WRONGPASS") != std::string::npos) {
        throw make_app_error(ErrorCode::CONN_012, fmt::format("Redis authentication failed: {}", r.text));
      }
      throw make_app_error(ErrorCode::CONN_001, fmt::format("Redis connection check failed: {}", r.text));
    }
  } catch (const RedisError& e) {
    throw make_app_error(ErrorCode::CONN_001, fmt::format("Redis connection check failed: {}", e.what()));
  }
}

void RedisProvider::disconnect() {
  // Declared outside the locked block so that the last reference is dropped after slot_mutex_ is
  // released, and closing the connection does not hold up others. A command still running keeps
  // the slot alive through its own reference.
  std::shared_ptr<Slot> old;
  {
    std::lock_guard g(slot_mutex_);
    old = std::move(slot_);
    slot_.reset();
    // The password's bytes are overwritten before reset(), while the string can still be reached.
    if (settings_ && settings_->password) std::fill(settings_->password->begin(), settings_->password->end(), '\0');
    settings_.reset();
  }
}

bool RedisProvider::is_connected() { return ping(); }

// Waits up to 5 s for the slot and then up to 5 s for the answer, so it can take about 10 s.
// Faults give false instead of an exception, and so does an error reply to PING.
bool RedisProvider::ping() {
  std::shared_ptr<Slot> slot = current_slot();
  if (!slot) return false;
  std::unique_lock lock(slot->mutex, std::chrono::seconds(5));
  // A command holds the connection: it is in use, and it has its own deadline.
  if (!lock.owns_lock()) return true;
  // These fields belong to the slot, so they are looked at only once its mutex is held; a broken
  // connection is reported without sending anything.
  if (slot->broken_lock || !slot->conn || slot->conn->broken()) return false;
  try {
    RespValue r = slot->conn->command({"PING"}, RedisConnection::Clock::now() + std::chrono::seconds(5));
    return !r.is_error();
  } catch (const RedisError&) {
    return false;
  }
}

bool RedisProvider::health_check() { return ping(); }

// ---- queries ----

StatementClassification RedisProvider::classify(std::string_view sql) const { return classify_command(sql); }

AutoLimitEligibility RedisProvider::auto_limit_eligibility(std::string_view sql) const {
  return command_limit_eligibility(sql);
}

// Both pseudo commands turn into a key listing; anything else is sent as a Redis command.
// "SELECT_DB_AND_KEYS 3 user:* 50" lists database 3 with pattern "user:*" and count 50, and
// without the last two words uses "*" and 100.
QueryResult RedisProvider::run_read(std::string_view sql, const std::vector<BindValue>& params,
                                    std::optional<std::string_view> query_id, const ReadContext& read) {
  return with_session(
      [&](Session& s) -> QueryResult {
        s.bound_by(read);
        // Tested before select_current(), because this form names its own database. current_db_ is
        // not changed, so the next ordinary read selects the current one again.
        if (starts_pseudo(sql, kSelectDbAndKeys)) {
          auto words = split_command_words(sql);
          if (words.size() < 2) throw make_app_error(ErrorCode::QUERY_001, "SELECT_DB_AND_KEYS requires a database");
          s.select(words[1]);
          return list_keys_with_metadata(s, words.size() > 2 ? words[2] : "*", count_word(words, 3));
        }
        s.select_current();
        if (starts_pseudo(sql, kKeysWithMetadata)) {
          auto words = split_command_words(sql);
          return list_keys_with_metadata(s, words.size() > 1 ? words[1] : "*", count_word(words, 2));
        }
        auto args = tokenize_command_line(sql);
        if (args.empty()) throw make_app_error(ErrorCode::QUERY_001, "Empty command");
        // Bound values become trailing arguments in their given order: "GET" with one value k is
        // sent as GET k. They are never split, so blanks inside a value stay within one argument.
        for (const auto& p : params) args.push_back(bind_argument(p));
        // Runs after the values are appended, so an argument given as a parameter is judged like
        // one typed in the line.
        refuse_connection_mode_command(args, s.connection().protocol(), s.connection().user());
        // The line may itself change the database, so the remembered number is dropped before
        // sending and the next selection is sent for real.
        s.forget_selection();
        RespValue reply;
        try {
          reply = s.command(args);
        } catch (const RedisError& e) {
          // A lost connection leaves as RedisError for with_session to deal with; a time-out and
          // the remaining faults become a query error here.
          if (e.connection_lost() && e.kind() != RedisErrorKind::Timeout) throw;
          throw make_app_error(ErrorCode::QUERY_001, fmt::format("Redis query failed: {}", e.what()));
        }
        if (reply.is_error()) throw make_app_error(ErrorCode::QUERY_001, fmt::format("Redis query failed: {}", reply.text));
        return format_redis_reply(sql, reply, s.ceiling());
      },
      query_id);
}

QueryResult RedisProvider::execute_read(std::string_view sql, const std::vector<BindValue>& params,
                                        const ReadContext& read) {
  return run_read(sql, params, std::nullopt, read);
}

QueryResult RedisProvider::execute_read_tracked(std::string_view query_id, std::string_view sql,
                                                const std::vector<BindValue>& params, const ReadContext& read) {
  return run_read(sql, params, query_id, read);
}

QueryResult RedisProvider::execute_read_with_pagination(std::string_view sql, const std::vector<BindValue>& params,
                                                        std::uint64_t limit, std::uint64_t offset,
                                                        const ReadContext& read) {
  // No rewrite means the command cannot be paged, and it then runs as given. The rewritten string
  // must stay in this local while run_read() works, since only a view of it is passed.
  auto rewritten = rewrite_range_for_page(sql, limit, offset);
  return run_read(rewritten ? std::string_view(*rewritten) : sql, params, std::nullopt, read);
}

QueryResult RedisProvider::execute_read_with_pagination_tracked(std::string_view query_id, std::string_view sql,
                                                                const std::vector<BindValue>& params,
                                                                std::uint64_t limit, std::uint64_t offset,
                                                                const ReadContext& read) {
  auto rewritten = rewrite_range_for_page(sql, limit, offset);
  return run_read(rewritten ? std::string_view(*rewritten) : sql, params, query_id, read);
}

// Queues the command while a transaction is open, otherwise sends it at once. The count is the
// integer the server replies, so DEL of two existing keys gives 2; a reply of another type, such
// as the OK of SET, counts as 1, and so does a queued command.
std::uint64_t RedisProvider::run_write(std::string_view sql, const std::vector<BindValue>& params,
                                       std::optional<std::string_view> query_id) {
  bool queued = false;
  {
    std::lock_guard g(tx_mutex_);
    queued = in_tx_;
  }
  if (queued) {
    if (!params.empty()) {
      throw make_app_error(ErrorCode::RES_002,
                           "Redis MULTI/EXEC transactions do not yet accept typed params; inline values into the "
                           "query string instead");
    }
    // Split now, by the same rules as an immediate command.
    auto args = tokenize_command_line(sql);
    // No session is held on this path, so protocol and user come from the stored settings, with 2
    // and "default" as fallbacks. A refused command is thus reported when it is entered, not at
    // commit.
    const std::optional<RedisSettings> settings = settings_copy();
    refuse_connection_mode_command(args, settings ? settings->protocol : 2,
                                   settings ? settings->username.value_or("default") : "default");
    std::lock_guard g(queue_mutex_);
    // Empty lines are kept out because commit_transaction() reads the first word of each queued
    // command.
    if (!args.empty()) queue_.push_back(std::move(args));
    return 1;
  }
  return with_session(
      [&](Session& s) -> std::uint64_t {
        auto args = tokenize_command_line(sql);
        if (args.empty()) throw make_app_error(ErrorCode::QUERY_001, "Empty command");
        for (const auto& p : params) args.push_back(bind_argument(p));
        refuse_connection_mode_command(args, s.connection().protocol(), s.connection().user());
        s.select_current();
        // Comes after select_current(), which would otherwise record the number again before a
        // line that may change it.
        s.forget_selection();
        RespValue reply;
        try {
          reply = s.command(args);
        } catch (const RedisError& e) {
          if (e.connection_lost() && e.kind() != RedisErrorKind::Timeout) throw;
          throw make_app_error(ErrorCode::QUERY_004, fmt::format("Redis update failed: {}", e.what()));
        }
        if (reply.is_error()) throw make_app_error(ErrorCode::QUERY_004, fmt::format("Redis update failed: {}", reply.text));
        if (reply.type == RespType::Integer) return static_cast<std::uint64_t>(reply.integer);
        return 1;
      },
      query_id);
}

std::uint64_t RedisProvider::execute_write(std::string_view sql, const std::vector<BindValue>& params) {
  return run_write(sql, params, std::nullopt);
}

std::uint64_t RedisProvider::execute_write_tracked(std::string_view query_id, std::string_view sql,
                                                   const std::vector<BindValue>& params) {
  return run_write(sql, params, query_id);
}

// The type hints are ignored, as Redis arguments carry no column types.
std::uint64_t RedisProvider::execute_write_tracked_typed(std::string_view query_id, std::string_view sql,
                                                         const std::vector<BindValue>& params, const ParamTypeHints&) {
  return run_write(sql, params, query_id);
}

namespace {

// Shares the cancel state with the provider, so a handle stays usable after the provider is gone.
// The state's mutex is held from the test of conn to abort(), so the pointer cannot be changed
// under that mutex in between.
class RedisCancelHandle final : public CancelHandle {
 public:
  explicit RedisCancelHandle(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
  CancelResult cancel(std::string_view query_id) override {
    std::lock_guard g(state_->mutex);
    // The id is compared only when one is recorded. With "q1" recorded, a request for "q2" is
    // NotTracked; with none recorded, any id stops the running command.
    if (state_->conn == nullptr || (state_->query_id && *state_->query_id != query_id)) {
      return CancelResult{true, false, CancelOutcome::NotTracked};
    }
    // Closing the connection is the only way to stop a command; the next operation reopens it.
    state_->cancelled = true;
    // The flag is set first, so the thread whose command breaks off can already tell a cancel from
    // a network fault.
    state_->conn->abort();
    return CancelResult{true, false, CancelOutcome::Requested};
  }
  // A blocking command (BLPOP, XREAD BLOCK, WAIT ...) ends with its connection.
  void cancel_all() noexcept override {
    // Locking a mutex can throw, and an exception leaving a noexcept function would end the
    // process.
    try {
      std::lock_guard g(state_->mutex);
      if (state_->conn == nullptr) return;
      state_->cancelled = true;
      state_->conn->abort();
    } catch (...) {
    }
  }

 private:
  std::shared_ptr<CancelState> state_;
};

}  // namespace

std::shared_ptr<CancelHandle> RedisProvider::cancel_handle() { return std::make_shared<RedisCancelHandle>(cancel_); }

CancelResult RedisProvider::cancel_running_query(std::string_view query_id) {
  return RedisCancelHandle(cancel_).cancel(query_id);
}

// Export, truncate, import and drop have no Redis form here and throw SCHEMA_011 whatever their
// arguments.
std::string RedisProvider::export_select_statement(std::string_view, const std::optional<std::vector<std::string>>&,
                                                   const std::vector<FilterCondition>&) {
  throw make_app_error(ErrorCode::SCHEMA_011, "Export is not supported for Redis");
}

std::vector<std::string> RedisProvider::truncate_statements(std::string_view, const TruncateOptions&) {
  throw make_app_error(ErrorCode::SCHEMA_011, "Truncate is not supported for Redis");
}

InsertStatement RedisProvider::insert_rows_statement(std::string_view, const std::vector<std::string>&,
                                                     const std::vector<std::vector<Json>>&, const ColumnTypeMap*) {
  throw make_app_error(ErrorCode::SCHEMA_011, "Import is not supported for Redis");
}

std::string RedisProvider::drop_object_statement(DropObjectKind, std::string_view, std::optional<std::string_view>) {
  throw make_app_error(ErrorCode::SCHEMA_011, "Drop table is not supported for Redis");
}

std::string RedisProvider::rename_table_statement(std::string_view database, std::string_view old_name,
                                                  std::string_view new_name) const {
  return rename_table_sql(SqlDialect::Generic, database, old_name, new_name);
}

// A string row_id is taken as a hash field and gives HSET, anything else gives SET on the key. For
// table "user:1", row_id "name" and value "Ann" the command is HSET user:1 name Ann. The order of
// params matters, because they are appended to the command word as they stand.
StatementWithParams RedisProvider::update_cell_statement(std::string_view table, const Json& row_id, std::string_view,
                                                         const Json& value) const {
  // The command word alone; key, field and value travel as parameters, one argument each.
  auto text_of = [](const Json& v) -> std::string {
    // Strings are taken bare, since dump() would put JSON quotes into the stored value. Null
    // becomes empty text, and 5 becomes "5".
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
  };
  StatementWithParams out;
  if (row_id.is_string()) {
    out.sql = "HSET";
    out.params = {{"key", Json(std::string(table))}, {"field", row_id}, {"value", Json(text_of(value))}};
  } else {
    out.sql = "SET";
    out.params = {{"key", Json(std::string(table))}, {"value", Json(text_of(value))}};
  }
  return out;
}

// ---- transactions ----

void RedisProvider::begin_transaction() {
  {
    // Nothing goes to the server here; MULTI is sent with the queue at commit. tx_mutex_ and
    // queue_mutex_ are taken one after the other and never held together, so their order cannot
    // deadlock.
    std::lock_guard g(tx_mutex_);
    if (in_tx_) throw make_app_error(ErrorCode::TX_002, "Transaction already in progress");
    in_tx_ = true;
  }
  std::lock_guard g(queue_mutex_);
  queue_.clear();
}

void RedisProvider::commit_transaction() {
  {
    std::lock_guard g(tx_mutex_);
    if (!in_tx_) throw make_app_error(ErrorCode::TX_003, "No transaction in progress");
  }
  std::vector<std::vector<std::string>> queued;
  {
    std::lock_guard g(queue_mutex_);
    // Copied, not moved, so that a commit which fails before EXEC leaves the queue in place for
    // another try or a rollback.
    queued = queue_;
  }
  std::optional<AppError> failure;
  // An empty transaction ends without any traffic.
  if (!queued.empty()) {
    // Decides what an exception means below: until it is set the transaction stays open,
    // afterwards it is closed in any case.
    bool executed = false;
    try {
      with_session([&](Session& s) {
        s.select_current();
        std::vector<std::vector<std::string>> block;
        block.reserve(queued.size() + 2);
        block.push_back({"MULTI"});
        for (const auto& c : queued) block.push_back(c);
        block.push_back({"EXEC"});
        // A queued command may be a SELECT, so the remembered database cannot be relied on after
        // the block.
        s.forget_selection();
        std::vector<RespValue> replies;
        try {
          replies = s.pipeline(block);
        } catch (const RedisError& e) {
          throw make_app_error(ErrorCode::TX_003, fmt::format("Failed to execute transaction: {}", e.what()));
        }
        // Three queued commands give five replies: 0 for MULTI, 1 to 3 for the queued commands,
        // and 4 for EXEC.
        const RespValue& exec = replies.back();
        if (exec.is_error() || exec.type != RespType::Array) {
          // Refused before it ran (EXECABORT): nothing was applied, the transaction stays open.
          std::string text = exec.is_error() ? exec.text : "the transaction was not executed";
          // Skips the replies of MULTI and EXEC, so reply i belongs to queued[i - 1]. Only the
          // first error is added to the message.
          for (std::size_t i = 1; i + 1 < replies.size(); ++i) {
            if (replies[i].is_error()) {
              text += fmt::format("; command {} ({}): {}", i, queued[i - 1][0], replies[i].text);
              break;
            }
          }
          throw make_app_error(ErrorCode::TX_003, fmt::format("Failed to execute transaction: {}", text));
        }
        executed = true;
        std::vector<std::string> errors;
        // EXEC's array holds one result per queued command in the same order, so here the indexes
        // match directly and only the shown number is counted from 1.
        for (std::size_t i = 0; i < exec.items.size() && i < queued.size(); ++i) {
          if (exec.items[i].is_error()) {
            errors.push_back(fmt::format("command {} ({}): {}", i + 1, queued[i][0], exec.items[i].text));
          }
        }
        if (!errors.empty()) {
          // Kept for later instead of thrown, because the flag and queue must be cleared first.
          // Redis does not undo the commands that succeeded, so the transaction cannot be offered
          // for a retry.
          failure = make_app_error(
              ErrorCode::TX_003,
              fmt::format("Failed to execute transaction: {} of {} commands failed, the others were applied: {}",
                          errors.size(), queued.size(), fmt::join(errors, "; ")));
        }
      });
    } catch (const AppError&) {
      // Once EXEC has run, an AppError from the rest of the session is dropped here, so it cannot
      // leave open a transaction that was already applied.
      if (!executed) throw;
    }
  }
  // EXEC has run: the transaction is over whatever its commands answered.
  {
    std::lock_guard g(tx_mutex_);
    in_tx_ = false;
  }
  {
    std::lock_guard g(queue_mutex_);
    queue_.clear();
  }
  if (failure) throw *failure;
}

void RedisProvider::rollback_transaction() {
  {
    // A rollback is purely local, since no queued command has been sent yet.
    std::lock_guard g(tx_mutex_);
    if (!in_tx_) throw make_app_error(ErrorCode::TX_004, "No transaction in progress");
  }
  {
    // Emptied while in_tx_ is still true: a new begin_transaction() is refused until the flag
    // falls, so its queue cannot be the one cleared here.
    std::lock_guard g(queue_mutex_);
    queue_.clear();
  }
  std::lock_guard g(tx_mutex_);
  in_tx_ = false;
}

bool RedisProvider::in_transaction() {
  std::lock_guard g(tx_mutex_);
  return in_tx_;
}

// ---- console ----

QueryResult RedisProvider::console_exec(std::string_view database, std::string_view command,
                                        const std::vector<BindValue>& params, std::optional<ConsolePage> page,
                                        const ReadContext& read) {
  // Selects the database named by the caller and leaves current_db_ alone. It does not look at
  // in_tx_, so a console line is sent at once even while a transaction collects writes.
  return with_session([&](Session& s) -> QueryResult {
    s.bound_by(read);
    s.select(database);
    if (starts_pseudo(command, kSelectDbAndKeys)) {
      auto words = split_command_words(command);
      if (words.size() < 2) throw make_app_error(ErrorCode::QUERY_001, "SELECT_DB_AND_KEYS requires a database");
      // The database in the line overrides the one the console passed.
      s.select(words[1]);
      return list_keys_with_metadata(s, words.size() > 2 ? words[2] : "*", count_word(words, 3));
    }
    if (starts_pseudo(command, kKeysWithMetadata)) {
      auto words = split_command_words(command);
      return list_keys_with_metadata(s, words.size() > 1 ? words[1] : "*", count_word(words, 2));
    }
    std::optional<std::string> rewritten;
    if (page) rewritten = rewrite_range_for_page(command, page->limit, page->offset);
    const std::string_view line = rewritten ? std::string_view(*rewritten) : command;
    auto args = tokenize_command_line(line);
    if (args.empty()) throw make_app_error(ErrorCode::QUERY_001, "Empty command");
    for (const auto& p : params) args.push_back(bind_argument(p));
    refuse_connection_mode_command(args, s.connection().protocol(), s.connection().user());
    s.forget_selection();
    // Faults are not reworded here as in run_read(): a RedisError goes straight to with_session,
    // and an error reply below keeps the server's text without a prefix.
    RespValue reply = s.command(args);
    if (reply.is_error()) throw make_app_error(ErrorCode::QUERY_001, reply.text);
    // Formatting gets the command as typed, not the line rewritten for the page.
    return format_redis_reply(command, reply, s.ceiling());
  });
}

}  // namespace qv
