/*
 * Feeds statements to the SQL Dump import preflight and checks which ones it refuses and with what
 * words. Most cases run through one helper that turns a thrown AppError into the text between the
 * first quotes of its message, and a pass into an empty string, so a single table can hold
 * refusals and passes for each dialect. The remaining tests pin the message wording and the search
 * for values assigned to a named variable, which works from the split rules of a dialect.
 */
#include "support/sql/split/preflight.hpp"

#include <gtest/gtest.h>

#include "support/errors/errors.hpp"

namespace qv {
namespace {

// The text between the first pair of single quotes of the refusal, or "" when it passes.
std::string refusal(const std::string& statement, SqlDialect dialect) {
  try {
    preflight_sql_statement(statement, dialect);
    return "";
  } catch (const AppError& e) {
    // A non-fatal check, so a wrong code is reported and the quoted text still goes back to the
    // caller for comparison.
    EXPECT_EQ(e.code(), "IMPORT_003");
    const auto& m = e.message();
    const auto a = m.find('\'');
    // For 'ROLLBACK' the second find starts one past the opening quote, and the distance less one
    // gives the length 8. With no quote in the message, a is npos and a + 1 wraps to 0, so the
    // whole message comes back and shows up in the failed comparison.
    return m.substr(a + 1, m.find('\'', a + 1) - a - 1);
  }
}

TEST(SqlPreflight, RefusesTransactionControlModesAndGoLines) {
  struct Case {
    SqlDialect dialect;
    std::string statement;
    std::string refused;  // "" passes
  };
  // A mode is reported by its effect, not its spelling: sql_mode 'ANSI' or 'POSTGRESQL' gives
  // ANSI_QUOTES, and off, false or 0 all give "standard_conforming_strings = off". GO counts for
  // SQL Server when it has a line to itself, a repeat count allowed, and not inside a comment or
  // string.
  const Case cases[] = {
      {SqlDialect::MySql, "START TRANSACTION", "START"},
      {SqlDialect::MySql, "start slave", "START"},
      {SqlDialect::MySql, "XA BEGIN 'x'", "XA"},
      {SqlDialect::PostgreSql, "begin work", "BEGIN"},
      {SqlDialect::PostgreSql, "COMMIT PREPARED 'tx1'", "COMMIT PREPARED"},
      {SqlDialect::PostgreSql, "end", "END"},
      {SqlDialect::SqlServer, "SAVE TRANSACTION s1", "SAVE TRANSACTION"},
      {SqlDialect::SqlServer, "save tran s1", "SAVE TRAN"},
      {SqlDialect::SqlServer, "BEGIN TRY SELECT 1 END TRY", "BEGIN"},
      {SqlDialect::Generic, "BEGIN NULL; END", "BEGIN"},
      {SqlDialect::Sqlite, "SAVEPOINT a", "SAVEPOINT"},
      {SqlDialect::PostgreSql, "BEGINNING_BALANCE", ""},
      {SqlDialect::PostgreSql, "/* lead */ -- x\n COMMIT", "COMMIT"},
      {SqlDialect::PostgreSql, "SELECT 'COMMIT'", ""},
      {SqlDialect::PostgreSql, "SELECT 1; COMMIT", ""},
      {SqlDialect::MySql, "SET SESSION sql_mode = 'ANSI'", "ANSI_QUOTES"},
      {SqlDialect::MySql, "SET @@sql_mode := CONCAT(@@sql_mode, ',ANSI_QUOTES')", "ANSI_QUOTES"},
      {SqlDialect::MySql, "SET sql_mode='TRADITIONAL,NO_BACKSLASH_ESCAPES'", "NO_BACKSLASH_ESCAPES"},
      {SqlDialect::MySql, "SET sql_mode = 'STRICT_TRANS_TABLES'", ""},
      {SqlDialect::MySql, "SET NAMES utf8mb4, sql_mode = 'ANSI'", "ANSI_QUOTES"},
      {SqlDialect::MySql, "SET sql_mode = 'POSTGRESQL'", "ANSI_QUOTES"},
      {SqlDialect::MySql, "/*!40101 SET SQL_MODE='ANSI' */", ""},
      {SqlDialect::MySql, "SET @x = 'sql_mode = ANSI'", ""},
      {SqlDialect::Generic, "SET sql_mode = 'ORACLE'", "ANSI_QUOTES"},
      {SqlDialect::PostgreSql, "SET standard_conforming_strings = off", "standard_conforming_strings = off"},
      {SqlDialect::PostgreSql, "set standard_conforming_strings='off'", "standard_conforming_strings = off"},
      {SqlDialect::PostgreSql, "SET standard_conforming_strings = false", "standard_conforming_strings = off"},
      {SqlDialect::PostgreSql, "SET standard_conforming_strings = 0", "standard_conforming_strings = off"},
      {SqlDialect::PostgreSql, "SET standard_conforming_strings = on", ""},
      {SqlDialect::PostgreSql, "SET standard_conforming_strings TO off", ""},
      {SqlDialect::PostgreSql, "SET standard_conforming_strings = offset", ""},
      {SqlDialect::SqlServer, "SET QUOTED_IDENTIFIER OFF", "QUOTED_IDENTIFIER OFF"},
      {SqlDialect::SqlServer, "SELECT 1 SET QUOTED_IDENTIFIER OFF", ""},
      {SqlDialect::SqlServer, "CREATE TABLE t (a int)\nGO\n", "GO"},
      {SqlDialect::SqlServer, "CREATE TABLE t (a int)\n  go 5  \r\nSELECT 1", "GO"},
      {SqlDialect::SqlServer, "CREATE TABLE t (a int)\nGO -- done\n", ""},
      {SqlDialect::SqlServer, "CREATE TABLE t (a int)\nGOTO x\n", ""},
      {SqlDialect::SqlServer, "CREATE TABLE t (a int)\n/*\nGO\n*/ SELECT '\nGO\n'", ""},
      {SqlDialect::PostgreSql, "CREATE TABLE t (a int)\nGO\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.statement, c.dialect), c.refused) << c.statement;
  }
  EXPECT_NO_THROW(preflight_sql_statements({}, SqlDialect::MySql));
}

TEST(SqlPreflight, MessagesNameTheirReason) {
  try {
    // The first statement passes, so the refusal also shows that the list form goes on past it.
    preflight_sql_statements({"SELECT 1", "ROLLBACK"}, SqlDialect::PostgreSql);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(),
              "transaction-control statement 'ROLLBACK' is not allowed in a SQL Dump import - the import owns the "
              "transaction");
  }
  try {
    preflight_sql_statement("SELECT 1\nGO", SqlDialect::SqlServer);
    FAIL();
  } catch (const AppError& e) {
    // rfind from position 0 can match at position 0 alone, which makes this a prefix test that
    // leaves the rest of the message free.
    EXPECT_EQ(e.message().rfind("the SQL Server 'GO' batch separator is not supported in a SQL Dump import", 0), 0u);
  }
}

TEST(SqlPreflight, AssignmentValuesSkipLiteralsAndNestedCommas) {
  const auto rules = sql_split::split_rules_for(SqlDialect::MySql);
  // The comma inside 'a,b' and the one between the CONCAT arguments do not end the first value.
  // Values are returned as written, with the space after the equals sign and the trailing comment,
  // and the backquoted name yields none.
  const auto values = sql_split::find_assignment_values(
      "SET SESSION.sql_mode = CONCAT('a,b', x), `sql_mode` = 1, sql_mode:='c' /* , */", "SQL_MODE", rules);
  EXPECT_EQ(values, (std::vector<std::string_view>{" CONCAT('a,b', x)", "'c' /* , */"}));
}

}  // namespace
}  // namespace qv
