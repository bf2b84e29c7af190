#pragma once
// The key flags of a statement's result columns, from the catalogue rather than from names.
#include <vector>

#include "domain/database/query_result.hpp"
#include "support/sqlite/sqlite.hpp"

namespace qv::sqlite {

// Marks primaryKey on the columns that are the primary key of the one table the statement reads:
// each column's origin (its table and table column, as SQLite reports them) decides, and only
// when the statement is a plain read of that table (no join, view, set operation or grouping)
// and every column of the key is in the result. Every other column, and every column of any
// other result, is left unmarked. Never throws; the caller holds the connection lock.
void mark_primary_key_columns(SqliteConnection& db, const Statement& stmt, std::vector<ColumnDescriptor>& columns);
// By position, the result columns of the statement that are generated columns of their table.
std::vector<bool> generated_columns_of(SqliteConnection& db, const Statement& stmt);

}  // namespace qv::sqlite
