// End-to-end streamed read through the dispatcher and the window channel, against the provider's
// own streamed read: 1,000,000 rows x 10 columns from the PostgreSQL test server. Reports rows
// per second and the process's peak resident memory. Needs scripts/test-servers.sh start.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "app/application.hpp"
#include "domain/events/host.hpp"
#include "providers/database/postgres/postgres_provider.hpp"

namespace {

// Runs one SELECT three times in each of two benchmarks, after building its table if the server
// has none. The first benchmark calls a provider directly and counts rows in the batch callback.
// The second starts an Application on a scratch data directory, creates and connects a connection
// there, and lets the host's channel count the rows and bytes it gets. Both check the last run's
// row count against kRows, so a short read is flagged instead of passing as a fast one. The table
// stays on the server for later runs.
constexpr std::int64_t kRows = 1000000;
constexpr const char* kTable = "qv_bench_stream_10c";

// Reads the settings file first and then lays the process environment over it, so an exported
// variable wins. If the file can't be opened, the loop reads nothing and the environment alone
// counts.
std::map<std::string, std::string> server_env() {
  std::map<std::string, std::string> vars;
  const char* file = std::getenv("QV_TEST_ENV_FILE");
  std::ifstream in(file ? file : "/tmp/qv-test-servers/env");
  std::string line;
  while (std::getline(in, line)) {
    // Splitting at the first '=' keeps later ones in the value: X=a?b=c gives the key X and the
    // value a?b=c.
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    // A value that opens with a quote loses its first and last characters, so 'abc' becomes abc;
    // the length check leaves a lone quote alone.
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"')) value = value.substr(1, value.size() - 2);
    vars[line.substr(0, eq)] = value;
  }
  for (const char* name : {"QV_TEST_PG_URL", "QV_TEST_PG_HOST", "QV_TEST_PG_PORT", "QV_TEST_PG_USER",
                           "QV_TEST_PG_PASSWORD", "QV_TEST_PG_DATABASE"}) {
    // An empty variable counts as unset and leaves the file's value in place.
    if (const char* v = std::getenv(name); v && *v) vars[name] = v;
  }
  return vars;
}

// ru_maxrss is in KiB on Linux and is the high-water mark of the whole process. It never falls, so
// a benchmark that runs second also reports what the first one reached.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

using qv::bench::CountingChannel;
using BenchHost = qv::bench::StreamHost;

using qv::bench::Quiet;

std::unique_ptr<qv::DatabaseProvider> open_provider(const std::string& url) {
  auto provider = qv::new_postgres_provider(qv::default_provider_options());
  provider->connect_with_config(url, qv::default_provider_options());
  return provider;
}

// Runs outside the timed loops, on a connection of its own. An existing table is taken as it is,
// without counting its rows: after raising kRows or changing the columns, drop the table first, or
// the old one is read.
void ensure_table(const std::string& url) {
  auto provider = open_provider(url);
  auto existing = provider->execute_read(
      std::string("SELECT count(*) FROM pg_catalog.pg_tables WHERE tablename = '") + kTable + "'", {});
  const auto& cell = existing.rows.at(0).at(0);
  // The count may arrive as JSON text or as a number, so both forms are accepted.
  std::int64_t n = cell.is_string() ? std::stoll(cell.get<std::string>()) : cell.get<std::int64_t>();
  if (n == 1) return;
  provider->execute_write(std::string("CREATE TABLE ") + kTable +
                              " (id int8 PRIMARY KEY, c1 int4, c2 text, c3 float8, c4 bool, c5 numeric(12,2), "
                              "c6 timestamptz, c7 text, c8 int8, c9 date)",
                          {});
  // Values follow from g alone, so each build gives the same rows: g = 1234 gives c1 234, c2
  // name-1234, c3 617, c4 true, c5 12.34 and c8 8638.
  provider->execute_write(std::string("INSERT INTO ") + kTable +
                              " SELECT g, g % 1000, 'name-' || g, g * 0.5, g % 2 = 0, (g % 100000) / 100.0, "
                              "timestamptz '2024-01-01' + g * interval '1 second', md5(g::text), g * 7, "
                              "date '2020-01-01' + (g % 3000) FROM generate_series(1, " +
                              std::to_string(kRows) + ") g",
                          {});
}

std::string select_sql() { return std::string("SELECT * FROM ") + kTable + " ORDER BY id LIMIT " + std::to_string(kRows); }

void BM_ProviderOnlyStream(benchmark::State& state) {
  auto env = server_env();
  if (!env.count("QV_TEST_PG_URL")) return state.SkipWithError("PostgreSQL test server not running");
  ensure_table(env["QV_TEST_PG_URL"]);
  auto provider = open_provider(env["QV_TEST_PG_URL"]);
  std::int64_t rows = 0;
  for (auto _ : state) {
    // Reset for each run, so the check after the loop sees one run's rows and not the sum of
    // three.
    rows = 0;
    provider->execute_read_streaming(select_sql(), {}, 500,
                                     [&](qv::QueryResult batch) { rows += static_cast<std::int64_t>(batch.rows.size()); },
                                     std::nullopt);
  }
  if (rows != kRows) state.SkipWithError("wrong row count");
  // rows is one run's count, hence the multiplication; kIsRate then divides by the measured time.
  // Three runs in 6 s would give 500,000 rows per second.
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
// Wall time is used because much of a run is spent waiting for the server, which this thread's CPU
// time would not show.
BENCHMARK(BM_ProviderOnlyStream)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DispatcherChannelStream(benchmark::State& state) {
  auto env = server_env();
  if (!env.count("QV_TEST_PG_URL")) return state.SkipWithError("PostgreSQL test server not running");
  ensure_table(env["QV_TEST_PG_URL"]);
  Quiet quiet;
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so from here on tmpl names the real directory,
  // which remove_all later deletes.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  auto host = std::make_shared<BenchHost>();
  {
    // The inner block destroys the application before its data directory is removed below.
    qv::Application app(host, {.data_dir = std::filesystem::path(tmpl), .reveal_fallback = false});
    // The form takes the separate host, port, user, password and database variables, while the
    // guard above checks the URL; std::stoi throws if the port is empty.
    qv::Json form = {{"name", "bench"},
                     {"type", "postgresql"},
                     {"config",
                      {{"type", "postgresql"},
                       {"host", env["QV_TEST_PG_HOST"]},
                       {"port", std::stoi(env["QV_TEST_PG_PORT"])},
                       {"database", env["QV_TEST_PG_DATABASE"]},
                       {"auth", {{"type", "password"}, {"username", env["QV_TEST_PG_USER"]}, {"password", env["QV_TEST_PG_PASSWORD"]}}}}}};
    auto created = app.dispatcher().call_sync("connections_create", {{"data", form}});
    std::string id = created.second["id"];
    app.dispatcher().call_sync("connections_connect", {{"id", id}});
    int n = 0;
    for (auto _ : state) {
      state.PauseTiming();
      // A new channel for each run starts the row and byte counts at zero, so the figures after
      // the loop, mib_sent included, describe the last run. It has to be in place before the call
      // that streams into it, and its creation is kept off the clock.
      host->channel = std::make_shared<CountingChannel>();
      state.ResumeTiming();
      auto answer = app.dispatcher().call_sync(
          "db_queries_execute_stream",
          {{"connectionId", id}, {"query", select_sql()}, {"options", {{"queryId", "bench-" + std::to_string(++n)}}}, {"onEvent", 1}});
      if (!answer.first || !host->channel->error.empty()) state.SkipWithError("stream failed");
    }
    if (host->channel->rows != kRows) state.SkipWithError("rows missing");
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(host->channel->rows) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["mib_sent"] = static_cast<double>(host->channel->bytes) / (1024.0 * 1024.0);
    state.counters["peak_rss_mib"] = peak_rss_mib();
    app.on_exit_requested();
  }
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_DispatcherChannelStream)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
