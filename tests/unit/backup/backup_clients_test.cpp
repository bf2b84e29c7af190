// The client factory's mapping and constant answers, the result records, and the MySQL tool
// argument routines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "domain/backup_restore/backup_provider.hpp"
#include "providers/backup_restore/clients/connection_text.hpp"
#include "providers/backup_restore/clients/factory.hpp"
#include "providers/backup_restore/clients/mysql/mysql_url.hpp"
#include "providers/backup_restore/tools/cli_manager.hpp"
#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"

namespace qv {
namespace {

std::unique_ptr<BackupProvider> client(DatabaseType kind) {
  return create_backup_provider(kind, std::make_shared<CliManager>("/nonexistent"),
                                std::make_shared<BackupAppContext>());
}

TEST(BackupClientsTest, MysqlAndMariadbDifferOnlyByToolsAndEngineName) {
  auto my = client(DatabaseType::Mysql);
  auto maria = client(DatabaseType::Mariadb);
  EXPECT_EQ(to_json(my->capabilities()), to_json(maria->capabilities()));
  EXPECT_EQ(my->primary_tool(), "mysqldump");
  EXPECT_EQ(maria->primary_tool(), "mariadb-dump");
  EXPECT_EQ(my->tool_engine_name(), "mysql");
  EXPECT_EQ(maria->tool_engine_name(), "mariadb");
  auto pg = client(DatabaseType::Postgresql);
  EXPECT_TRUE(pg->tools_follow_server_major());
  EXPECT_EQ(pg->required_tools(), (std::vector<std::string>{"pg_dump", "pg_restore", "psql"}));
  EXPECT_FALSE(client(DatabaseType::Cockroachdb)->restore_needs_local_input());
  EXPECT_FALSE(client(DatabaseType::Sqlite)->primary_tool());
}

TEST(BackupClientsTest, KindsWithoutAnEngineGetAClientThatRefuses) {
  for (DatabaseType kind : {DatabaseType::Redshift, DatabaseType::Clickhouse, DatabaseType::Cassandra,
                            DatabaseType::Influxdb}) {
    auto c = client(kind);
    BackupSupport support = c->check_backup_support(BackupConnection{});
    EXPECT_FALSE(support.supported);
    ASSERT_TRUE(support.reason);
    EXPECT_NE(support.reason->find("not supported"), std::string::npos);
    EXPECT_EQ(to_json(c->capabilities()).dump(),
              R"({"requiresCliTools":false,"supportsParallel":false,"supportsSchemaOnly":false,"supportsDataOnly":false,"supportsDatabaseListing":false,"supportedFormats":[]})");
    EXPECT_TRUE(c->list_databases(BackupConnection{}).empty());
    EXPECT_THROW(c->create_database(BackupConnection{}, "d"), AppError);
    EXPECT_FALSE(c->cli_tool_status(std::nullopt));
  }
}

// A folder output may replace an earlier dump of its own format only: never a folder of other
// files, nor a dump of the other tool.
TEST(BackupClientsTest, AFolderOutputAcceptsOnlyAnEarlierDumpOfItsFormat) {
  test::TempDir dir;
  const auto folder = [&](const std::string& name, const std::vector<std::string>& files) {
    const std::filesystem::path at = dir.path() / name;
    std::filesystem::create_directories(at);
    for (const std::string& file : files) {
      std::filesystem::create_directories((at / file).parent_path());
      std::ofstream(at / file) << "x";
    }
    return at.string();
  };
  const std::string pg_dump = folder("pg", {"toc.dat", "3301.dat.gz"});
  const std::string pg_blobs =
      folder("pg-blobs", {"toc.dat", "3301.dat", "3302.dat.lz4", "3303.dat.zst", "blob_16384.dat.gz", "blobs.toc",
                          "blobs_3304.toc"});
  const std::string toc_and_notes = folder("toc-notes", {"toc.dat", "3301.dat", "notes.txt"});
  const std::string toc_and_photos = folder("toc-photos", {"toc.dat", "photos/p.jpg"});
  const std::string toc_and_odd = folder("toc-odd", {"toc.dat", "33a1.dat", "blob_.dat"});
  const std::string mongo_dump =
      folder("mongo", {"shop/orders.bson", "shop/orders.metadata.json", "admin/system.version.bson.gz", "oplog.bson"});
  const std::string photos = folder("photos", {"notes.txt", "photos/p.jpg"});
  const std::string mongo_and_notes = folder("mixed", {"shop/orders.bson", "notes.txt"});
  const std::string toc_folder = folder("tocdir", {"toc.dat/inside"});
  struct Case {
    DatabaseType kind;
    std::string folder;
    bool accepted;
  };
  const Case cases[] = {
      {DatabaseType::Postgresql, pg_dump, true},     {DatabaseType::Postgresql, photos, false},
      {DatabaseType::Postgresql, mongo_dump, false}, {DatabaseType::Postgresql, toc_folder, false},
      {DatabaseType::Postgresql, pg_blobs, true},    {DatabaseType::Postgresql, toc_and_notes, false},
      {DatabaseType::Postgresql, toc_and_photos, false}, {DatabaseType::Postgresql, toc_and_odd, false},
      {DatabaseType::Mongodb, mongo_dump, true},     {DatabaseType::Mongodb, photos, false},
      {DatabaseType::Mongodb, pg_dump, false},       {DatabaseType::Mongodb, mongo_and_notes, false},
      {DatabaseType::Mysql, pg_dump, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client(c.kind)->accepts_existing_folder(BackupConfig{}, c.folder), c.accepted)
        << database_type_name(c.kind) << " " << c.folder;
  }
}

TEST(BackupClientsTest, DefaultConnectionStringPreparation) {
  auto c = client(DatabaseType::Redis);
  BackupConfig config;
  const std::string url = "postgresql://u:p@h:5432/app?sslmode=prefer";
  BackupConnection connection;
  connection.config.connection_string = url;
  EXPECT_EQ(connection_text(c->backup_connection(config, connection)), url);
  config.database = "other";
  EXPECT_EQ(connection_text(c->backup_connection(config, connection)), "postgresql://u:p@h:5432/other?sslmode=prefer");
  RestoreConfig restore;
  restore.database = "r";
  EXPECT_EQ(connection_text(c->restore_connection(restore, connection)), "postgresql://u:p@h:5432/r?sslmode=prefer");
  EXPECT_NO_THROW(c->create_database(connection, "x"));
}

TEST(BackupClientsTest, ResultRecordsAreWrittenInTheirKeyOrder) {
  EXPECT_EQ(to_json(BackupResult{}).dump(), R"({"success":false,"cancelled":false,"durationMs":0})");
  BackupResult full{true, false, "/o", "s3://x", 10, 5, 2, "e", "cli", "w", 1, 0};
  EXPECT_EQ(to_json(full).dump(),
            R"({"success":true,"cancelled":false,"outputPath":"/o","remoteLocation":"s3://x","fileSize":10,"durationMs":5,"objectsCount":2,"errorMessage":"e","cliOutput":"cli","warning":"w","restoredCount":1,"failedCount":0})");
  EXPECT_EQ(to_json(BackupSupport{true, std::nullopt}).dump(), R"({"supported":true,"reason":null})");
}

TEST(CommandBuilderTest, MysqlUrlsAreTakenApartAgain) {
  MysqlUrlParts p = parse_mysql_url("mysql://ro%40t:p%40ss%3Aw@db1:3307/app");
  EXPECT_EQ(p.user, "ro@t");
  EXPECT_EQ(p.password, "p@ss:w");
  EXPECT_EQ(p.host, "db1");
  EXPECT_EQ(p.port, 3307);
  p = parse_mysql_url("mariadb://root@db1:abc/x");
  EXPECT_EQ(p.user, "root");
  EXPECT_EQ(p.password, "");
  EXPECT_EQ(p.host, "db1");
  EXPECT_EQ(p.port, 3306);
  EXPECT_EQ(parse_mysql_url("db2:70000").port, 3306);
  EXPECT_EQ(parse_mysql_url("mysql://u:%FF@h").password, "%FF");
}

TEST(CommandBuilderTest, PasswordGoesToTheEnvironmentAndTlsAfterTheProtocol) {
  std::vector<std::string> args{"--host=h", "--port=1", "--protocol=TCP", "--user=u"};
  std::map<std::string, std::string> env;
  apply_mysql_auth_and_tls(args, env, MysqlToolTarget{"pw", {"--ssl-mode=REQUIRED", "--ssl-ca=/c"}});
  EXPECT_EQ(args, (std::vector<std::string>{"--host=h", "--port=1", "--protocol=TCP", "--ssl-mode=REQUIRED",
                                            "--ssl-ca=/c", "--user=u"}));
  EXPECT_EQ(env.at("MYSQL_PWD"), "pw");
  std::vector<std::string> bare{"--user=u"};
  std::map<std::string, std::string> none;
  apply_mysql_auth_and_tls(bare, none, MysqlToolTarget{"", {"--ssl"}});
  EXPECT_EQ(bare, (std::vector<std::string>{"--ssl", "--user=u"}));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace qv
