// The imports_ commands through the dispatcher against SQLite files: previews, CSV and JSON
// imports with typed values, mapping, batches, record and batch errors, progress events, cancel,
// the strict config reader and the Excel refusal.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/ipc_harness.hpp"
#include "support/sqlite/sqlite.hpp"

namespace qv {
namespace {

// A test gets its own directory, harness and database file, so nothing carries over between tests.
// An import runs through the harness on the connection `conn`, while the checks read the same file
// through separate SQLite connections and therefore see what was really committed, not what the
// answer claims.
class ImportCommandsTest : public ::testing::Test {
 protected:
  // The table is created first because that is also what creates the database file; connect_sqlite
  // then opens a file that already has its schema.
  void SetUp() override {
    db_path = (files.path() / "target.db").string();
    // The column types are the point: TEXT must keep digits as written, INTEGER and REAL convert
    // them. `note` is NOT NULL with a default, so a row shows 'd' there when the import leaves the
    // column out and would be refused if it bound NULL instead.
    sql("CREATE TABLE t (code TEXT, n INTEGER, r REAL, big TEXT, note TEXT NOT NULL DEFAULT 'd')");
    conn = ipc.connect_sqlite("target", db_path);
  }
  // Runs a statement on a connection of its own. The CREATE flag matters for the first call in
  // SetUp, when the file does not exist yet.
  void sql(const std::string& text) {
    SqliteConnection c(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    c.exec(text);
  }
  // Each row of the query as its first column's text.
  std::vector<std::string> rows(const std::string& query) {
    // Without the CREATE flag a wrong path fails to open instead of yielding a new, empty
    // database.
    SqliteConnection c(db_path, SQLITE_OPEN_READWRITE);
    auto st = c.prepare(query);
    // A NULL cell comes out as the text NULL, the same as a cell holding that word. Queries that
    // must tell the two apart go through typed().
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.column_opt_text(0).value_or("NULL"));
    return out;
  }
  // Returns the full path, ready for a config. Writing the same name again replaces the earlier
  // content.
  std::string file(const std::string& name, const std::string& bytes) {
    auto path = (files.path() / name).string();
    // Binary mode keeps line ends and NUL bytes as given. The stream is a temporary, so it is
    // flushed and closed at the end of this statement and the file is complete before the path is
    // handed out.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The format is "csv" even where a test passes the result to imports_from_json: the command
  // decides, not this field. The options default to an empty object rather than being left out,
  // because a config without them is refused.
  Json config(const std::string& path, Json options = Json::object(), const std::string& table = "t") {
    return Json{{"config",
                 {{"connectionId", conn}, {"tableName", table}, {"filePath", path}, {"format", "csv"},
                  {"options", std::move(options)}}}};
  }
  // Events pile up in the harness for the whole test, so after a second import the list still
  // holds those of the first. Compare sizes with that in mind.
  std::vector<Json> progress_events() {
    std::vector<Json> out;
    for (auto& e : ipc.host->events()) {
      if (e.name == "import://progress") out.push_back(e.payload);
    }
    return out;
  }
  // Builds a query giving storage class and SQL literal together: the text 007 reads text:'007',
  // the number integer:7, a missing value null:NULL. Ordering by rowid returns the rows as they
  // were inserted.
  static std::string typed(const std::string& column) {
    return "SELECT typeof(" + column + ") || ':' || quote(" + column + ") FROM t ORDER BY rowid";
  }

  // Declared before `ipc` so that it is destroyed after it: members go in reverse order, and the
  // harness is gone before the directory holding its database is.
  test::TempDir files;
  test::IpcHarness ipc;
  std::string db_path;
  std::string conn;
};

// Four records meet four column types, so a field's fate can be read off as its spelling against
// the declared type of its column. The last record is nothing but unquoted empty fields, which
// become NULL in every listed column.
TEST_F(ImportCommandsTest, CsvValuesKeepTheirTextInTextColumns) {
  auto path = file("v.csv",
                   "code,n,r,big\n"
                   "007,007,1.50,123456789012345678901234\n"
                   "1.50,-12,1e3,x\n"
                   "NULL,+5,NaN,true\n"
                   ",,,\n");
  // With this nullString the word NULL in `code` is stored as a real NULL, not as a four-letter
  // text.
  auto result = ipc.ok("imports_from_csv", config(path, {{"nullString", "NULL"}}));
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["rowsImported"], 4);
  // The key list is compared whole and in order, so adding, renaming or moving a key of the answer
  // fails here.
  EXPECT_EQ(test::keys_of(result), (std::vector<std::string>{"success", "rowsImported", "rowsSkipped", "errors",
                                                             "duration", "wasCancelled"}));
  EXPECT_EQ(rows(typed("code")), (std::vector<std::string>{"text:'007'", "text:'1.50'", "null:NULL", "null:NULL"}));
  EXPECT_EQ(rows(typed("n")), (std::vector<std::string>{"integer:7", "integer:-12", "integer:5", "null:NULL"}));
  // NaN is no number SQLite can store, so it stays a text even in a REAL column, while 1e3 becomes
  // 1000.0.
  EXPECT_EQ(rows(typed("r")), (std::vector<std::string>{"real:1.5", "real:1000.0", "text:'NaN'", "null:NULL"}));
  // The 24 digits survive because the column is TEXT; a trip through a double would keep about 17
  // of them. For the same reason true stays a word.
  EXPECT_EQ(rows(typed("big")),
            (std::vector<std::string>{"text:'123456789012345678901234'", "text:'x'", "text:'true'", "null:NULL"}));
}

// Three files for three ways of finding columns and characters: an explicit mapping, no header
// line at all, and a byte encoding other than UTF-8.
TEST_F(ImportCommandsTest, CsvMappingHeaderlessAndEncodings) {
  auto mapped = file("m.csv", "Code,Notes,N\nabc,skip me,3\n");
  // Once a mapping is given it is exhaustive: `N` is not named in it, so its 3 is dropped although
  // the table has a column n. `Notes` is dropped by the __skip__ target, and the row gets the
  // default 'd'.
  ipc.ok("imports_from_csv", Json{{"config",
                                   {{"connectionId", conn}, {"tableName", "t"}, {"filePath", mapped},
                                    {"format", "json"},  // the command decides the format
                                    {"options", Json::object()},
                                    {"columnMapping", {{"Code", "code"}, {"Notes", "__skip__"}}}}}});
  EXPECT_EQ(rows("SELECT code || '/' || ifnull(n, 'none') || '/' || note FROM t"),
            (std::vector<std::string>{"abc/none/d"}));

  // Without a header the fields are stored under col1 and col2, so the table has to have columns
  // of these names.
  sql("CREATE TABLE h (col1 TEXT, col2 TEXT)");
  // \xE9 is é in Latin-1 but invalid on its own in UTF-8; after decoding, the table holds the two
  // bytes C3 A9.
  auto headerless = file("h.csv", "caf\xE9;x\n");
  auto r = ipc.ok("imports_from_csv",
                  config(headerless, {{"hasHeader", false}, {"delimiter", ";"}, {"encoding", "latin1"}}, "h"));
  EXPECT_EQ(r["rowsImported"], 1);
  EXPECT_EQ(rows("SELECT col1 || col2 FROM h"), (std::vector<std::string>{"caf\xC3\xA9x"}));

  // The length is passed because the text holds NUL bytes, which would end a plain C string: 2
  // bytes of mark plus 6 characters of 2 bytes make 14. The literal is split after \xFE since a
  // following c would be read as another hex digit.
  auto utf16 = file("u.csv", std::string("\xFF\xFE" "c\0o\0d\0e\0\n\0z\0", 14));
  ipc.ok("imports_from_csv", config(utf16, {{"encoding", "utf-16le"}}));
  EXPECT_EQ(rows("SELECT count(*) FROM t WHERE code = 'z'"), (std::vector<std::string>{"1"}));
}

// A record the reader refuses stops the import without skipErrors: the answer is a failure that
// names the record and its cause and says how many rows before it were written and stay; the
// counts are those of the table. With skipErrors the record is skipped and counted so.
TEST_F(ImportCommandsTest, CsvRecordErrorsStopOrSkip) {
  struct Case {
    std::string name;
    std::string body;
    std::int64_t bad_row;
    std::string cause;
    // One letter per stored row, so its length doubles as the expected row count: "abd" stands for
    // 3 rows. In the "quote" case d is missing too, since the open quote swallowed its line into
    // the one bad record.
    std::string skipped_codes;  // what skipErrors stores
  };
  const Case cases[] = {
      {"extra", "code,n\na,1\nb,2\nc,3,extra\nd,4\n", 3, "Parse error: found record with 3 fields", "abd"},
      {"utf8", "code,n\na,1\nb\xff,2\nc,3\nd,4\n", 2, "Parse error: invalid UTF-8", "acd"},
      // A quote that never closes would take the rest of the file as one field.
      {"quote", "code,n\na,1\nb,2\nc,\"3\nd,4\n", 3, "Parse error: unterminated quoted field", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM t");
    auto path = file(c.name + ".csv", c.body);
    // The command itself answers ok; that the import failed is told by `success` inside the
    // answer. Reserve ipc.err for refusals made before a row is read.
    auto stop = ipc.ok("imports_from_csv", config(path));
    const auto written = rows("SELECT count(*) FROM t");
    EXPECT_EQ(stop["success"], false) << stop.dump();
    // The table is the reference, the answer's count comes second: for bad_row 3 both must be 2,
    // so an answer that forgot to write the pending rows cannot pass.
    EXPECT_EQ(written, (std::vector<std::string>{std::to_string(c.bad_row - 1)}));
    EXPECT_EQ(stop["rowsImported"], c.bad_row - 1);  // the waiting rows are still written
    EXPECT_EQ(stop["rowsSkipped"], 0);
    ASSERT_EQ(stop["errors"].size(), 1u) << stop.dump();
    EXPECT_EQ(stop["errors"][0]["row"], c.bad_row);
    // A record that could not be read has no single column at fault, so the key is absent rather
    // than null.
    EXPECT_FALSE(stop["errors"][0].contains("column"));
    const std::string error = stop["errors"][0]["error"];
    // rfind with position 0 tests for a prefix; the text after the cause is left open here.
    EXPECT_EQ(error.rfind(c.cause, 0), 0u) << error;
    // Follows the singular: bad_row 2 expects "1 row written stay", bad_row 3 "2 rows written
    // stay".
    const std::string kept = std::to_string(c.bad_row - 1) + (c.bad_row == 2 ? " row" : " rows") + " written stay";
    EXPECT_NE(error.find("the import stopped here: " + kept), std::string::npos) << error;

    sql("DELETE FROM t");
    auto skip = ipc.ok("imports_from_csv", config(path, {{"skipErrors", true}}));
    // Skipped records do not turn the import into a failure, even though one was lost.
    EXPECT_EQ(skip["success"], true);
    EXPECT_EQ(rows("SELECT group_concat(code, '') FROM t"), (std::vector<std::string>{c.skipped_codes}));
    EXPECT_EQ(skip["rowsImported"], static_cast<std::int64_t>(c.skipped_codes.size()));
    EXPECT_EQ(skip["rowsSkipped"], 1);
  }
}

// JSON items that cannot be taken stop the import the same way: 2,500 rows written, the item
// after them named, and nothing after it.
TEST_F(ImportCommandsTest, JsonItemErrorsStopWithTheTrueCounts) {
  // A bare number is the wrong kind of item; an empty object is the right kind but has nothing to
  // store. Both must stop at the same place.
  for (const std::string bad : {"5", "{}"}) {
    SCOPED_TRACE(bad);
    sql("DELETE FROM t");
    std::string text = "[";
    for (int i = 1; i <= 3000; ++i) {
      if (i > 1) text += ",";
      // n repeats the item's position, which lets the stored rows tell where the import stopped.
      text += i == 2501 ? bad : "{\"code\": \"c\", \"n\": " + std::to_string(i) + "}";
    }
    text += "]";
    Json args = Json{{"config", {{"connectionId", conn}, {"tableName", "t"}, {"filePath", file("stop.json", text)},
                                 {"format", "json"}, {"options", Json::object()}}}};
    auto stop = ipc.ok("imports_from_json", args);
    EXPECT_EQ(stop["success"], false) << stop.dump();
    // Count and highest n are both 2500, so the rows are items 1 to 2500 and none of the 499 good
    // items behind the bad one got in.
    EXPECT_EQ(rows("SELECT count(*) || '/' || max(n) FROM t"), (std::vector<std::string>{"2500/2500"}));
    EXPECT_EQ(stop["rowsImported"], 2500);
    EXPECT_EQ(stop["rowsSkipped"], 0);
    ASSERT_EQ(stop["errors"].size(), 1u) << stop.dump();
    EXPECT_EQ(stop["errors"][0]["row"], 2501);
    const std::string error = stop["errors"][0]["error"];
    EXPECT_EQ(error.rfind(bad == "5" ? "Expected object" : "Empty object", 0), 0u) << error;
    EXPECT_NE(error.find("2500 rows written stay in the table"), std::string::npos) << error;
  }
}

// The file is read in 64 KiB pieces: records, quoted line breaks and multi-byte characters that
// straddle a boundary arrive whole, and the count taken first matches the rows imported.
TEST_F(ImportCommandsTest, CsvLargerThanOneReadImportsWhole) {
  std::string text = "code,n,note\r\n";
  // The note varies by i % 37 characters, so the records differ in length and the read boundaries
  // fall on different parts of them: inside a quoted line break, between doubled quotes, within a
  // number.
  for (int i = 1; i <= 6000; ++i) {
    text += "c\xE9" + std::to_string(i) + "," + std::to_string(i) + ",\"line one\nline \"\"two\"\" " +
            std::string(static_cast<std::size_t>(i % 37), 'x') + "\"\r\n";
  }
  // Guards the premise of the test: if the records were shortened, the file might fit in a few
  // reads and the boundaries would go untested.
  ASSERT_GT(text.size(), 4u * 65536u);
  auto path = file("big.csv", text);
  // 700 does not divide 6000: eight full batches make 5600 and the last 400 rows must be written
  // as a partial batch.
  auto result = ipc.ok("imports_from_csv", config(path, {{"encoding", "windows-1252"}, {"batchSize", 700}}));
  EXPECT_EQ(result["rowsImported"], 6000);
  EXPECT_EQ(result["errors"], Json::array());
  // The sum proves that no row was lost and another doubled: 1 + 2 + ... + 6000 = 6000 * 6001 / 2
  // = 18003000. The condition also ties the decoded é to its own number.
  EXPECT_EQ(rows("SELECT count(*) || '/' || sum(n) FROM t WHERE code = 'c\xC3\xA9' || n"),
            (std::vector<std::string>{"6000/18003000"}));
  // 4000 % 37 is 4, so this note ends in four x; the doubled quotes have become single ones and
  // the line break is still there.
  EXPECT_EQ(rows("SELECT note FROM t WHERE n = 4000"),
            (std::vector<std::string>{"line one\nline \"two\" " + std::string(4000 % 37, 'x')}));
  auto events = progress_events();
  // One event per hundred records: 6000 / 100 = 60, the last falling exactly on the final record.
  ASSERT_EQ(events.size(), 60u);
  EXPECT_EQ(events.back()["totalRows"], 6000);
}

// A refused batch stops the import without skipErrors: a failure naming the batch, its rows and
// the rows after it neither written nor counted as skipped. With skipErrors it is skipped whole.
TEST_F(ImportCommandsTest, FailingBatchesStopOrAreSkippedWhole) {
  // Needs a table with a key, as `t` would accept the repeated value.
  sql("CREATE TABLE u (id INTEGER PRIMARY KEY, v TEXT)");
  std::string csv = "id,v\n";
  // With batches of 10 the rows fall into 1-10, 11-20 and 21-25. Row 15 carries the id 3 again,
  // which makes the middle batch the refused one.
  for (int i = 1; i <= 25; ++i) csv += std::to_string(i == 15 ? 3 : i) + ",x\n";  // row 15 repeats a key
  auto path = file("b.csv", csv);
  auto stop = ipc.ok("imports_from_csv", config(path, {{"batchSize", 10}}, "u"));
  // Rows 11 to 14 were good but share the batch with row 15, so they are undone with it; rows 21
  // to 25 are not tried.
  EXPECT_EQ(stop["rowsImported"], 10);
  EXPECT_EQ(stop["rowsSkipped"], 0);
  EXPECT_EQ(rows("SELECT count(*) FROM u"), (std::vector<std::string>{"10"}));
  ASSERT_EQ(stop["errors"].size(), 1u);
  // The error points at the first row of the batch, 11, and not at row 15, which caused it.
  EXPECT_EQ(stop["errors"][0]["row"], 11);
  const std::string error = stop["errors"][0]["error"];
  EXPECT_EQ(error.rfind("Batch of 10 rows starting at row 11: [", 0), 0u) << error;
  EXPECT_NE(error.find("the import stopped here: 10 rows written stay"), std::string::npos) << error;
  EXPECT_EQ(stop["success"], false);

  sql("DELETE FROM u");
  auto skip = ipc.ok("imports_from_csv", config(path, {{"batchSize", 10}, {"skipErrors", true}}, "u"));
  // The batches 1-10 and 21-25 give 15 rows; all 10 of the middle one count as skipped, the good
  // ones included.
  EXPECT_EQ(skip["rowsImported"], 15);
  EXPECT_EQ(skip["rowsSkipped"], 10);
  EXPECT_EQ(skip["success"], true);

  sql("DELETE FROM u");
  // Both rows land in one batch, so the first is not kept either and nothing is imported.
  auto all_bad = file("bad.csv", "id,v\n1,x\n1,y\n");
  auto failed = ipc.ok("imports_from_csv", config(all_bad, Json::object(), "u"));
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["rowsImported"], 0);
}

TEST_F(ImportCommandsTest, ProgressEveryHundredRecordsAndNoneAtTheEnd) {
  std::string csv = "code\n";
  for (int i = 0; i < 250; ++i) csv += "r" + std::to_string(i) + "\n";
  // A batch size of 0 is accepted and still imports the whole file.
  auto r = ipc.ok("imports_from_csv", config(file("p.csv", csv), {{"batchSize", 0}}));
  EXPECT_EQ(r["rowsImported"], 250);
  auto events = progress_events();
  // 250 records pass the hundred mark twice; the remaining 50 bring no closing event, so a
  // listener must take the end from the answer.
  ASSERT_EQ(events.size(), 2u);
  // The total is already known in the first event, since the records are counted before the import
  // begins.
  EXPECT_EQ(events[0], Json::parse(R"({"rowsImported":100,"rowsFailed":0,"totalRows":250})"));
  EXPECT_EQ(events[1]["rowsImported"], 200);

  // The dispatcher's own path sends none.
  auto excel_csv = ipc.ok("imports_from_excel", config(file("q.csv", csv)));
  // The Excel command takes this CSV file like any other. The event count below is still 2 because
  // the list is cumulative.
  EXPECT_EQ(excel_csv["rowsImported"], 250);
  EXPECT_EQ(progress_events().size(), 2u);
}

// The file holds four items: a full object, the number 5, an object with one unknown member, and
// one with a nested value. The same file is imported strictly, then with skipErrors.
TEST_F(ImportCommandsTest, JsonItemsMappingAndExactNumbers) {
  auto path = file("j.json",
                   R"([{"code":1.50,"n":7,"big":123456789012345678901234,"r":2.5},)"
                   R"(5,{"extra":true},{"code":"x","nested":{"a":[1.25]}}])");
  auto stop = ipc.ok("imports_from_json",
                     Json{{"config", {{"connectionId", conn}, {"tableName", "t"}, {"filePath", path},
                                      {"format", "json"}, {"options", Json::object()},
                                      {"columnMapping", {{"code", "code"}, {"n", "n"}, {"big", "big"}, {"r", "r"}}}}}});
  EXPECT_EQ(stop["rowsImported"], 1);
  ASSERT_EQ(stop["errors"].size(), 1u);
  EXPECT_EQ(stop["errors"][0]["row"], 2);
  EXPECT_EQ(stop["errors"][0]["error"].get<std::string>().rfind("Expected object; the import stopped", 0), 0u);
  // The trailing zero of 1.50 shows that the number reached the text column as written and not by
  // way of a double.
  EXPECT_EQ(rows(typed("code")), (std::vector<std::string>{"text:'1.50'"}));
  EXPECT_EQ(rows(typed("big")), (std::vector<std::string>{"text:'123456789012345678901234'"}));
  EXPECT_EQ(rows(typed("r")), (std::vector<std::string>{"real:2.5"}));

  sql("DELETE FROM t");
  auto skip = ipc.ok("imports_from_json",
                     Json{{"config", {{"connectionId", conn}, {"tableName", "t"}, {"filePath", path},
                                      {"format", "json"}, {"options", {{"skipErrors", true}}},
                                      {"columnMapping", {{"code", "code"}}}}}});
  // Items 1 and 4 are stored. Item 3 is not empty in the file, but its member `extra` is not in
  // the mapping, which leaves nothing to insert and is reported as an empty object.
  EXPECT_EQ(skip["rowsImported"], 2);
  ASSERT_EQ(skip["errors"].size(), 2u);
  EXPECT_EQ(skip["errors"][1], Json::parse(R"({"row":3,"error":"Empty object"})"));

  // An object at the top level counts as a file of one item.
  auto single = ipc.ok("imports_from_json",
                       Json{{"config", {{"connectionId", conn}, {"tableName", "t"},
                                        {"filePath", file("o.json", R"({"code":"solo"})")}, {"format", "json"},
                                        {"options", Json::object()}}}});
  EXPECT_EQ(single["rowsImported"], 1);
}

// A number beyond the doubles, which the JSON parser refuses, fails neither its item nor the file:
// text and JSON columns keep it as written, alone or inside a document.
TEST_F(ImportCommandsTest, NumbersBeyondTheDoublesKeepTheirText) {
  // The columns cover the three ways such a number can arrive: alone in a TEXT column, inside a
  // document, and alone in a JSON column.
  sql("CREATE TABLE docs (k INTEGER, doc JSON, note TEXT)");
  std::string text = R"([{"k":1,"note":1e400,"doc":{"a":[-1E+999,"1e400"]}},{"k":2,"note":-0,"doc":-0},)";
  // 1 followed by 400 zeros is 1e400 written out, far past the largest double of about 1.8e308.
  text += "{\"k\":3,\"note\":1" + std::string(400, '0') + "}]";
  Json result = ipc.ok("imports_from_json", config(file("big.json", text), Json::object(), "docs"));
  EXPECT_EQ(result["rowsImported"], 3) << result.dump();
  EXPECT_EQ(rows("SELECT typeof(note) || ':' || note || '|' || coalesce(doc, 'NULL') FROM docs ORDER BY k"),
            // A column declared JSON has numeric affinity in SQLite: the text -0 is stored as 0.
            (std::vector<std::string>{"text:1e400|{\"a\":[-1E+999,\"1e400\"]}", "text:-0|0",
                                      "text:1" + std::string(400, '0') + "|NULL"}));
}

// A column declared JSON takes a JSON item member's compact text with its numbers as written.
TEST_F(ImportCommandsTest, JsonColumnsTakeTheExactText) {
  sql("CREATE TABLE docs (k INTEGER PRIMARY KEY, doc JSON, note TEXT)");
  auto items = file("d.json", R"([{"k":1,"doc": {"a" : [0.10, -0, 1e-400, {"b":"\u00e9\"", "c":[]}], "d":{}}},)"
                              R"({"k":2,"doc":[123456789012345678901234567890, 7, true, null]},)"
                              R"({"k":3,"note":{"x" : [1, 2.50]}}])");
  EXPECT_EQ(ipc.ok("imports_from_json", config(items, Json::object(), "docs"))["rowsImported"], 3);
  EXPECT_EQ(rows("SELECT typeof(doc) || ':' || doc FROM docs WHERE k < 3 ORDER BY k"),
            (std::vector<std::string>{"text:{\"a\":[0.10,-0,1e-400,{\"b\":\"\u00e9\\\"\",\"c\":[]}],\"d\":{}}",
                                      "text:[123456789012345678901234567890,7,true,null]"}));
  // An object bound for a plain TEXT column is stored as its compact text too, with 2.50 left as
  // it is.
  EXPECT_EQ(rows("SELECT typeof(note) || ':' || note FROM docs WHERE k = 3"),
            (std::vector<std::string>{"text:{\"x\":[1,2.50]}"}));

  // "replace" replaces the row stored under the same key; without it the batch fails.
  auto again = file("again.json", R"([{"k":3,"note":"new"},{"k":4,"note":"four"}])");
  // Only k 3 clashes, yet k 4 is not stored either: both items are in the one batch that is
  // refused.
  Json refused = ipc.ok("imports_from_json", config(again, Json::object(), "docs"));
  EXPECT_EQ(refused["rowsImported"], 0);
  Json replaced = ipc.ok("imports_from_json", config(again, {{"onConflict", "replace"}}, "docs"));
  EXPECT_EQ(replaced["rowsImported"], 2) << replaced.dump();
  EXPECT_EQ(rows("SELECT k || ':' || note FROM docs WHERE k > 2 ORDER BY k"), (std::vector<std::string>{"3:new", "4:four"}));
}

