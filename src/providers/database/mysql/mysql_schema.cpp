// The catalogue of the MySQL provider: databases, tables, columns, keys, structure and DDL,
// read from information_schema and SHOW statements with every value bound.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "providers/database/common/schema_introspection.hpp"
#include "providers/database/mysql/my_bind.hpp"
#include "providers/database/mysql/my_errors.hpp"
#include "providers/database/mysql/my_values.hpp"
#include "providers/database/mysql/mysql_provider.hpp"
#include "providers/database/mysql/provider_internals.hpp"
#include "domain/database/table_structure.hpp"
#include "support/sql/dialect.hpp"

namespace qv {

using my::MyConnection;
using my::MyError;
using my::MyLease;

struct MySqlProvider::TextRows {
  std::vector<std::string> names;
  std::vector<std::vector<std::optional<std::string>>> rows;

  std::size_t size() const { return rows.size(); }
  int index(std::string_view name) const {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i].size() != name.size()) continue;
      bool same = true;
      for (std::size_t k = 0; k < name.size() && same; ++k) {
        same = std::tolower(static_cast<unsigned char>(names[i][k])) == std::tolower(static_cast<unsigned char>(name[k]));
      }
      if (same) return static_cast<int>(i);
    }
    return -1;
  }
  std::optional<std::string> opt(std::size_t row, std::string_view name) const {
    int i = index(name);
    if (i < 0 || static_cast<std::size_t>(i) >= rows[row].size()) return std::nullopt;
    return rows[row][static_cast<std::size_t>(i)];
  }
  std::optional<std::string> at(std::size_t row, std::size_t col) const {
    if (col >= rows[row].size()) return std::nullopt;
    return rows[row][col];
  }
  std::string text(std::size_t row, std::string_view name) const { return opt(row, name).value_or(""); }
  std::optional<std::int64_t> integer(std::size_t row, std::string_view name) const {
    auto v = opt(row, name);
    if (!v) return std::nullopt;
    char* end = nullptr;
    long long n = std::strtoll(v->c_str(), &end, 10);
    if (v->empty() || end != v->c_str() + v->size()) return std::nullopt;
    return n;
  }
};

