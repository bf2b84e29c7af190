// The tool checks through the dispatcher: PostgreSQL's pg_dump found and compared with a
// server version, a tool that prints only on standard error, an engine without tools.
#include <fstream>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Puts a shell script in the place of pg_dump through the stored custom path, so a test decides
// what the version check reads. Commands go through the dispatcher, as a client would send them.
class CliToolChecks : public ::testing::Test {
 protected:
  // A stand-in pg_dump chosen as the custom path.
  void use_fake_pg_dump(const std::string& script) {
    const fs::path p = dir.path() / "pg_dump";
    // A second call in the same test rewrites this same file, so the later expectations hold only
    // if the new output is read and not a remembered version.
    std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(p, static_cast<fs::perms>(0755));
    ipc.ok("cli_configs_update", {{"config",
                                   {{"databaseType", "postgresql"},
                                    {"pathMode", "custom_path"},
                                    {"customPath", p.string()}}}});
  }
  TempDir dir;
  IpcHarness ipc;
};

TEST_F(CliToolChecks, TheToolMajorIsComparedWithTheServers) {
  use_fake_pg_dump("echo 'pg_dump (PostgreSQL) 15.4'");
  // The server's major is taken out of the longer text: 15 against 16 is too old. The answer
  // repeats the server version as it was sent.
  const Json older =
      ipc.ok("cli_tools_check_version",
             {{"databaseType", "Postgres"}, {"serverVersion", "PostgreSQL 16.2 on x86_64"}});
  EXPECT_EQ(
      older,
      Json({{"compatible", false},
            {"clientVersion", "15.4"},
            {"serverVersion", "PostgreSQL 16.2 on x86_64"},
            {"message",
             "pg_dump 15.4 is older than the server (major 16). Install pg_dump 16 or newer to "
             "back up this server."}}));
  // Only majors count: 15.4 serves 15.1 and the older 14.9 alike.
  for (const char* server : {"15.1", "14.9"}) {
    EXPECT_EQ(
        ipc.ok("cli_tools_check_version", {{"databaseType", "pg"}, {"serverVersion", server}}),
        Json({{"compatible", true}, {"clientVersion", "15.4"}, {"serverVersion", server}}));
  }
  // Without a server version there is nothing to compare, and the answer leaves that key out.
  EXPECT_EQ(ipc.ok("cli_tools_check_version", {{"databaseType", "postgresql"}}),
            Json({{"compatible", true}, {"clientVersion", "15.4"}}));
  // The version is read from standard error, and exit status 3 does not spoil it.
  use_fake_pg_dump("echo 'pg_dump (PostgreSQL) 13.0' >&2; exit 3");
  EXPECT_EQ(ipc.ok("cli_tools_check_version",
                   {{"databaseType", "postgresql"}, {"serverVersion", "16"}})["clientVersion"],
            "13.0");
  // Output without a version counts as compatible, with no clientVersion in the answer.
  use_fake_pg_dump("echo nothing");
  EXPECT_EQ(
      ipc.ok("cli_tools_check_version", {{"databaseType", "postgresql"}, {"serverVersion", "16"}}),
      Json({{"compatible", true}, {"serverVersion", "16"}}));
}

TEST_F(CliToolChecks, InstalledChecksAndKindsWithoutTools) {
  // No custom path is stored in this test, so the answer depends on the tools installed on the
  // machine.
  const Json status =
      ipc.ok("cli_tools_check_installed", {{"databaseType", "postgresql"}, {"serverMajor", 15}});
  EXPECT_EQ(status["databaseType"], "postgresql");
  EXPECT_EQ(status["toolName"], "pg_dump");
  EXPECT_EQ(status["requiredTools"], Json::array({"pg_dump", "pg_restore", "psql"}));
  EXPECT_EQ(status["status"], "found");  // Debian's PostgreSQL 15 client tools
  // Redis has no tool to compare, so the check passes and names no client version.
  EXPECT_EQ(
      ipc.ok("cli_tools_check_version", {{"databaseType", "redis"}, {"serverVersion", "7.0.15"}}),
      Json({{"compatible", true}, {"serverVersion", "7.0.15"}}));
  // The message repeats the type as it was written, capitals included.
  const Json unknown = ipc.err("cli_tools_check_installed", {{"databaseType", "NoSuchDb"}});
  EXPECT_EQ(unknown["code"], "VALID_001");
  EXPECT_EQ(unknown["message"], "Unknown database type: NoSuchDb");
  EXPECT_EQ(ipc.err("cli_tools_check_version", {{"databaseType", "nosuch"}})["message"],
            "Unknown database type: nosuch");
}

}  // namespace
}  // namespace qv::test
