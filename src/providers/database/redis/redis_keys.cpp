// Key listing with metadata, paged reads, the single-command edits, key creation and publish.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "domain/database/result_ceiling.hpp"
#include "providers/database/redis/provider_internals.hpp"
#include "support/text/unicode.hpp"
#include "support/json/json_text.hpp"

namespace qv {

using namespace redis;

namespace redis {

namespace {

// Rethrown as they are: with_session reports a lost connection as CONN_011 and a cancel as
// QUERY_002; any other failure is the command's own error.
bool lost_or_cancelled(const RedisError& e) {
  // A time-out is left out although connection_lost() counts it, so a command that ran past its
  // deadline is reported as that command's own failure.
  return e.kind() == RedisErrorKind::Cancelled || (e.connection_lost() && e.kind() != RedisErrorKind::Timeout);
}

constexpr std::size_t kPageValueLimit = 8192;
constexpr std::size_t kListingValueLimit = 100;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The test subtracts instead of adding, so it cannot wrap itself: with a = kU64Max - 1 and b = 5,
// b is more than the 1 that is left and the result stays at kU64Max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }

// A value below 1 stands for an unknown size, since the listing stores 0 when MEMORY USAGE gave no
// integer. 1023 reads "1023 B", 1536 reads "1.5 KB", and MB is the largest unit, so 2147483648
// reads "2048.0 MB".
std::string size_text(std::int64_t m) {
  if (m < 1) return "N/A";
  if (m < 1024) return fmt::format("{} B", m);
  if (m < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(m) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(m) / 1048576.0);
}

// -2 and -1 are the TTL command's own answers for an absent key and for a key without expiry. The
// listing also passes -2 when the reply was not an integer.
std::string ttl_text(std::int64_t t) {
  if (t == -2) return "Key does not exist";
  if (t == -1) return "No expiry";
  return fmt::format("{} seconds", t);
}

// The counting command's answer, or none when it failed.
std::optional<std::uint64_t> count_of(RedisProvider::Session& s, const std::vector<std::string>& args) {
  try {
    RespValue r = s.command(args);
    // An error reply is a value here, not an exception, so a key of the wrong type or a denied
    // command falls through to nullopt and the page goes on without a total.
    if (r.type == RespType::Integer && r.integer >= 0) return static_cast<std::uint64_t>(r.integer);
  } catch (const RedisError& e) {
    // A time-out counts as lost here, unlike in lost_or_cancelled: the range command that follows
    // needs this same connection.
    if (e.connection_lost()) throw;
  }
  return std::nullopt;
}

// A range command whose failure reads "<NAME> failed: <text>".
RespValue range_command(RedisProvider::Session& s, std::string_view name, const std::vector<std::string>& args) {
  // Failures arrive in two ways, thrown or answered as an error reply, and both end as
  // command_failed with the same prefix. Callers therefore never see an error reply and only check
  // the form of the value.
  RespValue r;
  try {
    r = s.command(args);
  } catch (const RedisError& e) {
    if (lost_or_cancelled(e)) throw;
    throw command_failed(fmt::format("{} failed: ", name), e.what());
  }
  if (r.is_error()) throw command_failed(fmt::format("{} failed: ", name), r.text);
  return r;
}

std::pair<std::uint64_t, std::vector<RespValue>> scan_reply(std::string_view name, RespValue r) {
  try {
    // These replies are unpacked after range_command has returned, outside its try block, so a
    // malformed one needs its own conversion to carry the command's name.
    return expect_scan(std::move(r));
  } catch (const RedisError& e) {
    throw command_failed(fmt::format("{} failed: ", name), e.what());
  }
}

// A value, in the one form that stands for its bytes (the edits take it back).
std::string element_text(std::string_view name, const RespValue& v) {
  if (!v.is_string()) throw command_failed(fmt::format("{} failed: ", name), "an element is not a string");
  return name_text(v.text);
}

// A field or member, in the form the edits take back.
std::string name_element(std::string_view name, const RespValue& v) {
  if (!v.is_string()) throw command_failed(fmt::format("{} failed: ", name), "an element is not a string");
  return name_text(v.text);
}

// Callers hold keys as name_text wrote them, so a key has to become the server's bytes again
// before it is sent. Where the shown form differs from the bytes, sending it unchanged would
// address another key.
std::string key_arg(std::string_view key) { return argument_bytes(key); }

// One command of the single-command family: QUERY_001 "Redis command failed: ..." on any failure.
RespValue run_single(RedisProvider::Session& s, const std::vector<std::string>& args) {
  // The form of a successful reply is left to the caller: SET, LSET and RENAME accept what comes,
  // while others check for an integer or a text.
  RespValue r;
  try {
    r = s.command(args);
  } catch (const RedisError& e) {
    if (lost_or_cancelled(e)) throw;
    throw command_failed("Redis command failed: ", e.what());
  }
  if (r.is_error()) throw command_failed("Redis command failed: ", r.text);
  return r;
}

// Only the form of the reply is checked and the number is dropped. A 0, as when SADD finds the
// member already there or DEL finds no key, is a success for the edits built on this.
void single_integer(RedisProvider::Session& s, const std::vector<std::string>& args) {
  RespValue r = run_single(s, args);
  if (r.type != RespType::Integer) throw command_failed("Redis command failed: ", "the reply is not an integer");
}

std::vector<std::pair<std::string, std::string>> text_pairs(const RespValue& r) {
  std::vector<std::pair<std::string, std::string>> out;
  // RESP3 sends a score as a double and RESP2 sends it as text; both leave here as text, so the
  // callers need not know the protocol.
  auto text = [](const RespValue& v) {
    if (v.type == RespType::Double) return reply_to_text(v);
    if (!v.is_string()) throw command_failed("Redis command failed: ", "the reply is not a list of texts");
    return name_text(v.text);
  };
  if (r.type == RespType::Nil) return out;
  // A flat reply alternates the two parts: a, 1, b, 2 gives (a, 1) and (b, 2). The type of the
  // first item tells it from a list of pairs, and the test for emptiness comes first so that
  // items[0] is not read from an empty array.
  if (r.type == RespType::Map || (r.type == RespType::Array && (r.items.empty() || r.items[0].type != RespType::Array))) {
    for (std::size_t i = 0; i + 1 < r.items.size(); i += 2) out.emplace_back(text(r.items[i]), text(r.items[i + 1]));
    return out;
  }
  if (r.type == RespType::Array) {
    for (const auto& p : r.items) {
      // A malformed pair fails the whole reply instead of being skipped: read_key_bounded compares
      // the number of pairs with the page size to learn whether the last page was reached.
      if (p.type != RespType::Array || p.items.size() != 2) throw command_failed("Redis command failed: ", "the reply is not pairs");
      out.emplace_back(text(p.items[0]), text(p.items[1]));
    }
    return out;
  }
  throw command_failed("Redis command failed: ", "the reply is not a list of texts");
}

}  // namespace

// Works in three stages on the database the session already has selected: SCAN rounds collect
// names, one pipeline reads TYPE, TTL and MEMORY USAGE, and a second reads previews and lengths.
// Replies are matched to keys by position alone, so the order in which commands are pushed must
// agree with the index arithmetic that reads them.
QueryResult list_keys_with_metadata(RedisProvider::Session& s, const std::string& pattern, std::uint64_t count) {
  const std::uint64_t batch = std::max<std::uint64_t>(count, 100);
  // The names, the replies about them and the rows, as held, keep under the ceiling of one answer.
  HeldBytes held(s.ceiling());
  auto hold_replies = [&](const std::vector<RespValue>& replies) {
    for (const RespValue& r : replies) held.add(reply_held_bytes(r));
  };
  std::vector<std::string> keys;  // bytes
  std::uint64_t cursor = 0;
  // SCAN's COUNT guides how many keys are examined, not how many match, so a rare pattern can give
  // many empty pages. The limit of 50 rounds keeps the call finite: with a batch of 100, about
  // 5000 keys are examined before it settles for what it has.
  for (int scans = 0; scans < 50; ++scans) {
    RespValue r;
    try {
      r = s.command({"SCAN", std::to_string(cursor), "MATCH", pattern, "COUNT", std::to_string(batch)});
      // Thrown inside the try block so that an error reply gets the same "Failed to scan keys"
      // text as a failed exchange.
      if (r.is_error()) throw RedisError(RedisErrorKind::Server, r.text);
      auto [next, names] = expect_scan(std::move(r));
      for (auto& n : names) {
        if (!n.is_string()) throw RedisError(RedisErrorKind::Reply, "a key name is not a string");
        held.add(2 * sizeof(std::string) + held_text_bytes(n.text.size()));
        keys.push_back(std::move(n.text));
      }
      cursor = next;
    } catch (const RedisError& e) {
      if (lost_or_cancelled(e)) throw;
      throw make_app_error(ErrorCode::QUERY_001, fmt::format("Failed to scan keys: {}", e.what()));
    }
    // Cursor 0 is the server's sign that the scan is complete; an empty page with another cursor
    // is not an end.
    if (cursor == 0 || keys.size() >= count) break;
  }
  // The last round may overshoot: with count 150 and two pages of 100 names, 200 are held, and the
  // 50 extra are dropped before they cost any metadata commands.
  if (keys.size() > count) keys.resize(static_cast<std::size_t>(count));

  QueryResult result;
  using E = Editability;
  result.columns = {string_column("key", false, false, true, E::Readonly), string_column("value", true, false, false, E::Native),
                    string_column("type", false, false, false, E::Readonly), string_column("ttl", false, false, false, E::Readonly),
                    string_column("size", false, false, false, E::Readonly)};
  if (!keys.empty()) {
    std::vector<std::vector<std::string>> meta;
    meta.reserve(keys.size() * 3);
    // Three commands per key in a fixed order put the replies for key i at 3i, 3i + 1 and 3i + 2.
    // A command added here changes the step of the loop that reads them.
    for (const auto& k : keys) {
      meta.push_back({"TYPE", k});
      meta.push_back({"TTL", k});
      meta.push_back({"MEMORY", "USAGE", k});
    }
    std::vector<RespValue> replies;
    try {
      replies = s.pipeline(meta);
    } catch (const RedisError& e) {
      if (lost_or_cancelled(e)) throw;
      // A failed metadata pipeline is an error, never an empty table.
      throw make_app_error(ErrorCode::QUERY_001, fmt::format("Failed to read key metadata: {}", e.what()));
    }
    hold_replies(replies);
    struct Meta {
      std::string type;
      std::int64_t ttl;
      std::int64_t memory;
    };
    std::vector<Meta> metas;
    for (std::size_t i = 0; i + 2 < replies.size(); i += 3) {
      const RespValue& t = replies[i];
      // A user without the right to run TYPE still gets the key's row, with the type "unknown".
      // Any other error ends the listing, since the second pipeline is chosen by type.
      if (t.is_error() && t.error_kind() != "NOPERM") {
        throw make_app_error(ErrorCode::QUERY_001, fmt::format("Failed to read key metadata: {}", t.text));
      }
      metas.push_back({t.is_error() ? "unknown" : reply_to_text(t),
                       replies[i + 1].type == RespType::Integer ? replies[i + 1].integer : -2,
                       replies[i + 2].type == RespType::Integer ? replies[i + 2].integer : 0});
    }
    // Strings are previewed by their first bytes only; their length comes with them.
    std::vector<std::vector<std::string>> summary;
    // Maps each summary command to its key, because keys take differing numbers of commands: a
    // string two, a hash, list, set or sorted set one, a stream or unknown type none. For a string
    // followed by a stream and a hash it holds 0, 0, 2.
    std::vector<std::size_t> owner;
    for (std::size_t i = 0; i < metas.size(); ++i) {
      const std::string& t = metas[i].type;
      if (t == "string") {
        // GETRANGE's end is inclusive, so with the limit at 100 this reads bytes 0 to 399. Those
        // 400 bytes hold 100 UTF-8 characters even when each takes four bytes, and a huge value is
        // not transferred for a short preview.
        summary.push_back({"GETRANGE", keys[i], "0", std::to_string(kListingValueLimit * 4 - 1)});
        owner.push_back(i);
        summary.push_back({"STRLEN", keys[i]});
        owner.push_back(i);
      } else if (t == "hash" || t == "list" || t == "zset" || t == "set") {
        // Each type has its own counting command, and Redis answers an error when one is used on a
        // key of another type.
        const char* cmd = t == "hash" ? "HLEN" : t == "list" ? "LLEN" : t == "zset" ? "ZCARD" : "SCARD";
        summary.push_back({cmd, keys[i]});
        owner.push_back(i);
      }
    }
    std::vector<RespValue> sums;
    if (!summary.empty()) {
      try {
        sums = s.pipeline(summary);
      } catch (const RedisError& e) {
        // A failure that leaves the connection usable only costs the summaries: sums stays empty
        // and the rows are still built from the metadata.
        if (e.connection_lost()) throw;
      }
    }
    hold_replies(sums);
    std::vector<std::string> values(metas.size());
    std::vector<std::int64_t> lengths(metas.size(), 0);
    std::vector<bool> have_prefix(metas.size(), false);
    for (std::size_t j = 0; j < sums.size() && j < owner.size(); ++j) {
      const std::size_t i = owner[j];
      const RespValue& r = sums[j];
      // A string owns two replies, so the type alone cannot tell them apart; the name of the
      // command sent at the same position does.
      if (metas[i].type == "string" && summary[j][0] == "GETRANGE") {
        values[i] = r.is_string() ? r.text : "";
        have_prefix[i] = true;
      } else {
        lengths[i] = r.type == RespType::Integer ? r.integer : 0;
      }
    }
    for (std::size_t i = 0; i < metas.size(); ++i) {
      const std::string& t = metas[i].type;
      std::string value;
      const auto n = lengths[i];
      if (t == "string") {
        // Only a prefix was read: the total is the string's length.
        const auto total = std::max<std::int64_t>(n, static_cast<std::int64_t>(values[i].size()));
        const std::string text = name_text(values[i]);
        // With STRLEN 5000 and a prefix of 400 bytes, 5000 is passed as the full length. When the
        // prefix is the whole value, the length of the shown text is passed instead, which can
        // differ from the number of bytes.
        value = truncate_value_of(text, kListingValueLimit,
                                  total > static_cast<std::int64_t>(values[i].size()) ? static_cast<std::size_t>(total)
                                                                                      : text.size());
      } else if (t == "hash") value = fmt::format("Hash with {} fields", n);
      else if (t == "list") value = fmt::format("List with {} items", n);
      else if (t == "zset") value = fmt::format("Sorted set with {} members", n);
      else if (t == "set") value = fmt::format("Set with {} members", n);
      else if (t == "stream") value = "Stream";
      // Strings are excluded because they were cut above with their real length; a second cut
      // would only know the length of the shortened text.
      if (t != "string") value = truncate_value(value, kListingValueLimit);
      ResultRow row{name_text(keys[i]), value, t, ttl_text(metas[i].ttl), size_text(metas[i].memory)};
      held.add(result_row_bytes(row));
      result.rows.push_back(std::move(row));
    }
  }
  finish_result(result);
  return result;
}

}  // namespace redis

// ---- paged reads ----

RedisKeyPage RedisProvider::scan_keys_paged(std::string_view database, std::string_view pattern, std::uint64_t cursor,
                                            std::uint64_t count) {
  return with_session([&](Session& s) {
    s.select(database);
    // The number is part of what identifies a page kept ahead, since the same cursor and pattern
    // mean something else in another database.
    const std::uint64_t db = database_number(database).value_or(0);
    // Redis refuses COUNT 0, so a request for no keys still asks for one.
    const std::uint64_t page_count = std::max<std::uint64_t>(count, 1);
    auto scan_command = [&](std::uint64_t at) {
      return std::vector<std::string>{"SCAN", std::to_string(at), "MATCH", std::string(pattern), "COUNT",
                                      std::to_string(page_count)};
    };
    // Paging on: this page may have been read with the previous page's TYPE and TTL.
    std::optional<RespValue> ahead = s.take_scan_ahead(db, pattern, page_count, cursor);
    // A kept reply is looked up by database, pattern, count and cursor together. When none is
    // handed back, the SCAN goes out now and this page takes an exchange of its own before the
    // metadata.
    RespValue r = ahead ? std::move(*ahead) : s.command(scan_command(cursor));
    expect_ok(r);
    auto [next, names] = expect_scan(std::move(r));
    RedisKeyPage page;
    std::vector<std::vector<std::string>> meta;
    std::vector<std::string> keys;
    for (auto& n : names) {
      if (!n.is_string()) throw RedisError(RedisErrorKind::Reply, "a key name is not a string");
      keys.push_back(std::move(n.text));
    }
    for (const auto& k : keys) {
      meta.push_back({"TYPE", k});
      meta.push_back({"TTL", k});
    }
    // The next page goes out with this page's TYPE and TTL: one exchange per page.
    if (next != 0) meta.push_back(scan_command(next));
    std::vector<RespValue> replies;
    if (!meta.empty()) {
      try {
        replies = s.pipeline(meta);
      } catch (const RedisError& e) {
        // A failure that leaves the connection usable drops the metadata but not the page: the
        // names are already known, and the loop below copes with missing replies.
        if (e.connection_lost()) throw;
      }
    }
    // Equal sizes prove that the last reply belongs to the SCAN pushed last. It has to be removed
    // before the loop below, so that only TYPE and TTL replies remain, two per key.
    if (next != 0 && replies.size() == meta.size()) {
      RespValue following = std::move(replies.back());
      replies.pop_back();
      // An error is not kept: the call that asks for that page then sends its own SCAN and reports
      // what it gets.
      if (!following.is_error()) {
        s.keep_scan_ahead(ScanAhead{db, std::string(pattern), page_count, next, std::chrono::steady_clock::now(),
                                    std::move(following)});
      }
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      RedisKeyEntry entry;
      entry.name = name_text(keys[i]);
      // Reply 2i is the TYPE of key i and 2i + 1 its TTL, so the third key reads replies 4 and 5.
      // A failed TYPE or an absent pipeline answer leaves "unknown" and keeps the key on the page.
      entry.key_type = 2 * i < replies.size() && !replies[2 * i].is_error() ? reply_to_text(replies[2 * i]) : "unknown";
      if (2 * i + 1 < replies.size()) {
        // The negative answers, no expiry and no such key, leave ttl_seconds unset; only a real
        // remaining time is stored, 0 included.
        if (auto ttl = integer_of(replies[2 * i + 1]); ttl && *ttl >= 0) entry.ttl_seconds = *ttl;
      }
      page.items.push_back(std::move(entry));
    }
    // A page may have no items and still carry a cursor, as its keys may all have failed the
    // pattern. Callers must go by the cursor, not by the number of items, to find the end.
    if (next != 0) page.next_cursor = next;
    return page;
  });
}

RedisValuePage<RedisHashEntry> RedisProvider::hscan_paged(std::string_view database, std::string_view key,
                                                          std::uint64_t cursor, std::uint64_t count) {
  return with_session([&](Session& s) {
    s.select(database);
    const std::string k = key_arg(key);
    RedisValuePage<RedisHashEntry> page;
    // Counted by a separate command before the scan, so the total can differ from what the pages
    // add up to when other clients write in between.
    page.total = count_of(s, {"HLEN", k});
    // COUNT is raised to at least 100 and is only a hint: Redis answers a small, compactly stored
    // hash whole, so a page can hold more fields than the caller asked for.
    auto [next, items] = scan_reply("HSCAN", range_command(s, "HSCAN", {"HSCAN", k, std::to_string(cursor), "COUNT",
                                                                        std::to_string(std::max<std::uint64_t>(count, 100))}));
    // Fields and values alternate in the reply, so items f1, v1, f2, v2 make two entries. Only the
    // value is cut to the page limit; the field stays whole because the edits need it to address
    // the entry.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      std::string value = truncate_value(element_text("HSCAN", items[i + 1]), kPageValueLimit);
      const auto size = static_cast<std::int64_t>(value.size());
      page.items.push_back({name_element("HSCAN", items[i]), std::move(value), size});
    }
    if (next != 0) page.next_cursor = std::to_string(next);
    return page;
  });
}

