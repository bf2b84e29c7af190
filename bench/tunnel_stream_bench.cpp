// A streamed read through an SSH tunnel against the same read direct, in the same run:
// `db_queries_execute_stream` of 1,000,000 rows x 10 columns from the test PostgreSQL server,
// three rounds through one tunnel to the test sshd, each paired with a direct round. Prints every
// round, each tunnel round against its direct pair (goal: at most 1.5) and against the first
// tunnel round (goal: at most 1.1).
//
// usage: tunnel_stream_bench [ROWS] [ROUNDS]   (defaults 1000000 and 3)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qv::bench::server_var;

// Builds a query whose ten columns, of different types, all derive from the row number g, so the
// tunnelled and the direct read carry the same data. For g = 7 it gives b = 7000, n = 1.0000, f =
// false, d = 2024-01-08 and x = 10.5.
std::string stream_sql(long rows) {
  return "SELECT g::int4 AS i, g::int8 * 1000 AS b, (g / 7.0)::numeric(14,4) AS n, md5(g::text) AS t, "
         "timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second' AS ts, g % 2 = 0 AS f, "
         "md5(g::text)::uuid AS u, jsonb_build_object('g', g, 'k', 'v') AS j, "
         "date '2024-01-01' + (g % 1000) AS d, g * 1.5::float8 AS x FROM generate_series(1, " +
         std::to_string(rows) + ") g LIMIT " + std::to_string(rows);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so "abc" means one row. The same
  // floor on rounds guarantees that tunnel[0], the base of the later comparison, exists.
  const long rows = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1000000L;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  auto form = qv::bench::pg_connection_form();
  auto ssh_host = server_var("QV_TEST_SSH_HOST");
  auto ssh_port = server_var("QV_TEST_SSH_PORT");
  auto ssh_user = server_var("QV_TEST_SSH_USER");
  auto ssh_key = server_var("QV_TEST_SSH_KEY");
  auto known_hosts = server_var("QV_TEST_SSH_KNOWN_HOSTS");
  if (!form || !ssh_host || !ssh_port || !ssh_user || !ssh_key || !known_hosts) {
    std::fprintf(stderr, "PostgreSQL or sshd test server variables unset; start scripts/test-servers.sh\n");
    return 1;
  }
  // A home of our own whose known_hosts trusts the test sshd.
  qv::bench::ScratchDir home("qv-bench-tunnel-home");
  // The folder is filled and HOME switched before the application is built below, so the
  // application only ever runs with this home.
  std::filesystem::create_directories(home.path() / ".ssh");
  std::filesystem::copy_file(*known_hosts, home.path() / ".ssh" / "known_hosts");
  ::setenv("HOME", home.path().c_str(), 1);

  // Declared outside the block that holds the application, so the folder object outlives it.
  qv::bench::ScratchDir data("qv-bench-tunnel");
  auto host = std::make_shared<qv::bench::StreamHost>();
  int failures = 0;
  {
    qv::bench::Quiet quiet;
    qv::Application app(host, {.data_dir = data.path(), .reveal_fallback = false});
    auto call = [&](const std::string& name, const qv::Json& args) {
      auto [ok, value] = app.dispatcher().call_sync(name, args);
      if (!ok) throw std::runtime_error(name + " failed: " + value.dump());
      return value;
    };
    // A copy of the direct form that differs only in its name and the tunnel settings, so both
    // connections reach the same database with the same login.
    qv::Json tunnelled = *form;
    tunnelled["name"] = "pg-tunnel";
    tunnelled["config"]["sshTunnel"] = {{"enabled", true},
                                        {"host", *ssh_host},
                                        {"port", std::stoi(*ssh_port)},
                                        {"username", *ssh_user},
                                        {"authMethod", "privateKey"},
                                        {"privateKeyPath", *ssh_key}};
    std::string direct_id = call("connections_create", {{"data", *form}})["id"];
    std::string tunnel_id = call("connections_create", {{"data", tunnelled}})["id"];
    // Both connections are opened before any round, which keeps connection set-up out of the
    // stream times.
    call("connections_connect", {{"id", direct_id}});
    call("connections_connect", {{"id", tunnel_id}});

    const std::string sql = stream_sql(rows);
    int n = 0;
    // Times one stream and checks it. A fresh channel each time makes the row count and error
    // belong to this round alone, and the counter gives each stream its own queryId. The check
    // directly after the call relies on the whole stream having been delivered by the time the
    // call returns.
    auto round_s = [&](const std::string& id) {
      host->channel = std::make_shared<qv::bench::CountingChannel>();
      const auto start = Clock::now();
      call("db_queries_execute_stream", {{"connectionId", id},
                                         {"query", sql},
                                         {"options", {{"queryId", "bench-tunnel-" + std::to_string(++n)}}},
                                         {"onEvent", 1}});
      const double s = std::chrono::duration<double>(Clock::now() - start).count();
      // A short or failed stream is counted, not thrown: the remaining rounds still run, but the
      // goal is then not met and the exit code is 1.
      if (!host->channel->error.empty() || host->channel->rows != rows) {
        std::fprintf(stderr, "stream failed: %s (%lld rows)\n", host->channel->error.c_str(),
                     static_cast<long long>(host->channel->rows));
        ++failures;
      }
      return s;
    };
    // The time is thrown away, but a failure here still counts.
    round_s(direct_id);  // warms the server's cache
    std::vector<double> tunnel, direct;
    // Each tunnel round is followed at once by its direct partner, so a slow change in machine
    // load affects both sides of a ratio about equally.
    for (int r = 0; r < rounds; ++r) {
      tunnel.push_back(round_s(tunnel_id));
      direct.push_back(round_s(direct_id));
    }
    app.on_exit_requested();
    std::fprintf(stdout, "%ld rows, load %s\n", rows, qv::bench::load_average().c_str());
    bool met = failures == 0;
    for (int r = 0; r < rounds; ++r) {
      // With a first tunnel round of 3.0 s, a later one of 3.2 s against 2.5 s direct gives 1.28
      // and 1.07 and passes; 3.4 s gives 1.36 and 1.13 and misses the second limit. The first
      // round compared with itself is 1.00.
      const double vs_direct = tunnel[r] / direct[r];
      const double vs_first = tunnel[r] / tunnel[0];
      met = met && vs_direct <= 1.5 && vs_first <= 1.1;
      std::fprintf(stdout, "round %d: tunnel %.3f s, direct %.3f s, tunnel/direct %.2f, tunnel/first %.2f\n", r + 1,
                   tunnel[r], direct[r], vs_direct, vs_first);
    }
    std::fprintf(stdout, "goal (each round <= 1.5x direct, none > 1.1x the first): %s\n", met ? "met" : "not met");
  }
  // The exit code reports failed streams only; a missed goal is printed and still exits with 0.
  return failures == 0 ? 0 : 1;
}
