// What an import answers against what the engine stored: on every engine and format, with and
// without skipErrors, a record the server refuses in the first, a middle or the last batch, or a
// record over the record bound, leaves rowsImported equal to the table's own count; a stopped
// import answers failure at the record where it stopped; a cancel on any engine counts the batch
// in flight exactly when the server stored it.
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/client_text.hpp"
#include "support/ipc_harness.hpp"
#include "support/query_exec.hpp"
#include "support/tds_fake.hpp"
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

// ---- a cancel while batches run, on every engine ----

// A table of the test's own on one engine, and the engine's own count of its rows, read outside
// the program (the engine's command-line client, or the scripted server's own record).
class CancelTarget {
 public:
  virtual ~CancelTarget() = default;
  virtual const char* name() const = 0;
  // The server variable that is not set, when the engine's server is not configured.
  virtual std::optional<std::string> missing() const { return std::nullopt; }
  // Connects and makes the empty table; the connection id.
  virtual std::string open(IpcHarness& ipc, const std::filesystem::path& dir) = 0;
  // Empties the table.
  virtual void reset(IpcHarness& ipc) = 0;
  virtual std::int64_t own_count() = 0;
  virtual void close(IpcHarness& ipc) = 0;
  const std::string& table() const { return table_; }

 protected:
  std::string id_;
  std::string table_ = "qv_i92a_cancel_" + std::to_string(::getpid());
};

std::int64_t count_text(const std::string& printed) {
  try {
    return std::stoll(printed);
  } catch (const std::exception&) {
    ADD_FAILURE() << "not a count: '" << printed << "'";
    return -1;
  }
}

// A server of the suite, reached through its test form; the table made and emptied with SQL.
class ServerTarget : public CancelTarget {
 public:
  ServerTarget(const char* engine, const char* host_var, std::string create, std::string empty)
      : engine_(engine), host_var_(host_var), create_(std::move(create)), empty_(std::move(empty)) {}
  const char* name() const override { return engine_; }
  std::optional<std::string> missing() const override {
    return server_var(host_var_) ? std::nullopt : std::optional<std::string>(host_var_);
  }
  std::string open(IpcHarness& ipc, const std::filesystem::path&) override {
    id_ = ipc.ok("connections_create", {{"data", test_server_form(engine_)}})["id"];
    ipc.ok("connections_connect", {{"id", id_}});
    exec_sql(ipc, id_, "DROP TABLE IF EXISTS " + table_);
    exec_sql(ipc, id_, with_table(create_));
    return id_;
  }
  void reset(IpcHarness& ipc) override { exec_sql(ipc, id_, with_table(empty_)); }
  void close(IpcHarness& ipc) override { exec_sql(ipc, id_, "DROP TABLE IF EXISTS " + table_); }

 protected:
  static std::string v(const char* name) { return server_var(name).value_or(""); }
  std::string with_table(const std::string& sql) const {
    std::string out = sql;
    for (std::size_t at; (at = out.find("{t}")) != std::string::npos;) out.replace(at, 3, table_);
    return out;
  }

 private:
  const char* engine_;
  const char* host_var_;
  std::string create_;
  std::string empty_;
};

class PostgresCancelTarget final : public ServerTarget {
 public:
  PostgresCancelTarget()
      : ServerTarget("postgres", "QV_TEST_PG_HOST", "CREATE TABLE {t} (k int PRIMARY KEY, v text)", "TRUNCATE {t}") {}
  std::int64_t own_count() override {
    ::setenv("PGPASSWORD", v("QV_TEST_PG_PASSWORD").c_str(), 1);
    return count_text(command_output("psql -X -A -t -h '" + v("QV_TEST_PG_HOST") + "' -p '" + v("QV_TEST_PG_PORT") +
                                     "' -U '" + v("QV_TEST_PG_USER") + "' -d '" + v("QV_TEST_PG_DATABASE") +
                                     "' -c 'SELECT count(*) FROM " + table() + "'"));
  }
};

