// The export file formats written from row batches: CSV quoting and options, the JSON layout,
// SQL statements and literals per dialect, the XLSX cell types and limits, and the cancel that
// stops a writer mid-batch.
#include "services/exports/export_writers.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include <fstream>
#include <sstream>

#include "domain/database/bytes_cell.hpp"
#include "services/exports/export_values.hpp"
#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"

namespace qv {
namespace {

// The columns get a name and nothing else, so cells are written by their JSON type alone. Rows are
// not checked against the columns; a test may pass a short row on purpose.
QueryResult batch(std::vector<std::string> names, std::vector<ResultRow> rows) {
  QueryResult r;
  for (auto& n : names) r.columns.push_back(ColumnDescriptor{.name = std::move(n)});
  r.rows = std::move(rows);
  return r;
}

// Binary mode keeps "\r\n" as written. A file that cannot be opened reads as "", so an empty
// result alone does not prove that the file exists.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a writer through its whole life: open, one write_batch per batch, finish, and only then the
// read, since finish completes the file (the JSON array gets its closing bracket even when there
// are no rows). The setup is taken by copy, so columns filled in here do not leak into the
// caller's next call.
std::string write_all(ExportFormat format, const std::filesystem::path& path, ExportWriterSetup setup,
                      const std::vector<QueryResult>& batches) {
  std::atomic<bool> cancel{false};
  // The first batch sets the header for the whole file unless the test names columns itself. Later
  // batches are fitted to it by column name.
  if (setup.columns.empty() && !batches.empty()) setup.columns = batches.front().columns;
  auto w = open_export_writer(format, path, setup);
  for (const auto& b : batches) w->write_batch(b, cancel);
  w->finish();
  return slurp(path);
}

// The text is the format's name and not a file extension: "Excel" is accepted, "xlsx" is not.
TEST(ExportFormatText, ParsesCaseInsensitivelyAndRefusesOthers) {
  EXPECT_EQ(parse_export_format("CSV"), ExportFormat::Csv);
  EXPECT_EQ(parse_export_format("Excel"), ExportFormat::Excel);
  EXPECT_EQ(parse_export_format("json"), ExportFormat::Json);
  EXPECT_FALSE(parse_export_format("xlsx"));
  EXPECT_FALSE(parse_export_format(""));
}

// An object is read by key and unknown keys are ignored; an array is read by position, delimiter
// first and quote character second. A null or a missing tail entry leaves that option unset, while
// a wrong type or a fifth entry refuses the whole value. Escapes such as "\\t" stay as two
// characters here and are turned into real ones by resolve_csv_settings.
TEST(CsvOptions, ReadsObjectsArraysAndRefusesWrongTypes) {
  auto o = read_csv_export_options(Json{{"delimiter", ";"}, {"includeHeaders", false}, {"other", 1}});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->delimiter, ";");
  EXPECT_EQ(o->include_headers, false);
  auto a = read_csv_export_options(Json::array({"\\t", nullptr, "\\n"}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->delimiter, "\\t");
  EXPECT_FALSE(a->quote_char);
  EXPECT_FALSE(read_csv_export_options(Json{{"delimiter", 5}}));
  EXPECT_FALSE(read_csv_export_options(Json::array({",", "\"", "\n", true, 1})));
  EXPECT_FALSE(read_csv_export_options(Json("x")));
}

// The delimiter may be a real tab or the two characters backslash and t. A longer text counts by
// its first character, so "ab" gives 'a', and an empty one falls back to the comma. Line breaks
// are known only in their spelled-out form: a real newline is not recognised and gives the default
// "\r\n", as the last case shows.
TEST(CsvOptions, ResolvesToSettings) {
  struct Case {
    CsvExportOptions in;
    char delimiter;
    char quote;
    std::string terminator;
  };
  const std::vector<Case> cases = {
      {{}, ',', '"', "\r\n"},
      {{.delimiter = "\\t"}, '\t', '"', "\r\n"},
      {{.delimiter = "\t"}, '\t', '"', "\r\n"},
      {{.delimiter = "ab"}, 'a', '"', "\r\n"},
      {{.delimiter = ""}, ',', '"', "\r\n"},
      {{.quote_char = "'"}, ',', '\'', "\r\n"},
      {{.line_break = "\\n"}, ',', '"', "\n"},
      {{.line_break = "\\r"}, ',', '"', "\r"},
      {{.line_break = "\\r\\n"}, ',', '"', "\r\n"},
      {{.line_break = "\n"}, ',', '"', "\r\n"},
  };
  for (const auto& c : cases) {
    auto s = resolve_csv_settings(c.in);
    EXPECT_EQ(s.delimiter, c.delimiter);
    EXPECT_EQ(s.quote, c.quote);
    EXPECT_EQ(s.terminator, c.terminator);
  }
}

// Numbers keep their JSON spelling: 1.0 does not shrink to "1", and the largest unsigned 64-bit
// integer keeps all its digits because it never passes through a double. Objects and arrays become
// compact JSON with no spaces.
TEST(CellText, RendersEveryKind) {
  EXPECT_EQ(cell_text(Json(nullptr)), "");
  EXPECT_EQ(cell_text(Json(true)), "true");
  EXPECT_EQ(cell_text(Json(-3)), "-3");
  EXPECT_EQ(cell_text(Json(18446744073709551615ULL)), "18446744073709551615");
  EXPECT_EQ(cell_text(Json(1.0)), "1.0");
  EXPECT_EQ(cell_text(Json(1e16)), "1e+16");
  EXPECT_EQ(cell_text(Json("a,b")), "a,b");
  EXPECT_EQ(cell_text(Json{{"k", Json::array({1, "x"})}}), R"({"k":[1,"x"]})");
}

TEST(SqlLiteral, IsSafeForEachDialect) {
  struct Case {
    Json value;
    SqlDialect dialect;
    std::string literal;
  };
  // Quotes are doubled in every dialect; the backslash makes the difference. SQLite takes it as a
  // plain character, MySQL and Generic need it doubled, and PostgreSQL needs it doubled inside an
  // E'' literal. So the text a\'b becomes 'a\''b' for SQLite and 'a\\''b' for MySQL. Texts with a
  // NUL are built with an explicit length, as the plain constructor would stop at the NUL. For
  // SQLite "\r'" splits at the carriage return: an empty literal, char(13), then the quote as
  // ''''.
  const std::vector<Case> cases = {
      {nullptr, SqlDialect::MySql, "NULL"},
      {true, SqlDialect::MySql, "1"},
      {false, SqlDialect::Sqlite, "0"},
      {true, SqlDialect::PostgreSql, "TRUE"},
      {false, SqlDialect::PostgreSql, "FALSE"},
      {42, SqlDialect::PostgreSql, "42"},
      {"O'Brien", SqlDialect::Sqlite, "'O''Brien'"},
      {"a\\'b", SqlDialect::Sqlite, "'a\\''b'"},
      {"a\\'b", SqlDialect::MySql, "'a\\\\''b'"},
      {std::string("a\0b", 3), SqlDialect::MySql, "'a\\0b'"},
      {"a\\b", SqlDialect::PostgreSql, "E'a\\\\b'"},
      {"line\nbreak", SqlDialect::Sqlite, "'line\nbreak'"},
      // A carriage return never ends a line of a SQLite file inside a literal.
      {"a\r\nb", SqlDialect::Sqlite, "'a' || char(13) || '\nb'"},
      {"\r'", SqlDialect::Sqlite, "'' || char(13) || ''''"},
      // Nor does a NUL byte end one.
      {std::string("a\0b", 3), SqlDialect::Sqlite, "'a' || char(0) || 'b'"},
      {std::string("\0\r", 2), SqlDialect::Sqlite, "'' || char(0) || '' || char(13) || ''"},
      {"a\r\nb", SqlDialect::PostgreSql, "'a\r\nb'"},
      {"a\r\nb", SqlDialect::MySql, "'a\\r\nb'"},
      {"\\", SqlDialect::Generic, "'\\\\'"},
      {Json{{"q", "it's"}}, SqlDialect::Sqlite, R"('{"q":"it''s"}')"},
  };
  for (const auto& c : cases) EXPECT_EQ(sql_literal(c.value, c.dialect), c.literal) << c.value.dump();
}

// The kind stays String unless a case says otherwise, so many cases below rest on the type name:
// column("UInt64") has kind String and its digits are still written bare.
ColumnDescriptor column(std::string type, PrimitiveKind kind = PrimitiveKind::String) {
  return ColumnDescriptor{.name = "c", .type = std::move(type), .kind = ColumnType{false, kind}};
}

// Each value in the form its engine's own client stores as the same value.
TEST(TypedCells, SqlLiteralAndCellTextByColumn) {
  struct Case {
    ColumnDescriptor column;
    SqlDialect dialect;
    Json value;
    std::string literal;
    std::string text;  // CSV and XLSX
  };
  // The three PostgreSQL inputs that recur in the table. A bytes value arrives as Base64 text and
  // a JSON document as its own text, so only the column tells either from a plain string.
  const auto pg = SqlDialect::PostgreSql;
  const auto bytea = column("BYTEA", PrimitiveKind::Bytes);
  const auto jsonb = column("JSONB", PrimitiveKind::Json);
  const std::vector<Case> cases = {
      {column("INT4[]"), pg, Json::array({1, nullptr, 3}), "'{1,NULL,3}'", "{1,NULL,3}"},
      {column("TEXT[]"), pg, Json::array({"a,b", nullptr, "c\"d\\", "NULL", ""}),
       R"(E'{"a,b",NULL,"c\\"d\\\\","NULL",""}')", R"({"a,b",NULL,"c\"d\\","NULL",""})"},
      {column("INT4[]"), pg, Json::array({Json::array({1, 2}), Json::array({3, 4})}), "'{{1,2},{3,4}}'", "{{1,2},{3,4}}"},
      {column("BOOL[]"), pg, Json::array({true, false}), "'{true,false}'", "{true,false}"},
      {column("INT4[]"), pg, Json::array(), "'{}'", "{}"},
      {column("BYTEA[]"), pg, Json::array({"Iics", nullptr}), R"(E'{"\\\\x22272c",NULL}')", R"({"\\x22272c",NULL})"},
      {column("JSONB[]"), pg, Json::array({"s", Json{{"k", 1}}}), R"(E'{"\\"s\\"","{\\"k\\":1}"}')",
       R"({"\"s\"","{\"k\":1}"})"},
      // An array of a catalogue type (its type name does not end in []).
      {column("_MOOD"), pg, Json::array({"sad"}), R"('{"sad"}')", R"({"sad"})"},
      {bytea, pg, "Iics", "decode('22272c', 'hex')", "\\x22272c"},
      {bytea, pg, "", "decode('', 'hex')", "\\x"},
      {column("blob", PrimitiveKind::Bytes), SqlDialect::MySql, "Iics", "X'22272c'", "Iics"},
      // SQLite's blobs come as bytes cells: a text in its BLOB column stays a text.
      {column("BLOB", PrimitiveKind::Bytes), SqlDialect::Sqlite, bytes_cell(""), "X''", "X''"},
      {column("BLOB", PrimitiveKind::Bytes), SqlDialect::Sqlite, "", "''", ""},
      {column("BLOB", PrimitiveKind::Bytes), SqlDialect::Sqlite, "Cg==", "'Cg=='", "Cg=="},
      {column("varbinary", PrimitiveKind::Bytes), SqlDialect::SqlServer, "Iics", "0x22272c", "Iics"},
      // A cell that is not Base64 is written as its text.
      {bytea, pg, "not base64!", "'not base64!'", "not base64!"},
      {bytea, pg, nullptr, "NULL", ""},
      // A JSON column's text cell is the document's text as stored.
      {jsonb, pg, "\"abc\"", R"('"abc"')", R"("abc")"},
      {jsonb, pg, "true", "'true'", "true"},
      {jsonb, pg, "null", "'null'", "null"},
      {jsonb, pg, "123456789012345678901234567890", "'123456789012345678901234567890'", "123456789012345678901234567890"},
      {jsonb, pg, nullptr, "NULL", ""},
      {column("JSON"), pg, Json{{"a", Json::array({1, "it's"})}}, R"('{"a":[1,"it''s"]}')", R"({"a":[1,"it's"]})"},
      {column("json", PrimitiveKind::Json), SqlDialect::MySql, R"({"p":"a\\b"})", R"('{"p":"a\\\\b"}')",
       R"({"p":"a\\b"})"},
      {column("TEXT"), pg, "plain", "'plain'", "plain"},
      {column("INT8"), SqlDialect::MySql, 5, "5", "5"},
      // The infinities as the engine reads them back (JSON has no number for them).
      {column("REAL"), SqlDialect::Sqlite, HUGE_VAL, "9e999", "Infinity"},
      {column(""), SqlDialect::Sqlite, -HUGE_VAL, "-9e999", "-Infinity"},
      {column("FLOAT8"), pg, -HUGE_VAL, "'-Infinity'", "-Infinity"},
      {column("FLOAT8"), pg, std::nan(""), "'NaN'", "NaN"},
      // ClickHouse String bytes in the "binary:" form as the server's escaped bytes; the form's
      // text stays in CSV, which the import reads back as the bytes.
      {column("String"), SqlDialect::Generic, "binary:/wD+QQ==", R"('\xFF\x00\xFEA')", "binary:/wD+QQ=="},
      {column("Nullable(FixedString(3))"), SqlDialect::Generic, "binary:J1yA", R"('\'\\\x80')", "binary:J1yA"},
      {column("LowCardinality(Nullable(String))"), SqlDialect::Generic, "binary:YmluYXJ5Ong=", "'binary:x'",
       "binary:YmluYXJ5Ong="},
      {column("String"), SqlDialect::Generic, "binary:not base64", "'binary:not base64'", "binary:not base64"},
      {column("String"), SqlDialect::Generic, "it's\n\\ ü\x01", R"('it\'s\x0A\\ ü\x01')", "it's\n\\ ü\x01"},
      // ClickHouse numbers shown as texts are written bare; other texts stay quoted.
      {column("UInt64"), SqlDialect::Generic, "18446744073709551615", "18446744073709551615", "18446744073709551615"},
      {column("Nullable(Decimal(38, 12))"), SqlDialect::Generic, "-0.000000000001", "-0.000000000001",
       "-0.000000000001"},
      {column("Float64"), SqlDialect::Generic, "-inf", "-inf", "-inf"},
      {column("Int32"), SqlDialect::Generic, "1; DROP", "'1; DROP'", "1; DROP"},
      {column("Int32"), SqlDialect::Generic, "1.", "'1.'", "1."},
      {column("IntervalDay"), SqlDialect::Generic, "5", "'5'", "5"},
      // Type names are the server's own, case and all.
      {column("string"), SqlDialect::Generic, "binary:/w==", "'binary:/w=='", "binary:/w=="},
  };
  for (const auto& c : cases) {
    // The form depends on the column and the dialect and not on the value, so it can be worked out
    // once per column and reused for each row.
    const CellForm form = cell_form(c.column, c.dialect);
    EXPECT_EQ(sql_cell_literal(c.value, form, c.dialect), c.literal) << c.column.type << " " << c.value.dump();
    // Only the literal is checked for a null. The text in those cases is a filler, because telling
    // a null from an empty text in CSV is left to the writer.
    if (!c.value.is_null()) {
      EXPECT_EQ(export_cell_text(c.value, form, c.dialect), c.text) << c.column.type << " " << c.value.dump();
    }
  }
}

// The fewest digits that read back as the same double. 0.1 + 0.2 needs 17 of them, while the
// smallest positive double needs one, 5E-324. Exponents have a capital E and a plus sign when
// positive, and negative zero keeps its sign. The XLSX test below expects the same spelling in its
// cells.
TEST(TypedCells, ShortestDoubleText) {
  EXPECT_EQ(shortest_double_text(DBL_MAX), "1.7976931348623157E+308");
  EXPECT_EQ(shortest_double_text(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(shortest_double_text(5e-324), "5E-324");
  EXPECT_EQ(shortest_double_text(1.5), "1.5");
  EXPECT_EQ(shortest_double_text(-0.0), "-0");
}

TEST(NameSanitising, CommentsAndFileNames) {
  // A line end inside a name would end the SQL comment and turn the rest of the name into a
  // statement. Each line feed, carriage return and tab becomes one space, so the text stays on the
  // comment's line.
  EXPECT_EQ(comment_safe("evil\nDROP TABLE x;\r--"), "evil DROP TABLE x; --");
  EXPECT_EQ(comment_safe("tab\there"), "tab here");
  struct Case {
    std::string in, out;
  };
  // Both kinds of slash and the NUL become underscores. Dots may stay once the slashes are gone:
  // ".._etc_passwd" is an ordinary name. Only a name that is nothing but ".." or empty is replaced
  // as a whole by "export".
  const std::vector<Case> cases = {
      {"shop", "shop"}, {"../etc/passwd", ".._etc_passwd"}, {"..", "export"}, {"", "export"},
      {"a\\b", "a_b"},  {std::string("a\0b", 3), "a_b"},      {"/abs", "_abs"},
  };
  for (const auto& c : cases) {
    const auto name = file_name_component(c.in);
    EXPECT_EQ(name, c.out);
    // The name must be a single path component, so that joining it to a folder gives a direct
    // child. This check alone would let ".." through, since its filename() is also ".."; the
    // expected value above covers that case.
    EXPECT_EQ(std::filesystem::path(name).filename().string(), name);
  }
}

// The result has one entry per wanted name, in the wanted order, holding the index in the batch.
// "a" occurs at 1 and 2 and gives 1, "c" is absent and gives no index, and "b" gives 0.
TEST(MapColumnsByName, FindsFirstMatchOrNone) {
  auto b = batch({"b", "a", "a"}, {});
  auto map = map_columns_by_name({"a", "c", "b"}, b.columns);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0], 1u);
  EXPECT_FALSE(map[1]);
  EXPECT_EQ(map[2], 0u);
}

// The fixture is built anew for each test, so tests can reuse names such as a.csv without meeting
// each other's files.
class ExportWriterFiles : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path file(const std::string& name) { return dir.path() / name; }
};

// The second batch has its columns in another order, lacks "note" and brings an extra one. Its row
// {true, 4, "dropped"} is written as "4,,true": values are placed by the first header, the missing
// column stays empty and the unknown one is left out. Fields are quoted only where they hold the
// delimiter, a quote or a line break.
TEST_F(ExportWriterFiles, CsvQuotesAndFollowsFirstHeader) {
  auto b1 = batch({"id", "note", "flag"}, {{1, "a,b", true}, {2, "say \"hi\"", nullptr}, {3, "two\nlines", false}});
  auto b2 = batch({"flag", "id", "extra"}, {{true, 4, "dropped"}});
  EXPECT_EQ(write_all(ExportFormat::Csv, file("a.csv"), {}, {b1, b2}),
            "id,note,flag\r\n1,\"a,b\",true\r\n2,\"say \"\"hi\"\"\",\r\n3,\"two\nlines\",false\r\n4,,true\r\n");
  ExportWriterSetup s;
  // With a tab as delimiter it is the tab inside "a\tb" that forces the quotes.
  s.csv_options = CsvExportOptions{.delimiter = "\\t", .line_break = "\\n", .include_headers = false};
  EXPECT_EQ(write_all(ExportFormat::Csv, file("b.csv"), s, {batch({"x", "y"}, {{"a\tb", 1}})}), "\"a\tb\"\t1\n");
}

TEST_F(ExportWriterFiles, JsonLayout) {
  // A repeated column name gives one key, in the place of its first occurrence and with the last
  // value: the first row has 1 and 9 for "id" and writes 9. The second row is shorter than the
  // header, so nothing overwrites its 2. Only the quote and the control character are escaped; the
  // accented letter and the slash go out as they are.
  auto b = batch({"id", "doc", "id"}, {{1, Json{{"k", Json::array({1, 2})}, {"e", Json::object()}}, 9}, {2, "é/\"\x01"}});
  EXPECT_EQ(write_all(ExportFormat::Json, file("a.json"), {}, {b}),
            "[\n{\n  \"id\": 9,\n  \"doc\": {\n    \"k\": [\n      1,\n      2\n    ],\n    \"e\": {}\n  }\n},\n"
            "{\n  \"id\": 2,\n  \"doc\": \"é/\\\"\\u0001\"\n}\n]");
  // With no batch at all the file is still a complete JSON array.
  EXPECT_EQ(write_all(ExportFormat::Json, file("empty.json"), {}, {}), "[\n]");
}

TEST_F(ExportWriterFiles, TypedColumnsInCsvAndJson) {
  QueryResult b;
  b.columns = {ColumnDescriptor{.name = "t"}, column("JSONB", PrimitiveKind::Json), column("INT4[]")};
  b.columns[1].name = "j";
  b.columns[2].name = "a";
  // The document holds a 30-digit integer and 1.50, which both change if they pass through a
  // double, so the expected texts show that digits are copied and not converted. The second row
  // sets a JSON null beside SQL nulls: CSV writes the word null for the first and nothing for the
  // others, while the JSON export writes null for all three.
  b.rows = {{"", R"({"n": 123456789012345678901234567890, "e": [], "o": {}, "s": ["x", 1.50]})", Json::array({1})},
            {nullptr, "null", nullptr}};
  ExportWriterSetup s;
  s.dialect = SqlDialect::PostgreSql;
  // An empty text is quoted, so a reader does not take it for NULL.
  EXPECT_EQ(write_all(ExportFormat::Csv, file("a.csv"), s, {b}),
            "t,j,a\r\n\"\",\"{\"\"n\"\": 123456789012345678901234567890, \"\"e\"\": [], \"\"o\"\": {}, \"\"s\"\": "
            "[\"\"x\"\", 1.50]}\",{1}\r\n,null,\r\n");
  EXPECT_EQ(write_all(ExportFormat::Json, file("a.json"), s, {b}),
            "[\n{\n  \"t\": \"\",\n  \"j\": {\n    \"n\": 123456789012345678901234567890,\n    \"e\": [],\n    \"o\": {},\n"
            "    \"s\": [\n      \"x\",\n      1.50\n    ]\n  },\n  \"a\": [\n    1\n  ]\n},\n"
            "{\n  \"t\": null,\n  \"j\": null,\n  \"a\": null\n}\n]");
}

// SQLite cells of any storage class in any column: bytes as the engine's blob literal, a text of
// that shape quoted (so that it reads back as a text), the infinities as words.
TEST_F(ExportWriterFiles, SqliteBlobsInfinitiesAndBlobShapedTextsInCsvAndJson) {
  QueryResult b;
  b.columns = {ColumnDescriptor{.name = "u"}, column("TEXT"), column("BLOB", PrimitiveKind::Bytes), column("REAL")};
  b.columns[1].name = "t";
  b.columns[2].name = "b";
  b.columns[3].name = "r";
  // Each row mixes storage classes against the column types: bytes in an untyped and in a TEXT
  // column, the number 7 in a BLOB column. X'0a' as a text has the full shape of a blob literal
  // and is quoted in CSV, while x' lacks that shape and stays bare. JSON has no number for the
  // infinities, so there they become strings.
  b.rows = {{bytes_cell(std::string("\x03\x04", 2)), bytes_cell(""), 7, HUGE_VAL},
            {"X'0a'", "x'", bytes_cell(std::string("\xff", 1)), -HUGE_VAL}};
  ExportWriterSetup s;
  s.dialect = SqlDialect::Sqlite;
  EXPECT_EQ(write_all(ExportFormat::Csv, file("a.csv"), s, {b}),
            "u,t,b,r\r\nX'0304',X'',7,Infinity\r\n\"X'0a'\",x',X'ff',-Infinity\r\n");
  EXPECT_EQ(write_all(ExportFormat::Json, file("a.json"), s, {b}),
            "[\n{\n  \"u\": \"AwQ=\",\n  \"t\": \"\",\n  \"b\": 7,\n  \"r\": \"Infinity\"\n},\n"
            "{\n  \"u\": \"X'0a'\",\n  \"t\": \"x'\",\n  \"b\": \"/w==\",\n  \"r\": \"-Infinity\"\n}\n]");
  // Elsewhere bytes are in Base64, never the cell's inner form.
  s.dialect = SqlDialect::MySql;
  // The same cells under another dialect. The empty bytes become an empty Base64 text, which is
  // quoted like any empty text, and X'0a' needs no quotes because the blob form is not used here.
  EXPECT_EQ(write_all(ExportFormat::Csv, file("b.csv"), s, {b}),
            "u,t,b,r\r\nAwQ=,\"\",7,Infinity\r\nX'0a',x',/w==,-Infinity\r\n");
}

// A jsonb document keeps numbers beyond the doubles (1e400 as the server writes it) as numbers.
TEST_F(ExportWriterFiles, JsonDocumentNumbersBeyondTheDoubles) {
  QueryResult b;
  b.columns = {column("JSONB", PrimitiveKind::Json)};
  b.columns[0].name = "j";
  // A 1 with 400 zeros is 1e400, while the largest double is about 1.8e308. A parser that turns it
  // into a double would yield an infinity or an error, so the digits must reach the file as text.
  // The -1e400 beside it must also keep its own spelling.
  const std::string big = "1" + std::string(400, '0');
  b.rows = {{"[" + big + ", -1e400, 2]"}};
  ExportWriterSetup s;
  s.dialect = SqlDialect::PostgreSql;
  EXPECT_EQ(write_all(ExportFormat::Json, file("a.json"), s, {b}),
            "[\n{\n  \"j\": [\n    " + big + ",\n    -1e400,\n    2\n  ]\n}\n]");
}

TEST_F(ExportWriterFiles, SqlGroupsOfAThousandAndDdl) {
  std::vector<ResultRow> rows;
  // 2500 rows in one batch must be split into three INSERT statements: 0 to 999, 1000 to 1999 and
  // 2000 to 2499.
  for (int i = 0; i < 2500; ++i) rows.push_back({i});
  ExportWriterSetup s;
  s.table_name = "t";
  s.dialect = SqlDialect::MySql;
  s.ddl = "CREATE TABLE t (n INT);;";
  // The empty second batch must not open a statement of its own. The doubled semicolon at the end
  // of the DDL comes out as one, and the DROP stands before the CREATE.
  const auto text = write_all(ExportFormat::Sql, file("a.sql"), s, {batch({"n"}, rows), batch({"n"}, {})});
  // The MySQL clients read the file as utf8mb4 whatever their default.
  EXPECT_EQ(text.rfind("SET NAMES utf8mb4;\nDROP TABLE IF EXISTS `t`;\nCREATE TABLE t (n INT);\n\nINSERT INTO `t` (`n`) "
                       "VALUES\n(0),\n(1)", 0),
            0u);
  std::size_t statements = 0;
  for (std::size_t p = text.find("INSERT INTO"); p != std::string::npos; p = text.find("INSERT INTO", p + 1)) ++statements;
  EXPECT_EQ(statements, 3u);
  // Pins the border between groups: row 999 closes the first statement and the next one starts on
  // the following line.
  EXPECT_NE(text.find("(999);\nINSERT"), std::string::npos);
  EXPECT_NE(text.find("(2499);\n"), std::string::npos);
  s.dialect = SqlDialect::SqlServer;
  // Without DDL there is neither a DROP nor a CREATE, and the SET NAMES line of the MySQL file is
  // absent for SQL Server. The brackets let the column name contain a space.
  s.ddl.reset();
  EXPECT_EQ(write_all(ExportFormat::Sql, file("b.sql"), s, {batch({"a b"}, {{true}})}),
            "INSERT INTO [t] ([a b]) VALUES\n(1);\n");
  // No rows and no DDL leave nothing to write, not even an INSERT header.
  EXPECT_EQ(write_all(ExportFormat::Sql, file("c.sql"), s, {}), "");
  // Each INSERT on one line, as clickhouse-client reads a file of several statements.
  s.dialect = SqlDialect::Generic;
  s.inserts_on_one_line = true;
  std::vector<ResultRow> texts;
  // One row more than a group holds, so the second statement has a single row. Each text holds a
  // line feed, which would break the one-line form if it were written raw.
  for (int i = 0; i < 1001; ++i) texts.push_back({std::to_string(i), "a\nb"});
  QueryResult ch = batch({"n", "s"}, texts);
  // The type makes the writer put the digits bare; without it "0" is only a text and would be
  // quoted.
  ch.columns[0].type = "UInt64";
  ch.columns[1].type = "String";
  const auto lines = write_all(ExportFormat::Sql, file("d.sql"), s, {ch});
  EXPECT_EQ(lines.rfind("INSERT INTO \"t\" (\"n\", \"s\") VALUES (0, 'a\\x0Ab'), (1, 'a\\x0Ab'), ", 0), 0u) << lines.substr(0, 200);
  // One line feed per statement: those inside the values are written as \x0A and do not count.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_NE(lines.find("(999, 'a\\x0Ab');\nINSERT INTO \"t\" (\"n\", \"s\") VALUES (1000, 'a\\x0Ab');\n"), std::string::npos);
}

TEST_F(ExportWriterFiles, CancelMidBatchStopsWithQueryCancelled) {
  for (auto format : {ExportFormat::Csv, ExportFormat::Json, ExportFormat::Sql, ExportFormat::Excel}) {
    // The flag is set before the first row, so every format has to look at it inside write_batch.
    // Opening the writer stands outside the try block: a cancel is reported by the write and not
    // by the open.
    std::atomic<bool> cancel{true};
    auto b = batch({"n"}, {{1}, {2}});
    auto w = open_export_writer(format, file("cancel"), ExportWriterSetup{.columns = b.columns});
    try {
      w->write_batch(b, cancel);
      ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::QUERY_002)) << e.what();
    }
  }
}

