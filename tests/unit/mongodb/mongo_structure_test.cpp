// Statistics figures of every numeric type, index keys and their directions, and the field records
// inferred from sampled documents, without a server.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "providers/database/mongodb/provider/mongo_catalog.hpp"
#include "providers/database/mongodb/provider/mongo_structure.hpp"

namespace qv::mongo {
namespace {

// Checks how catalog and structure replies are turned into figures, index descriptions and field
// records, using documents built in memory. doc parses Extended JSON so that each number reaches
// the code with an exact BSON type; a text that does not parse records a failure and yields an
// empty document. The statistics and index tests concentrate on conversion of odd numeric types,
// and the last test follows a sample of documents through to the sorted records.
BsonDoc doc(const std::string& json) {
  std::string error;
  auto out = BsonDoc::from_json(json, &error);
  EXPECT_TRUE(out.has_value()) << json << ": " << error;
  return out ? *out : BsonDoc();
}

TEST(MongoStructure, FiguresOfEveryNumberType) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> figure;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows that an int64 is not
  // converted by way of a double. Fractions are cut toward zero: 2048.9 gives 2048 and -0.5 gives
  // 0. NaN, infinity and values beyond 64 bits give no figure, and neither do numeric text or
  // booleans.
  const Case cases[] = {
      {R"({"$numberInt": "-7"})", -7},
      {R"({"$numberLong": "9007199254740993"})", 9007199254740993},
      {R"({"$numberDouble": "2048.9"})", 2048},
      {R"({"$numberDouble": "-0.5"})", 0},
      {R"({"$numberDecimal": "12345.6"})", 12345},
      {R"({"$numberDouble": "NaN"})", std::nullopt},
      {R"({"$numberDouble": "Infinity"})", std::nullopt},
      {R"({"$numberDouble": "1e300"})", std::nullopt},
      {R"("2048")", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(numeric_figure(doc(std::string(R"({"v": )") + c.value + "}"), "v"), c.figure) << c.value;
  }
  // A missing field gives the same empty result as a value that is not a number.
  EXPECT_EQ(numeric_figure(doc("{}"), "v"), std::nullopt);
}

TEST(MongoStructure, IndexDirectionsAndSizes) {
  const BsonDoc stats = doc(R"({"indexSizes": {"a": {"$numberInt": "1"}, "b": {"$numberDouble": "2.0"},
      "c": "big", "d": {"$numberLong": "3"}}})");
  // The entry "c" has a text size and is left out of the map, while the other entries survive.
  EXPECT_EQ(index_sizes(stats), (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 2}, {"d", 3}}));
  EXPECT_TRUE(index_sizes(doc(R"({"indexSizes": 5})")).empty());

  struct Case {
    const char* key;
    Json direction;
  };
  // Directions follow 32-bit rules that differ by type. A double is cut toward zero and held at
  // the limits, so 1e12 becomes 2147483647 and NaN becomes 0. An int64 keeps its low 32 bits:
  // 4294967297 is 2^32 + 1 and gives 1. Text such as "2d" is passed on as it is.
  const Case cases[] = {
      {R"({"$numberDouble": "-1.0"})", -1},
      {R"({"$numberDouble": "-2.7"})", -2},
      {R"({"$numberDouble": "NaN"})", 0},
      {R"({"$numberDouble": "1e12"})", 2147483647},
      {R"({"$numberDouble": "-1e12"})", -2147483648LL},
      {R"({"$numberLong": "-1"})", -1},
      {R"({"$numberLong": "4294967297"})", 1},
      {R"("2d")", "2d"},
      {"true", 1},
  };
  for (const Case& c : cases) {
    const Json index = describe_index(doc(std::string(R"({"key": {"f": )") + c.key + "}}"), {});
    EXPECT_EQ(index["keys"][0]["direction"], c.direction) << c.key;
    // The index document here has no name, hence the placeholder.
    EXPECT_EQ(index["name"], "unknown");
  }
  // A text index without weights keeps its keys as listed.
  const Json bare = describe_index(doc(R"({"name": "t", "key": {"_fts": "text", "_ftsx": 1}})"), {{"t", 10}});
  EXPECT_EQ(bare["indexType"], "Text");
  EXPECT_EQ(bare["keys"].size(), 2u);
  EXPECT_EQ(bare["sizeBytes"], 10);
  // The last kind decides the type.
  EXPECT_EQ(describe_index(doc(R"({"key": {"a": "hashed", "b": "2d"}})"), {})["indexType"], "2d");
}

TEST(MongoStructure, FieldRecordsInByteOrderWithIdFirst) {
  const std::vector<BsonDoc> sample = {
      doc(R"({"b": 1, "_id": {"$oid": "64b7f0c2a1b2c3d4e5f60718"}, "B": null, "a": {"$date": "2024-01-01T00:00:00Z"}})"),
      doc(R"({"_id": 2, "a": {"$numberLong": "1"}, "tags": [[{"k": 1}], {"k": 2}, {"k": 3}]})"),
  };
  // The second argument lists the indexed fields, which sets isIndexed on the record of a.
  const Json fields = sampled_field_records(sample, {"a"});
  std::vector<std::string> paths;
  for (const Json& f : fields) paths.push_back(f["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"_id", "B", "a", "b", "tags"}));
  EXPECT_EQ(fields[0]["fieldTypes"], Json::parse(R"(["ObjectId", "int32"])"));
  EXPECT_EQ(fields[2]["fieldTypes"], Json::parse(R"(["date", "int64"])"));
  EXPECT_EQ(fields[2]["isIndexed"], true);
  // B occurs in one of the two documents, giving 0.5; its null value still counts as present.
  EXPECT_DOUBLE_EQ(fields[1]["frequency"].get<double>(), 0.5);
  // Documents inside nested arrays add nothing; two of the three elements are documents.
  const Json& tags = fields[4];
  ASSERT_EQ(tags["children"].size(), 1u);
  // The frequency of a child can exceed 1, because k is counted once for each of the two direct
  // elements, so it must not be read as a share of documents.
  EXPECT_DOUBLE_EQ(tags["children"][0]["frequency"].get<double>(), 2.0);
  EXPECT_EQ(sampled_field_records({}, {}), Json::array());
}

}  // namespace
}  // namespace qv::mongo