class MariaDbCancelTarget final : public ServerTarget {
 public:
  MariaDbCancelTarget()
      : ServerTarget("mariadb", "QV_TEST_MYSQL_HOST", "CREATE TABLE {t} (k int PRIMARY KEY, v text)",
                     "TRUNCATE TABLE {t}") {}
  std::int64_t own_count() override {
    ::setenv("MYSQL_PWD", v("QV_TEST_MYSQL_PASSWORD").c_str(), 1);
    return count_text(command_output("mariadb --no-defaults -B -N -h '" + v("QV_TEST_MYSQL_HOST") + "' -P '" +
                                     v("QV_TEST_MYSQL_PORT") + "' -u '" + v("QV_TEST_MYSQL_USER") + "' '" +
                                     v("QV_TEST_MYSQL_DATABASE") + "' -e 'SELECT count(*) FROM " + table() + "'"));
  }
};

class ClickHouseCancelTarget final : public ServerTarget {
 public:
  ClickHouseCancelTarget()
      : ServerTarget("clickhouse", "QV_TEST_CLICKHOUSE_HOST",
                     "CREATE TABLE {t} (k Int32, v String) ENGINE = MergeTree ORDER BY k", "TRUNCATE TABLE {t}") {}
  std::int64_t own_count() override {
    return count_text(command_output("clickhouse-client --host '" + v("QV_TEST_CLICKHOUSE_HOST") + "' --port '" +
                                     v("QV_TEST_CLICKHOUSE_TCP_PORT") + "' --user '" + v("QV_TEST_CLICKHOUSE_USER") +
                                     "' --password '" + v("QV_TEST_CLICKHOUSE_PASSWORD") +
                                     "' -q 'SELECT count() FROM " + table() + "'"));
  }
};

class SqliteCancelTarget final : public CancelTarget {
 public:
  const char* name() const override { return "sqlite"; }
  std::string open(IpcHarness& ipc, const std::filesystem::path& dir) override {
    file_ = (dir / "cancel.db").string();
    id_ = ipc.connect_sqlite("cancel", file_);
    exec_sql(ipc, id_, "CREATE TABLE " + table_ + " (k INTEGER PRIMARY KEY, v TEXT)");
    return id_;
  }
  void reset(IpcHarness& ipc) override { exec_sql(ipc, id_, "DELETE FROM " + table_); }
  std::int64_t own_count() override {
    return count_text(command_output("sqlite3 '" + file_ + "' 'SELECT count(*) FROM " + table_ + "'"));
  }
  void close(IpcHarness&) override {}

 private:
  std::string file_;
};

