// Word splitting, classification, range rewriting, reply formatting and the text routines of
// the Redis provider.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "domain/database/result_ceiling.hpp"
#include "providers/database/redis/redis_provider.hpp"
#include "providers/database/redis/redis_text.hpp"
#include "support/text/base64.hpp"

namespace qv::redis {
namespace {

using Words = std::vector<std::string>;

TEST(RedisWords, TokenizerGroupsQuotesAndSplitsAtUnicodeSpace) {
  const std::vector<std::pair<std::string, Words>> cases = {
      {"GET mykey", {"GET", "mykey"}},
      {"ab\"c d\"e", {"abc de"}},
      {"a'b c'd", {"ab cd"}},
      {"''\"\"", {}},
      {"\"abc def", {"abc def"}},
      {"SET k \"a 'b\" \\n", {"SET", "k", "a 'b", "\\n"}},
      {"  \t\r\n ", {}},
      {"a\u00a0b\u2003c", {"a", "b", "c"}},
      {"SET k \"\"", {"SET", "k"}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(tokenize_command_line(text), words) << text;
  EXPECT_EQ(split_command_words("SET k \"a b\""), (Words{"SET", "k", "\"a", "b\""}));
  EXPECT_EQ(split_command_words(" x\u2028y "), (Words{"x", "y"}));
}

TEST(RedisClassify, FollowsTheCommandTable) {
  using K = StatementKind;
  const std::vector<std::tuple<std::string, K, bool>> cases = {
      {"get mykey", K::Read, true},
      {"\"GET\" mykey", K::Read, true},
      {"GETX k", K::Unknown, false},
      {"SORT mylist", K::Read, true},
      {"SORT mylist LIMIT 0 10 store dest", K::Write, false},
      {"SORT STORE", K::Read, true},
      {"CONFIG GET maxmemory", K::Read, true},
      {"CONFIG SET maxmemory 1gb", K::Write, false},
      {"CONFIG", K::Unknown, false},
      {"CLIENT id", K::Read, true},
      {"CLIENT KILL TYPE normal", K::Write, false},
      // A subcommand is judged with what follows it.
      {"ACL LOG RESET", K::Write, false},
      {"acl log reset", K::Write, false},
      {"ACL LOG", K::Read, true},
      {"ACL LOG 10", K::Read, true},
      {"ACL LOG 10 RESET", K::Write, false},
      {"CLIENT REPLY OFF", K::Write, false},
      {"WAIT 1 0", K::Utility, true},
      {"EVAL return 1 0", K::Utility, false},
      {"DEBUG OBJECT k", K::Read, false},
      {"FLUSHDB", K::Ddl, false},
      {"multi", K::Tcl, false},
      {"BLPOP k 0", K::Write, false},
      {"SETBIT k 1 1", K::Unknown, false},
      {"   ", K::Unknown, false},
  };
  for (const auto& [text, kind, ro] : cases) {
    auto c = classify_command(text);
    EXPECT_EQ(c.kind, kind) << text;
    EXPECT_EQ(c.is_read_only, ro) << text;
  }
}

// Typed commands that would change the shared connection's mode are refused before they leave.
TEST(RedisClassify, ConnectionModeCommandsAreRefused) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"MULTI"}, true},
      {{"multi"}, true},
      {{"EXEC"}, true},
      {{"DISCARD"}, true},
      {{"WATCH", "k"}, true},
      {{"MONITOR"}, true},
      {{"SUBSCRIBE", "ch"}, true},
      {{"psubscribe", "news.*"}, true},
      {{"SSUBSCRIBE", "ch"}, true},
      {{"CLIENT", "REPLY", "OFF"}, true},
      {{"client", "reply", "skip"}, true},
      {{"CLIENT", "TRACKING", "ON"}, true},
      {{"client", "tracking", "on", "BCAST"}, true},
      {{"HELLO", "3"}, true},
      {{"HELLO", "2", "AUTH", "other", "pw"}, true},
      {{"HELLO", "2", "AUTH"}, true},
      {{"HELLO", "2"}, false},
      {{"HELLO"}, false},
      {{"HELLO", "2", "AUTH", "default", "pw", "SETNAME", "qv"}, false},
      {{"HELLO", "2", "SETNAME", "AUTH"}, false},
      {{"AUTH", "other", "pw"}, true},
      {{"AUTH", "pw"}, false},
      {{"AUTH", "default", "pw"}, false},
      {{"RESET"}, true},
      {{"quit"}, true},
      {{"CLIENT", "ID"}, false},
      {{"UNWATCH"}, false},
      {{"UNSUBSCRIBE"}, false},
      {{"PUBLISH", "ch", "MULTI"}, false},
      {{"GET", "MONITOR"}, false},
      {{}, false},
  };
  for (const auto& [words, refused] : cases) {
    std::string text;
    for (const auto& w : words) text += w + " ";
    if (!refused) {
      EXPECT_NO_THROW(refuse_connection_mode_command(words, 2, "default")) << text;
      continue;
    }
    try {
      refuse_connection_mode_command(words, 2, "default");
      ADD_FAILURE() << "not refused: " << text;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "VALID_001") << text;
      EXPECT_NE(e.message().find("cannot run on the shared Redis connection"), std::string::npos) << e.message();
    }
  }
}

