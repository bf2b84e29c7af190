// Catalogue, structure and DDL of the SQLite provider, read from sqlite_master and the PRAGMAs.
// Every operation holds the connection lock while it reads.
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "support/errors/errors.hpp"
#include "domain/database/table_structure.hpp"
#include "providers/database/sqlite/provider/connection.hpp"
#include "providers/database/sqlite/provider/helpers.hpp"
#include "providers/database/sqlite/provider/provider.hpp"
#include "providers/database/sqlite/provider/schema.hpp"
#include "providers/database/sqlite/provider/result_keys.hpp"
#include "support/text/ascii.hpp"

namespace qv {

using sqlite::ConnectionGuard;
using sqlite::SqliteHandle;

namespace sqlite {

std::string schema_pragma(std::string_view schema, std::string_view pragma, std::string_view arg) {
  std::string out = "PRAGMA ";
  if (!schema.empty()) out += quote_identifier(SqlDialect::Sqlite, schema) + ".";
  out += fmt::format("{}({})", pragma, sqlite_string_literal(arg));
  return out;
}

namespace {

// NULL becomes nullopt, while empty text stays an empty string; callers depend on the difference.
// A view with a null data pointer is swapped for an empty literal, so repair_utf8 is not handed a
// null pointer.
std::optional<std::string> opt_text(const Statement& stmt, int col) {
  if (stmt.is_null(col)) return std::nullopt;
  std::string_view text = stmt.column_text_view(col);
  return repair_utf8(text.data() != nullptr ? text.data() : "", text.size());
}

std::optional<std::int64_t> opt_int(const Statement& stmt, int col) {
  if (stmt.is_null(col)) return std::nullopt;
  return stmt.column_int(col);
}

// Prepares a statement; a failure is reported with the code and the message prefix.
Statement prepare(SqliteConnection& db, const std::string& sql, ErrorCode code, std::string_view prefix) {
  SqliteConnection::Prepared prepared = db.try_prepare(sql);
  if (!prepared.result.ok() || !prepared.statement) {
    // Preparing can succeed without a statement, as for SQL that holds only a comment; last_error
    // would then describe no failure, so a fixed reason is given.
    std::string reason = !prepared.result.ok() ? db.last_error() : "empty statement";
    throw make_app_error(code, fmt::format("{}: {}", prefix, reason));
  }
  return std::move(*prepared.statement);
}

// Steps once; false at the end. A failure is reported with the code and the prefix.
bool step(const SqliteConnection& db, Statement& stmt, ErrorCode code, std::string_view prefix) {
  // Three outcomes are told apart, so that a read cut short by an error is not taken for the end
  // of the rows.
  SqliteResult rc = stmt.try_step();
  if (rc.row()) return true;
  if (rc.done()) return false;
  throw make_app_error(code, fmt::format("{}: {}", prefix, db.last_error()));
}

// The PRAGMA table_info statement for a table text that may name an attached schema.
std::string table_info_statement(SqliteConnection& db, std::string_view schema, std::string_view table) {
  // An explicit schema settles the matter, and a name without a dot needs no lookup. For
  // main.users the full name is tried as a table first; if it has no columns, main is looked up
  // among the schemas and the result addresses users in it. Only the first dot splits, so
  // other.a.b means table a.b in other. An unknown prefix falls back to the plain text.
  if (!schema.empty()) return schema_pragma(schema, "table_info", table);
  std::string plain = schema_pragma("", "table_info", table);
  std::size_t dot = table.find('.');
  if (dot == std::string_view::npos) return plain;
  constexpr std::string_view kResolve = "Failed to resolve table";
  {
    Statement stmt = prepare(db, plain, ErrorCode::SCHEMA_010, kResolve);
    if (step(db, stmt, ErrorCode::SCHEMA_010, kResolve)) return plain;  // a dotted table name
  }
  std::string_view prefix = table.substr(0, dot);
  Statement list = prepare(db, "PRAGMA database_list", ErrorCode::SCHEMA_010, kResolve);
  while (step(db, list, ErrorCode::SCHEMA_010, kResolve)) {
    std::optional<std::string> name = opt_text(list, 1);
    if (!name) throw make_app_error(ErrorCode::SCHEMA_010, fmt::format("{}: unreadable schema name", kResolve));
    if (ascii_iequals(*name, prefix)) return schema_pragma(*name, "table_info", table.substr(dot + 1));
  }
  return plain;
}

}  // namespace

// An unknown table comes back as an empty list, since table_info then has no rows;
// primary_key_columns relies on that. Generated columns are absent, because table_info leaves them
// out; read_structure_columns reads table_xinfo to get them. Takes no lock itself, so the caller
// must hold the ConnectionGuard.
std::vector<ColumnRow> read_table_columns(SqliteConnection& db, std::string_view schema,
                                          std::string_view table) {
  std::string sql = table_info_statement(db, schema, table);
  Statement stmt = prepare(db, sql, ErrorCode::SCHEMA_010, "Failed to fetch columns");
  std::vector<ColumnRow> columns;
  while (step(db, stmt, ErrorCode::SCHEMA_010, "Failed to fetch columns")) {
    auto cid = opt_int(stmt, 0);
    auto name = opt_text(stmt, 1);
    auto type = opt_text(stmt, 2);
    auto notnull = opt_int(stmt, 3);
    auto pk = opt_int(stmt, 5);
    // One unreadable field fails the whole read, because a list short of a column would look like
    // a complete table. Column 4, the default, is not tested: NULL there means no default.
    if (!cid || !name || !type || !notnull || !pk) {
      throw make_app_error(ErrorCode::SCHEMA_010, "Failed to read column: unreadable table_info row");
    }
    // pk is the column's place in the key, counted from 1, or 0 outside it: for PRIMARY KEY (b,
    // a), b has 1 and a has 2.
    columns.push_back(ColumnRow{static_cast<std::int32_t>(*cid), std::move(*name), std::move(*type),
                                *notnull != 0, opt_text(stmt, 4), *pk > 0});
  }
  return columns;
}

// Takes what follows the first WHERE, in any letter case, that has a space on both sides. In
// CREATE INDEX i ON t(a) WHERE a > 0 the spaces are at 22 and 28, so the condition starts at 29
// and is a > 0. A text without such a WHERE gives nullopt, as does an absent text.
std::optional<std::string> index_condition(const std::optional<std::string>& sql) {
  if (!sql) return std::nullopt;
  const std::string& text = *sql;
  // The window is seven characters wide, so this bound keeps text[i + 6] in range. Adding to i,
  // not subtracting from size(), avoids an unsigned wrap on texts shorter than seven.
  for (std::size_t i = 0; i + 7 <= text.size(); ++i) {
    if (text[i] == ' ' && text[i + 6] == ' ' && ascii_iequals(std::string_view(text).substr(i + 1, 5), "WHERE")) {
      std::string_view rest = std::string_view(text).substr(i + 7);
      auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
      while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
      while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
      return std::string(rest);
    }
  }
  return std::nullopt;
}

// Finds each CHECK with a pattern, then walks by hand to the bracket that closes it, since the
// pattern cannot count nesting. For CONSTRAINT pos CHECK (a > (0)) the depth goes 1, 2, 1, 0 and
// the result is pos with a > (0). Unnamed constraints have a count of their own: check_1, check_2.
std::vector<CheckConstraint> sqlite_check_constraints(std::string_view sql) {
  // Compiled once and kept for later calls. The search takes the leftmost match, so a CONSTRAINT
  // name directly before CHECK lands in group 1; otherwise that group is empty.
  static const RE2 pattern(R"((?i)(?:CONSTRAINT\s+(\w+)\s+)?CHECK\s*\()");
  std::vector<CheckConstraint> out;
  int unnamed = 0;
  re2::StringPiece input(sql.data(), sql.size());
  std::size_t search_from = 0;
  re2::StringPiece groups[2];
  while (search_from < sql.size() &&
         pattern.Match(input, search_from, sql.size(), RE2::UNANCHORED, groups, 2)) {
    re2::StringPiece name = groups[1];
    // The match points into sql itself, so subtracting the pointers gives the offset just past the
    // opening bracket. Moving search_from there before the walk makes each round advance; a
    // bracket that never closes is then skipped instead of being matched again without end.
    std::size_t open_end = static_cast<std::size_t>(groups[0].data() - sql.data()) + groups[0].size();
    search_from = open_end;
    int depth = 1;
    std::size_t i = open_end;
    std::optional<std::size_t> close;
    while (i < sql.size()) {
      char c = sql[i];
      // A bracket inside a quoted identifier must not change the depth. A doubled quote needs no
      // case of its own: it ends one stretch and at once opens the next. If the quote never
      // closes, the walk stops with close unset.
      if (c == '"') {
        std::size_t end = sql.find('"', i + 1);
        if (end == std::string_view::npos) break;
        i = end + 1;
      } else if (c == '\'') {
        // Two quotes inside a string stand for one and are stepped over as a pair: in 'it''s)' the
        // string ends at the last quote, and its bracket is not counted.
        std::size_t j = i + 1;
        bool closed = false;
        while (j < sql.size()) {
          if (sql[j] == '\'') {
            if (j + 1 < sql.size() && sql[j + 1] == '\'') {
              j += 2;
              continue;
            }
            closed = true;
            break;
          }
          ++j;
        }
        if (!closed) break;
        i = j + 1;
      } else if (c == '(') {
        ++depth;
        ++i;
      } else if (c == ')') {
        if (--depth == 0) {
          close = i;
          break;
        }
        ++i;
      } else {
        ++i;
      }
    }
    if (!close) continue;
    std::string_view expr = sql.substr(open_end, *close - open_end);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!expr.empty() && is_space(expr.front())) expr.remove_prefix(1);
    while (!expr.empty() && is_space(expr.back())) expr.remove_suffix(1);
    std::string constraint_name =
        !name.empty() ? std::string(name.data(), name.size()) : fmt::format("check_{}", ++unnamed);
    out.push_back(CheckConstraint{std::move(constraint_name), std::string(expr)});
  }
  return out;
}

TriggerKind classify_trigger(std::string_view stored_sql) {
  // Upper-casing a copy lets the plain searches below match any letter case.
  std::string upper = unicode_upper(stored_sql);
  TriggerKind kind;
  if (upper.find("BEFORE") != std::string::npos) {
    kind.timing = "BEFORE";
  } else if (upper.find("INSTEAD OF") != std::string::npos) {
    kind.timing = "INSTEAD OF";
  } else if (upper.find("AFTER") != std::string::npos) {
    kind.timing = "AFTER";
  }
  if (upper.find("INSERT") != std::string::npos) {
    kind.event = "INSERT";
  } else if (upper.find("UPDATE") != std::string::npos) {
    kind.event = "UPDATE";
  } else if (upper.find("DELETE") != std::string::npos) {
    kind.event = "DELETE";
  }
  return kind;
}

std::string validated_database_name(std::string_view name) {
  // create_database and switch_database join the name to the directory of the connection's file,
  // so it has to be a single path component. Two dots are refused in any position, so a..b fails
  // as well, while a single dot, as in sales.db, passes.
  bool bad = name.empty() || name.find('/') != std::string_view::npos ||
             name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
             name.find("..") != std::string_view::npos;
  if (bad) {
    throw make_app_error(ErrorCode::VALID_001,
                         fmt::format("Invalid database name '{}': a name must not be empty or hold path "
                                     "separators or \"..\"",
                                     name));
  }
  return std::string(name);
}

}  // namespace sqlite

