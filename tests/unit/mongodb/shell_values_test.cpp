// Shell values through Extended JSON into BSON, pinned against libbson's reader.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <string>

#include "providers/database/mongodb/command/shell_command.hpp"
#include "providers/database/mongodb/command/shell_values.hpp"

namespace qv::mongo {
namespace {

// The value written as the field v of an inserted document.
BsonDoc document_of(const std::string& value) {
  // The value is pasted into the statement as source text, so it must carry its own quotes, and it
  // passes through the same parsing as a typed command. For 5 the statement is db.c.insertOne({v:
  // 5}).
  const MongoShellCommand command = parse_shell_command("db.c.insertOne({v: " + value + "})");
  // A statement that parses as another command, or an insert without documents, throws here and
  // fails the calling test.
  return std::get<InsertCommand>(command).documents.at(0);
}

// Returns the message of the AppError that parsing throws, so callers can compare the exact text
// or its beginning. Other exception types pass through and fail the test.
std::string error_of(const std::string& statement) {
  try {
    parse_shell_command(statement);
  } catch (const AppError& e) {
    // A non-fatal check, so a wrong code is reported and the message still reaches the caller's
    // own comparison.
    EXPECT_EQ(e.code(), "QUERY_001") << statement;
    return e.message();
  }
  // A statement that is accepted yields this text, which matches none of the expected messages, so
  // the caller's check fails readably.
  return "(no error)";
}

TEST(ShellValues, NumbersAndWrappersAsLibbsonReadsThem) {
  struct Case {
    const char* value;
    bson_type_t type;
    const char* canonical;  // the field's canonical Extended JSON
  };
  // Integers take the narrowest type that holds them: 2147483647 is an int32, one more is an
  // int64, and past 9223372036854775807 the value becomes a double. Doubles of that size lie 2048
  // apart, so 12345678901234567890 rounds to 12345678901234567168. A fraction or exponent gives a
  // double even for a whole value, and 1e-400 underflows to zero. The +01:00 date is the same
  // instant as the UTC one. Binary subtypes are decimal in the shell and hexadecimal in the JSON,
  // so 128 shows as 80. A repeated key keeps its first position and its last value.
  const Case cases[] = {
      {"5", BSON_TYPE_INT32, R"({ "$numberInt" : "5" })"},
      {"-2147483648", BSON_TYPE_INT32, R"({ "$numberInt" : "-2147483648" })"},
      {"2147483647", BSON_TYPE_INT32, R"({ "$numberInt" : "2147483647" })"},
      {"2147483648", BSON_TYPE_INT64, R"({ "$numberLong" : "2147483648" })"},
      {"-2147483649", BSON_TYPE_INT64, R"({ "$numberLong" : "-2147483649" })"},
      {"9223372036854775807", BSON_TYPE_INT64, R"({ "$numberLong" : "9223372036854775807" })"},
      {"9223372036854775808", BSON_TYPE_DOUBLE, R"({ "$numberDouble" : "9223372036854775808.0" })"},
      {"12345678901234567890", BSON_TYPE_DOUBLE,
       R"({ "$numberDouble" : "12345678901234567168.0" })"},
      {"-0", BSON_TYPE_INT32, R"({ "$numberInt" : "0" })"},
      {"007", BSON_TYPE_INT32, R"({ "$numberInt" : "7" })"},
      {"5.0", BSON_TYPE_DOUBLE, R"({ "$numberDouble" : "5.0" })"},
      {"1e3", BSON_TYPE_DOUBLE, R"({ "$numberDouble" : "1000.0" })"},
      {"1e-400", BSON_TYPE_DOUBLE, R"({ "$numberDouble" : "0.0" })"},
      {"NumberInt(7)", BSON_TYPE_INT32, R"({ "$numberInt" : "7" })"},
      {"NumberLong(5)", BSON_TYPE_INT64, R"({ "$numberLong" : "5" })"},
      {"NumberLong('5')", BSON_TYPE_INT64, R"({ "$numberLong" : "5" })"},
      {"NumberDecimal('0.1')", BSON_TYPE_DECIMAL128, R"({ "$numberDecimal" : "0.1" })"},
      {"Decimal128(0.1)", BSON_TYPE_DECIMAL128, R"({ "$numberDecimal" : "0.1" })"},
      {"NumberDecimal(1e21)", BSON_TYPE_DECIMAL128, R"({ "$numberDecimal" : "1E+21" })"},
      {"ObjectId('64b7f0c2a1b2c3d4e5f60718')", BSON_TYPE_OID,
       R"({ "$oid" : "64b7f0c2a1b2c3d4e5f60718" })"},
      {"new ObjectId(\"64b7f0c2a1b2c3d4e5f60718\")", BSON_TYPE_OID,
       R"({ "$oid" : "64b7f0c2a1b2c3d4e5f60718" })"},
      {"{$oid: '64b7f0c2a1b2c3d4e5f60718'}", BSON_TYPE_OID,
       R"({ "$oid" : "64b7f0c2a1b2c3d4e5f60718" })"},
      {"ISODate('2024-01-01T00:00:00Z')", BSON_TYPE_DATE_TIME,
       R"({ "$date" : { "$numberLong" : "1704067200000" } })"},
      {"new Date('2024-01-01T01:00:00+01:00')", BSON_TYPE_DATE_TIME,
       R"({ "$date" : { "$numberLong" : "1704067200000" } })"},
      {"UUID('123e4567-e89b-12d3-a456-426614174000')", BSON_TYPE_BINARY,
       R"({ "$binary" : { "base64" : "Ej5FZ+ibEtOkVkJmFBdAAA==", "subType" : "04" } })"},
      {"BinData(0, 'AAEC')", BSON_TYPE_BINARY,
       R"({ "$binary" : { "base64" : "AAEC", "subType" : "00" } })"},
      {"BinData(128, 'AAEC')", BSON_TYPE_BINARY,
       R"({ "$binary" : { "base64" : "AAEC", "subType" : "80" } })"},
      {"Timestamp(1700000000, 1)", BSON_TYPE_TIMESTAMP,
       R"({ "$timestamp" : { "t" : 1700000000, "i" : 1 } })"},
      {"RegExp('^a')", BSON_TYPE_REGEX,
       R"({ "$regularExpression" : { "pattern" : "^a", "options" : "" } })"},
      {"RegExp('^a', 'i')", BSON_TYPE_REGEX,
       R"({ "$regularExpression" : { "pattern" : "^a", "options" : "i" } })"},
      {"/a\\.b/mi", BSON_TYPE_REGEX,
       R"({ "$regularExpression" : { "pattern" : "a\\.b", "options" : "im" } })"},
      // libbson keeps only the flags it knows (i, l, m, s, u, x), sorted.
      {"/a/gimsx", BSON_TYPE_REGEX,
       R"({ "$regularExpression" : { "pattern" : "a", "options" : "imsx" } })"},
      {"MinKey", BSON_TYPE_MINKEY, R"({ "$minKey" : 1 })"},
      {"MaxKey", BSON_TYPE_MAXKEY, R"({ "$maxKey" : 1 })"},
      {"NaN", BSON_TYPE_DOUBLE, R"({ "$numberDouble" : "NaN" })"},
      {"Infinity", BSON_TYPE_DOUBLE, R"({ "$numberDouble" : "Infinity" })"},
      {"true", BSON_TYPE_BOOL, "true"},
      {"null", BSON_TYPE_NULL, "null"},
      {"'x'", BSON_TYPE_UTF8, R"("x")"},
      {"[1, 'a']", BSON_TYPE_ARRAY, R"([ { "$numberInt" : "1" }, "a" ])"},
      {"{$gt: 5}", BSON_TYPE_DOCUMENT, R"({ "$gt" : { "$numberInt" : "5" } })"},
      {"{b: 1, a: 2, b: 3}", BSON_TYPE_DOCUMENT,
       R"({ "b" : { "$numberInt" : "3" }, "a" : { "$numberInt" : "2" } })"},
  };
  for (const Case& c : cases) {
    const BsonDoc doc = document_of(c.value);
    bson_iter_t iter;
    // Must be fatal, because the type check below reads through the iterator, which needs to stand
    // on the field v.
    ASSERT_TRUE(bson_iter_init_find(&iter, doc.get(), "v")) << c.value;
    EXPECT_EQ(bson_iter_type(&iter), c.type) << c.value;
    // Comparing the whole document also shows that nothing was added beside v, such as an _id. For
    // 5 the full text is { "v" : { "$numberInt" : "5" } }.
    EXPECT_EQ(doc.canonical_json(), std::string("{ \"v\" : ") + c.canonical + " }") << c.value;
  }
}

TEST(ShellValues, RefusedValues) {
  struct Case {
    const char* value;
    const char* message;
  };
  // A wrong number of arguments is reported as an unknown constructor, with empty parentheses
  // whatever was passed, and so are some wrong types, as in ObjectId(5). Other wrong types get a
  // message of their own: Timestamp separates parts that are not numbers from numbers that are
  // negative or fractional. Identifiers are case-sensitive, so minkey is refused although MinKey
  // is a value.
  const Case cases[] = {
      {"1e999", "Invalid number: 1e999"},
      {"ObjectId()", "unknown constructor: ObjectId()"},
      {"ObjectId(5)", "unknown constructor: ObjectId()"},
      {"new Date()", "unknown constructor: Date()"},
      {"ISODate()", "unknown constructor: ISODate()"},
      {"UUID()", "unknown constructor: UUID()"},
      {"MinKey()", "unknown constructor: MinKey()"},
      {"Timestamp(1)", "unknown constructor: Timestamp()"},
      {"BinData(4, 5)", "unknown constructor: BinData()"},
      {"RegExp('^a', 1)", "unknown constructor: RegExp()"},
      {"NumberLong(1, 2)", "unknown constructor: NumberLong()"},
      {"NumberLong(true)", "NumberLong() expects a numeric argument"},
      {"Decimal128(null)", "Decimal128() expects a numeric argument"},
      {"Timestamp(-1, 0)", "Timestamp() expects unsigned integer parts"},
      {"Timestamp(1.5, 0)", "Timestamp() expects unsigned integer parts"},
      {"Timestamp('1', 0)", "Timestamp() expects numeric parts"},
      {"Timestamp(1, 'x')", "Timestamp() expects numeric parts"},
      {"BinData(1.5, 'AA==')", "BinData() subtype must be an unsigned integer"},
      {"BinData(-1, 'AA==')", "BinData() subtype must be an unsigned integer"},
      {"BinData('4', 'AA==')", "BinData() subtype must be a number"},
      {"undefined", "unsupported identifier: undefined"},
      {"minkey", "unsupported identifier: minkey"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(std::string("db.c.insertOne({v: ") + c.value + "})"), c.message) << c.value;
  }
}

// Wrappers that libbson would take by changing them silently are refused before it sees them.
TEST(ShellValues, WrappersTheReaderWouldBend) {
  // 4294967296 is 2^32, one more than a 32-bit timestamp part can hold, and 300 is 12c in
  // hexadecimal, too large for the one-byte subtype. Several values appear both as a constructor
  // and as the Extended JSON object it stands for, since a user can type either and both must be
  // refused.
  const char* refused[] = {
      "Timestamp(4294967296, 1)",
      "Timestamp(1, 4294967296)",
      "{$timestamp: {t: 4294967296, i: 1}}",
      "BinData(300, 'AA==')",
      "{$binary: {base64: 'AA==', subType: '12c'}}",
      "NumberDecimal('abc')",
      "{$numberDecimal: 'abc'}",
      "ObjectId('xyz')",
      "NumberLong('1000.0')",
      "NumberLong(1e3)",
      "UUID('xyz')",
      "ISODate('2024-01-01')",
  };
  for (const char* value : refused) {
    const std::string message = error_of(std::string("db.c.insertOne({v: ") + value + "})");
    // With position 0, rfind matches only at the start, so 0 means the message begins with this
    // prefix. The detail after it is left open.
    EXPECT_EQ(message.rfind("Invalid BSON/EJSON document: ", 0), 0u) << value << ": " << message;
  }
  // The largest parts still fit.
  EXPECT_EQ(document_of("Timestamp(4294967295, 4294967295)").canonical_json(),
            R"({ "v" : { "$timestamp" : { "t" : 4294967295, "i" : 4294967295 } } })");
}

TEST(ShellValues, StringEscapes) {
  struct Case {
    const char* literal;
    std::string text;
  };
  const Case cases[] = {
      {R"('a\tb')", "a\tb"},
      {R"('\b\f\n\r')", "\b\f\n\r"},
      {R"('\q')", "q"},
      {R"('\u0041')", "A"},
      {R"('\u00e9x')", "\xC3\xA9x"},
      {R"('\u41')", "A"},
      {R"('\u+41')", "A"},
      {R"('\uZZZZ')", "\\uZZZZ"},
      {R"('\u-41')", "\\u-41"},
      {R"('\ud83d\ude00')", "\\ud83d\\ude00"},
      {R"('\u{1F600}')", "\\u{1F6" "00}"},
      {R"("\"")", "\""},
      {R"('\'')", "'"},
      {R"('\\')", "\\"},
      {R"('\/')", "/"},
      {"'\\\xC3\xA9'", "\xC3\xA9"},
      {"'two\nlines'", "two\nlines"},
  };
  for (const Case& c : cases) {
    const BsonDoc doc = document_of(c.literal);
    bson_iter_t iter;
    ASSERT_TRUE(bson_iter_init_find(&iter, doc.get(), "v")) << c.literal;
    std::uint32_t length = 0;
    // Reads the stored bytes rather than JSON, which would escape them again. The pointer refers
    // to memory inside doc, so doc must outlive it.
    const char* text = bson_iter_utf8(&iter, &length);
    EXPECT_EQ(std::string(text, length), c.text) << c.literal;
  }
  // A key with an escaped quote.
  const BsonDoc doc =
      std::get<InsertCommand>(parse_shell_command(R"(db.c.insertOne({"a\"b": 1}))")).documents[0];
  EXPECT_EQ(doc.canonical_json(), R"({ "a\"b" : { "$numberInt" : "1" } })");
}

