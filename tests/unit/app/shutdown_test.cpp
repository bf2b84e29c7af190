// Closing the program while commands run. The exit stops taking commands and cancels the running
// queries; the back end then waits for every command, drains the pool and only then destroys
// the dispatcher and the services. Under the asan preset these tests are the check that no
// queued task outlives what it captured; in every build they check that the close neither hangs
// nor crashes and that every call is answered once. The sanitizer run of just these:
//   cmake --preset asan && cmake --build --preset asan -j 4 --target qv_unit_tests
//   build/asan/tests/qv_unit_tests --gtest_filter='ShutdownTest.*'
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "services/app_services.hpp"
#include "services/queries/query_tracker.hpp"
#include "support/ipc_harness.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Runs until cancelled (two billion rows).
constexpr const char* kEndlessQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c WHERE x < 2000000000";
// Runs for a moment, then answers.
constexpr const char* kShortQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) SELECT count(*) FROM c";
// Runs for a few seconds, past the close, unless the close stops it.
constexpr const char* kLongerQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 6000000) SELECT count(*) FROM c";

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 60s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// The answers by call label; a second answer to one call is recorded as a fault.
class Answers {
 public:
  Responder responder(std::string label) {
    return [this, label](bool ok, Json value) {
      std::lock_guard lock(mutex_);
      if (!answers_.emplace(label, std::make_pair(ok, std::move(value))).second) twice_.push_back(label);
    };
  }
  std::map<std::string, std::pair<bool, Json>> all() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  std::vector<std::string> answered_twice() {
    std::lock_guard lock(mutex_);
    return twice_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::pair<bool, Json>> answers_;
  std::vector<std::string> twice_;
};

// A hang fails the test loudly instead of stalling the run.
void within_a_minute(const char* what, const std::function<void()>& step) {
  auto done = std::async(std::launch::async, step);
  if (done.wait_for(120s) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish: the shutdown hangs\n", what);
    std::abort();
  }
  done.get();
}

Json execute_args(const std::string& connection, const char* sql, std::optional<std::string> query_id) {
  Json options = {{"autoLimit", {{"mode", "disabled"}}}};
  if (query_id) options["queryId"] = *query_id;
  return {{"connectionId", connection}, {"query", sql}, {"options", options}};
}

TEST(ShutdownTest, ClosingWhileLongCommandsRunEndsCleanly) {
  TempDir files;
  auto ipc = std::make_unique<IpcHarness>(SetupOptions{.reveal_fallback = false});
  auto answers = std::make_shared<Answers>();
  auto tracker = ipc->app().services()->query_tracker;

  // One command per connection, so that every statement runs at once: three endless queries, a
  // stream of an endless one (its statement steps on the blocking pool), a short one and a longer
  // one, both without a query id.
  std::vector<std::string> connections;
  for (int i = 0; i < 6; ++i) {
    std::string name = "slow" + std::to_string(i);
    connections.push_back(ipc->connect_sqlite(name, (files.path() / (name + ".db")).string()));
  }
  const Dispatcher& dispatcher = ipc->app().dispatcher();
  for (int i = 0; i < 3; ++i) {
    std::string label = "endless" + std::to_string(i);
    dispatcher.handle("db_queries_execute", execute_args(connections[i], kEndlessQuery, label), false,
                      answers->responder(label));
  }
  Json stream = execute_args(connections[3], kEndlessQuery, std::string("stream"));
  stream["query"] = std::string(kEndlessQuery) + " LIMIT 1";
  stream["onEvent"] = 7;
  dispatcher.handle("db_queries_execute_stream", stream, false, answers->responder("stream"));
  dispatcher.handle("db_queries_execute", execute_args(connections[4], kShortQuery, std::nullopt), false,
                    answers->responder("short"));
  dispatcher.handle("db_queries_execute", execute_args(connections[5], kLongerQuery, std::nullopt), false,
                    answers->responder("longer"));
  ASSERT_TRUE(eventually([&] { return tracker->active_ids().size() == 4; }));
  std::this_thread::sleep_for(1s);  // well inside their statements
  tracker.reset();

  within_a_minute("the close", [&] { ipc->shut_down(); });
  ipc.reset();

  auto all = answers->all();
  EXPECT_TRUE(answers->answered_twice().empty());
  ASSERT_EQ(all.size(), 6u);
  for (const char* label : {"endless0", "endless1", "endless2"}) {
    const auto& [ok, value] = all[label];
    EXPECT_FALSE(ok) << label;
    EXPECT_EQ(value["code"], "QUERY_002") << label << ": " << value.dump();
  }
  // A stream answers null and reports its end through its channel.
  EXPECT_TRUE(all["stream"].first) << all["stream"].second.dump();
  // Statements run without a query id are stopped too: each answers once, its count when it
  // ended before the close, else the interruption.
  for (const char* label : {"short", "longer"}) {
    const auto& [ok, value] = all[label];
    if (!ok) {
      EXPECT_EQ(value["message"], "Failed to fetch row: interrupted") << label << ": " << value.dump();
    }
  }
}

TEST(ShutdownTest, CommandsAskedForAfterTheExitRequestAreRefused) {
  IpcHarness ipc(SetupOptions{.reveal_fallback = false});
  ipc.app().on_exit_requested();
  IpcAnswer refused = ipc.call("connections_list");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, Json("Command connections_list was not run: the application is shutting down"));
  // Commands answered on the calling thread still answer.
  EXPECT_TRUE(ipc.call("app_get_version").ok);
  IpcAnswer unknown = ipc.call("no_such_command");
  EXPECT_EQ(unknown.value, Json("Command no_such_command not found"));
}