namespace {

using sqlite::opt_int;
using sqlite::opt_text;
using sqlite::prepare;
using sqlite::step;

Json column_schema_json(const sqlite::ColumnRow& c) {
  // isPrimaryKey and defaultValue are written only when they apply, so a reader must take a
  // missing key as false or as no default. position is SQLite's cid, which counts from 0.
  Json j = Json::object();
  j["name"] = c.name;
  j["type"] = sqlite::unicode_upper(c.type);
  j["nullable"] = !c.notnull;
  if (c.pk) j["isPrimaryKey"] = true;
  if (c.default_value) j["defaultValue"] = *c.default_value;
  j["position"] = c.cid;
  return j;
}

// The directory of the connection's own file; empty for in-memory and temporary databases.
std::filesystem::path main_file_directory(const SqliteConnection& db) {
  std::optional<std::string> file = db.filename("main");
  if (!file || file->empty()) return {};
  return std::filesystem::path(*file).parent_path();
}

void exec_or_throw(SqliteConnection& db, const std::string& sql, ErrorCode code, const std::string& prefix) {
  if (auto error = db.try_exec(sql)) throw make_app_error(code, prefix + ": " + *error);
}

}  // namespace

std::vector<std::string> SqliteProvider::list_databases() { return {"main"}; }

