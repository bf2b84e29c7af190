// A table's structure merged from canned catalogue rows, as MariaDB and MySQL 8 send them: key
// flags, default kinds (DEFAULT_GENERATED), auto_increment words, index and foreign-key groups,
// the server-version rule, INVISIBLE key columns and the column listing's fields.
#include <gtest/gtest.h>

#include "providers/database/mysql/provider_internals.hpp"

namespace qv::my {
namespace {

using Row = std::vector<std::optional<std::string>>;

CatalogueRows rows(std::vector<std::string> names, std::vector<Row> values) {
  CatalogueRows r;
  r.names = std::move(names);
  r.rows = std::move(values);
  return r;
}

const std::vector<std::string> kColumnNames{"COLUMN_NAME",   "COLUMN_TYPE",        "IS_NULLABLE",
                                            "COLUMN_DEFAULT", "COLUMN_COMMENT",    "COLLATION_NAME",
                                            "CHARACTER_SET_NAME", "EXTRA",         "ORDINAL_POSITION"};

Row column(std::string name, std::optional<std::string> def, std::optional<std::string> extra,
           std::optional<std::string> position = "1") {
  return {std::move(name), "int(11)", "NO", std::move(def), "", std::nullopt, std::nullopt, std::move(extra),
          std::move(position)};
}

TEST(MySqlVersion, MajorVersionBeforeDotOrDash) {
  struct Case {
    std::string version;
    bool mysql8;
  };
  const std::vector<Case> cases = {
      {"8.0.36", true},          {"8.4.0-commercial", true}, {"9.1.0", true},       {"+8.0.1", true},
      {"5.7.44-log", false},     {"10.11.6-MariaDB", false}, {"11.4.2-MARIADB-log", false},
      {"5.5.5-10.11.6-MariaDB", false}, {"", false},         {"abc", false},        {" 8.0", false},
      {"8", true},               {"-8.0", false},            {"99999999999.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_mysql8_or_later(c.version), c.mysql8) << c.version;
}

TEST(MySqlStructure, AutoIncrementIsAWordOfExtra) {
  struct Case {
    std::string extra;
    bool auto_increment;
  };
  const std::vector<Case> cases = {
      {"auto_increment", true},         {"AUTO_INCREMENT", true},
      {"  Auto_Increment  ", true},     {"INVISIBLE auto_increment", true},
      {"on update CURRENT_TIMESTAMP", false}, {"auto_increment_x", false},
      {"xauto_increment", false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(extra_has_auto_increment(c.extra), c.auto_increment) << c.extra;
}

TEST(MySqlStructure, DefaultKindOnlyFromMySql8) {
  struct Case {
    std::optional<std::string> def;
    std::optional<std::string> extra;
    bool mysql8;
    std::optional<DefaultKind> kind;
  };
  const std::vector<Case> cases = {
      {"(now())", "DEFAULT_GENERATED", true, DefaultKind::Expression},
      {"CURRENT_TIMESTAMP", "default_generated on update CURRENT_TIMESTAMP", true, DefaultKind::Expression},
      {"5", "", true, DefaultKind::Literal},
      {"5", std::nullopt, true, DefaultKind::Literal},
      {"5", "auto_increment", true, DefaultKind::Literal},
      {std::nullopt, "DEFAULT_GENERATED", true, std::nullopt},
      {"current_timestamp()", "", false, std::nullopt},
      {"5", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    StructureRows in;
    in.columns = rows(kColumnNames, {column("c", c.def, c.extra)});
    RelationalStructure rs = merge_table_structure(in, c.mysql8, std::nullopt);
    ASSERT_EQ(rs.columns.size(), 1u);
    EXPECT_EQ(rs.columns[0].default_kind, c.kind) << c.def.value_or("(none)") << " / " << c.extra.value_or("(none)");
  }
}

TEST(MySqlStructure, KeysIndexesForeignKeysAndChecks) {
  StructureRows in;
  in.constraints = rows({"COLUMN_NAME", "CONSTRAINT_TYPE", "CONSTRAINT_NAME"},
                        {{"a", "PRIMARY KEY", "PRIMARY"},
                         {"b", "PRIMARY KEY", "PRIMARY"},
                         {"c", "UNIQUE", "u_cd"},
                         {"d", "UNIQUE", "u_cd"},
                         {"e", "FOREIGN KEY", "fk_e"},
                         {"a", "CHECK", "ck"}});
  Row with_comment = column("c", std::nullopt, "", "3");
  with_comment[4] = "the c";
  in.columns = rows(kColumnNames, {column("a", std::nullopt, "auto_increment", "1"), column("b", std::nullopt, "", "2"),
                                   with_comment, column("d", std::nullopt, std::nullopt, "x"),
                                   column("e", "NULL", "", "4294967296")});
  in.indexes = rows({"INDEX_NAME", "COLUMN_NAME", "NON_UNIQUE", "INDEX_TYPE", "SEQ_IN_INDEX", "CARDINALITY"},
                    {{"PRIMARY", "a", "0", "BTREE", "1", "10"},
                     {"PRIMARY", "b", "0", "BTREE", "2", "20"},
                     {"fx", std::nullopt, "1", "BTREE", "1", std::nullopt},
                     {"fx", "e", "1", "BTREE", "2", std::nullopt},
                     {"u_cd", "c", "0", "HASH", "1", "x"},
                     {"u_cd", "d", "0", "HASH", "2", "3"},
                     {"weird", "d", "many", "", "1", "1"}});
  in.foreign_keys = rows({"CONSTRAINT_NAME", "COLUMN_NAME", "REFERENCED_TABLE_NAME", "REFERENCED_COLUMN_NAME",
                          "ORDINAL_POSITION", "DELETE_RULE", "UPDATE_RULE"},
                         {{"fk_e", "e", "parent", "x", "1", std::nullopt, ""},
                          {"fk_e", "b", "other", "y", "2", "CASCADE", "CASCADE"},
                          {"fk_z", "d", "p2", "", "1", "SET NULL", "NO ACTION"}});
  in.triggers = rows({"TRIGGER_NAME", "EVENT_MANIPULATION", "ACTION_TIMING", "ACTION_STATEMENT"},
                     {{"t1", "INSERT", "BEFORE", std::nullopt}});
  in.checks = rows({"CONSTRAINT_NAME", "CHECK_CLAUSE"}, {{"ck", "`a` > 0"}});
  TableProperties props;
  props.engine = "InnoDB";
  RelationalStructure rs = merge_table_structure(in, true, props);

  struct ColumnCase {
    std::string name;
    bool pk, unique, indexed, fk, auto_increment;
    std::int32_t position;
  };
  const std::vector<ColumnCase> columns = {
      {"a", true, false, true, false, true, 1},   {"b", true, false, true, false, false, 2},
      {"c", false, true, true, false, false, 3},  {"d", false, true, true, false, false, 0},
      {"e", false, false, true, true, false, 0},
  };
  ASSERT_EQ(rs.columns.size(), columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& c = rs.columns[i];
    const auto& want = columns[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(c.name, want.name);
    EXPECT_EQ(c.is_primary_key, want.pk);
    EXPECT_EQ(c.is_unique, want.unique);
    EXPECT_EQ(c.is_indexed, want.indexed);
    EXPECT_EQ(c.is_foreign_key, want.fk);
    EXPECT_EQ(c.auto_increment, want.auto_increment);
    EXPECT_EQ(c.ordinal_position, want.position);
  }
  EXPECT_EQ(rs.columns[2].comment, "the c");
  EXPECT_FALSE(rs.columns[0].comment);  // empty comment
  EXPECT_FALSE(rs.columns[1].extra);    // empty extra
  EXPECT_EQ(rs.columns[4].default_value, "NULL");

  ASSERT_EQ(rs.indexes.size(), 4u);
  EXPECT_EQ(rs.indexes[0].name, "PRIMARY");
  EXPECT_TRUE(rs.indexes[0].is_primary);
  EXPECT_TRUE(rs.indexes[0].is_unique);
  EXPECT_EQ(rs.indexes[0].columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rs.indexes[0].cardinality, 10);
  EXPECT_EQ(rs.indexes[1].columns, (std::vector<std::string>{"e"}));  // the NULL column part is left out
  EXPECT_FALSE(rs.indexes[1].is_unique);
  EXPECT_FALSE(rs.indexes[1].cardinality);
  EXPECT_TRUE(rs.indexes[2].is_unique);
  EXPECT_EQ(rs.indexes[2].index_type, "HASH");
  EXPECT_FALSE(rs.indexes[2].cardinality);  // unreadable
  EXPECT_FALSE(rs.indexes[3].is_unique);    // unreadable NON_UNIQUE counts as not unique

  ASSERT_EQ(rs.foreign_keys.size(), 2u);
  const auto& fk = rs.foreign_keys[0];
  EXPECT_EQ(fk.name, "fk_e");
  EXPECT_EQ(fk.columns, (std::vector<std::string>{"e", "b"}));
  EXPECT_EQ(fk.referenced_columns, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(fk.referenced_table, "parent");  // the first row's
  EXPECT_EQ(fk.on_delete, "RESTRICT");
  EXPECT_EQ(fk.on_update, "RESTRICT");
  EXPECT_TRUE(rs.foreign_keys[1].referenced_columns.empty());
  EXPECT_EQ(rs.foreign_keys[1].on_delete, "SET NULL");

  ASSERT_EQ(rs.triggers.size(), 1u);
  EXPECT_EQ(rs.triggers[0].definition, "");
  ASSERT_EQ(rs.check_constraints.size(), 1u);
  EXPECT_EQ(rs.check_constraints[0].expression, "`a` > 0");
  EXPECT_EQ(rs.table_properties->engine, "InnoDB");
  EXPECT_TRUE(rs.is_editable);
}

TEST(MySqlStructure, GroupsKeepTheOrderTheirNamesFirstOccur) {
  StructureRows in;
  in.indexes = rows({"INDEX_NAME", "COLUMN_NAME", "NON_UNIQUE"},
                    {{"b_ix", "x", "1"}, {"a_ix", "y", "1"}, {"b_ix", "z", "1"}});
  RelationalStructure rs = merge_table_structure(in, false, std::nullopt);
  ASSERT_EQ(rs.indexes.size(), 2u);
  EXPECT_EQ(rs.indexes[0].name, "b_ix");
  EXPECT_EQ(rs.indexes[0].columns, (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(rs.indexes[1].name, "a_ix");
}

TEST(MySqlPrimaryKey, InvisibleKeyColumnGivesNoKey) {
  struct Case {
    std::vector<Row> rows;
    std::vector<std::string> key;
  };
  const std::vector<Case> cases = {
      {{{"id", ""}}, {"id"}},
      {{{"a", std::nullopt}, {"b", "auto_increment"}}, {"a", "b"}},
      // MySQL 8 INVISIBLE (also its generated invisible key), any letter case.
      {{{"a", ""}, {"my_row_id", "auto_increment INVISIBLE"}}, {}},
      {{{"a", "invisible"}}, {}},
      {{{std::nullopt, std::nullopt}}, {}},  // a table without a primary key
  };
  for (const auto& c : cases) {
    EXPECT_EQ(primary_key_from_rows(rows({"column_name", "column_extra"}, c.rows)), c.key);
  }
}

TEST(MySqlColumns, ListingRowGivesKeysCommentAndPosition) {
  const std::vector<std::string> names{"column_name",    "column_type", "is_nullable",     "column_default",
                                       "column_comment", "column_key",  "ordinal_position"};
  CatalogueRows r = rows(names, {{"id", "int(10) unsigned", "NO", std::nullopt, "", "PRI", "1"},
                                 {"kind", "enum('a','b')", "YES", "a", "what it is", "UNI", "2"},
                                 {"parent", "int", "YES", std::nullopt, std::nullopt, std::nullopt, "x"}});
  const std::set<std::string> fks{"id", "parent"};
  TableColumnInfo id = table_column_from_row(r, 0, fks);
  EXPECT_EQ(id.type, "INT(10) UNSIGNED");
  EXPECT_TRUE(id.is_primary_key && id.is_unique && id.is_foreign_key);
  EXPECT_FALSE(id.nullable);
  EXPECT_FALSE(id.comment);
  EXPECT_EQ(id.position, 1);
  TableColumnInfo kind = table_column_from_row(r, 1, fks);
  EXPECT_EQ(kind.type, "ENUM('A','B')");
  EXPECT_FALSE(kind.is_primary_key);
  EXPECT_TRUE(kind.is_unique);
  EXPECT_FALSE(kind.is_foreign_key);
  EXPECT_EQ(kind.comment, "what it is");
  EXPECT_EQ(kind.default_value, "a");
  TableColumnInfo parent = table_column_from_row(r, 2, fks);
  EXPECT_FALSE(parent.is_primary_key || parent.is_unique);
  EXPECT_TRUE(parent.is_foreign_key);
  EXPECT_FALSE(parent.position);

  EXPECT_EQ(column_schema_json(kind).dump(),
            R"j({"name":"kind","type":"ENUM('A','B')","nullable":true,"isPrimaryKey":false,"isUnique":true,)j"
            R"j("isForeignKey":false,"defaultValue":"a","comment":"what it is","position":2})j");
  EXPECT_EQ(column_schema_json(parent).dump(),
            R"({"name":"parent","type":"INT","nullable":true,"isPrimaryKey":false,"isUnique":false,)"
            R"("isForeignKey":true})");
}

}  // namespace
}  // namespace qv::my
