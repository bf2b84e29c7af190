// What an import answers against what the engine stored: on every engine and format, with and
// without skipErrors, a record the server refuses in the first, a middle or the last batch, or a
// record over the record bound, leaves rowsImported equal to the table's own count; a stopped
// import answers failure at the record where it stopped; a cancel counts the batch in flight
// exactly when it was stored.
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "support/query_exec.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

constexpr int kRecords = 10;
constexpr int kBatch = 3;        // batches 1-3, 4-6, 7-9, 10
constexpr int kRefusedId = 100;  // the table's check refuses this id
constexpr std::uint64_t kRecordBound = 120;

struct Engine {
  const char* name;
  const char* server_var;  // none for SQLite
  std::string (*create)(const std::string& table);
};

const Engine kEngines[] = {
    {"postgres", "QV_TEST_PG_HOST",
     [](const std::string& t) { return "CREATE TABLE " + t + " (id int CHECK (id <> 100), v text)"; }},
    {"mariadb", "QV_TEST_MYSQL_HOST",
     [](const std::string& t) { return "CREATE TABLE " + t + " (id int CHECK (id <> 100), v varchar(400))"; }},
    {"clickhouse", "QV_TEST_CLICKHOUSE_HOST",
     [](const std::string& t) {
       // No check constraints on this server: the refused record's value is too long for its column.
       return "CREATE TABLE " + t + " (id Int64, v FixedString(8)) ENGINE = MergeTree ORDER BY id";
     }},
    {"sqlite", nullptr,
     [](const std::string& t) { return "CREATE TABLE " + t + " (id INTEGER CHECK (id <> 100), v TEXT)"; }},
};

enum class Fault { FirstBatch, MiddleBatch, LastBatch, OverBound };

struct FaultCase {
  Fault fault;
  int record;  // the record (from 1) that fails
};

const FaultCase kFaults[] = {
    {Fault::FirstBatch, 2}, {Fault::MiddleBatch, 5}, {Fault::LastBatch, 10}, {Fault::OverBound, 3}};

// kRecords records; the faulty one carries the refused id and a value too long for a column of
// 8 bytes, or (over the bound) more bytes than the bound in many small members, so that only the
// record as a whole is too long.
std::string file_body(bool json, const FaultCase& c) {
  std::string out = json ? "[" : "id,v\n";
  for (int i = 1; i <= kRecords; ++i) {
    const bool faulty = i == c.record;
    const int id = faulty && c.fault != Fault::OverBound ? kRefusedId : i;
    std::string v = "r" + std::to_string(i);
    if (faulty && c.fault != Fault::OverBound) v = "longer-than-eight";
    if (json) {
      if (i > 1) out += ",\n";
      out += "{\"id\": " + std::to_string(id) + ", \"v\": \"" + v + "\"";
      if (faulty && c.fault == Fault::OverBound) {
        for (int k = 0; k < 30; ++k) out += ", \"p" + std::to_string(k) + "\": 0";
      }
      out += "}";
    } else {
      if (faulty && c.fault == Fault::OverBound) v = std::string(kRecordBound + 10, 'x');
      out += std::to_string(id) + "," + v + "\n";
    }
  }
  return json ? out + "]" : out;
}

int batch_of(int record) { return (record - 1) / kBatch; }
int batch_length(int batch) { return std::min(kBatch, kRecords - batch * kBatch); }

