// The redis_ commands and Redis statements through the dispatcher against the Redis 7 test
// server, plain and over TLS with its CA.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "providers/database/redis/redis_client.hpp"
#include "support/ipc_harness.hpp"
#include "support/process_table.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Runs each test twice, plain and over TLS, against a live Redis server. Commands go through the
// dispatcher by way of `ipc`, while `direct` is a second connection of the test's own to the same
// server and database 9. One side seeds or edits and the other checks, so a fault in the commands
// cannot hide itself. SetUp must fill `prefix`, then create and connect the dispatcher's
// connection, then open `direct`. The tests build their keys on `prefix`, and TearDown finds what
// is left by it.
class RedisCommandsTest : public ::testing::TestWithParam<bool> {
 protected:
  // GoogleTest calls TearDown even when SetUp stops early on a fatal failure or a skip. `direct`
  // is opened last, so a null `direct` tells TearDown that nothing was seeded.
  void SetUp() override {
    QV_REQUIRE_SERVER(host, "QV_TEST_REDIS_HOST");
    QV_REQUIRE_SERVER(port, "QV_TEST_REDIS_PORT");
    QV_REQUIRE_SERVER(tls_port, "QV_TEST_REDIS_TLS_PORT");
    QV_REQUIRE_SERVER(password, "QV_TEST_REDIS_PASSWORD");
    QV_REQUIRE_SERVER(ca, "QV_TEST_REDIS_CA");
    // The process id keeps parallel test processes apart, and the test name keeps the tests of one
    // process apart. The name of a parameterized test ends in its parameter, such as "/Tls", so
    // the plain and the TLS run differ too.
    prefix = "qvc:" + std::to_string(::getpid()) + ":" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ":";
    // Turns "Name/Tls" into "Name_Tls". The prefix is also used inside KEYS and SCAN patterns, so
    // it must stay free of glob characters such as `*`, `?` and `[`.
    for (char& c : prefix) {
      if (c == '/') c = '_';
    }
    // Database 9 is named in three places that must agree: these options, the URL of `direct`, and
    // the `database` argument added by `args`. If one differed, the checks would look in a
    // database the commands did not write to.
    Json config{{"type", "redis"},
                {"host", host},
                {"port", std::stoi(GetParam() ? tls_port : port)},
                {"auth", {{"type", "password"}, {"password", password}}},
                {"options", {{"db", 9}}}};
    if (GetParam()) config["ssl"] = {{"mode", "verify-full"}, {"caCert", ca}};
    id = ipc.ok("connections_create", {{"data", {{"name", "redis"}, {"type", "redis"}, {"config", config}}}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    // The TLS port is a server of its own: seed and check through the one under test.
    redis::RedisSettings settings = redis::parse_redis_url(
        std::string(GetParam() ? "rediss" : "redis") + "://:" + password + "@" + host + ":" + (GetParam() ? tls_port : port) + "/9");
    if (GetParam()) {
      // The connection config above is given the CA as a path, while the client settings take the
      // PEM text itself, so the file is read here.
      std::ifstream in(ca);
      settings.ca_pem = std::string(std::istreambuf_iterator<char>(in), {});
    }
    direct = redis::RedisConnection::open(settings);
  }
  void TearDown() override {
    if (!direct) return;
    // KEYS sees only the database selected at this moment, so a test that selects another one on
    // `direct` must go back to 9 before it ends. Names come back as raw bytes, which lets DEL
    // remove keys whose names are not UTF-8.
    auto r = direct->command({"KEYS", prefix + "*"}, std::chrono::steady_clock::now() + 10s);
    for (const auto& k : r.items) direct->command({"DEL", k.text}, std::chrono::steady_clock::now() + 10s);
  }
  // Members of `extra` are set after the defaults and replace them: passing `{"database", "db15"}`
  // overrides the "9". A case that needs `database` to be absent has to build its JSON by hand.
  Json args(Json extra) {
    Json a{{"connectionId", id}, {"database", "9"}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  redis::RespValue cmd(std::vector<std::string> c) { return direct->command(c, std::chrono::steady_clock::now() + 30s); }
  // One deadline covers the whole batch, not each command in it, which is why it is longer than
  // the one in `cmd`: a test may send more than 12,000 commands here.
  void pipe(const std::vector<std::vector<std::string>>& cmds) { direct->pipeline(cmds, std::chrono::steady_clock::now() + 120s); }

  IpcHarness ipc;
  std::string host, port, tls_port, password, ca, prefix, id;
  std::unique_ptr<redis::RedisConnection> direct;
};

TEST_P(RedisCommandsTest, StatementsAnswerAsTablesAndTransactionsEndOnceExecRan) {
  // The quotes belong to the statement's syntax: they hold the space inside one argument and are
  // not stored. The raw GET below must therefore give x y without them.
  Json set = ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "SET " + prefix + "a \"x y\""}});
  Json get = ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "GET " + prefix + "a"}});
  EXPECT_EQ(get["rows"][0][0], "x y") << get.dump();
  EXPECT_EQ(cmd({"GET", prefix + "a"}).text, "x y");  // ran in the connection's database 9
  Json info = ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "INFO server"}});
  EXPECT_EQ(info["columns"][0]["name"], "property");
  // 16 is the number of databases Redis has by default, so the test server must keep that setting.
  EXPECT_EQ(ipc.ok("databases_list", {{"connectionId", id}}).size(), 16u);
  // The key holds a string, so the server itself refuses LRANGE. This shows a server error coming
  // back as QUERY_001 and not as a table.
  Json err = ipc.err("db_queries_execute", {{"connectionId", id}, {"query", "LRANGE " + prefix + "a 0 -1"}});
  EXPECT_EQ(err["code"], "QUERY_001") << err.dump();

  // A cancelled BLPOP leaves the connection working.
  auto blocked = std::async(std::launch::async, [&] {
    // A BLPOP timeout of 0 waits without end, and nothing pushes to this key, so only the cancel
    // can finish the call. It needs a thread of its own because `ipc.call` does not return until
    // then.
    return ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "BLPOP " + prefix + "never 0"}, {"options", {{"queryId", "qv-blpop"}}}});
  });
  // Gives the statement time to reach the server and block there. Cancelling sooner could miss the
  // case under test, which is a command already waiting.
  std::this_thread::sleep_for(500ms);
  ipc.call("db_queries_cancel", {{"queryId", "qv-blpop"}});
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  IpcAnswer cancelled = blocked.get();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.value["code"], "QUERY_002") << cancelled.value.dump();
  // The same connection must answer the next statement with its own reply, with nothing left over
  // from the abandoned BLPOP.
  EXPECT_EQ(ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "PING"}})["rows"][0][0], "PONG");
}

