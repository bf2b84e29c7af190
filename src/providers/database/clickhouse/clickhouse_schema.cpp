// The catalogue, structure, DDL and statement builders of the ClickHouse provider, read from the
// server's `system` tables.
#include <algorithm>
#include <set>

#include "domain/database/bind_value.hpp"
#include "domain/database/bytes_cell.hpp"
#include "domain/database/table_structure.hpp"
#include "providers/database/clickhouse/ch_sql.hpp"
#include "providers/database/clickhouse/ch_values.hpp"
#include "providers/database/clickhouse/clickhouse_provider.hpp"
#include "providers/database/common/filter_builder.hpp"
#include "support/errors/errors.hpp"
#include "support/json/json_text.hpp"
#include "support/text/base64.hpp"

namespace qv {

using namespace ch;

namespace {

// The one place where an engine name becomes a table kind. The match is exact, and an engine
// outside the three view names, an empty or unknown one included, counts as TABLE.
// list_tables_detailed later compares against the literal "VIEW", so the two spellings must stay
// in step.
std::string table_type_of_engine(std::string_view engine) {
  return engine == "View" || engine == "LiveView" || engine == "MaterializedView" ? "VIEW" : "TABLE";
}

// Reads a cell by position without asking the caller to check the row's width: a short row reads
// as null. The result is a reference, either into the row, which must outlive it, or to the static
// null, which lasts for the whole program.
const Json& at(const ResultRow& row, std::size_t i) {
  static const Json null_value;
  return i < row.size() ? row[i] : null_value;
}

// A literal of a filter value: numbers and booleans bare, everything else a quoted string.
std::string filter_literal(const Json& v) {
  // The order matters for strings: they are quoted from their own text, since dump() would add
  // JSON's double quotes inside the SQL literal. Arrays and objects reach the last line and become
  // a quoted string of their JSON text.
  if (v.is_null()) return "NULL";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return v.dump();
  if (v.is_string()) return quote_ch_string(v.get<std::string>());
  return quote_ch_string(v.dump());
}

// The operators of the shared filter builder, written for ClickHouse.
std::optional<std::string> export_condition(const FilterCondition& f) {
  const std::string column = quote_ch_identifier(f.column);
  // These two operators carry no value, so they are handled before the check below that gives up
  // on an absent or null one.
  if (f.op == "IS NULL" || f.op == "IS NOT NULL") return column + " " + f.op;
  if (!f.value || f.value->is_null()) return std::nullopt;
  if (f.op == "IN" || f.op == "NOT IN") {
    std::vector<Json> items = in_list_values(*f.value);
    if (items.empty()) return std::nullopt;
    std::string list;
    // The separator depends on the list being empty so far, so the items 1 and "a" give (1, 'a').
    for (const Json& item : items) list += (list.empty() ? "" : ", ") + filter_literal(item);
    return column + " " + f.op + " (" + list + ")";
  }
  if (f.op == "LIKE" || f.op == "NOT LIKE") {
    std::string text = value_to_text(*f.value);
    // A pattern without a percent sign is taken as a "contains" search: abc becomes %abc%, while
    // abc% is kept as written and matches a prefix.
    if (text.find('%') == std::string::npos) text = "%" + text + "%";
    return column + " " + f.op + " " + quote_ch_string(text);
  }
  // The operator's text is pasted into the SQL, so it must equal one of the fixed spellings here
  // or above. Any other operator yields no condition, and the caller leaves that filter out.
  for (std::string_view op : {"=", "!=", ">", "<", ">=", "<="}) {
    if (f.op == op) return column + " " + f.op + " " + filter_literal(*f.value);
  }
  return std::nullopt;
}

}  // namespace

// The fallback order is the argument, then the database selected on this provider, then "default".
// The result is not empty, so the catalogue queries have a name to compare with.
std::string ClickHouseProvider::effective_database(std::string_view database) const {
  if (!database.empty()) return std::string(database);
  if (selected_database_ && !selected_database_->empty()) return *selected_database_;
  return "default";
}

std::pair<std::string, std::string> ClickHouseProvider::resolve_table_target(std::string_view database,
                                                                             std::string_view table) const {
  // A database written in the table name wins over the argument: for sales.orders the argument is
  // ignored, while a bare orders takes effective_database. Callers use the returned pair in place
  // of their own arguments.
  auto [first, second] = split_qualified_name(table);
  if (first && !first->empty()) return {*first, second};
  return {effective_database(database), second};
}

bool ClickHouseProvider::has_table_totals() const {
  auto v = conn().version;
  // The minor number counts only within major 20: 20.4 is false, 20.5 and 21.1 are true. An
  // unknown version, {0, 0}, is false and leads callers to the system.parts queries, which do not
  // need the newer columns.
  return v.first > 20 || (v.first == 20 && v.second >= 5);
}

// Runs a query and keeps the first cell of each row as text. Rows without cells and cells with
// empty text are dropped, so the result can be shorter than the answer, and an empty list may mean
// either no rows or no usable text.
std::vector<std::string> ClickHouseProvider::query_first_column(const std::string& sql) {
  CompactAnswer a = parse_json_compact(fetch_text(conn(), ChRequest{sql, "JSONCompact", std::nullopt, {}}));
  std::vector<std::string> out;
  for (const auto& row : a.rows) {
    if (row.empty()) continue;
    std::string t = value_to_text(row[0]);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> ClickHouseProvider::list_databases() {
  std::vector<std::string> out;
  for (auto& name : query_first_column("SELECT name FROM system.databases ORDER BY name")) {
    // The server's own databases are hidden from the list. The information schema exists under a
    // lower-case and an upper-case name, and the comparison is case-sensitive, so both are named.
    if (name == "system" || name == "information_schema" || name == "INFORMATION_SCHEMA") continue;
    out.push_back(std::move(name));
  }
  return out;
}

DatabaseInfo ClickHouseProvider::database_info(std::string_view database) {
  // The connection is fetched outside the try, so an error raised here reaches the caller, while a
  // failed count below does not.
  const ChConnection& c = conn();
  DatabaseInfo info;
  info.name = std::string(database);
  info.size = 0;
  info.table_count = 0;
  // The table count is best effort: an AppError from the request or from parsing leaves it at 0,
  // and the rest of the record is still returned. A count of 0 therefore does not prove that the
  // database is empty.
  try {
    CompactAnswer a = parse_json_compact(fetch_text(
        c, ChRequest{"SELECT count() FROM system.tables WHERE database = " + quote_ch_string(database), "JSONCompact",
                     std::nullopt, {}}));
    if (!a.rows.empty()) info.table_count = json_as_i64(at(a.rows[0], 0)).value_or(0);
  } catch (const AppError&) {
  }
  return info;
}

void ClickHouseProvider::create_database(std::string_view name, const CreateDatabaseOptions&) {
  fetch_text(conn(), ChRequest{"CREATE DATABASE " + quote_ch_identifier(name), std::nullopt, std::nullopt, {}});
}

void ClickHouseProvider::drop_database(std::string_view name) {
  fetch_text(conn(), ChRequest{"DROP DATABASE " + quote_ch_identifier(name), std::nullopt, std::nullopt, {}});
}

void ClickHouseProvider::switch_database(std::string_view database) {
  // The new target is built from the stored connection string, so without one there is nothing to
  // switch.
  if (!connection_string_) throw make_app_error(ErrorCode::CONN_008, "Not connected to ClickHouse");
  // Connects with the new database first: a failure keeps the current connection.
  std::string next = with_database(*connection_string_, database);
  // connect_with_config takes its options by reference. Passing a copy keeps that argument from
  // being an alias of the member options_ while the connection is being replaced.
  ProviderOptions options = options_;
  connect_with_config(next, options);
}

std::optional<std::string> ClickHouseProvider::current_database() {
  // A selected database is answered from memory with no request. The server is asked only when
  // none was selected, and an empty answer gives nullopt.
  if (selected_database_) return selected_database_;
  auto names = query_first_column("SELECT currentDatabase()");
  if (names.empty()) return std::nullopt;
  return names.front();
}

// The second argument is ignored: the listing is filtered by database alone. Each entry's schema
// holds the resolved database, not the argument, so an empty argument still yields entries with a
// usable schema.
std::vector<TableInfo> ClickHouseProvider::list_tables(std::string_view database, bool) {
  const std::string db = effective_database(database);
  CompactAnswer a = parse_json_compact(fetch_text(
      conn(), ChRequest{"SELECT name, engine FROM system.tables WHERE database = " + quote_ch_string(db) +
                            " ORDER BY name",
                        "JSONCompact", std::nullopt, {}}));
  std::vector<TableInfo> out;
  for (const auto& row : a.rows) {
    TableInfo t;
    t.name = value_to_text(at(row, 0));
    if (t.name.empty()) continue;
    t.type = table_type_of_engine(value_to_text(at(row, 1)));
    t.schema = db;
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::int64_t> ClickHouseProvider::table_size(std::string_view schema_or_database,
                                                           std::string_view table) {
  auto [db, name] = resolve_table_target(schema_or_database, table);
  // Servers before 20.5 have no total_bytes; their active parts give the same figure.
  std::string sql = has_table_totals()
                        ? "SELECT total_bytes FROM system.tables WHERE database = " + quote_ch_string(db) +
                              " AND name = " + quote_ch_string(name)
                        : "SELECT sum(bytes) FROM system.parts WHERE active AND database = " + quote_ch_string(db) +
                              " AND table = " + quote_ch_string(name);
  CompactAnswer a = parse_json_compact(fetch_text(conn(), ChRequest{sql, "JSONCompact", std::nullopt, {}}));
  if (a.rows.empty()) return std::nullopt;
  return json_as_i64(at(a.rows[0], 0));
}

std::optional<std::string> ClickHouseProvider::table_kind(std::string_view schema_or_database, std::string_view table) {
  auto [db, name] = resolve_table_target(schema_or_database, table);
  const std::string sql = "SELECT engine FROM system.tables WHERE database = " + quote_ch_string(db) +
                          " AND name = " + quote_ch_string(name);
  CompactAnswer a = parse_json_compact(fetch_text(conn(), ChRequest{sql, "JSONCompact", std::nullopt, {}}));
  // A table that is not in the catalogue gives nullopt, which keeps "not found" apart from
  // "TABLE", the answer for engines that are not views.
  if (a.rows.empty() || !at(a.rows[0], 0).is_string()) return std::nullopt;
  return table_type_of_engine(at(a.rows[0], 0).get<std::string>());
}

std::optional<std::int64_t> ClickHouseProvider::estimated_row_count(std::string_view schema, std::string_view table) {
  auto [db, name] = resolve_table_target(schema, table);
  // The same choice by server version as in table_size, here for rows: the total kept by the
  // server, or the sum over active parts.
  std::string sql = has_table_totals()
                        ? "SELECT total_rows FROM system.tables WHERE database = " + quote_ch_string(db) +
                              " AND name = " + quote_ch_string(name)
                        : "SELECT sum(rows) FROM system.parts WHERE active AND database = " + quote_ch_string(db) +
                              " AND table = " + quote_ch_string(name);
  CompactAnswer a = parse_json_compact(fetch_text(conn(), ChRequest{sql, "JSONCompact", std::nullopt, {}}));
  if (a.rows.empty()) return std::nullopt;
  return json_as_i64(at(a.rows[0], 0));
}

std::vector<ClickHouseProvider::ColumnRow> ClickHouseProvider::fetch_column_rows(const std::string& database,
                                                                                 const std::string& table) {
  // The cells are read by position, so their order is bound to the SELECT list of columns_query:
  // name, type, default expression, key flag. normalize_columns reads the same order, and a change
  // to that list must reach both. columns_query returns a text on every path, which is why it is
  // dereferenced unchecked.
  CompactAnswer a = parse_json_compact(fetch_text(
      conn(), ChRequest{*columns_query(database, table), "JSONCompact", std::nullopt, {}}));
  std::vector<ColumnRow> out;
  for (const auto& row : a.rows) {
    ColumnRow c;
    c.name = value_to_text(at(row, 0));
    c.type = value_to_text(at(row, 1));
    std::string def = value_to_text(at(row, 2));
    // The catalogue gives an empty text for a column without a default; it is turned into an
    // absent value so that callers can tell the two apart.
    if (!def.empty()) c.default_expression = def;
    c.in_primary_key = json_truthy(at(row, 3));
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<TableColumnInfo> ClickHouseProvider::table_columns(std::string_view database, std::string_view,
                                                               std::string_view table) {
  auto [db, name] = resolve_table_target(database, table);
  std::vector<TableColumnInfo> out;
  for (auto& r : fetch_column_rows(db, name)) {
    TableColumnInfo c;
    c.name = r.name;
    // Nullability is part of the type text in ClickHouse, as in Nullable(Int32), so it is parsed
    // from there and not queried. The full type text is still what the caller sees.
    c.nullable = parse_clickhouse_type(r.type).nullable;
    c.type = r.type;
    c.default_value = r.default_expression;
    c.is_primary_key = r.in_primary_key;
    out.push_back(std::move(c));
  }
  return out;
}

MetadataAnswer<TableColumnDescriptor> ClickHouseProvider::load_column_descriptors(std::string_view database,
                                                                                 std::string_view table) {
  auto [db, name] = resolve_table_target(database, table);
  std::vector<TableColumnDescriptor> out;
  for (auto& r : fetch_column_rows(db, name)) {
    // The column as a result shows it, with the type text the parameter binding reads.
    std::vector<ParsedChType> parsed;
    TableColumnDescriptor d;
    // Columns are built one at a time, so the list holds one descriptor and front() is the one for
    // this row. The parsed types are an output the call needs and are not used here.
    d.descriptor = build_result_columns({ChColumn{r.name, r.type}}, parsed).front();
    d.details = std::make_shared<ChTypeDetails>(r.type);
    out.push_back(std::move(d));
  }
  return MetadataAnswer<TableColumnDescriptor>::list(std::move(out));
}

MetadataAnswer<std::string> ClickHouseProvider::primary_key_columns(std::string_view database,
                                                                    std::string_view table) {
  auto [db, name] = resolve_table_target(database, table);
  auto rows = fetch_column_rows(db, name);
  // No columns at all means that the table was not found, and this is raised as an error. A table
  // that exists but has no key columns gets past this check and returns an empty list, so callers
  // can tell the two cases apart.
  if (rows.empty()) {
    throw make_app_error(ErrorCode::RES_001, "primary-key lookup: no columns for " + std::string(table) + " in " +
                                                 std::string(database));
  }
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (r.in_primary_key) out.push_back(r.name);
  }
  return MetadataAnswer<std::string>::list(std::move(out));
}

std::vector<Json> ClickHouseProvider::list_tables_detailed(std::string_view database) {
  std::vector<Json> out;
  const std::string db = effective_database(database);
  // Costs one request for the list and one more per table, so 100 tables take 101 requests.
  // list_tables resolves the database in the same way as the line above, so both steps look at the
  // same one.
  for (const TableInfo& t : list_tables(database, false)) {
    Json columns = Json::array();
    try {
      std::int64_t position = 0;
      for (const auto& r : fetch_column_rows(db, t.name)) {
        Json c = Json::object();
        c["name"] = r.name;
        c["type"] = r.type;
        c["nullable"] = parse_clickhouse_type(r.type).nullable;
        c["isPrimaryKey"] = r.in_primary_key;
        // Foreign keys and unique constraints do not exist in ClickHouse, so these flags and the
        // foreignKeys list below are constants kept for the common JSON shape.
        c["isForeignKey"] = false;
        c["isUnique"] = false;
        if (r.default_expression) c["defaultValue"] = *r.default_expression;
        c["position"] = position++;
        columns.push_back(std::move(c));
      }
    } catch (const AppError&) {
      // A failure on one table must not lose the whole listing. The columns gathered so far are
      // thrown away, so an entry has either its full column list or an empty one.
      columns = Json::array();
    }
    Json entry = Json::object();
    entry["name"] = t.name;
    entry["schema"] = db;
    entry["type"] = t.type == "VIEW" ? "view" : "table";
    entry["columns"] = std::move(columns);
    entry["foreignKeys"] = Json::array();
    out.push_back(std::move(entry));
  }
  return out;
}

SchemaObjects ClickHouseProvider::list_schema_objects(std::string_view database) {
  SchemaObjects objects;
  // Views are not split off: they sit in tables with the type "view", and the other lists of the
  // result keep their defaults.
  objects.tables = list_tables_detailed(database);
  return objects;
}

std::optional<TableProperties> ClickHouseProvider::table_properties(std::string_view database,
                                                                    std::string_view table) {
  auto [db, name] = resolve_table_target(database, table);
  const bool totals = has_table_totals();
  // The last two columns are requested only where the server has them, so positions 2 and 3 of the
  // row exist only when totals is true. The branch that reads them must test the same flag.
  std::string sql = std::string("SELECT engine, sorting_key") + (totals ? ", total_rows, total_bytes" : "") +
                    " FROM system.tables WHERE database = " + quote_ch_string(db) + " AND name = " +
                    quote_ch_string(name);
  CompactAnswer a = parse_json_compact(fetch_text(conn(), ChRequest{sql, "JSONCompact", std::nullopt, {}}));
  if (a.rows.empty()) return std::nullopt;
  const ResultRow& row = a.rows[0];
  TableProperties p;
  std::string engine = value_to_text(at(row, 0));
  if (!engine.empty()) p.engine = engine;
  std::string sorting = value_to_text(at(row, 1));
  // The sorting key is shown through the comment field: a key of id, ts appears as ORDER BY (id,
  // ts). A table without one leaves the comment unset.
  if (!sorting.empty()) p.comment = "ORDER BY (" + sorting + ")";
  if (totals) {
    p.row_count = json_as_i64(at(row, 2));
    p.data_size = json_as_i64(at(row, 3));
  } else {
    // On older servers the two figures come from separate requests, each taking its system.parts
    // form.
    p.row_count = estimated_row_count(db, name);
    p.data_size = table_size(db, name);
  }
  return p;
}

TableStructure ClickHouseProvider::table_structure(std::string_view database, std::string_view table) {
  auto [db, name] = resolve_table_target(database, table);
  RelationalStructure rs;
  std::int32_t position = 0;
  for (auto& r : fetch_column_rows(db, name)) {
    StructureColumn c;
    c.name = r.name;
    c.data_type = r.type;
    c.nullable = parse_clickhouse_type(r.type).nullable;
    c.default_value = r.default_expression;
    c.is_primary_key = r.in_primary_key;
    // The key flag also stands for "indexed", since the catalogue query returns no other index
    // information. Positions count from 0 in the order the rows arrive, which is the table's
    // column order.
    c.is_indexed = r.in_primary_key;
    c.ordinal_position = position++;
    rs.columns.push_back(std::move(c));
  }
  rs.table_properties = table_properties(db, name);
  // Marks the structure as not editable for every table, whatever its engine or key.
  rs.is_editable = false;
  TableStructure out;
  out.kind = TableStructureKind::Relational;
  out.data = to_json(rs);
  return out;
}

std::string ClickHouseProvider::table_ddl(std::string_view database, std::string_view table) {
  auto [db, name] = resolve_table_target(database, table);
  CompactAnswer a = parse_json_compact(fetch_text(
      conn(), ChRequest{"SHOW CREATE TABLE " + qualified_ch_name(db, name), "JSONCompact", std::nullopt, {}}));
  // The statement comes back as the first cell of the first row. A missing row, a missing cell and
  // an empty text all lead to the same error below, so a returned DDL is not empty.
  if (!a.rows.empty() && !a.rows[0].empty()) {
    std::string text = value_to_text(a.rows[0][0]);
    if (!text.empty()) return text;
  }
  throw make_app_error(ErrorCode::QUERY_001, "No CREATE statement found for table " + db + "." + name);
}

std::string ClickHouseProvider::routine_ddl(std::string_view, std::string_view name, std::string_view,
                                            std::optional<std::string_view>) {
  throw make_app_error(ErrorCode::RES_003, "ClickHouse has no routine DDL for '" + std::string(name) + "'");
}

DatabaseInfoQueries ClickHouseProvider::overview_queries() const {
  DatabaseInfoQueries q;
  // These texts are only built here, not run. They use currentDatabase(), so their answers depend
  // on the database of the connection that runs them. The size is summed from active parts because
  // that form works on servers with or without total_bytes.
  q.table_count_sql = "SELECT count() AS count FROM system.tables WHERE database = currentDatabase()";
  q.version_sql = "SELECT version()";
  q.size_sql = "SELECT sum(bytes) AS size FROM system.parts WHERE active AND database = currentDatabase()";
  q.current_database_sql = "SELECT currentDatabase()";
  return q;
}

DescribeStatement ClickHouseProvider::describe_table_statement(std::string_view database,
                                                               std::string_view table) const {
  // Both texts start with two dashes, so SQL reads them as comments: running them returns no
  // columns.
  return DescribeStatement{"-- DESCRIBE " + qualified_ch_name(database, table),
                           "-- TABLE INFO: " + std::string(table)};
}

std::optional<std::string> ClickHouseProvider::columns_query(std::string_view schema, std::string_view table) const {
  // Servers before 19.11 have no `position`; they list the columns in the table's order.
  const bool has_position = !http_ || http_->version.first == 0 || http_->version > std::pair{19, 10};
  return "SELECT name, type, default_expression, is_in_primary_key FROM system.columns WHERE database = '" +
         escape_ch_literal(effective_database(schema)) + "' AND table = '" + escape_ch_literal(table) + "'" +
         (has_position ? " ORDER BY position" : "");
}

std::vector<ColumnDescriptor> ClickHouseProvider::normalize_columns(const std::vector<ResultRow>& rows) const {
  std::vector<ColumnDescriptor> out;
  for (const auto& row : rows) {
    ColumnDescriptor d;
    d.name = at(row, 0).is_string() ? at(row, 0).get<std::string>() : "";
    d.type = at(row, 1).is_string() ? at(row, 1).get<std::string>() : "";
    // The key flag is the fourth cell; a narrower row counts as not being part of the key.
    d.primary_key = row.size() > 3 && json_truthy(row[3]);
    ParsedChType p = parse_clickhouse_type(d.type);
    d.kind = p.kind;
    d.nullable = p.nullable;
    // Key columns are read-only whatever their type allows, because ClickHouse refuses to update a
    // column used in the key. Other columns follow the editability of their parsed type.
    d.editability = d.primary_key ? Editability::Readonly : p.editability;
    d.native_type_name = d.type;
    out.push_back(std::move(d));
  }
  return out;
}

// ---- statement builders ----

std::string ClickHouseProvider::export_select_statement(std::string_view table,
                                                        const std::optional<std::vector<std::string>>& columns,
                                                        const std::vector<FilterCondition>& filters) {
  std::string list;
  // An absent list and an empty list both mean all columns, which avoids a SELECT with nothing
  // between it and FROM.
  if (columns && !columns->empty()) {
    for (const auto& c : *columns) list += (list.empty() ? "" : ", ") + quote_ch_identifier(c);
  } else {
    list = "*";
  }
  std::string sql = "SELECT " + list + " FROM " + qualified_ch_name("", table);
  // Each filter keeps its operator, IS [NOT] NULL included; values are escaped literals.
  std::string where;
  for (const auto& f : filters) {
    if (auto condition = export_condition(f)) where += (where.empty() ? "" : " AND ") + *condition;
  }
  if (!where.empty()) sql += " WHERE " + where;
  return sql;
}

// The options are ignored, and one plain statement is returned whatever they say.
std::vector<std::string> ClickHouseProvider::truncate_statements(std::string_view table, const TruncateOptions&) {
  return {"TRUNCATE TABLE " + qualified_ch_name("", table)};
}

namespace {

// The JSON text of a cell of a decimal column (or an array of decimals) with the texts that are
// plain decimals written bare: the server's JSON reader takes no quoted decimal, and the results
// show decimals as their texts.
void append_decimal_cell(std::string& out, const Json& v) {
  std::string text;
  if (auto raw = raw_json_text(v)) {
    text = *raw;
  } else {
    json::append_value(text, v);
  }
  // Walks the JSON text and copies everything outside strings unchanged, so brackets, commas and
  // null survive. For ["1.50",null] the quote at 1 finds its end at 6, 1.50 is written bare, and
  // the walk resumes at the comma, giving [1.50,null]. Strings that are not plain decimals are
  // copied with their quotes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') {
      out += text[i];
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    // An unclosed string can leave end at the text's size, or one past it after a trailing
    // backslash, so both cuts are clamped to the size. Such a string is copied as it stands.
    const std::string_view inner = std::string_view(text).substr(i + 1, std::min(end, text.size()) - i - 1);
    if (end < text.size() && plain_decimal_text(inner)) {
      out += inner;
    } else {
      out.append(text, i, std::min(end + 1, text.size()) - i);
    }
    i = end;
  }
}

}  // namespace

namespace {

// The bytes a cell stands for: a bytes cell's, or those of a String column's text in their shown form.
std::optional<std::string> cell_bytes(const Json& cell, bool text_bytes) {
  // A bytes cell is recognised whatever the column's type. Plain text is turned back into bytes
  // only for columns marked as holding them; nullopt sends the cell on to the other writers.
  if (std::optional<BindBytes> bytes = bytes_cell_data(cell)) return std::string(bytes->data.begin(), bytes->data.end());
  if (text_bytes && cell.is_string()) return shown_text_bytes(cell.get_ref<const std::string&>());
  return std::nullopt;
}

// A JSON string of the bytes as they are: the server's JSON reader keeps every byte but the
// escaped ones.
void append_bytes_string(std::string& out, std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

InsertStatement ClickHouseProvider::insert_rows_statement(std::string_view table, const std::vector<std::string>& columns,
                                                          const std::vector<std::vector<Json>>& rows, const ColumnTypeMap* types) {
  std::string list;
  for (const auto& c : columns) list += (list.empty() ? "" : ", ") + quote_ch_identifier(c);
  // A missing cell (an empty CSV field) of a text column that takes no NULL is the empty text:
  // the server refuses null there.
  std::vector<bool> empty_text(columns.size(), false);
  std::vector<bool> decimals(columns.size(), false);
  std::vector<bool> text_bytes(columns.size(), false);
  // Without type information, or for a column missing from the map, all three flags stay false and
  // the cell is written by its JSON value alone.
  if (types != nullptr) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      auto it = types->find(columns[i]);
      if (it == types->end()) continue;
      // The match is on the exact type text, so Nullable(String) is left out and a null there
      // stays null.
      empty_text[i] = it->second == "String" || it->second == "LowCardinality(String)";
      text_bytes[i] = holds_text_bytes(it->second);
      // Decimals, nullable or in arrays; no type with texts of its own (labels, strings, tuples).
      const std::string& t = it->second;
      // Array(Nullable(Decimal(9, 4))) passes. Enum8('Decimal' = 1) contains the word but is
      // stopped by its quote, and Tuple(Decimal(9, 2), String) is stopped because a text inside it
      // could look like a number and would lose its quotes.
      decimals[i] = t.find("Decimal") != std::string::npos && t.find('\'') == std::string::npos &&
                    t.find("String") == std::string::npos && t.find("Tuple") == std::string::npos &&
                    t.find("Map") == std::string::npos;
    }
  }
  std::string out = "INSERT INTO " + qualified_ch_name("", table) + " (" + list + ") FORMAT JSONEachRow\n";
  for (const auto& row : rows) {
    out += '{';
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out += ',';
      json::append_string(out, columns[i]);
      out += ':';
      // The order of these branches is the rule: the empty text comes before the general null,
      // bytes come before decimals, and ready JSON text is copied before a value is serialised, so
      // that its digits are not rewritten.
      if (i < row.size() && row[i].is_null() && empty_text[i]) {
        out += "\"\"";
      } else if (auto bytes = i < row.size() ? cell_bytes(row[i], text_bytes[i]) : std::nullopt) {
        append_bytes_string(out, *bytes);
      } else if (i < row.size() && decimals[i]) {
        append_decimal_cell(out, row[i]);
      } else if (i < row.size()) {
        if (auto raw = raw_json_text(row[i])) {
          out += *raw;  // already JSON text, numbers as written
        } else {
          json::append_value(out, row[i]);
        }
      } else {
        // Reached when the row has fewer cells than there are columns, so each object still names
        // every column.
        json::append_null(out);
      }
    }
    out += "}\n";
  }
  // The values are part of the statement's body, one JSON object per line, so the other two
  // members are left empty.
  return {out, {}, {}};
}

std::string ClickHouseProvider::drop_object_statement(DropObjectKind kind, std::string_view name,
                                                      std::optional<std::string_view>) {
  switch (kind) {
    case DropObjectKind::Table:
    // A materialized view is dropped with DROP TABLE, which ClickHouse accepts for it, and so
    // shares the table's branch. Kinds other than these three are refused before any SQL is built.
    case DropObjectKind::MaterializedView:
      return "DROP TABLE " + qualified_ch_name("", name);
    case DropObjectKind::View:
      return "DROP VIEW " + qualified_ch_name("", name);
    default:
      throw make_app_error(ErrorCode::VALID_001, "ClickHouse cannot drop object of type '" +
                                                     std::string(drop_object_kind_name(kind)) + "'");
  }
}

std::string ClickHouseProvider::rename_table_statement(std::string_view database, std::string_view old_name,
                                                       std::string_view new_name) const {
  // Both names are qualified with the same database argument, so the new name is not left to the
  // session's current database.
  return "RENAME TABLE " + qualified_ch_name(database, old_name) + " TO " + qualified_ch_name(database, new_name);
}

StatementWithParams ClickHouseProvider::update_cell_statement(std::string_view, const Json&, std::string_view,
                                                              const Json&) const {
  // Throws for every input. A ClickHouse primary key orders the data without making rows unique,
  // so a statement aimed at one cell could change several rows.
  throw make_app_error(ErrorCode::RES_003,
                       "ClickHouse has no unique single-cell key; edit rows through the full-row change path");
}

}  // namespace qv
