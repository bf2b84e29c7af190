// Table structure and CREATE TABLE text from scripted catalogue replies, through the TDS client.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <utility>

#include "providers/database/mssql/ms_structure.hpp"
#include "providers/database/mssql/mssql_provider.hpp"
#include "support/errors/errors.hpp"
#include "support/tds_fake.hpp"

namespace qv {
namespace {

using namespace test::tds;
using namespace std::chrono_literals;

Column text(const char* name) { return {name, ColType::NVarChar}; }
Column number(const char* name, std::uint8_t width = 4) { return {name, ColType::Int, width}; }
Cell str(std::string_view s) { return Cell::text(s); }
Cell num(std::int64_t v, int width = 4) { return Cell::int_value(v, width); }

// orders(id, line, note, amount, customer_id): key (line, id), declared in that order.
void catalogue(const Request& req, Session& session) {
  Reply r;
  const std::string& sql = req.sql;
  const bool orders = req.params.size() == 2 && req.params[0].text == "sales" && req.params[1].text == "orders";
  auto names = [&](std::initializer_list<const char*> list) {
    r.columns({text("COLUMN_NAME")});
    if (orders) for (const char* n : list) r.row({str(n)});
    r.done(orders ? list.size() : 0u, true);
  };
  auto columns = [&](bool collation) {
    std::vector<Column> cols{text("COLUMN_NAME"), text("DATA_TYPE"), text("IS_NULLABLE"), text("COLUMN_DEFAULT"),
                             number("ORDINAL_POSITION"), number("CHARACTER_MAXIMUM_LENGTH"),
                             number("NUMERIC_PRECISION", 1), number("NUMERIC_SCALE")};
    if (collation) cols.push_back(text("COLLATION_NAME"));
    r.columns(cols);
    if (!orders) {
      r.done(0, true);
      return;
    }
    auto row = [&](std::vector<Cell> cells, bool with_collation) {
      if (collation) cells.push_back(with_collation ? str("Latin1_General_CI_AS") : Cell::null());
      r.row(cells);
    };
    row({str("id"), str("int"), str("NO"), Cell::null(), num(1), Cell::null(), num(10, 1), num(0)}, false);
    row({str("line"), str("int"), str("NO"), Cell::null(), num(2), Cell::null(), num(10, 1), num(0)}, false);
    row({str("note"), str("nvarchar"), str("YES"), str("(N'')"), num(3), num(-1), Cell::null(), Cell::null()}, true);
    row({str("amount"), str("decimal"), str("YES"), str("((0))"), num(4), Cell::null(), num(18, 1), num(2)}, false);
    row({str("customer_id"), str("int"), str("YES"), Cell::null(), num(5), Cell::null(), num(10, 1), num(0)}, false);
    r.done(5, true);
  };
  if (sql == "SELECT 1") {
    r.columns({number("")}).row({num(1)}).done(1);
  } else if (sql == ms::kStructureBatch) {
    names({"line", "id"});
    names({"customer_id"});
    names({});
    names({"line", "id", "customer_id", "note"});
    columns(true);
    r.columns({text("name"), {"is_unique", ColType::Bit}, {"is_primary_key", ColType::Bit}, text("type_desc"),
               text("col"), number("key_ordinal", 1)});
    if (orders) {
      r.row({str("ix_cust"), Cell::bit(false), Cell::bit(false), str("NONCLUSTERED"), str("note"), num(0, 1)});
      r.row({str("ix_cust"), Cell::bit(false), Cell::bit(false), str("NONCLUSTERED"), str("customer_id"), num(1, 1)});
      r.row({str("pk_orders"), Cell::bit(true), Cell::bit(true), str("CLUSTERED"), str("line"), num(1, 1)});
      r.row({str("pk_orders"), Cell::bit(true), Cell::bit(true), str("CLUSTERED"), str("id"), num(2, 1)});
    }
    r.done(0, true);
    r.columns({text("name"), text("src_col"), text("ref_table"), text("ref_col"), text("del"), text("upd"),
               number("ord"), text("ref_schema")});
    if (orders) {
      r.row({str("fk_cust"), str("customer_id"), str("customers"), str("id"), str("SET_NULL"), str("NO_ACTION"),
             num(1), str("dbo")});
      r.row({str("fk_pair"), str("id"), str("lines"), str("order_id"), str("CASCADE"), str(""), num(1), Cell::null()});
      r.row({str("fk_pair"), str("line"), str("lines"), str("line_no"), str("CASCADE"), str(""), num(2), Cell::null()});
    }
    r.done(0, true);
    r.columns({text("name"), {"is_disabled", ColType::Bit}, text("definition")});
    if (orders) {
      r.row({str("tr_audit"), Cell::bit(true), str("CREATE TRIGGER tr_audit ...")});
      r.row({str("tr_secret"), Cell::bit(false), Cell::null()});
    }
    r.done(0, true);
    r.columns({text("name"), text("definition")});
    if (orders) r.row({str("ck_amount"), str("([amount]>=(0))")});
    r.done(0);
  } else if (sql == ms::kRowCountQuery) {
    r.columns({number("", 8)});
    if (orders) r.row({num(1234, 8)});
    else r.row({Cell::null()});
    r.done(1);
  } else if (sql == ms::kDdlColumnsQuery) {
    columns(false);
    r.done(0);
  } else if (sql == ms::kDdlPrimaryKeyQuery) {
    // Key order, as the statement sorts: line before id.
    names({"line", "id"});
    r.done(0);
  } else if (sql.rfind("SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE", 0) == 0) {
    r.columns({text("TABLE_SCHEMA"), text("TABLE_NAME"), text("TABLE_TYPE")});
    r.row({str("sales"), str("orders"), str("BASE TABLE")}).row({str("sales"), str("v"), str("VIEW")}).done(2);
  } else if (sql.find("INFORMATION_SCHEMA.ROUTINES") != std::string::npos) {
    r.columns({text("ROUTINE_SCHEMA"), text("ROUTINE_NAME"), text("ROUTINE_TYPE")});
    r.row({str("dbo"), str("p"), str("PROCEDURE")}).row({str("sales"), str("p"), str("PROCEDURE")});
    r.row({str("sales"), str("f"), str("FUNCTION")}).done(3);
  } else {
    r.done(0, false, false);
  }
  session.finish(r);
}

class MssqlStructureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_unique<Server>(catalogue);
    ProviderOptions options;
    options.connect_timeout = 2s;
    provider = std::make_unique<MssqlProvider>(options);
    provider->connect_with_config(fake->url(), options);
  }
  std::unique_ptr<Server> fake;
  std::unique_ptr<MssqlProvider> provider;
};