// A page read ahead with the page before it is used only when the key scan asks for it next: an
// edit in between on the same connection makes the scan read that page again.
TEST_P(RedisCommandsTest, KeyPagesReadAfterAnEditShowTheEdit) {
  std::vector<std::vector<std::string>> seed;
  for (int i = 0; i < 300; ++i) seed.push_back({"SET", prefix + "p" + std::to_string(i), "v"});
  pipe(seed);
  // Pattern and count are the same on every call, so two calls differ only by cursor and their
  // pages can be compared. A null cursor starts a new pass.
  auto page_at = [&](const Json& cursor) {
    Json a = args({{"pattern", prefix + "p*"}, {"count", 10}});
    a["cursor"] = cursor;
    return ipc.ok("redis_scan_keys_paged", a);
  };
  // The pages as cursor -> page, then the first page after the first one that holds keys.
  // Cursors move while the server still rehashes after the seeding: the pass is read again until
  // reading the page before the target reads the target ahead under the same cursor.
  std::vector<std::pair<Json, Json>> pages;
  // Starts at 1 because the target needs a page before it: reading that earlier page is what
  // causes the target to be read ahead.
  std::size_t target = 1;
  bool read_ahead = false;
  // Both loops are bounded, 50 passes of at most 10,000 pages, so cursors that never settle end in
  // the assertion after the loop and not in a hang.
  for (int attempt = 0; attempt < 50 && !read_ahead; ++attempt) {
    pages.clear();
    Json cursor = nullptr;
    do {
      Json page = page_at(cursor);
      pages.emplace_back(cursor, page);
      cursor = page["nextCursor"];
    } while (!cursor.is_null() && pages.size() < 10000);
    // A SCAN page may be empty and still have a next cursor, so empty pages are passed over. With
    // item counts of 4, 0, 0 and 6 the target becomes 3, and page 2 is the one read again to bring
    // it in ahead.
    target = 1;
    while (target < pages.size() && pages[target].second["items"].empty()) ++target;
    ASSERT_LT(target, pages.size());
    // Reads the target page ahead.
    read_ahead = page_at(pages[target - 1].first)["nextCursor"] == pages[target].first;
  }
  ASSERT_TRUE(read_ahead) << "the key scan's cursors never settled";

  std::set<std::string> deleted;
  for (const auto& item : pages[target].second["items"]) {
    // The deletes go through the dispatcher and not through `direct`, because the edit has to
    // happen on the connection that holds the page read ahead. Nothing else may ask for a page
    // between that read and these deletes.
    ipc.ok("redis_delete_key", args({{"key", item["name"]}}));
    deleted.insert(item["name"].get<std::string>());
  }
  // This is the cursor whose page was read ahead. A stale copy would still list the deleted names.
  // An empty page passes as well, since all of its keys may have been deleted.
  const Json again = page_at(pages[target].first);
  for (const auto& item : again["items"]) {
    EXPECT_EQ(deleted.count(item["name"].get<std::string>()), 0u) << item.dump();
    // Redis gives "none" as the type of a key that does not exist, so this catches old names
    // listed with freshly read types.
    EXPECT_NE(item["keyType"], "none") << item.dump();
  }
}

TEST_P(RedisCommandsTest, PagesThroughKeysAndEveryKindToTheEnd) {
  std::vector<std::vector<std::string>> seed;
  for (int i = 0; i < 2000; ++i) seed.push_back({"SET", prefix + "k" + std::to_string(i), "v"});
  // Each collection is filled by one command with 10,000 elements. Field f7 holds 7 and member m7
  // has the score 7, so a position in the sorted set can be told from its member.
  std::vector<std::string> h{"HSET", prefix + "h"}, l{"RPUSH", prefix + "l"}, s{"SADD", prefix + "s"}, z{"ZADD", prefix + "z"};
  for (int i = 0; i < 10000; ++i) {
    const std::string n = std::to_string(i);
    h.insert(h.end(), {"f" + n, n});
    l.push_back(n);
    s.push_back("m" + n);
    z.insert(z.end(), {n, "m" + n});
  }
  seed.insert(seed.end(), {h, l, s, z});
  // With `*` the server assigns rising ids in the order of the pipeline, so the entry with n =
  // 9999 is the newest. The reversed stream pages below depend on that.
  for (int i = 0; i < 10000; ++i) seed.push_back({"XADD", prefix + "x", "*", "n", std::to_string(i)});
  pipe(seed);

  // Follows `nextCursor` from null until it is null again and gathers all items without removing
  // repeats. The page limit ends the walk if a cursor never runs out, and the size checks then
  // fail.
  auto walk = [&](const std::string& command, Json base, std::uint64_t count) {
    std::vector<Json> items;
    Json cursor = nullptr;
    for (int pages = 0; pages < 100000; ++pages) {
      Json a = args(base);
      a["cursor"] = cursor;
      a["count"] = count;
      Json page = ipc.ok(command, a);
      for (auto& item : page["items"]) items.push_back(item);
      cursor = page["nextCursor"];
      if (cursor.is_null()) break;
      EXPECT_TRUE(cursor.is_string());
    }
    return items;
  };
  // Names from the SCAN family go into sets, because SCAN, HSCAN and SSCAN may return an element
  // more than once. List, sorted set and stream pages are counted exactly, so there a repeat at a
  // page border fails the test.
  std::set<std::string> keys;
  for (const auto& e : walk("redis_scan_keys_paged", {{"pattern", prefix + "k*"}}, 500)) keys.insert(e["name"].get<std::string>());
  EXPECT_EQ(keys.size(), 2000u);
  std::set<std::string> fields;
  for (const auto& e : walk("redis_hscan_paged", {{"key", prefix + "h"}}, 500)) fields.insert(e["field"].get<std::string>());
  EXPECT_EQ(fields.size(), 10000u);
  std::set<std::string> members;
  for (const auto& e : walk("redis_sscan_paged", {{"key", prefix + "s"}}, 500)) members.insert(e["member"].get<std::string>());
  EXPECT_EQ(members.size(), 10000u);
  auto list = walk("redis_lrange_paged", {{"key", prefix + "l"}}, 1000);
  ASSERT_EQ(list.size(), 10000u);
  // The index counts from the start of the list and not of the page: with pages of 1,000 this is
  // the last item of the tenth page, and it must still say 9999.
  EXPECT_EQ(list[9999], Json::parse(R"({"index":9999,"value":"9999"})"));
  auto zset = walk("redis_zrange_paged", {{"key", prefix + "z"}}, 1000);
  ASSERT_EQ(zset.size(), 10000u);
  EXPECT_EQ(zset[1]["member"], "m1");
  EXPECT_EQ(zset[1]["score"], 1.0);
  auto stream = walk("redis_xrevrange_paged", {{"key", prefix + "x"}}, 1000);
  ASSERT_EQ(stream.size(), 10000u);
  // Stream pages run from newest to oldest, so the entry added last comes first.
  EXPECT_EQ(stream[0]["fields"]["n"], "9999");
  EXPECT_EQ(stream[9999]["fields"]["n"], "0");

  Json first = ipc.ok("redis_lrange_paged", args({{"key", prefix + "l"}, {"count", 10}}));
  EXPECT_EQ(first["total"], 10000);
  // A list cursor is the index of the next element, as a string: ten elements, 0 to 9, were read,
  // so the next page starts at 10.
  EXPECT_EQ(first["nextCursor"], "10");
  // A count of 0 is accepted and not refused. The key scan gives null as its total, where the list
  // page above could give 10000.
  Json scan = ipc.ok("redis_scan_keys_paged", args({{"pattern", prefix + "k1"}, {"cursor", ""}, {"count", 0}}));
  EXPECT_TRUE(scan["total"].is_null());
}

// A page's count keeps to the ceiling of one answer: under 100,000 bytes (12 elements of the
// 8 KiB a page shows of each) a count of a million reads 12, and the cursor goes on from there.
TEST_P(RedisCommandsTest, APageCountPastTheCeilingIsCapped) {
  std::vector<std::string> l{"RPUSH", prefix + "l"}, z{"ZADD", prefix + "z"};
  for (int i = 0; i < 100; ++i) {
    l.push_back(std::to_string(i));
    z.insert(z.end(), {std::to_string(i), "m" + std::to_string(i)});
  }
  std::vector<std::vector<std::string>> seed{l, z};
  for (int i = 0; i < 100; ++i) seed.push_back({"XADD", prefix + "x", "*", "n", std::to_string(i)});
  pipe(seed);
  // The ceiling is lowered only after the seeding, and the setting takes its value as a string.
  ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", "100000"}});
  for (const char* command : {"redis_lrange_paged", "redis_zrange_paged", "redis_xrevrange_paged"}) {
    SCOPED_TRACE(command);
    // Character 6 is the first one after "redis_": l for lrange, z for zrange, and otherwise x for
    // xrevrange. The key names were chosen to match these letters.
    const std::string key = prefix + (command[6] == 'l' ? "l" : command[6] == 'z' ? "z" : "x");
    Json page = ipc.ok(command, args({{"key", key}, {"count", 1000000}}));
    EXPECT_EQ(page["items"].size(), 12u);
    // 88 of the 100 elements are still unread, so a capped page must leave a cursor behind and not
    // look like the last one.
    EXPECT_TRUE(page["nextCursor"].is_string());
    // The cap is only an upper limit: 5 is below 12 and is kept as asked.
    Json small = ipc.ok(command, args({{"key", key}, {"count", 5}}));
    EXPECT_EQ(small["items"].size(), 5u);
  }
}

// A page's reply keeps to the ceiling too, though the page shows 8 KiB of each element: three
// elements of 200,000 bytes end the read at a ceiling of 100,000 (read no further), and the
// connection goes on.
TEST_P(RedisCommandsTest, APageWhoseReplyPassesTheCeilingEndsWithItsError) {
  pipe({{"RPUSH", prefix + "big", std::string(200000, 'a'), std::string(200000, 'b'), std::string(200000, 'c')},
        {"RPUSH", prefix + "small", "x"}});
  ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", "100000"}});
  // A count of 3 is under the cap of 12 elements, so the cap does not step in here. It is the
  // reply itself, 600,000 bytes of values, that passes the limit.
  Json refused = ipc.err("redis_lrange_paged", args({{"key", prefix + "big"}, {"count", 3}}));
  EXPECT_EQ(refused["code"], "QUERY_001") << refused.dump();
  EXPECT_NE(refused["message"].get<std::string>().find("The result passed 100000 bytes"), std::string::npos)
      << refused.dump();
  // The refused reply was not read to its end. If its remaining bytes were taken as the answer to
  // the next command, this one-element list would come back wrong.
  EXPECT_EQ(ipc.ok("redis_lrange_paged", args({{"key", prefix + "small"}, {"count", 3}}))["items"].size(), 1u);
}

