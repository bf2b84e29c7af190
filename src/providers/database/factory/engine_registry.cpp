/*
 * Gathers the engines' constant rows into one table and answers questions about a kind from its
 * row. Lookups by kind go through engine_for, which uses the kind's numeric value as the index. A
 * null function pointer marks an ability the engine lacks, and the caller then gets an empty
 * optional or, for classification, the shared parser's answer.
 */
#include "providers/database/factory/engine_registry.hpp"

#include "providers/database/clickhouse/clickhouse_engine.hpp"
#include "providers/database/mongodb/provider/mongodb_engine.hpp"
#include "providers/database/mssql/mssql_engine.hpp"
#include "providers/database/mysql/mysql_engine.hpp"
#include "providers/database/oracle/oracle_engine.hpp"
#include "providers/database/postgres/postgres_engine.hpp"
#include "providers/database/redis/redis_engine.hpp"
#include "providers/database/sqlite/provider/sqlite_engine.hpp"

namespace qv {

namespace {

// One row per kind, in the kinds' order; each engine's folder defines its rows.
constexpr std::array<EngineInfo, kDatabaseTypeCount> kRows{{
    kPostgresqlRow,
    kCockroachdbRow,
    kRedshiftRow,
    kMysqlRow,
    kMariadbRow,
    kSqliteRow,
    kMssqlRow,
    kOracleRow,
    kRedisRow,
    kMongodbRow,
    catalogue_only(DatabaseType::Cassandra, "Cassandra"),
    catalogue_only(DatabaseType::Elasticsearch, "Elasticsearch"),
    kClickhouseRow,
    catalogue_only(DatabaseType::Neo4j, "Neo4j"),
    catalogue_only(DatabaseType::Dynamodb, "DynamoDB"),
    catalogue_only(DatabaseType::Influxdb, "InfluxDB"),
}};

// Runs at compile time. If the Redis and MongoDB rows were swapped, the build would stop here
// instead of engine_for handing one kind the other's functions.
constexpr bool rows_in_kind_order() {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].kind != static_cast<DatabaseType>(i)) return false;
  }
  return true;
}
static_assert(rows_in_kind_order(), "one row per kind, in the kinds' order");

}  // namespace

std::optional<EngineOptions> engine_options_for(DatabaseType kind, const ConnectionConfig& config) {
  const EngineInfo& engine = engine_for(kind);
  if (engine.read_engine_options == nullptr) return std::nullopt;
  return engine.read_engine_options(config);
}

const std::array<EngineInfo, kDatabaseTypeCount>& engine_rows() { return kRows; }

// The index is not bounds-checked, so the kind must be a declared enumerator, not a number cast
// from outside.
const EngineInfo& engine_for(DatabaseType kind) { return kRows[static_cast<std::size_t>(kind)]; }

// An engine's own classifier takes precedence and sees the bound values; the shared one gets only
// the text and the row's parser dialect.
StatementClassification classify_for_engine(const EngineInfo& engine, std::string_view text,
                                            const std::vector<BindValue>& binds) {
  if (engine.classify_text != nullptr) return engine.classify_text(text, binds);
  return classify_statement(text, engine.parser_dialect);
}

std::optional<ConnectionValidator> validator_for_database_type(DatabaseType kind) {
  const EngineInfo& engine = engine_for(kind);
  if (engine.target_check == nullptr) return std::nullopt;
  return ConnectionValidator(engine.target_check);
}

std::optional<DriverSpec> provider_driver_spec(DatabaseType kind) {
  const EngineInfo& engine = engine_for(kind);
  if (engine.native_driver == nullptr) return std::nullopt;
  return engine.native_driver(std::nullopt);
}

// Unlike provider_driver_spec, which passes no major and so gets the default client, this asks for
// one particular major.
std::optional<DriverSpec> driver_spec_for_kind(DatabaseType kind, std::uint32_t major) {
  const EngineInfo& engine = engine_for(kind);
  if (engine.native_driver == nullptr) return std::nullopt;
  return engine.native_driver(major);
}

// The default pointer also tells whether the engine reads options at all: when it is null, even
// options that were given are dropped.
std::optional<EngineOptions> settle_engine_options(DatabaseType kind, const std::optional<EngineOptions>& given) {
  const EngineInfo& engine = engine_for(kind);
  if (engine.default_engine_options == nullptr) return std::nullopt;
  return given ? *given : *engine.default_engine_options;
}

}  // namespace qv