namespace {

AppError not_connected() { return make_app_error(ErrorCode::CONN_008, "Not connected to database"); }

std::string quote(std::string_view name) { return quote_identifier(SqlDialect::MySql, name); }

std::optional<std::string> cell_text(const my::Cell& c) {
  switch (c.kind) {
    case my::Cell::Kind::Null: return std::nullopt;
    case my::Cell::Kind::Int: return std::to_string(c.i);
    case my::Cell::Kind::UInt: return std::to_string(c.u);
    case my::Cell::Kind::Double: return fmt::format("{}", c.d);
    case my::Cell::Kind::Text: return my::lossy_utf8(c.bytes);
    case my::Cell::Kind::Temporal:
      if (c.is_time) return fmt::format("{}{:02}:{:02}:{:02}", c.negative ? "-" : "", c.hour, c.minute, c.second);
      return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  }
  return std::nullopt;
}

my::MyParams text_params(const std::vector<std::string>& values) {
  my::MyParams out;
  for (const auto& v : values) {
    my::MyParam p;
    p.kind = my::MyParam::Kind::Text;
    p.text = v;
    out.push_back(std::move(p));
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string rfc3339_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

Json column_schema(const std::optional<std::string>& name, const std::optional<std::string>& type,
                   const std::optional<std::string>& nullable, const std::optional<std::string>& def,
                   const std::optional<std::string>& comment, const std::optional<std::string>& key,
                   const std::optional<std::string>& position, bool foreign) {
  Json c = Json::object();
  c["name"] = name.value_or("");
  c["type"] = upper(type.value_or(""));
  c["nullable"] = nullable.value_or("") == "YES";
  const std::string k = key.value_or("");
  c["isPrimaryKey"] = k == "PRI";
  c["isUnique"] = k == "PRI" || k == "UNI";
  c["isForeignKey"] = foreign;
  if (def) c["defaultValue"] = *def;
  if (comment && !comment->empty()) c["comment"] = *comment;
  if (position) {
    char* end = nullptr;
    long n = std::strtol(position->c_str(), &end, 10);
    if (!position->empty() && end == position->c_str() + position->size()) c["position"] = n;
  }
  return c;
}

}  // namespace

// ---- statement helpers ----

MySqlProvider::TextRows MySqlProvider::fetch_rows_on(MyConnection& conn, std::string_view sql,
                                                     const std::vector<std::string>& params) {
  TextRows out;
  auto on_row = [&](const std::vector<my::ColumnInfo>& cols, const std::vector<my::Cell>& cells) {
    if (out.names.empty()) {
      for (const auto& c : cols) out.names.push_back(c.name);
    }
    std::vector<std::optional<std::string>> row;
    row.reserve(cells.size());
    for (const auto& c : cells) row.push_back(cell_text(c));
    out.rows.push_back(std::move(row));
  };
  if (params.empty()) {
    conn.query(sql, on_row);
  } else {
    conn.execute(sql, text_params(params), on_row);
  }
  return out;
}

MySqlProvider::TextRows MySqlProvider::fetch_rows(std::string_view sql, const std::vector<std::string>& params) {
  auto pool = require_pool();
  MyLease lease = pool->acquire();
  return fetch_rows_on(*lease, sql, params);
}

MySqlProvider::TextRows MySqlProvider::metadata_rows(std::string_view sql, const std::vector<std::string>& params) {
  std::unique_lock lock(pinned_->mutex);
  if (pinned_->conn) {
    try {
      return fetch_rows_on(*pinned_->conn, sql, params);
    } catch (...) {
      if (pinned_->conn->unusable()) {
        pinned_->conn.reset();
        pinned_->broken = true;
      }
      throw;
    }
  }
  lock.unlock();
  auto pool = pool_handle().pool;
  if (!pool) throw MyError(my::MyErrorKind::PoolClosed, "attempted to acquire a connection on a closed pool");
  MyLease lease = pool->acquire();
  return fetch_rows_on(*lease, sql, params);
}

std::string MySqlProvider::schema_or_current(std::string_view schema) {
  if (!schema.empty()) return std::string(schema);
  TextRows r;
  try {
    r = fetch_rows("SELECT DATABASE()", {});
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::QUERY_001, "Failed to get current database: ", e);
  }
  if (r.size() != 1 || !r.at(0, 0)) {
    throw make_app_error(ErrorCode::QUERY_001, "Failed to get current database: no database selected");
  }
  return *r.at(0, 0);
}

// ---- databases ----

std::vector<std::string> MySqlProvider::list_databases() {
  require_pool();
  TextRows r;
  try {
    r = fetch_rows("SHOW DATABASES", {});
  } catch (const MyError& e) {
    std::fprintf(stderr, "SHOW DATABASES failed: %s, trying information_schema\n", e.text().c_str());
    try {
      r = fetch_rows("SELECT SCHEMA_NAME as `Database` FROM information_schema.SCHEMATA ORDER BY SCHEMA_NAME", {});
    } catch (const MyError& e2) {
      throw my::refined_error(ErrorCode::SCHEMA_001, "Failed to get databases from information_schema: ", e2);
    }
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (auto name = r.at(i, 0)) out.push_back(*name);
  }
  return out;
}

DatabaseInfo MySqlProvider::database_info(std::string_view database) {
  DatabaseInfo info;
  info.name = std::string(database);
  info.size = 0;
  info.table_count = 0;
  if (!pool_handle().pool) return info;
  // The real figures when the catalogue answers; the zero figures otherwise.
  try {
    TextRows r = fetch_rows(
        "SELECT CAST(COALESCE(SUM(t.DATA_LENGTH + t.INDEX_LENGTH), 0) AS SIGNED) AS size, "
        "CAST(COUNT(t.TABLE_NAME) AS SIGNED) AS table_count, s.DEFAULT_CHARACTER_SET_NAME AS charset, "
        "s.DEFAULT_COLLATION_NAME AS collation FROM information_schema.SCHEMATA s "
        "LEFT JOIN information_schema.TABLES t ON t.TABLE_SCHEMA = s.SCHEMA_NAME "
        "WHERE s.SCHEMA_NAME = ? GROUP BY s.DEFAULT_CHARACTER_SET_NAME, s.DEFAULT_COLLATION_NAME",
        {std::string(database)});
    if (r.size() == 1) {
      info.size = r.integer(0, "size").value_or(0);
      info.table_count = r.integer(0, "table_count").value_or(0);
      info.charset = r.opt(0, "charset");
      info.collation = r.opt(0, "collation");
    }
  } catch (const MyError&) {
  }
  return info;
}

void MySqlProvider::create_database(std::string_view name, const CreateDatabaseOptions& options) {
  auto pool = require_pool();
  std::optional<std::string> charset, collation;
  if (auto it = options.find("charset"); it != options.end()) charset = it->second;
  if (auto it = options.find("collation"); it != options.end()) collation = it->second;
  // A charset given alone takes its own default collation.
  if (!charset && !collation) {
    charset = "utf8mb4";
    collation = "utf8mb4_unicode_ci";
  }
  for (const auto* v : {&charset, &collation}) {
    if (*v && !my::is_charset_token(**v)) {
      throw make_app_error(ErrorCode::VALID_001, fmt::format("Invalid charset/collation value: '{}'", **v));
    }
  }
  std::string sql = "CREATE DATABASE IF NOT EXISTS " + quote(name);
  if (charset) sql += " CHARACTER SET " + *charset;
  if (collation) sql += " COLLATE " + *collation;
  try {
    MyLease lease = pool->acquire();
    lease->command(sql);
  } catch (const MyError& e) {
    throw my::wire_error(ErrorCode::SCHEMA_005, "Failed to create database: ", e);
  }
}

void MySqlProvider::drop_database(std::string_view name) {
  auto pool = require_pool();
  try {
    MyLease lease = pool->acquire();
    lease->command("DROP DATABASE IF EXISTS " + quote(name));
  } catch (const MyError& e) {
    throw my::wire_error(ErrorCode::QUERY_001, "Failed to drop database: ", e);
  }
}

void MySqlProvider::rename_database(std::string_view old_name, std::string_view new_name) {
  require_pool();
  const std::string old_db(old_name), new_db(new_name);
  TextRows info;
  try {
    info = fetch_rows(
        "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?",
        {old_db});
  } catch (const MyError& e) {
    throw my::wire_error(ErrorCode::QUERY_001, fmt::format("Failed to get database info for '{}': ", old_db), e);
  }
  if (info.size() == 0) throw make_app_error(ErrorCode::QUERY_001, fmt::format("Database '{}' not found", old_db));
  const std::string charset = info.text(0, "DEFAULT_CHARACTER_SET_NAME");
  const std::string collation = info.text(0, "DEFAULT_COLLATION_NAME");
  struct Count {
    const char* sql;
    const char* what;
    const char* failure;
  };
  static constexpr Count kCounts[] = {
      {"SELECT COUNT(*) FROM information_schema.views WHERE table_schema = ?", "view", "views"},
      {"SELECT COUNT(*) FROM information_schema.routines WHERE routine_schema = ?", "routine", "routines"},
      {"SELECT COUNT(*) FROM information_schema.events WHERE event_schema = ?", "event", "events"},
      {"SELECT COUNT(*) FROM information_schema.triggers WHERE trigger_schema = ?", "trigger", "triggers"},
  };
  std::vector<std::string> parts;
  for (const Count& c : kCounts) {
    TextRows r;
    try {
      r = fetch_rows(c.sql, {old_db});
    } catch (const MyError& e) {
      throw my::wire_error(ErrorCode::QUERY_001, fmt::format("Cannot verify {} for rename safety: ", c.failure), e);
    }
    long long n = r.size() ? std::strtoll(r.at(0, 0).value_or("0").c_str(), nullptr, 10) : 0;
    if (n > 0) parts.push_back(fmt::format("{} {}(s)", n, c.what));
  }
  if (!parts.empty()) {
    std::string joined = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) joined += ", " + parts[i];
    throw make_app_error(ErrorCode::QUERY_001,
                         fmt::format("Cannot rename database '{}': contains {}. These objects cannot be moved with "
                                     "RENAME TABLE. Please migrate manually.",
                                     old_db, joined));
  }
  for (const std::string* v : {&charset, &collation}) {
    if (!my::is_charset_token(*v)) {
      throw make_app_error(ErrorCode::VALID_001, fmt::format("Invalid charset/collation value: '{}'", *v));
    }
  }
  auto pool = require_pool();
  try {
    MyLease lease = pool->acquire();
    lease->command("CREATE DATABASE " + quote(new_db) + " CHARACTER SET " + charset + " COLLATE " + collation);
  } catch (const MyError& e) {
    throw my::wire_error(ErrorCode::SCHEMA_005, fmt::format("Failed to create database '{}': ", new_db), e);
  }
  auto list_tables_of = [&](const char* failure) {
    TextRows r;
    try {
      r = fetch_rows("SHOW FULL TABLES FROM " + quote(old_db), {});
    } catch (const MyError& e) {
      throw my::wire_error(ErrorCode::QUERY_001, fmt::format(fmt::runtime(failure), old_db), e);
    }
    std::vector<std::string> names;
    for (std::size_t i = 0; i < r.size(); ++i) names.push_back(r.at(i, 0).value_or(""));
    return names;
  };
  for (const std::string& table : list_tables_of("Failed to list tables in '{}': ")) {
    try {
      MyLease lease = pool->acquire();
      lease->command("RENAME TABLE " + quote(old_db) + "." + quote(table) + " TO " + quote(new_db) + "." + quote(table));
    } catch (const MyError& e) {
      throw my::wire_error(ErrorCode::QUERY_001,
                           fmt::format("Failed to move table '{}' from '{}' to '{}': ", table, old_db, new_db), e);
    }
  }
  // The old database goes only when it is found empty now: anything created meanwhile, or any
  // table that could not be moved, keeps it.
  std::vector<std::string> left = list_tables_of("Failed to list tables in '{}': ");
  if (!left.empty()) {
    std::string names = left[0];
    for (std::size_t i = 1; i < left.size() && i < 10; ++i) names += ", " + left[i];
    if (left.size() > 10) names += ", ...";
    throw make_app_error(ErrorCode::QUERY_001,
                         fmt::format("Database '{}' was not dropped: {} table(s) are still in it ({}); the moved "
                                     "tables are in '{}'",
                                     old_db, left.size(), names, new_db));
  }
  try {
    MyLease lease = pool->acquire();
    lease->command("DROP DATABASE IF EXISTS " + quote(old_db));
  } catch (const MyError& e) {
    throw my::wire_error(ErrorCode::QUERY_001, fmt::format("Failed to drop old database '{}': ", old_db), e);
  }
}

