// Throughput of the SQL script splitter, the parser and the classifier over a generated 10 MB
// dump of mixed statements (DDL, multi-row inserts with quoted text, updates, deletes, queries,
// comments and function bodies). Goals: splitting >= 100 MB/s, classification >= 20 MB/s.
// QV_BENCH_SQL_DUMP names a script file (a `pg_dump --inserts` text) split as well, whole and
// through the import's chunked reader; those runs are skipped when it is unset.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/sql/classify.hpp"
#include "support/sql/parser.hpp"
#include "support/sql/split/script_reader.hpp"
#include "support/sql/split/splitter.hpp"

namespace {

// The fixed seed gives the same text on each run with the same standard library, so results can be
// compared. The text stops after the statement that reaches target_bytes, so it can be slightly
// longer. The extra 4096 bytes hold that last statement, the longest being an INSERT of about 2
// KB, without a reallocation.
std::string make_dump(std::size_t target_bytes) {
  std::mt19937 rng(7);
  // Ten equally likely values set the mix by statement: three in ten are INSERTs, two in ten are
  // joins, and each other kind is one in ten. By bytes the INSERTs weigh far more, with 20 rows
  // each.
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_int_distribution<int> num(1, 1000000);
  std::string out;
  out.reserve(target_bytes + 4096);
  int table = 0;
  while (out.size() < target_bytes) {
    const int t = table++ % 50;
    switch (pick(rng)) {
      case 0:
        out += "-- table t" + std::to_string(t) + "\nCREATE TABLE IF NOT EXISTS \"t" +
               std::to_string(t) +
               "\" (id BIGINT PRIMARY KEY, name VARCHAR(200) NOT NULL, note TEXT, price "
               "NUMERIC(10,2), created TIMESTAMP DEFAULT now());\n";
        break;
      case 1:
      case 2:
      case 3: {
        out += "INSERT INTO \"t" + std::to_string(t) + "\" (id, name, note, price) VALUES ";
        for (int r = 0; r < 20; ++r) {
          if (r) out += ", ";
          int n = num(rng);
          // The strings hold doubled quotes, a semicolon and both comment markers, none of which
          // may end the statement or open a comment. For n = 1234 the row starts with (1234, 'name
          // ''1234'' ; with a semicolon' and its price is 234.50.
          out += "(" + std::to_string(n) + ", 'name ''" + std::to_string(n) +
                 "'' ; with a semicolon', 'a note /* not a comment */ -- nor this', " +
                 std::to_string(n % 1000) + ".50)";
        }
        out += ";\n";
        break;
      }
      case 4:
        out += "UPDATE t" + std::to_string(t) + " SET note = 'updated; again', price = price * 1.1 WHERE id = " +
               std::to_string(num(rng)) + ";\n";
        break;
      case 5:
        // The semicolon inside the block comment must not split it from the DELETE that follows.
        out += "/* cleanup\n   of old rows; keep recent */\nDELETE FROM t" + std::to_string(t) +
               " WHERE created < '2020-01-01' RETURNING id;\n";
        break;
      case 6:
      case 7:
        // The second table wraps around, so t49 joins t0 and the names stay within t0 to t49.
        out += "SELECT a.id, a.name, count(*) AS n, sum(b.price) FROM t" + std::to_string(t) +
               " a JOIN t" + std::to_string((t + 1) % 50) +
               " b ON a.id = b.id WHERE a.name LIKE 'x%' AND b.id IN (SELECT id FROM t0 WHERE price > 10) "
               "GROUP BY a.id, a.name HAVING count(*) > 1 ORDER BY n DESC LIMIT 50;\n";
        break;
      case 8:
        out += "WITH recent AS (SELECT id FROM t" + std::to_string(t) +
               " WHERE created > now() - interval '1 day') SELECT * FROM recent UNION ALL SELECT id FROM t" +
               std::to_string((t + 2) % 50) + ";\n";
        break;
      default:
        // In PostgreSQL the dollar-quoted body is one string, so its three semicolons and the line
        // comment belong to the statement. Only the semicolon after plpgsql ends it.
        out += "CREATE OR REPLACE FUNCTION f" + std::to_string(t) +
               "() RETURNS int AS $body$\nBEGIN\n  UPDATE t0 SET price = 0; -- inside the body\n  RETURN 1;\nEND;\n$body$ "
               "LANGUAGE plpgsql;\n";
        break;
    }
  }
  return out;
}

// Made once, at least 10,485,760 bytes. Benchmarks call this before their timed loop, so
// generation is not measured, and the static string outlives any views into it.
const std::string& dump() {
  static const std::string text = make_dump(10 * 1024 * 1024);
  return text;
}

void BM_SplitSqlScript(benchmark::State& state) {
  const std::string& text = dump();
  for (auto _ : state) {
    auto pieces = qv::split_sql_script_views(text, qv::SqlDialect::PostgreSql);
    benchmark::DoNotOptimize(pieces.data());
  }
  // One iteration covers the whole text, so bytes are iterations times its size. At 100 MB/s a
  // pass over the generated dump takes about 105 ms.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitSqlScript)->Unit(benchmark::kMillisecond);

// The same dump read under MySQL rules, though dollar quoting is PostgreSQL syntax. Only speed is
// measured here; the pieces are not compared with those of the PostgreSQL run.
void BM_SplitSqlScriptMySql(benchmark::State& state) {
  const std::string& text = dump();
  for (auto _ : state) {
    auto pieces = qv::split_sql_script_views(text, qv::SqlDialect::MySql);
    benchmark::DoNotOptimize(pieces.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitSqlScriptMySql)->Unit(benchmark::kMillisecond);

// The text of the file named by QV_BENCH_SQL_DUMP; empty when unset or not a regular file.
const std::string& dump_file() {
  static const std::string text = [] {
    const char* path = std::getenv("QV_BENCH_SQL_DUMP");
    // The null test must come first, because the other two use the pointer. An empty file also
    // yields an empty string and is therefore skipped like an unset variable.
    if (path == nullptr || *path == '\0' || !std::filesystem::is_regular_file(path)) return std::string();
    // Binary mode keeps the file's bytes and line endings as they are, so the reported size is the
    // real one.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return text;
}

// The file's text, or none with the run skipped.
const std::string* dump_file_or_skip(benchmark::State& state) {
  // The pointer refers to the static string, so it stays valid for the whole run.
  if (!dump_file().empty()) return &dump_file();
  state.SkipWithError("QV_BENCH_SQL_DUMP is not set to a script file");
  return nullptr;
}

void BM_SplitDumpFile(benchmark::State& state) {
  const std::string* file = dump_file_or_skip(state);
  if (file == nullptr) return;
  const std::string& text = *file;
  std::size_t statements = 0;
  for (auto _ : state) {
    auto pieces = qv::split_sql_script_views(text, qv::SqlDialect::PostgreSql);
    // Holds the count of the last pass. BM_ScriptReaderDumpFile reports a counter of the same
    // name, so whole and chunked splitting can be compared on one file.
    statements = pieces.size();
    benchmark::DoNotOptimize(pieces.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["statements"] = static_cast<double>(statements);
}
BENCHMARK(BM_SplitDumpFile)->Unit(benchmark::kMillisecond);

// The import's reader over the same text, handed out in 64 KiB chunks.
void BM_ScriptReaderDumpFile(benchmark::State& state) {
  const std::string* file = dump_file_or_skip(state);
  if (file == nullptr) return;
  const std::string& text = *file;
  std::size_t statements = 0;
  for (auto _ : state) {
    // The position and the reader are both new in each iteration, so every pass starts at the
    // beginning of the text.
    std::size_t at = 0;
    qv::ScriptReader reader(
        [&](std::string& out) {
          // False signals the end of the input. A text of 150,000 bytes is handed out as 65,536,
          // 65,536 and 18,928 bytes, and the fourth call returns false. Chunks are cut at fixed
          // sizes, so a statement or a quoted string can straddle two of them.
          if (at >= text.size()) return false;
          const std::size_t take = std::min<std::size_t>(65536, text.size() - at);
          out.append(text, at, take);
          at += take;
          return true;
        },
        qv::SqlDialect::PostgreSql);
    statements = 0;
    while (auto statement = reader.next()) {
      benchmark::DoNotOptimize(statement->text.data());
      ++statements;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["statements"] = static_cast<double>(statements);
}
BENCHMARK(BM_ScriptReaderDumpFile)->Unit(benchmark::kMillisecond);

void BM_ParserSplitStatements(benchmark::State& state) {
  const std::string& text = dump();
  for (auto _ : state) {
    // The parser's own splitter on the same dump, to set beside BM_SplitSqlScript. The result is
    // destroyed inside the loop, so freeing it is timed too.
    auto pieces = qv::sql::split_statements(text, qv::ParserDialect::PostgreSql);
    benchmark::DoNotOptimize(pieces.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParserSplitStatements)->Unit(benchmark::kMillisecond);

void BM_ClassifyEachStatement(benchmark::State& state) {
  const std::string& text = dump();
  // Splitting happens once, outside the timed loop, so that only classification is measured.
  const auto pieces = qv::split_sql_script_views(text, qv::SqlDialect::PostgreSql);
  std::size_t bytes = 0;
  // Throughput counts the bytes given to the classifier, not the size of the dump.
  for (auto p : pieces) bytes += p.size();
  for (auto _ : state) {
    std::size_t read_only = 0;
    for (std::string_view p : pieces) {
      // The sum uses each result, so the compiler cannot drop the calls as unused work.
      read_only += qv::classify_statement(p, qv::ParserDialect::PostgreSql).is_read_only ? 1 : 0;
    }
    benchmark::DoNotOptimize(read_only);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["statements"] = static_cast<double>(pieces.size());
}
BENCHMARK(BM_ClassifyEachStatement)->Unit(benchmark::kMillisecond);

void BM_ParseWholeDump(benchmark::State& state) {
  const std::string& text = dump();
  for (auto _ : state) {
    // A single call parses the entire dump, so the results for all its statements are in memory
    // together, and releasing them falls within the timed iteration.
    auto parsed = qv::sql::parse_sql(text, qv::ParserDialect::PostgreSql);
    benchmark::DoNotOptimize(parsed.statements.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseWholeDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