// Key, field and member names: bytes that are not UTF-8, and text that begins like the form that
// stands for them, each have a form of their own in the pages, and the edits take it back.
TEST_P(RedisCommandsTest, NamesInTheBinaryFormNeverCollide) {
  auto names = [&](const std::string& pattern) {
    std::vector<std::string> out;
    Json cursor = nullptr;
    do {
      Json page = ipc.ok("redis_scan_keys_paged", args({{"pattern", pattern}, {"cursor", cursor}, {"count", 1000}}));
      for (const auto& e : page["items"]) out.push_back(e["name"]);
      cursor = page["nextCursor"];
    } while (!cursor.is_null());
    return out;
  };
  const std::string bytes = prefix + "\xff";
  cmd({"SET", bytes, "bytes"});
  const auto listed = names(prefix + "*");
  // Only one key may exist under the prefix at this point, since its listed form is taken from
  // index 0 and used in the rest of the test.
  ASSERT_EQ(listed.size(), 1u);
  const std::string bytes_name = listed[0];
  ASSERT_EQ(bytes_name.rfind("binary:", 0), 0u) << bytes_name;
  // A text key named exactly like that form.
  std::shared_ptr<void> cleanup(nullptr, [&](void*) { cmd({"DEL", bytes_name}); });
  // This key begins with "binary:" and not with the prefix, so TearDown would not find it. The
  // guard above removes it when the test ends, even after a failed assertion.
  cmd({"SET", bytes_name, "text"});
  // The pattern is taken as plain text: it finds the key that is literally named so. If it were
  // read as the binary form it would find the bytes key, whose listed name equals `bytes_name`,
  // and the inequality below would fail.
  const auto text_listed = names(bytes_name);
  ASSERT_EQ(text_listed.size(), 1u);
  const std::string text_name = text_listed[0];
  EXPECT_NE(text_name, bytes_name);
  EXPECT_EQ(text_name.rfind("binary:", 0), 0u);

  // Two keys now have names that are easy to confuse. Deleting by the listed name of the text key
  // must remove that one alone, and the bytes key must keep its value.
  ipc.ok("redis_delete_key", args({{"key", text_name}}));
  EXPECT_EQ(cmd({"EXISTS", bytes_name}).integer, 0);
  EXPECT_EQ(cmd({"GET", bytes}).text, "bytes");
  // No text key of this name is left, so the rename succeeds only if the listed form is turned
  // back into the raw bytes.
  ipc.ok("redis_rename_key", args({{"oldKey", bytes_name}, {"newKey", prefix + "renamed"}}));
  EXPECT_EQ(cmd({"GET", prefix + "renamed"}).text, "bytes");

  // Fields and members alike.
  const std::string h = prefix + "h";
  EXPECT_EQ(cmd({"HSET", h, "binary:aGk=", "1", "\xfe", "2", "plain", "3"}).integer, 3);
  std::map<std::string, std::string> fields;
  Json hash = ipc.ok("redis_hscan_paged", args({{"key", h}, {"count", 10}}));
  for (const auto& e : hash["items"]) fields[e["field"].get<std::string>()] = e["value"].get<std::string>();
  ASSERT_EQ(fields.size(), 3u) << hash.dump();
  EXPECT_EQ(fields["plain"], "3");
  // The field whose real name is this text must be shown in another form. Shown unchanged, it
  // could not be told from a field whose bytes are written that way.
  EXPECT_EQ(fields.count("binary:aGk="), 0u);
  // Each field is deleted by the form its page showed. Redis drops a hash with its last field, so
  // EXISTS giving 0 proves that all three forms led back to their fields.
  for (const auto& [field, value] : fields) ipc.ok("redis_hdel_field", args({{"key", h}, {"field", field}}));
  EXPECT_EQ(cmd({"EXISTS", h}).integer, 0);
  const std::string z = prefix + "z";
  cmd({"ZADD", z, "1", "binary:aGk="});
  Json member = ipc.ok("redis_zrange_paged", args({{"key", z}, {"count", 10}}))["items"][0]["member"];
  EXPECT_NE(member, "binary:aGk=");
  ipc.ok("redis_zrem", args({{"key", z}, {"member", member}}));
  EXPECT_EQ(cmd({"EXISTS", z}).integer, 0);
}

// Scores at the ends of the double range page without loss: every member once, in order.
TEST_P(RedisCommandsTest, SortedSetPagesKeepSubnormalAndInfiniteScores) {
  const std::string z = prefix + "scores";
  // The scores are both infinities, zero, the smallest positive double and a value near the
  // largest. JSON numbers cannot hold infinity, so a and e are checked by member and place only.
  cmd({"ZADD", z, "-inf", "a", "0", "b", "4.9406564584124654e-324", "c", "1e308", "d", "+inf", "e"});
  Json whole = ipc.ok("redis_zrange_paged", args({{"key", z}, {"count", 10}}));
  EXPECT_EQ(whole["total"], 5);
  EXPECT_TRUE(whole["nextCursor"].is_null()) << whole.dump();
  ASSERT_EQ(whole["items"].size(), 5u) << whole.dump();
  EXPECT_EQ(whole["items"][2]["member"], "c");
  EXPECT_EQ(whole["items"][2]["score"].get<double>(), 4.9406564584124654e-324);
  EXPECT_EQ(whole["items"][3]["score"].get<double>(), 1e308);
  // Different page sizes put the page borders in different places: a count of 2 gives a b, c d, e,
  // and a count of 3 gives a b c, d e. A score that lost precision between pages would show as a
  // repeated or missing member.
  for (const std::uint64_t count : {1u, 2u, 3u, 4u}) {
    std::vector<std::string> members;
    Json cursor = nullptr;
    for (int guard = 0; guard < 10; ++guard) {
      Json page = ipc.ok("redis_zrange_paged", args({{"key", z}, {"cursor", cursor}, {"count", count}}));
      for (const auto& e : page["items"]) members.push_back(e["member"]);
      cursor = page["nextCursor"];
      if (cursor.is_null()) break;
    }
    EXPECT_EQ(members, (std::vector<std::string>{"a", "b", "c", "d", "e"})) << count;
  }
  // The score read goes back as the same score.
  ipc.ok("redis_zadd", args({{"key", z}, {"member", "c2"}, {"score", whole["items"][2]["score"]}}));
  // Compares the server's own text for both scores, so the round trip through JSON has to be exact
  // and not merely close.
  EXPECT_EQ(cmd({"ZSCORE", z, "c2"}).text, cmd({"ZSCORE", z, "c"}).text);
}

