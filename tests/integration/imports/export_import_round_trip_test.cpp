// What the program exports it imports back: a table of the values the engines' readers give in
// forms of their own (bytes in Base64, NaN and the infinities, empty and nested arrays, unsigned
// maxima, booleans, bits, JSON null beside SQL NULL, negative zero, untyped SQLite cells) is
// exported to CSV, JSON and SQL, imported by the program into a fresh table of the same shape, and
// the two tables printed by the engine's own client must be the same. Also the refusal of a
// number that fits no column.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "integration/mongodb/wire_peer.hpp"
#include "support/ipc_harness.hpp"
#include "support/sqlite_classes.hpp"
#include "support/query_exec.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

// Opens in binary mode so the bytes come back as the file has them. A file that cannot be opened
// gives an empty string, not an error. The tests use the result only as extra text in failure
// messages.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hands the command to the shell and collects everything it prints. Because of 2>&1 a client's
// error text lands in the same string as its rows, so a caller that takes only .second sees a
// failure as unexpected output. The first member is pclose's wait status, not the bare exit code:
// 0 means a clean exit, while an exit code of 1 shows as 256 on Linux. It is -1 when the shell
// cannot be started.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {-1, out};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return {::pclose(f), out};
}

// Makes one shell word out of any text by wrapping it in single quotes, inside which the shell
// expands nothing. A single quote cannot be escaped there, so each one closes the quoting, adds an
// escaped quote and opens it again: a'b becomes 'a'\''b'. Paths, passwords and whole SQL
// statements go through it.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One engine: its connection, a table of the cases, and its own client's print of a table.
class Engine {
 public:
  // The fixture owns its engine through a unique_ptr to this base, so deletion has to reach the
  // derived class's strings.
  virtual ~Engine() = default;
  // Connects; the server's variable that is missing, or empty when connected.
  virtual std::string open(IpcHarness& ipc) = 0;
  // Does nothing by default. That suits an engine whose tables live in a file of the test's own
  // temporary directory, as SQLite's do; server engines override it to drop what open created.
  virtual void close(IpcHarness&) {}
  // The statements that create the table under `name` (empty: without rows) and fill it.
  virtual std::vector<std::string> create(const std::string& name, bool rows) const = 0;
  // The table as the window names it.
  virtual std::string table(const std::string& name) const { return name; }
  // The table as a query names it.
  virtual std::string query_table(const std::string& name) const { return table(name); }
  // The rows as the engine's client prints them, by id; `where` leaves rows out.
  virtual std::string dump(const std::string& name, const std::string& where) const = 0;
  // The formats its import reads back.
  virtual std::vector<std::string> formats() const { return {"csv", "json", "sql"}; }
  // Rows the format cannot carry (left out of the comparison), as a WHERE clause.
  virtual std::string lossy(const std::string&) const { return ""; }
  // The database argument of exports and imports.
  virtual std::string database() const { return ""; }
  // The exported file run by the engine's own client into a fresh table of the shape, and that
  // table's print (rows left out as `where` says); none where the engine's client reads no such file.
  virtual std::optional<std::string> replay(const std::string&, const std::filesystem::path&, const std::string&,
                                            const std::string&) {
    // An empty optional makes the round trip test leave out the second comparison for that format.
    // It is different from an empty string, which would be compared with the source's print and
    // fail.
    return std::nullopt;
  }

  // The connection's id, set by open. Each later call to the program names it, so nothing may be
  // executed before open has returned an empty string.
  std::string id;
};

