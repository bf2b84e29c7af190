/*
 * Runs scripts through ScriptReader in chunks of many sizes and checks the statements, their
 * starting lines and the copy data that come out. One helper plays the input source and drains the
 * reader, so a test can repeat a script with different chunk ends and expect the same result.
 * Expected values come from hand-written tables, from the whole-script splitter or from a
 * token-by-token reference scan. Refusals surface as an AppError thrown while the helper is
 * reading.
 */
#include "support/sql/split/script_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/errors/errors.hpp"
#include "support/sql/split/preflight.hpp"
#include "unit/sql/split_reference.hpp"

namespace qv {
namespace {

// The three vectors run in parallel: entry i of each belongs to statement i.
struct Read {
  std::vector<std::string> statements;
  std::vector<std::size_t> lines;
  std::vector<std::string> copy_data;  // per statement: its data, empty when none
};

// Reads the script handed out in chunks of the given size; copy data is read only when asked.
Read read_script(const std::string& script, SqlDialect dialect, std::size_t chunk, bool read_copy = true) {
  std::size_t at = 0;
  // The reader pulls its input through this callback, which appends one chunk and returns false
  // once the script is used up. It captures the offset and the script by reference, so both have
  // to outlive the reader.
  ScriptReader reader(
      [&](std::string& out) {
        if (at >= script.size()) return false;
        // append stops at the end of the script, so the last chunk may be short even though the
        // offset then moves past the end.
        out.append(script, at, chunk);
        at += chunk;
        return true;
      },
      dialect);
  Read out;
  while (auto s = reader.next()) {
    out.statements.push_back(s->text);
    out.lines.push_back(s->line);
    std::string data;
    if (s->copy_from_stdin && read_copy) {
      // Calls repeat until the data ends and add to the same string. The loop has to finish before
      // the next call of next(), which moves on to the following statement.
      while (reader.read_copy_data(data)) {
      }
    }
    out.copy_data.push_back(data);
  }
  return out;
}

// Size 1 puts a chunk end between any two bytes, so quotes, comment marks and terminators all get
// split; the largest size hands over each table script in one piece.
constexpr std::size_t kChunks[] = {1, 2, 3, 7, 64, 1 << 20};

TEST(ScriptReader, CutsLikeTheSplitterWhateverTheChunkSize) {
  const std::pair<SqlDialect, std::string> cases[] = {
      {SqlDialect::PostgreSql, ""},
      {SqlDialect::PostgreSql, "SELECT 1;\nSELECT 2;"},
      {SqlDialect::Generic, "SELECT 'a;b'; SELECT 2"},
      {SqlDialect::Generic, "SELECT 1 -- x;y\n; SELECT /* ; */ 2"},
      {SqlDialect::SqlServer, "SELECT [a]];b] FROM t; SELECT 2"},
      {SqlDialect::PostgreSql, "CREATE FUNCTION f() AS $$ SELECT 1; $$; SELECT 2"},
      {SqlDialect::PostgreSql, "SELECT $tag$ ; $x$ ; $tag$; SELECT $1; SELECT a$b; x"},
      {SqlDialect::PostgreSql, "SELECT E'it\\'s;'; SELECT 1 /* a /* b */ ; */; SELECT 2"},
      {SqlDialect::Generic, ";;; -- c\n;SELECT 1;;"},
      {SqlDialect::Generic, "SELECT 'unterminated; SELECT 2"},
      {SqlDialect::MySql, "SELECT 'it\\'s;'; SELECT \"a\\\";\"; SELECT 1--1; SELECT 2"},
      {SqlDialect::MySql, "SELECT 1 # x; y\n; SELECT `a;b`"},
      {SqlDialect::Sqlite, "INSERT INTO t VALUES ('x;y', \"a;b\");\n\n-- end\n"},
  };
  for (const auto& [dialect, script] : cases) {
    // The splitter sees the whole script at once, which makes its result independent of chunk
    // ends.
    const auto expected = split_sql_script(script, dialect);
    for (std::size_t chunk : kChunks) {
      EXPECT_EQ(read_script(script, dialect, chunk).statements, expected) << script << " chunk " << chunk;
    }
  }
}

TEST(ScriptReader, FollowsTheClientConventionsOfDumps) {
  struct Case {
    SqlDialect dialect;
    std::string script;
    std::vector<std::string> statements;
    std::vector<std::size_t> lines;
  };
  const Case cases[] = {
      // pg_dump 15 brackets its file with \restrict and \unrestrict lines.
      {SqlDialect::PostgreSql, "\\restrict AbC123\n\nSET statement_timeout = 0;\nSELECT 1;\n\\unrestrict AbC123\n",
       {"\n\nSET statement_timeout = 0", "\nSELECT 1"}, {3, 4}},
      {SqlDialect::PostgreSql, "SELECT\n  \\restrict k\n1;", {"SELECT\n  \n1"}, {1}},
      // A backslash that is not at the start of its line is statement text.
      {SqlDialect::PostgreSql, "SELECT '\\x', 1 \\ 2;", {"SELECT '\\x', 1 \\ 2"}, {1}},
      // The terminator a DELIMITER line names; a routine body stays one statement.
      {SqlDialect::MySql,
       "DELIMITER ;;\nCREATE PROCEDURE p()\nBEGIN\n  SELECT 1;\n  SELECT ';;';\nEND ;;\nDELIMITER ;\nSELECT 2;",
       {"\nCREATE PROCEDURE p()\nBEGIN\n  SELECT 1;\n  SELECT ';;';\nEND ", "\nSELECT 2"}, {2, 8}},
      {SqlDialect::MySql, "delimiter $$\nSELECT 1$$ SELECT 2 $$\ndelimiter ;\n", {"\nSELECT 1", " SELECT 2 "}, {2, 2}},
      // Version comments are statements that the server runs, cut at the terminator inside them too.
      {SqlDialect::MySql, "/*!40101 SET NAMES utf8mb4 */;\n/*!50001 CREATE VIEW v AS SELECT 1 */;",
       {"/*!40101 SET NAMES utf8mb4 */", "\n/*!50001 CREATE VIEW v AS SELECT 1 */"}, {1, 2}},
      {SqlDialect::MySql, "/*! SET @a = 'x;' */; /* plain */;", {"/*! SET @a = 'x;' */"}, {1}},
      {SqlDialect::MySql, "/*M!999999\\- enable the sandbox mode */ \n-- dump\n/*M!100101 SET x=1 */;",
       {" \n-- dump\n/*M!100101 SET x=1 */"}, {3}},
      // Outside MySQL, DELIMITER is no client command.
      {SqlDialect::PostgreSql, "DELIMITER x; SELECT 1", {"DELIMITER x", " SELECT 1"}, {1, 1}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : kChunks) {
      const Read got = read_script(c.script, c.dialect, chunk);
      EXPECT_EQ(got.statements, c.statements) << c.script << " chunk " << chunk;
      EXPECT_EQ(got.lines, c.lines) << c.script << " chunk " << chunk;
    }
  }
}

TEST(ScriptReader, HandsOutCopyDataApart) {
  // Semicolons and quotes in the data lines are plain data. The first block ends at the "\." line,
  // which is consumed with its line break and left out of the data, so the next statement is
  // "SELECT 1" without a leading break. The second block has no such line and runs to the end of
  // the script.
  const std::string script =
      "SET x = 1;\nCOPY public.t (a, b) FROM stdin;\n1\t'a;b'\n2\t\\N\n\\.\nSELECT 1;\n"
      "COPY t FROM STDIN WITH (FORMAT csv);\n3,\"x\"\n";
  for (std::size_t chunk : kChunks) {
    // When the caller does not read the data, next() has to skip it by itself, with the same
    // statements and lines as the result.
    for (bool read_copy : {true, false}) {
      const Read got = read_script(script, SqlDialect::PostgreSql, chunk, read_copy);
      EXPECT_EQ(got.statements, (std::vector<std::string>{"SET x = 1", "\nCOPY public.t (a, b) FROM stdin",
                                                          "SELECT 1", "\nCOPY t FROM STDIN WITH (FORMAT csv)"}))
          << chunk;
      EXPECT_EQ(got.lines, (std::vector<std::size_t>{1, 2, 6, 7}));
      if (read_copy) {
        EXPECT_EQ(got.copy_data, (std::vector<std::string>{"", "1\t'a;b'\n2\t\\N\n", "", "3,\"x\"\n"}));
      }
    }
  }
  // A COPY to the client or from a file is an ordinary statement.
  EXPECT_EQ(read_script("COPY t TO STDOUT; COPY t FROM '/tmp/x';\nSELECT 'FROM STDIN';", SqlDialect::PostgreSql, 5)
                .statements.size(),
            3u);
}

TEST(ScriptReader, RefusesWhatCannotRunWithItsLine) {
  struct Case {
    SqlDialect dialect;
    std::string script;
    std::string message;
  };
  const Case cases[] = {
      {SqlDialect::PostgreSql, "SELECT 1;\n\\connect other\nSELECT 2;",
       "psql meta-command '\\connect' at line 2 is not supported in a SQL Dump import"},
      {SqlDialect::PostgreSql, "SELECT 1;\n\n  \\i other.sql\n", "'\\i' at line 3"},
      {SqlDialect::PostgreSql, "SELECT 1\n\\gexec\n", "'\\gexec' at line 2"},
      {SqlDialect::MySql, "SELECT 1;\nDELIMITER\nSELECT 2;", "DELIMITER at line 2 must be followed by a delimiter"},
      {SqlDialect::Sqlite, "SELECT 1; CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END;",
       "unsupported script construct 'CREATE TRIGGER'"},
      {SqlDialect::SqlServer, "GO\nSELECT 1", "unsupported script construct 'GO'"},
      {SqlDialect::SqlServer, "SELECT 1\nGO\nSELECT 2", "unsupported script construct 'GO'"},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
      try {
        // The result is not needed: earlier statements may be read normally before the refusal is
        // thrown.
        read_script(c.script, c.dialect, chunk);
        // Unlike FAIL, this lets the loop go on to the remaining cases.
        ADD_FAILURE() << "accepted: " << c.script;
      } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "IMPORT_003");
        EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
      }
    }
  }
}

