/*
 * Checks the text that each dialect's helpers produce for identifiers, placeholders, table names,
 * renames and string literals. Quoting is the base: qualified names are made of quoted parts, and
 * rename statements are made of qualified names. Splitting and writing a table reference have to
 * be exact inverses, which is tested by a round trip. Expected strings are compared whole, so a
 * change in quoting or spacing shows up here.
 */
#include "support/sql/dialect.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(SqlDialectQuoting, QuotesOneIdentifierPerDialect) {
  struct Case {
    SqlDialect dialect;
    std::string name;
    std::string expected;
  };
  // Only the character that closes the quotes is doubled, so a]b[c becomes [a]]b[c]. A dot is
  // ordinary text at this level: x.y is one identifier, and splitting it is left to other
  // functions.
  const Case cases[] = {
      {SqlDialect::PostgreSql, "a\"b", "\"a\"\"b\""},
      {SqlDialect::Sqlite, "x.y", "\"x.y\""},
      {SqlDialect::Generic, "", "\"\""},
      {SqlDialect::MySql, "a`b", "`a``b`"},
      {SqlDialect::MySql, "a.b", "`a.b`"},
      {SqlDialect::SqlServer, "a]b[c", "[a]]b[c]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote_identifier(c.dialect, c.name), c.expected) << c.name;
  }
}

// The index passed in starts at zero and the number written starts at one: 9 gives $10. Dialects
// with a bare "?" depend on the order of the parameters alone.
TEST(SqlDialectQuoting, PlaceholdersAreOneBased) {
  EXPECT_EQ(placeholder_sql(SqlDialect::PostgreSql, 0), "$1");
  EXPECT_EQ(placeholder_sql(SqlDialect::PostgreSql, 9), "$10");
  EXPECT_EQ(placeholder_sql(SqlDialect::SqlServer, 0), "@P1");
  EXPECT_EQ(placeholder_sql(SqlDialect::Oracle, 0), ":1");
  EXPECT_EQ(placeholder_sql(SqlDialect::Oracle, 11), ":12");
  for (SqlDialect d : {SqlDialect::MySql, SqlDialect::Sqlite, SqlDialect::Generic}) {
    EXPECT_EQ(placeholder_sql(d, 0), "?");
  }
}

// Only the first dot separates, so the rest of "a.b.c" belongs to the table. Without a dot the
// schema is "public"; a leading dot gives an empty schema, not the default.
TEST(SqlDialectQuoting, SplitsSchemaAtTheFirstDot) {
  EXPECT_EQ(split_schema_table("a.b.c"), std::make_pair(std::string("a"), std::string("b.c")));
  EXPECT_EQ(split_schema_table("orders"), std::make_pair(std::string("public"), std::string("orders")));
  EXPECT_EQ(split_schema_table(".t"), std::make_pair(std::string(""), std::string("t")));
}

// A part in double quotes keeps its dots, quotes and blanks; what table_reference writes reads
// back as the same two parts.
TEST(SqlDialectQuoting, QuotedPartsKeepTheirDots) {
  struct Case {
    std::string text, schema, table;
  };
  // Double quotes protect a dot only if they enclose a whole part. In "x"y.z the quoted piece is
  // followed by y, so the quotes are plain characters and the cut falls at the dot.
  const Case cases[] = {
      {R"(public."a.b")", "public", "a.b"},
      {R"("p.q".x)", "p.q", "x"},
      {R"(p."q.x")", "p", "q.x"},
      {R"("p.q"."x ""y"" z")", "p.q", "x \"y\" z"},
      {R"("a.b")", "public", "a.b"},
      // Plain texts cut as before: at the first dot; a quote that is not a whole part stays.
      {R"(a"b.c)", "a\"b", "c"},
      {R"(a."b)", "a", "\"b"},
      {R"("x"y.z)", "\"x\"y", "z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_schema_table(c.text), std::make_pair(c.schema, c.table)) << c.text;
  }
  // Awkward pairs for the round trip: dots, blanks and quotes in either part, and names consisting
  // of a lone quote or dot.
  const std::pair<std::string, std::string> parts[] = {
      {"p", "q.x"}, {"p.q", "x"}, {"s p", "t\"u"}, {"plain", "plain"}, {"\"", "."}, {"public", "\"a\""}};
  for (const auto& [schema, table] : parts) {
    const std::string text = table_reference(SqlDialect::PostgreSql, schema, table);
    EXPECT_EQ(split_schema_table(text), std::make_pair(schema, table)) << text;
    // With no container given, the written reference must also lead to the same two quoted parts
    // here.
    EXPECT_EQ(qualified_table_name(SqlDialect::PostgreSql, std::nullopt, text),
              quote_identifier(SqlDialect::PostgreSql, schema) + "." + quote_identifier(SqlDialect::PostgreSql, table));
  }
  // Quotes are written only around the part that needs them, so ordinary names stay readable.
  EXPECT_EQ(table_reference(SqlDialect::PostgreSql, "p", "q.x"), R"(p."q.x")");
  EXPECT_EQ(table_reference(SqlDialect::PostgreSql, "p.q", "x"), R"("p.q".x)");
  // SQL Server references use brackets, and the next check reads them back with the doubled
  // bracket intact.
  EXPECT_EQ(table_reference(SqlDialect::SqlServer, "dbo", "a.b"), "dbo.[a.b]");
  EXPECT_EQ(qualified_table_name(SqlDialect::SqlServer, std::nullopt, table_reference(SqlDialect::SqlServer, "s.t", "a]b")),
            "[s.t].[a]]b]");
  EXPECT_EQ(qualified_table_name(SqlDialect::Oracle, std::nullopt, R"("O.W"."T.1")"), R"("O.W"."T.1")");
}

