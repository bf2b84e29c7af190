// SQL files of exports_table, exports_tables, exports_query and exports_database, replayed by
// each engine's own client into the same tables, and every cell compared as that client prints
// it: tables of the same name in two schemas, schemas and tables whose names hold dots, quotes
// and blanks, generated and identity columns, ClickHouse arrays, tuples, nested columns and
// aggregate function states.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/ipc_harness.hpp"
#include "support/query_exec.hpp"
#include "support/shell_output.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

// Checks that exported SQL brings back the rows it was made from. An Engine value holds what
// differs between databases: the shell commands of the client, the statements that create, empty
// and drop the tables, and the tables' names. The fixture runs the setup through that client,
// connects the harness to the same database and takes all cells as text. Each export command then
// writes its files, the tables are emptied, the files are replayed and the text is compared. The
// process id in server-side names keeps parallel runs apart. A separate case pins the CSV text of
// infinities.
std::string suffix() { return std::to_string(::getpid()); }

// One engine: its client, the tables the cases export, and how they are emptied again.
struct Engine {
  std::string name;
  std::string server_var;  // empty: no server needed
  std::string database;    // the commands' databaseName
  // The client reading a SQL file on standard input.
  std::function<std::string(const std::filesystem::path&)> client;
  // The same on the commands' database (a table's file names its table without it); none: client.
  std::function<std::string(const std::filesystem::path&)> replay;
  // Statements here and in the next two lists carry no closing semicolon, because client() appends
  // one.
  std::vector<std::string> setup;  // run by the client, once
  std::vector<std::string> reset;  // empties the tables before a replay
  std::vector<std::string> teardown;
  // The tables as the window names them, and as the client's SELECT names them.
  std::vector<std::pair<std::string, std::string>> tables;
  // The names the dump is asked for (includeTables).
  std::vector<std::string> listed;
  Json form;  // connections_create's data; null for SQLite
};

// An unset variable becomes an empty string, so an engine can be built before SetUp looks at
// server_var and decides to skip.
std::string var(const char* name) { return server_var(name).value_or(""); }

Engine sqlite_engine(const std::filesystem::path& dir) {
  // Must be the same path that SetUp passes to connect_sqlite, or the export would read another
  // database than the client fills.
  const std::string file = (dir / "src.db").string();
  Engine e{.name = "sqlite", .database = "main"};
  e.client = [file](const std::filesystem::path& sql) {
    // -bail stops at the first error with a failing exit status. Quote mode prints cells as SQL
    // literals, which keeps NULL apart from the text 'NULL'.
    return "sqlite3 -bail -cmd '.mode quote' " + shell_quote(file) + " < " + shell_quote(sql.string());
  };
  // For a = 5 the generated columns hold 10 and 's5'; for a NULL both are NULL. SQLite refuses
  // explicit values for them, so a replayable file has to leave them out. 9e999 is beyond the
  // range of a double and is stored as infinity.
  e.setup = {"CREATE TABLE gen (id INTEGER PRIMARY KEY, a INTEGER, twice INTEGER GENERATED ALWAYS AS (a * 2) VIRTUAL, "
             "stored TEXT GENERATED ALWAYS AS ('s' || a) STORED, j JSON)",
             "INSERT INTO gen (id, a, j) VALUES (1, 5, '{\"k\": [1, \"x\"]}'), (2, NULL, 9e999), (3, -1, -9e999)"};
  e.reset = {"DELETE FROM gen"};
  e.tables = {{"gen", "gen"}};
  e.listed = {"gen"};
  return e;
}

