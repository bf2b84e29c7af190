// The exports_ commands through the dispatcher on a SQLite database: every format of a query
// export with its progress events, the refusals, the cancel that leaves no file, and a database
// export with hostile values and names that sqlite3 replays to the same rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "services/app_services.hpp"
#include "services/exports/export_service.hpp"
#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

// Binary mode keeps line endings as written, so `\r\n` and `\n` can be told apart in comparisons.
// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Goes through the shell, so callers do the quoting. It returns standard output alone: errors show
// up only where the command itself adds 2>&1, and a command that cannot start gives an empty
// string.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

class SqliteExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.path() / "src.db";
    id = ipc.connect_sqlite("exports", db.string());
    exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL, flag INTEGER)");
    // Row 2 mixes an apostrophe, a comma, double quotes and a NULL price; row 3 holds one
    // backslash and a real line feed. Each is something that one of the formats has to quote or
    // escape.
    exec("INSERT INTO items VALUES (1, 'plain', 1.5, 1), (2, 'O''Brien, \"q\"', NULL, 0), "
         "(3, 'back\\slash' || char(10) || 'line', 2.25, 1)");
    // The table name holds a real line feed, so a dump that copied it into a "--" comment as it
    // stands would let "name" start a line of SQL.
    exec("CREATE TABLE \"odd\nname\" (v TEXT)");
    exec("INSERT INTO \"odd\nname\" VALUES ('x'), (char(13) || '-- not a comment')");
  }
  void exec(const std::string& sql) {
    // Fatal assertions need a function that returns void, which is why exec gives no result back.
    Json r = exec_sql(ipc, id, sql);
    ASSERT_FALSE(r.is_null()) << sql;
  }
  // Hands back the answer's value without looking at ok, so a refusal can be read for its code and
  // message.
  Json export_query(const std::string& query, const std::string& format, const Json& options) {
    return ipc.call("exports_query",
                    {{"connectionId", id}, {"query", query}, {"databaseName", "main"}, {"format", format},
                     {"options", options}})
        .value;
  }
  // Collects from every event since the harness started, so an exact count holds only after the
  // first export of a test.
  std::vector<Json> progress() {
    std::vector<Json> out;
    for (const auto& e : ipc.host->events()) {
      if (e.name == "export://progress") out.push_back(e.payload);
    }
    return out;
  }

  // Declared before the harness and so destroyed after it: the directory outlives the connection
  // to the database inside it.
  TempDir dir;
  IpcHarness ipc;
  std::filesystem::path db;
  std::string id;
};

