// The JSON forms of the three structure variants: key order, nulls, omitted content keys,
// non-finite floats and bare index directions. Compared as dumped text so order and types count.
#include "domain/database/table_structure.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace qv {
namespace {

// JSON has no number for NaN or infinity, so the tests below feed these values in and expect null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(RelationalStructureJson, FullRecordInOrder) {
  // Nearly every member is set to something other than its default, so a key wired to the wrong
  // member shows up in the text. is_foreign_key is left alone and must come out false.
  StructureColumn id;
  id.name = "id";
  id.data_type = "integer";
  id.nullable = false;
  id.default_value = "nextval('s')";
  id.is_primary_key = true;
  id.is_unique = true;
  id.is_indexed = true;
  id.comment = "key";
  id.collation = "C";
  id.ordinal_position = 1;
  id.extra = "auto";
  // The enum is written as a lower-case word, "expression" here and "literal" for the second
  // column.
  id.default_kind = DefaultKind::Expression;
  id.auto_increment = true;
  id.charset = "utf8";
  id.is_generated = true;
  id.generation_expression = "a + 1";
  id.generated_kind = "STORED";
  id.is_identity = true;
  id.identity_generation = "ALWAYS";
  id.identity_options = "START 1";
  // Only four members are set, so this column pins the defaults: nullable is true, the other flags
  // are false and the optional texts are null.
  StructureColumn plain;
  plain.name = "n";
  plain.data_type = "text";
  plain.ordinal_position = 2;
  plain.default_kind = DefaultKind::Literal;

  RelationalStructure s;
  s.columns = {id, plain};
  // Filled by position, so reordering the struct's members changes what these values mean. The
  // expression "lower(b)" sits among the column names as plain text, and the cardinality of -1 is
  // written as it is, not turned into null.
  s.indexes = {StructureIndex{"ix", {"a", "lower(b)"}, true, false, "btree", "a > 0", -1, "CREATE INDEX ix", false}};
  // The referenced schema is the last member and also the last key, well away from the referenced
  // table.
  s.foreign_keys = {StructureForeignKey{"fk", {"a"}, "p", {"id"}, "CASCADE", "SET NULL", "FOREIGN KEY (a)", "s"}};
  s.triggers = {StructureTrigger{"tr", "INSERT OR UPDATE", "BEFORE", "CREATE TRIGGER tr", false}};
  s.check_constraints = {CheckConstraint{"ck", "(a > 0)", {"a"}}};
  TableProperties p;
  p.owner = "me";
  // This is 2^53 + 1, which a double cannot hold. A detour through floating point would print
  // 9007199254740992, so the test shows that the count stays an integer.
  p.row_count = 9007199254740993;
  s.table_properties = p;
  s.is_editable = true;

  // The raw strings need the j delimiter because the text contains a closing parenthesis followed
  // by a quote, as in "nextval('s')", which would end a plain raw string early. The adjacent
  // pieces join without any separator, so each carries its own commas.
  const std::string expected =
      R"j({"type":"Relational","data":{"columns":[)j"
      R"j({"name":"id","dataType":"integer","nullable":false,"defaultValue":"nextval('s')","isPrimaryKey":true,)j"
      R"j("isUnique":true,"isIndexed":true,"isForeignKey":false,"comment":"key","collation":"C","ordinalPosition":1,)j"
      R"j("extra":"auto","defaultKind":"expression","autoIncrement":true,"charset":"utf8","isGenerated":true,)j"
      R"j("generationExpression":"a + 1","generatedKind":"STORED","isIdentity":true,"identityGeneration":"ALWAYS",)j"
      R"j("identityOptions":"START 1"},)j"
      R"j({"name":"n","dataType":"text","nullable":true,"defaultValue":null,"isPrimaryKey":false,"isUnique":false,)j"
      R"j("isIndexed":false,"isForeignKey":false,"comment":null,"collation":null,"ordinalPosition":2,"extra":null,)j"
      R"j("defaultKind":"literal","autoIncrement":false,"charset":null,"isGenerated":false,"generationExpression":null,)j"
      R"j("generatedKind":null,"isIdentity":false,"identityGeneration":null,"identityOptions":null}],)j"
      R"j("indexes":[{"name":"ix","columns":["a","lower(b)"],"isUnique":true,"isPrimary":false,"indexType":"btree",)j"
      R"j("condition":"a > 0","cardinality":-1,"definition":"CREATE INDEX ix","plainlyInlineable":false}],)j"
      R"j("foreignKeys":[{"name":"fk","columns":["a"],"referencedTable":"p","referencedColumns":["id"],)j"
      R"j("onDelete":"CASCADE","onUpdate":"SET NULL","definition":"FOREIGN KEY (a)","referencedSchema":"s"}],)j"
      R"j("triggers":[{"name":"tr","event":"INSERT OR UPDATE","timing":"BEFORE","definition":"CREATE TRIGGER tr",)j"
      R"j("enabled":false}],)j"
      R"j("checkConstraints":[{"name":"ck","expression":"(a > 0)","columns":["a"]}],)j"
      R"j("tableProperties":{"engine":null,"comment":null,"owner":"me","tablespace":null,"collation":null,)j"
      R"j("rowCount":9007199254740993,"dataSize":null},"isEditable":true}})j";
  EXPECT_EQ(to_json(make_table_structure(s)).dump(), expected);
}