TEST_F(ExportWriterFiles, XlsxCellTypesAndStringLimit) {
  auto b = batch({"n", "t", "b", "z"}, {{1.5, "text", true, nullptr}});
  write_all(ExportFormat::Excel, file("a.xlsx"), {}, {b});
  // An .xlsx file is a zip archive, so the sheet's XML is read with the unzip tool, which must be
  // on the path of the machine running the tests. The file names are in single quotes for the
  // shell.
  const std::string cmd = "unzip -p '" + file("a.xlsx").string() + "' xl/worksheets/sheet1.xml > '" +
                          file("sheet.xml").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const auto sheet = slurp(file("sheet.xml"));
  // Row 1 holds the header, so the first data row is row 2. Texts are stored inside the cell, a
  // boolean is 1 with its own cell type, and a null writes no cell at all, which is why D2 must be
  // absent.
  EXPECT_NE(sheet.find(R"(<c r="A2"><v>1.5</v></c>)"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find(R"(<c r="C2" t="b"><v>1</v></c>)"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find(R"(r="B2" t="inlineStr")"), std::string::npos) << sheet;
  EXPECT_EQ(sheet.find(R"(r="D2")"), std::string::npos) << sheet;
  const std::string cmd2 = "unzip -l '" + file("a.xlsx").string() + "' | grep -q 'xl/worksheets/sheet1.xml'";
  EXPECT_EQ(std::system(cmd2.c_str()), 0);

  // Numbers that 16 digits do not hold, an empty text, a literal escape, integers beyond 2^53.
  auto c = batch({"max", "sum", "tiny", "empty", "esc", "big"},
                 {{DBL_MAX, 0.1 + 0.2, 5e-324, "", "_x000D_ and _x41_", INT64_MAX}, {-DBL_MAX, 2.5, 1, std::string("a\0b", 3), "y", 1}});
  write_all(ExportFormat::Excel, file("c.xlsx"), {}, {c});
  const std::string cmd3 = "unzip -p '" + file("c.xlsx").string() + "' xl/worksheets/sheet1.xml > '" +
                           file("sheet3.xml").string() + "'";
  ASSERT_EQ(std::system(cmd3.c_str()), 0);
  const auto sheet3 = slurp(file("sheet3.xml"));
  // The integer 9223372036854775807 is stored as a text because a double would round it up to
  // ...808. In the format _xHHHH_ stands for a character code, so a literal _x000D_ gets its first
  // underscore escaped as _x005F_; _x41_ has only two digits and is left alone. A NUL is written
  // in that same form, as _x0000_.
  for (const char* cell : {R"(<c r="A2"><v>1.7976931348623157E+308</v></c>)", R"(<c r="B2"><v>0.30000000000000004</v></c>)",
                           R"(<c r="C2"><v>5E-324</v></c>)", R"(<c r="D2" t="inlineStr"><is><t></t></is></c>)",
                           R"(<t>_x005F_x000D_ and _x41_</t>)", R"(<t>9223372036854775807</t>)",
                           R"(<c r="A3"><v>-1.7976931348623157E+308</v></c>)", R"(<c r="B3"><v>2.5</v></c>)",
                           R"(<t>a_x0000_b</t>)"}) {
    EXPECT_NE(sheet3.find(cell), std::string::npos) << cell << "\n" << sheet3;
  }

  // Rewritten cells across many chunks of the sheet.
  std::vector<ResultRow> many;
  // Every third text is empty, so 10000 of the 30000 rows need the empty-text cell.
  for (int i = 0; i < 30000; ++i) many.push_back({DBL_MAX, i % 3 == 0 ? Json("") : Json("t"), 0.1 + 0.2});
  write_all(ExportFormat::Excel, file("d.xlsx"), {}, {batch({"a", "b", "c"}, many)});
  auto count = [&](const std::string& what) {
    // grep -o prints one line per match, so wc counts the cells even when the XML has no line
    // breaks.
    const std::string cmd = "unzip -p '" + file("d.xlsx").string() + "' xl/worksheets/sheet1.xml | grep -o '" + what +
                            "' | wc -l > '" + file("n").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return std::stoi(slurp(file("n")));
  };
  EXPECT_EQ(count("<v>1.7976931348623157E+308</v>"), 30000);
  EXPECT_EQ(count("<v>0.30000000000000004</v>"), 30000);
  EXPECT_EQ(count("<is><t></t></is>"), 10000);
  // Equal to the count of the full value above: no cell holds the number in another, shorter
  // rounding.
  EXPECT_EQ(count("E+308</v>"), 30000);

  std::atomic<bool> cancel{false};
  // One character more than a cell can hold. The error must come from write_batch, before finish
  // is ever called.
  auto big = batch({"t"}, {{std::string(32768, 'x')}});
  auto w = open_export_writer(ExportFormat::Excel, file("b.xlsx"), ExportWriterSetup{.columns = big.columns});
  try {
    w->write_batch(big, cancel);
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::EXPORT_001));
    EXPECT_EQ(e.message(), "String exceeds Excel's limit of 32,767 characters.");
  }
  // Checked while the writer still exists, so the missing file does not depend on its destructor.
  EXPECT_FALSE(std::filesystem::exists(file("b.xlsx")));
}

// The parent folder does not exist, so the error must come from the open itself, before any row is
// fetched or written. The message is the system's own text for the failure.
TEST_F(ExportWriterFiles, UncreatableFileIsExportError) {
  try {
    open_export_writer(ExportFormat::Csv, file("missing/a.csv"), {});
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::EXPORT_001));
    EXPECT_EQ(e.message(), "No such file or directory");
  }
}

}  // namespace
}  // namespace qv
