// A cancelled tool run whose server sessions must end first: a cancel is answered as one only
// when the stop confirmed it; otherwise the run fails and says what may still run or commit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "providers/backup_restore/tools/tool_output.hpp"
#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"
#include "unit/backup/fake_tools.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(ToolSessionsTest, ACancelIsAnsweredAsOneOnlyWhenTheServerConfirmedIt) {
  struct Case {
    std::optional<std::string> unconfirmed;  // what the stop answers
    bool restore;
    const char* code;
    const char* words;  // in the message
  };
  for (const Case& c : {Case{std::nullopt, true, "BACKUP_005", "cancelled"},
                        Case{"connection refused", true, "BACKUP_002", "may still run and commit"},
                        Case{"connection refused", false, "BACKUP_001", "may still run and hold its locks"}}) {
    SCOPED_TRACE(c.code);
    test::TempDir dir;
    const auto tool = test::write_tool(dir.path(), "t", "sleep 3600");
    std::atomic<bool> cancel{false};
    std::atomic<int> stops{0};
    CliProcessRequest run{.program = tool.string(), .cancelled = [&] { return cancel.load(); }};
    std::thread raiser([&] {
      std::this_thread::sleep_for(100ms);
      cancel = true;
    });
    try {
      run_backup_tool_ending_sessions(run, c.restore, [&](int) {
        ++stops;
        return c.unconfirmed;
      });
      ADD_FAILURE() << "not cancelled";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_NE(e.message().find(c.words), std::string::npos) << e.message();
      if (c.unconfirmed) {
        EXPECT_NE(e.message().find(*c.unconfirmed), std::string::npos) << e.message();
      }
    }
    raiser.join();
    EXPECT_EQ(stops.load(), 1);
  }
}

// The tool's group is found among every process of the machine while processes end: one that
// ends while it is looked at is passed over, and the scan answers.
TEST(ToolSessionsTest, TheToolsGroupIsFoundWhileOtherProcessesEnd) {
  const auto start_group = [](int size) {
    std::vector<pid_t> members;
    for (int i = 0; i < size; ++i) {
      const pid_t p = ::fork();
      if (p < 0) break;
      if (p == 0) {
        for (;;) ::pause();
      }
      ::setpgid(p, members.empty() ? p : members.front());
      members.push_back(p);
    }
    return members;
  };
  const std::vector<pid_t> tool = start_group(1);
  ASSERT_EQ(tool.size(), 1u);
  std::atomic<bool> done{false};
  std::atomic<int> scans{0};
  std::string failure;
  bool found = true;
  std::thread scanner([&] {
    while (!done.load()) {
      try {
        (void)group_tcp_ports(tool[0], 1);
        const auto members = process_group_members(tool[0]);
        if (members.size() != 1 || members[0].pid != tool[0]) found = false;
      } catch (const std::exception& e) {
        failure = e.what();
        return;
      }
      ++scans;
    }
  });
  // Groups of processes that end together, many times, while the scans go on.
  for (int round = 0; round < 30; ++round) {
    const std::vector<pid_t> brief = start_group(100);
    ASSERT_FALSE(brief.empty());
    ::kill(-brief.front(), SIGKILL);
    for (const pid_t p : brief) ::waitpid(p, nullptr, 0);
  }
  done = true;
  scanner.join();
  ::kill(tool[0], SIGKILL);
  ::waitpid(tool[0], nullptr, 0);
  EXPECT_EQ(failure, "") << "after " << scans.load() << " scans";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace qv
