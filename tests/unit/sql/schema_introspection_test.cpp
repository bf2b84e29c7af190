/*
 * Pins the SQL text that schema introspection sends for each dialect and the way the returned rows
 * become column descriptions. Names go into the queries as literals or quoted identifiers, so the
 * expected strings spell out the escaping of each engine. The rows are then read by position, with
 * a layout that depends on the dialect, and a separate test covers the strict conversion of JSON
 * values to 64-bit integers.
 */
#include "providers/database/common/schema_introspection.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(DatabaseInfoQueries, PerDialect) {
  DatabaseInfoQueries lite = database_info_queries(SqlDialect::Sqlite);
  EXPECT_EQ(lite.version_sql, "SELECT sqlite_version()");
  // These queries are optional, and for SQLite none of the three is present.
  EXPECT_FALSE(lite.size_sql || lite.current_database_sql || lite.charset_sql);
  DatabaseInfoQueries generic = database_info_queries(SqlDialect::Generic);
  EXPECT_EQ(generic.table_count_sql, "SELECT 0 as count");
  EXPECT_EQ(generic.version_sql, "SELECT 'unknown' as version");
  EXPECT_EQ(database_info_queries(SqlDialect::SqlServer).version_sql, "SELECT @@VERSION");
  EXPECT_EQ(database_info_queries(SqlDialect::PostgreSql).current_database_sql, "SELECT current_database()");
  EXPECT_EQ(database_info_queries(SqlDialect::MySql).size_sql,
            "SELECT SUM(data_length + index_length) as size FROM information_schema.tables WHERE table_schema = DATABASE()");
}

TEST(ColumnsQuery, NamesAreEscapedLiterals) {
  const std::string pg_head =
      "SELECT column_name, data_type, is_nullable, column_default, character_maximum_length, "
      "numeric_precision, numeric_scale FROM information_schema.columns WHERE table_schema = ";
  // For PostgreSQL the schema comes from the dotted table name; the database argument does not
  // reach the query.
  EXPECT_EQ(columns_query_sql(SqlDialect::PostgreSql, "ignored", "sales.orders"),
            pg_head + "'sales' AND table_name = 'orders' ORDER BY ordinal_position");
  // Parts after the second are dropped, so "a.b.c" means table b in schema a.
  EXPECT_EQ(columns_query_sql(SqlDialect::PostgreSql, "", "a.b.c"),
            pg_head + "'a' AND table_name = 'b' ORDER BY ordinal_position");
  // Without a dot the schema is public. A backslash switches the literal to the E'' form, in which
  // both the quote and the backslash are doubled.
  EXPECT_EQ(columns_query_sql(SqlDialect::PostgreSql, "", "o'\\x"),
            pg_head + "'public' AND table_name = E'o''\\\\x' ORDER BY ordinal_position");
  EXPECT_EQ(columns_query_sql(SqlDialect::SqlServer, "", "t'"),
            "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, COLUMN_DEFAULT, CHARACTER_MAXIMUM_LENGTH, "
            "NUMERIC_PRECISION, NUMERIC_SCALE FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = "
            "N'dbo' AND TABLE_NAME = N't''' ORDER BY ORDINAL_POSITION");
  EXPECT_EQ(columns_query_sql(SqlDialect::Sqlite, "", "it's"), "PRAGMA table_info('it''s')");
  // DESCRIBE takes identifiers, so the backtick is doubled instead of a quote, and an empty
  // database leaves out the qualifier.
  EXPECT_EQ(columns_query_sql(SqlDialect::MySql, "sh`op", "t"), "DESCRIBE `sh``op`.`t`");
  EXPECT_EQ(columns_query_sql(SqlDialect::MySql, "", "t"), "DESCRIBE `t`");
}

TEST(ColumnInfo, NormalisesEachEnginesRows) {
  // Rows may be shorter than the full layout. Missing key and extra cells mean no key and no auto
  // increment, and a missing nullability cell means nullable.
  auto mysql = normalize_column_info(SqlDialect::MySql,
                                     {{"id", "int", "NO", "PRI", nullptr, "auto_increment"}, {"n", "text", "NO"},
                                      {"m", "text"}});
  ASSERT_EQ(mysql.size(), 3u);
  EXPECT_TRUE(mysql[0].primary_key && mysql[0].auto_increment && !mysql[0].nullable);
  EXPECT_FALSE(mysql[1].nullable || mysql[1].primary_key || mysql[1].auto_increment);
  EXPECT_TRUE(mysql[2].nullable);
  // String is the expected kind even though the declared type is int.
  EXPECT_EQ(mysql[0].kind, (ColumnType{false, PrimitiveKind::String}));
  EXPECT_EQ(mysql[0].editability, Editability::Native);
  EXPECT_FALSE(mysql[0].unique || mysql[0].enum_values || mysql[0].native_type_name);

  // The not-null flag may arrive as text or as a number, here "1" and 0. The last cell is the
  // position within the primary key, so 2 marks a key column just as 1 would, and auto increment
  // is read from the type text.
  auto lite = normalize_column_info(SqlDialect::Sqlite, {{0, "id", "INTEGER autoincrement", "1", nullptr, 2},
                                                          {1, "v", "TEXT", 0, nullptr, 0}});
  EXPECT_FALSE(lite[0].nullable);
  EXPECT_TRUE(lite[0].primary_key && lite[0].auto_increment);
  EXPECT_TRUE(lite[1].nullable);
  EXPECT_FALSE(lite[1].primary_key);

  // Auto increment is recognised by the nextval default. These rows carry no key information, so
  // primary_key stays false.
  auto pg = normalize_column_info(SqlDialect::PostgreSql, {{"id", "integer", "NO", "nextval('s'::regclass)"},
                                                            {"x", "integer", "NO", nullptr}});
  EXPECT_TRUE(pg[0].auto_increment);
  EXPECT_FALSE(pg[1].auto_increment || pg[0].primary_key || pg[1].nullable);
}

TEST(ValueAsI64, AcceptsIntegersAndIntegerText) {
  EXPECT_EQ(value_as_i64(Json(-3)), -3);
  EXPECT_EQ(value_as_i64(Json("+12")), 12);
  // The negative limit has the same digits as the text refused below, 9223372036854775808, which
  // is one more than the largest positive value; a range check has to take the sign into account.
  EXPECT_EQ(value_as_i64(Json("-9223372036854775808")), INT64_MIN);
  EXPECT_FALSE(value_as_i64(Json(18446744073709551615ull)));
  EXPECT_FALSE(value_as_i64(Json(1.5)));
  EXPECT_FALSE(value_as_i64(Json("")));
  EXPECT_FALSE(value_as_i64(Json("-")));
  EXPECT_FALSE(value_as_i64(Json("1x")));
  EXPECT_FALSE(value_as_i64(Json("9223372036854775808")));
  // A boolean is not taken as 0 or 1.
  EXPECT_FALSE(value_as_i64(Json(true)));
}

}  // namespace
}  // namespace qv
