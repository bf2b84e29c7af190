// ClickHouse provider against the ClickHouse test server: 1,000,000 rows x 10 columns from
// numbers() streamed into JSON row batches (as text, and as values then written), next to `curl`
// writing the server's TSV (TabSeparatedWithNamesAndTypes, the form the rows are read in) of the
// same query to /dev/null in the same run; and a cancel, from the cancel until KILL ... SYNC confirmed, next to
// the same KILL sent with curl. Without a server to wait for, the same rows from a loopback fake
// as fast as they are read, against curl on the same fake (the client's own cost).
// The library is built with these; its header must see the same.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "providers/database/clickhouse/clickhouse_provider.hpp"
#include "support/json/json_text.hpp"

namespace {

// Ten columns of different types, all computed from the row number, so repeated runs read the same
// data. Row 3 has i = 3, b = 3000, t = name-3, f = 0, a = [3,4] and x = 4.5.
std::string stream_sql(long rows) {
  return "SELECT number AS i, toInt64(number) * 1000 AS b, toDecimal64(number / 7, 4) AS n, "
         "concat('name-', toString(number)) AS t, toDateTime(1700000000 + number) AS ts, number % 2 = 0 AS f, "
         "hex(cityHash64(number)) AS u, [number, number + 1] AS a, toDate(17000 + number % 1000) AS d, "
         "number * 1.5 AS x FROM numbers(" +
         std::to_string(rows) + ")";
}

// A non-empty environment variable wins over the file. A name found in neither gives an empty
// string, which connect_or_skip takes for the host as "no server".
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

// Null means the benchmark is already marked as skipped, and the caller has to return before its
// timing loop.
std::unique_ptr<qv::ClickHouseProvider> connect_or_skip(benchmark::State& state) {
  if (env_var("QV_TEST_CLICKHOUSE_HOST").empty()) {
    state.SkipWithError("QV_TEST_CLICKHOUSE_HOST unset; start scripts/test-servers.sh");
    return nullptr;
  }
  auto p = std::make_unique<qv::ClickHouseProvider>(qv::default_provider_options());
  p->connect_with_config(url_with_credentials(), qv::default_provider_options());
  return p;
}

// The command ends after the quoted URL so that the caller can append the query as the request
// body. The format goes into the URL, which leaves the SQL the same as the provider's.
std::string curl_base() {
  return "curl -s -o /dev/null -H 'X-ClickHouse-User: " + env_var("QV_TEST_CLICKHOUSE_USER") +
         "' -H 'X-ClickHouse-Key: " + env_var("QV_TEST_CLICKHOUSE_PASSWORD") + "' 'http://" +
         env_var("QV_TEST_CLICKHOUSE_HOST") + ":" + env_var("QV_TEST_CLICKHOUSE_PORT") + "/?default_format=TabSeparatedWithNamesAndTypes'";
}

// Wall time, so waiting for the server counts as well as computing.
double seconds_of(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ru_maxrss is in KiB on Linux and is a high-water mark of the whole process: it never falls, so a
// benchmark's figure includes whatever ran before it.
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
  // Both sides are summed here because the library's own timer covers the whole loop body,
  // provider and curl together. The counters below are what compares them.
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
          // Writing the values as JSON is part of the timed work, so that both modes end with the
          // same kind of output: the rows as text.
          for (const auto& row : batch.rows) qv::json::append_array(out, row);
          rows += batch.rows.size();
        }
        // Keeps the compiler from dropping the text, which nothing else reads.
        benchmark::DoNotOptimize(out);
      };
      if (as_text) {
        p->execute_read_streaming_cursor(sql, {}, 1000, on_batch, std::nullopt);
      } else {
        p->execute_read_streaming(sql, {}, 1000, on_batch, std::nullopt);
      }
    });
    curl += seconds_of([&] {
      // The SQL stands in double quotes for the shell, so stream_sql must stay free of double
      // quotes, dollar signs and backticks; its own string literals use single quotes.
      if (std::system((curl_base() + " --data-binary \"" + sql + "\"").c_str()) != 0) state.SkipWithError("curl failed");
    });
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["curl_s"] = curl / static_cast<double>(state.iterations());
  // The iteration count cancels out, so the sums will do: 6 s against 8 s gives 0.75, and below 1
  // the provider was faster.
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
  // The scan runs on the fork in a second thread while p sends the cancel from this one.
  auto fork = p->fork_shared();
  // Has to be still running when the cancel arrives. The count gives a single row at the end, so
  // no row traffic blurs the timing.
  const std::string slow = "SELECT count() FROM numbers(100000000000) WHERE sipHash64(number) = 1";
  double ours = 0, curl = 0;
  int n = 0;
  for (auto _ : state) {
    // A fresh id for each round, so a KILL cannot match the scan of an earlier one.
    const std::string id = "bench-cancel-" + std::to_string(n++);
    auto running = std::async(std::launch::async, [&] {
      // A cancelled read may end in an exception; swallowed here, it does not come out again at
      // running.get().
      try {
        fork->execute_read_tracked(id, slow, {});
      } catch (...) {
      }
    });
    // Gives the scan time to start on the server, since a cancel needs a running query to hit. The
    // wait lies outside the timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ours += seconds_of([&] {
      if (p->cancel_running_query(id).outcome != qv::CancelOutcome::Confirmed) state.SkipWithError("not confirmed");
    });
    // The first scan must be over before the second starts, or the two would compete for the
    // server during curl's turn.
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
      // With SYNC the server answers once the query has ended, so curl's time covers the same wait
      // as the provider's confirmed cancel.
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

