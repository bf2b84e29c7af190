// imports_from_sql through the dispatcher against the MariaDB test server (kind mariadb), each
// test in a database of its own: a mariadb-dump file with DELIMITER blocks, version comments, a
// view, a procedure and a trigger; the setup and statement failures; and a dump made by
// mariadb-dump at test time replayed beside the mariadb client, the server sent the same statements
// as the client sends.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

// Runs real imports over IPC and judges them by what the server holds afterwards, read back as
// lines of text. SetUp opens one connection and makes a first database; exec, rows and objects
// work through that connection, while import hands a file to the importer. Where the mariadb
// client is installed, the dump tests also compare statement counts, and one compares objects and
// rows, with the client's replay of the same file. The row import tests use a table in the
// connection's own database and drop it themselves; TearDown drops the databases that
// fresh_database recorded.
const std::string kDumps = std::string(QV_TEST_FIXTURES) + "/sql/dumps";

class MariaDbSqlImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string url;
    QV_REQUIRE_SERVER(url, "QV_TEST_MYSQL_URL");
    // The port falls back to "0" and not to an empty string, because std::stoi throws on one.
    Json config = {{"type", "mariadb"},
                   {"host", server_var("QV_TEST_MYSQL_HOST").value_or("")},
                   {"port", std::stoi(server_var("QV_TEST_MYSQL_PORT").value_or("0"))},
                   {"database", server_var("QV_TEST_MYSQL_DATABASE").value_or("")},
                   {"auth",
                    {{"type", "password"},
                     {"username", server_var("QV_TEST_MYSQL_USER").value_or("")},
                     {"password", server_var("QV_TEST_MYSQL_PASSWORD").value_or("")}}}};
    id = ipc.ok("connections_create", {{"data", {{"name", "maria"}, {"type", "mariadb"}, {"config", config}}}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    // Comes last because fresh_database runs its statements through the connected id.
    database = fresh_database();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an ASSERT ended the test early, so the recorded names are
    // dropped then too.
    for (const auto& name : databases) {
      ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "DROP DATABASE IF EXISTS " + name}});
    }
  }
  // Names look like qv_sqlimp_4242_1: the process id keeps parallel test processes apart, the
  // counter the databases of one process. The first DROP clears what an earlier process with the
  // same id may have left.
  std::string fresh_database() {
    const std::string name = "qv_sqlimp_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    exec("DROP DATABASE IF EXISTS " + name);
    exec("CREATE DATABASE " + name);
    databases.push_back(name);
    return name;
  }
  Json exec(const std::string& sql) {
    return exec_sql(ipc, id, sql, no_auto_limit());
  }
  // Flattens a result to one string per row, so that a whole result compares as a vector. The
  // cells 2, "semi;colon" and null give "2|semi;colon|NULL": strings go in without quotes, other
  // values as their JSON text.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    Json answer = exec(sql);
    for (const auto& row : answer["rows"]) {
      std::string line;
      for (const auto& cell : row) {
        if (!line.empty()) line += "|";
        line += cell.is_null() ? "NULL" : cell.is_string() ? cell.get<std::string>() : cell.dump();
      }
      out.push_back(line);
    }
    return out;
  }
  // The tables, views, routines and triggers of the database.
  std::vector<std::string> objects(const std::string& db) {
    // ORDER BY 1 sorts the whole union, so the lists of two databases can be compared directly. A
    // trigger is listed with its table, as in "items_log:items".
    return rows("SELECT CONCAT(table_name, ':', table_type) FROM information_schema.tables WHERE table_schema = '" + db +
                "' UNION ALL SELECT CONCAT(routine_name, ':', routine_type) FROM information_schema.routines WHERE "
                "routine_schema = '" + db +
                "' UNION ALL SELECT CONCAT(trigger_name, ':', event_object_table) FROM information_schema.triggers "
                "WHERE trigger_schema = '" + db + "' ORDER BY 1");
  }
  std::string file(const std::string& name, const std::string& text) {
    auto path = (files.path() / name).string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out. Binary mode keeps the line breaks as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Uses call and not ok, so that a refused import comes back as an answer the test can look at.
  IpcAnswer import(const std::string& path, const std::string& db) {
    return ipc.call("imports_from_sql", {{"connectionId", id}, {"filePath", path}, {"database", db}});
  }
  // Ends with a space because callers append a database name or further options directly. The
  // password follows -p without a space; with one, the client would prompt for it instead.
  std::string client_args() const {
    return "-h '" + server_var("QV_TEST_MYSQL_HOST").value_or("") + "' -P '" + server_var("QV_TEST_MYSQL_PORT").value_or("") +
           "' -u '" + server_var("QV_TEST_MYSQL_USER").value_or("") + "' -p'" +
           server_var("QV_TEST_MYSQL_PASSWORD").value_or("") + "' ";
  }

  // The statements the mariadb client sends for the file (its verbose output frames each one with
  // two lines of dashes), or none when the client is not installed.
  std::optional<std::size_t> client_statements(const std::string& path, const std::string& db) {
    // The client really runs the file, so db should be a database set aside for this replay.
    if (std::system("command -v mariadb >/dev/null 2>&1") != 0) return std::nullopt;
    const std::string out = (files.path() / "verbose.txt").string();
    EXPECT_EQ(std::system(("mariadb --verbose " + client_args() + db + " < '" + path + "' > '" + out + "'").c_str()), 0);
    std::ifstream in(out);
    std::size_t frames = 0;
    for (std::string line; std::getline(in, line);) frames += line == "--------------" ? 1 : 0;
    return frames / 2;
  }
  std::uint64_t statements_run() {
    // Keeps the value of the last progress event in the list, which the tests take as the import's
    // total. Without such an event, or without the field, the result is 0.
    std::uint64_t last = 0;
    for (auto& e : ipc.host->events()) {
      if (e.name == "import://progress") last = e.payload.value("statementsExecuted", std::uint64_t{0});
    }
    return last;
  }

  // Static, so it goes on counting across the tests of a process although each test gets a new
  // fixture object.
  static inline int counter = 0;
  // Members are destroyed in reverse order, so ipc goes before the directory with the imported
  // files.
  TempDir files;
  IpcHarness ipc;
  std::string id;
  std::string database;
  std::vector<std::string> databases;
};

