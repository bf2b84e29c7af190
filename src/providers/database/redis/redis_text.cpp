/*
 * Turns typed Redis commands into words and decisions, and Redis replies into JSON, display text
 * and tables. A command's first word is upper-cased and looked up in constant tables, which
 * settles its kind, whether it counts as a read and whether it may wait long; separate checks
 * refuse it on the shared connection or rewrite its range for a page. Replies are trees, so
 * reply_to_json walks them recursively, and format_redis_reply builds rows from its cells before
 * finish_result fills in the counters. Nothing is remembered between calls, so the order of checks
 * inside each function matters, not the order of calls.
 */
#include "providers/database/redis/redis_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "domain/database/result_ceiling.hpp"
#include "providers/database/common/row_keys.hpp"
#include "support/errors/errors.hpp"
#include "support/text/command_line.hpp"
#include "support/text/unicode.hpp"
#include "support/text/base64.hpp"
#include "support/text/ascii.hpp"

namespace qv::redis {

namespace {

// Names are stored in upper case, so look them up with an upper-cased word. A name added here is
// reported as read-only whatever its arguments are; a command that writes in some of its forms
// needs its own branch in classify_command_words, as SORT has.
const std::set<std::string_view, std::less<>> kRead{
    "COMMAND", "DBSIZE", "DUMP", "ECHO", "EXISTS", "EXPIRETIME", "GET", "GETRANGE", "HEXISTS", "HGET",
    "HGETALL", "HKEYS", "HLEN", "HMGET", "HSCAN", "HVALS", "INFO", "KEYS", "LASTSAVE", "LINDEX", "LLEN",
    "LPOS", "LRANGE", "MGET", "OBJECT", "PEXPIRETIME", "PING", "PTTL", "PUBSUB", "RANDOMKEY", "SCAN",
    "SCARD", "SDIFF", "SINTER", "SISMEMBER", "SMEMBERS", "SRANDMEMBER", "SSCAN", "STRLEN", "SUNION",
    "TIME", "TTL", "TYPE", "XINFO", "XLEN", "XPENDING", "XRANGE", "XREAD", "XREVRANGE", "ZCARD",
    "ZCOUNT", "ZRANGE", "ZRANGEBYLEX", "ZRANGEBYSCORE", "ZRANK", "ZREVRANGE", "ZREVRANGEBYSCORE",
    "ZREVRANK", "ZSCAN", "ZSCORE",
    // The console's own listings, answered from SCAN, TYPE and TTL.
    "KEYS_WITH_METADATA", "SELECT_DB_AND_KEYS"};

// GETEX and TOUCH belong here although they return data or a count, because they can change a
// key's expiry or access time. A command found in no table is classified Unknown, which is not
// read-only either.
const std::set<std::string_view, std::less<>> kWrite{
    "APPEND", "BLMOVE", "BLPOP", "BRPOP", "BRPOPLPUSH", "BZMPOP", "BZPOPMAX", "BZPOPMIN", "COPY", "DECR",
    "DECRBY", "DEL", "EXPIRE", "EXPIREAT", "GETDEL", "GETEX", "GETSET", "HDEL", "HINCRBY", "HINCRBYFLOAT",
    "HMSET", "HSET", "HSETNX", "INCR", "INCRBY", "INCRBYFLOAT", "LINSERT", "LMOVE", "LPOP", "LPUSH",
    "LPUSHX", "LREM", "LSET", "LTRIM", "MOVE", "MSET", "MSETNX", "PERSIST", "PEXPIRE", "PEXPIREAT",
    "PSETEX", "PUBLISH", "RENAME", "RENAMENX", "RESTORE", "RPOP", "RPOPLPUSH", "RPUSH", "RPUSHX", "SADD",
    "SDIFFSTORE", "SET", "SETEX", "SETNX", "SETRANGE", "SINTERSTORE", "SMOVE", "SPOP", "SREM",
    "SUNIONSTORE", "TOUCH", "UNLINK", "XACK", "XADD", "XAUTOCLAIM", "XCLAIM", "XDEL", "XGROUP", "XSETID",
    "XTRIM", "ZADD", "ZDIFFSTORE", "ZINCRBY", "ZINTERSTORE", "ZMPOP", "ZPOPMAX", "ZPOPMIN", "ZRANGESTORE",
    "ZREM", "ZUNIONSTORE"};

// These reach beyond single values: whole databases are emptied or swapped, or keys are moved to
// another server.
const std::set<std::string_view, std::less<>> kDdl{"FLUSHALL", "FLUSHDB", "MIGRATE", "SWAPDB"};
const std::set<std::string_view, std::less<>> kTcl{"DISCARD", "EXEC", "MULTI", "UNWATCH", "WATCH"};
// Scripts and functions sit here, the _RO forms included, so they are never reported as read-only:
// their words do not show what the script does.
const std::set<std::string_view, std::less<>> kUtility{
    "AUTH", "EVAL", "EVALSHA", "EVALSHA_RO", "EVAL_RO", "FCALL", "FCALL_RO", "FUNCTION", "PSUBSCRIBE",
    "PUNSUBSCRIBE", "QUIT", "RESET", "SCRIPT", "SELECT", "SSUBSCRIBE", "SUBSCRIBE", "SUNSUBSCRIBE",
    "UNSUBSCRIBE"};

// Commands whose effect depends on the second word. The sets list the reading subcommands; any
// other subcommand is classified as a write, so one that is unknown here errs on the strict side.
const std::unordered_map<std::string_view, std::set<std::string_view, std::less<>>> kSubcommands{
    {"ACL", {"CAT", "DRYRUN", "GETUSER", "LIST", "LOG", "USERS", "WHOAMI"}},
    {"CLIENT", {"GETNAME", "GETREDIR", "ID", "INFO", "LIST", "TRACKINGINFO"}},
    {"CLUSTER", {"COUNTKEYSINSLOT", "GETKEYSINSLOT", "INFO", "KEYSLOT", "LINKS", "MYID", "NODES", "SHARDS", "SLOTS"}},
    {"CONFIG", {"GET"}},
    {"MEMORY", {"DOCTOR", "MALLOC-STATS", "STATS", "USAGE"}},
    {"SLOWLOG", {"GET", "LEN"}},
};

// Commands that wait by design (blocking reads, WAIT) or can keep a busy server working for long.
const std::set<std::string_view, std::less<>> kMayRunLong{
    "BITOP",  "BLMOVE",   "BLMPOP",   "BLPOP",     "BRPOP",       "BRPOPLPUSH",  "BZMPOP",      "BZPOPMAX",
    "BZPOPMIN", "DEBUG",  "EVAL",     "EVALSHA",   "EVALSHA_RO",  "EVAL_RO",     "EXEC",        "FCALL",
    "FCALL_RO", "FLUSHALL", "FLUSHDB", "FUNCTION", "KEYS",        "MIGRATE",     "SAVE",        "SCRIPT",
    "SDIFFSTORE", "SINTERSTORE", "SORT", "SORT_RO", "SUNIONSTORE", "SWAPDB",     "WAIT",        "WAITAOF",
    "XREAD",  "XREADGROUP", "ZDIFFSTORE", "ZINTERSTORE", "ZUNIONSTORE"};

// Words split at ASCII white space only (the whole-range test does not read quotes).
std::vector<std::string_view> ascii_words(std::string_view text) {
  // The returned words are views into the caller's text and must not outlive it.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // White space at the end of the text leaves start equal to i, and no empty word is added for
    // it.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Expects command, key, start, stop in that order, with further options allowed after them. The
// bounds are compared as text, so "00" in place of "0" does not count as the whole range.
bool whole_range(const std::vector<std::string>& words) {
  return words.size() >= 4 && words[2] == "0" && words[3] == "-1";
}

// Gives the significant digits as one whole number and the power of ten to multiply it by: 12.5 is
// written "1.25e+01", which yields "125" and exponent 1 - 3 + 1 = -1, and 125 * 10^-1 is 12.5. The
// value must be finite, since "inf" and "nan" have no 'e' to find; score_text deals with those,
// the sign and zero before it calls this.
std::string digits_exponent(double v, int& exponent) {
  // Shortest round-trip digits in scientific form: d.ddde[+-]xx.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  auto e = s.find('e');
  std::string mantissa(s.substr(0, e));
  int exp10 = 0;
  // from_chars accepts a leading '-' but not a '+', so the plus sign is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // value = 0.digits... : digits d1 d2 ... with d1 before the point at 10^exp10.
  exponent = exp10 - static_cast<int>(digits.size()) + 1;
  return digits;
}

}  // namespace

std::vector<std::string> tokenize_command_line(std::string_view text) {
  std::vector<std::string> words;
  for (CommandLineWord& w : command_line_words(text)) words.push_back(std::move(w.text));
  return words;
}

// Used where just the leading word of a statement matters. A quoted argument falls apart here: GET
// "a b" gives three words, the quotes still attached, where tokenize_command_line gives two.
std::vector<std::string> split_command_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  std::size_t start = 0;
  while (i < text.size()) {
    // white_space_at gives the length of the white space found at this byte, which may be more
    // than one because Unicode spaces take several bytes in UTF-8; 0 means the byte belongs to a
    // word.
    if (std::size_t ws = white_space_at(text, i); ws > 0) {
      if (i > start) words.emplace_back(text.substr(start, i - start));
      i += ws;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) words.emplace_back(text.substr(start));
  return words;
}

StatementClassification classify_command(std::string_view text) {
  return classify_command_words(tokenize_command_line(text));
}

// The binds join the words before the lookup because they can change the verdict: "SORT k" alone
// is a read, but with the binds STORE and dst it is a write.
StatementClassification classify_command_with_binds(std::string_view text, const std::vector<BindValue>& binds) {
  auto words = tokenize_command_line(text);
  try {
    for (const auto& b : binds) words.push_back(bind_argument(b));
  } catch (const AppError&) {
    // Such a command is refused before it is sent; nothing of it is a read.
    return {StatementKind::Unknown, false};
  }
  return classify_command_words(words);
}

std::string bind_argument(const BindValue& v) {
  // A null becomes an empty argument and a boolean 1 or 0, as arguments are plain strings. Bytes
  // are passed on unencoded, so they may hold zero bytes or invalid UTF-8.
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "";
        else if constexpr (std::is_same_v<T, bool>) return x ? "1" : "0";
        else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) return std::to_string(x);
        else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) return shortest_double(x);
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, BindBytes>) return std::string(x.data.begin(), x.data.end());
        else if constexpr (std::is_same_v<T, BindDecimal> || std::is_same_v<T, BindDate> ||
                           std::is_same_v<T, BindTime> || std::is_same_v<T, BindDateTime> ||
                           std::is_same_v<T, BindUuid>) {
          return x.text;
        } else {
          // Kinds without an argument form end here. classify_command_with_binds catches this
          // error and answers Unknown, while other callers see it thrown.
          throw unsupported_param_kind_error("Redis", param_kind_of(v));
        }
      },
      v.value);
}

