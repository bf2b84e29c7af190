// A MariaDB statement that is sending rows is stopped on the server by db_queries_cancel and by
// the exit, as one still running is, and one whose answer passed its ceiling ends there: once the
// cancel or the ceiling's error has answered, or the program has gone, the process list holds it
// no more (no close reads the rest of its rows meanwhile). The cancel and the exit do so whether
// they come while the program still takes the rows or once the answer has passed its ceiling and
// the program takes no more of them.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/ipc_harness.hpp"
#include "support/ipc_process.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Waits until the child has ended (after its input or a signal), reading what it still writes; a
// child still running long after is killed, so that the cases after it run.
bool ended(IpcProcess& ipc) {
  for (int i = 0; i < 1200 && ipc.alive(); ++i) {
    if (!ipc.line(50ms)) std::this_thread::sleep_for(50ms);
  }
  if (!ipc.alive()) return true;
  ::kill(ipc.pid(), SIGKILL);
  return false;
}

TEST(StopSendingRowsTest, AMariaDbStatementSendingRowsIsStoppedOnTheServer) {
  std::string host;
  QV_REQUIRE_SERVER(host, "QV_TEST_MYSQL_HOST");
  enum class Stop { Cancel, Signal, Ceiling };
  struct Case {
    const char* name;
    bool with_id;
    Stop stop;
    // The answer passes its ceiling within its first rows: the program takes no more of them.
    bool past_ceiling;
  };
  const Case cases[] = {
      {"cancel", true, Stop::Cancel, false},
      {"exit with an id", true, Stop::Signal, false},
      {"exit without an id", false, Stop::Signal, false},
      {"past the ceiling", true, Stop::Ceiling, true},
      {"cancel past the ceiling", true, Stop::Cancel, true},
      {"exit with an id past the ceiling", true, Stop::Signal, true},
      {"exit without an id past the ceiling", false, Stop::Signal, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = "i86_rows_" + std::to_string(::getpid()) + "_" + std::to_string(c.with_id) +
                               std::to_string(static_cast<int>(c.stop)) + std::to_string(c.past_ceiling);
    const std::string running = "SELECT count(*) FROM information_schema.processlist WHERE info LIKE '%" + marker +
                                "%' AND info NOT LIKE '%processlist%'";
    TempDir dir;
    IpcProcess ipc(dir.path() / "data", dir.path() / "stderr.txt");
    // The answer passes its ceiling at once (a row is larger than it), or only after many seconds
    // of rows.
    if (c.past_ceiling) {
      ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", c.stop == Stop::Ceiling ? "65536" : "512"}});
    }
    const std::string id = ipc.ok("connections_create", {{"data", test_server_form("mariadb")}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    IpcProcess observer(dir.path() / "observer", dir.path() / "observer-stderr.txt");
    const std::string observer_id = observer.ok("connections_create", {{"data", test_server_form("mariadb")}})["id"];
    observer.ok("connections_connect", {{"id", observer_id}});
    const auto count = [&](const std::string& query) {
      return text_of(observer.ok("db_queries_execute", {{"connectionId", observer_id}, {"query", query}})["rows"][0][0]);
    };
    const auto listed = [&] { return count(running); };
    Json options{{"autoLimit", {{"mode", "disabled"}}}};
    if (c.with_id) options["queryId"] = marker;
    ipc.send({{"id", 7},
              {"cmd", "db_queries_execute"},
              {"args", {{"connectionId", id},
                        {"query", "SELECT seq, REPEAT('x', 1000) AS " + marker + " FROM seq_1_to_100000000"},
                        {"options", options}}}});
    if (c.stop == Stop::Ceiling) {
      const Json answer = ipc.answer(7, 30s);
      if (!answer.contains("err")) {
        ADD_FAILURE() << "no error within 30 s: " << answer.dump().substr(0, 300);
        continue;
      }
      EXPECT_NE(text_of(answer["err"]["message"]).find("query.max_result_bytes"), std::string::npos) << answer.dump();
      // The server ends it with its client's socket: polled, never timed.
      for (int i = 0; i < 500 && listed() != "0"; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(listed(), "0");
      ipc.end_input();
      EXPECT_TRUE(ended(ipc)) << "the program was still running after its input ended";
      EXPECT_EQ(ipc.finish(), 0);
      EXPECT_EQ(observer.finish(), 0);
      continue;
    }
    if (c.past_ceiling) {
      // The stop comes once the statement runs, or once its ceiling's error has answered.
      for (int i = 0; i < 3000 && listed() == "0" && !ipc.answer(7, 0ms).is_object(); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      if (listed() == "0" && !ipc.answer(7, 0ms).is_object()) {
        ADD_FAILURE() << "the statement never showed in the process list";
        continue;
      }
    } else {
      for (int i = 0; i < 3000 && listed() == "0"; ++i) std::this_thread::sleep_for(10ms);
      if (listed() != "1") {
        ADD_FAILURE() << "the statement never showed in the process list";
        continue;
      }
      // The rows flow faster than the program takes them in: the server waits to write them,
      // where a stop that reads no more leaves it until its write time-out.
      const std::string writing = running + " AND state = 'Writing to net'";
      bool waits = false;
      for (int i = 0; i < 3000 && !(waits = count(writing) == "1"); ++i) std::this_thread::sleep_for(10ms);
      if (!waits || ipc.answer(7, 0ms).is_object()) {
        ADD_FAILURE() << (waits ? "the statement ended by itself" : "the server never waited to write");
        continue;
      }
    }
    if (c.stop == Stop::Signal) {
      EXPECT_EQ(::kill(ipc.pid(), SIGTERM), 0);
    } else {
      ipc.send({{"id", 8}, {"cmd", "db_queries_cancel"}, {"args", {{"queryId", marker}}}});
      const Json cancelled = ipc.answer(8, 30s);
      if (!cancelled.contains("ok")) {
        ADD_FAILURE() << cancelled.dump();
        continue;
      }
      if (!c.past_ceiling) {
        EXPECT_EQ(cancelled["ok"]["outcome"], "confirmed") << cancelled.dump();
      } else if (cancelled["ok"]["outcome"] != "confirmed") {
        // The statement answered its ceiling's error before the cancel came: the server lets go
        // of it as it answers (polled, never timed).
        for (int i = 0; i < 500 && listed() != "0"; ++i) std::this_thread::sleep_for(10ms);
      }
      // Whatever the cancel says, the server has let go of the statement by now.
      EXPECT_EQ(listed(), "0") << cancelled.dump();
    }
    const Json answer = ipc.answer(7, 30s);
    EXPECT_TRUE(answer.contains("err")) << answer.dump().substr(0, 300);
    if (c.stop != Stop::Signal) ipc.end_input();
    EXPECT_TRUE(ended(ipc)) << "the program was still running after its " << (c.stop == Stop::Signal ? "signal" : "input ended");
    EXPECT_EQ(ipc.finish(), 0);
    if (c.stop == Stop::Signal) {
      // Gone from the server once the program has ended: polled, never timed.
      for (int i = 0; i < 500 && listed() != "0"; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(listed(), "0");
    }
    EXPECT_EQ(observer.finish(), 0);
  }
}

}  // namespace
}  // namespace qv::test