DatabaseInfo SqliteProvider::database_info(std::string_view database) {
  DatabaseInfo info;
  info.name = std::string(database);
  info.size = 0;
  info.table_count = 0;
  return info;
}

// The unnamed database argument has no effect: sqlite_master without a schema is that of main, so
// tables of an attached database are not listed.
std::vector<TableInfo> SqliteProvider::list_tables(std::string_view, bool include_system) {
  const SqliteHandle& handle = require_handle();
  ConnectionGuard guard(handle);
  SqliteConnection& db = guard.db();
  // The LIKE pattern escapes its "_" so that user tables such as sqliteX1 stay listed.
  std::string sql = include_system
                        ? "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view')"
                        : "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') AND "
                          "name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";
  Statement stmt = prepare(db, sql, ErrorCode::SCHEMA_006, "Failed to get tables");
  std::vector<TableInfo> tables;
  while (step(db, stmt, ErrorCode::SCHEMA_006, "Failed to query tables")) {
    auto name = opt_text(stmt, 0);
    auto type = opt_text(stmt, 1);
    if (!name || !type) continue;
    TableInfo info;
    info.type = *type == "view" ? "VIEW" : "TABLE";
    // Read from name before the move below empties it.
    info.is_system = name->rfind("sqlite_", 0) == 0;
    info.name = std::move(*name);
    tables.push_back(std::move(info));
  }
  return tables;
}