void MySqlProvider::switch_database(std::string_view database) {
  if (!connection_string_) throw not_connected();
  const std::string url = *connection_string_;
  if (url.rfind('@') == std::string::npos && url.find("://") == std::string::npos) {
    throw make_app_error(ErrorCode::CONN_001, "Cannot parse connection string for database switch");
  }
  const std::string next = my::url_with_database(url, database);
  ProviderOptions options = options_;
  disconnect();
  connect_with_config(next, options);
}

std::optional<std::string> MySqlProvider::current_database() {
  require_pool();
  TextRows r;
  try {
    r = fetch_rows("SELECT DATABASE()", {});
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::QUERY_001, "Failed to get current database: ", e);
  }
  if (r.size() == 0) return std::nullopt;
  return r.at(0, 0);
}

// ---- tables ----

std::vector<TableInfo> MySqlProvider::list_tables_on(MyConnection& conn, std::string_view database) {
  TextRows r;
  try {
    r = fetch_rows_on(conn, database.empty() ? "SHOW FULL TABLES" : "SHOW FULL TABLES FROM " + quote(database), {});
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::SCHEMA_006, "Failed to get tables: ", e);
  }
  std::vector<TableInfo> out;
  for (std::size_t i = 0; i < r.size(); ++i) {
    auto name = r.at(i, 0);
    if (!name) continue;
    TableInfo t;
    t.name = *name;
    t.type = r.at(i, 1).value_or("").find("VIEW") != std::string::npos ? "VIEW" : "TABLE";
    out.push_back(std::move(t));
  }
  if (!database.empty()) {
    try {
      TextRows routines = fetch_rows_on(
          conn, "SELECT routine_name, routine_type FROM information_schema.routines WHERE routine_schema = ?",
          {std::string(database)});
      for (std::size_t i = 0; i < routines.size(); ++i) {
        auto name = routines.at(i, 0);
        auto type = routines.at(i, 1);
        if (!name || !type) continue;
        TableInfo t;
        t.name = *name;
        t.type = upper(*type);
        out.push_back(std::move(t));
      }
    } catch (const MyError&) {
    }
  }
  return out;
}

