// Memory of previews and imports of hostile files: a 2 GB file of NUL bytes (one endless CSV
// line), a CSV record just under the record bound, JSON nested a million levels deep. Each case
// runs in a fresh qv-ipc process; its resident memory after connecting, its peak (VmHWM) over the
// call, and its resident memory once the call answered are printed. The peak should follow the
// record bound, never the file; the memory should come back after the answer.
// Usage: hostile_file_memory_bench [record bound in MB, default 256]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "support/ipc_process.hpp"

using namespace qv;
using namespace std::chrono_literals;

namespace {

struct Case {
  std::string name;
  std::string cmd;
  std::string format;
  std::filesystem::path file;
};

struct Figures {
  std::size_t connected_kb = 0;
  std::size_t peak_kb = 0;
  std::size_t after_kb = 0;
  double seconds = 0;
  std::string answer;
};

Figures run(const Case& c, std::uint64_t bound) {
  const auto dir = bench::fresh_dir("qv-hostile-file-bench");
  Figures f;
  {
    test::IpcProcess ipc(dir / "data", dir / "stderr.txt");
    const std::string id = ipc.connect_sqlite(dir / "t.db");
    ipc.send({{"id", 3}, {"cmd", "settings_set"}, {"args", {{"key", "import.max_record_bytes"}, {"value", std::to_string(bound)}}}});
    ipc.answer(3);
    ipc.send({{"id", 4},
              {"cmd", "db_queries_execute"},
              {"args", {{"connectionId", id}, {"query", "CREATE TABLE t (id INTEGER, t TEXT)"}}}});
    ipc.answer(4);
    f.connected_kb = ipc.peak_rss_kb();
    Json args;
    if (c.cmd == "imports_preview") {
      args = {{"filePath", c.file.string()}, {"format", c.format}, {"limit", 5}};
    } else {
      args = {{"config",
               {{"connectionId", id}, {"tableName", "t"}, {"filePath", c.file.string()}, {"format", c.format},
                {"options", Json::object()}}}};
    }
    const auto t0 = std::chrono::steady_clock::now();
    ipc.send({{"id", 5}, {"cmd", c.cmd}, {"args", args}});
    Json a = ipc.answer(5, 600s);
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.peak_kb = ipc.peak_rss_kb();
    // The allocator hands freed memory back in its own time; give it a moment.
    std::this_thread::sleep_for(200ms);
    f.after_kb = ipc.rss_kb();
    if (a.is_object() && a.contains("err")) f.answer = "err: " + a["err"].value("message", "").substr(0, 60);
    else if (a.is_object() && a.contains("ok")) f.answer = "ok";
    else f.answer = "no answer";
    ipc.finish();
  }
  std::filesystem::remove_all(dir);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t bound = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256) << 20;
  const auto dir = bench::fresh_dir("qv-hostile-files");
  const auto sparse = dir / "nul.bin";
  { std::ofstream touch(sparse); }
  if (::truncate(sparse.c_str(), 2ll << 30) != 0) return 1;
  // One record of a field just under the bound, then a short one.
  const auto big = dir / "big.csv";
  {
    std::ofstream out(big);
    out << "id,t\n1,";
    const std::string block(1 << 20, 'x');
    std::uint64_t left = bound - 4096;
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    out << "\n2,b\n";
  }
  const auto deep = dir / "deep.json";
  {
    std::ofstream out(deep);
    out << "[{\"id\":1,\"t\":";
    for (int i = 0; i < 1000000; ++i) out << "{\"a\":";
    out << "1" << std::string(1000000, '}') << "}]";
  }
  const std::vector<Case> cases = {
      {"NUL line, preview", "imports_preview", "csv", sparse},
      {"NUL line, import", "imports_from_csv", "csv", sparse},
      {"NUL bytes, JSON preview", "imports_preview", "json", sparse},
      {"record at bound, preview", "imports_preview", "csv", big},
      {"record at bound, import", "imports_from_csv", "csv", big},
      {"nested 10^6, preview", "imports_preview", "json", deep},
      {"nested 10^6, import", "imports_from_json", "json", deep},
  };
  std::printf("record bound %llu MB\n", static_cast<unsigned long long>(bound >> 20));
  std::printf("%-26s %14s %12s %12s %9s  %s\n", "case", "connected KiB", "peak KiB", "after KiB", "seconds", "answer");
  for (const Case& c : cases) {
    Figures f = run(c, bound);
    std::printf("%-26s %14zu %12zu %12zu %9.2f  %s\n", c.name.c_str(), f.connected_kb, f.peak_kb, f.after_kb,
                f.seconds, f.answer.c_str());
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