TEST_F(SqliteExportsTest, QueryToEveryFormatWithProgress) {
  // The folder "out" does not exist yet; exports_query has to create it. exports_database does not
  // do this, as its last case shows.
  const auto csv = dir.path() / "out" / "items.csv";
  auto a = ipc.call("exports_query", {{"connectionId", id}, {"query", "SELECT id, name FROM items ORDER BY id"},
                                      {"databaseName", "main"}, {"format", "CSV"},
                                      {"options", {{"filePath", csv.string()}, {"csvOptions", {{"lineBreak", "\\n"}}}}}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  // The lineBreak option arrives as a backslash and an n, and must come out as one line feed. Only
  // fields with a comma, quote or line break are quoted, so O'Brien, "q" becomes "O'Brien, ""q""",
  // while the backslash stays single.
  EXPECT_EQ(slurp(csv), "id,name\n1,plain\n2,\"O'Brien, \"\"q\"\"\"\n3,\"back\\slash\nline\"\n");
  const auto events = progress();
  // Three rows fit in one batch, which leaves the opening event with 0 rows and the closing one
  // with 3. A query has no total up front, so totalRows is 0 until the end.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (Json{{"rowsExported", 0}, {"totalRows", 0}, {"tableName", "query_result"}}));
  EXPECT_EQ(events[1], (Json{{"rowsExported", 3}, {"totalRows", 3}, {"tableName", "query_result"}}));

  const auto json = dir.path() / "items.json";
  ASSERT_TRUE(ipc.call("exports_query", {{"connectionId", id}, {"query", "SELECT name, price FROM items WHERE id = 1"},
                                         {"databaseName", "main"}, {"format", "json"},
                                         {"options", {{"filePath", json.string()}}}})
                  .ok);
  EXPECT_EQ(slurp(json), "[\n{\n  \"name\": \"plain\",\n  \"price\": 1.5\n}\n]");

  // The file's INSERTs must name "copy" instead of the source table. No DDL comes with a query
  // export, so the replay creates that table first.
  const auto sql = dir.path() / "items.sql";
  ASSERT_TRUE(ipc.call("exports_query", {{"connectionId", id}, {"query", "SELECT * FROM items ORDER BY id"},
                                         {"databaseName", "main"}, {"format", "sql"},
                                         {"options", {{"filePath", sql.string()}, {"sqlTableName", "copy"}}}})
                  .ok);
  const auto replay = dir.path() / "replay.db";
  run("sqlite3 '" + replay.string() + "' 'CREATE TABLE copy (id INTEGER, name TEXT, price REAL, flag INTEGER)' && "
      "sqlite3 '" + replay.string() + "' < '" + sql.string() + "'");
  // hex() keeps the line feed and backslash of row 3 visible in sqlite3's plain output, where a
  // damaged name could otherwise look right.
  const std::string q = "SELECT id, hex(name), price, flag FROM ";
  EXPECT_EQ(run("sqlite3 '" + replay.string() + "' \"" + q + "copy ORDER BY id\""),
            run("sqlite3 '" + db.string() + "' \"" + q + "items ORDER BY id\""));

  const auto xlsx = dir.path() / "items.xlsx";
  ASSERT_TRUE(ipc.call("exports_query", {{"connectionId", id}, {"query", "SELECT price, name FROM items ORDER BY id"},
                                         {"databaseName", "main"}, {"format", "excel"},
                                         {"options", {{"filePath", xlsx.string()}}}})
                  .ok);
  // Row 1 is the header, so the third result row is sheet row 4; price is selected first and lands
  // in column A.
  EXPECT_NE(run("unzip -p '" + xlsx.string() + "' xl/worksheets/sheet1.xml").find("<c r=\"A4\"><v>2.25</v></c>"),
            std::string::npos);
}

TEST_F(SqliteExportsTest, EmptyResultWritesTheEmptyFile) {
  const auto json = dir.path() / "none.json";
  ASSERT_TRUE(ipc.call("exports_query", {{"connectionId", id}, {"query", "SELECT * FROM items WHERE id < 0"},
                                         {"databaseName", "main"}, {"format", "json"},
                                         {"options", {{"filePath", json.string()}}}})
                  .ok);
  EXPECT_EQ(slurp(json), "[\n]");
}

TEST_F(SqliteExportsTest, Refusals) {
  // The format is called "excel"; "xlsx" is merely the file's extension and is refused.
  Json bad = export_query("SELECT 1", "xlsx", Json::object());
  EXPECT_EQ(bad["code"], "VALID_008");
  EXPECT_EQ(bad["message"], "Unsupported export format");
  // An existing directory cannot be the target, and the refusal must leave it in place.
  Json folder = export_query("SELECT 1", "csv", {{"filePath", dir.path().string()}});
  EXPECT_EQ(folder["code"], "EXPORT_001");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
  // A failed read leaves no file behind, and a file already there untouched.
  const auto out = dir.path() / "fail.csv";
  Json failed = export_query("SELECT * FROM no_such_table", "csv", {{"filePath", out.string()}});
  EXPECT_FALSE(failed["code"].is_null());
  EXPECT_FALSE(std::filesystem::exists(out));
  // The temporary stream closes at the end of this statement, so "keep" is on disk before the
  // export starts.
  std::ofstream(out) << "keep";
  export_query("SELECT * FROM no_such_table", "csv", {{"filePath", out.string()}});
  EXPECT_EQ(slurp(out), "keep");
  // Cancelling with no export running is not an error and answers null.
  EXPECT_TRUE(ipc.ok("exports_cancel").is_null());
}

// The connection's own file is refused by every export command and format, by its name, through
// a link or another spelling, and as its journal, log or index: the database stays as it was.
TEST_F(SqliteExportsTest, TheConnectionsOwnFileIsNeverAnExportTarget) {
  // In WAL mode the next insert goes to the -wal file beside the database, so row 4 depends on
  // that file until a checkpoint. Overwriting it would lose the row even with src.db intact.
  exec("PRAGMA journal_mode=WAL");
  exec("INSERT INTO items VALUES (4, 'wal row', 3.5, 0)");
  const std::filesystem::path link = dir.path() / "link.db";
  std::filesystem::create_symlink(db, link);
  // The added "." makes a different text for the same file, which a plain comparison of paths
  // would miss.
  const std::string spelled = (dir.path() / "." / "src.db").string();
  const std::string bytes = slurp(db);
  for (const std::string& target : {db.string(), link.string(), spelled, db.string() + "-wal",
                                    db.string() + "-journal", db.string() + "-shm"}) {
    for (const char* format : {"csv", "json", "sql", "excel"}) {
      SCOPED_TRACE(target + " " + format);
      const Json options = {{"filePath", target}};
      const std::vector<std::pair<std::string, Json>> calls = {
          {"exports_query", {{"connectionId", id}, {"query", "SELECT * FROM items"}, {"databaseName", "main"},
                             {"format", format}, {"options", options}}},
          {"exports_table", {{"connectionId", id}, {"databaseName", "main"}, {"table", "items"}, {"format", format},
                             {"options", options}}},
      };
      for (const auto& [command, args] : calls) {
        const Json e = ipc.err(command, args);
        EXPECT_EQ(e["code"], "EXPORT_001") << command << " " << e.dump();
        // EXPORT_001 also answers for folders and files that cannot be created, so the message has
        // to show that this rule made the refusal.
        EXPECT_NE(e.dump().find("own database file"), std::string::npos) << command << " " << e.dump();
      }
    }
    const Json e = ipc.err("exports_database",
                           {{"connectionId", id}, {"databaseName", "main"}, {"options", {{"filePath", target}}}});
    EXPECT_NE(e.dump().find("own database file"), std::string::npos) << target << " " << e.dump();
  }
  // Equal bytes cover the main file; the count below covers row 4 in the log. The count arrives as
  // a JSON string, hence the quotes in the expected text.
  EXPECT_EQ(slurp(db), bytes);
  EXPECT_EQ(exec_sql(ipc, id, "SELECT count(*) AS n FROM items")["rows"][0][0].dump(), "\"4\"") << "the database reads";
}

TEST_F(SqliteExportsTest, CancelMidStreamEndsCancelledAndRemovesTheFile) {
  // With batches of 100, the 5000 rows take about 50, so a cancel after the first one falls well
  // before the end.
  ipc.ok("settings_set", {{"key", "export.chunk_size"}, {"value", "100"}});
  // Calling the service directly lets the progress callback cancel at a known point, without a
  // second thread or a wait.
  auto service = ipc.app().services()->exports;
  const std::string many = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) SELECT i FROM n";
  for (auto format : {ExportFormat::Csv, ExportFormat::Json, ExportFormat::Sql, ExportFormat::Excel}) {
    const auto out = dir.path() / ("cancel." + std::string(export_extension(format)));
    QueryExportRequest req{.connection_id = id, .query = many, .database_name = "main", .format = format,
                           .file_path = out.string()};
    std::vector<std::uint64_t> seen;
    try {
      // The scope lives inside the try block, so it has ended, even after a throw, before the
      // checks and the next format's run.
      ExportService::RunScope scope(*service, std::nullopt);
      service->export_query(req, [&](const ExportProgressEvent& e) {
        seen.push_back(e.rows_exported);
        // The opening event reports 0 rows; waiting for a positive count means that a batch has
        // already been exported when the cancel comes.
        if (e.rows_exported > 0) service->cancel();
      }, scope.run());
      ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::QUERY_002)) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(out)) << out;
    // The opening event and one batch are the least that must be seen, and a last count under 5000
    // shows that the export stopped early.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_LT(seen.back(), 5000u);
  }
  // The next export runs in full.
  const auto out = dir.path() / "after.csv";
  ASSERT_TRUE(ipc.call("exports_query", {{"connectionId", id}, {"query", many}, {"databaseName", "main"},
                                         {"format", "csv"}, {"options", {{"filePath", out.string()}}}})
                  .ok);
  const auto text = slurp(out);
  // One header line plus 5000 rows.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5001);
}