RedisValuePage<RedisSetMember> RedisProvider::sscan_paged(std::string_view database, std::string_view key,
                                                       std::uint64_t cursor, std::uint64_t count) {
  return with_session([&](Session& s) {
    s.select(database);
    const std::string k = key_arg(key);
    RedisValuePage<RedisSetMember> page;
    page.total = count_of(s, {"SCARD", k});
    auto [next, items] = scan_reply("SSCAN", range_command(s, "SSCAN", {"SSCAN", k, std::to_string(cursor), "COUNT",
                                                                        std::to_string(std::max<std::uint64_t>(count, 100))}));
    // A scan may answer the same member on more than one page when the set is resized meanwhile.
    // Nothing is filtered here, so a caller that joins pages has to expect repeats.
    for (const auto& m : items) page.items.push_back({truncate_value(name_element("SSCAN", m), kPageValueLimit)});
    if (next != 0) page.next_cursor = std::to_string(next);
    return page;
  });
}

namespace {

// LRANGE and ZRANGE take the index of the last element, not a count: start 100 with count 50 gives
// 149.
std::uint64_t range_stop(std::uint64_t start, std::uint64_t count) {
  const std::uint64_t end = saturating_add(start, count);
  // No index lies before 0, and subtracting 1 here would wrap to the largest number.
  if (end == 0) return 0;
  // A saturated sum is kept as it is only when the addition really overflowed; a sum that is
  // exactly kU64Max still gives the element before it.
  return end == kU64Max && count > 0 && kU64Max - start < count ? kU64Max : end - 1;
}

std::optional<std::string> range_next(std::uint64_t start, std::size_t got, std::uint64_t count,
                                      std::optional<std::uint64_t> total) {
  // With a known total, start 100 and 50 elements received, a total of 150 ends the list and 151
  // gives "150" as the next cursor. Without a total, a full page is taken as a sign of more, so
  // the last page may turn out empty.
  const std::uint64_t after = saturating_add(start, got);
  const bool more = total ? after < *total : got >= count;
  if (!more) return std::nullopt;
  return std::to_string(after);
}

}  // namespace

