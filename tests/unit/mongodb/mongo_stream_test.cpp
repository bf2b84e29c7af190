// Documents as row text (every BSON kind in the bytes that libbson's own Extended JSON gives once
// read back), the columns of streamed batches, the field-union pipeline and reply, the command
// that opens a streamed cursor, and relaxed cells.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/database/mongodb/command/shell_command.hpp"
#include "providers/database/mongodb/provider/mongo_row_text.hpp"
#include "providers/database/mongodb/provider/mongo_stream.hpp"
#include "support/errors/errors.hpp"

namespace qv::mongo {
namespace {

// Checks the path of streamed documents from BSON to row text, and the commands and replies around
// it. doc builds the BSON input from Extended JSON; a text that does not parse records a failure
// and yields an empty document, so the test goes on. The row writer is held against libbson as the
// reference, columns are gathered batch by batch and then used to lay out rows, and the
// field-union pipeline and its reply reader cover the two ends of one query. No step needs a
// server.
BsonDoc doc(const std::string& json) {
  std::string error;
  auto out = BsonDoc::from_json(json, &error);
  EXPECT_TRUE(out.has_value()) << json << ": " << error;
  return out ? *out : BsonDoc();
}

// What libbson writes for the document, read back and written compactly.
std::string libbson_text(const BsonDoc& document, EjsonMode mode) {
  // libbson puts spaces around its tokens, and the row writer does not. Reading the text back and
  // dumping it without indentation makes the two comparable byte for byte, with key order kept.
  const std::string text = mode == EjsonMode::Canonical ? document.canonical_json() : document.relaxed_json();
  return Json::parse(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(MongoRowText, EveryKindAsLibbsonWritesIt) {
  // The values sit on the edges where a hand-written formatter tends to differ: negative zero, the
  // smallest subnormal 5e-324, and the limits of both integer widths. Among the dates, -1 is the
  // last millisecond before 1970, 951782400000 is 29 February 2000, and 253402300799999 is the
  // last millisecond of year 9999, with the first of year 10000 beside it. A new kind or special
  // case in the writer belongs in this list.
  const char* values[] = {
      // doubles
      R"({"$numberDouble": "1.0"})", R"({"$numberDouble": "0.1"})", R"({"$numberDouble": "-0.0"})",
      R"({"$numberDouble": "1e300"})", R"({"$numberDouble": "5e-324"})", R"({"$numberDouble": "NaN"})",
      R"({"$numberDouble": "Infinity"})", R"({"$numberDouble": "-Infinity"})", R"({"$numberDouble": "1e20"})",
      R"({"$numberDouble": "123456789.125"})", R"({"$numberDouble": "-2.5e-7"})", R"({"$numberDouble": "3"})",
      // integers
      R"({"$numberInt": "-2147483648"})", R"({"$numberInt": "2147483647"})", R"({"$numberInt": "0"})",
      R"({"$numberLong": "-9223372036854775808"})", R"({"$numberLong": "9223372036854775807"})",
      // dates around the edges of the text form
      R"({"$date": {"$numberLong": "0"}})", R"({"$date": {"$numberLong": "-1"}})",
      R"({"$date": {"$numberLong": "1700000000123"}})", R"({"$date": {"$numberLong": "951782400000"}})",
      R"({"$date": {"$numberLong": "86399999"}})", R"({"$date": {"$numberLong": "253402300799999"}})",
      R"({"$date": {"$numberLong": "253402300800000"}})", R"({"$date": {"$numberLong": "-62135596800000"}})",
      R"({"$date": {"$numberLong": "1000000000000000"}})", R"({"$date": {"$numberLong": "-9223372036854775808"}})",
      // decimals
      R"({"$numberDecimal": "1234.5678"})", R"({"$numberDecimal": "NaN"})", R"({"$numberDecimal": "-Infinity"})",
      R"({"$numberDecimal": "1E+400"})", R"({"$numberDecimal": "-0"})", R"({"$numberDecimal": "0.000001"})",
      // binaries
      R"({"$binary": {"base64": "AAECAw==", "subType": "00"}})",
      R"({"$binary": {"base64": "c//SZESzTGmQ6OfR38A11A==", "subType": "04"}})",
      R"({"$binary": {"base64": "", "subType": "80"}})", R"({"$binary": {"base64": "AQID", "subType": "02"}})",
      // the small kinds
      R"({"$oid": "64b7f0c2a1b2c3d4e5f60718"})", "true", "false", "null", R"({"$undefined": true})",
      R"({"$minKey": 1})", R"({"$maxKey": 1})", R"({"$timestamp": {"t": 4294967295, "i": 1}})",
      // the kinds written through libbson
      R"({"$regularExpression": {"pattern": "a\"b/", "options": "xmi"}})", R"({"$code": "function(){}"})",
      R"({"$code": "x", "$scope": {"a": {"$numberInt": "1"}}})", R"({"$symbol": "s"})",
      R"({"$dbPointer": {"$ref": "c", "$id": {"$oid": "64b7f0c2a1b2c3d4e5f60718"}}})",
      // strings
      R"("plain")", R"("quote\" back\\ slash / tab\t nl\n ctl\u0001 del\u007f")", R"("ünïcödé ☃ 𝄞")", R"("")",
      // nesting
      R"({"a": [{"b": {"$numberInt": "1"}}, [], {}], "c": {"d": null}, "k\"ey\n": {"$numberLong": "2"}})",
      R"([{"$numberDouble": "0.5"}, {"$date": {"$numberLong": "1"}}, [[{"$numberInt": "3"}]]])",
  };
  for (const char* value : values) {
    // A BSON document is the outermost unit, so each value is wrapped as field "v"; this lets
    // scalars and arrays go through the same call.
    const BsonDoc document = doc(std::string(R"({"_id": 1, "v": )") + value + "}");
    // Both modes run for each value because they differ per kind: canonical keeps the type wrapper
    // of an int32, for example, while relaxed writes a plain number.
    for (const EjsonMode mode : {EjsonMode::Canonical, EjsonMode::Relaxed}) {
      // The writer appends to the string it is given, so a fresh one is needed for each mode.
      std::string mine;
      append_document_ejson(mine, document, mode);
      EXPECT_EQ(mine, libbson_text(document, mode))
          << value << (mode == EjsonMode::Canonical ? " (canonical)" : " (relaxed)");
    }
  }
}

TEST(MongoRowText, ColumnsGrowAfterTheKnownOnes) {
  FieldColumns columns;
  // The first batch meets b, _id, a and c in that order, yet the columns become _id, a, b, c: _id
  // leads and the rest of the batch is sorted. The result is true because names were added.
  EXPECT_TRUE(columns.add_new_fields({doc(R"({"b": 1, "_id": 1})"), doc(R"({"a": 1, "_id": 2, "c": 1})")}));
  EXPECT_EQ(columns.names(), (std::vector<std::string>{"_id", "a", "b", "c"}));
  // False tells the caller that the batch brought no new name, whatever the order of its fields.
  EXPECT_FALSE(columns.add_new_fields({doc(R"({"c": 1, "a": 2})")}));
  // New names come after the known ones, in byte order ("Z" before "a").
  EXPECT_TRUE(columns.add_new_fields({doc(R"({"z": 1, "a": 1, "Zeta": 1})")}));
  // Known columns keep their positions when the set grows, so rows laid out earlier still match
  // their columns. Sorting everything again would have moved "Zeta" ahead of "a".
  EXPECT_EQ(columns.names(), (std::vector<std::string>{"_id", "a", "b", "c", "Zeta", "z"}));
  EXPECT_EQ(columns.find("Zeta"), 4u);
  // A name without a column gives npos, which must be tested for before it is used as an index.
  EXPECT_EQ(columns.find("nope"), std::string::npos);
}

TEST(MongoRowText, RowsUnderTheColumns) {
  const FieldColumns columns({"_id", "a", "b"});
  // The width given here has to match the number of columns, three in this case.
  RowText rows(3);
  // Three irregular documents: the first has a field x without a column, which is left out; the
  // second lacks _id and b, which become null; the third repeats a, and the last value wins.
  append_document_rows({doc(R"({"b": 1, "_id": 1, "x": 5})"), doc(R"({"a": {"n": [1]}})"),
                        doc(R"({"a": 1, "a": "last"})")},
                       columns, EjsonMode::Canonical, rows);
  ASSERT_EQ(rows.size(), 3u);
  // The text holds the rows joined by commas without outer brackets, so a caller that wants a JSON
  // array must add them.
  EXPECT_EQ(rows.text,
            R"([{"$numberInt":"1"},null,{"$numberInt":"1"}],)"
            R"([null,{"n":[{"$numberInt":"1"}]},null],)"
            R"([null,"last",null])");
  // Row first, then column, both counted from zero. The cell is the raw JSON text of the value.
  EXPECT_EQ(rows.cell(1, 1), R"({"n":[{"$numberInt":"1"}]})");
  // Here the cells are parsed back into Json values, so "last" loses its quotes and a missing
  // field is a real null.
  const auto values = row_text_values(rows);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[2][1], "last");
  EXPECT_TRUE(values[2][0].is_null());

  // Without columns every document is an empty row.
  RowText bare(0);
  append_document_rows({doc(R"({"a": 1})"), doc("{}")}, FieldColumns(), EjsonMode::Relaxed, bare);
  EXPECT_EQ(bare.text, "[],[]");
  // The count of rows has to be kept apart from the cells, because these rows have none.
  EXPECT_EQ(bare.size(), 2u);
}

TEST(MongoStream, FieldUnionPipeline) {
  // These stages turn each document into its list of keys, split the lists into single names and
  // group them into one document of distinct names. $addToSet promises no order, so the reader of
  // the reply has to sort.
  const std::string collect =
      R"({"$project":{"fields":{"$map":{"input":{"$objectToArray":"$$ROOT"},"as":"kv","in":"$$kv.k"}}}},)"
      R"({"$unwind":"$fields"},{"$group":{"_id":null,"fields":{"$addToSet":"$fields"}}}])";
  struct Case {
    const char* statement;
    std::string stages;
  };
  // The statement's own stages come first, so the names are taken from the documents it selects.
  // The sample is capped at 10000: a limit of 50 stays, while 20000, 0 or no limit become 10000.
  // $match is written even for an empty filter, and $sort stays ahead of $limit, since the order
  // decides which documents are sampled.
  const Case cases[] = {
      {"db.c.find({a: 1}).skip(20).limit(50)",
       R"([{"$match":{"a":{"$numberInt":"1"}}},{"$skip":{"$numberLong":"20"}},{"$limit":{"$numberLong":"50"}},)" +
           collect},
      {"db.c.find().sort({b: -1})",
       R"([{"$match":{}},{"$sort":{"b":{"$numberInt":"-1"}}},{"$limit":{"$numberLong":"10000"}},)" + collect},
      {"db.c.find().limit(20000)", R"([{"$match":{}},{"$limit":{"$numberLong":"10000"}},)" + collect},
      // 0 is no limit to the server; a $limit of 0 would be refused.
      {"db.c.find().limit(0)", R"([{"$match":{}},{"$limit":{"$numberLong":"10000"}},)" + collect},
  };
  for (const Case& c : cases) {
    // std::get throws if the statement was not parsed as a find, which fails the test.
    const auto find = std::get<FindCommand>(parse_shell_command(c.statement));
    Json stages = Json::array();
    for (const BsonDoc& stage : field_union_pipeline(find)) stages.push_back(Json::parse(stage.canonical_json()));
    EXPECT_EQ(stages.dump(), c.stages) << c.statement;
  }
}

TEST(MongoStream, FieldUnionReplies) {
  struct Case {
    const char* reply;
    std::vector<std::string> names;
    const char* error;
  };
  // The number 5 among the fields is skipped, and the rest is sorted with _id first, then by
  // bytes, so "Zeta" precedes "a". An empty batch or a fields value that is not a list means no
  // names, but a reply without cursor or firstBatch is an error.
  const Case cases[] = {
      {R"({"cursor": {"firstBatch": [{"_id": null, "fields": ["b", "_id", "a", 5, "Zeta"]}], "id": {"$numberLong": "0"}}})",
       {"_id", "Zeta", "a", "b"}, ""},
      {R"({"cursor": {"firstBatch": []}})", {}, ""},
      {R"({"cursor": {"firstBatch": [{"fields": "not a list"}]}})", {}, ""},
      {R"({"ok": 1})", {}, "Missing cursor in field-union response"},
      {R"({"cursor": {"id": 0}})", {}, "Missing firstBatch in field-union response"},
  };
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(read_field_union(doc(c.reply)), c.names) << c.reply;
      // Reached when the call returns, so a case that expects an error fails here if nothing was
      // thrown. The catch block covers the reverse, as an unexpected error does not equal the
      // empty text.
      EXPECT_STREQ(c.error, "") << c.reply;
    } catch (const AppError& e) {
      EXPECT_EQ(e.message(), c.error) << c.reply;
      EXPECT_EQ(e.code(), "QUERY_001");
    }
  }
}

TEST(MongoStream, FirstBatchCommand) {
  struct Case {
    const char* statement;
    const char* command;
  };
  // The batch size of 25 goes where each command takes it: at the top level for find, inside
  // cursor for aggregate. findOne gets none, because its limit of 1 and singleBatch already end
  // the cursor, and count opens no cursor.
  const Case cases[] = {
      {"db.c.find({a: 1})",
       R"({"find":"c","filter":{"a":{"$numberInt":"1"}},"batchSize":{"$numberLong":"25"}})"},
      {"db.c.findOne()", R"({"find":"c","filter":{},"limit":{"$numberInt":"1"},"singleBatch":true})"},
      {"db.c.aggregate([{$match: {}}], {allowDiskUse: true})",
       R"({"aggregate":"c","pipeline":[{"$match":{}}],"cursor":{"batchSize":{"$numberLong":"25"}},"allowDiskUse":true})"},
      // A cursor the statement asks for is left as it is.
      {"db.c.aggregate([], {cursor: {batchSize: 5}})",
       R"({"aggregate":"c","pipeline":[],"cursor":{"batchSize":{"$numberInt":"5"}}})"},
      {"db.c.count({a: 1})", R"({"count":"c","query":{"a":{"$numberInt":"1"}}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Json::parse(first_batch_command(parse_shell_command(c.statement), 25).canonical_json()).dump(),
              c.command)
        << c.statement;
  }
}

TEST(MongoStream, RelaxedCells) {
  struct Case {
    Json canonical;
    Json relaxed;
  };
  // Wrappers are unwrapped at every depth shown, inside arrays and objects as well. NaN keeps its
  // wrapper because JSON has no number for it, and a date turns into ISO text but stays under
  // $date. Plain values pass through unchanged.
  const Case cases[] = {
      {Json{{"$numberInt", "5"}}, 5},
      {Json{{"$numberLong", "-7"}}, -7},
      {Json{{"$numberDouble", "1.5"}}, 1.5},
      {Json{{"$numberDouble", "NaN"}}, Json{{"$numberDouble", "NaN"}}},
      {Json{{"$date", {{"$numberLong", "0"}}}}, Json{{"$date", "1970-01-01T00:00:00Z"}}},
      {Json::array({Json{{"$numberInt", "1"}}, "a"}), Json::array({1, "a"})},
      {Json{{"a", Json{{"$numberInt", "2"}}}}, Json{{"a", 2}}},
      {"text", "text"},
      {3, 3},
      {nullptr, nullptr},
      // Not Extended JSON: kept.
      {Json{{"$numberInt", "x"}}, Json{{"$numberInt", "x"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(relaxed_cell(c.canonical), c.relaxed) << c.canonical.dump();
}

}  // namespace
}  // namespace qv::mongo
