/*
 * Exercises the reading side of an import below the command layer: decoding bytes, splitting CSV
 * records, turning fields into values to bind, and previewing CSV, JSON and SQL files. Most inputs
 * are string literals handed straight to a function; where a path is needed, TempFiles writes the
 * bytes into a directory of its own and the function under test reads them back. Expected failures
 * go through error_of, which turns a thrown AppError into a value whose code and message can be
 * compared. The size tests build their text in loops, so the expected counts follow from the loop
 * bounds.
 */
#include "services/imports/import_preview.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "services/imports/csv_reader.hpp"
#include "services/imports/import_values.hpp"
#include "services/imports/json_items.hpp"
#include "services/imports/text_decoding.hpp"
#include "domain/database/bind_value.hpp"
#include "domain/database/result_ceiling.hpp"
#include "domain/database/bytes_cell.hpp"
#include "support/errors/errors.hpp"
#include "support/json/json_input.hpp"

namespace qv {
namespace {

// Owns a directory for the length of a test: created with the object and removed with everything
// in it at the end of the scope, so paths from write() are valid no longer than that.
class TempFiles {
 public:
  TempFiles() {
    // The process id keeps test binaries running side by side apart, the counter keeps several
    // objects within one process apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("qv_import_preview_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
  }
  ~TempFiles() { std::filesystem::remove_all(dir_); }
  // Writes the bytes unchanged and returns the path. A repeated name replaces the earlier file,
  // which the loops over failing inputs rely on.
  std::string write(const std::string& name, const std::string& bytes) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