// The server's text rows of stream_sql(rows), written as ClickHouse 18.16 writes them.
std::string fake_body(long rows) {
  // Two heading lines, names and then types, come before the rows, as in
  // TabSeparatedWithNamesAndTypes.
  std::string out =
      "i\tb\tn\tt\tts\tf\tu\ta\td\tx\nUInt64\tInt64\tDecimal(18, 4)\tString\tDateTime\tUInt8\tString\t"
      "Array(UInt64)\tDate\tFloat64\n";
  char line[256];
  for (long k = 0; k < rows; ++k) {
    const long s = 1700000000 + k;
    const long day = 17000 + k % 1000;
    const double x = static_cast<double>(k) * 1.5;
    char xs[32];
    // Whole numbers as the server writes them, without a fraction.
    if (x == static_cast<double>(static_cast<long>(x))) {
      std::snprintf(xs, sizeof xs, "%ld", static_cast<long>(x));
    } else {
      // Multiples of 1.5 end in .0 or .5, so one digit is exact: k = 2 gives 3 and k = 3 gives
      // 4.5.
      std::snprintf(xs, sizeof xs, "%.1f", x);
    }
    // For k = 8 the decimal is 8 / 7 = 1 and (80000 / 7) % 10000 = 1428, written 1.1428. The
    // remainders keep the dates valid: November 14 to 29, months 1 to 12, days 1 to 28. A row has
    // to fit in line, because n is the full length wanted and is what gets copied.
    const int n = std::snprintf(line, sizeof line,
                                "%ld\t%ld\t%ld.%04ld\tname-%ld\t2023-11-%02ld %02ld:%02ld:%02ld\t%d\t%016lX\t[%ld,%ld]\t"
                                "2016-%02ld-%02ld\t%s\n",
                                k, k * 1000, k / 7, (k * 10000 / 7) % 10000, k, 14 + (s / 86400) % 16, (s / 3600) % 24,
                                (s / 60) % 60, s % 60, k % 2 == 0 ? 1 : 0,
                                static_cast<unsigned long>(k) * 0x9E3779B97F4A7C15UL, k, k + 1, 1 + (day / 31) % 12,
                                1 + day % 28, xs);
    out.append(line, static_cast<std::size_t>(n));
  }
  return out;
}