// A value as the key browser shows it, written back through each edit, stores the bytes read.
TEST_P(RedisCommandsTest, ValuesShownAreWrittenBackAsTheirBytes) {
  // The explicit length is needed because the first byte is NUL: built from the literal alone, the
  // string would be empty.
  const std::string bytes("\x00\xff\x80\xfe", 4);
  // Covers plain text, the empty value, bytes that are not UTF-8, text that looks like the binary
  // form, valid multi-byte UTF-8, and the bare marker with nothing after it.
  const std::vector<std::string> values = {"plain", "", bytes, "binary:aGk=", "binary:AP+A/g==", "\xc3\xa9 \xe2\x82\xac",
                                           "binary:"};
  int n = 0;
  for (const auto& value : values) {
    const std::string tag = std::to_string(n++);
    const std::string l = prefix + "l" + tag, h = prefix + "h" + tag;
    cmd({"RPUSH", l, value});
    cmd({"HSET", h, "f", value});
    const std::string list_form = ipc.ok("redis_lrange_paged", args({{"key", l}, {"count", 10}}))["items"][0]["value"];
    const std::string hash_form = ipc.ok("redis_hscan_paged", args({{"key", h}, {"count", 10}}))["items"][0]["value"];
    EXPECT_EQ(hash_form, list_form);
    // No page shows a string key's value here, so the form read from the list, just found equal to
    // the hash's, stands in for it.
    const std::string& string_form = list_form;

    // `read` is the raw command whose reply must equal the original bytes once the edit has run.
    struct Edit {
      std::string command;
      Json extra;
      std::vector<std::string> read;
    };
    const std::string w = prefix + "w" + tag + ":";
    // LSET changes an element that exists and fails on a missing key, so this list needs an
    // element to overwrite.
    cmd({"RPUSH", w + "lset", "x"});
    // Each edit writes to a key of its own, so none can pass on what another one stored. In
    // `fields` the additional pair of braces makes an array holding one object; without it the
    // JSON would be the object itself.
    const std::vector<Edit> edits = {
        {"redis_set_string", {{"key", w + "set"}, {"value", string_form}}, {"GET", w + "set"}},
        {"redis_rpush", {{"key", w + "rpush"}, {"value", list_form}}, {"LINDEX", w + "rpush", "0"}},
        {"redis_lpush", {{"key", w + "lpush"}, {"value", list_form}}, {"LINDEX", w + "lpush", "0"}},
        {"redis_lset_at", {{"key", w + "lset"}, {"index", 0}, {"value", list_form}}, {"LINDEX", w + "lset", "0"}},
        {"redis_hset_field", {{"key", w + "hset"}, {"field", "f"}, {"value", hash_form}}, {"HGET", w + "hset", "f"}},
        {"redis_create_key",
         {{"key", w + "cs"}, {"payload", {{"kind", "string"}, {"value", string_form}}}},
         {"GET", w + "cs"}},
        {"redis_create_key",
         {{"key", w + "cl"}, {"payload", {{"kind", "list"}, {"values", {list_form}}}}},
         {"LINDEX", w + "cl", "0"}},
        {"redis_create_key",
         {{"key", w + "ch"}, {"payload", {{"kind", "hash"}, {"fields", {{{"field", "f"}, {"value", hash_form}}}}}}},
         {"HGET", w + "ch", "f"}},
    };
    for (const auto& e : edits) {
      ipc.ok(e.command, args(e.extra));
      EXPECT_EQ(cmd(e.read).text, value) << e.command << " " << string_form;
    }

    // Set members and sorted-set members, as their pages show them.
    const std::string st = prefix + "s" + tag, z = prefix + "z" + tag;
    cmd({"SADD", st, value});
    cmd({"ZADD", z, "1.5", value});
    const std::string member_form = ipc.ok("redis_sscan_paged", args({{"key", st}, {"count", 10}}))["items"][0]["member"];
    const std::string zset_form = ipc.ok("redis_zrange_paged", args({{"key", z}, {"count", 10}}))["items"][0]["member"];
    EXPECT_EQ(member_form, string_form);
    EXPECT_EQ(zset_form, string_form);
    ipc.ok("redis_sadd", args({{"key", w + "sadd"}, {"member", member_form}}));
    EXPECT_EQ(cmd({"SISMEMBER", w + "sadd", value}).integer, 1) << member_form;
    ipc.ok("redis_zadd", args({{"key", w + "zadd"}, {"member", zset_form}, {"score", 1.5}}));
    EXPECT_EQ(cmd({"ZSCORE", w + "zadd", value}).text, "1.5") << zset_form;
    ipc.ok("redis_create_key", args({{"key", w + "cset"}, {"payload", {{"kind", "set"}, {"members", {member_form}}}}}));
    EXPECT_EQ(cmd({"SISMEMBER", w + "cset", value}).integer, 1) << member_form;
    ipc.ok("redis_create_key", args({{"key", w + "cz"},
                                     {"payload", {{"kind", "zset"}, {"entries", {{{"member", zset_form}, {"score", 2}}}}}}}));
    EXPECT_EQ(cmd({"ZSCORE", w + "cz", value}).text, "2") << zset_form;

    // A stream entry, its value as a field name too, written back under the id it was read with.
    const std::string x = prefix + "x" + tag;
    // The id is given explicitly, so that the copy can be written under the same id and compared
    // whole. The value is used once as a value and once as a field name.
    cmd({"XADD", x, "5-" + tag, "f", value, value, "v"});
    // Flattens the only entry of a stream to its id followed by fields and values in stored order.
    // It returns an empty vector unless there is exactly one entry made of an id and a field list.
    auto entry_of = [&](const std::string& key) {
      std::vector<std::string> out;
      redis::RespValue r = cmd({"XRANGE", key, "-", "+"});
      if (r.items.size() != 1 || r.items[0].items.size() != 2) return out;
      out.push_back(r.items[0].items[0].text);
      for (const auto& f : r.items[0].items[1].items) out.push_back(f.text);
      return out;
    };
    Json shown = ipc.ok("redis_xrevrange_paged", args({{"key", x}, {"count", 10}}))["items"][0];
    Json fields = Json::array();
    // `entry_of` compares fields in order, so this relies on the JSON object keeping the order it
    // was read in: "binary:" sorts before "f" but was stored after it. No test value may be "f",
    // since an object cannot show two fields of one name.
    for (const auto& [field, v] : shown["fields"].items()) fields.push_back({{"field", field}, {"value", v}});
    EXPECT_EQ(ipc.ok("redis_xadd", args({{"key", w + "xadd"}, {"id", shown["id"]}, {"fields", fields}})), shown["id"]);
    EXPECT_EQ(entry_of(w + "xadd"), entry_of(x)) << shown.dump();
    ipc.ok("redis_create_key", args({{"key", w + "cx"}, {"payload", {{"kind", "stream"}, {"fields", fields}}}}));
    std::vector<std::string> created = entry_of(w + "cx");
    // Guards the access to index 0 below, because `entry_of` gives an empty vector for an
    // unexpected stream.
    ASSERT_FALSE(created.empty());
    created[0] = entry_of(x)[0];  // the server chose the id
    EXPECT_EQ(created, entry_of(x)) << shown.dump();
  }
  // An id that is no entry id would read as an option of XADD (here: trim the stream).
  const std::string x = prefix + "xtrim";
  cmd({"XADD", x, "1-1", "a", "1"});
  Json e = ipc.err("redis_xadd", args({{"key", x}, {"id", "MAXLEN"}, {"fields", {{{"field", "0"}, {"value", "*"}}}}}));
  EXPECT_EQ(e["code"], "VALID_001") << e.dump();
  // The refusal must come before anything reaches the stream: the one entry is neither trimmed
  // away nor joined by another.
  EXPECT_EQ(cmd({"XLEN", x}).integer, 1);
}