 private:
  // Shared by all objects of the process, and thus the part of the name that differs between two
  // of them.
  static inline int counter_ = 0;
  std::filesystem::path dir_;
};

// Runs the call and hands back the AppError it threw. Exceptions of other types are not caught and
// fail the test by themselves, so calls that report with std::invalid_argument need their own try
// block.
template <typename F>
AppError error_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return make_app_error(ErrorCode::IMPORT_001, "none");
}

TEST(ImportDecodingTest, LabelsFollowTheWhatwgTable) {
  // Labels match regardless of case and of blanks around them. Both latin1 and ascii lead to
  // windows-1252, and utf-16 without a byte order means little-endian.
  const std::pair<const char*, const char*> rows[] = {
      {"latin1", "windows-1252"},     {"ISO-8859-1", "windows-1252"}, {" windows-1252\t", "windows-1252"},
      {"utf-16", "utf-16le"},         {"UTF-16BE", "utf-16be"},       {"utf8", "utf-8"},
      {"sjis", "shift_jis"},          {"koi8-r", "koi8-r"},           {"ascii", "windows-1252"},
  };
  for (const auto& [label, encoding] : rows) EXPECT_EQ(encoding_for_label(label), encoding) << label;
  // An unknown label gives an empty result; turning it into an error is left to
  // decode_import_bytes.
  EXPECT_FALSE(encoding_for_label("ebcdic"));
  EXPECT_FALSE(encoding_for_label("utf-7"));
}

TEST(ImportDecodingTest, DecodesByLabelAndByteOrderMark) {
  struct Row {
    std::string bytes;
    std::string label;
    std::string text;
  };
  // Three spellings of UTF-8 take two routes. "utf-8" and "UTF8" hand the bytes back untouched,
  // even an invalid E9 or a UTF-16 mark; "utf-8 " with its blank goes through the label lookup,
  // where a bad byte becomes U+FFFD. For the other labels a byte order mark beats the label.
  // Inputs with NUL bytes carry an explicit length.
  const std::vector<Row> rows = {
      {"caf\xE9", "latin1", "caf\xC3\xA9"},
      {"\x80\x81", "windows-1252", "\xE2\x82\xAC\xC2\x81"},  // euro sign; unassigned byte is C1
      {"caf\xE9", "utf-8", "caf\xE9"},                         // unchanged bytes path
      {"caf\xE9", "UTF8", "caf\xE9"},
      {"caf\xE9", "utf-8 ", "caf\xEF\xBF\xBD"},                // through the lookup: replaced
      {std::string("\xFF\xFE" "a\0b\0", 6), "windows-1252", "ab"},  // the mark wins
      {std::string("\xFF\xFE" "a\0", 4), "utf-16le", "a"},
      {std::string("\xFE\xFF\0a", 4), "latin1", "a"},
      {"\xEF\xBB\xBFx\xC3\xA9", "latin1", "x\xC3\xA9"},
      {std::string("\xFF\xFE" "a\0", 4), "utf-8", std::string("\xFF\xFE" "a\0", 4)},
  };
  // The last argument is false, so malformed input is replaced and not refused.
  for (const auto& r : rows) EXPECT_EQ(decode_import_bytes(r.bytes, r.label, false), r.text) << r.label;
}

TEST(ImportDecodingTest, RefusesUnknownLabelsAndStrictMalformedInput) {
  auto unknown = error_of([] { decode_import_bytes("x", " klingon", false); });
  EXPECT_TRUE(unknown.is(ErrorCode::IMPORT_002));
  // The label is quoted as the caller gave it, its leading blank included, hence the two spaces.
  EXPECT_EQ(unknown.message(), "Unsupported encoding:  klingon");
  // C3 announces a two-byte character that does not follow. The blank in the label matters: plain
  // "utf-8" would return the bytes without checking them.
  auto bad = error_of([] { decode_import_bytes("a\xC3", "utf-8 ", true); });
  EXPECT_EQ(bad.message(), "Failed to decode file as utf-8 : invalid byte sequence");
  // After the two mark bytes a single byte is left, half of a UTF-16 unit. Strict decoding refuses
  // it; the lenient call below yields one U+FFFD, the bytes EF BF BD.
  auto odd = error_of([] { decode_import_bytes(std::string("\xFF\xFE" "a", 3), "latin1", true); });
  EXPECT_EQ(odd.message(), "Failed to decode file as latin1: invalid byte sequence");
  EXPECT_EQ(decode_import_bytes(std::string("\xFF\xFE" "a", 3), "latin1", false), "\xEF\xBF\xBD");
  auto missing = error_of([] { decode_import_file("/nonexistent/qv/file.csv", nullptr, false); });
  EXPECT_EQ(missing.message().rfind("Failed to read file: ", 0), 0u) << missing.message();
}

// The option is cut to its first byte, not its first character: ";;" gives a semicolon and é gives
// C3. An empty option means no choice was made, and the two characters backslash and t stand for a
// tab.
TEST(ImportDecodingTest, DelimiterOption) {
  EXPECT_FALSE(parse_csv_delimiter(""));
  EXPECT_EQ(parse_csv_delimiter("\\t"), '\t');
  EXPECT_EQ(parse_csv_delimiter("\t"), '\t');
  EXPECT_EQ(parse_csv_delimiter(";;"), ';');
  EXPECT_EQ(parse_csv_delimiter("\xC3\xA9"), '\xC3');
}

// Collects records until the reader runs dry. Refused records are in the list too, with `error`
// set, so indexes count them.
std::vector<CsvRecord> read_all(std::string_view text, CsvReadSettings settings = {}) {
  CsvReader reader(text, settings);
  std::vector<CsvRecord> out;
  while (auto r = reader.next()) out.push_back(std::move(*r));
  return out;
}

TEST(CsvReaderTest, QuotingLineEndsAndFieldCounts) {
  // Packs the line rules into one text: a leading mark, CRLF, a blank line, a line break inside
  // quotes, a lone CR and a last record without a line end. The blank line yields no record, which
  // leaves five.
  auto records = read_all("\xEF\xBB\xBF" "a,b\r\n\"x,\"\"y\"\"\",\r\n\n\"multi\nline\",2\rtoo,many,fields\nlast,1");
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].fields, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(records[1].fields, (std::vector<std::string>{"x,\"y\"", ""}));
  EXPECT_EQ(records[1].quoted, (std::vector<bool>{true, false}));
  EXPECT_EQ(records[0].quoted, (std::vector<bool>{false, false}));
  EXPECT_EQ(records[2].fields, (std::vector<std::string>{"multi\nline", "2"}));
  EXPECT_FALSE(records[2].error);
  // The first record fixes the expected number of fields at two. A record with three is marked,
  // and the reader goes on to the next one.
  ASSERT_TRUE(records[3].error);
  EXPECT_NE(records[3].error->find("3 fields"), std::string::npos);
  EXPECT_EQ(records[4].fields, (std::vector<std::string>{"last", "1"}));
  EXPECT_EQ(records[4].line, 7u);