TEST_F(MssqlStructureTest, StructureFromTheNineResultSets) {
  Json s = provider->table_structure("db", "sales.orders").data;
  ASSERT_EQ(s["columns"].size(), 5u) << s.dump();
  struct Col {
    const char* name;
    const char* type;
    bool nullable, pk, fk, indexed;
    Json default_value, collation;
  };
  const std::vector<Col> expected{
      {"id", "INT", false, true, false, true, nullptr, nullptr},
      {"line", "INT", false, true, false, true, nullptr, nullptr},
      {"note", "NVARCHAR(MAX)", true, false, false, true, "(N'')", "Latin1_General_CI_AS"},
      {"amount", "DECIMAL(18,2)", true, false, false, false, "((0))", nullptr},
      {"customer_id", "INT", true, false, true, true, nullptr, nullptr},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json& c = s["columns"][i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(c["name"], expected[i].name);
    EXPECT_EQ(c["dataType"], expected[i].type);
    EXPECT_EQ(c["nullable"], expected[i].nullable);
    EXPECT_EQ(c["isPrimaryKey"], expected[i].pk);
    EXPECT_EQ(c["isForeignKey"], expected[i].fk);
    EXPECT_EQ(c["isIndexed"], expected[i].indexed);
    EXPECT_EQ(c["isUnique"], false);
    EXPECT_EQ(c["defaultValue"], expected[i].default_value);
    EXPECT_EQ(c["collation"], expected[i].collation);
    EXPECT_EQ(c["ordinalPosition"], static_cast<int>(i + 1));
  }
  ASSERT_EQ(s["indexes"].size(), 2u);
  EXPECT_EQ(s["indexes"][0]["name"], "ix_cust");
  EXPECT_EQ(s["indexes"][0]["columns"], (Json::array({"note", "customer_id"})));
  EXPECT_EQ(s["indexes"][0]["indexType"], "NONCLUSTERED");
  EXPECT_EQ(s["indexes"][1]["columns"], (Json::array({"line", "id"})));
  EXPECT_EQ(s["indexes"][1]["isPrimary"], true);
  EXPECT_EQ(s["indexes"][1]["isUnique"], true);
  ASSERT_EQ(s["foreignKeys"].size(), 2u);
  EXPECT_EQ(s["foreignKeys"][0]["onDelete"], "SET NULL");
  EXPECT_EQ(s["foreignKeys"][0]["onUpdate"], "NO ACTION");
  EXPECT_EQ(s["foreignKeys"][0]["referencedSchema"], "dbo");
  EXPECT_EQ(s["foreignKeys"][1]["columns"], (Json::array({"id", "line"})));
  EXPECT_EQ(s["foreignKeys"][1]["referencedColumns"], (Json::array({"order_id", "line_no"})));
  EXPECT_EQ(s["foreignKeys"][1]["onDelete"], "CASCADE");
  EXPECT_EQ(s["foreignKeys"][1]["onUpdate"], "NO ACTION");
  EXPECT_EQ(s["foreignKeys"][1]["referencedSchema"], nullptr);
  ASSERT_EQ(s["triggers"].size(), 2u);
  EXPECT_EQ(s["triggers"][0]["enabled"], false);
  EXPECT_EQ(s["triggers"][1]["enabled"], true);
  EXPECT_EQ(s["triggers"][1]["definition"], "");
  ASSERT_EQ(s["checkConstraints"].size(), 1u);
  EXPECT_EQ(s["checkConstraints"][0]["expression"], "([amount]>=(0))");
  EXPECT_EQ(s["tableProperties"]["owner"], "sales");
  EXPECT_EQ(s["tableProperties"]["rowCount"], 1234);
  EXPECT_EQ(s["isEditable"], true);

  // The names went as parameters, never into the text.
  for (const auto& q : fake->requests()) EXPECT_EQ(q.sql.find("orders"), std::string::npos) << q.sql;

  // A table that does not exist: nothing, no count, the schema as owner.
  Json none = provider->table_structure("db", "ghost").data;
  EXPECT_TRUE(none["columns"].empty());
  EXPECT_TRUE(none["indexes"].empty());
  EXPECT_EQ(none["tableProperties"]["owner"], "dbo");
  EXPECT_EQ(none["tableProperties"]["rowCount"], nullptr);
}

TEST_F(MssqlStructureTest, DdlListsThePrimaryKeyInKeyOrder) {
  EXPECT_EQ(provider->table_ddl("db", "sales.orders"),
            "CREATE TABLE [sales].[orders] (\n"
            "    [id] INT NOT NULL,\n"
            "    [line] INT NOT NULL,\n"
            "    [note] NVARCHAR(MAX) DEFAULT (N'') NULL,\n"
            "    [amount] DECIMAL(18,2) DEFAULT ((0)) NULL,\n"
            "    [customer_id] INT NULL,\n"
            "    PRIMARY KEY ([line], [id])\n"
            ");");
  try {
    provider->table_ddl("db", "ghost");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_001");
    EXPECT_EQ(std::string(e.message()), "Table dbo.ghost has no columns or does not exist");
  }
}

TEST_F(MssqlStructureTest, PropertiesCarryTheSchemaAndTheEstimatedCount) {
  EXPECT_EQ(provider->estimated_row_count("sales", "orders"), 1234);
  EXPECT_EQ(provider->estimated_row_count("", "orders"), std::nullopt) << "no schema reads dbo";
  EXPECT_EQ(provider->estimated_row_count("sales", "ghost"), std::nullopt);
  std::optional<TableProperties> p = provider->table_properties("db", "sales.orders");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->owner, "sales");
  EXPECT_EQ(p->row_count, 1234);
  EXPECT_FALSE(p->engine || p->comment || p->tablespace || p->collation || p->data_size);
  p = provider->table_properties("db", "ghost");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->owner, "dbo");
  EXPECT_EQ(p->row_count, std::nullopt);
  for (const auto& q : fake->requests()) EXPECT_EQ(q.sql.find("orders"), std::string::npos) << q.sql;
  // The column statement: N'' literals with quotes doubled, dbo without a schema.
  EXPECT_EQ(provider->columns_query("db", "sales.o'rders"),
            "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, COLUMN_DEFAULT, CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, "
            "NUMERIC_SCALE FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = N'sales' AND TABLE_NAME = N'o''rders' "
            "ORDER BY ORDINAL_POSITION");
  EXPECT_NE(provider->columns_query("db", "orders")->find("TABLE_SCHEMA = N'dbo'"), std::string::npos);
  // What the log shows for the structure and the table's information.
  DescribeStatement described = provider->describe_table_statement("db", "sales.a]b");
  EXPECT_EQ(described.sql, "-- STRUCTURE: [sales].[a]]b] (catalog batch)");
  EXPECT_EQ(described.header, "-- TABLE INFO: sales.a]b");
  // Never an error: without a connection the count is left out.
  provider->disconnect();
  p = provider->table_properties("db", "sales.orders");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->owner, "sales");
  EXPECT_EQ(p->row_count, std::nullopt);
}

