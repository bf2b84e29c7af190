/*
 * Checks how a list of filter conditions becomes a WHERE clause with its bound values. An
 * operator, a JSON value and the column's declared type together decide the SQL text and the type
 * of each parameter. PostgreSQL, MySQL, SQLite and SQL Server get placeholders, while the generic
 * dialect gets literals, so its values have to be escaped into the text. The smaller tests cover
 * the building blocks: literals by type, IN lists, LIKE conditions and placeholder numbering.
 */
#include "providers/database/common/filter_builder.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// An absent value (nullopt) and a JSON null are different inputs, though both drop an "=" or ">"
// condition in the tests below.
FilterCondition filter(std::string column, std::string op, std::optional<Json> value) {
  return FilterCondition{std::move(column), std::move(op), std::move(value)};
}

// The declared types steer conversion: text for an integer column is bound as a number, and "true"
// for a boolean column as a bool. A column missing from the map, such as deleted, can still be
// filtered.
const ColumnTypeMap kTypes = {{"id", "integer"}, {"price", "numeric(10,2)"}, {"ok", "boolean"},
                              {"name", "varchar(255)"}, {"span", "interval"}};

TEST(FilteredSelect, BindsEveryValueThroughPlaceholders) {
  // The first five conditions survive and the last three vanish without an error: a lower-case
  // "in", a JSON null and a missing value. IS NULL ignores its value and uses up no placeholder,
  // and the IN text "1, 2 ,3" becomes three trimmed integers at $4 to $6.
  std::vector<FilterCondition> filters = {
      filter("id", "=", Json(5)),
      filter("name", "LIKE", Json("ab'c")),
      filter("ok", "!=", Json("true")),
      filter("id", "IN", Json("1, 2 ,3")),
      filter("deleted", "IS NULL", Json("ignored")),
      filter("name", "in", Json("x")),
      filter("name", "=", Json(nullptr)),
      filter("name", ">", std::nullopt),
  };
  FilteredSelect got = build_filtered_select(SqlDialect::PostgreSql, std::nullopt, "sales.orders",
                                             {"id", "name"}, filters, &kTypes);
  EXPECT_EQ(got.sql,
            "SELECT \"id\", \"name\" FROM \"sales\".\"orders\" WHERE \"id\" = $1 AND "
            "\"name\"::text ILIKE $2 AND \"ok\" != $3 AND \"id\" IN ($4, $5, $6) AND "
            "\"deleted\" IS NULL");
  // The order must match the placeholder numbers. The LIKE value gets its % signs here, in the
  // bound value, not in the SQL.
  std::vector<BindValue> expected = {BindValue(std::int64_t{5}), BindValue("%ab'c%"), BindValue(true),
                                     BindValue(std::int64_t{1}), BindValue(std::int64_t{2}),
                                     BindValue(std::int64_t{3})};
  EXPECT_EQ(got.params, expected);
}

TEST(FilteredSelect, HostileValuesNeverReachTheText) {
  const std::string hostile = "\\' OR 1=1 --";
  for (SqlDialect d : {SqlDialect::MySql, SqlDialect::PostgreSql, SqlDialect::Sqlite, SqlDialect::SqlServer}) {
    // An empty column list selects *, and without a type map the values are bound as plain
    // strings.
    FilteredSelect got = build_filtered_select(d, "db", "t", {},
                                               {filter("name", "=", Json(hostile)),
                                                filter("name", "NOT LIKE", Json(hostile)),
                                                filter("name", "IN", Json::array({hostile}))},
                                               nullptr);
    EXPECT_EQ(got.sql.find("OR 1=1"), std::string::npos) << got.sql;
    // Three values have to be bound before the checks below may index them.
    ASSERT_EQ(got.params.size(), 3u);
    EXPECT_EQ(got.params[0], BindValue(hostile));
    EXPECT_EQ(got.params[1], BindValue("%" + hostile + "%"));
  }
  EXPECT_EQ(build_filtered_select(SqlDialect::SqlServer, "db", "t", {}, {filter("a", "=", Json(1))}, nullptr).sql,
            "SELECT * FROM [db].[dbo].[t] WHERE [a] = @P1");
  EXPECT_EQ(build_filtered_select(SqlDialect::MySql, std::nullopt, "t", {}, {filter("a", "=", Json(1)),
                                  filter("b", "LIKE", Json("x"))}, nullptr).sql,
            "SELECT * FROM `t` WHERE `a` = ? AND `b` LIKE ?");
}

TEST(FilteredSelect, GenericEnginesGetLiteralsSafeEverywhere) {
  // Types still apply to literals: " 7 " is trimmed to a number, and "1" and "FALSE" become TRUE
  // and FALSE. "yes" is not a recognised boolean word and stays a quoted string. The backslash and
  // the quote are both doubled, so the literal ends at the same place under either escaping rule.
  FilteredSelect got = build_filtered_select(
      SqlDialect::Generic, std::nullopt, "t", {},
      {filter("id", "=", Json(" 7 ")), filter("name", "=", Json("\\' OR 1=1 --")),
       filter("name", "LIKE", Json("a%c")), filter("ok", "IN", Json::array({"1", "FALSE", "yes"}))},
      &kTypes);
  EXPECT_TRUE(got.params.empty());
  EXPECT_EQ(got.sql,
            "SELECT * FROM \"t\" WHERE \"id\" = 7 AND \"name\" = '\\\\'' OR 1=1 --' AND "
            "LOWER(\"name\") LIKE LOWER('a%c') AND \"ok\" IN (TRUE, FALSE, 'yes')");
}