  // With ' as the quote character a tab inside quotes belongs to the field.
  auto tabs = read_all("'a\tb'\tc", CsvReadSettings{'\t', '\''});
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs[0].fields, (std::vector<std::string>{"a\tb", "c"}));

  // A quoted empty field is told apart from an empty one.
  auto empties = read_all(",\"\",\"\"\r\n");
  ASSERT_EQ(empties.size(), 1u);
  EXPECT_EQ(empties[0].fields, (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(empties[0].quoted, (std::vector<bool>{false, true, true}));

  auto bad = read_all("h\nok\n\xE9t\xE9\n");
  ASSERT_EQ(bad.size(), 3u);
  // Invalid UTF-8 marks the record it occurs in and leaves the two before it alone.
  EXPECT_TRUE(bad[2].error);
}

TEST(ImportPreviewTest, CsvColumnsRowsAndCounts) {
  TempFiles files;
  // Five records, of which the second has four fields under a three-column header. Two columns
  // share the name id.
  auto path = files.write("p.csv", "id,name,id\n1,a,x\n2,b,y,extra\n3,c,z\n4,d,w\n5,e,v\n");
  auto p = preview_import_file(path, ImportFormat::Csv, 3, {});
  EXPECT_EQ(p["columns"], Json::parse(R"(["id","name","id"])"));
  ASSERT_EQ(p["rows"].size(), 2u);  // the bad second record uses up one of the three
  EXPECT_EQ(p["rows"][0]["id"], "x");  // the later of two same-named columns wins
  EXPECT_EQ(p["rows"][1]["name"], "c");
  // The total goes past the limit of 3 and includes the bad record.
  EXPECT_EQ(p["totalRows"], 5);
  EXPECT_EQ(p["format"], "csv");
  // The answer keeps its insertion order, with the columns first.
  EXPECT_EQ(p.begin().key(), "columns");

  // A limit of 0 returns no rows but still counts the file.
  auto none = preview_import_file(path, ImportFormat::Csv, 0, {});
  EXPECT_TRUE(none["rows"].empty());
  EXPECT_EQ(none["totalRows"], 5);

  auto empty = preview_import_file(files.write("e.csv", ""), ImportFormat::Csv, 10, {});
  EXPECT_TRUE(empty["columns"].empty());
  EXPECT_EQ(empty["totalRows"], 0);
  auto header_only = preview_import_file(files.write("h.csv", "a;b\n"), ImportFormat::Csv, 10,
                                         CsvPreviewOptions{";", std::nullopt, std::nullopt});
  EXPECT_EQ(header_only["columns"], Json::parse(R"(["a","b"])"));
  EXPECT_EQ(header_only["totalRows"], 0);
}

// A preview keeps to its own ceilings: no more than kMaxPreviewRows rows whatever limit it is
// given, and no row past the answer's byte bound; every record is still counted.
TEST(ImportPreviewTest, PreviewCeilingsOnRowsAndBytes) {
  TempFiles files;
  std::string csv = "id,v\n";
  std::string json = "[";
  for (int i = 0; i < 3000; ++i) {
    csv += std::to_string(i) + ",value-" + std::to_string(i) + "\n";
    json += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i) + ",\"v\":\"value\"}";
  }
  json += "]";
  const auto csv_path = files.write("many.csv", csv);
  const auto json_path = files.write("many.json", json);
  for (auto [path, format] : {std::pair{csv_path, ImportFormat::Csv}, std::pair{json_path, ImportFormat::Json}}) {
    SCOPED_TRACE(std::string(import_format_name(format)));
    // The largest possible limit must be cut to the ceiling without overflowing on the way.
    auto all = preview_import_file(path, format, std::numeric_limits<std::uint64_t>::max(), {});
    EXPECT_EQ(all["rows"].size(), kMaxPreviewRows);
    EXPECT_EQ(all["totalRows"], 3000);
    // Meeting the row ceiling does not mark the answer as truncated; running out of bytes does, as
    // shown below.
    EXPECT_FALSE(all.contains("truncated"));
    // The bound counts what the answer holds: its values and its text.
    constexpr std::uint64_t kBound = 4000;
    auto small = preview_import_file(path, format, 100, {}, kMaxImportRecordBytes, kBound);
    // A lower limit on the rows as well, so an answer that gave up at once cannot pass as one that
    // kept to its bound.
    EXPECT_GT(small["rows"].size(), 0u);
    EXPECT_LT(small["rows"].size(), 100u);
    // Held memory and serialized text are added up, with a tenth of slack: at most 4400 for a
    // bound of 4000.
    EXPECT_LE(held_value_bytes(small) + small.dump().size(), kBound + kBound / 10);
    EXPECT_EQ(small["truncated"], true);
    EXPECT_EQ(small["totalRows"], 3000);
  }
}

