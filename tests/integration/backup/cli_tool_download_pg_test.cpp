// Debian's PostgreSQL 15 client programs packed into a signed bundle, downloaded from a loopback
// download host into tools/postgresql-15, found by the tool lookup and version-checked against
// the PostgreSQL 15 test server.
#include <fstream>

#include <gtest/gtest.h>

#include "support/bundle_server.hpp"
#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CliToolDownloadPg, DebiansClientsInstallAndAreCheckedAgainstTheServer) {
  Json form;
  std::string database;
  QV_REQUIRE_PG_FORM(form, database);
  const fs::path bin = "/usr/lib/postgresql/15/bin";
  ASSERT_TRUE(fs::exists(bin / "pg_dump")) << "Debian's PostgreSQL 15 client is not installed";
  BundleServer server;
  SigningKey key;
  SetupOptions options;
  options.cli_tools_url = server.url();
  options.cli_tools_key_hex = key.public_hex();
  IpcHarness ipc(options);

  std::vector<BundleEntry> entries{{"postgresql-15/", BundleEntry::Kind::Folder}};
  for (const char* tool : {"pg_dump", "pg_restore", "psql"})
    entries.push_back({std::string("postgresql-15/") + tool, BundleEntry::Kind::File, read_file(bin / tool), 0755});
  const std::string bundle = make_tgz(entries);
  server.put("/bundles/pg15.tgz", bundle);
  server.put_manifest("/cli-tools",
                      manifest_with("postgresql", 15, server.url() + "/bundles/pg15.tgz", sha256_hex(bundle), "tgz",
                                    {"pg_dump", "pg_restore", "psql"}),
                      key);
  EXPECT_EQ(ipc.ok("cli_tools_download_status", {{"databaseType", "postgresql"}})["serverMajor"], 15);
  EXPECT_TRUE(ipc.ok("cli_tools_download", {{"databaseType", "postgresql"}, {"major", 15}}).is_null());
  const fs::path installed = ipc.data_dir() / "tools" / "postgresql-15" / "pg_dump";
  EXPECT_EQ(ipc.ok("cli_tools_check_installed", {{"databaseType", "postgresql"}, {"serverMajor", 15}})["path"],
            installed.string());

  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  const Json version = ipc.ok("connections_server_version", {{"connectionId", id}});
  ASSERT_TRUE(version.is_string()) << version.dump();
  const Json check = ipc.ok("cli_tools_check_version",
                            {{"databaseType", "postgresql"}, {"serverVersion", version}, {"serverMajor", 15}});
  EXPECT_EQ(check["compatible"], true) << check.dump();
  EXPECT_EQ(check["clientVersion"].get<std::string>().rfind("15.", 0), 0u) << check.dump();
  EXPECT_EQ(check["serverVersion"], version);
  ipc.ok("connections_disconnect", {{"id", id}});
  ipc.ok("connections_delete", {{"id", id}});
}

}  // namespace
}  // namespace qv::test