TEST_P(RedisCommandsTest, TrackedScanCancelledWhileItWaits) {
  // Hold the provider with a long command, so the scan waits for it.
  auto blocker = std::async(std::launch::async, [&] {
    // Holds the connection for about 2 seconds. The scan starts around 300 ms and is cancelled
    // around 600 ms, so it is still waiting for its turn. Longer sleeps would need a longer
    // timeout here.
    return ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "BLPOP " + prefix + "never 2"}});
  });
  std::this_thread::sleep_for(300ms);
  auto scan = std::async(std::launch::async, [&] {
    return ipc.call("redis_scan_keys_paged", args({{"pattern", "*"}, {"count", 10}, {"queryId", "qv-scan-1"}}));
  });
  std::this_thread::sleep_for(300ms);
  ipc.call("db_queries_cancel", {{"queryId", "qv-scan-1"}});
  IpcAnswer answer = scan.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "QUERY_002") << answer.value.dump();
  // The answer does not matter; this only waits until the blocking statement is over before the
  // active queries are listed.
  blocker.get();
  Json running = ipc.ok("db_queries_list_active", Json::object());
  // A query cancelled before it got its turn must also leave the list of active ones.
  EXPECT_EQ(running.dump().find("qv-scan-1"), std::string::npos) << running.dump();
}

TEST_P(RedisCommandsTest, EditsCreationExpiryAndFlush) {
  const std::string k = prefix + "edit";
  ipc.ok("redis_rpush", args({{"key", k}, {"value", "a"}}));
  ipc.ok("redis_lpush", args({{"key", k}, {"value", "b c"}}));
  // Index -1 is the last element: the list goes from "b c", "a" to "b c", "A".
  ipc.ok("redis_lset_at", args({{"key", k}, {"index", -1}, {"value", "A"}}));
  EXPECT_EQ(ipc.ok("redis_lrange_paged", args({{"key", k}, {"count", 10}}))["items"][0]["value"], "b c");
  ipc.ok("redis_lpop", args({{"key", k}}));
  ipc.ok("redis_rpop", args({{"key", k}}));
  // Two pops have already emptied the list, and Redis removes an empty list, so this one pops from
  // a missing key and must still succeed.
  ipc.ok("redis_rpop", args({{"key", k}}));
  // Fields may be given as objects or as pairs of name and value, even mixed in one call, and an
  // unknown member such as `extra` does not cause a refusal.
  Json xid = ipc.ok("redis_xadd", args({{"key", prefix + "x"}, {"fields", Json::parse(R"([{"field":"a","value":"1","extra":0},["b","2"]])")}}));
  ASSERT_TRUE(xid.is_string());
  ipc.ok("redis_xdel", args({{"key", prefix + "x"}, {"id", xid}}));
  ipc.ok("redis_sadd", args({{"key", prefix + "s"}, {"member", "m"}}));
  ipc.ok("redis_srem", args({{"key", prefix + "s"}, {"member", "m"}}));
  ipc.ok("redis_zadd", args({{"key", prefix + "z"}, {"member", "m"}, {"score", 2}}));
  EXPECT_EQ(cmd({"ZSCORE", prefix + "z", "m"}).text, "2");
  ipc.ok("redis_zrem", args({{"key", prefix + "z"}, {"member", "m"}}));
  ipc.ok("redis_hset_field", args({{"key", prefix + "h"}, {"field", "f"}, {"value", "v"}}));
  ipc.ok("redis_hdel_field", args({{"key", prefix + "h"}, {"field", "f"}}));
  // The text after the x looks like an expiry option of SET. It has to arrive as part of the
  // value, so the TTL stays at -1, which means no expiry.
  ipc.ok("redis_set_string", args({{"key", prefix + "s1"}, {"value", "x EX 1"}}));
  EXPECT_EQ(cmd({"TTL", prefix + "s1"}).integer, -1);
  ipc.ok("redis_rename_key", args({{"oldKey", prefix + "s1"}, {"newKey", prefix + "s2"}}));
  ipc.ok("redis_rename_key", args({{"key", prefix + "s2"}, {"newKey", prefix + "s1"}}));  // the older name
  ipc.ok("redis_rename_key", args({{"oldKey", prefix + "s1"}, {"newKey", prefix + "s2"}}));
  ipc.ok("redis_set_ttl", args({{"key", prefix + "s2"}, {"ttlSeconds", 60}}));
  EXPECT_EQ(cmd({"TTL", prefix + "s2"}).integer, 60);
  // A null `ttlSeconds` takes the expiry away and leaves the key in place; a missing key would
  // give a TTL of -2.
  ipc.ok("redis_set_ttl", args({{"key", prefix + "s2"}, {"ttlSeconds", nullptr}}));
  EXPECT_EQ(cmd({"TTL", prefix + "s2"}).integer, -1);
  ipc.ok("redis_delete_key", args({{"key", prefix + "s2"}}));

  struct Case {
    Json payload;
    std::string type;
  };
  const std::vector<Case> kinds = {
      {{{"kind", "string"}, {"value", ""}}, "string"},
      {{{"kind", "hash"}, {"fields", Json::parse(R"([{"field":"a","value":"1"}])")}}, "hash"},
      {{{"kind", "list"}, {"values", {"a", "b", "c"}}}, "list"},
      {{{"kind", "set"}, {"members", {"m"}}}, "set"},
      {{{"kind", "zset"}, {"entries", Json::parse(R"([{"score":3,"member":"m"},[1.5,"n"]])")}}, "zset"},
      {{{"kind", "stream"}, {"fields", Json::parse(R"([["f","v"]])")}}, "stream"},
  };
  int n = 0;
  for (const auto& c : kinds) {
    // Each kind is created once without and once with an expiry, so the numbers run from new0 to
    // new11, with the even ones lasting.
    for (const Json& ttl : {Json(nullptr), Json(60)}) {
      const std::string key = prefix + "new" + std::to_string(n++);
      ipc.ok("redis_create_key", args({{"key", key}, {"ttlSeconds", ttl}, {"payload", c.payload}}));
      EXPECT_EQ(cmd({"TYPE", key}).text, c.type);
      EXPECT_EQ(cmd({"TTL", key}).integer > 0, !ttl.is_null()) << key;
      // Creating never overwrites: a second attempt is refused for each kind, with the key's name
      // in the message.
      Json again = ipc.err("redis_create_key", args({{"key", key}, {"ttlSeconds", nullptr}, {"payload", c.payload}}));
      EXPECT_EQ(again["code"], "CONN_013");
      EXPECT_EQ(again["message"], "Redis key '" + key + "' already exists");
    }
  }
  // The list is the third kind, so its two keys are new4 and new5. The head being "a" shows that
  // the values were stored in the order given.
  EXPECT_EQ(cmd({"LINDEX", prefix + "new4", "0"}).text, "a");
  // Redis cannot hold an empty list, so a list without values is refused and not reported as
  // created.
  Json empty = ipc.err("redis_create_key", args({{"key", prefix + "e"}, {"payload", {{"kind", "list"}, {"values", Json::array()}}}}));
  EXPECT_EQ(empty["message"], "List payload requires at least one value");

  // Flushing empties only the named database (15 belongs to this test).
  cmd({"SELECT", "15"});
  // This key lies in database 15 and has no prefix, so TearDown does not reach it; the flush under
  // test is what removes it.
  cmd({"SET", "qv-flush", "1"});
  cmd({"SELECT", "9"});
  // Replaces the default "9" of `args`, and shows that a database may be named "db15" as well as
  // by its bare number.
  ipc.ok("redis_flush_database", args({{"database", "db15"}}));
  cmd({"SELECT", "15"});
  EXPECT_EQ(cmd({"EXISTS", "qv-flush"}).integer, 0);
  cmd({"SELECT", "9"});
  // new0 was created without an expiry, so if it is gone, the flush reached database 9.
  EXPECT_EQ(cmd({"EXISTS", prefix + "new0"}).integer, 1);
  // The answer is the number of subscribers that received the message, and nobody listens on this
  // channel.
  EXPECT_EQ(ipc.ok("redis_publish", {{"connectionId", id}, {"channel", prefix + "nobody"}, {"message", "x"}}), 0);
}