std::optional<std::int64_t> SqliteProvider::estimated_row_count(std::string_view,
                                                                std::string_view table) {
  const SqliteHandle& handle = require_handle();
  ConnectionGuard guard(handle);
  SqliteConnection& db = guard.db();
  // Counts the rows for real, so the figure is exact at the moment of the read and the cost grows
  // with the table. COUNT(*) gives a row holding 0 even for an empty table, which is why a missing
  // row is an error.
  std::string sql = "SELECT COUNT(*) AS count FROM " + quote_identifier(SqlDialect::Sqlite, table);
  constexpr std::string_view kPrefix = "Failed to get estimated count";
  Statement stmt = prepare(db, sql, ErrorCode::QUERY_001, kPrefix);
  if (!step(db, stmt, ErrorCode::QUERY_001, kPrefix)) {
    throw make_app_error(ErrorCode::QUERY_001, fmt::format("{}: no row", kPrefix));
  }
  return stmt.column_int(0);
}

// The name is the schema name while the file is attached and, without a path option, also the file
// name: beside /data/app.db, sales leads to /data/sales.db. With a path option that path alone
// decides where the file goes. Once the closing DETACH succeeds, the connection has the same
// schemas as before.
void SqliteProvider::create_database(std::string_view name, const CreateDatabaseOptions& options) {
  const SqliteHandle& handle = require_handle();
  std::string schema = sqlite::validated_database_name(name);
  ConnectionGuard guard(handle);
  SqliteConnection& db = guard.db();
  std::filesystem::path path;
  auto explicit_path = options.find("path");
  if (explicit_path != options.end()) {
    path = explicit_path->second;
    // A relative path would depend on the working directory of the process. A zero character is
    // refused because SQLite takes it as the end of the SQL text.
    if (explicit_path->second.find('\0') != std::string::npos || !path.is_absolute()) {
      throw make_app_error(ErrorCode::VALID_001,
                           "The database path must be an absolute file path");
    }
  } else {
    std::filesystem::path dir = main_file_directory(db);
    if (dir.empty()) {
      throw make_app_error(ErrorCode::VALID_001,
                           "This connection has no database file to place the new database beside; "
                           "give an absolute path");
    }
    path = dir / (schema + ".db");
  }
  exec_or_throw(db,
                "ATTACH DATABASE " + sqlite::sqlite_string_literal(path.string()) + " AS " +
                    sqlite::sqlite_string_literal(schema),
                ErrorCode::SCHEMA_005, "Failed to create database");
  exec_or_throw(db, "DETACH DATABASE " + sqlite::sqlite_string_literal(schema), ErrorCode::SCHEMA_004,
                "Failed to detach database");
}

void SqliteProvider::drop_database(std::string_view) {
  throw make_app_error(ErrorCode::RES_003,
                       "SQLite does not support dropping databases. Delete the database file directly.");
}

