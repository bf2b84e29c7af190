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

#include "app/application.hpp"
#include "app/dispatcher.hpp"
#include "app/host.hpp"

namespace {

class NullHost : public qv::Host {
 public:
  bool deliver_event(std::string_view, std::string_view, const std::string&) override { return true; }
  std::shared_ptr<qv::Channel> open_channel(const qv::Json&) override { return nullptr; }
  std::shared_ptr<qv::WindowHandle> find_window(std::string_view) override { return nullptr; }
};

std::filesystem::path fresh_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-structure-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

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
      qv::Json form = {{"name", "bench"},
                       {"type", "sqlite"},
                       {"config", {{"type", "sqlite"}, {"filePath", (dir_ / "structure.db").string()}}}};
      std::string id = call("connections_create", {{"data", form}})["id"];
      call("connections_connect", {{"id", id}});
      create_tables(id);
      sqlite_id_ = id;
    }
    return *sqlite_id_;
  }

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
    drop_tables(id);
    create_tables(id);
    pg_id_ = id;
    return id;
  }

  const std::string& prefix() const { return prefix_; }

  qv::Json apply(const std::string& id, const std::vector<std::string>& statements) {
    return call("structures_apply_changes",
                {{"connectionId", id}, {"databaseName", "main"}, {"table", prefix_ + "_c"}, {"statements", statements}});
  }

  ~Fixture() {
    try {
      if (pg_id_) drop_tables(*pg_id_);
    } catch (...) {
    }
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

 private:
  Fixture() : dir_(fresh_dir()), prefix_("qv_structure_bench_" + std::to_string(::getpid())) {
    std::ostringstream quiet;
    auto* old = std::cout.rdbuf(quiet.rdbuf());
    app_ = std::make_unique<qv::Application>(std::make_shared<NullHost>(),
                                             qv::SetupOptions{.data_dir = dir_, .reveal_fallback = false});
    std::cout.rdbuf(old);
  }
  void create_tables(const std::string& id) {
    qv::Json r = apply(id, {"CREATE TABLE " + prefix_ + "_p (id int PRIMARY KEY, code text UNIQUE)",
                            "CREATE TABLE " + prefix_ + "_c (id int PRIMARY KEY, p int NOT NULL REFERENCES " + prefix_ +
                                "_p(id), qty int CHECK (qty > 0), a text, b text, c text, d text, e text)",
                            "CREATE INDEX " + prefix_ + "_ix ON " + prefix_ + "_c (p, qty)"});
    if (r["success"] != true) throw std::runtime_error("fixture tables: " + r.dump());
  }
  void drop_tables(const std::string& id) {
    apply(id, {"DROP TABLE IF EXISTS " + prefix_ + "_c", "DROP TABLE IF EXISTS " + prefix_ + "_p"});
  }

  std::filesystem::path dir_;
  std::string prefix_;
  std::unique_ptr<qv::Application> app_;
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
  for (auto _ : state) {
    qv::Json r = f.apply(id, create);
    state.PauseTiming();
    if (r["success"] != true) {
      state.SkipWithError(r.dump().c_str());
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
  if (columns != 8) state.SkipWithError("unexpected structure");
}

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

BENCHMARK(BM_ApplyChangesSqlite)->ArgName("statements")->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyChangesPostgres)->ArgName("statements")->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StructureReadSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StructureReadPostgres)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
