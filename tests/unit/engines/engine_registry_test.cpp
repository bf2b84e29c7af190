// The engine registry: one row per kind, the rows' answers, and the engine options the pool keeps.
#include "providers/database/factory/engine_registry.hpp"

#include <cctype>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "providers/database/factory/connection_urls.hpp"
#include "providers/database/factory/factory.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "support/errors/errors.hpp"
#include "support/memory_provider.hpp"

namespace qv {
namespace {

// A kind's enum value is its index in the table, and engine_for must hand back that very row,
// which is why addresses are compared and not contents. The literal names pin the order: a kind
// added in the middle of the enum, or two rows swapped, fails at the first index that moved. A
// kind added without a name here leaves an empty string_view at the end of the array, which its
// row's name then fails to match.
TEST(EngineRegistry, OneRowPerKindInTheKindsOrder) {
  const std::array<std::string_view, kDatabaseTypeCount> display_names{
      "PostgreSQL", "CockroachDB", "Redshift",      "MySQL",      "MariaDB", "SQLite",   "MSSQL",    "Oracle",
      "Redis",      "MongoDB",     "Cassandra",     "Elasticsearch", "ClickHouse", "Neo4j", "DynamoDB", "InfluxDB"};
  // Fatal on purpose: the loop below indexes the table up to the count and would read past the end
  // of a shorter one.
  ASSERT_EQ(engine_rows().size(), kDatabaseTypeCount);
  for (std::size_t i = 0; i < kDatabaseTypeCount; ++i) {
    const auto kind = static_cast<DatabaseType>(i);
    SCOPED_TRACE(std::string(database_type_name(kind)));
    EXPECT_EQ(engine_rows()[i].kind, kind);
    EXPECT_EQ(&engine_for(kind), &engine_rows()[i]);
    EXPECT_EQ(engine_for(kind).display_name, display_names[i]);
  }
}

// The error code a kind's target check gives an empty configuration; "" for no check.
std::string target_check_code(DatabaseType kind) {
  // A null validator means the kind has no target check and gives "". A check that accepts the
  // empty configuration gives "passed", so it can be mistaken neither for a missing check nor for
  // an error code.
  auto validator = validator_for_database_type(kind);
  if (!validator) return "";
  try {
    validator->validate(ConnectionConfig{});
  } catch (const AppError& e) {
    return e.code();
  }
  return "passed";
}

TEST(EngineRegistry, RowsOfRepresentativeKinds) {
  // The rows below are filled by position, so a field added or moved here must move in each row
  // too. Neighbours of one type, such as the two ports or the last three flags, would swap without
  // a compile error.
  struct Case {
    DatabaseType kind;
    SqlDialect sql;
    ParserDialect parser;
    std::uint16_t port;
    std::uint16_t tls_port;
    PageSyntax paging;
    bool keys;
    const char* target_check;
    bool verify_ca_through_tunnel;
    ProviderTls provider_tls;
    TunnelTarget tunnel;
    bool cli_tools;
    bool catalogue_only;
    bool built_in;
  };
  using enum PageSyntax;
  // ClickHouse is the one row here whose TLS port differs from its plain one, 8443 against 8123,
  // so it alone would show a mix-up of the two port fields. SQLite and the catalogue-only kinds
  // have port 0.
  const Case cases[] = {
      {DatabaseType::Postgresql, SqlDialect::PostgreSql, ParserDialect::PostgreSql, 5432, 5432, LimitOffset, true,
       "VALID_006", true, ProviderTls::KeyWithPassword, TunnelTarget::HostPort, true, false, true},
      {DatabaseType::Cockroachdb, SqlDialect::PostgreSql, ParserDialect::PostgreSql, 26257, 26257, LimitOffset, true,
       "VALID_006", true, ProviderTls::KeyWithPassword, TunnelTarget::HostPort, false, false, true},
      {DatabaseType::Redshift, SqlDialect::PostgreSql, ParserDialect::PostgreSql, 5439, 5439, LimitOffset, true,
       "VALID_006", true, ProviderTls::KeyWithPassword, TunnelTarget::HostPort, false, false, true},
      {DatabaseType::Mariadb, SqlDialect::MySql, ParserDialect::MySql, 3306, 3306, LimitOffset, true, "VALID_006",
       true, ProviderTls::None, TunnelTarget::HostPort, true, false, true},
      {DatabaseType::Sqlite, SqlDialect::Sqlite, ParserDialect::Sqlite, 0, 0, LimitOffset, true, "VALID_005", false,
       ProviderTls::None, TunnelTarget::HostPort, false, false, true},
      {DatabaseType::Mssql, SqlDialect::SqlServer, ParserDialect::SqlServer, 1433, 1433, TopOrOffsetFetch, true,
       "VALID_006", false, ProviderTls::None, TunnelTarget::HostPort, false, false, true},
      {DatabaseType::Oracle, SqlDialect::Oracle, ParserDialect::Oracle, 1521, 1521, OffsetFetch, true, "VALID_006",
       false, ProviderTls::None, TunnelTarget::HostPort, false, false, true},
      {DatabaseType::Redis, SqlDialect::Generic, ParserDialect::None, 6379, 6379, LimitOffset, false, "VALID_006",
       false, ProviderTls::Certificates, TunnelTarget::HostPort, false, false, true},
      {DatabaseType::Mongodb, SqlDialect::Generic, ParserDialect::None, 27017, 27017, LimitOffset, false, "VALID_007",
       false, ProviderTls::None, TunnelTarget::MongodbUri, true, false, true},
      {DatabaseType::Clickhouse, SqlDialect::Generic, ParserDialect::ClickHouse, 8123, 8443, LimitOffset, false,
       "VALID_006", false, ProviderTls::Certificates, TunnelTarget::HostPort, false, false, true},
      {DatabaseType::Neo4j, SqlDialect::Generic, ParserDialect::None, 0, 0, LimitOffset, false, "", false,
       ProviderTls::None, TunnelTarget::HostPort, false, true, false},
      {DatabaseType::Influxdb, SqlDialect::Generic, ParserDialect::None, 0, 0, LimitOffset, false, "", false,
       ProviderTls::None, TunnelTarget::HostPort, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(database_type_name(c.kind)));
    const EngineInfo& e = engine_for(c.kind);
    EXPECT_EQ(e.sql_dialect, c.sql);
    EXPECT_EQ(e.parser_dialect, c.parser);
    EXPECT_EQ(e.default_port, c.port);
    EXPECT_EQ(e.default_tls_port, c.tls_port);
    EXPECT_EQ(e.paging, c.paging);
    EXPECT_EQ(e.relational_keys, c.keys);
    // target_check_code returns a std::string, so this compares characters and not pointers.
    EXPECT_EQ(target_check_code(c.kind), c.target_check);
    EXPECT_EQ(e.verify_ca_through_tunnel, c.verify_ca_through_tunnel);
    EXPECT_EQ(e.provider_tls, c.provider_tls);
    EXPECT_EQ(e.tunnel_target, c.tunnel);
    EXPECT_EQ(e.cli_tools, c.cli_tools);
    EXPECT_EQ(e.catalogue_only, c.catalogue_only);
    // A kind counts as built in when its row has a constructor function. That is separate from
    // catalogue_only, since a kind may have a URL form while its provider is still to come.
    EXPECT_EQ(e.construct != nullptr, c.built_in);
    // Every kind with a provider, built in or to come, has a URL form; the catalogue-only ones none.
    EXPECT_EQ(e.url_form == nullptr, c.catalogue_only);
  }
}

// Walks the whole table and not a chosen list, so a new row is covered as soon as it exists. A row
// without a constructor must make construct_provider throw SCHEMA_011; any other row must agree
// with the provider it builds, because name and parser dialect are stated in both places.
TEST(EngineRegistry, BuiltInProvidersAnswerAsTheirRows) {
  for (const EngineInfo& e : engine_rows()) {
    SCOPED_TRACE(std::string(database_type_name(e.kind)));
    if (e.construct == nullptr) {
      try {
        construct_provider(e.kind, default_provider_options());
        ADD_FAILURE() << "built without a constructor";
      } catch (const AppError& error) {
        EXPECT_TRUE(error.is(ErrorCode::SCHEMA_011));
      }
      continue;
    }
    // The provider is only built and asked for its name and dialect; the test never connects it.
    std::unique_ptr<DatabaseProvider> provider = construct_provider(e.kind, default_provider_options());
    // ClickHouse names itself in lower case; every other engine as its row.
    std::string own = provider->display_name(), row(e.display_name);
    for (char& ch : row) {
      // The cast to unsigned char matters: std::tolower is undefined for a negative char value.
      if (e.kind == DatabaseType::Clickhouse) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    EXPECT_EQ(own, row);
    EXPECT_EQ(provider->parser_dialect(), e.parser_dialect);
  }
}

// The configuration sets no port, so the number in each URL can only come from a default.
// CockroachDB and Redshift share the postgresql scheme and still get 26257 and 5439, which shows
// that the port follows the kind and not the URL form. Redis leaves the database name out of its
// URL.
TEST(EngineRegistry, UrlFormsTakeTheirRowsDefaultPorts) {
  ConnectionConfig c;
  c.host = "h";
  c.database = "d";
  const struct {
    DatabaseType kind;
    std::string url;
  } cases[] = {
      {DatabaseType::Cockroachdb, "postgresql://h:26257/d?sslmode=prefer"},
      {DatabaseType::Redshift, "postgresql://h:5439/d?sslmode=prefer"},
      {DatabaseType::Mariadb, "mysql://h:3306/d?ssl-mode=PREFERRED"},
      {DatabaseType::Mssql, "sqlserver://h:1433;database=d?encrypt=required&trustServerCertificate=false"},
      {DatabaseType::Oracle, "oracle://h:1521/d"},
      {DatabaseType::Redis, "redis://h:6379"},
      {DatabaseType::Mongodb, "mongodb://h:27017/d"},
      {DatabaseType::Clickhouse, "http://h:8123?database=d"},
  };
  for (const auto& k : cases) EXPECT_EQ(build_connection_url(k.kind, c), k.url) << database_type_name(k.kind);
  // With TLS required, two parts of the ClickHouse URL change together: http becomes https and
  // 8123 becomes 8443. The same configuration then goes to Cassandra, whose refusal does not
  // depend on the TLS settings.
  c.ssl = SslConfig{};
  c.ssl->mode = SslMode::Require;
  EXPECT_EQ(build_connection_url(DatabaseType::Clickhouse, c), "https://h:8443?database=d");
  try {
    build_connection_url(DatabaseType::Cassandra, c);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::RES_003));
    EXPECT_EQ(e.message(), "Connection string not implemented for Cassandra");
  }
}

TEST(EngineRegistry, EngineOptionsOnlyForTheEnginesThatReadThem) {
  // Filled by position: client directory, client major version, legacy authentication. All three
  // differ from the defaults checked next, so a field that is not carried over shows up.
  const EngineOptions chosen{"/opt/instantclient", 19, true};
  auto oracle_default = settle_engine_options(DatabaseType::Oracle, std::nullopt);
  ASSERT_TRUE(oracle_default);
  EXPECT_EQ(oracle_default->client_dir, std::nullopt);
  EXPECT_EQ(oracle_default->client_major, 23u);
  EXPECT_FALSE(oracle_default->allow_legacy_auth);
  auto oracle_chosen = settle_engine_options(DatabaseType::Oracle, chosen);
  ASSERT_TRUE(oracle_chosen);
  EXPECT_EQ(oracle_chosen->client_dir, chosen.client_dir);
  EXPECT_EQ(oracle_chosen->client_major, 19u);
  EXPECT_TRUE(oracle_chosen->allow_legacy_auth);
  // These kinds get no options at all, not default ones, even though the caller passed a full set.
  for (DatabaseType kind : {DatabaseType::Postgresql, DatabaseType::Sqlite, DatabaseType::Mongodb}) {
    EXPECT_FALSE(settle_engine_options(kind, chosen)) << database_type_name(kind);
  }
}

// The pool hands the settled engine options to the factory on a connect and again on a rebuild
// from the stored entry.
TEST(EngineRegistry, PoolKeepsEngineOptionsForRebuilds) {
  // The plan is shared with the factory, so the test can change the health of providers that are
  // already built.
  auto plan = std::make_shared<testing::FaultPlan>();
  ProviderFactory inner =
      testing::faulty_factory(testing::memory_provider_builder(std::make_shared<testing::MemoryServer>()), plan);
  // The list and its mutex are held by shared pointers that the factory lambda copies, so they
  // live as long as the factory does. The lambda records what each request carries before it
  // builds anything.
  auto seen = std::make_shared<std::vector<std::optional<EngineOptions>>>();
  auto seen_mutex = std::make_shared<std::mutex>();
  auto pool = std::make_shared<ConnectionPool>("/nonexistent", [=](const CreateProviderRequest& r) {
    {
      // The inner scope releases the lock before the provider is built, so a slow or failing build
      // does not hold it.
      std::lock_guard lock(*seen_mutex);
      seen->push_back(r.engine_options);
    }
    return inner(r);
  });
  // Both connections ask for the same options, so a difference in what the factory sees comes from
  // the kind alone.
  const auto connect = [&](const std::string& id, DatabaseType kind) {
    ConnectRequest request;
    request.connection_id = id;
    request.target = "memory";
    request.database_type = kind;
    request.engine_options = EngineOptions{"/opt/ic", 19, true};
    pool->connect_and_register(std::move(request));
  };
  // The order of these calls fixes the indexes checked below: 0 is the Oracle connect, 1 the
  // PostgreSQL connect and 2 the Oracle rebuild.
  connect("ora", DatabaseType::Oracle);
  connect("pg", DatabaseType::Postgresql);
  // Existing providers now report themselves unhealthy and an error is recorded for "ora", so the
  // next get_provider has to build a new one. No ConnectRequest is passed at that point: the
  // options the factory sees can only be those the pool stored.
  plan->set_existing_health(testing::FaultPlan::Health::False);
  pool->record_connection_error("ora", "lost");
  pool->get_provider("ora");

  std::lock_guard lock(*seen_mutex);
  // Fatal, because the checks below index up to 2. A count of 2 would mean that no rebuild took
  // place, and more than 3 that the pool built a provider too often.
  ASSERT_EQ(seen->size(), 3u);
  for (std::size_t i : {0u, 2u}) {
    ASSERT_TRUE((*seen)[i]) << i;
    EXPECT_EQ((*seen)[i]->client_dir, "/opt/ic");
    EXPECT_EQ((*seen)[i]->client_major, 19u);
    EXPECT_TRUE((*seen)[i]->allow_legacy_auth);
  }
  EXPECT_FALSE((*seen)[1]);  // dropped for an engine that reads none
}

}  // namespace
}  // namespace qv
