// libpq's text of a failed connect, with an attempt per line group: each cause said once.
#include <gtest/gtest.h>

#include "providers/database/postgres/pg_client.hpp"

namespace qv::pg {
namespace {

TEST(PgConnectError, EachDistinctCauseIsSaidOnce) {
  const std::string auth =
      "FATAL:  password authentication failed for user \"u\"";
  const std::string a = "connection to server at \"127.0.0.1\", port 5432 failed: " + auth;
  const std::string b = "connection to server at \"::1\", port 5432 failed: " + auth;
  const std::string refused =
      "connection to server at \"10.0.0.9\", port 5432 failed: Connection refused\n"
      "\tIs the server running on that host and accepting TCP/IP connections?";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {a, a},
      {a + "\n" + a, a},
      {a + "\n" + b, a},  // another address, the same cause
      {refused + "\n" + a + "\n" + refused, refused + "\n" + a},
      {"out of memory", "out of memory"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(distinct_attempt_causes(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace qv::pg
