// The Oracle catalogue and the statement builders.
#include <fmt/format.h>

#include "providers/database/common/filter_builder.hpp"
#include "providers/database/oracle/oracle_provider.hpp"
#include "support/errors/errors.hpp"
#include "support/sql/dialect.hpp"
#include "support/text/unicode.hpp"

#include <cctype>
#include <climits>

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

// ---- shared catalogue routines ----

namespace {

std::string cell_text(const ResultRow& row, std::size_t i) {
  return i < row.size() && row[i].is_string() ? row[i].get<std::string>() : std::string();
}

std::optional<std::int64_t> cell_integer(const ResultRow& row, std::size_t i) {
  if (i >= row.size()) return std::nullopt;
  const Json& v = row[i];
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  std::string t(trim_white_space(v.get_ref<const std::string&>()));
  std::string_view digits = t;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (negative) {
    if (n > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return n == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(n);
  }
  if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

std::optional<std::string> first_text(const QueryResult& r) {
  if (r.rows.empty()) return std::nullopt;
  std::string t = cell_text(r.rows[0], 0);
  if (t.empty()) return std::nullopt;
  return t;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::string OracleProvider::container_name() {
  {
    std::lock_guard lock(name_mutex_);
    if (database_name_cache_) return *database_name_cache_;
  }
  std::optional<std::string> name;
  try {
    name = first_text(execute_read("SELECT SYS_CONTEXT('USERENV', 'CON_NAME') FROM DUAL", {}));
  } catch (const AppError& e) {
    // Servers before 12c have no CON_NAME: they still name their database.
    if (!e.is(ErrorCode::QUERY_001)) throw;
  }
  if (!name) name = first_text(execute_read("SELECT SYS_CONTEXT('USERENV', 'DB_NAME') FROM DUAL", {}));
  if (!name) return {};
  std::lock_guard lock(name_mutex_);
  database_name_cache_ = *name;
  return *name;
}

std::optional<std::string> OracleProvider::query_current_schema() {
  return first_text(execute_read("SELECT SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA') FROM DUAL", {}));
}

std::string OracleProvider::resolve_owner(std::optional<std::string_view> schema) {
  if (schema && !trim_white_space(*schema).empty()) return unicode_upper(*schema);
  auto current = query_current_schema();
  if (!current) throw make_app_error(ErrorCode::CONN_008, "No current Oracle schema");
  return *current;
}

std::pair<std::string, std::string> OracleProvider::split_qualified_name(std::string_view name) {
  auto dot = name.find('.');
  if (dot != std::string_view::npos) return {unicode_upper(name.substr(0, dot)), std::string(name.substr(dot + 1))};
  return {resolve_owner(std::nullopt), std::string(name)};
}

std::vector<std::string> OracleProvider::list_databases() {
  std::string name = container_name();
  if (name.empty()) return {};
  return {name};
}

DatabaseInfo OracleProvider::database_info(std::string_view database) {
  DatabaseInfo info;
  info.name = std::string(database);
  info.size = 0;
  info.table_count = 0;
  return info;
}

void OracleProvider::create_database(std::string_view, const CreateDatabaseOptions&) {
  throw make_app_error(ErrorCode::RES_003, "Oracle: a database (PDB) cannot be created from a PDB session");
}

void OracleProvider::drop_database(std::string_view) {
  throw make_app_error(ErrorCode::RES_003, "Oracle: a database (PDB) cannot be dropped from a PDB session");
}

void OracleProvider::switch_database(std::string_view database) {
  const std::string current = container_name();
  if (current.empty() ? database.empty() : ascii_iequal(current, database)) return;
  throw make_app_error(ErrorCode::RES_003,
                       fmt::format("Oracle: cannot switch to database '{}' - reconnect to that PDB/service instead", database));
}

std::optional<std::string> OracleProvider::current_database() {
  std::string name = container_name();
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> OracleProvider::current_schema() { return query_current_schema(); }

std::vector<TableInfo> OracleProvider::list_tables(std::string_view, bool include_system) {
  const std::string filter = include_system ? "" : " AND u.oracle_maintained = 'N'";
  std::vector<TableInfo> out;
  auto add = [&](const QueryResult& r, const char* type) {
    for (const auto& row : r.rows) {
      TableInfo t;
      t.name = cell_text(row, 1);
      t.type = type;
      t.schema = cell_text(row, 0);
      t.is_system = cell_text(row, 2) == "Y";
      out.push_back(std::move(t));
    }
  };
  QueryResult tables = execute_read(
      "SELECT t.owner, t.table_name, u.oracle_maintained FROM all_tables t JOIN all_users u ON u.username = t.owner "
      "WHERE 1 = 1" + filter + " ORDER BY t.owner, t.table_name",
      {});
  QueryResult views = execute_read(
      "SELECT v.owner, v.view_name, u.oracle_maintained FROM all_views v JOIN all_users u ON u.username = v.owner "
      "WHERE 1 = 1" + filter + " ORDER BY v.owner, v.view_name",
      {});
  add(tables, "TABLE");
  add(views, "VIEW");
  return out;
}

std::optional<std::int64_t> OracleProvider::table_size(std::string_view, std::string_view) { return std::nullopt; }

std::optional<std::int64_t> OracleProvider::estimated_row_count(std::string_view schema, std::string_view table) {
  const std::string owner = resolve_owner(schema);
  QueryResult r = execute_read("SELECT num_rows FROM all_tables WHERE owner = :1 AND table_name = :2",
                               {BindValue{owner}, BindValue{std::string(table)}});
  if (r.rows.empty()) return std::nullopt;
  return cell_integer(r.rows[0], 0);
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
  q.table_count_sql = "SELECT COUNT(*) AS count FROM user_tables";
  q.version_sql = "SELECT banner FROM v$version WHERE ROWNUM = 1";
  // SIZE is a reserved word in Oracle: as an alias it fails the statement.
  q.size_sql = "SELECT NVL(SUM(bytes), 0) AS size_bytes FROM user_segments";
  q.current_database_sql =
      "SELECT COALESCE(NULLIF(SYS_CONTEXT('USERENV','CON_NAME'), ''), SYS_CONTEXT('USERENV','DB_NAME')) FROM DUAL";
  q.charset_sql = "SELECT value FROM nls_database_parameters WHERE parameter = 'NLS_CHARACTERSET'";
  return q;
}

DescribeStatement OracleProvider::describe_table_statement(std::string_view, std::string_view table) const {
  return DescribeStatement{"-- STRUCTURE: " + std::string(table), "-- TABLE INFO: " + std::string(table)};
}
std::optional<std::string> OracleProvider::columns_query(std::string_view, std::string_view table) const {
  std::string owner = "USER";
  std::string name(table);
  if (auto dot = table.find('.'); dot != std::string_view::npos) {
    owner = unicode_upper(table.substr(0, dot));
    name = std::string(table.substr(dot + 1));
  }
  auto quoted = [](const std::string& t) {
    std::string out;
    for (char c : t) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out;
  };
  const std::string condition = owner == "USER" ? "owner = USER" : "owner = '" + quoted(owner) + "'";
  return "SELECT column_name, data_type, nullable, data_default FROM all_tab_columns WHERE " + condition +
         " AND table_name = '" + quoted(name) + "' ORDER BY column_id";
}

std::vector<ColumnDescriptor> OracleProvider::normalize_columns(const std::vector<ResultRow>& rows) const {
  std::vector<ColumnDescriptor> out;
  for (const auto& row : rows) {
    ColumnDescriptor c;
    c.name = cell_text(row, 0);
    c.type = cell_text(row, 1);
    c.nullable = cell_text(row, 2) == "Y";
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace qv
