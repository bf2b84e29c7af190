// The backup and restore commands through the dispatcher, with a scripted client behind the
// factory: one run at a time, cancel, output tidying and permissions, history, support,
// capabilities, target databases, refused requests and read-only connections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "domain/backup_restore/backup_provider.hpp"
#include "domain/events/events.hpp"
#include "providers/backup_restore/clients/connection_text.hpp"
#include "services/app_services.hpp"
#include "services/backup_restore/backup_restore_service.hpp"
#include "support/errors/errors.hpp"
#include "support/files/staged_file.hpp"
#include "support/ipc_harness.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::IpcAnswer;
using test::IpcHarness;

// What the scripted client does; shared by every client the factory makes.
struct Script {
  std::function<BackupResult(const BackupConfig&, const CancelFlag&, const std::shared_ptr<EventEmitter>&)> backup;
  std::function<BackupResult(const RestoreConfig&, const CancelFlag&)> restore;
  BackupSupport support{true, std::nullopt};
  bool needs_local_input = true;
  std::vector<std::string> databases{"one", "two"};
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> connection_strings;
  // Each call with the connection it was handed, written as its text.
  void note(std::string call, const BackupConnection& connection) {
    std::string url = connection_text(connection);
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    connection_strings.push_back(std::move(url));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class ScriptedClient : public BackupProvider {
 public:
  explicit ScriptedClient(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  BackupResult backup(const BackupConfig& c, const BackupConnection& connection,
                      const std::shared_ptr<EventEmitter>& events, const CancelFlag& cancel) override {
    s_->note("backup", connection);
    return s_->backup(c, cancel, events);
  }
  BackupResult restore(const RestoreConfig& c, const BackupConnection& connection,
                       const std::shared_ptr<EventEmitter>&, const CancelFlag& cancel) override {
    s_->note("restore", connection);
    return s_->restore(c, cancel);
  }
  std::optional<CliToolStatus> cli_tool_status(std::optional<std::uint32_t>) override { return std::nullopt; }
  std::vector<std::string> file_extensions() const override { return {"bak"}; }
  std::optional<std::string> detect_format(const std::string&) const override { return std::nullopt; }
  BackupCapabilities capabilities() const override { return {}; }
  BackupSupport check_backup_support(const BackupConnection& connection) override {
    s_->note("support", connection);
    return s_->support;
  }
  bool restore_needs_local_input() const override { return s_->needs_local_input; }
  std::vector<std::string> list_databases(const BackupConnection& connection) override {
    s_->note("list", connection);
    return s_->databases;
  }
  void create_database(const BackupConnection& connection, const std::string& name) override {
    s_->note("create:" + name, connection);
  }

 private:
  std::shared_ptr<Script> s_;
};

// A gate the scripted run waits at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, open = false;
  void enter_and_wait() {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void wait_entered() {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

class BackupIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script->backup = [](const BackupConfig& c, const CancelFlag&, const std::shared_ptr<EventEmitter>&) {
      std::ofstream(c.output_path) << "dump";
      BackupResult r;
      r.success = true;
      r.output_path = c.output_path;
      r.file_size = 4;
      r.duration_ms = 12;
      return r;
    };
    script->restore = [](const RestoreConfig&, const CancelFlag&) {
      BackupResult r;
      r.success = true;
      r.duration_ms = 7;
      return r;
    };
    ipc.app().services()->backup_restore->set_provider_factory(
        [s = script](DatabaseType) { return std::make_unique<ScriptedClient>(s); });
    db_file = (dir.path() / "app.db").string();
    std::ofstream(db_file) << "";
    id = create("main");
  }

  std::string create(const std::string& name, bool read_only = false) {
    Json form = {{"name", name}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", db_file}}}};
    if (read_only) form["readOnly"] = true;
    return ipc.ok("connections_create", {{"data", form}})["id"];
  }

  Json backup_config(const fs::path& out) { return {{"connectionId", id}, {"outputPath", out.string()}}; }
  Json history(const Json& args = Json::object()) { return ipc.ok("backups_history_list", args); }

  test::TempDir dir;
  IpcHarness ipc;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::string db_file;
  std::string id;
};

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST_F(BackupIpcTest, OneRunAtATimeAcrossBackupsAndRestores) {
  Gate gate;
  script->backup = [&](const BackupConfig& c, const CancelFlag&, const std::shared_ptr<EventEmitter>&) {
    gate.enter_and_wait();
    BackupResult r;
    r.success = true;
    r.output_path = c.output_path;
    return r;
  };
  auto first = std::async(std::launch::async, [&] { return ipc.call("backups_start", {{"config", backup_config(dir.path() / "a")}}); });
  gate.wait_entered();
  Json busy = ipc.err("backups_start", {{"config", backup_config(dir.path() / "b")}});
  EXPECT_EQ(busy["code"], "BACKUP_011");
  EXPECT_EQ(busy["message"], "Another backup or restore operation is already in progress");
  const fs::path input = dir.path() / "in.bak";
  std::ofstream(input) << "x";
  EXPECT_EQ(ipc.err("restores_start", {{"config", {{"connectionId", id}, {"inputPath", input.string()}}}})["code"],
            "BACKUP_011");
  gate.release();
  ASSERT_TRUE(first.get().ok);
  EXPECT_EQ(history().size(), 1u);  // the refused runs recorded nothing
  EXPECT_TRUE(ipc.ok("backups_start", {{"config", backup_config(dir.path() / "c")}})["success"]);
}

TEST_F(BackupIpcTest, CancelGivesACancelledResultAndACancelledRow) {
  std::atomic<bool> started{false};
  script->backup = [&](const BackupConfig& c, const CancelFlag& cancel, const std::shared_ptr<EventEmitter>&) {
    // As the clients write: staged beside the output.
    StagedFile staged = StagedFile::beside(c.output_path);
    staged.write("partial");
    staged.flush();
    started = true;
    while (!cancel.raised()) std::this_thread::sleep_for(5ms);
    throw app_error_from_code(ErrorCode::BACKUP_005);
    return BackupResult{};
  };
  EXPECT_TRUE(ipc.ok("backups_cancel").is_null());  // nothing runs: nothing happens
  const fs::path out = dir.path() / "new" / "out.dump";
  auto run = std::async(std::launch::async, [&] { return ipc.call("backups_start", {{"config", backup_config(out)}}); });
  while (!started) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ipc.ok("backups_cancel").is_null());
  IpcAnswer answer = run.get();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value.dump(),
            R"({"success":false,"cancelled":true,"durationMs":0,"errorMessage":"Backup cancelled"})");
  EXPECT_FALSE(fs::exists(out));  // the run's own output goes
  EXPECT_TRUE(fs::exists(out.parent_path()));
  EXPECT_TRUE(fs::is_empty(out.parent_path()));
  Json rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "cancelled");
  EXPECT_EQ(rows[0]["filePath"], "");
  EXPECT_FALSE(rows[0].contains("fileSize"));
  EXPECT_EQ(rows[0]["durationMs"], 0);
  EXPECT_EQ(rows[0]["operation"], "backup");
  EXPECT_EQ(rows[0]["databaseType"], "sqlite");
}

TEST_F(BackupIpcTest, AFailedRunRemovesOnlyAnOutputItCreatedAndIsRedacted) {
  // The client's staged folder goes; what the user saved at the output path meanwhile stays.
  script->backup = [](const BackupConfig& c, const CancelFlag&, const std::shared_ptr<EventEmitter>&) -> BackupResult {
    StagedFolder staged = StagedFolder::beside(c.output_path);
    std::ofstream(fs::path(staged.path()) / "part") << "x";
    fs::create_directories(c.output_path);
    std::ofstream(fs::path(c.output_path) / "notes.txt") << "the user's";
    throw make_app_error(ErrorCode::BACKUP_008, "tool said postgresql://admin:hunter2@db/x failed");
  };
  const fs::path fresh = dir.path() / "fresh";
  Json e = ipc.err("backups_start", {{"config", backup_config(fresh)}});
  EXPECT_EQ(e["code"], "BACKUP_008");
  EXPECT_EQ(e["message"], "tool said postgresql://admin:***@db/x failed");
  std::ifstream notes(fresh / "notes.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "the user's");
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".fresh.")) << entry.path();
  }
  // Over an existing file the client's leftovers stay.
  script->backup = [](const BackupConfig& c, const CancelFlag&, const std::shared_ptr<EventEmitter>&) -> BackupResult {
    std::ofstream(c.output_path, std::ios::app) << "+part";
    throw make_app_error(ErrorCode::BACKUP_008, "tool said postgresql://admin:hunter2@db/x failed");
  };
  const fs::path existing = dir.path() / "existing";
  std::ofstream(existing) << "earlier";
  ipc.err("backups_start", {{"config", backup_config(existing)}});
  std::ifstream left(existing);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(left), {}), "earlier+part");
  Json rows = history();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["status"], "failed");
  EXPECT_EQ(rows[0]["filePath"], existing.string());
  EXPECT_EQ(rows[0]["errorMessage"], "tool said postgresql://admin:***@db/x failed");
}

