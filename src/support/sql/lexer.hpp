#pragma once
// The SQL lexer: one pass over the text per dialect, answering tokens (comments and white space
// dropped) and the problems that make the text's meaning uncertain. Never throws on any input;
// linear in the text's length.
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/sql/dialect.hpp"

namespace qv::sql {

#define QV_SQL_KEYWORDS(X)                                                                       \
  X(ALL) X(ALTER) X(ANALYSE) X(ANALYZE) X(AS) X(ATTACH) X(BEGIN) X(BROWSE) X(BY) X(CALL) X(CASE)  \
  X(CHARACTER) X(CHARSET) X(CHECKPOINT) X(CLUSTER) X(COLUMNS) X(COMMENT) X(COMMIT) X(COPY)       \
  X(CREATE) X(CUBE) X(DATABASE) X(DATABASES) X(DEALLOCATE) X(DECLARE) X(DEFERRED) X(DELETE)     \
  X(DESC) X(DESCRIBE) X(DETACH) X(DISCARD) X(DISTINCT) X(DO) X(DROP) X(END) X(EXCEPT)           \
  X(EXCLUSIVE) X(EXEC) X(EXECUTE) X(EXISTS) X(EXPLAIN) X(EXTENDED) X(EXTENSION) X(FETCH)        \
  X(FIELDS) X(FILTER) X(FOR) X(FORMAT) X(FROM) X(FULL) X(FUNCTION) X(FUNCTIONS) X(GLOBAL)        \
  X(GRANT) X(HANDLER) X(IF) X(IMMEDIATE) X(IN) X(INDEX) X(INSERT) X(INTERSECT) X(INTO)          \
  X(ISOLATION) X(JSON) X(KEY) X(KILL) X(LISTEN) X(LOAD) X(LOCAL) X(LOCK) X(LOOP) X(MATERIALIZED) \
  X(MERGE) X(MINUS) X(MODE) X(NO) X(NOT) X(NOTIFY) X(OFFSET) X(ON) X(OPTION) X(OR) X(ORDER)      \
  X(OUTPUT) X(OVER) X(PLAN) X(PRAGMA) X(PREPARE) X(PRINT) X(PROCEDURE) X(QUERY) X(RAISERROR)     \
  X(READ) X(RECURSIVE) X(REFRESH) X(REINDEX) X(RELEASE) X(RENAME) X(REPEAT) X(REPLACE) X(RESET)  \
  X(RETURN) X(RETURNING) X(REVOKE) X(ROLE) X(ROLLBACK) X(ROLLUP) X(SAVE) X(SAVEPOINT) X(SCHEMA)   \
  X(SCHEMAS) X(SELECT) X(SEQUENCE) X(SESSION) X(SET) X(SETTINGS) X(SHARE) X(SHOW) X(SHUTDOWN)    \
  X(STATUS) X(TABLE) X(TABLES) X(TEMP) X(TEMPORARY) X(THROW) X(TIES) X(TOP) X(TRAN) X(TRANSACTION) \
  X(TRIGGER) X(TRUNCATE) X(TYPE) X(UNION) X(UNIQUE) X(UNLISTEN) X(UNLOCK) X(UNLOGGED) X(UPDATE)  \
  X(UPSERT) X(USE) X(USER) X(USING) X(VACUUM) X(VALUES) X(VARIABLES) X(VERBOSE) X(VIEW) X(VIEWS)  \
  X(WAITFOR) X(WHILE) X(WINDOW) X(WITH) X(WITHIN) X(WORK) X(XML) X(COLLATION) X(CONCURRENTLY)    \
  X(START) X(LIMIT) X(FIRST) X(NEXT) X(ONLY) X(ROWS) X(ROW) X(PIVOT) X(UNPIVOT) X(SYSTEM_TIME) X(IGNORE)

enum class Keyword : std::uint16_t {
  None = 0,
#define QV_SQL_KW_ENUM(name) name,
  QV_SQL_KEYWORDS(QV_SQL_KW_ENUM)
#undef QV_SQL_KW_ENUM
};

enum class TokenKind : std::uint8_t {
  Word,              // an unquoted word (keyword or identifier)
  QuotedIdentifier,  // "x", `x`, [x]
  String,            // '...', E'...', $tag$...$tag$, q'[...]'
  Number,
  Parameter,         // ?, $1, :name, @name, @@name
  Punct,             // any other character
  LParen,
  RParen,
  Comma,
  Semicolon,
  Dot,
  BatchSeparator,    // a SQL Server GO line
};

struct Token {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  TokenKind kind = TokenKind::Punct;
  Keyword keyword = Keyword::None;
  std::int32_t match = -1;  // the matching parenthesis of LParen and RParen tokens
};

// Reasons the text's meaning cannot be told from the lexer alone.
enum LexProblem : std::uint32_t {
  kUnterminatedString = 1u << 0,
  kUnterminatedIdentifier = 1u << 1,
  kUnterminatedComment = 1u << 2,
  kUnbalancedParentheses = 1u << 3,
  // A literal whose end depends on a server setting (standard_conforming_strings,
  // NO_BACKSLASH_ESCAPES, ANSI_QUOTES).
  kSettingDependentLiteral = 1u << 4,
  // A MySQL /*! ... */ comment, whose content the server runs.
  kExecutableComment = 1u << 5,
  // A comment form whose extent the engine may read differently.
  kUncertainComment = 1u << 6,
  kTooLong = 1u << 7,
};

struct LexResult {
  std::vector<Token> tokens;
  std::uint32_t problems = 0;
  bool ok() const { return problems == 0; }
};

// How a MySQL session reads a backslash inside '...' and "..." (NO_BACKSLASH_ESCAPES in its
// sql_mode). Other dialects ignore it.
enum class BackslashEscapes : std::uint8_t {
  // Not known: the text is read with escapes, and a literal whose end the other reading would
  // put elsewhere is a kSettingDependentLiteral problem.
  Unknown,
  On,   // the default: \' and \\ are escapes
  Off,  // NO_BACKSLASH_ESCAPES: a backslash is a plain character
};

struct LexOptions {
  BackslashEscapes mysql_backslashes = BackslashEscapes::Unknown;
  bool operator==(const LexOptions&) const = default;
};

// The reading of a MySQL sql_mode value as the server reports it ("@@sql_mode": comma-separated
// names, any letter case): Off when it names NO_BACKSLASH_ESCAPES, else On.
BackslashEscapes backslash_escapes_of_sql_mode(std::string_view sql_mode);
// Options for a MySQL session whose sql_mode is known.
inline LexOptions mysql_lex_options(std::string_view sql_mode) {
  return LexOptions{backslash_escapes_of_sql_mode(sql_mode)};
}

LexResult lex_sql(std::string_view text, ParserDialect dialect, LexOptions options = {});
Keyword keyword_of(std::string_view word);
std::string_view keyword_name(Keyword keyword);

inline std::string_view token_text(std::string_view text, const Token& token) {
  return text.substr(token.begin, token.end - token.begin);
}

}  // namespace qv::sql
