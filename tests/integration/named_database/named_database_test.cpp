// Every command of the access table that names a database works on that database, not on the
// connection's own: each one runs against a connection whose own database holds a table of the
// same name, and the engine's own client says where the effect landed.
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "api/command_access.hpp"
#include "integration/mongodb/wire_peer.hpp"
#include "support/client_text.hpp"
#include "support/ipc_harness.hpp"
#include "support/pg_admin.hpp"
#include "support/query_exec.hpp"
#include "support/tds_fake.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

// An unset variable reads as empty text. Some worlds pass these values to std::stoi, which throws
// on empty text, so missing() has to be checked before open().
std::string var(const char* name) { return server_var(name).value_or(""); }

// Reads the bytes as they are, without newline translation. A file that cannot be opened gives
// empty text, which expect_other_not_own then reports because "other" is not in it.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes off line ends only and leaves blanks alone, so "1|own\n" becomes "1|own" and a lone line
// feed becomes empty text, which rows() uses for a table without rows.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Selects which cases run on an engine. Sql and Keys worlds have real servers whose state is read
// afterwards; Documents and Tds worlds are scripted peers without data, where the test looks at
// the database each recorded command addressed.
enum class Family { Sql, Keys, Documents, Tds };

// An engine with two databases of the test's own: `own`, the connection's, and `other`, the one
// each command names. Its checks read the server through the engine's own client.
class World {
 public:
  virtual ~World() = default;
  virtual Family family() const { return Family::Sql; }
  // Names the first thing the engine needs and does not have, or nothing when it can run. The test
  // asks before open(), and the answer decides between skipping and, in CI, failing.
  virtual std::optional<std::string> missing() const = 0;
  // Makes both databases and the connection on `own`.
  virtual void open(IpcHarness& ipc) = 0;
  // Runs after the harness has been shut down, so implementations reach the server by their own
  // client and leave the harness alone.
  virtual void close(IpcHarness& ipc) = 0;
  // Runs a statement of the test's own in a database, outside the program.
  virtual void sql(const std::string& database, const std::string& text) = 0;
  // The rows of `table` as "id|v" joined by ",", in id order; "-" when the table is not there.
  virtual std::string rows(const std::string& database, const std::string& table) = 0;
  // The commands the engine does not offer, with why.
  virtual std::map<std::string, std::string> not_offered() const { return {}; }
  virtual std::string create_table(const std::string& table) const {
    return "CREATE TABLE " + table + " (id int PRIMARY KEY, v varchar(40))";
  }
  // A function answering 41, in the engine's own words.
  virtual std::string create_function(const std::string& name) const {
    return "CREATE FUNCTION " + name + "() RETURNS int RETURN 41";
  }
  // A table qualified with its database, for statements of the test's own.
  virtual std::string in(const std::string& database, const std::string& table) const {
    return database + "." + table;
  }

  // A table in both databases (one row each, "own" and "other") and one only in `other`; the
  // case's name for the pair.
  std::string fresh() {
    // Names count up within a world: the first call gives t1 and only_t1, the second t2 and
    // only_t2. The cases share the two databases, so a reused name would meet the tables an
    // earlier case left behind.
    const std::string t = "t" + std::to_string(++tables_);
    // The row's text tells the databases apart: after this, t1 reads "1|own" in one and "1|other"
    // in the other. A command that goes astray therefore changes or returns the wrong word.
    for (const std::string& db : {own, other}) {
      sql(db, create_table(t));
      sql(db, "INSERT INTO " + in(db, t) + " VALUES (1, '" + (db == own ? "own" : "other") + "')");
    }
    // Gives `other` two tables for each one in `own`, which the databases_get_info case counts on.
    // The table stays empty, and a command that looks for it in `own` does not find it.
    sql(other, create_table("only_" + t));
    return t;
  }
  bool has_table(const std::string& database, const std::string& table) {
    // An empty table gives "" and still counts as present; "-" alone means absent.
    return rows(database, table) != "-";
  }
  // For the scripted peers: the database each command the peer received since the last look
  // addressed, a tab, and the command.
  virtual std::vector<std::string> addressed() { return {}; }

  std::string own;
  std::string other;
  std::string id;
  IpcHarness* ipc = nullptr;
  TempDir files;

 protected:
  std::string connect(IpcHarness& harness, const Json& form) {
    std::string made = harness.ok("connections_create", {{"data", form}})["id"];
    harness.ok("connections_connect", {{"id", made}});
    return made;
  }
  int tables_ = 0;
};

// The first server variable of the list that is not set.
std::optional<std::string> first_unset(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (!server_var(n)) return std::string(n);
  }
  return std::nullopt;
}

std::string unique_name(const std::string& prefix) {
  // Joins the process id and a running number: in process 4711 the first call may give
  // qv_nd_own_4711_1 and the next qv_nd_other_4711_2. The counter is shared by all worlds of the
  // process, so names do not repeat between engines.
  static int counter = 0;
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

class PostgresWorld final : public World {
 public:
  std::optional<std::string> missing() const override {
    return first_unset(
        {"QV_TEST_PG_HOST", "QV_TEST_PG_PORT", "QV_TEST_PG_USER", "QV_TEST_PG_PASSWORD"});
  }
  void open(IpcHarness& harness) override {
    own = unique_name("qv_nd_own");
    other = unique_name("qv_nd_other");
    // A database cannot be created from a session inside it, so the administrator logs in to the
    // server's standing database. Both are made before the connection form is sent, because that
    // form names `own`.
    AdminSession admin(login(), var("QV_TEST_PG_DATABASE"));
    admin.exec("CREATE DATABASE " + own);
    admin.exec("CREATE DATABASE " + other);
    id = connect(harness,
                 pg_connection_form(var("QV_TEST_PG_HOST"), var("QV_TEST_PG_PORT"),
                                    var("QV_TEST_PG_USER"), var("QV_TEST_PG_PASSWORD"), own));
  }
  void close(IpcHarness&) override {
    // Again from the standing database, as PostgreSQL refuses to drop the one a session is in.
    // WITH (FORCE) ends other sessions still open on the two.
    AdminSession admin(login(), var("QV_TEST_PG_DATABASE"));
    for (const std::string& db : {own, other})
      admin.exec_quietly("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  }
  void sql(const std::string& database, const std::string& text) override {
    // A PostgreSQL session is bound to one database, so each statement gets a session of its own
    // in the database asked for. The temporary is destroyed at the end of the line, so the next
    // drop does not meet it.
    AdminSession(login(), database).exec(text);
  }
  std::string rows(const std::string& database, const std::string& table) override {
    AdminSession s(login(), database);
    // The catalogue is asked first, because selecting from a table that is not there would be an
    // error and not the "-" callers expect.
    if (s.value("SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename = '" +
                table + "'") == "0") {
      return "-";
    }
    // string_agg over no rows is NULL; coalesce turns it into "", the mark of an empty table. Two
    // rows give a text such as "1|other,2|batch".
    return s.value("SELECT coalesce(string_agg(id || '|' || v, ',' ORDER BY id), '') FROM " +
                   table);
  }
  // The session is already in the right database, and PostgreSQL would read db.table as a schema
  // and a table.
  std::string in(const std::string&, const std::string& table) const override { return table; }
  std::string create_function(const std::string& name) const override {
    return "CREATE FUNCTION " + name + "() RETURNS int LANGUAGE sql AS 'SELECT 41'";
  }

 private:
  static PgLogin login() {
    return {var("QV_TEST_PG_HOST"), var("QV_TEST_PG_PORT"), var("QV_TEST_PG_USER"),
            var("QV_TEST_PG_PASSWORD"), ""};
  }
};

class MariaDbWorld final : public World {
 public:
  std::optional<std::string> missing() const override {
    return first_unset({"QV_TEST_MYSQL_HOST", "QV_TEST_MYSQL_PORT", "QV_TEST_MYSQL_USER",
                        "QV_TEST_MYSQL_PASSWORD"});
  }
  void open(IpcHarness& harness) override {
    own = unique_name("qv_nd_own");
    other = unique_name("qv_nd_other");
    // No default database is given, because neither exists yet. The client takes both statements
    // in one text, split at the semicolon.
    client("", "CREATE DATABASE " + own + "; CREATE DATABASE " + other);
    Json config = {{"type", "mariadb"},
                   {"host", var("QV_TEST_MYSQL_HOST")},
                   {"port", std::stoi(var("QV_TEST_MYSQL_PORT"))},
                   {"database", own},
                   {"auth",
                    {{"type", "password"},
                     {"username", var("QV_TEST_MYSQL_USER")},
                     {"password", var("QV_TEST_MYSQL_PASSWORD")}}}};
    id = connect(harness, {{"name", "maria"}, {"type", "mariadb"}, {"config", config}});
  }
  void close(IpcHarness&) override {
    client("", "DROP DATABASE IF EXISTS " + own + "; DROP DATABASE IF EXISTS " + other);
  }
  void sql(const std::string& database, const std::string& text) override {
    client(database, text);
  }
  std::string rows(const std::string& database, const std::string& table) override {
    if (trimmed(client("", "SELECT count(*) FROM information_schema.tables WHERE table_schema = '" +
                               database + "' AND table_name = '" + table + "'")) == "0") {
      return "-";
    }
    return trimmed(
        client(database,
               "SELECT coalesce(group_concat(concat(id, '|', v) ORDER BY id), '') FROM " + table));
  }

 private:
  static std::string client(const std::string& database, const std::string& text) {
    ::setenv("MYSQL_PWD", var("QV_TEST_MYSQL_PASSWORD").c_str(), 1);
    // The switches -B and -N give plain rows without headings, which the cases compare word for
    // word. Errors go to the same output, so a failed statement shows up as odd text in a
    // comparison. The statement stands in double quotes on a shell line, so it must not contain
    // double quotes, dollar signs or backticks.
    return command_output("mariadb --no-defaults -B -N -h '" + var("QV_TEST_MYSQL_HOST") +
                          "' -P '" + var("QV_TEST_MYSQL_PORT") + "' -u '" +
                          var("QV_TEST_MYSQL_USER") + "' " + database + " -e \"" + text +
                          "\" 2>&1");
  }
};

class ClickHouseWorld final : public World {
 public:
  std::optional<std::string> missing() const override {
    return first_unset({"QV_TEST_CLICKHOUSE_HOST", "QV_TEST_CLICKHOUSE_PORT",
                        "QV_TEST_CLICKHOUSE_TCP_PORT", "QV_TEST_CLICKHOUSE_USER",
                        "QV_TEST_CLICKHOUSE_PASSWORD"});
  }
  void open(IpcHarness& harness) override {
    own = unique_name("qv_nd_own");
    other = unique_name("qv_nd_other");
    // One statement per call, as each is handed to the client's -q by itself. The program connects
    // on QV_TEST_CLICKHOUSE_PORT while this client uses QV_TEST_CLICKHOUSE_TCP_PORT, so both must
    // lead to the same server.
    client("CREATE DATABASE " + own);
    client("CREATE DATABASE " + other);
    Json config = {{"type", "clickhouse"},
                   {"host", var("QV_TEST_CLICKHOUSE_HOST")},
                   {"port", std::stoi(var("QV_TEST_CLICKHOUSE_PORT"))},
                   {"database", own},
                   {"auth",
                    {{"type", "password"},
                     {"username", var("QV_TEST_CLICKHOUSE_USER")},
                     {"password", var("QV_TEST_CLICKHOUSE_PASSWORD")}}}};
    id = connect(harness, {{"name", "ch"}, {"type", "clickhouse"}, {"config", config}});
  }
  void close(IpcHarness&) override {
    client("DROP DATABASE IF EXISTS " + own);
    client("DROP DATABASE IF EXISTS " + other);
  }
  void sql(const std::string& database, const std::string& text) override {
    // The statements of fresh() name their tables; a bare CREATE TABLE goes to the database.
    std::string statement = text;
    // The client is started without a database, so a bare name would land in the default one. For
    // qv_nd_other_7_2, "CREATE TABLE t1 (...)" becomes "CREATE TABLE qv_nd_other_7_2.t1 (...)".
    // Text that does not start with these words passes unchanged; the inserts of fresh() come
    // qualified through in().
    const std::string head = "CREATE TABLE ";
    if (statement.rfind(head, 0) == 0)
      statement = head + database + "." + statement.substr(head.size());
    client(statement);
  }
  std::string create_table(const std::string& table) const override {
    // ClickHouse tables need an engine, and MergeTree takes a sort order where the other engines
    // take a key. That order does not make id unique.
    return "CREATE TABLE " + table + " (id Int32, v String) ENGINE = MergeTree ORDER BY id";
  }
  std::string rows(const std::string& database, const std::string& table) override {
    if (trimmed(client("SELECT count() FROM system.tables WHERE database = '" + database +
                       "' AND name = '" + table + "'")) == "0") {
      return "-";
    }
    // Built to the same shape as the other engines' rows: the inner query sorts and glues "id|v",
    // the outer one collects the lines and joins them with commas. No rows give an empty array and
    // so "".
    return trimmed(
        client("SELECT arrayStringConcat(groupArray(r), ',') FROM (SELECT concat(toString(id), "
               "'|', v) AS r "
               "FROM " +
               database + "." + table + " ORDER BY id)"));
  }
  std::map<std::string, std::string> not_offered() const override {
    // The keys must be spelt as in the access table, since the test skips a command by looking its
    // name up here. The reasons are for the reader; the run does not print them.
    return {{"rows_update", "ClickHouse 18.16 has no UPDATE statement"},
            {"rows_delete", "ClickHouse 18.16 has no DELETE statement"},
            {"structures_get_routine_ddl", "ClickHouse has no stored routines"},
            {"db_queries_explain", "ClickHouse 18.16 has no EXPLAIN"},
            {"db_queries_explain_analyze", "ClickHouse 18.16 has no EXPLAIN"},
            {"imports_from_sql", "SQL files are not imported into ClickHouse"},
            {"cli_databases_create", "ClickHouse has no command-line tools here"}};
  }

 private:
  static std::string client(const std::string& text) {
    // TSVRaw prints values without escapes, so the joined rows arrive as they were built. As with
    // the MariaDB client, the shell sees the statement inside double quotes.
    return command_output("clickhouse-client --host '" + var("QV_TEST_CLICKHOUSE_HOST") +
                          "' --port '" + var("QV_TEST_CLICKHOUSE_TCP_PORT") + "' --user '" +
                          var("QV_TEST_CLICKHOUSE_USER") + "' --password '" +
                          var("QV_TEST_CLICKHOUSE_PASSWORD") + "' --format TSVRaw -q \"" + text +
                          "\" 2>&1");
  }
};

// Redis databases are numbered: the connection works on 13, the commands name 14; every key
// the test makes carries its own prefix.
class RedisWorld final : public World {
 public:
  Family family() const override { return Family::Keys; }
  std::optional<std::string> missing() const override {
    return first_unset({"QV_TEST_REDIS_HOST", "QV_TEST_REDIS_PORT", "QV_TEST_REDIS_PASSWORD"});
  }
  void open(IpcHarness& harness) override {
    // Nothing is created: numbered databases exist on the server already. The number 13 appears
    // again in the form's options and has to agree with `own`.
    own = "13";
    other = "14";
    prefix = unique_name("qv_nd");
    Json config{{"type", "redis"},
                {"host", var("QV_TEST_REDIS_HOST")},
                {"port", std::stoi(var("QV_TEST_REDIS_PORT"))},
                {"auth", {{"type", "password"}, {"password", var("QV_TEST_REDIS_PASSWORD")}}},
                {"options", {{"db", 13}}}};
    id = connect(harness, {{"name", "redis"}, {"type", "redis"}, {"config", config}});
  }
  void close(IpcHarness&) override {
    // Deletes the keys of key_in_both and the names the cases derive from them. A case that makes
    // a key with a new ending has to add that ending here.
    for (const std::string& db : {own, other}) {
      for (const std::string& key : keys)
        cli(db, "DEL " + key + " " + key + ":seed " + key + ":renamed " + key + ":in-other");
    }
  }
  // A text of the console's words, run in the numbered database.
  void sql(const std::string& database, const std::string& text) override { cli(database, text); }
  std::string rows(const std::string& database, const std::string& key) override {
    // Keys have no rows, so this tells presence alone: DUMP prints nothing for a missing key,
    // giving "-", and a serialised value otherwise, giving "+".
    return trimmed(cli(database, "DUMP " + key)).empty() ? "-" : "+";
  }
  std::string cli(const std::string& database, const std::string& words) {
    // The words stand unquoted on a shell line, so a star meant for Redis has to be quoted by the
    // caller, as '*' is in the stream cases. Errors arrive in the same text as answers.
    return command_output("redis-cli --no-auth-warning -h '" + var("QV_TEST_REDIS_HOST") +
                          "' -p '" + var("QV_TEST_REDIS_PORT") + "' -a '" +
                          var("QV_TEST_REDIS_PASSWORD") + "' -n " + database + " " + words +
                          " 2>&1");
  }
  // A key of the test's own, made in both databases as `make` words it ("SET {} x").
  std::string key_in_both(const std::string& make) {
    // With prefix qv_nd_4711_5 the first key is qv_nd_4711_5:1. `make` must contain {}, as replace
    // throws when the position is not found. The key is noted in `keys` before it is made, so
    // close() knows of it whatever happens next.
    const std::string key = prefix + ":" + std::to_string(++tables_);
    keys.push_back(key);
    std::string words = make;
    words.replace(words.find("{}"), 2, key);
    for (const std::string& db : {own, other}) cli(db, words);
    return key;
  }
  std::string prefix;
  std::vector<std::string> keys;
};

struct Case {
  std::set<Family> families;
  std::function<void(World&)> run;
};

std::string file_in(World& w, const std::string& name) { return (w.files.path() / name).string(); }

// The MongoDB wire mock answers by script, whatever the database: what it records is the
// database each command addressed.
class MongoWorld final : public World {
 public:
  Family family() const override { return Family::Documents; }
  std::optional<std::string> missing() const override {
    if (!mongo::mockupdb_available()) return std::string("python3-mockupdb");
    return std::nullopt;
  }
  void open(IpcHarness& harness) override {
    own = "app";
    other = "sales";
    peer = std::make_unique<mongo::WirePeer>("standalone");
    ASSERT_GT(peer->port(), 0);
    // The uri carries `own` as its database, so a command that ignored the name it was given would
    // be recorded with "app" and fail the comparison.
    id =
        connect(harness, {{"name", "mongo"},
                          {"type", "mongodb"},
                          {"config", {{"type", "mongodb"}, {"connectionString", peer->uri(own)}}}});
  }
  void close(IpcHarness&) override { peer.reset(); }
  void sql(const std::string&, const std::string&) override {}
  std::string rows(const std::string&, const std::string&) override { return "-"; }
  // The databases of the commands the mock received since the last call, the server's own
  // handshakes left out.
  std::vector<std::string> addressed() override {
    std::vector<std::string> out;
    for (const std::string& line : peer->drain()) {
      const Json doc = Json::parse(line, nullptr, false);
      if (!doc.is_object() || !doc.contains("$db") || doc.empty()) continue;
      // The first member of a MongoDB command is its name. The ones listed here concern the server
      // or the session and not the data of a database, so counting them would fail cases whose
      // command went to the right place.
      const std::string name = doc.begin().key();
      if (name == "hello" || name == "ismaster" || name == "isMaster" || name == "ping" ||
          name == "buildinfo" || name == "buildInfo" || name == "endSessions") {
        continue;
      }
      out.push_back(doc["$db"].get<std::string>() + "\t" + line);
    }
    return out;
  }
  std::map<std::string, std::string> not_offered() const override {
    return {{"rows_list", "the row commands build SQL statements, which MongoDB does not take"},
            {"rows_insert", "the row commands build SQL statements, which MongoDB does not take"},
            {"rows_update", "the row commands build SQL statements, which MongoDB does not take"},
            {"rows_delete", "the row commands build SQL statements, which MongoDB does not take"},
            {"tables_rename", "collections are not renamed through a statement (RES_003)"},
            {"tables_get_schema", "MongoDB has no column listing; nothing is sent"}};
  }
  std::unique_ptr<mongo::WirePeer> peer;
};

// The SQL Server fake answers the catalogue of one table, `qv_named_t (id int, v nvarchar)`, in
// whatever database; what it records is the database each statement on that table went to: the
// one it is qualified with, else the session's.
// The first part of a three-part name [database].[schema].[table] of the table in the text.
std::optional<std::string> three_part_database(const std::string& sql, const std::string& table) {
  const std::string tail = "[" + table + "]";
  // In "UPDATE [otherdb].[dbo].[qv_named_t]" the table is found at 23. The walk goes left from
  // there: first [dbo], which opens at 17, then [otherdb], which opens at 7. The parts are
  // therefore collected backwards, as dbo and otherdb, and the database is parts[1].
  for (std::size_t at = sql.find(tail); at != std::string::npos; at = sql.find(tail, at + 1)) {
    std::vector<std::string> parts;
    std::size_t end = at;
    // Each step needs "]." right before the current start; anything else, such as a blank after
    // FROM, ends the name. The length check keeps the two look-behinds inside the text.
    while (parts.size() < 2 && end >= 3 && sql[end - 1] == '.' && sql[end - 2] == ']') {
      const std::size_t open = sql.rfind('[', end - 2);
      if (open == std::string::npos) break;
      // Takes the text between the brackets: with open at 17 and end at 23 that is 23 - 2 - 17 - 1
      // = 3 characters, "dbo".
      parts.push_back(sql.substr(open + 1, end - 2 - open - 1));
      end = open;
    }
    // A name with fewer than three parts does not end the search; the next place the table occurs
    // is tried.
    if (parts.size() == 2) return parts[1];
  }
  return std::nullopt;
}

class MssqlWorld final : public World {
 public:
  static constexpr const char* kTable = "qv_named_t";
  Family family() const override { return Family::Tds; }
  std::optional<std::string> missing() const override { return std::nullopt; }
  void open(IpcHarness& harness) override {
    own = "owndb";
    other = "otherdb";
    fake = std::make_unique<tds::Server>(
        [](const tds::Request& req, tds::Session& session) { answer(req, session); },
        tds::Options{.database = own});
    Json config = {{"type", "mssql"},
                   {"host", "127.0.0.1"},
                   {"port", fake->port()},
                   {"database", own},
                   {"auth", {{"type", "password"}, {"username", "sa"}, {"password", "secret"}}},
                   {"ssl", {{"mode", "disable"}}}};
    id = connect(harness, {{"name", "fake"}, {"type", "mssql"}, {"config", config}});
  }
  void close(IpcHarness&) override { fake.reset(); }
  void sql(const std::string&, const std::string&) override {}
  std::string rows(const std::string&, const std::string&) override { return "-"; }
  std::vector<std::string> addressed() override {
    std::vector<std::string> out;
    for (const tds::Request& req : fake->requests()) {
      // Statements that do not mention the table, in their text or as a parameter's whole value,
      // are left out. The parameters have to be looked at because a parameterised query may carry
      // the name there alone.
      bool names_table = req.sql.find(kTable) != std::string::npos;
      for (const tds::Param& p : req.params) names_table = names_table || p.text == kTable;
      if (!names_table) continue;
      // A three-part name says its database first; a shorter one is the session's.
      std::string db = three_part_database(req.sql, kTable).value_or(req.database);
      // A catalogue query can name the database as a literal, N'otherdb', while the session stays
      // elsewhere; such a literal decides over the qualified name and the session.
      for (const std::string& name : {own, other}) {
        if (req.sql.find("N'" + name + "'") != std::string::npos) db = name;
      }
      out.push_back(db + "\t" + req.sql);
    }
    fake->clear_requests();
    return out;
  }
  std::unique_ptr<tds::Server> fake;

 private:
  static void answer(const tds::Request& req, tds::Session& session) {
    using tds::Cell;
    using tds::ColType;
    // The reply is picked by the first text that matches, so the order counts: the catalogue
    // queries are tested before the general SELECT on the table, which would otherwise catch those
    // that mention it by name and answer with a data row.
    tds::Reply r;
    const std::string& sql = req.sql;
    const bool rpc = req.kind == tds::Request::Kind::Rpc;
    // An RPC reports its row count in a done_in_proc and then closes with a done; a plain batch
    // puts the count into the done itself.
    auto count = [&](std::uint64_t n) {
      if (rpc)
        r.done_in_proc(n).done(0, false, false);
      else
        r.done(n);
    };
    if (sql.find("DB_NAME()") != std::string::npos) {
      r.columns({{"", ColType::NVarChar}}).row({Cell::text(req.database)}).done(1);
    } else if (sql.find("is_primary_key = 1") != std::string::npos) {
      r.columns({{"name", ColType::NVarChar}}).row({Cell::text("id")}).done(1);
    } else if (sql.find("FROM INFORMATION_SCHEMA.TABLES") != std::string::npos) {
      r.columns({{"TABLE_SCHEMA", ColType::NVarChar}, {"TABLE_NAME", ColType::NVarChar}, {"TABLE_TYPE", ColType::NVarChar}})
          .row({Cell::text("dbo"), Cell::text(kTable), Cell::text("BASE TABLE")})
          .done(1);
    } else if (sql.find("INFORMATION_SCHEMA.COLUMNS") != std::string::npos) {
      // The widths here and in the cells go together: NUMERIC_PRECISION is declared with width 1
      // and its cell is int_value(10, 1), while the Int columns of width 4 take cells of width 4.
      r.columns({{"COLUMN_NAME", ColType::NVarChar},
                 {"DATA_TYPE", ColType::NVarChar},
                 {"IS_NULLABLE", ColType::NVarChar},
                 {"COLUMN_DEFAULT", ColType::NVarChar},
                 {"CHARACTER_MAXIMUM_LENGTH", ColType::Int, 4},
                 {"NUMERIC_PRECISION", ColType::Int, 1},
                 {"NUMERIC_SCALE", ColType::Int, 4}});
      // These rows describe the columns that the data reply further down sends: id, an int that is
      // not null, and v, an nvarchar of up to 40 characters. The two replies have to change
      // together.
      r.row({Cell::text("id"), Cell::text("int"), Cell::text("NO"), Cell::null(), Cell::null(),
             Cell::int_value(10, 1), Cell::int_value(0, 4)});
      r.row({Cell::text("v"), Cell::text("nvarchar"), Cell::text("YES"), Cell::null(),
             Cell::int_value(40, 4), Cell::null(), Cell::null()});
      r.done(2);
    } else if (sql.rfind("SELECT", 0) == 0 && sql.find(kTable) != std::string::npos) {
      r.columns({{"id", ColType::Int, 4}, {"v", ColType::NVarChar}})
          .row({Cell::int_value(1, 4), Cell::text("x")})
          .done(1);
    } else if (sql.rfind("UPDATE", 0) == 0 || sql.rfind("INSERT", 0) == 0 ||
               sql.rfind("DELETE", 0) == 0) {
      count(1);
    } else if (sql == "SELECT 1" || sql.empty()) {
      r.columns({{"", ColType::Int, 4}}).row({Cell::int_value(1, 4)}).done(1);
    } else {
      // DROP, TRUNCATE and whatever else matches nothing above end here without a result. The fake
      // has the request on record either way, and that is what the cases look at.
      r.done(0, false, false);
    }
    session.finish(r);
  }
};

// A call naming `other` on a scripted peer: what it sends addresses `other` only (the peer's
// scripted answer may be an error; where the command went is what counts).
Case recorded_call(Family family, const std::string& command, Json args) {
  return {{family}, [command, args](World& w) {
            w.addressed();
            // The captured arguments are copied and "OTHER" is replaced in the copy: the table of
            // cases is built once for all engines, and the name differs between them, "sales" for
            // MongoDB and "otherdb" for SQL Server.
            Json a = args;
            for (auto& [key, value] : a.items()) {
              if (value == "OTHER") value = w.other;
              // A case gives an empty filePath as a placeholder; it becomes a file in the world's
              // directory named after the command, such as exports_table.out.
              if (value.is_object() && value.contains("filePath"))
                value["filePath"] = file_in(w, command + ".out");
            }
            if (a.contains("config")) {
              a["config"]["connectionId"] = w.id;
              a["config"]["database"] = w.other;
            } else {
              a["connectionId"] = w.id;
            }
            const IpcAnswer answer = w.ipc->call(command, a);
            const std::vector<std::string> databases = w.addressed();
            // An empty record would let the loop below pass without a check, so sending nothing is
            // a failure of its own.
            EXPECT_FALSE(databases.empty()) << command << " sent nothing: " << answer.value.dump();
            for (const std::string& sent : databases) {
              // The text up to the tab is the database, the rest is the command for the message:
              // "sales\t{...}" gives "sales". Each recorded command is checked, so one stray read
              // in `own` among correct ones fails the case.
              EXPECT_EQ(sent.substr(0, sent.find('\t')), w.other)
                  << command << " sent " << sent.substr(sent.find('\t') + 1);
            }
          }};
}

// ---- the cases ----

Json call_ok(World& w, const std::string& cmd, Json args) {
  args["connectionId"] = w.id;
  return w.ipc->ok(cmd, args);
}

// The own database's table is as fresh() left it.
void expect_own_untouched(World& w, const std::string& t) {
  // Checking `other` alone would miss a command that changed both databases. The single row
  // "1|own" is what fresh() put there.
  EXPECT_EQ(w.rows(w.own, t), "1|own") << t;
}

std::string written(const std::string& path) { return read_all(path); }

void expect_other_not_own(const std::string& text) {
  // This is a plain text search, so "own" must not occur inside any word of the text. A value such
  // as "unknown", or the name of the `own` database, would fail it just as the row of `own` does.
  EXPECT_NE(text.find("other"), std::string::npos) << text;
  EXPECT_EQ(text.find("own"), std::string::npos) << text;
}

// Redis: a key made in both databases, the command on `other`, then `check` reads both.
Case redis_case(const std::string& make, std::function<Json(const std::string& key)> args,
                std::function<void(RedisWorld&, const std::string& key)> check,
                const std::string& command) {
  // Everything is captured by copy, as the case lives in a static table long after the strings
  // passed in are gone. The cast holds because RedisWorld is the one world of the Keys family. The
  // database is added here, so `args` supplies just what is particular to the command.
  return {{Family::Keys}, [=](World& base) {
            auto& w = static_cast<RedisWorld&>(base);
            const std::string key = w.key_in_both(make);
            Json a = args(key);
            a["database"] = w.other;
            call_ok(w, command, a);
            check(w, key);
          }};
}

// The effect in one database as the Redis client prints it, and the other database unchanged.
std::function<void(RedisWorld&, const std::string&)> redis_reads(const std::string& words,
                                                                 const std::string& other_says,
                                                                 const std::string& own_says) {
  // For "LLEN {}" with "2" and "1", the list must have two elements in 14 and one in 13 after a
  // push. Both databases started alike, so the difference comes from the command.
  return [=](RedisWorld& w, const std::string& key) {
    std::string text = words;
    text.replace(text.find("{}"), 2, key);
    EXPECT_EQ(trimmed(w.cli(w.other, text)), other_says) << text;
    EXPECT_EQ(trimmed(w.cli(w.own, text)), own_says) << text;
  };
}

// Redis reads: the answer shows what `other` holds.
Case redis_read(const std::string& make, const std::string& command, const std::string& target_key,
                const std::string& other_only) {
  return {{Family::Keys}, [=](World& base) {
            auto& w = static_cast<RedisWorld&>(base);
            const std::string key = w.key_in_both(make);
            // The mark "in-other" goes into 14 through redis-cli, outside the program. The key
            // made above does not contain it, so finding it in the answer shows that 14 was read.
            std::string extra = other_only;
            extra.replace(extra.find("{}"), 2, key);
            w.cli(w.other, extra);
            // A scan takes a pattern, and the star lets it find the key's neighbour ending in
            // :in-other as well; the other commands take the key as it is.
            Json a = {{"database", w.other},
                      {"count", 100},
                      {target_key, target_key == "pattern" ? key + "*" : key}};
            if (command != "redis_xrevrange_paged") a["cursor"] = "0";
            const std::string text = call_ok(w, command, a).dump();
            EXPECT_NE(text.find("in-other"), std::string::npos) << command << " " << text;
          }};
}

const std::map<std::string, std::vector<Case>>& cases() {
  // Built on first use and kept for the whole run. One command may gather cases from several
  // families. A name must be spelt as in the access table: the test walks that table, so a case
  // under another name is not run.
  static const std::map<std::string, std::vector<Case>> table = [] {
    std::map<std::string, std::vector<Case>> c;
    const std::set<Family> sql{Family::Sql};
    c["connections_switch_database"].push_back(
        {sql, [](World& w) {
           const std::string t = w.fresh();
           w.ipc->ok("connections_switch_database",
                     {{"connectionId", w.id}, {"databaseName", w.other}});
           Json result = exec_sql(*w.ipc, w.id, "SELECT v FROM " + t);
           EXPECT_EQ(result["rows"].dump(), R"([["other"]])");
           // Later cases use the same connection and expect it on `own`, so it is switched back.
           w.ipc->ok("connections_switch_database",
                     {{"connectionId", w.id}, {"databaseName", w.own}});
         }});
    c["db_queries_execute_in_transaction"].push_back(
        {sql, [](World& w) {
           const std::string t = w.fresh();
           Json result = call_ok(
               w, "db_queries_execute_in_transaction",
               {{"database", w.other}, {"queries", {"INSERT INTO " + t + " VALUES (2, 'batch')"}}});
           EXPECT_EQ(result["success"], true) << result.dump();
           EXPECT_EQ(w.rows(w.other, t), "1|other,2|batch");
           expect_own_untouched(w, t);
         }});
    // The plan of a table only the named database holds.
    for (const char* command : {"db_queries_explain", "db_queries_explain_analyze"}) {
      c[command].push_back(
          {sql, [command](World& w) {
             const std::string t = w.fresh();
             // The plan's text is not looked at: run in `own`, the statement would fail for want
             // of the table, and call_ok would report it.
             call_ok(w, command, {{"database", w.other}, {"query", "SELECT * FROM only_" + t}});
           }});
    }
    c["databases_get_info"].push_back(
        {sql, [](World& w) {
           w.fresh();
           Json info = call_ok(w, "databases_get_info", {{"databaseName", w.other}});
           // `other` holds twice the tables of `own`.
           EXPECT_EQ(as_int(info["tableCount"]),
                     2 * w.ipc->ok("tables_list", {{"connectionId", w.id}}).size())
               << info.dump();
         }});
    for (const char* command : {"databases_create", "cli_databases_create"}) {
      c[command].push_back(
          {sql, [command](World& w) {
             const std::string made = unique_name("qv_nd_made");
             call_ok(w, command, {{"databaseName", made}});
             // The new database is proved by use: the engine's client makes a table in it, and
             // rows() gives "" for a table that is present and empty, where a missing one would
             // give "-".
             w.sql(made, w.create_table("probe"));
             EXPECT_EQ(w.rows(made, "probe"), "");
             // close() knows `own` and `other` only, so the case drops what it made.
             w.ipc->ok("databases_drop", {{"connectionId", w.id}, {"databaseName", made}});
           }});
    }
    c["databases_drop"].push_back(
        {sql, [](World& w) {
           const std::string made = unique_name("qv_nd_drop");
           w.ipc->ok("databases_create", {{"connectionId", w.id}, {"databaseName", made}});
           call_ok(w, "databases_drop", {{"databaseName", made}});
           const Json listed = w.ipc->ok("databases_list", {{"connectionId", w.id}});
           EXPECT_EQ(listed.dump().find(made), std::string::npos) << listed.dump();
         }});
    c["tables_list"].push_back(
        {sql, [](World& w) {
           const std::string t = w.fresh();
           const std::string text = call_ok(w, "tables_list", {{"database", w.other}}).dump();
           EXPECT_NE(text.find("only_" + t), std::string::npos) << text;
         }});
    c["tables_get_schema"].push_back(
        {sql, [](World& w) {
           const std::string t = w.fresh();
           Json schema =
               call_ok(w, "tables_get_schema", {{"databaseName", w.other}, {"table", "only_" + t}});
           EXPECT_EQ(schema["columns"].size(), 2U) << schema.dump();
         }});
    c["tables_rename"].push_back(
        {sql, [](World& w) {
           const std::string t = w.fresh();
           call_ok(w, "tables_rename",
                   {{"databaseName", w.other}, {"oldName", t}, {"newName", t + "_renamed"}});
           EXPECT_EQ(w.rows(w.other, t + "_renamed"), "1|other");
           expect_own_untouched(w, t);
         }});
    c["tables_drop"].push_back(
        {sql, [](World& w) {
           const std::string t = w.fresh();
           call_ok(w, "tables_drop", {{"databaseName", w.other}, {"table", t}});
           // t exists in both databases, so a drop in the wrong one would leave it here and fail
           // the next check as well.
           EXPECT_FALSE(w.has_table(w.other, t));
           expect_own_untouched(w, t);
         }});
    c["tables_truncate"].push_back(
        {sql, [](World& w) {
           const std::string t = w.fresh();
           call_ok(w, "tables_truncate", {{"databaseName", w.other}, {"table", t}});
           // The answer must be "" and not "-": the table has to survive the truncation.
           EXPECT_EQ(w.rows(w.other, t), "");
           expect_own_untouched(w, t);
         }});
    c["rows_list"].push_back(
        {sql, [](World& w) {
           const std::string t = w.fresh();
           expect_other_not_own(
               call_ok(w, "rows_list", {{"databaseName", w.other}, {"table", t}})["rows"].dump());
           // A table only the named database holds is found there.
           call_ok(w, "rows_list", {{"databaseName", w.other}, {"table", "only_" + t}});
         }});
    // The session's own database, named or left empty: the same key columns either way.
    c["rows_list"].push_back(
        {sql, [](World& w) {
           const std::string t = w.fresh();
           // Fetches a page and returns the names of the columns marked as primary key. On the way
           // it checks that no row of `other` came back, as both calls below mean `own`.
           auto keys = [&](const std::string& database) {
             const Json page = call_ok(w, "rows_list", {{"databaseName", database}, {"table", t}});
             EXPECT_EQ(page["rows"].dump().find("other"), std::string::npos) << page.dump();
             std::vector<std::string> out;
             for (const Json& column : page["columns"]) {
               if (column.value("primaryKey", false)) out.push_back(column.value("name", ""));
             }
             return out;
           };
           const std::vector<std::string> named = keys(w.own);
           EXPECT_EQ(keys(""), named) << "databaseName \"\"";
           // In ClickHouse id is a sort order and not a unique key, so there the two answers need
           // to agree without having to be "id".
           if (dynamic_cast<ClickHouseWorld*>(&w) == nullptr) {
             EXPECT_EQ(named, std::vector<std::string>{"id"});
           }
         }});
    c["rows_insert"].push_back(
        {sql, [](World& w) {
           const std::string t = w.fresh();
           call_ok(
               w, "rows_insert",
               {{"databaseName", w.other}, {"table", t}, {"data", {{"id", 2}, {"v", "inserted"}}}});
           EXPECT_EQ(w.rows(w.other, t), "1|other,2|inserted");
           expect_own_untouched(w, t);
         }});
    c["rows_update"].push_back({sql, [](World& w) {
                                  const std::string t = w.fresh();
                                  Json n = call_ok(w, "rows_update",
                                                   {{"databaseName", w.other},
                                                    {"table", t},
                                                    {"primaryKey", {{"id", 1}}},
                                                    {"data", {{"v", "updated"}}}});
                                  EXPECT_EQ(as_int(n), 1);
                                  EXPECT_EQ(w.rows(w.other, t), "1|updated");
                                  expect_own_untouched(w, t);
                                }});
    c["rows_delete"].push_back(
        {sql, [](World& w) {
           const std::string t = w.fresh();
           call_ok(w, "rows_delete",
                   {{"databaseName", w.other}, {"table", t}, {"primaryKey", {{"id", 1}}}});
           EXPECT_EQ(w.rows(w.other, t), "");
           expect_own_untouched(w, t);
         }});
    c["structures_get_table"].push_back(
        {sql, [](World& w) {
           const std::string t = w.fresh();
           Json s = call_ok(w, "structures_get_table",
                            {{"databaseName", w.other}, {"table", "only_" + t}});
           EXPECT_NE(s.dump().find("\"v\""), std::string::npos) << s.dump();
         }});
    c["structures_get_ddl"].push_back({sql, [](World& w) {
                                         const std::string t = w.fresh();
                                         const std::string ddl = call_ok(
                                             w, "structures_get_ddl",
                                             {{"databaseName", w.other}, {"table", "only_" + t}});
                                         EXPECT_NE(ddl.find("only_" + t), std::string::npos) << ddl;
                                         EXPECT_NE(ddl.find("id"), std::string::npos) << ddl;
                                       }});
    c["structures_get_routine_ddl"].push_back(
        {sql, [](World& w) {
           const std::string r = unique_name("qv_nd_fn");
           w.sql(w.other, w.create_function(r));
           const std::string ddl = call_ok(
               w, "structures_get_routine_ddl",
               {{"databaseName", w.other}, {"routineName", r}, {"routineType", "FUNCTION"}});
           EXPECT_NE(ddl.find("41"), std::string::npos) << ddl;
         }});
    c["structures_apply_changes"].push_back({sql, [](World& w) {
                                               const std::string t = w.fresh();
                                               Json result = call_ok(
                                                   w, "structures_apply_changes",
                                                   {{"databaseName", w.other},
                                                    {"table", "only_" + t},
                                                    {"statements", {"DROP TABLE only_" + t}}});
                                               EXPECT_EQ(result["success"], true) << result.dump();
                                               // The dropped table exists in `other` alone; in
                                               // `own` the statement would find nothing to drop and
                                               // the batch would fail.
                                               EXPECT_FALSE(w.has_table(w.other, "only_" + t));
                                             }});
    for (const char* command : {"schemas_get", "schemas_refresh"}) {
      c[command].push_back(
          {sql, [command](World& w) {
             const std::string t = w.fresh();
             const std::string text = call_ok(w, command, {{"database", w.other}}).dump();
             EXPECT_NE(text.find("only_" + t), std::string::npos) << text;
           }});
    }
    c["assistant_schema_context_get"].push_back(
        {sql, [](World& w) {
           const std::string t = w.fresh();
           // The schema cache was filled by the reads before this table was made.
           call_ok(w, "schemas_clear_cache", {{"database", w.other}});
           const std::string text =
               call_ok(w, "assistant_schema_context_get",
                       {{"databaseName", w.other}, {"tableNames", {"only_" + t}}})
                   .dump();
           EXPECT_NE(text.find("only_" + t), std::string::npos) << text;
         }});
    c["exports_query"].push_back({sql, [](World& w) {
                                    const std::string t = w.fresh();
                                    const std::string out = file_in(w, t + "_query.csv");
                                    call_ok(w, "exports_query",
                                            {{"databaseName", w.other},
                                             {"query", "SELECT v FROM " + t},
                                             {"format", "csv"},
                                             {"options", {{"filePath", out}}}});
                                    expect_other_not_own(written(out));
                                  }});
    c["exports_table"].push_back({sql, [](World& w) {
                                    const std::string t = w.fresh();
                                    const std::string out = file_in(w, t + "_table.csv");
                                    call_ok(w, "exports_table",
                                            {{"databaseName", w.other},
                                             {"table", t},
                                             {"format", "csv"},
                                             {"options", {{"filePath", out}}}});
                                    expect_other_not_own(written(out));
                                  }});
    c["exports_tables"].push_back({sql, [](World& w) {
                                     const std::string t = w.fresh();
                                     const std::string out = file_in(w, t + "_tables.csv");
                                     // The nested braces matter: `tables` is a list with one
                                     // object in it, and that object carries its own file path, so
                                     // the options stay empty.
                                     call_ok(w, "exports_tables",
                                             {{"databaseName", w.other},
                                              {"format", "csv"},
                                              {"tables", {{{"table", t}, {"filePath", out}}}},
                                              {"options", Json::object()}});
                                     expect_other_not_own(written(out));
                                   }});
    c["exports_database"].push_back(
        {sql, [](World& w) {
           const std::string t = w.fresh();
           const std::string out = file_in(w, t + "_dump.sql");
           call_ok(w, "exports_database",
                   {{"databaseName", w.other},
                    {"options", {{"filePath", out}, {"includeData", true}}}});
           // The dump covers the tables of `other`, those left by earlier cases included. None of
           // the values the cases write there may contain "own"; "batch", "updated" and "imported"
           // do not.
           expect_other_not_own(written(out));
         }});
    for (const auto& [command, body] :
         {std::pair{"imports_from_csv", "id,v\n2,imported\n"},
          std::pair{"imports_from_json", R"([{"id": 2, "v": "imported"}])"}}) {
      // C++17 does not let a lambda capture structured bindings as they are, and the pair holds
      // bare pointers; the lambda makes its own strings from them.
      c[command].push_back(
          {sql, [command = std::string(command), body = std::string(body)](World& w) {
             const std::string t = w.fresh();
             const std::string path = file_in(w, t + "_in.txt");
             // The stream is a temporary and closes at the end of the statement, so the file is
             // complete when the command opens it.
             std::ofstream(path, std::ios::binary) << body;
             Json config = {{"connectionId", w.id}, {"database", w.other},
                            {"tableName", t},       {"filePath", path},
                            {"format", "csv"},      {"options", Json::object()}};
             Json result = w.ipc->ok(command, {{"config", config}});
             EXPECT_EQ(result["success"], true) << result.dump();
             EXPECT_EQ(w.rows(w.other, t), "1|other,2|imported");
             expect_own_untouched(w, t);
           }});
    }
    c["imports_from_sql"].push_back({sql, [](World& w) {
                                       const std::string t = w.fresh();
                                       const std::string path = file_in(w, t + "_in.sql");
                                       std::ofstream(path, std::ios::binary)
                                           << "INSERT INTO " << t << " VALUES (2, 'imported');\n";
                                       Json result =
                                           call_ok(w, "imports_from_sql",
                                                   {{"database", w.other}, {"filePath", path}});
                                       EXPECT_EQ(result["success"], true) << result.dump();
                                       EXPECT_EQ(w.rows(w.other, t), "1|other,2|imported");
                                       expect_own_untouched(w, t);
                                     }});

    // Redis: the key browser's reads and edits, each on a key made in both databases.
    auto args_of = [](Json extra) {
      // Many key commands take fixed arguments plus the key, which is known when the case runs.
      // This turns the fixed ones into the function redis_case wants, and works on a copy so that
      // a second run starts from the same values.
      return [extra](const std::string& key) {
        Json a = extra;
        a["key"] = key;
        return a;
      };
    };
    // Here the mark is a second key, so the scan has to return a name. In the five cases below it
    // is a hash field, a set member, a list element, a sorted set member and a stream value.
    c["redis_scan_keys_paged"].push_back(
        redis_read("SET {} x", "redis_scan_keys_paged", "pattern", "SET {}:in-other x"));
    c["redis_hscan_paged"].push_back(
        redis_read("HSET {} f x", "redis_hscan_paged", "key", "HSET {} in-other x"));
    c["redis_sscan_paged"].push_back(
        redis_read("SADD {} x", "redis_sscan_paged", "key", "SADD {} in-other"));
    c["redis_lrange_paged"].push_back(
        redis_read("RPUSH {} x", "redis_lrange_paged", "key", "RPUSH {} in-other"));
    c["redis_zrange_paged"].push_back(
        redis_read("ZADD {} 1 x", "redis_zrange_paged", "key", "ZADD {} 2 in-other"));
    // The star asks Redis to number the entry itself, and the quotes keep the shell from replacing
    // it with file names.
    c["redis_xrevrange_paged"].push_back(
        redis_read("XADD {} '*' f x", "redis_xrevrange_paged", "key", "XADD {} '*' f in-other"));
    // The setup writes key:seed and leaves the key itself free, since the command has to create
    // it. GET on a key that is not there prints an empty line, so `own` is expected to answer "".
    c["redis_create_key"].push_back(redis_case(
        "SET {}:seed x",
        [](const std::string& key) {
          return Json{{"key", key}, {"payload", {{"kind", "string"}, {"value", "made"}}}};
        },
        redis_reads("GET {}", "made", ""), "redis_create_key"));
    c["redis_delete_key"].push_back(redis_case("SET {} x", args_of(Json::object()),
                                               redis_reads("EXISTS {}", "0", "1"),
                                               "redis_delete_key"));
    c["redis_rename_key"].push_back(redis_case(
        "SET {} x",
        [](const std::string& key) {
          return Json{{"oldKey", key}, {"newKey", key + ":renamed"}};
        },
        redis_reads("EXISTS {}", "0", "1"), "redis_rename_key"));
    c["redis_set_ttl"].push_back(redis_case(
        "SET {} x", args_of({{"ttlSeconds", 5000}}),
        [](RedisWorld& w, const std::string& key) {
          // Seconds may pass between the command and the check, so any positive value will do for
          // 14. In 13 the answer must be -1, which Redis gives for a key without an expiry.
          EXPECT_GT(std::stoi(trimmed(w.cli(w.other, "TTL " + key))), 0);
          EXPECT_EQ(trimmed(w.cli(w.own, "TTL " + key)), "-1");
        },
        "redis_set_ttl"));
    c["redis_set_string"].push_back(redis_case("SET {} x", args_of({{"value", "set"}}),
                                               redis_reads("GET {}", "set", "x"),
                                               "redis_set_string"));
    c["redis_hset_field"].push_back(
        redis_case("HSET {} f x", args_of({{"field", "f"}, {"value", "set"}}),
                   redis_reads("HGET {} f", "set", "x"), "redis_hset_field"));
    // The hash starts with two fields so that one remains, as Redis deletes a hash that loses its
    // last field. HLEN gives 1 in 14 and 2 in 13.
    c["redis_hdel_field"].push_back(redis_case("HSET {} f x g y", args_of({{"field", "f"}}),
                                               redis_reads("HLEN {}", "1", "2"),
                                               "redis_hdel_field"));
    c["redis_lset_at"].push_back(redis_case("RPUSH {} x", args_of({{"index", 0}, {"value", "set"}}),
                                            redis_reads("LINDEX {} 0", "set", "x"),
                                            "redis_lset_at"));
    // Length alone is compared, so one check fits both ends of the list: 1 + 1 = 2 in 14, still 1
    // in 13.
    for (const char* command : {"redis_lpush", "redis_rpush"}) {
      c[command].push_back(redis_case("RPUSH {} x", args_of({{"value", "pushed"}}),
                                      redis_reads("LLEN {}", "2", "1"), command));
    }
    for (const char* command : {"redis_lpop", "redis_rpop"}) {
      c[command].push_back(redis_case("RPUSH {} x y", args_of(Json::object()),
                                      redis_reads("LLEN {}", "1", "2"), command));
    }
    c["redis_sadd"].push_back(redis_case("SADD {} x", args_of({{"member", "y"}}),
                                         redis_reads("SCARD {}", "2", "1"), "redis_sadd"));
    c["redis_srem"].push_back(redis_case("SADD {} x y", args_of({{"member", "y"}}),
                                         redis_reads("SCARD {}", "1", "2"), "redis_srem"));
    c["redis_zadd"].push_back(redis_case("ZADD {} 1 x", args_of({{"member", "y"}, {"score", 2}}),
                                         redis_reads("ZCARD {}", "2", "1"), "redis_zadd"));
    c["redis_zrem"].push_back(redis_case("ZADD {} 1 x 2 y", args_of({{"member", "y"}}),
                                         redis_reads("ZCARD {}", "1", "2"), "redis_zrem"));
    c["redis_xadd"].push_back(redis_case("XADD {} '*' f x",
                                         args_of({{"fields", {{{"field", "f"}, {"value", "y"}}}}}),
                                         redis_reads("XLEN {}", "2", "1"), "redis_xadd"));
    // The id is given as 1-1 instead of '*', so that the case knows which entry to delete. A
    // stream stays when its last entry goes, and XLEN gives 0.
    c["redis_xdel"].push_back(redis_case("XADD {} 1-1 f x", args_of({{"id", "1-1"}}),
                                         redis_reads("XLEN {}", "0", "1"), "redis_xdel"));
    c["redis_flush_database"].push_back(
        {{Family::Keys}, [](World& base) {
           auto& w = static_cast<RedisWorld&>(base);
           const std::string key = w.key_in_both("SET {} x");
           // This empties database 14 as a whole and not just the test's keys, so the server used
           // must hold nothing there that is wanted. Other cases make their keys anew and do not
           // depend on the order.
           call_ok(w, "redis_flush_database", {{"database", w.other}});
           EXPECT_EQ(trimmed(w.cli(w.other, "DBSIZE")), "0");
           EXPECT_EQ(trimmed(w.cli(w.own, "EXISTS " + key)), "1");
         }});

    // MongoDB: each command's reads and writes address the named database.
    const Json file = {{"filePath", ""}};
    c["db_queries_execute_in_transaction"].push_back(
        recorded_call(Family::Documents, "db_queries_execute_in_transaction",
                      {{"database", "OTHER"}, {"queries", {"db.items.find()"}}}));
    c["db_queries_explain"].push_back(
        recorded_call(Family::Documents, "db_queries_explain",
                      {{"database", "OTHER"}, {"query", "db.items.find()"}}));
    c["db_queries_explain_analyze"].push_back(
        recorded_call(Family::Documents, "db_queries_explain_analyze",
                      {{"database", "OTHER"}, {"query", "db.items.find()"}}));
    c["databases_get_info"].push_back(
        recorded_call(Family::Documents, "databases_get_info", {{"databaseName", "OTHER"}}));
    c["tables_list"].push_back(
        recorded_call(Family::Documents, "tables_list", {{"database", "OTHER"}}));
    c["tables_get_schema"].push_back(recorded_call(
        Family::Documents, "tables_get_schema", {{"databaseName", "OTHER"}, {"table", "items"}}));
    c["tables_rename"].push_back(
        recorded_call(Family::Documents, "tables_rename",
                      {{"databaseName", "OTHER"}, {"oldName", "items"}, {"newName", "renamed"}}));
    c["tables_drop"].push_back(recorded_call(Family::Documents, "tables_drop",
                                             {{"databaseName", "OTHER"}, {"table", "items"}}));
    c["tables_truncate"].push_back(recorded_call(Family::Documents, "tables_truncate",
                                                 {{"databaseName", "OTHER"}, {"table", "items"}}));
    c["rows_list"].push_back(recorded_call(Family::Documents, "rows_list",
                                           {{"databaseName", "OTHER"}, {"table", "items"}}));
    c["rows_insert"].push_back(
        recorded_call(Family::Documents, "rows_insert",
                      {{"databaseName", "OTHER"}, {"table", "users"}, {"data", {{"a", 1}}}}));
    c["rows_update"].push_back(recorded_call(Family::Documents, "rows_update",
                                             {{"databaseName", "OTHER"},
                                              {"table", "items"},
                                              {"primaryKey", {{"_id", 1}}},
                                              {"data", {{"b", 2}}}}));
    c["rows_delete"].push_back(recorded_call(
        Family::Documents, "rows_delete",
        {{"databaseName", "OTHER"}, {"table", "items"}, {"primaryKey", {{"_id", 1}}}}));
    c["structures_get_table"].push_back(
        recorded_call(Family::Documents, "structures_get_table",
                      {{"databaseName", "OTHER"}, {"table", "items"}}));
    c["schemas_get"].push_back(
        recorded_call(Family::Documents, "schemas_get", {{"database", "OTHER"}}));
    c["schemas_refresh"].push_back(
        recorded_call(Family::Documents, "schemas_refresh", {{"database", "OTHER"}}));
    c["exports_query"].push_back(recorded_call(Family::Documents, "exports_query",
                                               {{"databaseName", "OTHER"},
                                                {"query", "db.items.find()"},
                                                {"format", "json"},
                                                {"options", file}}));
    c["exports_table"].push_back(recorded_call(
        Family::Documents, "exports_table",
        {{"databaseName", "OTHER"}, {"table", "items"}, {"format", "json"}, {"options", file}}));
    c["exports_database"].push_back(recorded_call(Family::Documents, "exports_database",
                                                  {{"databaseName", "OTHER"}, {"options", file}}));

    // SQL Server: each statement on the table goes to the named database.
    auto on_tds = [&c](const std::string& command, Json args) {
      // `c` is captured by reference, which holds because the helper is used while the table is
      // being built and is not stored. The arguments are moved into the case.
      c[command].push_back(recorded_call(Family::Tds, command, std::move(args)));
    };
    // The fake answers for this one table and addressed() looks for its name, so a case that used
    // another table would record nothing and fail.
    const std::string t = MssqlWorld::kTable;
    on_tds("db_queries_execute_in_transaction",
           {{"database", "OTHER"}, {"queries", {"SELECT * FROM " + t}}});
    on_tds("tables_get_schema", {{"databaseName", "OTHER"}, {"table", t}});
    on_tds("tables_rename",
           {{"databaseName", "OTHER"}, {"oldName", t}, {"newName", t + "_renamed"}});
    on_tds("tables_drop", {{"databaseName", "OTHER"}, {"table", t}});
    on_tds("tables_truncate", {{"databaseName", "OTHER"}, {"table", t}});
    on_tds("rows_list", {{"databaseName", "OTHER"}, {"table", t}});
    on_tds("rows_insert",
           {{"databaseName", "OTHER"}, {"table", t}, {"data", {{"id", 2}, {"v", "y"}}}});
    on_tds("rows_update", {{"databaseName", "OTHER"},
                           {"table", t},
                           {"primaryKey", {{"id", 1}}},
                           {"data", {{"v", "y"}}}});
    on_tds("rows_delete", {{"databaseName", "OTHER"}, {"table", t}, {"primaryKey", {{"id", 1}}}});
    on_tds("structures_get_ddl", {{"databaseName", "OTHER"}, {"table", t}});
    on_tds("exports_query", {{"databaseName", "OTHER"},
                             {"query", "SELECT * FROM " + t},
                             {"format", "csv"},
                             {"options", file}});
    on_tds("exports_table",
           {{"databaseName", "OTHER"}, {"table", t}, {"format", "csv"}, {"options", file}});
    // The dump lists the tables as the engine names their kinds, and reads each one.
    on_tds("exports_database", {{"databaseName", "OTHER"}, {"options", file}});
    return c;
  }();
  return table;
}

// Commands whose database argument reaches no engine effect this test can see, with why.
const std::map<std::string, std::string>& not_walked() {
  // These entries satisfy the coverage check below. The run itself finds no case for them and
  // moves on, so an entry that later gets a case can be taken out.
  static const std::map<std::string, std::string> reasons{
      {"tables_get_statistics", "answers RES_002 on every engine: nothing runs"},
      {"imports_from_excel", "refuses every file before it reaches a database"},
      {"backups_start", "the dump tool is handed the named database; covered by the backup tests"},
      {"restores_start",
       "the restore tool is handed the named database; covered by the backup tests"},
      {"assistant_chat_send",
       "needs an assistant service; its tools take the database as the schema context does"},
  };
  return reasons;
}

// The commands of the access table that take a database and can reach an engine.
std::vector<std::string> database_commands() {
  std::vector<std::string> out;
  for (const CommandAccessRow& row : command_access_rows()) {
    // A row without a database target has nothing to name, and one with access None is left out as
    // well. The result drives both tests below, so a new row in the access table is picked up
    // without a change here.
    if (row.target.database.empty() || row.access == DbAccess::None) continue;
    out.emplace_back(row.name);
  }
  return out;
}

class NamedDatabaseTest : public ::testing::TestWithParam<std::string> {};

TEST(NamedDatabaseTable, EveryDatabaseCommandOfTheAccessTableHasACase) {
  // Needs no server. A new command that takes a database fails here until it has a case or a
  // reason. One case of any family is enough for this check, so whoever adds one has to think of
  // the other engines.
  for (const std::string& command : database_commands()) {
    EXPECT_TRUE(cases().count(command) != 0 || not_walked().count(command) != 0)
        << command << " takes a database and has no case";
  }
}

std::unique_ptr<World> make_world(const std::string& name) {
  if (name == "postgres") return std::make_unique<PostgresWorld>();
  if (name == "mariadb") return std::make_unique<MariaDbWorld>();
  if (name == "clickhouse") return std::make_unique<ClickHouseWorld>();
  if (name == "mongodb") return std::make_unique<MongoWorld>();
  if (name == "mssql") return std::make_unique<MssqlWorld>();
  // Any name not listed above gives Redis, so a new engine needs a line here as well as an entry
  // in the list at the end.
  return std::make_unique<RedisWorld>();
}

TEST_P(NamedDatabaseTest, EveryCommandWorksOnTheDatabaseItNames) {
  // The world is declared before the harness and so outlives it: the directory of files is still
  // there when the harness goes.
  std::unique_ptr<World> world = make_world(GetParam());
  if (auto missing = world->missing()) {
    // Without its server an engine is skipped on a developer's machine and fails in CI, where a
    // skip could hide that it went untested.
    if (ci_mode()) GTEST_FAIL() << missing_server_message(*missing);
    GTEST_SKIP() << missing_server_message(*missing);
  }
  IpcHarness ipc;
  world->ipc = &ipc;
  world->open(ipc);
  const auto skipped = world->not_offered();
  // The cases share one connection and one pair of databases and run in the order of the access
  // table. A case must therefore leave the connection on `own` and take names of its own.
  for (const std::string& command : database_commands()) {
    auto it = cases().find(command);
    if (it == cases().end() || skipped.count(command) != 0) continue;
    for (const Case& c : it->second) {
      if (c.families.count(world->family()) == 0) continue;
      SCOPED_TRACE(GetParam() + " " + command);
      // An exception ends the one case and is recorded as a failure; the remaining commands still
      // run, and so does the close() that removes the databases.
      try {
        c.run(*world);
      } catch (const std::exception& e) {
        ADD_FAILURE() << command << ": " << e.what();
      }
    }
  }
  // The program is stopped before the databases are dropped or the scripted peers are taken down,
  // so neither disappears under an open connection.
  ipc.shut_down();
  world->close(ipc);
}

// The engine's name becomes the end of the test's name, so entries must be distinct and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, NamedDatabaseTest,
                         ::testing::Values("postgres", "mariadb", "clickhouse", "redis", "mongodb",
                                           "mssql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qv::test