std::vector<TableInfo> MySqlProvider::list_tables(std::string_view database, bool) {
  auto pool = require_pool();
  MyLease lease;
  try {
    lease = pool->acquire();
  } catch (const MyError& e) {
    throw my::wire_error(ErrorCode::CONN_001, "Failed to acquire connection: ", e);
  }
  return list_tables_on(*lease, database);
}

std::vector<TableInfo> MySqlProvider::list_tables_tracked(std::string_view query_id, std::string_view database,
                                                          bool) {
  auto pool = require_pool();
  const std::string id(query_id);
  registry_->register_query(id);
  struct Guard {
    my::TrackedRegistry* r;
    std::string id;
    ~Guard() {
      r->remove_if(id, 0);
      r->drop_pending(id);
    }
  } guard{registry_.get(), id};
  MyLease lease;
  try {
    lease = pool->acquire();
  } catch (const MyError& e) {
    throw my::wire_error(ErrorCode::CONN_001, "Failed to acquire connection: ", e);
  }
  my::TrackedConnection tracked(std::move(lease), registry_.get(), id);
  try {
    tracked.capture();
  } catch (const MyError& e) {
    throw my::wire_error(ErrorCode::QUERY_001, "Failed to capture CONNECTION_ID: ", e);
  }
  if (registry_->take_pending_cancel(id)) {
    tracked.conn().mark_unusable();
    throw make_app_error(ErrorCode::QUERY_002, "Query cancelled before execution");
  }
  std::vector<TableInfo> out;
  try {
    out = list_tables_on(tracked.conn(), database);
  } catch (...) {
    tracked.release();
    throw;
  }
  tracked.release();
  return out;
}

std::optional<std::int64_t> MySqlProvider::table_size(std::string_view schema, std::string_view table) {
  require_pool();
  const std::string db = schema_or_current(schema);
  TextRows r;
  try {
    r = fetch_rows(
        "SELECT CAST(DATA_LENGTH + INDEX_LENGTH AS SIGNED) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND "
        "TABLE_NAME = ?",
        {db, std::string(table)});
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::SCHEMA_008, "Failed to get table info: ", e);
  }
  if (r.size() == 0 || !r.at(0, 0)) return std::nullopt;
  return std::strtoll(r.at(0, 0)->c_str(), nullptr, 10);
}

std::optional<std::int64_t> MySqlProvider::estimated_row_count(std::string_view schema, std::string_view table) {
  require_pool();
  const std::string db = schema_or_current(schema);
  TextRows r;
  try {
    r = fetch_rows(
        "SELECT CAST(TABLE_ROWS AS SIGNED) as estimated_count FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? "
        "AND TABLE_NAME = ?",
        {db, std::string(table)});
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::QUERY_001, "Failed to get estimated count: ", e);
  }
  if (r.size() == 0 || !r.at(0, 0)) return std::nullopt;
  return std::strtoll(r.at(0, 0)->c_str(), nullptr, 10);
}

