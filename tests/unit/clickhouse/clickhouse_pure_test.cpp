// The ClickHouse provider's pure parts: type texts, exact cells, the stream body reader, the
// parameter binder, the mutation shapes, the stream decisions and the connection string.
#include <cmath>

#include <limits>

#include <gtest/gtest.h>

#include "providers/database/clickhouse/ch_http.hpp"
#include "providers/database/clickhouse/ch_sql.hpp"
#include "providers/database/clickhouse/ch_stream_reader.hpp"
#include "providers/database/clickhouse/ch_values.hpp"
#include "providers/database/clickhouse/clickhouse_provider.hpp"

namespace qv::ch {
namespace {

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


struct Rows : CompactVisitor {
  std::vector<ChColumn> columns;
  std::vector<ResultRow> rows;
  void on_columns(const std::vector<ChColumn>& c) override { columns = c; }
  void on_row(ResultRow row) override { rows.push_back(std::move(row)); }
};

// Feeds the body in pieces of `step` bytes.
std::function<bool(std::string&)> pieces_of(const std::string& body, std::size_t step) {
  auto at = std::make_shared<std::size_t>(0);
  return [body, step, at](std::string& out) {
    if (*at >= body.size()) return false;
    out = body.substr(*at, step);
    *at += step;
    return true;
  };
}

TEST(ClickHouseValues, TheServersLayoutIsReadLineByLineAsItArrives) {
  const std::string body =
      "{\n\t\"meta\":\n\t[\n\t\t{\n\t\t\t\"name\": \"d\",\n\t\t\t\"type\": \"Decimal(38, 9)\"\n\t\t},\n"
      "\t\t{\n\t\t\t\"name\": \"a\",\n\t\t\t\"type\": \"Array(String)\"\n\t\t}\n\t],\n\n\t\"data\":\n\t[\n"
      "\t\t[12345678901234567890.123456789, [\"x]\", \"\\\"\"]],\n\t\t[-1.5, []]\n\t],\n\n\t\"rows\": 2\n}\n";
  for (std::size_t step : {1u, 5u, 4096u}) {
    SCOPED_TRACE(step);
    Rows rows;
    stream_json_compact(pieces_of(body, step), rows);
    ASSERT_EQ(rows.columns.size(), 2u);
    EXPECT_EQ(rows.columns[0].type, "Decimal(38, 9)");
    ASSERT_EQ(rows.rows.size(), 2u);
    EXPECT_EQ(rows.rows[0][0], "12345678901234567890.123456789");
    EXPECT_EQ(rows.rows[0][1], Json::parse(R"(["x]", "\""])"));
    EXPECT_EQ(rows.rows[1][0], "-1.5");
  }
  // An error the server writes after the rows have started ends the read with its text.
  std::string cut = body.substr(0, body.find("\t\t[-1.5")) + "Code: 394, e.displayText() = DB::Exception: Query was cancelled\n";
  Rows rows;
  EXPECT_EQ(error_of([&] { stream_json_compact(pieces_of(cut, 7), rows); }),
            "QUERY_001 ClickHouse error: Code: 394, e.displayText() = DB::Exception: Query was cancelled");
  EXPECT_EQ(rows.rows.size(), 1u);
  // A body in another layout goes to the JSON reader.
  Rows other;
  stream_json_compact(pieces_of(R"({"meta":[{"name":"n","type":"Int64"}],"data":[[1],[2]]})", 3), other);
  EXPECT_EQ(other.rows.size(), 2u);
  EXPECT_EQ(error_of([&] { stream_json_compact(pieces_of(body.substr(0, body.size() / 2), 9), rows); }).rfind(
                "QUERY_001 Failed to parse ClickHouse JSONCompact response: ", 0),
            0u);
}

// A body the statement's own FORMAT wrote is one text row per line, whatever its lines look like.
TEST(ClickHouseValues, AnOwnFormatBodyIsOneRowPerLine) {
  struct Case {
    std::string body;
    Json rows;
  };
  const std::vector<Case> cases = {
      {"2\n", Json::parse(R"([["2"]])")},
      {"[1,2]\n", Json::parse(R"([["[1,2]"]])")},
      {"\"a,b\",1\r\n\"c\",2\r\n", Json::parse(R"([["\"a,b\",1"], ["\"c\",2"]])")},
      {"x\t\n\ny", Json::parse(R"([["x\t"], [""], ["y"]])")},
      {"null\n", Json::parse(R"([["null"]])")},
      {"\xff\n", Json::parse(R"([["\ufffd"]])")},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {1u, 3u, 4096u}) {
      Rows rows;
      stream_json_compact(pieces_of(c.body, step), rows);
      ASSERT_EQ(rows.columns.size(), 1u) << c.body;
      Json got = Json::array();
      for (const ResultRow& r : rows.rows) got.push_back(Json(r));
      EXPECT_EQ(got, c.rows) << c.body << " in pieces of " << step;
    }
  }
  Rows none;
  stream_json_compact(pieces_of("", 1), none);
  EXPECT_TRUE(none.columns.empty());
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(error_of([&] { stream_json_compact(pieces_of("Code: 62, e.displayText() = DB::Exception: Syntax error\n", 5), none); }),
            "QUERY_001 ClickHouse error: Code: 62, e.displayText() = DB::Exception: Syntax error");
}

