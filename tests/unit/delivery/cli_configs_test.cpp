// Custom tool paths through the dispatcher: what is listed, which key a type text gets, and how
// a stored path wins the lookup of that one tool while it exists.
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "providers/backup_restore/tools/cli_manager.hpp"
#include "services/app_services.hpp"
#include "support/ipc_harness.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Sends configuration changes through the dispatcher but reads lookups straight from the CLI
// manager, so stored state and its effect are checked separately. The folder is declared before
// the harness and so outlives it.
class CliConfigs : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of its statement, so the script is complete on disk
  // before it is made executable.
  fs::path program(const std::string& name) {
    const fs::path p = dir.path() / name;
    std::ofstream(p) << "#!/bin/sh\necho 'pg_dump (PostgreSQL) 15.9'\n";
    fs::permissions(p, static_cast<fs::perms>(0755));
    return p;
  }
  Json update(const Json& config) { return ipc.ok("cli_configs_update", {{"config", config}}); }
  fs::path lookup(const char* tool, std::optional<std::uint32_t> major = std::nullopt) {
    return find_cli_tool(*ipc.app().services()->cli_manager, "postgresql", tool, major);
  }
  TempDir dir;
  IpcHarness ipc;
};

TEST_F(CliConfigs, AStoredPathWinsForItsToolOnlyWhileItExists) {
  EXPECT_EQ(ipc.ok("cli_configs_list"), Json::array());
  // Taken before anything is stored: this is the answer to fall back to later. The next lookup,
  // with major 16, caches a second entry for the same tool.
  const fs::path system_dump = lookup("pg_dump");
  lookup("pg_dump", 16);
  const fs::path mine = program("my_pg_dump");
  update(
      {{"databaseType", "postgresql"}, {"pathMode", "custom_path"}, {"customPath", mine.string()}});
  EXPECT_EQ(ipc.ok("cli_configs_list"), Json::array({{{"databaseType", "postgresql"},
                                                      {"pathMode", "custom_path"},
                                                      {"customPath", mine.string()}}}));
  // Both cached lookups were dropped.
  EXPECT_EQ(lookup("pg_dump"), mine);
  EXPECT_EQ(lookup("pg_dump", 16), mine);
  // The override belongs to pg_dump alone; another tool of the same database type keeps its own
  // detection.
  EXPECT_NE(lookup("pg_restore"), mine);
  // A second path replaces the first; a missing one is stored but passed over.
  const fs::path gone = dir.path() / "not_there";
  // The mode is also accepted as an object with the variant name as its key and null as its value.
  update({{"databaseType", "postgresql"},
          {"pathMode", {{"custom_path", nullptr}}},
          {"customPath", gone.string()}});
  EXPECT_EQ(ipc.ok("cli_configs_list").size(), 1u);
  EXPECT_EQ(lookup("pg_dump"), system_dump);
  // Back to detection: the entry goes.
  update({{"databaseType", "postgresql"}, {"pathMode", "auto_detect"}});
  EXPECT_EQ(ipc.ok("cli_configs_list"), Json::array());
}

TEST_F(CliConfigs, TheKeyIsTheTypeAsWrittenAndItsPrimaryTool) {
  // The mode app_managed together with a path is stored too, and is listed back as custom_path.
  for (const char* type : {"redis", "oracle", "nosuchdb", "PG", "mariadb"}) {
    update({{"databaseType", type}, {"pathMode", "app_managed"}, {"customPath", "/opt/x"}});
  }
  std::set<std::string> listed;
  for (const auto& e : ipc.ok("cli_configs_list")) {
    listed.insert(e["databaseType"].get<std::string>());
    EXPECT_EQ(e["pathMode"], "custom_path");
  }
  EXPECT_EQ(listed, (std::set<std::string>{"redis", "oracle", "nosuchdb", "PG", "mariadb"}));
  auto overrides = ipc.app().services()->cli_manager->path_overrides();
  std::set<std::string> keys;
  for (const auto& [k, v] : overrides) keys.insert(k);
  // PG is recognised as PostgreSQL when the tool is chosen, yet keeps its spelling in the key.
  // Types without a primary tool get unknown.
  EXPECT_EQ(keys, (std::set<std::string>{"redis:unknown", "oracle:unknown", "nosuchdb:unknown",
                                         "PG:pg_dump", "mariadb:mariadb-dump"}));
}

TEST_F(CliConfigs, ConfigsThatCannotBeReadAreArgumentErrors) {
  // In turn: a mode in the wrong case, no mode, no type, and a type that is a number.
  for (const Json& config :
       {Json{{"databaseType", "postgresql"}, {"pathMode", "Custom_Path"}},
        Json{{"databaseType", "postgresql"}}, Json{{"pathMode", "auto_detect"}},
        Json{{"databaseType", 5}, {"pathMode", "auto_detect"}}}) {
    const Json e = ipc.err("cli_configs_update", {{"config", config}});
    ASSERT_TRUE(e.is_string()) << e.dump();
    // Searching backwards from position 0 makes this a prefix test.
    EXPECT_EQ(e.get<std::string>().rfind("invalid args `config`", 0), 0u) << e;
  }
}

}  // namespace
}  // namespace qv::test
