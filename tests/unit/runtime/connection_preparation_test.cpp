// Connection preparation without a network: the IAM step, the checks before a tunnel, and the
// MongoDB connection-string split and rewrite.
#include <gtest/gtest.h>

#include "support/errors/errors.hpp"
#include "services/connection_runtime/connection_preparation.hpp"

namespace qv {
namespace {

Connection connection_of(DatabaseType type, ConnectionConfig config) {
  Connection c;
  c.id = "c1";
  c.name = "n";
  c.type = type;
  config.type = type;
  c.config = std::move(config);
  return c;
}

// A tunnel opener that must never be reached.
PreparationContext no_tunnel_context(bool& called) {
  PreparationContext context;
  context.open_tunnel = [&called](const SSHTunnelConfig&, const HostKeyQuestion&, const std::string&, std::uint16_t,
                                  const TunnelOpenOptions&) -> std::unique_ptr<SshTunnel> {
    called = true;
    throw make_app_error(ErrorCode::SSH_001, "opened");
  };
  return context;
}

void expect_error(const std::function<void()>& f, ErrorCode code, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << message;
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(code)) << e.code();
    EXPECT_EQ(e.message(), message);
  }
}

TEST(ConnectionPreparationTest, WithoutTunnelTheUrlIsBuiltFromTheConfiguration) {
  ConnectionConfig config;
  config.host = "db.example";
  config.port = 5432;
  config.database = "app";
  config.auth = AuthConfig{};
  config.auth->username = "u";
  config.auth->password = "p w";
  bool called = false;
  PreparedTarget prepared = prepare_connection_config(connection_of(DatabaseType::Postgresql, config),
                                                      no_tunnel_context(called));
  EXPECT_EQ(prepared.target, "postgresql://u:p%20w@db.example:5432/app?sslmode=prefer");
  EXPECT_EQ(prepared.tunnel, nullptr);
  EXPECT_FALSE(called);
}

TEST(ConnectionPreparationTest, TargetChecksComeBeforeAnySshConnection) {
  SSHTunnelConfig tunnel;
  tunnel.enabled = true;
  tunnel.host = "bastion.example";
  tunnel.port = 22;
  tunnel.username = "u";

  struct Case {
    DatabaseType type;
    ConnectionConfig config;
    std::string message;
  };
  ConnectionConfig pg_string;
  pg_string.connection_string = "postgresql://h:5432/db";
  pg_string.ssh_tunnel = tunnel;
  ConnectionConfig mongo_no_port;
  mongo_no_port.host = "node-a";
  mongo_no_port.ssh_tunnel = tunnel;
  ConnectionConfig srv;
  srv.connection_string = "mongodb+srv://cluster.example/db";
  srv.ssh_tunnel = tunnel;
  ConnectionConfig other_scheme;
  other_scheme.connection_string = "http://node-a";
  other_scheme.ssh_tunnel = tunnel;
  ConnectionConfig empty_host;
  empty_host.connection_string = "mongodb:// ,node-b/db";
  empty_host.ssh_tunnel = tunnel;
  const std::string needs_target = "SSH tunnel requires a database host:port (or a mongodb:// connection string)";
  std::vector<Case> cases = {
      {DatabaseType::Postgresql, pg_string, needs_target},
      {DatabaseType::Mongodb, mongo_no_port, needs_target},
      {DatabaseType::Mongodb, srv,
       "SSH tunnel does not support mongodb+srv:// URIs - use mongodb:// with an explicit host:port"},
      {DatabaseType::Mongodb, other_scheme, "not a mongodb:// connection string"},
      {DatabaseType::Mongodb, empty_host, "mongodb:// URI has no host"},
  };
  for (const auto& c : cases) {
    bool called = false;
    expect_error([&] { prepare_connection_config(connection_of(c.type, c.config), no_tunnel_context(called)); },
                 ErrorCode::SSH_001, c.message);
    EXPECT_FALSE(called) << c.message;
  }
}

