#include "support/sql/split/splitter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <string_view>

#include "support/errors/errors.hpp"
#include "support/sql/split/script_reader.hpp"

namespace qv {
namespace {

using Statements = std::vector<std::string>;

TEST(SqlScriptSplitter, SplitsAtTopLevelSemicolonsOnly) {
  struct Case {
    SqlDialect dialect;
    std::string script;
    Statements expected;
  };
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
      ADD_FAILURE() << "accepted: " << c.script;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "IMPORT_003");
      EXPECT_EQ(e.message(), "unsupported script construct '" + c.construct +
                                 "' - split the file into single statements and re-import");
    }
  }
}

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

// The cut as a plain token-by-token scan, one lexical rule after another: the splitter's fast
// runs over ordinary bytes must land on the same statements at the same offsets.
std::vector<std::string_view> split_token_by_token(std::string_view s, SqlDialect dialect) {
  using namespace sql_split;
  const SplitRules rules = split_rules_for(dialect);
  const std::size_t n = s.size();
  auto quoted = [&](std::size_t pos, char quote, bool escapes) {
    std::size_t k = pos + 1;
    while (k < n) {
      if (escapes && s[k] == '\\') {
        k += 2;
      } else if (s[k] == quote && k + 1 < n && s[k + 1] == quote) {
        k += 2;
      } else if (s[k] == quote) {
        return k + 1;
      } else {
        ++k;
      }
    }
    return n;
  };
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  bool content = false;
  while (i < n) {
    const char c = s[i];
    if (auto end = line_comment_at(s, i, rules)) {
      i = *end;
    } else if (block_comment_at(s, i)) {
      i = skip_block_comment(s, i, rules.postgres);
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      ++i;
    } else if (c == ';') {
      if (content) out.push_back(s.substr(start, i - start));
      start = ++i;
      content = false;
    } else {
      content = true;
      if (c == '\'') {
        i = quoted(i, '\'', rules.mysql);
      } else if (rules.postgres && escape_string_prefix_at(s, i)) {
        i = quoted(i + 1, '\'', true);
      } else if (rules.mysql && c == '"') {
        i = quoted(i, '"', true);
      } else if (c == rules.quoted_identifier) {
        i = quoted(i, c, false);
      } else if (rules.brackets && c == '[') {
        i = quoted(i, ']', false);
      } else if (auto tag = rules.postgres && c == '$' && (i == 0 || !word(s[i - 1])) ? dollar_tag_at(s, i)
                                                                                       : std::nullopt) {
        i = skip_to_dollar_tag(s, i + tag->size(), *tag);
      } else {
        ++i;
      }
    }
  }
  if (content) out.push_back(s.substr(start));
  return out;
}

// Scripts of random fragments: statements, literals, identifiers, dollar bodies, comments and
// terminators in every arrangement, with stray bytes between.
std::vector<std::string> generated_scripts(bool version_comments) {
  const std::string_view fragments[] = {
      "INSERT INTO public.t VALUES (1, 'a', E'b\\n', NULL)", "SELECT", " ", "\n", "\r\n", "\t", ";", ";\n",
      "'it''s; here'", "E'it\\'s;'", "e'x;'", "xE'q\\'", "E", "e", "E'", "'\\'", "\"id;\"\"x\"", "`b;t`",
      "[a;]]b]", "$$ ; $$", "$body$ ; $b$ ; $body$", "a$b", "$1", "$", "-- c ; x\n", "--;\r\n", "# h;\n",
      "1--1", "-", "/", "*/", "/* a /* b */ ; */", "'a /* b'", "\"a -- b\"", "GOTO x", "grant", "\xff\xfe",
      std::string_view("\0", 1), "CREATE FUNCTION f() AS $$ BEGIN; END $$", "/*! 40101 SET x=1 */",
  };
  const std::size_t count = std::size(fragments) - (version_comments ? 0 : 1);
  std::mt19937 rng(51);
  std::uniform_int_distribution<std::size_t> pick(0, count - 1);
  std::vector<std::string> scripts;
  for (int round = 0; round < 300; ++round) {
    std::string script;
    for (int k = 0; k < 1 + round % 60; ++k) script += fragments[pick(rng)];
    scripts.push_back(std::move(script));
  }
  return scripts;
}

TEST(SqlScriptSplitter, GeneratedDumpsCutAsTokenByToken) {
  const auto scripts = generated_scripts(true);
  for (SqlDialect dialect : {SqlDialect::PostgreSql, SqlDialect::MySql, SqlDialect::Sqlite,
                             SqlDialect::SqlServer, SqlDialect::Generic}) {
    for (const std::string& script : scripts) {
      const auto expected = split_token_by_token(script, dialect);
      const auto got = split_sql_script_views(script, dialect);
      ASSERT_EQ(got.size(), expected.size()) << script;
      for (std::size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(got[k].data() - script.data(), expected[k].data() - script.data()) << script;
        ASSERT_EQ(got[k].size(), expected[k].size()) << script;
      }
    }
  }
}

// The import's chunked reader hands out the same statements with the lines they start on,
// wherever the chunks end.
TEST(SqlScriptSplitter, ReaderCutsGeneratedDumpsAsTokenByToken) {
  const auto scripts = generated_scripts(false);
  for (SqlDialect dialect : {SqlDialect::PostgreSql, SqlDialect::Sqlite, SqlDialect::Generic}) {
    const sql_split::SplitRules rules = sql_split::split_rules_for(dialect);
    for (const std::string& script : scripts) {
      const auto expected = split_token_by_token(script, dialect);
      for (std::size_t chunk : {1, 3, 64}) {
        std::size_t at = 0;
        ScriptReader reader(
            [&](std::string& out) {
              if (at >= script.size()) return false;
              out.append(script, at, chunk);
              at += chunk;
              return true;
            },
            dialect);
        for (std::string_view want : expected) {
          auto got = reader.next();
          ASSERT_TRUE(got) << script;
          ASSERT_EQ(got->text, want) << script;
          const auto begin = static_cast<std::size_t>(want.data() - script.data());
          const std::size_t first = sql_split::skip_space_and_comments(script, begin, rules);
          const auto line = 1 + std::count(script.begin(), script.begin() + static_cast<std::ptrdiff_t>(first), '\n');
          ASSERT_EQ(got->line, static_cast<std::size_t>(line)) << script;
        }
        ASSERT_FALSE(reader.next()) << script;
      }
    }
  }
}
}  // namespace
}  // namespace qv
