/*
 * Checks the SQL text and the bound values that the statement builders produce for inserts, cell
 * updates, drops, truncates and a MongoDB insert. Nothing is run on a database; the expected
 * statements are compared character by character. The conversion of a single JSON cell is tested
 * alone, where it answers a bind value, SQL NULL or a ConversionError, and through the insert
 * builders, where a bad cell ends in an AppError. Placeholder numbers and the order of parameters
 * have to agree throughout.
 */
#include "providers/database/common/statement_builders.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Empty for a value or SQL NULL, otherwise the code's name, a space and the message, so one string
// compare covers both parts.
std::string error_of(const BindConversion& c) {
  const auto* e = std::get_if<ConversionError>(&c);
  return e ? std::string(error_code_name(e->code)) + " " + e->message : "";
}

TEST(InsertBuilder, UnionOfColumnsAndPlaceholdersAcrossRows) {
  // The columns are the union of the rows' keys: c comes in with the second row. A null and a
  // missing key both become a literal NULL and use up no placeholder, which is why "x" is $2
  // although it is the fifth cell. Without a type map, 1 and true are bound as text.
  std::vector<Json> rows = {Json{{"a", 1}, {"b", nullptr}}, Json{{"b", "x"}, {"c", true}}};
  InsertStatement got = build_insert_sql(SqlDialect::PostgreSql, std::nullopt, "t", rows, nullptr);
  EXPECT_EQ(got.sql,
            "INSERT INTO \"public\".\"t\" (\"a\", \"b\", \"c\") VALUES ($1, NULL, NULL), (NULL, $2, $3)");
  EXPECT_EQ(got.params, (std::vector<BindValue>{BindValue("1"), BindValue("x"), BindValue("true")}));
  EXPECT_EQ(got.param_columns, (std::vector<std::string>{"a", "b", "c"}));
  InsertStatement mysql = build_insert_sql(SqlDialect::MySql, "", "t", {Json{{"a", 1}}}, nullptr);
  EXPECT_EQ(mysql.sql, "INSERT INTO `t` (`a`) VALUES (?)");
  InsertStatement empty = build_insert_sql(SqlDialect::Sqlite, std::nullopt, "t", {}, nullptr);
  EXPECT_EQ(empty.sql, "INSERT INTO \"t\" () VALUES ");
}

TEST(InsertBuilder, CellsInColumnOrderBuildTheSameStatementAsRowObjects) {
  ColumnTypeMap types = {{"n", "integer"}, {"flag", "boolean"}};
  const std::vector<std::string> columns = {"n", "flag", "note"};
  // A row shorter than the columns has NULL in the rest, as a row object without those keys.
  InsertStatement cells = build_insert_statement(SqlDialect::PostgreSql, std::nullopt, "s.t", columns,
                                                 {{Json("7"), Json("yes"), Json("a")}, {Json(8)}}, &types);
  InsertStatement objects = build_insert_sql(
      SqlDialect::PostgreSql, std::nullopt, "s.t",
      {Json{{"n", "7"}, {"flag", "yes"}, {"note", "a"}}, Json{{"n", 8}, {"flag", nullptr}, {"note", nullptr}}}, &types);
  EXPECT_EQ(cells.sql, "INSERT INTO \"s\".\"t\" (\"n\", \"flag\", \"note\") VALUES ($1, $2, $3), ($4, NULL, NULL)");
  EXPECT_EQ(cells.sql, objects.sql);
  EXPECT_EQ(cells.params, objects.params);
  EXPECT_EQ(cells.params, (std::vector<BindValue>{BindValue(std::int64_t{7}), BindValue(true), BindValue("a"),
                                                  BindValue(std::int64_t{8})}));
  // One entry per placeholder, not per column: the NULLs have none, and n appears again for $4.
  // Entry i names the column of params[i].
  EXPECT_EQ(cells.param_columns, (std::vector<std::string>{"n", "flag", "note", "n"}));
  try {
    // Rows are counted from 1 in the message, so the 1.5 in the second row is reported as row 2.
    build_insert_statement(SqlDialect::PostgreSql, std::nullopt, "t", columns, {{Json(1)}, {Json(1.5)}}, &types);
    ADD_FAILURE() << "accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "IMPORT_001");
    EXPECT_EQ(e.message(), "row 2, column 'n': cannot import 1.5 into an integer column");
  }
}

