// CockroachDB backups and restores: collection paths, statement wording, job ids, the SHOW JOB
// wait with a scripted executor and clock, and the client through the dispatcher with a fake
// "docker" first on the search path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "providers/backup_restore/clients/cockroach/cockroach_client.hpp"
#include "providers/backup_restore/clients/connection_text.hpp"
#include "services/app_services.hpp"
#include "services/backup_restore/backup_restore_service.hpp"
#include "support/ipc_harness.hpp"
#include "unit/backup/fake_tools.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakeClock : public CrdbClock {
 public:
  std::chrono::steady_clock::time_point now() override { return t; }
  void pause(std::chrono::milliseconds length) override {
    t += length;
    ++pauses;
  }
  std::chrono::steady_clock::time_point t{};
  int pauses = 0;
};

// One answer of SHOW JOB: a status row, no row, a failed query or a query cut by its limit; the
// clock moves on by `advance` while it runs.
struct Poll {
  std::optional<std::string> status;
  bool fails = false;
  bool times_out = false;
  std::chrono::seconds advance{0};
};
Poll status(std::string s, std::chrono::seconds advance = 0s) { return {std::move(s), false, false, advance}; }
Poll no_row() { return {}; }

// The scripted cluster: every statement is kept; SHOW JOB answers from `polls` (then succeeded).
struct Cluster {
  std::mutex mutex;
  FakeClock* clock = nullptr;
  std::vector<std::string> sent;
  std::vector<std::optional<std::chrono::milliseconds>> limits;
  std::deque<Poll> polls;
  std::optional<std::string> job_id = "42";
  std::optional<std::string> job_error;
  std::vector<std::optional<std::string>> backup_databases{"shop"};
  std::vector<std::string> databases{"shop"};
  std::vector<std::pair<std::string, std::string>> failures;  // statement prefix, error text
  std::vector<std::string> urls;
  std::function<void()> on_poll;

  std::vector<std::string> starting(std::string_view prefix) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& s : sent) {
      if (s.rfind(prefix, 0) == 0) out.push_back(s);
    }
    return out;
  }
};

class FakeExecutor : public CrdbExecutor {
 public:
  explicit FakeExecutor(std::shared_ptr<Cluster> c) : c_(std::move(c)) {}
  std::vector<CrdbRow> query(std::string_view sql, std::optional<std::chrono::milliseconds> limit) override {
    std::function<void()> hook;
    Poll poll;
    {
      std::lock_guard lock(c_->mutex);
      c_->sent.emplace_back(sql);
      c_->limits.push_back(limit);
      for (const auto& [prefix, text] : c_->failures) {
        if (sql.rfind(prefix, 0) == 0) throw CrdbSqlError(text);
      }
      if (sql.rfind("BACKUP", 0) == 0 || sql.rfind("RESTORE", 0) == 0) return {{{"job_id", c_->job_id}}};
      if (sql.rfind("SELECT DISTINCT database_name", 0) == 0) {
        std::vector<CrdbRow> rows;
        for (const auto& d : c_->backup_databases) rows.push_back({{"database_name", d}});
        return rows;
      }
      if (sql.rfind("SELECT database_name FROM [SHOW DATABASES]", 0) == 0) {
        std::vector<CrdbRow> rows;
        for (const auto& d : c_->databases) rows.push_back({{"database_name", d}});
        return rows;
      }
      if (sql.rfind("SHOW JOB ", 0) != 0) return {};
      // The second look at a failed job runs without a limit.
      if (!limit) return {{{"status", "failed"}, {"error", c_->job_error}}};
      if (c_->polls.empty()) c_->polls.push_back(status("succeeded"));
      poll = c_->polls.front();
      c_->polls.pop_front();
      c_->clock->t += poll.advance;
      hook = c_->on_poll;
    }
    if (hook) hook();
    if (poll.times_out) throw CrdbSqlError("canceling statement due to statement timeout", true);
    if (poll.fails) throw CrdbSqlError("connection reset by peer");
    if (!poll.status) return {};
    return {{{"status", poll.status}}};
  }
  void execute(std::string_view sql, std::optional<std::chrono::milliseconds> limit) override {
    std::lock_guard lock(c_->mutex);
    c_->sent.emplace_back(sql);
    c_->limits.push_back(limit);
    for (const auto& [prefix, text] : c_->failures) {
      if (sql.rfind(prefix, 0) == 0) throw CrdbSqlError(text);
    }
  }

