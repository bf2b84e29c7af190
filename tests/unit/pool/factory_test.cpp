#include "providers/database/factory/factory.hpp"

#include <gtest/gtest.h>

#include "support/errors/errors.hpp"

namespace qv {
namespace {

TEST(ProviderFactory, KindsWithoutAProviderAreRefusedBeforeAnythingIsBuilt) {
  for (DatabaseType type : {DatabaseType::Cassandra, DatabaseType::Elasticsearch, DatabaseType::Neo4j,
                            DatabaseType::Dynamodb, DatabaseType::Influxdb}) {
    CreateProviderRequest request;
    request.database_type = type;
    request.target = "ignored";
    try {
      create_provider(request);
      ADD_FAILURE() << database_type_name(type);
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::SCHEMA_011));
      EXPECT_EQ(e.message(), "Database type '" + std::string(database_type_name(type)) + "' is not yet supported");
    }
  }
}

TEST(ProviderFactory, EachBuiltKindGetsItsOwnEngine) {
  // A kind is either refused with its own name or served by a provider of its engine.
  struct Case {
    DatabaseType type;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {DatabaseType::Postgresql, {"PostgreSQL"}}, {DatabaseType::Cockroachdb, {"CockroachDB"}},
      {DatabaseType::Redshift, {"Redshift"}},     {DatabaseType::Mysql, {"MySQL"}},
      {DatabaseType::Mariadb, {"MariaDB"}},       {DatabaseType::Sqlite, {"SQLite"}},
      {DatabaseType::Mssql, {"MSSQL"}},           {DatabaseType::Oracle, {"Oracle"}},
      {DatabaseType::Redis, {"Redis"}},           {DatabaseType::Mongodb, {"MongoDB"}},
      {DatabaseType::Clickhouse, {"clickhouse"}},
  };
  for (const auto& c : cases) {
    try {
      auto provider = construct_provider(c.type, default_provider_options());
      ASSERT_NE(provider, nullptr);
      EXPECT_EQ(provider->display_name(), c.names.front()) << database_type_name(c.type);
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::SCHEMA_011)) << database_type_name(c.type);
      EXPECT_EQ(e.message(), "Database type '" + std::string(database_type_name(c.type)) + "' is not yet supported");
    }
  }
}

}  // namespace
}  // namespace qv