// ---- the stream reader ----

struct Sink {
  std::vector<QueryResult> batches;
  RowBatchCallback fn() {
    return [this](QueryResult b) { batches.push_back(std::move(b)); };
  }
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> s;
    for (const auto& b : batches) s.push_back(b.rows.size());
    return s;
  }
};

std::string body_of_rows(int n) {
  std::string body = "[\"id\",\"d\"]\n[\"UInt64\",\"Decimal(38, 9)\"]\n";
  for (int i = 0; i < n; ++i) body += "[\"" + std::to_string(i) + "\"," + std::to_string(i) + ".000000001]\n";
  return body;
}

// Rows written straight into text give exactly the bytes of the converted values written by the
// row writer, for every kind of cell.
TEST(ClickHouseValues, NegativeZeroNaNAndNestedDecimalsAsTheServerWroteThem) {
  std::vector<ParsedChType> types;
  for (const char* t : {"Float64", "Array(Decimal(18, 3))", "Array(Float64)", "Tuple(Decimal(9, 2), String)", "Float64"}) {
    types.push_back(parse_clickhouse_type(t));
  }
  EXPECT_TRUE(types[1].nested_decimals);
  EXPECT_FALSE(types[2].nested_decimals);
  // The flat form, and escapes that send the row to the JSON reader: the same cells.
  for (std::string line : {R"([-0, [123456789012345.678,1.500,-0.001], ["nan",-0,1.5], [1.50,"a"], "inf"])",
                           R"([-0, [123456789012345.678,1.500,-0.001], ["nan",-0,1.5], [1.50,"a\"b"], "inf"])"}) {
    SCOPED_TRACE(line);
    auto row = parse_row_line(line, types);
    ASSERT_TRUE(row);
    ResultRow cells = convert_row_cells(std::move(*row), types);
    ASSERT_TRUE(cells[0].is_number_float());
    EXPECT_TRUE(std::signbit(cells[0].get<double>()));
    EXPECT_EQ(cells[1], Json::array({"123456789012345.678", "1.500", "-0.001"}));
    EXPECT_EQ(cells[2].dump(), R"(["nan",-0.0,1.5])");
    EXPECT_EQ(cells[3][0], "1.50");
    EXPECT_EQ(cells[4], "inf");
    RowText text(types.size()), values(types.size());
    ASSERT_TRUE(append_row_text(line, types, text));
    append_row_values(cells, values);
    EXPECT_EQ(text.text, values.text);
  }
  // A nested value deeper than the JSON bound is not a row.
  std::string deep = "[0, " + std::string(5000, '[') + std::string(5000, ']') + ", [], [], 0]";
  EXPECT_FALSE(parse_row_line(deep, types));
}