 private:
  std::shared_ptr<Cluster> c_;
};

template <typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.code() + std::string(" ") + e.message();
  }
  return "no error";
}

TEST(CrdbCollections, AcceptedAndRefusedPaths) {
  const CrdbCollection c = normalize_crdb_collection("  nodelocal://1//team/nightly/ ", ErrorCode::BACKUP_001);
  EXPECT_EQ(c.uri, "nodelocal://1/team/nightly");
  EXPECT_EQ(c.path, "team/nightly");
  EXPECT_EQ(normalize_crdb_collection("a/b", ErrorCode::BACKUP_001).uri, "nodelocal://1/a/b");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"s3://bucket/x", "only the nodelocal://1/ scheme + node is supported"},
      {"nodelocal://2/x", "only the nodelocal://1/ scheme + node is supported"},
      {"a//b", "an empty path segment (`//`) is not allowed"},
      {"a/../b", "`.`/`..` path traversal is not allowed"},
      {"./a", "`.`/`..` path traversal is not allowed"},
      {"my backups", "a path segment contains a whitespace or shell-unsafe character"},
      {"a;rm", "a path segment contains a whitespace or shell-unsafe character"},
      {"a'b", "a path segment contains a whitespace or shell-unsafe character"},
      {"a\xC2\xA0" "b", "a path segment contains a whitespace or shell-unsafe character"},
      {"a\xC2\x85" "b", "a path segment contains a whitespace or shell-unsafe character"},
      {"a$(x)", "a path segment contains a whitespace or shell-unsafe character"},
      {" / ", "the collection sub-path is empty"},
  };
  for (const auto& [input, reason] : refused) {
    EXPECT_EQ(message_of([&] { normalize_crdb_collection(input, ErrorCode::BACKUP_002); }),
              "BACKUP_002 Invalid CockroachDB collection '" + input + "': " + reason +
                  ". v1 accepts only a nodelocal://1/<relative-path> collection.")
        << input;
  }
}

TEST(CrdbStatements, PrivilegeHintAndJobIds) {
  EXPECT_EQ(crdb_statement_error("user bob does not have BACKUP PRIVILEGE", ErrorCode::BACKUP_001).message(),
            "CockroachDB backup/restore requires the BACKUP/RESTORE privilege (or admin). Grant it to the connecting "
            "user and retry. (user bob does not have BACKUP PRIVILEGE)");
  EXPECT_EQ(crdb_statement_error("syntax error", ErrorCode::BACKUP_002).message(), "CockroachDB statement failed: syntax error");
  auto cluster = std::make_shared<Cluster>();
  FakeExecutor sql(cluster);
  for (const auto& [cell, id] : std::vector<std::pair<std::string, std::int64_t>>{{" 17 ", 17}, {"+5", 5}, {"-3", -3},
                                                                                 {"9223372036854775807", INT64_MAX}}) {
    cluster->job_id = cell;
    EXPECT_EQ(start_detached_job(sql, "BACKUP x", ErrorCode::BACKUP_001), id) << cell;
  }
  for (const std::optional<std::string>& cell : {std::optional<std::string>{}, std::optional<std::string>{"x1"},
                                                 std::optional<std::string>{"++1"}, std::optional<std::string>{""}}) {
    cluster->job_id = cell;
    EXPECT_EQ(message_of([&] { start_detached_job(sql, "BACKUP x", ErrorCode::BACKUP_001); }),
              "BACKUP_001 CockroachDB DETACHED job did not return a job id");
  }
  cluster->failures = {{"BACKUP", "permission denied"}};
  EXPECT_NE(message_of([&] { start_detached_job(sql, "BACKUP x", ErrorCode::BACKUP_001); }).find("requires the BACKUP/RESTORE privilege"),
            std::string::npos);
}

struct WaitCase {
  const char* name;
  std::vector<Poll> polls;
  bool cancel;
  std::string expected;  // "succeeded", "cancelled" or the error message
  std::optional<std::string> job_error = std::nullopt;
  bool cancel_fails = false;
};