std::vector<TableColumnInfo> MySqlProvider::table_columns(std::string_view database, std::string_view,
                                                          std::string_view table) {
  require_pool();
  const std::vector<std::string> params{std::string(database), std::string(table)};
  TextRows cols, fks;
  try {
    cols = fetch_rows(
        "SELECT COLUMN_NAME AS column_name, COLUMN_TYPE AS column_type, IS_NULLABLE AS is_nullable, "
        "COLUMN_DEFAULT AS column_default, COLUMN_COMMENT AS column_comment, COLUMN_KEY AS column_key, "
        "ORDINAL_POSITION AS ordinal_position FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND "
        "TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
        params);
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::SCHEMA_010, "Failed to fetch MySQL columns: ", e);
  }
  std::vector<TableColumnInfo> out;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    TableColumnInfo c;
    c.name = cols.text(i, "column_name");
    c.type = upper(cols.text(i, "column_type"));
    c.nullable = cols.text(i, "is_nullable") == "YES";
    c.default_value = cols.opt(i, "column_default");
    const std::string key = cols.text(i, "column_key");
    c.is_primary_key = key == "PRI";
    c.is_unique = key == "PRI" || key == "UNI";
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Json> MySqlProvider::list_tables_detailed(std::string_view database) {
  std::vector<TableInfo> entries = list_tables(database, false);
  const std::vector<std::string> db{std::string(database)};
  TextRows cols, fk_cols, fks;
  try {
    cols = fetch_rows(
        "SELECT TABLE_NAME AS table_name, COLUMN_NAME AS column_name, COLUMN_TYPE AS column_type, "
        "IS_NULLABLE AS is_nullable, COLUMN_DEFAULT AS column_default, COLUMN_COMMENT AS column_comment, "
        "COLUMN_KEY AS column_key, ORDINAL_POSITION AS ordinal_position FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME, ORDINAL_POSITION",
        db);
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::SCHEMA_010, "Failed to batch-fetch MySQL columns: ", e);
  }
  try {
    fk_cols = fetch_rows(
        "SELECT DISTINCT TABLE_NAME AS table_name, COLUMN_NAME AS column_name FROM information_schema.KEY_COLUMN_USAGE "
        "WHERE TABLE_SCHEMA = ? AND REFERENCED_TABLE_NAME IS NOT NULL",
        db);
    fks = fetch_rows(
        "SELECT TABLE_NAME AS table_name, CONSTRAINT_NAME AS constraint_name, COLUMN_NAME AS column_name, "
        "REFERENCED_TABLE_NAME AS referenced_table, REFERENCED_COLUMN_NAME AS referenced_column, "
        "ORDINAL_POSITION AS ordinal_position FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = ? "
        "AND REFERENCED_TABLE_NAME IS NOT NULL ORDER BY TABLE_NAME, CONSTRAINT_NAME, ORDINAL_POSITION",
        db);
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::SCHEMA_010, "Failed to batch-fetch MySQL foreign keys: ", e);
  }
  std::set<std::pair<std::string, std::string>> fk_set;
  for (std::size_t i = 0; i < fk_cols.size(); ++i) {
    auto t = fk_cols.opt(i, "table_name");
    auto c = fk_cols.opt(i, "column_name");
    if (t && c) fk_set.emplace(*t, *c);
  }
  std::unordered_map<std::string, Json> columns_by_table;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    std::string table = cols.text(i, "table_name");
    auto name = cols.opt(i, "column_name");
    Json c = column_schema(name, cols.opt(i, "column_type"), cols.opt(i, "is_nullable"), cols.opt(i, "column_default"),
                           cols.opt(i, "column_comment"), cols.opt(i, "column_key"), cols.opt(i, "ordinal_position"),
                           fk_set.count({table, name.value_or("")}) != 0);
    auto& list = columns_by_table[table];
    if (list.is_null()) list = Json::array();
    list.push_back(std::move(c));
  }
  std::map<std::pair<std::string, std::string>, Json> constraints;
  for (std::size_t i = 0; i < fks.size(); ++i) {
    auto key = std::make_pair(fks.text(i, "table_name"), fks.text(i, "constraint_name"));
    Json& fk = constraints[key];
    if (fk.is_null()) fk = Json{{"name", key.second}, {"columns", Json::array()}, {"referencedTable", ""},
                                {"referencedColumns", Json::array()}};
    fk["columns"].push_back(fks.text(i, "column_name"));
    fk["referencedColumns"].push_back(fks.text(i, "referenced_column"));
    fk["referencedTable"] = fks.text(i, "referenced_table");
  }
  std::unordered_map<std::string, Json> fks_by_table;
  for (auto& [key, fk] : constraints) {
    auto& list = fks_by_table[key.first];
    if (list.is_null()) list = Json::array();
    list.push_back(std::move(fk));
  }
  std::vector<Json> out;
  for (const TableInfo& e : entries) {
    if (e.type != "TABLE" && e.type != "VIEW") continue;
    Json t = Json::object();
    t["name"] = e.name;
    t["type"] = e.type == "VIEW" ? "view" : "table";
    auto cit = columns_by_table.find(e.name);
    t["columns"] = cit != columns_by_table.end() ? std::move(cit->second) : Json::array();
    auto fit = fks_by_table.find(e.name);
    t["foreignKeys"] = fit != fks_by_table.end() ? std::move(fit->second) : Json::array();
    out.push_back(std::move(t));
  }
  return out;
}

SchemaObjects MySqlProvider::list_schema_objects(std::string_view database) {
  SchemaObjects objects;
  objects.tables = list_tables_detailed(database);
  (void)rfc3339_now;
  return objects;
}

// ---- columns and keys ----

namespace {

// "{label} failed for {database}.{table}: {error}"; unavailable for a refused privilege.
AppError schema_load_error(std::string_view label, std::string_view database, std::string_view table,
                           const MyError& e) {
  return my::map_connection_lost(
      e, make_app_error(ErrorCode::QUERY_001, fmt::format("{} failed for {}.{}: {}", label, database, table, e.text())));
}

bool access_refused(const MyError& e) { return e.is_server() && (e.number() == 1044 || e.number() == 1142); }

AppError no_relation(std::string_view label, std::string_view database, std::string_view table) {
  return make_app_error(ErrorCode::RES_001, fmt::format("{}: no visible relation {}.{} (absent or not granted)", label,
                                                        database, table));
}

}  // namespace

MetadataAnswer<std::string> MySqlProvider::primary_key_columns(std::string_view database, std::string_view table) {
  static constexpr std::string_view kLabel = "primary-key lookup";
  TextRows r;
  try {
    r = metadata_rows(
        "SELECT s.COLUMN_NAME AS column_name,\nc.EXTRA AS column_extra\nFROM information_schema.TABLES t\n"
        "LEFT JOIN information_schema.STATISTICS s\nON s.TABLE_SCHEMA = t.TABLE_SCHEMA\n"
        "AND s.TABLE_NAME = t.TABLE_NAME\nAND s.INDEX_NAME = 'PRIMARY'\nLEFT JOIN information_schema.COLUMNS c\n"
        "ON c.TABLE_SCHEMA = s.TABLE_SCHEMA\nAND c.TABLE_NAME = s.TABLE_NAME\nAND c.COLUMN_NAME = s.COLUMN_NAME\n"
        "WHERE t.TABLE_SCHEMA = ? AND t.TABLE_NAME = ?\nORDER BY s.SEQ_IN_INDEX",
        {std::string(database), std::string(table)});
  } catch (const MyError& e) {
    if (access_refused(e)) return MetadataAnswer<std::string>::unavailable();
    throw schema_load_error(kLabel, database, table, e);
  }
  if (r.size() == 0) throw no_relation(kLabel, database, table);
  std::vector<std::string> names;
  bool invisible = false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    auto name = r.opt(i, "column_name");
    if (!name) continue;
    if (auto extra = r.opt(i, "column_extra"); extra && upper(*extra).find("INVISIBLE") != std::string::npos) {
      invisible = true;
    }
    names.push_back(*name);
  }
  if (invisible) names.clear();
  return MetadataAnswer<std::string>::list(std::move(names));
}

