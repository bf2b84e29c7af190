// The engines' native sessions that the backup clients use, against the project's PostgreSQL and
// Redis servers: a cancel ends the statement or command that runs (seen running on the server
// first) and leaves the session usable where the engine allows it, and each failure says which
// stage it came from.
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "providers/database/postgres/pg_native_session.hpp"
#include "providers/database/redis/redis_native_session.hpp"
#include "support/pg_admin.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Polls until `seen` answers true; false after the hang guard.
template <typename Fn>
bool eventually(Fn&& seen) {
  const auto guard = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < guard) {
    if (seen()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(PgNativeSession, CancelEndsTheRunningStatementAndTheSessionGoesOn) {
  std::string url, host, port, user, password, database;
  QV_REQUIRE_SERVER(url, "QV_TEST_PG_URL");
  QV_REQUIRE_SERVER(host, "QV_TEST_PG_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_PG_PORT");
  QV_REQUIRE_SERVER(user, "QV_TEST_PG_USER");
  QV_REQUIRE_SERVER(password, "QV_TEST_PG_PASSWORD");
  QV_REQUIRE_SERVER(database, "QV_TEST_PG_DATABASE");
  auto session = pg::NativeSession::open(url, pg::NativeServer::PostgreSql, 15s);
  EXPECT_FALSE(session->cancel());  // nothing runs

  const std::string marker = "qv-native-" + std::to_string(::getpid());
  auto running = std::async(std::launch::async, [&] {
    return session->query("SELECT '" + marker + "', pg_sleep(3600)", std::nullopt);
  });
  AdminSession watch(PgLogin{host, port, user, password, database}, database);
  ASSERT_TRUE(eventually([&] {
    return watch.value("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() "
                       "AND query LIKE '%" + marker + "%'") == "1";
  }));
  ASSERT_EQ(running.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(session->cancel());
  ASSERT_EQ(running.wait_for(120s), std::future_status::ready) << "the cancel did not reach the statement";
  try {
    running.get();
    ADD_FAILURE() << "the statement was not cancelled";
  } catch (const pg::NativeSessionError& e) {
    EXPECT_EQ(e.stage(), pg::NativeSessionError::Stage::Statement);
    EXPECT_FALSE(e.timed_out());
    EXPECT_NE(e.text().find("canceling statement due to user request"), std::string::npos) << e.text();
  }
  const pg::NativeRows after = session->query("SELECT 1 AS one, NULL::text AS nothing", std::nullopt);
  ASSERT_EQ(after.rows.size(), 1u);
  EXPECT_EQ(after.columns, (std::vector<std::string>{"one", "nothing"}));
  EXPECT_EQ(after.rows[0][0], "1");
  EXPECT_FALSE(after.rows[0][1]);
}

TEST(PgNativeSession, FailuresNameTheirStage) {
  std::string url, host, port, user, database;
  QV_REQUIRE_SERVER(url, "QV_TEST_PG_URL");
  QV_REQUIRE_SERVER(host, "QV_TEST_PG_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_PG_PORT");
  QV_REQUIRE_SERVER(user, "QV_TEST_PG_USER");
  QV_REQUIRE_SERVER(database, "QV_TEST_PG_DATABASE");
  const struct {
    std::string text;
    pg::NativeSessionError::Stage stage;
  } cases[] = {
      {"postgresql://" + host + "/x?notakey=1", pg::NativeSessionError::Stage::ConnectionText},
      {"postgresql://" + user + ":wrong-password@" + host + ":" + port + "/" + database,
       pg::NativeSessionError::Stage::Connect},
  };
  for (const auto& c : cases) {
    try {
      pg::NativeSession::open(c.text, pg::NativeServer::PostgreSql, 15s);
      ADD_FAILURE() << "opened";
    } catch (const pg::NativeSessionError& e) {
      EXPECT_EQ(e.stage(), c.stage) << e.text();
      EXPECT_EQ(e.text().find("wrong-password"), std::string::npos) << e.text();
    }
  }
  auto session = pg::NativeSession::open(url, pg::NativeServer::PostgreSql, 15s);
  try {
    session->query("SELECT * FROM no_such_table_qv", std::nullopt);
    ADD_FAILURE() << "ran";
  } catch (const pg::NativeSessionError& e) {
    EXPECT_EQ(e.stage(), pg::NativeSessionError::Stage::Statement);
    EXPECT_NE(e.text().find("no_such_table_qv"), std::string::npos) << e.text();
  }
  const pg::NativeEndpoint endpoint = pg::native_endpoint("postgresql://u:secret@db.example:26257/x");
  EXPECT_EQ(endpoint.host, "db.example");
  EXPECT_EQ(endpoint.port, "26257");
  EXPECT_FALSE(pg::native_endpoint("postgresql:///x").host);
}

TEST(RedisNativeSession, CancelFailsTheBlockedCommand) {
  std::string url;
  QV_REQUIRE_SERVER(url, "QV_TEST_REDIS_URL");
  auto session = redis::NativeSession::open(redis::NativeSettings::from_url(url));
  auto watch = redis::NativeSession::open(redis::NativeSettings::from_url(url));
  const auto deadline = [] { return std::chrono::steady_clock::now() + 120s; };
  const std::string name = "qv-native-" + std::to_string(::getpid());
  ASSERT_EQ(session->command({"CLIENT", "SETNAME", name}, deadline()).text, "OK");

  // Only the cancel can end it: the command's own deadline is an hour away.
  auto blocked = std::async(std::launch::async, [&] {
    return session->command({"BLPOP", name + ":never", "0"}, std::chrono::steady_clock::now() + 1h);
  });
  ASSERT_TRUE(eventually([&] {
    const std::string list = watch->command({"CLIENT", "LIST"}, deadline()).text;
    const auto at = list.find("name=" + name + " ");
    return at != std::string::npos && list.find("cmd=blpop", at) < list.find('\n', at);
  }));
  ASSERT_EQ(blocked.wait_for(0s), std::future_status::timeout);
  session->cancel();
  ASSERT_EQ(blocked.wait_for(120s), std::future_status::ready) << "the cancel did not reach the command";
  try {
    blocked.get();
    ADD_FAILURE() << "the command was not cancelled";
  } catch (const redis::NativeSessionError& e) {
    EXPECT_EQ(e.stage(), redis::NativeSessionError::Stage::Command);
  }
  // The session is done; the server drops the blocked client with it.
  session.reset();
  EXPECT_TRUE(eventually([&] {
    return watch->command({"CLIENT", "LIST"}, deadline()).text.find("name=" + name + " ") == std::string::npos;
  }));
}

TEST(RedisNativeSession, FailuresNameTheirStage) {
  std::string host, port;
  QV_REQUIRE_SERVER(host, "QV_TEST_REDIS_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_REDIS_PORT");
  try {
    redis::NativeSettings::from_url("http://" + host + ":" + port);
    ADD_FAILURE() << "parsed";
  } catch (const redis::NativeSessionError& e) {
    EXPECT_EQ(e.stage(), redis::NativeSessionError::Stage::Settings);
  }
  try {
    redis::NativeSession::open(redis::NativeSettings::from_url("redis://:wrong-password@" + host + ":" + port));
    ADD_FAILURE() << "opened";
  } catch (const redis::NativeSessionError& e) {
    EXPECT_EQ(e.stage(), redis::NativeSessionError::Stage::Connect);
    EXPECT_EQ(std::string(e.what()).find("wrong-password"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace qv::test