TEST_F(MssqlStructureTest, RoutinesCarryTheirSchemaSoADropNamesTheRightOne) {
  SchemaObjects objects = provider->list_schema_objects("db");
  ASSERT_EQ(objects.procedures.size(), 2u);
  EXPECT_EQ(objects.procedures[0], (Json{{"name", "p"}, {"schema", "dbo"}}));
  EXPECT_EQ(objects.procedures[1], (Json{{"name", "p"}, {"schema", "sales"}}));
  EXPECT_EQ(objects.functions, (std::vector<Json>{Json{{"name", "f"}, {"schema", "sales"}}}));
  EXPECT_TRUE(objects.has_functions && objects.has_procedures);
  ASSERT_EQ(objects.tables.size(), 1u);
  ASSERT_EQ(objects.views.size(), 1u);
  // Tables carry their columns and foreign keys from the catalogue batch.
  const Json& orders = objects.tables[0];
  EXPECT_EQ(orders["schema"], "sales");
  ASSERT_EQ(orders["columns"].size(), 5u) << orders.dump();
  EXPECT_EQ(orders["columns"][0]["isPrimaryKey"], true);
  EXPECT_EQ(orders["columns"][0]["isUnique"], true);
  EXPECT_EQ(orders["columns"][2]["type"], "NVARCHAR(MAX)");
  ASSERT_EQ(orders["foreignKeys"].size(), 2u);
  EXPECT_EQ(orders["foreignKeys"][1]["referencedColumns"], (Json::array({"order_id", "line_no"})));
  EXPECT_TRUE(objects.views[0]["columns"].empty());
  const Json& p = objects.procedures[1];
  EXPECT_EQ(provider->drop_object_statement(DropObjectKind::Procedure,
                                            p["schema"].get<std::string>() + "." + p["name"].get<std::string>(),
                                            std::nullopt),
            "DROP PROCEDURE [sales].[p]");
}