MetadataAnswer<TableColumnDescriptor> MySqlProvider::load_column_descriptors(std::string_view database,
                                                                             std::string_view table) {
  static constexpr std::string_view kLabel = "column descriptor load";
  TextRows r;
  try {
    r = metadata_rows(
        "SELECT\ncolumn_name,\ndata_type,\ncolumn_type,\nis_nullable,\ncharacter_maximum_length,\nnumeric_precision,\n"
        "numeric_scale,\ncharacter_set_name,\ncollation_name\nFROM information_schema.columns\n"
        "WHERE table_schema = ? AND table_name = ?\nORDER BY ordinal_position",
        {std::string(database), std::string(table)});
  } catch (const MyError& e) {
    if (access_refused(e)) return MetadataAnswer<TableColumnDescriptor>::unavailable();
    throw schema_load_error(kLabel, database, table, e);
  }
  if (r.size() == 0) throw no_relation(kLabel, database, table);
  std::vector<TableColumnDescriptor> out;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const std::string data_type = upper(r.text(i, "data_type"));
    const std::string column_type = lower(r.text(i, "column_type"));
    auto details = std::make_shared<my::MysqlTypeDetails>();
    details->data_type = my::classify_data_type(data_type);
    details->is_unsigned = column_type.find("unsigned") != std::string::npos;
    const auto t = static_cast<int>(details->data_type);
    details->binary = t >= static_cast<int>(my::MysqlDataType::Binary) && t <= static_cast<int>(my::MysqlDataType::LongBlob);
    if (auto open = column_type.find('('); open != std::string::npos) {
      std::size_t k = open + 1;
      while (k < column_type.size() && std::isspace(static_cast<unsigned char>(column_type[k]))) ++k;
      std::size_t start = k;
      while (k < column_type.size() && std::isdigit(static_cast<unsigned char>(column_type[k]))) ++k;
      if (k > start && k - start <= 10) {
        unsigned long long n = std::strtoull(column_type.substr(start, k - start).c_str(), nullptr, 10);
        if (n <= 0xFFFFFFFFull) {
          if (t <= static_cast<int>(my::MysqlDataType::BigInt)) {
            details->display_width = static_cast<std::uint32_t>(n);
          } else {
            details->length = static_cast<std::uint32_t>(n);
          }
        }
      }
    }
    for (auto [field, name] : {std::pair{&details->precision, "numeric_precision"}, std::pair{&details->scale, "numeric_scale"}}) {
      if (auto n = r.integer(i, name); n && *n >= 0 && *n <= 255) *field = static_cast<std::uint8_t>(*n);
    }
    details->character_set = r.opt(i, "character_set_name");
    details->collation = r.opt(i, "collation_name");
    TableColumnDescriptor d;
    d.descriptor.name = r.text(i, "column_name");
    auto row = my::type_table_row(data_type);
    d.descriptor.type = row ? std::string(row->text) : lower(data_type);
    d.descriptor.kind = ColumnType{false, row ? row->kind : PrimitiveKind::String};
    d.descriptor.editability = row ? Editability::Native : Editability::Readonly;
    d.descriptor.nullable = r.text(i, "is_nullable") == "YES";
    d.details = std::move(details);
    out.push_back(std::move(d));
  }
  return MetadataAnswer<TableColumnDescriptor>::list(std::move(out));
}

// ---- structure and DDL ----

