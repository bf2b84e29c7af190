// The Oracle catalogue and the statement builders.
#include <fmt/format.h>

#include "providers/database/common/filter_builder.hpp"
#include "providers/database/oracle/oracle_provider.hpp"
#include "support/errors/errors.hpp"
#include "support/sql/dialect.hpp"

namespace qv {

namespace {

AppError not_yet(std::string_view what) {
  return make_app_error(ErrorCode::RES_002, fmt::format("Oracle {} is not available yet", what));
}

// A name as typed, owner before the first dot; both parts quoted as they are.
std::string qualify_oracle_name(std::string_view name) {
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return quote_identifier(SqlDialect::Generic, name);
  return qualified_table_name(SqlDialect::Generic, name.substr(0, dot), name.substr(dot + 1));
}

std::string oracle_literal(const Json& v) {
  if (v.is_null()) return "NULL";
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_number()) return v.dump();
  const std::string text = v.is_string() ? v.get<std::string>() : v.dump();
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

std::string OracleProvider::export_select_statement(std::string_view table,
                                                    const std::optional<std::vector<std::string>>& columns,
                                                    const std::vector<FilterCondition>& filters) {
  auto dot = table.find('.');
  std::optional<std::string_view> owner;
  std::string_view name = table;
  if (dot != std::string_view::npos) {
    owner = table.substr(0, dot);
    name = table.substr(dot + 1);
  }
  FilterSqlOptions literal = default_filter_options(SqlDialect::Generic);
  literal.bind_values = false;
  literal.escaping = StringEscaping::Standard;
  return build_filtered_select(SqlDialect::Generic, owner, name, columns.value_or(std::vector<std::string>{}), filters,
                               nullptr, literal)
      .sql;
}

std::vector<std::string> OracleProvider::truncate_statements(std::string_view table, const TruncateOptions&) {
  return {"TRUNCATE TABLE " + qualify_oracle_name(table)};
}

std::string OracleProvider::insert_rows_statement(std::string_view table, const std::vector<std::string>& columns,
                                                  const std::vector<std::vector<Json>>& rows) {
  // Nothing to insert is nothing to run (not an INSERT ALL without rows).
  if (rows.empty()) return {};
  std::string column_list;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) column_list += ", ";
    column_list += quote_identifier(SqlDialect::Generic, columns[i]);
  }
  const std::string into = qualify_oracle_name(table) + " (" + column_list + ") VALUES ";
  auto tuple = [&](const std::vector<Json>& row) {
    std::string t = "(";
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c) t += ", ";
      t += c < row.size() ? oracle_literal(row[c]) : "NULL";
    }
    return t + ")";
  };
  if (rows.size() == 1) return "INSERT INTO " + into + tuple(rows[0]);
  std::string sql = "INSERT ALL";
  for (const auto& row : rows) sql += " INTO " + into + tuple(row);
  return sql + " SELECT 1 FROM DUAL";
}

std::string OracleProvider::drop_object_statement(DropObjectKind kind, std::string_view name,
                                                  std::optional<std::string_view>) {
  const char* keyword = nullptr;
  switch (kind) {
    case DropObjectKind::Table: keyword = "TABLE"; break;
    case DropObjectKind::View: keyword = "VIEW"; break;
    case DropObjectKind::MaterializedView: keyword = "MATERIALIZED VIEW"; break;
    case DropObjectKind::Function: keyword = "FUNCTION"; break;
    case DropObjectKind::Procedure: keyword = "PROCEDURE"; break;
    case DropObjectKind::Collection:
      throw make_app_error(ErrorCode::VALID_001, "Oracle cannot drop object of type 'collection'");
  }
  return fmt::format("DROP {} {}", keyword, qualify_oracle_name(name));
}

std::string OracleProvider::rename_table_statement(std::string_view, std::string_view old_name,
                                                   std::string_view new_name) const {
  return "ALTER TABLE " + qualify_oracle_name(old_name) + " RENAME TO " + quote_identifier(SqlDialect::Generic, new_name);
}

StatementWithParams OracleProvider::update_cell_statement(std::string_view table, const Json&, std::string_view,
                                                          const Json&) const {
  // A bare "id" column need not be the key: cell edits are keyed on the table's primary key by
  // the row service, which reads it from the catalogue.
  throw make_app_error(ErrorCode::VALID_001,
                       fmt::format("Cell edits of {} are keyed on the table's primary key", table));
}

std::vector<std::string> OracleProvider::list_databases() { throw not_yet("database listing"); }
DatabaseInfo OracleProvider::database_info(std::string_view) { throw not_yet("database information"); }
void OracleProvider::create_database(std::string_view, const CreateDatabaseOptions&) {
  throw make_app_error(ErrorCode::RES_003, "Oracle databases cannot be created from Quorvanta");
}
void OracleProvider::drop_database(std::string_view) {
  throw make_app_error(ErrorCode::RES_003, "Oracle databases cannot be dropped from Quorvanta");
}
void OracleProvider::switch_database(std::string_view) { throw not_yet("database switching"); }
std::optional<std::string> OracleProvider::current_database() { return std::nullopt; }
std::optional<std::string> OracleProvider::current_schema() { return std::nullopt; }
std::vector<TableInfo> OracleProvider::list_tables(std::string_view, bool) { throw not_yet("table listing"); }
std::optional<std::int64_t> OracleProvider::table_size(std::string_view, std::string_view) { return std::nullopt; }
std::optional<std::int64_t> OracleProvider::estimated_row_count(std::string_view, std::string_view) {
  return std::nullopt;
}
SchemaObjects OracleProvider::list_schema_objects(std::string_view) { throw not_yet("schema listing"); }
std::vector<Json> OracleProvider::list_tables_detailed(std::string_view) { throw not_yet("table listing"); }
std::vector<TableColumnInfo> OracleProvider::table_columns(std::string_view, std::string_view, std::string_view) {
  throw not_yet("column listing");
}
MetadataAnswer<std::string> OracleProvider::primary_key_columns(std::string_view, std::string_view) {
  return MetadataAnswer<std::string>::unavailable();
}
TableStructure OracleProvider::table_structure(std::string_view, std::string_view) { throw not_yet("table structure"); }
std::optional<TableProperties> OracleProvider::table_properties(std::string_view, std::string_view) {
  return std::nullopt;
}
std::string OracleProvider::table_ddl(std::string_view, std::string_view) { throw not_yet("DDL"); }
std::string OracleProvider::routine_ddl(std::string_view, std::string_view, std::string_view,
                                        std::optional<std::string_view>) {
  throw not_yet("DDL");
}
DatabaseInfoQueries OracleProvider::overview_queries() const {
  DatabaseInfoQueries q;
  q.table_count_sql = "SELECT COUNT(*) FROM user_tables";
  q.version_sql = "SELECT banner FROM v$version WHERE ROWNUM = 1";
  // SIZE is a reserved word: the alias must not be it.
  q.size_sql = "SELECT NVL(SUM(bytes), 0) AS size_bytes FROM user_segments";
  return q;
}
DescribeStatement OracleProvider::describe_table_statement(std::string_view, std::string_view table) const {
  return DescribeStatement{"SELECT * FROM " + qualify_oracle_name(table) + " WHERE 1 = 0", std::string(table)};
}
std::optional<std::string> OracleProvider::columns_query(std::string_view, std::string_view) const {
  return std::nullopt;
}
std::vector<ColumnDescriptor> OracleProvider::normalize_columns(const std::vector<ResultRow>&) const { return {}; }

}  // namespace qv
