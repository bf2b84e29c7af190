// PostgreSQL provider: the streamed read of a large result (decoded into batches, or written as
// the rows events of the open-table read by the stream's own writer), and the latency of a
// server-side cancel. Needs the test PostgreSQL (QV_TEST_PG_URL or /tmp/qv-test-servers/env). The
// whole command path against `psql -At` is bench/ipc_stream_vs_cli.sh.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "providers/database/common/row_keys.hpp"
#include "providers/database/postgres/postgres_provider.hpp"
#include "services/queries/query_json.hpp"

namespace {

std::string stream_sql(long rows) {
  return "SELECT g::int4 AS i, g::int8 * 1000 AS b, (g / 7.0)::numeric(14,4) AS n, md5(g::text) AS t, "
         "timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second' AS ts, g % 2 = 0 AS f, "
         "md5(g::text)::uuid AS u, jsonb_build_object('g', g, 'k', 'v') AS j, "
         "date '2024-01-01' + (g % 1000) AS d, g * 1.5::float8 AS x FROM generate_series(1, " +
         std::to_string(rows) + ") g";
}

std::string pg_url() {
  if (const char* url = std::getenv("QV_TEST_PG_URL"); url != nullptr && *url != '\0') return url;
  const char* file = std::getenv("QV_TEST_ENV_FILE");
  std::ifstream in(file != nullptr ? file : "/tmp/qv-test-servers/env");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "QV_TEST_PG_URL=";
    if (line.rfind(key, 0) == 0) {
      std::string v = line.substr(key.size());
      if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"')) v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return {};
}

std::unique_ptr<qv::PostgresProvider> connect_or_skip(benchmark::State& state) {
  std::string url = pg_url();
  if (url.empty()) {
    state.SkipWithError("QV_TEST_PG_URL unset; start scripts/test-servers.sh");
    return nullptr;
  }
  auto p = std::make_unique<qv::PostgresProvider>(qv::default_provider_options(), qv::PostgresFlavour::PostgreSql);
  p->connect_with_config(url, qv::default_provider_options());
  return p;
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Rows decoded into batches of 25, 100, then 500; `serialize` reads them as the open-table read
// does (rows written as text) and writes every batch as its rows event.
void BM_StreamRows(benchmark::State& state, bool serialize) {
  auto provider = connect_or_skip(state);
  if (!provider) return;
  const long rows = state.range(0);
  const std::string sql = stream_sql(rows);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::size_t seen = 0;
    auto on_batch = [&](qv::QueryResult batch) {
      if (serialize) {
        const qv::RowText& text = *batch.row_text;
        auto keys = qv::build_text_row_keys(text, seen, batch.columns);
        seen += text.size();
        bytes += qv::rows_event_text(text, keys).size();
      } else {
        seen += batch.rows.size();
      }
      benchmark::DoNotOptimize(batch);
    };
    if (serialize) {
      provider->execute_read_streaming_cursor(sql, {}, 500, on_batch, std::nullopt);
    } else {
      provider->execute_read_streaming(sql, {}, 500, on_batch, std::nullopt);
    }
    if (static_cast<long>(seen) != rows) state.SkipWithError("row count mismatch");
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["json_bytes_per_run"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(std::max<long>(1, state.iterations())));
  state.counters["max_rss_kib"] = static_cast<double>(max_rss_kib());
}

void BM_StreamDecode(benchmark::State& state) { BM_StreamRows(state, false); }
void BM_StreamDecodeAndSerialize(benchmark::State& state) { BM_StreamRows(state, true); }

// From the cancel request to the statement's end as its caller sees it.
void BM_CancelLatency(benchmark::State& state) {
  auto provider = connect_or_skip(state);
  if (!provider) return;
  auto handle = provider->cancel_handle();
  int n = 0;
  for (auto _ : state) {
    std::string id = "bench-" + std::to_string(++n);
    auto running = std::async(std::launch::async, [&] {
      try {
        provider->execute_read_tracked(id, "SELECT pg_sleep(60)", {});
      } catch (const qv::AppError&) {
      }
    });
    // Wait until the statement is registered and running on the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = std::chrono::steady_clock::now();
    qv::CancelResult r = handle->cancel(id);
    running.wait();
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (r.outcome != qv::CancelOutcome::Requested) state.SkipWithError("cancel was not requested");
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}

BENCHMARK(BM_StreamDecode)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StreamDecodeAndSerialize)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CancelLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
