// The process's private folder: made by start-up and gone when the program exits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/ipc_harness.hpp"

namespace qv::test {
namespace {

TEST(ProcessFolderTest, TheProgramRemovesItsFolderAtExit) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "tmp");
  const std::string command = "TMPDIR='" + (dir.path() / "tmp").string() + "' '" + QV_IPC_BINARY +
                              "' --data-dir '" + (dir.path() / "data").string() +
                              "' --no-reveal-fallback </dev/null >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "tmp"));
}

}  // namespace
}  // namespace qv::test