TEST_P(RedisCommandsTest, RefusalsAndArgumentErrors) {
  cmd({"SET", prefix + "str", "v"});
  cmd({"RPUSH", prefix + "list", "v"});
  const std::string wrong = "WRONGTYPE Operation against a key holding the wrong kind of value";
  struct Case {
    std::string command;
    Json args;
    std::string code;  // empty: an argument error (a JSON string)
    std::string message;
  };
  // Expected answers by command. The cases using the key "k" are refused, so it never comes to
  // exist and needs no cleanup. The cursor 18446744073709551616 is 2^64, one more than an unsigned
  // 64-bit number can hold.
  const std::vector<Case> cases = {
      {"redis_lset_at", args({{"key", "k"}, {"index", 1.5}, {"value", "v"}}), "", "`index`"},
      {"redis_lpush", {{"connectionId", id}, {"key", "k"}, {"value", "v"}}, "", "`database`"},
      {"redis_xadd", args({{"key", "k"}, {"fields", Json::parse(R"([{"field":"a"}])")}}), "", "`fields`"},
      {"redis_xadd", args({{"key", "k"}, {"fields", Json::array()}}), "QUERY_001", "XADD requires at least one field"},
      {"redis_create_key", args({{"key", "k"}, {"payload", {{"kind", "String"}, {"value", "v"}}}}), "", "`payload`"},
      {"redis_create_key", args({{"key", "k"}, {"payload", {{"kind", "zset"}, {"members", Json::array()}}}}), "", "`entries`"},
      {"redis_set_ttl", args({{"key", "k"}, {"ttlSeconds", -5}}), "", "`ttlSeconds`"},
      {"redis_scan_keys_paged", args({{"pattern", "*"}, {"cursor", 5}, {"count", 1}}), "", "`cursor`"},
      {"redis_scan_keys_paged", args({{"pattern", "*"}, {"cursor", "nonsense"}, {"count", 1}}), "", "`cursor`"},
      {"redis_hscan_paged", args({{"key", "k"}, {"cursor", "-1"}, {"count", 1}}), "", "`cursor`"},
      {"redis_sscan_paged", args({{"key", "k"}, {"cursor", "+"}, {"count", 1}}), "", "`cursor`"},
      {"redis_lrange_paged", args({{"key", "k"}, {"cursor", "18446744073709551616"}, {"count", 1}}), "", "`cursor`"},
      {"redis_zrange_paged", args({{"key", "k"}, {"cursor", "1.5"}, {"count", 1}}), "", "`cursor`"},
      {"redis_hscan_paged", args({{"key", prefix + "str"}, {"count", 1}}), "QUERY_001", "HSCAN failed: " + wrong},
      {"redis_sscan_paged", args({{"key", prefix + "str"}, {"count", 1}}), "QUERY_001", "SSCAN failed: " + wrong},
      {"redis_lrange_paged", args({{"key", prefix + "str"}, {"count", 1}}), "QUERY_001", "LRANGE failed: " + wrong},
      {"redis_zrange_paged", args({{"key", prefix + "list"}, {"count", 1}}), "QUERY_001", "ZRANGE failed: " + wrong},
      {"redis_xrevrange_paged", args({{"key", prefix + "list"}, {"count", 1}}), "QUERY_001", "XREVRANGE failed: " + wrong},
      {"redis_lpush", args({{"key", "k"}, {"value", "v"}, {"database", "db"}}), "QUERY_001", "Invalid Redis database name: db"},
      {"redis_lpush", {{"connectionId", "no-such"}, {"database", "0"}, {"key", "k"}, {"value", "v"}}, "CONN_002", "Connection not found"},
      {"redis_subscribe", {{"connectionId", id}, {"channels", Json::array()}, {"patterns", Json::array()}}, "VALID_001",
       "Subscribe requires at least one channel or pattern"},
  };
  for (const auto& c : cases) {
    IpcAnswer a = ipc.call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    // An argument error arrives as a bare JSON string and is checked only for the name of the
    // argument. The other errors are objects whose code and message must match exactly.
    if (c.code.empty()) {
      ASSERT_TRUE(a.value.is_string()) << a.value.dump();
      EXPECT_NE(a.value.get<std::string>().find(c.message), std::string::npos) << a.value.dump();
    } else {
      EXPECT_EQ(a.value["code"], c.code) << c.command << " " << a.value.dump();
      EXPECT_EQ(a.value["message"], c.message) << c.command;
    }
  }
  // Ending a subscription that does not exist counts as success, with a null answer.
  EXPECT_TRUE(ipc.ok("redis_unsubscribe", {{"subscriptionId", "never-issued"}}).is_null());

  // The SQLite sample connection has no Redis key operations.
  std::string sqlite = ipc.connect_sqlite("sample", (ipc.data_dir() / "r.db").string());
  const std::vector<std::pair<std::string, std::string>> others = {
      {"redis_lset_at", "lset_at"}, {"redis_scan_keys_paged", "scan_keys_paged"}, {"redis_flush_database", "flush_database"},
      {"redis_create_key", "create_key"}, {"redis_publish", "publish"}, {"redis_subscribe", "pub/sub"}};
  for (const auto& [command, op] : others) {
    // One object carries the arguments of all six commands, so that none is refused for a missing
    // argument before the kind of connection is looked at.
    Json a{{"connectionId", sqlite}, {"database", "0"}, {"key", "k"}, {"index", 0}, {"value", "v"}, {"pattern", "*"},
           {"count", 1}, {"payload", {{"kind", "string"}, {"value", "v"}}}, {"channel", "c"}, {"message", "m"},
           {"channels", {"c"}}, {"patterns", Json::array()}};
    Json e = ipc.err(command, a);
    EXPECT_EQ(e["code"], "SCHEMA_011") << command;
    EXPECT_EQ(e["message"], op + " is only available for Redis connections");
  }
}

