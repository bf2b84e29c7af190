// The assistant's execute_statement on PostgreSQL, through the tool (the statement guard, the
// read-only mode and the output's JSON included):
//   reads:  200 reads of 100 rows x 10 columns against the same 200 statements in one
//           `psql -At` session, in the same run; rounds alternate which side goes first. Prints
//           each side's median and their ratio (goal: at most 1.5).
//   memory: one read with limit 1000 on a table of 10,000 rows and one of 1,000,000, with and
//           without a LIMIT 1000000 of the statement's own. The peak resident size is reset
//           before each read, so the peak printed is that read's (goal: at most 64 MB, the same
//           on both tables).
//
// usage: assistant_tools_bench [reads|memory|all] [ROUNDS] (default all, 7). Uses its own
// database bench_tools48 on the test server, dropped at the end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "bench_support.hpp"
#include "services/assistant/tools/assistant_tool.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qv::bench::server_var;
constexpr int kReads = 200;
const std::string kDatabase = "bench_tools48";

struct Bench {
  qv::bench::BenchApp& app;
  std::string id;
  qv::assistant::ToolContext context;
  std::shared_ptr<const qv::assistant::AssistantTool> tool;

  void sql(const std::string& text) { app.call("db_queries_execute", {{"connectionId", id}, {"query", text}}); }
  qv::Json run(const std::string& statement, int limit) {
    qv::assistant::ToolOutput out = tool->run(qv::Json{{"statement", statement}, {"limit", limit}}, context);
    if (out.is_error) throw std::runtime_error(statement + ": " + out.content.text);
    return out.content.json;
  }
};

std::string wide_read(int i) {
  return "SELECT c1, c2, c3, c4, c5, c6, c7, c8, c9, c10 FROM wide WHERE id > " + std::to_string((i % 50) * 100) +
         " ORDER BY id LIMIT 100";
}

void reads_against_psql(Bench& b, int rounds) {
  b.sql("CREATE TABLE wide AS SELECT g AS id, g AS c1, g * 2 AS c2, md5(g::text) AS c3, g % 7 AS c4, now() AS c5, "
        "(g % 2 = 0) AS c6, g::numeric / 3 AS c7, 'text ' || g AS c8, g::float8 AS c9, repeat('x', 20) AS c10 "
        "FROM generate_series(1, 6000) g");
  b.sql("CREATE INDEX ON wide (id)");
  const std::string script = (b.app.dir() / "reads.sql").string();
  {
    std::ofstream out(script);
    for (int i = 0; i < kReads; ++i) out << wide_read(i) << ";\n";
  }
  auto tool_round = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kReads; ++i) {
      if (b.run(wide_read(i), 100)["row_count"] != 100) throw std::runtime_error("not 100 rows: " + wide_read(i));
    }
    return qv::bench::ms_since(start);
  };
  const std::string url = "postgresql://" + server_var("QV_TEST_PG_USER").value_or("") + "@" +
                          server_var("QV_TEST_PG_HOST").value_or("") + ":" + server_var("QV_TEST_PG_PORT").value_or("") +
                          "/" + kDatabase;
  ::setenv("PGPASSWORD", server_var("QV_TEST_PG_PASSWORD").value_or("").c_str(), 1);
  const std::filesystem::path sink = b.app.dir() / "psql.out";
  auto psql_round = [&] {
    const auto start = Clock::now();
    if (!qv::bench::run_program({"psql", "-At", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", url, "-f", script}, sink)) {
      throw std::runtime_error("psql failed");
    }
    return qv::bench::ms_since(start);
  };
  tool_round();
  psql_round();
  std::vector<double> tools, psqls;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      tools.push_back(tool_round());
      psqls.push_back(psql_round());
    } else {
      psqls.push_back(psql_round());
      tools.push_back(tool_round());
    }
  }
  const double t = qv::bench::median(tools), p = qv::bench::median(psqls);
  std::printf("%d reads of 100 rows x 10 columns, median of %d rounds: execute_statement %.1f ms, psql -At %.1f ms, "
              "ratio %.2f (goal <= 1.5); load %s\n",
              kReads, rounds, t, p, t / p, qv::bench::load_average().c_str());
}

void memory_of_one_read(Bench& b) {
  b.sql("CREATE TABLE rows_10k AS SELECT g AS id, md5(g::text) AS a, repeat('y', 100) AS b "
        "FROM generate_series(1, 10000) g");
  b.sql("CREATE TABLE rows_1m AS SELECT g AS id, md5(g::text) AS a, repeat('y', 100) AS b "
        "FROM generate_series(1, 1000000) g");
  b.run("SELECT * FROM rows_10k", 1000);  // the pool, the schema cache and the allocator warm
  for (const char* table : {"rows_10k", "rows_1m"}) {
    for (const char* own_limit : {"", " LIMIT 1000000"}) {
      const std::string sql = "SELECT * FROM " + std::string(table) + own_limit;
      if (!qv::bench::reset_peak_rss()) throw std::runtime_error("cannot reset the peak resident size");
      const double before = static_cast<double>(qv::bench::peak_rss_kb()) / 1024.0;
      qv::Json out = b.run(sql, 1000);
      const double peak = static_cast<double>(qv::bench::peak_rss_kb()) / 1024.0;
      std::printf("%-34s rows %-5s peak %6.1f MB (%+6.1f MB over the %5.1f MB before); load %s\n", sql.c_str(),
                  out["row_count"].dump().c_str(), peak, peak - before, before, qv::bench::load_average().c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string part = argc > 1 ? argv[1] : "all";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  std::optional<qv::Json> form = qv::bench::pg_connection_form();
  if (!form) {
    std::fprintf(stderr, "QV_TEST_PG_* unset; start scripts/test-servers.sh\n");
    return 1;
  }
  qv::bench::BenchApp app("qv-bench-tools48");
  const std::string setup = app.connect(*form);
  app.call("db_queries_execute", {{"connectionId", setup}, {"query", "DROP DATABASE IF EXISTS " + kDatabase}});
  app.call("db_queries_execute", {{"connectionId", setup}, {"query", "CREATE DATABASE " + kDatabase}});
  int status = 0;
  try {
    qv::Json bench_form = *form;
    bench_form["name"] = "bench";
    bench_form["config"]["database"] = kDatabase;
    Bench b{app, app.connect(bench_form), {}, nullptr};
    b.context = qv::assistant::build_tool_context(app.app().services(), b.id, qv::DatabaseType::Postgresql, kDatabase);
    b.tool = qv::assistant::find_tool(qv::assistant::all_tools_registry(), "execute_statement");
    if (part == "all" || part == "reads") reads_against_psql(b, rounds);
    if (part == "all" || part == "memory") memory_of_one_read(b);
    app.call("connections_disconnect", {{"id", b.id}});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  app.call("db_queries_execute",
           {{"connectionId", setup}, {"query", "DROP DATABASE IF EXISTS " + kDatabase + " WITH (FORCE)"}});
  return status;
}
