// The CockroachDB client's one-connection pool against the project's PostgreSQL server: the
// connect and parse paths, statement failures and the per-statement time limit. (PostgreSQL
// cannot run BACKUP, RESTORE or SHOW JOB; those are covered with a scripted executor.)
#include <gtest/gtest.h>

#include "providers/backup_restore/clients/cockroach/crdb_jobs.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

// A connection given as its text.
BackupConnection text_connection(const std::string& text) {
  BackupConnection c;
  c.config.type = DatabaseType::Cockroachdb;
  c.config.connection_string = text;
  return c;
}

std::string failure(const std::string& url) {
  try {
    open_cockroach_pool(text_connection(url), ErrorCode::BACKUP_002);
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_002");
    return e.message();
  }
  return "connected";
}

TEST(CockroachPool, ConnectsParsesAndCutsAStatementAtItsLimit) {
  std::string url, host, port, user, database;
  QV_REQUIRE_SERVER(url, "QV_TEST_PG_URL");
  QV_REQUIRE_SERVER(host, "QV_TEST_PG_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_PG_PORT");
  QV_REQUIRE_SERVER(user, "QV_TEST_PG_USER");
  QV_REQUIRE_SERVER(database, "QV_TEST_PG_DATABASE");
  const auto sql = open_cockroach_pool(text_connection(url), ErrorCode::BACKUP_001);
  const auto rows = sql->query("SELECT 1 AS one, NULL::text AS nothing", std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("one"), "1");
  EXPECT_FALSE(rows[0].at("nothing"));
  try {
    sql->query("SELECT pg_sleep(5)", std::chrono::milliseconds(200));
    FAIL();
  } catch (const CrdbSqlError& e) {
    EXPECT_TRUE(e.timed_out()) << e.text();
  }
  // The limit was for that statement only.
  EXPECT_NO_THROW(sql->query("SELECT pg_sleep(0.5)", std::nullopt));
  // PostgreSQL has no [SHOW DATABASES]: the failure is worded as a failed statement.
  try {
    list_crdb_user_databases(*sql, ErrorCode::BACKUP_001);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message().rfind("CockroachDB statement failed: ", 0), 0u) << e.message();
  }
  EXPECT_EQ(failure("postgresql://" + host + "/x?notakey=1").rfind("Invalid CockroachDB connection string: ", 0), 0u);
  EXPECT_EQ(failure("postgresql://" + user + ":wrong-password@" + host + ":" + port + "/" + database)
                .rfind("Failed to connect to CockroachDB: ", 0),
            0u);
  const CrdbEndpoint e = crdb_endpoint(text_connection("postgresql://u@db.example:26257/x?sslmode=require"), ErrorCode::BACKUP_001);
  EXPECT_EQ(e.host, "db.example");
  EXPECT_EQ(e.port, 26257);
}

}  // namespace
}  // namespace qv::test
