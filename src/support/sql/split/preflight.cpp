/*
 * Refuses, by throwing, statements that would break an import which has already split its file and
 * holds its own transaction. Each statement is looked at from its first token after blanks and
 * comments: transaction keywords first, then SET statements that change how strings or identifiers
 * are read, and for SQL Server also GO lines. The scanning relies on the splitter's rules and
 * skip_token, so the checks see token borders where the splitter saw them. Nothing is kept between
 * statements apart from the constant keyword lists.
 */
#include "support/sql/split/preflight.hpp"

#include "support/errors/errors.hpp"
#include "support/text/ascii.hpp"

namespace qv {
namespace sql_split {
namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

}  // namespace

// The returned views point into text, which must stay alive as long as they are used.
std::vector<std::string_view> find_assignment_values(std::string_view text, std::string_view name,
                                                     const SplitRules& rules) {
  std::vector<std::string_view> values;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (!is_word_char(text[i])) {
      i = skip_token(text, i, rules);
      continue;
    }
    // The whole run of word characters is compared, so a longer name that merely contains the
    // wanted one, such as MY_SQL_MODE for SQL_MODE, does not match.
    std::size_t run_end = i;
    while (run_end < n && is_word_char(text[run_end])) ++run_end;
    const bool named = equals_ignoring_case(text.substr(i, run_end - i), name);
    i = run_end;
    if (!named) continue;
    // Blanks and comments may stand between the name and the operator. A name with no assignment
    // after it is passed over, and the search goes on behind it.
    std::size_t p = skip_space_and_comments(text, run_end, rules);
    if (p + 1 < n && text[p] == ':' && text[p + 1] == '=') {
      p += 2;
    } else if (p < n && text[p] == '=') {
      p += 1;
    } else {
      continue;
    }
    const std::size_t start = p;
    std::size_t depth = 0;
    while (p < n) {
      const char c = text[p];
      // Only a comma outside parentheses ends the value: in SQL_MODE = CONCAT(a, b), c = 1 the
      // value is " CONCAT(a, b)". The depth > 0 test below keeps a stray ")" from wrapping the
      // unsigned count.
      if (c == ',' && depth == 0) break;
      if (c == '(') ++depth;
      if (c == ')' && depth > 0) --depth;
      p = skip_token(text, p, rules);
    }
    values.push_back(text.substr(start, p - start));
    // The search resumes at the comma or the end, so names inside a value are not looked at.
    i = p;
  }
  return values;
}

}  // namespace sql_split