TEST(CrdbJobWait, EveryEnding) {
  const std::string op_deadline =
      "CockroachDB job 42 did not reach a terminal state within the operation deadline; it may still be running on "
      "the server - check `SHOW JOB 42`.";
  const std::string cancel_deadline =
      "Cancellation of CockroachDB job 42 was requested but the server did not confirm it within the cancel "
      "deadline; the job may still be running - check `SHOW JOB 42`.";
  std::vector<Poll> seven(7, no_row());
  std::vector<Poll> reset = seven;
  reset.push_back(status("running"));
  reset.insert(reset.end(), seven.begin(), seven.end());
  reset.push_back(status(" Succeeded "));
  const std::vector<WaitCase> cases = {
      {"trimmed status", {status("pending"), status(" Succeeded ")}, false, "succeeded"},
      {"empty polls reset", reset, false, "succeeded"},
      {"eight empty polls", std::vector<Poll>(8, no_row()), false,
       "CockroachDB job 42 is not reported by `SHOW JOB` after 8 polls; its outcome is indeterminate."},
      {"failed with error", {status("running"), status("failed")}, false, "CockroachDB job 42 failed: disk full", "disk full"},
      {"failed without error", {status(" Revert-Failed ")}, false, "CockroachDB job 42 failed:  Revert-Failed ", ""},
      {"canceled", {status("running"), status("running"), status("canceled")}, true, "cancelled"},
      {"cancel ignored then done", {status("running"), status("succeeded")}, true, "succeeded"},
      {"cancel deadline", {status("running"), status("running", 200s), status("running", 101s)}, true, cancel_deadline},
      {"cancel deadline after a failed cancel", {status("running"), status("running", 301s)}, true, cancel_deadline, {}, true},
      {"operation deadline", {status("running", 21601s)}, false, op_deadline},
      {"poll cut by the limit", {Poll{std::nullopt, false, true}}, false, op_deadline},
      {"poll cut while cancelling", {status("running"), Poll{std::nullopt, false, true}}, true, cancel_deadline},
      {"poll fails", {Poll{std::nullopt, true}}, false, "CockroachDB statement failed: connection reset by peer"},
  };
  for (const WaitCase& wc : cases) {
    auto cluster = std::make_shared<Cluster>();
    FakeClock clock;
    cluster->clock = &clock;
    cluster->polls.assign(wc.polls.begin(), wc.polls.end());
    cluster->job_error = wc.job_error;
    if (wc.cancel_fails) cluster->failures = {{"CANCEL JOB", "no such job"}};
    FakeExecutor sql(cluster);
    CancelFlag flag;
    if (wc.cancel) flag.raise();
    std::string got;
    try {
      got = await_crdb_job(sql, 42, ErrorCode::BACKUP_002, flag, nullptr, clock) == CrdbJobOutcome::Succeeded ? "succeeded"
                                                                                                             : "cancelled";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "BACKUP_002") << wc.name;
      got = e.message();
    }
    EXPECT_EQ(got, wc.expected) << wc.name;
    EXPECT_EQ(cluster->starting("CANCEL JOB").size(), wc.cancel ? 1u : 0u) << wc.name;
    if (wc.cancel) {
      EXPECT_EQ(cluster->starting("CANCEL JOB")[0], "CANCEL JOB 42");
    }
  }
}

TEST(CrdbJobWait, PollsArePacedAndLimitedByTheDeadlineLeft) {
  auto cluster = std::make_shared<Cluster>();
  FakeClock clock;
  cluster->clock = &clock;
  cluster->polls = {status("running"), status("running", 100s), status("canceled")};
  FakeExecutor sql(cluster);
  CancelFlag flag;
  cluster->on_poll = [&] {
    if (cluster->sent.size() == 2) flag.raise();
  };
  EXPECT_EQ(await_crdb_job(sql, 7, ErrorCode::BACKUP_001, flag, nullptr, clock), CrdbJobOutcome::Cancelled);
  EXPECT_EQ(clock.pauses, 2);
  ASSERT_EQ(cluster->sent, (std::vector<std::string>{"SHOW JOB 7", "SHOW JOB 7", "CANCEL JOB 7", "SHOW JOB 7"}));
  EXPECT_EQ(cluster->limits[0], std::chrono::milliseconds(21600000));
  EXPECT_EQ(cluster->limits[1], std::chrono::milliseconds(21600000 - 750));
  // The cancel's own limit is the operation's time left; the next poll has the cancel deadline.
  EXPECT_EQ(cluster->limits[2], std::chrono::milliseconds(21600000 - 750 - 100000));
  EXPECT_EQ(cluster->limits[3], std::chrono::milliseconds(300000 - 750));
}

class CockroachBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path = std::getenv("PATH");
    cluster = std::make_shared<Cluster>();
    cluster->clock = clock.get();
    docker("");
    ipc.app().services()->backup_restore->set_provider_factory([c = cluster, clk = clock](DatabaseType) {
      return std::make_unique<CockroachdbBackupClient>(
          [c](const BackupConnection& connection, ErrorCode code) -> std::unique_ptr<CrdbExecutor> {
            // The connection is read as it would be before connecting.
            crdb_endpoint(connection, code);
            std::string url = connection_text(connection);
            std::lock_guard lock(c->mutex);
            c->urls.push_back(std::move(url));
            return std::make_unique<FakeExecutor>(c);
          },
          clk);
    });
    Json config = {{"type", "cockroachdb"}, {"host", "127.0.0.1"}, {"port", 26257}, {"database", "shop"},
                   {"auth", {{"type", "password"}, {"username", "root"}, {"password", "pw"}}}};
    id = ipc.ok("connections_create", {{"data", {{"name", "crdb"}, {"type", "cockroachdb"}, {"config", config}}}})["id"];
  }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }

  // The fake docker: "ps" prints `ps_lines`; "cp" fills its destination folder with `files`.
  void docker(const std::string& ps_lines, const std::string& files = "") {
    write_tool(dir.path() / "bin", "docker",
               "printf '%s|' \"$@\" >> '" + log().string() + "'; echo >> '" + log().string() + "'\n"
               "case \"$1\" in\n"
               "  ps) printf '" + ps_lines + "' ;;\n"
               "  cp) mkdir -p \"$3\" && cd \"$3\" && " + (files.empty() ? ":" : files) + " ;;\n"
               "esac\n");
    ::setenv("PATH", ((dir.path() / "bin").string() + ":" + old_path).c_str(), 1);
  }
  fs::path log() const { return dir.path() / "docker.log"; }
  std::vector<std::string> docker_calls() const {
    std::ifstream in(log());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ps|", 0) != 0) out.push_back(line);
    }
    return out;
  }
  Json backup(const Json& cockroachdb, bool ok = true) {
    Json config = {{"connectionId", id}, {"outputPath", (dir.path() / "out").string()}};
    if (!cockroachdb.is_null()) config["cockroachdb"] = cockroachdb;
    return ok ? ipc.ok("backups_start", {{"config", config}}) : ipc.err("backups_start", {{"config", config}});
  }
  Json restore(const std::string& db, const Json& cockroachdb, bool ok = true) {
    Json config = {{"connectionId", id}, {"database", db}, {"inputPath", ""}, {"cockroachdb", cockroachdb}};
    return ok ? ipc.ok("restores_start", {{"config", config}}) : ipc.err("restores_start", {{"config", config}});
  }
  const std::string ps_line = "qn-cockroach\\t0.0.0.0:26257->26257/tcp\\n";

  IpcHarness ipc;
  TempDir dir;
  std::string old_path;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Cluster> cluster;
  std::string id;
};