// The flag in the result is the read-only verdict and is separate from the kind: DEBUG has kind
// Read yet is not read-only, and WAIT has kind Utility yet is. Callers that guard against changes
// must test the flag, not the kind.
StatementClassification classify_command_words(const std::vector<std::string>& words) {
  if (words.empty()) return {StatementKind::Unknown, false};
  const std::string cmd = unicode_upper(words[0]);
  if (cmd == "SORT") {
    // Starts after the key, so a key that is itself named "store" does not count. Any later word
    // equal to STORE makes the command a write, even if it is the value of another option.
    for (std::size_t i = 2; i < words.size(); ++i) {
      if (ascii_iequals(words[i], "STORE")) return {StatementKind::Write, false};
    }
    return {StatementKind::Read, true};
  }
  if (kRead.count(cmd) != 0) return {StatementKind::Read, true};
  if (cmd == "DEBUG") return {StatementKind::Read, false};
  if (kWrite.count(cmd) != 0) return {StatementKind::Write, false};
  if (kDdl.count(cmd) != 0) return {StatementKind::Ddl, false};
  if (kTcl.count(cmd) != 0) return {StatementKind::Tcl, false};
  if (kUtility.count(cmd) != 0) return {StatementKind::Utility, false};
  if (cmd == "WAIT" || cmd == "WAITAOF") return {StatementKind::Utility, true};
  if (auto it = kSubcommands.find(cmd); it != kSubcommands.end()) {
    // Without a subcommand there is nothing to judge, so the answer is Unknown rather than a read.
    if (words.size() < 2) return {StatementKind::Unknown, false};
    const std::string sub = unicode_upper(words[1]);
    if (it->second.count(sub) == 0) return {StatementKind::Write, false};
    // ACL LOG [count | RESET]: RESET empties the server's log.
    if (cmd == "ACL" && sub == "LOG" && words.size() > 2 &&
        (words.size() > 3 || words[2].empty() ||
         !std::all_of(words[2].begin(), words[2].end(), [](char c) { return c >= '0' && c <= '9'; }))) {
      return {StatementKind::Write, false};
    }
    return {StatementKind::Read, true};
  }
  return {StatementKind::Unknown, false};
}