RedisValuePage<RedisListEntry> RedisProvider::lrange_paged(std::string_view database, std::string_view key,
                                                        std::uint64_t start, std::uint64_t count) {
  return with_session([&](Session& s) {
    s.select(database);
    const std::string k = key_arg(key);
    RedisValuePage<RedisListEntry> page;
    page.total = count_of(s, {"LLEN", k});
    RespValue r = range_command(s, "LRANGE", {"LRANGE", k, std::to_string(start), std::to_string(range_stop(start, count))});
    // A Nil reply has no items and becomes an empty page. Any other form would otherwise pass for
    // an empty list, so it is refused.
    if (r.type != RespType::Array && r.type != RespType::Nil) throw command_failed("LRANGE failed: ", "the reply is not a list");
    for (const auto& v : r.items) {
      // The index counts from the head of the whole list: with start 100 the first element gets
      // 100, since page.items is still empty when its size is read, and the next gets 101.
      page.items.push_back({static_cast<std::int64_t>(saturating_add(start, page.items.size())),
                            truncate_value(element_text("LRANGE", v), kPageValueLimit)});
    }
    page.next_cursor = range_next(start, page.items.size(), count, page.total);
    return page;
  });
}

RedisValuePage<RedisZsetEntry> RedisProvider::zrange_paged(std::string_view database, std::string_view key,
                                                           std::uint64_t start, std::uint64_t count) {
  return with_session([&](Session& s) {
    s.select(database);
    const std::string k = key_arg(key);
    RedisValuePage<RedisZsetEntry> page;
    page.total = count_of(s, {"ZCARD", k});
    RespValue r = range_command(
        s, "ZRANGE", {"ZRANGE", k, std::to_string(start), std::to_string(range_stop(start, count)), "WITHSCORES"});
    // A score Redis sends as text (RESP2): subnormals and the infinities included.
    auto score_of = [](const RespValue& v) -> std::optional<double> {
      if (v.type == RespType::Double) return v.number;
      if (!v.is_string()) return std::nullopt;
      std::string_view t = v.text;
      if (t == "inf" || t == "+inf") return std::numeric_limits<double>::infinity();
      if (t == "-inf") return -std::numeric_limits<double>::infinity();
      // std::from_chars accepts a leading minus but not a plus, so the plus is taken off first.
      if (!t.empty() && t.front() == '+') t.remove_prefix(1);
      double d = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      // The number must use up the whole text: for "1.5x" the parse stops before the x, and the
      // score counts as unreadable.
      if (t.empty() || ec != std::errc{} || p != t.data() + t.size()) return std::nullopt;
      return d;
    };
    // The cursor moves past every member the server sent, shown or not.
    std::size_t sent = 0;
    auto add = [&](const RespValue& m, const RespValue& sc) {
      ++sent;
      // A member with an unreadable score is counted but not listed. With start 0, count 50, one
      // such member and a larger total, 49 entries come back and the next cursor is still 50, so
      // the following page neither repeats nor misses a member.
      auto score = score_of(sc);
      if (!score) return;
      page.items.push_back({truncate_value(name_element("ZRANGE", m), kPageValueLimit), *score});
    };
    // RESP3 nests each member with its score in an array of its own, while RESP2 sends one flat
    // list. The first item shows which form came, and both go through the same add step.
    if (!r.items.empty() && r.items[0].type == RespType::Array) {
      for (const auto& p : r.items) {
        if (p.items.size() == 2) add(p.items[0], p.items[1]);
      }
    } else {
      for (std::size_t i = 0; i + 1 < r.items.size(); i += 2) add(r.items[i], r.items[i + 1]);
    }
    page.next_cursor = range_next(start, sent, count, page.total);
    return page;
  });
}

