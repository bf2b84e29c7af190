#pragma once
// The schema of one database as the schema cache keeps it and the assistant reads it, with the
// JSON form the interface receives (camelCase keys in a fixed order; optional members left out
// when absent). Plain values; safe to copy between threads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/provider_records.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace qv {

struct ColumnSchema {
  std::string name;
  std::string type;
  bool nullable = true;
  std::optional<bool> is_primary_key;
  std::optional<bool> is_foreign_key;
  std::optional<bool> is_unique;
  std::optional<std::string> default_value;
  std::optional<std::string> comment;
  std::optional<std::int32_t> position;
  bool operator==(const ColumnSchema&) const = default;
};

struct ForeignKeySchema {
  std::vector<std::string> columns;
  std::string referenced_table;
  std::vector<std::string> referenced_columns;
  std::optional<std::string> name;
  bool operator==(const ForeignKeySchema&) const = default;
};

enum class TableKind : std::uint8_t { Table, View };

struct TableSchema {
  std::string name;
  std::optional<std::string> schema;
  TableKind type = TableKind::Table;
  std::vector<ColumnSchema> columns;
  std::optional<std::vector<std::string>> indexes;
  std::vector<ForeignKeySchema> foreign_keys;  // written only when not empty
  std::optional<std::string> comment;
  bool operator==(const TableSchema&) const = default;
};

struct RoutineSchema {
  std::string name;
  std::optional<std::string> schema;
  std::optional<std::vector<std::string>> parameters;
  std::optional<std::string> return_type;
  std::optional<std::string> comment;
  bool operator==(const RoutineSchema&) const = default;
};

struct DatabaseSchema {
  std::string connection_id;
  std::string database_name;
  std::vector<TableSchema> tables;
  std::optional<std::vector<TableSchema>> views;
  std::optional<std::vector<RoutineSchema>> functions;
  std::optional<std::vector<RoutineSchema>> procedures;
  std::string last_updated;
  std::optional<std::string> version;
  bool operator==(const DatabaseSchema&) const = default;
};

Json to_json(const ColumnSchema& column);
Json to_json(const ForeignKeySchema& key);
Json to_json(const TableSchema& table);
Json to_json(const RoutineSchema& routine);
Json to_json(const DatabaseSchema& schema);

// Readers of the provider's JSON objects (the same keys). Throw JsonReadError naming the key on a
// missing required key or a mistyped value; null counts as absent for optional keys.
ColumnSchema column_schema_from_json(const Json& value);
ForeignKeySchema foreign_key_schema_from_json(const Json& value);
TableSchema table_schema_from_json(const Json& value);
RoutineSchema routine_schema_from_json(const Json& value);

// "2025-01-02T03:04:05.12+00:00"-style text: RFC 3339 in UTC with the fewest exact fraction
// digits of 3, 6 or 9 (none when whole) and the offset written +00:00.
std::string schema_time_text(UtcTime t);

// The DatabaseSchema of a provider's list_schema_objects answer: connectionId empty, databaseName
// the database, lastUpdated the build time; views, functions and procedures only when the
// provider listed them. Throws JsonReadError on an entry that cannot be read.
DatabaseSchema database_schema_from_objects(const SchemaObjects& objects, std::string_view database,
                                            UtcTime built_at);

}  // namespace qv
