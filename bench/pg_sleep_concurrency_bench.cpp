// Twenty editor tabs on one PostgreSQL connection: 20 concurrent `select pg_sleep(1)` through
// the dispatcher, each under its own query id, timed from the first call to the last answer.
// Needs the test PostgreSQL (QV_TEST_PG_* or /tmp/qv-test-servers/env).
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "bench_support.hpp"

namespace {

// range(0): concurrent calls. The provider's pool keeps its default size (10 connections).
void BM_ConcurrentSleeps(benchmark::State& state) {
  auto form = qv::bench::pg_connection_form();
  if (!form) {
    state.SkipWithError("PostgreSQL test server variables missing");
    return;
  }
  qv::bench::BenchApp app("qv-bench-pg-sleep");
  const std::string id = app.connect(*form);
  const int calls = static_cast<int>(state.range(0));
  int round = 0;
  for (auto _ : state) {
    std::vector<std::future<qv::Json>> answers;
    answers.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) {
      const std::string query_id = "sleep-" + std::to_string(round) + "-" + std::to_string(i);
      answers.push_back(std::async(std::launch::async, [&app, &id, query_id] {
        return app.call("db_queries_execute",
                        {{"connectionId", id}, {"query", "select pg_sleep(1)"}, {"options", {{"queryId", query_id}}}});
      }));
    }
    for (auto& a : answers) benchmark::DoNotOptimize(a.get());
    ++round;
  }
}
BENCHMARK(BM_ConcurrentSleeps)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