namespace {

// HELLO [protover [AUTH user password] [SETNAME name]]: whether it changes the protocol or the user.
bool hello_changes_connection(const std::vector<std::string>& words, int protocol, std::string_view user) {
  // A bare HELLO names neither a protocol nor a user, so it leaves both as they are.
  if (words.size() < 2) return false;
  // Compared as text: with protocol 3, "HELLO 3" goes on to the option check and "HELLO 2" or
  // "HELLO 03" counts as a change.
  if (words[1] != std::to_string(protocol)) return true;
  for (std::size_t i = 2; i < words.size(); ++i) {
    // An AUTH with no user after it is treated as a change too.
    if (ascii_iequals(words[i], "AUTH")) return i + 1 >= words.size() || words[i + 1] != user;
    // Skips the name that follows, so that a connection called "AUTH" is not taken for the option.
    if (ascii_iequals(words[i], "SETNAME")) ++i;
  }
  return false;
}

// CLIENT KILL in its filter form with SKIPME yes (the default) never closes the connection that
// sends it; the old form (an address alone), SKIPME no and anything not read as filter pairs may.
bool client_kill_may_reach_caller(const std::vector<std::string>& words) {
  if (words.size() < 4 || (words.size() - 2) % 2 != 0) return true;
  for (std::size_t i = 2; i + 1 < words.size(); i += 2) {
    if (ascii_iequals(words[i], "SKIPME") && !ascii_iequals(words[i + 1], "yes")) return true;
  }
  return false;
}

}  // namespace

