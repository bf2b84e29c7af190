// structures_apply_changes and structures_get_table through the dispatcher, in process: the cost
// of one structure-editor run of N statements (N CREATE TABLE inside one transaction, dropped
// again outside the timed part), and of one structure read of a table with keys, indexes and a
// check, on SQLite and on the test PostgreSQL (QV_TEST_PG_* from the environment or
// /tmp/qv-test-servers/env; skipped without them).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"

namespace {

// Holds the one application, its connections and its tables that the benchmarks in this program
// share. A benchmark asks for a connection id first; the first request connects and builds the
// parent and child tables, later ones reuse them, so set-up stays out of the timed loops.
// run_apply then times batches of CREATE TABLE and drops them with the clock paused, while
// run_read times reads of the child table. Table names all start with a prefix made from the
// process id, which keeps runs sharing a PostgreSQL server apart.
class Fixture {
 public:
  static Fixture& get() {
    static Fixture fixture;
    return fixture;
  }

  qv::Json call(const std::string& name, const qv::Json& args) { return app_.call(name, args); }

  // The id is stored only after the tables exist, so a throw on the way leaves it unset and the
  // next call starts again with a new connection.
  const std::string& sqlite_id() {
    if (!sqlite_id_) {
      qv::Json form = {{"name", "bench"},
                       {"type", "sqlite"},
                       {"config", {{"type", "sqlite"}, {"filePath", (app_.dir() / "structure.db").string()}}}};
      std::string id = call("connections_create", {{"data", form}})["id"];
      call("connections_connect", {{"id", id}});
      create_tables(id);
      sqlite_id_ = id;
    }
    return *sqlite_id_;
  }

  std::string pg_id() {
    // The attempt is marked before it is made, so it happens once per process: without a server,
    // or after a throw below, later calls answer an empty string.
    if (pg_tried_) return pg_id_.value_or("");
    pg_tried_ = true;
    auto form = qv::bench::pg_connection_form();
    if (!form) return "";
    std::string id = app_.connect(*form);
    drop_tables(id);
    create_tables(id);
    // Set last, since the destructor takes a set id to mean there are tables to drop.
    pg_id_ = id;
    return id;
  }

  const std::string& prefix() const { return prefix_; }

  qv::Json apply(const std::string& id, const std::vector<std::string>& statements) {
    return call("structures_apply_changes",
                {{"connectionId", id}, {"databaseName", "main"}, {"table", prefix_ + "_c"}, {"statements", statements}});
  }

  // Runs at process exit, as the fixture is a function-local static. The body runs before the
  // members are destroyed, so app_ can still take the drop. Exceptions are swallowed because one
  // leaving a destructor would end the process.
  ~Fixture() {
    try {
      if (pg_id_) drop_tables(*pg_id_);
    } catch (...) {
    }
  }

 private:
  Fixture() : prefix_("qv_structure_bench_" + std::to_string(::getpid())) {}
  void create_tables(const std::string& id) {
    // The parent table comes first because the child's foreign key names it; drop_tables goes the
    // other way round for the same reason.
    qv::Json r = apply(id, {"CREATE TABLE " + prefix_ + "_p (id int PRIMARY KEY, code text UNIQUE)",
                            "CREATE TABLE " + prefix_ + "_c (id int PRIMARY KEY, p int NOT NULL REFERENCES " + prefix_ +
                                "_p(id), qty int CHECK (qty > 0), a text, b text, c text, d text, e text)",
                            "CREATE INDEX " + prefix_ + "_ix ON " + prefix_ + "_c (p, qty)"});
    if (r["success"] != true) throw std::runtime_error("fixture tables: " + r.dump());
  }
  void drop_tables(const std::string& id) {
    apply(id, {"DROP TABLE IF EXISTS " + prefix_ + "_c", "DROP TABLE IF EXISTS " + prefix_ + "_p"});
  }

  qv::bench::BenchApp app_{"qv-structure-bench"};
  std::string prefix_;
  std::optional<std::string> sqlite_id_;
  std::optional<std::string> pg_id_;
  bool pg_tried_ = false;
};

void run_apply(benchmark::State& state, const std::string& id) {
  Fixture& f = Fixture::get();
  const auto n = static_cast<int>(state.range(0));
  std::vector<std::string> create, drop;
  for (int i = 0; i < n; ++i) {
    create.push_back("CREATE TABLE " + f.prefix() + "_t" + std::to_string(i) + " (id int)");
    drop.push_back("DROP TABLE " + f.prefix() + "_t" + std::to_string(i));
  }
  // Each pass must drop what it created, or the next pass would fail on names that already exist.
  // The drop's own result is not checked; a failed drop shows up as the next pass's create error.
  for (auto _ : state) {
    qv::Json r = f.apply(id, create);
    state.PauseTiming();
    if (r["success"] != true) {
      state.SkipWithError(r.dump().c_str());
      // After SkipWithError the loop has to be left by hand; the library does not leave it.
      break;
    }
    f.apply(id, drop);
    state.ResumeTiming();
  }
  state.counters["statements"] = n;
}

void run_read(benchmark::State& state, const std::string& id) {
  Fixture& f = Fixture::get();
  const qv::Json args = {{"connectionId", id}, {"databaseName", "main"}, {"table", f.prefix() + "_c"}};
  std::size_t columns = 0;
  for (auto _ : state) {
    qv::Json s = f.call("structures_get_table", args);
    columns = s["data"]["columns"].size();
    benchmark::DoNotOptimize(s);
  }
  // The child table has eight columns: id, p, qty and a to e. The check sits outside the loop, so
  // it costs no measured time and judges the last read.
  if (columns != 8) state.SkipWithError("unexpected structure");
}

// The id argument is evaluated before run_apply starts its loop, so connecting and creating tables
// are not timed.
void BM_ApplyChangesSqlite(benchmark::State& state) { run_apply(state, Fixture::get().sqlite_id()); }
void BM_StructureReadSqlite(benchmark::State& state) { run_read(state, Fixture::get().sqlite_id()); }

void BM_ApplyChangesPostgres(benchmark::State& state) {
  const std::string id = Fixture::get().pg_id();
  if (id.empty()) {
    state.SkipWithError("QV_TEST_PG_* unset; start scripts/test-servers.sh");
    return;
  }
  run_apply(state, id);
}
void BM_StructureReadPostgres(benchmark::State& state) {
  const std::string id = Fixture::get().pg_id();
  if (id.empty()) {
    state.SkipWithError("QV_TEST_PG_* unset; start scripts/test-servers.sh");
    return;
  }
  run_read(state, id);
}

// The argument reaches run_apply as state.range(0). Comparing 1, 10 and 100 separates the fixed
// cost of a run from the cost of each statement.
BENCHMARK(BM_ApplyChangesSqlite)->ArgName("statements")->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyChangesPostgres)->ArgName("statements")->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StructureReadSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StructureReadPostgres)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
