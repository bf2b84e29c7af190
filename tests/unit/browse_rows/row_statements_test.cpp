// The row statements as text: the page SELECT in every dialect and paging form, the insert,
// update and delete statements, the strict readers of filters and sort keys, and the key checks
// that edits and deletes pass before anything runs.
#include "services/catalogue/row_ops.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "support/errors/errors.hpp"

namespace qv {
namespace {

FilterCondition filter(std::string column, std::string op, std::optional<Json> value = std::nullopt) {
  return FilterCondition{std::move(column), std::move(op), std::move(value)};
}

struct PageCase {
  std::string name;
  DatabaseType type;
  std::string database;
  std::string table;
  PageRequest request;
  std::string sql;
  Json params;  // values in placeholder order
  std::vector<std::string> names = {};  // parameter names, when checked
};

std::vector<PageCase> page_cases() {
  return {
      {"mysql defaults", DatabaseType::Mysql, "shop", "items", {}, "SELECT * FROM `shop`.`items` LIMIT 100 OFFSET 0",
       Json::array()},
      {"postgres example",
       DatabaseType::Postgresql,
       "ignored",
       "sales.orders",
       {3, 50, {filter("id", "=", 7), filter("tag", "IN", "a, b"), filter("name", "LIKE", "jo")}, {{"id", "DESC"}}},
       R"(SELECT * FROM "sales"."orders" WHERE "id" = $1 AND "tag" IN ($2, $3) AND "name"::text ILIKE $4 )"
       R"(ORDER BY "id" DESC LIMIT 50 OFFSET 100)",
       {7, "a", "b", "%jo%"},
       {"id", "tag", "tag", "name"}},
      {"page 1 is offset 0", DatabaseType::Sqlite, "", "t", {1, 25, {}, {}}, R"(SELECT * FROM "t" LIMIT 25 OFFSET 0)",
       Json::array()},
      {"page 2 of 25", DatabaseType::Sqlite, "", "t", {2, 25, {}, {}}, R"(SELECT * FROM "t" LIMIT 25 OFFSET 25)",
       Json::array()},
      {"page size 0", DatabaseType::Sqlite, "", "t", {std::nullopt, 0, {}, {}}, R"(SELECT * FROM "t" LIMIT 0 OFFSET 0)",
       Json::array()},
      {"offset beyond 32 bits", DatabaseType::Sqlite, "", "t", {2147483647, 2147483647, {}, {}},
       R"(SELECT * FROM "t" LIMIT 2147483647 OFFSET 4611686011984936962)", Json::array()},
      {"null and absent values drop; IS NULL binds nothing",
       DatabaseType::Sqlite,
       "",
       "t",
       {std::nullopt, std::nullopt,
        {filter("a", "=", Json(nullptr)), filter("a", "="), filter("b", "IS NULL"), filter("c", "IS NOT NULL", 3)}, {}},
       R"(SELECT * FROM "t" WHERE "b" IS NULL AND "c" IS NOT NULL LIMIT 100 OFFSET 0)",
       Json::array()},
      {"IN forms",
       DatabaseType::Sqlite,
       "",
       "t",
       {std::nullopt, std::nullopt,
        {filter("a", "IN", Json::array()), filter("b", "IN", 5), filter("c", "NOT IN", " x ,  y "),
         filter("d", "IN", "")},
        {}},
       R"(SELECT * FROM "t" WHERE "b" IN (?) AND "c" NOT IN (?, ?) AND "d" IN (?) LIMIT 100 OFFSET 0)",
       {5, "x", "y", ""}},
      {"postgres numbering across filters", DatabaseType::Postgresql, "", "t",
       {std::nullopt, std::nullopt, {filter("a", "=", 1), filter("b", "IN", Json::array({2, 3}))}, {}},
       R"(SELECT * FROM "public"."t" WHERE "a" = $1 AND "b" IN ($2, $3) LIMIT 100 OFFSET 0)", {1, 2, 3}},
      {"sql server numbering, no sort", DatabaseType::Mssql, "", "t",
       {std::nullopt, std::nullopt, {filter("a", "=", 1), filter("b", "IN", Json::array({2, 3}))}, {}},
       "SELECT * FROM [t] WHERE [a] = @P1 AND [b] IN (@P2, @P3) ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 100 "
       "ROWS ONLY",
       {1, 2, 3}},
      {"sql server with sort and database", DatabaseType::Mssql, "shop", "orders", {2, 50, {}, {{"id", "DESC"}}},
       "SELECT * FROM [shop].[dbo].[orders] ORDER BY [id] DESC OFFSET 50 ROWS FETCH NEXT 50 ROWS ONLY", Json::array()},
      {"sql server page size 0", DatabaseType::Mssql, "", "sales.orders", {std::nullopt, 0, {}, {{"id", "ASC"}}},
       "SELECT TOP (0) * FROM [sales].[orders] ORDER BY [id] ASC", Json::array()},
      {"mysql placeholders", DatabaseType::Mariadb, "", "t",
       {std::nullopt, std::nullopt, {filter("a", "=", 1), filter("b", "IN", Json::array({2, 3}))}, {}},
       "SELECT * FROM `t` WHERE `a` = ? AND `b` IN (?, ?) LIMIT 100 OFFSET 0", {1, 2, 3}},
      {"oracle paging", DatabaseType::Oracle, "HR", "orders", {3, 10, {}, {{"id", "asc"}}},
       R"(SELECT * FROM "HR"."orders" ORDER BY "id" asc OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY)", Json::array()},
      {"oracle without sort", DatabaseType::Oracle, "", "orders", {}, R"(SELECT * FROM "orders" OFFSET 0 ROWS FETCH NEXT 100 ROWS ONLY)",
       Json::array()},
      {"like values",
       DatabaseType::Sqlite,
       "",
       "t",
       {std::nullopt, std::nullopt,
        {filter("a", "LIKE", "ab"), filter("b", "LIKE", "a%"), filter("c", "NOT LIKE", ""), filter("d", "LIKE", 12)},
        {}},
       R"(SELECT * FROM "t" WHERE LOWER("a") LIKE LOWER(?) AND LOWER("b") LIKE LOWER(?) AND LOWER("c") NOT LIKE )"
       R"(LOWER(?) AND LOWER("d") LIKE LOWER(?) LIMIT 100 OFFSET 0)",
       {"%ab%", "a%", "%%", 12}},
      {"like forms", DatabaseType::Mysql, "", "t",
       {std::nullopt, std::nullopt, {filter("a", "LIKE", "x"), filter("b", "NOT LIKE", "y")}, {}},
       "SELECT * FROM `t` WHERE `a` LIKE ? AND `b` NOT LIKE ? LIMIT 100 OFFSET 0", {"%x%", "%y%"}},
      {"sql server like", DatabaseType::Mssql, "", "t", {std::nullopt, std::nullopt, {filter("a", "NOT LIKE", "x")}, {{"a", "ASC"}}},
       "SELECT * FROM [t] WHERE CAST([a] AS nvarchar(max)) NOT LIKE @P1 ORDER BY [a] ASC OFFSET 0 ROWS FETCH NEXT "
       "100 ROWS ONLY",
       {"%x%"}},
      {"postgres not like", DatabaseType::Cockroachdb, "", "s.t", {std::nullopt, std::nullopt, {filter("a", "NOT LIKE", "x")}, {}},
       R"(SELECT * FROM "s"."t" WHERE "a"::text NOT ILIKE $1 LIMIT 100 OFFSET 0)", {"%x%"}},
      {"comparisons", DatabaseType::Redshift, "", "t",
       {std::nullopt, std::nullopt,
        {filter("a", "!=", "x"), filter("b", ">", 1.5), filter("c", "<", -2), filter("d", ">=", true),
         filter("e", "<=", Json::array({1}))},
        {{"a", "ASC"}, {"b", "desc"}}},
       R"(SELECT * FROM "public"."t" WHERE "a" != $1 AND "b" > $2 AND "c" < $3 AND "d" >= $4 AND "e" <= $5 )"
       R"(ORDER BY "a" ASC, "b" desc LIMIT 100 OFFSET 0)",
       {"x", 1.5, -2, true, Json::array({1})}},
      {"postgres ignores the database", DatabaseType::Postgresql, "shop", "orders", {}, R"(SELECT * FROM "public"."orders" LIMIT 100 OFFSET 0)",
       Json::array()},
      {"quote characters doubled: mysql", DatabaseType::Mysql, "", "t",
       {std::nullopt, std::nullopt, {filter("a`b", "=", 1)}, {{"c`d", "ASC"}}},
       "SELECT * FROM `t` WHERE `a``b` = ? ORDER BY `c``d` ASC LIMIT 100 OFFSET 0", {1}},
      {"quote characters doubled: postgres", DatabaseType::Postgresql, "", "t", {std::nullopt, std::nullopt, {filter("a\"b", "=", 1)}, {}},
       R"(SELECT * FROM "public"."t" WHERE "a""b" = $1 LIMIT 100 OFFSET 0)", {1}},
      {"quote characters doubled: sql server", DatabaseType::Mssql, "", "t", {std::nullopt, std::nullopt, {filter("a]b", "=", 1)}, {{"x", "ASC"}}},
       "SELECT * FROM [t] WHERE [a]]b] = @P1 ORDER BY [x] ASC OFFSET 0 ROWS FETCH NEXT 100 ROWS ONLY", {1}},
      {"mongodb generic", DatabaseType::Mongodb, "app", "users", {std::nullopt, std::nullopt, {filter("n", "LIKE", "a")}, {}},
       R"(SELECT * FROM "app"."users" WHERE LOWER("n") LIKE LOWER(?) LIMIT 100 OFFSET 0)", {"%a%"}},
      {"redis generic", DatabaseType::Redis, "", "keys", {}, R"(SELECT * FROM "keys" LIMIT 100 OFFSET 0)", Json::array()},
  };
}

TEST(RowPageStatement, TextsAndParametersByDialect) {
  for (const PageCase& c : page_cases()) {
    SCOPED_TRACE(c.name);
    RowStatement got = build_page_statement(c.type, c.database, c.table, c.request);
    EXPECT_EQ(got.sql, c.sql);
    Json values = Json::array();
    for (const auto& p : got.params) values.push_back(p.value);
    EXPECT_EQ(values, c.params);
    if (!c.names.empty()) {
      std::vector<std::string> names;
      for (const auto& p : got.params) names.push_back(p.name);
      EXPECT_EQ(names, c.names);
    }
  }
}

TEST(RowPageStatement, RefusalsBeforeAnythingRuns) {
  struct Case {
    std::string name;
    PageRequest request;
  };
  const std::vector<Case> cases = {
      {"page 0", {0, 10, {}, {}}},
      {"negative page", {-5, 10, {}, {}}},
      {"lowest page", {std::numeric_limits<std::int32_t>::min(), 10, {}, {}}},
      {"negative page size", {1, -1, {}, {}}},
      {"lower-case operator", {std::nullopt, std::nullopt, {filter("a", "like", "x")}, {}}},
      {"unknown operator without value", {std::nullopt, std::nullopt, {filter("a", "BETWEEN")}, {}}},
      {"operator with spaces", {std::nullopt, std::nullopt, {filter("a", " = ", 1)}, {}}},
      {"injected operator", {std::nullopt, std::nullopt, {filter("a", "= 1 OR 1 =", 1)}, {}}},
      {"bad direction", {std::nullopt, std::nullopt, {}, {{"a", "up"}}}},
      {"empty direction", {std::nullopt, std::nullopt, {}, {{"a", ""}}}},
      {"injected direction", {std::nullopt, std::nullopt, {}, {{"a", "ASC; DROP TABLE t"}}}},
  };
  for (const Case& c : cases) {
    for (DatabaseType type : {DatabaseType::Sqlite, DatabaseType::Mssql}) {
      try {
        build_page_statement(type, "", "t", c.request);
        ADD_FAILURE() << c.name << ": accepted";
      } catch (const AppError& e) {
        EXPECT_TRUE(e.is(ErrorCode::VALID_002)) << c.name << ": " << e.message();
      }
    }
  }
}

TEST(RowReaders, FiltersAndSortsAreReadStrictly) {
  auto filters = read_filter_conditions(Json::parse(
      R"([{"column":"a","operator":"=","value":1},{"column":"b","operator":"IS NULL"},
          {"column":"c","operator":"=","value":null,"extra":true},{"column":"d","operator":"IN","value":[1,"x"]}])"));
  ASSERT_EQ(filters.size(), 4u);
  EXPECT_EQ(filters[0].column, "a");
  EXPECT_EQ(filters[0].op, "=");
  EXPECT_EQ(filters[0].value, Json(1));
  EXPECT_FALSE(filters[1].value);
  EXPECT_FALSE(filters[2].value);
  EXPECT_EQ(filters[3].value, Json::parse(R"([1,"x"])"));
  auto sorts = read_sort_conditions(Json::parse(R"([{"column":"a","direction":"DESC"}])"));
  ASSERT_EQ(sorts.size(), 1u);
  EXPECT_EQ(sorts[0].column, "a");
  EXPECT_EQ(sorts[0].direction, "DESC");

  struct Bad {
    std::string json;
    bool sort;
    std::string message;
  };
  for (const Bad& b : std::vector<Bad>{
           {R"([{"column":"a"}])", false, "missing field `operator`"},
           {R"([{"operator":"="}])", false, "missing field `column`"},
           {R"([{"column":5,"operator":"="}])", false, "invalid type: integer `5`, expected a string"},
           {R"([{"column":"a","operator":null}])", false, "invalid type: null, expected a string"},
           {R"({"column":"a","operator":"="})", false, "invalid type: map, expected a sequence"},
           {R"(["a"])", false, "expected struct FilterCondition"},
           {R"([{"column":"a"}])", true, "missing field `direction`"},
           {R"([{"column":"a","direction":1}])", true, "invalid type: integer `1`, expected a string"},
       }) {
    try {
      if (b.sort) {
        read_sort_conditions(Json::parse(b.json));
      } else {
        read_filter_conditions(Json::parse(b.json));
      }
      ADD_FAILURE() << b.json << ": accepted";
    } catch (const JsonReadError& e) {
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << b.json << ": " << e.what();
    }
  }
}

struct EditCase {
  std::string name;
  std::function<RowStatement()> build;
  std::string sql;
  Json params;
  std::vector<std::string> names;
};

TEST(RowEditStatements, TextsAndParameterOrder) {
  const Json person = Json::parse(R"({"name":"Ann","age":30})");
  const Json id7 = Json::parse(R"({"id":7})");
  const std::vector<EditCase> cases = {
      {"insert postgres three columns",
       [] { return build_insert_statement(SqlDialect::PostgreSql, "", "people", row_map_entries(Json::parse(R"({"a":1,"b":"x","c":null})"))); },
       R"(INSERT INTO "public"."people" ("a", "b", "c") VALUES ($1, $2, $3))", Json::parse(R"([1,"x",null])"), {"a", "b", "c"}},
      {"insert mysql without database",
       [] { return build_insert_statement(SqlDialect::MySql, "", "t", row_map_entries(Json::parse(R"({"a":[1,2],"b":{"k":1}})"))); },
       "INSERT INTO `t` (`a`, `b`) VALUES (?, ?)", Json::parse(R"([[1,2],{"k":1}])"), {"a", "b"}},
      {"insert mysql with database",
       [] { return build_insert_statement(SqlDialect::MySql, "shop", "t", row_map_entries(Json::parse(R"({"a":1})"))); },
       "INSERT INTO `shop`.`t` (`a`) VALUES (?)", Json::parse("[1]"), {"a"}},
      {"insert sql server",
       [] { return build_insert_statement(SqlDialect::SqlServer, "shop", "t", row_map_entries(Json::parse(R"({"a":1,"b]":2})"))); },
       "INSERT INTO [shop].[dbo].[t] ([a], [b]]]) VALUES (@P1, @P2)", Json::parse("[1,2]"), {"a", "b]"}},
      {"update postgres example",
       [&] { return build_update_statement(SqlDialect::PostgreSql, "", "people", row_map_entries(person), row_map_entries(id7)); },
       R"(UPDATE "public"."people" SET "name" = $1, "age" = $2 WHERE "id" = $3)", Json::parse(R"(["Ann",30,7])"),
       {"name", "age", "id"}},
      {"update sql server numbering",
       [&] { return build_update_statement(SqlDialect::SqlServer, "shop", "t", row_map_entries(person), row_map_entries(id7)); },
       "UPDATE [shop].[dbo].[t] SET [name] = @P1, [age] = @P2 WHERE [id] = @P3", Json::parse(R"(["Ann",30,7])"),
       {"name", "age", "id"}},
      {"update sqlite composite key",
       [&] {
         return build_update_statement(SqlDialect::Sqlite, "", "t", row_map_entries(person),
                                       row_map_entries(Json::parse(R"({"a":1,"b":2})")));
       },
       R"(UPDATE "t" SET "name" = ?, "age" = ? WHERE "a" = ? AND "b" = ?)", Json::parse(R"(["Ann",30,1,2])"),
       {"name", "age", "a", "b"}},
      {"delete postgres", [&] { return build_delete_statement(SqlDialect::PostgreSql, "x", "orders", row_map_entries(id7)); },
       R"(DELETE FROM "public"."orders" WHERE "id" = $1)", Json::parse("[7]"), {"id"}},
      {"delete mysql shop", [&] { return build_delete_statement(SqlDialect::MySql, "shop", "orders", row_map_entries(id7)); },
       "DELETE FROM `shop`.`orders` WHERE `id` = ?", Json::parse("[7]"), {"id"}},
      {"delete mysql", [&] { return build_delete_statement(SqlDialect::MySql, "", "orders", row_map_entries(id7)); },
       "DELETE FROM `orders` WHERE `id` = ?", Json::parse("[7]"), {"id"}},
      {"delete sqlite", [&] { return build_delete_statement(SqlDialect::Sqlite, "main", "orders", row_map_entries(id7)); },
       R"(DELETE FROM "orders" WHERE "id" = ?)", Json::parse("[7]"), {"id"}},
      {"delete sql server shop", [&] { return build_delete_statement(SqlDialect::SqlServer, "shop", "orders", row_map_entries(id7)); },
       "DELETE FROM [shop].[dbo].[orders] WHERE [id] = @P1", Json::parse("[7]"), {"id"}},
      {"delete sql server", [&] { return build_delete_statement(SqlDialect::SqlServer, "", "orders", row_map_entries(id7)); },
       "DELETE FROM [orders] WHERE [id] = @P1", Json::parse("[7]"), {"id"}},
      {"delete generic", [&] { return build_delete_statement(SqlDialect::Generic, "shop", "orders", row_map_entries(id7)); },
       R"(DELETE FROM "shop"."orders" WHERE "id" = ?)", Json::parse("[7]"), {"id"}},
      {"delete two key columns",
       [] { return build_delete_statement(SqlDialect::PostgreSql, "", "s.t", row_map_entries(Json::parse(R"({"b":"x","a":1})"))); },
       R"(DELETE FROM "s"."t" WHERE "b" = $1 AND "a" = $2)", Json::parse(R"(["x",1])"), {"b", "a"}},
      {"delete quoted names",
       [] { return build_delete_statement(SqlDialect::MySql, "", "t", row_map_entries(Json::parse(R"({"a`b":1})"))); },
       "DELETE FROM `t` WHERE `a``b` = ?", Json::parse("[1]"), {"a`b"}},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    RowStatement got = c.build();
    EXPECT_EQ(got.sql, c.sql);
    Json values = Json::array();
    std::vector<std::string> names;
    for (const auto& p : got.params) {
      values.push_back(p.value);
      names.push_back(p.name);
    }
    EXPECT_EQ(values, c.params);
    EXPECT_EQ(names, c.names);
  }
}

TEST(RowEditStatements, EmptyMapsAreRefused) {
  const RowEntries none;
  const RowEntries one = row_map_entries(Json::parse(R"({"a":1})"));
  struct Case {
    std::function<void()> build;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {[&] { build_insert_statement(SqlDialect::Sqlite, "", "t", none); }, "No data provided for insertion"},
           {[&] { build_update_statement(SqlDialect::Sqlite, "", "t", none, none); }, "No data provided for update"},
           {[&] { build_update_statement(SqlDialect::Sqlite, "", "t", none, one); }, "No data provided for update"},
           {[&] { build_update_statement(SqlDialect::Sqlite, "", "t", one, none); }, "No primary key provided for update"},
           {[&] { build_delete_statement(SqlDialect::Sqlite, "", "t", none); }, "No primary key provided for deletion"},
       }) {
    try {
      c.build();
      ADD_FAILURE() << c.message << ": accepted";
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::VALID_001));
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(RowHelpers, EntriesParamsAndPlaceholderLists) {
  const Json object = Json::parse(R"({"z":1,"a":"x"})");
  EXPECT_EQ(row_map_entries(object), (RowEntries{{"z", 1}, {"a", "x"}}));
  EXPECT_TRUE(row_map_entries(Json::object()).empty());
  auto params = params_from_object(object);
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[1].name, "a");
  EXPECT_EQ(params[1].value, Json("x"));
  EXPECT_EQ(column_placeholder_list(params, SqlDialect::PostgreSql, 2), (std::vector<std::string>{R"("z" = $3)", R"("a" = $4)"}));
  EXPECT_EQ(column_placeholder_list(params, SqlDialect::SqlServer, 0), (std::vector<std::string>{"[z] = @P1", "[a] = @P2"}));
  EXPECT_EQ(assignment_list(SqlDialect::MySql, row_map_entries(object), 5), (std::vector<std::string>{"`z` = ?", "`a` = ?"}));
  EXPECT_TRUE(assignment_list(SqlDialect::MySql, {}, 0).empty());
}

TEST(RowKeys, OnlyTheTablesOwnKeyAddressesRows) {
  const TableKeys id_key{{"id"}, {}};
  const TableKeys composite{{"order_id", "book_id"}, {{"code"}}};
  const TableKeys unique_only{{}, {{"email"}, {"first", "last"}}};
  const TableKeys none{};
  struct Case {
    std::string name;
    const TableKeys& keys;
    std::vector<std::string> columns;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{
           {"primary key", id_key, {"id"}, true},
           {"primary key plus a column", id_key, {"id", "name"}, false},
           {"another column", id_key, {"name"}, false},
           {"no columns", id_key, {}, false},
           {"composite in another order", composite, {"book_id", "order_id"}, true},
           {"part of a composite key", composite, {"order_id"}, false},
           {"unique key beside a composite key", composite, {"code"}, true},
           {"one unique key", unique_only, {"email"}, true},
           {"two-column unique key", unique_only, {"last", "first"}, true},
           {"columns of two unique keys", unique_only, {"email", "first"}, false},
           {"no key at all", none, {"id"}, false},
           {"letter case differs", id_key, {"ID"}, false},
       }) {
    EXPECT_EQ(is_table_key(c.keys, c.columns), c.accepted) << c.name;
  }
  EXPECT_EQ(single_column_key(id_key), "id");
  EXPECT_EQ(single_column_key(composite), "code");
  EXPECT_EQ(single_column_key(unique_only), "email");
  EXPECT_EQ(single_column_key(TableKeys{{"a", "b"}, {{"c", "d"}}}), std::nullopt);
  EXPECT_EQ(single_column_key(none), std::nullopt);
}

TEST(RowKeys, CheckRefusesMissingWrongAndNullKeys) {
  const TableKeys id_key{{"id"}, {}};
  struct Case {
    std::string name;
    TableKeys keys;
    Json key;
    std::string message;  // empty: accepted
  };
  for (const Case& c : std::vector<Case>{
           {"accepted", id_key, Json::parse(R"({"id":7})"), ""},
           {"accepted text value", id_key, Json::parse(R"({"id":"7"})"), ""},
           {"no key", TableKeys{}, Json::parse(R"({"id":7})"), "has no primary key or unique key"},
           {"guessed key", TableKeys{{"uid"}, {}}, Json::parse(R"({"id":7})"), "are not a key of table t (its key: uid)"},
           {"partial composite", TableKeys{{"a", "b"}, {}}, Json::parse(R"({"a":1})"), "(its key: a, b)"},
           {"null value", id_key, Json::parse(R"({"id":null})"), "Key column id is null"},
       }) {
    try {
      check_row_key(c.keys, "t", row_map_entries(c.key));
      EXPECT_TRUE(c.message.empty()) << c.name << ": accepted";
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::VALID_001)) << c.name;
      EXPECT_FALSE(c.message.empty()) << c.name << ": " << e.message();
      EXPECT_NE(e.message().find(c.message), std::string::npos) << c.name << ": " << e.message();
    }
  }
}

TEST(RowKeys, RelationalKinds) {
  for (DatabaseType t : {DatabaseType::Postgresql, DatabaseType::Cockroachdb, DatabaseType::Redshift, DatabaseType::Mysql,
                         DatabaseType::Mariadb, DatabaseType::Sqlite, DatabaseType::Mssql, DatabaseType::Oracle}) {
    EXPECT_TRUE(has_relational_keys(t)) << database_type_name(t);
  }
  for (DatabaseType t : {DatabaseType::Mongodb, DatabaseType::Redis, DatabaseType::Clickhouse, DatabaseType::Cassandra}) {
    EXPECT_FALSE(has_relational_keys(t)) << database_type_name(t);
  }
}

}  // namespace
}  // namespace qv