// Returns silently when the command may run. Each branch that matches sets the reason, and the
// error is thrown at one place at the end; a new refusal needs just another branch.
void refuse_connection_mode_command(const std::vector<std::string>& words, int protocol, std::string_view user) {
  if (words.empty()) return;
  const std::string cmd = unicode_upper(words[0]);
  std::string name = cmd;
  // Null means allowed. The reason is appended directly to the message, so each text brings its
  // own leading "; " or ": ".
  const char* why = nullptr;
  if (cmd == "MULTI" || cmd == "EXEC" || cmd == "DISCARD" || cmd == "WATCH") {
    why = "; run the commands in a session transaction instead, which sends them as one MULTI/EXEC block";
  } else if (cmd == "MONITOR") {
    why = ": it turns the connection into a stream of the server's command log";
  } else if (cmd == "SUBSCRIBE" || cmd == "PSUBSCRIBE" || cmd == "SSUBSCRIBE") {
    why = ": it leaves the connection in subscriber mode; use the pub/sub listener instead";
  } else if (cmd == "CLIENT" && words.size() > 1 && ascii_iequals(words[1], "REPLY")) {
    name = "CLIENT REPLY";
    why = ": the connection's replies would stop or be skipped";
  } else if (cmd == "CLIENT" && words.size() > 1 && ascii_iequals(words[1], "TRACKING")) {
    name = "CLIENT TRACKING";
    why = ": the server's invalidation messages would interleave with the replies";
  } else if (cmd == "CLIENT" && words.size() > 1 && ascii_iequals(words[1], "KILL") &&
             client_kill_may_reach_caller(words)) {
    name = "CLIENT KILL";
    why = ": it may close the connection itself; give it filters and leave SKIPME at yes";
  } else if (cmd == "SYNC" || cmd == "PSYNC") {
    why = ": it turns the connection into a replication stream";
  } else if (cmd == "REPLCONF") {
    why = ": it belongs to a replica's link, and some of its forms are never answered";
  } else if (cmd == "HELLO" && hello_changes_connection(words, protocol, user)) {
    why = ": the connection keeps the protocol and the user it logged in with";
  } else if (cmd == "AUTH" && words.size() > 2 && words[1] != user) {
    why = ": the connection keeps the user it logged in with";
  } else if (cmd == "AUTH" && words.size() == 2 && user != "default") {
    why = ": the connection keeps the user it logged in with";
  } else if (cmd == "RESET") {
    why = ": it would end the connection's login and selected database";
  } else if (cmd == "QUIT") {
    why = ": it would close the connection; use disconnect instead";
  }
  if (why == nullptr) return;
  throw make_app_error(ErrorCode::VALID_001, fmt::format("{} cannot run on the shared Redis connection{}", name, why));
}