TEST_F(CockroachBackupTest, BackupIntoItsOwnCollectionReportsWhereItStays) {
  Json r = backup(nullptr);
  EXPECT_TRUE(r["success"]) << r.dump();
  ASSERT_EQ(cluster->starting("BACKUP").size(), 1u);
  std::smatch m;
  const std::string stmt = cluster->starting("BACKUP")[0];
  ASSERT_TRUE(std::regex_match(stmt, m, std::regex("BACKUP DATABASE \"shop\" INTO '(nodelocal://1/quorvanta-backup-[0-9a-f-]{36})' "
                                                   "AS OF SYSTEM TIME '-10s' WITH DETACHED")))
      << stmt;
  EXPECT_EQ(r["remoteLocation"], m[1].str());
  EXPECT_FALSE(r.contains("outputPath"));
  EXPECT_EQ(r["warning"].get<std::string>().rfind("Backup succeeded, but the SST directory is on the CockroachDB node at '" + m[1].str(), 0), 0u);
  EXPECT_EQ(cluster->starting("SHOW JOB 42").size(), 1u);

  // A database name is quoted; copy requested for a node that is not ours gives the NOTE only.
  docker("other\\t0.0.0.0:26257->26257/tcp\\n");
  Json named = backup({{"collection", "team/nightly"}, {"copyToHost", true}});
  EXPECT_EQ(named["remoteLocation"], "nodelocal://1/team/nightly");
  EXPECT_EQ(named["warning"].get<std::string>().rfind("Backup succeeded, but the SST", 0), 0u);
  EXPECT_TRUE(docker_calls().empty());

  Json bad = backup({{"collection", "a/../b"}}, false);
  EXPECT_NE(bad.dump().find("path traversal is not allowed"), std::string::npos);
  EXPECT_EQ(cluster->starting("BACKUP").size(), 2u);
  const Json history = ipc.ok("backups_history_list", {{"connectionId", id}});
  EXPECT_EQ(history.size(), 3u);
}

TEST_F(CockroachBackupTest, AFailedOrCancelledBackupRemovesOnlyACollectionItNamed) {
  docker(ps_line);
  cluster->polls = {status("running"), status("failed")};
  cluster->job_error = "boom";
  EXPECT_NE(backup(nullptr, false).dump().find("CockroachDB job 42 failed: boom"), std::string::npos);
  auto calls = docker_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(std::regex_match(calls[0], std::regex("exec\\|-u\\|0\\|qn-cockroach\\|rm\\|-rf\\|/cockroach/cockroach-data/extern/"
                                                    "quorvanta-backup-[0-9a-f-]{36}\\|")))
      << calls[0];

  // A collection the user named holds earlier backups: never removed, failed or cancelled.
  fs::remove(log());
  cluster->polls = {status("failed")};
  EXPECT_FALSE(backup({{"collection", "nightly"}}, false).is_null());
  cluster->polls = {status("running"), status("running"), status("canceled")};
  cluster->on_poll = [this] { ipc.app().services()->backup_restore->cancel(); };
  Json cancelled = backup({{"collection", "nightly"}});
  EXPECT_TRUE(cancelled["cancelled"]) << cancelled.dump();
  EXPECT_TRUE(docker_calls().empty());
  EXPECT_EQ(cluster->starting("CANCEL JOB").size(), 1u);

  // The run's own collection is removed after a cancel.
  cluster->polls = {status("running"), status("canceled")};
  EXPECT_TRUE(backup(nullptr)["cancelled"]);
  ASSERT_EQ(docker_calls().size(), 1u);
  EXPECT_NE(docker_calls()[0].find("rm|-rf|/cockroach/cockroach-data/extern/quorvanta-backup-"), std::string::npos);
  std::vector<std::string> statuses;
  for (const Json& row : ipc.ok("backups_history_list", {{"connectionId", id}})) statuses.push_back(row["status"]);
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{"cancelled", "cancelled", "failed", "failed"}));
}

TEST_F(CockroachBackupTest, CopyToHostPullsACompleteCollectionIntoANewPath) {
  docker(ps_line, "mkdir -p 2024/x && echo manifest > 2024/x/BACKUP_MANIFEST && echo abc > 2024/x/data.sst");
  Json r = backup({{"copyToHost", true}, {"collection", "c1"}});
  EXPECT_EQ(r["outputPath"], (dir.path() / "out").string()) << r.dump();
  EXPECT_EQ(r["fileSize"], 13);
  EXPECT_FALSE(r.contains("warning") && r["warning"].get<std::string>().find("SST") != std::string::npos);
  EXPECT_TRUE(fs::exists(dir.path() / "out" / "2024" / "x" / "BACKUP_MANIFEST"));
  const auto calls = docker_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(std::regex_match(calls[0], std::regex("cp\\|qn-cockroach:/cockroach/cockroach-data/extern/c1/\\.\\|" +
                                                    dir.path().string() + "/\\.out\\.[A-Za-z0-9]{6}\\.tmp\\|")))
      << calls[0];
  // The path exists now: nothing is copied or deleted.
  Json again = backup({{"copyToHost", true}, {"collection", "c1"}});
  EXPECT_EQ(again["warning"].get<std::string>().rfind("Copy-to-host was skipped: the output path", 0), 0u);
  EXPECT_TRUE(fs::exists(dir.path() / "out" / "2024" / "x" / "data.sst"));
  // A copy without a manifest leaves nothing behind.
  fs::remove_all(dir.path() / "out");
  docker(ps_line, "echo partial > a.sst");
  Json partial = backup({{"copyToHost", true}, {"collection", "c1"}});
  EXPECT_FALSE(partial.contains("outputPath"));
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().rfind(".out.", 0), std::string::npos);
  }
}

