// The IPC driver as a process: standard output carries nothing but its JSON lines (start-up
// messages go to standard error), each line exactly as its JSON value dumps, answers and
// stream messages included.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/ipc_harness.hpp"
#include "support/ipc_process.hpp"
#include "support/json.hpp"


namespace qv::test {
namespace {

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


// Events queue for the output's thread, which may wait a moment for more after a write: events
// that nothing follows are written all the same. The events of the import's first statements
// reach the reader while its third still runs (until the cancel).
TEST(QvIpcProcessTest, EventsReachTheReaderWhileTheirCallRuns) {
  TempDir dir;
  IpcProcess ipc(dir.path() / "data", dir.path() / "stderr.txt");
  const std::string id = ipc.connect_sqlite(dir.path() / "s.db");
  ASSERT_FALSE(id.empty());
  const auto script = dir.path() / "slow.sql";
  // The second statement runs past the moment the reading moves on (and writes what queued).
  std::ofstream(script) << "CREATE TABLE t (x int);\n"
                           "INSERT INTO t SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                           "FROM c WHERE x < 1000000) SELECT x FROM c);\n"
                           "INSERT INTO t SELECT x FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                           "FROM c WHERE x < 1000000000) SELECT x FROM c WHERE x = 0);\n";
  ipc.send({{"id", 3}, {"cmd", "imports_from_sql"}, {"args", {{"connectionId", id}, {"filePath", script.string()}}}});
  std::vector<std::string> seen;
  while (seen.size() < 4) {
    auto text = ipc.line(std::chrono::seconds(20));
    ASSERT_TRUE(text.has_value()) << "the first statement's events did not come";
    Json value = Json::parse(*text, nullptr, false);
    ASSERT_FALSE(value.contains("id") && value["id"] == 3) << *text;
    const std::string name = value.value("event", "");
    if (name == "execution-log" && value["payload"]["connectionId"] == id) seen.push_back("log");
    if (name == "import://progress") seen.push_back("progress");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"log", "progress", "log", "progress"}));
  ipc.send({{"id", 4}, {"cmd", "imports_cancel"}, {"args", Json::object()}});
  EXPECT_TRUE(ipc.answer(4).contains("ok"));
  Json done = ipc.answer(3);
  ASSERT_TRUE(done.contains("ok")) << done;
  EXPECT_EQ(done["ok"]["wasCancelled"], true) << done;
  EXPECT_EQ(ipc.finish(), 0);
}