// SQL Server through the scripted TDS server: it stores what each INSERT carries and counts it.
// One INSERT can be held until an attention arrives, after which the server either completes it
// (stores its rows and answers their count, then the attention's acknowledgement) or stops it
// (nothing stored, the acknowledgement alone).
class TdsCancelTarget final : public CancelTarget {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::int64_t stored = 0;
    int inserts = 0;
    int hold_at = 0;  // the INSERT (from 1) held until an attention; 0 for none
    bool complete_held = false;
    bool holding = false;
  };
  const char* name() const override { return "mssql"; }
  std::string open(IpcHarness& ipc, const std::filesystem::path&) override {
    auto state = state_;
    fake_ = std::make_unique<tds::Server>(
        [state](const tds::Request& req, tds::Session& session) { answer(req, session, *state); });
    Json config = {{"type", "mssql"},
                   {"host", "127.0.0.1"},
                   {"port", fake_->port()},
                   {"database", "master"},
                   {"auth", {{"type", "password"}, {"username", "sa"}, {"password", "secret"}}},
                   {"ssl", {{"mode", "disable"}}}};
    id_ = ipc.ok("connections_create", {{"data", {{"name", "fake"}, {"type", "mssql"}, {"config", config}}}})["id"];
    ipc.ok("connections_connect", {{"id", id_}});
    return id_;
  }
  void reset(IpcHarness&) override {
    std::lock_guard lock(state_->mutex);
    state_->stored = 0;
    state_->inserts = 0;
    state_->hold_at = 0;
    state_->holding = false;
  }
  std::int64_t own_count() override {
    std::lock_guard lock(state_->mutex);
    return state_->stored;
  }
  void close(IpcHarness&) override { fake_.reset(); }
  // Holds the INSERT numbered `at` (from 1) until an attention; `complete`: then stores it.
  void hold(int at, bool complete) {
    std::lock_guard lock(state_->mutex);
    state_->hold_at = at;
    state_->complete_held = complete;
  }
  // False when no INSERT was held within the hang time-out.
  bool wait_holding() {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, std::chrono::seconds(60), [&] { return state_->holding; });
  }

 private:
  static void answer(const tds::Request& req, tds::Session& session, State& state) {
    using tds::Cell;
    using tds::ColType;
    tds::Reply r;
    const std::string& sql = req.sql;
    if (sql.find("INFORMATION_SCHEMA.COLUMNS") != std::string::npos && sql.rfind("SELECT COLUMN_NAME", 0) == 0) {
      r.columns({{"COLUMN_NAME", ColType::NVarChar},
                 {"DATA_TYPE", ColType::NVarChar},
                 {"IS_NULLABLE", ColType::NVarChar},
                 {"COLUMN_DEFAULT", ColType::NVarChar}});
      r.row({Cell::text("k"), Cell::text("int"), Cell::text("NO"), Cell::null()});
      r.row({Cell::text("v"), Cell::text("nvarchar"), Cell::text("YES"), Cell::null()});
      r.done(2);
    } else if (sql.rfind("INSERT", 0) == 0) {
      // The rows are literal tuples "(k, N'value-k')", none holding the separator.
      std::int64_t rows = sql.find(" VALUES (") != std::string::npos ? 1 : 0;
      for (std::size_t at = 0; (at = sql.find("), (", at)) != std::string::npos; at += 4) ++rows;
      bool held = false;
      {
        std::lock_guard lock(state.mutex);
        held = ++state.inserts == state.hold_at;
        state.holding = state.holding || held;
      }
      if (held) {
        state.cv.notify_all();
        const bool attention = session.wait_attention(std::chrono::seconds(60));
        if (attention && !state.complete_held) return;  // stopped: the acknowledgement alone
      }
      {
        std::lock_guard lock(state.mutex);
        state.stored += rows;
      }
      r.done_in_proc(static_cast<std::uint64_t>(rows)).done(0, false, false);
      if (held) {
        // The count goes out ahead of the attention's acknowledgement.
        session.send(r);
        return;
      }
    } else if (sql == "SELECT 1" || sql.empty()) {
      r.columns({{"", ColType::Int, 4}}).row({Cell::int_value(1, 4)}).done(1);
    } else {
      r.done(0, false, false);
    }
    session.finish(r);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<tds::Server> fake_;
};

std::unique_ptr<CancelTarget> make_cancel_target(const std::string& name) {
  if (name == "postgres") return std::make_unique<PostgresCancelTarget>();
  if (name == "mariadb") return std::make_unique<MariaDbCancelTarget>();
  if (name == "clickhouse") return std::make_unique<ClickHouseCancelTarget>();
  if (name == "sqlite") return std::make_unique<SqliteCancelTarget>();
  return std::make_unique<TdsCancelTarget>();
}

constexpr int kCancelRows = 20000;
constexpr int kCancelBatch = 200;

class ImportCancelTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    target = make_cancel_target(GetParam());
    if (auto var = target->missing()) {
      if (ci_mode()) GTEST_FAIL() << missing_server_message(*var);
      GTEST_SKIP() << missing_server_message(*var);
    }
    id = target->open(ipc, files.path());
    std::string csv = "k,v\n";
    std::string json = "[";
    for (int i = 1; i <= kCancelRows; ++i) {
      csv += std::to_string(i) + ",value-" + std::to_string(i) + "\n";
      json += (i > 1 ? "," : "") + std::string("{\"k\":") + std::to_string(i) + ",\"v\":\"value-" +
              std::to_string(i) + "\"}";
    }
    json += "]";
    std::ofstream(csv_path(), std::ios::binary | std::ios::trunc) << csv;
    std::ofstream(json_path(), std::ios::binary | std::ios::trunc) << json;
  }
  void TearDown() override {
    if (target && !id.empty()) target->close(ipc);
  }
  std::string csv_path() const { return (files.path() / "big.csv").string(); }
  std::string json_path() const { return (files.path() / "big.json").string(); }
  std::size_t progress_events() {
    std::size_t n = 0;
    for (const auto& e : ipc.host->events()) n += e.name == "import://progress" ? 1 : 0;
    return n;
  }

  // Starts an import of the whole file, runs `cancel_point` (which waits for the moment to cancel
  // at), cancels, and checks the answer against the engine's own count.
  void run_once(const std::string& label, bool as_json, const std::function<void()>& cancel_point,
                Json* cancel_answer = nullptr) {
    target->reset(ipc);
    IpcAnswer answer;
    Json config = {{"connectionId", id},
                   {"tableName", target->table()},
                   {"filePath", as_json ? json_path() : csv_path()},
                   {"format", as_json ? "json" : "csv"},
                   {"options", {{"batchSize", kCancelBatch}}}};
    std::thread importer(
        [&] { answer = ipc.call(as_json ? "imports_from_json" : "imports_from_csv", {{"config", config}}); });
    cancel_point();
    IpcAnswer cancel = ipc.call("imports_cancel");
    importer.join();
    if (cancel_answer != nullptr) *cancel_answer = cancel.value;
    ASSERT_TRUE(answer.ok) << label << " " << answer.value.dump();
    const std::int64_t stored = target->own_count();
    EXPECT_EQ(as_int(answer.value["rowsImported"]), stored)
        << label << " " << answer.value.dump() << " cancel " << cancel.value.dump();
    EXPECT_EQ(answer.value["success"], false) << label << " " << answer.value.dump();
    EXPECT_EQ(answer.value["wasCancelled"], true) << label << " " << answer.value.dump();
    EXPECT_LT(stored, kCancelRows) << label;
    EXPECT_EQ(as_int(answer.value["rowsSkipped"]), 0) << label << " " << answer.value.dump();
  }

  IpcHarness ipc;
  TempDir files;
  std::unique_ptr<CancelTarget> target;
  std::string id;
};

