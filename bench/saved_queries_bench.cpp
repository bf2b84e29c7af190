// With 100,000 saved queries in 2,000 folders and 1,000,000 history rows: queries_get_tree,
// queries_search and history_list (100 entries) through the dispatcher, and the sqlite3 CLI
// running the same statements with -json on the same store file, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/application.hpp"
#include "bench_support.hpp"
#include "repositories/store/app_database.hpp"
#include "services/app_services.hpp"
#include "support/sqlite/sqlite.hpp"

namespace {

using qv::bench::fresh_dir;
using qv::bench::NullHost;
using qv::bench::Quiet;

// The text ends after the table name with a space because the callers append their own clause
// directly: BM_TreeCli adds an ORDER BY, BM_SearchCli a WHERE. Without that space the clause would
// run into "saved_queries".
constexpr const char* kQueryColumns =
    "SELECT id, name, database, query, query_language, description, folder_id, position, tags, last_executed_at, "
    "execution_count, average_execution_time, created_at, updated_at FROM saved_queries ";

struct Fixture {
  std::filesystem::path dir = fresh_dir("qv-bench-saved");
  Quiet quiet;
  std::unique_ptr<qv::Application> app;
  std::string connection_id;

  // The connection goes through the dispatcher, so its id is one the application knows. The bulk
  // rows are written straight to the store with SQL, since saving them one command at a time would
  // be far slower. All of this runs before a benchmark's timed loop.
  Fixture() {
    app = std::make_unique<qv::Application>(std::make_shared<NullHost>(),
                                            qv::SetupOptions{.data_dir = dir, .reveal_fallback = false});
    auto [ok, created] = app->dispatcher().call_sync(
        "connections_create",
        {{"data", {{"name", "bench"}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", (dir / "b.db").string()}}}}}});
    connection_id = created["id"];
    app->services()->db->with_connection([&](qv::SqliteConnection& c) {
      c.exec("BEGIN");
      // Folders 0 to 99 have no parent, as a CASE without ELSE gives NULL. Each later one hangs
      // under 'f' || (i % 100): f100 under f0, f1999 under f99. The result is two levels, 100
      // roots with 19 children each.
      c.exec(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
          "INSERT INTO query_folders (id, name, parent_id, connection_id, position, expanded, created_at, updated_at) "
          "SELECT 'f' || i, 'folder ' || i, CASE WHEN i >= 100 THEN 'f' || (i % 100) END, NULL, i % 7, 0, "
          "'2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00' FROM n");
      // Each folder gets 50 queries (i % 2000). Only one query in 50 has a position and one in
      // three a description. updated_at moves on a second per row, so sorting by it has no ties.
      c.exec(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
          "INSERT INTO saved_queries (id, name, query, query_language, description, folder_id, position, tags, "
          "created_at, updated_at) SELECT 'q' || i, 'query ' || i, 'SELECT ' || i || ' FROM orders WHERE x = 1', "
          "'sql', CASE WHEN i % 3 = 0 THEN 'report ' || i END, 'f' || (i % 2000), CASE WHEN i % 50 = 0 THEN i % 120 END, "
          "'[\"t' || (i % 10) || '\"]', '2025-01-01 00:00:00+00:00', "
          "strftime('%Y-%m-%d %H:%M:%S', '2025-01-01', '+' || i || ' seconds') || '+00:00' FROM n");
      // The times start 20 days ago and step by one second. A million seconds is about 11.6 days,
      // so the newest row is still more than eight days old and none lies in the future.
      c.exec(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999) "
          "INSERT INTO history (connection_id, sql, status, duration_ms, rows_affected, executed_at) "
          "SELECT '" + connection_id + "', 'SELECT * FROM t WHERE id = ' || i, CASE WHEN i % 9 = 0 THEN 'error' ELSE "
          "'success' END, i % 500, i % 100, strftime('%Y-%m-%d %H:%M:%S', 'now', '-20 days', '+' || i || ' seconds') "
          "|| '+00:00' FROM n");
      c.exec("COMMIT");
    });
  }
  // The application must be gone before its directory is removed. Members are destroyed only after
  // this body has run, so without the explicit reset the store would still be open during
  // remove_all.
  ~Fixture() {
    app->on_exit_requested();
    app.reset();
    std::filesystem::remove_all(dir);
  }
};

// Built on the first call and kept until the program exits, so all benchmarks read the same rows.
// Callers fetch it before their timed loop, which keeps the long setup out of the figures.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void run_dispatcher(benchmark::State& state, const char* command, const qv::Json& args) {
  Fixture& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto [ok, answer] = f.app->dispatcher().call_sync(command, args);
    if (!ok) state.SkipWithError("the command failed");
    // Serializing the answer is timed on purpose: the CLI side also has to produce JSON text.
    bytes = answer.dump().size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// The sqlite3 CLI on the same store file: start, open, run the statements with -json, print.
void run_cli(benchmark::State& state, const std::string& sql) {
  Fixture& f = fixture();
  // The shell sees the SQL inside double quotes, so a statement passed here must not contain
  // double quotes, dollar signs or backticks. Single quotes around SQL literals pass through
  // unchanged.
  const std::string command = "sqlite3 -json '" + (f.dir / "quorvanta.db").string() + "' \"" + sql + "\" > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  }
}

void BM_TreeDispatcher(benchmark::State& state) { run_dispatcher(state, "queries_get_tree", qv::Json::object()); }
// Two statements in one sqlite3 start, folders and then queries. SQLite sorts NULL first, so the
// 98,000 queries without a position come before the others, newest first.
void BM_TreeCli(benchmark::State& state) {
  run_cli(state,
          "SELECT id, name, parent_id, connection_id, position, expanded, description, color, icon, created_at, "
          "updated_at FROM query_folders ORDER BY position, name; " +
              std::string(kQueryColumns) + "ORDER BY position, updated_at DESC;");
}
void BM_SearchDispatcher(benchmark::State& state) {
  // Only descriptions can match: 'report ' || i where i is a multiple of 3 starting with the digit
  // 1, such as 12 or 102. That makes 3,702 of the 100,000 queries.
  run_dispatcher(state, "queries_search", {{"searchTerm", "report 1"}});
}
void BM_SearchCli(benchmark::State& state) {
  run_cli(state, std::string(kQueryColumns) +
                     "WHERE name LIKE '%report 1%' OR query LIKE '%report 1%' OR description LIKE '%report 1%' OR "
                     "tags LIKE '%report 1%' ORDER BY updated_at DESC;");
}
void BM_HistoryListDispatcher(benchmark::State& state) {
  run_dispatcher(state, "history_list", {{"connectionId", fixture().connection_id}, {"limit", 100}});
}
void BM_HistoryListCli(benchmark::State& state) {
  // The inserted history rows all carry this connection's id, so the WHERE does not narrow them.
  // The cost lies in finding the newest 100, i from 999999 down to 999900.
  run_cli(state,
          "SELECT id, connection_id, sql, status, duration_ms, error_message, rows_affected, executed_at, "
          "origin_channel, origin_client, origin_tool, origin_approval FROM history WHERE connection_id = '" +
              fixture().connection_id + "' ORDER BY executed_at DESC LIMIT 100;");
}

// Fixed iteration counts give both sides of a pair the same number of runs, rather than letting
// the library choose one for each.
BENCHMARK(BM_TreeDispatcher)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_TreeCli)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SearchDispatcher)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SearchCli)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_HistoryListDispatcher)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_HistoryListCli)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
