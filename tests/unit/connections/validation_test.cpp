// Checks made before a connection configuration is saved or tested.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "domain/connections/validation.hpp"
#include "providers/database/factory/engine_registry.hpp"
#include "services/connections/connection_rules.hpp"

namespace qv {
namespace {

struct Outcome {
  std::string code;
  std::string message;
  bool operator==(const Outcome&) const = default;
};

std::optional<Outcome> run(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return Outcome{e.code(), e.message()};
  }
  return std::nullopt;
}

ConnectionConfig config_of(DatabaseType type) {
  ConnectionConfig c;
  c.type = type;
  return c;
}

TEST(ConnectionValidation, TargetChecksPerKind) {
  struct Case {
    const char* name;
    DatabaseType type;
    std::optional<std::string> host;
    std::optional<std::string> file_path;
    std::optional<std::string> connection_string;
    std::optional<Outcome> expected;
  };
  const Outcome host_required{"VALID_006", "Host is required"};
  const Outcome file_required{"VALID_005", "File path is required for SQLite"};
  const Outcome mongo_target{"VALID_007", "MongoDB requires either a connection string or host"};
  const Case cases[] = {
      {"pg blank host", DatabaseType::Postgresql, "   ", {}, {}, host_required},
      {"pg unicode blanks", DatabaseType::Postgresql, "\t\xC2\xA0\xE3\x80\x80\n", {}, {}, host_required},
      {"pg host with blanks", DatabaseType::Postgresql, " db ", {}, {}, std::nullopt},
      {"mysql no port", DatabaseType::Mysql, "db", {}, {}, std::nullopt},
      {"redis absent host", DatabaseType::Redis, {}, {}, "redis://h", host_required},
      {"clickhouse", DatabaseType::Clickhouse, "", {}, {}, host_required},
      {"oracle", DatabaseType::Oracle, "o", {}, {}, std::nullopt},
      {"sqlite host only", DatabaseType::Sqlite, "h", {}, {}, file_required},
      {"sqlite blank path", DatabaseType::Sqlite, {}, " ", {}, file_required},
      {"sqlite path", DatabaseType::Sqlite, {}, "/a.db", {}, std::nullopt},
      {"mongo string only", DatabaseType::Mongodb, {}, {}, "mongodb://h", std::nullopt},
      {"mongo host only", DatabaseType::Mongodb, "h", {}, {}, std::nullopt},
      {"mongo both blank", DatabaseType::Mongodb, " ", {}, "", mongo_target},
      {"neo4j nothing", DatabaseType::Neo4j, {}, {}, {}, std::nullopt},
      {"dynamodb nothing", DatabaseType::Dynamodb, {}, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    ConnectionConfig config = config_of(c.type);
    config.host = c.host;
    config.file_path = c.file_path;
    config.connection_string = c.connection_string;
    auto validator = validator_for_database_type(c.type);
    auto outcome = run([&] {
      if (validator) validator->validate(config);
    });
    EXPECT_EQ(outcome, c.expected) << c.name;
  }
  EXPECT_FALSE(validator_for_database_type(DatabaseType::Cassandra));
  EXPECT_FALSE(validator_for_database_type(DatabaseType::Elasticsearch));
  EXPECT_FALSE(validator_for_database_type(DatabaseType::Influxdb));
}

TEST(ConnectionValidation, FieldsBeforeASave) {
  ConnectionConfig pg = config_of(DatabaseType::Postgresql);
  pg.host = "db";
  EXPECT_EQ(run([&] { validate_connection_fields(" \t", DatabaseType::Postgresql, pg); }),
            (Outcome{"VALID_004", "Connection name cannot be empty"}));
  EXPECT_EQ(run([&] { validate_connection_fields("n", DatabaseType::Postgresql, pg); }), std::nullopt);

  // The record's kind and config.type must agree.
  EXPECT_EQ(run([&] { validate_connection_fields("n", DatabaseType::Mysql, pg); }),
            (Outcome{"VALID_007", "connection type `mysql` does not match the configuration type `postgresql`"}));

  // The TLS client key is a path; key text is refused.
  pg.ssl = SslConfig{SslMode::Require, {}, {}, "/home/u/client.key", {}, false};
  EXPECT_EQ(run([&] { validate_connection_fields("n", DatabaseType::Postgresql, pg); }), std::nullopt);
  pg.ssl->client_key = "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(run([&] { validate_connection_fields("n", DatabaseType::Postgresql, pg); }),
            (Outcome{"VALID_007", "TLS client key must be the path of a key file, not the key text"}));
}

}  // namespace
}  // namespace qv