// Whatever moment the cancel lands at (after the k-th progress event, k moving from run to run),
// rowsImported is what the engine itself counts afterwards.
TEST_P(ImportCancelTest, CountsWhatTheEngineStored) {
  const int points[] = {1, 2, 3, 5, 8, 12, 17, 23, 30, 38, 47, 57};
  for (std::size_t run = 0; run < std::size(points); ++run) {
    const bool as_json = run % 2 == 1;
    const std::string label = std::string(GetParam()) + (as_json ? " json" : " csv") + " after event " +
                              std::to_string(points[run]);
    const std::size_t before = progress_events();
    run_once(label, as_json, [&] {
      ASSERT_TRUE(ipc.host->wait_for_events("import://progress", before + static_cast<std::size_t>(points[run]),
                                            std::chrono::seconds(120)))
          << label;
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ImportCancelTest,
                         ::testing::Values("postgres", "mariadb", "sqlite", "clickhouse", "mssql"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// SQL Server: an attention that reaches a statement the server then completes leaves its rows
// counted; one that stops it leaves them out, and the cancel says so.
TEST(ImportCancelTds, TheServersAnswerToTheAttentionDecides) {
  IpcHarness ipc;
  TempDir files;
  TdsCancelTarget target;
  const std::string id = target.open(ipc, files.path());
  std::string csv = "k,v\n";
  for (int i = 1; i <= 2000; ++i) csv += std::to_string(i) + ",value-" + std::to_string(i) + "\n";
  const std::string path = (files.path() / "held.csv").string();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << csv;
  for (bool complete : {true, false}) {
    const std::string label = complete ? "completed under the attention" : "stopped by the attention";
    target.reset(ipc);
    target.hold(3, complete);
    IpcAnswer answer;
    Json config = {{"connectionId", id}, {"tableName", target.table()}, {"filePath", path}, {"format", "csv"},
                   {"options", {{"batchSize", 100}}}};
    std::thread importer([&] { answer = ipc.call("imports_from_csv", {{"config", config}}); });
    const bool held = target.wait_holding();
    IpcAnswer cancel = ipc.call("imports_cancel");
    importer.join();
    ASSERT_TRUE(held) << label;
    ASSERT_TRUE(answer.ok) << label << " " << answer.value.dump();
    EXPECT_EQ(as_int(answer.value["rowsImported"]), target.own_count())
        << label << " " << answer.value.dump() << " cancel " << cancel.value.dump();
    EXPECT_EQ(target.own_count(), complete ? 300 : 200) << label;
    EXPECT_EQ(answer.value["wasCancelled"], true) << label << " " << answer.value.dump();
    if (!complete) {
      EXPECT_EQ(cancel.value["outcome"], "confirmed") << label << " " << cancel.value.dump();
    } else {
      EXPECT_NE(cancel.value["outcome"], "confirmed") << label << " " << cancel.value.dump();
    }
  }
  target.close(ipc);
}

}  // namespace
}  // namespace qv::test