// The protocol and the user the connection logged in with are its own: HELLO and AUTH with
// them pass, with others they are refused.
TEST(RedisClassify, HelloAndAuthKeepTheConnectionsProtocolAndUser) {
  EXPECT_NO_THROW(refuse_connection_mode_command({"HELLO", "3"}, 3, "app"));
  EXPECT_NO_THROW(refuse_connection_mode_command({"HELLO", "3", "AUTH", "app", "pw"}, 3, "app"));
  EXPECT_NO_THROW(refuse_connection_mode_command({"AUTH", "app", "pw"}, 3, "app"));
  EXPECT_THROW(refuse_connection_mode_command({"HELLO", "2"}, 3, "app"), AppError);
  EXPECT_THROW(refuse_connection_mode_command({"AUTH", "pw"}, 3, "app"), AppError);
  EXPECT_THROW(refuse_connection_mode_command({"HELLO", "3", "AUTH", "App", "pw"}, 3, "app"), AppError);
}

TEST(RedisClassify, LimitEligibilityAndRangeRewriting) {
  using enum AutoLimitEligibility;
  const std::vector<std::pair<std::string, AutoLimitEligibility>> eligibility = {
      {"LRANGE k 0 -1", Eligible},  {"ZREVRANGE b 0 -1 WITHSCORES", Eligible}, {"LRANGE k 0 100", AlreadyLimited},
      {"LRANGE k 1 -1", AlreadyLimited}, {"LRANGE k", AlreadyLimited},         {"KEYS *", NotEligible},
      {"hgetall h", NotEligible},   {"", AlreadyLimited},
  };
  for (const auto& [text, want] : eligibility) EXPECT_EQ(command_limit_eligibility(text), want) << text;

  struct Case {
    std::string text;
    std::uint64_t limit, offset;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"LRANGE mylist 0 -1", 50, 100, "LRANGE mylist 100 149"},
      {"zrevrange board 0 -1 WITHSCORES", 10, 0, "ZREVRANGE board 0 9 WITHSCORES"},
      {"LRANGE mylist 0 10", 50, 0, std::nullopt},
      {"LRANGE mylist 0 -1", 0, 5, "LRANGE mylist 5 5"},
      {"GET k 0 -1", 10, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_range_for_page(c.text, c.limit, c.offset), c.out) << c.text;
}

TEST(RedisReplies, ConvertEveryKindToJson) {
  RespValue map = RespValue::aggregate(RespType::Map, {RespValue::of_integer(1), RespValue::bulk("a"),
                                                       RespValue::of_integer(2), RespValue::bulk("b")});
  EXPECT_EQ(reply_to_json(map), Json::parse(R"({"unknown":"b"})"));
  RespValue ordered = RespValue::aggregate(RespType::Map, {RespValue::bulk("z"), RespValue::of_integer(1),
                                                           RespValue::bulk("a"), RespValue::of_integer(2)});
  EXPECT_EQ(reply_to_json(ordered).begin().key(), "z");
  EXPECT_EQ(reply_to_json(RespValue::bulk("\xff\xfe")), "binary://4=");
  RespValue inf;
  inf.type = RespType::Double;
  inf.number = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(reply_to_json(inf).is_null());
  inf.number = 1.5;
  EXPECT_EQ(reply_to_json(inf), 1.5);
  RespValue push = RespValue::aggregate(RespType::Push, {RespValue::bulk("message"), RespValue::bulk("c"), RespValue::bulk("p")});
  EXPECT_EQ(reply_to_json(push), Json::parse(R"({"push_kind":"message","data":["c","p"]})"));
  const std::string err = reply_to_json(RespValue::error("WRONGTYPE bad kind")).get<std::string>();
  EXPECT_EQ(err.rfind("Error: ", 0), 0u);
  EXPECT_NE(err.find("WRONGTYPE"), std::string::npos);
  EXPECT_NE(err.find("bad kind"), std::string::npos);
}

