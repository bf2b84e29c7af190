// Statements into command records, every statement's refusals, and truncated statements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/database/mongodb/command/shell_command.hpp"
#include "support/errors/errors.hpp"

namespace qv::mongo {
namespace {

// Relaxed Extended JSON keeps the expected strings in the tables short, such as { "a" : 1 }. The
// overload below handles the optional documents of a record.
std::string j(const BsonDoc& doc) { return doc.relaxed_json(); }
// An absent document prints as "-", so it can't be mistaken for one that is present but empty,
// which prints as "{ }". The tables rely on this: find() gives a filter of "{ }" but "sort=-".
std::string j(const std::optional<BsonDoc>& doc) { return doc ? doc->relaxed_json() : "-"; }
// Absent and zero print differently: limit(0) shows as "limit=0", while a find without a limit
// shows as "limit=-".
std::string n(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "-"; }
std::string b(bool v) { return v ? "true" : "false"; }

// A record as one line: its kind, collection and fields.
std::string describe(const MongoShellCommand& command) {
  // Every line begins with the record's kind, so a statement that turns into the wrong kind fails
  // even when its fields look alike.
  std::string out(shell_command_name(command));
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        // Inside the generic lambda this test is simply false for a record type with no collection
        // member, so DropDatabase and RunCommand print without one. Create has no branch below, so
        // the "logs" in "Create logs" comes from here.
        if constexpr (requires { c.collection; }) {
          out += " " + c.collection;
        }
        // The chain has to be if constexpr: each branch names fields that only its own record type
        // has, and the branches not chosen are never instantiated for the other types. A record
        // that matches no branch, such as Drop or ListIndexes, prints just its name and, if it has
        // one, its collection.
        if constexpr (std::is_same_v<T, FindCommand>) {
          out += " " + j(c.filter) + " proj=" + j(c.projection) + " sort=" + j(c.sort) +
                 " skip=" + n(c.skip) + " limit=" + n(c.limit) + " maxTimeMS=" + n(c.max_time_ms);
        } else if constexpr (std::is_same_v<T, FindOneCommand>) {
          // Only the filter is printed here. A findOne with a projection arrives as a Find record
          // with limit=1, and so takes the branch above.
          out += " " + j(c.filter);
        } else if constexpr (std::is_same_v<T, CountCommand>) {
          out += " " + j(c.query);
        } else if constexpr (std::is_same_v<T, DistinctCommand>) {
          out += " key=" + c.key;
        } else if constexpr (std::is_same_v<T, AggregateCommand>) {
          out += " [";
          for (std::size_t i = 0; i < c.pipeline.size(); ++i) {
            // The separator goes in front of each stage except the first, so an empty pipeline
            // prints as "[]".
            out += (i ? ", " : "") + j(c.pipeline[i]);
          }
          // The options are printed even when the statement gave none. They then show as "{ }",
          // not "-".
          out += "] " + j(c.options);
        } else if constexpr (std::is_same_v<T, InsertCommand>) {
          out += " [";
          for (std::size_t i = 0; i < c.documents.size(); ++i) {
            out += (i ? ", " : "") + j(c.documents[i]);
          }
          out += "]";
        } else if constexpr (std::is_same_v<T, UpdateCommand>) {
          // updateOne and updateMany share this record and differ in multi, so the flag must be
          // printed to tell them apart.
          out += " " + j(c.filter) + " " + j(c.update) + " multi=" + b(c.multi) +
                 " upsert=" + b(c.upsert);
        } else if constexpr (std::is_same_v<T, ReplaceCommand>) {
          out += " " + j(c.filter) + " " + j(c.replacement) + " upsert=" + b(c.upsert);
        } else if constexpr (std::is_same_v<T, DeleteCommand>) {
          // deleteOne and deleteMany share a record in the same way, with many as the difference.
          out += " " + j(c.filter) + " many=" + b(c.many);
        } else if constexpr (std::is_same_v<T, FindAndModifyCommand>) {
          // One record serves findOneAndUpdate, findOneAndReplace and findOneAndDelete. A delete
          // shows as "update=-" with "remove=true", while the other two carry an update document
          // and "remove=false".
          out += " " + j(c.query) + " update=" + j(c.update) + " fields=" + j(c.fields) +
                 " sort=" + j(c.sort) + " remove=" + b(c.remove) + " new=" + b(c.return_new) +
                 " upsert=" + b(c.upsert);
        } else if constexpr (std::is_same_v<T, CreateIndexesCommand>) {
          out += " " + j(c.keys) + " " + j(c.options);
        } else if constexpr (std::is_same_v<T, DropIndexesCommand>) {
          // The index is a variant: dropIndex('a_1') holds a name and dropIndex({a: 1}) holds a
          // key document. The prefixes "name=" and "keys=" show which one was stored.
          if (const auto* name = std::get_if<std::string>(&c.index)) {
            out += " name=" + *name;
          } else {
            out += " keys=" + j(std::get<BsonDoc>(c.index));
          }
        } else if constexpr (std::is_same_v<T, RunCommandCommand>) {
          out += " " + j(c.command);
        }
      },
      command);
  return out;
}