// A JSON array several reads long: items with brackets, commas and escaped quotes inside their
// strings arrive whole, and a bad item part-way is counted at its own row.
TEST_F(ImportCommandsTest, JsonLargerThanOneReadImportsItemByItem) {
  std::string text = "[\n";
  for (int i = 1; i <= 5000; ++i) {
    if (i > 1) text += ",\n";
    // The bad item is itself an array with a comma and an object inside. A reader that split on
    // these would see several items and shift every later row number.
    if (i == 2500) {
      text += "[\"not\", {\"an\": \"object\"}]";
      continue;
    }
    // The code reads c]},"17 for i = 17: closing brackets, a comma and an escaped quote within a
    // string, none of which may end the item.
    text += R"({"code":"c]},\")" + std::to_string(i) + R"(","n":)" + std::to_string(i) +
            R"(,"r":1.50,"note":"{[\u00e9)" + std::string(static_cast<std::size_t>(i % 29), 'y') + R"("})";
  }
  text += "\n]";
  ASSERT_GT(text.size(), 4u * 65536u);
  auto result = ipc.ok("imports_from_json",
                       Json{{"config", {{"connectionId", conn}, {"tableName", "t"}, {"filePath", file("big.json", text)},
                                        {"format", "json"}, {"options", {{"skipErrors", true}, {"batchSize", 900}}}}}});
  EXPECT_EQ(result["rowsImported"], 4999);
  EXPECT_EQ(result["rowsSkipped"], 1);
  EXPECT_EQ(result["errors"], Json::parse(R"([{"row":2500,"error":"Expected object"}])"));
  // The full sum 5000 * 5001 / 2 = 12502500 less the bad item's 2500 gives 12500000.
  EXPECT_EQ(rows("SELECT count(*) || '/' || sum(n) FROM t WHERE code = 'c]},\"' || n AND r = 1.5"),
            (std::vector<std::string>{"4999/12500000"}));
  EXPECT_EQ(rows("SELECT note FROM t WHERE n = 4000"),
            (std::vector<std::string>{"{[\xC3\xA9" + std::string(4000 % 29, 'y')}));
  auto events = progress_events();
  // The skipped item counts towards the hundreds: 5000 items read give 50 events although 4999
  // rows were stored.
  ASSERT_EQ(events.size(), 50u);
  EXPECT_EQ(events.back()["totalRows"], 5000);
}