// User plus system time of the calling thread alone, so the fake server's threads in the same
// process stay out of the client's cost.
double thread_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The client's own cost with no server to wait for: a loopback fake sends the same rows as fast
// as they are read, in the 4 KiB chunks of the server's HTTP output, to the provider's stream
// (as text, written as the stream's batches are) and to `curl` writing them to /dev/null.
void BM_FakeServerRowsVsCurl(benchmark::State& state) {
  // Built once before the timing and captured by reference in the handler, so it must outlive the
  // listener thread.
  const std::string body = fake_body(state.range(0));
  httplib::Server server;
  server.Post("/", [&body](const httplib::Request& req, httplib::Response& res) {
    // A request that asks for version() gets a version line; every other POST, curl's included,
    // gets the rows.
    if (req.body.find("version()") != std::string::npos) {
      res.set_content("18.16.1\n", "text/plain");
      return;
    }
    res.set_chunked_content_provider("text/tab-separated-values; charset=UTF-8",
                                     [&body](size_t offset, httplib::DataSink& sink) {
                                       // The offset is the number of bytes sent so far, and the
                                       // callback runs again until done. A body of 10000 bytes
                                       // goes out as 4096, 4096 and 1808 bytes, then the next call
                                       // ends it.
                                       if (offset >= body.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       return sink.write(body.data() + offset, std::min<std::size_t>(4096, body.size() - offset));
                                     });
  });
  // Binding before the thread starts makes the port known here; the system picks a free one.
  // Listening blocks until stop, hence the thread.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  qv::ClickHouseProvider p(qv::default_provider_options());
  p.connect("http://127.0.0.1:" + std::to_string(port));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  double ours = 0, ours_cpu = 0, curl = 0;
  std::uint64_t rows = 0;
  std::size_t text_bytes = 0;
  for (auto _ : state) {
    const double cpu0 = thread_cpu_seconds();
    ours += seconds_of([&] {
      p.execute_read_streaming_cursor("SELECT * FROM t", {}, 1000,
                                      [&](qv::QueryResult batch) {
                                        if (!batch.row_text) return;
                                        // Copies the text, as a consumer handing it on would have
                                        // to, and so puts that cost into the provider's time.
                                        std::string out(batch.row_text->text);
                                        rows += batch.row_text->size();
                                        text_bytes += out.size();
                                        benchmark::DoNotOptimize(out);
                                      },
                                      std::nullopt);
    });
    ours_cpu += thread_cpu_seconds() - cpu0;
    curl += seconds_of([&] {
      // Single quotes keep the shell from expanding the asterisk.
      if (std::system(("curl -s -o /dev/null '" + url + "' --data-binary 'SELECT * FROM t'").c_str()) != 0) {
        state.SkipWithError("curl failed");
      }
    });
  }
  // stop makes the listener return and join waits for it. Both come before server and body are
  // destroyed, and a thread still joinable at its destruction would end the program.
  server.stop();
  listener.join();
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["ours_cpu_s"] = ours_cpu / n;
  state.counters["curl_s"] = curl / n;
  state.counters["ratio"] = ours / curl;
  state.counters["rows"] = static_cast<double>(rows) / n;
  // Per iteration, in units of a million bytes. The body needs no division, as each request gets
  // it whole.
  state.counters["json_mb"] = static_cast<double>(text_bytes) / n / 1e6;
  state.counters["tsv_mb"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(BM_FakeServerRowsVsCurl)->Arg(100000)->Arg(1000000)->Iterations(5)->Unit(benchmark::kMillisecond);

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
    // The callback runs after this handler has returned, so its position lives on the heap, one
    // per request. It stands at -1 until the heading lines are written.
    auto next = std::make_shared<long>(-1);
    res.set_chunked_content_provider("text/plain", [rows, next](size_t, httplib::DataSink& sink) {
      std::string out;
      if (*next < 0) {
        out = "i\td\ts\nUInt64\tDecimal(38, 9)\tString\n";
        *next = 0;
      }
      // At most 1000 rows exist as text at a time: 100000 rows take 100 calls, the first of which
      // also carries the heading.
      for (int k = 0; k < 1000 && *next < rows; ++k, ++*next) {
        out += std::to_string(*next) + "\t12345678901234567890.123456789\tsome text of a row\n";
      }
      // The last rows have to be written before done closes the stream.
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
  // The fake runs in this process, so its memory is in the figure too.
  state.counters["max_rss_kib"] = static_cast<double>(max_rss_kib());
}
// The small count goes first because the peak cannot fall; after the large one it would show no
// less than the large one's figure.
BENCHMARK(BM_FakeStreamPeakMemory)->Arg(100000)->Arg(3000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
