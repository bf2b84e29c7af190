// The PostgreSQL and MariaDB backup clients against the PostgreSQL 15 and MariaDB test servers
// and Debian's own tools; restored databases are compared through psql and mariadb.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "domain/backup_restore/backup_provider.hpp"
#include "providers/backup_restore/clients/factory.hpp"
#include "providers/backup_restore/tools/cli_manager.hpp"
#include "runtime/process_runner.hpp"
#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Runs fn and hands back the AppError it throws, so a test can check its code and message. Another
// exception type is not caught here and reaches the test framework.
template <typename Fn>
AppError error_of(Fn&& fn) {
  try {
    fn();
  } catch (const AppError& e) {
    return e;
  }
  // ADD_FAILURE records the failure without leaving the function, so a value must still be
  // returned; the SYS_001 error just lets the caller go on to its own checks.
  ADD_FAILURE() << "no AppError";
  return app_error_from_code(ErrorCode::SYS_001);
}

// The connection as the service hands it over, here with its text written beside the fields.
BackupConnection handed(const ConnectionConfig& config, const std::string& text) {
  // config is copied, so setting the text below leaves the fixture's conn unchanged, and one test
  // can hand over several URLs from it.
  BackupConnection c{config, std::nullopt};
  c.config.connection_string = text;
  return c;
}

// Runs a command-line tool directly, apart from the client under test, and returns what it
// printed. A non-zero exit fails the test with the tool's stderr, but the output is still
// returned.
std::string run_tool(const std::string& program, std::vector<std::string> args, std::map<std::string, std::string> env) {
  CliProcessRequest r;
  r.program = program;
  r.arguments = std::move(args);
  r.environment = std::move(env);
  CliProcessOutput out = run_cli_process(r);
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  return out.stdout_text;
}

// Gives each test a filled source database and a client for it. The tests restore into databases
// from fresh_target and read them back through psql, so the client's work is judged by a separate
// program.
class PgEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER(host, "QV_TEST_PG_HOST");
    QV_REQUIRE_SERVER(port, "QV_TEST_PG_PORT");
    QV_REQUIRE_SERVER(user, "QV_TEST_PG_USER");
    QV_REQUIRE_SERVER(password, "QV_TEST_PG_PASSWORD");
    cli = std::make_shared<CliManager>(dir.path());
    client = create_backup_provider(DatabaseType::Postgresql, cli, nullptr);
    conn.type = DatabaseType::Postgresql;
    conn.host = host;
    conn.port = static_cast<std::uint16_t>(std::stoi(port));
    conn.auth = AuthConfig{};
    conn.auth->username = user;
    conn.auth->password = password;
    // The process id keeps test runs on one server apart. Tests within one process get the same
    // name again, so TearDown has to drop the database before the next SetUp.
    source = "e44_src_" + std::to_string(::getpid());
    client->create_database(handed(conn, url("postgres")), source);
    created.push_back(source);
    // "Mixed" keeps its capital only when quoted, so a dump or restore that lost the quotes would
    // not bring this table back under the name that rows() reads.
    psql(source,
         "CREATE TABLE t1 (id int PRIMARY KEY, name text); INSERT INTO t1 SELECT g, 'n' || g FROM generate_series(1, 500) g;"
         "CREATE TABLE \"Mixed\" (v numeric); INSERT INTO \"Mixed\" VALUES (1.5), (2.25);");
  }
  void TearDown() override {
    // The drops run from the postgres database because PostgreSQL refuses to drop the database a
    // session is connected to.
    for (const std::string& db : created) psql("postgres", "DROP DATABASE IF EXISTS \"" + db + "\"");
  }
  // User and password go into the URL as they are, without percent-encoding, so the test server's
  // values must be valid there unescaped.
  std::string url(const std::string& db) const {
    return "postgresql://" + user + ":" + password + "@" + host + ":" + port + "/" + db + "?sslmode=prefer";
  }
  // -X skips the user's psqlrc, and -t with -A prints bare values without header or padding, so a
  // count comes back as "500" and a newline. The password travels in the environment, not among
  // the arguments.
  std::string psql(const std::string& db, const std::string& sql) {
    return run_tool("psql", {"-X", "-t", "-A", "-h", host, "-p", port, "-U", user, "-d", db, "-c", sql},
                    {{"PGPASSWORD", password}});
  }
  // Creates an empty database named after the source, such as e44_src_123_f0 for process 123 and
  // tag f0. A tag must not repeat within one test.
  std::string fresh_target(const std::string& tag) {
    std::string name = source + "_" + tag;
    client->create_database(handed(conn, url("postgres")), name);
    created.push_back(name);
    return name;
  }
  // Reduces both tables to one line for comparison: row count and id sum of t1, then the sum of
  // "Mixed". A missing table makes the query, and with it the test, fail.
  std::string rows(const std::string& db) {
    return psql(db, "SELECT (SELECT count(*) || ':' || sum(id) FROM t1) || '/' || (SELECT sum(v) FROM \"Mixed\")");
  }

  // Declared first and so destroyed last: the directory outlives cli and client, which work with
  // its path.
  TempDir dir;
  std::string host, port, user, password, source;
  // A name is added once create_database has returned, so TearDown has nothing to drop when SetUp
  // stops earlier.
  std::vector<std::string> created;
  std::shared_ptr<CliManager> cli;
  std::unique_ptr<BackupProvider> client;
  ConnectionConfig conn;
};

TEST_F(PgEngineTest, AllFourFormatsRestoreIntoACreatedDatabase) {
  const std::string expected = rows(source);
  // Ids 1 to 500 sum to 500 * 501 / 2 = 125250, and 1.5 + 2.25 = 3.75. Pinning the literal keeps a
  // badly filled source from matching an equally bad restore.
  EXPECT_EQ(expected, "500:125250/3.75\n");
  const std::tuple<PgBackupFormat, BackupCompression, std::string> cases[] = {
      {PgBackupFormat::Custom, BackupCompression::Gzip, "c.dump"},
      {PgBackupFormat::Plain, BackupCompression::None, "p.sql"},
      {PgBackupFormat::Tar, BackupCompression::None, "t.tar"},
      {PgBackupFormat::Directory, BackupCompression::Gzip, "d.dir"}};
  int n = 0;
  for (const auto& [format, compression, file] : cases) {
    BackupConfig b;
    b.database = source;
    b.output_path = (dir.path() / file).string();
    b.compression = compression;
    // The directory format alone gets the optional number, here 2; the other three leave it unset.
    b.postgres = PgBackupOptions{format, false, format == PgBackupFormat::Directory ? std::optional<std::uint8_t>(2) : std::nullopt, true, true};
    BackupResult r = client->backup(b, handed(conn, url(source)), nullptr, CancelFlag());
    EXPECT_TRUE(r.success);
    EXPECT_GT(*r.file_size, 0u);
    RestoreConfig rc;
    // A new database for each format, f0 to f3, so tables from the previous restore can neither
    // clash with this one nor hide its failure.
    rc.database = fresh_target("f" + std::to_string(n++));
    rc.input_path = b.output_path;
    rc.postgres = PgRestoreOptions{};
    rc.postgres->no_owner = true;
    client->restore(rc, handed(conn, url(*rc.database)), nullptr, CancelFlag());
    EXPECT_EQ(rows(*rc.database), expected) << file;
  }
}

TEST_F(PgEngineTest, SelectedTablesAndSchemaOrDataOnly) {
  BackupConfig b;
  b.database = source;
  b.output_path = (dir.path() / "sel.sql").string();
  b.scope = BackupScope::SelectedTables;
  b.selected_items = {"public.t1"};
  b.postgres = PgBackupOptions{PgBackupFormat::Plain, true, std::nullopt, true, true};
  client->backup(b, handed(conn, url(source)), nullptr, CancelFlag());
  const std::string only_t1 = fresh_target("sel");
  RestoreConfig rc;
  // rc.postgres stays unset throughout this test, so these restores also cover a config without
  // PostgreSQL options.
  rc.database = only_t1;
  rc.input_path = b.output_path;
  client->restore(rc, handed(conn, url(only_t1)), nullptr, CancelFlag());
  EXPECT_EQ(psql(only_t1, "SELECT count(*) FROM t1"), "500\n");
  EXPECT_EQ(psql(only_t1, "SELECT count(*) FROM pg_tables WHERE tablename = 'Mixed'"), "0\n");

  b.scope = BackupScope::SchemaOnly;
  // The selection from the first part is cleared so that the schema dump covers both tables; the
  // data restore further down needs "Mixed" to exist.
  b.selected_items.clear();
  b.output_path = (dir.path() / "schema.sql").string();
  client->backup(b, handed(conn, url(source)), nullptr, CancelFlag());
  const std::string schema = fresh_target("schema");
  rc.database = schema;
  rc.input_path = b.output_path;
  client->restore(rc, handed(conn, url(schema)), nullptr, CancelFlag());
  EXPECT_EQ(psql(schema, "SELECT count(*) FROM t1"), "0\n");

  b.scope = BackupScope::DataOnly;
  b.output_path = (dir.path() / "data.sql").string();
  client->backup(b, handed(conn, url(source)), nullptr, CancelFlag());
  rc.input_path = b.output_path;
  // The data goes into the database that the schema restore just filled with empty tables. The two
  // halves together must equal the source.
  client->restore(rc, handed(conn, url(schema)), nullptr, CancelFlag());
  EXPECT_EQ(rows(schema), rows(source));
  const auto names = client->list_databases(handed(conn, url("postgres")));
  EXPECT_NE(std::find(names.begin(), names.end(), schema), names.end());
}

TEST_F(PgEngineTest, HostileNamesAndFilesChangeNothing) {
  // A database name holding connection settings is only a name: the tool looks for that
  // database on the connection's own server (and finds none).
  BackupConfig b;
  b.database = "x host=192.0.2.1 port=1";
  b.output_path = (dir.path() / "h.dump").string();
  AppError redirected = error_of([&] { client->backup(b, handed(conn, url(source)), nullptr, CancelFlag()); });
  // The message quotes the whole string as one database name, which shows that host= and port=
  // were not read as settings.
  EXPECT_NE(redirected.message().find("database \"x host=192.0.2.1 port=1\" does not exist"), std::string::npos)
      << redirected.message();
  b.database = source;
  b.scope = BackupScope::SelectedTables;
  // To pg_dump, -x on its own is an option. The "no matching tables" message shows that it arrived
  // as a table pattern instead.
  b.selected_items = {"-x"};
  AppError option = error_of([&] { client->backup(b, handed(conn, url(source)), nullptr, CancelFlag()); });
  EXPECT_NE(option.message().find("no matching tables"), std::string::npos) << option.message();

  // A plain file's shell commands never run: psql is restricted before the file's first line.
  const fs::path marker = dir.path() / "ran";
  const std::string target = fresh_target("hostile");
  // The second body tries to get out of the restriction by opening and closing one with its own
  // key, k1, before the shell command. Each file is written in an inner block, so the stream is
  // closed and flushed before the restore reads it.
  for (const std::string& body : {"SELECT 1;\n\\! touch " + marker.string() + "\n",
                                  "\\restrict k1\n\\unrestrict k1\n\\! touch " + marker.string() + "\n"}) {
    { std::ofstream(dir.path() / "evil.sql", std::ios::trunc) << body; }
    RestoreConfig rc;
    rc.database = target;
    rc.input_path = (dir.path() / "evil.sql").string();
    AppError refused = error_of([&] { client->restore(rc, handed(conn, url(target)), nullptr, CancelFlag()); });
    EXPECT_EQ(refused.code(), "BACKUP_002");
    EXPECT_FALSE(fs::exists(marker));
  }
  // No target database: refused instead of a "successful" restore that printed the script.
  ConnectionConfig no_db = conn;
  // rc.database stays unset, and the URL is built without a name. The input is the file left by
  // the loop's last round.
  RestoreConfig rc;
  rc.input_path = (dir.path() / "evil.sql").string();
  AppError none = error_of([&] { client->restore(rc, handed(no_db, url("")), nullptr, CancelFlag()); });
  EXPECT_EQ(none.code(), "BACKUP_002");
}

class MariadbEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER(host, "QV_TEST_MYSQL_HOST");
    QV_REQUIRE_SERVER(port, "QV_TEST_MYSQL_PORT");
    QV_REQUIRE_SERVER(user, "QV_TEST_MYSQL_USER");
    QV_REQUIRE_SERVER(password, "QV_TEST_MYSQL_PASSWORD");
    QV_REQUIRE_SERVER(ca, "QV_TEST_MYSQL_CA");
    cli = std::make_shared<CliManager>(dir.path());
    client = create_backup_provider(DatabaseType::Mariadb, cli, nullptr);
    conn.type = DatabaseType::Mariadb;
    conn.host = host;
    conn.port = static_cast<std::uint16_t>(std::stoi(port));
    conn.auth = AuthConfig{};
    conn.auth->username = user;
    conn.auth->password = password;
    // The same TLS demands are stated twice, in these fields and in the text from url(), with the
    // same CA file.
    conn.ssl = SslConfig{SslMode::VerifyFull, ca, std::nullopt, std::nullopt, std::nullopt, false};
    source = "e44_src_" + std::to_string(::getpid());
    client->create_database(handed(conn, url()), source);
    // The doubled quote stores it's, so the dump has to escape a quote correctly for the value to
    // survive the round trip.
    sql("CREATE TABLE `" + source + "`.t1 (id INT PRIMARY KEY, name TEXT);"
        "INSERT INTO `" + source + "`.t1 VALUES (1, 'a'), (2, 'it''s');");
  }
  void TearDown() override {
    // Not every test creates the _r database, hence IF EXISTS.
    for (const std::string& db : {source, source + "_r"}) sql("DROP DATABASE IF EXISTS `" + db + "`");
  }
  std::string url() const {
    return "mysql://" + user + ":" + password + "@" + host + ":" + port + "/?ssl-mode=VERIFY_IDENTITY&ssl-ca=" + ca;
  }
  // The checking client verifies the server's certificate too. Batch mode without column names
  // prints bare values, one row to a line.
  std::string sql(const std::string& text) {
    return run_tool("mariadb", {"--host=" + host, "--port=" + port, "--protocol=TCP", "--ssl", "--ssl-verify-server-cert",
                                "--ssl-ca=" + ca, "--user=" + user, "--batch", "--skip-column-names", "-e", text},
                    {{"MYSQL_PWD", password}});
  }

  TempDir dir;
  std::string host, port, user, password, ca, source;
  std::shared_ptr<CliManager> cli;
  std::unique_ptr<BackupProvider> client;
  ConnectionConfig conn;
};

// url() names no database here, so the dump and the restore each have to take theirs from the
// config.
TEST_F(MariadbEngineTest, DumpRestoreAndListingOverVerifiedTls) {
  BackupConfig b;
  b.database = source;
  b.output_path = (dir.path() / "m.sql").string();
  BackupResult r = client->backup(b, handed(conn, url()), nullptr, CancelFlag());
  EXPECT_TRUE(r.success);
  client->create_database(handed(conn, url()), source + "_r");
  RestoreConfig rc;
  rc.database = source + "_r";
  rc.input_path = b.output_path;
  client->restore(rc, handed(conn, url()), nullptr, CancelFlag());
  // GROUP_CONCAT joins id and name within a row and puts a comma between rows: 1 and a give 1a, 2
  // and it's give 2it's.
  EXPECT_EQ(sql("SELECT GROUP_CONCAT(id, name ORDER BY id) FROM `" + source + "_r`.t1"), "1a,2it's\n");
  const auto names = client->list_databases(handed(conn, url()));
  EXPECT_NE(std::find(names.begin(), names.end(), source + "_r"), names.end());
  // The server's own information_schema must be left out of the list offered to the user.
  EXPECT_EQ(std::find(names.begin(), names.end(), "information_schema"), names.end());
}

TEST_F(MariadbEngineTest, HostileNamesAndFilesChangeNothing) {
  BackupConfig b;
  b.database = source;
  b.output_path = (dir.path() / "m.sql").string();
  b.scope = BackupScope::SelectedTables;
  b.selected_items = {"-x"};
  AppError option = error_of([&] { client->backup(b, handed(conn, url()), nullptr, CancelFlag()); });
  // Here the name is refused with a message of its own, and the next check shows that no output
  // file was left behind.
  EXPECT_EQ(option.message(), "Table name '-x' cannot start with '-'");
  EXPECT_FALSE(fs::exists(b.output_path));
  // The file is read in the client's sandbox: neither a shell command nor a "source" runs.
  const fs::path marker = dir.path() / "ran";
  // The first two lines would create the marker file; the third would run other.sql and create the
  // table sourced. That one leaves no marker, so the count after the loop checks for it.
  for (const std::string& line : {"\\! touch " + marker.string(), "system touch " + marker.string(),
                                  "source " + (dir.path() / "other.sql").string()}) {
    { std::ofstream(dir.path() / "other.sql", std::ios::trunc) << "CREATE TABLE sourced (a INT);\n"; }
    { std::ofstream(dir.path() / "evil.sql", std::ios::trunc) << "SELECT 1;\n" << line << "\n"; }
    RestoreConfig rc;
    // The target is the source database itself, which is where the final query looks for the table
    // sourced.
    rc.database = source;
    rc.input_path = (dir.path() / "evil.sql").string();
    AppError refused = error_of([&] { client->restore(rc, handed(conn, url()), nullptr, CancelFlag()); });
    EXPECT_EQ(refused.code(), "BACKUP_002") << line;
    EXPECT_FALSE(fs::exists(marker));
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + source + "' AND TABLE_NAME = 'sourced'"), "0\n");
}

}  // namespace
}  // namespace qv::test