TEST_F(BackupIpcTest, ASuccessIsOwnerOnlyWithThePlaintextWarning) {
  const fs::path file = dir.path() / "sub" / "deeper" / "out.dump";
  const mode_t old = ::umask(022);
  Json r = ipc.ok("backups_start", {{"config", backup_config(file)}});
  ::umask(old);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(r["warning"], kPlaintextBackupWarning);
  EXPECT_EQ(r["fileSize"], 4);
  script->backup = [](const BackupConfig& c, const CancelFlag&, const std::shared_ptr<EventEmitter>& events) {
    fs::create_directories(c.output_path);
    ::chmod(c.output_path.c_str(), 0755);
    BackupProgressEvent e;
    e.percent = 50;
    if (events) events->emit_backup_progress(e);
    BackupResult res;
    res.success = true;
    res.output_path = c.output_path;
    return res;
  };
  const fs::path folder = dir.path() / "folder";
  ipc.ok("backups_start", {{"config", backup_config(folder)}});
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_TRUE(ipc.host->wait_for_event("backup://progress", 2s));
  Json rows = history();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["status"], "success");
  EXPECT_EQ(rows[1]["fileSize"], 4);
  EXPECT_EQ(rows[1]["durationMs"], 12);
  EXPECT_EQ(rows[1]["errorMessage"], kPlaintextBackupWarning);
  EXPECT_EQ(test::keys_of(rows[1]), (std::vector<std::string>{"id", "connectionId", "connectionName", "databaseType",
                                                                "operation", "filePath", "fileSize", "durationMs",
                                                                "status", "errorMessage", "createdAt"}));
}

