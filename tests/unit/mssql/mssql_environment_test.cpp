// The FreeTDS configuration folder: made by start-up, private, and gone when the program exits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/ipc_harness.hpp"

namespace qv::test {
namespace {

TEST(FreetdsEnvironmentTest, StartUpPointsTheClientAtAPrivateFileOfItsOwn) {
  // Read from the test's own process, so start-up must already have run in it and set the
  // variable.
  const char* conf = std::getenv("FREETDSCONF");
  ASSERT_NE(conf, nullptr);
  std::filesystem::path path(conf);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(path.parent_path().filename().string().rfind("quorvanta-", 0), 0u) << conf;
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0700 gives access to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FreetdsEnvironmentTest, TheProgramRemovesItsFolderAtExit) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "tmp");
  // TMPDIR sends the program's temporary files into a folder only this test uses, so leftovers can
  // be its own only. Input from /dev/null ends at once, which lets the program finish by itself.
  const std::string command = "TMPDIR='" + (dir.path() / "tmp").string() + "' '" + QV_IPC_BINARY +
                              "' --data-dir '" + (dir.path() / "data").string() +
                              "' --no-reveal-fallback </dev/null >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "tmp"));
}

}  // namespace
}  // namespace qv::test