// Past a few calls in flight the reading stays with a call until it has run for a moment: a flood
// of quick calls is served by a handful of threads (it took one thread each, up to the pool's
// 512), while long calls beyond that bound still let the next calls — their cancels — be read.
TEST(QvIpcProcessTest, AFloodOfCallsTakesAFewThreadsAndLongCallsNeverStopTheReading) {
  TempDir dir;
  IpcProcess ipc(dir.path() / "data", dir.path() / "stderr.txt");
  const std::string id = ipc.connect_sqlite(dir.path() / "s.db");
  ASSERT_FALSE(id.empty());
  constexpr int kLong = 8;
  for (int i = 0; i < kLong; ++i) {
    ipc.send({{"id", 10 + i},
              {"cmd", "db_queries_execute"},
              {"args",
               {{"connectionId", id},
                {"query", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
                          "SELECT count(*) FROM c"},
                {"options", {{"queryId", "long" + std::to_string(i)}}}}}});
  }
  std::size_t active = 0;
  for (int i = 0; i < 500 && active < kLong; ++i) {
    ipc.send({{"id", 100 + i}, {"cmd", "db_queries_list_active"}, {"args", Json::object()}});
    Json answer = ipc.answer(100 + i);
    ASSERT_TRUE(answer.contains("ok")) << answer;
    active = answer["ok"].size();
    if (active < kLong) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(active, static_cast<std::size_t>(kLong));
  for (int i = 0; i < kLong; ++i) {
    ipc.send({{"id", 700 + i}, {"cmd", "db_queries_cancel"}, {"args", {{"queryId", "long" + std::to_string(i)}}}});
  }
  for (int i = 0; i < kLong; ++i) {
    EXPECT_TRUE(ipc.answer(700 + i).contains("ok")) << i;
    Json cancelled = ipc.answer(10 + i);
    ASSERT_TRUE(cancelled.contains("err")) << cancelled;
    EXPECT_EQ(cancelled["err"]["code"], "QUERY_002") << cancelled;
  }

  constexpr int kFlood = 3000;
  std::thread writer([&] {
    for (int i = 0; i < kFlood; ++i) ipc.send({{"id", 1000 + i}, {"cmd", "settings_list"}, {"args", Json::object()}});
  });
  std::size_t most_threads = 0;
  int answered = 0;
  while (answered < kFlood) {
    auto line = ipc.line();
    if (!line) break;
    if (line->find("\"ok\"") != std::string::npos) ++answered;
    if (answered % 100 == 0) most_threads = std::max(most_threads, ipc.threads());
  }
  writer.join();
  EXPECT_EQ(answered, kFlood);
  EXPECT_LT(most_threads, 64u);
  EXPECT_EQ(ipc.finish(), 0);
}
// A call keeps the reading until it has run a moment, and answers of a burst may wait for the
// next write: neither holds an answer or the next call back behind a long call, from a burst or
// after the process has been idle long enough for the reading's watch to sleep.
TEST(QvIpcProcessTest, NoAnswerOrCallWaitsBehindALongCall) {
  TempDir dir;
  IpcProcess ipc(dir.path() / "data", dir.path() / "stderr.txt");
  const std::string id = ipc.connect_sqlite(dir.path() / "s.db");
  ASSERT_FALSE(id.empty());
  auto long_call = [&](int call, const std::string& query_id) {
    return Json{{"id", call},
                {"cmd", "db_queries_execute"},
                {"args",
                 {{"connectionId", id},
                  {"query", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
                            "SELECT count(*) FROM c"},
                  {"options", {{"queryId", query_id}}}}}};
  };
  auto quick = [](int call) { return Json{{"id", call}, {"cmd", "settings_list"}, {"args", Json::object()}}; };
  for (int idle_ms : {0, 400}) {
    SCOPED_TRACE(idle_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
    const int base = 10000 * (idle_ms + 1);
    std::vector<Json> burst;
    for (int i = 0; i < 20; ++i) burst.push_back(quick(base + i));
    burst.push_back(long_call(base + 100, "long"));
    for (int i = 20; i < 40; ++i) burst.push_back(quick(base + i));
    ipc.send_all(burst);
    // Every quick answer comes while the long call runs: it is cancelled only afterwards.
    for (int i = 0; i < 40; ++i) {
      Json answer = ipc.answer(base + i, std::chrono::seconds(10));
      ASSERT_TRUE(answer.contains("ok")) << i << " " << answer;
    }
    Json active = ipc.ok("db_queries_list_active", Json::object());
    EXPECT_EQ(active, Json{"long"});
    ipc.send({{"id", base + 200}, {"cmd", "db_queries_cancel"}, {"args", {{"queryId", "long"}}}});
    EXPECT_TRUE(ipc.answer(base + 200, std::chrono::seconds(10)).contains("ok"));
    Json cancelled = ipc.answer(base + 100);
    ASSERT_TRUE(cancelled.contains("err")) << cancelled;
    EXPECT_EQ(cancelled["err"]["code"], "QUERY_002") << cancelled;
  }
  EXPECT_EQ(ipc.finish(), 0);
}
}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

ProgramRun run_with(const std::string& args) {
  TempDir dir;
  const auto out = dir.path() / "out", err = dir.path() / "err";
  const std::string cmd = std::string(QV_IPC_BINARY) + " --data-dir '" + (dir.path() / "data").string() + "' " + args +
                          " </dev/null >'" + out.string() + "' 2>'" + err.string() + "'";
  ProgramRun r;
  const int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

TEST(QvIpcOptions, HelpAndBadOptionsAreAnsweredWithoutStarting) {
  const ProgramRun help = run_with("--help");
  EXPECT_EQ(help.status, 0);
  for (const char* part : {"usage: qv-ipc", "--data-dir DIR", "--maker-timeout-ms MS", "--serial", "\"cmd\": NAME"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;
  }
  struct Case {
    std::string args;
    std::string error;
  };
  const Case bad[] = {
      {"--maker-timeout-ms abc", "qv-ipc: invalid value for --maker-timeout-ms: abc\n"},
      {"--maker-timeout-ms 0", "qv-ipc: invalid value for --maker-timeout-ms: 0\n"},
      {"--maker-timeout-ms 99999999999999999999", "qv-ipc: invalid value for --maker-timeout-ms: 99999999999999999999\n"},
      {"--bogus", "qv-ipc: unknown option: --bogus"},
      {"--ai-url", "qv-ipc: --ai-url needs a value (URL)\n"},
  };
  for (const auto& c : bad) {
    const ProgramRun r = run_with(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

TEST(QvIpcProcessTest, AnObjectWithAnIdIsAnsweredUnderItsId) {
  TempDir dir;
  IpcProcess ipc(dir.path() / "data", dir.path() / "stderr.txt");
  ipc.send({{"id", 3}, {"args", Json::object()}});
  EXPECT_EQ(ipc.answer(3)["err"], "malformed request line: missing cmd");
  ipc.send({{"id", "four"}, {"cmd", 5}});
  ipc.send(Json::array({1}));
  std::optional<Json> four, array;
  while (!four || !array) {
    const auto l = ipc.line();
    ASSERT_TRUE(l.has_value()) << "an answer is missing";
    Json v = Json::parse(*l);
    if (!v.contains("id")) continue;  // an event
    (v["id"] == "four" ? four : array) = v;
  }
  EXPECT_EQ(*four, Json::parse(R"({"id":"four","err":"malformed request line: cmd must be a string"})"));
  EXPECT_EQ(*array, Json::parse(R"({"id":null,"err":"malformed request line"})"));
  EXPECT_EQ(ipc.finish(), 0);
}

}  // namespace
}  // namespace qv::test
