#pragma once
// SQL dialect selectors and the routines that turn names into SQL text. Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

// Quoting, placeholder and qualification rules. A different numbering from ParserDialect.
enum class SqlDialect : std::uint8_t {
  MySql = 0,
  PostgreSql = 1,
  Sqlite = 2,
  SqlServer = 3,
  Generic = 4,
  Oracle = 5,
};

// The grammar and scanning rules a provider reports. A different numbering from SqlDialect.
enum class ParserDialect : std::uint8_t {
  PostgreSql = 0,
  MySql = 1,
  Sqlite = 2,
  SqlServer = 3,
  ClickHouse = 4,
  Oracle = 5,
  None = 255,
};

SqlDialect sql_dialect_from_parser(ParserDialect dialect);
std::string_view sql_dialect_name(SqlDialect dialect);
std::string_view parser_dialect_name(ParserDialect dialect);

// One quoted identifier; a dot inside the name belongs to the name.
std::string quote_identifier(SqlDialect dialect, std::string_view name);
// The bind placeholder of the zero-based parameter index ("$1", "@P1", ":1" or "?").
std::string placeholder_sql(SqlDialect dialect, std::size_t index);
// A table as commands name it: "schema.table", each part either plain or in double quotes (a
// quote inside written twice), so that a part may hold dots, quotes and blanks. Cuts at the first
// dot outside quotes; without one the schema is "public". A plain text cuts at its first dot.
std::pair<std::string, std::string> split_schema_table(std::string_view name);
// The position of that dot in the text, or npos.
std::size_t first_name_dot(std::string_view text);
// One part of such a name: the text inside its double quotes, else the text itself.
std::string name_part(std::string_view part);
// The name split_schema_table (and SQL Server's bracketed parts) read back as the schema and
// table: a part holding a dot, a quote or a blank is quoted. An empty schema is left out.
std::string table_reference(SqlDialect dialect, std::string_view schema, std::string_view name);
// The quoted, qualified table name written after FROM, INTO, UPDATE or DROP. An absent or empty
// container is left out. Oracle names carry their owner before the first dot; the container
// qualifies only a name without one.
std::string qualified_table_name(SqlDialect dialect, std::optional<std::string_view> container,
                                 std::string_view table);
// The statement that renames a table. An empty database is left out of the names.
std::string rename_table_sql(SqlDialect dialect, std::string_view database,
                             std::string_view old_name, std::string_view new_name);

// How an engine reads backslashes inside single-quoted literals.
enum class StringEscaping : std::uint8_t {
  // Quotes doubled; backslashes are plain characters (SQLite, SQL Server, Oracle).
  Standard,
  // Quotes doubled and backslashes doubled (MySQL, MariaDB, ClickHouse).
  Backslash,
  // PostgreSQL family: E'...' with quotes and backslashes doubled when the text holds a backslash,
  // so the literal means the same whatever standard_conforming_strings says.
  PostgreSql,
  // Safe on every engine: quotes and backslashes doubled. A backslash is read twice on engines
  // without backslash escapes, so use it only where the engine is not known.
  AnyEngine,
};

StringEscaping string_escaping_for(SqlDialect dialect);
// A complete single-quoted literal that holds exactly the text under the given rules.
std::string sql_string_literal(std::string_view text, StringEscaping escaping);

// ClickHouse's string literal of any bytes: quote and backslash escaped, every byte outside
// printable ASCII as \xHH, which the server's parser (and its text formats' quoted strings) read
// as that byte.
std::string clickhouse_bytes_literal(std::string_view bytes);
// The same for a UTF-8 text, its characters beyond ASCII as they are: no line break or control
// character stays raw.
std::string clickhouse_text_literal(std::string_view text);

// The type affinity SQLite gives a column of this declared type (its five rules, in order).
enum class SqliteAffinity : std::uint8_t { Integer, Text, Blob, Real, Numeric };
SqliteAffinity sqlite_affinity(std::string_view declared);

// SQLite's blob literal X'0A0B' of some bytes, and the bytes of such a literal (either letter
// case, an even number of hex digits), or none for any other text.
std::string sqlite_blob_literal(std::string_view bytes);
std::optional<std::string> read_sqlite_blob_literal(std::string_view text);

}  // namespace qv
