/*
 * Writes the catalog queries whose answers describe a database and its tables, and turns the rows
 * of a column listing into column descriptors. The two halves are tied by position:
 * normalize_column_info reads cells by their place in the row, so the select lists in
 * columns_query_sql and the cell numbers there must change together. A listing starts with
 * columns_query_sql, and its rows then go to normalize_column_info with the same dialect. Nothing
 * here runs a statement or keeps state between calls.
 */
#include "providers/database/common/schema_introspection.hpp"

#include <charconv>

#include "support/text/ascii.hpp"

namespace qv {
namespace {

// Cut at every dot outside quotes: the first part is the schema, the second the table (further
// parts ignored).
std::pair<std::string, std::string> schema_and_table(std::string_view table,
                                                     std::string_view default_schema) {
  // With the default "public", orders gives {public, orders} and sales.orders.x gives {sales,
  // orders}. When there is no second dot, `next` is npos and substr takes the whole rest.
  std::size_t dot = first_name_dot(table);
  if (dot == std::string_view::npos) return {std::string(default_schema), name_part(table)};
  std::string_view rest = table.substr(dot + 1);
  std::size_t next = first_name_dot(rest);
  return {name_part(table.substr(0, dot)), name_part(rest.substr(0, next))};
}

// Cells are counted from 1, and 0 must not be passed, because it would get past the size test. An
// absent, null or non-text cell gives "", so callers cannot tell it from an empty text.
std::string text_cell(const ResultRow& row, std::size_t one_based) {
  if (row.size() < one_based || !row[one_based - 1].is_string()) return "";
  return row[one_based - 1].get<std::string>();
}

// Without a readable text the column counts as nullable; otherwise only the exact upper-case YES
// does.
bool nullable_cell(const ResultRow& row, std::size_t one_based) {
  if (row.size() < one_based || !row[one_based - 1].is_string()) return true;
  return row[one_based - 1].get<std::string>() == "YES";
}

// Fills what is the same for every dialect; the caller still has to set nullable, primary_key and
// auto_increment from its own cells.
ColumnDescriptor descriptor(std::string name, std::string type) {
  ColumnDescriptor d;
  d.name = std::move(name);
  d.type = std::move(type);
  d.kind = ColumnType{false, PrimitiveKind::String};
  d.editability = Editability::Native;
  d.unique = false;
  return d;
}

}  // namespace

// The texts stand in a fixed order: table count, version, size, database name, then encoding or
// collation. A nullopt means there is no query for that question in this dialect.
DatabaseInfoQueries database_info_queries(SqlDialect dialect) {
  switch (dialect) {
    case SqlDialect::MySql:
      return {"SELECT COUNT(*) as count FROM information_schema.tables WHERE table_schema = DATABASE()",
              "SELECT version()",
              "SELECT SUM(data_length + index_length) as size FROM information_schema.tables WHERE "
              "table_schema = DATABASE()",
              "SELECT DATABASE()",
              "SELECT DEFAULT_CHARACTER_SET_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME "
              "= DATABASE()"};
    case SqlDialect::PostgreSql:
      return {"SELECT COUNT(*) as count FROM information_schema.tables WHERE table_schema = 'public'",
              "SELECT version()", "SELECT pg_database_size(current_database()) as size",
              "SELECT current_database()",
              "SELECT pg_encoding_to_char(encoding) FROM pg_database WHERE datname = "
              "current_database()"};
    case SqlDialect::Sqlite:
      return {"SELECT COUNT(*) as count FROM sqlite_master WHERE type = 'table'",
              "SELECT sqlite_version()", std::nullopt, std::nullopt, std::nullopt};
    case SqlDialect::SqlServer:
      // sys.database_files counts size in pages of 8 KB, so 128 pages give 128 * 8 * 1024 =
      // 1048576 bytes. Type 0 keeps the data files and leaves out the log.
      return {"SELECT COUNT(*) AS count FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE'",
              "SELECT @@VERSION",
              "SELECT CAST(SUM(size) * 8 * 1024 AS BIGINT) AS size FROM sys.database_files WHERE "
              "type = 0",
              "SELECT DB_NAME()",
              "SELECT CAST(DATABASEPROPERTYEX(DB_NAME(), 'Collation') AS NVARCHAR(128))"};
    case SqlDialect::Oracle:
    case SqlDialect::Generic: break;
  }
  return {"SELECT 0 as count", "SELECT 'unknown' as version", std::nullopt, std::nullopt,
          std::nullopt};
}

std::string columns_query_sql(SqlDialect dialect, std::string_view schema_or_database,
                              std::string_view table) {
  // Only MySQL reads `schema_or_database`; PostgreSQL and SQL Server take the schema from the
  // table text itself.
  switch (dialect) {
    case SqlDialect::MySql:
      if (schema_or_database.empty()) return "DESCRIBE " + quote_identifier(dialect, table);
      return "DESCRIBE " + quote_identifier(dialect, schema_or_database) + "." +
             quote_identifier(dialect, table);
    case SqlDialect::PostgreSql: {
      auto [schema, name] = schema_and_table(table, "public");
      return "SELECT column_name, data_type, is_nullable, column_default, "
             "character_maximum_length, numeric_precision, numeric_scale FROM "
             "information_schema.columns WHERE table_schema = " +
             sql_string_literal(schema, StringEscaping::PostgreSql) +
             " AND table_name = " + sql_string_literal(name, StringEscaping::PostgreSql) +
             " ORDER BY ordinal_position";
    }
    case SqlDialect::Sqlite:
      return "PRAGMA table_info(" + sql_string_literal(table, StringEscaping::Standard) + ")";
    case SqlDialect::SqlServer: {
      auto [schema, name] = schema_and_table(table, "dbo");
      return "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, COLUMN_DEFAULT, "
             "CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, NUMERIC_SCALE FROM "
             "INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = N" +
             sql_string_literal(schema, StringEscaping::Standard) + " AND TABLE_NAME = N" +
             sql_string_literal(name, StringEscaping::Standard) + " ORDER BY ORDINAL_POSITION";
    }
    case SqlDialect::Oracle:
    case SqlDialect::Generic: break;
  }
  // An empty text means the dialect has no listing statement, so callers have to test for it
  // before running the answer.
  return {};
}

// Takes JSON integers and texts of decimal digits with an optional sign; floats, booleans and null
// give nullopt.
std::optional<std::int64_t> value_as_i64(const Json& cell) {
  if (cell.is_number_integer()) {
    // Read as signed, 9223372036854775808 would turn negative, so it is refused first.
    if (cell.is_number_unsigned() &&
        cell.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return cell.get<std::int64_t>();
  }
  if (cell.is_string()) {
    std::string_view s = cell.get_ref<const std::string&>();
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // The minus goes back before parsing, because the magnitude of -9223372036854775808 does not
    // fit a positive 64-bit value. A plus stays off, as from_chars does not accept one.
    std::string digits = negative ? "-" + std::string(s) : std::string(s);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::vector<ColumnDescriptor> normalize_column_info(SqlDialect dialect,
                                                    const std::vector<ResultRow>& rows) {
  std::vector<ColumnDescriptor> out;
  out.reserve(rows.size());
  for (const ResultRow& row : rows) {
    switch (dialect) {
      case SqlDialect::MySql: {
        // DESCRIBE answers Field, Type, Null, Key, Default, Extra, hence cells 1 to 4 and index 5
        // for Extra.
        ColumnDescriptor d = descriptor(text_cell(row, 1), text_cell(row, 2));
        d.nullable = nullable_cell(row, 3);
        d.primary_key = text_cell(row, 4).find("PRI") != std::string::npos;
        d.auto_increment = row.size() >= 6 && row[5].is_string() &&
                           row[5].get<std::string>().find("auto_increment") != std::string::npos;
        out.push_back(std::move(d));
        break;
      }
      case SqlDialect::Sqlite: {
        ColumnDescriptor d = descriptor(text_cell(row, 2), text_cell(row, 3));
        auto notnull = row.size() >= 4 ? value_as_i64(row[3]) : std::nullopt;
        // An absent or unreadable flag leaves the column nullable.
        d.nullable = !(notnull && *notnull != 0);
        auto pk = row.size() >= 6 ? value_as_i64(row[5]) : std::nullopt;
        // SQLite gives the column's place within the key, not a yes or no: a two-column key shows
        // 1 and 2, other columns 0.
        d.primary_key = pk && *pk > 0;
        d.auto_increment = ascii_upper(d.type).find("AUTOINCREMENT") != std::string::npos;
        out.push_back(std::move(d));
        break;
      }
      case SqlDialect::PostgreSql:
      case SqlDialect::SqlServer: {
        ColumnDescriptor d = descriptor(text_cell(row, 1), text_cell(row, 2));
        d.nullable = nullable_cell(row, 3);
        // The listing query selects nothing about keys, so false here does not prove that the
        // column is outside the primary key.
        d.primary_key = false;
        // A PostgreSQL serial column is known by its default, a call such as
        // nextval('orders_id_seq'::regclass).
        d.auto_increment = text_cell(row, 4).find("nextval") != std::string::npos;
        out.push_back(std::move(d));
        break;
      }
      case SqlDialect::Oracle:
      case SqlDialect::Generic: return out;
    }
  }
  return out;
}

}  // namespace qv
