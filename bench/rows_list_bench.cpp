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

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "app/host.hpp"

namespace {

constexpr long kRows = 1'000'000;
constexpr int kPageSize = 500;

class NullHost : public qv::Host {
 public:
  bool deliver_event(std::string_view, std::string_view, const std::string&) override { return true; }
  std::shared_ptr<qv::Channel> open_channel(const qv::Json&) override { return nullptr; }
  std::shared_ptr<qv::WindowHandle> find_window(std::string_view) override { return nullptr; }
};

std::filesystem::path fresh_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-rows-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// QV_TEST_* values: the environment first, then the servers' env file.
std::optional<std::string> server_var(const std::string& name) {
  if (const char* v = std::getenv(name.c_str()); v != nullptr && *v != '\0') return std::string(v);
  const char* file = std::getenv("QV_TEST_ENV_FILE");
  std::ifstream in(file != nullptr ? file : "/tmp/qv-test-servers/env");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("export ", 0) == 0) line = line.substr(7);
    if (line.rfind(name + "=", 0) != 0) continue;
    std::string v = line.substr(name.size() + 1);
    if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"')) v = v.substr(1, v.size() - 2);
    if (!v.empty()) return v;
  }
  return std::nullopt;
}

// One program start shared by every benchmark, with a SQLite and (when available) a PostgreSQL
// connection holding the fixture table.
class Fixture {
 public:
  static Fixture& get() {
    static Fixture fixture;
    return fixture;
  }

  qv::Json call(const std::string& name, const qv::Json& args) {
    auto [ok, value] = app_->dispatcher().call_sync(name, args);
    if (!ok) throw std::runtime_error(name + " failed: " + value.dump());
    return value;
  }

  const std::string& sqlite_id() {
    if (!sqlite_id_) {
      const auto path = dir_ / "rows.db";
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
    auto host = server_var("QV_TEST_PG_HOST");
    auto port = server_var("QV_TEST_PG_PORT");
    auto user = server_var("QV_TEST_PG_USER");
    auto password = server_var("QV_TEST_PG_PASSWORD");
    auto database = server_var("QV_TEST_PG_DATABASE");
    if (!host || !port || !user || !password || !database) return "";
    qv::Json form = {{"name", "pg"},
                     {"type", "postgresql"},
                     {"config",
                      {{"type", "postgresql"},
                       {"host", *host},
                       {"port", std::stoi(*port)},
                       {"database", *database},
                       {"auth", {{"type", "password"}, {"username", *user}, {"password", *password}}}}}};
    std::string id = call("connections_create", {{"data", form}})["id"];
    call("connections_connect", {{"id", id}});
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
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

 private:
  Fixture() : dir_(fresh_dir()) {
    std::ostringstream quiet;
    auto* old = std::cout.rdbuf(quiet.rdbuf());
    app_ = std::make_unique<qv::Application>(std::make_shared<NullHost>(),
                                             qv::SetupOptions{.data_dir = dir_, .reveal_fallback = false});
    std::cout.rdbuf(old);
  }
  void exec(const std::string& id, const std::string& sql) {
    call("db_queries_execute", {{"connectionId", id}, {"query", sql}, {"options", {{"autoLimit", {{"mode", "disabled"}}}}}});
  }

  std::filesystem::path dir_;
  std::unique_ptr<qv::Application> app_;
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
