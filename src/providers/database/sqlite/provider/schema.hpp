#pragma once
// The text rules and catalogue readers behind the SQLite structure view. Pure functions except
// read_table_columns, which needs the connection locked by the caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {
class SqliteConnection;
}  // namespace qv

namespace qv::sqlite {

// One row of PRAGMA table_info.
struct ColumnRow {
  std::int32_t cid = 0;
  std::string name;
  std::string type;
  bool notnull = false;
  std::optional<std::string> default_value;
  bool pk = false;
  // PRAGMA table_xinfo's hidden column: 2 a VIRTUAL generated column, 3 a STORED one.
  std::int32_t hidden = 0;
};

// The columns of a table; a table text "schema.table" names a table of an attached schema when
// no table of that whole name exists. A missing table gives an empty list. Throws SCHEMA_010.
std::vector<ColumnRow> read_table_columns(SqliteConnection& db, std::string_view schema,
                                          std::string_view table);

// The predicate after the first " WHERE " of a stored CREATE INDEX text.
std::optional<std::string> index_condition(const std::optional<std::string>& sql);

struct CheckConstraint {
  std::string name;
  std::string expression;
};
// The CHECK constraints of a stored CREATE TABLE text, in text order.
std::vector<CheckConstraint> sqlite_check_constraints(std::string_view sql);

struct TriggerKind {
  std::string timing = "UNKNOWN";
  std::string event = "UNKNOWN";
};
// Timing and event by plain substring tests over the upper-cased stored text.
TriggerKind classify_trigger(std::string_view stored_sql);

// The name when it holds no path separator, no ".." and is not empty; VALID_001 otherwise.
std::string validated_database_name(std::string_view name);

std::string schema_pragma(std::string_view schema, std::string_view pragma, std::string_view arg);

}  // namespace qv::sqlite
