// The driver commands through the dispatcher against a loopback driver service: status, a
// download with its events, refusals, tampering, a cancel mid-body and one download per key.
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/bundle_server.hpp"
#include "support/ipc_harness.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using Kind = BundleEntry::Kind;

class DriverCommands : public ::testing::Test {
 protected:
  DriverCommands() : ipc(options()) {}
  SetupOptions options() {
    SetupOptions o;
    o.drivers_url = server.url() + "/drivers";
    o.drivers_key_hex = key.public_hex();
    return o;
  }
  // Serves a bundle holding the client library as the manifest's major-23 release.
  void publish(const std::string& bundle, const std::string& sha, BundleServer::File file = {}) {
    file.body = bundle;
    server.put("/bundles/ic.tgz", file);
    server.put_manifest("/drivers/oracle-instantclient",
                        manifest_with("oracle-instantclient", 23, server.url() + "/bundles/ic.tgz",
                                      sha, "tgz", {"ignored"}),
                        key);
  }
  std::vector<Json> progress() {
    std::vector<Json> out;
    for (const auto& e : ipc.host->events()) {
      if (e.name == "driver://download-progress") out.push_back(e.payload);
    }
    return out;
  }
  fs::path managed() const { return ipc.data_dir() / "tools" / "oracle-instantclient-23"; }

  BundleServer server;
  SigningKey key;
  IpcHarness ipc;
  const std::string bundle =
      make_tgz({{"instantclient_23_5/", Kind::Folder},
                {"instantclient_23_5/libclntsh.so", Kind::File, incompressible(300000)},
                {"instantclient_23_5/libnnz.so", Kind::File, "z"}});
};

TEST_F(DriverCommands, StatusAnswersForEachKindAndVariant) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"databaseType":"mysql"})",
       R"({"required":false,"present":false,"distributable":false})"},
      {R"({"databaseType":"postgresql","variant":23})",
       R"({"required":false,"present":false,"distributable":false})"},
      {R"({"databaseType":"oracle","variant":12})",
       R"({"required":true,"present":false,"distributable":false})"},
      {R"({"databaseType":"oracle","variant":19})",
       R"({"required":true,"present":false,"distributable":false})"},
      {R"({"databaseType":"oracle","driverDir":"   "})",
       R"({"required":true,"present":false,"distributable":true})"},
      {R"({"databaseType":"oracle","driverDir":"/nonexistent"})",
       R"({"required":true,"present":false,"distributable":true})"},
  };
  for (const auto& [args, expected] : cases)
    EXPECT_EQ(ipc.ok("driver_status", Json::parse(args)), Json::parse(expected)) << args;
  EXPECT_EQ(ipc.err("driver_status", {{"databaseType", "oracle"}, {"variant", -1}})
                .get<std::string>()
                .rfind("invalid args `variant`", 0),
            0u);
  EXPECT_EQ(ipc.err("driver_status", {{"databaseType", "nosuch"}})
                .get<std::string>()
                .rfind("invalid args `databaseType`", 0),
            0u);
}

TEST_F(DriverCommands, ADownloadInstallsTheLibraryWithItsEventsInOrder) {
  publish(bundle, sha256_hex(bundle));
  const Json status = ipc.ok("download_driver", {{"databaseType", "oracle"}});
  EXPECT_EQ(status, Json({{"required", true},
                          {"present", true},
                          {"source", "managedSlot"},
                          {"dir", managed().string()},
                          {"distributable", true}}));
  EXPECT_TRUE(fs::exists(managed() / "libclntsh.so"));
  const auto events = progress();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front(), Json({{"engine", "oracle"},
                                  {"major", 23},
                                  {"phase", "downloading"},
                                  {"percent", 0.0},
                                  {"bytesDownloaded", 0},
                                  {"message", "Starting download..."}}));
  const std::uint64_t n = bundle.size();
  EXPECT_EQ(events[events.size() - 3], Json({{"engine", "oracle"},
                                             {"major", 23},
                                             {"phase", "extracting"},
                                             {"percent", 75.0},
                                             {"bytesDownloaded", n},
                                             {"bytesTotal", n},
                                             {"message", "Extracting driver..."}}));
  EXPECT_EQ(events[events.size() - 2]["phase"], "installing");
  EXPECT_EQ(events.back()["message"], "Installed 1 driver file(s) successfully");
  for (std::size_t i = 1; i + 3 < events.size(); ++i) EXPECT_EQ(events[i]["phase"], "downloading");
  EXPECT_EQ(ipc.ok("driver_status", {{"databaseType", "oracle"}})["source"], "managedSlot");
}