class ImportAccountingTest : public ::testing::Test {
 protected:
  std::string connect(const Engine& engine) {
    if (std::string(engine.name) == "sqlite") return ipc.connect_sqlite("acc", (files.path() / "acc.db").string());
    std::string id = ipc.ok("connections_create", {{"data", test_server_form(engine.name)}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    return id;
  }
  std::int64_t count(const std::string& id, const std::string& table) {
    return as_int(exec_sql(ipc, id, "SELECT count(*) FROM " + table, no_auto_limit())["rows"][0][0]);
  }
  Json import(const std::string& id, const std::string& table, bool json, const std::string& body, bool skip,
              std::uint64_t batch) {
    const std::string path = (files.path() / (json ? "in.json" : "in.csv")).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
    Json config = {{"connectionId", id},
                   {"tableName", table},
                   {"filePath", path},
                   {"format", json ? "json" : "csv"},
                   {"options", {{"batchSize", batch}, {"skipErrors", skip}}}};
    return ipc.ok(json ? "imports_from_json" : "imports_from_csv", {{"config", config}});
  }

  std::size_t progress_events() {
    std::size_t n = 0;
    for (const auto& e : ipc.host->events()) n += e.name == "import://progress" ? 1 : 0;
    return n;
  }

  IpcHarness ipc;
  TempDir files;
};

TEST_F(ImportAccountingTest, CountsMatchTheEnginesOwnCount) {
  ipc.ok("settings_set", {{"key", "import.max_record_bytes"}, {"value", std::to_string(kRecordBound)}});
  const std::string table = "qv83_acc_" + std::to_string(::getpid());
  int engines_run = 0;
  for (const Engine& engine : kEngines) {
    if (engine.server_var != nullptr && !server_var(engine.server_var)) {
      if (ci_mode()) ADD_FAILURE() << missing_server_message(engine.server_var);
      continue;
    }
    const std::string id = connect(engine);
    ++engines_run;
    for (bool json : {false, true}) {
      for (bool skip : {false, true}) {
        for (const FaultCase& c : kFaults) {
          const std::string label = std::string(engine.name) + (json ? " json" : " csv") + (skip ? " skip" : " stop") +
                                    " record " + std::to_string(c.record);
          exec_sql(ipc, id, "DROP TABLE IF EXISTS " + table);
          exec_sql(ipc, id, engine.create(table));
          Json r = import(id, table, json, file_body(json, c), skip, kBatch);
          const std::int64_t stored = count(id, table);
          EXPECT_EQ(as_int(r["rowsImported"]), stored) << label << " " << r.dump();
          EXPECT_EQ(r["wasCancelled"], false) << label;
          ASSERT_FALSE(r["errors"].empty()) << label << " " << r.dump();
          const Json& last = r["errors"].back();
          if (c.fault == Fault::OverBound) {
            // The reader cannot pass over the record: the import stops there whatever skipErrors says,
            // after writing the records before it.
            EXPECT_EQ(r["success"], false) << label;
            EXPECT_EQ(stored, c.record - 1) << label;
            EXPECT_EQ(as_int(r["rowsSkipped"]), 0) << label;
            EXPECT_EQ(as_int(last["row"]), c.record) << label << " " << r.dump();
            EXPECT_NE(last["error"].get<std::string>().find("longer than"), std::string::npos) << label;
            EXPECT_NE(last["error"].get<std::string>().find("import stopped here"), std::string::npos) << label;
            continue;
          }
          const int batch = batch_of(c.record);
          EXPECT_EQ(as_int(last["row"]), batch * kBatch + 1) << label << " " << r.dump();
          if (skip) {
            // Every record not written is skipped and counted; the others are all stored.
            EXPECT_EQ(r["success"], true) << label << " " << r.dump();
            EXPECT_EQ(stored, kRecords - batch_length(batch)) << label;
            EXPECT_EQ(as_int(r["rowsSkipped"]), batch_length(batch)) << label;
          } else {
            // Stopped at the refused batch: a failure, nothing after it written or counted as skipped.
            EXPECT_EQ(r["success"], false) << label << " " << r.dump();
            EXPECT_EQ(stored, batch * kBatch) << label;
            EXPECT_EQ(as_int(r["rowsSkipped"]), 0) << label;
            EXPECT_NE(last["error"].get<std::string>().find("import stopped here"), std::string::npos) << label;
          }
        }
      }
    }
    exec_sql(ipc, id, "DROP TABLE IF EXISTS " + table);
  }
  EXPECT_GT(engines_run, 0);
}

// A cancel while batches run: whatever moment it lands, rowsImported is what the table holds.
TEST_F(ImportAccountingTest, ACancelCountsWhatTheServerStored) {
  Json form;
  std::string database;
  QV_REQUIRE_PG_FORM(form, database);
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  const std::string table = "qv83_cancel_" + std::to_string(::getpid());
  exec_sql(ipc, id, "DROP TABLE IF EXISTS " + table);
  exec_sql(ipc, id, "CREATE TABLE " + table + " (id int, v text)");
  constexpr int kRows = 60000;
  std::string csv = "id,v\n";
  std::string json = "[";
  for (int i = 1; i <= kRows; ++i) {
    csv += std::to_string(i) + ",value-" + std::to_string(i) + "\n";
    json += (i > 1 ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"v\":\"value-" + std::to_string(i) + "\"}";
  }
  json += "]";
  for (int run = 0; run < 6; ++run) {
    const bool as_json = run % 2 == 1;
    exec_sql(ipc, id, "TRUNCATE " + table);
    IpcAnswer answer;
    std::thread importer([&] {
      const std::string path = (files.path() / (as_json ? "big.json" : "big.csv")).string();
      std::ofstream(path, std::ios::binary | std::ios::trunc) << (as_json ? json : csv);
      Json config = {{"connectionId", id},
                     {"tableName", table},
                     {"filePath", path},
                     {"format", as_json ? "json" : "csv"},
                     {"options", {{"batchSize", 500}}}};
      answer = ipc.call(as_json ? "imports_from_json" : "imports_from_csv", {{"config", config}});
    });
    // Cancel once some batches are in, at a moment that moves from run to run.
    const std::size_t target = progress_events() + 3 + 7 * static_cast<std::size_t>(run);
    for (int waited = 0; progress_events() < target && waited < 20000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ipc.call("imports_cancel");
    importer.join();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    const std::int64_t stored = as_int(exec_sql(ipc, id, "SELECT count(*) FROM " + table)["rows"][0][0]);
    EXPECT_EQ(as_int(answer.value["rowsImported"]), stored) << "run " << run << " " << answer.value.dump();
    EXPECT_EQ(answer.value["success"], false) << answer.value.dump();
    if (answer.value["wasCancelled"] == true) {
      EXPECT_LT(stored, kRows) << "run " << run;
    }
  }
  exec_sql(ipc, id, "DROP TABLE IF EXISTS " + table);
}

}  // namespace
}  // namespace qv::test
