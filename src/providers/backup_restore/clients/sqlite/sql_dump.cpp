/*
 * Writes a SQLite database as a SQL script that rebuilds it when replayed. write_sql_dump holds
 * one read transaction around dump_body, so schema and rows come from the same snapshot. dump_body
 * sorts the schema into tables and other objects, then emits table definitions, rows, the
 * AUTOINCREMENT counters and lastly indexes, triggers and views. Values pass through
 * append_sql_literal, which picks a spelling that reads back as the same type. Text goes out piece
 * by piece through the callback, so pieces already delivered stay delivered when a later step
 * fails.
 */
#include "providers/backup_restore/clients/sqlite/sql_dump.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "support/sql/dialect.hpp"
#include "support/sqlite/sqlite.hpp"
#include "support/text/ascii.hpp"
#include "support/text/unicode.hpp"

namespace qv::backup {
namespace {

std::string quote_name(std::string_view name) { return quote_identifier(SqlDialect::Sqlite, name); }

// Must be called right after the failing call, because last_error() describes the connection's
// latest failure.
[[noreturn]] void fail_library(SqliteConnection& db) {
  throw make_app_error(ErrorCode::BACKUP_001, db.last_error());
}

// A schema text column: TEXT that is valid UTF-8, else the library-style failure.
std::string schema_text(const Statement& row, int col) {
  if (row.column_type(col) != SqliteType::Text) {
    throw make_app_error(ErrorCode::BACKUP_001, "unexpected value type in a schema column");
  }
  std::string text = row.column_text(col);
  if (!is_valid_utf8(text)) throw make_app_error(ErrorCode::BACKUP_001, "schema text is not valid UTF-8");
  return text;
}

int column_named(const Statement& row, std::string_view name) {
  for (int i = 0; i < row.column_count(); ++i) {
    if (ascii_iequals(row.column_name(i), name)) return i;
  }
  throw make_app_error(ErrorCode::BACKUP_001, fmt::format("no column named {}", name));
}

// A table kept back for the row pass; is_virtual decides whether hidden columns are skipped and
// rowids are written.
struct TableEntry {
  std::string name;
  std::string sql;
  bool is_virtual = false;
};

// Steps a statement; SQLite failures become BACKUP_001 with the library text.
bool step_row(SqliteConnection& db, Statement& st) {
  const SqliteResult r = st.try_step();
  if (r.row()) return true;
  if (r.done()) return false;
  fail_library(db);
}

Statement prepare_or_fail(SqliteConnection& db, const std::string& sql) {
  SqliteConnection::Prepared p = db.try_prepare(sql);
  if (!p.result.ok() || !p.statement) fail_library(db);
  return std::move(*p.statement);
}

// Names of the shadow tables and the virtual tables of "main".
void classify_tables(SqliteConnection& db, std::set<std::string>& shadow, std::set<std::string>& virtuals) {
  SqliteConnection::Prepared p = db.try_prepare("PRAGMA main.table_list");
  if (!p.result.ok() || !p.statement) return;  // an older library: no shadow tables known
  Statement& st = *p.statement;
  const int name_col = column_named(st, "name");
  const int type_col = column_named(st, "type");
  while (step_row(db, st)) {
    const std::string type = st.column_text(type_col);
    if (type == "shadow") shadow.insert(st.column_text(name_col));
    else if (type == "virtual") virtuals.insert(st.column_text(name_col));
  }
}

// Writes one INSERT per row. The column list is built first and serves both the SELECT and the
// INSERT, so values and names stay in step; a table left with no insertable column writes nothing.
void write_table_rows(SqliteConnection& db, const TableEntry& table, const DumpOut& out) {
  std::vector<std::string> columns;
  {
    Statement info = prepare_or_fail(db, "PRAGMA table_xinfo(" + quote_name(table.name) + ")");
    const int name_col = column_named(info, "name");
    const int hidden_col = column_named(info, "hidden");
    while (step_row(db, info)) {
      if (info.column_type(hidden_col) != SqliteType::Integer) {
        throw make_app_error(ErrorCode::BACKUP_001, "unexpected value type in table_xinfo");
      }
      const std::int64_t hidden = info.column_int(hidden_col);
      // table_xinfo marks virtual generated columns with 2 and stored ones with 3. SQLite rejects
      // inserts into either and computes them again on replay.
      if (hidden == 2 || hidden == 3) continue;  // generated columns
      // A virtual table's hidden columns (FTS5's table-name and rank columns) take no inserts.
      if (table.is_virtual && hidden == 1) continue;
      columns.push_back(schema_text(info, name_col));
    }
  }
  if (columns.empty()) return;
  std::string column_list;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) column_list += ", ";
    column_list += quote_name(columns[i]);
  }
  const std::string from = " FROM " + quote_name(table.name);
  std::optional<Statement> select;
  bool with_rowid = false;
  if (table.is_virtual) {
    // Keeps the rowids an external-content index relies on; a module without rowids has none.
    SqliteConnection::Prepared p = db.try_prepare("SELECT rowid, " + column_list + from);
    // A failed prepare is no error here: select stays empty and the plain query below takes over.
    if (p.result.ok() && p.statement) {
      select = std::move(*p.statement);
      with_rowid = true;
    }
  }
  if (!select) select = prepare_or_fail(db, "SELECT " + column_list + from);
  const std::string head = "INSERT INTO " + quote_name(table.name) + " (" + (with_rowid ? "rowid, " : "") +
                           column_list + ") VALUES (";
  std::string line;
  // Counts the rowid when it was selected, matching the extra name in the INSERT's head.
  const int count = select->column_count();
  while (step_row(db, *select)) {
    line.assign(head);
    for (int c = 0; c < count; ++c) {
      if (c > 0) line += ", ";
      append_sql_literal(line, *select, c);
    }
    line += ");\n";
    out(line);
  }
}

