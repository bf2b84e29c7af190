// Decoding of PostgreSQL text-format values into the cells the interface receives.
#include <gtest/gtest.h>

#include "support/json/json_input.hpp"
#include "providers/database/postgres/pg_json.hpp"
#include "providers/database/postgres/pg_values.hpp"

namespace qv::pg {
namespace {

struct CellCase {
  const char* type;
  const char* text;
  Json expected;
};

class DecodeCellTest : public ::testing::TestWithParam<CellCase> {};

TEST_P(DecodeCellTest, DecodesTheTextForm) {
  const CellCase& c = GetParam();
  ColumnMeta meta = make_column_meta("c", 0, c.type);
  EXPECT_EQ(decode_cell(meta, c.text), c.expected) << c.type << " " << c.text;
  std::string text;
  append_cell_json(text, meta, c.text);
  EXPECT_EQ(text, decode_cell(meta, c.text).dump()) << c.type << " " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cells, DecodeCellTest,
    ::testing::Values(
        CellCase{"BOOL", "t", true}, CellCase{"BOOL", "f", false},
        CellCase{"INT4", "-42", -42}, CellCase{"INT2", "7", 7},
        CellCase{"INT8", "9007199254740991", 9007199254740991LL},
        CellCase{"INT8", "9007199254740992", "9007199254740992"},
        CellCase{"INT8", "-9007199254740992", "-9007199254740992"},
        CellCase{"FLOAT4", "0.1", static_cast<double>(0.1f)},
        // NaN and the infinities keep their PostgreSQL text.
        CellCase{"FLOAT8", "NaN", "NaN"}, CellCase{"FLOAT8", "-Infinity", "-Infinity"},
        CellCase{"FLOAT4", "Infinity", "Infinity"},
        CellCase{"FLOAT8", "1.5", 1.5},
        // NUMERIC keeps the server's text, its scale with it.
        CellCase{"NUMERIC", "12.5", "12.5"}, CellCase{"NUMERIC", "3", "3"},
        CellCase{"NUMERIC", "1000000", "1000000"}, CellCase{"NUMERIC", "NaN", "NaN"},
        CellCase{"NUMERIC", "Infinity", "Infinity"}, CellCase{"NUMERIC", "-Infinity", "-Infinity"},
        CellCase{"NUMERIC", "100000000000000000000", "100000000000000000000"},
        CellCase{"NUMERIC", "0.0000001", "0.0000001"}, CellCase{"NUMERIC", "0.000001", "0.000001"},
        CellCase{"NUMERIC", "-12.50", "-12.50"}, CellCase{"NUMERIC", "0.00", "0.00"},
        CellCase{"NUMERIC", "-0.001", "-0.001"},
        CellCase{"NUMERIC", "1234567890123456789012345678901234567890.5", "1234567890123456789012345678901234567890.5"},
        CellCase{"NUMERIC", "12345.678901", "12345.678901"},
        CellCase{"JSONB", R"({"b": 1, "a": [true, null]})", Json::parse(R"({"b":1,"a":[true,null]})")},
        // A string or null document is its text, never a text or SQL NULL.
        CellCase{"JSONB", "null", "null"}, CellCase{"JSONB", "[]", Json::array()},
        CellCase{"JSONB", R"("s")", R"("s")"}, CellCase{"JSON", " null ", " null "},
        // A value that would not be written back as the same text is that text: digits beyond a
        // double, a number's scale or exponent, escapes, a json document's spacing.
        CellCase{"JSON", R"({"big": 1e400, "small": 1e-400, "n": 0.1, "i": -12})",
                 R"({"big": 1e400, "small": 1e-400, "n": 0.1, "i": -12})"},
        CellCase{"JSON", R"({"n":0.1,"i":-12,"a":[]})", Json::parse(R"({"n":0.1,"i":-12,"a":[]})")},
        CellCase{"JSONB", "[123456789012345678901234567890, 18446744073709551615, 3.141592653589793238]",
                 "[123456789012345678901234567890, 18446744073709551615, 3.141592653589793238]"},
        CellCase{"JSONB", R"({"s": "a\"b\u00e9\ud83d\ude00", "e": 1.5E+3})",
                 R"({"s": "a\"b\u00e9\ud83d\ude00", "e": 1.5E+3})"},
        CellCase{"JSONB", "[1.10]", "[1.10]"},
        // A text that does not read as its type is sent as it stands.
        CellCase{"JSON", "not json", "not json"},
        CellCase{"DATE", "2024-01-02", "2024-01-02"}, CellCase{"DATE", "infinity", "infinity"},
        CellCase{"DATE", "-infinity", "-infinity"}, CellCase{"TIMESTAMP", "-infinity", "-infinity"},
        // Before year 1 in the server's own form, which it reads back.
        CellCase{"DATE", "0044-03-15 BC", "0044-03-15 BC"}, CellCase{"DATE", "4713-01-01 BC", "4713-01-01 BC"},
        CellCase{"DATE", "0001-12-31 BC", "0001-12-31 BC"},
        CellCase{"TIMESTAMP", "0001-01-01 00:00:00 BC", "0001-01-01 00:00:00 BC"},
        CellCase{"TIMESTAMPTZ", "0001-01-01 00:00:00+00 BC", "0001-01-01 00:00:00+00:00 BC"},
        CellCase{"TIMESTAMPTZ", "0001-01-01 01:00:00+05:30", "0001-12-31 19:30:00+00:00 BC"},
        // Fractions of a second are kept (3 or 6 digits), never dropped.
        CellCase{"TIME", "12:30:45", "12:30:45"}, CellCase{"TIME", "12:30:45.5", "12:30:45.500"},
        CellCase{"TIME", "12:30:45.123456", "12:30:45.123456"},
        CellCase{"TIMETZ", "12:30:45+02", "12:30:45+02:00"},
        CellCase{"TIMESTAMP", "2024-01-01 12:30:45.678", "2024-01-01 12:30:45.678"},
        CellCase{"TIMESTAMP", "2024-01-01 12:30:45", "2024-01-01 12:30:45"},
        // The instant in UTC with its offset written out.
        CellCase{"TIMESTAMPTZ", "2024-01-01 12:30:45.678+02", "2024-01-01 10:30:45.678+00:00"},
        CellCase{"TIMESTAMPTZ", "2024-01-01 01:00:00+05:30", "2023-12-31 19:30:00+00:00"},
        CellCase{"TIMESTAMPTZ", "infinity", "infinity"},
        CellCase{"BYTEA", "\\x48656c6c6f", "SGVsbG8="}, CellCase{"BYTEA", "\\x", ""},
        CellCase{"BYTEA", "a\\\\b\\001", "YVxiAQ=="},
        CellCase{"UUID", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
        CellCase{"INT4[]", "{1,NULL,3}", Json::parse("[1,null,3]")},
        CellCase{"INT4[]", "{{1,2},{3,4}}", Json::parse("[[1,2],[3,4]]")},
        CellCase{"INT4[]", "[0:2]={7,8,9}", Json("[0:2]={7,8,9}")},
        CellCase{"INT4[]", "[1:2][0:0]={{1},{2}}", Json("[1:2][0:0]={{1},{2}}")},
        CellCase{"INT4[]", "{{{1,NULL}},{{3,4}}}", Json::parse("[[[1,null]],[[3,4]]]")},
        CellCase{"TEXT[]", R"({a,"b,c","NULL",NULL,"q\"x"})", Json::parse(R"(["a","b,c","NULL",null,"q\"x"])")},
        CellCase{"INT8[]", "{9007199254740993}", Json::parse(R"(["9007199254740993"])")},
        CellCase{"FLOAT8[]", "{1.5,NaN,-Infinity}", Json::parse(R"([1.5,"NaN","-Infinity"])")},
        CellCase{"BOOL[]", "{}", Json::array()},
        CellCase{"UUID[]", "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11,NULL}",
                 Json::parse(R"(["a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",null])")},
        CellCase{"DATE[]", "{2024-01-01,infinity}", Json::parse(R"(["2024-01-01","infinity"])")},
        CellCase{"INT4[]", "{1,2", "{1,2"},
        CellCase{"NUMERIC[]", "{12.5,NaN}", Json::parse(R"(["12.5","NaN"])")},
        CellCase{"TIMESTAMPTZ[]", R"({"2024-01-01 12:30:45+02",infinity})",
                 Json::parse(R"(["2024-01-01 10:30:45+00:00","infinity"])")},
        CellCase{"JSONB[]", R"({"{\"a\": 1}",NULL,"\"s\"",5})", Json::parse(R"([{"a": 1}, null, "s", 5])")},
        // Documents a list would not carry: the document null (a NULL element), an array document
        // (a dimension), digits beyond the doubles, a json document's own spacing.
        CellCase{"JSONB[]", R"({"{\"a\": 1}",NULL,"[1e400]"})", Json(R"({"{\"a\": 1}",NULL,"[1e400]"})")},
        CellCase{"JSONB[]", R"({"null",NULL})", Json(R"({"null",NULL})")},
        CellCase{"JSONB[]", R"({"[]"})", Json(R"({"[]"})")},
        CellCase{"JSON[]", R"({"{\"a\": 1}"})", Json(R"({"{\"a\": 1}"})")},
        CellCase{"JSON[]", R"({"{\"a\":1}",true})", Json::parse(R"([{"a": 1}, true])")},
        CellCase{"BYTEA[]", R"({"\\x48656c6c6f"})", Json::parse(R"(["SGVsbG8="])")},
        // Array literals are written with commas: boxes, which the server separates with semicolons,
        // stay their text.
        CellCase{"BOX[]", "{(1,1),(0,0);(2,2),(1,1)}", Json("{(1,1),(0,0);(2,2),(1,1)}")},
        CellCase{"INTERVAL[]", R"({"1 day",NULL})", Json::parse(R"(["1 day",null])")},
        CellCase{"\"CHAR\"[]", "{a,b}", Json::parse(R"(["a","b"])")},
        CellCase{"INTERVAL", "1 year 2 mons 03:04:05", "1 year 2 mons 03:04:05"},
        CellCase{"INET", "192.168.0.1/24", "192.168.0.1/24"},
        CellCase{"mood", "happy", "happy"},
        CellCase{"TEXT", "bad \xff utf8", nullptr}));