// Turns a statement into one comparable string, whether it parses or is refused, so both tables
// below can use the same loop. An exception of another type isn't caught here and fails the test
// that called it.
std::string outcome(const std::string& statement) {
  try {
    return describe(parse_shell_command(statement));
  } catch (const AppError& e) {
    // The code is checked here for every refusal, which lets the tables list messages only. EXPECT
    // rather than ASSERT lets the function go on and return the message for its own comparison.
    EXPECT_EQ(e.code(), "QUERY_001") << statement;
    return "error: " + e.message();
  }
}

// Both texts are C strings, so a zero byte in a row would cut it short. Bytes that aren't valid
// UTF-8 can still be written, as the '\xff' row does.
struct Case {
  const char* statement;
  const char* outcome;
};

// Several rows pin choices that are easy to break. A find on "system.users" gets limit=1000 unless
// the statement sets its own, while a collection named just "system" gets no limit. A later
// limit() or sort() without an argument clears the earlier one. A closing count() keeps the filter
// and drops the cursor settings, so even limit('x') before it isn't refused.
TEST(ShellCommand, StatementsToRecords) {
  // Options are read leniently in the update rows: upsert must be the boolean true, so "upsert: 1"
  // gives false; of two upsert keys the first one counts; and an options argument that isn't a
  // document, or a fourth argument, is ignored. For findOneAndUpdate, "returnDocument: 'after'"
  // and "returnNewDocument: true" both give new=true. The argument of estimatedDocumentCount
  // leaves no trace in the record.
  const Case cases[] = {
      {"show dbs", "ListDatabases"},
      {"show databases;", "ListDatabases"},
      {"show collections", "ListCollections"},
      {"db.getCollectionNames()", "ListCollections"},
      {"  \u3000db.users.find()\u00a0 ", "Find users { } proj=- sort=- skip=- limit=- maxTimeMS=-"},
      {"db.system.users.find()",
       "Find system.users { } proj=- sort=- skip=- limit=1000 maxTimeMS=-"},
      {"db.system.users.find().limit(5)",
       "Find system.users { } proj=- sort=- skip=- limit=5 maxTimeMS=-"},
      {"db.system.find()", "Find system { } proj=- sort=- skip=- limit=- maxTimeMS=-"},
      {"db.users.find({a: 1}, {b: 1}).sort({c: -1}).skip(10).limit(5).maxTimeMS(200)",
       "Find users { \"a\" : 1 } proj={ \"b\" : 1 } sort={ \"c\" : -1 } skip=10 limit=5 "
       "maxTimeMS=200"},
      {"db.users.find().limit(0)", "Find users { } proj=- sort=- skip=- limit=0 maxTimeMS=-"},
      {"db.users.find().limit(5).limit()",
       "Find users { } proj=- sort=- skip=- limit=- maxTimeMS=-"},
      {"db.users.find({a: 1}).limit(5).count()", "Count users { \"a\" : 1 }"},
      {"db.users.find().limit('x').count()", "Count users { }"},
      {"db.users.find().sort({a: 1}).sort()",
       "Find users { } proj=- sort=- skip=- limit=- maxTimeMS=-"},
      {"db.users.find().pretty()", "Find users { } proj=- sort=- skip=- limit=- maxTimeMS=-"},
      {"db.users.findOne({a: 1})", "FindOne users { \"a\" : 1 }"},
      {"db.users.findOne()", "FindOne users { }"},
      {"db.users.findOne({a: 1}, {b: 1})",
       "Find users { \"a\" : 1 } proj={ \"b\" : 1 } sort=- skip=- limit=1 maxTimeMS=-"},
      {"db.users.count()", "Count users { }"},
      {"db.users.countDocuments({a: 1})", "Count users { \"a\" : 1 }"},
      {"db.users.estimatedDocumentCount({x: 1})", "EstimatedCount users"},
      {"db.users.distinct('a')", "Distinct users key=a"},
      {"db.users.aggregate([{$match: {a: 1}}, {$limit: 2}])",
       "Aggregate users [{ \"$match\" : { \"a\" : 1 } }, { \"$limit\" : 2 }] { }"},
      {"db.users.aggregate([], {allowDiskUse: true})", "Aggregate users [] { \"allowDiskUse\" : true }"},
      {"db.c.aggregate([{$count: 'n'}]).toArray()", "Aggregate c [{ \"$count\" : \"n\" }] { }"},
      {"db.users.insertOne({a: 1})", "Insert users [{ \"a\" : 1 }]"},
      {"db.users.insertMany([{a: 1}, {b: 2}])", "Insert users [{ \"a\" : 1 }, { \"b\" : 2 }]"},
      {"db.users.insertMany([])", "Insert users []"},
      {"db.users.updateOne({a: 1}, {$set: {b: 2}})",
       "Update users { \"a\" : 1 } { \"$set\" : { \"b\" : 2 } } multi=false upsert=false"},
      {"db.users.updateOne({a: 1}, {$set: {b: 2}}, {upsert: true})",
       "Update users { \"a\" : 1 } { \"$set\" : { \"b\" : 2 } } multi=false upsert=true"},
      {"db.users.updateMany({}, {$set: {b: 2}}, {upsert: 1})",
       "Update users { } { \"$set\" : { \"b\" : 2 } } multi=true upsert=false"},
      {"db.users.updateMany({}, {}, 'x', 'ignored')",
       "Update users { } { } multi=true upsert=false"},
      {"db.users.updateOne({}, {}, {upsert: true, upsert: false})",
       "Update users { } { } multi=false upsert=true"},
      {"db.users.replaceOne({a: 1}, {a: 2}, {upsert: true})",
       "Replace users { \"a\" : 1 } { \"a\" : 2 } upsert=true"},
      {"db.users.deleteOne({a: 1})", "Delete users { \"a\" : 1 } many=false"},
      {"db.users.deleteMany()", "Delete users { } many=true"},
      {"db.users.findOneAndUpdate({a: 1}, {$set: {b: 2}}, {returnDocument: 'after', "
       "projection: {b: 1}})",
       "FindAndModify users { \"a\" : 1 } update={ \"$set\" : { \"b\" : 2 } } fields={ \"b\" : 1 "
       "} sort=- remove=false new=true upsert=false"},
      {"db.users.findOneAndUpdate({a: 1}, {$set: {b: 2}}, {returnNewDocument: true, upsert: "
       "true, sort: {a: -1}})",
       "FindAndModify users { \"a\" : 1 } update={ \"$set\" : { \"b\" : 2 } } fields=- sort={ "
       "\"a\" : -1 } remove=false new=true upsert=true"},
      {"db.users.findOneAndReplace({a: 1}, {a: 2}, {returnDocument: 'before'})",
       "FindAndModify users { \"a\" : 1 } update={ \"a\" : 2 } fields=- sort=- remove=false "
       "new=false upsert=false"},
      {"db.users.findOneAndDelete({a: 1}, {sort: {a: 1}})",
       "FindAndModify users { \"a\" : 1 } update=- fields=- sort={ \"a\" : 1 } remove=true "
       "new=false upsert=false"},
      {"db.users.createIndex({a: 1})", "CreateIndexes users { \"a\" : 1 } { }"},
      {"db.users.createIndex({a: 1}, {unique: true})",
       "CreateIndexes users { \"a\" : 1 } { \"unique\" : true }"},
      {"db.users.dropIndex('a_1')", "DropIndexes users name=a_1"},
      {"db.users.dropIndex({a: 1})", "DropIndexes users keys={ \"a\" : 1 }"},
      {"db.users.getIndexes()", "ListIndexes users"},
      {"db.users.drop()", "Drop users"},
      {"db.getCollection('users').drop()", "Drop users"},
      {"db.getCollection('a.b c').find().limit(1)",
       "Find a.b c { } proj=- sort=- skip=- limit=1 maxTimeMS=-"},
      {"db['my coll'].find()", "Find my coll { } proj=- sort=- skip=- limit=- maxTimeMS=-"},
      {"db[\"a\\\"b\"].drop()", "Drop a\"b"},
      {"db.createCollection('logs')", "Create logs"},
      {"db.dropDatabase()", "DropDatabase"},
      {"db.runCommand({ping: 1})", "RunCommand { \"ping\" : 1 }"},
  };
  for (const Case& c : cases) {
    // The statement is added to the failure text because two rows can have the same outcome, as
    // "show dbs" and "show databases;" do.
    EXPECT_EQ(outcome(c.statement), c.outcome) << c.statement;
  }
}

