/*
 * Checks where scripts are cut, which constructs are refused, and what the single scanners return.
 * Tables of short scripts give the expected statements as text per dialect, and refusals are
 * tested through the AppError they throw. The last test cuts generated scripts with both the
 * splitter and the token-by-token reference, and compares offsets as well as lengths, since equal
 * text could still come from the wrong place in a script.
 */
#include "support/sql/split/splitter.hpp"

#include <gtest/gtest.h>

#include "support/errors/errors.hpp"
#include "unit/sql/split_reference.hpp"

namespace qv {
namespace {

using Statements = std::vector<std::string>;
using split_reference::generated_scripts;
using split_reference::split_token_by_token;

TEST(SqlScriptSplitter, SplitsAtTopLevelSemicolonsOnly) {
  struct Case {
    SqlDialect dialect;
    std::string script;
    Statements expected;
  };
  // Statements keep the white space and comments before them and lose the semicolon, so a second
  // one often starts with a newline or a space. $1 and a$b open no dollar body; if they did, the
  // semicolons after them could be hidden. Brackets quote for SQL Server but not for the generic
  // dialect, which cuts [a;b] in two.
  const Case cases[] = {
      {SqlDialect::PostgreSql, "", {}},
      {SqlDialect::PostgreSql, "SELECT 1;\nSELECT 2;", {"SELECT 1", "\nSELECT 2"}},
      {SqlDialect::Generic, "SELECT 'a;b'; SELECT 2", {"SELECT 'a;b'", " SELECT 2"}},
      {SqlDialect::Generic, "SELECT \"a;b\" FROM t", {"SELECT \"a;b\" FROM t"}},
      {SqlDialect::Generic, "SELECT 1 -- x;y\n; SELECT /* ; */ 2", {"SELECT 1 -- x;y\n", " SELECT /* ; */ 2"}},
      {SqlDialect::SqlServer, "SELECT [a;b] FROM t; SELECT 2", {"SELECT [a;b] FROM t", " SELECT 2"}},
      {SqlDialect::SqlServer, "SELECT [a]];b] FROM t", {"SELECT [a]];b] FROM t"}},
      {SqlDialect::Generic, "SELECT [a;b]", {"SELECT [a", "b]"}},
      {SqlDialect::PostgreSql, "CREATE FUNCTION f() AS $$ SELECT 1; $$; SELECT 2",
       {"CREATE FUNCTION f() AS $$ SELECT 1; $$", " SELECT 2"}},
      {SqlDialect::PostgreSql, "SELECT $tag$ ; $x$ ; $tag$;", {"SELECT $tag$ ; $x$ ; $tag$"}},
      {SqlDialect::PostgreSql, "SELECT $1; SELECT a$b; x", {"SELECT $1", " SELECT a$b", " x"}},
      {SqlDialect::PostgreSql, "SELECT E'it\\'s;'; SELECT 2", {"SELECT E'it\\'s;'", " SELECT 2"}},
      {SqlDialect::PostgreSql, "SELECT 1 /* a /* b */ ; */; SELECT 2", {"SELECT 1 /* a /* b */ ; */", " SELECT 2"}},
      {SqlDialect::Generic, "SELECT 1 /* a /* b */ ; */", {"SELECT 1 /* a /* b */ ", " */"}},
      {SqlDialect::Generic, ";;; -- c\n;SELECT 1;;", {"SELECT 1"}},
      {SqlDialect::Generic, "SELECT 1; -- trailing", {"SELECT 1"}},
      {SqlDialect::Generic, "SELECT 'unterminated; SELECT 2", {"SELECT 'unterminated; SELECT 2"}},
      {SqlDialect::MySql, "SELECT 'it\\'s;'; SELECT 2", {"SELECT 'it\\'s;'", " SELECT 2"}},
      {SqlDialect::MySql, "SELECT \"a\\\";\"; SELECT 2", {"SELECT \"a\\\";\"", " SELECT 2"}},
      {SqlDialect::MySql, "SELECT 1--1; SELECT 2", {"SELECT 1--1", " SELECT 2"}},
      {SqlDialect::MySql, "SELECT 1 # x; y\n; SELECT `a;b`", {"SELECT 1 # x; y\n", " SELECT `a;b`"}},
      {SqlDialect::Sqlite, "SELECT 1; SELECT 2", {"SELECT 1", " SELECT 2"}},
      // PostgreSQL ends a line comment at a carriage return; the other engines at a line feed.
      {SqlDialect::PostgreSql, "SELECT 1 -- x\r; DELETE FROM t", {"SELECT 1 -- x\r", " DELETE FROM t"}},
      {SqlDialect::Sqlite, "SELECT 1 -- x\r; DELETE FROM t", {"SELECT 1 -- x\r; DELETE FROM t"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_sql_script(c.script, c.dialect), c.expected) << c.script;
  }
}

TEST(SqlScriptSplitter, RefusesConstructsWithInnerSemicolons) {
  struct Case {
    SqlDialect dialect;
    std::string script;
    std::string construct;
  };
  const Case cases[] = {
      {SqlDialect::MySql, "DELIMITER //\nCREATE PROCEDURE p() BEGIN SELECT 1; END //", "DELIMITER"},
      {SqlDialect::MySql, "SELECT 1;\n  delimiter $$", "DELIMITER"},
      {SqlDialect::Sqlite, "create trigger t after insert on x begin select 1; end;", "CREATE TRIGGER"},
      {SqlDialect::Sqlite, "CREATE TEMP TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END", "CREATE TEMP TRIGGER"},
      {SqlDialect::Sqlite, "CREATE /* c */ TEMPORARY\nTRIGGER t", "CREATE TEMPORARY TRIGGER"},
      {SqlDialect::SqlServer, "SELECT 1\nGO\nSELECT 2", "GO"},
      {SqlDialect::SqlServer, "go", "GO"},
  };
  for (const Case& c : cases) {
    try {
      split_sql_script(c.script, c.dialect);
      // Reached only if nothing was thrown. It records the failure without throwing AppError, so
      // the loop goes on with the next row.
      ADD_FAILURE() << "accepted: " << c.script;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "IMPORT_003");
      EXPECT_EQ(e.message(), "unsupported script construct '" + c.construct +
                                 "' - split the file into single statements and re-import");
    }
  }
}

// Refusal depends on position, whole words and dialect: GO after SELECT 1 on the same line is no
// batch separator, GOTO and TRIGGERS merely begin with a refused word, and PostgreSQL accepts
// CREATE TRIGGER.
TEST(SqlScriptSplitter, ConstructWordsElsewhereAreNotRefused) {
  EXPECT_EQ(split_sql_script("SELECT 'DELIMITER'; SELECT 1 AS delimiter", SqlDialect::MySql).size(), 2u);
  EXPECT_EQ(split_sql_script("GOTO x; SELECT 1 GO", SqlDialect::SqlServer).size(), 2u);
  EXPECT_EQ(split_sql_script("CREATE TRIGGERS", SqlDialect::Sqlite).size(), 1u);
  EXPECT_EQ(split_sql_script("CREATE TRIGGER t", SqlDialect::PostgreSql).size(), 1u);
}

TEST(SqlScriptSplitter, ScannersAnswerPositionsAfterWhatTheyRecognise) {
  using namespace sql_split;
  const SplitRules mysql = split_rules_for(SqlDialect::MySql);
  const SplitRules pg = split_rules_for(SqlDialect::PostgreSql);
  // The end of a line comment is the line feed itself, at index 4, and not the byte after it.
  EXPECT_EQ(line_comment_at("-- x\ny", 0, pg), 4u);
  EXPECT_FALSE(line_comment_at("--1", 0, mysql));
  EXPECT_EQ(line_comment_at("--", 0, mysql), 2u);
  EXPECT_EQ(skip_block_comment("/* /* */ */x", 0, true), 11u);
  EXPECT_EQ(skip_block_comment("/* /* */ */x", 0, false), 8u);
  EXPECT_EQ(skip_single_quoted("'a''b'x", 0, false), 6u);
  EXPECT_EQ(skip_single_quoted("'a\\'b'x", 0, true), 6u);
  EXPECT_TRUE(escape_string_prefix_at("E'x'", 0));
  EXPECT_FALSE(escape_string_prefix_at("xE'x'", 1));
  EXPECT_EQ(dollar_tag_at("$$x", 0), "$$");
  EXPECT_EQ(dollar_tag_at("$ab_1$x", 0), "$ab_1$");
  EXPECT_FALSE(dollar_tag_at("$1", 0));
  EXPECT_EQ(skip_to_dollar_tag("body$t$rest", 0, "$t$"), 7u);
  EXPECT_EQ(skip_space_and_comments(" -- a\n /* b */ x", 0, pg), 15u);
  EXPECT_TRUE(construct_at("go\n", 0, "GO", split_rules_for(SqlDialect::SqlServer)));
  EXPECT_FALSE(construct_at("GOTO", 0, "GO", split_rules_for(SqlDialect::SqlServer)));
}

TEST(SqlScriptSplitter, GeneratedDumpsCutAsTokenByToken) {
  const auto scripts = generated_scripts(true);
  for (SqlDialect dialect : {SqlDialect::PostgreSql, SqlDialect::MySql, SqlDialect::Sqlite,
                             SqlDialect::SqlServer, SqlDialect::Generic}) {
    for (const std::string& script : scripts) {
      const auto expected = split_token_by_token(script, dialect);
      const auto got = split_sql_script_views(script, dialect);
      // Sizes are compared first and with ASSERT, as the loop below indexes both lists by the
      // length of got.
      ASSERT_EQ(got.size(), expected.size()) << script;
      for (std::size_t k = 0; k < got.size(); ++k) {
        // Subtracting script.data() is valid because both cuts return views into this same string.
        ASSERT_EQ(got[k].data() - script.data(), expected[k].data() - script.data()) << script;
        ASSERT_EQ(got[k].size(), expected[k].size()) << script;
      }
    }
  }
}

}  // namespace
}  // namespace qv