TEST_F(BackupIpcTest, PartialResultsAndRestoresAreRecorded) {
  script->restore = [](const RestoreConfig&, const CancelFlag&) {
    BackupResult r;
    r.warning = "3 keys skipped for mysql://root:pw@h/x";
    r.failed_count = 3;
    return r;
  };
  const fs::path input = dir.path() / "in.json";
  std::ofstream(input) << "{}";
  Json r = ipc.ok("restores_start", {{"config", {{"connectionId", id}, {"inputPath", input.string()}}}});
  EXPECT_EQ(r["warning"], "3 keys skipped for mysql://root:***@h/x");
  EXPECT_EQ(r["failedCount"], 3);
  Json rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "partial");
  EXPECT_EQ(rows[0]["operation"], "restore");
  EXPECT_EQ(rows[0]["errorMessage"], "3 keys skipped for mysql://root:***@h/x");
  // A missing input is refused before the slot, with no row; a client without local input passes.
  Json missing = ipc.err("restores_start", {{"config", {{"connectionId", id}, {"inputPath", "/no/such/file"}}}});
  EXPECT_EQ(missing["code"], "BACKUP_006");
  EXPECT_EQ(missing["message"], "Backup file not found: /no/such/file");
  script->needs_local_input = false;
  EXPECT_FALSE(ipc.ok("restores_start", {{"config", {{"connectionId", id}, {"inputPath", "/no/such/file"}}}})["success"]);
  EXPECT_EQ(history().size(), 2u);
}

TEST_F(BackupIpcTest, HistoryIsNewestFirstFilteredAndLimited) {
  const std::string other = create("other");
  for (int i = 0; i < 3; ++i) ipc.ok("backups_start", {{"config", backup_config(dir.path() / ("h" + std::to_string(i)))}});
  ipc.ok("backups_start", {{"config", {{"connectionId", other}, {"outputPath", (dir.path() / "o").string()}}}});
  Json all = history();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["connectionId"], other);
  EXPECT_EQ(all[3]["filePath"], (dir.path() / "h0").string());
  EXPECT_EQ(history({{"connectionId", id}}).size(), 3u);
  EXPECT_EQ(history({{"connectionId", "nobody"}}).size(), 0u);
  EXPECT_EQ(history({{"limit", 0}}).size(), 0u);
  EXPECT_EQ(history({{"limit", 2}, {"connectionId", nullptr}}).size(), 2u);
  EXPECT_TRUE(ipc.err("backups_history_list", {{"limit", -1}}).is_string());
}