TEST(ClickHouseValues, RowTextMatchesTheConvertedValues) {
  std::vector<ParsedChType> types;
  for (const char* t : {"UInt64", "Decimal(38, 9)", "String", "Float64", "Int32", "UInt8", "Array(UInt64)",
                        "DateTime", "Nullable(String)"}) {
    types.push_back(parse_clickhouse_type(t));
  }
  const std::vector<std::string> lines = {
      R"(["18446744073709551615", 12345678901234567890.123456789, "plain", 1.5, -7, 1, ["1","2"], "2023-11-14 22:13:20", null])",
      R"(["1", 1.0, "tab\tquote\"back\\slash\u00e9", 1e20, -0, true, [], 1700000000, "caf\u00e9"])",
      "[\"2\", -0.5, \"caf\xC3\xA9 \xE2\x82\xAC\", 123456789012345678901234, 2147483647, false, [[1]], true, \"x\"]",
      R"([3, 0, 42, 0.1, -0, null, null, false, 7])",
      R"(["4", 5, "s", 123456789012345678901234, 1, true, null, 5, null])",
      R"( [ "short" ] )",
      R"(["a", 1, "b", 2, 3, 4, [5], "c", "d", "extra", 6])",
      // Nested arrays: compact ones of plain strings and 64-bit integers, then each thing that
      // sends an array to the JSON reader (white space, long or signed-zero numbers, floats,
      // escapes, non-ASCII, objects).
      R"(["5", 1, ["a","b"], 2.5, 1, 1, [1,-2,"x",[],[[3]],0,-9223372036854775807], "t", [1,"2"]])",
      R"(["6", 1, "s", 1, 1, 1, [ 1 ], "t", [123456789012345678901234]])",
      R"(["7", 1, "s", 1, 1, 1, [-0], "t", ["a\"b"]])",
      R"(["7", 1, "s", 1, 1, 1, [1.5], "t", [0,-10]])",
      R"(["8", 1, ["caf\u00e9"], 1, 1, 1, ["é"], "t", [{"k":1,"k":2}]])",
      R"(["9", 1, [0], 1, 1, 1, [[1],[2,[]]], "t", [1e2]])",
      R"([])",
  };
  RowText text(types.size());
  RowText values(types.size());
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(append_row_text(line, types, text));
    auto row = parse_row_line(line, types);
    ASSERT_TRUE(row);
    append_row_values(convert_row_cells(std::move(*row), types), values);
  }
  EXPECT_EQ(text.text, values.text);
  EXPECT_EQ(text.cell_ends, values.cell_ends);
  EXPECT_EQ(text.row_ends, values.row_ends);
  EXPECT_EQ(text.cell(1, 2), R"("tab\tquote\"back\\slashé")");
  // Lines that are not rows leave the text as it was.
  const std::string before = text.text;
  for (std::string bad : {"[1, 2] trailing", "{\"a\": 1}", "Code: 395. DB::Exception: x", "[\"cut", "[1,]", "[\"\xFF\"]"}) {
    EXPECT_FALSE(append_row_text(bad, types, text)) << bad;
  }
  EXPECT_EQ(text.text, before);
  EXPECT_EQ(text.size(), lines.size());
}

TEST(ClickHouseStreamReader, BatchesGrowAndKeysCountOn) {
  Sink sink;
  CompactStreamReader reader(1000);
  reader.take_frame(body_of_rows(2000), sink.fn());
  reader.finish(sink.fn());
  EXPECT_EQ(sink.sizes(), (std::vector<std::size_t>{25, 100, 1000, 875}));
  EXPECT_EQ(sink.batches[1].row_keys.front(), "25");
  EXPECT_EQ(sink.batches[3].row_keys.front(), "1125");
  EXPECT_EQ(sink.batches[3].rows.back()[1], "1999.000000001");
  EXPECT_EQ(sink.batches[0].columns[1].type, "Decimal(38, 9)");
}

