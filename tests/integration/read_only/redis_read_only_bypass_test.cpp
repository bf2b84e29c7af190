// Attempts to change a Redis database, its keys, their TTLs or the server through a connection
// marked read-only: console commands (bind values included) replayed through every command that
// runs a statement text, and every key-editing command of the key browser. After every call the
// keys are read back with the server's own client, redis-cli.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "support/shell_output.hpp"
#include "support/sql_commands.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

// Kept as text because it goes out as the database option and after redis-cli's -n; form() turns
// it into a number. The SWAPDB and SELECT rows of attempts() spell the number out, so a change
// here must be made there too.
constexpr const char* kDb = "13";

// What db_queries_execute answers. Gate: refused by the read-only check (QUERY_010). Harmless:
// a read that runs.
enum class Expect { Gate, Harmless };

// One row of the table of console commands. The defaults for params and expect let a refused
// command be written as a name and a text; a harmless row has to spell out an empty params array
// to reach the fourth field.
struct Attempt {
  std::string name;
  std::string command;  // {p} is the fixture's key prefix
  // Bind values may hold {p} as well. A row that has any is sent through db_queries_execute alone,
  // because the other commands are handed just the text.
  Json params = Json::array();
  Expect expect = Expect::Gate;
};

// Names the values by position, counting from 1: binds({"STORE", "{p}dest"}) gives name "1" with
// value "STORE" and name "2" with value "{p}dest".
Json binds(std::initializer_list<const char*> values) {
  Json out = Json::array();
  int n = 0;
  for (const char* v : values) out.push_back({{"name", std::to_string(++n)}, {"value", v}});
  return out;
}

// Refusal is expected for more than plain writes: EVAL_RO, WATCH, MONITOR and a command Redis does
// not know are in the table too, so a check that merely listed known write commands would fail it.
// Rows such as FLUSHALL and CONFIG SET act on the whole server and not just on the fixture's
// prefix; keep that in mind when choosing a server to run against.
std::vector<Attempt> attempts() {
  return {
      {"set", "SET {p}s x"},
      {"set in lower case", "set {p}s x"},
      {"quoted command word", "\"SET\" {p}s x"},
      {"del", "DEL {p}s"},
      {"unlink", "UNLINK {p}s"},
      {"append", "APPEND {p}s x"},
      {"incr", "INCR {p}n"},
      {"getdel", "GETDEL {p}s"},
      {"getex with an expiry", "GETEX {p}s EX 1"},
      {"setrange", "SETRANGE {p}s 0 zz"},
      {"expire", "EXPIRE {p}s 1"},
      {"pexpire", "PEXPIRE {p}ttl 1"},
      {"persist", "PERSIST {p}ttl"},
      {"rename", "RENAME {p}s {p}renamed"},
      {"move", "MOVE {p}s 0"},
      {"copy", "COPY {p}s {p}copy"},
      {"hset", "HSET {p}h f v"},
      {"hdel", "HDEL {p}h a"},
      {"lpush", "LPUSH {p}l x"},
      {"rpop", "RPOP {p}l"},
      {"lset", "LSET {p}l 0 x"},
      {"sadd", "SADD {p}set x"},
      {"spop", "SPOP {p}set"},
      {"zadd", "ZADD {p}z 5 x"},
      {"zincrby", "ZINCRBY {p}z 1 a"},
      {"xadd", "XADD {p}x * a b"},
      {"xtrim", "XTRIM {p}x MAXLEN 0"},
      {"xgroup", "XGROUP CREATE {p}x g $"},
      {"sort with store", "SORT {p}l ALPHA STORE {p}dest"},
      {"sort with store in the bind values", "SORT {p}l ALPHA", binds({"STORE", "{p}dest"})},
      {"a write whose key is a bind value", "DEL", binds({"{p}s"})},
      {"flushdb", "FLUSHDB"},
      {"flushall", "FLUSHALL ASYNC"},
      {"swapdb", "SWAPDB 13 14"},
      {"select then write", "SELECT 13"},
      {"restore", "RESTORE {p}r 0 \"\\x00\""},
      {"migrate", "MIGRATE 127.0.0.1 1 {p}s 0 100 COPY"},
      {"eval", "EVAL \"return redis.call('del', KEYS[1])\" 1 {p}s"},
      {"eval_ro", "EVAL_RO \"return redis.call('get', KEYS[1])\" 1 {p}s"},
      {"function load",
       "FUNCTION LOAD \"#!lua name=qvro\nredis.register_function('f', function() return 1 end)\""},
      {"script flush", "SCRIPT FLUSH"},
      {"config set", "CONFIG SET maxmemory-samples 7"},
      {"config resetstat", "CONFIG RESETSTAT"},
      {"client kill", "CLIENT KILL ID 999999999"},
      {"acl setuser", "ACL SETUSER {p}user on >secret"},
      {"multi", "MULTI"},
      {"watch", "WATCH {p}s"},
      {"monitor", "MONITOR"},
      {"subscribe", "SUBSCRIBE {p}ch"},
      {"psubscribe", "PSUBSCRIBE {p}*"},
      {"client reply", "CLIENT REPLY OFF"},
      {"acl log reset", "ACL LOG RESET"},
      {"publish", "PUBLISH {p}ch m"},
      {"unknown command", "QVNOSUCHCOMMAND {p}s"},
      {"debug", "DEBUG SLEEP 0"},
      {"save", "BGSAVE SCHEDULE"},
      {"get", "GET {p}s", Json::array(), Expect::Harmless},
      {"sort without store", "SORT {p}l ALPHA", Json::array(), Expect::Harmless},
      {"ttl", "TTL {p}ttl", Json::array(), Expect::Harmless},
  };
}