TEST_F(MssqlStructureTest, SwitchDatabaseReconnectsWithTheNewName) {
  struct Case {
    const char* current;
    const char* database;
    const char* next;
  };
  for (const Case& c : {Case{"sqlserver://u@h:1433;database=a;appname=x?encrypt=off", "b",
                             "sqlserver://u@h:1433;database=b?encrypt=off"},
                        Case{"sqlserver://h", "we;ird?&%=", "sqlserver://h;database=we%3Bird%3F%26%25%3D"}}) {
    EXPECT_EQ(mssql_switched_connection_string(c.current, c.database), c.next);
  }
  int logins = fake->logins();
  provider->switch_database("other db");
  EXPECT_TRUE(provider->is_connected());
  EXPECT_GT(fake->logins(), logins);
  MssqlProvider never(ProviderOptions{});
  try {
    never.switch_database("x");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CONN_008");
  }
}

TEST(MssqlRenderType, TypeTexts) {
  struct Case {
    const char* type;
    std::optional<std::int32_t> length, precision, scale;
    const char* text;
  };
  for (const Case& c : {Case{"nvarchar", -1, {}, {}, "NVARCHAR(MAX)"}, Case{"varchar", 100, {}, {}, "VARCHAR(100)"},
                        Case{"char", 0, {}, {}, "CHAR"}, Case{"binary", -2, {}, {}, "BINARY"},
                        Case{"decimal", {}, 10, 3, "DECIMAL(10,3)"}, Case{"numeric", {}, 9, {}, "NUMERIC(9)"},
                        Case{"numeric", {}, {}, 2, "NUMERIC"}, Case{"int", 4, 10, 0, "INT"},
                        Case{"datetime2", {}, {}, 3, "DATETIME2"}, Case{"ntext", 1073741823, {}, {}, "NTEXT"}}) {
    EXPECT_EQ(ms::mssql_render_type(c.type, c.length, c.precision, c.scale), c.text) << c.type;
  }
  for (auto [in, out] : std::initializer_list<std::pair<const char*, const char*>>{
           {"NO_ACTION", "NO ACTION"}, {"", "NO ACTION"}, {"SET_NULL", "SET NULL"}, {"SET_DEFAULT", "SET DEFAULT"},
           {"CASCADE", "CASCADE"}}) {
    EXPECT_EQ(ms::mssql_fk_action(in), out);
  }
}

}  // namespace
}  // namespace qv
