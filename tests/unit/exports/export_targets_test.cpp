// Export targets that are not regular files, and exports that never end on their own.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/ipc_harness.hpp"

namespace qv::test {
namespace {

Json export_args(const std::string& id, const std::string& query, const std::string& path) {
  return Json{{"connectionId", id}, {"query", query}, {"databaseName", "main"}, {"format", "CSV"},
              {"options", {{"filePath", path}}}};
}

TEST(ExportTargets, AnEndlessExportIsCancelledWithinASecondAndBlocksNoOther) {
  TempDir dir;
  IpcHarness ipc;
  const std::string a = ipc.connect_sqlite("a", (dir.path() / "a.db").string());
  const std::string b = ipc.connect_sqlite("b", (dir.path() / "b.db").string());
  // A FIFO with no reader is refused at once, and leaves nothing waiting.
  const std::string fifo = (dir.path() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Json refused = ipc.err("exports_query", export_args(a, "SELECT 1", fifo));
  EXPECT_EQ(refused["code"], "EXPORT_001");
  EXPECT_EQ(refused["message"], "Export path is not a regular file: " + fifo);

  const std::string endless = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n";
  IpcAnswer answer{true, nullptr};
  std::thread runner([&] { answer = ipc.call("exports_query", export_args(a, endless, (dir.path() / "e.csv").string())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Another export goes through meanwhile.
  const std::string other = (dir.path() / "b.csv").string();
  ASSERT_TRUE(ipc.call("exports_query", export_args(b, "SELECT 7 AS x", other)).ok);
  std::ifstream in(other);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "x\r\n7\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto asked = std::chrono::steady_clock::now();
  ipc.call("exports_cancel");
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "QUERY_002") << answer.value;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "e.csv"));
}

}  // namespace
}  // namespace qv::test