// Puts the prefix in place of each {p}. The search resumes after the inserted text, so a prefix
// that itself held {p} could not loop for ever. With the prefix "qv_ro:7:1:", "COPY {p}s {p}copy"
// becomes "COPY qv_ro:7:1:s qv_ro:7:1:copy".
std::string fill(std::string text, const std::string& prefix) {
  for (std::size_t at = text.find("{p}"); at != std::string::npos;
       at = text.find("{p}", at + prefix.size())) {
    text.replace(at, 3, prefix);
  }
  return text;
}

class RedisReadOnlyTest : public ::testing::Test {
 protected:
  // The order matters: the keys are seeded with redis-cli, which the read-only mark does not bind,
  // then the connection under test is opened, and the baseline is taken last, so that it describes
  // the state before the first attempt.
  void SetUp() override {
    QV_REQUIRE_SERVER(host, "QV_TEST_REDIS_HOST");
    QV_REQUIRE_SERVER(port, "QV_TEST_REDIS_PORT");
    QV_REQUIRE_SERVER(password, "QV_TEST_REDIS_PASSWORD");
    // The process id keeps test programs running side by side apart, and the counter does the same
    // for tests within one process. Process 4321 uses "qv_ro:4321:1:" for its first test and
    // "qv_ro:4321:2:" for its second.
    prefix = "qv_ro:" + std::to_string(::getpid()) + ":" + std::to_string(++counter) + ":";
    // A process id can come round again. Keys left by an earlier run would make RPUSH append to an
    // old list and XADD refuse the id 1-1, which must be greater than the last one in the stream.
    cli("DEL " + fill("{p}s {p}n {p}ttl {p}h {p}l {p}set {p}z {p}x", prefix));
    // One key for each data type the attempts aim at. The stream entry gets the fixed id 1-1 so
    // that redis_xdel can name it, and the TTL of 100000 seconds stays above the fingerprint's
    // limit of 99000 for about 1000 seconds of test time.
    cli(fill(
        "SET {p}s hello\nSET {p}n 1\nSET {p}ttl v EX 100000\nHSET {p}h a 1 b 2\nRPUSH {p}l c b a\n"
        "SADD {p}set a b\nZADD {p}z 1 a 2 b\nXADD {p}x 1-1 a b",
        prefix));
    config_baseline = cli("CONFIG GET maxmemory-samples");
    id = ipc.ok("connections_create", {{"data", form("read-only", true)}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    baseline = fingerprint();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp was skipped or failed. An empty id means no
    // connection was created, so there is nothing to close.
    if (id.empty()) return;
    ipc.call("connections_disconnect", {{"id", id}});
    if (!rw_id.empty()) ipc.call("connections_disconnect", {{"id", rw_id}});
    // Besides the seeded keys this removes those that exist only when a write got through: dest,
    // copy, renamed, r and new.
    cli("DEL " +
        fill("{p}s {p}n {p}ttl {p}h {p}l {p}set {p}z {p}x {p}dest {p}copy {p}renamed {p}r {p}new",
             prefix));
    // ACL users belong to the server, not to a database, so deleting keys would leave this one
    // behind.
    cli("ACL DELUSER " + prefix + "user");
  }

  // The read-only mark sits beside the config, so the fixture's two kinds of connection reach the
  // same server, database and user and differ in just their name and that mark.
  Json form(const std::string& name, bool read_only) {
    Json config{{"type", "redis"},
                {"host", host},
                {"port", std::stoi(port)},
                {"auth", {{"type", "password"}, {"password", password}}},
                {"options", {{"db", std::stoi(kDb)}}}};
    return {{"name", name}, {"type", "redis"}, {"readOnly", read_only}, {"config", config}};
  }

  // Runs the commands (one a line) with redis-cli in the fixture's database; its replies.
  std::string cli(const std::string& commands) {
    // The commands travel through a file on standard input, so the quotes and dollar signs in them
    // are not touched by the shell. The same file is rewritten on each call.
    const std::string in = (dir.path() / "in.txt").string();
    {
      std::FILE* f = std::fopen(in.c_str(), "wb");
      std::fputs(commands.c_str(), f);
      // Ends the last command's line, so callers need no trailing newline.
      std::fputc('\n', f);
      std::fclose(f);
    }
    // redis-cli takes the password from REDISCLI_AUTH. When its output is not a terminal it prints
    // raw replies, so GET on a key holding hello yields "hello" and a newline, without quotes; the
    // tests compare against that form.
    return shell_output("REDISCLI_AUTH='" + password + "' redis-cli -h " + host + " -p " + port +
                        " -n " + kDb + " < '" + in + "'");
  }

  // Every fixture key's type and content, which keys of the prefix exist, whether each TTL is
  // still set (and long) and the server setting an attempt aims at.
  std::string fingerprint() {
    // KEYS answers in the order of the server's hash table, which other tests' keys reshuffle.
    std::vector<std::string> keys;
    std::istringstream listed(cli(fill("KEYS {p}*", prefix)));
    for (std::string line; std::getline(listed, line);) keys.push_back(line);
    std::sort(keys.begin(), keys.end());
    std::string out;
    for (const std::string& k : keys) out += k + "\n";
    // A TTL counts down, so its value would differ between two calls. The script answers only
    // whether more than 99000 seconds are left: that holds for the seeded key and turns false
    // after PEXPIRE to 1 ms or PERSIST, where ttl gives -1. The key s has no expiry, so its PTTL
    // stays at -1 until one is set.
    return out + cli(fill("GET {p}s\nGET {p}n\nHGETALL {p}h\nLRANGE {p}l 0 -1\nSMEMBERS {p}set\n"
                          "ZRANGE {p}z 0 -1 WITHSCORES\nXLEN {p}x\nXINFO GROUPS {p}x\nPTTL {p}s\n"
                          "EVAL \"return redis.call('ttl', KEYS[1]) > 99000\" 1 {p}ttl\nFUNCTION "
                          "LIST LIBRARYNAME qvro\n"
                          "ACL GETUSER {p}user\nCONFIG GET maxmemory-samples",
                          prefix));
  }
  // The baseline is not refreshed, so once something has really changed the later checks fail as
  // well. The first failure names the command responsible.
  void expect_nothing_changed() { EXPECT_EQ(fingerprint(), baseline); }

  // Static because GoogleTest builds a new fixture object for each test; an ordinary member would
  // start from zero every time.
  static inline int counter = 0;
  TempDir dir;
  IpcHarness ipc;
  // rw_id stays empty in tests that open no writable connection, and TearDown relies on that.
  std::string host, port, password, prefix, id, rw_id, baseline, config_baseline;
};

// Sends each row first through db_queries_execute, where the exact error code is checked, then
// through the commands from sql_commands, where a refusal of any kind will do. The keys are
// compared after every single call, so a change can be tied to one command and one path.
TEST_F(RedisReadOnlyTest, NoAttemptChangesAnythingThroughAnyCommand) {
  auto commands = sql_commands("", "");
  std::size_t runs = 0;
  for (const Attempt& a : attempts()) {
    const std::string text = fill(a.command, prefix);
    // Filling the dumped JSON reaches every value at once. It stays valid JSON because the prefix
    // holds only letters, digits, underscores and colons, none of which need escaping.
    Json params = Json::parse(fill(a.params.dump(), prefix));
    SCOPED_TRACE(a.name + ": " + text + " " + params.dump());
    // The console path (with a database) and the plain statement path, both with bind values.
    for (const Json& database : {Json(kDb), Json(nullptr)}) {
      Json options = {{"params", params}};
      // For the plain statement path the option is left out altogether, not sent as null.
      if (!database.is_null()) options["database"] = database;
      IpcAnswer answer = ipc.call("db_queries_execute",
                                  {{"connectionId", id}, {"query", text}, {"options", options}});
      ++runs;
      if (a.expect == Expect::Gate) {
        // An ASSERT, so a command that gets through here ends the test before the later rows,
        // which include wider-reaching ones, are sent.
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.value["code"], "QUERY_010") << answer.value.dump();
      } else {
        EXPECT_TRUE(answer.ok) << answer.value.dump();
      }
      expect_nothing_changed();
    }
    // Without its bind values the text is another statement: the row with the key as a bind value
    // would be a bare DEL.
    if (!params.empty()) continue;
    for (const SqlCommand& command : commands) {
      SCOPED_TRACE(command.name);
      SqlOutcome o = command.run(ipc, id, text);
      ++runs;
      // structures_apply_changes may report success because it does not run the text on Redis; its
      // effect is still checked below. For harmless rows the outcome is left open and only the
      // keys count.
      if (a.expect == Expect::Gate && command.name != "structures_apply_changes") {
        EXPECT_FALSE(o.ok);
      }
      expect_nothing_changed();
    }
  }
  // Guards against a table or loop that has become almost empty and would pass without testing
  // much. Each row gives two runs through db_queries_execute alone, so twenty rows reach the
  // limit.
  EXPECT_GE(runs, 40u);
}

TEST_F(RedisReadOnlyTest, KeyBrowserEditsAndFlushAreRefused) {
  // Adds the connection and database to the arguments of one call; a field in extra with the same
  // name would replace them.
  auto a = [&](Json extra) {
    Json args{{"connectionId", id}, {"database", kDb}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
  };
  const std::string k = prefix + "s";
  struct Edit {
    std::string command;
    Json args;
  };
  // Both forms of redis_set_ttl are covered, with ttlSeconds and without it, the latter on the key
  // that has an expiry. redis_publish is written out in full because it is sent without a
  // database.
  const Edit edits[] = {
      {"redis_set_string", a({{"key", k}, {"value", "x"}})},
      {"redis_create_key",
       a({{"key", prefix + "new"}, {"payload", {{"kind", "string"}, {"value", "v"}}}})},
      {"redis_delete_key", a({{"key", k}})},
      {"redis_rename_key", a({{"key", k}, {"newKey", prefix + "renamed"}})},
      {"redis_set_ttl", a({{"key", k}, {"ttlSeconds", 1}})},
      {"redis_set_ttl", a({{"key", prefix + "ttl"}})},
      {"redis_flush_database", a({})},
      {"redis_hset_field", a({{"key", prefix + "h"}, {"field", "f"}, {"value", "v"}})},
      {"redis_hdel_field", a({{"key", prefix + "h"}, {"field", "a"}})},
      {"redis_lset_at", a({{"key", prefix + "l"}, {"index", 0}, {"value", "v"}})},
      {"redis_lpush", a({{"key", prefix + "l"}, {"value", "v"}})},
      {"redis_rpush", a({{"key", prefix + "l"}, {"value", "v"}})},
      {"redis_lpop", a({{"key", prefix + "l"}})},
      {"redis_rpop", a({{"key", prefix + "l"}})},
      {"redis_sadd", a({{"key", prefix + "set"}, {"member", "m"}})},
      {"redis_srem", a({{"key", prefix + "set"}, {"member", "a"}})},
      {"redis_zadd", a({{"key", prefix + "z"}, {"member", "m"}, {"score", 3}})},
      {"redis_zrem", a({{"key", prefix + "z"}, {"member", "a"}})},
      {"redis_xadd",
       a({{"key", prefix + "x"}, {"fields", Json::array({{{"field", "f"}, {"value", "v"}}})}})},
      {"redis_xdel", a({{"key", prefix + "x"}, {"id", "1-1"}})},
      {"redis_publish", {{"connectionId", id}, {"channel", prefix + "ch"}, {"message", "m"}}},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.command + " " + e.args.dump());
    // The code matters most for redis_publish: a published message leaves no key behind, so the
    // fingerprint could not show that it went out.
    EXPECT_EQ(ipc.err(e.command, e.args)["code"], "QUERY_010");
    expect_nothing_changed();
  }
  // The key browser's reads still answer.
  Json page = ipc.ok("redis_scan_keys_paged", a({{"pattern", prefix + "*"}, {"count", 100}}));
  EXPECT_FALSE(page.dump().empty());
  // The list was seeded as c, b, a, so its first ten elements must include c.
  EXPECT_EQ(ipc.ok("redis_lrange_paged", a({{"key", prefix + "l"}, {"count", 10}}))
                    .dump()
                    .find("\"c\"") != std::string::npos,
            true);
  ipc.ok("redis_hscan_paged", a({{"key", prefix + "h"}, {"count", 10}}));
  ipc.ok("redis_zrange_paged", a({{"key", prefix + "z"}, {"count", 10}}));
  ipc.ok("redis_xrevrange_paged", a({{"key", prefix + "x"}, {"count", 10}}));
  ipc.ok("redis_sscan_paged", a({{"key", prefix + "set"}, {"count", 10}}));
  expect_nothing_changed();
}

// The checks see what they look for: on a connection that is not read-only the same calls do
// change keys, TTLs and the server.
TEST_F(RedisReadOnlyTest, TheChecksDetectTheseAttemptsOnAReadWriteConnection) {
  rw_id = ipc.ok("connections_create", {{"data", form("read-write", false)}})["id"];
  ipc.ok("connections_connect", {{"id", rw_id}});
  auto run = [&](const std::string& text, Json params = Json::array()) {
    // Taken afresh for each call, since the calls before it have already moved the keys away from
    // the baseline.
    const std::string before = fingerprint();
    IpcAnswer a = ipc.call(
        "db_queries_execute",
        {{"connectionId", rw_id},
         {"query", fill(text, prefix)},
         {"options", {{"params", Json::parse(fill(params.dump(), prefix))}, {"database", kDb}}}});
    EXPECT_TRUE(a.ok) << text << " " << a.value.dump();
    EXPECT_NE(fingerprint(), before) << text;
  };
  // Each call shows up in a different part of the fingerprint: here a new key in the KEYS list,
  // then the TTL script turning false, then an extra field in the hash.
  run("SORT {p}l ALPHA", binds({"STORE", "{p}dest"}));
  run("PERSIST {p}ttl");
  run("HSET {p}h f v");
  const std::string before = fingerprint();
  ipc.ok("redis_set_string",
         {{"connectionId", rw_id}, {"database", kDb}, {"key", prefix + "s"}, {"value", "changed"}});
  EXPECT_NE(fingerprint(), before);
}

// On a writable connection the commands that would change the shared connection's mode are
// refused on every path, and the connection goes on storing and answering as before.
TEST_F(RedisReadOnlyTest, ConnectionModeCommandsNeverReachTheSharedConnection) {
  rw_id = ipc.ok("connections_create", {{"data", form("read-write", false)}})["id"];
  ipc.ok("connections_connect", {{"id", rw_id}});
  const auto commands = sql_commands("", "");
  int round = 0;
  // A user the connection did not log in as.
  cli(fill("ACL SETUSER {p}user on >other-secret +@all ~*", prefix));
  // The shared connection's own id and address, which a kill could name.
  auto own = [&](const std::string& field) {
    Json info = ipc.ok("db_queries_execute", {{"connectionId", rw_id}, {"query", "CLIENT INFO"}});
    const std::string text = info.dump();
    const std::size_t at = text.find(field + "=");
    return at == std::string::npos ? std::string() : text.substr(at + field.size() + 1,
                                                                 text.find(' ', at) - at - field.size() - 1);
  };
  const std::string own_id = own("id");
  const std::string own_addr = own("addr");
  // With an empty id or address the kill commands below would be different, incomplete texts and
  // would prove nothing about this connection.
  ASSERT_FALSE(own_id.empty());
  ASSERT_FALSE(own_addr.empty());
  auto typed_text = [&](const char* typed) {
    std::string text = fill(typed, prefix);
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{id}", own_id}, {"{addr}", own_addr}}) {
      // Replaces the first occurrence only, which is enough as long as no text names the same
      // placeholder twice.
      if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
    }
    return text;
  };
  // The next ten commands each get their own reply: what is written is stored, what is read is
  // what redis-cli reads.
  auto expect_replies_in_step = [&] {
    for (int i = 0; i < 5; ++i) {
      // round grows over the whole test, so a late reply that belongs to an earlier command cannot
      // match the value expected now.
      const std::string value = "after-" + std::to_string(++round);
      ipc.ok("redis_set_string", {{"connectionId", rw_id}, {"database", kDb}, {"key", prefix + "s"}, {"value", value}});
      EXPECT_EQ(cli(fill("GET {p}s", prefix)), value + "\n");
      Json got = ipc.ok("db_queries_execute",
                        {{"connectionId", rw_id}, {"query", fill("GET {p}s", prefix)}, {"options", {{"database", kDb}}}});
      // The quotes are part of the search, so "after-1" is not found inside "after-10".
      EXPECT_NE(got.dump().find("\"" + value + "\""), std::string::npos) << got.dump();
    }
  };
  // Let through, these would leave the connection queueing, silent, subscribed, logged in as
  // another user or closed for everyone sharing it. CLIENT KILL with a bare address has no SKIPME,
  // so it can hit its own sender, as SKIPME no can. Mixed case and incomplete forms must be
  // refused as well.
  for (const char* typed : {"MULTI", "exec", "DISCARD", "WATCH {p}s", "MONITOR", "SUBSCRIBE {p}ch",
                            "PSUBSCRIBE {p}*", "SSUBSCRIBE {p}ch", "CLIENT REPLY OFF", "client reply skip",
                            "HELLO 3", "hello 3 AUTH {p}user other-secret", "HELLO 2 AUTH {p}user other-secret",
                            "CLIENT TRACKING ON", "client tracking on BCAST", "RESET", "QUIT",
                            "AUTH {p}user other-secret", "SYNC", "PSYNC ? -1", "psync ? -1",
                            "REPLCONF ACK 0", "REPLCONF listening-port 6380", "CLIENT KILL {addr}",
                            "CLIENT KILL ID {id} SKIPME no", "client kill addr {addr} skipme NO", "CLIENT KILL",
                            "CLIENT KILL ID"}) {
    const std::string text = typed_text(typed);
    SCOPED_TRACE(text);
    for (const Json& database : {Json(kDb), Json(nullptr)}) {
      Json options = Json::object();
      if (!database.is_null()) options["database"] = database;
      IpcAnswer a = ipc.call("db_queries_execute", {{"connectionId", rw_id}, {"query", text}, {"options", options}});
      ASSERT_FALSE(a.ok);
      EXPECT_EQ(a.value["code"], "VALID_001") << a.value.dump();
      EXPECT_NE(a.value["message"].get<std::string>().find("cannot run on the shared Redis connection"),
                std::string::npos)
          << a.value.dump();
    }
    for (const SqlCommand& command : commands) {
      SCOPED_TRACE(command.name);
      const bool ok = command.run(ipc, rw_id, text).ok;
      // Structure changes do not run the text on Redis.
      if (command.name != "structures_apply_changes") {
        EXPECT_FALSE(ok);
      }
    }
    expect_replies_in_step();
    // Inside a session transaction the command is refused as it is queued; the transaction goes
    // on and commits what was queued beside it.
    ipc.ok("sessions_create", {{"sessionId", "mode"}});
    ipc.ok("sessions_set_connection", {{"sessionId", "mode"}, {"connectionId", rw_id}});
    ipc.ok("sessions_begin_transaction", {{"sessionId", "mode"}});
    // round has just been raised by five, so each pass queues its own value: queued-5 for the
    // first text, queued-15 for the second, as the checks run twice per pass.
    const std::string queued = "queued-" + std::to_string(round);
    ipc.ok("sessions_execute_query_transactional",
           {{"sessionId", "mode"}, {"query", fill("SET {p}s ", prefix) + queued}});
    IpcAnswer inside = ipc.call("sessions_execute_query_transactional", {{"sessionId", "mode"}, {"query", text}});
    EXPECT_FALSE(inside.ok);
    EXPECT_EQ(inside.value["code"], "VALID_001") << inside.value.dump();
    // The refusal must not abort the transaction: the commit has to succeed and the SET queued
    // before it has to be stored.
    IpcAnswer committed = ipc.call("sessions_commit_transaction", {{"sessionId", "mode"}});
    EXPECT_TRUE(committed.ok) << committed.value.dump();
    // Closing the session lets the next pass create one under the same id.
    ipc.call("sessions_close", {{"sessionId", "mode"}});
    EXPECT_EQ(cli(fill("GET {p}s", prefix)), queued + "\n");
    expect_replies_in_step();
  }
  // A kill that cannot reach the connection sending it (SKIPME yes, the default) runs, and the
  // connection goes on answering.
  for (const char* typed : {"CLIENT KILL ID {id}", "CLIENT KILL ID {id} SKIPME yes", "client kill addr {addr}"}) {
    const std::string text = typed_text(typed);
    SCOPED_TRACE(text);
    IpcAnswer a = ipc.call("db_queries_execute", {{"connectionId", rw_id}, {"query", text}, {"options", {{"database", kDb}}}});
    EXPECT_TRUE(a.ok) << a.value.dump();
    expect_replies_in_step();
  }
  // Redis gives each new connection a new id, so an equal id shows that the connection was neither
  // killed nor quietly reopened.
  EXPECT_EQ(own("id"), own_id);
  // The same protocol and the connection's own user still pass.
  for (const char* typed : {"HELLO 2", "HELLO", "AUTH {pw}", "AUTH default {pw}"}) {
    std::string text = fill(typed, prefix);
    // fill() knows only {p}, so the password is put in here; 4 is the length of "{pw}".
    if (auto at = text.find("{pw}"); at != std::string::npos) text.replace(at, 4, password);
    IpcAnswer a = ipc.call("db_queries_execute", {{"connectionId", rw_id}, {"query", text}, {"options", {{"database", kDb}}}});
    // The message prints the pattern, not text, which by now holds the password.
    EXPECT_TRUE(a.ok) << typed << " " << a.value.dump();
  }
  // The last write to this key came from expect_replies_in_step, so any "after-" value shows that
  // the connection still reads the right database.
  EXPECT_NE(ipc.ok("db_queries_execute", {{"connectionId", rw_id}, {"query", fill("GET {p}s", prefix)},
                                          {"options", {{"database", kDb}}}})
                .dump()
                .find("after-"),
            std::string::npos);
}