// A command's table keeps to the ceiling with the reply it was made from and each row as held:
// 10,000 one-byte elements pass a ceiling of what the reply holds, not one that leaves no room
// for the rows.
TEST(RedisReplies, TheTableOfAReplyCountsTheReplyAndItsRowsAsHeld) {
  std::vector<RespValue> items(10000, RespValue::bulk("x"));
  const RespValue reply = RespValue::aggregate(RespType::Array, std::move(items));
  const QueryResult unbounded = format_redis_reply("LRANGE k 0 -1", reply);
  ASSERT_EQ(unbounded.rows.size(), 10000u);
  std::uint64_t rows_bytes = 0;
  for (const ResultRow& row : unbounded.rows) rows_bytes += result_row_bytes(row);
  const std::uint64_t held = reply_held_bytes(reply);
  // Each element as held, not its one byte.
  EXPECT_GT(held, 10000u * sizeof(RespValue));
  for (const std::uint64_t ceiling : {held, held + rows_bytes / 2, held + rows_bytes - 1}) {
    SCOPED_TRACE(ceiling);
    try {
      format_redis_reply("LRANGE k 0 -1", reply, ceiling);
      ADD_FAILURE() << "no ceiling error";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "QUERY_001");
      EXPECT_NE(e.message().find("The result passed " + std::to_string(ceiling) + " bytes"), std::string::npos);
    }
  }
  EXPECT_EQ(format_redis_reply("LRANGE k 0 -1", reply, held + rows_bytes).rows.size(), 10000u);
}