TEST(RelationalStructureJson, EmptySectionsAndNoProperties) {
  RelationalStructure s;
  // Empty lists stay as [] while the unset properties become null, so a reader finds all seven
  // keys even for an empty structure.
  EXPECT_EQ(to_json(make_table_structure(s)).dump(),
            R"j({"type":"Relational","data":{"columns":[],"indexes":[],"foreignKeys":[],"triggers":[],)j"
            R"j("checkConstraints":[],"tableProperties":null,"isEditable":false}})j");
  // Properties present but empty: every key written as null, none omitted.
  s.table_properties = TableProperties{};
  // Calling to_json on the bare structure gives the inner object without the "type" and "data"
  // wrapper, so the key is looked up directly.
  EXPECT_EQ(to_json(s)["tableProperties"].dump(),
            R"j({"engine":null,"comment":null,"owner":null,"tablespace":null,"collation":null,)j"
            R"j("rowCount":null,"dataSize":null})j");
}

TEST(DocumentStructureJson, NestedFieldsIndexesAndNulls) {
  // The nested field is built first because address takes it as a child below. Its name is the
  // last step only, while its path holds the full dotted route from the document root.
  InferredField city{"city", "address.city", {"string", "null"}, 0.5, false, false, {}, true, false};
  // The infinite frequency must become null without disturbing the child, whose own frequency of
  // 0.5 is still written.
  InferredField address{"address", "address", {"object"}, kInf, true, false, {city}, false, false};
  InferredField id{"_id", "_id", {"objectId"}, 1.0, false, false, {}, true, true};

  // The members left unset here show the defaults: status is "Ready", the two flags are false and
  // the optional values are null.
  DocumentIndex by_id;
  by_id.name = "_id_";
  by_id.index_type = "single";
  by_id.keys = {DocumentIndexKey{"_id", std::int32_t{1}}};
  DocumentIndex compound;
  compound.name = "geo";
  compound.index_type = "compound";
  // A direction holds either an integer or a string, and the spelled-out types choose which. It is
  // written as the bare value, so the output has "2dsphere" and -1 rather than a tagged object.
  compound.keys = {DocumentIndexKey{"loc", std::string("2dsphere")}, DocumentIndexKey{"ts", std::int32_t{-1}}};
  compound.unique = true;
  compound.compound = true;
  compound.size_bytes = 4096;
  compound.usage_count = 7;
  compound.status = DocumentIndexStatus::Building;
  // An explicit false is distinct from unset: this index writes "sparse":false, the one above
  // "sparse":null.
  compound.sparse = false;
  compound.expire_after_seconds = 3600;
  // The nested braces matter: a list whose items are all pairs starting with a string becomes a
  // JSON object, so this yields {"ts":{"$gt":0}}.
  compound.partial_filter_expression = Json{{"ts", {{"$gt", 0}}}};
  compound.collation = Json{{"locale", "fr"}};

  // The id field is listed before address and must stay first in the output. The unknown total is
  // written as null, not as 0 or as the sample size.
  DocumentStructure s{{id, address}, {by_id, compound}, 100, std::nullopt};
  const std::string expected =
      R"j({"type":"Document","data":{"fields":[)j"
      R"j({"name":"_id","path":"_id","fieldTypes":["objectId"],"frequency":1.0,"isObject":false,"isArray":false,)j"
      R"j("children":[],"isIndexed":true,"isPrimaryKey":true},)j"
      R"j({"name":"address","path":"address","fieldTypes":["object"],"frequency":null,"isObject":true,"isArray":false,)j"
      R"j("children":[{"name":"city","path":"address.city","fieldTypes":["string","null"],"frequency":0.5,)j"
      R"j("isObject":false,"isArray":false,"children":[],"isIndexed":true,"isPrimaryKey":false}],)j"
      R"j("isIndexed":false,"isPrimaryKey":false}],)j"
      R"j("indexes":[{"name":"_id_","indexType":"single","keys":[{"field":"_id","direction":1}],"unique":false,)j"
      R"j("compound":false,"sizeBytes":null,"usageCount":null,"status":"Ready","sparse":null,)j"
      R"j("expireAfterSeconds":null,"partialFilterExpression":null,"collation":null},)j"
      R"j({"name":"geo","indexType":"compound","keys":[{"field":"loc","direction":"2dsphere"},)j"
      R"j({"field":"ts","direction":-1}],"unique":true,"compound":true,"sizeBytes":4096,"usageCount":7,)j"
      R"j("status":"Building","sparse":false,"expireAfterSeconds":3600,"partialFilterExpression":{"ts":{"$gt":0}},)j"
      R"j("collation":{"locale":"fr"}}],)j"
      R"j("sampleSize":100,"totalDocuments":null}})j";
  EXPECT_EQ(to_json(make_table_structure(s)).dump(), expected);
}