TEST_F(DriverCommands, RefusalsAndTamperingInstallNothing) {
  EXPECT_EQ(ipc.err("download_driver", {{"databaseType", "postgresql"}, {"variant", 5}})["message"],
            "postgresql needs no runtime-downloaded driver");
  const Json refused = ipc.err("download_driver", {{"databaseType", "oracle"}, {"variant", 12}});
  EXPECT_EQ(refused["code"], "DRIVER_001");
  EXPECT_EQ(refused["message"], "oracle does not support runtime driver version 12");

  fs::create_directories(managed());
  std::ofstream(managed() / "libclntsh.so") << "previous";
  // A bundle that does not hash to the manifest's digest.
  publish(bundle, sha256_hex(bundle + "x"));
  EXPECT_NE(
      ipc.err("download_driver", {{"databaseType", "oracle"}})["message"].get<std::string>().find(
          "failed sha256"),
      std::string::npos);
  // A manifest changed after signing.
  publish(bundle, sha256_hex(bundle));
  server.put("/drivers/oracle-instantclient/manifest.json",
             manifest_with("oracle-instantclient", 23, server.url() + "/bundles/evil.tgz",
                           sha256_hex(bundle), "tgz", {}));
  EXPECT_EQ(ipc.err("download_driver", {{"databaseType", "oracle"}})["message"],
            "Manifest signature verification failed");
  // Hostile bundles, correctly signed.
  for (const auto& hostile :
       {make_tgz({{"../libclntsh.so", Kind::File, "x"}}),
        make_tgz({{"libclntsh.so", Kind::Symlink, "/etc/passwd"}}),
        make_tgz({{"lib/libclntsh.so", Kind::File, "x"}, {"README", Kind::File, "r"}})}) {
    publish(hostile, sha256_hex(hostile));
    const Json e = ipc.err("download_driver", {{"databaseType", "oracle"}});
    EXPECT_EQ(e["code"], "DRIVER_002") << e.dump();
    std::ifstream in(managed() / "libclntsh.so");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "previous");
  }
  // No release for this major.
  server.put_manifest(
      "/drivers/oracle-instantclient",
      manifest_with("oracle-instantclient", 19, server.url() + "/b", "00", "tgz", {}), key);
  EXPECT_EQ(ipc.err("download_driver", {{"databaseType", "oracle"}})["message"],
            "No downloadable oracle-instantclient 23 driver for this platform (linux x86_64)");
}

TEST_F(DriverCommands, ACancelMidBodyEndsTheDownloadAndFreesTheKey) {
  BundleServer::File slow;
  slow.piece = 4096;
  slow.wait = std::chrono::milliseconds(20);
  publish(bundle, sha256_hex(bundle), slow);
  auto first = std::async(std::launch::async, [&] {
    return ipc.call("download_driver", {{"databaseType", "oracle"}});
  });
  // Wait for the body to be arriving.
  for (int i = 0; i < 500 && progress().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const Json second = ipc.err("download_driver", {{"databaseType", "oracle"}, {"variant", 23}});
  EXPECT_EQ(second["code"], "DRIVER_002");
  EXPECT_EQ(second["message"], "A oracle driver download is already in progress");
  EXPECT_TRUE(
      ipc.ok("cancel_driver_download", {{"databaseType", "oracle"}, {"variant", 23}}).is_null());
  const IpcAnswer a = first.get();
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "DRIVER_003");
  EXPECT_EQ(a.value["message"], "oracle driver download was cancelled");
  EXPECT_FALSE(fs::exists(managed()));
  // The key is free again, and a cancel with nothing running answers null.
  EXPECT_TRUE(ipc.ok("cancel_driver_download", {{"databaseType", "mysql"}}).is_null());
  publish(bundle, sha256_hex(bundle));
  EXPECT_EQ(ipc.ok("download_driver", {{"databaseType", "oracle"}})["present"], true);
}

}  // namespace
}  // namespace qv::test