// A document deeper than any JSON reader accepts is never built into a value: it stays its text.
TEST(DecodeCellTest, JsonNestedPastTheBoundStaysText) {
  for (const char* type : {"JSON", "JSONB"}) {
    ColumnMeta meta = make_column_meta("c", 0, type);
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    EXPECT_EQ(decode_cell(meta, deep), Json(deep)) << type;
    const std::string shallow = std::string(100, '[') + std::string(100, ']');
    EXPECT_EQ(decode_cell(meta, shallow), Json::parse(shallow)) << type;
  }
}

TEST(DescribeColumnTest, KindAndEditabilityFollowTheTypeTables) {
  struct Case {
    std::uint32_t oid;
    const char* name;
    PrimitiveKind kind;
    Editability editability;
  } cases[] = {
      {2950, "UUID", PrimitiveKind::Uuid, Editability::Native},
      {1184, "TIMESTAMPTZ", PrimitiveKind::Datetime, Editability::Native},
      {3802, "JSONB", PrimitiveKind::String, Editability::Native},   // known scalar name
      {1186, "INTERVAL", PrimitiveKind::String, Editability::Readonly},
      {99999, "mood", PrimitiveKind::String, Editability::Readonly},
  };
  for (const Case& c : cases) {
    ColumnDescriptor d = describe_column(make_column_meta("x", c.oid, c.name));
    EXPECT_EQ(d.kind.kind, c.kind) << c.name;
    EXPECT_EQ(d.editability, c.editability) << c.name;
    EXPECT_TRUE(d.nullable);
  }
  EXPECT_EQ(describe_column(make_column_meta("x", 99999, "mood")).type, "MOOD");
}

