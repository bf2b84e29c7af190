// MySQL provider (MariaDB test server): streaming a large result into JSON row batches, and the
// latency of a KILL QUERY cancel until the server's process list shows the statement ended.
// `mysql_stream_bench --print-sql N` prints the streamed statement for N rows (used by
// bench/mysql_stream_compare.sh to time the mariadb client on the very same statement).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "providers/database/mysql/mysql_provider.hpp"

namespace {

// Ten columns: int, bigint, decimal, varchar, datetime(6), tinyint(1), char(36), json, date, double.
std::string stream_sql(long rows) {
  return "SELECT CAST(seq AS INT) AS i, CAST(seq AS SIGNED) * 1000 AS b, CAST(seq / 7 AS DECIMAL(14,4)) AS n, "
         "MD5(seq) AS t, TIMESTAMP('2024-01-01 00:00:00.000000') + INTERVAL seq SECOND AS ts, "
         "CAST(seq % 2 = 0 AS UNSIGNED) = 1 AS f, CAST(UUID() AS CHAR(36)) AS u, JSON_OBJECT('g', seq, 'k', 'v') AS j, "
         "DATE('2024-01-01') + INTERVAL (seq % 1000) DAY AS d, seq * 1.5e0 AS x FROM seq_1_to_" +
         std::to_string(rows);
}

std::string env_var(const std::string& name) {
  if (const char* v = std::getenv(name.c_str()); v != nullptr && *v != '\0') return v;
  const char* file = std::getenv("QV_TEST_ENV_FILE");
  std::ifstream in(file != nullptr ? file : "/tmp/qv-test-servers/env");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = name + "=";
    if (line.rfind(key, 0) == 0) {
      std::string v = line.substr(key.size());
      if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"')) v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return {};
}

std::unique_ptr<qv::MySqlProvider> connect_or_skip(benchmark::State& state) {
  std::string url = env_var("QV_TEST_MYSQL_URL");
  if (url.empty()) {
    state.SkipWithError("QV_TEST_MYSQL_URL unset; start scripts/test-servers.sh");
    return nullptr;
  }
  auto p = std::make_unique<qv::MySqlProvider>(qv::default_provider_options(), qv::MySqlFlavour::MariaDb);
  p->connect_with_config(url + "?ssl-mode=disabled", qv::default_provider_options());
  return p;
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Rows decoded into batches of 25, 100, then 500, each written as JSON text as the interface
// receives it.
void BM_StreamToJson(benchmark::State& state) {
  auto provider = connect_or_skip(state);
  if (!provider) return;
  const long rows = state.range(0);
  const std::string sql = stream_sql(rows);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::size_t seen = 0;
    provider->execute_read_streaming(sql, {}, 500,
                                     [&](qv::QueryResult batch) {
                                       seen += batch.rows.size();
                                       qv::Json rows_json(std::move(batch.rows));
                                       bytes += rows_json.dump().size();
                                     },
                                     std::string_view("bench-stream"));
    if (static_cast<long>(seen) != rows) state.SkipWithError("row count mismatch");
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["json_bytes_per_run"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(std::max<long>(1, state.iterations())));
  state.counters["max_rss_kib"] = static_cast<double>(max_rss_kib());
}

// From the cancel request until the process list no longer shows the statement.
void BM_CancelLatency(benchmark::State& state) {
  auto provider = connect_or_skip(state);
  if (!provider) return;
  auto handle = provider->cancel_handle();
  int n = 0;
  std::vector<double> samples_ms;
  for (auto _ : state) {
    std::string id = "bench-" + std::to_string(++n);
    auto running = std::async(std::launch::async, [&] {
      try {
        provider->execute_read_tracked(id, "SELECT SLEEP(60)", {});
      } catch (const qv::AppError&) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = std::chrono::steady_clock::now();
    qv::CancelResult r = handle->cancel(id);
    auto elapsed = std::chrono::steady_clock::now() - start;
    running.wait();
    if (r.outcome != qv::CancelOutcome::Requested) state.SkipWithError("the statement was not seen to end");
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    samples_ms.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
  }
  // The goal is on the median; the spread shows how far single cancels stray from it.
  if (samples_ms.empty()) return;
  std::sort(samples_ms.begin(), samples_ms.end());
  auto at = [&](double q) {
    const double pos = q * static_cast<double>(samples_ms.size() - 1);
    const auto lo = static_cast<std::size_t>(pos);
    const std::size_t hi = std::min(lo + 1, samples_ms.size() - 1);
    return samples_ms[lo] + (samples_ms[hi] - samples_ms[lo]) * (pos - static_cast<double>(lo));
  };
  state.counters["median_ms"] = at(0.5);
  state.counters["p10_ms"] = at(0.1);
  state.counters["p90_ms"] = at(0.9);
  state.counters["min_ms"] = samples_ms.front();
  state.counters["max_ms"] = samples_ms.back();
}

BENCHMARK(BM_StreamToJson)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CancelLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--print-sql") {
    std::cout << stream_sql(argc >= 3 ? std::atol(argv[2]) : 1000000) << "\n";
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
