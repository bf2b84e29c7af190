// The SQLite part of a streamed read: 1,000,000 rows x 5 columns (integers, reals, short texts)
// through the provider's open-table read, each batch written as its rows event by the stream's own
// writer. The whole command path against `sqlite3 -json` is bench/ipc_stream_vs_cli.sh.
//
//   sqlite_stream_bench --make-db <file> <rows>     writes the fixture table "items"
#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "providers/database/common/row_keys.hpp"
#include "providers/database/sqlite/provider/provider.hpp"
#include "services/queries/query_json.hpp"

namespace {

constexpr const char* kQuery = "SELECT id, qty, price, name, code FROM items";

void make_db(const std::string& path, std::size_t rows) {
  std::filesystem::remove(path);
  qv::SqliteProvider provider(qv::default_provider_options());
  provider.connect(path);
  // One statement a call: the provider runs only the first statement of a text.
  provider.execute_write("CREATE TABLE items (id INTEGER PRIMARY KEY, qty INTEGER, price REAL, name TEXT, code TEXT)", {});
  provider.execute_write(
      "INSERT INTO items SELECT x, x % 1000, x * 0.25, 'item ' || x, printf('C%06d', x % 999983) FROM "
      "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT " +
          std::to_string(rows) + ") SELECT x FROM c)",
      {});
}

// Streams the query as the open-table read does and writes every batch as its rows event with
// the stream's own writer (keys included); answers the rows.
std::size_t stream_once(const std::string& path, const std::string& sql) {
  qv::SqliteProvider provider(qv::default_provider_options());
  provider.connect(path);
  std::size_t rows = 0;
  std::size_t bytes = 0;
  provider.execute_read_streaming_cursor(sql, {}, 500,
                                         [&](qv::QueryResult batch) {
                                           const qv::RowText& text = *batch.row_text;
                                           auto keys = qv::build_text_row_keys(text, rows, batch.columns);
                                           rows += text.size();
                                           bytes += qv::rows_event_text(text, keys).size();
                                         },
                                         std::string_view("bench"));
  benchmark::DoNotOptimize(bytes);
  return rows;
}

std::string fixture_path(std::size_t rows) {
  auto path = std::filesystem::temp_directory_path() / ("qv-stream-bench-" + std::to_string(rows) + ".db");
  if (!std::filesystem::exists(path)) make_db(path.string(), rows);
  return path.string();
}

void BM_StreamToJsonBatches(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const std::string path = fixture_path(rows);
  std::size_t seen = 0;
  for (auto _ : state) seen = stream_once(path, kQuery);
  if (seen != rows) state.SkipWithError("row count differs");
  state.SetItemsProcessed(static_cast<std::int64_t>(rows) * state.iterations());
}
BENCHMARK(BM_StreamToJsonBatches)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--make-db") == 0) {
    make_db(argv[2], static_cast<std::size_t>(std::stoull(argv[3])));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
