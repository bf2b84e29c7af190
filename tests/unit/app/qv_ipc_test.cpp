// The IPC driver as a process: standard output carries nothing but its JSON lines (start-up
// messages go to standard error), each line exactly as its JSON value dumps, answers and
// stream messages included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/ipc_harness.hpp"
#include "support/json.hpp"

extern char** environ;

namespace qv::test {
namespace {

// qv-ipc with pipes on its standard input and output and its standard error in a file.
class IpcProcess {
 public:
  IpcProcess(const std::filesystem::path& data_dir, const std::filesystem::path& errors) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::string binary = QV_IPC_BINARY;
    std::string dir = data_dir.string();
    std::string flag_dir = "--data-dir";
    std::string flag_reveal = "--no-reveal-fallback";
    char* argv[] = {binary.data(), flag_dir.data(), dir.data(), flag_reveal.data(), nullptr};
    int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~IpcProcess() {
    if (to_ != nullptr) std::fclose(to_);
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  void send(const Json& request) {
    std::string line = request.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), to_);
    std::fflush(to_);
  }
  // The next line of standard output; none at its end.
  std::optional<std::string> line() {
    std::string text;
    char buffer[65536];
    while (std::fgets(buffer, sizeof buffer, from_) != nullptr) {
      text += buffer;
      if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        lines.push_back(text);
        return text;
      }
    }
    if (text.empty()) return std::nullopt;
    lines.push_back(text);
    return text;
  }
  // The answer to the call `id`: among the lines read so far, else reading on until it comes.
  Json answer(int id) {
    for (const std::string& text : lines) {
      Json value = Json::parse(text, nullptr, false);
      if (value.is_object() && value.contains("id") && value["id"] == id) return value;
    }
    while (auto text = line()) {
      Json value = Json::parse(*text, nullptr, false);
      if (value.is_object() && value.contains("id") && value["id"] == id) return value;
    }
    return nullptr;
  }
  // Creates and connects a SQLite connection on `file` as calls 1 and 2; its id, empty on failure.
  std::string connect_sqlite(const std::filesystem::path& file) {
    send({{"id", 1},
          {"cmd", "connections_create"},
          {"args",
           {{"data", {{"name", "s"}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", file.string()}}}}}}}});
    Json created = answer(1);
    if (!created.contains("ok")) return {};
    const std::string id = created["ok"]["id"];
    send({{"id", 2}, {"cmd", "connections_connect"}, {"args", {{"id", id}}}});
    return answer(2).contains("ok") ? id : std::string();
  }
  // Ends the input and waits for the exit status.
  int finish() {
    std::fclose(to_);
    to_ = nullptr;
    while (line()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> lines;

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

TEST(QvIpcProcessTest, StandardOutputCarriesOnlyJsonLinesAsTheirValuesDump) {
  TempDir dir;
  const auto errors = dir.path() / "stderr.txt";
  IpcProcess ipc(dir.path() / "data", errors);
  const std::string id = ipc.connect_sqlite(dir.path() / "s.db");
  ASSERT_FALSE(id.empty());
  ipc.send({{"id", 3},
            {"cmd", "db_queries_execute"},
            {"args",
             {{"connectionId", id},
              {"query", "CREATE TABLE t AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 700) "
                        "SELECT x AS id, 'ü \"q\" \t' || x AS name, x * 0.5 AS half, NULL AS none FROM c"}}}});
  ASSERT_TRUE(ipc.answer(3).contains("ok"));
  ipc.send({{"id", 4},
            {"cmd", "db_queries_execute_stream"},
            {"args",
             {{"connectionId", id},
              {"query", "SELECT * FROM t"},
              {"options", {{"queryId", "s"}, {"autoLimit", {{"mode", "disabled"}}}}},
              {"onEvent", 9}}}});
  EXPECT_EQ(ipc.answer(4)["ok"], nullptr);
  ipc.send({{"id", 5},
            {"cmd", "db_queries_execute"},
            {"args", {{"connectionId", id}, {"query", "SELECT * FROM t"}, {"options", {{"autoLimit", {{"mode", "disabled"}}}}}}}});
  Json all = ipc.answer(5);
  ASSERT_TRUE(all.contains("ok"));
  EXPECT_EQ(all["ok"]["rows"].size(), 700u);
  EXPECT_EQ(ipc.finish(), 0);

  std::vector<std::string> types;
  std::size_t streamed = 0;
  for (const std::string& text : ipc.lines) {
    Json value = Json::parse(text, nullptr, false);
    ASSERT_TRUE(value.is_object()) << text.substr(0, 200);
    EXPECT_EQ(value.dump(-1, ' ', false, Json::error_handler_t::replace), text) << text.substr(0, 200);
    const std::string first = value.begin().key();
    EXPECT_TRUE(first == "id" || first == "event" || first == "channel") << text.substr(0, 200);
    if (first == "channel" && value["channel"] == 9) {
      types.push_back(value["message"]["type"]);
      if (types.back() == "rows") streamed += value["message"]["data"]["rows"].size();
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"meta", "rows", "rows", "rows", "rows", "done"}));
  EXPECT_EQ(streamed, 700u);

  std::ifstream in(errors);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Applying migration"), std::string::npos);
}

// The worker that reads a call runs it, so the reading must have moved on: calls made while a
// query runs are answered, and one of them cancels it.
TEST(QvIpcProcessTest, CallsAreReadAndAnsweredWhileAQueryRuns) {
  TempDir dir;
  IpcProcess ipc(dir.path() / "data", dir.path() / "stderr.txt");
  const std::string id = ipc.connect_sqlite(dir.path() / "s.db");
  ASSERT_FALSE(id.empty());
  ipc.send({{"id", 3},
            {"cmd", "db_queries_execute"},
            {"args",
             {{"connectionId", id},
              {"query", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000) "
                        "SELECT count(*) FROM c"},
              {"options", {{"queryId", "long"}}}}}});
  bool running = false;
  for (int i = 0; i < 500 && !running; ++i) {
    ipc.send({{"id", 100 + i}, {"cmd", "db_queries_list_active"}, {"args", Json::object()}});
    Json active = ipc.answer(100 + i);
    ASSERT_TRUE(active.contains("ok")) << active;
    running = active["ok"] == Json{"long"};
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(running);
  ipc.send({{"id", 4}, {"cmd", "app_get_version"}, {"args", Json::object()}});
  EXPECT_TRUE(ipc.answer(4).contains("ok"));
  ipc.send({{"id", 5}, {"cmd", "db_queries_cancel"}, {"args", {{"queryId", "long"}}}});
  EXPECT_TRUE(ipc.answer(5).contains("ok"));
  Json cancelled = ipc.answer(3);
  ASSERT_TRUE(cancelled.contains("err")) << cancelled;
  EXPECT_EQ(cancelled["err"]["code"], "QUERY_002") << cancelled;
  EXPECT_EQ(ipc.finish(), 0);
}

}  // namespace
}  // namespace qv::test
