#pragma once
// The records the provider interface takes for filters, drops, truncation and the database
// overview; the statements built from them live with the shared statement builders.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/bind_value.hpp"
#include "support/json.hpp"

namespace qv {

// One row filter of the table browser. `op` is the filter's "operator".
struct FilterCondition {
  std::string column;
  std::string op;
  std::optional<Json> value;  // a JSON null counts as absent
};

// Column name (as the filter writes it) to the engine's type name.
using ColumnTypeMap = std::map<std::string, std::string, std::less<>>;

enum class DropObjectKind : std::uint8_t {
  Table,
  View,
  MaterializedView,
  Function,
  Procedure,
  Collection,
};

// "table", "view", "materialized_view", "function", "procedure", "collection".
std::string_view drop_object_kind_name(DropObjectKind kind);
std::optional<DropObjectKind> drop_object_kind_from_name(std::string_view name);

struct TruncateOptions {
  bool cascade = false;
  bool restart_identity = false;
  bool disable_fk_checks = false;
};

// A statement with its positional parameters: the text, the bound values in placeholder order
// and, for each value, the name of its column (typed runs bind each value by its column's type).
struct InsertStatement {
  std::string sql;
  std::vector<BindValue> params;
  std::vector<std::string> param_columns;
};

// The statements of a database's overview.
struct DatabaseInfoQueries {
  std::string table_count_sql;
  std::string version_sql;
  std::optional<std::string> size_sql;
  std::optional<std::string> current_database_sql;
  std::optional<std::string> charset_sql;
};

}  // namespace qv
