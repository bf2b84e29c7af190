// The pure rules of the structure commands: which statements are runnable, the execution-log
// labels, the capability flags of every database kind and the apply result's JSON.
#include <gtest/gtest.h>

#include "services/catalogue/structure_ops.hpp"

namespace qv {
namespace {

TEST(StructureRules, RunnableStatements) {
  struct Case {
    std::string statement;
    bool runnable;
  };
  // A statement is runnable as soon as one trimmed line is neither empty nor begun by two hyphens.
  // In "-- comment\nALTER TABLE t DROP c" the first line is passed over and the second decides.
  // The SQL itself is not checked, so "-x" counts as runnable too.
  const std::vector<Case> cases = {
      {"ALTER TABLE t ADD c int", true},
      {"", false},
      {"   \t ", false},
      {"\n\n", false},
      {"-- only a comment", false},
      {"  -- indented comment\n\t--another\r\n", false},
      {"--\n", false},
      {"-- comment\nALTER TABLE t DROP c", true},
      {"-- comment\r\n  DROP INDEX i  \r\n", true},
      {"-", true},                        // one hyphen alone
      {"-x", true},                       // a single hyphen and another character
      {"\n  -1 + 1", true},
      {"\xC2\xA0\xE2\x80\x83--nbsp and em space\n", false},  // Unicode white space is trimmed
      {"\xE2\x80\x83SELECT 1", true},
      {"/* block */", true},               // only line comments are skipped
  };
  for (const Case& c : cases) {
    // The added quotes keep blank statements visible in the failure output.
    EXPECT_EQ(is_runnable_statement(c.statement), c.runnable) << '"' << c.statement << '"';
  }
}

TEST(StructureRules, LogLabels) {
  EXPECT_EQ(table_ddl_label("shop", "orders"), "SHOW CREATE TABLE `shop`.`orders`");
  // Inserted unchanged, without escaping.
  EXPECT_EQ(table_ddl_label("a`b", "sales.orders"), "SHOW CREATE TABLE `a`b`.`sales.orders`");
  EXPECT_EQ(table_ddl_label("", ""), "SHOW CREATE TABLE ``.``");
  struct Case {
    std::string type, expected;
  };
  // The type is upper-cased by full Unicode rules, so one sharp s becomes SS, while the other two
  // names stay as given. An empty type leaves two spaces in a row. The literal is split before "e"
  // because e is a hex digit and would otherwise be read as part of the \x9F escape.
  for (const Case& c : std::vector<Case>{{"function", "-- Get DDL for FUNCTION `db`.`f`"},
                                         {"Procedure", "-- Get DDL for PROCEDURE `db`.`f`"},
                                         {"stra\xC3\x9F" "e", "-- Get DDL for STRASSE `db`.`f`"},
                                         {"", "-- Get DDL for  `db`.`f`"}}) {
    EXPECT_EQ(routine_ddl_label(c.type, "db", "f"), c.expected);
  }
  EXPECT_EQ(structure_query_label("main", "books"), "STRUCTURE main.books");
}

// Thirteen flags per kind, in key order: has structure, columns, indexes, foreign keys,
// triggers, checks, table properties, inferred fields; can edit columns, indexes, foreign keys,
// triggers, checks.
TEST(StructureRules, CapabilitiesByKind) {
  struct Case {
    DatabaseType type;
    // The two adjacent literals join into one string whose positions match those of the keys list
    // below. For Cockroachdb the 0 at position 4, counted from zero, clears hasTriggers and the 0
    // at position 11 clears canEditTriggers.
    const char* flags;
  };
  // In each row an edit flag is set only where its matching "has" flag is set. The reverse need
  // not hold: Sqlite has foreign keys and checks but can edit neither.
  const std::vector<Case> cases = {
      {DatabaseType::Postgresql, "11111110" "11111"}, {DatabaseType::Mysql, "11111110" "11111"},
      {DatabaseType::Mariadb, "11111110" "11111"},    {DatabaseType::Mssql, "11111110" "11111"},
      {DatabaseType::Oracle, "11111110" "11111"},     {DatabaseType::Cockroachdb, "11110110" "11101"},
      {DatabaseType::Redshift, "11010010" "10000"},   {DatabaseType::Sqlite, "11111100" "11010"},
      {DatabaseType::Clickhouse, "11000010" "00000"}, {DatabaseType::Mongodb, "10100001" "01000"},
      {DatabaseType::Redis, "10000000" "00000"},      {DatabaseType::Cassandra, "00000000" "00000"},
      {DatabaseType::Elasticsearch, "00000000" "00000"}, {DatabaseType::Neo4j, "00000000" "00000"},
      {DatabaseType::Dynamodb, "00000000" "00000"},   {DatabaseType::Influxdb, "00000000" "00000"},
  };
  // A kind added to the count without a row here stops the test at once.
  ASSERT_EQ(cases.size(), kDatabaseTypeCount);
  const std::vector<std::string> keys = {"hasStructure",      "hasColumns",         "hasIndexes",
                                         "hasForeignKeys",    "hasTriggers",        "hasCheckConstraints",
                                         "hasTableProperties", "hasInferredFields", "canEditColumns",
                                         "canEditIndexes",    "canEditForeignKeys", "canEditTriggers",
                                         "canEditChecks"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(database_type_name(c.type)));
    Json j = to_json(capabilities_for_type(c.type));
    // This must stop the test on a mismatch, because the loop indexes keys and flags with i and a
    // longer object would run past their ends.
    ASSERT_EQ(j.size(), keys.size());
    std::size_t i = 0;
    // Depends on Json iterating in insertion order, as the keys are not sorted by name.
    for (auto it = j.begin(); it != j.end(); ++it, ++i) {
      EXPECT_EQ(it.key(), keys[i]);
      ASSERT_TRUE(it.value().is_boolean());
      EXPECT_EQ(it.value().get<bool>(), c.flags[i] == '1') << it.key();
    }
  }
}

TEST(StructureRules, ApplyResultJson) {
  // Absent optionals become null, so success and failure share the same keys. The values are not
  // checked against each other: success is true here with 3 of 4 statements executed.
  EXPECT_EQ(to_json(ApplyChangesResult{true, 3, 4, std::nullopt, std::nullopt}).dump(),
            R"j({"success":true,"statementsExecuted":3,"statementsTotal":4,"failedStatementIndex":null,"error":null})j");
  EXPECT_EQ(to_json(ApplyChangesResult{false, 0, 2, 1, "[QUERY_001] boom"}).dump(),
            R"j({"success":false,"statementsExecuted":0,"statementsTotal":2,"failedStatementIndex":1,)j"
            R"j("error":"[QUERY_001] boom"})j");
}

}  // namespace
}  // namespace qv
