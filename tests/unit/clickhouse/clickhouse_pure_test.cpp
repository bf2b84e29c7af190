// The ClickHouse provider's pure parts: type texts, exact cells, the text rows reader, the
// parameter binder, the mutation shapes, the stream decisions and the connection string.
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "domain/database/bytes_cell.hpp"
#include "providers/database/clickhouse/ch_http.hpp"
#include "providers/database/clickhouse/ch_sql.hpp"
#include "providers/database/clickhouse/ch_text_rows.hpp"
#include "providers/database/clickhouse/ch_values.hpp"
#include "providers/database/clickhouse/clickhouse_provider.hpp"
#include "support/json/json_text.hpp"
#include "support/text/base64.hpp"

namespace qv::ch {
namespace {

using namespace std::string_literals;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

TEST(ClickHouseTypes, WrappersAndBaseNames) {
  struct Case {
    std::string text;
    bool variant;
    PrimitiveKind kind;
    Editability editability;
    bool nullable;
  };
  const std::vector<Case> cases = {
      {"Nullable(String)", false, PrimitiveKind::String, Editability::Native, true},
      {"LowCardinality(Nullable(String))", false, PrimitiveKind::String, Editability::Native, true},
      {"nullable(string)", false, PrimitiveKind::String, Editability::Native, true},
      {"Nullable (String)", false, PrimitiveKind::String, Editability::Degraded, false},
      {"Nullable(Int8))", false, PrimitiveKind::String, Editability::Degraded, false},
      {"Nullable(Tuple(a Int8, b String))", true, PrimitiveKind::String, Editability::Degraded, true},
      {"Array(Nullable(Int8))", true, PrimitiveKind::String, Editability::Degraded, false},
      {"DateTime64(3, 'UTC')", false, PrimitiveKind::Datetime, Editability::Native, false},
      {"Decimal(38, 9)", false, PrimitiveKind::Decimal, Editability::Native, false},
      {"UInt32", false, PrimitiveKind::Int64, Editability::Native, false},
      {"Int32", false, PrimitiveKind::Int32, Editability::Native, false},
      {"UUID", false, PrimitiveKind::Uuid, Editability::Native, false},
      {"Enum8('a' = 1, 'b' = 2)", false, PrimitiveKind::String, Editability::Native, false},
      {"Map(String, UInt64)", true, PrimitiveKind::String, Editability::Degraded, false},
      {"SimpleAggregateFunction(sum, UInt64)", false, PrimitiveKind::String, Editability::Degraded, false},
      {"", false, PrimitiveKind::String, Editability::Degraded, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedChType p = parse_clickhouse_type(c.text);
    EXPECT_EQ(p.kind.variant, c.variant);
    if (!c.variant) {
      EXPECT_EQ(p.kind.kind, c.kind);
    }
    EXPECT_EQ(p.editability, c.editability);
    EXPECT_EQ(p.nullable, c.nullable);
  }
}

TEST(ClickHouseTypes, ResultColumnsAreNeverKeysByName) {
  std::vector<ParsedChType> parsed;
  auto cols = build_result_columns({{"id", "UInt64"}, {"user_id", "UInt64"}, {"Id", "Map(String, String)"}}, parsed);
  for (const auto& c : cols) {
    EXPECT_FALSE(c.primary_key) << c.name;
    EXPECT_NE(c.editability, Editability::Readonly) << c.name;
  }
  QueryResult r = assemble_query_result(cols, {{"1", "2", nullptr}, {"1", "2", nullptr}}, 100);
  EXPECT_EQ(r.row_keys, (std::vector<std::string>{"100", "101"}));
}

TEST(ClickHouseValues, DecimalsAnd64BitIntegersKeepTheServersDigits) {
  CompactAnswer a = parse_json_compact(R"J({"meta":[{"name":"d","type":"Decimal(38, 9)"},{"name":"u","type":"UInt64"},
    {"name":"f","type":"Float64"},{"name":"i","type":"Int64"},{"name":"s","type":"String"},{"name":"a","type":"Array(Float64)"}],
    "data":[[12345678901234567890.123456789, "18446744073709551615", 2.5, 9007199254740993, 1.10, [1.5]],
            [-0.000000001, 1, 1e3, -9223372036854775808, true, []]],
    "rows":2,"statistics":{"elapsed":0.001}})J");
  ASSERT_EQ(a.columns.size(), 6u);
  std::vector<ParsedChType> parsed;
  build_result_columns(a.columns, parsed);
  ResultRow r0 = convert_row_cells(a.rows[0], parsed);
  EXPECT_EQ(r0[0], "12345678901234567890.123456789");
  EXPECT_EQ(r0[1], "18446744073709551615");
  EXPECT_EQ(r0[2], 2.5);
  EXPECT_EQ(r0[3], "9007199254740993");
  EXPECT_EQ(r0[4], "1.10");
  EXPECT_EQ(r0[5], Json::parse("[1.5]"));
  ResultRow r1 = convert_row_cells(a.rows[1], parsed);
  EXPECT_EQ(r1[0], "-0.000000001");
  EXPECT_EQ(r1[1], "1");
  EXPECT_EQ(r1[3], "-9223372036854775808");
  EXPECT_EQ(r1[4], "true");
  // Short rows get nulls, extra values are dropped.
  EXPECT_EQ(convert_row_cells({Json(1)}, parsed).size(), 6u);
  EXPECT_TRUE(convert_row_cells({Json(1)}, parsed)[5].is_null());
}

TEST(ClickHouseValues, LenientCompactBodies) {
  EXPECT_TRUE(parse_json_compact("  \n ").columns.empty());
  EXPECT_TRUE(parse_json_compact("[1,2]").rows.empty());
  CompactAnswer a = parse_json_compact(R"({"meta":[{"name":"x"}, 5],"data":[3, ["a"]]})");
  ASSERT_EQ(a.columns.size(), 2u);
  EXPECT_EQ(a.columns[0].type, "String");
  EXPECT_EQ(a.columns[1].name, "");
  ASSERT_EQ(a.rows.size(), 2u);
  EXPECT_TRUE(a.rows[0].empty());
  EXPECT_EQ(error_of([] { parse_json_compact(R"({"meta":[{"name":)"); }).rfind(
                "QUERY_001 Failed to parse ClickHouse JSONCompact response: ", 0),
            0u);
}

TEST(ClickHouseValues, TruthyAndIntegers) {
  for (auto [v, want] : std::vector<std::pair<Json, bool>>{{1, true}, {-3, true}, {0, false}, {1.0, false},
                                                            {"TRUE", true}, {"True ", false}, {"1", true},
                                                            {"01", false}, {nullptr, false}}) {
    EXPECT_EQ(json_truthy(v), want) << v.dump();
  }
  EXPECT_EQ(json_as_i64("42"), 42);
  EXPECT_EQ(json_as_i64("+42"), 42);
  EXPECT_EQ(json_as_i64("-0"), 0);
  for (Json v : {Json("9223372036854775808"), Json(42.0), Json("4 2"), Json(""), Json("+-5"), Json("-")}) {
    EXPECT_FALSE(json_as_i64(v)) << v.dump();
  }
}

// ---- text rows ----
// Each field of the server's TabSeparatedWithNamesAndTypes output gives the cell its JSON formats
// would give, with every byte kept; bodies read the same however they are cut; the server's error
// after the rows is the answer, a body that does not read is the reader's own failure; a
// statement's own FORMAT answers every line it wrote.

std::function<bool(std::string&)> pieces_of(std::string body, std::size_t step) {
  auto at = std::make_shared<std::size_t>(0);
  return [body, step, at](std::string& out) {
    if (*at >= body.size()) return false;
    out = body.substr(*at, step);
    *at += step;
    return true;
  };
}

struct Rows : CompactVisitor {
  std::vector<ChColumn> columns;
  std::vector<ResultRow> rows;
  bool named = false;
  void on_columns(const std::vector<ChColumn>& c) override {
    columns = c;
    named = true;
  }
  void on_row(ResultRow row) override { rows.push_back(std::move(row)); }
  Json all() const {
    Json out = Json::array();
    for (const ResultRow& r : rows) out.push_back(Json(r));
    return out;
  }
};

TEST(ClickHouseTextRows, FieldsGiveTheCellsOfTheJsonFormatsWithEveryByte) {
  struct Case {
    std::string type;
    std::string field;  // as the server writes it
    Json cell;
  };
  const std::vector<Case> cases = {
      {"String", "a\\tb\\nc\\\\d\\'e\\0f\\x41", Json("a\tb\nc\\d'e\0fA"s)},
      {"String", "\xFF\\0\xFE" "A", Json("binary:/wD+QQ==")},
      {"FixedString(1)", "\x80", Json("binary:gA==")},
      {"LowCardinality(Nullable(String))", "\xC3(", Json("binary:wyg=")},
      {"String", "ünï ☃", Json("ünï ☃")},
      // A text that looks like the bytes form is shown in it, so that it goes back as itself.
      {"String", "binary:x", Json("binary:YmluYXJ5Ong=")},
      {"Nullable(String)", "\\N", Json(nullptr)},
      {"String", "\\\\N", Json("\\N")},
      {"UInt8", "255", Json(255)},
      {"UInt32", "4294967295", Json("4294967295")},
      {"Int64", "-9223372036854775808", Json("-9223372036854775808")},
      {"UInt64", "18446744073709551615", Json("18446744073709551615")},
      {"Float64", "1.5", Json(1.5)},
      {"Float64", "inf", Json("inf")},
      {"Float32", "-inf", Json("-inf")},
      {"Float64", "nan", Json("nan")},
      {"Decimal(38, 12)", "-0.000000000001", Json("-0.000000000001")},
      {"Bool", "true", Json(true)},
      {"Date", "2024-02-29", Json("2024-02-29")},
      {"Enum8('a' = 1)", "a", Json("a")},
      // Nested texts are in their quoted form only, as the server writes them in TSV.
      {"Array(String)", "['a','b\\'c','\xFF','t\\tb\\\\']", Json::parse(R"(["a", "b'c", "binary:/w==", "t\tb\\"])")},
      {"Array(Int64)", "[9223372036854775807,-1]", Json::parse(R"(["9223372036854775807", "-1"])")},
      {"Array(UInt32)", "[5]", Json::parse("[5]")},
      {"Array(Decimal(9, 1))", "[5.0,2.5]", Json::parse(R"(["5.0", "2.5"])")},
      {"Array(Decimal(9, 0))", "[5]", Json::parse("[5]")},
      {"Array(Float64)", "[1.5,nan,inf,-inf]", Json::parse(R"([1.5, "nan", "inf", "-inf"])")},
      {"Array(Nullable(UInt8))", "[1,NULL]", Json::parse("[1, null]")},
      {"Array(Date)", "['2020-01-01']", Json::parse(R"(["2020-01-01"])")},
      {"Array(Array(UInt8))", "[[1,2],[]]", Json::parse("[[1, 2], []]")},
      {"Tuple(UInt8, String)", "(255,'z')", Json::parse(R"([255, "z"])")},
      {"Tuple(a Int8, b Nullable(String))", "(-1,NULL)", Json::parse("[-1, null]")},
      {"Nested(a Int8, b String)", "[(1,'x')]", Json::parse(R"([[1, "x"]])")},
      {"Map(String, UInt64)", "{'k':1,'l':2}", Json::parse(R"({"k": "1", "l": "2"})")},
      // What does not read as the type's text stays the server's text.
      {"Array(UInt8)", "[1,2", Json("[1,2")},
      {"Array(UInt64)", "[1,", Json("[1,")},
      {"Array(Tuple(String, Float64))", "[('a\xFF',-0),('',1e300)]", Json::parse(R"([["binary:Yf8=", -0.0], ["", 1e300]])")},
      {"Map(String, Array(UInt8))", "{'a':[1]}", Json::parse(R"({"a": [1]})")},
      {"String", "\x01\"", Json("\x01\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.field);
    const TextCellReader reader(c.type);
    EXPECT_EQ(reader.cell(c.field), c.cell);
    // The text written straight from the field is the cell's JSON text.
    std::string text = "x", want = "x";
    reader.append_cell_text(text, c.field);
    json::append_value(want, c.cell);
    EXPECT_EQ(text, want);
  }
  const Json zero = TextCellReader("Float64").cell("-0");
  ASSERT_TRUE(zero.is_number_float());
  EXPECT_TRUE(std::signbit(zero.get<double>()));
  const Json nested_zero = TextCellReader("Array(Float64)").cell("[-0]");
  ASSERT_TRUE(nested_zero[0].is_number_float());
  EXPECT_TRUE(std::signbit(nested_zero[0].get<double>()));
}

// Whole floats, integer arrays and plain texts are written straight from the server's text: each
// of them, and every text around them, writes the JSON text of its cell.
TEST(ClickHouseTextRows, NumbersWrittenFromTheirTextAreTheWritersText) {
  // The text written straight from the field is the JSON text of the field's cell.
  const auto writes_its_cell = [](const TextCellReader& reader, const std::string& field) {
    std::string text = "[", want = "[";
    reader.append_cell_text(text, field);
    json::append_value(want, reader.cell(field));
    return text == want ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << text << " but " << want;
  };
  std::vector<std::string> floats = {"0.0001", "0.00001", "0.001234", "-0.0001234", "0.5", "-0.5", "5.0", "5.10",
                                     "123456789012345.5", "12345678901234.5", "999999999999999", "1000000000000000",
                                     "-999999999999999", "0", "-0", "-3", "00.5", "01", ".5", "5.", "1e-05", "1e+20",
                                     "1.5e3", "-", "", "0.30000000000000004", "1.7976931348623157e308", "3.14159"};
  std::mt19937_64 random(85);
  for (int k = 0; k < 20000; ++k) {
    // Values of every size, some with few digits as the server often has.
    const double scale = std::pow(10.0, static_cast<int>(random() % 40) - 20);
    double v = static_cast<double>(static_cast<std::int64_t>(random() >> 11) - (1LL << 52)) * scale / 1e10;
    if (k % 3 == 0) v = std::round(v * 1000) / 1000;
    if (k % 7 == 0) v = static_cast<double>(static_cast<std::int64_t>(v));
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    ASSERT_EQ(ec, std::errc());
    floats.emplace_back(buffer, end);
  }
  for (const std::string type : {"Float64", "Nullable(Float32)"}) {
    const TextCellReader reader(type);
    for (const std::string& field : floats) ASSERT_TRUE(writes_its_cell(reader, field)) << type << " " << field;
  }
  const TextCellReader nested("Array(Float64)");
  for (std::size_t k = 0; k + 2 < floats.size(); k += 3) {
    ASSERT_TRUE(writes_its_cell(nested, "[" + floats[k] + "," + floats[k + 1] + "," + floats[k + 2] + "]"));
  }
  const std::vector<std::string> arrays = {"[]", "[0]", "[-1,2]", "[01]", "[-0]", "[1,,2]", "[,1]", "[1,]", "[ 1]",
                                           "[1.5]", "[NULL]", "[1,NULL]", "[12345678901234567890]",
                                           "[-9223372036854775808,18446744073709551615]", "[1e3]", "['1']", "[", "]",
                                           "[1", "1]", "[[1]]", "[+1]"};
  for (const std::string type : {"Array(UInt8)", "Array(Int32)", "Array(UInt64)", "Array(Int128)",
                                 "Array(Nullable(Int64))", "Array(LowCardinality(UInt16))"}) {
    const TextCellReader reader(type);
    for (const std::string& field : arrays) EXPECT_TRUE(writes_its_cell(reader, field)) << type << " " << field;
  }
  // Plain texts checked a word at a time: each byte that needs escaping, at each place in a word.
  const TextCellReader text_reader("String"), big_reader("Int64");
  for (std::size_t size = 1; size <= 20; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const char c : {'"', '\\', '\x01', '\x1F', '\x7F', '\x80', 'a', '/', ',', '+', 'e', ' '}) {
        std::string field(size, '7');
        field[at] = c;
        EXPECT_TRUE(writes_its_cell(text_reader, field)) << field;
        EXPECT_TRUE(writes_its_cell(big_reader, field)) << field;
      }
    }
  }
}

TEST(ClickHouseTextRows, BodiesReadTheSameHoweverTheyAreCut) {
  const std::string body =
      "id\ts\tweird\\tname\nUInt64\tNullable(String)\tArray(String)\n"
      "1\tx\\ny\t['a']\n"
      "2\t\\N\t[]\n"
      "3\t\xFF\t['\\'']\n";
  for (std::size_t step : {1u, 3u, 4096u}) {
    SCOPED_TRACE(step);
    Rows rows;
    stream_text_rows(pieces_of(body, step), rows);
    ASSERT_EQ(rows.columns.size(), 3u);
    EXPECT_EQ(rows.columns[2].name, "weird\tname");
    EXPECT_EQ(rows.columns[1].type, "Nullable(String)");
    EXPECT_EQ(rows.all(), Json::parse(R"([["1", "x\ny", ["a"]], ["2", null, []], ["3", "binary:/w==", ["'"]]])"));
  }
  Rows none;
  stream_text_rows(pieces_of("", 1), none);
  EXPECT_FALSE(none.named);
}

// Fields of every length, tabs at every place of an eight-byte word, empty fields and the bytes
// next to a tab's value (08, 0A, 89) split where the tabs are.
TEST(ClickHouseTextRows, FieldsSplitAtEveryTabWhereverItFalls) {
  const std::vector<std::string> values = {"", "a", "\x08", "\x89\x89", "abcdefg", "", "abcdefgh", "\x09x",
                                           "0123456789abcdefg", "", "x", "\x0b\x08\x89y"};
  std::string head, types, line;
  Json want = Json::array();
  for (std::size_t i = 0; i < values.size(); ++i) {
    head += (i ? "\t" : "") + std::string("c") + std::to_string(i);
    types += (i ? "\t" : "") + std::string("String");
    line += (i ? "\t" : "") + values[i];
    want.push_back(shown_bytes_text(values[i]));
  }
  // The escaped tab inside a value, as the server writes it, is not a separator.
  line.replace(line.find("\x09x"), 1, "\\t");
  want[7] = "\tx";
  Rows rows;
  stream_text_rows(pieces_of(head + "\n" + types + "\n" + line + "\n", 5), rows);
  EXPECT_EQ(rows.all(), Json::array({want}));
}

TEST(ClickHouseTextRows, TheServersErrorAfterTheRowsIsTheAnswerAndNothingElseIs) {
  const std::string head = "s\tn\nString\tUInt8\nCode: 1. DB::Exception: x\t1\n";
  const std::string old_error =
      "Code: 395, e.displayText() = DB::Exception: Value passed to 'throwIf' function is non zero, e.what() = "
      "DB::Exception";
  const std::string new_error =
      "Code: 395. DB::Exception: Value passed to 'throwIf' function is non-zero. (FUNCTION_THROW_IF_VALUE_IS_NON_ZERO) "
      "(version 24.3.1.1)";
  struct Case {
    std::string name;
    std::string body;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"18.16", head + old_error + "\n", "QUERY_001 ClickHouse error: " + old_error},
      {"24.x", head + new_error + "\n", "QUERY_001 ClickHouse error: " + new_error},
      {"marked off", head + "__exception__\n" + new_error + "\n__exception__\n", "QUERY_001 ClickHouse error: " + new_error},
      {"a value that mentions an error", head, "no error"},
      {"a row of other fields", head + "only\n",
       "QUERY_001 Failed to read ClickHouse response: a row has 1 fields where the header names 2"},
      {"names only", "s\tn\n", "QUERY_001 Failed to read ClickHouse response: the body ended inside its header (column types missing)"},
      {"an error before any row", old_error + "\n", "QUERY_001 ClickHouse error: " + old_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t step : {2u, 4096u}) {
      Rows rows;
      EXPECT_EQ(error_of([&] { stream_text_rows(pieces_of(c.body, step), rows); }), c.expect);
      if (c.expect == "no error") {
        EXPECT_EQ(rows.all(), Json::parse(R"([["Code: 1. DB::Exception: x", 1]])"));
      }
    }
  }
}

// A row is never the server's error, however it reads: its fields are as many as the columns,
// and with one column it shows the quote the format escapes.
TEST(ClickHouseTextRows, StoredTextsThatReadLikeServerErrorsAreRows) {
  const std::string one = "x\nString\n";
  const std::string two = "s\tn\nString\tUInt8\n";
  const std::string stored_new = "Code: 60. DB::Exception: Table default.x does not exist. (UNKNOWN_TABLE) (version 24.3.1.1)";
  struct Case {
    std::string name;
    std::string body;
    Json rows;
  };
  const std::vector<Case> cases = {
      {"the marker", one + "__exception__\n", Json::parse(R"([["__exception__"]])")},
      {"the marker, then a row", one + "__exception__\nb\n", Json::parse(R"([["__exception__"], ["b"]])")},
      {"18.16's words, quoted", one + "Code: 60, e.displayText() = DB::Exception: Table default.x doesn\\'t exist., "
                                      "e.what() = DB::Exception\n",
       Json::array({Json::array({"Code: 60, e.displayText() = DB::Exception: Table default.x doesn't exist., e.what() "
                                 "= DB::Exception"})})},
      {"a later release's words beside another field", two + stored_new + "\t1\n" + stored_new + "\t2\n",
       Json::array({Json::array({stored_new, 1}), Json::array({stored_new, 2})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t step : {2u, 4096u}) {
      Rows rows;
      EXPECT_EQ(error_of([&] { stream_text_rows(pieces_of(c.body, step), rows); }), "no error");
      EXPECT_EQ(rows.all(), c.rows);
    }
  }
  // The server's own text after such rows is still its error.
  const std::string old_error = "Code: 395, e.displayText() = DB::Exception: Value passed to 'throwIf' function is "
                                "non zero, e.what() = DB::Exception";
  Rows rows;
  EXPECT_EQ(error_of([&] { stream_text_rows(pieces_of(one + "__exception__\n" + old_error + "\n", 3), rows); }),
            "QUERY_001 ClickHouse error: " + old_error);
}

// A statement's own JSON document whose rows the server's error cut off answers that error,
// written right after the last whole row as 18.16 does; a value holding such a text is a row.
TEST(ClickHouseTextRows, AJsonDocumentCutByTheServersErrorAnswersIt) {
  const std::string error = "Code: 395, e.displayText() = DB::Exception: Value passed to 'throwIf' function is "
                            "non zero, e.what() = DB::Exception";
  const std::string compact = "{\n\t\"meta\": [],\n\t\"data\":\n\t[\n\t\t[\"0\", 0],\n\t\t[\"1\", 0]";
  const std::string objects = "{\n\t\"data\":\n\t[\n\t\t{\n\t\t\t\"n\": \"1\"\n\t\t}";
  for (std::size_t step : {1u, 4096u}) {
    SCOPED_TRACE(step);
    Rows rows;
    EXPECT_EQ(error_of([&] { stream_format_text(pieces_of(compact + error + "\n", step), "JSONCompact", rows); }),
              "QUERY_001 ClickHouse error: " + error);
    EXPECT_EQ(error_of([&] { stream_format_text(pieces_of(objects + error + "\n", step), "JSON", rows); }),
              "QUERY_001 ClickHouse error: " + error);
    // A newer release's own member of the document, and its line ending a JSONEachRow body.
    const std::string later = "Code: 395. DB::Exception: Value passed to 'throwIf' function is non-zero. "
                              "(FUNCTION_THROW_IF_VALUE_IS_NON_ZERO) (version 24.3.1.1)";
    const std::string member = "{\n\t\"data\":\n\t[\n\t\t[\"0\"]\n\t],\n\t\"exception\": \"" + later + "\"\n}\n";
    EXPECT_EQ(error_of([&] { stream_format_text(pieces_of(member, step), "JSONCompact", rows); }),
              "QUERY_001 ClickHouse error: " + later);
    const std::string line = "{\"n\":\"0\"}\n{\"exception\": \"" + later + "\"}\n";
    EXPECT_EQ(error_of([&] { stream_format_text(pieces_of(line, step), "JSONEachRow", rows); }),
              "QUERY_001 ClickHouse error: " + later);
    // The same words in a row's own member are that row's.
    Rows members;
    const std::string own = "{\"exception\":\"" + later + "\"}\n";
    EXPECT_EQ(error_of([&] { stream_format_text(pieces_of(own, step), "JSONEachRow", members); }), "no error");
    EXPECT_EQ(members.all().size(), 1u);
    const std::string deeper = "{\n\t\"data\":\n\t[\n\t\t{\n\t\t\t\"exception\": \"" + later +
                               "\"\n\t\t}\n\t],\n\t\"rows\": 1\n}\n";
    EXPECT_EQ(error_of([&] { stream_format_text(pieces_of(deeper, step), "JSON", members); }), "no error");
    Rows kept;
    const std::string stored = "{\n\t\"data\":\n\t[\n\t\t[\"]" + error + "\"]\n\t],\n\t\"rows\": 1\n}\n";
    EXPECT_EQ(error_of([&] { stream_format_text(pieces_of(stored, step), "JSONCompact", kept); }), "no error");
    EXPECT_EQ(kept.all().size(), 7u);
  }
}

TEST(ClickHouseTextRows, AnOwnFormatAnswersEveryLineItWrote) {
  struct Case {
    std::string format;
    std::string body;
    Json rows;
  };
  const std::vector<Case> cases = {
      {"TSV", "\n", Json::parse(R"([[""]])")},
      {"TSV", "\nb\n", Json::parse(R"([[""], ["b"]])")},
      {"TSV", "{\"a\":1}\n", Json::parse(R"([["{\"a\":1}"]])")},
      {"JSONEachRow", "{\"a\":1}\n{\"a\":2}\n", Json::parse(R"([["{\"a\":1}"], ["{\"a\":2}"]])")},
      {"JSON", "{\n\t\"rows\": 1\n}\n", Json::parse(R"([["{"], ["\t\"rows\": 1"], ["}"]])")},
      {"CSV", "\"a\nb\",1\n2,\"\"\"\"\n", Json::parse(R"([["\"a\nb\",1"], ["2,\"\"\"\""]])")},
      {"CSVWithNames", "\"x\"\r\n1\r\n", Json::parse(R"([["\"x\""], ["1"]])")},
      {"TSV", "\xFF\nlast", Json::parse(R"([["binary:/w=="], ["last"]])")},
      {"TSV", "", Json::array()},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {1u, 4096u}) {
      SCOPED_TRACE(c.format + " " + c.body + " in pieces of " + std::to_string(step));
      Rows rows;
      stream_format_text(pieces_of(c.body, step), c.format, rows);
      ASSERT_EQ(rows.columns.size(), 1u);
      EXPECT_EQ(rows.columns[0].name, "result");
      EXPECT_EQ(rows.all(), c.rows);
    }
  }
  Rows rows;
  EXPECT_EQ(error_of([&] {
              stream_format_text(pieces_of("1\nCode: 60. DB::Exception: Table x doesn't exist. (version 24.3.1.1)\n", 3),
                                 "CSV", rows);
            }),
            "QUERY_001 ClickHouse error: Code: 60. DB::Exception: Table x doesn't exist. (version 24.3.1.1)");
  EXPECT_EQ(statement_format("SELECT 1 FORMAT CSVWithNames;"), "CSVWithNames");
  EXPECT_EQ(statement_format("SELECT 1 FORMAT TSV SETTINGS max_threads = 1"), "TSV");
  EXPECT_EQ(statement_format("SELECT format FROM t"), std::nullopt);
  EXPECT_EQ(statement_format("SELECT format FROM t WHERE x IN (SELECT 1 FORMAT TSV)"), std::nullopt);
}

TEST(ClickHouseTextRows, TheBytesFormGoesBackAsTheBytes) {
  // Edits: a String or FixedString column takes the form as its bytes; a text stays a text.
  EXPECT_EQ(ch_param_literal(std::string("binary:/wD+QQ=="), "Nullable(FixedString(4))"),
            "CAST(unhex('ff00fe41') AS FixedString(4))");
  EXPECT_EQ(ch_param_literal(std::string("binary:gA=="), "LowCardinality(Nullable(String))", true), "unhex('80')");
  EXPECT_EQ(ch_param_literal(std::string("binary:YWI="), "String"), "'binary:YWI='");
  EXPECT_EQ(ch_param_literal(std::string("binary:/w=="), "UInt8"), "'binary:/w=='");
  // Inside arrays and tuples too: an insert's literal, and a mutation's text cast to the type.
  EXPECT_EQ(ch_param_literal(std::string(R"(["binary:/w==","a"])"), "Array(String)"), "[unhex('ff'), 'a']");
  EXPECT_EQ(ch_param_literal(std::string(R"(["binary:/w==","it's"])"), "Array(Nullable(String))", true),
            R"(CAST('[\'\\xFF\',\'it\\\'s\']' AS Array(Nullable(String))))");
  EXPECT_EQ(ch_param_literal(std::string(R"(["binary:gA==",7])"), "Tuple(FixedString(1), UInt8)", true),
            R"(CAST('(\'\\x80\',7)' AS Tuple(FixedString(1), UInt8)))");
  EXPECT_EQ(ch_param_literal(std::string(R"([["binary:/w=="]])"), "Array(Array(UInt8))", true),
            R"(CAST('[[\'binary:/w==\']]' AS Array(Array(UInt8))))");
  // Imports: such texts and bytes cells reach the server's JSON reader as the bytes themselves.
  ClickHouseProvider provider{default_provider_options()};
  const ColumnTypeMap types = {{"s", "String"}, {"f", "Nullable(FixedString(2))"}, {"t", "UInt8"}};
  InsertStatement st = provider.insert_rows_statement(
      "t", {"s", "f", "t"}, {{Json("binary:/wD+QQ=="), bytes_cell("\x01\"\\"), Json(1)}, {Json("binary:YWI="), Json("é"), Json(2)}},
      &types);
  EXPECT_NE(st.sql.find("{\"s\":\"\xFF\\u0000\xFE" "A\",\"f\":\"\\u0001\\\"\\\\\",\"t\":1}"), std::string::npos) << st.sql;
  EXPECT_NE(st.sql.find("{\"s\":\"binary:YWI=\",\"f\":\"é\",\"t\":2}"), std::string::npos) << st.sql;
}

// ---- SQL text ----

TEST(ClickHouseSql, BindsPlaceholdersOutsideQuotesAndComments) {
  struct Case {
    std::string sql;
    std::vector<BindValue> params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"UPDATE t SET s = '?' WHERE id = ?", {5}, "UPDATE t SET s = '?' WHERE id = 5"},
      {"SELECT ? -- ?\n, \"?\", `?`, /* ? */ ?", {1, 2}, "SELECT 1 -- ?\n, \"?\", `?`, /* ? */ 2"},
      {"SELECT 'it\\'s ?', ?", {"O'Brien"}, "SELECT 'it\\'s ?', 'O\\'Brien'"},
      {"SELECT ?, ?, ?, ?", {BindBytes{{0x01, 0xAB}}, true, BindArray{{1, 2}}, BindDecimal{" -12.50 "}},
       "SELECT unhex('01ab'), 1, [1, 2], -12.50"},
      {"SELECT ?, ?, ?", {BindValue{}, 0.1, BindJson{Json{{"a", 1}}}}, "SELECT NULL, 0.1, '{\"a\":1}'"},
  };
  for (const Case& c : cases) EXPECT_EQ(bind_params(c.sql, c.params), c.want) << c.sql;
  EXPECT_EQ(error_of([] { bind_params("UPDATE t SET s = '?' WHERE id = ?", {}); }),
            "VALID_001 ClickHouse mutation placeholder/param count mismatch: 1 `?` placeholder(s) for 0 param(s)");
  EXPECT_EQ(error_of([] { bind_params("? ?", {1, 2, 3}); }),
            "VALID_001 ClickHouse mutation placeholder/param count mismatch: 2 `?` placeholder(s) for 3 param(s)");
  for (std::string bad : {"1.2.3", "-", "1e5", "1; DROP TABLE t"}) {
    EXPECT_EQ(error_of([&] { ch_param_literal(BindDecimal{bad}); }),
              "RES_002 ClickHouse does not support param kind Decimal")
        << bad;
  }
}

TEST(ClickHouseSql, TextsForNumericColumnsTakeTheColumnsType) {
  auto hint = [](const std::string& type) {
    TableColumnDescriptor d;
    d.details = std::make_shared<ChTypeDetails>(type);
    return std::optional<TableColumnDescriptor>(d);
  };
  const ParamTypeHints hints = {hint("UInt64"), hint("Nullable(Decimal(18, 3))"), hint("String"), std::nullopt,
                                hint("Int64"), hint("Int64")};
  EXPECT_EQ(bind_params("? ? ? ? ? ?", {"18446744073709551615", "-1.5", "7", "8", "x' OR 1=1 --", 9}, &hints),
            "CAST('18446744073709551615' AS UInt64) CAST('-1.5' AS Nullable(Decimal(18, 3))) '7' '8' "
            "'x\\' OR 1=1 --' 9");
  // A type text with anything else in it is never written into the statement.
  EXPECT_EQ(ch_param_literal(std::string("5"), "Int64) --"), "'5'");
  EXPECT_EQ(ch_param_literal(std::string("5"), "Enum8('a' = 5)"), "'5'");
}

// Doubles travel as the shortest text that reads back as the same value (subnormals, which the
// server's parser refuses, as their bytes); the forms the results show go back by column type.
TEST(ClickHouseSql, ShownFormsAndDoublesGoBackAsTheSameValues) {
  struct Case {
    BindValue value;
    std::string type;
    std::string want;
    bool mutation = false;
  };
  const std::vector<Case> cases = {
      {1.7976931348623157e308, "", "1.7976931348623157e+308"},
      {1.7976931348623155e308, "Float64", "1.7976931348623155e+308"},
      {2.2250738585072014e-308, "", "2.2250738585072014e-308"},
      {4.9406564584124654e-324, "", "reinterpretAsFloat64(unhex('0100000000000000'))"},
      {-0.0, "", "-0e0"},
      {0.0, "", "0"},
      {0.1, "", "0.1"},
      {std::numeric_limits<double>::quiet_NaN(), "", "nan"},
      {-std::numeric_limits<double>::infinity(), "", "-inf"},
      {std::string("nan"), "Float64", "nan"},
      {std::string("-inf"), "Nullable(Float32)", "-inf"},
      {std::string("1.7976931348623157e308"), "Float64", "1.7976931348623157e+308"},
      {std::string("1e5"), "String", "'1e5'"},
      {std::string("nan"), "String", "'nan'"},
      {std::string(R"([1.5,"nan","-inf"])"), "Array(Float64)", "[1.5, nan, -inf]"},
      {std::string(R"(["1.5","-0.001"])"), "Array(Decimal(18, 3))",
       "[CAST('1.5' AS Decimal(18, 3)), CAST('-0.001' AS Decimal(18, 3))]"},
      {std::string(R"([255,"z"])"), "Tuple(UInt8, String)", "(255, 'z')"},
      {std::string(R"([[1,"a,b"],[2,"it's"]])"), "Array(Tuple(Int64, String))", "[(1, 'a,b'), (2, 'it\\'s')]"},
      {std::string(R"([])"), "Nullable(Array(String))", "[]"},
      {std::string(R"([null])"), "Array(Nullable(String))", "[NULL]"},
      {std::string("[1, 2"), "Array(Int64)", "'[1, 2'"},
      {std::string(R"([1])"), "String", "'[1]'"},
      {std::string("-9007199254740993"), "Nullable(Int64)", "CAST('-9007199254740993' AS Nullable(Int64))"},
      // A mutation's if() takes no untyped array and no Nullable constant: arrays and tuples are
      // their text cast to the column's type, other casts name the type inside Nullable.
      {std::string("-9007199254740993"), "Nullable(Int64)", "CAST('-9007199254740993' AS Int64)", true},
      {std::string("2024-02-29"), "Nullable(Date)", "CAST('2024-02-29' AS Date)", true},
      {std::string("[]"), "Array(Int64)", "CAST('[]' AS Array(Int64))", true},
      {std::string("[[],[3]]"), "Array(Array(Int32))", "CAST('[[],[3]]' AS Array(Array(Int32)))", true},
      {std::string("[9223372036854775807,-9223372036854775808]"), "Array(Int64)",
       "CAST('[9223372036854775807,-9223372036854775808]' AS Array(Int64))", true},
      {std::string(R"([1.5,"nan","-inf",-0.0])"), "Array(Float64)", "CAST('[1.5,nan,-inf,-0]' AS Array(Float64))", true},
      {std::string(R"(["1.5","-0.001"])"), "Array(Decimal(18, 3))", "CAST('[1.5,-0.001]' AS Array(Decimal(18, 3)))", true},
      {std::string(R"(["a","it's",null])"), "Array(Nullable(String))",
       R"(CAST('[\'a\',\'it\\\'s\',NULL]' AS Array(Nullable(String))))", true},
      {std::string(R"([255,"z"])"), "Tuple(UInt8, String)", R"(CAST('(255,\'z\')' AS Tuple(UInt8, String)))", true},
      {std::int64_t{5}, "Nullable(Int64)", "5", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ch_param_literal(c.value, c.type, c.mutation), c.want) << c.want;

  EXPECT_TRUE(is_insert_statement("INSERT INTO t VALUES (1)"));
  EXPECT_TRUE(is_insert_statement("-- note\n insert into t select 1"));
  EXPECT_FALSE(is_insert_statement("ALTER TABLE t UPDATE a = 1 WHERE 1"));
  EXPECT_FALSE(is_insert_statement("SELECT 'INSERT'"));
  // The INSERTs whose rows travel in their own text: a cancel lets them end on their own.
  const std::pair<const char*, bool> carried[] = {
      {"INSERT INTO `t` (`k`, `v`) VALUES (1, 'a'), (2, 'b')", true},
      {"insert into db.t values (1)", true},
      {"INSERT INTO t FORMAT CSV\n1,a\n", true},
      {"INSERT INTO t (a, b) SELECT 1, 'VALUES'", false},
      {"INSERT INTO t WITH 1 AS x SELECT x", false},
      {"INSERT INTO t SELECT * FROM (SELECT 1) FORMAT Null", false},
      {"SELECT 1 FORMAT CSV", false},
      {"INSERT INTO `values` (`format`) SELECT 1", false},
  };
  for (const auto& [sql, want] : carried) EXPECT_EQ(insert_carries_rows(sql), want) << sql;
  EXPECT_EQ(written_rows(R"({"read_rows":"0","written_rows":"12"})"), 12u);
  EXPECT_EQ(written_rows(R"({"written_rows":5})"), 5u);
  for (std::string bad : {"", "{}", "not json", R"({"written_rows":"x"})", R"({"written_rows":"-1"})", R"([1])"}) {
    EXPECT_FALSE(written_rows(bad)) << bad;
  }
}

TEST(ClickHouseSql, MutationShapes) {
  struct Case {
    std::string sql;
    bool shaped;
    bool is_delete = false;
    std::string table, assignments, condition;
  };
  const std::vector<Case> cases = {
      {"UPDATE t SET a = 1 WHERE id = 2", true, false, "t", "a = 1", "id = 2"},
      {"UPDATE \"db\".\"t\" SET \"a\" = ?, b = 'x;y' WHERE \"id\" = ?;;", true, false, "\"db\".\"t\"",
       "\"a\" = ?, b = 'x;y'", "\"id\" = ?"},
      {"UPDATE t SET a = 1", false},
      {"UPDATE t x SET a = 1 WHERE id = 2", false},
      {"DELETE FROM db.t WHERE id = 2 ;", true, true, "db.t", "", "id = 2"},
      {"DELETE FROM t", false},
      {"DELETE FROM t USING u WHERE t.id = u.id", false},
      {"SELECT 1", false},
      {"UPDATE t SET a = 1 WHERE id = 2; DELETE FROM t WHERE 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto s = parse_mutation(c.sql);
    ASSERT_EQ(s.has_value(), c.shaped);
    if (!s) continue;
    EXPECT_EQ(s->is_delete, c.is_delete);
    EXPECT_EQ(s->table, c.table);
    EXPECT_EQ(s->assignments, c.assignments);
    EXPECT_EQ(s->condition, c.condition);
  }
  EXPECT_EQ(altered_mutation_table("ALTER TABLE `d`.`t` UPDATE a = 1 WHERE 1"), "`d`.`t`");
  EXPECT_EQ(altered_mutation_table("ALTER TABLE t ON CLUSTER c DELETE WHERE 1"), "t");
  EXPECT_FALSE(altered_mutation_table("ALTER TABLE t ADD COLUMN x Int8"));
}

TEST(ClickHouseSql, NamesAndStreamDecisions) {
  EXPECT_EQ(quote_ch_identifier("a`b\\"), "`a\\`b\\\\`");
  EXPECT_EQ(qualified_ch_name("db", "other.t"), "`other`.`t`");
  EXPECT_EQ(qualified_ch_name("", "t"), "`t`");
  EXPECT_EQ(qualified_ch_name("db", "\"a.b\""), "`db`.`\"a.b\"`");
  auto [db, table] = split_qualified_name("\"a.b\"");
  EXPECT_FALSE(db);
  EXPECT_EQ(table, "a.b");
  for (auto [sql, fallback] : std::vector<std::pair<std::string, bool>>{
           {"SELECT 1", false},
           {"SELECT 1 FORMAT CSV", true},
           {"SELECT (1) SETTINGS readonly = 1", true},
           {"SELECT getSetting('readonly')", false},
           {"SELECT [1, (2)] AS x, 'format' AS format_", false},
           {"SELECT 'unterminated", true}}) {
    EXPECT_EQ(needs_fallback(sql), fallback) << sql;
  }
  EXPECT_TRUE(is_stream_settings_refusal(
      "Code: 115, e.displayText() = DB::Exception: Unknown setting cancel_http_readonly_queries_on_client_close"));
  EXPECT_TRUE(is_stream_settings_refusal("Code: 164. DB::Exception: Cannot modify 'readonly' setting in readonly mode"));
  EXPECT_FALSE(is_stream_settings_refusal("Code: 164. DB::Exception: readonly"));
  EXPECT_FALSE(is_stream_settings_refusal("Code: 1150, Unknown setting readonly_x_y http_write_exception_in_output_format"));
}

TEST(ClickHouseConnection, ConnectionStrings) {
  auto t = parse_connection_string("http://alice@chhost:8123/?database=sales&compress=1");
  EXPECT_EQ(t.url, "http://chhost:8123/");
  EXPECT_EQ(t.user, "alice");
  EXPECT_FALSE(t.password);
  EXPECT_EQ(t.database, "sales");
  t = parse_connection_string("https://a%40b:p%40ss%zz@host:8443?x=1&database=a%26b&database=c");
  EXPECT_EQ(t.user, "a@b");
  EXPECT_EQ(t.password, "p@ss%zz");
  EXPECT_EQ(t.database, "a&b");
  EXPECT_EQ(parse_connection_string("http://a@b@host:1").user, "a@b");
  for (std::string bad : {"HTTP://host:8123", "ftp://host", "host:8123"}) {
    EXPECT_EQ(error_of([&] { parse_connection_string(bad); }),
              "CONN_001 ClickHouse connection string must start with http:// or https://");
  }
  EXPECT_EQ(error_of([] { parse_connection_string("http://alice@"); }),
            "CONN_001 ClickHouse connection string is missing a host");
  // The database of a switch reaches the server as named.
  std::string next = with_database("http://u:p@h:1/?database=old&compress=1", "a&b%41");
  EXPECT_EQ(next, "http://u:p@h:1/?compress=1&database=a%26b%2541");
  EXPECT_EQ(parse_connection_string(next).database, "a&b%41");
  EXPECT_EQ(with_database("http://h:1", "x"), "http://h:1?database=x");
}

TEST(ClickHouseConnection, RequestQueryString) {
  ChConnection c;
  c.database = "my db";
  ChRequest r{"SELECT 1", "JSONCompact", "q'1", {{"readonly", "2"}}};
  EXPECT_EQ(build_query_string(c, r), "default_format=JSONCompact&database=my+db&query_id=q%271&readonly=2");
  c.database.reset();
  EXPECT_EQ(build_query_string(c, ChRequest{"x", std::nullopt, std::nullopt, {}}), "");
  // A read-only connection's own readonly comes last and replaces the request's: 2 lets a
  // statement's SETTINGS run, 1 where the server does not allow that.
  c.force_readonly = true;
  EXPECT_EQ(build_query_string(c, ChRequest{"x", std::nullopt, std::nullopt, {{"readonly", "0"}, {"a", "1"}}}),
            "a=1&readonly=2");
  c.readonly_allows_settings = false;
  EXPECT_EQ(build_query_string(c, ChRequest{"x", std::nullopt, std::nullopt, {}}), "readonly=1");
  c.force_readonly = false;
  EXPECT_TRUE(has_error_code("Code: 159, e.displayText()", 159));
  EXPECT_TRUE(has_error_code("Code: 159. DB::Exception", 159));
  EXPECT_FALSE(has_error_code("Code: 1590.", 159));
}

TEST(ClickHouseBuilders, ExportConditionsKeepTheirOperators) {
  ClickHouseProvider p(default_provider_options());
  struct Case {
    FilterCondition filter;
    std::string where;
  };
  const std::vector<Case> cases = {
      {{"x", ">", Json(5)}, " WHERE `x` > 5"},
      {{"x", "<=", Json("a'b")}, " WHERE `x` <= 'a\\'b'"},
      {{"x", "IS NULL", std::nullopt}, " WHERE `x` IS NULL"},
      {{"x", "IS NOT NULL", std::nullopt}, " WHERE `x` IS NOT NULL"},
      {{"x", "IN", Json::array({1, "a'b"})}, " WHERE `x` IN (1, 'a\\'b')"},
      {{"x", "NOT LIKE", Json("ab%")}, " WHERE `x` NOT LIKE 'ab%'"},
      {{"x", "LIKE", Json("ab")}, " WHERE `x` LIKE '%ab%'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.export_select_statement("db.t", std::nullopt, {c.filter}), "SELECT * FROM `db`.`t`" + c.where);
  }
  EXPECT_EQ(p.insert_rows_statement("t", {"a", "b"}, {{1, "x"}, {nullptr}}, nullptr).sql,
            "INSERT INTO `t` (`a`, `b`) FORMAT JSONEachRow\n{\"a\":1,\"b\":\"x\"}\n{\"a\":null,\"b\":null}\n");
  EXPECT_EQ(p.drop_object_statement(DropObjectKind::MaterializedView, "d.v", std::nullopt), "DROP TABLE `d`.`v`");
  EXPECT_EQ(error_of([&] { p.drop_object_statement(DropObjectKind::Procedure, "f", std::nullopt); }),
            "VALID_001 ClickHouse cannot drop object of type 'procedure'");
  EXPECT_EQ(error_of([&] { p.begin_transaction(); }), "RES_003 ClickHouse does not support transactions");
  EXPECT_FALSE(p.ping());
  EXPECT_FALSE(p.fork_shared());
  EXPECT_EQ(p.cancel_running_query("nope").outcome, CancelOutcome::NotTracked);
}

}  // namespace
}  // namespace qv::ch

namespace qv::ch {
namespace {

// The body in pieces of `step` bytes, then a transfer that fails as a cut-off one does.
std::function<bool(std::string&)> cut_after(std::string body, std::size_t step) {
  auto pieces = pieces_of(std::move(body), step);
  return [pieces](std::string& out) {
    if (pieces(out)) return true;
    throw make_app_error(ErrorCode::QUERY_001,
                         "Failed to read ClickHouse response: transfer closed with outstanding read data remaining");
  };
}

// The block an exception tag frames is the error wherever the body's pieces cut it and whatever
// the rows hold; without a tag, a body its server cuts off answers the text before the cut, and a
// body that ends normally holds no error on such a server; a held text is the error only when it
// ends the body.
TEST(ClickHouseTextRows, TheServersOwnSignalsTellItsErrorFromItsRows) {
  const std::string one = "x\nString\n";
  const std::string error = "Code: 395. DB::Exception: Value passed to 'throwIf' function is non zero "
                            "(FUNCTION_THROW_IF_VALUE_IS_NON_ZERO) (version 25.11.1.1)";
  const std::string stored = "Code: 60. DB::Exception: Table default.x does not exist. (UNKNOWN_TABLE) (version 24.3.1.1)";
  const std::string block = "__exception__TAG42\n" + error + "\n" + std::to_string(error.size() + 1) + " TAG42__exception__\n";
  const std::string cut_error = "QUERY_001 Failed to read ClickHouse response: transfer closed with outstanding read data remaining";
  BodyErrors tagged{.tag = "TAG42", .cut_after_error = true};
  BodyErrors cutting{.cut_after_error = true};
  for (std::size_t step = 1; step <= block.size() + one.size() + 8; ++step) {
    SCOPED_TRACE(step);
    Rows rows;
    // The tag's block, also after rows holding another tag's block and the marker.
    const std::string forged = "__exception__OTHER\\n" + stored + "\\n1 OTHER__exception__\n__exception__\n" + stored + "\n";
    EXPECT_EQ(error_of([&] { stream_text_rows(cut_after(one + forged + block, step), rows, tagged); }),
              "QUERY_001 ClickHouse error: " + error);
    EXPECT_EQ(error_of([&] { stream_format_text(cut_after("[\"1\"]" + block, step), "JSONEachRow", rows, tagged); }),
              "QUERY_001 ClickHouse error: " + error);
    Rows kept;
    EXPECT_EQ(error_of([&] { stream_text_rows(pieces_of(one + forged, step), kept, tagged); }), "no error");
    EXPECT_EQ(kept.rows.size(), 3u);
    // A tagged answer cut off without its block is the transfer's failure.
    EXPECT_EQ(error_of([&] { stream_text_rows(cut_after(one + "1\n", step), rows, tagged); }), cut_error);
  }
  struct Case {
    std::string name;
    std::string body;
    bool cut;
    BodyErrors errors;
    std::string expect;  // or the rows' count
  };
  const std::string multi = "Code: 62. DB::Exception: Syntax error:\nfailed at position 8\n(version 24.3.1.1)";
  const std::string two = "s\tn\nString\tUInt8\n";
  BodyErrors on_18_16;
  on_18_16.version = {18, 16};
  BodyErrors head_coded = cutting;
  head_coded.head_code = "60";
  const std::vector<Case> cases = {
      {"cut after the marked text", one + "1\n__exception__\n" + error + "\n", true, cutting,
       "QUERY_001 ClickHouse error: " + error},
      {"cut after rows only", one + "1\n2\n", true, cutting, cut_error},
      {"cut inside a row", one + "1\n2", true, cutting, cut_error},
      {"a normal end after a stored text", one + "1\n" + stored + "\n", false, cutting, "2"},
      {"a normal end after the marker and a text", one + "__exception__\n" + stored + "\n", false, cutting, "2"},
      {"a text among rows, 18.16", one + stored + "\nafter\n", false, {}, "2"},
      {"a text ending the body, 18.16", one + "1\n" + stored + "\n", false, {}, "QUERY_001 ClickHouse error: " + stored},
      // Each line of one String column may be a row: they are never joined into an error.
      {"a text of several lines ending the body", one + "1\n" + multi + "\n", false, {}, "4"},
      {"log lines opening and closing a text", one + "Code: 241. DB::Exception: Memory limit (for query) exceeded\n"
                                               "retried\nok\nserver upgraded (version 18.16.1)\n", false, {}, "4"},
      {"a text of lines that are no rows ending the body", two + "a\t1\n" + multi + "\n", false, {},
       "QUERY_001 ClickHouse error: " + multi},
      {"a text in another release's words ending the body", one + "1\n" + stored + "\n", false, on_18_16, "2"},
      {"a successful head naming an exception code", stored + "\n", false, head_coded,
       "QUERY_001 ClickHouse error: " + stored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t step : {1u, 5u, 4096u}) {
      Rows rows;
      const std::string e = error_of([&] {
        stream_text_rows(c.cut ? cut_after(c.body, step) : pieces_of(c.body, step), rows, c.errors);
      });
      if (c.expect.rfind("QUERY_", 0) == 0) {
        EXPECT_EQ(e, c.expect);
      } else {
        EXPECT_EQ(e, "no error");
        EXPECT_EQ(std::to_string(rows.rows.size()), c.expect);
      }
    }
  }
}

// A statement's own TSV shows its rows by their escapes and width, Values has the 18.16 text glued
// after its last tuple, and XML carries a later release's error as its root's own element.
TEST(ClickHouseTextRows, EachOwnFormatFramesTheErrorItsOwnWay) {
  const std::string old_error = "Code: 395, e.displayText() = DB::Exception: Value passed to 'throwIf' function is "
                                "non zero, e.what() = DB::Exception";
  const std::string later = "Code: 395. DB::Exception: Value passed to 'throwIf' function is non zero "
                            "(FUNCTION_THROW_IF_VALUE_IS_NON_ZERO) (version 24.3.1.1)";
  const std::string stored_old = "Code: 60, e.displayText() = DB::Exception: Table default.x doesn\\'t exist., e.what() = DB::Exception";
  std::string quoted_error = old_error;
  for (std::size_t at = quoted_error.find('\''); at != std::string::npos; at = quoted_error.find('\'', at + 2)) {
    quoted_error.insert(at, "\\");
  }
  struct Case {
    std::string format;
    std::string body;
    std::string expect;  // the error, or the rows' count
  };
  const std::vector<Case> cases = {
      {"TSV", stored_old + "\n", "1"},
      {"TSV", "a\t" + later + "\n" + later + "\t" + later + "\n", "2"},
      {"TSV", "1\n" + old_error + "\n", "QUERY_001 ClickHouse error: " + old_error},
      {"Values", "('a'),('b)" + quoted_error + "')", "1"},
      {"Values", "('a'),(1,[2],'(x)')" + old_error + "\n", "QUERY_001 ClickHouse error: " + old_error},
      {"XML", "<result>\n\t<data>\n\t\t<row>\n\t\t\t<exception>" + later + "</exception>\n\t\t</row>\n\t</data>\n</result>\n", "7"},
      {"XML", "<result>\n\t<data>\n\t</data>\n\t<exception>Code: 395. DB::Exception: a &lt;b&gt; (version 24.3.1.1)</exception>\n</result>\n",
       "QUERY_001 ClickHouse error: Code: 395. DB::Exception: a <b> (version 24.3.1.1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + ": " + c.body.substr(0, 40));
    for (std::size_t step : {1u, 4096u}) {
      Rows rows;
      const std::string e = error_of([&] { stream_format_text(pieces_of(c.body, step), c.format, rows); });
      if (c.expect.rfind("QUERY_", 0) == 0) {
        EXPECT_EQ(e, c.expect);
      } else {
        EXPECT_EQ(e, "no error");
        EXPECT_EQ(std::to_string(rows.rows.size()), c.expect);
      }
    }
  }
}

}  // namespace
}  // namespace qv::ch