void SqliteProvider::switch_database(std::string_view database) {
  const SqliteHandle& handle = require_handle();
  std::string name = sqlite::validated_database_name(database);
  if (name == "main") return;  // the connection's own file
  ConnectionGuard guard(handle);
  SqliteConnection& db = guard.db();
  std::filesystem::path dir = main_file_directory(db);
  std::optional<std::string> own = db.filename("main");
  // The file already open as main needs no attaching: for /data/app.db, the name app.db returns
  // here. An in-memory database has no file name to compare and goes on to the error below.
  if (own && !own->empty() && std::filesystem::path(*own).filename() == name) return;
  std::string prefix = fmt::format("Failed to attach database '{}'", name);
  if (dir.empty()) {
    throw make_app_error(ErrorCode::SCHEMA_004, prefix + ": this connection has no database file");
  }
  std::error_code ec;
  // For sales beside /data/app.db, /data/sales is tried first, then /data/sales.db. The checks
  // come before ATTACH because ATTACH can create a missing file, so a mistyped name would leave a
  // new database behind. With the error_code form a missing path answers false instead of
  // throwing.
  std::filesystem::path path = dir / name;
  if (!std::filesystem::is_regular_file(path, ec)) path = dir / (name + ".db");
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw make_app_error(ErrorCode::SCHEMA_004,
                         prefix + ": no such database file beside the connection's file");
  }
  exec_or_throw(db, "ATTACH DATABASE " + sqlite::sqlite_string_literal(path.string()) + " AS attached_db",
                ErrorCode::SCHEMA_004, prefix);
}

std::optional<std::string> SqliteProvider::current_database() { return file_path_; }

// Works in two phases: the names under one lock, then each table's columns under a lock of their
// own, so other work on the connection can run between tables. A table dropped in between has no
// table_info rows left and is listed without columns.
std::vector<Json> SqliteProvider::list_tables_detailed(std::string_view) {
  const SqliteHandle& handle = require_handle();
  std::vector<std::pair<std::string, std::string>> objects;
  {
    ConnectionGuard guard(handle);
    SqliteConnection& db = guard.db();
    Statement stmt = prepare(db,
                           "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') AND "
                           "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name",
                           ErrorCode::SCHEMA_009, "Failed to fetch tables");
    while (step(db, stmt, ErrorCode::SCHEMA_009, "Failed to read table")) {
      auto name = opt_text(stmt, 0);
      auto type = opt_text(stmt, 1);
      if (!name || !type) {
        throw make_app_error(ErrorCode::SCHEMA_009, "Failed to read table: unreadable row");
      }
      objects.emplace_back(std::move(*name), std::move(*type));
    }
  }
  std::vector<Json> tables;
  for (const auto& [name, type] : objects) {
    std::vector<sqlite::ColumnRow> columns;
    {
      ConnectionGuard guard(handle);
      columns = sqlite::read_table_columns(guard.db(), "", name);
    }
    Json t = Json::object();
    t["name"] = name;
    t["type"] = type == "view" ? "view" : "table";
    Json cols = Json::array();
    for (const sqlite::ColumnRow& c : columns) cols.push_back(column_schema_json(c));
    t["columns"] = std::move(cols);
    t["foreignKeys"] = Json::array();
    tables.push_back(std::move(t));
  }
  return tables;
}

SchemaObjects SqliteProvider::list_schema_objects(std::string_view database) {
  // Only tables is filled, views among them; list_tables_detailed takes the lock itself.
  SchemaObjects objects;
  objects.tables = list_tables_detailed(database);
  return objects;
}

std::vector<bool> SqliteProvider::generated_result_columns(std::string_view sql) {
  const SqliteHandle& handle = require_handle();
  ConnectionGuard guard(handle);
  // Prepared for its column origins only and never stepped. SQL that does not prepare gives an
  // empty vector, not one false per column, so a caller that indexes by position must check the
  // size first.
  SqliteConnection::Prepared prepared = guard.db().try_prepare(sql);
  if (!prepared.result.ok() || !prepared.statement) return {};
  return sqlite::generated_columns_of(guard.db(), *prepared.statement);
}

std::vector<TableColumnInfo> SqliteProvider::table_columns(std::string_view, std::string_view schema,
                                                           std::string_view table) {
  const SqliteHandle& handle = require_handle();
  std::vector<sqlite::ColumnRow> rows;
  {
    ConnectionGuard guard(handle);
    rows = sqlite::read_table_columns(guard.db(), schema, table);
  }
  std::vector<TableColumnInfo> columns;
  columns.reserve(rows.size());
  // The rows are a local copy, so this runs after the lock is released and may move names and
  // defaults out of them.
  for (sqlite::ColumnRow& r : rows) {
    TableColumnInfo info;
    info.name = std::move(r.name);
    info.type = sqlite::unicode_upper(r.type);
    info.nullable = !r.notnull;
    info.default_value = std::move(r.default_value);
    info.is_primary_key = r.pk;
    columns.push_back(std::move(info));
  }
  return columns;
}