TEST_F(MariaDbSqlImportTest, DumpWithRoutinesAndTriggersImportsWhole) {
  IpcAnswer answer = import(kDumps + "/mariadb_dump_routines.sql", database);
  // ok says that the call was answered, success how the import ended: a failing statement gives ok
  // true with success false.
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["success"], true) << answer.value.dump();
  // Terminators, a DELIMITER command and comment openers must arrive here as data; a splitter that
  // took them for syntax would cut statements short or drop text. "back\\slash" in this source is
  // one stored backslash.
  EXPECT_EQ(rows("SELECT id, name, note FROM " + database + ".items ORDER BY id"),
            (std::vector<std::string>{"1|it's|back\\slash", "2|semi;colon|NULL", "3|line\nbreak|-- not a comment",
                                      "4|DELIMITER ;;|/* not a comment */"}));
  EXPECT_EQ(objects(database), (std::vector<std::string>{"items:BASE TABLE", "items_log:items", "log:BASE TABLE",
                                                         "named:VIEW", "note_count:PROCEDURE"}));
  // The trigger's body is whole: a new row logs itself.
  exec("INSERT INTO " + database + ".items VALUES (9, 'x', NULL)");
  // Exactly one row also shows that the dump's own rows of items left nothing in log.
  EXPECT_EQ(rows("SELECT msg FROM " + database + ".log"), (std::vector<std::string>{"new;9"}));
  EXPECT_EQ(rows("SELECT name FROM " + database + ".named WHERE id = 2"), (std::vector<std::string>{"semi;colon"}));
  // The server is sent the statements the client sends.
  if (auto sent = client_statements(kDumps + "/mariadb_dump_routines.sql", fresh_database())) {
    EXPECT_EQ(statements_run(), *sent);
  }
}