TEST(InsertBuilder, FailsOnTheFirstBadCellWithItsRowAndColumn) {
  ColumnTypeMap types = {{"flag", "boolean"}};
  std::vector<Json> rows = {Json{{"flag", "yes"}}, Json{{"flag", "maybe"}}};
  try {
    build_insert_sql(SqlDialect::PostgreSql, std::nullopt, "t", rows, &types);
    ADD_FAILURE() << "accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "IMPORT_001");
    EXPECT_EQ(e.message(), "row 2, column 'flag': cannot convert \"maybe\" to boolean");
  }
  try {
    // With no type map the column is not known to be JSON, so the object is refused with RES_003,
    // which marks an unsupported shape, and not with IMPORT_001, which marks a value that does not
    // fit.
    build_insert_sql(SqlDialect::PostgreSql, std::nullopt, "t", {Json{{"doc", Json::object()}}}, nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "RES_003");
  }
}

TEST(JsonToBindValue, ConvertsByColumnType) {
  struct Case {
    Json value;
    std::optional<std::string_view> type;
    BindValue expected;
  };
  // Text for a number or boolean is trimmed, text for a text column is not: " 42 " gives 42 and "
  // padded " keeps its spaces. Digits for numeric travel as text in BindDecimal, since a double
  // holds about 17 significant digits and would lose the end of 12.3400000000000000001.
  // 18446744073709551615 is 2^64 - 1, above the signed 64-bit maximum, so it goes the same way for
  // bigint. In `jsonb []` each element is a document, so an inner array is accepted there, though
  // integer[] refuses one.
  const Case cases[] = {
      {Json(true), "integer", BindValue(std::int64_t{1})},
      {Json(false), "numeric", BindValue(std::int64_t{0})},
      {Json(true), "boolean", BindValue(true)},
      {Json(true), std::nullopt, BindValue("true")},
      {Json("yes"), "boolean", BindValue(true)},
      {Json(" F "), "bool", BindValue(false)},
      {Json(" 42 "), "int4", BindValue(std::int64_t{42})},
      {Json("+7"), "bigint", BindValue(std::int64_t{7})},
      {Json(42), "bigint", BindValue(std::int64_t{42})},
      {Json(1.5), "double precision", BindValue(1.5)},
      {Json(" 2.50 "), "real", BindValue(2.5)},
      {Json(" 12.3400000000000000001 "), "numeric(30,20)", BindValue(BindDecimal{"12.3400000000000000001"})},
      {Json(1.25), "decimal", BindValue(BindDecimal{"1.25"})},
      {Json(5), std::nullopt, BindValue("5")},
      {Json("1 day"), "interval", BindValue("1 day")},
      {Json(" padded "), "text", BindValue(" padded ")},
      {Json("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"), "uuid",
       BindValue(BindUuid{"6f9619ff-8b86-d011-b42d-00c04fc964ff"})},
      {Json{{"a", 1}}, "json", BindValue(BindJson{Json{{"a", 1}}})},
      {Json::array({1, nullptr, "3"}), "integer[]",
       BindValue(BindArray{{BindValue(std::int64_t{1}), BindValue(), BindValue(std::int64_t{3})}})},
      {Json::array({Json::array({1})}), "jsonb []", BindValue(BindArray{{BindValue(BindJson{Json::array({1})})}})},
      // A JSON value's exact text: unchanged into a JSON column, as text elsewhere.
      {raw_json_cell("[1e400,0.10]"), "jsonb", BindValue(BindJson{nullptr, "[1e400,0.10]"})},
      {raw_json_cell("123456789012345678901234567890"), std::nullopt, BindValue("123456789012345678901234567890")},
      {raw_json_cell("1.50"), "numeric", BindValue(BindDecimal{"1.50"})},
      // What exports write: digits past 64 signed bits go to the server as they are, and the
      // non-finite numbers as the column reads them.
      {Json("99999999999999999999"), "bigint", BindValue(BindDecimal{"99999999999999999999"})},
      {Json(18446744073709551615ull), "bigint", BindValue(BindDecimal{"18446744073709551615"})},
      {Json("false"), "tinyint", BindValue(std::int64_t{0})},
      {Json("-inf"), "float8", BindValue(-std::numeric_limits<double>::infinity())},
      {Json("NaN"), "numeric", BindValue(BindDecimal{"NaN"})},
  };
  for (const Case& c : cases) {
    BindConversion got = json_to_bind_value(c.value, c.type);
    // ASSERT leaves the test before std::get, which would throw on another alternative.
    ASSERT_TRUE(std::holds_alternative<BindValue>(got)) << c.value.dump() << " " << error_of(got);
    EXPECT_EQ(std::get<BindValue>(got), c.expected) << c.value.dump();
  }
  // At the top level null is the separate SqlNull alternative; inside an array it is an empty
  // BindValue.
  EXPECT_TRUE(std::holds_alternative<SqlNull>(json_to_bind_value(Json(nullptr), "integer")));
}

