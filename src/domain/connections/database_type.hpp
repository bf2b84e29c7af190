#pragma once
// The database kind of a connection, with its two text forms: the canonical name (written
// everywhere, the only form the strict readers accept) and a lenient parse of free text (any
// letter case and a fixed set of aliases). What each kind is otherwise (its display name among
// the rest) is its row in the engine registry.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/strict_json.hpp"

namespace qv {

enum class DatabaseType : std::uint8_t {
  Postgresql,
  Cockroachdb,
  Redshift,
  Mysql,
  Mariadb,
  Sqlite,
  Mssql,
  Oracle,
  Redis,
  Mongodb,
  Cassandra,
  Elasticsearch,
  Clickhouse,
  Neo4j,
  Dynamodb,
  Influxdb,
};

inline constexpr std::size_t kDatabaseTypeCount = 16;

// "postgresql", "cockroachdb", ...
std::string_view database_type_name(DatabaseType type);
// Full Unicode lower-casing, then an exact match against the canonical names and aliases.
std::optional<DatabaseType> parse_database_type(std::string_view text);
// Appends `"type":"<name>"` to an object being written, with a comma when `has_previous`.
void write_database_type_field(std::string& out, bool has_previous, DatabaseType type);

namespace strict {
template <>
struct EnumTexts<DatabaseType> {
  static constexpr std::array<std::string_view, kDatabaseTypeCount> texts{
      "postgresql", "cockroachdb", "redshift", "mysql",     "mariadb",       "sqlite",
      "mssql",      "oracle",      "redis",    "mongodb",   "cassandra",     "elasticsearch",
      "clickhouse", "neo4j",       "dynamodb", "influxdb"};
};
}  // namespace strict

// Strict reading of a kind from a parsed value or JSON text (throws JsonReadError).
inline DatabaseType database_type_from_value(const Json& v) { return strict::read_value<DatabaseType>(v); }
inline DatabaseType database_type_from_json(std::string_view text) {
  return strict::read_text<DatabaseType>(text);
}

}  // namespace qv
