// The RESP parser and encoder, and the URL reader of our Redis client.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "providers/database/redis/redis_client.hpp"
#include "providers/database/redis/resp.hpp"
#include "providers/database/factory/connection_urls.hpp"

namespace qv::redis {
namespace {

RespValue agg(RespType t, std::vector<RespValue> items) { return RespValue::aggregate(t, std::move(items)); }

RespValue dbl(double d) {
  RespValue v;
  v.type = RespType::Double;
  v.number = d;
  return v;
}

std::vector<RespValue> every_kind() {
  RespValue boolean;
  boolean.type = RespType::Boolean;
  boolean.boolean = true;
  RespValue big;
  big.type = RespType::BigNumber;
  big.text = "-3492890328409238509324850943850943825024385";
  RespValue verbatim;
  verbatim.type = RespType::Verbatim;
  verbatim.format = "txt";
  verbatim.text = "Some string\r\nwith lines";
  RespValue attr;
  attr.type = RespType::Attribute;
  attr.attributes = {RespValue::simple("ttl"), RespValue::of_integer(3600)};
  attr.items = {RespValue::bulk("value")};
  return {RespValue::nil(),
          RespValue::of_integer(-42),
          RespValue::bulk(""),
          RespValue::bulk(std::string("bin\0\xff\r\n", 7)),
          RespValue::simple("OK"),
          RespValue::error("WRONGTYPE Operation against a key holding the wrong kind of value"),
          agg(RespType::Array, {}),
          agg(RespType::Array, {RespValue::bulk("a"), agg(RespType::Array, {RespValue::of_integer(1), RespValue::nil()})}),
          agg(RespType::Map, {RespValue::bulk("k"), RespValue::bulk("v"), RespValue::of_integer(1), dbl(1.5)}),
          agg(RespType::Set, {RespValue::bulk("x"), RespValue::bulk("y")}),
          attr,
          dbl(3.25),
          dbl(std::numeric_limits<double>::infinity()),
          boolean,
          verbatim,
          big,
          agg(RespType::Push, {RespValue::bulk("message"), RespValue::bulk("ch"), RespValue::bulk("hello")})};
}

TEST(RespParser, RoundTripsEveryKindWholeAndByteByByte) {
  for (const RespValue& value : every_kind()) {
    std::string wire;
    encode_value(value, wire);
    RespParser whole;
    whole.feed(wire);
    auto parsed = whole.next();
    ASSERT_TRUE(parsed) << wire;
    EXPECT_EQ(*parsed, value) << wire;
    EXPECT_FALSE(whole.next());

    // Every truncated prefix waits for more; the last byte completes the value.
    RespParser drip;
    for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
      drip.feed(wire.substr(i, 1));
      ASSERT_FALSE(drip.next()) << "complete after " << i + 1 << " of " << wire.size() << " bytes: " << wire;
    }
    drip.feed(wire.substr(wire.size() - 1));
    auto dripped = drip.next();
    ASSERT_TRUE(dripped);
    EXPECT_EQ(*dripped, value);
  }
}

TEST(RespParser, ReadsRepliesBackToBackAndTheRespTwoForms) {
  RespParser p;
  p.feed("+OK\r\n:7\r\n$-1\r\n*-1\r\n*2\r\n$3\r\nfoo\r\n:1\r\n$5\r\nhel");
  EXPECT_EQ(p.next()->text, "OK");
  EXPECT_EQ(p.next()->integer, 7);
  EXPECT_EQ(p.next()->type, RespType::Nil);
  EXPECT_EQ(p.next()->type, RespType::Nil);
  auto arr = p.next();
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->items.size(), 2u);
  EXPECT_FALSE(p.next());
  p.feed("lo\r\n");
  EXPECT_EQ(p.next()->text, "hello");
}

TEST(RespParser, RefusesMalformedStreamsAndBrokenLimits) {
  struct Case {
    const char* name;
    std::string wire;
    RespLimits limits;
  };
  RespLimits small;
  small.max_bulk = 4;
  small.max_elements = 2;
  small.max_depth = 2;
  small.max_line = 8;
  const std::vector<Case> cases = {
      {"unknown type byte", "?x\r\n", {}},
      {"integer with letters", ":12a\r\n", {}},
      {"bulk without terminator", "$3\r\nabcX\r\n", {}},
      {"negative verbatim length", "=-1\r\n", {}},
      {"verbatim without tag", "=3\r\nabc\r\n", {}},
      {"bad boolean", "#x\r\n", {}},
      {"bad double", ",1.2.3\r\n", {}},
      {"bad big number", "(12x\r\n", {}},
      {"bulk over the limit", "$5\r\nabcde\r\n", small},
      {"aggregate over the limit", "*3\r\n:1\r\n:2\r\n:3\r\n", small},
      {"nesting over the limit", "*1\r\n*1\r\n*1\r\n:1\r\n", small},
      {"line over the limit", "+0123456789abcdef\r\n", small},
      {"endless line", "+" + std::string(100, 'a'), small},
  };
  for (const auto& c : cases) {
    RespParser p(c.limits);
    p.feed(c.wire);
    EXPECT_THROW(p.next(), RespProtocolError) << c.name;
  }
}