class PostgresEngine final : public Engine {
 public:
  // The program connects through the form, while psql connects through url_. Both have to reach
  // the same database, or the dump would look for tables the program made elsewhere. Only a
  // missing host counts as a missing server; the other variables fall back to defaults.
  std::string open(IpcHarness& ipc) override {
    auto host = server_var("QV_TEST_PG_HOST");
    if (!host) return "QV_TEST_PG_HOST";
    url_ = server_var("QV_TEST_PG_URL").value_or("");
    Json form = pg_connection_form(*host, server_var("QV_TEST_PG_PORT").value_or(""),
                                   server_var("QV_TEST_PG_USER").value_or(""),
                                   server_var("QV_TEST_PG_PASSWORD").value_or(""),
                                   server_var("QV_TEST_PG_DATABASE").value_or("postgres"));
    id = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    // The process id keeps test processes that run at the same time out of each other's schema.
    // Ids are reused, so a schema left behind by an earlier process of the same id is dropped
    // before this one is created.
    schema_ = "qv_rt_" + std::to_string(::getpid());
    exec_sql(ipc, id, "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    exec_sql(ipc, id, "CREATE SCHEMA " + schema_);
    return "";
  }
  // CASCADE is needed because the tests never drop their own tables: the schema still holds the
  // source and the fresh tables at this point.
  void close(IpcHarness& ipc) override { execute_sql(ipc, id, "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE"); }
  // The schema prefix is part of the name everywhere, in statements, export arguments and psql
  // commands, so no step depends on a search path. query_table inherits the same form.
  std::string table(const std::string& name) const override { return schema_ + "." + name; }
  // The statements have to run in the order returned: the table, the added columns, then the rows.
  // A column added here needs no change in dump, which selects all columns, but it may need
  // another entry in lossy.
  std::vector<std::string> create(const std::string& name, bool rows) const override {
    const std::string t = table(name);
    std::vector<std::string> out = {
        "CREATE TABLE " + t + " (id int PRIMARY KEY, by bytea, f8 float8, n numeric, f4 float4, ia int[], "
        "ia2 int[], jb jsonb, t text, ba bytea[], js json)"};
    // Values the server takes that have no JSON form of their own: dates before year 1, the
    // infinities, the end of the day, the last years, NaN in a point, ranges, bits, a jsonb
    // number beyond the doubles.
    out.push_back("ALTER TABLE " + t + " ADD COLUMN d date, ADD COLUMN ts timestamp, ADD COLUMN tz timestamptz, "
                  "ADD COLUMN tm time, ADD COLUMN pt point, ADD COLUMN r int4range, ADD COLUMN b8 bit(8), "
                  "ADD COLUMN jn jsonb, ADD COLUMN lb int[], ADD COLUMN ja jsonb[]");
    // Returns only after the ALTER, so the fresh table has the same columns in the same order as
    // the source. dump prints SELECT *, and a missing or moved column would make each row differ.
    if (!rows) return out;
    // No column list, and ten values for a wider table: PostgreSQL fills the remaining columns, js
    // and those added by the ALTER, with NULL. The text column t holds lookalikes on purpose. In
    // row 1 it is 'Cg==', the Base64 of the byte 0a that stands in by, so a reader that guessed
    // types from the look of a value would turn one into the other. 'NaN', 'true' and '\x' play
    // the same part, and row 4's bytes 5c 78 spell '\x' themselves.
    out.push_back("INSERT INTO " + t + " VALUES "
                  "(1, '\\x0a', 'NaN', 'NaN', 'NaN', '{}', '{{1,2},{3,4}}', 'null', 'Cg==', '{\"\\\\\\\\x0a\"}'), "
                  "(2, '\\x00ff80fe', 'Infinity', 'Infinity', 'Infinity', '{0}', '{}', NULL, 'NaN', '{}'), "
                  "(3, '\\x', '-Infinity', '-Infinity', '-Infinity', '{1,NULL,3}', '{{0}}', "
                  "'{\"a\": null, \"b\": []}', 'x', '{NULL}'), "
                  "(4, '\\x5c78', '-0', '-0', '-0', '{-2147483648}', '{{NULL,1},{2,NULL}}', '[]', '\\x', NULL), "
                  "(5, NULL, 1.7976931348623157e308, 123456789012345678901234567890.5, 3.4028235e38, NULL, NULL, "
                  "'\"s\"', 'true', NULL), "
                  "(6, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
                  "(7, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '', NULL), "
                  "(8, NULL, NULL, '-0.001', NULL, NULL, NULL, NULL, NULL, NULL), "
                  "(9, NULL, NULL, '1e-30', NULL, NULL, NULL, NULL, NULL, NULL), "
                  "(10, NULL, NULL, '-1234567890123456789012345678901234567890.50', NULL, NULL, NULL, NULL, NULL, "
                  "NULL)");
    // jsonb keeps numbers as numeric, so the 41 digits and the trailing zero of 1.10 survive in
    // the server and must survive the file; passing them through a double would lose both. A json
    // column keeps the text itself, so row 12 has odd spacing, a repeated key "a" and 1e400, and
    // row 13 has blanks around null.
    out.push_back("INSERT INTO " + t + " (id, jb, js) VALUES "
                  "(11, '{\"n\": 12345678901234567890123456789012345678901, \"f\": 1.10}', '[]'), "
                  "(12, '\"x\"', '{\"b\":1,  \"a\": [2 ,3], \"a\": 1e400}'), "
                  "(13, NULL, ' null ')");
    // Each pair sits close together so that a mix-up shows: 24:00:00 beside 00:00:00 in time, the
    // empty range beside bounded and half-open ones, both infinities for each date type. Row 105
    // gives '(,3]', which the server stores in its canonical form '(,4)'; the comparison is
    // between two prints, so that form is what both sides show.
    out.push_back("INSERT INTO " + t + " (id, d, ts, tz, tm, pt, r, b8, jn) VALUES "
                  "(101, '4713-01-01 BC', '4713-01-01 00:00:00 BC', '0001-01-01 00:00:00+00 BC', '24:00:00', "
                  "'(NaN,1)', 'empty', '00000000', '[1e400]'), "
                  "(102, '0001-12-31 BC', '0001-12-31 23:59:59.5 BC', '0044-03-15 12:00:00+00 BC', '00:00:00', "
                  "'(1.5,-2)', '[1,5)', '10000001', '{\"n\": -1e400}'), "
                  "(103, 'infinity', 'infinity', '-infinity', NULL, NULL, NULL, NULL, NULL), "
                  "(104, '-infinity', '-infinity', 'infinity', NULL, NULL, NULL, NULL, NULL), "
                  "(105, '5874897-12-31', '294276-12-31 23:59:59.999999', '294276-12-30 23:59:59+00', NULL, "
                  "NULL, '(,3]', NULL, NULL)");
    // Numbers beyond the doubles, arrays whose lower bound is not 1, arrays of documents.
    out.push_back("INSERT INTO " + t + " (id, n, lb, ja) VALUES "
                  "(106, 1e400, '[0:1]={1,2}', '{\"{\\\"a\\\": 1}\",5,\"\\\"s\\\"\"}'), "
                  "(107, -1e-400, '[-3:-2][1:1]={{7},{NULL}}', '{NULL,\"{}\"}')");
    return out;
  }
  // Unaligned output with the control bytes 1f and 1e as separators keeps commas, bars and line
  // breaks inside values from looking like new fields or rows. NULL is printed as a word of its
  // own, because psql would otherwise print it like the empty text of row 7. -X ignores a personal
  // psqlrc. The exit status is dropped, so an error becomes the print itself.
  std::string dump(const std::string& name, const std::string& where) const override {
    return run("psql " + shell_quote(url_) + " -X -A -t -F '\x1f' -R '\x1e' -P null='<NULL>' -c " +
               shell_quote("SELECT * FROM " + table(name) + " " + where + " ORDER BY id"))
        .second;
  }
  // A JSON file writes the JSON document null and SQL NULL alike: null, read back as SQL NULL; it
  // lays a json document out in its own spacing.
  std::string lossy(const std::string& format) const override {
    // Row 1 has the jsonb document null, row 13 the json document null, and row 12 a json text
    // whose spacing and repeated key do not outlive being written as part of a JSON file. The
    // other rows are compared in full, among them row 11 with its long number.
    if (format == "json") return "WHERE id NOT IN (1, 12, 13)";
    return "";
  }
  // Empties the table that the program's import has just filled and lets psql fill it again from
  // the same file. It therefore has to run after that import was compared. A failure is returned
  // as text in place of the print, so the caller's comparison fails and shows the client's own
  // message.
  std::optional<std::string> replay(const std::string& format, const std::filesystem::path& file,
                                    const std::string& name, const std::string& where) override {
    if (format != "sql" && format != "csv") return std::nullopt;
    // Without ON_ERROR_STOP psql goes on after a failed statement in a file and still exits with
    // 0, and a refused INSERT would show only as a missing row.
    const std::string psql = "psql " + shell_quote(url_) + " -X -q -v ON_ERROR_STOP=1 ";
    run(psql + "-c " + shell_quote("DELETE FROM " + table(name)));
    // The backslash form of copy reads the file on the client's side, so the server does not need
    // access to the temporary directory. The path is quoted twice: the inner quotes are for the
    // copy command, the outer ones for the shell that starts psql.
    auto [status, out] =
        format == "sql" ? run(psql + "-f " + shell_quote(file.string()))
                        : run(psql + "-c " + shell_quote("\\copy " + table(name) + " FROM " +
                                                         shell_quote(file.string()) + " WITH (FORMAT csv, HEADER true)"));
    return status == 0 ? dump(name, where) : "the client refused the file: " + out;
  }

 private:
  std::string url_;
  std::string schema_;
};

class MariaDbEngine final : public Engine {
 public:
  // Only the host decides whether the server counts as missing. The values are kept in members
  // because the command line client needs them again for every print, apart from the program's own
  // connection.
  std::string open(IpcHarness& ipc) override {
    auto host = server_var("QV_TEST_MYSQL_HOST");
    if (!host) return "QV_TEST_MYSQL_HOST";
    host_ = *host;
    // Kept as text for the client's -P option and parsed by std::stoi for the form. The fallback
    // is "0" and not an empty string, on which std::stoi would throw.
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
    // The tests work in a database of their own, not in the one the connection was opened with.
    // This is why commands are given database() and why query_table adds the prefix.
    database_ = "qv_rt_" + std::to_string(::getpid());
    execute_sql(ipc, id, "DROP DATABASE IF EXISTS " + database_);
    exec_sql(ipc, id, "CREATE DATABASE " + database_ + " CHARACTER SET utf8mb4");
    return "";
  }
  void close(IpcHarness& ipc) override { execute_sql(ipc, id, "DROP DATABASE IF EXISTS " + database_); }
  std::string database() const override { return database_; }
  // table stays the bare name, for commands that take the database as a separate argument and for
  // the INSERTs of an exported file. A query runs in the connection's default database, so there
  // the name has to be qualified.
  std::string query_table(const std::string& name) const override { return database_ + "." + name; }
  // The table name is built from database_ at the time of the call. replay relies on that: it
  // changes database_ and calls this again to get the same shape in another database.
  std::vector<std::string> create(const std::string& name, bool rows) const override {
    const std::string t = database_ + "." + name;
    std::vector<std::string> out = {"CREATE TABLE " + t +
                                    " (id int PRIMARY KEY, ubi bigint unsigned, b tinyint(1), bt bit(8), "
                                    "bl blob, vb varbinary(8), d double, j json, t text, dc decimal(30, 10), "
                                    "dt datetime(6), tm time(3), e enum('a', 'b c', ''), b64 bit(64), y year, "
                                    "st set('x', 'y')) CHARACTER SET utf8mb4"};
    if (!rows) return out;
    // The column list leaves out b64, y and st, which the UPDATEs below fill. Row 1's text
    // 'AP+A/g==' is the Base64 of 00ff80fe, the very bytes in its blob column, so text and bytes
    // must each keep their type. Row 3 stores 2 in a tinyint(1), which would come back as 1 if it
    // were read as a boolean. ubi goes past the signed maximum in rows 1 and 2, and row 5 sets
    // empty values against row 4's NULLs.
    out.push_back("INSERT INTO " + t + " (id, ubi, b, bt, bl, vb, d, j, t, dc, dt, tm, e) VALUES "
                  "(1, 18446744073709551615, 0, b'10000001', X'00ff80fe', X'0a', -0e0, 'null', 'AP+A/g==', "
                  "'-99999999999999999999.9999999999', '2024-02-29 12:34:56.000001', '-838:59:58.999', 'b c'), "
                  "(2, 9223372036854775808, 1, b'0', X'80', X'0000', 1.7976931348623157e308, NULL, ' ', "
                  "'0.0000000001', '1000-01-01 00:00:00', '00:00:00.5', 'a'), "
                  "(3, 0, 2, b'11111111', X'41', X'ff', 5e-324, '{\"a\":  [1, null] }', 'false', '0', "
                  "'9999-12-31 23:59:59.999999', '838:59:59', NULL), "
                  "(4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
                  "(5, NULL, NULL, NULL, X'', X'', NULL, NULL, '', NULL, NULL, NULL, NULL)");
    // BIT(64) beyond 2^63 and all ones, YEAR 0000, the empty ENUM member and the empty SET.
    out.push_back("UPDATE " + t + " SET e = '', st = '' WHERE id = 5");
    out.push_back("UPDATE " + t + " SET b64 = 9223372036854775808, y = 2155, st = 'x,y' WHERE id = 1");
    out.push_back("UPDATE " + t + " SET b64 = 0, y = 1901, st = 'y' WHERE id = 2");
    // The number 0 in a YEAR column is the year 0000, while the text '0' would mean 2000. Row 6
    // stores the first and row 7 the real 2000, so a file that confuses them makes a visible
    // difference. 18446744073709551614 differs from all ones in its last bit, which a double could
    // not show.
    out.push_back("INSERT INTO " + t + " (id, b64, y) VALUES "
                  "(6, b'1111111111111111111111111111111111111111111111111111111111111111', 0), "
                  "(7, 18446744073709551614, 2000)");
    return out;
  }
  // Columns are listed one by one because bits and bytes need a readable form: bin, hex, and b64+0
  // for the number behind the bits. A column added to create has to be added here too, or it is
  // never compared. The password goes through the environment variable the client reads, not
  // through an argument.
  std::string dump(const std::string& name, const std::string& where) const override {
    return run("MYSQL_PWD=" + shell_quote(password_) + " mariadb -B -N -h " + host_ + " -P " + port_ + " -u " +
               shell_quote(user_) + " -e " +
               shell_quote("SELECT id, ubi, b, bin(bt), hex(bl), hex(vb), d, j, t, dc, dt, tm, e, b64+0, y, st FROM " +
                           database_ +
                           "." + name +
                           " " + where + " ORDER BY id"))
        .second;
  }
  // The exported INSERTs name the table without a database, so the same file can fill a copy
  // elsewhere. A second database with the suffix _rp is created for it, and the table that the
  // program imported stays as it was.
  std::optional<std::string> replay(const std::string& format, const std::filesystem::path& file,
                                    const std::string& table, const std::string& where) override {
    if (format != "sql") return std::nullopt;
    const std::string home = database_;
    // create, client_file and dump all read database_, so pointing it at the copy redirects the
    // three of them at once. The original name has to be put back before returning: close drops
    // whatever database_ names, and later dumps look there for src.
    database_ = home + "_rp";
    client("DROP DATABASE IF EXISTS " + database_ + "; CREATE DATABASE " + database_ + " CHARACTER SET utf8mb4");
    for (const std::string& sql : create(table, false)) client(sql);
    // The client prints nothing for INSERT statements in batch mode, so empty output stands for
    // success and any text is the refusal. The print has to be taken before the DROP that follows.
    const std::string replayed = client_file(file);
    std::string out = replayed.empty() ? dump(table, where) : "the client refused the file: " + replayed;
    client("DROP DATABASE IF EXISTS " + database_);
    database_ = home;
    return out;
  }
  std::string client(const std::string& sql) const {
    return run("MYSQL_PWD=" + shell_quote(password_) + " mariadb -B -N -h " + host_ + " -P " + port_ + " -u " +
               shell_quote(user_) + " -e " + shell_quote(sql))
        .second;
  }
  // Gives database_ as the client's default database, which is what the bare table names in the
  // file resolve to. client, by contrast, selects none, so its statements must qualify their
  // tables.
  std::string client_file(const std::filesystem::path& file) const {
    return run("MYSQL_PWD=" + shell_quote(password_) + " mariadb -B -N -h " + host_ + " -P " + port_ + " -u " +
               shell_quote(user_) + " " + database_ + " < " + shell_quote(file.string()))
        .second;
  }
  // As for PostgreSQL: the JSON null document in a JSON file. A JSON file also carries a JSON
  // column's document as a value, not as its text, whose spacing the server keeps.
  std::string lossy(const std::string& format) const override {
    // Row 1 holds the JSON document null and row 3 a document with extra blanks. In CSV and SQL
    // files both travel as text and are compared.
    if (format == "json") return "WHERE id NOT IN (1, 3)";
    return "";
  }

 private:
  std::string host_, port_, user_, password_, database_;
};

class SqliteEngine : public Engine {
 public:
  // The program and the sqlite3 client open this same file, one through its connection and the
  // other by path, so the client sees what the program has committed.
  explicit SqliteEngine(std::filesystem::path file) : file_(std::move(file)) {}
  // There is no server to be missing, so it reports success in each case; a connection that cannot
  // be made is left to the harness.
  std::string open(IpcHarness& ipc) override {
    id = ipc.connect_sqlite("round trip", file_.string());
    return "";
  }
  std::vector<std::string> create(const std::string& name, bool rows) const override {
    // Column u has no declared type and so no affinity: SQLite keeps the storage class of whatever
    // is put there. It is the column that shows whether an import brought back a blob, a text, an
    // integer or a real.
    std::vector<std::string> out = {"CREATE TABLE " + name + " (id INTEGER PRIMARY KEY, u, b BLOB, r REAL, "
                                    "i INTEGER, t TEXT)"};
    if (rows) {
      // This INSERT has no column list and six values, and SQLite wants exactly as many values as
      // columns, so it must run before the ALTER below adds a seventh. The text 'X''00''' is the
      // five characters X'00', a text that looks like a blob literal. Column i takes both ends of
      // the 64-bit integers, and row 6 puts an empty blob and an empty text beside row 5's NULLs.
      out.push_back("INSERT INTO " + name + " VALUES "
                  "(1, X'00ff80fe', X'0a', -0.0, 9223372036854775807, 'Cg=='), "
                  "(2, 'text', X'ff', 1e308, -9223372036854775808, ' '), "
                  "(3, 12, X'41', 5e-324, 0, 'X''00'''), "
                  "(4, 1.5, NULL, 0.1, NULL, NULL), "
                  "(5, NULL, NULL, NULL, NULL, NULL), "
                  "(6, NULL, X'', NULL, NULL, '')");
    }
    // The infinities of REAL and NUMERIC, texts holding NUL, blobs in columns of every kind (a
    // blob in a TEXT column, an integer in a BLOB column), and a text shaped like a blob.
    out.push_back("ALTER TABLE " + name + " ADD COLUMN n NUMERIC");
    // A second check of rows, placed after the ALTER: the table without rows needs column n as
    // well, or its print would have fewer columns than the source's.
    if (!rows) return out;
    // 9e999 is beyond a double, so SQLite reads it as infinity, and the text '1e999' becomes the
    // same infinity through the NUMERIC affinity of n. The 7 in the BLOB column stays an integer
    // and X'0102' in the TEXT column stays a blob, since neither affinity converts those classes.
    out.push_back("INSERT INTO " + name + " VALUES "
                  "(101, X'0304', 7, 9e999, NULL, X'0102', '1e999'), "
                  "(102, 'a' || char(0) || 'b', X'', -9e999, NULL, 'x' || char(0), '-1e999'), "
                  "(103, X'', X'00', NULL, NULL, 'X''0a''', 9e999), "
                  "(104, 'X''0A''', NULL, NULL, NULL, X'', NULL)");
    // Texts whose bytes are not UTF-8.
    out.push_back("INSERT INTO " + name + " VALUES "
                  "(105, CAST(X'FF00' AS TEXT), NULL, NULL, NULL, CAST(X'C328' AS TEXT), CAST(X'80' AS TEXT))");
    return out;
  }
  // Quote mode prints cells as SQL literals, so NULL, '' and X'' all look different. typeof and
  // hex are added because a literal alone does not show everything: the bytes of a text with a NUL
  // inside or of one that is not UTF-8 are certain only in hex.
  std::string dump(const std::string& name, const std::string& where) const override {
    return run("sqlite3 -bail -cmd '.mode quote' " + shell_quote(file_.string()) + " " +
               shell_quote("SELECT *, typeof(u), typeof(b), typeof(r), hex(u), hex(t), typeof(t), typeof(n) FROM " +
                           name + " " + where + " ORDER BY id"))
        .second;
  }
  // JSON text cannot say that a cell of a column without a binary type was a blob, nor hold a
  // text whose bytes are not UTF-8 (written as their Base64, as shown).
  std::string lossy(const std::string& format) const override {
    // Rows 1, 101 and 103 have a blob in the untyped column u, 101 and 104 one in the TEXT column
    // t, and 105 has texts that are not UTF-8. Blobs in column b are still compared, because its
    // declared type tells the import what the text stands for.
    if (format == "json") return "WHERE id NOT IN (1, 101, 103, 104, 105)";
    return "";
  }
  // The rows are deleted first because the file inserts the same primary keys again. With -bail
  // the client stops at the first error and exits with a status other than 0, which is what
  // separates a refused file from an accepted one.
  std::optional<std::string> replay(const std::string& format, const std::filesystem::path& file,
                                    const std::string& name, const std::string& where) override {
    if (format != "sql") return std::nullopt;
    run("sqlite3 -bail " + shell_quote(file_.string()) + " " + shell_quote("DELETE FROM " + name));
    auto [status, out] = run("sqlite3 -bail " + shell_quote(file_.string()) + " < " + shell_quote(file.string()));
    return status == 0 ? dump(name, where) : "the client refused the file: " + out;
  }

 protected:
  std::filesystem::path file_;
};

// SQLite's storage classes in every column affinity (support/sqlite_classes.hpp), printed by
// sqlite3 as each cell's class and bytes.
class SqliteClassesEngine final : public SqliteEngine {
 public:
  using SqliteEngine::SqliteEngine;
  // Only the table, its print and its exceptions change; open and replay are inherited. replay
  // calls dump through the virtual table, so its result is printed in this class's form too.
  std::vector<std::string> create(const std::string& name, bool rows) const override {
    std::vector<std::string> out = {sqlite_classes_create(name)};
    if (rows) out.push_back(sqlite_classes_insert(name));
    return out;
  }
  std::string dump(const std::string& name, const std::string& where) const override {
    return run("sqlite3 -bail " + shell_quote(file_.string()) + " " + shell_quote(sqlite_classes_select(name, where)))
        .second;
  }
  // Collects the ids of the samples that the helper marks as lost for this format. Two such
  // samples with ids 3 and 7 would give "WHERE id NOT IN (3, 7)". With none marked the clause is
  // empty and all rows are compared.
  std::string lossy(const std::string& format) const override {
    std::string ids;
    for (const SqliteSample& s : sqlite_samples()) {
      if (!sqlite_sample_lost(format, s)) continue;
      ids += (ids.empty() ? "" : ", ") + std::to_string(s.id);
    }
    return ids.empty() ? "" : "WHERE id NOT IN (" + ids + ")";
  }
};

class ClickHouseEngine final : public Engine {
 public:
  // All five variables are required, and the first unset one is the one reported. The loop comes
  // first because the lines after it dereference the optionals without asking again.
  std::string open(IpcHarness& ipc) override {
    for (const char* v : {"QV_TEST_CLICKHOUSE_HOST", "QV_TEST_CLICKHOUSE_PORT", "QV_TEST_CLICKHOUSE_TCP_PORT",
                          "QV_TEST_CLICKHOUSE_USER", "QV_TEST_CLICKHOUSE_PASSWORD"}) {
      if (!server_var(v)) return v;
    }
    host_ = *server_var("QV_TEST_CLICKHOUSE_HOST");
    tcp_port_ = *server_var("QV_TEST_CLICKHOUSE_TCP_PORT");
    user_ = *server_var("QV_TEST_CLICKHOUSE_USER");
    password_ = *server_var("QV_TEST_CLICKHOUSE_PASSWORD");
    database_ = "qv_rt_" + std::to_string(::getpid());
    // The database is made by the command line client and not by the program, because the
    // connection below already names it as its database and so needs it to exist.
    client("DROP DATABASE IF EXISTS " + database_);
    client("CREATE DATABASE " + database_);
    Json config = {{"type", "clickhouse"},
                   {"host", host_},
                   {"port", std::stoi(*server_var("QV_TEST_CLICKHOUSE_PORT"))},
                   {"database", database_},
                   {"auth", {{"type", "password"}, {"username", user_}, {"password", password_}}}};
    id = ipc.ok("connections_create", {{"data", {{"name", "ch"}, {"type", "clickhouse"}, {"config", config}}}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    return "";
  }
  void close(IpcHarness&) override { client("DROP DATABASE IF EXISTS " + database_); }
  // ClickHouse has no transactions, which the SQL import needs.
  std::vector<std::string> formats() const override { return {"csv", "json"}; }
  std::vector<std::string> create(const std::string& name, bool rows) const override {
    const std::string t = database_ + "." + name;
    std::vector<std::string> out = {"CREATE TABLE " + t +
                                    " (id UInt32, u64 UInt64, f Float64, af Array(Int32), aa Array(Array(Int32)), "
                                    "s String, n Nullable(Float64), i64 Int64, d Decimal(38, 12), "
                                    "e Enum8('a' = -128, 'b c' = 127), u UUID, dt DateTime, dd Date, "
                                    "ns Nullable(String), b UInt8, ad Array(Decimal(18, 3)), fs FixedString(3)) "
                                    "ENGINE = MergeTree ORDER BY id"};
    if (!rows) return out;
    // The text 'nan' stands in s and ns of row 3 beside a real nan in f and n, so words and values
    // must stay apart. The backslashes in row 4 are unescaped twice, by C++ and by ClickHouse,
    // which leaves the four characters \x00 in the column and not a zero byte. b is a UInt8
    // holding 255, so it cannot be read as a boolean. A one-letter FixedString(3) is padded with
    // zero bytes by the server.
    out.push_back("INSERT INTO " + t + " VALUES "
                  "(1, 18446744073709551615, nan, [], [[1, 2], []], 'x', NULL, -9223372036854775808, "
                  "-99999999999999999999999999.999999999999, 'b c', 'ffffffff-ffff-ffff-ffff-ffffffffffff', "
                  "'2105-12-31 23:59:59', '2105-12-31', NULL, 1, [123456789012345.678, -0.001], 'xyz'), "
                  "(2, 9223372036854775808, inf, [0], [], '', -0., 9223372036854775807, 0.000000000001, 'a', "
                  "'00000000-0000-0000-0000-000000000000', '1970-01-01 00:00:00', '1970-01-01', 'y', 0, [], 'y'), "
                  "(3, 0, -inf, [1, -2], [[0]], 'nan', nan, 0, 0, 'a', '123e4567-e89b-12d3-a456-426614174000', "
                  "'2024-02-29 12:34:56', '2024-02-29', 'nan', 255, [0], '  '), "
                  "(4, 1, -0., [-2147483648], [[], [3]], '\\\\x00', inf, -1, 1.5, 'b c', "
                  "'123e4567-e89b-12d3-a456-426614174000', '2000-01-01 00:00:00', '2000-01-01', 'z', 1, [1.5], 'abc')");
    // Empty texts beside NULL, a FixedString shorter than its width.
    out.push_back("INSERT INTO " + t + " (id, s, ns, fs) VALUES (5, '', '', 'a'), (6, 'é', NULL, '')");
    return out;
  }
  // TSV writes NULL as \N, which keeps it apart from the empty text, and escapes tabs and line
  // breaks inside values, so one line is one row.
  std::string dump(const std::string& name, const std::string& where) const override {
    return client("SELECT * FROM " + database_ + "." + name + " " + where + " ORDER BY id FORMAT TSV");
  }
  // A CSV field writes an empty text as it writes SQL NULL.
  std::string lossy(const std::string& format) const override { return format == "csv" ? "WHERE id <> 5" : ""; }
  // Connects to the native TCP port, while the program's connection uses QV_TEST_CLICKHOUSE_PORT.
  // Error text comes back as part of the result, as run merges the two streams.
  std::string client(const std::string& sql) const {
    return run("clickhouse-client --host " + host_ + " --port " + tcp_port_ + " --user " + shell_quote(user_) +
               " --password " + shell_quote(password_) + " -q " + shell_quote(sql))
        .second;
  }

 private:
  std::string host_, tcp_port_, user_, password_, database_;
};

class ExportImportRoundTrip : public ::testing::TestWithParam<std::string> {
 protected:
  // Each name in the list at INSTANTIATE_TEST_SUITE_P needs a branch here. A name without one
  // would leave engine null, and open is called through it right after.
  void SetUp() override {
    const std::string& name = GetParam();
    if (name == "postgres") engine = std::make_unique<PostgresEngine>();
    if (name == "mariadb") engine = std::make_unique<MariaDbEngine>();
    if (name == "sqlite") engine = std::make_unique<SqliteEngine>(dir.path() / "rt.db");
    if (name == "sqlite_classes") engine = std::make_unique<SqliteClassesEngine>(dir.path() / "rt.db");
    if (name == "clickhouse") engine = std::make_unique<ClickHouseEngine>();
    const std::string missing = engine->open(ipc);
    // A missing server fails the test in CI and only skips it elsewhere, so a run in CI cannot
    // pass by testing nothing. Both macros return from SetUp, and GoogleTest then leaves out the
    // test body.
    if (!missing.empty()) {
      if (ci_mode()) GTEST_FAIL() << missing_server_message(missing);
      GTEST_SKIP() << missing_server_message(missing);
    }
    // GoogleTest calls TearDown even after SetUp has failed or skipped. This flag keeps close from
    // running with an engine that never connected and has no id.
    opened = true;
  }
  void TearDown() override {
    if (opened) engine->close(ipc);
  }
  void exec(const std::string& sql) { exec_sql(ipc, engine->id, sql, no_auto_limit()); }

  // Members are destroyed in reverse order: the engine, then the harness, then the directory. The
  // directory has to outlive the other two, as it holds the SQLite file and the exported files.
  TempDir dir;
  IpcHarness ipc;
  std::unique_ptr<Engine> engine;
  bool opened = false;
};

// One source table serves all formats, and each format gets a fresh table of its own. The steps
// per format build on each other: export to a file, import the file, compare the two prints, then
// give the same file to the engine's client. The source is never written to after it is filled.
TEST_P(ExportImportRoundTrip, EveryFormatImportsBackTheSameValues) {
  for (const std::string& sql : engine->create("src", true)) exec(sql);
  const std::string before = engine->dump("src", "");
  // Without this check a client that prints nothing would make the later comparisons succeed, as
  // two empty prints are equal.
  ASSERT_FALSE(before.empty());
  for (const std::string& format : engine->formats()) {
    SCOPED_TRACE(format);
    const std::string fresh = "dst_" + format;
    for (const std::string& sql : engine->create(fresh, false)) exec(sql);
    const auto file = dir.path() / ("src." + format);
    IpcAnswer exported;
    // The SQL format goes through exports_query because its sqlTableName option puts another
    // table's name into the INSERTs. The rows are read from src and the statements fill dst_sql;
    // under the source's own name they would run into its primary keys.
    if (format == "sql") {
      // The INSERT statements name the fresh table.
      exported = ipc.call("exports_query", {{"connectionId", engine->id},
                                            {"query", "SELECT * FROM " + engine->query_table("src")},
                                            {"databaseName", engine->database()},
                                            {"format", "sql"},
                                            {"options", {{"filePath", file.string()},
                                                         {"sqlTableName", engine->table(fresh)}}}});
    } else {
      exported = ipc.call("exports_table", {{"connectionId", engine->id},
                                            {"databaseName", engine->database()},
                                            {"table", engine->table("src")},
                                            {"format", format},
                                            {"options", {{"filePath", file.string()}}}});
    }
    ASSERT_TRUE(exported.ok) << exported.value.dump();
    IpcAnswer imported;
    if (format == "sql") {
      Json args = {{"connectionId", engine->id}, {"filePath", file.string()}};
      // The argument is left out altogether when the engine has no database to name, and not sent
      // as an empty string.
      if (!engine->database().empty()) args["database"] = engine->database();
      imported = ipc.call("imports_from_sql", args);
    } else {
      Json config = {{"connectionId", engine->id}, {"tableName", engine->table(fresh)}, {"filePath", file.string()},
                     {"format", format}, {"options", Json::object()}};
      if (!engine->database().empty()) config["database"] = engine->database();
      imported = ipc.call("imports_from_" + format, {{"config", config}});
    }
    ASSERT_TRUE(imported.ok) << imported.value.dump();
    // An import can be answered as a call and still report trouble in its result, so three things
    // are checked: the call itself, the success flag, and an empty list of row errors.
    EXPECT_EQ(imported.value["success"], true) << imported.value.dump() << "\n" << slurp(file);
    EXPECT_EQ(imported.value["errors"], Json::array()) << slurp(file);
    const std::string where = engine->lossy(format);
    // The same clause is applied to both tables. A row the format cannot carry is left out on each
    // side, and all other rows must match, order and NULLs included.
    EXPECT_EQ(engine->dump(fresh, where), engine->dump("src", where)) << slurp(file);
    // The same file through the engine's own client.
    if (auto replayed = engine->replay(format, file, fresh, where)) {
      // This comes last in the round because for some engines replay empties the fresh table and
      // fills it again, after which the program's own import can no longer be looked at.
      EXPECT_EQ(*replayed, engine->dump("src", where)) << slurp(file);
    }
  }
}

// A one-column table's NULLs and empty texts, and a table with columns the engine fills itself
// (generated, identity ALWAYS), go through the program's own CSV and JSON files and come back as
// they were: the file's values for the filled columns are left out, the engine computes them again.
TEST_P(ExportImportRoundTrip, OneColumnNullsAndServerFilledColumnsImportBack) {
  // sqlite and sqlite_classes share the last branch: the shapes are spelled out here and do not
  // use the engine's create, so both run the same tables.
  const std::string& name = GetParam();
  struct Shape {
    std::string columns;  // the CREATE TABLE body after the name
    std::string rows;     // the INSERT after the name
    std::string read;     // the columns compared, and their order
  };
  std::vector<Shape> shapes;
  if (name == "postgres") {
    // With a single column there is no comma to show that a field is there, which makes the NULL
    // and the empty text the hard cases. NULL occurs twice so that a dropped line changes the row
    // count. The second table compares only a and twice: the identity column is left out of the
    // read list.
    shapes = {{"(v text)", "(v) VALUES ('a'), (NULL), (''), (NULL), ('b')", "v"},
              {"(id int GENERATED ALWAYS AS IDENTITY, a int, twice int GENERATED ALWAYS AS (a * 2) STORED)",
               "(a) VALUES (1), (5), (NULL)", "a, twice"}};
  } else if (name == "mariadb") {
    shapes = {{"(v varchar(10))", "(v) VALUES ('a'), (NULL), (''), (NULL), ('b')", "v"},
              {"(a int, twice int AS (a * 2) VIRTUAL, s varchar(20) AS (CONCAT('x', a)) PERSISTENT)",
               "(a) VALUES (1), (5), (NULL)", "a, twice, s"}};
  } else if (name == "clickhouse") {
    shapes = {{"(v Nullable(String)) ENGINE = MergeTree ORDER BY tuple()",
               "(v) VALUES ('a'), (NULL), (''), (NULL), ('b')", "v"}};
  } else {
    shapes = {{"(v TEXT)", "(v) VALUES ('a'), (NULL), (''), (NULL), ('b')", "v"},
              {"(a INT, twice INT GENERATED ALWAYS AS (a * 2) VIRTUAL, s TEXT GENERATED ALWAYS AS ('x' || a) STORED)",
               "(a) VALUES (1), (5), (NULL)", "a, twice, s"}};
  }
  // Sorting by the compared columns themselves makes the result independent of the order in which
  // rows were imported. Repeated rows stay repeated, so a lost or doubled one still shows.
  auto read = [&](const std::string& table, const Shape& shape) {
    return exec_sql(ipc, engine->id,
                    "SELECT " + shape.read + " FROM " + engine->query_table(table) + " ORDER BY " + shape.read,
                    no_auto_limit())["rows"];
  };
  int n = 0;
  for (const Shape& shape : shapes) {
    // The counter gives each shape its own tables, such as filled_src1 and filled_src1_csv, since
    // all of them live side by side in one schema or database.
    const std::string src = "filled_src" + std::to_string(++n);
    exec("CREATE TABLE " + engine->query_table(src) + " " + shape.columns);
    exec("INSERT INTO " + engine->query_table(src) + " " + shape.rows);
    const Json before = read(src, shape);
    for (const std::string format : {"csv", "json"}) {
      SCOPED_TRACE(shape.columns + " " + format);
      const std::string fresh = src + "_" + format;
      // The fresh table has the same generated columns as the source. If the import tried to write
      // the file's values into them, the engine would refuse the rows; if it leaves them out, the
      // engine computes equal values from a.
      exec("CREATE TABLE " + engine->query_table(fresh) + " " + shape.columns);
      const auto file = dir.path() / (src + "." + format);
      ipc.ok("exports_table", {{"connectionId", engine->id},
                               {"databaseName", engine->database()},
                               {"table", engine->table(src)},
                               {"format", format},
                               {"options", {{"filePath", file.string()}}}});
      Json config = {{"connectionId", engine->id}, {"tableName", engine->table(fresh)}, {"filePath", file.string()},
                     {"format", format}, {"options", Json::object()}};
      if (!engine->database().empty()) config["database"] = engine->database();
      Json imported = ipc.ok("imports_from_" + format, {{"config", config}});
      EXPECT_EQ(imported["success"], true) << imported.dump() << "\n" << slurp(file);
      EXPECT_EQ(read(fresh, shape), before) << slurp(file);
    }
  }
}

// The last argument turns the parameter into the test's name, such as .../postgres. GoogleTest
// allows only letters, digits and underscores there and wants names to be unique, which limits how
// a new engine can be called.
INSTANTIATE_TEST_SUITE_P(Engines, ExportImportRoundTrip,
                         ::testing::Values("postgres", "sqlite", "sqlite_classes", "mariadb", "clickhouse"),
                         [](const auto& info) { return info.param; });

// MongoDB cells of the types JSON has no value for (ObjectId, date, Decimal128, a long beyond
// the doubles) are exported in their extended JSON and imported back as those types: the insert
// the server receives carries them typed, never as texts.
TEST(ExportImportRoundTripMongoDb, ExtendedJsonCellsImportBackAsTheirTypes) {
  QV_REQUIRE_MOCKUPDB();
  mongo::WirePeer peer("standalone");
  ASSERT_GT(peer.port(), 0);
  TempDir dir;
  IpcHarness ipc;
  const Json form = {{"name", "mongo"},
                     {"type", "mongodb"},
                     {"config", {{"type", "mongodb"}, {"connectionString", peer.uri()}}}};
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  for (const std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    const auto file = dir.path() / ("typed." + format);
    ipc.ok("exports_table", {{"connectionId", id},
                             {"databaseName", "app"},
                             {"table", "typed"},
                             {"format", format},
                             {"options", {{"filePath", file.string()}}}});
    Json config = {{"connectionId", id}, {"database", "app"}, {"tableName", "typed_copy"},
                   {"filePath", file.string()}, {"format", format}, {"options", Json::object()}};
    Json imported = ipc.ok("imports_from_" + format, {{"config", config}});
    EXPECT_EQ(imported["rowsImported"], 1) << imported.dump() << "\n" << slurp(file);
    const std::string insert = peer.received("\"insert\": \"typed_copy\"");
    ASSERT_FALSE(insert.empty()) << slurp(file);
    // The fragments are matched as text, spacing included. 9007199254740993 is 2^53 + 1, the first
    // integer a double cannot hold: it would come back ending in 2. 1.10 checks that the
    // Decimal128 keeps its trailing zero, and the date is given in milliseconds, so the .678 at
    // its end must survive.
    for (const char* typed : {R"("_id": {"$oid": "64b7f0c2a1b2c3d4e5f60718"})",
                              R"("at": {"$date": {"$numberLong": "1704164645678"}})",
                              R"("dec": {"$numberDecimal": "1.10"})",
                              R"("big": {"$numberLong": "9007199254740993"})", R"("name": "x")"}) {
      EXPECT_NE(insert.find(typed), std::string::npos) << typed << "\n" << insert << "\n" << slurp(file);
    }
  }
}

// Every BSON type the mock's own bson module decodes, with its edge values (wire_mock.py
// "bsontypes": one document {_id, type, v} a value), exported to CSV and JSON and imported back:
// the documents the mock receives are those it served; and each v shown by a query and written
// back through rows_update_cell is the value served. The cells that cannot come back are
// listed once, with the reason.
TEST(ExportImportRoundTripMongoDb, EveryBsonTypeComesBackAsServed) {
  QV_REQUIRE_MOCKUPDB();
  mongo::WirePeer peer("bsontypes");
  ASSERT_GT(peer.port(), 0);
  std::map<std::string, Json> served;
  std::vector<std::string> unsampled;
  // Reads the mock's list of what it serves, up to its end line or an empty line. "SERVED END"
  // starts like a document line, so the loop condition has to catch it before the rest of the line
  // is parsed as JSON.
  for (std::string line = peer.next_line(); !line.empty() && line != "SERVED END"; line = peer.next_line()) {
    if (line.rfind("UNSAMPLED ", 0) == 0) unsampled.push_back(line.substr(10));
    if (line.rfind("SERVED ", 0) == 0) {
      Json doc = Json::parse(line.substr(7));
      // Documents are keyed by the JSON text of their _id, so an _id of any type can be looked up.
      // The number 5 and the string "5" give different keys.
      served[doc["_id"].dump()] = doc;
    }
  }
  // Fails when the mock's decoder knows a type that no served document covers, so that a gap in
  // the samples is noticed and not taken for a pass.
  EXPECT_EQ(unsampled, std::vector<std::string>{}) << "BSON types the mock decodes that it serves no value of";
  ASSERT_FALSE(served.empty());
  // One allowed difference. path is the command it applies to. id has two meanings by its sign: 6
  // covers every document whose type is 6, while -15 covers the single document whose _id is 15.
  struct Loss {
    std::string path;
    int id;
    std::string reason;
  };
  // By the served documents' type numbers (wire_mock.py), or their _id where one value of a type is lost.
  const std::string mock_reads =
      "the mock's decoder reads the deprecated undefined, DBPointer and symbol types as null, a DBRef and a "
      "string: what it receives cannot show whether they were kept";
  const std::string csv_types =
      "CSV has no types: a document engine's CSV import reads numbers and Extended JSON wrappers as their "
      "types and every other field as a string (a string of digits or of a wrapper's text is read as the "
      "value it spells; a boolean, an object, an array as their text)";
  const std::string relaxed_long =
      "relaxed Extended JSON, the form the grid and the exports write, writes a 64-bit integer that fits "
      "32 bits as a plain number, read back as a 32-bit one";
  // Each command has its own entries, so what is accepted on one path is still checked on the
  // others. _id 48 is listed for both imports but not for rows_update_cell, where the value
  // therefore has to come back exactly.
  const std::vector<Loss> losses = {
      {"imports_from_csv", 6, mock_reads},    {"imports_from_json", 6, mock_reads},
      {"rows_update_cell", 6, mock_reads},    {"imports_from_csv", 12, mock_reads},
      {"imports_from_json", 12, mock_reads},  {"rows_update_cell", 12, mock_reads},
      {"imports_from_csv", 14, mock_reads},   {"imports_from_json", 14, mock_reads},
      {"rows_update_cell", 14, mock_reads},   {"imports_from_csv", 3, csv_types},
      {"imports_from_csv", 4, csv_types},     {"imports_from_csv", 8, csv_types},
      {"imports_from_csv", -15, csv_types},   {"imports_from_csv", -16, csv_types},
      {"imports_from_csv", -48, relaxed_long}, {"imports_from_json", -48, relaxed_long},
  };
  // The documents carry integers in canonical Extended JSON, so 6 is written {"$numberInt": "6"}
  // and the comparison is made against that wrapper and not against a plain number. It decides
  // only whether values are compared; the documents are still counted as received.
  auto lost = [&](const std::string& path, const Json& doc) {
    for (const Loss& l : losses) {
      if (l.path != path) continue;
      if (l.id < 0 && doc["_id"] == Json{{"$numberInt", std::to_string(-l.id)}}) return true;
      if (l.id > 0 && doc["type"] == Json{{"$numberInt", std::to_string(l.id)}}) return true;
    }
    return false;
  };
  TempDir dir;
  IpcHarness ipc;
  const Json form = {{"name", "mongo"},
                     {"type", "mongodb"},
                     {"config", {{"type", "mongodb"}, {"connectionString", peer.uri()}}}};
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  // Throws away the commands sent while connecting. Each later drain is meant to hold only what
  // followed the previous one.
  peer.drain();
  for (const std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    const auto file = dir.path() / ("bsontypes." + format);
    ipc.ok("exports_table", {{"connectionId", id}, {"databaseName", "app"}, {"table", "bsontypes"},
                             {"format", format}, {"options", {{"filePath", file.string()}}}});
    Json config = {{"connectionId", id}, {"database", "app"}, {"tableName", "bsontypes_copy"},
                   {"filePath", file.string()}, {"format", format}, {"options", Json::object()}};
    Json imported = ipc.ok("imports_from_" + std::string(format), {{"config", config}});
    EXPECT_EQ(imported["success"], true) << imported.dump() << "\n" << slurp(file);
    std::size_t received = 0;
    for (const std::string& command : peer.drain()) {
      const Json insert = Json::parse(command);
      // The drain also returns commands other than inserts, and one insert may carry several
      // documents, hence the inner loop.
      if (!insert.contains("insert")) continue;
      for (const Json& doc : insert["documents"]) {
        // Counted before any check, so a document whose value may be lost must still arrive.
        // Together with the total below this catches dropped documents that no comparison would
        // mention.
        ++received;
        const auto it = served.find(doc["_id"].dump());
        if (it == served.end()) {
          ADD_FAILURE() << "an _id the mock never served: " << doc.dump();
          continue;
        }
        if (lost("imports_from_" + std::string(format), doc)) continue;
        EXPECT_EQ(doc, it->second) << "imports_from_" << format << "\n" << slurp(file);
      }
    }
    EXPECT_EQ(received, served.size()) << slurp(file);
  }
  // The grid's cells, written back one by one.
  Json shown = exec_sql(ipc, id, "db.bsontypes.find()", no_auto_limit());
  // The positions of v and _id are looked up by name, so the order of the grid's columns does not
  // matter.
  std::size_t v = 0, key = 0;
  for (std::size_t c = 0; c < shown["columns"].size(); ++c) {
    if (shown["columns"][c]["name"] == "v") v = c;
    if (shown["columns"][c]["name"] == "_id") key = c;
  }
  ASSERT_EQ(shown["rows"].size(), served.size()) << shown.dump();
  peer.drain();
  for (const Json& row : shown["rows"]) {
    SCOPED_TRACE(row.dump());
    // Sends back exactly what the grid showed, key and value alike, as an edit that changes
    // nothing would. The server must then receive the value it served, with the type it had.
    IpcAnswer written = ipc.call("rows_update_cell", {{"connectionId", id}, {"table", "bsontypes"}, {"rowId", row[key]},
                                                      {"column", "v"}, {"newValue", row[v]},
                                                      {"databaseType", "mongodb"}, {"databaseName", "app"}});
    ASSERT_TRUE(written.ok) << written.value.dump();
    // The mock prints a command before it answers it.
    const auto commands = peer.drain(30);
    Json update;
    for (const std::string& command : commands) {
      Json parsed = Json::parse(command);
      // Other commands may come with the update, so the list is searched. If there are several
      // updates the last one is kept, and if there is none update stays null and the assertion
      // below stops the test.
      if (parsed.contains("update")) update = parsed;
    }
    ASSERT_TRUE(update.is_object()) << "no update was sent";
    const Json& q = update["updates"][0]["q"];
    const auto it = served.find(q["_id"].dump());
    ASSERT_NE(it, served.end()) << update.dump();
    // Asks about the served document and not the received one: an update command carries only the
    // filter and the new v, without the type field that lost reads.
    if (lost("rows_update_cell", it->second)) continue;
    EXPECT_EQ(update["updates"][0]["u"]["$set"]["v"], it->second["v"]) << update.dump();
  }
}

// SQLite cells that JSON has no value for, from any query: the infinities are shown as words (as
// PostgreSQL's are), and blobs of expressions and untyped columns come back from a CSV file as
// blobs, an integer as an integer, an empty text as an empty text.
TEST(ExportImportRoundTripSqlite, ExpressionsKeepTheirStorageClassesThroughCsv) {
  TempDir dir;
  IpcHarness ipc;
  const std::string id = ipc.connect_sqlite("expressions", (dir.path() / "e.db").string());
  Json shown = exec_sql(ipc, id, "SELECT 9e999 AS a, CAST('-1e999' AS NUMERIC) AS b, 1.5 AS c");
  EXPECT_EQ(shown["rows"], Json::parse(R"([["Infinity", "-Infinity", 1.5]])")) << shown.dump();
  // Columns without a declared type have no affinity, so SQLite stores the class the import bound
  // and typeof reports it unchanged.
  exec_sql(ipc, id, "CREATE TABLE t (x, y, z, w)");
  const auto file = dir.path() / "e.csv";
  // The cells are expressions, so no column declaration says what they are. The file alone has to
  // tell a blob from a text, and the empty text z from the empty blob w.
  Json exported = ipc.ok("exports_query", {{"connectionId", id},
                                           {"query", "SELECT X'0304' AS x, 7 AS y, '' AS z, X'' AS w"},
                                           {"databaseName", ""},
                                           {"format", "csv"},
                                           {"options", {{"filePath", file.string()}}}});
  Json config = {{"connectionId", id}, {"tableName", "t"}, {"filePath", file.string()},
                 {"format", "csv"}, {"options", Json::object()}};
  Json imported = ipc.ok("imports_from_csv", {{"config", config}});
  EXPECT_EQ(imported["rowsImported"], 1) << imported.dump() << slurp(file);
  // The integer is shown as the text "7" in the result, so typeof is what proves that an integer
  // was stored.
  Json stored = exec_sql(ipc, id, "SELECT hex(x), typeof(x), y, typeof(y), typeof(z), typeof(w) FROM t");
  EXPECT_EQ(stored["rows"], Json::parse(R"([["0304", "blob", "7", "integer", "text", "blob"]])")) << slurp(file);
}

// Columns the engine computes are left out of a table's SQL export, and an identity the engine
// always fills is written with OVERRIDING SYSTEM VALUE: the engine's own client and the program's
// SQL import take the file and make the same rows.
TEST(ExportGeneratedColumns, EnginesTakeTheExportedInserts) {
  TempDir dir;
  IpcHarness ipc;
  const auto file = dir.path() / "g.sql";
  // Serves SQLite and PostgreSQL, whose exports take an empty database name. The path is the same
  // for each export, so a file has to be used before the next one is written.
  auto export_table = [&](const std::string& id, const std::string& table) {
    ipc.ok("exports_table", {{"connectionId", id}, {"databaseName", ""}, {"table", table}, {"format", "sql"},
                             {"options", {{"filePath", file.string()}}}});
  };
  {
    SCOPED_TRACE("sqlite");
    const std::string db = (dir.path() / "g.db").string();
    const std::string id = ipc.connect_sqlite("generated", db);
    exec_sql(ipc, id, "CREATE TABLE g (id INTEGER PRIMARY KEY, a INT, v INT GENERATED ALWAYS AS (a * 2) VIRTUAL, "
                      "s TEXT GENERATED ALWAYS AS ('x' || a) STORED)");
    exec_sql(ipc, id, "INSERT INTO g (id, a) VALUES (1, 3), (2, NULL)");
    const std::string dump = "sqlite3 -bail " + shell_quote(db) + " 'SELECT * FROM g ORDER BY id'";
    const std::string before = run(dump).second;
    export_table(id, "g");
    run("sqlite3 " + shell_quote(db) + " 'DELETE FROM g'");
    // SQLite refuses an INSERT that names a generated column, so a status of 0 already shows that
    // v and s are not in the file. The print after it shows that they were computed again from a.
    // The table was emptied first, as the ids would collide.
    auto [status, out] = run("sqlite3 -bail " + shell_quote(db) + " < " + shell_quote(file.string()));
    EXPECT_EQ(status, 0) << out << slurp(file);
    EXPECT_EQ(run(dump).second, before) << slurp(file);
    run("sqlite3 " + shell_quote(db) + " 'DELETE FROM g'");
    Json imported = ipc.ok("imports_from_sql", {{"connectionId", id}, {"filePath", file.string()}});
    EXPECT_EQ(imported["success"], true) << imported.dump() << slurp(file);
    EXPECT_EQ(run(dump).second, before) << slurp(file);
    // A query's result columns that are the table's generated columns are left out alike.
    for (const std::string query : {"SELECT * FROM g", "SELECT s, id AS id, v, a FROM g"}) {
      SCOPED_TRACE(query);
      ipc.ok("exports_query", {{"connectionId", id}, {"query", query}, {"databaseName", ""}, {"format", "sql"},
                               {"options", {{"filePath", file.string()}, {"sqlTableName", "g"}}}});
      run("sqlite3 " + shell_quote(db) + " 'DELETE FROM g'");
      auto [replay_status, replay_out] = run("sqlite3 -bail " + shell_quote(db) + " < " + shell_quote(file.string()));
      EXPECT_EQ(replay_status, 0) << replay_out << slurp(file);
      EXPECT_EQ(run(dump).second, before) << slurp(file);
      run("sqlite3 " + shell_quote(db) + " 'DELETE FROM g'");
      Json again = ipc.ok("imports_from_sql", {{"connectionId", id}, {"filePath", file.string()}});
      EXPECT_EQ(again["success"], true) << again.dump() << slurp(file);
      EXPECT_EQ(run(dump).second, before) << slurp(file);
    }
  }
  {
    SCOPED_TRACE("mariadb");
    // Used as a plain helper outside the fixture, so open and close are called by hand here.
    MariaDbEngine maria;
    const std::string missing = maria.open(ipc);
    if (!missing.empty()) {
      if (ci_mode()) GTEST_FAIL() << missing_server_message(missing);
      // Returns from the whole test and not only from this block, so the PostgreSQL part below
      // runs only where MariaDB is available as well.
      GTEST_SKIP() << missing_server_message(missing);
    }
    const std::string t = maria.query_table("g");
    exec_sql(ipc, maria.id, "CREATE TABLE " + t + " (id int PRIMARY KEY, a int, v int AS (a * 2) VIRTUAL, "
                            "s varchar(20) AS (CONCAT('x', a)) PERSISTENT)");
    exec_sql(ipc, maria.id, "INSERT INTO " + t + " (id, a) VALUES (1, 3), (2, NULL)");
    const std::string dump = "SELECT * FROM " + t + " ORDER BY id";
    const std::string before = maria.client(dump);
    ASSERT_FALSE(before.empty());
    struct Export {
      std::string command;
      Json args;
    };
    // The last query shows the generated column v under the name twice and gives the table an
    // alias. It can be left out only by knowing which column it comes from, since its shown name
    // matches nothing in the table.
    const std::vector<Export> exports = {
        {"exports_table", {{"table", "g"}}},
        {"exports_query", {{"query", "SELECT * FROM " + t}}},
        {"exports_query", {{"query", "SELECT s, a, id, v AS twice FROM " + t + " AS x"}}},
    };
    for (const Export& e : exports) {
      SCOPED_TRACE(e.args.dump());
      // Puts the two source rows back before each export, so a failed replay or import in one
      // round does not spoil the next.
      maria.client("DELETE FROM " + t + "; INSERT INTO " + t + " (id, a) VALUES (1, 3), (2, NULL)");
      Json args = e.args;
      args["connectionId"] = maria.id;
      args["databaseName"] = maria.database();
      args["format"] = "sql";
      args["options"] = {{"filePath", file.string()}, {"sqlTableName", "g"}};
      ipc.ok(e.command, args);
      maria.client("DELETE FROM " + t);
      // No output from the client means that it took every statement. The program's import is
      // tried afterwards on a table emptied again, so each of the two has to fill it alone.
      EXPECT_EQ(maria.client_file(file), "") << slurp(file);
      EXPECT_EQ(maria.client(dump), before) << slurp(file);
      maria.client("DELETE FROM " + t);
      Json imported = ipc.ok("imports_from_sql", {{"connectionId", maria.id}, {"filePath", file.string()},
                                                  {"database", maria.database()}});
      EXPECT_EQ(imported["success"], true) << imported.dump() << slurp(file);
      EXPECT_EQ(maria.client(dump), before) << slurp(file);
    }
    maria.close(ipc);
  }
  {
    SCOPED_TRACE("postgres");
    PostgresEngine pg;
    const std::string missing = pg.open(ipc);
    if (!missing.empty()) {
      if (ci_mode()) GTEST_FAIL() << missing_server_message(missing);
      GTEST_SKIP() << missing_server_message(missing);
    }
    const std::string t = pg.table("g");
    exec_sql(ipc, pg.id, "CREATE TABLE " + t + " (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, a int, "
                         "twice int GENERATED ALWAYS AS (a * 2) STORED)");
    // The identity values are not those a fresh table would give.
    exec_sql(ipc, pg.id, "INSERT INTO " + t + " (a) VALUES (1), (5), (NULL)");
    // Leaves the ids 2 and 3. Deleting rows does not set the identity's sequence back, so INSERTs
    // without the ids would now give 4 and 5, and only a file that carries the ids can bring the
    // same rows back.
    exec_sql(ipc, pg.id, "DELETE FROM " + t + " WHERE id = 1");
    const std::string before = pg.dump("g", "");
    ASSERT_FALSE(before.empty());
    export_table(pg.id, t);
    EXPECT_EQ(pg.replay("sql", file, "g", ""), before) << slurp(file);
    exec_sql(ipc, pg.id, "DELETE FROM " + t);
    Json imported = ipc.ok("imports_from_sql", {{"connectionId", pg.id}, {"filePath", file.string()}});
    EXPECT_EQ(imported["success"], true) << imported.dump() << slurp(file);
    EXPECT_EQ(pg.dump("g", ""), before) << slurp(file);
    // A query's result columns that are a table's generated columns are left out of its inserts.
    const std::string q = pg.table("gq");
    exec_sql(ipc, pg.id, "CREATE TABLE " + q + " (id int PRIMARY KEY, a int, twice int GENERATED ALWAYS AS (a * 2) STORED)");
    exec_sql(ipc, pg.id, "INSERT INTO " + q + " (id, a) VALUES (1, 3), (2, NULL)");
    const std::string query_before = pg.dump("gq", "");
    // Under the name doubled and through a table alias, twice must still be recognised as
    // generated. PostgreSQL refuses an explicit value for it, and replay would then return the
    // client's message in place of the rows.
    for (const std::string& query : {"SELECT * FROM " + q, "SELECT twice AS doubled, a, id FROM " + q + " AS x"}) {
      SCOPED_TRACE(query);
      ipc.ok("exports_query", {{"connectionId", pg.id}, {"query", query}, {"databaseName", ""}, {"format", "sql"},
                               {"options", {{"filePath", file.string()}, {"sqlTableName", q}}}});
      EXPECT_EQ(pg.replay("sql", file, "gq", ""), query_before) << slurp(file);
    }
    pg.close(ipc);
  }
}

// MariaDB matches column names in any letter case, and so does the import: a file's "BL" is the
// table's blob column bl (its Base64 is bytes), "Y" its YEAR (0 is 0000, not 2000).
TEST(ImportColumnNames, MariaDbNamesInAnotherLetterCaseKeepTheirColumnsTypes) {
  TempDir dir;
  IpcHarness ipc;
  MariaDbEngine maria;
  const std::string missing = maria.open(ipc);
  if (!missing.empty()) {
    if (ci_mode()) GTEST_FAIL() << missing_server_message(missing);
    GTEST_SKIP() << missing_server_message(missing);
  }
  const std::string t = maria.query_table("names");
  exec_sql(ipc, maria.id, "CREATE TABLE " + t + " (id int PRIMARY KEY, bl blob, vb varbinary(8), y year)");
  struct Case {
    const char* command;
    std::string body;
  };
  // Both files give the same values in different ids. //4A is the Base64 of ff fe 00 and AP8= that
  // of 00 ff. If the names were not matched to their columns, the Base64 letters themselves would
  // be stored and hex would show those.
  const Case cases[] = {
      {"imports_from_csv", "ID,BL,Vb,Y\n1,//4A,AP8=,0000\n"},
      {"imports_from_json", R"([{"ID": 2, "BL": "//4A", "Vb": "AP8=", "Y": "0000"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto path = dir.path() / "names.in";
    // The stream is a temporary that closes at the end of this statement, so the body is fully
    // written before the import opens the file.
    std::ofstream(path, std::ios::binary) << c.body;
    Json config = {{"connectionId", maria.id}, {"database", maria.database()}, {"tableName", "names"},
                   {"filePath", path.string()}, {"format", "csv"}, {"options", Json::object()}};
    Json result = ipc.ok(c.command, {{"config", config}});
    EXPECT_EQ(result["success"], true) << result.dump();
    EXPECT_EQ(result["errors"], Json::array()) << result.dump();
  }
  EXPECT_EQ(maria.client("SELECT id, hex(bl), hex(vb), y FROM " + t + " ORDER BY id"),
            "1\tFFFE00\t00FF\t0000\n2\tFFFE00\t00FF\t0000\n");
  maria.close(ipc);
}

// A number beyond every double fits no numeric column: the import refuses its row, whatever the
// engine would make of its text (SQLite's affinity turns it into an infinity).
TEST(ImportNumberRange, ANumberBeyondTheDoublesIsAnErrorNeverAnInfinity) {
  TempDir dir;
  IpcHarness ipc;
  const std::string id = ipc.connect_sqlite("range", (dir.path() / "r.db").string());
  exec_sql(ipc, id, "CREATE TABLE n (k INTEGER, i INTEGER, r REAL, d NUMERIC, t TEXT)");
  // k tells the cases apart in the final read, and stored says whether the row is expected to
  // reach the table.
  struct Case {
    std::string command;
    std::string body;
    bool stored;
  };
  const Case cases[] = {
      {"imports_from_json", R"([{"k": 1, "i": 1e999999}])", false},
      {"imports_from_json", R"([{"k": 2, "r": -1e400}])", false},
      {"imports_from_json", R"([{"k": 3, "d": 1e999999}])", false},
      {"imports_from_csv", "k,i\n4,1e999999\n", false},
      {"imports_from_csv", "k,r\n5,-1E400\n", false},
      // A text column keeps the text.
      {"imports_from_json", R"([{"k": 6, "t": 1e999999}])", true},
      {"imports_from_csv", "k,t\n7,1e999999\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto path = dir.path() / "n.in";
    std::ofstream(path, std::ios::binary) << c.body;
    // With skipErrors the call succeeds even though its row is refused. That lets the test read
    // the counts and the error from the result, where each refused file gives 0 rows and exactly
    // one error.
    Json config = {{"connectionId", id}, {"tableName", "n"}, {"filePath", path.string()},
                   {"format", "csv"}, {"options", {{"skipErrors", true}}}};
    Json result = ipc.ok(c.command, {{"config", config}});
    EXPECT_EQ(result["rowsImported"], c.stored ? 1 : 0) << result.dump();
    if (!c.stored) {
      ASSERT_EQ(result["errors"].size(), 1u) << result.dump();
      EXPECT_NE(result["errors"][0]["error"].get<std::string>().find("IMPORT_001"), std::string::npos)
          << result.dump();
    }
  }
  // Only the rows of the two text cases may be left. Their t holds 1e999999 letter for letter,
  // neither rounded nor turned into an infinity, and the numeric columns the files did not name
  // are NULL.
  Json stored = exec_sql(ipc, id, "SELECT k, typeof(i), typeof(r), typeof(d), t FROM n ORDER BY k");
  EXPECT_EQ(stored["rows"], Json::parse(R"([["6", "null", "null", "null", "1e999999"],
                                            ["7", "null", "null", "null", "1e999999"]])"));
}

}  // namespace
}  // namespace qv::test
