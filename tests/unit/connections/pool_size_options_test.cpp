// The connection's own pool size in the options its provider is opened with.
#include <gtest/gtest.h>

#include "services/connection_runtime/connection_runtime_service.hpp"

namespace qv {
namespace {

TEST(PoolSizeOptionsTest, MaxConnectionsOfTheRecordReplacesTheDefault) {
  struct Case {
    const char* label;
    std::optional<PoolConfig> pooling;
    bool with_tls;
    std::optional<std::uint32_t> expected;  // none: no options at all
  };
  PoolConfig three;
  three.max_connections = 3;
  PoolConfig zero;
  zero.max_connections = 0;
  PoolConfig other_members;
  other_members.min_connections = 2;
  const std::uint32_t fallback = default_provider_options().max_connections;
  const std::vector<Case> cases = {
      {"no pooling settings", std::nullopt, false, std::nullopt},
      {"max connections set", three, false, 3},
      {"zero is no size", zero, false, std::nullopt},
      {"other members only", other_members, false, std::nullopt},
      {"beside TLS options", three, true, 3},
      {"TLS options keep the default", std::nullopt, true, fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Connection connection;
    connection.type = DatabaseType::Postgresql;
    connection.config.connection_pooling = c.pooling;
    std::optional<ProviderOptions> options;
    if (c.with_tls) {
      options = default_provider_options();
      options->tls = TlsMaterial{};
    }
    std::optional<ProviderOptions> out = with_pool_size(options, connection);
    ASSERT_EQ(out.has_value(), c.expected.has_value());
    if (!out) continue;
    EXPECT_EQ(out->max_connections, *c.expected);
    EXPECT_EQ(out->tls.has_value(), c.with_tls);
  }
  EXPECT_EQ(fallback, 10u);
}

}  // namespace
}  // namespace qv
