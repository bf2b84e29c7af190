// Aiming connection strings at another database, and the URL forms the backup runs build.
#include <gtest/gtest.h>

#include "domain/backup_restore/url_database.hpp"
#include "providers/database/factory/connection_urls.hpp"

namespace qv {
namespace {

TEST(UrlDatabaseTest, RewritesThePathOrTheDatabaseEntry) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"postgres://admin@dbhost:5432/app?sslmode=require", "postgres://admin@dbhost:5432/sales?sslmode=require"},
      {"postgresql://dbhost:5432", "postgresql://dbhost:5432/sales"},
      {"mongodb://h1:27017,h2:27017/?replicaSet=rs0", "mongodb://h1:27017,h2:27017/sales?replicaSet=rs0"},
      {"mongodb://user@h1/admin/extra", "mongodb://user@h1/sales"},
      {"sqlserver://dbhost:1433;Database=app;encrypt=true", "sqlserver://dbhost:1433;database=sales;encrypt=true"},
      {"sqlserver://dbhost:1433;encrypt=true", "sqlserver://dbhost:1433;encrypt=true;database=sales"},
      {"sqlserver://dbhost/inst;encrypt=true", "sqlserver://dbhost/sales"},
      {"host=dbhost dbname=app", "host=dbhost dbname=app"},
      {"postgresql://u:p%40ss@w@h/app", "postgresql://u:p%40ss@w@h/sales"},
  };
  for (const Case& c : cases) EXPECT_EQ(with_url_database(c.in, "sales"), c.out) << c.in;
  EXPECT_EQ(with_url_database("postgresql://h/app?x=1", ""), "postgresql://h/?x=1");
  EXPECT_EQ(with_url_database("sqlserver://h;database=a", ""), "sqlserver://h;database=");
}

TEST(UrlDatabaseTest, ANameCannotChangeTheHostUserOrOptions) {
  EXPECT_EQ(with_url_database("postgresql://u@h/app?sslmode=verify-full", "x?sslmode=disable"),
            "postgresql://u@h/x%3Fsslmode%3Ddisable?sslmode=verify-full");
  EXPECT_EQ(with_url_database("sqlserver://h:1433;database=a?encrypt=required", "x;encrypt=false"),
            "sqlserver://h:1433;database=x%3Bencrypt%3Dfalse?encrypt=required");
  EXPECT_EQ(with_url_database("mongodb://h/a", "x@evil/y#z"), "mongodb://h/x%40evil%2Fy%23z");
}

TEST(UrlDatabaseTest, ParsingHelpers) {
  EXPECT_TRUE(uses_semicolon_parameters("h;database=x"));
  EXPECT_TRUE(uses_semicolon_parameters("h;a=b/c"));
  EXPECT_FALSE(uses_semicolon_parameters("h/x;y"));
  EXPECT_FALSE(uses_semicolon_parameters("h"));
  EXPECT_EQ(database_entry_value("DATABASE=x"), "x");
  EXPECT_EQ(database_entry_value("Database="), "");
  EXPECT_FALSE(database_entry_value(" database=x"));
  EXPECT_FALSE(database_entry_value("database"));
}

TEST(UrlDatabaseTest, AMongoUrlKeepsAuthenticatingAgainstItsOldDatabase) {
  const std::string old_url = "mongodb://u:p@h1/shop?w=1";
  EXPECT_EQ(keep_mongo_auth_source(old_url, with_url_database(old_url, "shop2")),
            "mongodb://u:p@h1/shop2?w=1&authSource=shop");
  EXPECT_EQ(keep_mongo_auth_source("mongodb://u:p@h1/shop", "mongodb://u:p@h1/"), "mongodb://u:p@h1/?authSource=shop");
  // Already named, no credentials, or the same database: unchanged.
  EXPECT_EQ(keep_mongo_auth_source("mongodb://u:p@h1/shop?authSource=admin", "mongodb://u:p@h1/x?authSource=admin"),
            "mongodb://u:p@h1/x?authSource=admin");
  EXPECT_EQ(keep_mongo_auth_source("mongodb://h1/shop", "mongodb://h1/x"), "mongodb://h1/x");
  EXPECT_EQ(keep_mongo_auth_source("mongodb://u:p@h1/shop", "mongodb://u:p@h1/shop"), "mongodb://u:p@h1/shop");
  EXPECT_EQ(keep_mongo_auth_source("postgresql://u:p@h/a", "postgresql://u:p@h/b"), "postgresql://u:p@h/b");
}

TEST(ConnectionUrlTest, UserAndDatabaseNamesAreEncodedInEveryForm) {
  ConnectionConfig c;
  c.host = "db1";
  c.database = "app/x?y";
  c.auth = AuthConfig{};
  c.auth->username = "user@corp:1";
  c.auth->password = "p@ss:w";
  c.type = DatabaseType::Postgresql;
  EXPECT_EQ(build_connection_url(DatabaseType::Postgresql, c),
            "postgresql://user%40corp%3A1:p%40ss%3Aw@db1:5432/app%2Fx%3Fy?sslmode=prefer");
  EXPECT_EQ(build_connection_url(DatabaseType::Mysql, c),
            "mysql://user%40corp%3A1:p%40ss%3Aw@db1:3306/app%2Fx%3Fy?ssl-mode=PREFERRED");
  EXPECT_EQ(build_connection_url(DatabaseType::Mongodb, c),
            "mongodb://user%40corp%3A1:p%40ss%3Aw@db1:27017/app%2Fx%3Fy?authSource=admin");
  c.database = "app;encrypt=off";
  c.ssl = SslConfig{};
  c.ssl->mode = SslMode::Prefer;
  EXPECT_EQ(build_connection_url(DatabaseType::Mssql, c),
            "sqlserver://user%40corp%3A1:p%40ss%3Aw@db1:1433;database=app%3Bencrypt%3Doff"
            "?encrypt=required&trustServerCertificate=true");
}

}  // namespace
}  // namespace qv