// The IPC driver as scripts use it: calls in flight when standard input ends are answered, and
// the program exits with 0.
TEST(ShutdownTest, TheIpcDriverAnswersEveryCallWhenItsInputEndsMidFlight) {
  TempDir dir;
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  // Everything the child needs is made before the fork: it only duplicates and execs.
  const std::string data_dir = (dir.path() / "data").string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::execl(QV_IPC_BINARY, QV_IPC_BINARY, "--data-dir", data_dir.c_str(), "--no-reveal-fallback", nullptr);
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  FILE* in = ::fdopen(to_child[1], "w");
  FILE* out = ::fdopen(from_child[0], "r");
  ASSERT_TRUE(in && out);

  auto send = [&](const Json& line) {
    std::string text = line.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), in);
    std::fflush(in);
  };
  // Reads lines until the answer with that id; the answers seen are kept.
  std::map<int, Json> answered;
  auto read_until = [&](int id) -> bool {
    char buffer[1 << 16];
    while (answered.count(id) == 0) {
      if (std::fgets(buffer, sizeof buffer, out) == nullptr) return false;
      Json line = Json::parse(buffer, nullptr, false);
      if (line.is_object() && line.contains("id") && line["id"].is_number_integer()) {
        answered[line["id"].get<int>()] = line;
      }
    }
    return true;
  };

  Json form = {{"name", "slow"},
               {"type", "sqlite"},
               {"config", {{"type", "sqlite"}, {"filePath", (dir.path() / "slow.db").string()}}}};
  send({{"id", 1}, {"cmd", "connections_create"}, {"args", {{"data", form}}}});
  ASSERT_TRUE(read_until(1));
  ASSERT_TRUE(answered[1].contains("ok")) << answered[1].dump();
  std::string id = answered[1]["ok"]["id"];
  send({{"id", 2}, {"cmd", "connections_connect"}, {"args", {{"id", id}}}});
  ASSERT_TRUE(read_until(2));
  for (int call = 3; call < 7; ++call) {
    send({{"id", call}, {"cmd", "db_queries_execute"}, {"args", execute_args(id, kShortQuery, std::nullopt)}});
  }
  std::fclose(in);  // the end of input, with the queries in flight

  within_a_minute("reading the driver's answers", [&] {
    for (int call = 3; call < 7; ++call) read_until(call);
  });
  for (int call = 3; call < 7; ++call) {
    ASSERT_EQ(answered.count(call), 1u) << call;
    EXPECT_TRUE(answered[call].contains("ok")) << answered[call].dump();
  }
  int status = 0;
  within_a_minute("the driver's exit", [&] { ::waitpid(pid, &status, 0); });
  std::fclose(out);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qv::test