namespace {

using sql_split::SplitRules;

// The caller reports the first entry that matches, so longer phrases stand before their first
// word: COMMIT PREPARED after COMMIT could be reported as plain COMMIT. SET and PREPARE are listed
// only together with TRANSACTION, which leaves other SET statements to check_mode_settings. The
// lists are function statics, so the returned reference stays valid.
const std::vector<std::string_view>& transaction_keywords(SqlDialect dialect) {
  static const std::vector<std::string_view> mysql = {"XA",       "BEGIN",     "START",   "COMMIT",
                                                      "ROLLBACK", "SAVEPOINT", "RELEASE", "SET TRANSACTION"};
  static const std::vector<std::string_view> postgres = {
      "COMMIT PREPARED", "ROLLBACK PREPARED", "PREPARE TRANSACTION", "END",     "BEGIN",          "START",
      "COMMIT",          "ROLLBACK",          "SAVEPOINT",           "RELEASE", "SET TRANSACTION"};
  static const std::vector<std::string_view> sqlite = {"END",       "BEGIN",   "START",          "COMMIT", "ROLLBACK",
                                                       "SAVEPOINT", "RELEASE", "SET TRANSACTION"};
  static const std::vector<std::string_view> mssql = {"SAVE TRANSACTION", "SAVE TRAN", "BEGIN", "COMMIT",
                                                      "ROLLBACK"};
  static const std::vector<std::string_view> generic = {"BEGIN",     "START",   "COMMIT",         "ROLLBACK",
                                                        "SAVEPOINT", "RELEASE", "SET TRANSACTION"};
  switch (dialect) {
    case SqlDialect::MySql: return mysql;
    case SqlDialect::PostgreSql: return postgres;
    case SqlDialect::Sqlite: return sqlite;
    case SqlDialect::SqlServer: return mssql;
    default: return generic;
  }
}

[[noreturn]] void refuse_mode(std::string_view mode) {
  throw make_app_error(ErrorCode::IMPORT_003,
                       "session mode '" + std::string(mode) +
                           "' changes SQL string lexing and cannot be honored in a SQL Dump import - the file was "
                           "already split under the default mode; re-export or import it with a matching client");
}

// p must be the offset of the statement's first token; anything that does not begin with SET there
// passes.
void check_mode_settings(std::string_view statement, std::size_t p, SqlDialect dialect, const SplitRules& rules) {
  using sql_split::construct_at;
  if (!construct_at(statement, p, "SET", rules)) return;
  switch (dialect) {
    case SqlDialect::MySql:
    case SqlDialect::Generic:
    case SqlDialect::Oracle:
      for (std::string_view value : sql_split::find_assignment_values(statement, "SQL_MODE", rules)) {
        // The value is searched as text and not parsed, so a mode is found in a quoted list or
        // inside a CONCAT call alike.
        const std::string mode = ascii_upper(value);
        if (mode.find("NO_BACKSLASH_ESCAPES") != std::string::npos) refuse_mode("NO_BACKSLASH_ESCAPES");
        // The combination modes listed here switch on ANSI_QUOTES in MySQL, so they are all
        // reported under that name. "ANSI" also matches ANSI_QUOTES itself, as in sql_mode =
        // 'ansi_quotes'.
        for (std::string_view ansi : {"ANSI", "DB2", "MAXDB", "MSSQL", "ORACLE", "POSTGRESQL"}) {
          if (mode.find(ansi) != std::string::npos) refuse_mode("ANSI_QUOTES");
        }
      }
      return;
    case SqlDialect::PostgreSql:
      for (std::string_view value :
           sql_split::find_assignment_values(statement, "STANDARD_CONFORMING_STRINGS", rules)) {
        // The value arrives with its leading blanks and quotes. For " 'off'" the two loops move i
        // to 2, the word ends at 5, and OFF is refused.
        std::size_t i = 0;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\n' || value[i] == '\r' ||
                                    value[i] == '\f')) {
          ++i;
        }
        while (i < value.size() && (value[i] == '\'' || value[i] == '"')) ++i;
        std::size_t end = i;
        while (end < value.size() && ((value[end] >= 'a' && value[end] <= 'z') ||
                                      (value[end] >= 'A' && value[end] <= 'Z') ||
                                      (value[end] >= '0' && value[end] <= '9'))) {
          ++end;
        }
        const std::string word = ascii_upper(value.substr(i, end - i));
        if (word == "OFF" || word == "FALSE" || word == "NO" || word == "0") {
          refuse_mode("standard_conforming_strings = off");
        }
      }
      return;
    case SqlDialect::SqlServer:
      if (construct_at(statement, p, "SET QUOTED_IDENTIFIER OFF", rules)) refuse_mode("QUOTED_IDENTIFIER OFF");
      return;
    case SqlDialect::Sqlite: return;
  }
}

// line_start holds while only blanks have been seen since the last line feed, so an indented GO
// counts and one after other text on its line does not.
void check_go_lines(std::string_view statement, const SplitRules& rules) {
  bool line_start = true;
  std::size_t i = 0;
  while (i < statement.size()) {
    const char c = statement[i];
    if (c == '\t' || c == '\f' || c == '\r' || c == ' ') {
      ++i;
      continue;
    }
    if (c == '\n') {
      line_start = true;
      ++i;
      continue;
    }
    const std::size_t end = sql_split::skip_token(statement, i, rules);
    // Only a one-byte token is tested, so a string or comment stepped over as a whole is not
    // searched for GO.
    if (line_start && end == i + 1 && sql_split::go_line_at(statement, i, rules)) {
      throw make_app_error(ErrorCode::IMPORT_003,
                           "the SQL Server 'GO' batch separator is not supported in a SQL Dump import - it is a "
                           "client-only batch delimiter, not a T-SQL statement; re-export the script with statement "
                           "terminators (;) or split it into separate batches");
    }
    line_start = false;
    i = end;
  }
}

}  // namespace

void preflight_sql_statement(std::string_view statement, SqlDialect dialect) {
  const SplitRules rules = sql_split::split_rules_for(dialect);
  // Leading blanks and comments are passed over first, so a COMMIT behind a comment is refused as
  // well.
  const std::size_t p = sql_split::skip_space_and_comments(statement, 0, rules);
  for (std::string_view keyword : transaction_keywords(dialect)) {
    if (sql_split::construct_at(statement, p, keyword, rules)) {
      throw make_app_error(ErrorCode::IMPORT_003, "transaction-control statement '" + std::string(keyword) +
                                                      "' is not allowed in a SQL Dump import - the import owns "
                                                      "the transaction");
    }
  }
  check_mode_settings(statement, p, dialect, rules);
  if (dialect == SqlDialect::SqlServer) check_go_lines(statement, rules);
}

// Statements are checked in order and the first refusal ends the loop by its exception, so later
// ones are not looked at.
void preflight_sql_statements(const std::vector<std::string>& statements, SqlDialect dialect) {
  for (const auto& statement : statements) preflight_sql_statement(statement, dialect);
}

}  // namespace qv
