#include "support/sql/lexer.hpp"

#include <gtest/gtest.h>

namespace qv::sql {
namespace {

// Token texts of a text, kinds abbreviated: W word, I quoted identifier, S string, N number,
// P parameter, ( ) , ; . as themselves, G batch separator, X other punctuation.
std::string tokens_of(std::string_view text, ParserDialect dialect, LexOptions options = {}) {
  std::string out;
  for (const Token& t : lex_sql(text, dialect, options).tokens) {
    char k = 'X';
    switch (t.kind) {
      case TokenKind::Word: k = 'W'; break;
      case TokenKind::QuotedIdentifier: k = 'I'; break;
      case TokenKind::String: k = 'S'; break;
      case TokenKind::Number: k = 'N'; break;
      case TokenKind::Parameter: k = 'P'; break;
      case TokenKind::LParen: k = '('; break;
      case TokenKind::RParen: k = ')'; break;
      case TokenKind::Comma: k = ','; break;
      case TokenKind::Semicolon: k = ';'; break;
      case TokenKind::Dot: k = '.'; break;
      case TokenKind::BatchSeparator: k = 'G'; break;
      case TokenKind::Punct: k = 'X'; break;
    }
    if (!out.empty()) out += ' ';
    out += k;
    out += ':';
    out += token_text(text, t);
  }
  return out;
}

TEST(SqlLexer, ReadsEachDialectsQuotingAndComments) {
  struct Case {
    ParserDialect dialect;
    std::string text;
    std::string tokens;
  };
  const Case cases[] = {
      {ParserDialect::PostgreSql, "SELECT $a$ x $b$ $a$, $1, E'\\'';", "W:SELECT S:$a$ x $b$ $a$ ,:, P:$1 ,:, S:E'\\'' ;:;"},
      {ParserDialect::PostgreSql, "a /* x /* y */ z */ b -- c\nd", "W:a W:b W:d"},
      {ParserDialect::PostgreSql, "\"a\"\"b\" [1]", "I:\"a\"\"b\" X:[ N:1 X:]"},
      {ParserDialect::MySql, "`a``b` \"s\\\"t\" 'u' # c\n1--2 -- d", "I:`a``b` S:\"s\\\"t\" S:'u' N:1 X:- X:- N:2"},
      {ParserDialect::MySql, "@v @@global.x ?", "P:@v P:@@global .:. W:x P:?"},
      {ParserDialect::Sqlite, "[a b] `c` :n ?3 @m $p", "I:[a b] I:`c` P::n P:?3 P:@m P:$p"},
      {ParserDialect::SqlServer, "SELECT [a]]b] FROM #t\nGO 3\nx", "W:SELECT I:[a]]b] W:FROM W:#t G:GO 3 W:x"},
      {ParserDialect::SqlServer, "a /* x /* y */ z */ b", "W:a W:b"},
      {ParserDialect::SqlServer, "SELECT go FROM t", "W:SELECT W:go W:FROM W:t"},
      {ParserDialect::ClickHouse, "`a` 'b\\'c' \"d\"", "I:`a` S:'b\\'c' I:\"d\""},
      {ParserDialect::Oracle, "q'[it's]' nQ'{x}' :b1", "S:q'[it's]' S:nQ'{x}' P::b1"},
      {ParserDialect::Oracle, "a /* x /* y */ z", "W:a W:z"},
      // A line comment ends where the engine ends it: PostgreSQL at a carriage return as well,
      // SQLite, MySQL and ClickHouse only at a line feed.
      {ParserDialect::PostgreSql, "SELECT 1 -- x\r; DELETE FROM t", "W:SELECT N:1 ;:; W:DELETE W:FROM W:t"},
      {ParserDialect::PostgreSql, "SELECT 1 -- x\r\n;", "W:SELECT N:1 ;:;"},
      {ParserDialect::Sqlite, "SELECT 1 -- x\r; DELETE FROM t\n;", "W:SELECT N:1 ;:;"},
      {ParserDialect::MySql, "SELECT 1 -- x\r; DELETE\n# y\r; DROP\n;", "W:SELECT N:1 ;:;"},
      {ParserDialect::ClickHouse, "SELECT 1 -- x\r; DELETE\n;", "W:SELECT N:1 ;:;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokens_of(c.text, c.dialect), c.tokens) << c.text;
  }
}

TEST(SqlLexer, ReportsWhatMakesTheTextUncertain) {
  struct Case {
    ParserDialect dialect;
    std::string text;
    std::uint32_t problems;
  };
  const Case cases[] = {
      {ParserDialect::PostgreSql, "SELECT 'a", kUnterminatedString},
      {ParserDialect::PostgreSql, "SELECT \"a", kUnterminatedIdentifier},
      {ParserDialect::PostgreSql, "SELECT /* a /* b */", kUnterminatedComment},
      {ParserDialect::PostgreSql, "SELECT (1", kUnbalancedParentheses},
      {ParserDialect::PostgreSql, "SELECT 'a\\'", kSettingDependentLiteral},
      {ParserDialect::PostgreSql, "SELECT E'a\\''", 0},
      {ParserDialect::MySql, "SELECT 'a\\'b'", kSettingDependentLiteral},
      {ParserDialect::MySql, "SELECT 1 /*!40101 x */", kExecutableComment},
      {ParserDialect::MySql, "SELECT 1 /*+ hint */", 0},
      {ParserDialect::ClickHouse, "SELECT 1 # c", kUncertainComment},
      {ParserDialect::ClickHouse, "SELECT 1 /* a /* b */", kUncertainComment},
      {ParserDialect::Sqlite, "SELECT 'a\\'", 0},
      // Where the engine's rule is not known, text after a carriage return inside a line comment
      // may be text the engine runs; a carriage return before the line feed is a line end.
      {ParserDialect::SqlServer, "SELECT 1 -- x\r; DELETE FROM t", kUncertainComment},
      {ParserDialect::Oracle, "SELECT 1 -- x\rDELETE FROM t", kUncertainComment},
      {ParserDialect::SqlServer, "SELECT 1 -- x\r\n", 0},
      {ParserDialect::Oracle, "SELECT 1 -- x \r \t\nFROM dual", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lex_sql(c.text, c.dialect).problems, c.problems) << c.text;
  }
}

// A MySQL literal read the way the session reads backslashes: with escapes (the default), without
// (NO_BACKSLASH_ESCAPES), or, when that is not known, with escapes and a problem wherever the
// other reading would end the literal elsewhere.
TEST(SqlLexer, ReadsMySqlLiteralsByTheSessionsBackslashMode) {
  constexpr auto U = BackslashEscapes::Unknown;
  constexpr auto On = BackslashEscapes::On;
  constexpr auto Off = BackslashEscapes::Off;
  struct Case {
    std::string text;
    BackslashEscapes mode;
    std::string tokens;
    std::uint32_t problems;
  };
  const Case cases[] = {
      {"SELECT 'a\\'b'", U, "W:SELECT S:'a\\'b'", kSettingDependentLiteral},
      {"SELECT 'a\\'b'", On, "W:SELECT S:'a\\'b'", 0},
      {"SELECT 'a\\'b'", Off, "W:SELECT S:'a\\' W:b S:'", kUnterminatedString},
      // Doubled quotes and doubled backslashes end where both readings end them.
      {"SELECT 'a\\\\b', 'c''d', 'e\\\\'", U, "W:SELECT S:'a\\\\b' ,:, S:'c''d' ,:, S:'e\\\\'", 0},
      {"SELECT 'a\\\\b', 'c''d', 'e\\\\'", Off, "W:SELECT S:'a\\\\b' ,:, S:'c''d' ,:, S:'e\\\\'", 0},
      {"SELECT 'a\\\\b', 'c''d', 'e\\\\'", On, "W:SELECT S:'a\\\\b' ,:, S:'c''d' ,:, S:'e\\\\'", 0},
      // A path ending in a backslash is a whole literal only without escapes.
      {"SELECT 'C:\\', 1", Off, "W:SELECT S:'C:\\' ,:, N:1", 0},
      {"SELECT 'C:\\', 1", On, "W:SELECT S:'C:\\', 1", kUnterminatedString},
      {"SELECT 'C:\\', 1", U, "W:SELECT S:'C:\\', 1", kUnterminatedString | kSettingDependentLiteral},
      // The same text is one literal under one reading and a second statement under the other.
      {"SELECT 'x\\'; DROP TABLE t -- '", On, "W:SELECT S:'x\\'; DROP TABLE t -- '", 0},
      {"SELECT 'x\\'; DROP TABLE t -- '", Off, "W:SELECT S:'x\\' ;:; W:DROP W:TABLE W:t", 0},
      {"SELECT 'x\\'; DROP TABLE t -- '", U, "W:SELECT S:'x\\'; DROP TABLE t -- '", kSettingDependentLiteral},
      // "..." is an identifier under ANSI_QUOTES, which takes no escapes: \" stays uncertain while
      // backslashes escape, and is certain without them.
      {"SELECT \"a\\\"b\"", On, "W:SELECT S:\"a\\\"b\"", kSettingDependentLiteral},
      {"SELECT \"a\\\" OR 1\"", Off, "W:SELECT S:\"a\\\" W:OR N:1 S:\"", kUnterminatedString},
      {"SELECT \"a\\\\\"", Off, "W:SELECT S:\"a\\\\\"", 0},
      // Backticks never take escapes; other dialects ignore the mode.
      {"SELECT `a\\`", Off, "W:SELECT I:`a\\`", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(static_cast<int>(c.mode)));
    EXPECT_EQ(tokens_of(c.text, ParserDialect::MySql, LexOptions{c.mode}), c.tokens);
    EXPECT_EQ(lex_sql(c.text, ParserDialect::MySql, LexOptions{c.mode}).problems, c.problems);
  }
  for (BackslashEscapes mode : {On, Off}) {
    EXPECT_EQ(tokens_of("SELECT 'b\\'c'", ParserDialect::ClickHouse, LexOptions{mode}), "W:SELECT S:'b\\'c'");
    EXPECT_EQ(lex_sql("SELECT 'a\\'", ParserDialect::PostgreSql, LexOptions{mode}).problems,
              kSettingDependentLiteral);
  }
}

TEST(SqlLexer, ReadsTheBackslashModeFromSqlMode) {
  struct Case {
    std::string sql_mode;
    BackslashEscapes mode;
  };
  const Case cases[] = {
      {"", BackslashEscapes::On},
      {"STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,PIPES_AS_CONCAT", BackslashEscapes::On},
      {"STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES", BackslashEscapes::Off},
      {"no_backslash_escapes", BackslashEscapes::Off},
      {"PIPES_AS_CONCAT, NO_BACKSLASH_ESCAPES ,ANSI_QUOTES", BackslashEscapes::Off},
      {"NO_BACKSLASH_ESCAPES_X,XNO_BACKSLASH_ESCAPES", BackslashEscapes::On},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backslash_escapes_of_sql_mode(c.sql_mode), c.mode) << c.sql_mode;
    EXPECT_EQ(mysql_lex_options(c.sql_mode).mysql_backslashes, c.mode) << c.sql_mode;
  }
}

TEST(SqlLexer, MatchesParenthesesAndNamesKeywords) {
  LexResult r = lex_sql("f((a), b)", ParserDialect::PostgreSql);
  ASSERT_EQ(r.tokens.size(), 8u);
  EXPECT_EQ(r.tokens[1].match, 7);
  EXPECT_EQ(r.tokens[2].match, 4);
  EXPECT_EQ(keyword_of("select"), Keyword::SELECT);
  EXPECT_EQ(keyword_of("Select1"), Keyword::None);
  EXPECT_EQ(keyword_name(Keyword::RETURNING), "RETURNING");
}

}  // namespace
}  // namespace qv::sql