TEST(JsonToBindValue, RefusesValuesTheColumnCannotHold) {
  struct Case {
    Json value;
    std::optional<std::string_view> type;
    std::string error;
  };
  // The number 4.0 is refused for an integer column although it is whole: a JSON float is not
  // taken as an integer. Bad text is quoted with JSON escapes in the message. A bad array element
  // keeps the message of a single value, while a nested array is reported with its index, counted
  // from 0.
  const Case cases[] = {
      {Json("maybe"), "boolean", "IMPORT_001 cannot convert \"maybe\" to boolean"},
      {Json("+"), "integer", "IMPORT_001 cannot convert \"+\" to integer"},
      {Json(""), "integer", "IMPORT_001 cannot convert \"\" to integer"},
      {Json("4.2"), "integer", "IMPORT_001 cannot convert \"4.2\" to integer"},
      {Json(4.0), "integer", "IMPORT_001 cannot import 4.0 into an integer column"},
      {Json("0x10"), "numeric", "IMPORT_001 cannot convert \"0x10\" to a number"},
      {Json("a\"b\n"), "uuid", "IMPORT_001 cannot convert \"a\\\"b\\n\" to uuid"},
      {Json::array({Json::array({1})}), "integer[]", "RES_003 multidimensional/nested arrays are not supported (element 0)"},
      {Json::array({1, "x"}), "int[]", "IMPORT_001 cannot convert \"x\" to integer"},
      {Json::array({1}), "text",
       "RES_003 cannot import a JSON array into a non-JSON column (native array/composite import is not supported yet)"},
      {Json::object(), std::nullopt,
       "RES_003 cannot import a JSON object into a non-JSON column (native array/composite import is not supported yet)"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(json_to_bind_value(c.value, c.type)), c.error) << c.value.dump();
  // A JSON null into a JSON column is SQL NULL, never the document null.
  EXPECT_TRUE(std::holds_alternative<SqlNull>(json_to_bind_value(Json(nullptr), "jsonb")));
}

TEST(CellUpdate, BindsValueThenKey) {
  auto [sql, params] = update_cell_by_id_sql(SqlDialect::PostgreSql, "s.t", Json(7), "name", Json("x"));
  EXPECT_EQ(sql, "UPDATE \"s\".\"t\" SET \"name\" = $1 WHERE id = $2");
  EXPECT_EQ(params, (std::vector<QueryParamInput>{{"value", Json("x")}, {"id", Json(7)}}));
  auto [by_key, key_params] = update_cell_by_key_sql(SqlDialect::SqlServer, "t",
                                                     {{"order_id", Json(1)}, {"line", Json(2)}}, "qty", Json(5));
  // The new value takes @P1 and the key parts follow in the order given, because SET stands before
  // WHERE in the text.
  EXPECT_EQ(by_key, "UPDATE [t] SET [qty] = @P1 WHERE [order_id] = @P2 AND [line] = @P3");
  EXPECT_EQ(key_params.size(), 3u);
  // An empty key has to throw: without conditions the UPDATE would change each row of the table.
  EXPECT_THROW(update_cell_by_key_sql(SqlDialect::MySql, "t", {}, "a", Json(1)), AppError);
}

TEST(DropAndTruncate, BuildPerDialect) {
  struct Case {
    SqlDialect dialect;
    std::string container;
    std::string name;
    DropObjectKind kind;
    std::string expected;
  };
  // The container counts differently per dialect: PostgreSQL and SQLite ignore it, SQL Server puts
  // [dbo] between it and the name, and MySQL writes it as the database. So does a dot in the name:
  // s.v splits into schema and view for PostgreSQL, while a.b stays one table name for SQLite.
  const Case cases[] = {
      {SqlDialect::PostgreSql, "ignored", "s.v", DropObjectKind::MaterializedView, "DROP MATERIALIZED VIEW IF EXISTS \"s\".\"v\""},
      {SqlDialect::PostgreSql, "", "f", DropObjectKind::Function, "DROP FUNCTION IF EXISTS \"public\".\"f\""},
      {SqlDialect::Sqlite, "x", "a.b", DropObjectKind::Table, "DROP TABLE IF EXISTS \"a.b\""},
      {SqlDialect::SqlServer, "shop", "t", DropObjectKind::Table, "DROP TABLE IF EXISTS [shop].[dbo].[t]"},
      {SqlDialect::SqlServer, "", "p", DropObjectKind::Procedure, "DROP PROCEDURE IF EXISTS [p]"},
      {SqlDialect::MySql, "shop", "t", DropObjectKind::View, "DROP VIEW IF EXISTS `shop`.`t`"},
      {SqlDialect::Generic, "db", "t", DropObjectKind::Table, "DROP TABLE IF EXISTS `db`.`t`"},
      // An empty database is left out instead of writing an empty quoted name.
      {SqlDialect::MySql, "", "t", DropObjectKind::Table, "DROP TABLE IF EXISTS `t`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(drop_object_sql(c.dialect, c.container, c.name, c.kind), c.expected);
  }
  try {
    drop_object_sql(SqlDialect::PostgreSql, "", "c", DropObjectKind::Collection);
    ADD_FAILURE() << "accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "VALID_001");
    EXPECT_EQ(e.message(), "'collection' is not a SQL object kind");
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(truncate_table_sql(SqlDialect::PostgreSql, "", "t", {true, true, true}),
            V{"TRUNCATE TABLE \"public\".\"t\" RESTART IDENTITY CASCADE"});
  // SQLite has no TRUNCATE statement, so a DELETE without a condition is built, and the three
  // options add nothing to it.
  EXPECT_EQ(truncate_table_sql(SqlDialect::Sqlite, "", "t", {true, true, true}), V{"DELETE FROM \"t\""});
  EXPECT_EQ(truncate_table_sql(SqlDialect::SqlServer, "db", "t", {}), V{"TRUNCATE TABLE [db].[dbo].[t]"});
  // The third option adds the two SET statements. FOREIGN_KEY_CHECKS set this way belongs to the
  // session, so all three have to run in this order on one connection; otherwise the truncate
  // would still be checked, or the setting could stay off. A backtick inside a name is doubled.
  EXPECT_EQ(truncate_table_sql(SqlDialect::MySql, "db", "a`b", {false, false, true}),
            (V{"SET FOREIGN_KEY_CHECKS=0", "TRUNCATE TABLE `db`.`a``b`", "SET FOREIGN_KEY_CHECKS=1"}));
  EXPECT_EQ(truncate_table_sql(SqlDialect::MySql, "", "t", {}), V{"TRUNCATE TABLE `t`"});
  EXPECT_EQ(drop_object_kind_from_name("materialized_view"), DropObjectKind::MaterializedView);
}

TEST(MongoInsert, NamesTheCollectionAsAJsonString) {
  // The quotes inside the name come out escaped, so the whole name stays one string argument of
  // getCollection, and the drop() in it is text and not a call.
  std::string got = mongo_insert_many_statement("x\").drop(); db.y.find(\"", {Json{{"a", 1}}, Json{{"b", "c"}}});
  EXPECT_EQ(got, "db.getCollection(\"x\\\").drop(); db.y.find(\\\"\").insertMany([{\"a\":1}, {\"b\":\"c\"}])");
}

}  // namespace
}  // namespace qv