RedisValuePage<RedisStreamEntry> RedisProvider::xrevrange_paged(std::string_view database, std::string_view key,
                                                                std::optional<std::string_view> entry_id,
                                                                std::uint64_t count) {
  // Pages run from the newest entry to older ones, and the cursor is the id of the last entry
  // shown rather than an index. Entries added at the head between two calls therefore do not shift
  // the pages.
  return with_session([&](Session& s) {
    s.select(database);
    const std::string k = key_arg(key);
    RedisValuePage<RedisStreamEntry> page;
    page.total = count_of(s, {"XLEN", k});
    std::vector<std::string> args{"XREVRANGE", k, entry_id ? std::string(*entry_id) : "+", "-", "COUNT"};
    // A follow-up page starts at the entry already shown, so one more is requested to make up for
    // dropping it: count 50 asks for 51. Count 0 asks for 2, the known entry and one new one.
    args.push_back(std::to_string(entry_id ? (count == 0 ? 2 : saturating_add(count, 1)) : std::max<std::uint64_t>(count, 1)));
    RespValue r = range_command(s, "XREVRANGE", args);
    for (const auto& e : r.items) {
      // Each entry is an array of an id and its field list; anything shorter is passed over so
      // that the rest of the page still shows.
      if (e.type != RespType::Array || e.items.size() < 2) continue;
      RedisStreamEntry entry;
      entry.id = reply_to_text(e.items[0]);
      const RespValue& f = e.items[1];
      for (std::size_t i = 0; i + 1 < f.items.size(); i += 2) {
        std::string name = name_element("XREVRANGE", f.items[i]);
        std::string value = truncate_value(element_text("XREVRANGE", f.items[i + 1]), kPageValueLimit);
        // A repeated field name keeps its last value.
        auto same = std::find_if(entry.fields.begin(), entry.fields.end(), [&](const auto& p) { return p.first == name; });
        if (same != entry.fields.end()) same->second = std::move(value);
        else entry.fields.emplace_back(std::move(name), std::move(value));
      }
      page.items.push_back(std::move(entry));
    }
    // The id is compared before the first entry is dropped because the cursor's entry may have
    // been deleted since the last page. The range then begins with an entry not shown yet, which
    // must stay.
    if (entry_id && !page.items.empty() && page.items.front().id == *entry_id) page.items.erase(page.items.begin());
    // A full page offers its last id as the next cursor; a shorter one means the oldest entry was
    // reached. The second test keeps back() off an empty page when count is 0.
    if (page.items.size() >= count && !page.items.empty()) page.next_cursor = page.items.back().id;
    return page;
  });
}

