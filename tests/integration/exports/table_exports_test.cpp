// exports_table and exports_tables through the dispatcher, one table of cases replayed against
// SQLite, PostgreSQL and MariaDB: every format with filters and chosen columns, ordered progress
// events, SQL files with the table's DDL and hostile values that the engine's own client replays
// to the same rows, several tables each to its file with a cancel in the middle, and the refusals.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

// Reads the raw bytes, since several checks depend on the exact `\r\n` of a CSV file. A missing
// file reads as empty.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A SQL file's statements after the character set a MySQL file opens with.
std::string statements_of(std::string text) {
  const std::string names = "SET NAMES utf8mb4;\n";
  // Removed only at the very start, so files of the other engines pass through unchanged and one
  // set of checks serves all three.
  if (text.rfind(names, 0) == 0) text.erase(0, names.size());
  return text;
}

// Output and exit status of a shell command (standard error included).
std::pair<int, std::string> run(const std::string& cmd) {
  // The redirect is added at the end of the command, so an error from the client is part of the
  // returned text and can be printed when a check fails. The status is what pclose gives, and
  // callers test it only against 0; -1 means that the command could not start.
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {-1, out};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return {::pclose(f), out};
}

// Inside single quotes the shell treats everything literally except the quote itself, so each one
// closes the text, adds an escaped quote and opens it again: a'b becomes 'a'\''b'. Line feeds and
// backslashes in SQL pass through untouched.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The hostile values every engine stores and must give back unchanged.
const std::vector<Json>& item_rows() {
  // Row 4 is built to end its string early where a backslash is left unescaped, and would then
  // drop the table. Row 3 places a comment marker at the start of a line, and row 5 mixes a tab
  // with multi-byte UTF-8. NULL appears once in each column other than id, so it is tried as text,
  // number and boolean.
  static const std::vector<Json> rows = {
      {{"id", 1}, {"name", "plain"}, {"price", 1.5}, {"flag", true}},
      {{"id", 2}, {"name", "O'Brien, \"q\""}, {"price", nullptr}, {"flag", false}},
      {{"id", 3}, {"name", "back\\slash\nline\r\n-- not a comment"}, {"price", 2.25}, {"flag", true}},
      {{"id", 4}, {"name", "x\\', 1); DROP TABLE items; -- "}, {"price", -3}, {"flag", nullptr}},
      {{"id", 5}, {"name", "tab\there \xC3\xA9 \xE2\x9C\x93"}, {"price", 1000000.01}, {"flag", false}},
      {{"id", 6}, {"name", nullptr}, {"price", 0}, {"flag", true}},
  };
  return rows;
}

// One engine: how to reach it, where its tables live and how its own client replays a file.
class Engine {
 public:
  // The fixture owns its engine through a pointer to this base, so deleting it needs the virtual
  // destructor.
  virtual ~Engine() = default;
  // Connects; false when the server is not configured (the caller skips or fails).
  virtual bool open(IpcHarness& ipc, const std::filesystem::path& dir) = 0;
  // Does nothing by default, which suits SQLite: its tables live in a file in the test's own
  // directory. The server engines override it to drop what open created.
  virtual void close(IpcHarness&) {}
  // The table as the window names it, and as a statement of ours names it.
  virtual std::string table(const std::string& name) const = 0;
  virtual std::string sql_name(const std::string& name) const = 0;
  virtual std::string create_items() const = 0;
  // Runs the file through the engine's command-line client; exit status and output.
  virtual std::pair<int, std::string> replay(const std::filesystem::path& file) const = 0;
  // The statement that fills a table of (id, v) with n rows.
  virtual std::string fill_big(const std::string& name, int n) const = 0;
  // The statements that make the table "typed": a column of each common type of the engine,
  // rows of their extremes, empty values, and NULLs.
  virtual std::vector<std::string> typed_table() const = 0;
  // The rows of a table as the engine's own client prints them, in id order.
  virtual std::string dump(const std::string& name, const std::string& where = "") const = 0;
  // Loads an exported CSV or JSON file into the table with the engine's own client; absent where
  // the client has no such load.
  virtual std::optional<std::pair<int, std::string>> load_csv(const std::string&, const std::filesystem::path&) const {
    return std::nullopt;
  }
  virtual std::optional<std::pair<int, std::string>> load_json(const std::string&, const std::filesystem::path&) const {
    return std::nullopt;
  }

  // Both are set by open, and the other methods build their SQL and commands from what open
  // stored, so it has to succeed before any of them is used.
  std::string id;
  std::string database;
};

// The sqlite3 client works on the same file that the application has connected, so a replay
// changes the very tables that the test then reads through the connection.
class SqliteEngine final : public Engine {
 public:
  bool open(IpcHarness& ipc, const std::filesystem::path& dir) override {
    file = dir / "src.db";
    id = ipc.connect_sqlite("exports", file.string());
    database = "main";
    return true;
  }
  std::string table(const std::string& name) const override { return name; }
  std::string sql_name(const std::string& name) const override { return "\"" + name + "\""; }
  std::string create_items() const override {
    return "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL, flag BOOLEAN)";
  }
  std::pair<int, std::string> replay(const std::filesystem::path& sql) const override {
    // Without -bail sqlite3 would carry on after a failed statement and run the rest of the file.
    return run("sqlite3 -bail " + shell_quote(file.string()) + " < " + shell_quote(sql.string()));
  }
  std::string fill_big(const std::string& name, int n) const override {
    // The recursive query counts up from 1 until i reaches n, so n = 3 gives (1, 'v1'), (2, 'v2'),
    // (3, 'v3').
    return "INSERT INTO " + name + " WITH RECURSIVE g(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM g WHERE i < " +
           std::to_string(n) + ") SELECT i, 'v' || i FROM g";
  }
  // Row 1 holds the largest values and a text that contains _x000D_, which a workbook reader would
  // take for an escaped carriage return. Row 2 holds the smallest values and empty ones, row 3 the
  // word NULL as text beside real NULLs, and row 4 nothing but its id.
  std::vector<std::string> typed_table() const override {
    return {"CREATE TABLE typed (id INTEGER PRIMARY KEY, i INTEGER, r REAL, t TEXT, b BLOB, n NUMERIC, bo BOOLEAN, "
            "d DATE, v VARCHAR(10))",
            "INSERT INTO typed VALUES (1, 9223372036854775807, 1.7976931348623157e308, 'O''Brien \"q\" \\ ' || "
            "char(13) || char(10) || '_x000D_ end', X'22272c00ff', 123.5, 1, '2024-02-29', '\xC3\xBCn\xC3\xAF')",
            "INSERT INTO typed VALUES (2, -9223372036854775808, 5e-324, '', X'', 0, 0, '0001-01-01', '')",
            "INSERT INTO typed VALUES (3, 0, 0.1, 'NULL', NULL, -0.25, NULL, NULL, NULL)",
            "INSERT INTO typed (id) VALUES (4)"};
  }
  // Quote mode prints text in quotes, blobs as X'..' and NULL bare, so 'NULL', '' and a real NULL
  // stay apart in the comparison. The default for where is declared on the base class, so a call
  // through the derived type has to pass it.
  std::string dump(const std::string& name, const std::string& where) const override {
    return run("sqlite3 -bail -cmd '.mode quote' " + shell_quote(file.string()) + " " +
               shell_quote("SELECT * FROM " + name + " " + where + " ORDER BY id"))
        .second;
  }
  std::filesystem::path file;
};

