// rows_list through the dispatcher, in process, on a table of 1,000,000 rows: page 1 and page
// 2,000 (page size 500) with one filter and one sort key served by an index, on SQLite and on the
// test PostgreSQL (QV_TEST_PG_* from the environment or /tmp/qv-test-servers/env; skipped
// without them). The sort key is either the primary key (index order follows the table's order)
// or "score", whose index visits the rows in scattered order. Goals: median of page 1 at most
// 20 ms, of page 2,000 at most 300 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "bench_support.hpp"

namespace {

constexpr long kRows = 1'000'000;
constexpr int kPageSize = 500;

// One program start shared by every benchmark, with a SQLite and (when available) a PostgreSQL
// connection holding the fixture table.
class Fixture {
 public:
  static Fixture& get() {
    static Fixture fixture;
    return fixture;
  }

  qv::Json call(const std::string& name, const qv::Json& args) { return app_.call(name, args); }

  const std::string& sqlite_id() {
    if (!sqlite_id_) {
      const auto path = app_.dir() / "rows.db";
      qv::Json form = {{"name", "bench"}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", path.string()}}}};
      std::string id = call("connections_create", {{"data", form}})["id"];
      call("connections_connect", {{"id", id}});
      exec(id, "CREATE TABLE items (id INTEGER PRIMARY KEY, grp INTEGER NOT NULL, name TEXT NOT NULL, score INTEGER NOT NULL)");
      exec(id, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(kRows) +
                   ") INSERT INTO items SELECT x, x % 10, 'name ' || x, (x * 7919) % 1000003 FROM c");
      exec(id, "CREATE INDEX items_score ON items(score)");
      exec(id, "ANALYZE");
      sqlite_id_ = id;
      sqlite_table_ = "items";
    }
    return *sqlite_id_;
  }

  // Empty without a PostgreSQL server.
  std::string pg_id() {
    if (pg_tried_) return pg_id_.value_or("");
    pg_tried_ = true;
    auto form = qv::bench::pg_connection_form();
    if (!form) return "";
    std::string id = app_.connect(*form);
    pg_table_ = "qv_rows_bench_" + std::to_string(::getpid());
    exec(id, "DROP TABLE IF EXISTS " + pg_table_);
    exec(id, "CREATE TABLE " + pg_table_ + " (id int PRIMARY KEY, grp int NOT NULL, name text NOT NULL, score int NOT NULL)");
    exec(id, "INSERT INTO " + pg_table_ + " SELECT g, g % 10, 'name ' || g, (g::int8 * 7919 % 1000003)::int FROM generate_series(1, " +
                 std::to_string(kRows) + ") g");
    exec(id, "CREATE INDEX ON " + pg_table_ + " (score)");
    exec(id, "ANALYZE " + pg_table_);
    pg_id_ = id;
    return id;
  }

  const std::string& sqlite_table() const { return sqlite_table_; }
  const std::string& pg_table() const { return pg_table_; }

  ~Fixture() {
    try {
      if (pg_id_) exec(*pg_id_, "DROP TABLE IF EXISTS " + pg_table_);
    } catch (...) {
    }
  }

 private:
  Fixture() {}
  void exec(const std::string& id, const std::string& sql) {
    call("db_queries_execute", {{"connectionId", id}, {"query", sql}, {"options", {{"autoLimit", {{"mode", "disabled"}}}}}});
  }

  qv::bench::BenchApp app_{"qv-rows-bench"};
  std::optional<std::string> sqlite_id_;
  std::optional<std::string> pg_id_;
  bool pg_tried_ = false;
  std::string sqlite_table_;
  std::string pg_table_;
};

qv::Json page_args(const std::string& id, const std::string& table, int page, const std::string& sort) {
  return {{"connectionId", id},
          {"databaseName", ""},
          {"table", table},
          {"page", page},
          {"pageSize", kPageSize},
          {"filters", qv::Json::array({{{"column", "score"}, {"operator", ">="}, {"value", 0}}})},
          {"sorts", qv::Json::array({{{"column", sort}, {"direction", "ASC"}}})}};
}

void run_pages(benchmark::State& state, const std::string& id, const std::string& table) {
  Fixture& f = Fixture::get();
  const qv::Json args = page_args(id, table, static_cast<int>(state.range(0)), state.range(1) == 0 ? "id" : "score");
  std::size_t rows = 0;
  for (auto _ : state) {
    qv::Json answer = f.call("rows_list", args);
    rows = answer["rows"].size();
    benchmark::DoNotOptimize(answer);
  }
  if (rows != static_cast<std::size_t>(kPageSize)) state.SkipWithError("page is not full");
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_RowsListSqlite(benchmark::State& state) {
  Fixture& f = Fixture::get();
  const std::string id = f.sqlite_id();
  run_pages(state, id, f.sqlite_table());
}

void BM_RowsListPostgres(benchmark::State& state) {
  Fixture& f = Fixture::get();
  const std::string id = f.pg_id();
  if (id.empty()) {
    state.SkipWithError("QV_TEST_PG_* unset; start scripts/test-servers.sh");
    return;
  }
  run_pages(state, id, f.pg_table());
}

// page, then 0 to sort on the primary key or 1 to sort on score.
void page_args_grid(benchmark::internal::Benchmark* b) {
  b->ArgNames({"page", "scattered"});
  for (int scattered : {0, 1}) {
    for (int page : {1, 2000}) b->Args({page, scattered});
  }
  b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
}
BENCHMARK(BM_RowsListSqlite)->Apply(page_args_grid);
BENCHMARK(BM_RowsListPostgres)->Apply(page_args_grid);

}  // namespace

BENCHMARK_MAIN();