// Builds the values by hand to check the step before libbson alone. The flags keep their order and
// the g here; sorting and dropping happen later, in the reader.
TEST(ShellValues, ExtendedJsonForm) {
  ShellValue regex;
  regex.kind = ShellValue::Kind::Regex;
  regex.text = "a\\.b";
  regex.flags = "gi";
  EXPECT_EQ(shell_value_to_extended_json(regex).dump(),
            R"({"$regularExpression":{"pattern":"a\\.b","options":"gi"}})");

  // Both entries stay in the parsed value, and the repeated key collapses only on conversion,
  // where the later one wins.
  ShellValue twice;
  twice.kind = ShellValue::Kind::Object;
  ShellValue one;
  one.kind = ShellValue::Kind::Number;
  one.number.u = 1;
  ShellValue two = one;
  two.number.u = 2;
  twice.entries.push_back({"a", one});
  twice.entries.push_back({"a", two});
  EXPECT_EQ(twice.entries.size(), 2u);
  EXPECT_EQ(shell_value_to_extended_json(twice).dump(), R"({"a":2})");

  // A whole float keeps its .0 when written as a string, so 1000.0 does not turn into 1000.
  ShellValue whole_float;
  whole_float.kind = ShellValue::Kind::Number;
  whole_float.number.kind = ShellNumber::Kind::Float;
  whole_float.number.f = 1000.0;
  EXPECT_EQ(constructor_to_extended_json("NumberDecimal", {whole_float}).dump(),
            R"({"$numberDecimal":"1000.0"})");
  // The copy supplies the Number kind, and only its number is replaced. 300 comes out as 12c (256
  // + 2 * 16 + 12) without a range check at this step; the full parse refuses it.
  ShellValue bin = whole_float;
  bin.number = ShellNumber{ShellNumber::Kind::Unsigned, 300, 0, 0.0};
  ShellValue base64;
  base64.kind = ShellValue::Kind::String;
  base64.text = "AA==";
  EXPECT_EQ(constructor_to_extended_json("BinData", {bin, base64}).dump(),
            R"({"$binary":{"base64":"AA==","subType":"12c"}})");
}