Engine postgres_engine() {
  const std::string a = "qv82a_" + suffix(), b = "qv82b_" + suffix(), t = "i82_t_" + suffix(),
                    only = "i82_only_" + suffix();
  Engine e{.name = "postgres", .server_var = "QV_TEST_PG_URL", .database = var("QV_TEST_PG_DATABASE")};
  const std::string url = var("QV_TEST_PG_URL");
  // The flags skip the user's psqlrc and print bare cells without headings. Without ON_ERROR_STOP
  // psql would carry on after a failed statement and still exit with 0, so a broken file would go
  // unnoticed. The null marker separates NULL from empty text.
  e.client = [url](const std::filesystem::path& sql) {
    return "psql " + shell_quote(url) + " -X -q -A -t -v ON_ERROR_STOP=1 -P null='<NULL>' -f " + shell_quote(sql.string());
  };
  // The identity table gets id 1 from its sequence and 7 by hand, with doubled values 3.0 and -4.
  // GENERATED ALWAYS accepts a written id only with OVERRIDING SYSTEM VALUE, so the exported
  // INSERTs need that clause too.
  e.setup = {"DROP SCHEMA IF EXISTS " + a + " CASCADE", "DROP SCHEMA IF EXISTS " + b + " CASCADE",
             "CREATE SCHEMA " + a, "CREATE SCHEMA " + b,
             "CREATE TABLE " + a + "." + t + " (id int PRIMARY KEY, v text)",
             "INSERT INTO " + a + "." + t + " VALUES (1, 'in a'), (2, 'also in a')",
             // Same name, other columns: identity always, a generated column.
             "CREATE TABLE " + b + "." + t + " (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, n numeric, "
             "doubled numeric GENERATED ALWAYS AS (n * 2) STORED, by bytea, ia int[])",
             "INSERT INTO " + b + "." + t + " (n, by, ia) OVERRIDING SYSTEM VALUE VALUES (1.5, '\\x00ff', '{1,NULL}')",
             "INSERT INTO " + b + "." + t + " (id, n) OVERRIDING SYSTEM VALUE VALUES (7, -2)",
             "CREATE TABLE " + b + "." + only + " (id int PRIMARY KEY, v text)",
             "INSERT INTO " + b + "." + only + " VALUES (1, E'O''Brien\\nline')"};
  // Names holding dots, quotes and blanks: `p`."q.x" and "p.q".`x` read alike when joined
  // at a dot.
  const std::string p = "i92p_" + suffix(), qx = "q.x_" + suffix(), x = "x_" + suffix(),
                    odd = "sp ace \"qt\" " + suffix(), dotted = "i92_a.b_" + suffix();
  const std::string in_p = "\"" + p + "\"", in_pq = "\"" + p + ".q\"";
  // With suffix 123 the first two are "i92p_123"."q.x_123" and "i92p_123.q"."x_123"; unquoted,
  // both would read i92p_123.q.x_123. A quote inside a name is doubled, so `odd` above and the
  // table in p_odd are the same name in raw and in SQL form.
  const std::string p_qx = in_p + ".\"" + qx + "\"", pq_x = in_pq + ".\"" + x + "\"",
                    p_odd = in_p + ".\"sp ace \"\"qt\"\" " + suffix() + "\"", public_dotted = "public.\"" + dotted + "\"";
  for (const std::string& schema : {in_p, in_pq}) {
    e.setup.push_back("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    e.setup.push_back("CREATE SCHEMA " + schema);
    e.teardown.push_back("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  }
  // This table lives in the public schema, which is not dropped, so it needs its own DROP here and
  // in the teardown.
  e.setup.push_back("DROP TABLE IF EXISTS " + public_dotted);
  // The text in the rows names their table, so rows replayed into the wrong one show up in the
  // comparison.
  for (const auto& [table, value] : {std::pair{p_qx, "in p, q.x"}, std::pair{pq_x, "in p.q, x"},
                                     std::pair{p_odd, "odd"}, std::pair{public_dotted, "public a.b"}}) {
    e.setup.push_back("CREATE TABLE " + table + " (id int PRIMARY KEY, v text)");
    e.setup.push_back("INSERT INTO " + table + " VALUES (1, '" + value + "'), (2, '" + value + " 2')");
  }
  // TRUNCATE leaves the identity sequence where setup left it, at 1. On the first replay, an
  // INSERT that omitted the id would number its row 2 and the cells would differ.
  e.reset = {"TRUNCATE " + a + "." + t + ", " + b + "." + t + ", " + b + "." + only + ", " + p_qx + ", " + pq_x + ", " +
             p_odd + ", " + public_dotted};
  e.teardown.push_back("DROP SCHEMA IF EXISTS " + a + " CASCADE");
  e.teardown.push_back("DROP SCHEMA IF EXISTS " + b + " CASCADE");
  e.teardown.push_back("DROP TABLE IF EXISTS " + public_dotted);
  // The window's form quotes only the part that needs it, while the client's form of the odd names
  // quotes both. The substr cuts the quoted schema and its dot off p_odd: for "i92p_123" that is
  // 10 characters plus 1, leaving the quoted table name.
  e.tables = {{a + "." + t, a + "." + t}, {b + "." + t, b + "." + t}, {b + "." + only, b + "." + only},
              {p + ".\"" + qx + "\"", p_qx},  {in_pq + "." + x, pq_x},
              {p + "." + p_odd.substr(in_p.size() + 1), p_odd}, {public_dotted, public_dotted}};
  // Bare names without schema or quotes. There are six for seven tables, because `t` stands for
  // the table in both schemas.
  e.listed = {t, only, qx, x, odd, dotted};
  e.form = test_server_form("postgres");
  return e;
}

Engine mariadb_engine() {
  const std::string db = "qv82_" + suffix();
  Engine e{.name = "mariadb", .server_var = "QV_TEST_MYSQL_URL", .database = db};
  // The password travels in the environment, not in the argument list. -B and -N give
  // tab-separated rows without headings, with line breaks inside values escaped, so one row stays
  // on one line.
  const std::string login = "MYSQL_PWD=" + shell_quote(var("QV_TEST_MYSQL_PASSWORD")) + " mariadb -B -N -h " +
                            var("QV_TEST_MYSQL_HOST") + " -P " + var("QV_TEST_MYSQL_PORT") + " -u " +
                            shell_quote(var("QV_TEST_MYSQL_USER"));
  e.client = [login](const std::filesystem::path& sql) {
    return login + " --default-character-set=utf8mb4 < " + shell_quote(sql.string());
  };
  // In the client's own default character set: the file says which it is written in.
  e.replay = [login, db](const std::filesystem::path& sql) { return login + " " + db + " < " + shell_quote(sql.string()); };
  // Row 1 computes 10 and 's5', row 2 gives NULL for both. The text mixes a quote, a backslash and
  // a four-byte UTF-8 character, which needs utf8mb4 all the way through.
  e.setup = {"DROP DATABASE IF EXISTS " + db, "CREATE DATABASE " + db + " CHARACTER SET utf8mb4",
             "CREATE TABLE " + db + ".gen (id int PRIMARY KEY, a int, twice int AS (a * 2) VIRTUAL, "
             "kept varchar(20) AS (CONCAT('s', a)) PERSISTENT, bl blob, t text)",
             "INSERT INTO " + db + ".gen (id, a, bl, t) VALUES (1, 5, X'00ff', 'O''Brien \\\\ \xF0\x9F\x98\x80'), "
             "(2, NULL, NULL, NULL)"};
  // The database is spelled out because `client` selects none; only `replay` does.
  e.reset = {"DELETE FROM " + db + ".gen"};
  e.teardown = {"DROP DATABASE IF EXISTS " + db};
  e.tables = {{"gen", db + ".gen"}};
  e.listed = {"gen"};
  e.form = test_server_form("mariadb");
  return e;
}

Engine clickhouse_engine() {
  const std::string db = "qv82_" + suffix();
  Engine e{.name = "clickhouse", .server_var = "QV_TEST_CLICKHOUSE_HOST", .database = db};
  // --multiquery lets one input hold several statements, which the setup lists and the exported
  // files need.
  const std::string login = "clickhouse-client --host " + var("QV_TEST_CLICKHOUSE_HOST") + " --port " +
                            var("QV_TEST_CLICKHOUSE_TCP_PORT") + " --user " + shell_quote(var("QV_TEST_CLICKHOUSE_USER")) +
                            " --password " + shell_quote(var("QV_TEST_CLICKHOUSE_PASSWORD")) + " --multiquery";
  e.client = [login](const std::filesystem::path& sql) { return login + " < " + shell_quote(sql.string()); };
  e.replay = [login, db](const std::filesystem::path& sql) {
    return login + " --database " + db + " < " + shell_quote(sql.string());
  };
  // Kept in a variable because the reset creates the table again from the same text. The Nested
  // column is stored as two parallel arrays, n.x and n.y, so a row takes eleven values for ten
  // declared columns, and the two arrays must have equal length.
  const std::string create = "CREATE TABLE " + db + ".nest (id UInt32, tags Array(String), pair Tuple(String, "
                             "Array(Float64)), maybe Array(Nullable(Int64)), deep Array(Array(String)), "
                             "n Nested(x UInt8, y String), s String, one Tuple(String), dec Array(Decimal(10, 2)), days Array(Date)) "
                             "ENGINE = Memory";
  e.setup = {"DROP DATABASE IF EXISTS " + db, "CREATE DATABASE " + db, create,
             "INSERT INTO " + db + ".nest VALUES (1, ['a', 'b''q', 'back\\\\slash'], ('t', [1.5, -0.25]), [1, NULL, "
             "-9223372036854775808], [['x'], []], [1, 2], ['p', 'line\\nbreak'], 'plain', ('solo'), [1.50, -2], "
             "['2020-01-02']), (2, [], ('', []), [], [], [], [], 'new\\nline', (''), [], [])"};
  // Aggregate function states: their bytes, which hold NULs and bytes beyond ASCII.
  const std::string create_agg = "CREATE TABLE " + db + ".agg (id UInt32, s AggregateFunction(sum, UInt64), "
                                 "u AggregateFunction(uniq, String), a AggregateFunction(groupArray, String)) "
                                 "ENGINE = Memory";
  e.setup.push_back(create_agg);
  e.setup.push_back("INSERT INTO " + db + ".agg SELECT 1, sumState(toUInt64(300)), uniqState('a'), "
                    "groupArrayState('\\xff\\x00''q')");
  // The aggregates fold the numbers 0, 1 and 2 into a single row: a sum of 3, three distinct
  // strings and the array of '0', '1', '2'.
  e.setup.push_back("INSERT INTO " + db + ".agg SELECT 2, sumState(toUInt64(number)), uniqState(toString(number)), "
                    "groupArrayState(toString(number)) FROM (SELECT number FROM system.numbers LIMIT 3)");
  // Here the tables are dropped and created again, so each DROP must come directly before its own
  // CREATE.
  e.reset = {"DROP TABLE " + db + ".nest", create, "DROP TABLE " + db + ".agg", create_agg};
  e.teardown = {"DROP DATABASE IF EXISTS " + db};
  e.tables = {{"nest", db + ".nest"}, {"agg", db + ".agg"}};
  e.listed = {"nest", "agg"};
  e.form = test_server_form("clickhouse");
  return e;
}

class ReplayedExportsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string which = GetParam();
    // The engine is built before the server check because the check needs its server_var. Building
    // it runs no client command yet.
    engine = which == "sqlite"       ? sqlite_engine(dir.path())
             : which == "postgres"   ? postgres_engine()
             : which == "mariadb"    ? mariadb_engine()
                                     : clickhouse_engine();
    if (!engine.server_var.empty() && !server_var(engine.server_var)) {
      // In CI a missing server is a failure, so that a whole engine cannot drop out of the run
      // unnoticed.
      if (ci_mode()) GTEST_FAIL() << missing_server_message(engine.server_var);
      GTEST_SKIP() << missing_server_message(engine.server_var);
    }
    client(engine.setup);
    // Reached even if a setup statement failed, since client() records a failure without stopping
    // the test. TearDown then still drops whatever was created, while a skipped case runs no
    // client at all.
    ready = true;
    if (engine.form.is_null()) {
      // By now the client has created src.db and its table, so the harness opens a filled
      // database.
      id = ipc.connect_sqlite("replay", (dir.path() / "src.db").string());
    } else {
      id = ipc.ok("connections_create", {{"data", engine.form}})["id"];
      ipc.ok("connections_connect", {{"id", id}});
    }
  }
  void TearDown() override {
    if (ready && !engine.teardown.empty()) client(engine.teardown);
  }
  // Runs the statements through the engine's own client; its output.
  std::string client(const std::vector<std::string>& statements) {
    const auto file = dir.path() / "statements.sql";
    std::ofstream out(file, std::ios::trunc);
    for (const auto& s : statements) out << s << ";\n";
    // Closing flushes the statements to disk before the shell command reads the file. Each call
    // overwrites the same file, so calls must not overlap.
    out.close();
    const auto [status, output] = shell_status_output(engine.client(file));
    EXPECT_EQ(status, 0) << output;
    return output;
  }
  // Every cell of every table, as the engine's client prints them, in id order.
  std::string cells() {
    std::vector<std::string> selects;
    // The order by id makes the text independent of how rows are stored. SELECT * includes the
    // generated columns, so their recomputed values are compared as well.
    for (const auto& [window, sql] : engine.tables) selects.push_back("SELECT * FROM " + sql + " ORDER BY id");
    return client(selects);
  }
  std::string replay(const std::filesystem::path& file) {
    // An empty std::function tests false, so SQLite and PostgreSQL, which set no replay, fall back
    // to the ordinary client.
    const auto [status, output] = shell_status_output(engine.replay ? engine.replay(file) : engine.client(file));
    EXPECT_EQ(status, 0) << output << "\n" << file_text(file);
    return output;
  }

  // Declared first and so destroyed last, after the harness that has a database open inside this
  // directory.
  TempDir dir;
  IpcHarness ipc;
  Engine engine;
  std::string id;
  bool ready = false;
};

TEST_P(ReplayedExportsTest, EveryExportCommandReplaysToTheSameCells) {
  const std::string before = cells();
  // Two empty texts would compare equal and prove nothing.
  ASSERT_FALSE(before.empty());
  struct Command {
    std::string name;
    // Runs the command; the files to replay.
    std::function<std::vector<std::filesystem::path>()> run;
  };
  const std::vector<Command> commands = {
      {"exports_table",
       [&] {
         std::vector<std::filesystem::path> files;
         for (std::size_t i = 0; i < engine.tables.size(); ++i) {
           // Numbered files keep table names with quotes, dots and blanks out of the paths.
           files.push_back(dir.path() / ("table" + std::to_string(i) + ".sql"));
           const IpcAnswer a = ipc.call("exports_table", {{"connectionId", id}, {"databaseName", engine.database},
                                                          {"table", engine.tables[i].first}, {"format", "sql"},
                                                          {"options", {{"filePath", files.back().string()}}}});
           EXPECT_TRUE(a.ok) << a.value.dump();
         }
         return files;
       }},
      {"exports_tables",
       [&] {
         std::vector<std::filesystem::path> files;
         Json targets = Json::array();
         for (std::size_t i = 0; i < engine.tables.size(); ++i) {
           files.push_back(dir.path() / ("tables" + std::to_string(i) + ".sql"));
           targets.push_back({{"table", engine.tables[i].first}, {"filePath", files.back().string()}});
         }
         // One call exports all tables, each to its own file. The format is in capitals here and
         // in small letters elsewhere, so both spellings have to work.
         const IpcAnswer a = ipc.call("exports_tables", {{"connectionId", id}, {"databaseName", engine.database},
                                                         {"format", "SQL"}, {"tables", targets}});
         EXPECT_TRUE(a.ok) << a.value.dump();
         return files;
       }},
      {"exports_query",
       [&] {
         // Each table's rows read by a query and written as INSERTs into that table.
         std::vector<std::filesystem::path> files;
         // The query reads by the client's name, and sqlTableName passes the window's name. The
         // result also contains the generated columns, for which PostgreSQL and SQLite refuse
         // explicit values, so the file replays only if they are left out.
         for (std::size_t i = 0; i < engine.tables.size(); ++i) {
           files.push_back(dir.path() / ("query" + std::to_string(i) + ".sql"));
           const IpcAnswer a = ipc.call(
               "exports_query", {{"connectionId", id}, {"databaseName", engine.database},
                                 {"query", "SELECT * FROM " + engine.tables[i].second}, {"format", "sql"},
                                 {"options", {{"filePath", files.back().string()}, {"sqlTableName", engine.tables[i].first}}}});
           EXPECT_TRUE(a.ok) << a.value.dump();
         }
         return files;
       }},
      {"exports_database",
       [&] {
         const auto file = dir.path() / "dump.sql";
         const IpcAnswer a = ipc.call("exports_database",
                                      {{"connectionId", id}, {"databaseName", engine.database},
                                       {"options", {{"filePath", file.string()}, {"includeTables", engine.listed}}}});
         EXPECT_TRUE(a.ok) << a.value.dump();
         const std::string text = file_text(file);
         // One section per listed table; same-named tables of two schemas each have their own.
         std::size_t sections = 0;
         // Counts the heading comments in the dump. For PostgreSQL the six listed names must give
         // seven sections; the test data must not contain the heading text itself.
         for (auto at = text.find("-- Table: "); at != std::string::npos; at = text.find("-- Table: ", at + 1)) ++sections;
         EXPECT_EQ(sections, engine.tables.size()) << text;
         return std::vector<std::filesystem::path>{file};
       }},
  };
  for (const Command& command : commands) {
    SCOPED_TRACE(command.name);
    // All files must be written before the reset, since the tables are the source of the export. A
    // matching comparison also means that the next command starts from the same rows; after a
    // mismatch the later commands export what is left and can fail with it.
    const auto files = command.run();
    client(engine.reset);
    for (const auto& file : files) replay(file);
    EXPECT_EQ(cells(), before);
  }
}

// The names select the engine in SetUp, where anything other than the first three falls through to
// ClickHouse. They also end the test names, so they hold only letters.
INSTANTIATE_TEST_SUITE_P(Engines, ReplayedExportsTest, ::testing::Values("sqlite", "postgres", "mariadb", "clickhouse"),
                         [](const auto& info) { return info.param; });

// A REAL infinity that SQLite keeps in a column declared JSON is written as its word, which the
// import reads back as that value, never as null.
TEST(SqliteCsvExport, InfinityInAJsonColumnIsWrittenAsItsValue) {
  TempDir dir;
  IpcHarness ipc;
  const std::string id = ipc.connect_sqlite("csv", (dir.path() / "src.db").string());
  exec_sql(ipc, id, "CREATE TABLE j (id INTEGER PRIMARY KEY, doc JSON)");
  // Both infinities come from literals too large for a double; the third row shows that ordinary
  // JSON text in the same column stays as it is.
  exec_sql(ipc, id, "INSERT INTO j VALUES (1, 9e999), (2, -9e999), (3, '[1]')");
  const auto csv = dir.path() / "j.csv";
  ASSERT_TRUE(ipc.call("exports_table", {{"connectionId", id}, {"databaseName", "main"}, {"table", "j"},
                                         {"format", "csv"}, {"options", {{"filePath", csv.string()}}}})
                  .ok);
  // Rows end in CRLF, the last one included, and [1] stands unquoted because it holds no comma,
  // quote or line break.
  EXPECT_EQ(file_text(csv), "id,doc\r\n1,Infinity\r\n2,-Infinity\r\n3,[1]\r\n");
}

}  // namespace
}  // namespace qv::test