AutoLimitEligibility command_limit_eligibility(std::string_view text) {
  const auto words = tokenize_command_line(text);
  // An empty statement has nothing to limit, so it is left alone.
  if (words.empty()) return AutoLimitEligibility::AlreadyLimited;
  static const std::set<std::string_view, std::less<>> kCut{
      "KEYS", "SCAN", "MGET", "HKEYS", "HVALS", "HSCAN", "SSCAN", "ZSCAN", "XRANGE", "HGETALL", "SMEMBERS", "XREVRANGE"};
  const std::string cmd = unicode_upper(words[0]);
  if (kCut.count(cmd) != 0) return AutoLimitEligibility::NotEligible;
  if (cmd == "LRANGE" || cmd == "ZRANGE" || cmd == "ZREVRANGE") {
    // Split the same way as in rewrite_range_for_page, so that a statement called Eligible here is
    // one that function can rewrite. A quoted key with a space, as in LRANGE "my key" 0 -1, moves
    // the bounds to later positions and the statement is left as typed.
    auto w = ascii_words(text);
    return w.size() >= 4 && w[2] == "0" && w[3] == "-1" ? AutoLimitEligibility::Eligible
                                                         : AutoLimitEligibility::AlreadyLimited;
  }
  return AutoLimitEligibility::AlreadyLimited;
}

std::optional<std::string> rewrite_range_for_page(std::string_view text, std::uint64_t limit, std::uint64_t offset) {
  auto w = ascii_words(text);
  // Checks the whole-range form itself and gives none for anything else, so it can be called
  // without asking command_limit_eligibility first.
  std::vector<std::string> words(w.begin(), w.end());
  if (!whole_range(words)) return std::nullopt;
  const std::string cmd = unicode_upper(words[0]);
  if (cmd != "LRANGE" && cmd != "ZRANGE" && cmd != "ZREVRANGE") return std::nullopt;
  std::uint64_t stop = offset;
  if (limit > 0) {
    // Redis range ends are inclusive, hence the - 1: limit 100 at offset 200 reads 200 to 299. The
    // sum is tested before it is made, and where it would wrap round, stop is held at the largest
    // value. The test on limit above keeps limit - 1 from wrapping at 0.
    stop = limit - 1 > std::numeric_limits<std::uint64_t>::max() - offset ? std::numeric_limits<std::uint64_t>::max()
                                                                          : offset + limit - 1;
  }
  std::string out = fmt::format("{} {} {} {}", cmd, words[1], offset, stop);
  // Later options such as WITHSCORES are kept in order, joined by single spaces.
  for (std::size_t i = 4; i < words.size(); ++i) out += " " + words[i];
  return out;
}

namespace {

bool ascii_only(std::string_view bytes) {
  for (char c : bytes) {
    // A set high bit marks a byte outside ASCII; ASCII text is already valid UTF-8 and needs no
    // repair.
    if ((static_cast<unsigned char>(c) & 0x80) != 0) return false;
  }
  return true;
}

}  // namespace

// Only the command name is looked at, in any letter case, so XREAD counts as long even without its
// BLOCK option. An empty command is not long.
bool may_run_long(const std::vector<std::string>& args) {
  return !args.empty() && kMayRunLong.count(unicode_upper(args[0])) != 0;
}

