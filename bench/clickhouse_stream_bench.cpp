// ClickHouse provider against the ClickHouse test server: 1,000,000 rows x 10 columns from
// numbers() streamed into JSON row batches (as text, and as values then written), next to `curl`
// writing the server's TSV (TabSeparatedWithNamesAndTypes, the form the rows are read in) of the
// same query to /dev/null in the same run; and a cancel, from the cancel until KILL ... SYNC confirmed, next to
// the same KILL sent with curl.
// The library is built with these; its header must see the same.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "providers/database/clickhouse/clickhouse_provider.hpp"
#include "support/json/json_text.hpp"

namespace {

std::string stream_sql(long rows) {
  return "SELECT number AS i, toInt64(number) * 1000 AS b, toDecimal64(number / 7, 4) AS n, "
         "concat('name-', toString(number)) AS t, toDateTime(1700000000 + number) AS ts, number % 2 = 0 AS f, "
         "hex(cityHash64(number)) AS u, [number, number + 1] AS a, toDate(17000 + number % 1000) AS d, "
         "number * 1.5 AS x FROM numbers(" +
         std::to_string(rows) + ")";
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

std::string url_with_credentials() {
  return "http://" + env_var("QV_TEST_CLICKHOUSE_USER") + ":" + env_var("QV_TEST_CLICKHOUSE_PASSWORD") + "@" +
         env_var("QV_TEST_CLICKHOUSE_HOST") + ":" + env_var("QV_TEST_CLICKHOUSE_PORT");
}

std::unique_ptr<qv::ClickHouseProvider> connect_or_skip(benchmark::State& state) {
  if (env_var("QV_TEST_CLICKHOUSE_HOST").empty()) {
    state.SkipWithError("QV_TEST_CLICKHOUSE_HOST unset; start scripts/test-servers.sh");
    return nullptr;
  }
  auto p = std::make_unique<qv::ClickHouseProvider>(qv::default_provider_options());
  p->connect_with_config(url_with_credentials(), qv::default_provider_options());
  return p;
}

std::string curl_base() {
  return "curl -s -o /dev/null -H 'X-ClickHouse-User: " + env_var("QV_TEST_CLICKHOUSE_USER") +
         "' -H 'X-ClickHouse-Key: " + env_var("QV_TEST_CLICKHOUSE_PASSWORD") + "' 'http://" +
         env_var("QV_TEST_CLICKHOUSE_HOST") + ":" + env_var("QV_TEST_CLICKHOUSE_PORT") + "/?default_format=TabSeparatedWithNamesAndTypes'";
}

double seconds_of(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// `as_text`: the open-table read, whose batches carry their rows as JSON text; otherwise the
// batches' values are written with the row writer.
void stream_rows_vs_curl(benchmark::State& state, bool as_text) {
  auto p = connect_or_skip(state);
  if (!p) return;
  const std::string sql = stream_sql(state.range(0));
  double ours = 0, curl = 0;
  std::uint64_t rows = 0;
  for (auto _ : state) {
    ours += seconds_of([&] {
      auto on_batch = [&](qv::QueryResult batch) {
        std::string out;
        if (batch.row_text) {
          out.append(batch.row_text->text);
          rows += batch.row_text->size();
        } else {
          for (const auto& row : batch.rows) qv::json::append_array(out, row);
          rows += batch.rows.size();
        }
        benchmark::DoNotOptimize(out);
      };
      if (as_text) {
        p->execute_read_streaming_cursor(sql, {}, 1000, on_batch, std::nullopt);
      } else {
        p->execute_read_streaming(sql, {}, 1000, on_batch, std::nullopt);
      }
    });
    curl += seconds_of([&] {
      if (std::system((curl_base() + " --data-binary \"" + sql + "\"").c_str()) != 0) state.SkipWithError("curl failed");
    });
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["curl_s"] = curl / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / curl;
  state.counters["rows"] = static_cast<double>(rows / state.iterations());
  state.counters["max_rss_kib"] = static_cast<double>(max_rss_kib());
}
void BM_StreamRowsVsCurl(benchmark::State& state) { stream_rows_vs_curl(state, true); }
void BM_StreamValuesVsCurl(benchmark::State& state) { stream_rows_vs_curl(state, false); }
BENCHMARK(BM_StreamRowsVsCurl)->Arg(100000)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamValuesVsCurl)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CancelVsCurlKill(benchmark::State& state) {
  auto p = connect_or_skip(state);
  if (!p) return;
  auto fork = p->fork_shared();
  const std::string slow = "SELECT count() FROM numbers(100000000000) WHERE sipHash64(number) = 1";
  double ours = 0, curl = 0;
  int n = 0;
  for (auto _ : state) {
    const std::string id = "bench-cancel-" + std::to_string(n++);
    auto running = std::async(std::launch::async, [&] {
      try {
        fork->execute_read_tracked(id, slow, {});
      } catch (...) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ours += seconds_of([&] {
      if (p->cancel_running_query(id).outcome != qv::CancelOutcome::Confirmed) state.SkipWithError("not confirmed");
    });
    running.get();
    // The same KILL sent with curl on a second run of the scan.
    const std::string id2 = id + "-curl";
    auto running2 = std::async(std::launch::async, [&] {
      try {
        fork->execute_read_tracked(id2, slow, {});
      } catch (...) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    curl += seconds_of([&] {
      std::string kill = "KILL QUERY WHERE query_id = '" + id2 + "' SYNC";
      std::string cmd = "curl -s -o /dev/null -H 'X-ClickHouse-User: " + env_var("QV_TEST_CLICKHOUSE_USER") +
                        "' -H 'X-ClickHouse-Key: " + env_var("QV_TEST_CLICKHOUSE_PASSWORD") + "' 'http://" +
                        env_var("QV_TEST_CLICKHOUSE_HOST") + ":" + env_var("QV_TEST_CLICKHOUSE_PORT") +
                        "/?default_format=JSONEachRow' --data-binary \"" + kill + "\"";
      if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
    });
    running2.get();
  }
  state.counters["ours_ms"] = 1000 * ours / static_cast<double>(state.iterations());
  state.counters["curl_ms"] = 1000 * curl / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / curl;
}
BENCHMARK(BM_CancelVsCurlKill)->Iterations(5)->Unit(benchmark::kMillisecond);

// Streamed from a loopback fake in the server's text rows, generated as it is sent: the peak
// memory stays the same whatever the row count.
void BM_FakeStreamPeakMemory(benchmark::State& state) {
  const long rows = state.range(0);
  httplib::Server server;
  server.Post("/", [rows](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("version()") != std::string::npos) {
      res.set_content("24.3.1\n", "text/plain");
      return;
    }
    auto next = std::make_shared<long>(-1);
    res.set_chunked_content_provider("text/plain", [rows, next](size_t, httplib::DataSink& sink) {
      std::string out;
      if (*next < 0) {
        out = "i\td\ts\nUInt64\tDecimal(38, 9)\tString\n";
        *next = 0;
      }
      for (int k = 0; k < 1000 && *next < rows; ++k, ++*next) {
        out += std::to_string(*next) + "\t12345678901234567890.123456789\tsome text of a row\n";
      }
      sink.write(out.data(), out.size());
      if (*next >= rows) sink.done();
      return true;
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  qv::ClickHouseProvider p(qv::default_provider_options());
  p.connect("http://127.0.0.1:" + std::to_string(port));
  std::uint64_t seen = 0;
  for (auto _ : state) {
    p.execute_read_streaming("SELECT i, d, s FROM t", {}, 1000,
                             [&](qv::QueryResult batch) {
                               std::string out;
                               for (const auto& row : batch.rows) qv::json::append_array(out, row);
                               seen += batch.rows.size();
                               benchmark::DoNotOptimize(out);
                             },
                             std::nullopt);
  }
  server.stop();
  listener.join();
  state.counters["rows"] = static_cast<double>(seen / state.iterations());
  state.counters["max_rss_kib"] = static_cast<double>(max_rss_kib());
}
BENCHMARK(BM_FakeStreamPeakMemory)->Arg(100000)->Arg(3000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
