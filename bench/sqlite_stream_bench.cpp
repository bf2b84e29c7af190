// Streaming 1,000,000 rows x 5 columns (integers, reals, short texts) from a SQLite file through
// the SQLite provider's streaming read into JSON row batches. Goals: no slower than `sqlite3 -json`
// on the same file and query, and peak memory independent of the row count (<= 64 MB at 1M rows).
//
// Modes besides the Google Benchmark run (used by sqlite_stream_vs_cli.sh with /usr/bin/time -v):
//   sqlite_stream_bench --make-db <file> <rows>     writes the fixture table "items"
//   sqlite_stream_bench --stream-once <file> <sql>  streams once, writes the JSON to stdout
#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "providers/database/sqlite/provider/provider.hpp"

namespace {

constexpr const char* kQuery = "SELECT id, qty, price, name, code FROM items";

void append_json_string(std::string& out, const std::string& s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_cell(std::string& out, const qv::Json& cell) {
  if (cell.is_string()) {
    append_json_string(out, cell.get_ref<const std::string&>());
  } else if (cell.is_number_float()) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, cell.get<double>());
    (void)ec;
    out.append(buf, end);
  } else if (cell.is_null()) {
    out += "null";
  } else {
    out += cell.dump();
  }
}

// One batch as the JSON text of its rows: [[...],[...]].
void write_batch(std::string& out, const qv::QueryResult& batch) {
  out.clear();
  out.reserve(batch.rows.size() * 64);
  out.push_back('[');
  bool first_row = true;
  for (const qv::ResultRow& row : batch.rows) {
    if (!first_row) out.push_back(',');
    first_row = false;
    out.push_back('[');
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_cell(out, row[i]);
    }
    out.push_back(']');
  }
  out.push_back(']');
}

void make_db(const std::string& path, std::size_t rows) {
  std::filesystem::remove(path);
  qv::SqliteProvider provider(qv::default_provider_options());
  provider.connect(path);
  provider.execute_write(
      "CREATE TABLE items (id INTEGER PRIMARY KEY, qty INTEGER, price REAL, name TEXT, code TEXT);"
      "INSERT INTO items SELECT x, x % 1000, x * 0.25, 'item ' || x, printf('C%06d', x % 999983) FROM "
      "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT " +
          std::to_string(rows) + ") SELECT x FROM c)",
      {});
}

// Streams the query; every batch's JSON goes to `sink` (stdout or nowhere).
std::size_t stream_once(const std::string& path, const std::string& sql, std::FILE* sink) {
  qv::SqliteProvider provider(qv::default_provider_options());
  provider.connect(path);
  std::string json;
  std::size_t rows = 0;
  provider.execute_read_streaming(sql, {}, 1000,
                                  [&](qv::QueryResult batch) {
                                    rows += batch.rows.size();
                                    write_batch(json, batch);
                                    if (sink != nullptr) {
                                      std::fwrite(json.data(), 1, json.size(), sink);
                                      std::fputc('\n', sink);
                                    }
                                  },
                                  std::string_view("bench"));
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
  for (auto _ : state) seen = stream_once(path, kQuery, nullptr);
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
  if (argc == 4 && std::strcmp(argv[1], "--stream-once") == 0) {
    auto start = std::chrono::steady_clock::now();
    std::size_t rows = stream_once(argv[2], argv[3], stdout);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::fprintf(stderr, "streamed %zu rows in %lld ms\n", rows, static_cast<long long>(ms.count()));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