// ---- single-command edits ----

void RedisProvider::set_string(std::string_view db, std::string_view key, std::string_view value) {
  // SET replaces a value of any type and also removes the key's expiry, so an edited string no
  // longer expires unless set_ttl is called afterwards.
  with_session([&](Session& s) {
    s.select(db);
    run_single(s, {"SET", key_arg(key), argument_bytes(value)});
  });
}

void RedisProvider::lpush(std::string_view db, std::string_view key, std::string_view value) {
  with_session([&](Session& s) {
    s.select(db);
    // The reply is the new length of the list. Redis creates the list when the key is absent and
    // answers an error when the key holds another type.
    single_integer(s, {"LPUSH", key_arg(key), argument_bytes(value)});
  });
}

void RedisProvider::rpush(std::string_view db, std::string_view key, std::string_view value) {
  with_session([&](Session& s) {
    s.select(db);
    single_integer(s, {"RPUSH", key_arg(key), argument_bytes(value)});
  });
}

void RedisProvider::lpop(std::string_view db, std::string_view key) {
  with_session([&](Session& s) {
    s.select(db);
    RespValue r = run_single(s, {"LPOP", key_arg(key)});
    // Nil means that the list was absent or already empty, which is accepted. The removed element
    // itself is not handed back.
    if (r.type != RespType::Nil && !r.is_string()) throw command_failed("Redis command failed: ", "the reply is not a text");
  });
}

void RedisProvider::rpop(std::string_view db, std::string_view key) {
  with_session([&](Session& s) {
    s.select(db);
    RespValue r = run_single(s, {"RPOP", key_arg(key)});
    if (r.type != RespType::Nil && !r.is_string()) throw command_failed("Redis command failed: ", "the reply is not a text");
  });
}

void RedisProvider::lset_at(std::string_view db, std::string_view key, std::int64_t index, std::string_view value) {
  with_session([&](Session& s) {
    s.select(db);
    // Redis counts a negative index from the tail, so -1 sets the last element. An index outside
    // the list or an absent key is answered with an error, which run_single throws.
    run_single(s, {"LSET", key_arg(key), std::to_string(index), argument_bytes(value)});
  });
}

std::string RedisProvider::xadd(std::string_view db, std::string_view key, std::string_view entry_id,
                                std::vector<RedisFieldPair> fields) {
  // Both checks run before a session is taken, so a bad request costs no exchange with the server.
  if (fields.empty()) throw make_app_error(ErrorCode::QUERY_001, "XADD requires at least one field");
  // Only an id ("*", "ms", "ms-seq", "ms-*"): any other word would read as an option of XADD
  // (MAXLEN, NOMKSTREAM) and change what it does.
  const bool id_form = !entry_id.empty() && std::all_of(entry_id.begin(), entry_id.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '*';
  });
  if (!id_form) {
    throw make_app_error(ErrorCode::VALID_001, fmt::format("Stream entry id '{}' is not an entry id", entry_id));
  }
  return with_session([&](Session& s) {
    s.select(db);
    std::vector<std::string> args{"XADD", key_arg(key), std::string(entry_id)};
    for (auto& f : fields) {
      // Fields keep the caller's order, each followed at once by its value; XADD reads the
      // arguments after the id strictly in pairs.
      args.push_back(argument_bytes(f.field));
      args.push_back(argument_bytes(f.value));
    }
    RespValue r = run_single(s, args);
    // The text is the id the entry was stored under, which the caller cannot know beforehand when
    // it passed "*".
    if (!r.is_string()) throw command_failed("Redis command failed: ", "the reply is not a text");
    return r.text;
  });
}

void RedisProvider::xdel(std::string_view db, std::string_view key, std::string_view id) {
  with_session([&](Session& s) {
    s.select(db);
    // The id goes out unchanged because stream ids are plain ASCII and are not shown through
    // name_text. An id that is not in the stream answers 0, which is accepted.
    single_integer(s, {"XDEL", key_arg(key), std::string(id)});
  });
}

void RedisProvider::sadd(std::string_view db, std::string_view key, std::string_view member) {
  with_session([&](Session& s) {
    s.select(db);
    single_integer(s, {"SADD", key_arg(key), argument_bytes(member)});
  });
}

void RedisProvider::srem(std::string_view db, std::string_view key, std::string_view member) {
  with_session([&](Session& s) {
    s.select(db);
    // Redis deletes a set together with its last member, so the key itself may be gone after this
    // call. The same holds for the last element removed by zrem, hdel_field, lpop and rpop.
    single_integer(s, {"SREM", key_arg(key), argument_bytes(member)});
  });
}

void RedisProvider::zadd(std::string_view db, std::string_view key, double score, std::string_view member) {
  with_session([&](Session& s) {
    s.select(db);
    // ZADD takes the score before the member. For a member already present it updates the score
    // and answers 0, since it counts additions only; this still passes as a success.
    single_integer(s, {"ZADD", key_arg(key), score_text(score), argument_bytes(member)});
  });
}

void RedisProvider::zrem(std::string_view db, std::string_view key, std::string_view member) {
  with_session([&](Session& s) {
    s.select(db);
    single_integer(s, {"ZREM", key_arg(key), argument_bytes(member)});
  });
}

void RedisProvider::hset_field(std::string_view db, std::string_view key, std::string_view field, std::string_view value) {
  with_session([&](Session& s) {
    s.select(db);
    // HSET answers 1 for a new field and 0 for one it overwrote, so the number cannot be used as a
    // sign of failure.
    single_integer(s, {"HSET", key_arg(key), argument_bytes(field), argument_bytes(value)});
  });
}

void RedisProvider::hdel_field(std::string_view db, std::string_view key, std::string_view field) {
  with_session([&](Session& s) {
    s.select(db);
    single_integer(s, {"HDEL", key_arg(key), argument_bytes(field)});
  });
}

