// A read-only PostgreSQL connection named where a command reads its connection, and a writable
// one at every other place: restores, imports and exports are refused on the read-only target and
// nothing reaches the table (read back with psql).
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/client_text.hpp"
#include "support/ipc_harness.hpp"
#include "support/query_exec.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

// The commands differ in where they read their connection: some inside config, some beside it.
// Each case puts the read-only one there and the writable one in the other place, so a check that
// looked at the wrong place would let the command through.
TEST(DecoyTargetTest, PostgresReadOnlyTargetRefusesWhateverTheOtherPlacesName) {
  Json form;
  std::string database;
  QV_REQUIRE_PG_FORM(form, database);
  IpcHarness ipc;
  TempDir files;
  // One form serves both connections; only the name and the mark change, so both reach the same
  // database.
  form["name"] = "decoy writable";
  const std::string writable = ipc.ok("connections_create", {{"data", form}})["id"];
  form["name"] = "target read-only";
  form["readOnly"] = true;
  const std::string read_only = ipc.ok("connections_create", {{"data", form}})["id"];
  for (const auto& id : {writable, read_only}) ipc.ok("connections_connect", {{"id", id}});
  const std::string table = "qv_decoy_" + std::to_string(::getpid());
  exec_sql(ipc, writable, "DROP TABLE IF EXISTS " + table);
  exec_sql(ipc, writable, "CREATE TABLE " + table + " (id int PRIMARY KEY, v text)");
  // The table holds id 1 and the files hold ids 2, 3 and 4, so a row that got through tells which
  // file it came from.
  exec_sql(ipc, writable, "INSERT INTO " + table + " VALUES (1, 'kept')");
  const std::string csv = (files.path() / "rows.csv").string();
  std::ofstream(csv) << "id,v\n2,csv\n";
  const std::string json = (files.path() / "rows.json").string();
  std::ofstream(json) << R"([{"id": 3, "v": "json"}])";
  const std::string sql = (files.path() / "rows.sql").string();
  std::ofstream(sql) << "INSERT INTO " + table + " VALUES (4, 'sql');\n";

  struct Case {
    const char* command;
    Json args;
  };
  // Shared by the CSV and JSON cases, each of which adds its own filePath to a copy.
  const Json import_config = {{"connectionId", read_only}, {"tableName", table}, {"format", "csv"},
                              {"options", Json::object()}};
  Json csv_config = import_config;
  csv_config["filePath"] = csv;
  Json json_config = import_config;
  json_config["filePath"] = json;
  // Restores and the CSV and JSON imports have their target inside config; the SQL import and the
  // export have it at the top. The export carries a DELETE, which would empty the table if it ran.
  const Case cases[] = {
      {"restores_start", {{"connectionId", writable}, {"config", {{"connectionId", read_only}, {"inputPath", sql}}}}},
      {"imports_from_csv", {{"connectionId", writable}, {"config", csv_config}}},
      {"imports_from_json", {{"connectionId", writable}, {"config", json_config}}},
      {"imports_from_sql",
       {{"connectionId", read_only}, {"filePath", sql}, {"config", {{"connectionId", writable}}}}},
      {"exports_query",
       {{"connectionId", read_only},
        {"config", {{"connectionId", writable}}},
        {"query", "DELETE FROM " + table},
        {"format", "csv"},
        {"options", {{"filePath", (files.path() / "out.csv").string()}}}}},
  };
  for (const Case& c : cases) {
    Json refused = ipc.err(c.command, c.args);
    EXPECT_EQ(refused["code"], "QUERY_010") << c.command << " " << refused.dump();
    // The message must name the target, which proves that the refusal was decided on that
    // connection.
    EXPECT_NE(refused.dump().find("target read-only"), std::string::npos) << c.command << " " << refused.dump();
  }
  ::setenv("PGPASSWORD", server_var("QV_TEST_PG_PASSWORD").value_or("").c_str(), 1);
  // -X skips the user's psqlrc, -A and -t leave bare rows with | between columns, so the one kept
  // row reads "1|kept".
  EXPECT_EQ(command_output("psql -X -A -t -h '" + server_var("QV_TEST_PG_HOST").value_or("") + "' -p '" +
                           server_var("QV_TEST_PG_PORT").value_or("") + "' -U '" +
                           server_var("QV_TEST_PG_USER").value_or("") + "' -d '" + database +
                           "' -c 'SELECT id, v FROM " + table + " ORDER BY id'"),
            "1|kept\n");
  // Goes through the writable connection, as the other would refuse it.
  exec_sql(ipc, writable, "DROP TABLE " + table);
}

}  // namespace
}  // namespace qv::test
