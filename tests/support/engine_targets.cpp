/*
 * Gives tests one interface over seven engines, with make_engine_target choosing the
 * implementation by name. open() prepares a place of the test's own, form() then describes
 * connections to it, and the query methods return text in the engine's dialect, so open() must
 * come before form(). PostgreSQL, MariaDB, ClickHouse and Redis need a configured server and keep
 * an admin connection that close() uses to clean up. SQLite works on a file, while SQL Server and
 * Oracle are played by fakes inside the test process, which also count writes without going
 * through a connection.
 */
#include "support/engine_targets.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "support/query_exec.hpp"
#include "support/tds_fake.hpp"
#include "support/test_servers.hpp"
#include "providers/database/oracle/oracle_connection.hpp"
#include "providers/database/oracle/oracle_loader.hpp"
#include "tools/oracle_fake/fake_oracle_client.hpp"

namespace qv::test {

// The process id separates test programs running at the same time, and the counter separates
// targets within one: process 4242 gives qv_run_4242_1, then qv_run_4242_2. The name holds only
// letters, digits and underscores, so it goes into SQL unquoted.
std::string per_test_name() {
  static std::atomic<int> counter{0};
  return "qv_run_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

namespace {

// An unset variable becomes an empty string here, and std::stoi on an empty port throws. Callers
// therefore ask missing_server() before they open a target or build a form.
std::string var(const char* name) { return server_var(name).value_or(""); }

// The first unset variable of the list.
std::optional<std::string> first_missing(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (!server_var(n)) return n;
  }
  return std::nullopt;
}

// An engine on a test server, reached through a connection of the target's own that makes and
// drops the test's database.
class ServerTarget : public EngineTarget {
 public:
  void close(IpcHarness& ipc) override {
    // An empty id means open() never got as far as creating the admin connection, so there is
    // nothing to drop. Otherwise the drops come first, because they run over the connection that
    // is closed afterwards.
    if (admin_.empty()) return;
    for (const std::string& sql : drop_statements()) execute_sql(ipc, admin_, sql);
    ipc.call("connections_disconnect", {{"id", admin_}});
  }

 protected:
  virtual std::vector<std::string> drop_statements() const = 0;
  // Connects the admin connection with the form.
  void connect_admin(IpcHarness& ipc, Json form) {
    form["name"] = "admin";
    // The id is stored before connecting, so close() knows the connection even when the connect
    // step fails.
    admin_ = ipc.ok("connections_create", {{"data", form}})["id"];
    ipc.ok("connections_connect", {{"id", admin_}});
  }
  std::string admin_;
  // Made once at construction, so the create statements, the forms and the drop statements all
  // speak of the same name.
  std::string name_ = per_test_name();
};

class PostgresTarget final : public ServerTarget {
 public:
  std::optional<std::string> missing_server() const override {
    return first_missing({"QV_TEST_PG_HOST", "QV_TEST_PG_PORT", "QV_TEST_PG_USER", "QV_TEST_PG_PASSWORD",
                          "QV_TEST_PG_DATABASE"});
  }
  // The admin connection uses the configured database, since the test's own does not exist yet. A
  // PostgreSQL session is bound to one database, so the table needs a second connection, made from
  // form(), which names the new database.
  void open(IpcHarness& ipc) override {
    connect_admin(ipc, pg_connection_form(var("QV_TEST_PG_HOST"), var("QV_TEST_PG_PORT"), var("QV_TEST_PG_USER"),
                                          var("QV_TEST_PG_PASSWORD"), var("QV_TEST_PG_DATABASE")));
    exec_sql(ipc, admin_, "CREATE DATABASE " + name_);
    Json setup_form = form(false, std::nullopt);
    setup_form["name"] = "setup";
    const std::string setup = ipc.ok("connections_create", {{"data", setup_form}})["id"];
    ipc.ok("connections_connect", {{"id", setup}});
    exec_sql(ipc, setup, "CREATE TABLE items (id int)");
    // This connection is needed only to create the table; the admin connection stays open for
    // close().
    ipc.ok("connections_disconnect", {{"id", setup}});
  }
  Json form(bool read_only, const std::optional<std::string>& secret) const override {
    Json f = pg_connection_form(var("QV_TEST_PG_HOST"), var("QV_TEST_PG_PORT"), var("QV_TEST_PG_USER"),
                                secret.value_or(var("QV_TEST_PG_PASSWORD")), name_);
    f["readOnly"] = read_only;
    return f;
  }
  bool has_transactions() const override { return true; }
  std::string numbered(int n) const override {
    return "SELECT g AS n FROM generate_series(1, " + std::to_string(n) + ") g ORDER BY g";
  }
  // Each row carries 2000 characters of padding, so 100 rows make about 200 KB. This fills buffers
  // with few rows, where numbered() needs many.
  std::string wide(int n) const override {
    return "SELECT g AS n, repeat('x', 2000) AS pad FROM generate_series(1, " + std::to_string(n) + ") g ORDER BY g";
  }
  std::string slow() const override { return "SELECT pg_sleep(60)"; }
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, so it is expected
  // as a string; a trip through a double would end in 992. The -0.5 is exact in binary and stays a
  // JSON number. The bytea value is expected as base64. The expected array has one entry per
  // selected column, in the same order.
  ValuesCase values() const override {
    return {"SELECT 9007199254740993::int8, 12345678901234567890.123456789::numeric, -0.5::float8, true, "
            "E'O''Brien \"q\" \\\\ \\u00e9 \\u2713\\n', NULL::text, '\\x48656c6c6f'::bytea, '2024-02-29'::date",
            // numeric as the server's text, its scale with it.
            Json::parse(R"(["9007199254740993", "12345678901234567890.123456789", -0.5, true,
                            "O'Brien \"q\" \\ é ✓\n", null, "SGVsbG8=", "2024-02-29"])")};
  }

 private:
  std::vector<std::string> drop_statements() const override {
    // PostgreSQL refuses to drop a database that still has sessions; FORCE ends those a test left
    // open.
    return {"DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"};
  }
};

class MariaDbTarget final : public ServerTarget {
 public:
  std::optional<std::string> missing_server() const override {
    return first_missing({"QV_TEST_MYSQL_HOST", "QV_TEST_MYSQL_PORT", "QV_TEST_MYSQL_USER", "QV_TEST_MYSQL_PASSWORD",
                          "QV_TEST_MYSQL_DATABASE"});
  }
  void open(IpcHarness& ipc) override {
    // make_form is called directly because form() would name the test's database, which the next
    // statement creates.
    connect_admin(ipc, make_form(false, var("QV_TEST_MYSQL_PASSWORD"), var("QV_TEST_MYSQL_DATABASE")));
    exec_sql(ipc, admin_, "CREATE DATABASE " + name_ + " CHARACTER SET utf8mb4");
    // A MariaDB session can reach any database by a qualified name, so the admin connection makes
    // the table itself and no setup connection is needed.
    exec_sql(ipc, admin_, "CREATE TABLE " + name_ + ".items (id int)");
  }
  Json form(bool read_only, const std::optional<std::string>& secret) const override {
    return make_form(read_only, secret.value_or(var("QV_TEST_MYSQL_PASSWORD")), name_);
  }
  bool has_transactions() const override { return true; }
  // seq_1_to_N is a virtual table of MariaDB's sequence engine: seq_1_to_3 yields 1, 2 and 3 with
  // no stored data.
  std::string numbered(int n) const override {
    return "SELECT seq AS n FROM seq_1_to_" + std::to_string(n) + " ORDER BY seq";
  }
  std::string wide(int n) const override {
    return "SELECT seq AS n, REPEAT('x', 2000) AS pad FROM seq_1_to_" + std::to_string(n) + " ORDER BY seq";
  }
  std::string slow() const override { return "SELECT SLEEP(60)"; }
  // The accented letter and the check mark are written as UTF-8 bytes in the SQL, while the
  // backslash escapes are resolved by the server. The decimal is cast from a quoted string so that
  // its digits go straight to DECIMAL(30, 9).
  ValuesCase values() const override {
    return {"SELECT CAST(9007199254740993 AS SIGNED), CAST('12345678901234567890.123456789' AS DECIMAL(30, 9)), "
            "CAST(-0.5 AS DOUBLE), 'O\\'Brien \"q\" \\\\ \xC3\xA9 \xE2\x9C\x93\\n', NULL, X'48656c6c6f', "
            "DATE '2024-02-29'",
            Json::parse(R"(["9007199254740993", "12345678901234567890.123456789", -0.5, "O'Brien \"q\" \\ é ✓\n",
                            null, "SGVsbG8=", "2024-02-29"])")};
  }

 private:
  static Json make_form(bool read_only, const std::string& password, const std::string& database) {
    Json config = {{"type", "mariadb"},
                   {"host", var("QV_TEST_MYSQL_HOST")},
                   {"port", std::stoi(var("QV_TEST_MYSQL_PORT"))},
                   {"database", database},
                   {"auth", {{"type", "password"}, {"username", var("QV_TEST_MYSQL_USER")}, {"password", password}}}};
    return {{"name", "maria"}, {"type", "mariadb"}, {"readOnly", read_only}, {"config", config}};
  }
  std::vector<std::string> drop_statements() const override { return {"DROP DATABASE IF EXISTS " + name_}; }
};

class ClickHouseTarget final : public ServerTarget {
 public:
  std::optional<std::string> missing_server() const override {
    return first_missing(
        {"QV_TEST_CLICKHOUSE_HOST", "QV_TEST_CLICKHOUSE_PORT", "QV_TEST_CLICKHOUSE_USER", "QV_TEST_CLICKHOUSE_PASSWORD"});
  }
  void open(IpcHarness& ipc) override {
    // The empty database name makes make_form leave the key out, as the test's database is still
    // to be created.
    connect_admin(ipc, make_form(false, var("QV_TEST_CLICKHOUSE_PASSWORD"), ""));
    exec_sql(ipc, admin_, "CREATE DATABASE " + name_);
    // A MergeTree table must state its sorting key, hence the ORDER BY in the definition.
    exec_sql(ipc, admin_, "CREATE TABLE " + name_ + ".items (id UInt64) ENGINE = MergeTree ORDER BY id");
  }
  Json form(bool read_only, const std::optional<std::string>& secret) const override {
    return make_form(read_only, secret.value_or(var("QV_TEST_CLICKHOUSE_PASSWORD")), name_);
  }
  // system.numbers starts at 0 and has no end: the + 1 makes the rows start at 1, and the inner
  // LIMIT has to stop the read before the outer query sorts.
  std::string numbered(int n) const override {
    // system.numbers: a read-only connection may not call table functions.
    return "SELECT n FROM (SELECT number + 1 AS n FROM system.numbers LIMIT " + std::to_string(n) + ") ORDER BY n";
  }
  // The padding is the printed array [0,1,...,499]: 1390 digits, 499 commas and 2 brackets, 1891
  // characters a row, close to the 2000 of the other engines.
  std::string wide(int n) const override {
    return "SELECT n, pad FROM (SELECT number + 1 AS n, toString(range(500)) AS pad FROM system.numbers LIMIT " +
           std::to_string(n) + ") ORDER BY n";
  }
  // The filter on a hash forces the server to compute over the hundred billion numbers instead of
  // answering the count from the known size.
  std::string slow() const override {
    return "SELECT count() FROM numbers(100000000000) WHERE sipHash64(number) = 1";
  }
  // The decimal is passed as a string because ClickHouse would read a bare literal with a fraction
  // as Float64 and lose digits. There is no binary column here, so the expected row is one entry
  // shorter than MariaDB's.
  ValuesCase values() const override {
    return {"SELECT toInt64(9007199254740993), toDecimal128('12345678901234567890.123456789', 9), toFloat64(-0.5), "
            "'O\\'Brien \"q\" \\\\ \xC3\xA9 \xE2\x9C\x93\\n', NULL, toDate('2024-02-29')",
            Json::parse(R"(["9007199254740993", "12345678901234567890.123456789", -0.5, "O'Brien \"q\" \\ é ✓\n",
                            null, "2024-02-29"])")};
  }

 private:
  static Json make_form(bool read_only, const std::string& password, const std::string& database) {
    Json config = {{"type", "clickhouse"},
                   {"host", var("QV_TEST_CLICKHOUSE_HOST")},
                   {"port", std::stoi(var("QV_TEST_CLICKHOUSE_PORT"))},
                   {"auth", {{"type", "password"}, {"username", var("QV_TEST_CLICKHOUSE_USER")}, {"password", password}}}};
    if (!database.empty()) config["database"] = database;
    return {{"name", "ch"}, {"type", "clickhouse"}, {"readOnly", read_only}, {"config", config}};
  }
  std::vector<std::string> drop_statements() const override { return {"DROP DATABASE IF EXISTS " + name_}; }
};

// Redis has sixteen numbered databases for everyone: the test's own name is a key prefix in one.
class RedisTarget final : public ServerTarget {
 public:
  std::optional<std::string> missing_server() const override {
    return first_missing({"QV_TEST_REDIS_HOST", "QV_TEST_REDIS_PORT", "QV_TEST_REDIS_PASSWORD"});
  }
  // Nothing is created but keys, so the admin connection can use the same form as the tests. The
  // lists are filled here once, because numbered() and wide() only read slices of them.
  void open(IpcHarness& ipc) override {
    connect_admin(ipc, form(false, std::nullopt));
    // RPUSH appends its arguments in order, so the list reads 1, 2, 3 and so on from index 0. All
    // elements go in one command, which saves 700 round trips.
    std::string push = "RPUSH " + key("numbers");
    for (int i = 1; i <= kNumbers; ++i) push += " " + std::to_string(i);
    exec_sql(ipc, admin_, push);
    std::string wide = "RPUSH " + key("wide");
    // Each element is its number followed directly by 2000 x characters, as a list element has no
    // second column for the padding.
    for (int i = 1; i <= kWide; ++i) wide += " " + std::to_string(i) + std::string(2000, 'x');
    exec_sql(ipc, admin_, wide);
    // The console's words have no escapes: quotes group, and an empty word is none.
    exec_sql(ipc, admin_, "HSET " + key("hash") + " text \"O'Brien \\ \xC3\xA9 \xE2\x9C\x93\" big 9007199254740993");
  }
  Json form(bool read_only, const std::optional<std::string>& secret) const override {
    Json config{{"type", "redis"},
                {"host", var("QV_TEST_REDIS_HOST")},
                {"port", std::stoi(var("QV_TEST_REDIS_PORT"))},
                {"auth", {{"type", "password"}, {"password", secret.value_or(var("QV_TEST_REDIS_PASSWORD"))}}},
                {"options", {{"db", 9}}}};
    return {{"name", "redis"}, {"type", "redis"}, {"readOnly", read_only}, {"config", config}};
  }
  // Both ends of LRANGE are inclusive, so n = 5 asks for 0 to 4, and n = 1000 is cut to 0 to 699.
  // n has to be at least 1: an end of -1 means the last element and would return the whole list.
  std::string numbered(int n) const override {
    return "LRANGE " + key("numbers") + " 0 " + std::to_string(std::min(n, kNumbers) - 1);
  }
  std::string wide(int n) const override {
    return "LRANGE " + key("wide") + " 0 " + std::to_string(std::min(n, kWide) - 1);
  }
  // A timeout of 0 makes BLPOP wait without limit, and no command here pushes to this key, so only
  // a cancel or a disconnect ends it.
  std::string slow() const override { return "BLPOP " + key("never") + " 0"; }
  std::string write() const override { return "RPUSH " + key("items") + " 1"; }
  // Each write() appends one element, so the list length is the number of writes; Redis answers 0
  // while the key does not exist.
  std::string count() const override { return "LLEN " + key("items"); }
  // HMGET answers with one array, so the expected row is a single cell holding three entries. The
  // field `absent` is never set by open() and comes back as null.
  ValuesCase values() const override {
    return {"HMGET " + key("hash") + " text big absent", Json::parse(R"([["O'Brien \\ é ✓", "9007199254740993", null]])")};
  }
  bool streams_in_batches() const override { return false; }

  // The number of elements open() stores. Asking for more rows gives only this many, so raise it
  // before a test relies on a larger result.
  static constexpr int kNumbers = 700;
  static constexpr int kWide = 100;

 private:
  std::string key(const std::string& name) const { return name_ + ":" + name; }
  // The database is shared, so keys are deleted by name. A new key suffix has to be added here or
  // it stays behind after the test; DEL ignores keys that were never made.
  std::vector<std::string> drop_statements() const override {
    return {"DEL " + key("numbers") + " " + key("wide") + " " + key("hash") + " " + key("items") + " " + key("never")};
  }
};

class SqliteTarget final : public EngineTarget {
 public:
  // Connecting to the path creates the file, and the setup connection adds the table and is
  // closed, so tests begin with no other connection on the file.
  void open(IpcHarness& ipc) override {
    file_ = (dir_.path() / (name_ + ".db")).string();
    const std::string setup = ipc.connect_sqlite("setup", file_);
    exec_sql(ipc, setup, "CREATE TABLE items (id INTEGER)");
    ipc.ok("connections_disconnect", {{"id", setup}});
  }
  void close(IpcHarness&) override {}
  // The secret is ignored, as a SQLite file has no login. `file_` is empty until open() has run.
  Json form(bool read_only, const std::optional<std::string>&) const override {
    return {{"name", "sqlite"}, {"type", "sqlite"}, {"readOnly", read_only},
            {"config", {{"type", "sqlite"}, {"filePath", file_}}}};
  }
  // No password: a file in a folder that does not exist.
  std::optional<std::string> failing_secret() const override { return std::nullopt; }
  // SQLite creates a missing file but not a missing folder, so opening this path has to fail.
  Json failing_form() const override {
    return {{"name", "sqlite"}, {"type", "sqlite"},
            {"config", {{"type", "sqlite"}, {"filePath", (dir_.path() / "absent" / "x.db").string()}}}};
  }
  bool has_transactions() const override { return true; }
  // The recursion begins at 1 and adds rows while n is below the limit: for 3 it yields 1, 2, 3.
  // The first row does not depend on the limit, so even 0 gives one row.
  std::string numbered(int n) const override {
    return "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < " + std::to_string(n) +
           ") SELECT n FROM g";
  }
  // hex() writes two digits per byte, so 1000 zero bytes become 2000 characters of padding.
  std::string wide(int n) const override {
    return "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < " + std::to_string(n) +
           ") SELECT n, hex(zeroblob(1000)) AS pad FROM g";
  }
  // The recursion has no stop condition, and the outer WHERE filters rows without ending it, so in
  // practice the query runs until it is interrupted.
  std::string slow() const override {
    return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c WHERE x < 2000000000";
  }
  // SQLite string literals know no backslash escapes: the backslash stands for itself and the
  // newline has to be added with char(10).
  ValuesCase values() const override {
    return {"SELECT 9007199254740993, -0.5, 'O''Brien \"q\" \\ \xC3\xA9 \xE2\x9C\x93' || char(10), NULL, X'48656c6c6f'",
            Json::parse(R"(["9007199254740993", -0.5, "O'Brien \"q\" \\ é ✓\n", null, "SGVsbG8="])")};
  }

 private:
  TempDir dir_;
  std::string name_ = per_test_name();
  std::string file_;
};

// SQL Server through the scripted TDS server, which accepts any login: one server per test.
class MssqlTarget final : public EngineTarget {
 public:
  void open(IpcHarness&) override {
    // The handler gets its own shared_ptr to the counter instead of `this`, so it does not depend
    // on the target object while the server runs.
    auto inserted = inserted_;
    fake_ = std::make_unique<tds::Server>([inserted](const tds::Request& req, tds::Session& session) {
      script(req, session, *inserted);
    });
  }
  void close(IpcHarness&) override { fake_.reset(); }
  // The port comes from the running fake, so this is valid only between open() and close().
  Json form(bool read_only, const std::optional<std::string>& secret) const override {
    return make_form(read_only, secret.value_or("secret"), fake_->port());
  }
  // Nothing listens on port 1.
  Json failing_form() const override { return make_form(false, kNotTheSecret, 1); }
  std::string numbered(int n) const override { return "SELECT n FROM numbers(" + std::to_string(n) + ")"; }
  std::string wide(int n) const override { return "SELECT n, pad FROM wide(" + std::to_string(n) + ")"; }
  // The script sends all n rows here even when the statement carries a limit, so a test can see
  // whether the client side stops reading by itself.
  std::optional<std::string> flooding(int n) const override {
    return "SELECT n FROM flood(" + std::to_string(n) + ")";
  }
  std::string slow() const override { return "WAITFOR DELAY '00:01:00'"; }
  std::optional<long> outside_count() const override { return inserted_->load(); }
  ValuesCase values() const override {
    return {"SELECT values_row", Json::parse(R"(["9007199254740993", -0.5, true, "O'Brien \"q\" \\ é ✓\n", null,
                                                "SGVsbG8="])")};
  }

 private:
  static Json make_form(bool read_only, const std::string& password, int port) {
    Json config = {{"type", "mssql"},
                   {"host", "127.0.0.1"},
                   {"port", port},
                   {"database", "master"},
                   {"auth", {{"type", "password"}, {"username", "sa"}, {"password", password}}},
                   {"ssl", {{"mode", "disable"}}}};
    return Json{{"name", "mssql"}, {"type", "mssql"}, {"readOnly", read_only}, {"config", config}};
  }
  // Answers by looking for known pieces of text, first match wins. The pieces searched for start
  // with the space before `n`, not with SELECT, so they are still found after a TOP has been
  // written in between.
  static void script(const tds::Request& req, tds::Session& session, std::atomic<long>& inserted) {
    using tds::Cell;
    using tds::ColType;
    tds::Reply r;
    const std::string& sql = req.sql;
    const std::size_t numbers = sql.find(" n FROM numbers(");
    const std::size_t wide = sql.find(" n, pad FROM wide(");
    const std::size_t flood = sql.find(" n FROM flood(");
    if (numbers != std::string::npos || wide != std::string::npos) {
      // The automatic limit wraps the statement and fetches its first rows, or writes a TOP in.
      const std::size_t at = numbers != std::string::npos ? numbers : wide;
      // 16 and 18 are the lengths of the two search texts, so parsing starts at the number and
      // std::stoi stops at the closing bracket.
      int n = std::stoi(sql.substr(at + (numbers != std::string::npos ? 16 : 18)));
      if (const auto f = sql.find("FETCH NEXT "); f != std::string::npos) n = std::min(n, std::stoi(sql.substr(f + 11)));
      // Only a TOP ahead of the matched text counts, with or without brackets: "SELECT TOP (501) n
      // FROM numbers(2000)" yields min(2000, 501) = 501 rows.
      if (const auto t = sql.find("TOP "); t != std::string::npos && t < at) {
        n = std::min(n, std::stoi(sql.substr(t + 4 + (sql[t + 4] == '(' ? 1 : 0))));
      }
      if (wide != std::string::npos) {
        r.columns({{"n", ColType::Int, 4}, {"pad", ColType::NVarChar}});
      } else {
        r.columns({{"n", ColType::Int, 4}});
      }
      for (int i = 1; i <= n; ++i) {
        if (wide != std::string::npos) {
          r.row({Cell::int_value(i, 4), Cell::text(std::string(2000, 'x'))});
        } else {
          r.row({Cell::int_value(i, 4)});
        }
        // Rows go out in pieces once more than 16384 bytes have gathered, so the client can
        // receive the first ones while later ones are still being made.
        if (r.bytes().size() > 16384) session.send(r);
      }
      r.done(static_cast<std::uint64_t>(n));
    } else if (flood != std::string::npos) {
      // Every row asked for, whatever limit the statement says.
      const int n = std::stoi(sql.substr(flood + 14));
      r.columns({{"n", ColType::Int, 4}});
      for (int i = 1; i <= n; ++i) {
        r.row({Cell::int_value(i, 4)});
        if (r.bytes().size() > 16384) session.send(r);
      }
      r.done(static_cast<std::uint64_t>(n));
    } else if (sql.rfind("WAITFOR", 0) == 0) {
      // An attention is how a TDS client cancels a request. When one arrives the function returns
      // and skips session.finish below.
      if (session.wait_attention(std::chrono::seconds(60))) return;
    } else if (sql.rfind("INSERT INTO items", 0) == 0) {
      // The comparison turns the new total into a row count of 1: the third insert raises it to 3,
      // and 3 > 0 reports one row. Only statements that begin with the INSERT are counted.
      r.done(static_cast<std::uint64_t>(++inserted > 0));
    } else if (sql.find("count(*) FROM items") != std::string::npos) {
      r.columns({{"", ColType::Int, 4}}).row({Cell::int_value(inserted.load(), 4)}).done(1);
    } else if (sql.find("SELECT values_row") != std::string::npos) {
      r.columns({{"big", ColType::Int, 8}, {"f", ColType::Float, 8}, {"b", ColType::Bit, 1}, {"t", ColType::NVarChar},
                 {"n", ColType::NVarChar}, {"bin", ColType::VarBinary}});
      // These cells must stay in step with the expected array in values().
      r.row({Cell::int_value(9007199254740993, 8), Cell::float_value(-0.5, 8), Cell::bit(true),
             Cell::text("O'Brien \"q\" \\ \xC3\xA9 \xE2\x9C\x93\n"), Cell::null(), Cell::binary("Hello")});
      r.done(1);
    } else if (sql == "SELECT 1" || sql.empty()) {
      r.columns({{"", ColType::Int, 4}}).row({Cell::int_value(1, 4)}).done(1);
    } else {
      // Any other statement is answered without columns or rows, so statements the script does not
      // know still get a reply.
      r.done(0, false, false);
    }
    session.finish(r);
  }

  std::shared_ptr<std::atomic<long>> inserted_ = std::make_shared<std::atomic<long>>(0);
  std::unique_ptr<tds::Server> fake_;
};

// Oracle through the fake client library, installed for the test; its server is the process's.
class OracleTarget final : public EngineTarget {
 public:
  // The fake server outlives each test, so rules and log entries of an earlier one are cleared
  // first. Its count of committed writes is not reset, which is why the current value is kept as a
  // baseline.
  void open(IpcHarness&) override {
    ora::reset_loaded_client_for_tests();
    ora::set_client_library_for_tests(ora::fake::make_fake_library());
    ora::fake::server().clear_rules();
    ora::fake::server().clear_log();
    client_dir_ = (dir_.path() / "tools" / "oracle-instantclient-23").string();
    ora::fake::write_fake_client(client_dir_, 23);
    written_before_ = ora::fake::server().committed_writes();
    // The rules capture nothing, so they stay valid after the target is gone: close() leaves them
    // on the server until the next open(). Returning nullopt passes on a statement the rule does
    // not know.
    ora::fake::server().add_rule([](const std::string& sql, const std::vector<ora::Bind>&)
                                     -> std::optional<ora::fake::ScriptedResult> {
      const std::size_t at = sql.find("wide_rows(");
      if (at == std::string::npos) return std::nullopt;
      ora::fake::ScriptedResult r;
      r.columns.resize(2);
      r.columns[0].name = "N";
      r.columns[0].type = ora::OracleType::Number;
      r.columns[1].name = "PAD";
      for (int i = 1, n = std::stoi(sql.substr(at + 10)); i <= n; ++i) {
        r.rows.push_back({ora::Value(std::to_string(i)), ora::Value(std::string(2000, 'x'))});
      }
      return r;
    });
    // One number a row, as the other engines' numbered rows; whatever FETCH FIRST the statement carries.
    ora::fake::server().add_rule([](const std::string& sql, const std::vector<ora::Bind>&)
                                     -> std::optional<ora::fake::ScriptedResult> {
      const std::size_t at = sql.find("numbers(");
      if (at == std::string::npos) return std::nullopt;
      ora::fake::ScriptedResult r;
      r.columns.resize(1);
      r.columns[0].name = "N";
      r.columns[0].type = ora::OracleType::Number;
      for (int i = 1, n = std::stoi(sql.substr(at + 8)); i <= n; ++i) r.rows.push_back({ora::Value(std::to_string(i))});
      return r;
    });
  }
  // Takes the fake library out again and drops the client loaded from it, so later tests in this
  // process do not keep using it.
  void close(IpcHarness&) override {
    ora::set_client_library_for_tests(nullptr);
    ora::reset_loaded_client_for_tests();
  }
  Json form(bool read_only, const std::optional<std::string>& secret) const override {
    return {{"name", "ora"},
            {"type", "oracle"},
            {"readOnly", read_only},
            {"config",
             {{"type", "oracle"}, {"host", "db.example"}, {"port", 1521}, {"database", "ORCLPDB1"},
              {"auth", {{"type", "password"}, {"username", "scott"}, {"password", secret.value_or("tiger")}}},
              {"options", {{"oracleInstantClientDir", client_dir_}}}}}};
  }
  // The fake refuses the password "wrong".
  Json failing_form() const override { return form(false, std::string("wrong")); }
  std::optional<std::string> failing_secret() const override { return std::nullopt; }
  std::string numbered(int n) const override { return "SELECT * FROM numbers(" + std::to_string(n) + ")"; }
  std::string wide(int n) const override { return "SELECT * FROM wide_rows(" + std::to_string(n) + ")"; }
  // The rule for numbers( ignores any row limit in the statement, so the ordinary query already
  // floods.
  std::optional<std::string> flooding(int n) const override { return numbered(n); }
  std::string slow() const override { return "SELECT slow(60000) FROM dual"; }
  std::optional<long> outside_count() const override {
    // If 7 writes were committed before open() and the server now counts 9, this test made 2.
    // Writes not yet committed do not show.
    return static_cast<long>(ora::fake::server().committed_writes() - written_before_);
  }
  // The raw string needs its own delimiter: the text "(ref cursor)" contains a bracket followed by
  // a quote, which would end a plain raw string early.
  ValuesCase values() const override {
    // A value of each type of the fake's all_types row; an infinite BINARY_DOUBLE is null.
    return {"SELECT * FROM all_types",
            Json::parse(R"js(["O'Brien", "été", "ab  ", "n", "AAAR3sAAEAAAACXAAA", "Cv8=", 1.5, null,
                            "12345678901234567890", "3.14", "2024-02-29 00:00:00", "2024-01-02 03:04:05.500",
                            "2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05.000123-05:30", "03 04:05:06.700",
                            "01-02", "long text", "n text", "aGk=", null, "(ref cursor)", true, "(object)", "long",
                            "AQID", "{\"a\":1}", "<a/>", "-9223372036854775808", "18446744073709551615"])js")};
  }

 private:
  TempDir dir_;
  std::string client_dir_;
  std::uint64_t written_before_ = 0;
};

}  // namespace

// Names are compared exactly, and an unknown one gives a null pointer, which the caller has to
// check. The target is only constructed here; open() does the work on the server, file or fake.
std::unique_ptr<EngineTarget> make_engine_target(const std::string& name) {
  if (name == "postgres") return std::make_unique<PostgresTarget>();
  if (name == "mariadb") return std::make_unique<MariaDbTarget>();
  if (name == "clickhouse") return std::make_unique<ClickHouseTarget>();
  if (name == "redis") return std::make_unique<RedisTarget>();
  if (name == "sqlite") return std::make_unique<SqliteTarget>();
  if (name == "mssql") return std::make_unique<MssqlTarget>();
  if (name == "oracle") return std::make_unique<OracleTarget>();
  return nullptr;
}

}  // namespace qv::test
