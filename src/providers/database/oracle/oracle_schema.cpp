// The Oracle catalogue and the statement builders.
#include <fmt/format.h>

#include "domain/database/bind_value.hpp"
#include "domain/database/table_structure.hpp"
#include "providers/database/common/filter_builder.hpp"
#include "providers/database/oracle/oracle_provider.hpp"
#include "support/errors/errors.hpp"
#include "support/sql/dialect.hpp"
#include "support/text/unicode.hpp"
#include "support/text/ascii.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <climits>

namespace qv {

namespace {

// A name as typed, owner before the first dot; both parts quoted as they are.
std::string qualify_oracle_name(std::string_view name) {
  return qualified_table_name(SqlDialect::Oracle, std::nullopt, name);
}

// Writes a JSON value as text that can stand inside a statement: null becomes NULL, true and false
// become 1 and 0, numbers keep their JSON form. Anything else, arrays and objects included, is
// dumped to JSON if it is not already a string and then quoted. O'Brien comes out as 'O''Brien'.
std::string oracle_literal(const Json& v) {
  // Raw text, when there is any, goes past the type checks below and is quoted even if the value
  // would otherwise have been written bare.
  std::optional<std::string> raw = raw_json_text(v);
  if (!raw) {
    if (v.is_null()) return "NULL";
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    if (v.is_number()) return v.dump();
  }
  const std::string text = raw ? *raw : v.is_string() ? v.get<std::string>() : v.dump();
  std::string out = "'";
  for (char c : text) {
    out += c;
    // A quote inside the text has to be doubled, or it would end the literal early.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

std::string OracleProvider::export_select_statement(std::string_view table,
                                                    const std::optional<std::vector<std::string>>& columns,
                                                    const std::vector<FilterCondition>& filters) {
  // Only the SQL text is returned, so bound parameters would be lost on the way out. With binding
  // off, the filter values are written into the statement itself. Absent columns are passed on as
  // an empty list.
  FilterSqlOptions literal = default_filter_options(SqlDialect::Oracle);
  literal.bind_values = false;
  return build_filtered_select(SqlDialect::Oracle, std::nullopt, table, columns.value_or(std::vector<std::string>{}),
                               filters, nullptr, literal)
      .sql;
}

std::vector<std::string> OracleProvider::truncate_statements(std::string_view table, const TruncateOptions&) {
  return {"TRUNCATE TABLE " + qualify_oracle_name(table)};
}

// Builds one self-contained statement with every value written as a literal, so no parameters go
// with it. The prefix in `into` is shared by both forms: a plain INSERT for one row, INSERT ALL
// for several.
InsertStatement OracleProvider::insert_rows_statement(std::string_view table, const std::vector<std::string>& columns,
                                                      const std::vector<std::vector<Json>>& rows, const ColumnTypeMap*) {
  // Nothing to insert is nothing to run (not an INSERT ALL without rows).
  if (rows.empty()) return {};
  std::string column_list;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) column_list += ", ";
    column_list += quote_identifier(SqlDialect::Oracle, columns[i]);
  }
  const std::string into = qualify_oracle_name(table) + " (" + column_list + ") VALUES ";
  auto tuple = [&](const std::vector<Json>& row) {
    std::string t = "(";
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c) t += ", ";
      // The column list sets the width of each tuple: a row that is too short is filled up with
      // NULL, and values past the last column are left out. With three columns, a row of two
      // values ends in NULL.
      t += c < row.size() ? oracle_literal(row[c]) : "NULL";
    }
    return t + ")";
  };
  if (rows.size() == 1) return {"INSERT INTO " + into + tuple(rows[0]), {}, {}};
  // INSERT ALL repeats the whole INTO clause for each row and must end in a query. The clauses run
  // once for each row that query returns, so it has to return exactly one, which DUAL does. Two
  // rows give INSERT ALL INTO t (..) VALUES (..) INTO t (..) VALUES (..) SELECT 1 FROM DUAL.
  std::string sql = "INSERT ALL";
  for (const auto& row : rows) sql += " INTO " + into + tuple(row);
  return {sql + " SELECT 1 FROM DUAL", {}, {}};
}

std::string OracleProvider::drop_object_statement(DropObjectKind kind, std::string_view name,
                                                  std::optional<std::string_view>) {
  // Each case either sets the keyword or throws. A kind added to the enum needs its own case here,
  // because the pointer starts null and goes straight into the format call.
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
  return rename_table_sql(SqlDialect::Oracle, {}, old_name, new_name);
}