// Faults found before a row is read, answered as command errors, next to neighbours that look
// alike but are accepted, such as the empty file.
TEST_F(ImportCommandsTest, RefusalsBeforeTheLoop) {
  auto missing_table = ipc.err("imports_from_csv", config(file("a.csv", "code\nx\n"), Json::object(), "nope"));
  EXPECT_EQ(missing_table["code"], "IMPORT_004");
  auto empty = ipc.ok("imports_from_csv", config(file("e.csv", "")));
  EXPECT_EQ(empty["success"], true);
  EXPECT_EQ(empty["rowsImported"], 0);
  auto not_rows = ipc.err("imports_from_json",
                          Json{{"config", {{"connectionId", conn}, {"tableName", "t"},
                                           {"filePath", file("n.json", "3")}, {"format", "json"},
                                           {"options", Json::object()}}}});
  EXPECT_EQ(not_rows["message"], "JSON must be an array of objects or a single object");
  // The array after the byte order mark is valid on its own; the mark alone makes the file
  // unparsable.
  auto marked = ipc.err("imports_from_json",
                        Json{{"config", {{"connectionId", conn}, {"tableName", "t"},
                                         {"filePath", file("b.json", "\xEF\xBB\xBF[]")}, {"format", "json"},
                                         {"options", Json::object()}}}});
  EXPECT_EQ(marked["code"], "IMPORT_003");
  auto excel = ipc.err("imports_from_excel",
                       Json{{"config", {{"connectionId", conn}, {"tableName", "t"}, {"filePath", "/x.xlsx"},
                                        {"format", "excel"}, {"options", Json::object()}}}});
  EXPECT_EQ(excel["code"], "RES_003");
  EXPECT_EQ(excel["message"], "Excel import requires additional dependencies. Please convert to CSV or JSON format.");

  // Arguments of the wrong shape are turned down as they are read, so the path /x does not matter;
  // the message names the missing field.
  auto no_options = ipc.call("imports_from_csv", Json{{"config", {{"connectionId", conn}, {"tableName", "t"},
                                                                  {"filePath", "/x"}, {"format", "csv"}}}});
  EXPECT_FALSE(no_options.ok);
  EXPECT_NE(no_options.value.dump().find("missing field `options`"), std::string::npos) << no_options.value;
  auto bad_conflict = ipc.call("imports_from_csv", config("/x", {{"onConflict", "merge"}}));
  EXPECT_FALSE(bad_conflict.ok);
  auto replace = ipc.ok("imports_from_csv", config(file("c.csv", "code\nk\n"), {{"onConflict", "replace"}}));
  EXPECT_EQ(replace["rowsImported"], 1);
}