TableStructure MySqlProvider::table_structure(std::string_view database, std::string_view table) {
  auto pool = require_pool();
  const std::vector<std::string> params{std::string(database), std::string(table)};
  // The reads run one after another on one pooled connection.
  MyLease lease;
  auto fetch = [&](const char* sql, std::string_view message) -> TextRows {
    try {
      if (!lease) lease = pool->acquire();
      return fetch_rows_on(*lease, sql, params);
    } catch (const MyError& e) {
      throw my::refined_error(ErrorCode::QUERY_001, message, e);
    }
  };
  TextRows constraints = fetch(
      "SELECT kcu.COLUMN_NAME, tc.CONSTRAINT_TYPE, kcu.CONSTRAINT_NAME\nFROM information_schema.KEY_COLUMN_USAGE kcu\n"
      "JOIN information_schema.TABLE_CONSTRAINTS tc\nON kcu.CONSTRAINT_NAME = tc.CONSTRAINT_NAME\n"
      "AND kcu.TABLE_SCHEMA = tc.TABLE_SCHEMA\nAND kcu.TABLE_NAME = tc.TABLE_NAME\n"
      "WHERE kcu.TABLE_SCHEMA = ? AND kcu.TABLE_NAME = ?",
      "Failed to fetch constraint metadata: ");
  TextRows columns = fetch(
      "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT,\nCOLUMN_COMMENT, COLLATION_NAME, "
      "CHARACTER_SET_NAME, EXTRA,\nORDINAL_POSITION\nFROM information_schema.COLUMNS\n"
      "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?\nORDER BY ORDINAL_POSITION",
      "Failed to fetch columns: ");
  TextRows indexes = fetch(
      "SELECT INDEX_NAME, COLUMN_NAME, NON_UNIQUE, INDEX_TYPE,\nSEQ_IN_INDEX, CARDINALITY\n"
      "FROM information_schema.STATISTICS\nWHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?\nORDER BY INDEX_NAME, SEQ_IN_INDEX",
      "Failed to fetch indexes: ");
  TextRows fks = fetch(
      "SELECT kcu.CONSTRAINT_NAME,\nkcu.COLUMN_NAME,\nkcu.REFERENCED_TABLE_NAME,\nkcu.REFERENCED_COLUMN_NAME,\n"
      "kcu.ORDINAL_POSITION,\nrc.DELETE_RULE,\nrc.UPDATE_RULE\nFROM information_schema.KEY_COLUMN_USAGE kcu\n"
      "JOIN information_schema.REFERENTIAL_CONSTRAINTS rc\nON kcu.CONSTRAINT_NAME = rc.CONSTRAINT_NAME\n"
      "AND kcu.CONSTRAINT_SCHEMA = rc.CONSTRAINT_SCHEMA\nWHERE kcu.TABLE_SCHEMA = ?\nAND kcu.TABLE_NAME = ?\n"
      "AND kcu.REFERENCED_TABLE_NAME IS NOT NULL\nORDER BY kcu.CONSTRAINT_NAME, kcu.ORDINAL_POSITION",
      "Failed to fetch foreign keys: ");
  TextRows triggers = fetch(
      "SELECT TRIGGER_NAME, EVENT_MANIPULATION, ACTION_TIMING,\nACTION_STATEMENT\nFROM information_schema.TRIGGERS\n"
      "WHERE EVENT_OBJECT_SCHEMA = ? AND EVENT_OBJECT_TABLE = ?",
      "Failed to fetch triggers: ");
  TextRows checks;
  // MariaDB names check constraints per table (CONSTRAINT_1 on every table) and lists the table
  // in CHECK_CONSTRAINTS; MySQL 8 names them per schema and has no such column.
  try {
    checks = fetch(
        "SELECT CONSTRAINT_NAME, CHECK_CLAUSE\nFROM information_schema.CHECK_CONSTRAINTS\n"
        "WHERE CONSTRAINT_SCHEMA = ?\nAND TABLE_NAME = ?",
        "");
  } catch (const AppError&) {
    try {
      checks = fetch(
          "SELECT cc.CONSTRAINT_NAME, cc.CHECK_CLAUSE\nFROM information_schema.CHECK_CONSTRAINTS cc\n"
          "JOIN information_schema.TABLE_CONSTRAINTS tc\nON cc.CONSTRAINT_NAME = tc.CONSTRAINT_NAME\n"
          "AND cc.CONSTRAINT_SCHEMA = tc.CONSTRAINT_SCHEMA\nWHERE tc.TABLE_SCHEMA = ?\nAND tc.TABLE_NAME = ?\n"
          "AND tc.CONSTRAINT_TYPE = 'CHECK'",
          "");
    } catch (const AppError&) {
    }
  }
  const bool mysql8 = [&] {
    try {
      std::string v = lower(lease->server_version());
      if (v.find("mariadb") != std::string::npos) return false;
      return std::strtoul(v.c_str(), nullptr, 10) >= 8;
    } catch (...) {
      return false;
    }
  }();
  lease.release();

  std::set<std::string> pk, unique, fk_cols, indexed;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    const std::string type = constraints.text(i, "CONSTRAINT_TYPE");
    const std::string col = constraints.text(i, "COLUMN_NAME");
    if (type == "PRIMARY KEY") pk.insert(col);
    if (type == "UNIQUE") unique.insert(col);
    if (type == "FOREIGN KEY") fk_cols.insert(col);
  }
  for (std::size_t i = 0; i < indexes.size(); ++i) indexed.insert(indexes.text(i, "COLUMN_NAME"));

  RelationalStructure rs;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    StructureColumn c;
    c.name = columns.text(i, "COLUMN_NAME");
    c.data_type = columns.text(i, "COLUMN_TYPE");
    c.nullable = columns.text(i, "IS_NULLABLE") == "YES";
    c.default_value = columns.opt(i, "COLUMN_DEFAULT");
    c.is_primary_key = pk.count(c.name) != 0;
    c.is_unique = unique.count(c.name) != 0;
    c.is_indexed = indexed.count(c.name) != 0;
    c.is_foreign_key = fk_cols.count(c.name) != 0;
    if (auto v = columns.opt(i, "COLUMN_COMMENT"); v && !v->empty()) c.comment = *v;
    c.collation = columns.opt(i, "COLLATION_NAME");
    c.ordinal_position = static_cast<std::int32_t>(columns.integer(i, "ORDINAL_POSITION").value_or(0));
    const std::string extra = columns.text(i, "EXTRA");
    if (!extra.empty()) c.extra = extra;
    c.charset = columns.opt(i, "CHARACTER_SET_NAME");
    const std::string lextra = lower(extra);
    c.auto_increment = lextra.find("auto_increment") != std::string::npos;
    if (c.default_value) {
      const std::string& d = *c.default_value;
      bool expression = mysql8 ? lextra.find("default_generated") != std::string::npos
                               : !(d.size() >= 2 && d.front() == '\'' && d.back() == '\'') &&
                                     d.find('(') != std::string::npos;
      if (!mysql8 && d == "NULL") {
        c.default_value.reset();
      } else {
        c.default_kind = expression ? DefaultKind::Expression : DefaultKind::Literal;
      }
    }
    rs.columns.push_back(std::move(c));
  }
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    const std::string name = indexes.text(i, "INDEX_NAME");
    if (rs.indexes.empty() || rs.indexes.back().name != name) {
      StructureIndex ix;
      ix.name = name;
      ix.is_unique = indexes.integer(i, "NON_UNIQUE") == 0;
      ix.is_primary = name == "PRIMARY";
      ix.index_type = indexes.text(i, "INDEX_TYPE");
      ix.cardinality = indexes.integer(i, "CARDINALITY");
      rs.indexes.push_back(std::move(ix));
    }
    if (auto col = indexes.opt(i, "COLUMN_NAME"); col && !col->empty()) rs.indexes.back().columns.push_back(*col);
  }
  for (std::size_t i = 0; i < fks.size(); ++i) {
    const std::string name = fks.text(i, "CONSTRAINT_NAME");
    if (rs.foreign_keys.empty() || rs.foreign_keys.back().name != name) {
      StructureForeignKey fk;
      fk.name = name;
      fk.referenced_table = fks.text(i, "REFERENCED_TABLE_NAME");
      fk.on_delete = fks.text(i, "DELETE_RULE");
      fk.on_update = fks.text(i, "UPDATE_RULE");
      if (fk.on_delete.empty()) fk.on_delete = "RESTRICT";
      if (fk.on_update.empty()) fk.on_update = "RESTRICT";
      rs.foreign_keys.push_back(std::move(fk));
    }
    if (auto col = fks.opt(i, "COLUMN_NAME"); col && !col->empty()) rs.foreign_keys.back().columns.push_back(*col);
    if (auto col = fks.opt(i, "REFERENCED_COLUMN_NAME"); col && !col->empty()) {
      rs.foreign_keys.back().referenced_columns.push_back(*col);
    }
  }
  for (std::size_t i = 0; i < triggers.size(); ++i) {
    rs.triggers.push_back(StructureTrigger{triggers.text(i, "TRIGGER_NAME"), triggers.text(i, "EVENT_MANIPULATION"),
                                           triggers.text(i, "ACTION_TIMING"), triggers.text(i, "ACTION_STATEMENT"), true});
  }
  for (std::size_t i = 0; i < checks.size(); ++i) {
    rs.check_constraints.push_back(CheckConstraint{checks.text(i, "CONSTRAINT_NAME"), checks.text(i, "CHECK_CLAUSE"), {}});
  }
  rs.table_properties = table_properties(database, table);
  rs.is_editable = true;
  return make_table_structure(rs);
}