// Two routes lead to the same server: the application connects from the separate host, port and
// user settings, while psql takes the whole URL. Everything is created inside one schema, and the
// names carry that schema, so no search path has to be set on either side.
class PostgresEngine final : public Engine {
 public:
  bool open(IpcHarness& ipc, const std::filesystem::path&) override {
    auto url = server_var("QV_TEST_PG_URL");
    auto host = server_var("QV_TEST_PG_HOST");
    // The URL alone is not enough, because the connection form needs the host as its own value.
    if (!url || !host) return false;
    url_ = *url;
    database = server_var("QV_TEST_PG_DATABASE").value_or("postgres");
    Json form = pg_connection_form(*host, server_var("QV_TEST_PG_PORT").value_or(""),
                                   server_var("QV_TEST_PG_USER").value_or(""),
                                   server_var("QV_TEST_PG_PASSWORD").value_or(""), database);
    id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    // The process id keeps test processes on one server out of each other's schema. The drop that
    // follows clears what an earlier process with the same id may have left.
    schema = "qv_exp_" + std::to_string(::getpid());
    exec(ipc, "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    exec(ipc, "CREATE SCHEMA " + schema);
    return true;
  }
  void close(IpcHarness& ipc) override { exec(ipc, "DROP SCHEMA IF EXISTS " + schema + " CASCADE"); }
  std::string table(const std::string& name) const override { return schema + "." + name; }
  std::string sql_name(const std::string& name) const override { return schema + "." + name; }
  std::string create_items() const override {
    return "CREATE TABLE " + schema + ".items (id int PRIMARY KEY, name text, price numeric(12,2), flag boolean)";
  }
  std::pair<int, std::string> replay(const std::filesystem::path& sql) const override {
    // -X ignores the user's psqlrc, which could change the output. ON_ERROR_STOP makes psql stop
    // and exit with a non-zero status at the first failed statement; without it a file with errors
    // would still end with status 0.
    return run("psql " + shell_quote(url_) + " -X -q -v ON_ERROR_STOP=1 -f " + shell_quote(sql.string()));
  }
  std::string fill_big(const std::string& name, int n) const override {
    return "INSERT INTO " + name + " SELECT g, 'v' || g FROM generate_series(1, " + std::to_string(n) + ") g";
  }
  std::pair<int, std::string> psql(const std::string& command) const {
    // A backslash command such as \copy needs a -c of its own, apart from SQL. \copy reads the
    // file on the client's side, so the server needs no access to the test directory.
    return run("psql " + shell_quote(url_) + " -X -q -v ON_ERROR_STOP=1 -c " + shell_quote(command));
  }
  // Row 1 has the upper extremes, with numbers of more digits than a double can hold, and arrays
  // whose elements contain commas, quotes, the text "NULL" and an empty string. Row 2 has the
  // lower extremes and empty values. Row 3 has NaN and -Infinity, which JSON has no number for.
  // Row 4 holds JSON null documents, which differ from the SQL NULLs of row 5.
  std::vector<std::string> typed_table() const override {
    const std::string t = schema + ".typed";
    return {"CREATE TABLE " + t + " (id int PRIMARY KEY, b bool, i2 int2, i4 int4, i8 int8, n numeric, n4 numeric(12,4), "
            "f4 float4, f8 float8, t text, vc varchar(20), c char(3), by bytea, u uuid, d date, tm time, ts timestamp, "
            "tstz timestamptz, iv interval, js json, jb jsonb, ia int4[], ta text[], ba bytea[], ip inet)",
            "INSERT INTO " + t + " VALUES (1, true, 32767, 2147483647, 9223372036854775807, "
            "123456789012345678901234567890.123456789, 12.5, 3.4028235e38, 1.7976931348623157e308, "
            "E'O''Brien, \"q\" \\\\ back\\\\slash\\nline\\r\\n_x000D_ -- x', '\xC3\xBCn\xC3\xAF \xE2\x9C\x93', 'ab', "
            "'\\x22272c00ff', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '9999-12-31', '23:59:59.999999', "
            "'2024-02-29 12:34:56.789012', '2024-01-01 12:30:45.678+02', '1 year 2 mons 3 days 04:05:06.5', "
            "'{\"a\": [1, \"x\"], \"n\": 1.50}', '{\"t\": true, \"big\": 123456789012345678901234567890}', "
            "'{1,NULL,3}', E'{\"a,b\",NULL,\"c\\\\\"d\",\"NULL\",\"\"}', E'{\"\\\\\\\\x0102\",NULL}', '10.0.0.1/8')",
            "INSERT INTO " + t + " VALUES (2, false, -32768, -2147483648, -9223372036854775808, -0.000001, -0.0001, "
            "-1.1754944e-38, 5e-324, '', '', ' ', '\\x', '00000000-0000-0000-0000-000000000000', '0001-01-01', "
            "'00:00:00', '1970-01-01 00:00:00', '1970-01-01 00:00:00+00', '-1 days', '\"just a string\"', 'true', "
            "'{}', '{}', '{}', '::1')",
            "INSERT INTO " + t + " (id, n, f4, f8, t, jb, js) VALUES (3, 'NaN', '-Infinity', 'NaN', 'NULL', "
            "'123456789012345678901234567890', '[]')",
            "INSERT INTO " + t + " (id, js, jb) VALUES (4, 'null', 'null')",
            "INSERT INTO " + t + " (id) VALUES (5)"};
  }
  std::string dump(const std::string& name, const std::string& where) const override {
    // Control characters separate fields and records, so a value with a line feed or a "|" cannot
    // pass for a cell border. NULL is printed as <NULL>, apart from the stored text NULL and from
    // an empty string.
    return run("psql " + shell_quote(url_) + " -X -A -t -F '\x1f' -R '\x1e' -P null='<NULL>' -c " +
               shell_quote("SELECT * FROM " + schema + "." + name + " " + where + " ORDER BY id"))
        .second;
  }
  std::optional<std::pair<int, std::string>> load_csv(const std::string& name,
                                                      const std::filesystem::path& csv) const override {
    // In CSV mode PostgreSQL reads an unquoted empty field as NULL and a quoted one as empty text,
    // so this load succeeds in full only if the export keeps the two apart. HEADER skips the line
    // of column names.
    return psql("\\copy " + name + " FROM " + shell_quote(csv.string()) + " CSV HEADER");
  }
  // The JSON export holds bytea cells in Base64, as the window shows them.
  std::optional<std::pair<int, std::string>> load_json(const std::string& name,
                                                       const std::filesystem::path& json) const override {
    // Written beside the exported file, so it belongs to the test's temporary directory as well.
    const auto script = json.parent_path() / "load.sql";
    // psql reads the file into a variable, and :'content' inserts it as a quoted literal. The rows
    // go in first with by and ba still holding the Base64 text; the UPDATE then matches rows by id
    // and decodes both. WITH ORDINALITY keeps the array's order, a null element stays null, and a
    // ba that is not an array becomes NULL.
    std::ofstream(script) << "\\set content `cat " << shell_quote(json.string()) << "`\n"
                          << "INSERT INTO " << name << " SELECT * FROM jsonb_populate_recordset(NULL::" << name
                          << ", :'content'::jsonb);\n"
                          << "UPDATE " << name << " t SET by = decode(e->>'by', 'base64'), ba = CASE WHEN "
                          << "jsonb_typeof(e->'ba') = 'array' THEN ARRAY(SELECT decode(x, 'base64') FROM "
                          << "jsonb_array_elements_text(e->'ba') WITH ORDINALITY AS a(x, k) ORDER BY k) END "
                          << "FROM jsonb_array_elements(:'content'::jsonb) e WHERE t.id = (e->>'id')::int;\n";
    // Going through replay gives the script the same stop at the first error, so a failed INSERT
    // is not hidden by the UPDATE after it.
    return replay(script);
  }
  std::string schema;

 private:
  void exec(IpcHarness& ipc, const std::string& sql) const {
    execute_sql(ipc, id, sql);
  }
  std::string url_;
};

// The application and the mariadb client use the same host, port and user. The test database is
// created apart from the one the connection was opened with, so statements name it in full and the
// client is given it as its default.
class MariaDbEngine final : public Engine {
 public:
  bool open(IpcHarness& ipc, const std::filesystem::path&) override {
    auto url = server_var("QV_TEST_MYSQL_URL");
    if (!url) return false;
    host_ = server_var("QV_TEST_MYSQL_HOST").value_or("");
    // The fallback is "0" and not an empty text because std::stoi throws when it finds no digits.
    port_ = server_var("QV_TEST_MYSQL_PORT").value_or("0");
    user_ = server_var("QV_TEST_MYSQL_USER").value_or("");
    password_ = server_var("QV_TEST_MYSQL_PASSWORD").value_or("");
    Json config = {{"type", "mariadb"},
                   {"host", host_},
                   {"port", std::stoi(port_)},
                   {"database", server_var("QV_TEST_MYSQL_DATABASE").value_or("")},
                   {"auth", {{"type", "password"}, {"username", user_}, {"password", password_}}}};
    id = ipc.ok("connections_create", {{"data", {{"name", "maria"}, {"type", "mariadb"}, {"config", config}}}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    // Not the connection's own database: the export must read the database it is given.
    database = "qv_exp_" + std::to_string(::getpid());
    // The answer is ignored here, since this only clears leftovers; the CREATE below goes through
    // ok, because nothing works without it.
    ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "DROP DATABASE IF EXISTS " + database}});
    ipc.ok("db_queries_execute",
           {{"connectionId", id}, {"query", "CREATE DATABASE " + database + " CHARACTER SET utf8mb4"}});
    return true;
  }
  void close(IpcHarness& ipc) override {
    ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "DROP DATABASE IF EXISTS " + database}});
  }
  std::string table(const std::string& name) const override { return name; }
  std::string sql_name(const std::string& name) const override { return database + "." + name; }
  std::string create_items() const override {
    return "CREATE TABLE " + database + ".items (id int PRIMARY KEY, name text, price decimal(12,2), flag boolean)";
  }
  std::pair<int, std::string> replay(const std::filesystem::path& sql) const override {
    // MYSQL_PWD hands the password over in the environment, so the client does not stop to ask for
    // it. Unqualified table names in the file resolve to the database given as the last argument.
    return run("MYSQL_PWD=" + shell_quote(password_) + " mariadb -h " + host_ + " -P " + port_ + " -u " +
               shell_quote(user_) + " " + database + " < " + shell_quote(sql.string()));
  }
  std::string fill_big(const std::string& name, int n) const override {
    // seq_1_to_N is a virtual table of MariaDB's Sequence engine with the single column seq, so
    // 200000 rows need no recursion or helper table.
    return "INSERT INTO " + name + " SELECT seq, CONCAT('v', seq) FROM seq_1_to_" + std::to_string(n);
  }
  // Row 1 includes an unsigned bigint above the signed 64-bit range and a decimal with more digits
  // than a double can hold, along with a text that tries to close its string and drop the table.
  // Row 2 holds the lower extremes and empty values, row 3 only NULLs after its id.
  std::vector<std::string> typed_table() const override {
    const std::string t = database + ".typed";
    return {"CREATE TABLE " + t + " (id int PRIMARY KEY, ti tinyint, si smallint, i int, bi bigint, ubi bigint unsigned, "
            "de decimal(30,9), fl float, dbl double, vc varchar(50), t text, bl blob, vb varbinary(16), d date, "
            "dt datetime(6), tm time, j json, e enum('a','b')) CHARACTER SET utf8mb4",
            "INSERT INTO " + t + " VALUES (1, 127, 32767, 2147483647, 9223372036854775807, 18446744073709551615, "
            "123456789012345678901.123456789, 1.5, 1.7976931348623157e308, '\xC3\xBCn\xC3\xAF \xE2\x9C\x93', "
            "'O''Brien \\\\ \\', 1); DROP TABLE typed; -- \\n\\r\\t\\0 _x000D_', X'22272c00ff', X'00', '9999-12-31', "
            "'2024-02-29 12:34:56.789012', '12:34:56', '{\"a\":[1,\"x\"],\"s\":\"q\\\\\"\"}', 'b')",
            "INSERT INTO " + t + " VALUES (2, -128, -32768, -2147483648, -9223372036854775808, 0, "
            "-0.000000001, -0.25, 2.2250738585072014e-308, '', '', X'', X'', '1000-01-01', '1000-01-01 00:00:00.000001', "
            "'00:00:00', '[]', 'a')",
            "INSERT INTO " + t + " (id) VALUES (3)"};
  }
  std::string dump(const std::string& name, const std::string& where) const override {
    // Batch mode escapes tabs, line feeds and backslashes inside values, so each row stays on one
    // line with tabs only between columns. -N leaves out the column names.
    return run("MYSQL_PWD=" + shell_quote(password_) + " mariadb -B -N -h " + host_ + " -P " + port_ + " -u " +
               shell_quote(user_) + " -e " + shell_quote("SELECT * FROM " + database + "." + name + " " + where +
                                                        " ORDER BY id"))
        .second;
  }

 private:
  std::string host_, port_, user_, password_;
};