TEST_P(RedisCommandsTest, SubscriptionsDeliverBatchesAndEndWithOneClosingEvent) {
  const std::string sub = ipc.ok("redis_subscribe", {{"connectionId", id},
                                                     {"channels", {prefix + "a", prefix + "b"}},
                                                     {"patterns", {prefix + "news.*"}}});
  std::vector<std::vector<std::string>> burst;
  for (int i = 0; i < 1200; ++i) burst.push_back({"PUBLISH", prefix + "a", std::to_string(i)});
  pipe(burst);
  // Each event carries an array of messages. The host keeps the earlier events, so the expected
  // number only grows through the test, 3, 4, 5 and then 6, and the fixed indexes below depend on
  // that.
  auto batches = [&] {
    std::vector<Json> out;
    for (const auto& e : ipc.host->events()) {
      if (e.name == "redis://pubsub") out.push_back(e.payload);
    }
    return out;
  };
  // Waits for the number of events and not for a fixed time. On a timeout the loop simply ends,
  // and the size assertion after it reports the failure.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (batches().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  auto got = batches();
  ASSERT_EQ(got.size(), 3u);
  // The 1,200 messages arrive as 500, 500 and 200: a batch holds at most 500, and the rest follows
  // without waiting to be filled.
  EXPECT_EQ(got[0].size(), 500u);
  EXPECT_EQ(got[1].size(), 500u);
  EXPECT_EQ(got[2].size(), 200u);
  const Json& first = got[0][0];
  EXPECT_EQ(first["subscriptionId"], sub);
  EXPECT_EQ(first["channel"], prefix + "a");
  // The message came through a channel subscription and not a pattern, so `pattern` is null.
  EXPECT_TRUE(first["pattern"].is_null());
  EXPECT_EQ(first["payload"], "0");
  EXPECT_EQ(first["closed"], false);

  ipc.ok("redis_unsubscribe", {{"subscriptionId", sub}});
  deadline = std::chrono::steady_clock::now() + 5s;
  while (batches().size() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  got = batches();
  ASSERT_EQ(got.size(), 4u);
  // The closing event stands alone in its batch. Its error is null because the end was asked for,
  // unlike that of the killed listener below.
  ASSERT_EQ(got[3].size(), 1u);
  EXPECT_EQ(got[3][0]["closed"], true);
  EXPECT_TRUE(got[3][0]["error"].is_null());

  // A killed listener ends with "Stream ended: "; a disconnect ends only that connection's.
  auto pubsub_ids = [&] { return test::own_redis_client_ids(cmd({"CLIENT", "LIST", "TYPE", "pubsub"}).text); };
  // Taken before the new subscription, so that the listener to kill is the one id missing from
  // this set.
  const auto before = pubsub_ids();
  const std::string killed = ipc.ok("redis_subscribe", {{"connectionId", id}, {"channels", {prefix + "k"}}, {"patterns", Json::array()}});
  // Only this test's listener: other test processes listen on the same server.
  for (const auto& client : pubsub_ids()) {
    if (before.count(client) == 0) cmd({"CLIENT", "KILL", "ID", client});
  }
  deadline = std::chrono::steady_clock::now() + 5s;
  while (batches().size() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  got = batches();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4][0]["subscriptionId"], killed);
  // Only the beginning is compared, since the text after it depends on how the connection broke.
  EXPECT_EQ(got[4][0]["error"].get<std::string>().rfind("Stream ended: ", 0), 0u);

  // The subscription is left open on purpose, so that the disconnect is what has to end it and
  // send the sixth event.
  ipc.ok("redis_subscribe", {{"connectionId", id}, {"channels", {prefix + "d"}}, {"patterns", Json::array()}});
  ipc.ok("connections_disconnect", {{"id", id}});
  deadline = std::chrono::steady_clock::now() + 5s;
  while (batches().size() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  got = batches();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[5][0]["closed"], true);
}

// The parameter is true for TLS. The names returned here become part of each test's name, and
// through it of the key prefix.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, RedisCommandsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace qv::test