// Restores the AUTOINCREMENT counters. Rows are collected first, so an empty sqlite_sequence
// writes nothing at all.
void write_sequence_section(SqliteConnection& db, const DumpOut& out, const CancelCheck& cancelled) {
  Statement st = prepare_or_fail(db, "SELECT name, seq FROM sqlite_sequence");
  std::string buffer;
  while (true) {
    if (cancelled && cancelled()) throw app_error_from_code(ErrorCode::BACKUP_005);
    if (!step_row(db, st)) break;
    buffer += "INSERT INTO sqlite_sequence(name,seq) VALUES(";
    append_sql_literal(buffer, st, 0);
    buffer += ",";
    append_sql_literal(buffer, st, 1);
    buffer += ");\n";
  }
  if (buffer.empty()) return;
  // Replaying the row inserts has already filled this table; without the DELETE each counter would
  // be there twice.
  out("DELETE FROM sqlite_sequence;\n");
  out(buffer);
}

void dump_body(SqliteConnection& db, const DumpOut& out, const CancelCheck& cancelled) {
  out("-- SQLite dump generated by Quorvanta\nPRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n\n");
  std::set<std::string> shadow, virtuals;
  classify_tables(db, shadow, virtuals);

  std::vector<TableEntry> tables;
  std::vector<std::string> others;
  bool has_sequence = false;
  {
    // Automatic indexes have no SQL text and come back with their table, so they are left out.
    // Rowid order follows the order of creation.
    SqliteConnection::Prepared p = db.try_prepare("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
    if (!p.result.ok() || !p.statement) {
      throw make_app_error(ErrorCode::BACKUP_001, "Schema query failed: " + db.last_error());
    }
    Statement& st = *p.statement;
    while (true) {
      if (cancelled && cancelled()) throw app_error_from_code(ErrorCode::BACKUP_005);
      if (!step_row(db, st)) break;
      std::string type = schema_text(st, 0);
      std::string name = schema_text(st, 1);
      std::string sql = schema_text(st, 2);
      // SQLite reserves this prefix for its own tables and refuses to create them by hand, so only
      // the presence of sqlite_sequence is noted.
      if (name.rfind("sqlite_", 0) == 0) {
        if (name == "sqlite_sequence") has_sequence = true;
        continue;
      }
      if (type == "table") {
        // Shadow tables are created by their virtual table's own CREATE statement, and its rows
        // fill them again; dumping them too would clash on replay.
        if (shadow.count(name) > 0) continue;
        const bool is_virtual = virtuals.count(name) > 0;
        tables.push_back({std::move(name), std::move(sql), is_virtual});
      } else {
        others.push_back(std::move(sql));
      }
    }
  }
  for (const TableEntry& t : tables) {
    out(t.sql);
    out(";\n");
  }
  out("\n");
  for (const TableEntry& t : tables) {
    if (cancelled && cancelled()) throw app_error_from_code(ErrorCode::BACKUP_005);
    write_table_rows(db, t, out);
  }
  if (has_sequence) write_sequence_section(db, out, cancelled);
  // Indexes, triggers and views wait until the rows are in: a trigger created earlier would fire
  // on the replayed inserts and change the data.
  if (!others.empty()) {
    out("\n");
    for (const std::string& sql : others) {
      out(sql);
      out(";\n");
    }
  }
  out("\nCOMMIT;\n");
}

}  // namespace

