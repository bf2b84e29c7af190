// The ClickHouse text rows reader: each field of the server's TabSeparatedWithNamesAndTypes output
// gives the cell its JSON formats would give, with every byte kept; bodies read the same however
// they are cut; the server's error after the rows is the answer, a body that does not read is the
// reader's own failure; a statement's own FORMAT answers every line it wrote.
#include <cmath>

#include <gtest/gtest.h>

#include "domain/database/bytes_cell.hpp"
#include "support/json/json_text.hpp"
#include "providers/database/clickhouse/ch_sql.hpp"
#include "providers/database/clickhouse/ch_text_rows.hpp"
#include "providers/database/clickhouse/clickhouse_provider.hpp"

namespace qv::ch {
namespace {

using namespace std::string_literals;

// Joins code and message into one string to compare, such as "QUERY_001 ClickHouse error: ...".
// Only AppError is caught, so another exception type escapes and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

// Builds a pull source: each call replaces the output with the next piece, and false marks the
// end. Ten bytes in steps of 4 come as 4, 4 and 2, then false; an empty body gives false at once.
// The position sits behind a shared pointer, so copies of the function go on from the same place.
// It may step past the end, and the size check then keeps substr from throwing.
std::function<bool(std::string&)> pieces_of(std::string body, std::size_t step) {
  auto at = std::make_shared<std::size_t>(0);
  return [body, step, at](std::string& out) {
    if (*at >= body.size()) return false;
    out = body.substr(*at, step);
    *at += step;
    return true;
  };
}

// Collects what a reader delivers. The flag tells a reader that never announced its columns from
// one that announced an empty list. Rows pile up across runs, so each run needs a fresh object.
struct Rows : CompactVisitor {
  std::vector<ChColumn> columns;
  std::vector<ResultRow> rows;
  bool named = false;
  void on_columns(const std::vector<ChColumn>& c) override {
    columns = c;
    named = true;
  }
  void on_row(ResultRow row) override { rows.push_back(std::move(row)); }
  // Starts from an explicit array, so no rows compare equal to [] and not to null.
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
  // Bytes that are not UTF-8 become "binary:" plus base64: FF 00 FE 41 gives /wD+QQ==. Literals
  // are split before "A" because a hex escape would swallow it, and the s suffix keeps text after
  // a zero byte. A UInt32 or a wider integer in a cell of its own is text, yet inside an array
  // UInt32 is a number and only the 64-bit types are text. Likewise Decimal(9, 1) in an array
  // gives "5.0" while Decimal(9, 0) gives 5.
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
      {"Array(String)", "['a','b\\\\'c','\xFF']", Json::parse(R"(["a", "b'c", "binary:/w=="])")},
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
    // Both strings start with "x" to show that the call appends and leaves earlier text alone.
    reader.append_cell_text(text, c.field);
    json::append_value(want, c.cell);
    EXPECT_EQ(text, want);
  }
  const Json zero = TextCellReader("Float64").cell("-0");
  // Minus zero equals zero under ==, so the sign bit is checked apart. The cell must be a float
  // first, as an integer would have lost the sign.
  ASSERT_TRUE(zero.is_number_float());
  EXPECT_TRUE(std::signbit(zero.get<double>()));
  const Json nested_zero = TextCellReader("Array(Float64)").cell("[-0]");
  ASSERT_TRUE(nested_zero[0].is_number_float());
  EXPECT_TRUE(std::signbit(nested_zero[0].get<double>()));
}

TEST(ClickHouseTextRows, BodiesReadTheSameHoweverTheyAreCut) {
  // Two header lines, names then types, come before the rows, and names are escaped like fields.
  // The last array is unescaped twice: the field layer turns the doubled backslash into one, and
  // the array layer then reads backslash-quote as a single quote.
  const std::string body =
      "id\ts\tweird\\tname\nUInt64\tNullable(String)\tArray(String)\n"
      "1\tx\\ny\t['a']\n"
      "2\t\\N\t[]\n"
      "3\t\xFF\t['\\\\'']\n";
  // Step 1 cuts inside every escape, 3 cuts at other places, and 4096 hands over the whole body in
  // one piece.
  for (std::size_t step : {1u, 3u, 4096u}) {
    SCOPED_TRACE(step);
    Rows rows;
    stream_text_rows(pieces_of(body, step), rows);
    ASSERT_EQ(rows.columns.size(), 3u);
    EXPECT_EQ(rows.columns[2].name, "weird\tname");
    EXPECT_EQ(rows.columns[1].type, "Nullable(String)");
    EXPECT_EQ(rows.all(), Json::parse(R"([["1", "x\ny", ["a"]], ["2", null, []], ["3", "binary:/w==", ["'"]]])"));
  }
  // An empty body is no error: the reader returns without announcing columns.
  Rows none;
  stream_text_rows(pieces_of("", 1), none);
  EXPECT_FALSE(none.named);
}

TEST(ClickHouseTextRows, TheServersErrorAfterTheRowsIsTheAnswerAndNothingElseIs) {
  // The data row starts like a server error but has the two fields the header names, so it must
  // stay a row.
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
  // The error lines and "only" each have one field where two are due; the wording decides whether
  // the answer is the server's error or the reader's own failure. In the last case the error
  // stands where the column names would be.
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
      // The row is checked too, since a reader that dropped the error-like line would also report
      // no error.
      if (c.expect == "no error") {
        EXPECT_EQ(rows.all(), Json::parse(R"([["Code: 1. DB::Exception: x", 1]])"));
      }
    }
  }
}

TEST(ClickHouseTextRows, AnOwnFormatAnswersEveryLineItWrote) {
  struct Case {
    std::string format;
    std::string body;
    Json rows;
  };
  // A line feed ends a row and does not open another: "\n" is one empty row, an empty body is
  // none, and a last line without one still counts. In CSV a line feed inside quotes belongs to
  // the row, so "a\nb",1 is one cell, and the carriage return before a line feed is dropped.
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
      // This holds for the empty body as well: here the single column is announced even when no
      // row follows.
      ASSERT_EQ(rows.columns.size(), 1u);
      EXPECT_EQ(rows.columns[0].name, "result");
      EXPECT_EQ(rows.all(), c.rows);
    }
  }
  Rows rows;
  // A plain line comes first and the pieces are 3 bytes long, so the error must be recognised
  // after a row and across cuts.
  EXPECT_EQ(error_of([&] {
              stream_format_text(pieces_of("1\nCode: 60. DB::Exception: Table x doesn't exist. (version 24.3.1.1)\n", 3),
                                 "CSV", rows);
            }),
            "QUERY_001 ClickHouse error: Code: 60. DB::Exception: Table x doesn't exist. (version 24.3.1.1)");
  // The format's name ends before a semicolon or a SETTINGS clause. A column called format, or a
  // FORMAT inside parentheses, gives no value.
  EXPECT_EQ(statement_format("SELECT 1 FORMAT CSVWithNames;"), "CSVWithNames");
  EXPECT_EQ(statement_format("SELECT 1 FORMAT TSV SETTINGS max_threads = 1"), "TSV");
  EXPECT_EQ(statement_format("SELECT format FROM t"), std::nullopt);
  EXPECT_EQ(statement_format("SELECT format FROM t WHERE x IN (SELECT 1 FORMAT TSV)"), std::nullopt);
}

TEST(ClickHouseTextRows, TheBytesFormGoesBackAsTheBytes) {
  // Edits: a String or FixedString column takes the form as its bytes; a text stays a text.
  EXPECT_EQ(ch_param_literal(std::string("binary:/wD+QQ=="), "Nullable(FixedString(4))"),
            "CAST(unhex('ff00fe41') AS FixedString(4))");
  // The base64 stands for the single byte 80. With the last argument true, the literal is the bare
  // unhex call.
  EXPECT_EQ(ch_param_literal(std::string("binary:gA=="), "LowCardinality(Nullable(String))", true), "unhex('80')");
  // The base64 here decodes to "ab", plain text that the reader would never show in the bytes
  // form, so the value is taken as typed.
  EXPECT_EQ(ch_param_literal(std::string("binary:YWI="), "String"), "'binary:YWI='");
  // A column that is not a string type gets the text quoted, without decoding.
  EXPECT_EQ(ch_param_literal(std::string("binary:/w=="), "UInt8"), "'binary:/w=='");
  // Imports: such texts and bytes cells reach the server's JSON reader as the bytes themselves.
  ClickHouseProvider provider{default_provider_options()};
  // The types decide which cells are decoded, by column name.
  const ColumnTypeMap types = {{"s", "String"}, {"f", "Nullable(FixedString(2))"}, {"t", "UInt8"}};
  InsertStatement st = provider.insert_rows_statement(
      "t", {"s", "f", "t"}, {{Json("binary:/wD+QQ=="), bytes_cell("\x01\"\\"), Json(1)}, {Json("binary:YWI="), Json("é"), Json(2)}},
      &types);
  // FF and FE stand raw inside the JSON string, while the zero byte, the control byte, the quote
  // and the backslash are escaped. The search covers only this row's object, leaving the rest of
  // the statement unchecked.
  EXPECT_NE(st.sql.find("{\"s\":\"\xFF\\u0000\xFE" "A\",\"f\":\"\\u0001\\\"\\\\\",\"t\":1}"), std::string::npos) << st.sql;
  // The form that decodes to plain text goes out unchanged, as it does for edits.
  EXPECT_NE(st.sql.find("{\"s\":\"binary:YWI=\",\"f\":\"é\",\"t\":2}"), std::string::npos) << st.sql;
}

}  // namespace
}  // namespace qv::ch