void RedisProvider::delete_key(std::string_view db, std::string_view key) {
  with_session([&](Session& s) {
    s.select(db);
    single_integer(s, {"DEL", key_arg(key)});
  });
}

void RedisProvider::rename_key(std::string_view db, std::string_view key, std::string_view new_key) {
  with_session([&](Session& s) {
    s.select(db);
    // RENAME overwrites a key that already has the new name and answers an error when the old one
    // is absent. Both names go through the same conversion to bytes.
    run_single(s, {"RENAME", key_arg(key), argument_bytes(new_key)});
  });
}

void RedisProvider::set_ttl(std::string_view db, std::string_view key, std::optional<std::uint64_t> ttl) {
  with_session([&](Session& s) {
    s.select(db);
    // No value means PERSIST, which removes the expiry. A value of 0 is sent as EXPIRE 0, which
    // deletes the key at once, so callers must not use 0 for "no expiry".
    if (ttl) single_integer(s, {"EXPIRE", key_arg(key), std::to_string(*ttl)});
    else single_integer(s, {"PERSIST", key_arg(key)});
  });
}

void RedisProvider::flush_database(std::string_view db) {
  with_session([&](Session& s) {
    // FLUSHDB empties whichever database the connection has selected, so this select must succeed
    // first: on a reused connection the selection could otherwise be that of an earlier call.
    s.select(db);
    RespValue r = run_single(s, {"FLUSHDB"});
    if (!r.is_string()) throw command_failed("Redis command failed: ", "the reply is not a text");
  });
}

std::pair<std::string, Json> RedisProvider::read_key(std::string_view db, std::string_view key) {
  // Uses the default ceiling and hands on only type and value. A caller that has to know whether
  // the value was cut needs read_key_bounded and its truncated flag.
  Reading r = read_key_bounded(db, key, kDefaultResultCeiling);
  return {std::move(r.type), std::move(r.value)};
}

namespace {

// Elements one page of a bounded key read asks for.
constexpr std::uint64_t kKeyReadPage = 200;
// What the reply parser counts for one element besides its bytes (a member and its score, a
// field and its value: two values).
constexpr std::uint64_t kElementOverhead = 2 * (sizeof(RespValue) + 16);

// A string value's start whose shown form (name_text) writes at most `max_size` bytes of JSON.
// A cut of text stays text (at a character's end); a cut of bytes shown in base64 keeps the
// bytes whose encoding fits.
std::string shown_prefix(std::string_view bytes, std::size_t max_size) {
  // The first pass tests the whole value, so one that fits is returned unchanged. The size
  // compared is that of the JSON string, escapes and quotes included, which can be well above the
  // number of characters.
  std::string shown = name_text(bytes);
  while (json::string_size(shown) > max_size && !bytes.empty()) {
    // Equal lengths mean that name_text left the bytes as they are, so the text can be cut
    // directly at a point where its JSON form fits.
    if (shown.size() == bytes.size()) {  // shown as itself
      shown.resize(json::string_prefix_within(shown, max_size));
      return shown;
    }
    // Base64: 4 characters for 3 bytes, after the prefix that marks it and the quotes.
    const std::size_t marked = shown.size() - (bytes.size() + 2) / 3 * 4 + 2;
    // Only whole groups are kept: room for 10 characters gives 10 / 4 * 3 = 6 bytes, which encode
    // to 8. Taking at least one byte off per pass makes the loop end even when the estimate leaves
    // the value too long.
    const std::size_t room = max_size > marked ? max_size - marked : 0;
    const std::size_t keep = std::min(bytes.size() - 1, room / 4 * 3);
    bytes = bytes.substr(0, keep);
    shown = name_text(bytes);
  }
  return shown;
}

}  // namespace