TEST(DescribeColumnTest, NamesNeverMakeAPrimaryKey) {
  for (const char* name : {"id", "ID", "user_id", "Order_Id", "identifier"}) {
    EXPECT_FALSE(describe_column(make_column_meta(name, 23, "INT4")).primary_key) << name;
  }
}

TEST(ArrayOfCatalogueTypeTest, ElementsFollowTheElementTypeAndTheNameStays) {
  ColumnMeta moods = make_column_meta("c", 99999, "_mood", "mood");
  EXPECT_EQ(decode_cell(moods, R"({happy,NULL,"with space"})"), Json::parse(R"(["happy",null,"with space"])"));
  EXPECT_EQ(describe_column(moods).type, "_MOOD");
  ColumnMeta regclasses = make_column_meta("c", 99998, "_regclass", "regclass");
  EXPECT_EQ(decode_cell(regclasses, "{pg_class,pg_type}"), Json::parse(R"(["pg_class","pg_type"])"));
}

TEST(ExactJsonTest, DeepNestingAndRefusals) {
  // Up to the JSON bound a document reads; past it, it is not built (the cell keeps its text).
  const std::string at_bound = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  auto parsed = parse_json_exact(at_bound);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->is_array());
  EXPECT_FALSE(parse_json_exact(std::string(100000, '[') + std::string(100000, ']')));
  for (const char* bad : {"", "[1,]", "{\"a\" 1}", "[1] 2", "01", "\"\\ud800\"", "nul", "{\"a\":}", "[\"\t\"]"}) {
    EXPECT_FALSE(parse_json_exact(bad)) << bad;
  }
  EXPECT_EQ(parse_json_exact(" {\"k\": [1, {\"z\": 2, \"a\": 3}], \"k\": 4} "), Json::parse(R"({"k": 4})"));
  EXPECT_TRUE(double_is_exact("0.10", 0.1));
  EXPECT_TRUE(double_is_exact("-0.0", -0.0));
  EXPECT_FALSE(double_is_exact("0.1000000000000000000001", 0.1));
  EXPECT_FALSE(double_is_exact("9007199254740993.0", 9007199254740992.0));
}

