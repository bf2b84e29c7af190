// imports_from_sql through the dispatcher against the PostgreSQL test server, each test in a
// database of its own: a plain pg_dump file (restrict lines, a dollar-quoted function, COPY data),
// the roll-back of a failing script, the refusals, a cancel, and dumps made by pg_dump at test
// time replayed beside psql.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

// QV_TEST_FIXTURES is a macro naming the fixtures' directory; std::string(...) starts the
// concatenation, so the path is built as a string and not by adding two literals.
const std::string kDumps = std::string(QV_TEST_FIXTURES) + "/sql/dumps";

// Works with two kinds of connection: admin, on the form's own database, creates and drops
// databases, while target and the others from connect_to() each sit inside a database made for the
// test. googletest builds a new fixture object for each test, so every member but the static
// counter starts afresh.
class PgSqlImportTest : public ::testing::Test {
 protected:
  // The order matters: form must be filled before admin can be created from it, fresh_database()
  // runs its statement through admin, and connect_to() needs the database to exist already.
  void SetUp() override {
    QV_REQUIRE_PG_FORM(form, main_database);
    admin = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", admin}});
    target_db = fresh_database();
    target = connect_to(target_db);
  }
  void TearDown() override {
    // Disconnects come first because PostgreSQL refuses to drop a database that still has
    // sessions. admin is not in the opened list, so it stays connected for the drops below.
    for (const auto& id : opened) ipc.call("connections_disconnect", {{"id", id}});
    for (const auto& name : databases) {
      // FORCE ends sessions that remain in the database, such as one whose disconnect did not
      // succeed. IF EXISTS keeps a database that is already gone from being an error.
      ipc.call("db_queries_execute", {{"connectionId", admin}, {"query", "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"}});
    }
  }
  std::string fresh_database() {
    // The process id keeps test processes running at once apart, the counter the databases within
    // one process: process 4711 makes qv_sqlimp_4711_1, then qv_sqlimp_4711_2. Lower-case letters,
    // digits and underscores let the name go into SQL and shell commands without quotes.
    const std::string name = "qv_sqlimp_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    ipc.ok("db_queries_execute", {{"connectionId", admin}, {"query", "CREATE DATABASE " + name}});
    databases.push_back(name);
    return name;
  }
  std::string connect_to(const std::string& database) {
    // Works on a copy, so form keeps the server's own settings for the next call; only the
    // connection's name and its database differ.
    Json f = form;
    f["name"] = database;
    f["config"]["database"] = database;
    std::string id = ipc.ok("connections_create", {{"data", f}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    // TearDown() disconnects what is listed here, so a connection opened without this helper must
    // be closed by its test.
    opened.push_back(id);
    return id;
  }
  // Every row of the query, its cells joined by "|", NULL for null.
  std::vector<std::string> rows(const std::string& connection, const std::string& sql) {
    // The automatic row limit is switched off so that a comparison sees the complete result and
    // not a first page.
    Json answer = ipc.ok("db_queries_execute", {{"connectionId", connection},
                                                {"query", sql},
                                                {"options", {{"autoLimit", {{"mode", "disabled"}}}}}});
    std::vector<std::string> out;
    for (const auto& row : answer["rows"]) {
      std::string line;
      for (const auto& cell : row) {
        if (!line.empty()) line += "|";
        // The null test has to come first. Strings go in without JSON quotes, other values as
        // their JSON text: the cells 1, "one" and null give 1|one|NULL.
        line += cell.is_null() ? "NULL" : cell.is_string() ? cell.get<std::string>() : cell.dump();
      }
      out.push_back(line);
    }
    return out;
  }
  // Writes the bytes as given, with no line-end translation and with embedded NULs, which the
  // UTF-16 script needs. The temporary stream closes at the end of its statement, so the file is
  // complete before the path is returned. A name used again replaces the earlier file.
  std::string file(const std::string& name, const std::string& text) {
    auto path = (files.path() / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Returns the answer as it is, because tests need both kinds of failure: a refused import has ok
  // false with a code and message, while a script that fails or is cancelled midway has ok true
  // and success false in its value. The request is flat, without the "config" wrapper, and a key
  // in extra replaces one of the same name.
  IpcAnswer import(const std::string& path, Json extra = Json::object(), const std::string& connection = "") {
    Json args = {{"connectionId", connection.empty() ? target : connection}, {"filePath", path}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return ipc.call("imports_from_sql", args);
  }
  // Filters everything the host has recorded so far, in order. Nothing here clears the record, so
  // after several imports in one test the result covers them all.
  std::vector<Json> progress_events() {
    std::vector<Json> out;
    for (auto& e : ipc.host->events()) {
      if (e.name == "import://progress") out.push_back(e.payload);
    }
    return out;
  }
  // The shell command's environment for the server's clients.
  std::string client_env() const {
    // Variables that libpq reads, so pg_dump and psql need no connection options and do not prompt
    // for the password. The trailing space lets the command's name follow directly; the settings
    // hold for that one command only.
    return "PGPASSWORD='" + server_var("QV_TEST_PG_PASSWORD").value_or("") + "' PGHOST='" +
           server_var("QV_TEST_PG_HOST").value_or("") + "' PGPORT='" + server_var("QV_TEST_PG_PORT").value_or("") +
           "' PGUSER='" + server_var("QV_TEST_PG_USER").value_or("") + "' ";
  }

  // Static, because each test has its own fixture object: a plain member would restart at 0 and
  // hand out the same database names again within one process.
  static inline int counter = 0;
  TempDir files;
  IpcHarness ipc;
  Json form;
  std::string main_database;
  std::string admin;
  std::string target;
  std::string target_db;
  std::vector<std::string> opened;
  std::vector<std::string> databases;
};

TEST_F(PgSqlImportTest, PlainPgDumpImportsWhole) {
  IpcAnswer answer = import(kDumps + "/pg_dump_plain.sql");
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const Json& result = answer.value;
  EXPECT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(result["rowsSkipped"], 0);
  EXPECT_EQ(result["errors"], Json::array());
  // The rows hold what could mislead a statement splitter or a COPY reader: a quote, a semicolon,
  // a line break inside a value, the end-of-data mark as a value, and text that looks like a
  // comment.
  EXPECT_EQ(rows(target, "SELECT id, name, price::text, note FROM shop.items ORDER BY id"),
            (std::vector<std::string>{"1|it's|9.50|back\\slash", "2|semi;colon|12.00|NULL", "3|line\nbreak|3.25|tab\there",
                                      "4|\\.|1.00|-- not a comment"}));
  // Calling the function shows that its body arrived in one piece, semicolons included, and not
  // merely that some function was created.
  EXPECT_EQ(rows(target, "SELECT shop.add_tax(10)::text, (SELECT count(*) FROM shop.cheap)::text"),
            (std::vector<std::string>{"12.0|3"}));
  // The ids 1 to 4 arrived as explicit values, which does not move a sequence; 5 comes out only if
  // the dump's setval ran too.
  EXPECT_EQ(rows(target, "SELECT nextval('shop.items_id_seq')::text"), (std::vector<std::string>{"5"}));

  // One event per statement, then the closing one with the same totals.
  const auto events = progress_events();
  // Must stop the test when it fails: the size is unsigned, so with fewer than two events the
  // index size - 2 below would wrap round.
  ASSERT_GE(events.size(), 2u);
  const Json& last = events.back();
  EXPECT_EQ(last["statementsExecuted"], last["totalRows"]);
  // With 20 statements there are 21 events: the one at index 19 already reports 20 executed, and
  // the closing one at index 20 repeats that total.
  EXPECT_EQ(events.size(), last["totalRows"].get<std::size_t>() + 1);
  EXPECT_EQ(events[events.size() - 2]["statementsExecuted"], last["totalRows"]);
  EXPECT_EQ(last["rowsImported"], result["rowsImported"]);
  EXPECT_EQ(last["rowsFailed"], 0);
  // The four COPY rows, setval's and set_config's row.
  EXPECT_EQ(result["rowsImported"], 6);
}

TEST_F(PgSqlImportTest, FailureAtTheThirdStatementRollsEverythingBack) {
  // The third statement fails because 'x' is no integer. The two before it succeed, so there is
  // work to undo, and the two after it must not run.
  auto path = file("fail.sql",
                   "CREATE TABLE a (id int);\nINSERT INTO a VALUES (1), (2);\nINSERT INTO a VALUES ('x');\n"
                   "INSERT INTO a VALUES (3);\nSELECT 1;\n");
  IpcAnswer answer = import(path);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const Json& result = answer.value;
  EXPECT_EQ(result["success"], false);
  // Zero although statement 2 had inserted two rows, since the roll-back took them away.
  // rowsSkipped is 1 all the same, so it is no count of the rows lost.
  EXPECT_EQ(result["rowsImported"], 0);
  EXPECT_EQ(result["rowsSkipped"], 1);
  ASSERT_EQ(result["errors"].size(), 1u);
  // For a SQL script, "row" carries the number of the statement, counted from 1, and there is no
  // column to name.
  EXPECT_EQ(result["errors"][0]["row"], 3);
  EXPECT_FALSE(result["errors"][0].contains("column"));
  const std::string message = result["errors"][0]["error"];
  // rfind with position 0 tests for a prefix. The server's own error text follows it and is left
  // open.
  EXPECT_EQ(message.rfind("Atomic import failed at statement 3 - nothing imported (rolled back): ", 0), 0u) << message;
  // Statements 1 and 2 each gave an event; the failing one gives none, and no closing event
  // follows.
  EXPECT_EQ(progress_events().size(), 2u);
  // Every statement that ran left its execution-log entry, the failing one as an error.
  std::vector<std::string> logged;
  for (auto& e : ipc.host->events()) {
    // Only entries of the target connection count, as admin runs statements of its own. The log is
    // read before the rows() call below, which uses the same connection.
    if (e.name != "execution-log" || e.payload["connectionId"] != target) continue;
    logged.push_back(e.payload["statement"].get<std::string>() + (e.payload["isError"] == true ? " !" : ""));
  }
  // A statement's text starts right after the previous semicolon, hence the leading line break,
  // and leaves out its own semicolon.
  EXPECT_EQ(logged, (std::vector<std::string>{"CREATE TABLE a (id int)", "\nINSERT INTO a VALUES (1), (2)",
                                              "\nINSERT INTO a VALUES ('x') !"}));
  EXPECT_EQ(rows(target, "SELECT count(*)::text FROM pg_tables WHERE tablename = 'a'"), (std::vector<std::string>{"0"}));
}

TEST_F(PgSqlImportTest, CopyDataRunsThroughCopyAndFailsWhole) {
  // Data up to the end of the file counts as the copy's data, as psql takes it.
  IpcAnswer good = import(file("copy.sql", "CREATE TABLE c (id int, v text);\nCOPY c FROM stdin;\n1\tone\n2\t\\N\n"));
  ASSERT_TRUE(good.ok) << good.value.dump();
  EXPECT_EQ(good.value["success"], true) << good.value.dump();
  EXPECT_EQ(good.value["rowsImported"], 2);
  EXPECT_EQ(rows(target, "SELECT id, v FROM c ORDER BY id"), (std::vector<std::string>{"1|one", "2|NULL"}));
  IpcAnswer bad = import(file("bad.sql", "INSERT INTO c VALUES (3, 'x');\nCOPY c (id) FROM stdin;\n4\nfour\n\\.\nSELECT 1;\n"));
  ASSERT_TRUE(bad.ok) << bad.value.dump();
  EXPECT_EQ(bad.value["success"], false);
  ASSERT_EQ(bad.value["errors"].size(), 1u);
  EXPECT_EQ(bad.value["errors"][0]["row"], 2);
  const std::string message = bad.value["errors"][0]["error"];
  EXPECT_NE(message.find("invalid input syntax for type integer"), std::string::npos) << message;
  EXPECT_EQ(rows(target, "SELECT count(*)::text FROM c"), (std::vector<std::string>{"2"}));
}

TEST_F(PgSqlImportTest, RefusalsComeBeforeAnythingRuns) {
  struct Case {
    std::string script;  // empty: a missing file
    Json extra;
    std::string code;
    std::string message;
  };
  // Where a script holds a refused line, a good CREATE TABLE r1 precedes it, so checking statement
  // by statement while running would leave the table behind. In the last case the first line takes
  // 26 bytes and SELECT with its space and quote 8 more, which puts the bad byte at index 34,
  // counted from 0.
  const std::vector<Case> cases = {
      {"CREATE TABLE r1 (id int);\n\\connect other\nINSERT INTO r1 VALUES (1);\n", Json::object(), "IMPORT_003",
       "psql meta-command '\\connect' at line 2 is not supported in a SQL Dump import - only SQL statements are "
       "run; remove the line or run the file with psql"},
      {"CREATE TABLE r1 (id int);\nBEGIN;\nCOMMIT;\n", Json::object(), "IMPORT_003",
       "transaction-control statement 'BEGIN' is not allowed in a SQL Dump import - the import owns the transaction"},
      {"CREATE TABLE r1 (id int);\nSET standard_conforming_strings = off;\n", Json::object(), "IMPORT_003",
       "session mode 'standard_conforming_strings = off' changes SQL string lexing and cannot be honored in a SQL "
       "Dump import - the file was already split under the default mode; re-export or import it with a matching "
       "client"},
      {"-- only a comment\n\n/* and another */\n", Json::object(), "IMPORT_003", "No valid SQL statements found in file"},
      {"", {{"options", {{"skipErrors", true}}}}, "IMPORT_003",
       "Skip-errors is not supported for SQL Dump import - it runs atomically"},
      {"CREATE TABLE r1 (id int);\nSELECT '\xff';\n", Json::object(), "IMPORT_002",
       "SQL file is not valid UTF-8 after decoding: invalid utf-8 sequence of 1 bytes from index 34"},
  };
  for (const auto& c : cases) {
    // The missing file goes with the skipErrors case: the answer is about the option, so that
    // check comes before the file is read.
    const std::string path = c.script.empty() ? (files.path() / "missing.sql").string() : file("r.sql", c.script);
    IpcAnswer answer = import(path, c.extra);
    ASSERT_FALSE(answer.ok) << c.script;
    EXPECT_EQ(answer.value["code"], c.code) << c.script;
    EXPECT_EQ(answer.value["message"], c.message) << c.script;
  }
  // Checked once after all cases, since no script may have created the table; the absent progress
  // events say the same from the host's side.
  EXPECT_EQ(rows(target, "SELECT count(*)::text FROM pg_tables WHERE tablename = 'r1'"), (std::vector<std::string>{"0"}));
  EXPECT_TRUE(progress_events().empty());
}

TEST_F(PgSqlImportTest, EncodingsByteOrderMarksAndNamedDatabase) {
  // imports_from_sql reads UTF-8; the format dispatcher takes the config's encoding.
  auto dispatch = [&](const std::string& path, const std::string& encoding, const std::string& database) {
    // The table name stays empty because the script names its own tables; "format" is what selects
    // the SQL import here, whatever the command is called.
    Json config = {{"connectionId", target}, {"tableName", ""},        {"filePath", path},
                   {"format", "sql"},        {"database", database}, {"options", {{"encoding", encoding}}}};
    return ipc.call("imports_from_excel", {{"config", config}});
  };
  // The byte E9 is é in windows-1252, but in UTF-8 it opens a three-byte sequence that the quote
  // after it breaks. One file thus tells the two encodings apart.
  const std::string latin = file("latin.sql", "CREATE TABLE enc (v text);\nINSERT INTO enc VALUES ('caf\xe9');\n");
  // A database the server does not have is refused by name before anything runs.
  const std::string missing = target_db + "_missing";
  IpcAnswer nowhere = dispatch(latin, "windows-1252", missing);
  ASSERT_FALSE(nowhere.ok);
  EXPECT_NE(nowhere.value["message"].get<std::string>().find("'" + missing + "'"), std::string::npos)
      << nowhere.value.dump();
  EXPECT_EQ(rows(target, "SELECT count(*)::text FROM pg_tables WHERE tablename = 'enc'"), (std::vector<std::string>{"0"}));
  // The encoding option is passed and has no effect on this command. The first line is 27 bytes
  // and 28 more precede the E9, which gives index 55.
  IpcAnswer as_utf8 = import(latin, {{"options", {{"encoding", "windows-1252"}}}});
  ASSERT_FALSE(as_utf8.ok);
  EXPECT_EQ(as_utf8.value["message"],
            "SQL file is not valid UTF-8 after decoding: invalid utf-8 sequence of 1 bytes from index 55");
  IpcAnswer unknown = dispatch(latin, "klingon", target_db);
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value["message"], "Unsupported encoding: klingon");
  // This run creates the table enc that the two imports below insert into, so it has to come
  // before them.
  IpcAnswer as_latin = dispatch(latin, "windows-1252", target_db);
  ASSERT_TRUE(as_latin.ok) << as_latin.value.dump();
  EXPECT_EQ(as_latin.value["success"], true) << as_latin.value.dump();
  // A UTF-16 file with its byte-order mark, and a UTF-8 one whose mark is not statement text.
  std::string utf16 = "\xFF\xFE";
  // Little-endian, low byte first: é, U+00E9, becomes E9 00. One unit per character is enough
  // because every character here lies below U+10000.
  for (char32_t c : std::u32string{U"INSERT INTO enc VALUES ('\u00e9t\u00e9');"}) {
    utf16.push_back(static_cast<char>(c & 0xFF));
    utf16.push_back(static_cast<char>(c >> 8));
  }
  // The config still says windows-1252; the text comes out right only because the byte-order mark
  // outranks it.
  IpcAnswer wide = dispatch(file("wide.sql", utf16), "windows-1252", target_db);
  ASSERT_TRUE(wide.ok) << wide.value.dump();
  EXPECT_EQ(wide.value["success"], true) << wide.value.dump();
  IpcAnswer bom = import(file("bom.sql", "\xEF\xBB\xBFINSERT INTO enc VALUES ('\xE2\x82\xAC');"));
  ASSERT_TRUE(bom.ok) << bom.value.dump();
  EXPECT_EQ(bom.value["success"], true) << bom.value.dump();
  // The "C" collation sorts by bytes whatever the database's locale: c is 63, é starts with C3 and
  // € with E2.
  EXPECT_EQ(rows(target, "SELECT v FROM enc ORDER BY v COLLATE \"C\""), (std::vector<std::string>{"café", "été", "€"}));
}

TEST_F(PgSqlImportTest, CancelStopsTheRunAndRollsBack) {
  std::string script = "CREATE TABLE slow (id int);\n";
  // 400 inserts that sleep 0.02 s each take at least 8 s, so a cancel sent after the first event
  // arrives while the script is still running.
  for (int i = 0; i < 400; ++i) script += "INSERT INTO slow SELECT " + std::to_string(i) + " FROM pg_sleep(0.02);\n";
  auto path = file("slow.sql", script);
  IpcAnswer answer;
  // The import blocks its caller, so it runs on a second thread. That thread writes answer, which
  // may be read only after join().
  std::thread runner([&] { answer = import(path); });
  ASSERT_TRUE(ipc.host->wait_for_event("import://progress", std::chrono::seconds(20)));
  ipc.call("imports_cancel");
  runner.join();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["wasCancelled"], true);
  EXPECT_EQ(answer.value["success"], false);
  EXPECT_EQ(answer.value["rowsImported"], 0);
  // A cancelled run counts 1 here just as a failed one does, but lists no error.
  EXPECT_EQ(answer.value["rowsSkipped"], 1);
  EXPECT_EQ(answer.value["errors"], Json::array());
  EXPECT_EQ(rows(target, "SELECT count(*)::text FROM pg_tables WHERE tablename = 'slow'"), (std::vector<std::string>{"0"}));
  // The next import starts with the cancel forgotten.
  IpcAnswer next = import(file("one.sql", "CREATE TABLE after_cancel (id int);"));
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(next.value["success"], true);
}

// A cancel stops the statement in flight on the server at once, and says so.
TEST_F(PgSqlImportTest, CancelStopsALongStatementOnTheServer) {
  // The sleep outlasts the test's hang time-out: only the cancel lets the import end.
  auto path = file("long.sql", "CREATE TABLE longrun (id int);\nINSERT INTO longrun SELECT 1 FROM pg_sleep(3600);\n"
                               "INSERT INTO longrun VALUES (2);\n");
  // The polling query contains the searched text itself, so it excludes its own backend by pid.
  // The database name keeps sessions of other tests out of the count.
  const std::string sleeping = "SELECT count(*)::text FROM pg_stat_activity WHERE datname = '" + target_db +
                               "' AND state = 'active' AND query LIKE '%pg_sleep(3600)%' AND pid <> pg_backend_pid()";
  IpcAnswer answer;
  std::thread runner([&] { answer = import(path); });
  const auto waited = std::chrono::steady_clock::now();
  // Waits until the server really runs the sleep, since a progress event shows only that the
  // CREATE TABLE is done. It asks through admin because target is busy with the import, and gives
  // up after 20 s.
  while (rows(admin, sleeping) != std::vector<std::string>{"1"} &&
         std::chrono::steady_clock::now() - waited < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(rows(admin, sleeping), (std::vector<std::string>{"1"}));
  IpcAnswer cancel = ipc.call("imports_cancel");
  runner.join();
  ASSERT_TRUE(cancel.ok) << cancel.value.dump();
  // The answer to the cancel itself reports that the statement was stopped, and with the
  // transaction rolled back nothing can have been kept in part.
  EXPECT_EQ(cancel.value["outcome"], "confirmed") << cancel.value.dump();
  EXPECT_EQ(cancel.value["partialExecutionPossible"], false);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["wasCancelled"], true) << answer.value.dump();
  // The server ends a cancelled statement with an error of its own, which must not show up as an
  // import error.
  EXPECT_EQ(answer.value["errors"], Json::array());
  // Shows that the backend stopped too: had only the client given up waiting, the sleep would
  // still be listed as active.
  EXPECT_EQ(rows(admin, sleeping), (std::vector<std::string>{"0"}));
  EXPECT_EQ(rows(target, "SELECT count(*)::text FROM pg_tables WHERE tablename = 'longrun'"),
            (std::vector<std::string>{"0"}));
}

TEST_F(PgSqlImportTest, CancelDuringCopyDataRollsBack) {
  const std::string path = (files.path() / "bigcopy.sql").string();
  {
    // The inner block closes the stream, and so writes out its buffer, before the import opens the
    // file.
    std::ofstream out(path, std::ios::binary);
    out << "CREATE TABLE bigcopy (id int, v text);\nCOPY bigcopy FROM stdin;\n";
    // About 86 MB of data, enough for the copy to be still under way when the cancel arrives.
    for (int i = 0; i < 3000000; ++i) out << i << "\tsome text of the row\n";
    out << "\\.\nSELECT 1;\n";
  }
  IpcAnswer answer;
  std::thread runner([&] { answer = import(path); });
  // The first event follows the CREATE TABLE: the copy is under way.
  ASSERT_TRUE(ipc.host->wait_for_event("import://progress", std::chrono::seconds(60)));
  ipc.call("imports_cancel");
  runner.join();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["wasCancelled"], true) << answer.value.dump();
  EXPECT_EQ(answer.value["errors"], Json::array());
  EXPECT_EQ(rows(target, "SELECT count(*)::text FROM pg_tables WHERE tablename = 'bigcopy'"),
            (std::vector<std::string>{"0"}));
  // The connection serves the next import.
  IpcAnswer next = import(file("after.sql", "CREATE TABLE after_copy (id int);"));
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(next.value["success"], true) << next.value.dump();
}

// Dumps that pg_dump writes now (COPY data and --inserts) import to the rows and objects that
// psql -f of the same file gives.
TEST_F(PgSqlImportTest, DumpsOfPgDumpReplayLikePsql) {
  // The shell returns non-zero if either program is missing. The databases made in SetUp() are
  // dropped even when the test is skipped.
  if (std::system("command -v pg_dump >/dev/null 2>&1 && command -v psql >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "pg_dump and psql are not installed";
  }
  const std::string source = fresh_database();
  const std::string source_id = connect_to(source);
  // The values are picked to be hard to replay: quotes, backslashes, line breaks, a lone \. and a
  // text beginning \restrict, which look like psql's own marks, dollar quotes, empty and null
  // arrays, and a table name with a space and quotes in it.
  for (const char* sql : {
           "CREATE SCHEMA app",
           "CREATE TABLE app.people (id serial PRIMARY KEY, name text NOT NULL, bio text, score numeric, "
           "flags boolean[], born date)",
           "INSERT INTO app.people (name, bio, score, flags, born) VALUES "
           "('O''Brien', E'back\\\\slash\\nnew line\\ttab', 1.50, '{t,f}', '2001-02-03'), "
           "('semi;colon', NULL, 12345678901234567890.123, NULL, NULL), "
           "('\\.', '-- not a comment /* nor this */', -0, '{}', '1999-12-31'), "
           "(E'\\\\restrict', '$$ dollar $$', 7, '{f}', NULL)",
           "CREATE TABLE app.\"Odd \"\"name\"\"\" (k text PRIMARY KEY, v jsonb)",
           "INSERT INTO app.\"Odd \"\"name\"\"\" VALUES ('a', '{\"x\": \"y;z\"}'), ('b', NULL)",
           "CREATE FUNCTION app.shout(t text) RETURNS text LANGUAGE plpgsql AS $body$ BEGIN RETURN upper(t) || '!'; "
           "END; $body$",
           "CREATE VIEW app.named AS SELECT id, app.shout(name) AS loud FROM app.people",
       }) {
    exec_sql(ipc, source_id, sql);
  }
  // Lists each object as name:kind, for example people:r for the table, people_id_seq:S for its
  // sequence, named:v for the view and shout:f for the function. The fixed order makes the lists
  // comparable.
  const std::string objects =
      "SELECT c.relname || ':' || c.relkind::text FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = 'app' UNION ALL SELECT p.proname || ':f' FROM pg_proc p JOIN pg_namespace n ON "
      "n.oid = p.pronamespace WHERE n.nspname = 'app' ORDER BY 1";
  // Joining the view runs app.shout() for every person, so view and function are tested by their
  // results and not just by being there.
  const std::string people = "SELECT id, name, bio, score, flags, born, loud FROM app.people JOIN app.named USING (id) ORDER BY id";
  const std::string odd = "SELECT k, v::text FROM app.\"Odd \"\"name\"\"\" ORDER BY k";
  for (const std::string flags : {"", "--inserts"}) {
    const std::string dump = (files.path() / ("dump" + flags + ".sql")).string();
    ASSERT_EQ(std::system((client_env() + "pg_dump " + flags + " -d " + source + " -f '" + dump + "'").c_str()), 0);
    const std::string by_psql = fresh_database();
    // Without ON_ERROR_STOP psql carries on after an error and still exits with 0, and a
    // half-loaded database would then serve as the yardstick.
    ASSERT_EQ(std::system((client_env() + "psql -q -v ON_ERROR_STOP=1 -d " + by_psql + " -f '" + dump + "' >/dev/null").c_str()), 0);
    const std::string by_import = fresh_database();
    const std::string psql_id = connect_to(by_psql);
    const std::string import_id = connect_to(by_import);
    // The connection is passed explicitly, as import() would otherwise write into the fixture's
    // target database.
    IpcAnswer answer = import(dump, Json::object(), import_id);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_EQ(answer.value["success"], true) << flags << " " << answer.value.dump();
    for (const std::string& query : {objects, people, odd}) {
      const auto expected = rows(psql_id, query);
      // Two empty results would be equal too, so an empty one must not pass as agreement.
      EXPECT_FALSE(expected.empty()) << query;
      EXPECT_EQ(rows(import_id, query), expected) << flags << " " << query;
      // Comparing with the source as well shows that the dump itself lost nothing, which agreement
      // between psql and the import alone would not.
      EXPECT_EQ(rows(source_id, query), expected) << flags << " " << query;
    }
  }
}

}  // namespace
}  // namespace qv::test