// The value is counted as the JSON text it is answered in (each string with its escapes, each
// element with its punctuation), so `max_bytes` bounds what the answer carries. Each page's reply
// is bounded by what is left under `max_bytes` (and the parser's count of its values), so that no
// element is read past the bound, however large. A page whose reply passes that bound costs the
// connection: the read goes on in a new session from the same place, one element at a time, and
// the first element that passes the bound then ends the value (cut).
RedisBoundedKeyRead::Reading RedisProvider::read_key_bounded(std::string_view db, std::string_view key,
                                                              std::uint64_t max_bytes) {
  // 0 asks for the default ceiling. It also keeps max_bytes - 1, the end of the string range
  // below, from wrapping.
  if (max_bytes == 0) max_bytes = kDefaultResultCeiling;
  // Everything declared from here to the loop outlives a session: what was read, the bytes counted
  // and the place reached. A read that has to change connections resumes from these, so a position
  // may move only after its elements have been stored.
  Reading out;
  bool typed = false;
  std::uint64_t bytes = 2;   // the value's brackets
  std::uint64_t start = 0;   // lists and zsets: the next index
  std::uint64_t cursor = 0;  // sets and hashes: the next scan cursor
  std::string next_id = "-";  // streams: the first id of the next page
  std::unordered_set<std::string> seen;  // a scan may answer a member or a field twice
  std::uint64_t page = kKeyReadPage;
  // Counts one element of `size` bytes of JSON; false once the value would pass the bound (it is
  // then cut there).
  auto fits = [&](std::uint64_t size) {
    // The extra 1 pays for the comma after an element. With a bound of 100 and 90 bytes counted,
    // an element of 9 bytes fits and brings the count to 100, while one of 10 ends the value.
    if (bytes + size + 1 <= max_bytes) {
      bytes += size + 1;
      return true;
    }
    out.truncated = true;
    return false;
  };
  auto text_of = [](const RespValue& v) {
    if (v.type == RespType::Double) return reply_to_text(v);
    if (!v.is_string()) throw command_failed("Redis command failed: ", "the reply is not a list of texts");
    return name_text(v.text);
  };
  // The allowance per element covers what the parser counts besides text, with two elements to
  // spare for the reply's own frame. It shrinks as the value fills, and it uses the current page
  // size, so it is much tighter once a page is a single element.
  auto page_bound = [&] { return (max_bytes > bytes ? max_bytes - bytes : 0) + (page + 2) * kElementOverhead; };
  for (;;) {
    // True once the value is read (whole or cut); false when a page passed its bound.
    const bool finished = with_session([&](Session& s) -> bool {
      s.select(db);
      const std::string k = key_arg(key);
      // The type is asked for once. A resumed read keeps it along with the partly filled value,
      // which setting the empty array or object again would wipe.
      if (!typed) {
        RespValue t = run_single(s, {"TYPE", k});
        if (!t.is_string()) throw command_failed("Redis command failed: ", "the reply is not a text");
        out.type = t.text;
        typed = true;
        if (out.type == "list" || out.type == "zset" || out.type == "set" || out.type == "stream") {
          out.value = Json::array();
        }
        if (out.type == "hash") out.value = Json::object();
      }
      const std::string& type = out.type;
      if (type == "string") {
        // No more bytes than the answer can show: each byte writes at least one.
        RespValue r = run_single(s, {"GETRANGE", k, "0", std::to_string(max_bytes - 1)});
        if (r.type == RespType::Nil) return true;
        if (!r.is_string()) throw command_failed("Redis command failed: ", "the reply is not a text");
        // A shorter reply is the whole string. One that fills the range may have been cut, and
        // STRLEN settles it: with a bound of 1000, a length of 1000 is complete and 1001 is
        // truncated.
        if (r.text.size() >= max_bytes) {
          RespValue length = run_single(s, {"STRLEN", k});
          out.truncated = length.type == RespType::Integer && static_cast<std::uint64_t>(length.integer) > max_bytes;
        }
        std::string_view read = r.text;
        if (out.truncated && !read.empty() && !is_valid_utf8(read)) {
          // A character cut by the range is left out whole, so that text stays text.
          const std::size_t last = utf8_floor(read, read.size() - 1);
          // A UTF-8 character has at most four bytes, so a cut can leave at most three behind. The
          // tail is dropped only if what stands before it is valid text; otherwise the value is
          // binary and all the bytes read are kept.
          if (read.size() - last < 4 && is_valid_utf8(read.substr(0, last))) read = read.substr(0, last);
        }
        std::string shown = shown_prefix(read, max_bytes);
        // The second way to be cut: all bytes were read, but their escapes or their base64 form
        // did not fit the bound.
        if (shown.size() < name_text(read).size()) out.truncated = true;
        out.value = std::move(shown);
        return true;
      }
      if (type == "list" || type == "zset") {
        const bool zset = type == "zset";
        for (;;) {
          // The stop index is inclusive: pages of 200 ask for 0 to 199 and then for 200 to 399.
          // After the fall back to single elements, start and stop are equal.
          std::vector<std::string> args = {zset ? "ZRANGE" : "LRANGE", k, std::to_string(start),
                                           std::to_string(start + page - 1)};
          if (zset) args.emplace_back("WITHSCORES");
          std::optional<RespValue> reply = s.command_within(args, page_bound());
          // start has not moved yet, so the next session asks again for the first element of this
          // page and nothing is stored twice.
          if (!reply) return false;
          if (reply->is_error()) throw command_failed("Redis command failed: ", reply->text);
          std::size_t count = 0;
          if (zset) {
            auto pairs = text_pairs(*reply);
            count = pairs.size();
            for (auto& [m, sc] : pairs) {
              // {"member":…,"score":…}
              if (!fits(json::string_size(m) + json::string_size(sc) + 20)) return true;
              Json e = Json::object();
              e["member"] = std::move(m);
              e["score"] = std::move(sc);
              out.value.push_back(std::move(e));
            }
          } else {
            count = reply->items.size();
            for (const auto& v : reply->items) {
              std::string item = text_of(v);
              if (!fits(json::string_size(item))) return true;
              out.value.push_back(std::move(item));
            }
          }
          // Fewer elements than asked for means that the end was reached, and an absent key ends
          // here as well with a count of 0. A list that exactly fills its last page costs one
          // more, empty, read.
          if (count < page) return true;
          start += page;
        }
      }
      if (type == "set" || type == "hash") {
        const bool hash = type == "hash";
        const char* command = hash ? "HSCAN" : "SSCAN";
        do {
          std::optional<RespValue> reply =
              s.command_within({command, k, std::to_string(cursor), "COUNT", std::to_string(page)}, page_bound());
          if (!reply) return false;
          if (reply->is_error()) throw command_failed(fmt::format("{} failed: ", command), reply->text);
          auto [next, items] = scan_reply(command, std::move(*reply));
          if (hash) {
            // Members appended in the order read: a lookup in the ordered object per field would
            // make the read quadratic.
            auto& members = out.value.get_ref<Json::object_t&>();
            for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
              std::string field = text_of(items[i]);
              // Repeats are skipped before they are counted, so they use up none of the bound.
              // This also makes it harmless to read a page again from the same cursor after a
              // change of connection.
              if (seen.count(field) != 0) continue;
              std::string value = text_of(items[i + 1]);
              if (!fits(json::string_size(field) + json::string_size(value) + 1)) return true;
              // The name is remembered only after the element has passed the bound, and before it
              // is moved into the value, which leaves the local string unusable.
              seen.insert(field);
              members.emplace_back(std::move(field), Json(std::move(value)));
            }
          } else {
            for (const auto& m : items) {
              std::string member = text_of(m);
              if (seen.count(member) != 0) continue;
              if (!fits(json::string_size(member))) return true;
              seen.insert(member);
              out.value.push_back(std::move(member));
            }
          }
          // The cursor advances once the whole page is stored. It starts at 0 and also ends at 0,
          // hence the test at the foot of the loop.
          cursor = next;
        } while (cursor != 0);
        return true;
      }
      if (type == "stream") {
        for (;;) {
          std::optional<RespValue> reply =
              s.command_within({"XRANGE", k, next_id, "+", "COUNT", std::to_string(page)}, page_bound());
          if (!reply) return false;
          if (reply->is_error()) throw command_failed("XRANGE failed: ", reply->text);
          // Nil ends the read like an empty page, while any other form that is not a list is an
          // error.
          if (reply->type == RespType::Nil) return true;
          if (reply->type != RespType::Array) throw command_failed("XRANGE failed: ", "the reply is not a list of entries");
          for (const RespValue& entry : reply->items) {
            if (entry.type != RespType::Array || entry.items.size() != 2 || !entry.items[0].is_string() ||
                (entry.items[1].type != RespType::Array && entry.items[1].type != RespType::Nil)) {
              throw command_failed("XRANGE failed: ", "an entry is not an id and its fields");
            }
            const std::string& id = entry.items[0].text;
            // {"id":…,"fields":{…}}, each field and its value with a colon and a comma
            std::uint64_t size = json::string_size(id) + 19;
            Json fields = Json::object();
            auto& members = fields.get_ref<Json::object_t&>();
            const auto& values = entry.items[1].items;
            for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
              std::string field = text_of(values[i]);
              std::string value = text_of(values[i + 1]);
              size += json::string_size(field) + json::string_size(value) + 2;
              members.emplace_back(std::move(field), Json(std::move(value)));
            }
            // An entry is counted and stored as a whole, so a cut falls between entries and never
            // leaves one with part of its fields.
            if (!fits(size)) return true;
            Json e = Json::object();
            e["id"] = id;
            e["fields"] = std::move(fields);
            out.value.push_back(std::move(e));
            // The bracket makes the start of the range exclusive: after entry 5-0 the next page
            // begins at "(5-0", the first entry behind it. It is set per stored entry, so a
            // resumed read goes on after the last one held.
            next_id = "(" + id;
          }
          if (reply->items.size() < page) return true;
        }
      }
      return true;
    });
    if (finished) return out;
    // A single element that still passes the bound can never fit, so the value ends here, marked
    // as cut. The first failure, with pages of 200, only lowers the page size; it stays at 1 for
    // the rest of the read, so the outer loop runs at most twice.
    if (page == 1) {
      out.truncated = true;
      return out;
    }
    page = 1;
  }
}