MetadataAnswer<std::string> SqliteProvider::primary_key_columns(std::string_view database,
                                                                std::string_view table) {
  std::vector<TableColumnInfo> columns = table_columns(database, "", table);
  // No columns means that SQLite knows no such table. That is reported as an error, so that it
  // cannot pass for a table without a key, which gives an empty list.
  if (columns.empty()) {
    throw make_app_error(ErrorCode::RES_001,
                         fmt::format("primary-key lookup: no columns for {} in {}", table, database));
  }
  std::vector<std::string> keys;
  for (const TableColumnInfo& c : columns) {
    if (c.is_primary_key) keys.push_back(c.name);
  }
  return MetadataAnswer<std::string>::list(std::move(keys));
}

namespace {

// The table's columns from PRAGMA table_xinfo, generated columns included; unreadable rows and
// the hidden columns of virtual tables are left out.
std::vector<sqlite::ColumnRow> read_structure_columns(SqliteConnection& db, const std::string& name) {
  std::vector<sqlite::ColumnRow> columns;
  Statement stmt = prepare(db, sqlite::schema_pragma("", "table_xinfo", name), ErrorCode::QUERY_001,
                           "Failed to fetch table info");
  while (step(db, stmt, ErrorCode::QUERY_001, "Failed to query table info")) {
    auto cid = opt_int(stmt, 0);
    auto col = opt_text(stmt, 1);
    auto type = opt_text(stmt, 2);
    auto notnull = opt_int(stmt, 3);
    auto pk = opt_int(stmt, 5);
    // Column 6 exists only in table_xinfo: 0 is an ordinary column, 1 a hidden column of a virtual
    // table, 2 a virtual and 3 a stored generated column. The value travels on in ColumnRow, where
    // structure_column turns it into the generated kind.
    const std::int64_t hidden = opt_int(stmt, 6).value_or(0);
    if (!cid || !col || !type || !notnull || !pk || hidden == 1) continue;
    columns.push_back(sqlite::ColumnRow{static_cast<std::int32_t>(*cid), std::move(*col),
                                        std::move(*type), *notnull != 0, opt_text(stmt, 4),
                                        *pk > 0, static_cast<std::int32_t>(hidden)});
  }
  return columns;
}

struct StructureForeignKeys {
  std::vector<StructureForeignKey> keys;
  std::set<std::string> columns;  // every column that takes part in one
};

// The table's foreign keys from PRAGMA foreign_key_list, grouped by id and ordered by seq.
StructureForeignKeys read_structure_foreign_keys(SqliteConnection& db, const std::string& name) {
  struct FkRow {
    std::int64_t seq;
    std::string table, from, to, on_update, on_delete;
  };
  // The map orders the keys by id, whatever order the rows arrive in. An entry is made only
  // together with its first row, so no group is empty and front() below is valid.
  std::map<std::int64_t, std::vector<FkRow>> fk_groups;
  StructureForeignKeys out;
  {
    Statement stmt = prepare(db, sqlite::schema_pragma("", "foreign_key_list", name), ErrorCode::QUERY_001,
                             "Failed to fetch foreign keys");
    while (step(db, stmt, ErrorCode::QUERY_001, "Failed to query foreign keys")) {
      auto id = opt_int(stmt, 0);
      auto seq = opt_int(stmt, 1);
      auto ref = opt_text(stmt, 2);
      auto from = opt_text(stmt, 3);
      auto to = opt_text(stmt, 4);
      auto on_update = opt_text(stmt, 5);
      auto on_delete = opt_text(stmt, 6);
      if (!id || !seq || !ref || !from || !to || !on_update || !on_delete) continue;
      out.columns.insert(*from);
      fk_groups[*id].push_back(FkRow{*seq, *ref, *from, *to, *on_update, *on_delete});
    }
  }
  for (auto& [id, group] : fk_groups) {
    // Column pairs must line up: FOREIGN KEY (a, b) REFERENCES p(x, y) has seq 0 with a and x, seq
    // 1 with b and y, which gives columns a, b and referenced_columns x, y.
    std::stable_sort(group.begin(), group.end(),
                     [](const FkRow& a, const FkRow& b) { return a.seq < b.seq; });
    StructureForeignKey fk;
    // foreign_key_list does not report a constraint's name, so one is made from the table and the
    // id, such as fk_orders_0. It follows the id and can change when the table's keys change.
    fk.name = fmt::format("fk_{}_{}", name, id);
    for (const FkRow& r : group) {
      fk.columns.push_back(r.from);
      fk.referenced_columns.push_back(r.to);
    }
    fk.referenced_table = group.front().table;
    fk.on_delete = group.front().on_delete;
    fk.on_update = group.front().on_update;
    out.keys.push_back(std::move(fk));
  }
  return out;
}

struct StructureIndexes {
  std::vector<StructureIndex> indexes;
  std::set<std::string> indexed;         // every column of an index
  std::set<std::string> unique_columns;  // every column of a unique index
};

// The table's indexes from PRAGMA index_list, each with its columns from PRAGMA index_info and,
// for a created index, the predicate of its stored text.
StructureIndexes read_structure_indexes(SqliteConnection& db, const std::string& name) {
  struct IndexRow {
    std::string name;
    bool unique;
    std::string origin;
  };
  // The list is read to its end first; the reads of index_info and sqlite_master then run one
  // index at a time.
  std::vector<IndexRow> index_rows;
  {
    Statement stmt = prepare(db, sqlite::schema_pragma("", "index_list", name), ErrorCode::QUERY_001,
                             "Failed to fetch indexes");
    while (step(db, stmt, ErrorCode::QUERY_001, "Failed to query indexes")) {
      auto index_name = opt_text(stmt, 1);
      auto unique = opt_int(stmt, 2);
      auto origin = opt_text(stmt, 3);
      if (!index_name || !unique || !origin) continue;
      index_rows.push_back(IndexRow{std::move(*index_name), *unique != 0, std::move(*origin)});
    }
  }
  StructureIndexes out;
  for (const IndexRow& index : index_rows) {
    std::vector<std::string> index_columns;
    {
      Statement stmt = prepare(db, sqlite::schema_pragma("", "index_info", index.name), ErrorCode::QUERY_001,
                               "Failed to fetch index info");
      while (step(db, stmt, ErrorCode::QUERY_001, "Failed to query index info")) {
        auto col = opt_text(stmt, 2);
        // The name is NULL where the index holds an expression instead of a column, so an index on
        // lower(a) alone is listed with no columns.
        if (!col) continue;
        out.indexed.insert(*col);
        if (index.unique) out.unique_columns.insert(*col);
        index_columns.push_back(std::move(*col));
      }
    }
    // Origin pk marks the index behind a PRIMARY KEY. A key that is the rowid itself, as INTEGER
    // PRIMARY KEY normally is, has no index and no entry here, so structure_column takes the key
    // flag from the column row.
    bool primary = index.origin == "pk";
    std::optional<std::string> condition;
    // Origin c marks an index made by CREATE INDEX; those behind UNIQUE and PRIMARY KEY have no
    // stored text to search. If the lookup fails, the index is still listed, without a condition.
    if (index.origin == "c") {
      SqliteConnection::Prepared prepared =
          db.try_prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1");
      if (prepared.statement) {
        Statement& stmt = *prepared.statement;
        stmt.try_bind_borrowed_text(1, index.name);
        if (stmt.try_step().row()) condition = sqlite::index_condition(opt_text(stmt, 0));
      }
    }
    StructureIndex ix;
    ix.name = index.name;
    ix.columns = std::move(index_columns);
    ix.is_unique = index.unique;
    ix.is_primary = primary;
    ix.index_type = primary ? "PRIMARY" : "BTREE";
    ix.condition = std::move(condition);
    ix.plainly_inlineable = true;
    out.indexes.push_back(std::move(ix));
  }
  return out;
}

// A column with what the indexes and foreign keys say of it.
StructureColumn structure_column(const sqlite::ColumnRow& c, const StructureIndexes& indexes,
                                 const std::set<std::string>& fk_columns) {
  // The sets are searched by exact column name and must be complete, so table_structure finishes
  // the index and foreign key reads before its first call.
  StructureColumn col;
  col.name = c.name;
  col.data_type = sqlite::unicode_upper(c.type);
  col.nullable = !c.notnull;
  col.default_value = c.default_value;
  col.is_primary_key = c.pk;
  col.is_unique = indexes.unique_columns.count(c.name) != 0;
  col.is_indexed = indexes.indexed.count(c.name) != 0;
  col.is_foreign_key = fk_columns.count(c.name) != 0;
  col.ordinal_position = c.cid;
  // read_structure_columns has dropped the rows with hidden 1, so an ordinary column is what skips
  // this branch.
  if (c.hidden == 2 || c.hidden == 3) {
    col.is_generated = true;
    col.generated_kind = c.hidden == 2 ? "VIRTUAL" : "STORED";
  }
  return col;
}

// The table's triggers from sqlite_master, each with its timing and event read from its text.
std::vector<StructureTrigger> read_structure_triggers(SqliteConnection& db, const std::string& name) {
  std::vector<StructureTrigger> triggers;
  Statement stmt = prepare(db, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?1",
                           ErrorCode::QUERY_001, "Failed to fetch triggers");
  // After a failed bind ?1 would stay NULL, and a comparison with NULL matches no row: the table
  // would seem to have no triggers.
  if (!stmt.try_bind_borrowed_text(1, name).ok()) {
    throw make_app_error(ErrorCode::QUERY_001, "Failed to query triggers: " + db.last_error());
  }
  while (step(db, stmt, ErrorCode::QUERY_001, "Failed to query triggers")) {
    auto trigger_name = opt_text(stmt, 0);
    if (!trigger_name) continue;
    std::string definition = opt_text(stmt, 1).value_or("");
    // Classified before definition is moved into the trigger below.
    sqlite::TriggerKind kind = sqlite::classify_trigger(definition);
    triggers.push_back(StructureTrigger{std::move(*trigger_name), kind.event, kind.timing,
                                        std::move(definition), true});
  }
  return triggers;
}

// CHECK constraints from the stored CREATE TABLE text; none when it cannot be read.
std::vector<CheckConstraint> read_structure_checks(SqliteConnection& db, const std::string& name) {
  std::vector<CheckConstraint> checks;
  SqliteConnection::Prepared prepared =
      db.try_prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (prepared.statement) {
    Statement& stmt = *prepared.statement;
    stmt.try_bind_borrowed_text(1, name);
    if (stmt.try_step().row()) {
      if (auto text = opt_text(stmt, 0)) {
        for (sqlite::CheckConstraint& c : sqlite::sqlite_check_constraints(*text)) {
          // The parser's CheckConstraint in sqlite and the one of the table structure are separate
          // types, so each is rebuilt; the third member starts empty.
          checks.push_back(CheckConstraint{std::move(c.name), std::move(c.expression), {}});
        }
      }
    }
  }
  return checks;
}

}  // namespace