TEST_F(CockroachBackupTest, RestoreFollowsTheCollectionAndAsksBeforeDropping) {
  Json fresh = restore("shop_copy", {{"collection", "nightly"}});
  EXPECT_TRUE(fresh["success"]) << fresh.dump();
  EXPECT_EQ(cluster->starting("RESTORE"), std::vector<std::string>{"RESTORE DATABASE \"shop\" FROM LATEST IN 'nodelocal://1/nightly' "
                                                                   "WITH DETACHED, new_db_name = 'shop_copy'"});
  EXPECT_EQ(cluster->starting("SELECT DISTINCT"), std::vector<std::string>{"SELECT DISTINCT database_name FROM [SHOW BACKUP FROM "
                                                                           "LATEST IN 'nodelocal://1/nightly']"});
  ASSERT_FALSE(cluster->urls.empty());
  EXPECT_NE(cluster->urls.back().find("/defaultdb"), std::string::npos) << cluster->urls.back();

  EXPECT_NE(restore("shop", {{"collection", "nightly"}}, false).dump().find("BACKUP_012"), std::string::npos);
  EXPECT_NE(restore("defaultdb", {{"collection", "nightly"}}, false).dump().find("Database 'defaultdb' already exists."),
            std::string::npos);
  Json over = restore("shop", {{"collection", "nightly"}, {"overwrite", true}});
  EXPECT_EQ(over["warning"], "CockroachDB restore dropped and recreated database 'shop' from the backup collection. A "
                             "restore that fails mid-operation leaves the database dropped.");
  EXPECT_EQ(cluster->starting("DROP"), std::vector<std::string>{"DROP DATABASE \"shop\" CASCADE"});
  EXPECT_EQ(cluster->starting("RESTORE").back(), "RESTORE DATABASE \"shop\" FROM LATEST IN 'nodelocal://1/nightly' WITH DETACHED");
  // A target name cannot leave its literal.
  restore("x', y = 'z", {{"collection", "nightly"}});
  EXPECT_EQ(cluster->starting("RESTORE").back(), "RESTORE DATABASE \"shop\" FROM LATEST IN 'nodelocal://1/nightly' WITH DETACHED, "
                                                 "new_db_name = 'x'', y = ''z'");

  cluster->backup_databases = {"b", "a", "b", std::nullopt, ""};
  EXPECT_NE(restore("t", {{"collection", "nightly"}}, false).dump().find("contains multiple databases (a, b); whole-database"),
            std::string::npos);
  cluster->backup_databases = {"shop", "shop"};
  EXPECT_TRUE(restore("t2", {{"collection", "nightly"}})["success"]);
  cluster->backup_databases = {};
  EXPECT_NE(restore("t", {{"collection", "nightly"}}, false).dump().find("contains no database to restore"), std::string::npos);
  EXPECT_NE(restore("t", {{"collection", "  "}}, false).dump().find("requires the server-side collection"), std::string::npos);
  cluster->backup_databases = {"shop"};
  cluster->polls = {status("running"), status("canceled")};
  cluster->on_poll = [this] { ipc.app().services()->backup_restore->cancel(); };
  EXPECT_TRUE(restore("t3", {{"collection", "nightly"}})["cancelled"]);
  const Json history = ipc.ok("backups_history_list", {{"connectionId", id}});
  EXPECT_EQ(history.size(), 10u);
}

}  // namespace
}  // namespace qv::test
