// Parsing a large insertMany statement (nested objects, ObjectId, ISODate, NumberLong) into its
// command record, against libbson reading the same documents as canonical Extended JSON.
// Goals: the statement parse takes at most 2.5x libbson's time for the same documents, and a
// 10 MB statement takes at most 11x the time of a 1 MB one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "providers/database/mongodb/command/bson_doc.hpp"
#include "providers/database/mongodb/command/shell_command.hpp"

namespace {

// About 210 bytes of statement text per document.
std::string make_statement(std::size_t documents) {
  std::string out = "db.users.insertMany([";
  char oid[32];
  for (std::size_t i = 0; i < documents; ++i) {
    std::snprintf(oid, sizeof oid, "%024zx", i + 1);
    if (i > 0) {
      out += ", ";
    }
    out += "{_id: ObjectId('" + std::string(oid) + "'), name: 'user " + std::to_string(i) +
           "', age: " + std::to_string(18 + i % 60) +
           ", created: ISODate('2024-01-01T00:00:00Z'), visits: NumberLong(" +
           std::to_string(i * 1000003) +
           "), tags: ['a', 'b', 'c'], address: {street: 'Main street " + std::to_string(i) +
           "', city: 'Springfield', geo: {lat: 1.5, lng: -2.25}}, active: true}";
  }
  out += "])";
  return out;
}

std::string canonical_of(const std::string& statement) {
  const auto command = std::get<qv::mongo::InsertCommand>(qv::mongo::parse_shell_command(statement));
  std::string out = "{\"documents\": [";
  for (std::size_t i = 0; i < command.documents.size(); ++i) {
    out += (i ? ", " : "") + command.documents[i].canonical_json();
  }
  out += "]}";
  return out;
}

void BM_ParseInsertMany(benchmark::State& state) {
  const std::string statement = make_statement(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::mongo::parse_shell_command(statement));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * statement.size()));
  state.counters["statement_bytes"] = static_cast<double>(statement.size());
}

void BM_LibbsonCanonical(benchmark::State& state) {
  const std::string json = canonical_of(make_statement(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::mongo::BsonDoc::from_json(json));
  }
  state.counters["json_bytes"] = static_cast<double>(json.size());
}

BENCHMARK(BM_ParseInsertMany)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibbsonCanonical)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