// A cancel without a running import answers null and must leave no flag behind, or the next import
// would end before its first row.
TEST_F(ImportCommandsTest, CancelBeforeAnImportIsForgotten) {
  EXPECT_TRUE(ipc.ok("imports_cancel").is_null());
  auto r = ipc.ok("imports_from_csv", config(file("a.csv", "code\nx\n")));
  EXPECT_EQ(r["wasCancelled"], false);
  EXPECT_EQ(r["rowsImported"], 1);
}

TEST_F(ImportCommandsTest, CancelStopsAnImportWhileItReadsItsFile) {
  // 4 TB of NUL bytes (sparse): valid UTF-8 that the import would not read through within the
  // test's hang time-out, so only the cancel lets it answer.
  const std::string path = (files.path() / "huge.json").string();
  { std::ofstream touch(path); }
  ASSERT_EQ(::truncate(path.c_str(), 4ll << 40), 0);
  // Written by the import thread and read after join(), so it needs no lock.
  test::IpcAnswer answer;
  // Between here and join() use EXPECT, not ASSERT: an early return would destroy a joinable
  // thread, which ends the whole process.
  std::thread import([&] { answer = ipc.call("imports_from_json", config(path)); });
  // Gives the import time to start. A cancel sent too early would be forgotten, as the test above
  // shows, and the read would then go on.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(ipc.ok("imports_cancel").is_null());  // no statement in flight: the flag stops the read
  import.join();
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["wasCancelled"], true);
  EXPECT_EQ(answer.value["success"], false);
  EXPECT_EQ(answer.value["rowsImported"], 0);
  // The next import runs as usual.
  EXPECT_EQ(ipc.ok("imports_from_csv", config(file("after.csv", "code\nx\n")))["rowsImported"], 1);
}

