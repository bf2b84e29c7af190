// A statement that keeps the real server silent for longer than the connect time-out is not
// taken for a dead server: its health checks answer while the statement runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "providers/database/clickhouse/ch_http.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

TEST(ClickHouseHealthCheck, ALongSilentStatementOutlivesTheConnectTimeout) {
  std::string host, port, user, password;
  QV_REQUIRE_SERVER(host, "QV_TEST_CLICKHOUSE_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_CLICKHOUSE_PORT");
  QV_REQUIRE_SERVER(user, "QV_TEST_CLICKHOUSE_USER");
  QV_REQUIRE_SERVER(password, "QV_TEST_CLICKHOUSE_PASSWORD");
  ch::ChConnection c;
  c.url = "http://" + host + ":" + port;
  c.user = user;
  c.password = password;
  c.connect_timeout = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  ch::ChResponse response(c, ch::ChRequest{"SELECT sleep(2)", "TabSeparated", std::nullopt, {}, nullptr});
  EXPECT_EQ(response.read_ok_body(), "0\n");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace
}  // namespace qv::test