// One object of 300,000 members (a name repeated among them): every member is read, in file
// order, the repeated name in its first place with its last value. Read by the preview, by the
// import's item reader and by the JSON entry point.
TEST(ImportPreviewTest, AnObjectOfManyMembers) {
  TempFiles files;
  // Large enough to expose a search by name through the earlier members: that would come to about
  // 45 billion comparisons.
  constexpr int kKeys = 300000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  // k7 appears a second time at the very end, with another type of value, so both its place and
  // its value can be checked.
  text += ",\"k7\":\"last\"}";
  // The same demands on each reader's result. An ASSERT in here leaves the lambda, not the test,
  // so the remaining readers are still checked.
  auto check = [&](const Json& object) {
    ASSERT_TRUE(object.is_object());
    // 300000 and not 300001: the repeated name adds no member.
    ASSERT_EQ(object.size(), static_cast<std::size_t>(kKeys));
    auto it = object.begin();
    std::advance(it, 7);
    EXPECT_EQ(it.key(), "k7");
    EXPECT_EQ(*it, "last");
    // If the repeated k7 had been appended, the last value would be "last" and not 299999.
    EXPECT_EQ(object.back(), kKeys - 1);
    EXPECT_EQ(object.at("k123456"), 123456);
  };
  auto p = preview_import_file(files.write("wide.json", text), ImportFormat::Json, 10, {});
  ASSERT_EQ(p["rows"].size(), 1u);
  check(p["rows"][0]);
  EXPECT_EQ(p["columns"].size(), static_cast<std::size_t>(kKeys));
  check(parse_json_import(text).root);
  check(parse_json_checked(text));
  check(parse_json_bounded(text));
}

// Hostile shapes: a header of 200,000 columns (two of them named alike) and a field of 8 MB
// that spans many reads of the file; every name and value arrives, the later same-named value wins.
TEST(ImportPreviewTest, CsvOfManyColumnsAndAHugeField) {
  TempFiles files;
  constexpr std::size_t kColumns = 200000;
  std::string text;
  // The names run from c0 to c199998 and the last column is called c0 again.
  for (std::size_t c = 0; c < kColumns; ++c) text += (c ? ",c" : "c") + std::to_string(c == kColumns - 1 ? 0 : c);
  text += "\n";
  for (std::size_t c = 0; c < kColumns; ++c) text += (c ? "," : "") + std::to_string(c);
  text += "\n";
  const std::string huge(8u << 20, 'x');
  // The huge field comes first and 199999 commas follow, so the other columns of this record are
  // empty.
  text += "\"" + huge + "\"" + std::string(kColumns - 1, ',') + "\n";
  auto p = preview_import_file(files.write("wide.csv", text), ImportFormat::Csv, 10, {});
  ASSERT_EQ(p["columns"].size(), kColumns);
  EXPECT_FALSE(p.contains("truncated"));
  EXPECT_EQ(p["columns"][kColumns - 1], "c0");
  EXPECT_EQ(p["totalRows"], 2);
  ASSERT_EQ(p["rows"].size(), 2u);
  const Json& row = p["rows"][0];
  // One less than the columns, because the two named c0 share a member.
  EXPECT_EQ(row.size(), kColumns - 1);
  // Column 0 held "0" and the last column "199999"; the later one is what remains.
  EXPECT_EQ(row["c0"], std::to_string(kColumns - 1));
  EXPECT_EQ(row["c1"], "1");
  EXPECT_EQ(row["c199998"], "199998");
  // The same rule drops the 8 MB value here: the last column is empty and overwrites it.
  EXPECT_EQ(p["rows"][1]["c0"], "");
  EXPECT_EQ(p["rows"][1]["c1"].get<std::string>().size(), 0u);
  // The huge field sits in the first column, whose name c0 is taken by the later one.
  auto one = preview_import_file(files.write("long.csv", "a,b\n\"" + huge + "\",1\n"), ImportFormat::Csv, 10, {});
  ASSERT_EQ(one["rows"].size(), 1u);
  EXPECT_EQ(one["rows"][0]["a"], huge);
  EXPECT_EQ(one["rows"][0]["b"], "1");
}