TEST_F(MariaDbSqlImportTest, SetupAndStatementFailures) {
  // Statements count from 1, so the insert into nowhere is number 3, both in the error's row and
  // in its message.
  auto path = file("fail.sql",
                   "CREATE TABLE a (id int);\nINSERT INTO a VALUES (1);\nINSERT INTO nowhere VALUES (1);\n"
                   "INSERT INTO a VALUES (2);\n");
  IpcAnswer failed = import(path, database);
  ASSERT_TRUE(failed.ok) << failed.value.dump();
  EXPECT_EQ(failed.value["success"], false);
  EXPECT_EQ(failed.value["rowsSkipped"], 1);
  ASSERT_EQ(failed.value["errors"].size(), 1u);
  EXPECT_EQ(failed.value["errors"][0]["row"], 3);
  const std::string message = failed.value["errors"][0]["error"];
  // rfind with position 0 can match only at the start, so the result 0 means "begins with"; the
  // text after the prefix is left unchecked. CREATE TABLE commits implicitly in MariaDB, hence the
  // message's reservation about earlier DDL.
  EXPECT_EQ(message.rfind("Atomic import failed at statement 3 - the transaction rolled back, but the engine may have "
                          "committed earlier DDL / LOCK TABLES implicitly: ",
                          0),
            0u)
      << message;

  // The same file goes to a database that does not exist. No statement is reached, so the error
  // carries row 0, which cannot be mistaken for a statement number.
  IpcAnswer setup = import(path, "qv_no_such_database_here");
  ASSERT_TRUE(setup.ok) << setup.value.dump();
  ASSERT_EQ(setup.value["errors"].size(), 1u);
  EXPECT_EQ(setup.value["errors"][0]["row"], 0);
  const std::string setup_message = setup.value["errors"][0]["error"];
  EXPECT_EQ(setup_message.rfind("Atomic import failed during setup (selecting the target database/schema) - nothing "
                                "imported: ",
                                0),
            0u)
      << setup_message;

  // A DELIMITER line without a terminator after it is refused before anything runs.
  IpcAnswer refused = import(file("delim.sql", "CREATE TABLE b (id int);\nDELIMITER\n"), database);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "IMPORT_003");
  // Table b is created first in the file, so running statements while still reading would have
  // left it behind.
  EXPECT_EQ(rows("SELECT count(*) FROM information_schema.tables WHERE table_schema = '" + database +
                 "' AND table_name = 'b'"),
            (std::vector<std::string>{"0"}));
}

