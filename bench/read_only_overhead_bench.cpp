// The cost of the read-only gate and the engine's read-only mode: 1,000 small reads through the
// dispatcher on a read-only MariaDB connection against the same reads on a writable one, in the
// same run, paired read by read so that both see the same load. Prints each side's median
// round and their ratio (the goal is at most 1.1).
//
// usage: read_only_overhead_bench [ROUNDS] (default 7)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReads = 1000;

qv::Json mariadb_form(const std::string& name, const std::string& database, bool read_only) {
  using qv::bench::server_var;
  return {{"name", name},
          {"type", "mariadb"},
          {"readOnly", read_only},
          {"config",
           {{"type", "mariadb"},
            {"host", server_var("QV_TEST_MYSQL_HOST").value_or("")},
            {"port", std::stoi(server_var("QV_TEST_MYSQL_PORT").value_or("0"))},
            {"database", database},
            {"auth",
             {{"type", "password"},
              {"username", server_var("QV_TEST_MYSQL_USER").value_or("")},
              {"password", server_var("QV_TEST_MYSQL_PASSWORD").value_or("")}}}}}};
}

// One round: 1,000 reads on each connection, paired read by read (the two alternate which goes
// first) so that both sides see the same moment of the machine's load. Answers (writable,
// read-only) milliseconds.
std::pair<double, double> paired_round_ms(qv::bench::BenchApp& app, const std::string& writable,
                                          const std::string& read_only) {
  double w = 0, r = 0;
  auto one = [&](const std::string& id, int i) {
    const auto start = Clock::now();
    app.call("db_queries_execute",
             {{"connectionId", id}, {"query", "SELECT id, v FROM t WHERE id = " + std::to_string(1 + i % 50)}});
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  for (int i = 0; i < kReads; ++i) {
    if (i % 2 == 0) {
      w += one(writable, i);
      r += one(read_only, i);
    } else {
      r += one(read_only, i);
      w += one(writable, i);
    }
  }
  return {w, r};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (!qv::bench::server_var("QV_TEST_MYSQL_HOST")) {
    std::fprintf(stderr, "QV_TEST_MYSQL_HOST unset; start scripts/test-servers.sh\n");
    return 1;
  }
  qv::bench::BenchApp app("qv-bench-read-only");
  const std::string database = "qv_bench_ro_" + std::to_string(::getpid());
  const std::string setup = app.connect(mariadb_form("setup", qv::bench::server_var("QV_TEST_MYSQL_DATABASE").value_or(""), false));
  app.call("db_queries_execute", {{"connectionId", setup}, {"query", "CREATE DATABASE " + database}});
  int status = 0;
  try {
    const std::string writable = app.connect(mariadb_form("writable", database, false));
    app.call("db_queries_execute",
             {{"connectionId", writable}, {"query", "CREATE TABLE t (id int PRIMARY KEY, v varchar(40))"}});
    app.call("db_queries_execute",
             {{"connectionId", writable},
              {"query", "INSERT INTO t SELECT seq, CONCAT('value ', seq) FROM seq_1_to_50"}});
    const std::string read_only = app.connect(mariadb_form("read-only", database, true));
    // Warm both pools and statement caches.
    paired_round_ms(app, writable, read_only);
    std::vector<double> rw, ro;
    for (int r = 0; r < rounds; ++r) {
      auto [w, o] = paired_round_ms(app, writable, read_only);
      rw.push_back(w);
      ro.push_back(o);
    }
    const double rw_ms = median(rw);
    const double ro_ms = median(ro);
    std::printf("%d small reads, median of %d rounds: writable %.1f ms, read-only %.1f ms, ratio %.3f\n", kReads,
                rounds, rw_ms, ro_ms, ro_ms / rw_ms);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  app.call("db_queries_execute", {{"connectionId", setup}, {"query", "DROP DATABASE IF EXISTS " + database}});
  return status;
}
