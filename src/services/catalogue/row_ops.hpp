#pragma once
// The row routines behind the rows_ commands: one page of a table with filters and sort keys,
// inserts, updates, single-cell edits and deletes by key. Statements quote every identifier and
// bind every value; edits and deletes address rows only through the table's own primary key (or
// a unique key) as the catalogue reports it, and run in a transaction that is rolled back when
// the statement changes more than the one row the key identifies.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/connections/database_type.hpp"
#include "domain/database/execute_options.hpp"
#include "providers/database/common/filter_builder.hpp"
#include "domain/database/query_result.hpp"
#include "support/json.hpp"
#include "support/sql/dialect.hpp"
#include "support/strict_json.hpp"

namespace qv {

struct AppServices;

// One sort key of a paged read. `direction` is "ASC" or "DESC" in any letter case.
struct SortCondition {
  std::string column;
  std::string direction;
};

namespace strict {
template <>
struct RecordSpec<FilterCondition> {
  static constexpr std::string_view name = "FilterCondition";
  static const auto& fields() {
    static const std::array kFields{required_field<&FilterCondition::column>("column"),
                                    required_field<&FilterCondition::op>("operator"),
                                    optional_field<&FilterCondition::value>("value")};
    return kFields;
  }
};
template <>
struct RecordSpec<SortCondition> {
  static constexpr std::string_view name = "SortCondition";
  static const auto& fields() {
    static const std::array kFields{required_field<&SortCondition::column>("column"),
                                    required_field<&SortCondition::direction>("direction")};
    return kFields;
  }
};
}  // namespace strict

// A JSON array of records; throws JsonReadError with the serde-style text.
std::vector<FilterCondition> read_filter_conditions(const Json& value);
std::vector<SortCondition> read_sort_conditions(const Json& value);

// A statement with its parameters in placeholder order.
struct RowStatement {
  std::string sql;
  std::vector<QueryParamInput> params;
};

using RowEntries = std::vector<std::pair<std::string, Json>>;

// The (column, value) pairs of a JSON object in its iteration order.
RowEntries row_map_entries(const Json& object);
// One parameter per entry, named after its column, the value unchanged.
std::vector<QueryParamInput> params_from_object(const Json& object);
// "{quoted name} = {placeholder offset + i}" per parameter.
std::vector<std::string> column_placeholder_list(const std::vector<QueryParamInput>& params, SqlDialect dialect,
                                                 std::size_t offset);
// "{quoted column} = {placeholder start + i}" per pair.
std::vector<std::string> assignment_list(SqlDialect dialect, const RowEntries& entries, std::size_t start);

// ---- paging ----

struct PageRequest {
  std::optional<std::int32_t> page;       // from 1; absent: the first page
  std::optional<std::int32_t> page_size;  // absent: 100
  std::vector<FilterCondition> filters;
  std::vector<SortCondition> sorts;
};

// The page's SELECT in the kind's dialect and paging form. VALID_002 for a page below 1, a
// negative page size, an unknown operator or a sort direction other than ASC or DESC.
RowStatement build_page_statement(DatabaseType type, std::string_view database, std::string_view table,
                                  const PageRequest& request);

// ---- row edits ----

// VALID_001 "No data provided for insertion" for an empty map.
RowStatement build_insert_statement(SqlDialect dialect, std::string_view database, std::string_view table,
                                    const RowEntries& data);
// SET placeholders first, then the key's; data values bound before key values.
RowStatement build_update_statement(SqlDialect dialect, std::string_view database, std::string_view table,
                                    const RowEntries& data, const RowEntries& key);
RowStatement build_delete_statement(SqlDialect dialect, std::string_view database, std::string_view table,
                                    const RowEntries& key);

// The key columns that identify one row of a table.
struct TableKeys {
  std::vector<std::string> primary;                  // empty without a primary key
  std::vector<std::vector<std::string>> unique;      // whole-table unique indexes
};

// Whether the given columns are exactly the primary key or one unique key (in any order).
bool is_table_key(const TableKeys& keys, const std::vector<std::string>& columns);
// The one-column key a cell edit addresses: the primary key when it has one column, else the
// first one-column unique key; none otherwise.
std::optional<std::string> single_column_key(const TableKeys& keys);
// VALID_001 unless the key's columns are a key of the table and no key value is null.
void check_row_key(const TableKeys& keys, std::string_view table, const RowEntries& key);

// Reads the table's keys from the live provider: primary_key_columns, then the unique indexes
// of table_structure when `with_unique` and the primary key is not enough.
TableKeys load_table_keys(const AppServices& services, const std::string& connection_id, SqlDialect dialect,
                          std::string_view database, std::string_view table, bool with_unique);

// Kinds whose tables have SQL keys the row edits are checked against.
bool has_relational_keys(DatabaseType type);

// ---- runs ----

// The row statement run: table context from the request's texts, no history, no session.
ExecuteOptions row_statement_options(const RowStatement& statement, std::optional<QueryTableContext> context,
                                     std::optional<std::string> tab_id);
// Through the guarded statement path (TX_001 inside another session's transaction).
QueryResult run_row_statement(AppServices& services, const std::string& connection_id, const RowStatement& statement,
                              const ExecuteOptions& options);
// A change of at most one row: begun in a transaction of its own on the connection (TX_001 when
// one is open already), committed when it changed 0 or 1 rows, rolled back with QUERY_004 when it
// changed more. Engines without transactions run it as run_row_statement does.
QueryResult run_single_row_statement(AppServices& services, const std::string& connection_id,
                                     const RowStatement& statement, const ExecuteOptions& options);

// ---- commands ----

// The page as a result record; the command writes it straight into its answer's text.
QueryResult rows_list(AppServices& services, const std::string& connection_id, const std::string& database,
                      const std::string& table, const PageRequest& request, std::optional<std::string> tab_id);
Json rows_insert(AppServices& services, const std::string& connection_id, const std::string& database,
                 const std::string& table, const Json& data);
Json rows_update(AppServices& services, const std::string& connection_id, const std::string& database,
                 const std::string& table, const Json& key, const Json& data);
Json rows_update_cell(AppServices& services, const std::string& connection_id, const std::string& table,
                      const Json& row_id, const std::string& column, const Json& value);
Json rows_delete(AppServices& services, const std::string& connection_id, const std::string& database,
                 const std::string& table, const Json& key);

}  // namespace qv