std::string repaired_utf8(std::string_view bytes) {
  return ascii_only(bytes) ? std::string(bytes) : lossy_utf8(bytes);
}

std::string text_or_binary(std::string_view bytes) {
  // Meant for values, not names: a valid text that itself begins with "binary:" is returned
  // unchanged and then looks like an encoded one. Names that must be turned back into bytes go
  // through name_text and argument_bytes.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return "binary:" + base64_encode(bytes);
}

std::string name_text(std::string_view bytes) { return shown_bytes_text(bytes); }

std::string argument_bytes(std::string_view text) {
  // Only the form a listing shows for these bytes stands for them: other text is itself.
  std::optional<std::string> bytes = shown_text_bytes(text);
  return bytes ? std::move(*bytes) : std::string(text);
}

Json reply_to_json(const RespValue& r) {
  switch (r.type) {
    case RespType::Nil: return nullptr;
    case RespType::Integer: return r.integer;
    case RespType::BulkString: return text_or_binary(r.text);
    case RespType::SimpleString: return r.text;
    case RespType::Verbatim: return r.text;
    case RespType::BigNumber: return r.text;
    case RespType::Boolean: return r.boolean;
    case RespType::Double:
      // JSON has no NaN or infinity, so such a score becomes null; reply_to_text spells it out
      // instead.
      if (std::isnan(r.number) || std::isinf(r.number)) return nullptr;
      return r.number;
    case RespType::Array:
    case RespType::Set: {
      Json arr = Json::array();
      for (const auto& i : r.items) arr.push_back(reply_to_json(i));
      return arr;
    }
    case RespType::Map: {
      Json obj = Json::object();
      // A map's items are stored flat as key, value, key, value. The bound i + 1 drops a last key
      // that has no value.
      for (std::size_t i = 0; i + 1 < r.items.size(); i += 2) {
        Json key = reply_to_json(r.items[i]);
        // JSON object names must be strings, so a key that does not turn into one, such as an
        // integer, is stored as "unknown". When a name comes up again, the later value replaces
        // the earlier.
        std::string name = key.is_string() ? key.get<std::string>() : "unknown";
        obj[name] = reply_to_json(r.items[i + 1]);
      }
      return obj;
    }
    case RespType::Attribute: return r.items.empty() ? Json(nullptr) : reply_to_json(r.items.front());
    case RespType::Push: {
      Json obj = Json::object();
      // The first item names the kind of message and the rest are its data; an empty push gives an
      // empty kind and an empty list.
      std::string kind = r.items.empty() ? "" : reply_to_text(r.items.front());
      obj["push_kind"] = kind;
      Json data = Json::array();
      for (std::size_t i = 1; i < r.items.size(); ++i) data.push_back(reply_to_json(r.items[i]));
      obj["data"] = std::move(data);
      return obj;
    }
    case RespType::Error: {
      auto kind = r.error_kind();
      // Relies on error_kind giving the start of the text: with the kind WRONGTYPE, "WRONGTYPE bad
      // key" becomes "Error: WRONGTYPE: bad key". The separating space is taken off so that it is
      // not doubled.
      std::string_view detail = std::string_view(r.text).substr(kind.size());
      if (!detail.empty() && detail.front() == ' ') detail.remove_prefix(1);
      return fmt::format("Error: {}: {}", kind, lossy_utf8(detail));
    }
  }
  // The switch has no default, so a compiler can warn when a new RespType is not handled; this
  // return covers values outside the listed ones.
  return nullptr;
}

// A whole number has no decimal point here, so 2.0 gives "2" where score_text gives "2.0".
std::string shortest_double(double value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, static_cast<std::size_t>(r.ptr - buf));
}

std::string reply_to_text(const RespValue& r) {
  switch (r.type) {
    case RespType::Nil: return "";
    case RespType::Integer: return std::to_string(r.integer);
    case RespType::BulkString: return repaired_utf8(r.text);
    case RespType::SimpleString: return r.text;
    case RespType::Boolean: return r.boolean ? "true" : "false";
    case RespType::Double: {
      if (std::isnan(r.number)) return "nan";
      if (std::isinf(r.number)) return r.number > 0 ? "inf" : "-inf";
      // Fixed notation writes out every place, so 1e21 takes 22 digits and the smallest doubles
      // need over 300 characters; 512 holds the longest of them.
      char buf[512];
      auto res = std::to_chars(buf, buf + sizeof buf, r.number, std::chars_format::fixed);
      return std::string(buf, static_cast<std::size_t>(res.ptr - buf));
    }
    // The remaining types are shown as JSON, so one that is a single string there, such as
    // verbatim text, comes out in quotes.
    default: return reply_to_json(r).dump();
  }
}