TEST_F(BackupIpcTest, SupportAndTargetDatabases) {
  EXPECT_EQ(ipc.ok("backup_support", {{"connectionId", id}}).dump(), R"({"supported":true,"reason":null})");
  script->support = {false, std::nullopt};
  Json refused = ipc.err("backups_start", {{"config", backup_config(dir.path() / "x")}});
  EXPECT_EQ(refused["message"], "Backup is not supported for this connection");
  refused = ipc.err("restores_start", {{"config", {{"connectionId", id}, {"inputPath", db_file}}}});
  EXPECT_EQ(refused["message"], "Restore is not supported for this connection");
  EXPECT_EQ(history().size(), 0u);
  Json missing = ipc.err("backup_support", {{"connectionId", "nope"}});
  EXPECT_EQ(missing["code"], "CONN_002");
  EXPECT_EQ(missing["context"]["connection_id"], "nope");
  EXPECT_EQ(ipc.ok("cli_databases_list", {{"connectionId", id}}), Json::array({"one", "two"}));
  EXPECT_TRUE(ipc.ok("cli_databases_create", {{"connectionId", id}, {"databaseName", ""}}).is_null());
  EXPECT_EQ(script->seen().back(), "create:");
  EXPECT_EQ(ipc.err("cli_databases_list", {{"connectionId", "nope"}})["code"], "CONN_002");
  EXPECT_EQ(ipc.err("cli_databases_create", {{"connectionId", "nope"}, {"databaseName", "d"}})["code"], "CONN_002");
}

TEST_F(BackupIpcTest, RefusedRequestsGetTheDispatchersInvalidArgsError) {
  struct Case {
    const char* command;
    Json config;
    const char* text;
  } cases[] = {
      {"backups_start", {{"connectionId", "c"}}, "invalid args `config` for command `backups_start`: missing field `outputPath`"},
      {"backups_start", {{"connectionId", "c"}, {"outputPath", "/o"}, {"compression", "bzip2"}}, "unknown variant `bzip2`"},
      {"restores_start", {{"connectionId", "c"}, {"inputPath", "/i"}, {"redis", {{"conflictStrategy", "merge"}}}},
       "invalid args `config` for command `restores_start`: unknown variant `merge`"},
  };
  for (const Case& c : cases) {
    Json e = ipc.err(c.command, {{"config", c.config}});
    ASSERT_TRUE(e.is_string()) << e.dump();
    EXPECT_NE(e.get<std::string>().find(c.text), std::string::npos) << e.dump();
  }
  EXPECT_TRUE(script->seen().empty());
  EXPECT_EQ(history().size(), 0u);
}

TEST_F(BackupIpcTest, RestoresAndDatabaseCreationOnAReadOnlyConnectionStartNothing) {
  const std::string ro = create("read-only", true);
  Json e = ipc.err("restores_start", {{"config", {{"connectionId", ro}, {"inputPath", db_file}}}});
  EXPECT_EQ(e["code"], "QUERY_010");
  e = ipc.err("cli_databases_create", {{"connectionId", ro}, {"databaseName", "d"}});
  EXPECT_EQ(e["code"], "QUERY_010");
  EXPECT_TRUE(script->seen().empty());
  EXPECT_EQ(history().size(), 0u);
  // A backup only reads.
  EXPECT_TRUE(ipc.ok("backups_start", {{"config", {{"connectionId", ro}, {"outputPath", (dir.path() / "ro").string()}}}})["success"]);
}

TEST_F(BackupIpcTest, CapabilitiesOfTheNineKindsInOrder) {
  ipc.app().services()->backup_restore->set_provider_factory(nullptr);
  Json list = ipc.ok("backup_capabilities_list");
  ASSERT_EQ(list.size(), 9u);
  std::vector<std::string> kinds;
  for (const Json& e : list) kinds.push_back(e["databaseType"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"postgresql", "mysql", "mariadb", "mongodb", "sqlite", "redis", "mssql",
                                             "cockroachdb", "oracle"}));
  EXPECT_EQ(list[1]["capabilities"], list[2]["capabilities"]);
  EXPECT_EQ(list[0]["capabilities"].dump(),
            R"({"requiresCliTools":true,"supportsParallel":true,"supportsSchemaOnly":true,"supportsDataOnly":true,"supportsDatabaseListing":true,"supportedFormats":["custom","plain","tar","directory"]})");
  EXPECT_EQ(list[8]["capabilities"]["supportedFormats"], Json::array({"sql"}));
  // A kind without a backup engine answers why.
  Json form = {{"name", "ch"}, {"type", "clickhouse"}, {"config", {{"type", "clickhouse"}, {"host", "127.0.0.1"}}}};
  const std::string ch = ipc.ok("connections_create", {{"data", form}})["id"];
  Json support = ipc.ok("backup_support", {{"connectionId", ch}});
  EXPECT_FALSE(support["supported"]);
  EXPECT_TRUE(support["reason"].is_string());
}

}  // namespace
}  // namespace qv
