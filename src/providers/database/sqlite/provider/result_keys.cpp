#include "providers/database/sqlite/provider/result_keys.hpp"

#include <algorithm>
#include <string>

#include "support/errors/errors.hpp"
#include "support/sql/single_table.hpp"

namespace qv::sqlite {

namespace {

// The primary-key columns of the table in its declared order; empty for a table without one.
std::vector<std::string> table_key_columns(SqliteConnection& db, const std::string& schema,
                                           const std::string& table) {
  std::vector<std::string> out;
  try {
    // Asked of every read of a keyed table: prepared once per connection.
    Statement stmt = db.cached("SELECT name FROM pragma_table_info(?1, ?2) WHERE pk > 0 ORDER BY pk");
    stmt.try_bind_borrowed_text(1, table);
    stmt.try_bind_borrowed_text(2, schema);
    SqliteResult rc;
    while ((rc = stmt.try_step()).row()) {
      if (!stmt.is_null(0)) out.push_back(stmt.column_text(0));
    }
    // An error midway gives up the whole list: with key (a, b), returning only a would make a look
    // like the complete key, and rows that repeat a would pass as keyed.
    if (!rc.done()) return {};
  } catch (const AppError&) {
    return {};
  }
  return out;
}

}  // namespace

std::vector<bool> generated_columns_of(SqliteConnection& db, const Statement& stmt) {
  const int count = stmt.column_count();
  // Sized up front, so a column skipped below for want of an origin keeps its place as false.
  std::vector<bool> out(static_cast<std::size_t>(std::max(count, 0)), false);
  // Each table's generated columns (hidden 2: virtual, 3: stored), read once.
  std::vector<std::pair<SqliteColumnOrigin, std::vector<std::string>>> tables;
  for (int c = 0; c < count; ++c) {
    std::optional<SqliteColumnOrigin> origin = stmt.column_origin(c);
    if (!origin) continue;
    auto known = std::find_if(tables.begin(), tables.end(), [&](const auto& t) {
      return sqlite_names_equal(t.first.database, origin->database) && sqlite_names_equal(t.first.table, origin->table);
    });
    if (known == tables.end()) {
      std::vector<std::string> generated;
      SqliteConnection::Prepared prepared =
          db.try_prepare("SELECT name FROM pragma_table_xinfo(?1, ?2) WHERE hidden IN (2, 3)");
      if (prepared.result.ok() && prepared.statement) {
        Statement& read = *prepared.statement;
        read.try_bind_borrowed_text(1, origin->table);
        read.try_bind_borrowed_text(2, origin->database);
        while (read.try_step().row()) {
          if (!read.is_null(0)) generated.push_back(read.column_text(0));
        }
      }
      // Stored even when the read failed or found nothing, so a result with ten columns of one
      // table asks the catalogue once, not ten times.
      tables.emplace_back(*origin, std::move(generated));
      known = std::prev(tables.end());
    }
    out[static_cast<std::size_t>(c)] =
        std::any_of(known->second.begin(), known->second.end(),
                    [&](const std::string& g) { return sqlite_names_equal(g, origin->column); });
  }
  return out;
}

void mark_primary_key_columns(SqliteConnection& db, const Statement& stmt, std::vector<ColumnDescriptor>& columns) {
  // Cleared first, so that every early return below leaves the whole result unmarked.
  for (auto& c : columns) c.primary_key = false;
  const int count = std::min(stmt.column_count(), static_cast<int>(columns.size()));
  // The table of the first key column; key columns of any other table spoil the result's key.
  std::optional<SqliteColumnOrigin> key_table;
  std::vector<int> key_positions;
  std::vector<std::string> key_origins;
  for (int c = 0; c < count; ++c) {
    std::optional<SqliteColumnOrigin> origin = stmt.column_origin(c);
    if (!origin) continue;
    auto metadata = db.table_column_metadata(origin->database, origin->table, origin->column);
    if (!metadata || !metadata->primary_key) continue;
    if (!key_table) {
      key_table = origin;
    } else if (!sqlite_names_equal(origin->database, key_table->database) ||
               !sqlite_names_equal(origin->table, key_table->table)) {
      return;
    }
    // Both lists grow together: key_origins[i] names the table column shown at key_positions[i].
    key_positions.push_back(c);
    key_origins.push_back(std::move(origin->column));
  }
  if (key_positions.empty()) return;
  std::string_view text = stmt.sql();
  if (text.empty()) return;
  auto read = sql::single_table_read(text, ParserDialect::Sqlite);
  // A view or a sub-query reports the columns of the tables beneath it, whose keys need not be
  // unique in its rows.
  if (!read || !sqlite_names_equal(read->table_path.back(), key_table->table)) return;
  const std::vector<std::string> key = table_key_columns(db, key_table->database, key_table->table);
  if (key.empty()) return;
  // With key (a, b), a result holding only a can repeat a value of a, so nothing is marked until
  // both are found. A key column selected twice does no harm: the loop below marks each copy.
  for (const std::string& k : key) {
    bool present = std::any_of(key_origins.begin(), key_origins.end(),
                               [&](const std::string& o) { return sqlite_names_equal(o, k); });
    if (!present) return;
  }
  for (std::size_t i = 0; i < key_positions.size(); ++i) {
    bool in_key = std::any_of(key.begin(), key.end(),
                              [&](const std::string& k) { return sqlite_names_equal(k, key_origins[i]); });
    if (in_key) columns[static_cast<std::size_t>(key_positions[i])].primary_key = true;
  }
}

}  // namespace qv::sqlite
