#include "domain/connections/database_type.hpp"

#include "support/text/unicode.hpp"

namespace qv {

namespace {

struct Alias {
  std::string_view text;
  DatabaseType type;
};

constexpr std::array<Alias, 13> kAliases{{
    {"pg", DatabaseType::Postgresql},
    {"postgres", DatabaseType::Postgresql},
    {"crdb", DatabaseType::Cockroachdb},
    {"cockroach", DatabaseType::Cockroachdb},
    {"sqlite3", DatabaseType::Sqlite},
    {"sqlserver", DatabaseType::Mssql},
    {"sql_server", DatabaseType::Mssql},
    {"mongo", DatabaseType::Mongodb},
    {"es", DatabaseType::Elasticsearch},
    {"elastic", DatabaseType::Elasticsearch},
    {"ch", DatabaseType::Clickhouse},
    {"dynamo", DatabaseType::Dynamodb},
    {"influx", DatabaseType::Influxdb},
}};

}  // namespace

std::string_view database_type_name(DatabaseType type) {
  return strict::EnumTexts<DatabaseType>::texts[static_cast<std::size_t>(type)];
}

std::optional<DatabaseType> parse_database_type(std::string_view text) {
  const std::string lower = unicode_lower(text);
  const auto& names = strict::EnumTexts<DatabaseType>::texts;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == lower) return static_cast<DatabaseType>(i);
  }
  for (const auto& alias : kAliases) {
    if (alias.text == lower) return alias.type;
  }
  return std::nullopt;
}

void write_database_type_field(std::string& out, bool has_previous, DatabaseType type) {
  if (has_previous) out.push_back(',');
  out += "\"type\":\"";
  out += database_type_name(type);
  out.push_back('"');
}

}  // namespace qv