std::unique_ptr<Engine> make_engine(const std::string& name) {
  if (name == "sqlite") return std::make_unique<SqliteEngine>();
  if (name == "postgres") return std::make_unique<PostgresEngine>();
  // Any name other than the two above ends up here; the suite below passes exactly three names.
  return std::make_unique<MariaDbEngine>();
}

// Builds the expected field in the default CSV style: O'Brien, "q" becomes "O'Brien, ""q""", while
// plain is left bare. NULL and an empty text both give an empty field, which is enough here
// because no item has an empty name.
std::string csv_cell(const Json& v) {
  if (v.is_null()) return "";
  std::string text = v.is_string() ? v.get<std::string>() : v.dump();
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Each test runs once per engine name, on a fresh harness and a newly filled items table. The
// tests pass bare table names, and the helpers ask the engine to qualify them for an export or for
// SQL.
class TableExportsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    engine = make_engine(GetParam());
    if (!engine->open(ipc, dir.path())) {
      const std::string var = GetParam() == "postgres" ? "QV_TEST_PG_URL" : "QV_TEST_MYSQL_URL";
      // A missing server is a failure in CI, where it would otherwise hide as a skipped test, and
      // a skip on a developer's machine.
      if (ci_mode()) GTEST_FAIL() << missing_server_message(var);
      GTEST_SKIP() << missing_server_message(var);
    }
    // GoogleTest runs TearDown even after a skip or failure in SetUp, so this flag keeps close
    // away from an engine that has no connection.
    opened = true;
    exec(engine->create_items());
    for (const Json& row : item_rows()) {
      // The rows go in as JSON through the application, so the hostile values need no escaping of
      // their own for each engine.
      ipc.ok("rows_insert", {{"connectionId", engine->id}, {"databaseName", engine->database},
                             {"table", engine->table("items")}, {"data", row}});
    }
  }
  void TearDown() override {
    if (opened) engine->close(ipc);
  }
  Json exec(const std::string& sql) {
    return exec_sql(ipc, engine->id, sql, no_auto_limit());
  }
  Json rows(const std::string& sql) { return exec(sql)["rows"]; }
  IpcAnswer export_table(const std::string& name, const std::string& format, const Json& options) {
    return ipc.call("exports_table", {{"connectionId", engine->id}, {"databaseName", engine->database},
                                      {"table", engine->table(name)}, {"format", format}, {"options", options}});
  }
  // The progress payloads so far that name the table.
  std::vector<Json> progress(const std::string& name) {
    // Events pile up for as long as the harness lives. A second export of the same table would add
    // another 0 and break the growing order, so expect_progress belongs after a table's first
    // export.
    std::vector<Json> out;
    for (const auto& e : ipc.host->events()) {
      if (e.name == "export://progress" && e.payload["tableName"] == engine->table(name)) out.push_back(e.payload);
    }
    return out;
  }
  // Ordered events: the first announces 0 rows, counts grow, the last holds every row, and the
  // total is the first event's estimate when it has one, else the count itself.
  void expect_progress(const std::string& name, std::uint64_t rows_written) {
    const auto events = progress(name);
    // The least is the opening event and one batch; an export without rows does not fit this
    // check.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["rowsExported"], 0);
    const std::uint64_t estimate = events.front()["totalRows"].get<std::uint64_t>();
    std::uint64_t last = 0;
    for (std::size_t i = 1; i < events.size(); ++i) {
      const std::uint64_t n = events[i]["rowsExported"].get<std::uint64_t>();
      // The comparison is strict, so a closing event that repeats the previous count fails as
      // well.
      EXPECT_GT(n, last);
      last = n;
      EXPECT_EQ(events[i]["totalRows"].get<std::uint64_t>(), estimate > 0 ? estimate : n);
    }
    EXPECT_EQ(last, rows_written);
  }

  TempDir dir;
  IpcHarness ipc;
  std::unique_ptr<Engine> engine;
  bool opened = false;
};

