#include "providers/database/pool/liveness_probe.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "unit/pool/pool_suite.hpp"

namespace qv::testing {
namespace {

TEST(LivenessProbe, TargetsThatCanAndCannotBeProbed) {
  struct Case {
    std::string target;
    std::optional<std::pair<std::string, std::uint16_t>> expected;
  };
  const Case cases[] = {
      {"db.example:5432", std::make_pair(std::string("db.example"), std::uint16_t{5432})},
      {"postgresql://us@er:p@ss@db.example:6543/app?sslmode=require",
       std::make_pair(std::string("db.example"), std::uint16_t{6543})},
      {"[::1]:3306", std::make_pair(std::string("::1"), std::uint16_t{3306})},
      {"  host:+80  ", std::make_pair(std::string("host"), std::uint16_t{80})},
      {"[::1]", std::nullopt},
      {"::1:3306", std::nullopt},
      {"host", std::nullopt},
      {"host:", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:-1", std::nullopt},
      {"host:+", std::nullopt},
      {"host:12a", std::nullopt},
      {"mysql://user@/db", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_host_port(c.target), c.expected) << c.target;
}

TEST(LivenessProbe, ContextMarker) {
  EXPECT_FALSE(needs_liveness_probe(std::nullopt));
  EXPECT_FALSE(needs_liveness_probe(std::map<std::string, std::string>{}));
  EXPECT_FALSE(needs_liveness_probe(std::map<std::string, std::string>{{"x", "1"}}));
  EXPECT_TRUE(needs_liveness_probe(std::map<std::string, std::string>{{"probe_liveness", ""}}));
}

TEST(LivenessProbe, ResolvingTheError) {
  AppError marked = make_app_error(ErrorCode::QUERY_001, "pool timed out");
  marked.add_context("probe_liveness", "true");
  AppError reachable = resolve_liveness_error(marked, ProbeAnswer::Reachable);
  EXPECT_EQ(reachable.code(), "QUERY_001");
  EXPECT_EQ(reachable.message(), "pool timed out");
  EXPECT_FALSE(reachable.context());  // emptied context becomes absent
  AppError other = marked;
  other.add_context("sqlstate", "08006");
  EXPECT_EQ(resolve_liveness_error(other, ProbeAnswer::CannotTell).context()->size(), 1u);
  AppError lost = resolve_liveness_error(marked, ProbeAnswer::Unreachable);
  EXPECT_TRUE(lost.is(ErrorCode::CONN_011));
  EXPECT_EQ(lost.message(), "Connection lost - the database server is unreachable");
  EXPECT_FALSE(lost.context());
}

TEST(LivenessProbe, TcpAnswers) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto port = ntohs(addr.sin_port);
  EXPECT_EQ(probe_tcp("127.0.0.1", port), ProbeAnswer::Reachable);
  ::close(fd);
  EXPECT_EQ(probe_tcp("127.0.0.1", port), ProbeAnswer::Unreachable);
  EXPECT_EQ(probe_tcp("no-such-host.invalid", 5432), ProbeAnswer::Unreachable);
}

class LivenessPool : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_shared<MemoryServer>();
    pool = std::make_shared<ConnectionPool>("/nonexistent", memory_provider_factory(server));
    pool->set_status_listener([this](const RuntimeChange& c) { log.add(c); });
  }
  void connect(const std::string& id, const std::string& target) {
    ConnectRequest r;
    r.connection_id = id;
    r.target = target;
    r.database_type = DatabaseType::Postgresql;
    pool->connect_and_register(r);
  }
  std::shared_ptr<MemoryServer> server;
  std::shared_ptr<ConnectionPool> pool;
  ChangeLog log;
};

TEST_F(LivenessPool, ConnectionLostOnlyFromConnected) {
  connect("c1", "localhost");
  log.clear();
  mark_connection_lost(*pool, "c1", "Connection lost - the database server is unreachable");
  EXPECT_EQ(pool->runtime_info("c1")->state, RuntimeState::Error);
  ASSERT_EQ(log.all().size(), 1u);
  EXPECT_EQ(log.all()[0].error_message, "Connection lost - the database server is unreachable");
  mark_connection_lost(*pool, "c1", "again");
  EXPECT_EQ(log.all().size(), 1u);
  pool->set_runtime_state("c1", RuntimeState::Reconnecting, ChangeOrigin::System);
  log.clear();
  mark_connection_lost(*pool, "c1", "x");
  EXPECT_TRUE(log.all().empty());
  mark_connection_lost(*pool, "nobody", "x");
}

TEST_F(LivenessPool, AfterFailureAHostWithoutPortIsLeftConnected) {
  connect("c1", "localhost");
  AppError marked = make_app_error(ErrorCode::QUERY_001, "timed out");
  marked.add_context("probe_liveness", "1");
  AppError out = probe_after_failure(*pool, "c1", marked);
  EXPECT_TRUE(out.is(ErrorCode::QUERY_001));
  EXPECT_FALSE(out.context());
  EXPECT_EQ(pool->runtime_info("c1")->state, RuntimeState::Connected);
  // A CONN_011 straight from the provider marks the connection lost without probing.
  out = probe_after_failure(*pool, "c1", make_app_error(ErrorCode::CONN_011, "gone"));
  EXPECT_EQ(pool->runtime_info("c1")->state, RuntimeState::Error);
  EXPECT_EQ(pool->runtime_info("c1")->error_message, "gone");
}

TEST_F(LivenessPool, TargetLabels) {
  connect("url", "postgresql://me:secret@db.example:5432/app?sslmode=require");
  connect("file", "/home/me/data.db");
  EXPECT_EQ(connection_target_label(*pool, "url"), "db.example:5432/app");
  EXPECT_EQ(connection_target_label(*pool, "file"), "/home/me/data.db");
  EXPECT_EQ(connection_target_label(*pool, "missing"), "missing");
  pool->set_current_database("url", "other");
  pool->set_current_database("file", "other");
  EXPECT_EQ(connection_target_label(*pool, "url"), "db.example:5432/other");
  EXPECT_EQ(connection_target_label(*pool, "file"), "/home/me/data.db");
}

}  // namespace
}  // namespace qv::testing
