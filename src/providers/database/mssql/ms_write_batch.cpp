#include "providers/database/mssql/ms_write_batch.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "support/sql/lexer.hpp"
#include "support/sql/parser.hpp"
#include "support/text/ascii.hpp"

namespace qv::ms {

namespace {

// Words that start a statement of their own, or change the session, and never belong inside an
// INSERT, UPDATE, DELETE or MERGE. T-SQL needs no semicolon between statements, so they are
// looked for in every statement's text.
bool foreign_word(std::string_view word) {
  static constexpr std::array<std::string_view, 48> words = {
      "USE",     "BEGIN",    "COMMIT",     "ROLLBACK",   "SAVE",     "DECLARE",  "CREATE",   "ALTER",
      "DROP",    "EXEC",     "EXECUTE",    "TRUNCATE",   "GRANT",    "REVOKE",   "DENY",     "DBCC",
      "SETUSER", "REVERT",   "OPEN",       "CLOSE",      "DEALLOCATE", "FETCH",  "KILL",     "SHUTDOWN",
      "WAITFOR", "RAISERROR", "PRINT",     "THROW",      "WHILE",    "IF",       "RETURN",   "GOTO",
      "BREAK",   "CONTINUE", "BACKUP",     "RESTORE",    "BULK",     "RECONFIGURE", "CHECKPOINT", "ENABLE",
      "DISABLE", "READTEXT", "WRITETEXT",  "UPDATETEXT", "SEND",     "RECEIVE",  "MOVE",     "LOAD"};
  const std::string upper = ascii_upper(word);
  for (std::string_view w : words) {
    if (upper == w) return true;
  }
  return false;
}

bool is_word(std::string_view word, std::string_view upper) {
  return ascii_upper(word) == upper;
}

// Whether the text is made of INSERT, UPDATE, DELETE and MERGE statements only, more than one
// of them. SET only after UPDATE (one per UPDATE), INTO only after INSERT or MERGE (so no
// SELECT ... INTO or OUTPUT ... INTO), no GO line.
bool several_plain_writes(std::string_view text) {
  sql::LexResult lexed = sql::lex_sql(text, ParserDialect::SqlServer);
  if (!lexed.ok()) return false;
  int writes = 0;
  int updates = 0;
  int sets = 0;
  std::string_view previous;
  for (const sql::Token& t : lexed.tokens) {
    if (t.kind == sql::TokenKind::BatchSeparator) return false;
    if (t.kind != sql::TokenKind::Word) {
      previous = {};
      continue;
    }
    std::string_view w = sql::token_text(text, t);
    if (foreign_word(w)) return false;
    if (is_word(w, "UPDATE")) ++updates;
    if (is_word(w, "INSERT") || is_word(w, "UPDATE") || is_word(w, "DELETE") || is_word(w, "MERGE")) ++writes;
    if (is_word(w, "SET")) ++sets;
    if (is_word(w, "INTO") && !is_word(previous, "INSERT") && !is_word(previous, "MERGE")) return false;
    previous = w;
  }
  if (sets > updates || writes < 2) return false;
  sql::ParseResult parsed = sql::parse_sql(text, ParserDialect::SqlServer);
  if (!parsed.ok || parsed.statements.empty()) return false;
  for (const sql::ParsedStatement& st : parsed.statements) {
    switch (st.type) {
      case sql::StatementType::Insert:
      case sql::StatementType::Update:
      case sql::StatementType::Delete:
      case sql::StatementType::Merge:
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> mssql_counted_write_batch(std::string_view sql, const std::vector<TdsParam>& params) {
  if (!several_plain_writes(sql)) return std::nullopt;
  if (params.empty()) return std::string(sql);
  // The parameters become variables of the batch, declared with the types and typed literals
  // that sp_executesql would have been given, so the statements see the same values.
  std::string batch = "DECLARE ";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) batch += ", ";
    batch += fmt::format("@P{} {} = {}", i + 1, params[i].declaration, params[i].is_null ? std::string("NULL") : params[i].literal);
  }
  batch += ";\n";
  batch += sql;
  return batch;
}

void mssql_start_write(TdsConnection& conn, std::string_view sql, const std::vector<TdsParam>& params) {
  if (auto batch = mssql_counted_write_batch(sql, params)) {
    conn.start_batch(*batch);
  } else {
    conn.start_rpc(sql, params);
  }
}

}  // namespace qv::ms