std::optional<TableProperties> MySqlProvider::table_properties(std::string_view database, std::string_view table) {
  require_pool();
  TextRows r;
  try {
    r = fetch_rows(
        "SELECT ENGINE, TABLE_COMMENT, TABLE_COLLATION, CAST(TABLE_ROWS AS SIGNED) AS TABLE_ROWS, "
        "CAST(DATA_LENGTH AS SIGNED) AS DATA_LENGTH FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND "
        "TABLE_NAME = ?",
        {std::string(database), std::string(table)});
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::QUERY_001, "Failed to get table properties: ", e);
  }
  if (r.size() == 0) return std::nullopt;
  TableProperties p;
  p.engine = r.opt(0, "ENGINE");
  if (auto c = r.opt(0, "TABLE_COMMENT"); c && !c->empty()) p.comment = *c;
  p.collation = r.opt(0, "TABLE_COLLATION");
  p.row_count = r.integer(0, "TABLE_ROWS");
  p.data_size = r.integer(0, "DATA_LENGTH");
  return p;
}

std::string MySqlProvider::table_ddl(std::string_view database, std::string_view table) {
  require_pool();
  const std::string target = database.empty() ? quote(table) : quote(database) + "." + quote(table);
  TextRows r;
  try {
    r = fetch_rows("SHOW CREATE TABLE " + target, {});
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::QUERY_001, "Failed to get table DDL: ", e);
  }
  if (r.size() == 0) throw make_app_error(ErrorCode::RES_001, fmt::format("Table '{}' not found", table));
  return r.at(0, 1).value_or("");
}

std::string MySqlProvider::routine_ddl(std::string_view database, std::string_view name,
                                       std::string_view routine_type, std::optional<std::string_view>) {
  require_pool();
  const std::string kind = upper(std::string(routine_type));
  if (kind != "FUNCTION" && kind != "PROCEDURE") {
    throw make_app_error(ErrorCode::VALID_001, fmt::format("Unknown routine type '{}'", routine_type));
  }
  const std::string target = database.empty() ? quote(name) : quote(database) + "." + quote(name);
  TextRows r;
  try {
    r = fetch_rows("SHOW CREATE " + kind + " " + target, {});
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::QUERY_001, "Failed to get routine DDL: ", e);
  }
  if (r.size() == 0) throw make_app_error(ErrorCode::RES_001, fmt::format("Routine '{}' not found", name));
  return r.at(0, 2).value_or("");
}

DatabaseInfoQueries MySqlProvider::overview_queries() const { return database_info_queries(SqlDialect::MySql); }

DescribeStatement MySqlProvider::describe_table_statement(std::string_view database, std::string_view table) const {
  return DescribeStatement{"SHOW FULL COLUMNS FROM " + quote(database) + "." + quote(table),
                           fmt::format("-- TABLE INFO: {}", table)};
}

std::optional<std::string> MySqlProvider::columns_query(std::string_view schema, std::string_view table) const {
  return columns_query_sql(SqlDialect::MySql, schema, table);
}

std::vector<ColumnDescriptor> MySqlProvider::normalize_columns(const std::vector<ResultRow>& rows) const {
  return normalize_column_info(SqlDialect::MySql, rows);
}

}  // namespace qv