TEST(FilteredSelect, NoConditionsMeansNoWhere) {
  EXPECT_EQ(build_filtered_select(SqlDialect::Sqlite, std::nullopt, "t", {}, {}, nullptr).sql,
            "SELECT * FROM \"t\"");
  // A missing value and the unknown operator "~" both drop their condition. With none left there
  // is no WHERE at all, so the query covers the whole table.
  EXPECT_EQ(build_filtered_select(SqlDialect::Sqlite, std::nullopt, "t", {},
                                  {filter("a", "=", std::nullopt), filter("a", "~", Json(1))}, nullptr)
                .sql,
            "SELECT * FROM \"t\"");
}

TEST(FilterLiterals, FollowTheColumnType) {
  struct Case {
    SqlDialect dialect;
    std::string value;
    std::optional<std::string_view> type;
    std::string expected;
  };
  // A value goes unquoted only if it fits the type exactly. Numeric columns take plain digits with
  // an optional sign and fraction, so "1e5", ".5" and "5 apples" are quoted. With no known type
  // even "5" is quoted. An interval column is not numeric, although its type name starts with
  // "int".
  const Case cases[] = {
      {SqlDialect::PostgreSql, "5", "integer", "5"},
      {SqlDialect::PostgreSql, " -5.25 ", "numeric", "-5.25"},
      {SqlDialect::PostgreSql, "5 apples", "integer", "'5 apples'"},
      {SqlDialect::PostgreSql, "1e5", "integer", "'1e5'"},
      {SqlDialect::PostgreSql, ".5", "float", "'.5'"},
      {SqlDialect::PostgreSql, "5", std::nullopt, "'5'"},
      {SqlDialect::PostgreSql, "true", "boolean", "TRUE"},
      {SqlDialect::PostgreSql, "1", "bool", "TRUE"},
      {SqlDialect::PostgreSql, "FALSE", "boolean", "FALSE"},
      {SqlDialect::PostgreSql, "yes", "boolean", "'yes'"},
      {SqlDialect::PostgreSql, "1", "interval", "'1'"},
      {SqlDialect::PostgreSql, "it's", "text", "'it''s'"},
      {SqlDialect::PostgreSql, "a\\", "text", "E'a\\\\'"},
      {SqlDialect::MySql, "a\\", "text", "'a\\\\'"},
      {SqlDialect::Sqlite, "a\\", "text", "'a\\'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(literal_for_type(c.dialect, c.value, c.type), c.expected) << c.value;
  }
}

TEST(FilterPieces, InListsAndLikeConditions) {
  // A string is split at commas and keeps empty pieces, so "a,,b" gives three values and "" gives
  // one. An array is taken as it is, which is how a value containing a comma can be passed.
  EXPECT_EQ(in_list_values(Json("a,,b")), (std::vector<Json>{"a", "", "b"}));
  EXPECT_EQ(in_list_values(Json("")), (std::vector<Json>{""}));
  EXPECT_EQ(in_list_values(Json::array({"a,b", 2})), (std::vector<Json>{"a,b", 2}));
  EXPECT_EQ(in_list_values(Json(3)), (std::vector<Json>{3}));
  // The column is cast to text so that LIKE also works on numbers and dates.
  EXPECT_EQ(like_condition_sql(SqlDialect::SqlServer, "[c]", true, "@P1"),
            "CAST([c] AS nvarchar(max)) NOT LIKE @P1");
  EXPECT_EQ(like_condition_sql(SqlDialect::PostgreSql, "\"c\"", true, "$1"), "\"c\"::text NOT ILIKE $1");
  EXPECT_EQ(like_condition_sql(SqlDialect::Generic, "\"c\"", false, "'x'"), "LOWER(\"c\") LIKE LOWER('x')");
  EXPECT_TRUE(is_numeric_type("BIGINT"));
  EXPECT_TRUE(is_numeric_type("double precision"));
  EXPECT_FALSE(is_numeric_type("interval day"));
  EXPECT_TRUE(is_bool_type("BOOLEAN"));
}

TEST(FilterPieces, PlaceholderNumberingCanStartAfterEarlierParameters) {
  FilterSqlOptions options = default_filter_options(SqlDialect::PostgreSql);
  // The option counts from zero, as placeholder_sql does: 2 means that $1 and $2 are taken, and
  // the first filter gets $3.
  options.first_placeholder = 2;
  FilteredSelect got = build_filtered_select(SqlDialect::PostgreSql, std::nullopt, "t", {},
                                             {filter("a", "=", Json("x"))}, nullptr, options);
  EXPECT_EQ(got.sql, "SELECT * FROM \"public\".\"t\" WHERE \"a\" = $3");
}

}  // namespace
}  // namespace qv