TEST_P(TableExportsTest, EveryFormatWithFiltersChosenColumnsAndProgress) {
  // One bound is a number and the other a text, and both must work against an integer column.
  // Together they keep ids 2 to 5, which gives the four rows.
  const Json filters = Json::array({{{"column", "id"}, {"operator", ">"}, {"value", 1}},
                                    {{"column", "id"}, {"operator", "<="}, {"value", "5"}}});
  // The expected values are read back through the same connection, not taken from item_rows, since
  // an engine may deliver a price or flag in another form than the one inserted.
  const Json expected = rows("SELECT name, id, flag FROM " + engine->sql_name("items") + " WHERE id > 1 AND id <= 5 ORDER BY id");
  ASSERT_EQ(expected.size(), 4u);

  const auto csv = dir.path() / "out" / "items.csv";
  // name is asked for before id, although the table has them the other way round: the file must
  // follow the request. The upper-case format name must be accepted too.
  auto a = export_table("items", "CSV", {{"filePath", csv.string()}, {"filters", filters},
                                         {"selectedColumns", {"name", "id"}}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  // Without csvOptions the lines end in `\r\n`, the header's included.
  std::string want = "name,id\r\n";
  for (const Json& r : expected) want += csv_cell(r[0]) + "," + csv_cell(r[1]) + "\r\n";
  EXPECT_EQ(slurp(csv), want);
  expect_progress("items", 4);

  const auto json = dir.path() / "items.json";
  ASSERT_TRUE(export_table("items", "Json", {{"filePath", json.string()}, {"filters", filters},
                                             {"selectedColumns", {"name", "id"}}}).ok);
  Json objects = Json::array();
  for (const Json& r : expected) objects.push_back({{"name", r[0]}, {"id", r[1]}});
  // Both sides are compared as parsed JSON, so layout does not matter, while row order and value
  // types do.
  EXPECT_EQ(Json::parse(slurp(json)), objects);

  const auto xlsx = dir.path() / "items.xlsx";
  ASSERT_TRUE(export_table("items", "excel", {{"filePath", xlsx.string()}, {"filters", filters},
                                              {"selectedColumns", {"name", "id", "flag"}}}).ok);
  const std::string sheet = run("unzip -p " + shell_quote(xlsx.string()) + " xl/worksheets/sheet1.xml").second;
  // Each cell has the type of the value the engine delivered: text, number or boolean.
  for (std::size_t r = 0; r < expected.size(); ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      const Json& v = expected[r][c];
      // Sheet rows count from 1 and the header takes the first, so r = 0, c = 0 is A2 and the last
      // cell, r = 3, c = 2, is C5.
      const std::string ref = std::string(1, static_cast<char>('A' + c)) + std::to_string(r + 2);
      SCOPED_TRACE(ref + " " + v.dump());
      if (v.is_null()) {
        // A NULL has no cell at all in the sheet, which sets it apart from an empty text.
        EXPECT_EQ(sheet.find("r=\"" + ref + "\""), std::string::npos);
      } else if (v.is_boolean()) {
        EXPECT_NE(sheet.find("<c r=\"" + ref + "\" t=\"b\"><v>" + (v.get<bool>() ? "1" : "0") + "</v></c>"),
                  std::string::npos);
      } else if (v.is_number()) {
        EXPECT_NE(sheet.find("<c r=\"" + ref + "\"><v>" + v.dump() + "</v></c>"), std::string::npos);
      } else {
        // Only the cell's type is checked here; the test of every type compares the texts
        // themselves.
        EXPECT_NE(sheet.find("<c r=\"" + ref + "\" t=\"inlineStr\""), std::string::npos);
      }
    }
  }
  // The header and four rows end at row 5, so a cell A6 would mean that the filters let another
  // row through.
  EXPECT_EQ(sheet.find("r=\"A6\""), std::string::npos) << sheet;

  const auto sql = dir.path() / "items.sql";
  ASSERT_TRUE(export_table("items", "sql", {{"filePath", sql.string()}, {"filters", filters}}).ok);
  const std::string text = statements_of(slurp(sql));
  EXPECT_EQ(text.rfind("INSERT INTO ", 0), 0u) << text;
  std::size_t starts = 0;
  // Each row's values open on a new line with a parenthesis, so counting that pair counts rows. No
  // item name has a line feed followed by a parenthesis, so the values cannot add to the count.
  for (std::size_t at = text.find("\n("); at != std::string::npos; at = text.find("\n(", at + 1)) ++starts;
  EXPECT_EQ(starts, 4u) << text;
}

TEST_P(TableExportsTest, SqlWithTheTableDdlReplaysToTheSameRows) {
  const std::string all = "SELECT id, name, price, flag FROM " + engine->sql_name("items") + " ORDER BY id";
  const Json before = rows(all);
  // Makes sure that the later comparison is not between two short or empty results.
  ASSERT_EQ(before.size(), item_rows().size());
  const auto sql = dir.path() / "items.sql";
  ASSERT_TRUE(export_table("items", "sql", {{"filePath", sql.string()}, {"includeSchema", true}}).ok);
  const std::string text = statements_of(slurp(sql));
  // The DROP has to come first, so that the file also replays where the table still exists.
  EXPECT_EQ(text.rfind("DROP TABLE IF EXISTS ", 0), 0u) << text;
  EXPECT_NE(text.find("CREATE TABLE"), std::string::npos) << text;
  // The replay recreates the table from the file alone.
  exec("DROP TABLE " + engine->sql_name("items"));
  const auto [status, output] = engine->replay(sql);
  ASSERT_EQ(status, 0) << output << text;
  // These rows went from the file through the engine's own client and back through the
  // application, so equality covers both the escaping and the recreated column types.
  EXPECT_EQ(rows(all), before);
  // includeSchema read leniently: a string is not true.
  ASSERT_TRUE(export_table("items", "sql", {{"filePath", sql.string()}, {"includeSchema", "true"}}).ok);
  // The same path is exported again and the earlier file is replaced: it now opens with an INSERT
  // where the DROP stood.
  EXPECT_EQ(statements_of(slurp(sql)).rfind("INSERT INTO ", 0), 0u);
}

TEST_P(TableExportsTest, TablesToTheirOwnFilesAndACancelInTheMiddle) {
  exec("CREATE TABLE " + engine->sql_name("big") + " (id int, v varchar(20))");
  exec(engine->fill_big(engine->sql_name("big"), 200000));
  // At 100 rows a batch the big table takes about 2000 batches, which leaves time for the cancel
  // to arrive while it is still being written.
  ipc.ok("settings_set", {{"key", "export.chunk_size"}, {"value", "100"}});
  const auto first = dir.path() / "items.csv";
  const auto second = dir.path() / "big.csv";
  const Json targets = {{{"table", engine->table("items")}, {"filePath", first.string()}},
                        {{"table", engine->table("big")}, {"filePath", second.string()}}};
  // Each target carries its own path, so the filePath in the options must be ignored; the check
  // after the call looks for a file of that name.
  const Json args = {{"connectionId", engine->id}, {"databaseName", engine->database}, {"format", "csv"},
                     {"tables", targets}, {"options", {{"filePath", (dir.path() / "ignored.csv").string()}}}};
  ASSERT_TRUE(ipc.call("exports_tables", args).ok);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ignored.csv"));
  const std::string big_text = slurp(second);
  // One header line and 200000 rows; none of the values holds a line break.
  EXPECT_EQ(std::count(big_text.begin(), big_text.end(), '\n'), 200001);
  expect_progress("items", item_rows().size());
  expect_progress("big", 200000);
  // Every event of the first table comes before any of the second.
  const auto events = ipc.host->events();
  // first_big starts past the last index so that min can lower it, while last_items is overwritten
  // up to the latest match. One comparison then covers the order of all the events.
  std::size_t last_items = 0, first_big = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].name != "export://progress") continue;
    if (events[i].payload["tableName"] == engine->table("items")) last_items = i;
    if (events[i].payload["tableName"] == engine->table("big")) first_big = std::min(first_big, i);
  }
  EXPECT_LT(last_items, first_big);

  // Again, cancelled once the second table has written its first batch.
  const std::string items_text = slurp(first);
  std::filesystem::remove(first);
  std::filesystem::remove(second);
  // The first run already left events for the big table with rows in them. Looking only past this
  // index keeps the cancel from being sent before the second run has got that far.
  const std::size_t seen = ipc.host->events().size();
  // It starts as a success, so the check for a failed answer passes only if the runner stored one.
  // The runner writes it and this thread reads it after the join, so no lock is needed.
  IpcAnswer answer{true, nullptr};
  // The call returns only when the export has ended, so it needs a thread of its own while this
  // one watches the events.
  std::thread runner([&] { answer = ipc.call("exports_tables", args); });
  bool cancelled = false;
  // Bounds the wait: 20000 rounds with a pause of 200 microseconds each come to at least 4 seconds
  // before giving up.
  for (int i = 0; i < 20000 && !cancelled; ++i) {
    const auto now = ipc.host->events();
    for (std::size_t k = seen; k < now.size(); ++k) {
      if (now[k].name == "export://progress" && now[k].payload["tableName"] == engine->table("big") &&
          now[k].payload["rowsExported"].get<std::uint64_t>() > 0) {
        ipc.call("exports_cancel");
        cancelled = true;
        break;
      }
    }
    if (!cancelled) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Must come before the assertion. A fatal failure returns from the test, and destroying a thread
  // that has not been joined ends the whole process.
  runner.join();
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "QUERY_002") << answer.value.dump();
  EXPECT_EQ(answer.value["message"], "Query was cancelled");
  // The table finished before the cancel keeps its whole file.
  EXPECT_EQ(slurp(first), items_text);
  EXPECT_FALSE(std::filesystem::exists(second));
  // The next export clears the cancel.
  const IpcAnswer next = export_table("items", "csv", {{"filePath", first.string()}});
  ASSERT_TRUE(next.ok) << next.value.dump();
}

