// Replays the classification corpus: every statement with its expected kind and read-only flag
// per dialect.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/sql/classify.hpp"

namespace qv {
namespace {

// One parsed corpus line. The line number is kept so that a failure message can point back into
// the text file, and the case is tried once for each entry in dialects.
struct CorpusCase {
  int line = 0;
  std::vector<ParserDialect> dialects;
  StatementKind kind = StatementKind::Unknown;
  bool read_only = false;
  std::string sql;
};

// Strips spaces and tabs only. A string made of nothing else gives the empty string, which
// load_corpus relies on to skip blank lines.
std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == 'r' || s[i + 1] == '\\')) {
      out.push_back(s[i + 1] == 'n' ? '\n' : s[i + 1] == 'r' ? '\r' : '\\');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Reads a comma-separated list such as "pg, my"; "*" adds each dialect in the table. An unknown
// name fails the test but does not stop the parse, and repeated names are not merged, so "pg,*"
// runs PostgreSQL twice.
std::vector<ParserDialect> parse_dialects(const std::string& field) {
  static const std::vector<std::pair<std::string, ParserDialect>> names = {
      {"pg", ParserDialect::PostgreSql}, {"my", ParserDialect::MySql},
      {"lite", ParserDialect::Sqlite},   {"ms", ParserDialect::SqlServer},
      {"ch", ParserDialect::ClickHouse}, {"ora", ParserDialect::Oracle}};
  std::vector<ParserDialect> out;
  std::stringstream in(field);
  std::string name;
  while (std::getline(in, name, ',')) {
    name = trim(name);
    if (name == "*") {
      for (const auto& [n, d] : names) out.push_back(d);
      continue;
    }
    bool found = false;
    for (const auto& [n, d] : names) {
      if (n == name) {
        out.push_back(d);
        found = true;
      }
    }
    if (!found) ADD_FAILURE() << "unknown dialect " << name;
  }
  return out;
}

std::vector<CorpusCase> load_corpus() {
  std::ifstream in(std::string(QV_TEST_FIXTURES) + "/sql/classification_corpus.txt");
  EXPECT_TRUE(in.good()) << "corpus file missing";
  std::vector<CorpusCase> out;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // The empty check has to come first, because the next test reads character 0.
    if (trim(line).empty() || trim(line)[0] == '#') continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Cuts at the first three bars only. Whatever follows is SQL, so a statement holding "|" or
    // "||" needs no escaping.
    for (int k = 0; k < 3; ++k) {
      std::size_t bar = line.find('|', start);
      if (bar == std::string::npos) break;
      fields.push_back(line.substr(start, bar - start));
      start = bar + 1;
    }
    if (fields.size() != 3) {
      ADD_FAILURE() << "malformed corpus line " << number;
      continue;
    }
    CorpusCase c;
    c.line = number;
    c.dialects = parse_dialects(fields[0]);
    auto kind = statement_kind_from_name(trim(fields[1]));
    // A bad kind is reported, yet the case stays in the corpus as Unknown.
    if (!kind) ADD_FAILURE() << "bad kind on line " << number;
    c.kind = kind.value_or(StatementKind::Unknown);
    std::string ro = trim(fields[2]);
    if (ro != "ro" && ro != "rw") ADD_FAILURE() << "bad flag on line " << number;
    c.read_only = ro == "ro";
    std::string sql = line.substr(start);
    // Drops just the one space that follows the bar; further leading blanks belong to the
    // statement under test.
    if (!sql.empty() && sql[0] == ' ') sql.erase(0, 1);
    c.sql = unescape(sql);
    out.push_back(std::move(c));
  }
  return out;
}

TEST(ClassificationCorpus, EveryStatementClassifiesAsListed) {
  auto corpus = load_corpus();
  // Guards against a truncated file, with which the loop below would pass while checking little.
  ASSERT_GT(corpus.size(), 100u);
  for (const CorpusCase& c : corpus) {
    for (ParserDialect d : c.dialects) {
      StatementClassification got = classify_statement(c.sql, d);
      EXPECT_EQ(statement_kind_name(got.kind), statement_kind_name(c.kind))
          << "line " << c.line << " (" << parser_dialect_name(d) << "): " << c.sql;
      EXPECT_EQ(got.is_read_only, c.read_only)
          << "line " << c.line << " (" << parser_dialect_name(d) << "): " << c.sql;
    }
  }
}

// A second statement after any classified statement makes the text unknown: nothing in a
// statement (comments, literals, bodies) may swallow what follows its terminator.
TEST(ClassificationCorpus, AppendingAStatementNeverStaysReadOnly) {
  for (const CorpusCase& c : load_corpus()) {
    // Texts already listed as unknown cannot show the change to unknown that this test looks for.
    if (c.kind == StatementKind::Unknown) continue;
    for (ParserDialect d : c.dialects) {
      // The newline matters when a statement ends in a line comment: the semicolon then falls
      // inside the comment, and the newline ends it so that DELETE is still seen.
      std::string text = c.sql + ";\nDELETE FROM t";
      StatementClassification got = classify_statement(text, d);
      EXPECT_FALSE(got.is_read_only) << "line " << c.line << ": " << text;
      EXPECT_EQ(got.kind, StatementKind::Unknown) << "line " << c.line << ": " << text;
    }
  }
}

}  // namespace
}  // namespace qv