TEST(ClickHouseStreamReader, FramesCutAnywhereReadTheSame) {
  const std::string body = body_of_rows(130);
  std::string crlf;
  for (char c : body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string& text : {body, crlf}) {
    for (std::size_t step : {1u, 2u, 7u, 64u}) {
      SCOPED_TRACE(step);
      Sink sink;
      CompactStreamReader reader(100);
      for (std::size_t i = 0; i < text.size(); i += step) reader.take_frame(text.substr(i, step), sink.fn());
      reader.finish(sink.fn());
      EXPECT_EQ(sink.sizes(), (std::vector<std::size_t>{25, 100, 5}));
      EXPECT_EQ(sink.batches[2].rows.back()[0], "129");
    }
  }
}

TEST(ClickHouseStreamReader, EndsAndHeaders) {
  struct Case {
    std::string body;
    std::vector<std::size_t> sizes;
    std::string error;
    std::size_t columns = 0;
  };
  const std::string tail_text = "Code: 394, e.displayText() = DB::Exception: Query was cancelled";
  const std::vector<Case> cases = {
      {"", {0}, "no error", 0},
      {"[\"a\"]\n[\"String\"]\n", {0}, "no error", 1},
      {"[\"a\",\"b\"]\n[\"String\"]\n[\"x\",\"y\"]\n", {1}, "no error", 1},
      {"[\"a\"]\n", {}, "QUERY_001 ClickHouse stream ended inside its header (column types missing)"},
      {body_of_rows(30) + tail_text + "\n__exception__\nmore\n", {25}, "QUERY_001 ClickHouse error: " + tail_text + " more"},
      {body_of_rows(3) + "[\"1\",2] trailing\n", {}, "QUERY_001 ClickHouse error: [\"1\",2] trailing"},
      {"Code: 62, e.displayText() = DB::Exception: Syntax error", {}, "QUERY_001 ClickHouse error: Code: 62, e.displayText() = DB::Exception: Syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    Sink sink;
    CompactStreamReader reader(25);
    std::string e = error_of([&] {
      reader.take_frame(c.body, sink.fn());
      reader.finish(sink.fn());
    });
    EXPECT_EQ(e, c.error);
    if (c.sizes.size() > 1 || (c.sizes.size() == 1 && c.error == "no error")) {
      EXPECT_EQ(sink.sizes(), c.sizes);
      if (!sink.batches.empty()) {
        EXPECT_EQ(sink.batches.back().columns.size(), c.columns);
      }
    }
  }
  // An empty body is one empty result on page 1.
  Sink sink;
  CompactStreamReader reader(10);
  reader.finish(sink.fn());
  ASSERT_EQ(sink.batches.size(), 1u);
  EXPECT_EQ(sink.batches[0].page, 1u);
  EXPECT_EQ(sink.batches[0].page_size, 0u);
}

TEST(ClickHouseStreamReader, TheTailStopsAtItsLimitWithoutALineBreak) {
  Sink sink;
  CompactStreamReader reader(25);
  std::string e = error_of([&] {
    reader.take_frame(body_of_rows(1), sink.fn());
    for (int i = 0; i < 100; ++i) reader.take_frame(std::string(100, 'x'), sink.fn());
  });
  ASSERT_EQ(e.rfind("QUERY_001 ClickHouse error: xxx", 0), 0u) << e;
  EXPECT_LE(e.size(), std::string("QUERY_001 ClickHouse error: ").size() + CompactStreamReader::kTailLimit);
}

TEST(ClickHouseStreamReader, ASinkErrorEndsTheStream) {
  CompactStreamReader reader(25);
  int calls = 0;
  RowBatchCallback refuse = [&](QueryResult) {
    ++calls;
    throw make_app_error(ErrorCode::QUERY_002, "gone");
  };
  EXPECT_EQ(error_of([&] { reader.take_frame(body_of_rows(60), refuse); }), "QUERY_002 gone");
  EXPECT_EQ(calls, 1);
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