// Every cut of a valid value still reads as something: the value itself when the cut happens to
// be one, else the text as it stands; never null, never a crash.
TEST(TruncatedValuesTest, EveryPrefixReadsAsAValueOrItsText) {
  // `as_text`: the whole value is shown as the server's text (a decimal, a document that would
  // not be written back as the same text).
  struct Value {
    const char* type;
    const char* text;
    bool as_text;
  };
  const Value values[] = {
      {"INT4[]", "[1:2][0:1]={{1,NULL},{3,4}}", true},
      {"TEXT[]", R"({"a \"b\"",NULL,"c,d"})", false},
      {"JSONB[]", R"({"{\"k\": [1, 2500]}",null})", false},
      {"BOX[]", "{(1,1),(0,0);(2,2),(1,1)}", true},
      {"JSON", R"({"a": [1, -2.5e-3, "x\u00e9\"", {"b": null}], "c": 1e400})", true},
      {"JSON", R"({"a":[1,-2.5,"x\"",{"b":null}],"c":12})", false},
      {"NUMERIC", "-12345.678", true},
      {"TIMESTAMPTZ", "2024-01-01 12:30:45.678+05:30", false},
  };
  for (const auto& [type, text, as_text] : values) {
    ColumnMeta meta = make_column_meta("c", 0, type);
    const std::string full = text;
    EXPECT_EQ(decode_cell(meta, full).is_string() && decode_cell(meta, full) == Json(full), as_text) << type;
    for (std::size_t n = 1; n < full.size(); ++n) {
      const std::string cut = full.substr(0, n);
      Json cell = decode_cell(meta, cut);
      EXPECT_FALSE(cell.is_null()) << type << " " << cut;
    }
  }
}

TEST(PlainNumericTest, WritesWhatTheDigitGroupsGiveOrDeclines) {
  // Every sign, digit count and zero run up to a few digits each side, and the forms declined.
  std::vector<std::string> texts = {"0", "-0", "0.5", "-0.00001", "+1", "1e5", "1E-3", "NaN", "Infinity",
                                    "-Infinity", "", "-", ".5", "5.", "1.2.3", "12a", "10000", "1000",
                                    "100000000000000000000", "123456789012345678901234567890.1"};
  for (const char* sign : {"", "-"}) {
    for (const char* whole : {"1", "9", "10", "120", "1000", "10000", "12345", "70000000"}) {
      for (const char* frac : {"", ".", ".0", ".5", ".50", ".05", ".1234", ".12340", ".123456789", ".0000"}) {
        texts.push_back(std::string(sign) + whole + frac);
      }
    }
  }
  for (const std::string& text : texts) {
    std::string out;
    if (append_plain_numeric(out, text)) {
      std::optional<std::string> general = numeric_text(text);
      ASSERT_TRUE(general.has_value()) << text;
      EXPECT_EQ(out, Json(*general).dump()) << text;
    } else {
      EXPECT_EQ(out, "") << text;
    }
    // The cell's text is the same either way.
    std::string cell;
    append_cell_json(cell, make_column_meta("n", 1700, "NUMERIC"), text);
    EXPECT_EQ(cell, decode_cell(make_column_meta("n", 1700, "NUMERIC"), text).dump()) << text;
  }
  std::string out;
  EXPECT_TRUE(append_plain_numeric(out, "62500.00"));
  EXPECT_EQ(out, "\"62500\"");
}

TEST(BuiltinTypeNameTest, ReportsTheDecoderNames) {
  EXPECT_EQ(builtin_type_name(1042), "CHAR");
  EXPECT_EQ(builtin_type_name(18), "\"CHAR\"");
  EXPECT_EQ(builtin_type_name(1007), "INT4[]");
  EXPECT_EQ(builtin_type_name(123456), std::nullopt);
}

}  // namespace
}  // namespace qv::pg