std::string truncate_value(std::string_view text, std::size_t limit) {
  return truncate_value_of(text, limit, text.size());
}

std::string truncate_value_of(std::string_view text, std::size_t limit, std::size_t total) {
  // Text that fits is still marked when total says the value goes on: 10 bytes of a 50-byte value
  // with limit 20 are shown whole, followed by "10 of 50 bytes".
  if (text.size() <= limit && total <= text.size()) return std::string(text);
  std::size_t kept = limit;
  // Keep the character that begins before the limit whole.
  while (kept < text.size() && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) ++kept;
  kept = std::min(kept, text.size());
  return fmt::format("{}\u2026[truncated, {} of {} bytes]", text.substr(0, kept), kept, std::max(total, text.size()));
}

std::string score_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // signbit, unlike a test for v < 0, also sees negative zero, which comes out as "-0.0".
  const bool negative = std::signbit(v);
  const std::string sign = negative ? "-" : "";
  if (v == 0) return sign + "0.0";
  int e = 0;
  const std::string d = digits_exponent(std::fabs(v), e);
  const int k = static_cast<int>(d.size());
  // p is the number of digits before the decimal point, and picks the form. 12.5 has digits "125"
  // and e = -1, so k = 3 and p = 2 split it into "12" and "5". 0.1 has p = 0 and takes the "0."
  // form. 1e21 has p = 22, above 16, and 1.5e-7 has p = -6, below -4, so both are written with an
  // exponent, which is p - 1.
  const int p = k + e;
  if (e >= 0 && p <= 16) return sign + d + std::string(static_cast<std::size_t>(e), '0') + ".0";
  if (p > 0 && p <= 16) return sign + d.substr(0, static_cast<std::size_t>(p)) + "." + d.substr(static_cast<std::size_t>(p));
  if (p >= -4 && p <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-p), '0') + d;
  std::string out = sign + d.substr(0, 1);
  if (k > 1) out += "." + d.substr(1);
  return out + "e" + std::to_string(p - 1);
}

ColumnDescriptor string_column(std::string name, bool nullable, bool primary_key, bool unique, Editability editability) {
  ColumnDescriptor c;
  c.name = std::move(name);
  c.type = "STRING";
  c.kind = ColumnType{false, PrimitiveKind::String};
  c.editability = editability;
  c.nullable = nullable;
  c.primary_key = primary_key;
  c.unique = unique;
  return c;
}

// Call this last, once columns and rows are complete: keys and counts are taken from them here and
// do not follow later changes.
void finish_result(QueryResult& result) {
  result.row_keys = build_row_keys(result.rows, 0, result.columns);
  result.total_rows = result.rows.size();
  result.rows_in_page = 0;
  result.page = 1;
  result.page_size = result.rows.size();
  result.contract_version = 1;
  result.kind = StatementKind::Unknown;
  result.is_read_only = false;
}

namespace {

// The heap a reply value holds besides its own object.
std::uint64_t reply_heap_bytes(const RespValue& reply) {
  std::uint64_t bytes = held_text_bytes(reply.text.size()) + held_text_bytes(reply.format.size());
  for (const auto* list : {&reply.items, &reply.attributes}) {
    // Counts the capacity, not the size, because reserved room is held as well. The items' own
    // objects lie inside this block, so the recursion below adds just what each item holds beyond
    // its object, and nothing is counted twice.
    if (list->capacity() != 0) bytes += held_text_bytes(list->capacity() * sizeof(RespValue));
    for (const RespValue& item : *list) bytes += reply_heap_bytes(item);
  }
  return bytes;
}

}  // namespace

std::uint64_t reply_held_bytes(const RespValue& reply) { return sizeof(RespValue) + reply_heap_bytes(reply); }

