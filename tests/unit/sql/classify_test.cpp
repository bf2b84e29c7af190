/*
 * Pins down how SQL text is classified, inspected, limited and split in six dialects. Most tests
 * are tables of input and exact expected output, run through one loop that prints the offending
 * SQL on failure. The functions build on one another: the limit tests feed rewritten text back
 * into the classifier and the query inspection, and the last test compares the classifier's answer
 * with the parser and lexer output for the same text. The closing tests use oversized, broken and
 * random input, where the rule is that doubt must never yield a read-only answer.
 */
#include "support/sql/classify.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/sql/parser.hpp"

namespace qv {
namespace {

// The tests that loop over this array cover just the dialects listed here, so a new dialect must
// be added by hand.
constexpr ParserDialect kAllDialects[] = {ParserDialect::PostgreSql, ParserDialect::MySql,
                                          ParserDialect::Sqlite,     ParserDialect::SqlServer,
                                          ParserDialect::ClickHouse, ParserDialect::Oracle};

// Each name must convert to a kind and back to the same text. The lookup is case-sensitive, as the
// rejected "READ" shows.
TEST(StatementKindNames, RoundTrip) {
  for (std::string_view name : {"read", "write", "ddl", "tcl", "utility", "unknown"}) {
    auto kind = statement_kind_from_name(name);
    ASSERT_TRUE(kind) << name;
    EXPECT_EQ(statement_kind_name(*kind), name);
  }
  // Fixes the numeric value as well as the name, so inserting a kind before Unknown or reordering
  // the enum fails here.
  EXPECT_EQ(static_cast<int>(StatementKind::Unknown), 5);
  EXPECT_FALSE(statement_kind_from_name("READ"));
  EXPECT_EQ(statement_classification_to_json({StatementKind::Ddl, false}).dump(),
            "{\"kind\":\"ddl\",\"isReadOnly\":false}");
}

// Qualifiers before the last part are ignored: {"main", "Foreign_Key_List"} is judged as
// foreign_key_list. An empty name is not read-only.
TEST(ReadOnlyPragma, ComparesTheLastNamePartInLowerCase) {
  EXPECT_TRUE(is_read_only_pragma({"user_version"}));
  EXPECT_TRUE(is_read_only_pragma({"main", "Foreign_Key_List"}));
  EXPECT_FALSE(is_read_only_pragma({"writable_schema"}));
  EXPECT_FALSE(is_read_only_pragma({}));
}

// The three flags are independent. single_read_query covers the whole text, while the other two
// describe the first statement.
TEST(ReadQueryInspection, ReportsTheFirstStatementsQuery) {
  struct Case {
    ParserDialect dialect;
    std::string sql;
    bool single, writes, limit;
  };
  // "SELECT 1 LIMIT 1; SELECT 2" shows the split: it is not a single query, yet the limit of its
  // first statement is still reported. An INSERT inside a WITH sets query_writes, whereas FOR
  // UPDATE does not. Empty text, a DELETE and an unclosed literal leave all three flags false.
  const Case cases[] = {
      {ParserDialect::PostgreSql, "SELECT 1", true, false, false},
      {ParserDialect::PostgreSql, "SELECT * FROM t LIMIT 5;", true, false, true},
      {ParserDialect::SqlServer, "SELECT * FROM t ORDER BY a OFFSET 0 ROWS FETCH NEXT 5 ROWS ONLY", true, false, true},
      {ParserDialect::PostgreSql, "SELECT 1 LIMIT 1; SELECT 2", false, false, true},
      {ParserDialect::PostgreSql, "WITH x AS (INSERT INTO t VALUES (1) RETURNING *) SELECT * FROM x", false, true, false},
      {ParserDialect::PostgreSql, "SELECT * FROM t FOR UPDATE", true, false, false},
      {ParserDialect::PostgreSql, "DELETE FROM t", false, false, false},
      {ParserDialect::PostgreSql, "", false, false, false},
      {ParserDialect::PostgreSql, "SELECT 'x", false, false, false},
  };
  for (const Case& c : cases) {
    ReadQueryInspection got = inspect_read_query(c.sql, c.dialect);
    EXPECT_EQ(got.single_read_query, c.single) << c.sql;
    EXPECT_EQ(got.query_writes, c.writes) << c.sql;
    EXPECT_EQ(got.has_row_limit, c.limit) << c.sql;
  }
  // SQL Server's TOP is reported through a flag of its own, so callers asking whether a query is
  // already limited have to look at has_top as well as has_row_limit.
  EXPECT_TRUE(inspect_read_query("SELECT TOP 3 * FROM t", ParserDialect::SqlServer).has_top);
}

TEST(TrailingSemicolon, RemovesOnlyAFinalTopLevelSemicolon) {
  struct Case {
    ParserDialect dialect;
    std::string sql;
    std::string expected;
  };
  // A semicolon counts as final when only blanks and comments follow it, and those are kept:
  // "SELECT 1; -- done" loses one character. With two statements only the last semicolon goes.
  // Semicolons inside literals, dollar quotes, brackets or comments are not terminators, and text
  // with an unclosed comment or literal comes back unchanged.
  const Case cases[] = {
      {ParserDialect::PostgreSql, "SELECT 1;", "SELECT 1"},
      {ParserDialect::PostgreSql, "SELECT ';'", "SELECT ';'"},
      {ParserDialect::PostgreSql, "SELECT 1; -- done", "SELECT 1 -- done"},
      {ParserDialect::PostgreSql, "SELECT 1; /* c */ \n", "SELECT 1 /* c */ \n"},
      {ParserDialect::PostgreSql, "SELECT 1; SELECT 2", "SELECT 1; SELECT 2"},
      {ParserDialect::PostgreSql, "SELECT 1; SELECT 2;", "SELECT 1; SELECT 2"},
      {ParserDialect::PostgreSql, "SELECT $$;$$", "SELECT $$;$$"},
      {ParserDialect::PostgreSql, "SELECT $t$;$t$;", "SELECT $t$;$t$"},
      {ParserDialect::PostgreSql, "SELECT 1; /* open", "SELECT 1; /* open"},
      {ParserDialect::PostgreSql, "SELECT 'open;", "SELECT 'open;"},
      {ParserDialect::MySql, "SELECT 1 # ;", "SELECT 1 # ;"},
      {ParserDialect::MySql, "SELECT 1; # c", "SELECT 1 # c"},
      {ParserDialect::SqlServer, "SELECT [a;]", "SELECT [a;]"},
      {ParserDialect::Sqlite, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_trailing_semicolon(c.sql, c.dialect), c.expected) << c.sql;
  }
}

// The line breaks inside the parentheses are essential. Without the one before the closing
// parenthesis, a statement ending in "-- note" would comment out the rest of the wrapper.
TEST(PageLimit, WrapsTheTrimmedStatementOnItsOwnLines) {
  EXPECT_EQ(wrap_with_page_limit("  SELECT * FROM t;  ", 500, 0, ParserDialect::PostgreSql),
            "SELECT * FROM (\nSELECT * FROM t\n) AS __qv_page LIMIT 500 OFFSET 0");
  // The two numbers are limit and then offset: 10 and 20 give LIMIT 10 OFFSET 20.
  EXPECT_EQ(wrap_with_page_limit("SELECT 1 -- note", 10, 20, ParserDialect::Sqlite),
            "SELECT * FROM (\nSELECT 1 -- note\n) AS __qv_page LIMIT 10 OFFSET 20");
  // No semicolon may stay inside the parentheses.
  EXPECT_EQ(wrap_with_page_limit("; SELECT 1;; -- x\n;", 1, 0, ParserDialect::PostgreSql),
            "SELECT * FROM (\n SELECT 1 -- x\n\n) AS __qv_page LIMIT 1 OFFSET 0");
}

// Anything that is not one plain read query comes back byte for byte: writes, several statements,
// unparsable text, locking reads and SELECT INTO.
TEST(AutoLimit, WrapsOrRewritesSingleReadQueriesOnly) {
  struct Case {
    ParserDialect dialect;
    std::string sql;
    std::string expected;
  };
  // The query's own LIMIT 5 stays inside the wrapper, so the smaller of the two limits decides how
  // many rows come back.
  const std::string wrapped_pg = "SELECT * FROM (\nSELECT * FROM t LIMIT 5\n) AS __qv_page LIMIT 500 OFFSET 0";
  // Each dialect has its own way to add the limit. PostgreSQL and ClickHouse wrap the query; MySQL
  // and Oracle append a clause on a new line, so that a trailing line comment cannot hide it; SQL
  // Server inserts TOP after SELECT or SELECT DISTINCT. MySQL is not wrapped because a join such
  // as a JOIN b can yield two columns named id, which a derived table there does not allow.
  // Appending requires the final semicolon to go first, while the TOP rewrite leaves it in place.
  // In MySQL, SQL Server and Oracle, a query that already has a limit is left alone.
  const Case cases[] = {
      {ParserDialect::PostgreSql, "DELETE FROM t", "DELETE FROM t"},
      {ParserDialect::PostgreSql, "SELECT 1; SELECT 2", "SELECT 1; SELECT 2"},
      {ParserDialect::PostgreSql, "SELEC garbage (", "SELEC garbage ("},
      {ParserDialect::PostgreSql, "SELECT * FROM t LIMIT 5;", wrapped_pg},
      {ParserDialect::PostgreSql, "SELECT * FROM t FOR UPDATE", "SELECT * FROM t FOR UPDATE"},
      {ParserDialect::PostgreSql, "SELECT * INTO x FROM t", "SELECT * INTO x FROM t"},
      // MySQL and MariaDB: the limit goes on the outermost query, never into a derived table.
      {ParserDialect::MySql, "SELECT * FROM a JOIN b ON a.id = b.id",
       "SELECT * FROM a JOIN b ON a.id = b.id\nLIMIT 500"},
      {ParserDialect::MySql, "SELECT a FROM t ORDER BY a; -- sorted",
       "SELECT a FROM t ORDER BY a -- sorted\nLIMIT 500"},
      {ParserDialect::MySql, "SELECT a FROM t UNION SELECT b FROM u",
       "SELECT a FROM t UNION SELECT b FROM u\nLIMIT 500"},
      {ParserDialect::MySql, "SELECT * FROM t LIMIT 10", "SELECT * FROM t LIMIT 10"},
      {ParserDialect::MySql, "SELECT 1;;", "SELECT 1\nLIMIT 500"},
      // SQL Server: TOP on the outermost SELECT.
      {ParserDialect::SqlServer, "SELECT a FROM t ORDER BY a", "SELECT TOP (500) a FROM t ORDER BY a"},
      {ParserDialect::SqlServer, "SELECT DISTINCT a FROM t;", "SELECT DISTINCT TOP (500) a FROM t;"},
      {ParserDialect::SqlServer, "WITH c AS (SELECT 1 AS a) SELECT a FROM c",
       "WITH c AS (SELECT 1 AS a) SELECT TOP (500) a FROM c"},
      {ParserDialect::SqlServer, "SELECT TOP 5 a FROM t", "SELECT TOP 5 a FROM t"},
      {ParserDialect::SqlServer, "SELECT 1 UNION SELECT 2", "SELECT 1 UNION SELECT 2"},
      // Oracle: FETCH FIRST on the outermost query.
      {ParserDialect::Oracle, "SELECT a FROM t ORDER BY a", "SELECT a FROM t ORDER BY a\nFETCH FIRST 500 ROWS ONLY"},
      {ParserDialect::Oracle, "SELECT a FROM t FETCH FIRST 3 ROWS ONLY", "SELECT a FROM t FETCH FIRST 3 ROWS ONLY"},
      {ParserDialect::ClickHouse, "SELECT 1", "SELECT * FROM (\nSELECT 1\n) AS __qv_page LIMIT 500 OFFSET 0"},
      // ClickHouse: trailing SETTINGS and FORMAT clauses stay after the wrapper.
      {ParserDialect::ClickHouse, "SELECT number FROM system.numbers FORMAT TSV;",
       "SELECT * FROM (\nSELECT number FROM system.numbers\n) AS __qv_page LIMIT 500 OFFSET 0\nFORMAT TSV"},
      {ParserDialect::ClickHouse, "SELECT a FROM t ORDER BY a SETTINGS max_threads = 1 FORMAT JSONEachRow",
       "SELECT * FROM (\nSELECT a FROM t ORDER BY a\n) AS __qv_page LIMIT 500 OFFSET 0\n"
       "SETTINGS max_threads = 1 FORMAT JSONEachRow"},
      {ParserDialect::ClickHouse, "SELECT 1 UNION ALL SELECT 2 FORMAT CSV",
       "SELECT * FROM (\nSELECT 1 UNION ALL SELECT 2\n) AS __qv_page LIMIT 500 OFFSET 0\nFORMAT CSV"},
      // Names that only look like the clauses: a qualified table and a column.
      {ParserDialect::ClickHouse, "SELECT value FROM system.settings WHERE name = 'readonly'",
       "SELECT * FROM (\nSELECT value FROM system.settings WHERE name = 'readonly'\n) AS __qv_page LIMIT 500 OFFSET 0"},
      {ParserDialect::ClickHouse, "SELECT format, settings FROM t",
       "SELECT * FROM (\nSELECT format, settings FROM t\n) AS __qv_page LIMIT 500 OFFSET 0"},
      // A FORMAT or SETTINGS of a subquery, and the format() table function, stay inside.
      {ParserDialect::ClickHouse, "SELECT * FROM (SELECT 1 SETTINGS max_threads = 1)",
       "SELECT * FROM (\nSELECT * FROM (SELECT 1 SETTINGS max_threads = 1)\n) AS __qv_page LIMIT 500 OFFSET 0"},
      {ParserDialect::ClickHouse, "SELECT * FROM format(CSV, 'a\n1')",
       "SELECT * FROM (\nSELECT * FROM format(CSV, 'a\n1')\n) AS __qv_page LIMIT 500 OFFSET 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply_auto_limit(c.sql, 500, c.dialect, c.dialect), c.expected) << c.sql;
  }
}

// Whatever the rewrite, the limited text is still one read-only query of the same dialect.
TEST(AutoLimit, LimitedTextsStaySingleReadOnlyQueries) {
  // Covers a plain query, an ORDER BY, a WITH, a UNION and a trailing comment, since each of these
  // affects where a limit may be placed.
  const char* queries[] = {"SELECT 1", "SELECT a FROM t ORDER BY a", "WITH c AS (SELECT 1) SELECT * FROM c",
                           "SELECT a FROM t UNION SELECT b FROM u", "SELECT 1 -- trailing comment"};
  for (ParserDialect d : kAllDialects) {
    for (const char* q : queries) {
      std::string limited = apply_auto_limit(q, 7, d, d);
      StatementClassification c = classify_statement(limited, d);
      EXPECT_TRUE(c.is_read_only) << parser_dialect_name(d) << ": " << limited;
      // The last alternative accepts text returned unchanged, as happens for a UNION in SQL
      // Server, where a TOP on the first SELECT would limit one branch and not the combined
      // result.
      EXPECT_TRUE(inspect_read_query(limited, d).has_row_limit ||
                  inspect_read_query(limited, d).has_top || limited == q)
          << parser_dialect_name(d) << ": " << limited;
    }
  }
}

// Case does not matter, and surrounding blanks are trimmed. Only the word EXPLAIN is removed, so
// ANALYZE remains for the caller to see, and a lone "explain" is kept because nothing follows it.
TEST(ExplainPrefix, DropsOneLeadingExplainWord) {
  EXPECT_EQ(strip_explain_prefix("explain"), "explain");
  EXPECT_EQ(strip_explain_prefix("  Explain   SELECT 1 "), "SELECT 1");
  EXPECT_EQ(strip_explain_prefix("EXPLAIN ANALYZE SELECT 1"), "ANALYZE SELECT 1");
  // The bytes C2 A0 are a no-break space in UTF-8, which has to count as a blank after the word.
  // EXPLAINED in the next check has no blank there and stays whole.
  EXPECT_EQ(strip_explain_prefix("EXPLAIN\xC2\xA0SELECT 1"), "SELECT 1");
  EXPECT_EQ(strip_explain_prefix("EXPLAINED SELECT"), "EXPLAINED SELECT");
}

TEST(SqlParser, ListsFunctionCallsWithTheirQualifiers) {
  struct Case {
    ParserDialect dialect;
    std::string sql;
    std::vector<std::string> names;
  };
  // The cases mix real calls with other words that stand before a parenthesis: IN, VALUES, a WITH
  // name with its column list, an INSERT target and a table hint. Only the calls may be listed, in
  // the order in which they occur, with qualifiers and quoting as written.
  const Case cases[] = {
      {ParserDialect::PostgreSql,
       "SELECT pg_catalog.pg_terminate_backend(pid), count(*) FROM pg_stat_activity WHERE x IN (1)",
       {"pg_catalog.pg_terminate_backend", "count"}},
      {ParserDialect::PostgreSql,
       "WITH c(a) AS (SELECT nextval('s')) SELECT * FROM generate_series(1, 3), c",
       {"nextval", "generate_series"}},
      {ParserDialect::PostgreSql, "INSERT INTO t (a) VALUES (lower('x'))", {"lower"}},
      {ParserDialect::SqlServer, "SELECT [dbo].[fn](1) FROM t WITH (NOLOCK)", {"[dbo].[fn]"}},
      {ParserDialect::MySql, "CREATE TABLE t (a INT) ", {}},
  };
  for (const Case& c : cases) {
    sql::ParseResult parsed = sql::parse_sql(c.sql, c.dialect);
    // Stops the test on a mismatch, because the code below indexes statement 0.
    ASSERT_EQ(parsed.statements.size(), 1u) << c.sql;
    std::vector<std::string> got;
    for (const auto& f : parsed.statements[0].functions) got.push_back(f.text);
    EXPECT_EQ(got, c.names) << c.sql;
  }
  auto parsed = sql::parse_sql("SELECT \"My Fn\"(1)", ParserDialect::PostgreSql);
  // Unlike text, name is normalised: the quotes are gone and "My Fn" has become "my fn", so
  // comparisons by name need lower case.
  EXPECT_EQ(parsed.statements[0].functions.at(0).name, "my fn");
}

TEST(SqlParser, SplitsScriptsKeepingRoutineBodiesWhole) {
  struct Case {
    ParserDialect dialect;
    std::string script;
    std::vector<std::string> expected;
  };
  // The pieces come back trimmed, without their terminators, and empty ones are dropped: " SELECT
  // 1 ;\n SELECT 2;; " gives two. In a routine body the END of an IF or a CASE must not be taken
  // for the end of the block, or the split would come too early. A SQL Server procedure runs up to
  // a GO line, which may be in lower case and carry a count. In PostgreSQL a bare "BEGIN;" opens a
  // transaction, not a body, and so is a statement of its own.
  const Case cases[] = {
      {ParserDialect::PostgreSql, " SELECT 1 ;\n SELECT 2;; ", {"SELECT 1", "SELECT 2"}},
      {ParserDialect::MySql, "CREATE PROCEDURE p() BEGIN SELECT 1; IF a THEN SELECT 2; END IF; END; SELECT 3",
       {"CREATE PROCEDURE p() BEGIN SELECT 1; IF a THEN SELECT 2; END IF; END", "SELECT 3"}},
      {ParserDialect::Sqlite,
       "CREATE TRIGGER t AFTER INSERT ON x BEGIN UPDATE y SET a = CASE WHEN 1 THEN 2 END; END; SELECT 1",
       {"CREATE TRIGGER t AFTER INSERT ON x BEGIN UPDATE y SET a = CASE WHEN 1 THEN 2 END; END", "SELECT 1"}},
      {ParserDialect::SqlServer, "CREATE PROCEDURE p AS SELECT 1; SELECT 2\nGO\nSELECT 3",
       {"CREATE PROCEDURE p AS SELECT 1; SELECT 2", "SELECT 3"}},
      {ParserDialect::SqlServer, "SELECT 1\ngo 2\nSELECT 2", {"SELECT 1", "SELECT 2"}},
      {ParserDialect::PostgreSql, "BEGIN; SELECT 1; COMMIT", {"BEGIN", "SELECT 1", "COMMIT"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> got = sql::split_statements(c.script, c.dialect);
    std::vector<std::string> text(got.begin(), got.end());
    EXPECT_EQ(text, c.expected) << c.script;
  }
}

TEST(SqlParser, NeverFailsOnDeepOrHostileInput) {
  // These stress recursion depth and unclosed tokens. The run of 50001 quotes is odd on purpose:
  // the first opens a literal, the other 50000 form doubled pairs, and nothing closes it.
  std::vector<std::string> inputs = {std::string(100000, '('), std::string(100000, ')'),
                                     std::string(5000, '(') + "SELECT 1" + std::string(5000, ')'),
                                     "SELECT " + std::string(50001, '\''), std::string(1, '\0'),
                                     "/*" + std::string(10000, '*'), "$$" + std::string(1000, '$'),
                                     "\xff\xfe\x80 SELECT"};
  for (int i = 0; i < 2000; ++i) inputs.push_back("WITH x AS (");
  std::string nested = "SELECT 1";
  // This is valid SQL, 300 subqueries deep, yet it too must not be called read-only. The
  // classifier has to give up at such depth instead of guessing or exhausting the stack.
  for (int i = 0; i < 300; ++i) nested = "SELECT * FROM (" + nested + ") t";
  inputs.push_back(nested);
  for (ParserDialect d : kAllDialects) {
    for (const std::string& in : inputs) {
      StatementClassification c = classify_statement(in, d);
      // Cuts the message to 40 characters, since some inputs are 100000 long.
      EXPECT_FALSE(c.is_read_only) << parser_dialect_name(d) << ": " << in.substr(0, 40);
      (void)apply_auto_limit(in, 5, d, d);
      (void)strip_trailing_semicolon(in, d);
      (void)sql::split_statements(in, d);
    }
  }
}

// Random token soups: never a crash, and a read-only answer only for a text whose every
// statement word is one a read may hold.
TEST(SqlParser, RandomTokenSoupsNeverClaimAWriteIsReadOnly) {
  // The pieces favour tokens that open or close something, such as quotes, comments, dollar quotes
  // and brackets, because a wrong guess about where one ends could hide a write from the
  // classifier.
  const char* pieces[] = {"SELECT", "FROM", "t", "(", ")", ",", ";", "'", "\"", "`", "[", "]",
                          "--", "\n", "/*", "*/", "$$", "$a$", "\\", "E'", "#", "INTO", "FOR",
                          "UPDATE", "DELETE", "INSERT", "WITH", "AS", "UNION", "LIMIT", "1", " ",
                          "GO", "q'[", "]'", "/*!", "VALUES", "DROP", "RETURNING", "EXPLAIN",
                          "ANALYZE", "SHOW", "PRAGMA", "="};
  // The fixed seed makes a run repeatable, so a failing text turns up again with the same standard
  // library.
  std::mt19937 rng(12345);
  // Both bounds of the distribution are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(1, 24);
  for (int iteration = 0; iteration < 4000; ++iteration) {
    std::string text;
    int n = length(rng);
    for (int k = 0; k < n; ++k) {
      text += pieces[pick(rng)];
      // The space keeps neighbouring words apart; without it SELECT and DROP would merge into one
      // identifier.
      text += ' ';
    }
    for (ParserDialect d : kAllDialects) {
      StatementClassification c = classify_statement(text, d);
      // Any other answer is acceptable for random text, so those iterations only show that the
      // classifier returns.
      if (!c.is_read_only) continue;
      sql::ParseResult parsed = sql::parse_sql(text, d);
      ASSERT_EQ(parsed.statements.size(), 1u) << text;
      // Statement words only ever pass inside an EXPLAIN without ANALYZE.
      const sql::ParsedStatement& st = parsed.statements[0];
      // Goes through the tokens of the whole text instead of trusting the statement's type, so a
      // write keyword nested in a WITH or a subquery is found too.
      for (const sql::Token& t : sql::lex_sql(text, d).tokens) {
        sql::Keyword k = t.keyword;
        // UPDATE also catches FOR UPDATE, so a locking SELECT may not be called read-only either.
        // "EXPLAIN DELETE FROM t" may pass because it only shows a plan, while EXPLAIN ANALYZE
        // would run the statement.
        if (k == sql::Keyword::DELETE || k == sql::Keyword::DROP || k == sql::Keyword::INSERT ||
            k == sql::Keyword::UPDATE) {
          EXPECT_TRUE(st.type == sql::StatementType::Explain && !st.explain_analyze)
              << parser_dialect_name(d) << ": " << text;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv
