// Command documents sent for each statement, the provider's classification and limit answers,
// the cell-update text, and how replies become failures or counts.
#include <gtest/gtest.h>

#include <string>

#include "providers/database/mongodb/command/shell_command.hpp"
#include "providers/database/mongodb/provider/mongo_commands.hpp"
#include "support/errors/errors.hpp"

namespace qv::mongo {
namespace {

// Runs a statement through the parser and the builder and renders the result as canonical Extended
// JSON. That form spells out number types, so comparing the text catches a changed field order, or
// an int32 turned into an int64, as well as a wrong value.
std::string command_of(const std::string& statement) {
  return build_command_document(parse_shell_command(statement)).canonical_json();
}

// Turns JSON into BSON for the tables below. It returns a value, so it cannot use ASSERT: bad JSON
// is recorded as a failure with the parser's message, and an empty document is returned so that
// the remaining rows still run.
BsonDoc doc(const std::string& json) {
  std::string error;
  auto out = BsonDoc::from_json(json, &error);
  EXPECT_TRUE(out.has_value()) << json << ": " << error;
  return out ? *out : BsonDoc();
}

TEST(MongoCommands, CommandDocuments) {
  struct Case {
    const char* statement;
    const char* document;
  };
  // Details that are easy to break: skip, limit and maxTimeMS from cursor methods are int64, while
  // findOne's own limit is an int32 1. aggregate gets an empty cursor unless the options bring
  // one. In deletes, limit 0 means all matches and 1 means the first. An index name that is not a
  // string, such as 5, is ignored in favour of the derived one.
  const Case cases[] = {
      {"db.users.findOne({a: 1})",
       R"({ "find" : "users", "filter" : { "a" : { "$numberInt" : "1" } }, "limit" : { "$numberInt" : "1" }, "singleBatch" : true })"},
      {"db.users.find({}).skip(5).limit(10)",
       R"({ "find" : "users", "filter" : {  }, "skip" : { "$numberLong" : "5" }, "limit" : { "$numberLong" : "10" } })"},
      {"db.users.find({}, {a: 1}).sort({b: -1}).maxTimeMS(9)",
       R"({ "find" : "users", "filter" : {  }, "projection" : { "a" : { "$numberInt" : "1" } }, "sort" : { "b" : { "$numberInt" : "-1" } }, "maxTimeMS" : { "$numberLong" : "9" } })"},
      {"db.users.count({a: 1})",
       R"({ "count" : "users", "query" : { "a" : { "$numberInt" : "1" } } })"},
      {"db.users.estimatedDocumentCount()", R"({ "count" : "users" })"},
      {"db.users.distinct('a')", R"({ "distinct" : "users", "key" : "a" })"},
      {"db.users.aggregate([{$match: {}}], {allowDiskUse: true})",
       R"({ "aggregate" : "users", "pipeline" : [ { "$match" : {  } } ], "cursor" : {  }, "allowDiskUse" : true })"},
      {"db.users.aggregate([], {cursor: {batchSize: 5}, x: 1})",
       R"({ "aggregate" : "users", "pipeline" : [  ], "cursor" : { "batchSize" : { "$numberInt" : "5" } }, "x" : { "$numberInt" : "1" } })"},
      {"db.users.insertMany([{a: 1}, {b: 2}])",
       R"({ "insert" : "users", "documents" : [ { "a" : { "$numberInt" : "1" } }, { "b" : { "$numberInt" : "2" } } ] })"},
      {"db.users.updateMany({}, {$set: {a: 1}})",
       R"({ "update" : "users", "updates" : [ { "q" : {  }, "u" : { "$set" : { "a" : { "$numberInt" : "1" } } }, "multi" : true, "upsert" : false } ] })"},
      {"db.users.replaceOne({a: 1}, {b: 2})",
       R"({ "update" : "users", "updates" : [ { "q" : { "a" : { "$numberInt" : "1" } }, "u" : { "b" : { "$numberInt" : "2" } }, "upsert" : false } ] })"},
      {"db.users.deleteMany({})",
       R"({ "delete" : "users", "deletes" : [ { "q" : {  }, "limit" : { "$numberInt" : "0" } } ] })"},
      {"db.users.deleteOne({})",
       R"({ "delete" : "users", "deletes" : [ { "q" : {  }, "limit" : { "$numberInt" : "1" } } ] })"},
      {"db.users.findOneAndDelete({a: 1})",
       R"({ "findAndModify" : "users", "query" : { "a" : { "$numberInt" : "1" } }, "remove" : true })"},
      {"db.users.findOneAndUpdate({}, {$inc: {n: 1}}, {returnNewDocument: true, upsert: true, projection: {n: 1}, sort: {n: 1}})",
       R"({ "findAndModify" : "users", "query" : {  }, "update" : { "$inc" : { "n" : { "$numberInt" : "1" } } }, "new" : true, "upsert" : true, "fields" : { "n" : { "$numberInt" : "1" } }, "sort" : { "n" : { "$numberInt" : "1" } } })"},
      {"db.users.drop()", R"({ "drop" : "users" })"},
      {"db.createCollection('x')", R"({ "create" : "x" })"},
      {"db.dropDatabase()", R"({ "dropDatabase" : { "$numberInt" : "1" } })"},
      {"db.users.createIndex({a: 1, b: -1})",
       R"({ "createIndexes" : "users", "indexes" : [ { "key" : { "a" : { "$numberInt" : "1" }, "b" : { "$numberInt" : "-1" } }, "name" : "a_1_b_-1" } ] })"},
      {"db.users.createIndex({a: 1}, {unique: true, name: 'ab'})",
       R"({ "createIndexes" : "users", "indexes" : [ { "key" : { "a" : { "$numberInt" : "1" } }, "name" : "ab", "unique" : true } ] })"},
      {"db.users.createIndex({a: 1}, {name: 5})",
       R"({ "createIndexes" : "users", "indexes" : [ { "key" : { "a" : { "$numberInt" : "1" } }, "name" : "a_1" } ] })"},
      {"db.users.getIndexes()", R"({ "listIndexes" : "users" })"},
      {"db.users.dropIndex('a_1')", R"({ "dropIndexes" : "users", "index" : "a_1" })"},
      {"db.users.dropIndex({a: 1})",
       R"({ "dropIndexes" : "users", "index" : { "a" : { "$numberInt" : "1" } } })"},
      {"db.runCommand({collStats: 'users', scale: 1})",
       R"({ "collStats" : "users", "scale" : { "$numberInt" : "1" } })"},
      {"show dbs", R"({ "listDatabases" : { "$numberInt" : "1" }, "nameOnly" : true })"},
      {"show collections", R"({ "listCollections" : { "$numberInt" : "1" }, "nameOnly" : true })"},
  };
  // The statement is added to each failure message because all rows share this one assertion,
  // whose line number would not tell them apart.
  for (const Case& c : cases) {
    EXPECT_EQ(command_of(c.statement), c.document) << c.statement;
  }
}

TEST(MongoCommands, DefaultIndexNames) {
  struct Case {
    const char* keys;
    const char* name;
  };
  // A name joins each key and its value with underscores, in document order, so {a: 1, b: -1}
  // gives a_1_b_-1. Whole doubles lose their fraction, so 1.0 gives the same name as 1, while 0.5
  // keeps its digits. No keys give an empty name.
  const Case cases[] = {
      {R"({"a": 1, "b": -1})", "a_1_b_-1"},
      {R"({"loc": "2dsphere"})", "loc_2dsphere"},
      {R"({"a": 1.0})", "a_1"},
      {R"({"a": -1.0, "b": 0.5})", "a_-1_b_0.5"},
      {R"({"a": {"$numberLong": "7"}})", "a_7"},
      {R"({})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(default_index_name(doc(c.keys)), c.name) << c.keys;
  }
}

TEST(MongoCommands, ClassificationAndLimits) {
  // `row_limit` and `eligibility` answer different questions and can disagree. The first is true
  // for find with a positive limit(); the second says whether a limit may be added automatically.
  struct Case {
    const char* statement;
    StatementKind kind;
    bool read_only;
    bool row_limit;
    AutoLimitEligibility eligibility;
  };
  using enum AutoLimitEligibility;
  // limit(0) shows the difference: MongoDB takes 0 as no limit, so there is no row limit, yet the
  // statement has its own limit() and is left alone. AlreadyLimited also covers writes, DDL and
  // text that does not parse, so none of those gets a limit added. A pipeline with $merge or $out
  // is a write, and runCommand counts as a write even for a ping.
  const Case cases[] = {
      {"db.c.find()", StatementKind::Read, true, false, Eligible},
      {"db.c.find().limit(0)", StatementKind::Read, true, false, AlreadyLimited},
      {"db.c.find().limit(5)", StatementKind::Read, true, true, AlreadyLimited},
      {"db.c.findOne()", StatementKind::Read, true, false, AlreadyLimited},
      {"db.c.count()", StatementKind::Read, true, false, AlreadyLimited},
      {"show dbs", StatementKind::Read, true, false, AlreadyLimited},
      {"db.c.aggregate([])", StatementKind::Read, true, false, Eligible},
      {"db.c.aggregate([{$match: {}}])", StatementKind::Read, true, false, Eligible},
      {"db.c.aggregate([{$match: {}}, {$limit: 3}])", StatementKind::Read, true, false, AlreadyLimited},
      {"db.c.aggregate([{$match: {}}, {$merge: 'out'}])", StatementKind::Write, false, false, AlreadyLimited},
      {"db.c.aggregate([{$out: 'x'}])", StatementKind::Write, false, false, AlreadyLimited},
      {"db.runCommand({ping: 1})", StatementKind::Write, false, false, AlreadyLimited},
      {"db.c.insertOne({})", StatementKind::Write, false, false, AlreadyLimited},
      {"db.c.findOneAndDelete({})", StatementKind::Write, false, false, AlreadyLimited},
      {"db.c.createIndex({a: 1})", StatementKind::Ddl, false, false, AlreadyLimited},
      {"db.c.drop()", StatementKind::Ddl, false, false, AlreadyLimited},
      {"db.dropDatabase()", StatementKind::Ddl, false, false, AlreadyLimited},
      {"not a statement", StatementKind::Unknown, false, false, AlreadyLimited},
  };
  // The three functions take the raw text, and the last row shows that unparsable input must yield
  // a plain answer from each of them and not an exception.
  for (const Case& c : cases) {
    const StatementClassification classification = classify_shell_statement(c.statement);
    EXPECT_EQ(classification.kind, c.kind) << c.statement;
    EXPECT_EQ(classification.is_read_only, c.read_only) << c.statement;
    EXPECT_EQ(shell_statement_has_row_limit(c.statement), c.row_limit) << c.statement;
    EXPECT_EQ(shell_auto_limit_eligibility(c.statement), c.eligibility) << c.statement;
  }
}

TEST(MongoCommands, UpdateCellStatementsReadBack) {
  // The id and the value are written as JSON literals, so a string stays quoted while 5 and true
  // stay bare. A parser reading the statement back therefore sees the original types.
  EXPECT_EQ(update_cell_shell_statement("users", Json("abc"), "name", Json("Bob")),
            R"(db.users.updateOne({_id: "abc"}, {$set: {"name": "Bob"}}))");
  EXPECT_EQ(update_cell_shell_statement("users", Json(5), "ok", Json(true)),
            R"(db.users.updateOne({_id: 5}, {$set: {"ok": true}}))");
  // "a b" cannot follow `db.` as a plain name, so the bracket form is used. Quotes and backslashes
  // are escaped in the id and in the field name, which keeps them inside their string literals.
  EXPECT_EQ(update_cell_shell_statement("a b", Json("x\"y"), "f\\g", Json::array({1})),
            R"(db["a b"].updateOne({_id: "x\"y"}, {$set: {"f\\g": [1]}}))");

  struct Case {
    const char* collection;
    Json id;
    const char* field;
  };
  // Names picked to upset the generated text: quotes and backslashes, dots at the start or
  // doubled, a leading digit, and a collection name that looks like a method call. Each has to
  // come back from the parser as the same plain collection name.
  const Case cases[] = {
      {"users", Json("a\"b\\c"), "name"},
      {"system.profile", Json(7), "x.y"},
      {"users.deleteMany({})", Json("id"), "f"},
      {"1abc", Json::object({{"$oid", "64b7f0c2a1b2c3d4e5f60718"}}), "f"},
      {"a..b", Json("id"), "quote\""},
      {".a", Json("id"), "f"},
  };
  for (const Case& c : cases) {
    const std::string text = update_cell_shell_statement(c.collection, c.id, c.field, Json(1));
    const MongoShellCommand command = parse_shell_command(text);
    // ASSERT, because std::get on the wrong alternative would throw std::bad_variant_access and
    // hide the text that was parsed wrongly.
    ASSERT_TRUE(std::holds_alternative<UpdateCommand>(command)) << text;
    const auto& update = std::get<UpdateCommand>(command);
    EXPECT_EQ(update.collection, c.collection) << text;
    EXPECT_FALSE(update.multi);
    // Builds the expected key by dumping the field as JSON and cutting off the outer quotes, which
    // keeps the escapes. The field quote" is dumped as nine characters with its quotes and its
    // backslash; substr(1, 7) leaves quote\" for use between the quotes written here.
    const std::string expected_set = "{ \"$set\" : { \"" +
                                     Json(std::string(c.field)).dump().substr(1, std::string(Json(std::string(c.field)).dump()).size() - 2) +
                                     "\" : 1 } }";
    // The relaxed form prints the int32 as a bare 1, where the canonical form would wrap it in
    // $numberInt and not match the string above.
    EXPECT_EQ(update.update.relaxed_json(), expected_set) << text;
  }
}

TEST(MongoCommands, RepliesThatFail) {
  struct Case {
    const char* reply;
    const char* code;     // empty when the reply is a success
    const char* message;
  };
  // A missing `ok` counts as success, while zero in any number type, and NaN, count as failure. An
  // errmsg that is not a string is replaced by "Unknown error". Write errors fail a reply even
  // when ok is 1: their messages are joined with "; ", and a write concern error is added at the
  // end. An empty writeErrors list is no failure.
  const Case cases[] = {
      {R"({"ok": 1.0})", "", ""},
      {R"({"ok": 1})", "", ""},
      {R"({"ok": {"$numberLong": "1"}})", "", ""},
      {R"({"n": 3})", "", ""},
      {R"({"ok": 0.0, "errmsg": "no such command"})", "QUERY_001",
       "MongoDB command error: no such command"},
      {R"({"ok": 0.0})", "QUERY_001", "MongoDB command error: Unknown error"},
      {R"({"ok": 0, "errmsg": "int zero"})", "QUERY_001", "MongoDB command error: int zero"},
      {R"({"ok": {"$numberLong": "0"}, "errmsg": 5})", "QUERY_001",
       "MongoDB command error: Unknown error"},
      {R"({"ok": {"$numberDouble": "NaN"}})", "QUERY_001", "MongoDB command error: Unknown error"},
      {R"({"ok": 1.0, "n": 0, "writeErrors": [{"index": 0, "code": 11000, "errmsg": "E11000 duplicate key error"}]})",
       "QUERY_004", "MongoDB write failed: E11000 duplicate key error"},
      {R"({"ok": 1.0, "n": 1, "writeErrors": [{"errmsg": "a"}, {"errmsg": "b"}], "writeConcernError": {"code": 64, "errmsg": "waiting timed out"}})",
       "QUERY_004", "MongoDB write failed: a; b; write concern error: waiting timed out"},
      {R"({"ok": 1.0, "writeErrors": []})", "", ""},
  };
  for (const Case& c : cases) {
    // One block serves both kinds of row. If no exception comes, the expected code must be empty;
    // if one does, its code and message must match, so a success row that throws fails against its
    // empty strings.
    try {
      check_command_reply(doc(c.reply));
      EXPECT_STREQ(c.code, "") << c.reply;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), c.code) << c.reply;
      EXPECT_EQ(e.message(), c.message) << c.reply;
    }
  }
}

TEST(MongoCommands, AffectedCounts) {
  struct Case {
    const char* statement;
    const char* reply;
    std::int64_t count;
  };
  // Updates report nModified and not n, so 3 matched and 2 changed gives 2, and an upsert that
  // only inserts gives 0. A count sent as a double is not read, so n: 3.0 gives 0, while int32 and
  // int64 are. findOneAndDelete takes its count from lastErrorObject and gives 0 without it. DDL
  // statements count as 1, and runCommand passes on n, or 0 if there is none.
  const Case cases[] = {
      {"db.users.insertMany([{a: 1}, {a: 2}])", R"({"ok": 1.0, "n": 2})", 2},
      {"db.users.updateMany({}, {$set: {a: 1}})", R"({"ok": 1.0, "n": 3, "nModified": 2})", 2},
      {"db.users.updateOne({a: 9}, {$set: {b: 1}}, {upsert: true})",
       R"({"ok": 1.0, "n": 1, "nModified": 0, "upserted": [{"index": 0, "_id": 1}]})", 0},
      {"db.users.deleteMany({})", R"({"ok": 1.0, "n": {"$numberLong": "4"}})", 4},
      {"db.users.deleteMany({})", R"({"ok": 1.0, "n": 3.0})", 0},
      {"db.users.findOneAndDelete({a: 1})", R"({"ok": 1.0, "lastErrorObject": {"n": 1}})", 1},
      {"db.users.findOneAndDelete({a: 1})", R"({"ok": 1.0, "value": null})", 0},
      {"db.users.drop()", R"({"ok": 1.0})", 1},
      {"db.createCollection('x')", R"({"ok": 1.0})", 1},
      {"db.users.createIndex({a: 1})", R"({"ok": 1.0})", 1},
      {"db.users.dropIndex('a_1')", R"({"ok": 1.0})", 1},
      {"db.dropDatabase()", R"({"ok": 1.0})", 1},
      {"db.runCommand({ping: 1})", R"({"ok": 1.0})", 0},
      {"db.runCommand({insert: 'users', documents: [{a: 1}]})", R"({"ok": 1.0, "n": 1})", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(affected_count(parse_shell_command(c.statement), doc(c.reply)), c.count)
        << c.statement << " " << c.reply;
  }
  // A read has no affected rows, and asking for them is an error, not a count of 0. ADD_FAILURE is
  // reached only when the call returns normally, so a missing exception cannot pass unnoticed.
  try {
    affected_count(parse_shell_command("db.users.find()"), doc(R"({"ok": 1.0})"));
    ADD_FAILURE() << "a find counted as a write";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Unexpected command type for affected rows");
  }
}

}  // namespace
}  // namespace qv::mongo