// Refuses every call, whatever the arguments, so that no statement is built on a guessed key
// column.
StatementWithParams OracleProvider::update_cell_statement(std::string_view table, const Json&, std::string_view,
                                                          const Json&) const {
  // A bare "id" column need not be the key: cell edits are keyed on the table's primary key by
  // the row service, which reads it from the catalogue.
  throw make_app_error(ErrorCode::VALID_001,
                       fmt::format("Cell edits of {} are keyed on the table's primary key", table));
}

// ---- shared catalogue routines ----

namespace {

// A missing cell, a NULL and a value that is not a string all come back as empty text. Callers
// therefore cannot tell NULL from empty, and numeric cells have to go through cell_integer
// instead.
std::string cell_text(const ResultRow& row, std::size_t i) {
  return i < row.size() && row[i].is_string() ? row[i].get<std::string>() : std::string();
}

// Reads a whole number from a JSON integer or from decimal text with an optional sign and
// surrounding blanks. NULL, fractions, stray characters and values outside the signed 64-bit range
// give nullopt: " -42 " is -42, while "12.5" is nothing.
std::optional<std::int64_t> cell_integer(const ResultRow& row, std::size_t i) {
  if (i >= row.size()) return std::nullopt;
  const Json& v = row[i];
  // The JSON library counts unsigned values as integers too, so they are excluded here and
  // range-checked in the next branch.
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
    // The test comes before the multiplication because unsigned overflow would wrap silently. With
    // n at 1844674407370955161 the digit 5 still fits and gives exactly UINT64_MAX, while the
    // digit 6 is refused.
    if (n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (negative) {
    // The negative range reaches one further than the positive one. The magnitude
    // 9223372036854775808 is valid only with a minus sign and cannot be held as a positive int64,
    // so INT64_MIN is returned directly instead of being negated.
    if (n > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return n == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(n);
  }
  if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

// Takes the first cell of the first row. No rows, NULL and empty text all count as no answer,
// which is what lets callers fall back or throw on a single test.
std::optional<std::string> first_text(const QueryResult& r) {
  if (r.rows.empty()) return std::nullopt;
  std::string t = cell_text(r.rows[0], 0);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

// Returns the name of the container, or of the database where there is no container name, and
// keeps it for later calls. An empty answer is not cached, so the next call asks the server again.
std::string OracleProvider::container_name() {
  {
    // The lock covers only the cache and is released before any query runs, so a slow server does
    // not hold up other readers. Two threads may both find the cache empty and both ask; the later
    // one simply stores its answer over the first.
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
  // This runs both when the first query failed with QUERY_001 and when it succeeded without giving
  // a name. Other errors have already left the function.
  if (!name) name = first_text(execute_read("SELECT SYS_CONTEXT('USERENV', 'DB_NAME') FROM DUAL", {}));
  if (!name) return {};
  std::lock_guard lock(name_mutex_);
  database_name_cache_ = *name;
  return *name;
}

std::optional<std::string> OracleProvider::query_current_schema() {
  return first_text(execute_read("SELECT SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA') FROM DUAL", {}));
}

// A given schema is folded to upper case, so hr finds HR. An absent or blank one means the
// session's current schema, which costs a query and is used exactly as the server spells it.
std::string OracleProvider::resolve_owner(std::optional<std::string_view> schema) {
  if (schema && !trim_white_space(*schema).empty()) return unicode_upper(*schema);
  auto current = query_current_schema();
  if (!current) throw make_app_error(ErrorCode::CONN_008, "No current Oracle schema");
  return *current;
}

// Splits a typed name into owner and object for use as catalogue binds. Only the owner is folded
// to upper case here; the object part is not, so its case matters in the lookups that follow. A
// name without a dot takes the current schema as its owner, which means a query to the server.
std::pair<std::string, std::string> OracleProvider::split_qualified_name(std::string_view name) {
  auto dot = first_name_dot(name);
  if (dot != std::string_view::npos) return {unicode_upper(name_part(name.substr(0, dot))), name_part(name.substr(dot + 1))};
  return {resolve_owner(std::nullopt), name_part(name)};
}

// A session sees just the container it is connected to, so the list has one entry, or none when
// the name is unknown.
std::vector<std::string> OracleProvider::list_databases() {
  std::string name = container_name();
  if (name.empty()) return {};
  return {name};
}

DatabaseInfo OracleProvider::database_info(std::string_view database) {
  DatabaseInfo info;
  // The name is echoed back without asking the server, and the zeros are fixed values, not
  // measurements.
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

// Succeeds only when there is nothing to do: the requested name matches the current one apart from
// ASCII case, or both are empty. Any other name throws, since the session stays where it is.
void OracleProvider::switch_database(std::string_view database) {
  const std::string current = container_name();
  if (current.empty() ? database.empty() : ascii_iequals(current, database)) return;
  throw make_app_error(ErrorCode::RES_003,
                       fmt::format("Oracle: cannot switch to database '{}' - reconnect to that PDB/service instead", database));
}

std::optional<std::string> OracleProvider::current_database() {
  std::string name = container_name();
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> OracleProvider::current_schema() { return query_current_schema(); }

// Lists the tables and views of all owners visible to the session, all tables first and then all
// views, each group sorted by owner and name. The database argument has no effect.
std::vector<TableInfo> OracleProvider::list_tables(std::string_view, bool include_system) {
  // The filter is appended to WHERE 1 = 1, so it can be empty without breaking the statement.
  const std::string filter = include_system ? "" : " AND u.oracle_maintained = 'N'";
  std::vector<TableInfo> out;
  // Reads cells by position, so both queries must select owner, name and the maintained flag in
  // that order.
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

// Reads the optimizer's stored statistic, not a live count. It is NULL until statistics have been
// gathered, and then the result is nullopt, as it is for a table that is not found. The table name
// is compared exactly as given.
std::optional<std::int64_t> OracleProvider::estimated_row_count(std::string_view schema, std::string_view table) {
  const std::string owner = resolve_owner(schema);
  QueryResult r = execute_read("SELECT num_rows FROM all_tables WHERE owner = :1 AND table_name = :2",
                               {BindValue{owner}, BindValue{std::string(table)}});
  if (r.rows.empty()) return std::nullopt;
  return cell_integer(r.rows[0], 0);
}

SchemaObjects OracleProvider::list_schema_objects(std::string_view database) {
  SchemaObjects objects;
  // Views arrive in this list as well, marked by their type.
  objects.tables = list_tables_detailed(database);
  return objects;
}

// Describes all non-system tables and views with a fixed number of catalogue queries, however many
// tables there are. Columns, keys and foreign keys are read in bulk, grouped in maps by owner and
// table name, and put together at the end in the order list_tables gave.
std::vector<Json> OracleProvider::list_tables_detailed(std::string_view) {
  const std::vector<TableInfo> entries = list_tables("", false);
  if (entries.empty()) return {};
  // Must select the same owners as list_tables does without system objects. If the two drifted
  // apart, entries would lose their columns or keys.
  static const std::string kUsers = "SELECT username FROM all_users WHERE oracle_maintained = 'N'";
  using Key = std::pair<std::string, std::string>;
  std::map<Key, Json> columns;
  QueryResult cols = execute_read("SELECT owner, table_name, column_name, data_type, nullable, data_default, column_id "
                                  "FROM all_tab_columns WHERE owner IN (" + kUsers + ") ORDER BY owner, table_name, "
                                  "column_id",
                                  {});
  // Rows come sorted by column_id, so appending them keeps the columns in table order.
  for (const auto& row : cols.rows) {
    Json c = Json::object();
    c["name"] = cell_text(row, 2);
    c["type"] = cell_text(row, 3);
    c["nullable"] = cell_text(row, 4) == "Y";
    c["isPrimaryKey"] = false;
    c["isForeignKey"] = false;
    c["isUnique"] = false;
    // The default is stored as source text, which can carry trailing blanks. The field is left out
    // altogether when there is no default.
    if (row.size() > 5 && row[5].is_string()) c["defaultValue"] = std::string(trim_white_space(row[5].get<std::string>()));
    if (auto pos = cell_integer(row, 6)) c["position"] = static_cast<std::int32_t>(*pos);
    auto& list = columns[{cell_text(row, 0), cell_text(row, 1)}];
    if (list.is_null()) list = Json::array();
    list.push_back(std::move(c));
  }
  // The constraint name tells a constraint of one column (unique alone) from a composite one.
  QueryResult keys = execute_read(
      "SELECT c.constraint_type, cc.owner, cc.table_name, cc.column_name, c.constraint_name FROM all_constraints c "
      "JOIN all_cons_columns cc ON cc.owner = c.owner AND cc.constraint_name = c.constraint_name WHERE "
      "c.constraint_type IN ('P', 'U', 'R') AND c.owner IN (" + kUsers + ")",
      {});
  // Counts the columns of each constraint. Names are unique only within an owner, so the owner is
  // part of the key. The count has to be finished before the next loop reads it.
  std::map<Key, std::size_t> width;
  for (const auto& row : keys.rows) width[{cell_text(row, 1), cell_text(row, 4)}] += 1;
  for (const auto& row : keys.rows) {
    auto it = columns.find({cell_text(row, 1), cell_text(row, 2)});
    if (it == columns.end()) continue;
    for (Json& c : it->second) {
      if (c["name"] != cell_text(row, 3)) continue;
      const std::string type = cell_text(row, 0);
      // A key over A and B has width 2, so both columns are marked as primary key but neither as
      // unique. A key over A alone marks A as both.
      const bool alone = width[{cell_text(row, 1), cell_text(row, 4)}] == 1;
      if (type == "P") {
        c["isPrimaryKey"] = true;
        if (alone) c["isUnique"] = true;
      } else if (type == "R") {
        c["isForeignKey"] = true;
      } else if (type == "U" && alone) {
        c["isUnique"] = true;
      }
      // A column name occurs once in a table, so the search can stop at the match.
      break;
    }
  }
  // Matching the positions on both sides pairs each column with the one it refers to. Without
  // that, a key of two columns would come back as four rows.
  QueryResult fks = execute_read(
      "SELECT c.owner, c.table_name, c.constraint_name, cc.column_name, rc.table_name, rcc.column_name, rc.owner FROM "
      "all_constraints c JOIN all_cons_columns cc ON cc.owner = c.owner AND cc.constraint_name = c.constraint_name "
      "JOIN all_constraints rc ON rc.owner = c.r_owner AND rc.constraint_name = c.r_constraint_name JOIN "
      "all_cons_columns rcc ON rcc.owner = rc.owner AND rcc.constraint_name = rc.constraint_name AND rcc.position = "
      "cc.position WHERE c.constraint_type = 'R' AND c.owner IN (" + kUsers + ") ORDER BY c.owner, c.table_name, "
      "c.constraint_name, cc.position",
      {});
  std::map<Key, std::vector<std::string>> fk_names;
  std::map<std::pair<Key, std::string>, Json> fk_records;
  for (const auto& row : fks.rows) {
    const Key table{cell_text(row, 0), cell_text(row, 1)};
    const std::string name = cell_text(row, 2);
    Json& fk = fk_records[{table, name}];
    // The first row of a constraint creates its record and the following rows add their columns.
    // Because rows are ordered by position, entry i of columns refers to entry i of
    // referencedColumns.
    if (fk.is_null()) {
      const std::string ref_owner = cell_text(row, 6);
      fk = Json{{"columns", Json::array()},
                {"referencedTable", !ref_owner.empty() && ref_owner != table.first ? ref_owner + "." + cell_text(row, 4)
                                                                                   : cell_text(row, 4)},
                {"referencedColumns", Json::array()},
                {"name", name}};
      // The names are kept in a list per table so that the assembly below can find its records
      // without scanning them all.
      fk_names[table].push_back(name);
    }
    if (!cell_text(row, 3).empty()) fk["columns"].push_back(cell_text(row, 3));
    if (!cell_text(row, 5).empty()) fk["referencedColumns"].push_back(cell_text(row, 5));
  }
  std::vector<Json> out;
  out.reserve(entries.size());
  for (const TableInfo& e : entries) {
    const Key key{e.schema.value_or(""), e.name};
    Json t = Json::object();
    t["name"] = e.name;
    t["schema"] = key.first;
    t["type"] = e.type == "VIEW" ? "view" : "table";
    auto cit = columns.find(key);
    // Moving out of the map relies on each key coming up once. It does, because in Oracle the
    // tables and views of one owner share a namespace. An entry without column rows gets an empty
    // array, not null.
    t["columns"] = cit != columns.end() ? std::move(cit->second) : Json::array();
    Json foreign = Json::array();
    for (const auto& name : fk_names[key]) foreign.push_back(std::move(fk_records[{key, name}]));
    t["foreignKeys"] = std::move(foreign);
    out.push_back(std::move(t));
  }
  return out;
}
// The owner is taken from the table name itself, or from the current schema if it has no dot; the
// other two arguments are not used.
std::vector<TableColumnInfo> OracleProvider::table_columns(std::string_view, std::string_view,
                                                           std::string_view table) {
  auto [owner, name] = split_qualified_name(table);
  const std::vector<BindValue> binds{BindValue{owner}, BindValue{name}};
  // The constraint name tells a constraint of one column (unique alone) from a composite one.
  QueryResult keys = execute_read(
      "SELECT c.constraint_type, cc.column_name, c.constraint_name FROM all_cons_columns cc JOIN all_constraints c "
      "ON c.owner = cc.owner AND c.constraint_name = cc.constraint_name WHERE c.owner = :1 AND c.table_name = :2 "
      "AND c.constraint_type IN ('P', 'R', 'U') ORDER BY cc.position",
      binds);
  std::map<std::string, std::vector<std::string>> by_type;
  std::map<std::string, std::size_t> width;
  for (const auto& row : keys.rows) {
    by_type[cell_text(row, 0)].push_back(cell_text(row, 1));
    width[cell_text(row, 2)] += 1;
  }
  std::set<std::string> alone_unique;
  for (const auto& row : keys.rows) {
    const std::string type = cell_text(row, 0);
    // Here a primary key of one column also counts as making that column unique.
    if ((type == "P" || type == "U") && width[cell_text(row, 2)] == 1) alone_unique.insert(cell_text(row, 1));
  }
  auto in = [&](const char* type, const std::string& column) {
    // Looking up a type with no rows adds an empty list to the map, so the search just finds
    // nothing.
    const auto& list = by_type[type];
    return std::find(list.begin(), list.end(), column) != list.end();
  };
  QueryResult columns = execute_read(
      "SELECT column_name, data_type, nullable, data_default, column_id FROM all_tab_columns WHERE owner = :1 AND "
      "table_name = :2 ORDER BY column_id",
      binds);
  std::vector<TableColumnInfo> out;
  for (const auto& row : columns.rows) {
    TableColumnInfo c;
    c.name = cell_text(row, 0);
    c.type = cell_text(row, 1);
    c.nullable = cell_text(row, 2) == "Y";
    if (row.size() > 3 && row[3].is_string()) c.default_value = std::string(trim_white_space(row[3].get<std::string>()));
    c.is_primary_key = in("P", c.name);
    // Unique only when a constraint of this column alone makes it so.
    c.is_unique = alone_unique.count(c.name) > 0;
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// Formats an optional for error messages so that absent and empty stay apart: None against
// Some(""). The text is JSON-escaped, which keeps control characters visible.
std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + Json(*text).dump() + ")";
}

}  // namespace

// Has several distinct outcomes: the key columns in key order, an empty list when there is no
// usable key, "unavailable" when the catalogue may not be read, and an exception when the object
// does not exist or an answer cannot be decoded.
MetadataAnswer<std::string> OracleProvider::primary_key_columns(std::string_view, std::string_view table) {
  std::optional<std::string> owner;
  std::string name(table);
  if (auto dot = table.find('.'); dot != std::string_view::npos) {
    // A blank owner before the dot is treated like none. It is then bound as NULL, and NVL in the
    // query puts the current schema in its place, so no separate lookup is needed.
    if (!trim_white_space(table.substr(0, dot)).empty()) owner = unicode_upper(table.substr(0, dot));
    name = std::string(table.substr(dot + 1));
  }
  const std::string label = owner ? *owner + "." + name : std::string(table);
  // Starting from all_objects with outer joins separates two cases. A table without a primary key
  // still gives one row, with a NULL column name, while a name that does not exist gives no row.
  static const std::string kSql =
      "SELECT cc.column_name, tc.hidden_column FROM all_objects o LEFT JOIN all_constraints c ON c.owner = o.owner "
      "AND c.table_name = o.object_name AND c.constraint_type = 'P' LEFT JOIN all_cons_columns cc ON cc.owner = "
      "c.owner AND cc.constraint_name = c.constraint_name LEFT JOIN all_tab_cols tc ON tc.owner = cc.owner AND "
      "tc.table_name = cc.table_name AND tc.column_name = cc.column_name WHERE o.owner = NVL(:1, "
      "SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA')) AND o.object_name = :2 AND o.object_type IN ('TABLE', 'VIEW') "
      "ORDER BY cc.position";
  ora::TextRows rows;
  try {
    rows = read_rows(kSql, {owner ? BindValue{*owner} : BindValue{}, BindValue{name}});
  } catch (const AppError& e) {
    // These codes stand for insufficient privileges and for a table or view that is not visible.
    // They mean the question could not be answered, which must not be mistaken for a table without
    // a key. Other errors go on to the caller.
    if (e.message().find("ORA-01031") != std::string::npos || e.message().find("ORA-00942") != std::string::npos) {
      return MetadataAnswer<std::string>::unavailable();
    }
    throw;
  }
  if (rows.empty()) throw make_app_error(ErrorCode::RES_001, "primary-key lookup: no table or view " + label);
  // Throws on a missing or undecodable cell but passes NULL through as nullopt, since the loop
  // below gives NULL a meaning of its own.
  auto cell = [&](const std::vector<ora::TextCell>& row, std::size_t i, const char* field) -> std::optional<std::string> {
    auto bad = [&](const std::string& value) {
      return make_app_error(ErrorCode::QUERY_001, fmt::format("primary-key lookup failed for {}: undecodable {}: {}",
                                                              label, field, value));
    };
    if (i >= row.size()) throw bad("missing cell");
    if (row[i].error) throw bad(row[i].text.value_or(""));
    return row[i].text;
  };
  std::vector<std::string> names;
  bool hidden = false;
  for (const auto& row : rows) {
    std::optional<std::string> column = cell(row, 0, "key column name");
    // A single row without a column name is the outer join's sign for no primary key. Among
    // several rows a NULL name makes no sense and falls through to the error.
    if (!column && rows.size() == 1) return MetadataAnswer<std::string>::list({});
    if (!column || column->empty()) {
      throw make_app_error(ErrorCode::QUERY_001, fmt::format("primary-key lookup failed for {}: undecodable key column "
                                                             "name: {}",
                                                             label, debug_optional(column)));
    }
    std::optional<std::string> flag = cell(row, 1, "hidden flag");
    // An absent flag equals neither text, so NULL is refused here too and the dereference below
    // always has a value.
    if (flag != "YES" && flag != "NO") {
      throw make_app_error(ErrorCode::QUERY_001, fmt::format("primary-key lookup failed for {}: undecodable hidden "
                                                             "flag: {}",
                                                             label, debug_optional(flag)));
    }
    hidden = hidden || *flag == "YES";
    names.push_back(*column);
  }
  // A key with a hidden column is reported as no key at all. Leaving out just that column would
  // give a list that no longer identifies a single row.
  if (hidden) return MetadataAnswer<std::string>::list({});
  return MetadataAnswer<std::string>::list(std::move(names));
}

// Gathers the full description of one table in a series of queries that share the same owner and
// name binds, then converts the result. The rows of the first query are walked twice, because a
// constraint's width is known only after the first pass.
TableStructure OracleProvider::table_structure(std::string_view database, std::string_view table) {
  auto [owner, name] = split_qualified_name(table);
  const std::vector<BindValue> binds{BindValue{owner}, BindValue{name}};
  RelationalStructure out;

  QueryResult constraints = execute_read(
      "SELECT c.constraint_type, c.constraint_name, cc.column_name, c.search_condition_vc FROM all_constraints c LEFT "
      "JOIN all_cons_columns cc ON cc.owner = c.owner AND cc.constraint_name = c.constraint_name WHERE c.owner = :1 "
      "AND c.table_name = :2 AND c.constraint_type IN ('P', 'R', 'U', 'C') ORDER BY c.constraint_type, "
      "c.constraint_name, cc.position",
      binds);
  std::map<std::string, std::vector<std::string>> by_type;
  std::map<std::string, std::size_t> width;
  std::set<std::string> checks_seen;
  for (const auto& row : constraints.rows) {
    const std::string type = cell_text(row, 0);
    if (type == "C") {
      // A check over two columns comes back as two rows, so the set lets only the first one add an
      // entry. The outer join in the query keeps checks that have no column at all.
      if (checks_seen.insert(cell_text(row, 1)).second) {
        out.check_constraints.push_back(CheckConstraint{cell_text(row, 1), cell_text(row, 3), {}});
      }
      continue;
    }
    if (cell_text(row, 2).empty()) continue;
    by_type[type].push_back(cell_text(row, 2));
    width[cell_text(row, 1)] += 1;
  }
  std::set<std::string> alone_unique;
  for (const auto& row : constraints.rows) {
    const std::string type = cell_text(row, 0);
    // Only unique constraints count here; a primary key of one column is reported through
    // is_primary_key.
    if (type == "U" && width[cell_text(row, 1)] == 1) alone_unique.insert(cell_text(row, 2));
  }
  auto in = [](const std::vector<std::string>& list, const std::string& n) {
    return std::find(list.begin(), list.end(), n) != list.end();
  };

  QueryResult indexed = execute_read("SELECT column_name FROM all_ind_columns WHERE table_owner = :1 AND table_name = :2", binds);
  std::vector<std::string> indexed_columns;
  for (const auto& row : indexed.rows) indexed_columns.push_back(cell_text(row, 0));

  QueryResult columns = execute_read(
      "SELECT column_name, data_type, nullable, data_default, column_id FROM all_tab_columns WHERE owner = :1 AND "
      "table_name = :2 ORDER BY column_id",
      binds);
  for (const auto& row : columns.rows) {
    StructureColumn c;
    c.name = cell_text(row, 0);
    c.data_type = cell_text(row, 1);
    c.nullable = cell_text(row, 2) == "Y";
    if (row.size() > 3 && row[3].is_string()) c.default_value = std::string(trim_white_space(row[3].get<std::string>()));
    c.is_primary_key = in(by_type["P"], c.name);
    // Unique alone: a column of a constraint over several columns is not.
    c.is_unique = alone_unique.count(c.name) > 0;
    c.is_indexed = in(indexed_columns, c.name);
    c.is_foreign_key = in(by_type["R"], c.name);
    c.ordinal_position = static_cast<std::int32_t>(cell_integer(row, 4).value_or(0));
    // The kind of a default is not known here: it is left absent (never "no default" beside one).
    out.columns.push_back(std::move(c));
  }

  QueryResult pk_indexes = execute_read(
      "SELECT index_name FROM all_constraints WHERE owner = :1 AND table_name = :2 AND constraint_type = 'P' AND "
      "index_name IS NOT NULL",
      binds);
  std::vector<std::string> pk_index_names;
  for (const auto& row : pk_indexes.rows) pk_index_names.push_back(cell_text(row, 0));
  QueryResult indexes = execute_read(
      "SELECT i.index_name, i.uniqueness, i.index_type, ic.column_name FROM all_indexes i JOIN all_ind_columns ic ON "
      "ic.index_owner = i.owner AND ic.index_name = i.index_name WHERE i.table_owner = :1 AND i.table_name = :2 ORDER "
      "BY i.index_name, ic.column_position",
      binds);
  // Maps an index name to its place in out.indexes. A place stays valid when the vector grows,
  // where a pointer to an element would not.
  std::map<std::string, std::size_t> index_at;
  for (const auto& row : indexes.rows) {
    const std::string index = cell_text(row, 0);
    // emplace leaves an existing entry alone, so fresh is true only on the first row of an index.
    // An index over A and B creates its entry on the row for A and adds B to it on the next.
    auto [it, fresh] = index_at.emplace(index, out.indexes.size());
    if (fresh) {
      StructureIndex i;
      i.name = index;
      i.is_unique = cell_text(row, 1) == "UNIQUE";
      i.is_primary = in(pk_index_names, index);
      i.index_type = cell_text(row, 2);
      out.indexes.push_back(std::move(i));
    }
    if (!cell_text(row, 3).empty()) out.indexes[it->second].columns.push_back(cell_text(row, 3));
  }

  QueryResult fks = execute_read(
      "SELECT c.constraint_name, cc.column_name, rc.table_name, rcc.column_name, c.delete_rule, rc.owner FROM "
      "all_constraints c JOIN all_cons_columns cc ON cc.owner = c.owner AND cc.constraint_name = c.constraint_name "
      "JOIN all_constraints rc ON rc.owner = c.r_owner AND rc.constraint_name = c.r_constraint_name JOIN "
      "all_cons_columns rcc ON rcc.owner = rc.owner AND rcc.constraint_name = rc.constraint_name AND rcc.position = "
      "cc.position WHERE c.owner = :1 AND c.table_name = :2 AND c.constraint_type = 'R' ORDER BY c.constraint_name, "
      "cc.position",
      binds);
  std::map<std::string, std::size_t> fk_at;
  for (const auto& row : fks.rows) {
    const std::string fk = cell_text(row, 0);
    auto [it, fresh] = fk_at.emplace(fk, out.foreign_keys.size());
    if (fresh) {
      StructureForeignKey f;
      f.name = fk;
      const std::string ref_owner = cell_text(row, 5);
      // As in list_tables_detailed, the owner appears only when the referenced table belongs to
      // another one.
      f.referenced_table = !ref_owner.empty() && ref_owner != owner ? ref_owner + "." + cell_text(row, 2) : cell_text(row, 2);
      f.on_delete = cell_text(row, 4).empty() ? "NO ACTION" : cell_text(row, 4);
      // Oracle has no ON UPDATE action for foreign keys, so the value is constant.
      f.on_update = "NO ACTION";
      out.foreign_keys.push_back(std::move(f));
    }
    if (!cell_text(row, 1).empty()) out.foreign_keys[it->second].columns.push_back(cell_text(row, 1));
    if (!cell_text(row, 3).empty()) out.foreign_keys[it->second].referenced_columns.push_back(cell_text(row, 3));
  }

  QueryResult triggers = execute_read(
      "SELECT trigger_name, triggering_event, trigger_type, status FROM all_triggers WHERE table_owner = :1 AND "
      "table_name = :2",
      binds);
  for (const auto& row : triggers.rows) {
    out.triggers.push_back(StructureTrigger{cell_text(row, 0), cell_text(row, 1), cell_text(row, 2), "",
                                            cell_text(row, 3) == "ENABLED"});
  }
  // Takes the name as typed, not the split parts, because table_properties splits it again itself.
  out.table_properties = table_properties(database, table);
  out.is_editable = true;
  return make_table_structure(out);
}
std::optional<TableProperties> OracleProvider::table_properties(std::string_view, std::string_view table) {
  // Stands outside the try block on purpose of effect: failing to resolve the owner still reaches
  // the caller, while a failed row estimate merely leaves row_count as it was.
  auto [owner, name] = split_qualified_name(table);
  TableProperties props;
  try {
    props.row_count = estimated_row_count(owner, name);
  } catch (const AppError&) {
    // The statistics are optional: the record stands without them.
  }
  props.owner = owner;
  return props;
}

std::string OracleProvider::table_ddl(std::string_view, std::string_view table) {
  auto [owner, name] = split_qualified_name(table);
  // GET_DDL takes the object name before the schema, so the binds are in the opposite order to the
  // catalogue queries.
  QueryResult r = execute_read("SELECT DBMS_METADATA.GET_DDL('TABLE', :1, :2) FROM DUAL", {BindValue{name}, BindValue{owner}});
  if (auto text = first_text(r)) return *text;
  throw make_app_error(ErrorCode::QUERY_001, fmt::format("No DDL returned for {}", table));
}

std::string OracleProvider::routine_ddl(std::string_view, std::string_view routine, std::string_view kind,
                                        std::optional<std::string_view>) {
  auto [owner, name] = split_qualified_name(routine);
  // Folding comes before the lookup so that "function" passes as FUNCTION, and it is this folded
  // text that goes into the statement. The name and the owner are still bound.
  const std::string upper = unicode_upper(kind);
  static const std::set<std::string> kKinds{"TYPE", "PACKAGE", "TRIGGER", "FUNCTION", "PROCEDURE", "TYPE BODY",
                                            "PACKAGE BODY"};
  // Only an allow-listed kind is written into the statement text.
  if (!kKinds.count(upper)) {
    throw make_app_error(ErrorCode::QUERY_001, fmt::format("Unsupported Oracle routine type for DDL: {}", kind));
  }
  QueryResult r = execute_read("SELECT DBMS_METADATA.GET_DDL('" + upper + "', :1, :2) FROM DUAL",
                               {BindValue{name}, BindValue{owner}});
  if (auto text = first_text(r)) return *text;
  throw make_app_error(ErrorCode::QUERY_001, fmt::format("No DDL returned for routine {}", routine));
}

DatabaseInfoQueries OracleProvider::overview_queries() const {
  DatabaseInfoQueries q;
  // The user_ views cover only what the connected user owns, so this count and the size below
  // leave out other schemas.
  q.table_count_sql = "SELECT COUNT(*) AS count FROM user_tables";
  q.version_sql = "SELECT banner FROM v$version WHERE ROWNUM = 1";
  // SIZE is a reserved word in Oracle: as an alias it fails the statement.
  q.size_sql = "SELECT NVL(SUM(bytes), 0) AS size_bytes FROM user_segments";
  // Follows the same preference as container_name, container first and database second, but in a
  // single statement.
  q.current_database_sql =
      "SELECT COALESCE(NULLIF(SYS_CONTEXT('USERENV','CON_NAME'), ''), SYS_CONTEXT('USERENV','DB_NAME')) FROM DUAL";
  q.charset_sql = "SELECT value FROM nls_database_parameters WHERE parameter = 'NLS_CHARACTERSET'";
  return q;
}

DescribeStatement OracleProvider::describe_table_statement(std::string_view, std::string_view table) const {
  // Both fields are SQL comment lines that name the table, not queries that would return its
  // structure.
  return DescribeStatement{"-- STRUCTURE: " + std::string(table), "-- TABLE INFO: " + std::string(table)};
}
// Builds the query as plain text without touching the server. The values cannot be bound, so they
// are quoted here. The name hr.Orders gives owner = 'HR' AND table_name = 'Orders'.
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
  // USER is written bare so that the server evaluates it as the connected user; in quotes it would
  // be compared as an ordinary name.
  const std::string condition = owner == "USER" ? "owner = USER" : "owner = '" + quoted(owner) + "'";
  return "SELECT column_name, data_type, nullable, data_default FROM all_tab_columns WHERE " + condition +
         " AND table_name = '" + quoted(name) + "' ORDER BY column_id";
}

// Reads by position and so depends on the column order that columns_query selects: name, type,
// nullable. The default in the fourth place is not carried over.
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
