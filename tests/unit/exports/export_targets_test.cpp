// Export targets that are not regular files, and exports that never end on their own.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "runtime/process_runner.hpp"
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
  // The read never ends by itself: only the cancel lets the export answer.
  ipc.call("exports_cancel");
  runner.join();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "QUERY_002") << answer.value;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "e.csv"));
}

// Two exports stuck in reads that never yield a row: a cancel naming one ends that one and
// leaves the other running; a cancel naming none ends every export.
TEST(ExportTargets, EachExportIsCancelledOnItsOwn) {
  using namespace std::chrono_literals;
  TempDir dir;
  IpcHarness ipc;
  const std::string a = ipc.connect_sqlite("a", (dir.path() / "a.db").string());
  const std::string b = ipc.connect_sqlite("b", (dir.path() / "b.db").string());
  const std::string stuck =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n WHERE i < 0";
  auto named = [&](const std::string& connection, const std::string& export_id) {
    Json args = export_args(connection, stuck, (dir.path() / (export_id + ".csv")).string());
    args["options"]["exportId"] = export_id;
    return args;
  };
  IpcAnswer first{true, nullptr}, second{true, nullptr};
  std::atomic<bool> second_done{false};
  std::thread run_first([&] { first = ipc.call("exports_query", named(a, "first")); });
  std::this_thread::sleep_for(300ms);
  std::thread run_second([&] {
    second = ipc.call("exports_query", named(b, "second"));
    second_done = true;
  });
  std::this_thread::sleep_for(300ms);

  IpcAnswer cancelled = ipc.call("exports_cancel", {{"exportId", "first"}});
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_object()) << cancelled.value;
  run_first.join();
  EXPECT_EQ(first.value["code"], "QUERY_002") << first.value;
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(second_done.load());

  EXPECT_TRUE(ipc.call("exports_cancel").value.is_object());
  run_second.join();
  EXPECT_EQ(second.value["code"], "QUERY_002") << second.value;
  // Nothing runs now: a cancel reaches no statement.
  EXPECT_TRUE(ipc.call("exports_cancel").value.is_null());
  ASSERT_TRUE(ipc.call("exports_query", export_args(a, "SELECT 1 AS x", (dir.path() / "after.csv").string())).ok);
}

// An earlier file at the export's path survives a failed and a cancelled export byte for byte in
// every format, and a path that is no file is refused with nothing changed.
TEST(ExportTargets, EarlierFileSurvivesFailedAndCancelledExports) {
  TempDir dir;
  IpcHarness ipc;
  const std::string a = ipc.connect_sqlite("a", (dir.path() / "a.db").string());
  const std::string earlier = std::string("earlier export\0\xff", 16);
  const std::string endless = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n";
  for (const std::string format : {"CSV", "JSON", "SQL", "Excel"}) {
    const std::string out = (dir.path() / ("out-" + format)).string();
    std::ofstream(out, std::ios::binary) << earlier;
    Json failing = export_args(a, "SELECT * FROM missing_table", out);
    failing["format"] = format;
    EXPECT_FALSE(ipc.call("exports_query", failing).ok) << format;
    Json cancelled = export_args(a, endless, out);
    cancelled["format"] = format;
    cancelled["options"]["exportId"] = "e57-" + format;
    const auto progress_events = [&] {
      std::size_t n = 0;
      for (const auto& e : ipc.host->events()) n += e.name == "export://progress";
      return n;
    };
    const std::size_t before = progress_events();
    IpcAnswer answer{true, nullptr};
    std::thread runner([&] { answer = ipc.call("exports_query", cancelled); });
    // Cancelled once it runs (its first progress event came).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (progress_events() == before && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ipc.call("exports_cancel", {{"exportId", "e57-" + format}});
    runner.join();
    EXPECT_EQ(answer.value["code"], "QUERY_002") << format << answer.value;
    std::ifstream in(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), earlier) << format;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 5);

  const std::string folder = (dir.path() / "folder").string();
  std::filesystem::create_directory(folder);
  const std::pair<std::string, std::string> refused[] = {
      {"", "Export path is empty"},
      {folder, "Export path is a directory: " + folder},
      {"/dev/null", "Export path is not a regular file: /dev/null"},
  };
  for (const auto& [path, message] : refused) {
    Json e = ipc.err("exports_query", export_args(a, "SELECT 1 AS x", path));
    EXPECT_EQ(e["message"], message);
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// Exports beside tool runs: each export file has the mode the umask gives (0644 under 022); no
// tool start changes the umask of the program.
TEST(ExportTargets, ExportModesBesideToolRunsFollowTheUmask) {
  TempDir dir;
  IpcHarness ipc;
  const std::string a = ipc.connect_sqlite("a", (dir.path() / "a.db").string());
  const mode_t old_mask = ::umask(022);
  constexpr int kRuns = 300;
  std::atomic<bool> stop{false};
  std::thread tools([&] {
    for (int i = 0; i < kRuns && !stop; ++i) {
      CliProcessRequest r;
      r.program = "true";
      run_cli_process(r);
    }
  });
  std::vector<std::thread> exporters;
  for (int t = 0; t < 4; ++t) {
    exporters.emplace_back([&, t] {
      for (int i = t; i < kRuns; i += 4) {
        ipc.call("exports_query", export_args(a, "SELECT 1 AS x", (dir.path() / ("m" + std::to_string(i) + ".csv")).string()));
      }
    });
  }
  for (auto& e : exporters) e.join();
  stop = true;
  tools.join();
  ::umask(old_mask);
  int checked = 0;
  for (int i = 0; i < kRuns; ++i) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / ("m" + std::to_string(i) + ".csv")).c_str(), &st), 0) << i;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << i;
    ++checked;
  }
  EXPECT_EQ(checked, kRuns);
}

}  // namespace
}  // namespace qv::test
