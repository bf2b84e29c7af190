// Previews and imports of wide CSV files: a header of 20k, 40k and 200k columns and one data
// record, through imports_preview and imports_from_csv of a qv-ipc child process, beside Python's
// csv module reading the same file in the same run. The time should grow with the columns, not
// with their square; the 200k preview should stay within 20 times the Python read. The import
// goes into a SQLite table of one column, which refuses the wide row: what is timed is the work
// up to that refusal (reading, typing, mapping and collecting the columns).
// Usage: wide_csv_bench [--dir DIR]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "support/ipc_process.hpp"

using namespace qv;
using namespace std::chrono_literals;

namespace {

std::filesystem::path write_csv(const std::filesystem::path& dir, std::size_t columns) {
  const auto path = dir / ("wide_" + std::to_string(columns) + ".csv");
  std::ofstream out(path, std::ios::binary);
  std::string line;
  for (std::size_t c = 1; c <= columns; ++c) line += (c > 1 ? ",c" : "c") + std::to_string(c);
  out << line << "\n";
  line.clear();
  for (std::size_t c = 1; c <= columns; ++c) {
    if (c > 1) line += ',';
    line += static_cast<char>('0' + c % 10);
  }
  out << line << "\n";
  return path;
}

constexpr const char* kPythonRead = R"py(
import csv, sys, time
t0 = time.perf_counter()
with open(sys.argv[1], newline='', encoding='utf-8') as f:
    rows = list(csv.reader(f))
t1 = time.perf_counter()
with open(sys.argv[2], 'w') as out:
    out.write('%.6f %d %d\n' % (t1 - t0, len(rows), len(rows[0])))
)py";

// Seconds Python's csv takes to read the file, measured inside Python (its start-up not counted).
double python_seconds(const std::filesystem::path& dir, const std::filesystem::path& csv) {
  const auto script = dir / "read.py";
  const auto result = dir / "python.txt";
  std::ofstream(script) << kPythonRead;
  if (!bench::run_program({"/usr/bin/python3", script.string(), csv.string(), result.string()})) return -1;
  std::ifstream in(result);
  double seconds = -1;
  in >> seconds;
  return seconds;
}

struct Figures {
  double seconds = 0;
  std::string answer;
};

// Timed to the answer's line: a JSON reader of ordered objects takes time square in a row's
// members, so the answer is not parsed here, only looked at.
Figures call(test::IpcProcess& ipc, int id, const std::string& cmd, const Json& args) {
  const auto t0 = std::chrono::steady_clock::now();
  ipc.send({{"id", id}, {"cmd", cmd}, {"args", args}});
  const std::string head = "{\"id\":" + std::to_string(id) + ",";
  Figures f;
  f.answer = "no answer";
  while (auto line = ipc.line(600s)) {
    if (line->rfind(head, 0) != 0) continue;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::size_t error = line->find("\"error\":\"");
    if (line->find("\"err\":") != std::string::npos) {
      f.answer = "err: " + line->substr(0, 120);
    } else if (error != std::string::npos) {
      f.answer = "ok, " + line->substr(error + 9, 90);
    } else {
      f.answer = "ok, " + std::to_string(line->size()) + " bytes";
    }
    break;
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::BenchArgs args = bench::parse_bench_args(argc, argv);
  const bench::ScratchDir scratch("qv-wide-csv-bench");
  const auto dir = args.dir.value_or(scratch.path());
  std::printf("load average %s\n", bench::load_average().c_str());
  std::printf("%9s %10s %12s %12s %12s %8s  %s\n", "columns", "bytes", "python s", "preview s", "import s",
              "preview/py", "answers");
  test::IpcProcess ipc(dir / "data", dir / "stderr.txt");
  const std::string id = ipc.connect_sqlite(dir / "t.db");
  if (id.empty()) {
    std::fprintf(stderr, "qv-ipc did not connect\n");
    return 1;
  }
  ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "CREATE TABLE t (c1 TEXT)"}});
  int call_id = 10;
  for (std::size_t columns : {20000u, 40000u, 200000u}) {
    const auto csv = write_csv(dir, columns);
    const double python = python_seconds(dir, csv);
    const Figures preview =
        call(ipc, ++call_id, "imports_preview", {{"filePath", csv.string()}, {"format", "csv"}, {"limit", 100}});
    const Figures import = call(ipc, ++call_id, "imports_from_csv",
                                {{"config",
                                  {{"connectionId", id},
                                   {"tableName", "t"},
                                   {"filePath", csv.string()},
                                   {"format", "csv"},
                                   {"options", Json::object()}}}});
    std::printf("%9zu %10ju %12.3f %12.3f %12.3f %8.1f  preview %s; import %s\n", columns,
                static_cast<std::uintmax_t>(std::filesystem::file_size(csv)), python, preview.seconds, import.seconds,
                python > 0 ? preview.seconds / python : 0.0, preview.answer.c_str(), import.answer.c_str());
    std::fflush(stdout);
  }
  ipc.finish();
  return 0;
}