TEST(ScriptReader, LongStatementsAndManySmallOnes) {
  // The literal spans more than 70 chunks of 4096 bytes and has a semicolon near its end, so the
  // quote state must survive all those refills.
  std::string big = "INSERT INTO t VALUES ('" + std::string(300000, 'x') + ";')";
  std::string script = big + ";\n";
  for (int i = 0; i < 20000; ++i) script += "INSERT INTO t VALUES (" + std::to_string(i) + ");\n";
  const Read got = read_script(script, SqlDialect::PostgreSql, 4096);
  // Stops the test on a wrong count, since the checks below index up to 20000.
  ASSERT_EQ(got.statements.size(), 20001u);
  EXPECT_EQ(got.statements[0], big);
  EXPECT_EQ(got.statements[20000], "\nINSERT INTO t VALUES (19999)");
  EXPECT_EQ(got.lines[20000], 20001u);
}

// The same statements as a plain token-by-token scan, with the lines they start on, wherever the
// chunks end.
TEST(ScriptReader, CutsGeneratedDumpsAsTokenByToken) {
  const auto scripts = split_reference::generated_scripts(false);
  for (SqlDialect dialect : {SqlDialect::PostgreSql, SqlDialect::Sqlite, SqlDialect::Generic}) {
    const sql_split::SplitRules rules = sql_split::split_rules_for(dialect);
    for (const std::string& script : scripts) {
      const auto expected = split_reference::split_token_by_token(script, dialect);
      // The expected pieces are views into the script; they are copied to strings for comparison
      // with what the reader returns.
      std::vector<std::string> texts(expected.begin(), expected.end());
      std::vector<std::size_t> lines;
      for (std::string_view want : expected) {
        // This subtraction is valid because each view points into the script itself; a copied
        // string would give a meaningless offset.
        const auto begin = static_cast<std::size_t>(want.data() - script.data());
        const std::size_t first = sql_split::skip_space_and_comments(script, begin, rules);
        lines.push_back(1 + static_cast<std::size_t>(
                                std::count(script.begin(), script.begin() + static_cast<std::ptrdiff_t>(first), '\n')));
      }
      for (std::size_t chunk : {1, 3, 64}) {
        const Read got = read_script(script, dialect, chunk);
        // A fatal check, so the first script that differs ends the test instead of flooding the
        // output with later ones.
        ASSERT_EQ(got.statements, texts) << script;
        ASSERT_EQ(got.lines, lines) << script;
      }
    }
  }
}

}  // namespace
}  // namespace qv