// The bound of one reply counts what is held as values and what waits unread: a large string is
// refused before it has all arrived, many small elements once they add up; the bound starts
// again with each reply.
TEST(RespParser, AReplyPastItsByteBoundIsRefused) {
  struct Case {
    const char* name;
    std::string wire;
  };
  std::string many = "*100000\r\n";
  for (int i = 0; i < 200; ++i) many += ":1\r\n";
  const std::vector<Case> cases = {
      {"string arriving", "$1000000\r\n" + std::string(5000, 'x')},
      {"many elements", many},
      {"nested elements", "*1\r\n" + many},
  };
  for (const auto& c : cases) {
    RespParser p;
    p.set_max_value_bytes(4096);
    p.feed(c.wire);
    EXPECT_THROW(p.next(), RespTooLarge) << c.name;
  }
  RespParser p;
  p.set_max_value_bytes(4096);
  for (int i = 0; i < 3; ++i) {
    p.feed("$3000\r\n" + std::string(3000, 'x') + "\r\n");
    auto v = p.next();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->text.size(), 3000u);
  }
}

TEST(RespEncoder, WritesCommandsAsArraysOfBulkStrings) {
  std::string out;
  encode_command({"SET", "k", "x EX 1", ""}, out);
  EXPECT_EQ(out, "*4\r\n$3\r\nSET\r\n$1\r\nk\r\n$6\r\nx EX 1\r\n$0\r\n\r\n");
}

TEST(RedisUrl, ReadsEveryPart) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    bool tls, verify;
    std::optional<std::string> user, password;
    std::uint64_t db;
    int protocol;
  };
  const std::vector<Case> cases = {
      {"redis://127.0.0.1:6380", "127.0.0.1", 6380, false, true, {}, {}, 0, 2},
      {"redis://:p%40ss@host", "host", 6379, false, true, {}, "p@ss", 0, 2},
      {"rediss://alice:secret@h:1/3#insecure", "h", 1, true, false, "alice", "secret", 3, 2},
      {"rediss://[::1]:7000/2?protocol=3", "::1", 7000, true, true, {}, {}, 2, 3},
      {"redis://u%3Ax:@h:2", "h", 2, false, true, "u:x", {}, 0, 2},
  };
  for (const auto& c : cases) {
    RedisSettings s = parse_redis_url(c.url);
    EXPECT_EQ(s.host, c.host) << c.url;
    EXPECT_EQ(s.port, c.port) << c.url;
    EXPECT_EQ(s.tls, c.tls) << c.url;
    EXPECT_EQ(s.verify, c.verify) << c.url;
    EXPECT_EQ(s.username, c.user) << c.url;
    EXPECT_EQ(s.password, c.password) << c.url;
    EXPECT_EQ(s.database, c.db) << c.url;
    EXPECT_EQ(s.protocol, c.protocol) << c.url;
  }
}

TEST(RedisUrl, RefusesBadUrlsWithoutRepeatingThem) {
  for (const std::string url : {"http://:secretpw@h", "redis://:secretpw@h:99999", "redis://:secretpw@h:1/x",
                                "redis://:secretpw@", "redis://:secretpw@[::1"}) {
    try {
      parse_redis_url(url);
      ADD_FAILURE() << url;
    } catch (const RedisError& e) {
      EXPECT_EQ(e.kind(), RedisErrorKind::Config);
      EXPECT_EQ(std::string(e.what()).find("secretpw"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace qv::redis

namespace qv {
namespace {

TEST(RedisConnectionUrl, LogsInAsTheConfiguredUser) {
  struct Case {
    std::optional<std::string> user, password;
    std::optional<SslMode> ssl;
    std::string url;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}, "redis://h:6379"},
      {{}, "p w", {}, "redis://:p%20w@h:6379"},
      {"alice", "s@cret", {}, "redis://alice:s%40cret@h:6379"},
      {"alice", {}, {}, "redis://alice:@h:6379"},
      {"alice", "pw", SslMode::Require, "rediss://alice:pw@h:6379#insecure"},
      {"alice", "pw", SslMode::VerifyFull, "rediss://alice:pw@h:6379"},
  };
  for (const auto& c : cases) {
    ConnectionConfig config;
    config.host = "h";
    if (c.user || c.password) {
      config.auth = AuthConfig{};
      config.auth->username = c.user;
      config.auth->password = c.password;
    }
    if (c.ssl) {
      config.ssl = SslConfig{};
      config.ssl->mode = *c.ssl;
    }
    const std::string url = build_connection_url(DatabaseType::Redis, config);
    EXPECT_EQ(url, c.url);
    redis::RedisSettings s = redis::parse_redis_url(url);
    EXPECT_EQ(s.username, c.user) << url;
    EXPECT_EQ(s.password, c.password) << url;
  }
}

}  // namespace
}  // namespace qv