TEST(RedisReplies, PickTheTableShapeByTheFirstWord) {
  auto arr = [](std::vector<RespValue> v) { return RespValue::aggregate(RespType::Array, std::move(v)); };
  QueryResult get = format_redis_reply("get k", RespValue::nil());
  ASSERT_EQ(get.columns.size(), 1u);
  EXPECT_EQ(get.columns[0].name, "value");
  ASSERT_EQ(get.rows.size(), 1u);
  EXPECT_TRUE(get.rows[0][0].is_null());

  QueryResult h = format_redis_reply("HGETALL h", arr({RespValue::bulk("f1"), RespValue::bulk("v1"), RespValue::bulk("f2"),
                                                       RespValue::bulk("v2"), RespValue::bulk("odd")}));
  ASSERT_EQ(h.rows.size(), 2u);
  EXPECT_EQ(h.row_keys, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_TRUE(h.columns[0].primary_key);
  EXPECT_EQ(h.total_rows, 2u);
  EXPECT_EQ(h.page_size, 2u);
  EXPECT_EQ(h.rows_in_page, 0u);

  QueryResult empty = format_redis_reply("HGETALL h", arr({}));
  EXPECT_EQ(empty.columns.size(), 2u);
  EXPECT_TRUE(empty.rows.empty());

  QueryResult info = format_redis_reply(
      "INFO", RespValue::bulk("# Server\r\nredis_version:7.2.4\r\n\r\nos:Linux\r\na:b:c\r\nnocolon\r\n"));
  ASSERT_EQ(info.rows.size(), 3u);
  EXPECT_EQ(info.rows[0], (ResultRow{"redis_version", "7.2.4\r"}));
  EXPECT_EQ(info.rows[2], (ResultRow{"a", "b:c\r"}));

  QueryResult scan = format_redis_reply("SCAN 0 MATCH user:*", arr({RespValue::bulk("17"), arr({RespValue::bulk("user:1")})}));
  EXPECT_EQ(scan.columns[0].name, "key");
  ASSERT_EQ(scan.rows.size(), 2u);
  EXPECT_EQ(scan.rows[1][0], Json::parse(R"(["user:1"])"));
  EXPECT_EQ(scan.row_keys, (std::vector<std::string>{"0", "1"}));

  QueryResult other = format_redis_reply("", RespValue::simple("OK"));
  EXPECT_EQ(other.columns[0].name, "result");
  EXPECT_EQ(other.rows[0][0], "OK");

  QueryResult smembers = format_redis_reply("SMEMBERS s", arr({RespValue::bulk("a")}));
  EXPECT_TRUE(smembers.columns[0].unique);
  EXPECT_EQ(smembers.columns[0].editability, Editability::Readonly);
}

TEST(RedisText, ScoresTruncationAndBinaryArguments) {
  const std::vector<std::pair<double, std::string>> scores = {
      {2, "2.0"},      {0.1, "0.1"},   {1e21, "1e21"},       {0.00000015, "1.5e-7"},
      {100, "100.0"},  {1e15, "1000000000000000.0"},          {1.5, "1.5"},
      {12.34, "12.34"}, {0.001234, "0.001234"},               {0.00001234, "0.00001234"},
      {1e16, "1e16"},  {0.0, "0.0"},   {-0.0, "-0.0"},       {-2.5, "-2.5"},
      {-std::numeric_limits<double>::infinity(), "-inf"},      {std::nan(""), "NaN"},
  };
  for (const auto& [v, text] : scores) EXPECT_EQ(score_text(v), text) << v;

  EXPECT_EQ(truncate_value(std::string(8192, 'a'), 8192), std::string(8192, 'a'));
  EXPECT_EQ(truncate_value(std::string(8193, 'a'), 8192),
            std::string(8192, 'a') + "\u2026[truncated, 8192 of 8193 bytes]");
  const std::string straddle = std::string(8191, 'a') + "\u00e9" + "zz";
  EXPECT_EQ(truncate_value(straddle, 8192), std::string(8191, 'a') + "\u00e9\u2026[truncated, 8193 of 8195 bytes]");

  const std::string bytes("\xff\x00k", 3);
  const std::string shown = text_or_binary(bytes);
  EXPECT_EQ(shown.rfind("binary:", 0), 0u);
  EXPECT_EQ(argument_bytes(shown), bytes);
  // A real key that merely looks like the form, and text, are sent as they are.
  EXPECT_EQ(argument_bytes("binary:aGk="), "binary:aGk=");
  EXPECT_EQ(argument_bytes("binary:not base64"), "binary:not base64");
  EXPECT_EQ(argument_bytes("plain"), "plain");

  // Names: every one has one form, and that form alone stands for it.
  const std::string looks_binary = "binary:" + base64_encode(bytes);
  const std::vector<std::string> names = {"plain", "", bytes, looks_binary, "binary:", "binary:aGk=", "binary:x"};
  std::set<std::string> forms;
  for (const auto& name : names) {
    const std::string form = name_text(name);
    forms.insert(form);
    EXPECT_EQ(argument_bytes(form), name) << form;
  }
  EXPECT_EQ(forms.size(), names.size());
  EXPECT_EQ(name_text("plain"), "plain");
  EXPECT_EQ(name_text(looks_binary), "binary:" + base64_encode(looks_binary));
  EXPECT_EQ(argument_bytes(looks_binary), bytes);
}

TEST(RedisProviderStatements, NeverBuildCommandLinesAndRefuseWithoutAConnection) {
  RedisProvider p(default_provider_options());
  StatementWithParams set = p.update_cell_statement("k", Json(nullptr), "value", Json("x EX 1"));
  EXPECT_EQ(set.sql, "SET");
  ASSERT_EQ(set.params.size(), 2u);
  EXPECT_EQ(set.params[0].value, "k");
  EXPECT_EQ(set.params[1].value, "x EX 1");
  StatementWithParams hset = p.update_cell_statement("h k", Json("f 1"), "value", Json(5));
  EXPECT_EQ(hset.sql, "HSET");
  ASSERT_EQ(hset.params.size(), 3u);
  EXPECT_EQ(hset.params[1].value, "f 1");
  EXPECT_EQ(hset.params[2].value, "5");

  auto code_of = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const AppError& e) {
      return e.code() + " " + e.message();
    }
    return std::string("no error");
  };
  EXPECT_EQ(code_of([&] { p.export_select_statement("k", std::nullopt, {}); }), "SCHEMA_011 Export is not supported for Redis");
  EXPECT_EQ(code_of([&] { p.truncate_statements("k", {}); }), "SCHEMA_011 Truncate is not supported for Redis");
  EXPECT_EQ(code_of([&] { p.execute_read("GET k", {}); }), "CONN_008 Not connected to Redis");
  EXPECT_EQ(code_of([&] { p.xadd("0", "s", "*", {}); }), "QUERY_001 XADD requires at least one field");
  EXPECT_EQ(code_of([&] { p.switch_database("db256"); }), "SCHEMA_003 Redis database must be a number (0-15)");
  EXPECT_EQ(code_of([&] { p.switch_database("db"); }), "SCHEMA_003 Redis database must be a number (0-15)");
  EXPECT_FALSE(p.ping());
  EXPECT_FALSE(p.current_database());
  p.disconnect();
  p.disconnect();

  ProviderOptions only_key = default_provider_options();
  only_key.tls = TlsMaterial{};
  only_key.tls->client_key = "/nonexistent/key.pem";
  EXPECT_EQ(code_of([&] { p.connect_with_config("rediss://h:1", only_key); }),
            "VALID_007 Redis client key requires a client certificate");
  ProviderOptions missing_ca = default_provider_options();
  missing_ca.tls = TlsMaterial{};
  missing_ca.tls->ca_cert = "/nonexistent/ca.pem";
  EXPECT_EQ(code_of([&] { p.connect_with_config("rediss://h:1", missing_ca); }).rfind(
                "SYS_001 Failed to read TLS certificate '/nonexistent/ca.pem': ", 0),
            0u);
}

}  // namespace
}  // namespace qv::redis
