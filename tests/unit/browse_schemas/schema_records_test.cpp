// The schema records' JSON: key order, keys left out when absent, and reading the provider's
// objects back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/schema/schema_records.hpp"
#include "support/ipc_harness.hpp"
#include "support/json_read.hpp"

namespace qv {
namespace {

using test::keys_of;

using Keys = std::vector<std::string>;

TEST(SchemaRecordsJson, KeyOrderAndOmission) {
  // The records are aggregates filled by position: name, type and nullable, then six optionals. An
  // empty {} leaves an optional unset, which is different from setting it to false.
  ColumnSchema bare{"id", "INTEGER", false, {}, {}, {}, {}, {}, {}};
  ColumnSchema full{"id", "int4", true, true, false, true, "0", "key", 1};
  ForeignKeySchema fk{{"a", "b"}, "other", {"x", "y"}, "fk_ab"};
  ForeignKeySchema unnamed{{"a"}, "other", {"x"}, {}};
  // The last three members are indexes, foreign keys and comment. Foreign keys are a plain list,
  // so an empty one is simply not written; there is no separate "absent" state for it.
  TableSchema plain{"t", {}, TableKind::Table, {bare}, {}, {}, {}};
  TableSchema rich{"v", "public", TableKind::View, {full}, std::vector<std::string>{"idx"}, {fk}, "c"};
  RoutineSchema proc{"p", {}, {}, {}, {}};
  RoutineSchema fn{"f", "s", std::vector<std::string>{"a int"}, "integer", "doc"};
  // The connection id is empty here, yet connectionId is still among the expected keys: empty text
  // in a required member is written, only unset optionals are skipped.
  DatabaseSchema minimal{"", "main", {plain}, {}, {}, {}, "2026-01-01T00:00:00+00:00", {}};
  // The views list is set but empty while in the minimal schema it is unset. The two must stay
  // distinguishable in the JSON: [] against no key.
  DatabaseSchema all{"c1", "db", {}, std::vector<TableSchema>{}, std::vector<RoutineSchema>{fn},
                     std::vector<RoutineSchema>{proc}, "t", "v1"};

  struct Case {
    const char* what;
    Json json;
    Keys keys;
  };
  const Case cases[] = {
      {"bare column", to_json(bare), {"name", "type", "nullable"}},
      {"full column",
       to_json(full),
       {"name", "type", "nullable", "isPrimaryKey", "isForeignKey", "isUnique", "defaultValue", "comment", "position"}},
      {"named key", to_json(fk), {"columns", "referencedTable", "referencedColumns", "name"}},
      {"unnamed key", to_json(unnamed), {"columns", "referencedTable", "referencedColumns"}},
      {"plain table", to_json(plain), {"name", "type", "columns"}},
      {"rich view", to_json(rich), {"name", "schema", "type", "columns", "indexes", "foreignKeys", "comment"}},
      {"procedure", to_json(proc), {"name"}},
      {"function", to_json(fn), {"name", "schema", "parameters", "returnType", "comment"}},
      {"minimal schema", to_json(minimal), {"connectionId", "databaseName", "tables", "lastUpdated"}},
      {"full schema",
       to_json(all),
       {"connectionId", "databaseName", "tables", "views", "functions", "procedures", "lastUpdated", "version"}},
  };
  // The key lists are compared as vectors, so a changed order fails just like a missing or an
  // extra key.
  for (const auto& c : cases) EXPECT_EQ(keys_of(c.json), c.keys) << c.what;

  EXPECT_EQ(to_json(bare)["nullable"], false);
  EXPECT_EQ(to_json(full)["isForeignKey"], false);  // a false flag that is set is written
  EXPECT_EQ(to_json(rich)["type"], "view");
  EXPECT_EQ(to_json(all)["views"], Json::array());  // listed but empty stays
  EXPECT_EQ(to_json(rich)["foreignKeys"][0]["columns"], (Json{"a", "b"}));
}

TEST(SchemaRecordsJson, ReadsProviderObjectsAndRoundTrips) {
  // The second column sets only its three required members, so the round trip also proves that
  // unset optionals come back unset and not as false, zero or empty text.
  TableSchema rich{"v",
                   "public",
                   TableKind::View,
                   {{"id", "int4", true, true, false, true, "0", "key", 1}, {"n", "text", true, {}, {}, {}, {}, {}, {}}},
                   std::vector<std::string>{"idx"},
                   {{{"a"}, "other", {"x"}, "fk"}},
                   "c"};
  EXPECT_EQ(table_schema_from_json(to_json(rich)), rich);
  RoutineSchema fn{"f", "s", std::vector<std::string>{"a int"}, "integer", "doc"};
  EXPECT_EQ(routine_schema_from_json(to_json(fn)), fn);

  // Null optional members and an empty foreignKeys list read as absent.
  Json provider_style = {{"name", "t"},       {"schema", nullptr},       {"type", "table"},
                         {"columns", Json::array()}, {"foreignKeys", Json::array()}, {"comment", nullptr}};
  TableSchema t = table_schema_from_json(provider_style);
  EXPECT_FALSE(t.schema);
  EXPECT_TRUE(t.foreign_keys.empty());
  // Of the six keys read, three are written again: the nulls and the empty list do not survive a
  // read followed by a write.
  EXPECT_EQ(keys_of(to_json(t)), (Keys{"name", "type", "columns"}));
}

TEST(SchemaRecordsJson, UnreadableEntriesNameTheKey) {
  struct Case {
    Json table;
    const char* key;
  };
  // A fully readable column, used so that the foreignKeys case gets past the table's columns and
  // fails on the key's own columns member, which is text instead of a list.
  const Json col = {{"name", "c"}, {"type", "int"}, {"nullable", true}};
  // The rows cover a missing required key, an unknown table type, a value of the wrong JSON type,
  // a fractional position and an object where a list belongs.
  const Case cases[] = {
      {{{"type", "table"}, {"columns", Json::array()}}, "name"},
      {{{"name", "t"}, {"type", "index"}, {"columns", Json::array()}}, "type"},
      {{{"name", "t"}, {"type", "table"}, {"columns", {{{"name", "c"}, {"type", "int"}}}}}, "nullable"},
      {{{"name", "t"}, {"type", "table"}, {"columns", {{{"name", "c"}, {"type", "int"}, {"nullable", "yes"}}}}},
       "nullable"},
      {{{"name", "t"}, {"type", "table"}, {"columns", {{{"name", "c"}, {"type", "int"}, {"nullable", true},
                                                        {"position", 1.5}}}}},
       "position"},
      {{{"name", "t"}, {"type", "table"}, {"columns", {col}}, {"foreignKeys", {{{"columns", "a"}}}}}, "columns"},
      {{{"name", "t"}, {"type", "table"}, {"columns", Json::object()}}, "columns"},
  };
  for (const auto& c : cases) {
    try {
      table_schema_from_json(c.table);
      ADD_FAILURE() << "accepted " << c.table.dump();
    } catch (const JsonReadError& e) {
      // Only the presence of the key's name in the message is required, so the rest of the wording
      // may change freely.
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
}

TEST(SchemaRecordsJson, BuildTimeTextAndListedObjects) {
  using namespace std::chrono;
  const UtcTime base = UtcTime(seconds(1767225600));  // 2026-01-01T00:00:00Z
  struct Case {
    nanoseconds fraction;
    const char* text;
  };
  // The fraction is printed in groups of three digits, with as few groups as keep the value exact:
  // 120 ms gives .120 and not .12, 1 ns needs all nine digits, and a whole second has no fraction
  // at all.
  const Case cases[] = {
      {nanoseconds(0), "2026-01-01T00:00:00+00:00"},
      {milliseconds(120), "2026-01-01T00:00:00.120+00:00"},
      {microseconds(123456), "2026-01-01T00:00:00.123456+00:00"},
      {nanoseconds(1), "2026-01-01T00:00:00.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(schema_time_text(base + c.fraction), c.text);

  SchemaObjects objects;
  objects.tables = {{{"name", "t"}, {"type", "table"}, {"columns", Json::array()}}};
  // A view is supplied on purpose while has_views is still false. The result below has no views,
  // so the flag decides and not the content of the list.
  objects.views = {{{"name", "v"}, {"type", "view"}, {"columns", Json::array()}}};
  DatabaseSchema unlisted = database_schema_from_objects(objects, "db", base);
  EXPECT_EQ(unlisted.database_name, "db");
  EXPECT_EQ(unlisted.connection_id, "");
  EXPECT_EQ(unlisted.last_updated, "2026-01-01T00:00:00+00:00");
  EXPECT_FALSE(unlisted.views);  // not marked as listed: absent
  EXPECT_FALSE(unlisted.functions);
  EXPECT_FALSE(unlisted.version);

  // With the flags set, the same objects give engaged lists. No procedures were supplied, so that
  // list is present and empty.
  objects.has_views = objects.has_functions = objects.has_procedures = true;
  objects.functions = {{{"name", "f"}, {"returnType", "int"}}};
  DatabaseSchema listed = database_schema_from_objects(objects, "db", base);
  // Asserted first because the lines below dereference these optionals, which is undefined when
  // they are unset.
  ASSERT_TRUE(listed.views && listed.functions && listed.procedures);
  EXPECT_EQ(listed.views->at(0).name, "v");
  EXPECT_EQ(listed.functions->at(0).return_type, "int");
  EXPECT_TRUE(listed.procedures->empty());
}

}  // namespace
}  // namespace qv
