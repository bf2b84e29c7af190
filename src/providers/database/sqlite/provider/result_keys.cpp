#include "providers/database/sqlite/provider/result_keys.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "providers/database/sqlite/provider/connection.hpp"
#include "support/sql/single_table.hpp"

namespace qv::sqlite {

namespace {

// The primary-key columns of the table in its declared order; empty for a table without one.
std::vector<std::string> table_key_columns(sqlite3* db, const char* schema, const char* table) {
  std::vector<std::string> out;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info(?1, ?2) WHERE pk > 0 ORDER BY pk", -1, &raw,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return {};
  }
  StmtPtr stmt(raw);
  sqlite3_bind_text(raw, 1, table, -1, SQLITE_STATIC);
  sqlite3_bind_text(raw, 2, schema, -1, SQLITE_STATIC);
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    if (name != nullptr) out.emplace_back(name);
  }
  if (rc != SQLITE_DONE) return {};
  return out;
}

}  // namespace

void mark_primary_key_columns(sqlite3* db, sqlite3_stmt* stmt, std::vector<ColumnDescriptor>& columns) {
  for (auto& c : columns) c.primary_key = false;
  const int count = std::min(sqlite3_column_count(stmt), static_cast<int>(columns.size()));
  // The table of the first key column; key columns of any other table spoil the result's key.
  const char* key_schema = nullptr;
  const char* key_table = nullptr;
  std::vector<int> key_positions;
  std::vector<std::string> key_origins;
  for (int c = 0; c < count; ++c) {
    const char* schema = sqlite3_column_database_name(stmt, c);
    const char* table = sqlite3_column_table_name(stmt, c);
    const char* origin = sqlite3_column_origin_name(stmt, c);
    if (schema == nullptr || table == nullptr || origin == nullptr) continue;
    int primary = 0;
    if (sqlite3_table_column_metadata(db, schema, table, origin, nullptr, nullptr, nullptr, &primary, nullptr) !=
            SQLITE_OK ||
        primary == 0) {
      continue;
    }
    if (key_table == nullptr) {
      key_schema = schema;
      key_table = table;
    } else if (sqlite3_stricmp(schema, key_schema) != 0 || sqlite3_stricmp(table, key_table) != 0) {
      return;
    }
    key_positions.push_back(c);
    key_origins.emplace_back(origin);
  }
  if (key_positions.empty()) return;
  const char* text = sqlite3_sql(stmt);
  if (text == nullptr) return;
  auto read = sql::single_table_read(text, ParserDialect::Sqlite);
  // A view or a sub-query reports the columns of the tables beneath it, whose keys need not be
  // unique in its rows.
  if (!read || sqlite3_stricmp(read->table_path.back().c_str(), key_table) != 0) return;
  const std::vector<std::string> key = table_key_columns(db, key_schema, key_table);
  if (key.empty()) return;
  for (const std::string& k : key) {
    bool present = std::any_of(key_origins.begin(), key_origins.end(),
                               [&](const std::string& o) { return sqlite3_stricmp(o.c_str(), k.c_str()) == 0; });
    if (!present) return;
  }
  for (std::size_t i = 0; i < key_positions.size(); ++i) {
    bool in_key = std::any_of(key.begin(), key.end(), [&](const std::string& k) {
      return sqlite3_stricmp(k.c_str(), key_origins[i].c_str()) == 0;
    });
    if (in_key) columns[static_cast<std::size_t>(key_positions[i])].primary_key = true;
  }
}

}  // namespace qv::sqlite
