// A cancelled tool run whose server sessions must end first: a cancel is answered as one only
// when the stop confirmed it; otherwise the run fails and says what may still run or commit.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv
