// The MySQL flavour's tool runs (fake tools record what they were given), and the SQLite client's
// events, connection-string rule and file release.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "domain/backup_restore/backup_provider.hpp"
#include "domain/events/events.hpp"
#include "fake_tools.hpp"
#include "providers/backup_restore/clients/connection_text.hpp"
#include "providers/backup_restore/clients/factory.hpp"
#include "providers/backup_restore/tools/cli_manager.hpp"
#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "services/app_services.hpp"
#include "support/sqlite/sqlite.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<Json> progress_of(test::RecordingHost& host) {
  std::vector<Json> out;
  for (const auto& e : host.events()) {
    if (e.name == "backup://progress") out.push_back(e.payload);
  }
  return out;
}

class MysqlFlavourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cli = std::make_shared<CliManager>(dir.path());
    log = dir.path() / "log";
    install_dump("mysqldump  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)");
    const fs::path client = test::write_tool(
        dir.path() / "bin", "mysql",
        "case \"$*\" in *' -e '*) printf 't1\\t1024\\n'; exit 0;; esac\n"
        "if [ \"$1\" = --help ]; then printf '  --binary-mode  x\\n  --commands  x\\n  --system-command  x\\n'; exit 0; fi\n"
        "printf '%s\\n' \"$@\" > " + log.string() + ".client; cat > " + log.string() + ".stdin");
    cli->set_path_override(CliManager::override_key("mysql", "mysql"), client.string());
    conn.host = "db1";
    conn.auth = AuthConfig{};
    conn.auth->username = "u";
    conn.auth->password = "s3cret";
    conn.ssl = SslConfig{SslMode::VerifyFull, "/ca.pem", std::nullopt, std::nullopt, std::nullopt, false};
    events = std::make_shared<EventEmitter>(host);
  }
  void install_dump(const std::string& version) {
    const fs::path dump = test::write_tool(
        dir.path() / "bin", "mysqldump",
        "if [ \"$1\" = --version ]; then echo '" + version + "'; exit 0; fi\n"
        "printf '%s\\n' \"$@\" > " + log.string() + "; echo \"pwd=$MYSQL_PWD\" >> " + log.string() + "\n"
        "echo '-- Retrieving table structure for table `t1`...' >&2\n"
        "for a; do case $a in --result-file=*) echo dump > \"${a#--result-file=}\";; esac; done");
    cli->set_path_override(CliManager::override_key("mysql", "mysqldump"), dump.string());
  }

  test::TempDir dir;
  fs::path log;
  std::shared_ptr<CliManager> cli;
  ConnectionConfig conn;
  std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>();
  std::shared_ptr<EventEmitter> events;
};

TEST_F(MysqlFlavourTest, DumpArgumentsPasswordAndProgress) {
  auto client = create_backup_provider(DatabaseType::Mysql, cli, nullptr);
  BackupConfig b;
  b.database = "shop";
  b.output_path = (dir.path() / "out.sql").string();
  b.selected_items = {"a", "b"};
  BackupResult r = client->backup(b, BackupConnection{conn, std::nullopt}, events, CancelFlag());
  EXPECT_TRUE(r.success);
  // The dump goes to the file the program made beside the output and holds (handed to the tool as
  // its descriptor), which takes the output's place once complete.
  const std::string logged = read_all(log);
  const std::string head =
      "--host=db1\n--port=3306\n--protocol=TCP\n--ssl-mode=VERIFY_IDENTITY\n--ssl-ca=/ca.pem\n--user=u\n"
      "--single-transaction\n--routines\n--triggers\n--column-statistics=0\n--verbose\nshop\na\nb\n"
      "--result-file=/dev/fd/";
  EXPECT_EQ(logged.rfind(head, 0), 0u) << logged;
  const std::string tail = "\npwd=s3cret\n";
  EXPECT_TRUE(logged.size() > tail.size() && logged.compare(logged.size() - tail.size(), tail.size(), tail) == 0) << logged;
  EXPECT_EQ(read_all(b.output_path), "dump\n");
  const auto progress = progress_of(*host);
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0]["currentObject"], "Starting mysqldump...");
  EXPECT_EQ(progress[0]["objectsTotal"], 1);
  EXPECT_FLOAT_EQ(progress[1]["percent"].get<float>(), 99.0f);
  EXPECT_EQ(progress[2]["status"], "success");

  // MariaDB's mysqldump under the MySQL kind: the option it refuses is left out.
  install_dump("mysqldump  Ver 10.19 Distrib 10.11.19-MariaDB, for debian-linux-gnu (x86_64)");
  b.mysql = MysqlBackupOptions{};
  b.scope = BackupScope::SchemaOnly;
  client->backup(b, BackupConnection{conn, std::nullopt}, nullptr, CancelFlag());
  const std::string args = read_all(log);
  EXPECT_EQ(args.find("--column-statistics"), std::string::npos);
  EXPECT_EQ(args.find("--routines"), std::string::npos) << "an empty block switches routines off";
  EXPECT_NE(args.find("--no-data\n"), std::string::npos);
}

TEST_F(MysqlFlavourTest, RestoreReadsTheFileOnStandardInputWithoutSystemCommands) {
  auto client = create_backup_provider(DatabaseType::Mysql, cli, nullptr);
  { std::ofstream(dir.path() / "in.sql") << "INSERT INTO t VALUES (1);\n"; }
  RestoreConfig rc;
  rc.database = "shop";
  rc.input_path = (dir.path() / "in.sql").string();
  BackupResult r = client->restore(rc, BackupConnection{conn, std::nullopt}, nullptr, CancelFlag());
  EXPECT_EQ(*r.warning, "Restore is not transactional: on failure the target database may be left partially modified.");
  // The client takes a lock of the run's own name as it connects: a cancel finds its session by it.
  const std::string logged = read_all(log.string() + ".client");
  const std::string head =
      "--host=db1\n--port=3306\n--protocol=TCP\n--ssl-mode=VERIFY_IDENTITY\n--ssl-ca=/ca.pem\n--user=u\n"
      "--binary-mode\n--commands=OFF\n--init-command=DO GET_LOCK('quorvanta-restore-";
  EXPECT_EQ(logged.rfind(head, 0), 0u) << logged;
  EXPECT_TRUE(logged.ends_with("', 0)\nshop\n")) << logged;
  EXPECT_EQ(read_all(log.string() + ".stdin"), "INSERT INTO t VALUES (1);\n");
  rc.database = "-e";
  EXPECT_THROW(client->restore(rc, BackupConnection{conn, std::nullopt}, nullptr, CancelFlag()), AppError);
}

class SqliteClientTest : public ::testing::Test {
 protected:
  std::string path(const std::string& n) const { return (dir.path() / n).string(); }
  static BackupConnection file_connection(const std::string& file) {
    BackupConnection c;
    c.config.type = DatabaseType::Sqlite;
    c.config.file_path = file;
    return c;
  }
  test::TempDir dir;
  std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>();
  std::shared_ptr<EventEmitter> events = std::make_shared<EventEmitter>(host);
};

TEST_F(SqliteClientTest, TheConnectionsFileIsBackedUpAndReplacedAfterItsConnectionsAreReleased) {
  {
    SqliteConnection db(path("app.db"), sqlite_open::kReadWrite | sqlite_open::kCreate);
    db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (42);");
  }
  std::vector<std::string> released;
  auto context = std::make_shared<BackupAppContext>();
  context->release_sqlite_file = [&](const std::string& p) { released.push_back(p); };
  auto client = create_backup_provider(DatabaseType::Sqlite, nullptr, context);
  BackupConfig b;
  b.database = "main";  // names no other file
  b.output_path = path("copy.bin");
  const BackupConnection prepared = client->backup_connection(b, file_connection(path("app.db")));
  EXPECT_EQ(connection_text(prepared), "sqlite://" + path("app.db"));
  BackupResult r = client->backup(b, prepared, events, CancelFlag());
  EXPECT_EQ(to_json(r).dump().find("\"success\":true,\"cancelled\":false,\"outputPath\""), 1u);
  auto progress = progress_of(*host);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].dump(), R"({"percent":0.0,"currentObject":"Starting SQLite backup...","elapsedMs":0,"status":"running"})");
  EXPECT_EQ(progress[1]["currentObject"], "Backup completed");
  EXPECT_EQ(progress[1]["bytesProcessed"], *r.file_size);

  RestoreConfig rc;
  rc.input_path = path("copy.bin");
  client->restore(rc, prepared, nullptr, CancelFlag());
  EXPECT_EQ(released, std::vector<std::string>{path("app.db")});

  b.output_path = path("missing-copy.db");
  try {
    client->backup(b, file_connection(path("missing.db")), nullptr, CancelFlag());
    ADD_FAILURE() << "a missing source is no backup";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message().rfind("Failed to open source database: ", 0), 0u);
  }
  EXPECT_FALSE(fs::exists(path("missing.db")));
  rc.input_path = path("copy.bin");
  rc.sqlite = SqliteRestoreOptions{false, false};
  fs::copy_file(path("copy.bin"), path("copy.db"));
  rc.input_path = path("copy.db");
  try {
    client->restore(rc, prepared, nullptr, CancelFlag());
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Cannot execute a binary SQLite file as SQL. Use 'Replace Database' mode instead.");
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(SqliteFileRelease, ThePoolGivesUpEveryConnectionOnTheFile) {
  test::IpcHarness ipc;
  test::TempDir dir;
  const std::string file = (dir.path() / "app.db").string();
  { SqliteConnection db(file, sqlite_open::kReadWrite | sqlite_open::kCreate); }
  const std::string a = ipc.connect_sqlite("a", file);
  const std::string b = ipc.connect_sqlite("b", (dir.path() / "." / "app.db").string());
  { SqliteConnection other((dir.path() / "other.db").string(), sqlite_open::kReadWrite | sqlite_open::kCreate); }
  const std::string c = ipc.connect_sqlite("c", (dir.path() / "other.db").string());
  auto pool = ipc.app().services()->pool;
  pool->evict_connections_on_file(file);
  EXPECT_FALSE(pool->is_connected(a));
  EXPECT_FALSE(pool->is_connected(b));
  EXPECT_TRUE(pool->is_connected(c));
  // The stored entry stays: the next use opens the file again.
  ipc.ok("db_queries_execute", {{"connectionId", a}, {"query", "SELECT 1"}});
}

}  // namespace
}  // namespace qv