// What mariadb-dump --routines --triggers writes now imports to the objects and rows that the
// mariadb client's replay of the same file gives.
TEST_F(MariaDbSqlImportTest, DumpOfMariaDbDumpReplaysLikeTheClient) {
  if (std::system("command -v mariadb-dump >/dev/null 2>&1 && command -v mariadb >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "mariadb-dump and mariadb are not installed";
  }
  // Made through the client in the database itself, so that no name in the dump is qualified.
  const std::string source = database;
  // Backslashes pass two layers: 'back\\\\slash\\nline' here is 'back\\slash\nline' in the file,
  // and the server stores one backslash and a real line break. The long score has more digits than
  // a double holds. Row 4 goes in after the trigger exists, so audit has one row for the dump to
  // carry.
  const std::string setup = file("setup.sql",
                                 "CREATE TABLE people (id int PRIMARY KEY, name varchar(40), bio text, score decimal(30,3));\n"
                                 "INSERT INTO people VALUES (1, 'O''Brien', 'back\\\\slash\\nline', 1.5), "
                                 "(2, 'semi;colon', NULL, 12345678901234567890.123), (3, 'DELIMITER //', '/*! not run */', 0);\n"
                                 "CREATE TABLE audit (id int AUTO_INCREMENT PRIMARY KEY, what varchar(60));\n"
                                 "CREATE VIEW named AS SELECT id, UPPER(name) AS loud FROM people;\n"
                                 "DELIMITER //\n"
                                 "CREATE PROCEDURE add_person(IN n varchar(40)) BEGIN INSERT INTO people (id, name) "
                                 "SELECT MAX(id) + 1, n FROM people; SELECT COUNT(*) FROM people; END//\n"
                                 "CREATE TRIGGER people_audit AFTER INSERT ON people FOR EACH ROW BEGIN "
                                 "INSERT INTO audit (what) VALUES (CONCAT('added;', NEW.name)); END//\n"
                                 "DELIMITER ;\n"
                                 "INSERT INTO people VALUES (4, 'after trigger', NULL, NULL);\n");
  ASSERT_EQ(std::system(("mariadb " + client_args() + source + " < '" + setup + "'").c_str()), 0);
  const std::string dump = (files.path() / "maria.sql").string();
  // --skip-extended-insert writes one INSERT per row, so each row is a statement of its own in the
  // counts below.
  ASSERT_EQ(std::system(("mariadb-dump " + client_args() + "--routines --triggers --skip-extended-insert " + source +
                         " > '" + dump + "' 2>/dev/null")
                            .c_str()),
            0);
  const std::string by_client = fresh_database();
  ASSERT_EQ(std::system(("mariadb " + client_args() + by_client + " < '" + dump + "'").c_str()), 0);
  const std::string by_import = fresh_database();
  IpcAnswer answer = import(dump, by_import);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  ASSERT_EQ(answer.value["success"], true) << answer.value.dump();
  // The client runs the dump once more, in another fresh database, to have its statements counted.
  // The check at the top has already found it installed.
  EXPECT_EQ(statements_run(), client_statements(dump, fresh_database()).value_or(0));
  EXPECT_EQ(objects(by_import), objects(by_client));
  // The five are people, audit, named, add_person and people_audit. The fixed count keeps two
  // equally incomplete lists from passing.
  EXPECT_EQ(objects(by_import).size(), 5u);
  for (const std::string table : {"people", "audit", "named"}) {
    auto in = [&](const std::string& db) { return rows("SELECT * FROM " + db + "." + table + " ORDER BY 1"); };
    EXPECT_EQ(in(by_import), in(by_client)) << table;
    // Comparing with the source catches a loss that both replays share. It would also show an
    // extra audit row if the trigger fired while the dump's people rows went in.
    EXPECT_EQ(in(by_import), in(source)) << table;
  }
}

// Row imports bind each value as its column's type: what the file holds and what the table keeps,
// or the error of the row's batch; many batches of one shape store every row once.
TEST_F(MariaDbSqlImportTest, RowImportsBindValuesByTheirColumnsTypes) {
  // The unqualified name puts the table in the connection's own database, which TearDown does not
  // touch.
  const std::string table = "qv_rowbind_" + std::to_string(::getpid());
  exec("DROP TABLE IF EXISTS " + table);
  exec("CREATE TABLE " + table + " (k int, t varchar(200), i int, n decimal(40,2), ts datetime)");
  // An entry's position fixes its key: the loop looks a row up by index plus one, so the first
  // body must write k 1 and the seventh k 7. An empty error marks a case that must succeed.
  struct Case {
    const char* command;
    std::string body;    // one row, k = the case's number
    std::string column;  // the column read back as text
    std::string stored;  // its text, or empty when the batch fails
    std::string error;   // the batch's error text, when it fails
  };
  // As a number 007 would become 7, and as doubles the decimals of 32 and 22 digits would lose
  // digits. The quoted text must stay one value, its final backslash not escaping the closing CSV
  // quote. The blanks around 42 are dropped, while 1e3 is refused for the int column although it
  // equals 1000.
  const Case cases[] = {
      {"imports_from_csv", "k,t\n1,007\n", "t", "007", ""},
      {"imports_from_csv", "k,t\n2,\"x'); DROP TABLE t; -- \\\"\n", "t", "x'); DROP TABLE t; -- \\", ""},
      {"imports_from_csv", "k,i\n3, 42 \n", "i", "42", ""},
      {"imports_from_csv", "k,n\n4,123456789012345678901234567890.50\n", "n", "123456789012345678901234567890.50", ""},
      {"imports_from_csv", "k,ts\n5,2024-01-02 03:04:05\n", "ts", "2024-01-02 03:04:05", ""},
      {"imports_from_json", "[{\"k\": 6, \"n\": 98765432109876543210.25}]", "n", "98765432109876543210.25", ""},
      {"imports_from_csv", "k,i\n7,1e3\n", "i", "",
       "Batch of 1 rows starting at row 1: [IMPORT_001] row 1, column 'i': cannot import 1000.0 into an integer column"},
  };
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const Case& kase = cases[c];
    const std::string path = file("case" + std::to_string(c), kase.body);
    Json config = {{"connectionId", id}, {"tableName", table}, {"filePath", path}, {"format", "csv"},
                   {"options", {{"skipErrors", true}}}};
    Json result = ipc.ok(kase.command, {{"config", config}});
    const int k = static_cast<int>(c) + 1;
    if (kase.error.empty()) {
      EXPECT_EQ(result["rowsImported"], 1) << "case " << k << " " << result.dump();
      // The cast has the server write decimals and dates as text, so the comparison does not
      // depend on how a result cell carries them.
      EXPECT_EQ(rows("SELECT CAST(" + kase.column + " AS CHAR) FROM " + table + " WHERE k = " + std::to_string(k)),
                std::vector<std::string>{kase.stored})
          << "case " << k;
    } else {
      EXPECT_EQ(result["rowsImported"], 0) << "case " << k;
      ASSERT_EQ(result["errors"].size(), 1u) << "case " << k << " " << result.dump();
      EXPECT_EQ(result["errors"][0]["error"], kase.error) << "case " << k;
    }
  }
  // Rows left from the cases would add to the count and sums below.
  exec("TRUNCATE TABLE " + table);
  std::string many = "k,t\n";
  for (int k = 1; k <= 2503; ++k) many += std::to_string(k) + ",row " + std::to_string(k) + "\n";
  // 2503 rows in batches of 100 make 25 full batches and a last one of 3.
  Json config = {{"connectionId", id}, {"tableName", table}, {"filePath", file("many.csv", many)}, {"format", "csv"},
                 {"options", {{"batchSize", 100}}}};
  Json result = ipc.ok("imports_from_csv", {{"config", config}});
  EXPECT_EQ(result["rowsImported"], 2503) << result.dump();
  // The count finds lost or doubled rows, and the keys must add up to 2503 * 2504 / 2 = 3133756.
  // The last sum counts the rows whose text still belongs to their key, since a comparison yields
  // 1 or 0.
  EXPECT_EQ(rows("SELECT CONCAT(COUNT(*), '|', SUM(k), '|', SUM(t = CONCAT('row ', k))) FROM " + table),
            std::vector<std::string>{"2503|3133756|2503"});
  exec("DROP TABLE " + table);
}