TEST(ConnectionPreparationTest, IamChecksInOrder) {
  auto iam = [](std::optional<std::string> region, std::optional<std::string> user, std::optional<std::string> host,
                std::optional<std::uint16_t> port) {
    ConnectionConfig c;
    c.host = std::move(host);
    c.port = port;
    c.auth = AuthConfig{};
    c.auth->type = AuthType::Iam;
    c.auth->region = std::move(region);
    c.auth->username = std::move(user);
    c.auth->access_key_id = "AKIDEXAMPLE";
    c.auth->secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    return c;
  };
  expect_error([&] { apply_iam_step(iam("  ", std::nullopt, std::nullopt, std::nullopt)); }, ErrorCode::IAM_001,
               "AWS region is required for IAM authentication");
  expect_error([&] { apply_iam_step(iam("us-east-1", " ", "h", 5432)); }, ErrorCode::IAM_001,
               "a database username is required for IAM authentication");
  expect_error([&] { apply_iam_step(iam("us-east-1", "u", std::nullopt, 5432)); }, ErrorCode::IAM_001,
               "a database host is required for IAM authentication");
  expect_error([&] { apply_iam_step(iam("us-east-1", "u", "h", std::nullopt)); }, ErrorCode::IAM_001,
               "a database port is required for IAM authentication");
  EXPECT_THROW(apply_iam_step(iam("US_EAST", "u", "h", 5432)), AppError);

  ConnectionConfig ok = iam(" us-east-1 ", " dbuser ", "db.example", 5432);
  ConnectionConfig effective = apply_iam_step(ok);
  ASSERT_TRUE(effective.auth->password.has_value());
  EXPECT_TRUE(effective.auth->password->starts_with("db.example:5432/?Action=connect&DBUser=dbuser"));
  ASSERT_TRUE(effective.ssl.has_value());
  EXPECT_EQ(effective.ssl->mode, SslMode::Require);
  EXPECT_FALSE(ok.auth->password.has_value());  // the input is not changed

  // A token never rides a connection that may fall back to plain text; verifying modes stay.
  for (SslMode mode : {SslMode::Disable, SslMode::Prefer, SslMode::Require, SslMode::VerifyFull}) {
    ConnectionConfig c = ok;
    c.ssl = SslConfig{};
    c.ssl->mode = mode;
    c.ssl->ca_cert = "/ca.pem";
    ConnectionConfig e = apply_iam_step(c);
    EXPECT_EQ(e.ssl->mode, mode == SslMode::VerifyFull ? SslMode::VerifyFull : SslMode::Require);
  }
}

TEST(ConnectionPreparationTest, MongoTargetsAndRewrites) {
  struct Case {
    std::string uri;
    std::string host;
    std::uint16_t port;
    std::string rewritten;  // for local port 40000
  };
  const std::vector<Case> cases = {
      {"mongodb://user:pw@node-a:27018,node-b:27019/app?replicaSet=rs0&retryWrites=true", "node-a", 27018,
       "mongodb://user:pw@127.0.0.1:40000/app?retryWrites=true&directConnection=true"},
      {"mongodb://node-a", "node-a", 27017, "mongodb://127.0.0.1:40000/?directConnection=true"},
      {"mongodb://node-a/?directConnection=false&replicaSet=a&replicaSet=b", "node-a", 27017,
       "mongodb://127.0.0.1:40000/?directConnection=true"},
      {"mongodb://[::1]:27020/db", "::1", 27020, "mongodb://127.0.0.1:40000/db?directConnection=true"},
      {"mongodb://[::1]/db", "::1", 27017, "mongodb://127.0.0.1:40000/db?directConnection=true"},
      {"mongodb://node-a:abc", "node-a:abc", 27017, "mongodb://127.0.0.1:40000/?directConnection=true"},
      {"mongodb://node-a:+27018", "node-a", 27018, "mongodb://127.0.0.1:40000/?directConnection=true"},
      {"mongodb://node-a/app?", "node-a", 27017, "mongodb://127.0.0.1:40000/app?&directConnection=true"},
      {"mongodb://@node-a/app", "node-a", 27017, "mongodb://127.0.0.1:40000/app?directConnection=true"},
  };
  for (const auto& c : cases) {
    MongoUriParts parts = split_mongodb_uri(c.uri);
    auto target = mongodb_tunnel_target(parts);
    EXPECT_EQ(target.first, c.host) << c.uri;
    EXPECT_EQ(target.second, c.port) << c.uri;
    EXPECT_EQ(rewrite_mongodb_uri_for_tunnel(parts, "127.0.0.1", 40000), c.rewritten) << c.uri;
  }
}

}  // namespace
}  // namespace qv