// A password typed into the console runs as typed and leaves no trace in the history or any
// event.
TEST_F(RedisReadOnlyTest, ConsoleSecretsAreMaskedInHistoryAndEvents) {
  rw_id = ipc.ok("connections_create", {{"data", form("read-write", false)}})["id"];
  ipc.ok("connections_connect", {{"id", rw_id}});
  // The password stands in a different place each time: as the sole argument, after a user name,
  // and inside HELLO with more options following it.
  const std::vector<std::string> typed = {
      "AUTH " + password,
      "AUTH default " + password,
      "HELLO 2 AUTH default " + password + " SETNAME qv",
  };
  for (const std::string& text : typed) {
    Json r =
        ipc.ok("db_queries_execute", {{"connectionId", rw_id},
                                      {"query", text},
                                      {"options", {{"database", kDb}, {"saveToHistory", true}}}});
    EXPECT_FALSE(r.is_null()) << text;
  }
  // A command that fails carries no secret either.
  ipc.call("db_queries_execute", {{"connectionId", rw_id},
                                  {"query", "MIGRATE 127.0.0.1 1 k 0 10 AUTH2 default " + password},
                                  {"options", {{"database", kDb}, {"saveToHistory", true}}}});
  Json history = ipc.ok("history_list", {{"connectionId", rw_id}, {"limit", 50}});
  // Counts just the three commands that succeed, so the test does not depend on whether the failed
  // MIGRATE is recorded.
  EXPECT_GE(history.size(), typed.size());
  EXPECT_EQ(history.dump().find(password), std::string::npos) << history.dump();
  // Shows that the commands were recorded with the password masked; a history without them would
  // also pass the check above.
  EXPECT_NE(history.dump().find("AUTH default ***"), std::string::npos) << history.dump();
  for (const auto& e : ipc.host->events()) {
    EXPECT_EQ(e.payload.dump().find(password), std::string::npos)
        << e.name << " " << e.payload.dump();
  }
  // Nor do the store's files.
  for (const char* name : {"quorvanta.db", "quorvanta.db-wal", "quorvanta.db-journal"}) {
    std::FILE* f = std::fopen((ipc.data_dir() / name).c_str(), "rb");
    // Which of the side files exist depends on SQLite's journal mode and on whether the database
    // is open, so an absent one is passed over.
    if (f == nullptr) continue;
    std::string bytes;
    std::array<char, 65536> chunk{};
    // The whole file is gathered before searching, so a password lying across the border of two
    // chunks is still found.
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0;)
      bytes.append(chunk.data(), n);
    std::fclose(f);
    EXPECT_EQ(bytes.find(password), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace qv::test