TableStructure SqliteProvider::table_structure(std::string_view, std::string_view table) {
  const SqliteHandle& handle = require_handle();
  // One guard spans all the reads, so nothing else that takes this lock can change the table
  // between them and leave the parts at odds.
  ConnectionGuard guard(handle);
  SqliteConnection& db = guard.db();
  std::string name(table);

  // The reads run in this order: the first that fails answers for the structure.
  std::vector<sqlite::ColumnRow> columns = read_structure_columns(db, name);
  StructureForeignKeys foreign_keys = read_structure_foreign_keys(db, name);
  StructureIndexes indexes = read_structure_indexes(db, name);
  RelationalStructure rs;
  for (const sqlite::ColumnRow& c : columns) rs.columns.push_back(structure_column(c, indexes, foreign_keys.columns));
  rs.indexes = std::move(indexes.indexes);
  rs.foreign_keys = std::move(foreign_keys.keys);
  rs.triggers = read_structure_triggers(db, name);
  rs.check_constraints = read_structure_checks(db, name);
  rs.is_editable = true;
  return make_table_structure(rs);
}

std::string SqliteProvider::table_ddl(std::string_view, std::string_view table) {
  const SqliteHandle& handle = require_handle();
  ConnectionGuard guard(handle);
  SqliteConnection& db = guard.db();
  std::string name(table);
  std::string prefix = fmt::format("Failed to get DDL for table '{}'", name);
  Statement stmt = prepare(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1",
                         ErrorCode::QUERY_001, prefix);
  stmt.try_bind_borrowed_text(1, name);
  // The query asks for type table, so the name of a view ends in this error too.
  if (!step(db, stmt, ErrorCode::QUERY_001, prefix)) {
    throw make_app_error(ErrorCode::QUERY_001, prefix + ": Query returned no rows");
  }
  std::optional<std::string> text = opt_text(stmt, 0);
  if (!text) throw make_app_error(ErrorCode::QUERY_001, prefix + ": the stored text is NULL");
  // sqlite_master keeps the statement without its closing semicolon.
  return *text + ";";
}

std::string SqliteProvider::routine_ddl(std::string_view, std::string_view, std::string_view,
                                        std::optional<std::string_view>) {
  // SQLite stores no routines in its catalogue, so there is no text to return.
  throw make_app_error(ErrorCode::RES_003, "SQLite: routine DDL generation not supported");
}

}  // namespace qv