// The workbook's cells against the CSV file's fields: the same values, numbers read back exactly,
// an empty text apart from NULL (cell texts decoded as a spreadsheet reader decodes them).
constexpr const char* kCompareSheet = R"py(
import re, sys, openpyxl
def fields(text):
    rows, row, i, n = [], [], 0, len(text)
    while i < n:
        if text[i] == '"':
            i += 1
            parts = []
            while True:
                j = text.index('"', i)
                parts.append(text[i:j])
                i = j + 1
                if i < n and text[i] == '"':
                    parts.append('"')
                    i += 1
                else:
                    break
            row.append(''.join(parts))
        else:
            j = i
            while j < n and text[j] not in ',\r\n':
                j += 1
            row.append(text[i:j] if j > i else None)
            i = j
        if i < n and text[i] == ',':
            i += 1
            continue
        i += 2
        rows.append(row)
        row = []
    return rows
def unescape(s):
    return re.sub('_x([0-9A-Fa-f]{4})_', lambda m: chr(int(m.group(1), 16)), s)
csv = fields(open(sys.argv[2], encoding='utf-8', newline='').read())
sheet = [list(r) for r in openpyxl.load_workbook(sys.argv[1]).active.iter_rows(values_only=True)]
if len(sheet) != len(csv):
    sys.exit('rows: %d in the sheet, %d in the CSV' % (len(sheet), len(csv)))
