// The process's private folder: made by start-up and gone when the program exits; the sweep of
// a start removes only folders that a start marked as its own and that no living process holds.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/process_environment.hpp"
#include "support/files/staged_file.hpp"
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

TEST(ProcessFolderTest, TheSweepRemovesOnlyFoldersItCanProveItsOwn) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path temp = dir.path();
  const auto folder = [&](const std::string& name) {
    fs::create_directories(temp / name);
    std::ofstream(temp / name / "kept") << name;
    return temp / name;
  };
  // A folder a start marked, whose program is gone: removed.
  const fs::path left = folder("quorvanta-Ab3dE9");
  mark_own_folder(left.string());
  // One that a living program holds locked: kept.
  const fs::path held = folder("quorvanta-Zz9Yy8");
  mark_own_folder(held.string());
  const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // Names like the program's without its mark: the user's own folder, an earlier build's folder
  // (it takes no lock), and a copy of a marked folder (the mark names another folder).
  const fs::path users = folder("quorvanta-backup");
  const fs::path earlier = folder("quorvanta-q1w2e3");
  const fs::path copy = folder("quorvanta-C0pY00");
  fs::copy_file(left / ".quorvanta-owned", copy / ".quorvanta-owned");
  // A link to a marked folder is no folder of its own.
  const fs::path target = folder("kept-target");
  mark_own_folder(target.string());
  fs::create_directory_symlink(target, temp / "quorvanta-L1nk00");

  settle_process_folders(temp);
  EXPECT_FALSE(fs::exists(left));
  for (const fs::path& kept : {held, users, earlier, copy, target}) {
    EXPECT_TRUE(fs::exists(kept / "kept")) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(temp / "quorvanta-L1nk00"));
  ::close(lock);
  settle_process_folders(temp);
  EXPECT_FALSE(fs::exists(held));
  EXPECT_TRUE(fs::exists(users / "kept"));
}

}  // namespace
}  // namespace qv::test
