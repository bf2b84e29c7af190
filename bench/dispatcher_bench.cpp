// Start-up on a new and on an existing data directory, and dispatcher round trips of
// settings_get on one thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "app/application.hpp"
#include "domain/events/host.hpp"
#include "bench_support.hpp"

namespace {

using qv::bench::fresh_dir;
using qv::bench::NullHost;
using qv::bench::Quiet;

// Times the construction of a qv::Application on a new and on an already used data directory, then
// a repeated call through its dispatcher. The start-up cases stop the clock around work that is
// not start-up, and each pause is matched by a resume before the loop goes on.
void BM_StartupNewDataDir(benchmark::State& state) {
  Quiet quiet;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = fresh_dir();
    state.ResumeTiming();
    {
      qv::Application app(std::make_shared<NullHost>(), {.data_dir = dir, .reveal_fallback = false});
      benchmark::DoNotOptimize(&app);
      // Pausing inside the scope keeps the destructor, which runs at the closing brace, out of the
      // figure; the directory goes only after that.
      state.PauseTiming();
    }
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupNewDataDir)->Iterations(10)->Repetitions(1)->Unit(benchmark::kMillisecond);

void BM_StartupExistingDataDir(benchmark::State& state) {
  Quiet quiet;
  // One Application is built and destroyed on this directory before the loop, so even the first
  // timed iteration finds it used.
  auto dir = fresh_dir();
  { qv::Application warm(std::make_shared<NullHost>(), {.data_dir = dir, .reveal_fallback = false}); }
  for (auto _ : state) {
    qv::Application app(std::make_shared<NullHost>(), {.data_dir = dir, .reveal_fallback = false});
    benchmark::DoNotOptimize(&app);
    state.PauseTiming();
    app.on_exit_requested();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StartupExistingDataDir)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_DispatcherSettingsGet(benchmark::State& state) {
  Quiet quiet;
  auto dir = fresh_dir();
  qv::Application app(std::make_shared<NullHost>(), {.data_dir = dir, .reveal_fallback = false});
  // Built once, outside the loop, so the figure covers the call alone.
  const qv::Json args = {{"key", "logging.level"}};
  for (auto _ : state) {
    auto answer = app.dispatcher().call_sync("settings_get", args);
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DispatcherSettingsGet);

}  // namespace

BENCHMARK_MAIN();