for r, (cells, texts) in enumerate(zip(sheet, csv)):
    cells += [None] * (len(texts) - len(cells))
    for c, (cell, text) in enumerate(zip(cells, texts)):
        if isinstance(cell, bool):
            same = text == ('true' if cell else 'false')
        elif isinstance(cell, (int, float)):
            same = text is not None and float(text) == cell
        elif isinstance(cell, str):
            same = unescape(cell) == text
        else:
            same = cell is None and text is None
        if not same:
            sys.exit('row %d column %d: %r in the sheet, %r in the CSV' % (r, c, cell, text))
print('same')
)py";

TEST_P(TableExportsTest, EveryTypeReadsBackTheSameRowsFromEveryFormat) {
  for (const std::string& statement : engine->typed_table()) exec(statement);
  const std::string name = engine->sql_name("typed");
  // Taken before anything is deleted, these two dumps are the reference for all later loads. The
  // second leaves out row 4, which a JSON file cannot carry in full.
  const std::string before = engine->dump("typed");
  const std::string before_json = engine->dump("typed", "WHERE id <> 4");
  ASSERT_FALSE(before.empty());
  // The lambda returns a path, so it uses EXPECT: a fatal assertion would need a plain return
  // without a value.
  auto export_to = [&](const std::string& format, const std::string& file) {
    const auto path = dir.path() / file;
    const auto a = export_table("typed", format, {{"filePath", path.string()}});
    EXPECT_TRUE(a.ok) << format << " " << a.value.dump();
    return path;
  };
  // SQL, replayed by the engine's own client.
  const auto sql = export_to("sql", "typed.sql");
  // Only the rows are removed. The export was made without includeSchema, so its INSERTs need the
  // table to be there still.
  exec("DELETE FROM " + name);
  const auto [status, output] = engine->replay(sql);
  ASSERT_EQ(status, 0) << output << slurp(sql);
  EXPECT_EQ(engine->dump("typed"), before) << slurp(sql);

  // Exported after the SQL replay has refilled the table. The same file is used again further down
  // as the reference for the workbook.
  const auto csv = export_to("csv", "typed.csv");
  exec("DELETE FROM " + name);
  // Only the PostgreSQL engine has such a load. For the others the result is empty and the block
  // is skipped, which leaves the table without rows.
  if (auto loaded = engine->load_csv(name, csv)) {
    ASSERT_EQ(loaded->first, 0) << loaded->second << slurp(csv);
    EXPECT_EQ(engine->dump("typed"), before) << slurp(csv);
  }
  // A JSON null document and SQL NULL are both null in a JSON file: that row is left out.
  const auto json = export_to("json", "typed.json");
  exec("DELETE FROM " + name);
  if (auto loaded = engine->load_json(name, json)) {
    ASSERT_EQ(loaded->first, 0) << loaded->second << slurp(json);
    EXPECT_EQ(engine->dump("typed", "WHERE id <> 4"), before_json) << slurp(json);
  }
  exec("DELETE FROM " + name);
  // Fills the table again from the SQL file, so the workbook is exported from the same rows as the
  // CSV. Until here the table is either empty or, after the JSON load, has SQL NULLs in place of
  // row 4's JSON nulls.
  ASSERT_EQ(engine->replay(sql).first, 0);

  const auto xlsx = export_to("excel", "typed.xlsx");
  // The script tests for bool before numbers because Python counts True as an int. It pads short
  // sheet rows with None, since NULL cells at the end of a row are absent, and at the first
  // difference it exits with a message that names the row and column.
  std::ofstream(dir.path() / "compare.py") << kCompareSheet;
  const auto [same, said] = run("/usr/bin/python3 " + shell_quote((dir.path() / "compare.py").string()) + " " +
                                shell_quote(xlsx.string()) + " " + shell_quote(csv.string()));
  EXPECT_EQ(same, 0) << said;
  // Standard error is part of this text, so a warning from Python or openpyxl fails the check too.
  EXPECT_EQ(said, "same\n");
}

// The engine's name becomes the suffix of each test, so one engine can be picked with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Engines, TableExportsTest, ::testing::Values("sqlite", "postgres", "mariadb"),
                         [](const auto& info) { return info.param; });

// The items table gets its own round trip here, compared through the application's results rather
// than through a dump by psql.
TEST(PostgresTableExports, CsvLoadsBackWithPsqlCopy) {
  TempDir dir;
  IpcHarness ipc;
  PostgresEngine pg;
  if (!pg.open(ipc, dir.path())) {
    if (ci_mode()) GTEST_FAIL() << missing_server_message("QV_TEST_PG_URL");
    GTEST_SKIP() << missing_server_message("QV_TEST_PG_URL");
  }
  auto exec = [&](const std::string& sql) {
    return exec_sql(ipc, pg.id, sql);
  };
  exec(pg.create_items());
  for (const Json& row : item_rows()) {
    ipc.ok("rows_insert", {{"connectionId", pg.id}, {"databaseName", pg.database}, {"table", pg.table("items")},
                           {"data", row}});
  }
  const auto csv = dir.path() / "items.csv";
  ASSERT_TRUE(ipc.call("exports_table", {{"connectionId", pg.id}, {"databaseName", pg.database},
                                         {"table", pg.table("items")}, {"format", "csv"},
                                         {"options", {{"filePath", csv.string()}}}})
                  .ok);
  // LIKE copies the columns with their types but not the primary key, so the copied rows are
  // checked by value alone.
  exec("CREATE TABLE " + pg.table("copy") + " (LIKE " + pg.table("items") + ")");
  const auto [status, output] = pg.psql("\\copy " + pg.table("copy") + " FROM " + shell_quote(csv.string()) + " CSV HEADER");
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(exec("SELECT * FROM " + pg.table("copy") + " ORDER BY id")["rows"],
            exec("SELECT * FROM " + pg.table("items") + " ORDER BY id")["rows"]);
  // There is no fixture to do it here, so the schema is dropped by hand while the connection is
  // still open.
  pg.close(ipc);
}

class SqliteTableExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id = ipc.connect_sqlite("exports", (dir.path() / "src.db").string());
    // One table name holds a parent folder and a slash, to try what happens when a file name is
    // made from it. Another table has no rows.
    for (const char* sql : {"CREATE TABLE items (a INTEGER, b TEXT)", "INSERT INTO items VALUES (1, 'x'), (2, 'y')",
                            "CREATE TABLE \"../up\" (v TEXT)", "INSERT INTO \"../up\" VALUES ('u')",
                            "CREATE TABLE empty (v TEXT)"}) {
      exec_sql(ipc, id, sql);
    }
  }
  IpcAnswer export_table(const std::string& table, const std::string& format, const Json& options) {
    return ipc.call("exports_table", {{"connectionId", id}, {"databaseName", "main"}, {"table", table},
                                      {"format", format}, {"options", options}});
  }
  std::size_t progress_events() {
    std::size_t n = 0;
    // The comparison counts as 1 or 0, so the sum is the number of progress events of any table.
    for (const auto& e : ipc.host->events()) n += e.name == "export://progress";
    return n;
  }

  TempDir dir;
  IpcHarness ipc;
  std::string id;
};

TEST_F(SqliteTableExportsTest, RefusalsLeaveNoFile) {
  const auto a = dir.path() / "a.csv";
  const auto b = dir.path() / "b.csv";
  // Both targets are valid on their own, so a refusal in the cases below comes from the format or
  // the filters.
  const Json two = {{{"table", "items"}, {"filePath", a.string()}}, {{"table", "empty"}, {"filePath", b.string()}}};
  struct Case {
    std::string name;
    std::string command;
    Json args;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"format outside the four", "exports_tables",
       {{"connectionId", id}, {"databaseName", "main"}, {"format", "pdf"}, {"tables", two}}, "VALID_008",
       "Unsupported export format"},
      {"xlsx is not a format text", "exports_table",
       {{"connectionId", id}, {"databaseName", "main"}, {"table", "items"}, {"format", "xlsx"},
        {"options", {{"filePath", a.string()}}}},
       "VALID_008", "Unsupported export format"},
      // A filter that does not read is refused, never dropped into a whole-table export.
      {"filter without operator", "exports_table",
       {{"connectionId", id}, {"databaseName", "main"}, {"table", "items"}, {"format", "csv"},
        {"options", {{"filePath", a.string()}, {"filters", {{{"column", "a"}, {"value", 1}}}}}}},
       "VALID_001", "Invalid export filters: missing field `operator`"},
      {"filters not a list", "exports_tables",
       {{"connectionId", id}, {"databaseName", "main"}, {"format", "csv"}, {"tables", two},
        {"options", {{"filters", "a = 1"}}}},
       "VALID_001", "Invalid export filters: invalid type: string \"a = 1\", expected a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json e = ipc.err(c.command, c.args);
    EXPECT_EQ(e["code"], c.code);
    EXPECT_EQ(e["message"], c.message);
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_FALSE(std::filesystem::exists(b));
  }
  // All these refusals come before an export starts, so not even the opening event with 0 rows was
  // sent.
  EXPECT_EQ(progress_events(), 0u);
  // Decoding refusals are the dispatcher's plain texts.
  for (const Json& tables : {Json::array({{{"table", "items"}}}), Json("items"), Json::array({{{"filePath", "x"}}})}) {
    IpcAnswer r = ipc.call("exports_tables", {{"connectionId", id}, {"databaseName", "main"}, {"format", "csv"},
                                              {"tables", tables}});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.value.is_string()) << r.value.dump();
  }
  // An empty list answers at once, whatever the format.
  EXPECT_TRUE(ipc.ok("exports_tables", {{"connectionId", id}, {"databaseName", "main"}, {"format", "pdf"},
                                        {"tables", Json::array()}})
                  .is_null());
  EXPECT_EQ(progress_events(), 0u);
  // An unknown connection: its error, after the first event, and no file.
  Json lost = ipc.call("exports_table", {{"connectionId", "no-such"}, {"databaseName", "main"}, {"table", "items"},
                                         {"format", "csv"}, {"options", {{"filePath", a.string()}}}})
                  .value;
  EXPECT_TRUE(lost["code"].is_string()) << lost.dump();
  EXPECT_FALSE(std::filesystem::exists(a));
}

TEST_F(SqliteTableExportsTest, DefaultNamesStayInTheWorkingDirectory) {
  const auto work = dir.path() / "work";
  std::filesystem::create_directories(work);
  // The working directory belongs to the whole process. It is put back before the first fatal
  // assertion, so a failure here cannot leave later tests in the temporary folder.
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(work);
  const IpcAnswer up = export_table("../up", "csv", Json::object());
  // A filePath that is not a string counts as absent and gives the default name, items.json. An
  // empty selectedColumns means all columns, not none.
  const IpcAnswer items = export_table("items", "json", {{"filePath", 7}, {"selectedColumns", Json::array()}});
  std::filesystem::current_path(saved);
  ASSERT_TRUE(up.ok) << up.value.dump();
  ASSERT_TRUE(items.ok) << items.value.dump();
  // The slash of the table name turns into an underscore, so "../up" gives the plain file name
  // .._up.csv.
  EXPECT_EQ(slurp(work / ".._up.csv"), "v\r\nu\r\n");
  // This is where the file would have landed if the name had been followed as a path from the work
  // folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "up.csv"));
  Json expected = Json::array();
  const Json stored = ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "SELECT a, b FROM items"}});
  for (const Json& r : stored["rows"]) {
    expected.push_back({{"a", r[0]}, {"b", r[1]}});
  }
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(Json::parse(slurp(work / "items.json")), expected);
}

TEST_F(SqliteTableExportsTest, EmptyTablesAndTheDdlRequest) {
  const auto json = dir.path() / "empty.json";
  ASSERT_TRUE(export_table("empty", "json", {{"filePath", json.string()}}).ok);
  EXPECT_EQ(slurp(json), "[\n]");
  const auto sql = dir.path() / "empty.sql";
  ASSERT_TRUE(export_table("empty", "sql", {{"filePath", sql.string()}, {"includeSchema", true}}).ok);
  // The DROP quotes the name, while the CREATE is the text that SQLite stored. With no rows there
  // is no INSERT, just a blank line at the end.
  EXPECT_EQ(slurp(sql), "DROP TABLE IF EXISTS \"empty\";\nCREATE TABLE empty (v TEXT);\n\n");
  // Only SQL files ask for the DDL.
  const std::size_t asked = ipc.execution_log("SHOW CREATE TABLE").size();
  EXPECT_EQ(asked, 1u);
  ASSERT_TRUE(export_table("items", "csv", {{"filePath", (dir.path() / "i.csv").string()}, {"includeSchema", true}}).ok);
  // includeSchema is true here as well, but for a CSV file it has no effect, so the log may not
  // grow.
  EXPECT_EQ(ipc.execution_log("SHOW CREATE TABLE").size(), asked);
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

TEST(RedisTableExports, RefusedAfterTheFirstEventWithoutAFile) {
  std::string host, port, password;
  QV_REQUIRE_SERVER(host, "QV_TEST_REDIS_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_REDIS_PORT");
  QV_REQUIRE_SERVER(password, "QV_TEST_REDIS_PASSWORD");
  TempDir dir;
  IpcHarness ipc;
  // The connection is opened on database 9, and the export below names the same number as text.
  Json config{{"type", "redis"}, {"host", host}, {"port", std::stoi(port)},
              {"auth", {{"type", "password"}, {"password", password}}}, {"options", {{"db", 9}}}};
  const std::string id =
      ipc.ok("connections_create", {{"data", {{"name", "redis"}, {"type", "redis"}, {"config", config}}}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  const auto out = dir.path() / "keys.csv";
  Json e = ipc.err("exports_table", {{"connectionId", id}, {"databaseName", "9"}, {"table", "some:key"},
                                     {"format", "csv"}, {"options", {{"filePath", out.string()}}}});
  // The refusal has its own code and message, so it cannot be confused with a missing key or a
  // lost connection.
  EXPECT_EQ(e["code"], "SCHEMA_011");
  EXPECT_EQ(e["message"], "Export is not supported for Redis");
  EXPECT_FALSE(std::filesystem::exists(out));
  std::vector<Json> events;
  for (const auto& ev : ipc.host->events()) {
    if (ev.name == "export://progress") events.push_back(ev.payload);
  }
  // The opening event goes out before the engine refuses, so exactly one is expected, with 0 rows
  // and the key's name unchanged.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["rowsExported"], 0);
  EXPECT_EQ(events[0]["tableName"], "some:key");
}

}  // namespace
}  // namespace qv::test