// The refusals come from different stages. Text that the grammar can't match gives "Invalid
// MongoDB query" with a position. Text that matches but makes no sense as a command gives a
// message naming the method, as with getCollection('users') and nothing after it. Bad values, such
// as 1e999 or ObjectId(), have messages of their own.
TEST(ShellCommand, RefusedStatements) {
  // Wording differs by cause and is compared exactly: limit(-1) and limit(2.5) are numbers of the
  // wrong kind and ask for "a non-negative integer", while skip('a') asks for "a number".
  // updateOne with one argument reports "update()", not its own name. In "db.users.find(" the text
  // has 14 characters, so the error stands at column 15, just past the end. The '\xff' row has no
  // position, only the UTF-8 message.
  const Case cases[] = {
      {"db.users.find().limit(-1)", "error: limit() argument must be a non-negative integer"},
      {"db.users.find().limit(2.5)", "error: limit() argument must be a non-negative integer"},
      {"db.users.find().skip('a')", "error: skip() argument must be a number"},
      {"db.users.find().maxTimeMS(null)", "error: maxTimeMS() argument must be a number"},
      {"db.users.find().sort(1)", "error: Expected a document, got Int32"},
      {"db.users.find({}, {}, {})",
       "error: find() accepts at most 2 arguments (filter, projection)"},
      {"db.users.findOne({}, {}, {})",
       "error: findOne() accepts at most 2 arguments (filter, projection)"},
      {"db.users.count({a: 1}, {})", "error: count() accepts at most 1 argument"},
      {"db.users.deleteOne({}, {})", "error: deleteOne() accepts at most 1 argument"},
      {"db.users.distinct('a', {b: 1})", "error: distinct() expects a single field name string"},
      {"db.users.distinct(1)", "error: distinct() expects a single field name string"},
      {"db.users.aggregate({$match: {}})", "error: Aggregation pipeline must be an array"},
      {"db.users.aggregate(['x'])", "error: Pipeline stage must be a document, got String"},
      {"db.users.aggregate()", "error: aggregate() expects (pipeline) or (pipeline, options)"},
      {"db.users.aggregate([], {}, {})",
       "error: aggregate() expects (pipeline) or (pipeline, options)"},
      {"db.users.insertOne()", "error: insertOne() expects a single document"},
      {"db.users.insertOne([1])", "error: Expected a document, got Array"},
      {"db.users.insertMany({a: 1})", "error: insertMany() expects an array of documents"},
      {"db.users.insertMany([{a: 1}, 2])", "error: Expected a document, got Int32"},
      {"db.users.updateOne({a: 1})", "error: update() expects (filter, update)"},
      {"db.users.replaceOne({a: 1})", "error: replaceOne() expects (filter, replacement)"},
      {"db.users.findOneAndDelete()", "error: findOneAndDelete() expects (filter)"},
      {"db.users.findOneAndUpdate({})",
       "error: findOneAndUpdate() / findOneAndReplace() expects (filter, update)"},
      {"db.users.findOneAndUpdate({}, {}, {projection: 1})",
       "error: Expected a document, got Int32"},
      {"db.users.createIndex()", "error: createIndex() expects (keys) or (keys, options)"},
      {"db.users.dropIndex()", "error: dropIndex() expects an index name or key spec"},
      {"db.users.dropIndex(1)", "error: Expected a document, got Int32"},
      {"db.getCollection('users')", "error: getCollection() needs a following operation"},
      {"db.getCollection(5).find()", "error: getCollection() expects a collection name string"},
      {"db.getCollection('a', 'b').find()",
       "error: getCollection() expects a collection name string"},
      {"db.runCommand()", "error: runCommand() expects a single command document"},
      {"db.runCommand('ping')", "error: Expected a document, got String"},
      {"db.createCollection(1)", "error: createCollection() expects a collection name string"},
      {"db.find()", "error: unsupported method: db.find()"},
      {"db.users.frobnicate()", "error: unsupported method: db.users.frobnicate()"},
      {"db.users.find(ObjectId())", "error: unknown constructor: ObjectId()"},
      {"db.users.find({a: 1e999})", "error: Invalid number: 1e999"},
      {"   ", "error: Invalid MongoDB query:  --> 1:1\n  |\n1 | \n  | ^---\n  |\n  = expected "
              "query"},
      {"db.users.find(", "error: Invalid MongoDB query:  --> 1:15\n  |\n1 | db.users.find(\n  | "
                         "              ^---\n  |\n  = expected value"},
      {"db.c.find('\xff')", "error: Invalid MongoDB query: the statement is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // The helper also checks QUERY_001 for each row, so a message that is right under a different
    // code still fails.
    EXPECT_EQ(outcome(c.statement), c.outcome) << c.statement;
  }
}

// Every prefix of a valid statement is either a statement itself or refused with QUERY_001;
// nothing else escapes, and the full text still parses.
TEST(ShellCommand, EveryTruncatedPrefix) {
  // Together the statements hold most kinds of token: regexes with an escaped slash, both quote
  // styles, escapes, trailing commas, constructors, both comment forms and a two-byte character.
  // Cutting them at each character therefore ends the text inside each of these at least once.
  const char* statements[] = {
      "show collections;",
      "db.users.find({age: {$gt: 30}, name: /^a\\/b/i}, {_id: 0}).sort({a: -1}).limit(10)",
      "db['audit log'].insertOne({at: ISODate('2024-01-01T00:00:00Z'), id: "
      "ObjectId(\"64b7f0c2a1b2c3d4e5f60718\"), n: NumberLong(5), tags: ['a', \"b\",], x: null})",
      "db.getCollection(\"odd \\\"name\\\"\").updateMany({}, {$set: {t: Timestamp(1, 2)}}, "
      "{upsert: true}) // done",
      "db.c.aggregate([{$match: {v: {$in: [MinKey, MaxKey, NaN, -1.5e3]}}}], {}) /* end */",
      "db.runCommand({collStats: 'c', scale: 1024, bin: BinData(4, 'AAEC'), u: "
      "UUID('123e4567-e89b-12d3-a456-426614174000'), d: new Date('2024-01-01T00:00:00Z')});",
      "db.c.find({'caf\xC3\xA9': '\\u00e9\\n'})",
      "db.c.insertMany([{a: 1, b: [2, {c: 'x'}]}, {d: ObjectId('64b7f0c2a1b2c3d4e5f60718')}, "
      "{e: NumberLong(7), f: ISODate('2024-01-01T00:00:00Z')}, {g: /x/i},])",
  };
  for (const char* statement : statements) {
    // The copy gives the length and the substr calls that the loop needs.
    const std::string text = statement;
    // The loop below stops before the full length, so the whole statement is checked here. This
    // also shows that a refused prefix is due to the cut and not to the statement itself.
    EXPECT_NO_THROW(parse_shell_command(text)) << text;
    // Starting at 0 includes the empty prefix, which must be refused like the others and not
    // crash.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character. For "\xC3\xA9", a cut before 0xC3
      // is tested (0xC3 & 0xC0 is 0xC0), but a cut before 0xA9 is skipped (0xA9 & 0xC0 is 0x80),
      // since it would leave half a character at the end.
      if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        continue;  // not a character boundary
      }
      const std::string prefix = text.substr(0, cut);
      try {
        // The result is dropped on purpose, as success is a valid outcome too: "show collections;"
        // without its last character is still a statement.
        parse_shell_command(prefix);
      } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "QUERY_001") << prefix;
      } catch (...) {
        // Catching everything else here ties the failure to the prefix that caused it and lets the
        // remaining prefixes run.
        ADD_FAILURE() << "unexpected exception for " << prefix;
      }
    }
  }
}

}  // namespace
}  // namespace qv::mongo