// Spells a double so that SQLite reads back the same REAL. Without a precision, to_chars gives the
// shortest digits that round-trip; the rest only moves the decimal point. 1500 comes as "1.5e+03"
// and ends as "1500.0".
std::string real_literal(double value) {
  // SQLite has no NaN and stores NULL for it. Infinity has no literal either, but 9e999 exceeds
  // the range of a double and reads back as infinity.
  if (std::isnan(value)) return "NULL";
  if (std::isinf(value)) return value > 0 ? "9e999" : "-9e999";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // "-d.ddde+XX": split into sign, significant digits and the decimal exponent.
  const bool negative = sci.front() == '-';
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const double magnitude = std::fabs(value);
  std::string out = negative ? "-" : "";
  if (magnitude >= 1e-4 && magnitude < 1e16) {
    if (exponent >= 0) {
      // Digits before the point. 12.5 has digits "125" and exponent 1, so two go in front: "12.5".
      // If the digits run out, zeros fill up, and the ".0" keeps the literal a REAL instead of an
      // integer.
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    } else {
      out += "0.";
      // 0.00025 has digits "25" and exponent -4, so three zeros follow the point.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  // Very large or small values keep the exponent form: 2.5e20 comes out as "2.5e20".
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += std::to_string(exponent);
  return out;
}

// Writes bytes as a hex blob, wrapped in a cast when the column held text: "a" followed by a NUL
// becomes CAST(X'6100' AS TEXT).
void append_hex_literal(std::string& out, std::string_view bytes, bool as_text) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (as_text) out += "CAST(";
  out += "X'";
  // The unsigned type matters: a byte of 0x80 or above held in a signed char would give a negative
  // index into kHex.
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  out += '\'';
  if (as_text) out += " AS TEXT)";
}

void append_sql_literal(std::string& out, const Statement& row, int col) {
  switch (row.column_type(col)) {
    case SqliteType::Null:
      out += "NULL";
      return;
    case SqliteType::Integer:
      out += std::to_string(row.column_int(col));
      return;
    case SqliteType::Float:
      out += real_literal(row.column_double(col));
      return;
    case SqliteType::Text: {
      const std::string_view text = row.column_text_view(col);
      // A NUL would cut a quoted literal short, and invalid UTF-8 would make the script itself
      // invalid, so such text goes out as hex.
      if (text.find('\0') != std::string_view::npos || !is_valid_utf8(text)) {
        append_hex_literal(out, text, true);
        return;
      }
      out += '\'';
      for (char c : text) {
        // A quote inside the text is doubled: it's becomes 'it''s'.
        if (c == '\'') out += '\'';
        out += c;
      }
      out += '\'';
      return;
    }
    case SqliteType::Blob:
      append_hex_literal(out, row.column_blob_view(col), false);
      return;
  }
}

void write_sql_dump(SqliteConnection& db, const DumpOut& out, const CancelCheck& cancelled) {
  // Without this transaction each query could see a different state of the database. SQLite does
  // not nest BEGIN, so the connection must not already be in a transaction.
  if (auto err = db.try_exec("BEGIN DEFERRED")) {
    throw make_app_error(ErrorCode::BACKUP_001, "Failed to begin read snapshot: " + *err);
  }
  try {
    dump_body(db, out, cancelled);
    if (auto err = db.try_exec("COMMIT")) {
      throw make_app_error(ErrorCode::BACKUP_001, "Failed to close read snapshot: " + *err);
    }
  } catch (...) {
    (void)db.try_exec("ROLLBACK");
    throw;
  }
}

// Gathers the whole dump in memory; on an error or a cancel the exception passes through and the
// partial text is dropped.
std::string sql_dump_text(SqliteConnection& db, const CancelCheck& cancelled) {
  std::string text;
  write_sql_dump(db, [&](std::string_view piece) { text.append(piece); }, cancelled);
  return text;
}

}  // namespace qv::backup
