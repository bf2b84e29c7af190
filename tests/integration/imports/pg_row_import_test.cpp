// imports_from_csv and imports_from_json against the PostgreSQL test server without a database in
// the config (the connection's own): text and numeric columns keep the file's exact text.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

TEST(PgRowImportTest, CsvAndJsonKeepExactValues) {
  Json form;
  std::string database;
  QV_REQUIRE_PG_FORM(form, database);
  IpcHarness ipc;
  TempDir files;
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  const std::string table = "qv_rowimp_" + std::to_string(::getpid());
  auto exec = [&](const std::string& sql) { return ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", sql}}); };
  exec("DROP TABLE IF EXISTS " + table);
  exec("CREATE TABLE " + table + " (code text, amount numeric, n bigint)");
  struct Case {
    const char* command;
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"imports_from_csv", "v.csv", "code,amount,n\n007,1.50,12\n\"x,y\",123456789012345678901234.5,-3\n"},
      {"imports_from_json", "v.json",
       "[{\"code\": \"0042\", \"amount\": 98765432109876543210.000, \"n\": 9007199254740993}]"},
  };
  for (const auto& c : cases) {
    const std::string path = (files.path() / c.name).string();
    std::ofstream(path, std::ios::binary) << c.body;
    Json config = {{"connectionId", id}, {"tableName", table}, {"filePath", path}, {"format", "csv"}, {"options", Json::object()}};
    Json result = ipc.ok(c.command, {{"config", config}});
    EXPECT_EQ(result["success"], true) << c.command << " " << result.dump();
  }
  Json answer = exec("SELECT code || '|' || amount::text || '|' || n::text FROM " + table + " ORDER BY code");
  std::vector<std::string> got;
  for (const auto& row : answer["rows"]) got.push_back(row[0].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"0042|98765432109876543210.000|9007199254740993", "007|1.50|12",
                                           "x,y|123456789012345678901234.5|-3"}));
  exec("DROP TABLE " + table);
}

}  // namespace
}  // namespace qv::test