TEST_F(ImportCommandsTest, PreviewCommands) {
  // The delimiter is sent as the two characters backslash and t and is understood as a tab.
  // Preview values stay strings: 1 comes back as "1".
  auto p = ipc.ok("imports_preview", Json{{"filePath", file("p.csv", "a\tb\n1\t2\n")}, {"format", "csv"},
                                          {"limit", 5}, {"delimiter", "\\t"}});
  EXPECT_EQ(p, Json::parse(R"({"columns":["a","b"],"rows":[{"a":"1","b":"2"}],"totalRows":1,"format":"csv"})"));
  auto bad_format = ipc.call("imports_preview", Json{{"filePath", "/x"}, {"format", "xml"}, {"limit", 5}});
  EXPECT_FALSE(bad_format.ok);
  auto negative = ipc.call("imports_preview", Json{{"filePath", "/x"}, {"format", "csv"}, {"limit", -1}});
  EXPECT_FALSE(negative.ok);
  auto s = ipc.ok("imports_preview_sql", Json{{"filePath", file("s.sql", "SELECT 1;\n")}});
  EXPECT_EQ(s, Json::parse(R"({"content":"SELECT 1;\n","truncated":false,"totalBytes":10,"statementCount":1})"));
}

// Previews answer within the ceiling of one answer: a JSON object of 400,000 members keeps the
// columns that fit and no row, and a caller's maxBytes past the ceiling is cut to it.
TEST_F(ImportCommandsTest, PreviewsKeepToTheCeiling) {
  // Lowers the ceiling so that the inputs below exceed it several times over.
  ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", "100000"}});
  std::string wide = "{";
  for (int i = 0; i < 400000; ++i) wide += (i ? ",\"c" : "\"c") + std::to_string(i) + "\":" + std::to_string(i);
  wide += "}";
  Json p = ipc.ok("imports_preview", Json{{"filePath", file("wide.json", wide)}, {"format", "json"}, {"limit", 5}});
  // The 200 spare bytes are for the parts of the answer around the columns.
  EXPECT_LE(p.dump().size(), 100000u + 200);
  ASSERT_FALSE(p["columns"].empty());
  EXPECT_EQ(p["columns"][0], "c0");
  EXPECT_LT(p["columns"].size(), 400000u);
  EXPECT_TRUE(p["rows"].empty());
  EXPECT_EQ(p["totalRows"], 1);
  // A small object is shown whole, its columns in order.
  Json small = ipc.ok("imports_preview", Json{{"filePath", file("small.json", R"([{"b":1,"a":2},{"b":3}])")},
                                             {"format", "json"}, {"limit", 5}});
  EXPECT_EQ(small["columns"], Json::parse(R"(["b","a"])"));
  EXPECT_EQ(small["rows"].size(), 2u);
  // The file is three times the ceiling and the caller asks for far more than the file holds, so
  // the ceiling alone decides the length.
  Json sql = ipc.ok("imports_preview_sql", Json{{"filePath", file("big.sql", std::string(300000, 'x'))},
                                                {"maxBytes", 2000000000}});
  EXPECT_EQ(sql["content"].get<std::string>().size(), 100000u);
  EXPECT_TRUE(sql["truncated"].get<bool>());
}

}  // namespace
}  // namespace qv