// A header wider than the answer may hold: as many names as its bytes hold are the columns (the
// first ones, in order), the records keep no more fields than that, and their rows carry those
// columns alone; the reader still counts every field, so the records are not taken for short.
TEST(ImportPreviewTest, CsvHeaderKeepsToTheAnswersBytes) {
  TempFiles files;
  constexpr std::size_t kColumns = 100000;
  std::string text;
  for (std::size_t c = 0; c < kColumns; ++c) text += (c ? ",c" : "c") + std::to_string(c);
  text += "\n";
  for (int r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < kColumns; ++c) text += (c ? "," : "") + std::to_string(r);
    text += "\n";
  }
  const std::string path = files.write("header.csv", text);
  // The names alone would take several hundred thousand bytes, so this bound cuts the header long
  // before its end.
  constexpr std::uint64_t kBound = 20000;
  auto p = preview_import_file(path, ImportFormat::Csv, 10, {}, kMaxImportRecordBytes, kBound);
  const Json& columns = p["columns"];
  EXPECT_LE(columns.dump().size(), kBound);
  // Both sides are limited: more than 100 names must fit into 20000 bytes, while fewer than 10000
  // can.
  ASSERT_GT(columns.size(), 100u);
  EXPECT_LT(columns.size(), kColumns / 10);
  EXPECT_EQ(columns[0], "c0");
  // The last kept name carries the index of its position, so the columns are the start of the
  // header without gaps.
  EXPECT_EQ(columns[columns.size() - 1], "c" + std::to_string(columns.size() - 1));
  // Rows may be missing from the answer, but the count still covers the three records.
  EXPECT_EQ(p["totalRows"], 3);
  EXPECT_EQ(p["truncated"], true);
  // Counted as held: the names as values and the answer's text stay within the bound.
  EXPECT_LE(held_value_bytes(p) + p.dump().size(), kBound + kBound / 10);
  for (const Json& row : p["rows"]) EXPECT_LE(row.size(), columns.size());

  CsvReadSettings settings;
  // Now the reader alone, with room for a small part of the 100000 fields.
  settings.max_held_bytes = 4096;
  CsvReader reader(std::string_view(text), settings);
  for (int r = 0; r < 4; ++r) {
    auto record = reader.next();
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->error) << *record->error;
    // field_count tells how many fields the record had, fields.size() how many were kept.
    // Comparing lengths by the latter would make a cut record look short.
    EXPECT_EQ(record->field_count, kColumns);
    // The string objects themselves are charged to the limit: where one takes 32 bytes, fewer than
    // 4096 / 32 = 128 are kept.
    EXPECT_LT(record->fields.size(), 4096u / sizeof(std::string));
    // The quoted flags are cut together with the fields, so an index valid in one is valid in the
    // other.
    EXPECT_EQ(record->fields.size(), record->quoted.size());
  }
  EXPECT_FALSE(reader.next());
}

TEST(ImportValuesTest, ArraysBytesAndNumbersBeyondTheDoubles) {
  struct ArrayCase {
    const char* json;
    bool bytes;
    const char* literal;
  };
  const ArrayCase arrays[] = {
      {"[]", false, "{}"},
      {"[0]", false, "{0}"},
      {"[[1,2],[3,4]]", false, "{{1,2},{3,4}}"},
      {"[[],[null]]", false, "{{},{NULL}}"},
      {R"(["a\"b","c\\d",null,{"k":1}])", false, R"({"a\"b","c\\d",NULL,"{\"k\":1}"})"},
      {R"(["Cg==","not base64!"])", true, R"({"\\x0a","not base64!"})"},
  };
  for (const ArrayCase& c : arrays) {
    EXPECT_EQ(pg_array_literal(Json::parse(c.json), c.bytes), c.literal) << c.json;
  }
  // AP+A/g== decodes to 00 FF 80 FE, a mix of NUL and high bytes that a detour through text would
  // damage.
  EXPECT_EQ(bytes_cell_data(bytes_column_value(Json("AP+A/g==")))->data,
            (std::vector<std::uint8_t>{0x00, 0xff, 0x80, 0xfe}));
  EXPECT_EQ(bytes_column_value(Json("\\x0a")), Json("\\x0a"));  // PostgreSQL's hex form passes
  // A value that is not a string is passed on unchanged.
  EXPECT_EQ(bytes_column_value(Json(7)), Json(7));
  // True for well-formed numbers too large for a double, with either sign and with blanks around
  // them. The second list holds the near misses: 1e308 still fits, 1e-999999 is too small and not
  // too large, inf and nan are words, and 1e lacks its exponent.
  for (const char* text : {"1e999999", "-1E400", "+1e309", " 1e999 "}) EXPECT_TRUE(beyond_doubles(text)) << text;
  for (const char* text : {"1e308", "inf", "-Infinity", "nan", "1e-999999", "abc", "", "1e"}) {
    EXPECT_FALSE(beyond_doubles(text)) << text;
  }
}