QueryResult format_redis_reply(std::string_view statement, const RespValue& reply, std::uint64_t ceiling) {
  const auto words = split_command_words(unicode_upper(statement));
  const std::string first = words.empty() ? "" : words[0];
  QueryResult r;
  using E = Editability;
  HeldBytes held(ceiling);
  // A ceiling of 0 means no limit. The reply is counted before the first row because it stays in
  // memory while the rows are built from it, so both count together.
  if (ceiling != 0) held.add(reply_held_bytes(reply));
  auto add_row = [&](ResultRow row) {
    // Counted before the row is stored, so a result that grows too large stops at the row that
    // crosses the ceiling.
    if (ceiling != 0) held.add(result_row_bytes(row));
    r.rows.push_back(std::move(row));
  };
  // One row for each item of a list or set; any other reply, an error or a null for instance,
  // becomes a single row.
  auto element_rows = [&] {
    if (reply.type == RespType::Array || reply.type == RespType::Set) {
      for (const auto& i : reply.items) add_row(ResultRow{reply_to_json(i)});
    } else {
      add_row(ResultRow{reply_to_json(reply)});
    }
  };
  if (first == "GET") {
    r.columns = {string_column("value", true, false, false, E::Native)};
    // A missing key still gives one row, holding null, which is why the column is nullable.
    add_row(ResultRow{reply_to_json(reply)});
  } else if (first == "KEYS" || first == "SCAN") {
    r.columns = {string_column("key", false, false, true, E::Readonly)};
    element_rows();
  } else if (first == "INFO") {
    r.columns = {string_column("property", false, false, true, E::Readonly),
                 string_column("value", false, false, false, E::Readonly)};
    std::string text;
    if (reply.type == RespType::BulkString || reply.type == RespType::Verbatim) text = lossy_utf8(reply.text);
    else if (reply.type == RespType::SimpleString) text = reply.text;
    std::size_t pos = 0;
    while (pos <= text.size()) {
      auto nl = text.find('\n', pos);
      std::string_view piece = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      // Section headings begin with '#', and they, empty lines and lines without a colon give no
      // row. The first colon separates name from value, so later colons stay in the value: "a:b:c"
      // gives "a" and "b:c".
      if (!piece.empty() && piece.front() != '#') {
        if (auto colon = piece.find(':'); colon != std::string_view::npos) {
          add_row(ResultRow{std::string(piece.substr(0, colon)), std::string(piece.substr(colon + 1))});
        }
      }
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  } else if (first == "HGETALL") {
    r.columns = {string_column("field", false, true, true, E::Readonly), string_column("value", true, false, false, E::Native)};
    // The array and the map form both hold field and value in turn, so one loop reads either. Any
    // other reply leaves the table with its columns and no rows.
    if (reply.type == RespType::Array || reply.type == RespType::Map) {
      for (std::size_t i = 0; i + 1 < reply.items.size(); i += 2) {
        add_row(ResultRow{reply_to_json(reply.items[i]), reply_to_json(reply.items[i + 1])});
      }
    }
  } else if (first == "LRANGE") {
    r.columns = {string_column("value", false, false, false, E::Native)};
    element_rows();
  } else if (first == "ZRANGE") {
    r.columns = {string_column("member", false, false, false, E::Readonly)};
    element_rows();
  } else if (first == "SMEMBERS") {
    r.columns = {string_column("member", false, false, true, E::Readonly)};
    element_rows();
  } else {
    r.columns = {string_column("result", true, false, false, E::Readonly)};
    add_row(ResultRow{reply_to_json(reply)});
  }
  finish_result(r);
  return r;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // from_chars does not take a '+', so one is removed here; a second one then fails, as does a
  // '-'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Rejects overflow as well as trailing characters: "12a" stops before the end and gives none
  // rather than 12.
  if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    neg = text.front() == '-';
    text.remove_prefix(1);
  }
  // The second sign is refused here because from_chars would accept a '-' after the removed '+',
  // and "+-5" would read as -5.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  // The minus is put back before parsing instead of negating the result, since the lowest value,
  // -9223372036854775808, has no positive counterpart in 64 bits.
  std::string s = neg ? "-" + std::string(text) : std::string(text);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace qv::redis