// onConflict "replace" replaces the stored row of the same key; an object or array goes into a
// JSON column (longtext with a JSON check to the server) or a text column as its compact text.
TEST_F(MariaDbSqlImportTest, RowImportsReplaceAndStoreJsonText) {
  const std::string table = "qv_rowrep_" + std::to_string(::getpid());
  exec("DROP TABLE IF EXISTS " + table);
  exec("CREATE TABLE " + table + " (k int PRIMARY KEY, t varchar(20), j JSON, tx text)");
  // Wrapping the name in std::string compares text; two char pointers would compare addresses.
  // Each call overwrites the same file.
  auto run = [&](const char* command, const std::string& body, Json options) {
    Json config = {{"connectionId", id}, {"tableName", table}, {"filePath", file("rows", body)},
                   {"format", command == std::string("imports_from_csv") ? "csv" : "json"}, {"options", options}};
    return ipc.ok(command, {{"config", config}});
  };
  EXPECT_EQ(run("imports_from_csv", "k,t\n1,a\n2,b\n", Json::object())["rowsImported"], 2);
  Json refused = run("imports_from_csv", "k,t\n1,x\n", Json::object());
  EXPECT_EQ(refused["rowsImported"], 0);
  ASSERT_EQ(refused["errors"].size(), 1u);
  EXPECT_NE(refused["errors"][0]["error"].get<std::string>().find("Duplicate entry"), std::string::npos);
  // Key 1 replaces a stored row and key 3 is new, which makes 2. Key 2 is not in the file and must
  // keep its b.
  EXPECT_EQ(run("imports_from_csv", "k,t\n1,x\n3,c\n", {{"onConflict", "replace"}})["rowsImported"], 2);
  EXPECT_EQ(rows("SELECT CONCAT(k, ':', t) FROM " + table + " ORDER BY k"), (std::vector<std::string>{"1:x", "2:b", "3:c"}));

  // Parsing these numbers and printing them again could change them: 30 digits, the last zero of
  // 2.50, the sign of -0, and 1e400, which is beyond a double's range. They must be stored as the
  // file spells them.
  Json stored = run("imports_from_json",
                    R"([{"k":4,"j":{"a":123456789012345678901234567890,"b":[1,2.50,null]},"tx":{"x":[true]}},)"
                    R"({"k":5,"j":[{"n":-1.5e-7}],"tx":["a","b"]},{"k":6,"j":-0,"tx":1e400}])",
                    Json::object());
  EXPECT_EQ(stored["rowsImported"], 3) << stored.dump();
  // CONCAT gives NULL as soon as one argument is NULL, so the filter keeps to rows 4 to 6, where j
  // and tx are both set.
  EXPECT_EQ(rows("SELECT CONCAT(k, '|', j, '|', tx) FROM " + table + " WHERE k > 3 ORDER BY k"),
            (std::vector<std::string>{R"(4|{"a":123456789012345678901234567890,"b":[1,2.50,null]}|{"x":[true]})",
                                      R"(5|[{"n":-1.5e-7}]|["a","b"])", "6|-0|1e400"}));
  exec("DROP TABLE " + table);
}

}  // namespace
}  // namespace qv::test
