/*
 * Checks the helpers that find test servers: how assignment lines are parsed into a name-to-value
 * map, how a missing server is reported and how a variable is looked up. The parsing tests work on
 * literal text; the last test changes the process environment and removes its probe variable
 * afterwards.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/test_servers.hpp"

namespace {

using qv::test::parse_env_text;

TEST(TestServersEnv, ParsesShellAssignments) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"QV_A=plain", "QV_A", "plain"},
      {"QV_A='mongodb://h:1/?a=1&b=2'", "QV_A", "mongodb://h:1/?a=1&b=2"},
      {"QV_A=\"x \\\"y\\\" $z\"", "QV_A", "x \"y\" $z"},
      {"export QV_A='v'", "QV_A", "v"},
      {"  QV_A='it'\\''s'", "QV_A", "it's"},
      {"QV_A='v' # trailing comment", "QV_A", "v"},
      {"QV_A=v\r", "QV_A", "v"},
      {"QV_A=", "QV_A", ""},
  };
  for (const auto& c : cases) {
    auto vars = parse_env_text(c.line);
    // This must stop the test first: the lookup below inserts an empty string for an absent name,
    // which would let the "QV_A=" case pass with nothing parsed.
    ASSERT_EQ(vars.count(c.name), 1u) << c.line;
    EXPECT_EQ(vars[c.name], c.value) << c.line;
  }
}

TEST(TestServersEnv, SkipsCommentsAndMalformedLines) {
  auto vars = parse_env_text(
      "# comment\n\n"
      "QV_OK='1'\n"
      "QV_OPEN='unterminated\n"
      "1BAD=x\n"
      "no equals sign\n"
      "BAD-NAME=x\n"
      "QV_LAST=2");
  // Comparing the whole map also catches a rejected name that slips in.
  EXPECT_EQ(vars, (std::map<std::string, std::string>{{"QV_OK", "1"}, {"QV_LAST", "2"}}));
}

TEST(TestServersEnv, MissingServerMessageNamesServerAndVariable) {
  EXPECT_EQ(qv::test::missing_server_message("QV_TEST_PG_URL"),
            "PostgreSQL test server not running (QV_TEST_PG_URL unset); start it with scripts/test-servers.sh start");
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(qv::test::missing_server_message("QV_TEST_MYSQL_HOST").rfind("MariaDB test server", 0), 0u);
  EXPECT_EQ(qv::test::missing_server_message("QV_TEST_CLICKHOUSE_URL").rfind("ClickHouse test server", 0), 0u);
}

TEST(TestServersEnv, EnvironmentWinsAndEmptyCountsAsUnset) {
  ::setenv("QV_TEST_UNIT_PROBE", "from-env", 1);
  EXPECT_EQ(qv::test::server_var("QV_TEST_UNIT_PROBE"), "from-env");
  ::setenv("QV_TEST_UNIT_PROBE", "", 1);
  EXPECT_EQ(qv::test::server_var("QV_TEST_UNIT_PROBE"), std::nullopt);
  ::unsetenv("QV_TEST_UNIT_PROBE");
}

}  // namespace