TEST(SqlDialectQuoting, QualifiesTableNames) {
  struct Case {
    SqlDialect dialect;
    std::optional<std::string_view> container;
    std::string table;
    std::string expected;
  };
  // What the container means depends on the dialect. PostgreSQL and SQLite ignore it, MySQL and
  // the generic dialect put it in front, and SQL Server uses it as the database, adding dbo when
  // the table names no schema. An empty container counts as none, so no empty quoted name is
  // written. SQLite and MySQL do not split the table at a dot: a.b stays one name.
  const Case cases[] = {
      {SqlDialect::PostgreSql, "ignored", "orders", "\"public\".\"orders\""},
      {SqlDialect::PostgreSql, std::nullopt, "sales.orders", "\"sales\".\"orders\""},
      {SqlDialect::Sqlite, "ignored", "a.b", "\"a.b\""},
      {SqlDialect::MySql, "", "orders", "`orders`"},
      {SqlDialect::MySql, std::nullopt, "a.b", "`a.b`"},
      {SqlDialect::MySql, "shop", "orders", "`shop`.`orders`"},
      {SqlDialect::Generic, "db", "t", "\"db\".\"t\""},
      {SqlDialect::SqlServer, "shop", "orders", "[shop].[dbo].[orders]"},
      {SqlDialect::SqlServer, "shop", "sales.orders", "[shop].[sales].[orders]"},
      {SqlDialect::SqlServer, std::nullopt, "sales.orders", "[sales].[orders]"},
      {SqlDialect::SqlServer, "", "orders", "[orders]"},
      // Parts already in brackets stay whole, dots and doubled brackets inside them included.
      {SqlDialect::SqlServer, "shop", "[a.b].[t]]x]", "[shop].[a.b].[t]]x]"},
      {SqlDialect::SqlServer, std::nullopt, "[dbo].orders", "[dbo].[orders]"},
      // Oracle: an owner in the name wins over the container.
      {SqlDialect::Oracle, "HR", "EMP", "\"HR\".\"EMP\""},
      {SqlDialect::Oracle, "ORCLPDB1", "HR.EMP", "\"HR\".\"EMP\""},
      {SqlDialect::Oracle, std::nullopt, "HR.EMP", "\"HR\".\"EMP\""},
      {SqlDialect::Oracle, "ORCLPDB1", "HR.A.B", "\"HR\".\"A.B\""},
      {SqlDialect::Oracle, std::nullopt, ".T", "\"T\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qualified_table_name(c.dialect, c.container, c.table), c.expected) << c.table;
  }
}

TEST(SqlDialectQuoting, RenamesTables) {
  // MySQL's RENAME TABLE takes the database on both sides; without it the new name would resolve
  // against the current database. The ALTER TABLE forms below take a bare new name.
  EXPECT_EQ(rename_table_sql(SqlDialect::MySql, "shop", "a", "b"),
            "RENAME TABLE `shop`.`a` TO `shop`.`b`");
  EXPECT_EQ(rename_table_sql(SqlDialect::PostgreSql, "ignored", "sales.a", "b"),
            "ALTER TABLE \"sales\".\"a\" RENAME TO \"b\"");
  EXPECT_EQ(rename_table_sql(SqlDialect::Sqlite, "", "a", "b"), "ALTER TABLE \"a\" RENAME TO \"b\"");
  EXPECT_EQ(rename_table_sql(SqlDialect::Oracle, "ORCLPDB1", "HR.A", "B"),
            "ALTER TABLE \"HR\".\"A\" RENAME TO \"B\"");
  // An empty database is left out instead of writing an empty quoted name.
  EXPECT_EQ(rename_table_sql(SqlDialect::MySql, "", "a", "b"), "RENAME TABLE `a` TO `b`");
}

TEST(SqlDialectQuoting, StringLiteralsHoldExactlyTheText) {
  struct Case {
    StringEscaping escaping;
    std::string text;
    std::string expected;
  };
  // PostgreSQL switches to the E'' form only when the text holds a backslash. AnyEngine must end
  // at the same quote whether or not the engine treats a backslash as an escape: a\'b is written
  // with both the backslash and the quote doubled, which neither reading closes early.
  const Case cases[] = {
      {StringEscaping::Standard, "it's \\", "'it''s \\'"},
      {StringEscaping::Backslash, "it's \\", "'it''s \\\\'"},
      {StringEscaping::PostgreSql, "it's", "'it''s'"},
      {StringEscaping::PostgreSql, "\\' OR 1=1 --", "E'\\\\'' OR 1=1 --'"},
      {StringEscaping::AnyEngine, "a\\'b", "'a\\\\''b'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sql_string_literal(c.text, c.escaping), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace qv