TEST_F(SqliteExportsTest, DatabaseExportReplaysWithHostileNamesAndValues) {
  const auto out = dir.path() / "dump.sql";
  ASSERT_TRUE(ipc.call("exports_database", {{"connectionId", id}, {"databaseName", "main"},
                                            {"options", {{"filePath", out.string()}}}})
                  .ok);
  const std::string text = slurp(out);
  // rfind with position 0 matches only at the start of the text. The time that follows changes
  // with each run and is left out.
  EXPECT_EQ(text.rfind("-- Database dump for: main\n-- Generated at: ", 0), 0u);
  EXPECT_NE(text.find("-- Table: odd name\n-- Schema for table: odd name\n"), std::string::npos) << text;
  // Every line that starts a comment is a whole comment: nothing of a name runs as SQL.
  const auto replay = dir.path() / "replay.db";
  // The dump gives a table's schema as a comment line without a CREATE TABLE, so both tables must
  // exist before the replay.
  run("sqlite3 '" + replay.string() + "' 'CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL, flag "
      "INTEGER); CREATE TABLE \"odd" "\n" "name\" (v TEXT)'");
  // -bail stops at the first SQL error and 2>&1 brings its text in, so empty output means that the
  // whole dump ran.
  EXPECT_EQ(run("sqlite3 -bail '" + replay.string() + "' < '" + out.string() + "' 2>&1"), "");
  // The backslashes survive into the command so that the shell's double quotes pass plain quotes
  // on to SQLite around the odd name.
  for (const std::string q : {"SELECT id, hex(name), price, flag FROM items ORDER BY id",
                              "SELECT hex(v) FROM \\\"odd\nname\\\" ORDER BY v"}) {
    EXPECT_EQ(run("sqlite3 '" + replay.string() + "' \"" + q + "\""), run("sqlite3 '" + db.string() + "' \"" + q + "\""));
  }

  // An empty includeTables selects no table at all, not every table. Only the heading remains: two
  // comment lines and a blank one, so three line feeds.
  const auto only = dir.path() / "only.sql";
  ASSERT_TRUE(ipc.call("exports_database", {{"connectionId", id}, {"databaseName", "main"},
                                            {"options", {{"filePath", only.string()}, {"includeTables", Json::array()},
                                                         {"excludeTables", Json::array({"items"})}}}})
                  .ok);
  const std::string only_text = slurp(only);
  EXPECT_EQ(std::count(only_text.begin(), only_text.end(), '\n'), 3);
  const auto nodata = dir.path() / "nodata.sql";
  // The text "false" is not a boolean, so includeSchema keeps its default and the schema comments
  // still appear. The exclusion has to match the real name, line feed included.
  ASSERT_TRUE(ipc.call("exports_database", {{"connectionId", id}, {"databaseName", "main"},
                                            {"options", {{"filePath", nodata.string()}, {"includeData", false},
                                                         {"includeSchema", "false"}, {"excludeTables", {"odd\nname"}}}}})
                  .ok);
  // The first blank line ends the heading, so cutting there drops the changing time from the
  // comparison.
  EXPECT_EQ(slurp(nodata).substr(slurp(nodata).find("\n\n") + 2), "-- Table: items\n-- Schema for table: items\n\n");
  // The folder "no" is missing and is not created, so the system's own reason ends up in the
  // message.
  Json missing = ipc.call("exports_database", {{"connectionId", id}, {"databaseName", "main"},
                                               {"options", {{"filePath", (dir.path() / "no/x.sql").string()}}}})
                     .value;
  EXPECT_EQ(missing["code"], "EXPORT_001");
  EXPECT_EQ(missing["message"], "Failed to create file: No such file or directory");
}

}  // namespace
}  // namespace qv::test
