// insertMany's documents written straight into BSON give the bytes (or the error) that the
// Extended JSON reader gives for the same documents through insertOne.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "providers/database/mongodb/command/shell_command.hpp"
#include "providers/database/mongodb/command/shell_grammar.hpp"
#include "providers/database/mongodb/command/shell_values.hpp"

namespace qv::mongo {
namespace {

// The reader's way: insertOne always reads its document through Extended JSON.
std::string read_one(const std::string& document) {
  try {
    // Both the parse and the lookup of the document lie inside the try, so a refusal from either
    // becomes a string that can be compared.
    const auto command = parse_shell_command("db.c.insertOne(" + document + ")");
    // Canonical JSON names the type of each number, so an int32 5 and an int64 5 give different
    // text. Relaxed JSON would print both as 5 and hide a difference between the two routes.
    return std::get<InsertCommand>(command).documents.at(0).canonical_json();
  } catch (const AppError& e) {
    return "error: " + e.message();
  }
}

// Joins the documents into a single statement, so {"{a: 1}", "{b: 2}"} becomes
// db.c.insertMany([{a: 1}, {b: 2}]). The result has one line per document, in the same layout that
// expected_many builds.
std::string read_many(const std::vector<std::string>& documents) {
  std::string statement = "db.c.insertMany([";
  for (std::size_t i = 0; i < documents.size(); ++i) {
    statement += (i ? ", " : "") + documents[i];
  }
  statement += "])";
  try {
    const auto command = std::get<InsertCommand>(parse_shell_command(statement));
    std::string out;
    // The line break after each document must match the one in expected_many, or every comparison
    // would fail.
    for (const BsonDoc& doc : command.documents) out += doc.canonical_json() + "\n";
    return out;
  } catch (const AppError& e) {
    return "error: " + e.message();
  }
}

// Builds what insertMany should give by sending each document through insertOne on its own.
std::string expected_many(const std::vector<std::string>& documents) {
  std::string out;
  for (const std::string& d : documents) {
    const std::string one = read_one(d);
    // The first bad document decides the result and the good ones before it are dropped, because
    // insertMany yields either all of its documents or one error. The prefix can't be confused
    // with a document, whose JSON begins with a brace.
    if (one.starts_with("error: ")) return one;
    out += one + "\n";
  }
  return out;
}

TEST(ShellDirectBson, SameBytesAsTheReader) {
  // No row states its result; both routes only have to agree, whether on bytes or on an error. The
  // numbers sit on both sides of the int32 and int64 limits, such as 2147483647 and 2147483648. Of
  // the bad ObjectIds, one has 23 digits and the other has 24 characters ending in "g". The dates
  // include a leap day, a 29 February in a year without one, second 60 and hour 24. Repeated keys
  // and keys starting with "$" appear at the top level and nested.
  const char* documents[] = {
      "{}",
      "{a: 1, b: -1, c: 0, d: -0, e: 007}",
      "{i: 2147483647, j: 2147483648, k: -2147483648, l: -2147483649}",
      "{m: 9223372036854775807, n: -9223372036854775808, o: 9223372036854775808}",
      "{f: 1.5, g: -2.25, h: 1e3, x: 1E-3, y: 5.0, z: -0.0, t: 1e-400, u: 4.9e-324}",
      "{s: 'text', 'quoted key': \"double\", e: '', u: 'caf\\u00e9 \\u4e2d', n: 'a\\nb\\tc\\\\d\\'e'}",
      "{s: 'é中😀', bad: '\\uD800', raw: '\\q', nul: 'a\\u0000b'}",
      "{t: true, f: false, n: null}",
      "{o: {p: {q: {r: [1, [2, [3, {s: 4}]]]}}}}",
      "{a: [], b: [[], {}], c: [1, 'x', null, true, 2.5]}",
      "{_id: ObjectId('64b7f0c2a1b2c3d4e5f60718'), u: ObjectId(\"64B7F0C2A1B2C3D4E5F60718\")}",
      "{bad: ObjectId('64b7f0c2a1b2c3d4e5f6071')}",
      "{bad: ObjectId('64b7f0c2a1b2c3d4e5f6071g')}",
      "{d: ISODate('2024-01-01T00:00:00Z'), e: new Date('2024-02-29T23:59:59.999Z')}",
      "{d: ISODate('1970-01-01T00:00:00Z'), e: ISODate('9999-12-31T23:59:59.000Z')}",
      "{d: ISODate('2023-02-29T00:00:00Z')}",
      "{d: ISODate('2024-01-01T00:00:00+01:00'), e: ISODate('2024-01-01T00:00:00.5Z')}",
      "{d: ISODate('1969-12-31T23:59:59Z'), e: ISODate('2024-01-01T24:00:00Z')}",
      "{d: ISODate('2024-13-01T00:00:00Z')}",
      "{d: ISODate('2024-01-01T00:00:60Z')}",
      "{d: ISODate('2024-01-01')}",
      "{d: ISODate('garbage')}",
      "{l: NumberLong(5), m: NumberLong(-9223372036854775808), n: NumberLong('42')}",
      "{i: NumberInt(7), j: NumberInt(-2147483648)}",
      "{i: NumberInt(2147483648)}",
      "{l: NumberLong(1.5)}",
      "{l: NumberLong(12345678901234567890)}",
      "{x: NumberDecimal('0.1'), r: /ab+c/i, m: MinKey, y: Timestamp(1, 2)}",
      "{a: 1, a: 2}",
      "{a: {b: 1, b: 2}}",
      "{$set: {a: 1}}",
      "{a: {$gt: 1}}",
      "{a: {$oid: '64b7f0c2a1b2c3d4e5f60718'}}",
      "{a: {$date: '2024-01-01T00:00:00Z'}}",
      "{a: 1e999}",
      "{a: undefined}",
      "{a: ObjectId()}",
      "{'a.b': 1, '': 2, 'n\\u0000ul': 3}",
  };
  for (const char* d : documents) {
    // A list of one document keeps each row apart, so an error in one can't hide the result of
    // another.
    EXPECT_EQ(read_many({d}), expected_many({d})) << d;
  }
  // Documents that go straight next to ones that need the reader, in one statement.
  EXPECT_EQ(read_many({"{a: 1}", "{b: {$gt: 2}}", "{c: 'x'}"}),
            expected_many({"{a: 1}", "{b: {$gt: 2}}", "{c: 'x'}"}));
  // The good first document must not survive here: the expected value is the error of the second
  // one alone.
  EXPECT_EQ(read_many({"{a: 1}", "{b: NumberInt(2147483648)}"}),
            expected_many({"{a: 1}", "{b: NumberInt(2147483648)}"}));
}

// The command's kind, with an insert's documents, or the error.
std::string outcome(const std::string& statement) {
  try {
    const MongoShellCommand command = parse_shell_command(statement);
    std::string out(shell_command_name(command));
    // Kinds other than an insert print just their name, so a row can expect plain "Find".
    if (const auto* insert = std::get_if<InsertCommand>(&command)) {
      out += " " + insert->collection + ":";
      for (const BsonDoc& doc : insert->documents) out += " " + doc.canonical_json();
    }
    return out;
  } catch (const AppError& e) {
    return "error: " + e.message();
  }
}

// The documents start going straight into BSON while the statement is read and then cannot: the
// result, or the error, is that of reading the statement whole.
TEST(ShellDirectBson, DocumentsTakenWhileReadingFallBackWhole) {
  // These documents surround the one under test: two come before it and two after.
  const std::vector<std::string> good = {"{a: 1}", "{b: 'x'}", "{c: [1, {d: 2}]}", "{e: null}"};
  // Each of these goes in third place. Some are valid values, such as NumberDecimal('1.5'), and
  // others end in an error, such as ObjectId('bad') or the bare 5, which isn't a document.
  const char* thirds[] = {"{$set: {c: 1}}", "{c: NumberDecimal('1.5')}", "{c: ObjectId('bad')}",
                          "5", "{c: undefined}", "{c: 1, c: 2}", "{c: {d: 1, d: 2}}", "{c: 1e999}"};
  for (const char* third : thirds) {
    std::vector<std::string> documents = good;
    // Inserting at index 2 gives {a: 1}, {b: 'x'}, third, {c: [1, {d: 2}]}, {e: null}. If
    // documents read before the third were kept and then read again, or lost, the list would
    // differ in length or order.
    documents.insert(documents.begin() + 2, third);
    EXPECT_EQ(read_many(documents), expected_many(documents)) << third;
  }

  // A syntax error after several documents: the report of the whole statement.
  const char* broken[] = {
      "db.c.insertMany([{a: 1}, {b: 2}, {c: 3} {d: 4}])",
      "db.c.insertMany([{a: 1}, {b: 2}, {c: }])",
      "db.c.insertMany([{a: 1}, {b: 2}]",
      "db.c.insertMany([{a: 1}, {b: 2}]) x",
      "db.c.insertMany([{a: 1}]).insertMany([{b: 2}, ?])",
  };
  for (const char* statement : broken) {
    std::vector<ParseNode> nodes;
    ShellSyntaxError error;
    // Read without a sink, the grammar gives the plain error report to compare with. ASSERT is
    // needed because after a match the error would describe nothing and the next comparison would
    // mean nothing.
    ASSERT_FALSE(parse_query_text(statement, nodes, error)) << statement;
    // The expected message is built from the grammar's own report, so position and wording must be
    // the same on both paths.
    EXPECT_EQ(outcome(statement), "error: Invalid MongoDB query: " + syntax_error_text(error))
        << statement;
  }
  // One report is also written out in full, so that both paths can't drift together unnoticed.
  // Column 38 is the 3 in "{c: 3}", not the place of the missing comma: a comma isn't a named
  // rule, so the furthest named failure is the attempt to read that value.
  EXPECT_EQ(outcome(broken[0]),
            "error: Invalid MongoDB query:  --> 1:38\n  |\n1 | " + std::string(broken[0]) +
                "\n  |                                      ^---\n  |\n  = expected call, object, "
                "array, string, or regex");

  // The outcome is a std::string here, while the statement stays a plain literal.
  struct Case {
    const char* statement;
    std::string outcome;
  };
  // The first two rows show the order of checks: the options are read before the argument count is
  // judged, so 1e999 is reported first, while valid options get the message about an array. In a
  // chain only the first method after the collection decides: a second insertMany adds no
  // documents, and one that follows find() leaves a plain Find.
  const Case cases[] = {
      {"db.c.insertMany([{a: 1}, {b: 2}], {x: 1e999})", "error: Invalid number: 1e999"},
      {"db.c.insertMany([{a: 1}, {b: 2}], {ordered: false})",
       "error: insertMany() expects an array of documents"},
      {"db.c.insertMany([{a: 1}]).insertMany([{b: 2}, {c: 3}])",
       "Insert c: { \"a\" : { \"$numberInt\" : \"1\" } }"},
      {"db.getCollection('x').insertMany([{a: 1}, {b: 2},])",
       "Insert x: { \"a\" : { \"$numberInt\" : \"1\" } } { \"b\" : { \"$numberInt\" : \"2\" } }"},
      {"db.c.find({}).insertMany([{a: 1}])", "Find"},
      {"db.insertMany([{a: 1}])", "error: unsupported method: db.insertMany()"},
      {"db.c.insertMany([])", "Insert c:"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.statement), c.outcome) << c.statement;
  }
}

TEST(ShellDirectBson, DeepAndWideDocuments) {
  // The depths lie on both sides of 64 and 100. The document around the arrays adds a level, so
  // depth 63 makes 64 nested containers. Whatever a depth leads to, document or error, must be the
  // same for both routes.
  for (const int depth : {10, 63, 64, 65, 99, 100, 101, 150}) {
    const std::string deep = std::string(static_cast<std::size_t>(depth), '[') + "1" +
                             std::string(static_cast<std::size_t>(depth), ']');
    EXPECT_EQ(read_many({"{v: " + deep + "}"}), expected_many({"{v: " + deep + "}"})) << depth;
  }
  for (const int keys : {33, 200}) {
    std::string wide = "{";
    // Each field ends in ", ", so the closing brace follows a trailing comma, which the grammar
    // accepts.
    for (int i = 0; i < keys; ++i) wide += "k" + std::to_string(i) + ": " + std::to_string(i) + ", ";
    EXPECT_EQ(read_many({wide + "}"}), expected_many({wide + "}"})) << keys;
    // Both sizes are above 7, so k7 is already there and this last field repeats it. The duplicate
    // is far from the first use, so it is noticed only if all earlier keys are compared.
    EXPECT_EQ(read_many({wide + "k7: 0}"}), expected_many({wide + "k7: 0}"})) << keys;
  }
}

// Random documents from a small vocabulary of values, each read both ways.
std::string random_value(std::mt19937& rng, int depth) {
  // The leaves mix plain literals with constructors, a regex and MaxKey, so one document can hold
  // values of many kinds side by side.
  static const char* leaves[] = {
      "0", "-1", "2147483648", "-9223372036854775808", "3.25", "-1e-7", "1e21", "'s'", "\"t\\\"q\"",
      "'ü\\n'", "true", "false", "null", "ObjectId('0123456789abcdef01234567')",
      "ISODate('2001-09-09T01:46:40Z')", "ISODate('2000-02-29T12:00:00.123Z')", "NumberLong(-3)",
      "NumberInt(12)", "NumberLong('7')", "NumberDecimal('1.5')", "/x/m", "MaxKey"};
  // Of the ten picks, 0 makes an array, 1 an object and the other eight a leaf. From depth 4 on
  // every pick gives a leaf, which ends the recursion.
  const int pick = static_cast<int>(rng() % 10);
  if (depth < 4 && pick == 0) {
    std::string out = "[";
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + random_value(rng, depth + 1);
    return out + "]";
  }
  if (depth < 4 && pick == 1) {
    std::string out = "{";
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      // About one key in eight starts with "$", and the number is 0 to 4, so an object of three
      // fields often repeats a key. Both cases are meant to occur within nested objects.
      out += (i ? ", " : "") + std::string(rng() % 8 == 0 ? "$k" : "k") + std::to_string(rng() % 5) + ": " +
             random_value(rng, depth + 1);
    }
    return out + "}";
  }
  // The index is taken from the array's size, so a leaf can be added without touching this line.
  return leaves[rng() % (sizeof leaves / sizeof leaves[0])];
}

TEST(ShellDirectBson, RandomDocumentsReadBothWays) {
  // A fixed seed lets the same build draw the same documents on each run, so a failure can be
  // repeated.
  std::mt19937 rng(20240101);
  for (int round = 0; round < 400; ++round) {
    std::string document = "{";
    const int n = static_cast<int>(rng() % 6);
    // Up to five fields share the names f0 to f6, so repeated keys also occur at the top level.
    // Values start at depth 1 because the document itself is the outermost level.
    for (int i = 0; i < n; ++i) document += (i ? ", " : "") + ("f" + std::to_string(rng() % 7)) + ": " + random_value(rng, 1);
    document += "}";
    EXPECT_EQ(read_many({document}), expected_many({document})) << document;
  }
}

}  // namespace
}  // namespace qv::mongo