// A CSV field's value: unquoted empty (or the null string) is NULL, quoted it is a text; SQLite's
// blob literal unquoted is bytes; a document engine's extended JSON is its object.
TEST(ImportValuesTest, CsvFieldsByQuotingAndShape) {
  struct Case {
    std::string field;
    bool quoted;
    bool keep_text;
    Json value;
  };
  const std::optional<std::string> null_string = "NULL";
  // Quotes protect against NULL, not against number parsing: a quoted "1.50" still becomes 1.5
  // unless keep_text is set, and with keep_text 007 stays as written. An unquoted NULL is null
  // even with keep_text, since the null string is looked at first.
  const Case cases[] = {
      {"", false, false, nullptr},   {"", true, false, ""},      {"", true, true, ""},
      {"NULL", false, true, nullptr}, {"NULL", true, true, "NULL"}, {"007", false, false, 7},
      {"007", true, true, "007"},    {"1.50", true, false, 1.5},  {"x", true, false, "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(csv_field_value(c.field, c.quoted, null_string, c.keep_text), c.value) << c.field << c.quoted;
  }
  // The variant for JSON columns draws the same line between a quoted and an unquoted empty field.
  EXPECT_EQ(csv_json_field_value("", true, null_string), Json(""));
  EXPECT_EQ(csv_json_field_value("", false, null_string), Json(nullptr));

  EXPECT_EQ(bytes_cell_data(*sqlite_blob_field("X'00ff'", false))->data, (std::vector<std::uint8_t>{0x00, 0xff}));
  EXPECT_EQ(bytes_cell_data(*sqlite_blob_field("x''", false))->data, std::vector<std::uint8_t>{});
  // An odd digit, digits that are not hex, a missing end quote, a missing X and a stray pair of
  // quotes: each leaves the field to be read as ordinary text.
  for (const char* text : {"X'0'", "X'zz'", "X'00", "'00'", "X''''"}) EXPECT_FALSE(sqlite_blob_field(text, false)) << text;
  // The quoted form is a text that happens to look like a blob literal.
  EXPECT_FALSE(sqlite_blob_field("X'00'", true));

  EXPECT_EQ(*extended_json_field(R"({"$oid":"64b7f0c2a1b2c3d4e5f60718"})"),
            Json({{"$oid", "64b7f0c2a1b2c3d4e5f60718"}}));
  EXPECT_EQ(*extended_json_field(R"({"$date":{"$numberLong":"1"}})"), Json({{"$date", {{"$numberLong", "1"}}}}));
  // The shape is narrow: one object with a single member whose name is $ and something after it. A
  // second member, a bare $, broken JSON or a list is not taken.
  for (const char* text : {R"({"a":1})", R"({"$oid":"1","b":2})", R"({"$":1})", "{\"$oid\":", "[1]", "$oid"}) {
    EXPECT_FALSE(extended_json_field(text)) << text;
  }
}

TEST(ImportPreviewTest, CsvEncodings) {
  TempFiles files;
  auto latin = files.write("l.csv", "name\ncaf\xE9\nok\n");
  auto decoded = preview_import_file(latin, ImportFormat::Csv, 10, CsvPreviewOptions{{}, {}, "latin1"});
  EXPECT_EQ(decoded["rows"][0]["name"], "caf\xC3\xA9");
  // Without an encoding the bytes are read as UTF-8, so the Latin-1 record fails and "ok" is left.
  auto raw = preview_import_file(latin, ImportFormat::Csv, 10, {});
  ASSERT_EQ(raw["rows"].size(), 1u);  // the undecoded record is refused but counted
  EXPECT_EQ(raw["totalRows"], 2);
  auto bad_header = files.write("bh.csv", "n\xE9\nx\n");
  // An unreadable header fails the whole preview, unlike an unreadable record, as there are no
  // columns to show the rows under.
  auto err = error_of([&] { preview_import_file(bad_header, ImportFormat::Csv, 10, {}); });
  EXPECT_TRUE(err.is(ErrorCode::IMPORT_003));
  EXPECT_EQ(err.message().rfind("Failed to read CSV headers: ", 0), 0u);

  // The literal is split before 1 because \0 followed by a digit would be read as one octal
  // escape. 2 bytes of mark and 7 characters of 2 bytes make 16; the mark overrides the label
  // given below.
  auto utf16 = files.write("u.csv", std::string("\xFF\xFE" "a\0,\0b\0\n\0" "1\0,\0\xE9\0", 16));
  auto p = preview_import_file(utf16, ImportFormat::Csv, 10, CsvPreviewOptions{{}, {}, "windows-1252"});
  EXPECT_EQ(p["columns"], Json::parse(R"(["a","b"])"));
  EXPECT_EQ(p["rows"][0]["b"], "\xC3\xA9");
}

TEST(ImportPreviewTest, JsonShapesAndFailures) {
  TempFiles files;
  auto p = preview_import_file(files.write("a.json", R"([{"b":1,"a":{"n":[1]}},{"c":true},3,{"a":2}])"),
                               ImportFormat::Json, 3, {});
  // The columns come from the first item alone; c appears in the second row without becoming a
  // column.
  EXPECT_EQ(p["columns"], Json::parse(R"(["b","a"])"));
  // The limit of 3 covers the items looked at, and the number 3 is one of them, so two objects
  // remain. The total below counts the four items.
  ASSERT_EQ(p["rows"].size(), 2u);
  EXPECT_EQ(p["rows"][1], Json::parse(R"({"c":true})"));
  EXPECT_EQ(p["totalRows"], 4);

  auto single = preview_import_file(files.write("o.json", R"({"x":1})"), ImportFormat::Json, 5, {});
  EXPECT_EQ(single["totalRows"], 1);
  auto number_first = preview_import_file(files.write("n.json", R"([1,{"x":1}])"), ImportFormat::Json, 5, {});
  // A first item that is no object leaves the columns empty, though the object after it still
  // becomes a row.
  EXPECT_TRUE(number_first["columns"].empty());
  EXPECT_EQ(number_first["rows"].size(), 1u);

  // Compared as prefixes, since the parser's own text follows some of them. The last input has
  // sound JSON structure but a byte that is not UTF-8, and is reported as a reading error and not
  // as a parse error.
  const std::pair<std::string, std::string> failures[] = {
      {"\"text\"", "JSON must be an array of objects or a single object"},
      {"[1,", "Failed to parse JSON: "},
      {"\xEF\xBB\xBF[]", "Failed to parse JSON: "},
      {"[\"\xE9\"]", "Failed to read JSON file: stream did not contain valid UTF-8"},
  };
  for (const auto& [text, prefix] : failures) {
    auto e = error_of([&] { preview_import_file(files.write("f.json", text), ImportFormat::Json, 5, {}); });
    EXPECT_EQ(e.message().rfind(prefix, 0), 0u) << e.message();
  }
  EXPECT_EQ(error_of([&] { preview_import_file("/x", ImportFormat::Sql, 1, {}); }).message(),
            "SQL file preview not supported");
  EXPECT_EQ(error_of([&] { preview_import_file("/x", ImportFormat::Excel, 1, {}); }).message(),
            "Excel file preview not supported");
}

TEST(ImportPreviewTest, SqlHeadIsCutAtALineAndACharacter) {
  TempFiles files;
  const std::string script = "SELECT 1;\nSELECT ';';\nINSERT INTO t VALUES (1);";
  auto path = files.write("s.sql", script);
  struct Row {
    std::uint64_t max;
    std::string content;
    bool truncated;
    int statements;
  };
  // The script is 47 bytes. A limit of 25 ends three bytes into INSERT, so the cut moves back to
  // the last line break and drops it; 5 bytes hold no line break and stay as they are. The count
  // follows the semicolons, the quoted one included, which gives 4 for the full text and 3 up to
  // the cut.
  const std::vector<Row> rows = {
      {65536, script, false, 4},
      {script.size(), script, false, 4},
      {25, "SELECT 1;\nSELECT ';';", true, 3},
      {5, "SELEC", true, 0},
      {0, "", true, 0},
  };
  for (const auto& r : rows) {
    auto p = preview_sql_file(path, r.max);
    EXPECT_EQ(p["content"], r.content) << r.max;
    EXPECT_EQ(p["truncated"], r.truncated) << r.max;
    // The size is that of the file, whatever the limit.
    EXPECT_EQ(p["totalBytes"], script.size());
    EXPECT_EQ(p["statementCount"], r.statements) << r.max;
  }
  // A cut inside "é" (two bytes) keeps the file valid.
  auto accent = files.write("a.sql", "-- caf\xC3\xA9\nSELECT 1;");
  // Six bytes of text, then C3 as the seventh: half a character, which is dropped.
  EXPECT_EQ(preview_sql_file(accent, 7)["content"], "-- caf");
  auto euro = files.write("e.sql", "\xE2\x82\xAC\xE2\x82\xAC");
  // Two euro signs of three bytes; five bytes hold one of them and two thirds of the other.
  EXPECT_EQ(preview_sql_file(euro, 5)["content"], "\xE2\x82\xAC");
  auto invalid = files.write("i.sql", "SELECT '\xE9';");
  EXPECT_EQ(error_of([&] { preview_sql_file(invalid, 100); }).message(),
            "Failed to read SQL file: stream did not contain valid UTF-8");
  EXPECT_TRUE(error_of([&] { preview_sql_file("/nonexistent/qv.sql", 10); }).is(ErrorCode::IMPORT_002));
}

TEST(ImportPreviewTest, CompleteUtf8Prefix) {
  // Returns the length up to the last complete character. Just an unfinished sequence at the end
  // is cut: "a" with a lone C3 gives 1, three of the four bytes of an emoji give 0.
  const std::pair<std::string, std::size_t> rows[] = {
      {"", 0}, {"ab", 2}, {"a\xC3", 1}, {"a\xC3\xA9", 3}, {"\xF0\x9F\x98", 0}, {"\xF0\x9F\x98\x80", 4},
      {"a\x80", 2},  // a stray continuation byte is left for validation to refuse
  };
  for (const auto& [text, n] : rows) EXPECT_EQ(utf8_complete_prefix(text), n);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A million levels wherever the JSON readers of an import take a value: each is refused at the
// bound, without recursion, by the preview, the import's scan and its item parser.
TEST(ImportNestingTest, JsonNestedAMillionDeepIsRefusedInEveryPosition) {
  TempFiles files;
  const std::size_t deep = 1000000;
  // The nested objects {"a":{"a":... around a 1, closed by as many braces.
  std::string objects;
  for (std::size_t i = 0; i < deep; ++i) objects += "{\"a\":";
  objects += "1" + std::string(deep, '}');
  const std::string arrays = std::string(deep, '[') + std::string(deep, ']');
  // The depth sits at the top level, in a member of an item, in a member of a lone object, in an
  // item after a good one, and at the top level again as objects.
  const std::string documents[] = {arrays, "[{\"id\":1,\"t\":" + objects + "}]", "{\"id\":" + arrays + "}",
                                   "[{\"id\":1},[" + arrays + "]]", objects};
  for (const auto& doc : documents) {
    const std::string path = files.write("deep.json", doc);
    const AppError e = error_of([&] { preview_import_file(path, ImportFormat::Json, 5, CsvPreviewOptions{}); });
    EXPECT_EQ(e.message(), "Failed to parse JSON: recursion limit exceeded") << doc.substr(0, 30);
    // The scan throws std::invalid_argument where the preview throws AppError, so error_of cannot
    // be used here.
    try {
      scan_json_document(path, 1u << 30);
      ADD_FAILURE() << "the scan accepted " << doc.substr(0, 30);
    } catch (const std::invalid_argument& err) {
      EXPECT_STREQ(err.what(), "recursion limit exceeded");
    }
    EXPECT_THROW(parse_json_import(doc), std::invalid_argument);
  }
  // One level under the bound still reads.
  const std::string ok = files.write("ok.json", "[{\"a\":" + std::string(kMaxJsonDepth - 2, '[') +
                                                    std::string(kMaxJsonDepth - 2, ']') + "}]");
  EXPECT_EQ(preview_import_file(ok, ImportFormat::Json, 5, CsvPreviewOptions{})["totalRows"], 1);
  EXPECT_EQ(scan_json_document(ok, 1u << 30).items, 1u);
}

}  // namespace
}  // namespace qv