TEST(KeyValueStructureJson, ContentKeysOmittedWhenAbsent) {
  KeyValueStructure s;
  // In Redis a missing key has the type "none" and a TTL of -2. The negative number passes through
  // unchanged, and the unset idle time and reference count become null, whereas unset content
  // members lose their key altogether.
  s.key_info = RedisKeyInfo{"none", "raw", -2, std::nullopt, std::nullopt, 0};
  s.memory = RedisMemoryInfo{0, std::nullopt, "raw"};
  EXPECT_EQ(to_json(make_table_structure(s)).dump(),
            R"j({"type":"KeyValue","data":{"keyInfo":{"keyType":"none","encoding":"raw","ttl":-2,"idleTime":null,)j"
            R"j("refCount":null,"length":0},"memory":{"memoryUsage":0,"serializedSize":null,"encoding":"raw"}}})j");
}

// Each content member alone, then all of them: written in the fixed order whatever is filled.
TEST(KeyValueStructureJson, ContentMembers) {
  struct Case {
    const char* name;
    // Receives a structure that already has its key info and memory, and sets only the content
    // under test.
    std::function<void(KeyValueStructure&)> fill;
    std::string content;  // the JSON text after "memory"
  };
  // In the braced lists the outer pair fills the optional and the inner pair the vector. In the
  // string case a 3-character preview goes with a byteLength of 3000, so the length is stored
  // separately and not taken from the preview.
  const std::vector<Case> cases = {
      {"hash", [](KeyValueStructure& s) { s.fields = {{RedisHashEntry{"f", "v", 1}}}; },
       R"j("fields":[{"field":"f","value":"v","size":1}])j"},
      {"groups",
       [](KeyValueStructure& s) {
         // Two groups cover both forms of lag: unknown gives null, known gives the number 5.
         s.consumer_groups = {{RedisConsumerGroup{"g", 2, 3, "0-1", std::nullopt},
                               RedisConsumerGroup{"h", 0, 0, "0-0", 5}}};
       },
       R"j("consumerGroups":[{"name":"g","consumers":2,"pending":3,"lastDeliveredId":"0-1","lag":null},)j"
       R"j({"name":"h","consumers":0,"pending":0,"lastDeliveredId":"0-0","lag":5}])j"},
      {"list", [](KeyValueStructure& s) { s.list_items = {{RedisListEntry{0, "a"}, RedisListEntry{1, "b"}}}; },
       R"j("listItems":[{"index":0,"value":"a"},{"index":1,"value":"b"}])j"},
      {"set", [](KeyValueStructure& s) { s.set_members = {{RedisSetMember{"m"}}}; },
       R"j("setMembers":[{"member":"m"}])j"},
      {"zset",
       [](KeyValueStructure& s) {
         // A member with a non-finite score keeps its place in the list; only its score turns into
         // null.
         s.sorted_set_entries = {{RedisZsetEntry{"a", 1.5}, RedisZsetEntry{"b", kNaN}, RedisZsetEntry{"c", -kInf}}};
       },
       R"j("sortedSetEntries":[{"member":"a","score":1.5},{"member":"b","score":null},{"member":"c","score":null}])j"},
      {"string", [](KeyValueStructure& s) { s.string_value = RedisStringValue{"abc", 3000, true}; },
       R"j("stringValue":{"preview":"abc","byteLength":3000,"truncated":true})j"},
      {"stream",
       [](KeyValueStructure& s) {
         // "b" comes before "a" on purpose: stream fields keep the order given, and sorting them
         // by name would fail this case.
         s.stream_entries = {{RedisStreamEntry{"1-0", {{"b", "2"}, {"a", "1"}}}}};
       },
       R"j("streamEntries":[{"id":"1-0","fields":{"b":"2","a":"1"}}])j"},
      {"empty lists stay", [](KeyValueStructure& s) { s.set_members = std::vector<RedisSetMember>{}; },
       R"j("setMembers":[])j"},
      {"all, in order",
       [](KeyValueStructure& s) {
         // The members are filled in the reverse of the output order, so the text can match only
         // if the writer fixes the order. The vector types are spelled out because assigning a
         // bare {} to an optional would clear it and drop the key.
         s.stream_entries = std::vector<RedisStreamEntry>{};
         s.string_value = RedisStringValue{};
         s.sorted_set_entries = std::vector<RedisZsetEntry>{};
         s.set_members = std::vector<RedisSetMember>{};
         s.list_items = std::vector<RedisListEntry>{};
         s.consumer_groups = std::vector<RedisConsumerGroup>{};
         s.fields = std::vector<RedisHashEntry>{};
       },
       R"j("fields":[],"consumerGroups":[],"listItems":[],"setMembers":[],"sortedSetEntries":[],)j"
       R"j("stringValue":{"preview":"","byteLength":0,"truncated":false},"streamEntries":[])j"},
  };
  // Ends with a comma, so each case must supply at least one content member; the closing brace is
  // added in the comparison. There is no "type" wrapper, as the structure is passed to to_json
  // directly.
  const std::string prefix =
      R"j({"keyInfo":{"keyType":"hash","encoding":"listpack","ttl":60,"idleTime":3,"refCount":1,"length":1},)j"
      R"j("memory":{"memoryUsage":72,"serializedSize":20,"encoding":"listpack"},)j";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh structure for each case keeps content from an earlier one out of the text.
    KeyValueStructure s;
    s.key_info = RedisKeyInfo{"hash", "listpack", 60, 3, 1, 1};
    s.memory = RedisMemoryInfo{72, 20, "listpack"};
    c.fill(s);
    EXPECT_EQ(to_json(s).dump(), prefix + c.content + "}");
  }
}

TEST(StructureJson, NonFiniteFloatsAreNull) {
  for (double v : {kNaN, kInf, -kInf}) {
    EXPECT_TRUE(finite_or_null(v).is_null());
    // Goes through a whole field as well, to show that its to_json applies the same rule as the
    // helper.
    InferredField f;
    f.frequency = v;
    EXPECT_TRUE(to_json(f)["frequency"].is_null());
  }
  EXPECT_EQ(finite_or_null(0.25).dump(), "0.25");
  // Compared as text because -0.0 equals 0.0 as a number, so a numeric check would miss a lost
  // sign.
  EXPECT_EQ(finite_or_null(-0.0).dump(), "-0.0");
}

}  // namespace
}  // namespace qv
