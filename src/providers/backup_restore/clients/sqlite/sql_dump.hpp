#pragma once
// The SQLite SQL dump: a UTF-8 script that recreates a database's tables, rows, AUTOINCREMENT
// counters, indexes, triggers and views when run against an empty database.
//
// Virtual tables (FTS5, R*Tree, ...) are written with their CREATE statement and their rows
// inserted through the virtual table itself; their shadow tables are left out, since creating the
// virtual table makes them again and its inserts fill them.
//
// Pure over one open connection, which the writer uses alone for the call.
#include <functional>
#include <string>
#include <string_view>

namespace qv {

class SqliteConnection;
class Statement;

namespace backup {

// Receives the dump text in order, piece by piece.
using DumpOut = std::function<void(std::string_view)>;
// Asked at the checkpoints: true stops the dump with BACKUP_005.
using CancelCheck = std::function<bool()>;

// Writes the whole dump inside one read transaction ("BEGIN DEFERRED" ... "COMMIT"); throws
// AppError (BACKUP_001 with SQLite's text, BACKUP_005 when cancelled). The cancel check is asked
// once per schema row, once per table before its rows and once per sequence row.
void write_sql_dump(SqliteConnection& db, const DumpOut& out, const CancelCheck& cancelled);
// The same into one text (tests, small databases).
std::string sql_dump_text(SqliteConnection& db, const CancelCheck& cancelled = {});

// The literal of column `col` of the current row.
void append_sql_literal(std::string& out, const Statement& row, int col);
// A REAL as written in the dump: the shortest text that reads back to the same double; plain
// notation with at least one decimal for zero and magnitudes in [1e-4, 1e16), else scientific
// ("1e16", "1.5e-5"); NaN is "NULL", infinities "9e999" and "-9e999".
std::string real_literal(double value);
// Bytes as X'..' (lower-case hexadecimal); `as_text` wraps it in CAST(.. AS TEXT).
void append_hex_literal(std::string& out, std::string_view bytes, bool as_text);

}  // namespace backup
}  // namespace qv