// ---- creation ----

void RedisProvider::create_key(std::string_view db, std::string_view key, std::optional<std::uint64_t> ttl,
                               CreateRedisKeyPayload payload) {
  with_session([&](Session& s) {
    s.select(db);
    const std::string k = key_arg(key);
    auto exists_error = [&] {
      return make_app_error(ErrorCode::CONN_013, fmt::format("Redis key '{}' already exists", key));
    };
    RespValue e;
    try {
      e = s.command({"EXISTS", k});
      if (e.is_error()) throw RedisError(RedisErrorKind::Server, e.text);
      if (e.type != RespType::Integer) throw RedisError(RedisErrorKind::Reply, "the reply is not an integer");
    } catch (const RedisError& err) {
      if (err.kind() == RedisErrorKind::Cancelled) throw;
      throw command_failed("EXISTS failed: ", err.what());
    }
    // This early check gives a clear error before anything is built, but it does not reserve the
    // key. The NX option and the WATCH block below are what keep another client's key from being
    // overwritten or added to.
    if (e.integer >= 1) throw exists_error();
    // A ttl of 0 creates the key without expiry, unlike set_ttl, which passes 0 on to EXPIRE.
    const bool expires = ttl && *ttl > 0;
    std::vector<std::string> create;
    bool is_string = false;
    std::visit(
        [&](auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, RedisCreateString>) {
            is_string = true;
            create = {"SET", k, argument_bytes(p.value), "NX"};
            // NX and EX belong to the one SET command, so the string never exists without its
            // expiry and needs no transaction.
            if (expires) create.insert(create.end(), {"EX", std::to_string(*ttl)});
          } else if constexpr (std::is_same_v<T, RedisCreateHash>) {
            // Like the other collection kinds, a hash without elements is refused before sending:
            // Redis has no empty collections, and the command would lack arguments.
            if (p.fields.empty()) throw make_app_error(ErrorCode::QUERY_001, "Hash payload requires at least one field");
            create = {"HSET", k};
            for (auto& f : p.fields) create.insert(create.end(), {argument_bytes(f.field), argument_bytes(f.value)});
          } else if constexpr (std::is_same_v<T, RedisCreateList>) {
            if (p.values.empty()) throw make_app_error(ErrorCode::QUERY_001, "List payload requires at least one value");
            create = {"RPUSH", k};
            for (auto& v : p.values) create.push_back(argument_bytes(v));
          } else if constexpr (std::is_same_v<T, RedisCreateSet>) {
            if (p.members.empty()) throw make_app_error(ErrorCode::QUERY_001, "Set payload requires at least one member");
            create = {"SADD", k};
            for (auto& m : p.members) create.push_back(argument_bytes(m));
          } else if constexpr (std::is_same_v<T, RedisCreateZset>) {
            if (p.members.empty()) throw make_app_error(ErrorCode::QUERY_001, "Sorted set payload requires at least one entry");
            create = {"ZADD", k};
            for (auto& m : p.members) create.insert(create.end(), {score_text(m.score), argument_bytes(m.member)});
          } else {
            if (p.entries.empty()) throw make_app_error(ErrorCode::QUERY_001, "Stream payload requires at least one field");
            // The server chooses the id, and all pairs become the fields of one single entry
            // rather than an entry each.
            create = {"XADD", k, "*"};
            for (auto& f : p.entries) create.insert(create.end(), {argument_bytes(f.field), argument_bytes(f.value)});
          }
        },
        payload);
    if (is_string) {
      // NX: a key another client made after the check is left alone.
      RespValue r = run_single(s, create);
      if (r.type == RespType::Nil) throw exists_error();
      return;
    }
    // The other kinds: the key must still be absent when the block runs.
    std::vector<std::vector<std::string>> block{{"WATCH", k}, {"EXISTS", k}};
    std::vector<RespValue> head;
    try {
      head = s.pipeline(block);
    } catch (const RedisError& err) {
      if (err.kind() == RedisErrorKind::Cancelled) throw;
      throw command_failed("Redis command failed: ", err.what());
    }
    if (head[0].is_error()) throw command_failed("Redis command failed: ", head[0].text);
    if (head[1].type == RespType::Integer && head[1].integer >= 1) {
      // The connection stays in use after this error. A watch left on it would make a later
      // transaction fail when this key changes.
      s.command({"UNWATCH"});
      throw exists_error();
    }
    std::vector<std::vector<std::string>> tx{{"MULTI"}, create};
    // Inside the transaction the expiry takes effect together with the creation, so no client sees
    // the key without it and a broken connection cannot leave it behind without one.
    if (expires) tx.push_back({"EXPIRE", k, std::to_string(*ttl)});
    tx.push_back({"EXEC"});
    std::vector<RespValue> replies;
    try {
      replies = s.pipeline(tx);
    } catch (const RedisError& err) {
      if (err.kind() == RedisErrorKind::Cancelled) throw;
      throw command_failed("Redis command failed: ", err.what());
    }
    const RespValue& exec = replies.back();
    // Nil is EXEC's answer when a watched key changed, so here another client created or touched
    // the key after the check and none of the queued commands ran.
    if (exec.type == RespType::Nil) throw exists_error();
    if (exec.is_error()) {
      std::string text = exec.text;
      // When a command is refused while being queued, EXEC only says that the transaction was
      // discarded; the cause is in the earlier reply. The loop leaves out MULTI at 0 and EXEC at
      // the end, and the last error found is reported.
      for (std::size_t i = 1; i + 1 < replies.size(); ++i) {
        if (replies[i].is_error()) text = replies[i].text;
      }
      throw command_failed("Redis command failed: ", text);
    }
    // Commands can also fail while the transaction runs, and those errors sit inside EXEC's list.
    // Redis does not undo the commands that succeeded, so after a failed EXPIRE the key exists.
    for (const auto& r : exec.items) {
      if (r.is_error()) throw command_failed("Redis command failed: ", r.text);
    }
  });
}

std::int64_t RedisProvider::publish(std::string_view channel, std::string_view message) {
  return with_session([&](Session& s) -> std::int64_t {
    RespValue r;
    try {
      // Channels are shared by all databases of a server, so no select is needed. Channel and
      // message go out as given, without the conversion that keys and values get.
      r = s.command({"PUBLISH", std::string(channel), std::string(message)});
      // The number is how many clients received the message, and 0 is a normal answer. The check
      // stands inside the try block so that a reply of another form is also reported as "PUBLISH
      // failed".
      return expect_integer(r);
    } catch (const RedisError& e) {
      if (lost_or_cancelled(e)) throw;
      throw command_failed("PUBLISH failed: ", e.what());
    }
  });
}

}  // namespace qv