// A filter must be a document, and the error names the BSON type the value would have had. An
// object holding only $oid therefore counts as an ObjectId, though it is written with braces.
TEST(ShellValues, ExpectDocumentNamesTheType) {
  struct Case {
    const char* value;
    const char* type;
  };
  const Case cases[] = {
      {"[1]", "Array"},        {"'x'", "String"},    {"1", "Int32"},
      {"NumberLong(1)", "Int64"}, {"1.5", "Double"}, {"true", "Boolean"},
      {"null", "Null"},        {"/a/", "RegularExpression"},
      {"ObjectId('64b7f0c2a1b2c3d4e5f60718')", "ObjectId"},
      {"{$oid: '64b7f0c2a1b2c3d4e5f60718'}", "ObjectId"},
      {"MinKey", "MinKey"},    {"MaxKey", "MaxKey"},
      {"Timestamp(1, 1)", "Timestamp"},
      {"ISODate('2024-01-01T00:00:00Z')", "DateTime"},
      {"NumberDecimal('1')", "Decimal128"},
      {"BinData(0, 'AA==')", "Binary"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(std::string("db.c.find(") + c.value + ")"),
              std::string("Expected a document, got ") + c.type)
        << c.value;
  }
  // The empty object is still a document, so it passes and gives an empty filter.
  EXPECT_TRUE(std::get<FindCommand>(parse_shell_command("db.c.find({})")).filter.empty());
}

TEST(ShellValues, NestingBeyondTheReadersLimitIsRefused) {
  // 200 arrays inside one another, balanced so that depth is the only thing wrong with the text.
  // The test does not pin the exact limit, only that this depth ends in an ordinary error.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string message = error_of("db.c.insertOne({v: " + deep + "})");
  EXPECT_EQ(message.rfind("Invalid BSON/EJSON document: ", 0), 0u) << message;
}

}  // namespace
}  // namespace qv::mongo
