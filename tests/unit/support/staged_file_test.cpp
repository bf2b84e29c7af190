// Staged files and folders beside a target: names that fit, what a target may be, what counts as
// the source itself, a folder put over an earlier one, and what a process that is gone left.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/files/staged_file.hpp"
#include "support/ipc_harness.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(StagedFileTest, NamesBesideLongTargetsFitAndCommitReplacesThem) {
  test::TempDir dir;
  // 255 bytes, and a name of two-byte letters cut inside none of them.
  for (const std::string& name : {std::string(255, 'n'), std::string(250, 'a') + ".sql", [] {
         std::string s;
         for (int i = 0; i < 127; ++i) s += "\xC3\xA9";
         return s;
       }()}) {
    const std::string target = (dir.path() / name).string();
    std::ofstream(target) << "earlier";
    StagedFile staged = StagedFile::beside(target);
    const std::string staged_name = fs::path(staged.path()).filename().string();
    EXPECT_LE(staged_name.size(), 255u);
    EXPECT_EQ(staged_name.front(), '.');
    staged.write("new");
    staged.commit(target);
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(entries(dir.path()), 1u);
    fs::remove(target);
  }
}

TEST(StagedFileTest, DroppedFileOrFolderLeavesTheEarlierOutputAndNothingElse) {
  test::TempDir dir;
  const std::string file = (dir.path() / "out.bin").string();
  std::ofstream(file) << "earlier";
  {
    StagedFile staged = StagedFile::beside(file);
    staged.write("partial");
    staged.flush();
  }
  const std::string folder = (dir.path() / "out.dir").string();
  fs::create_directory(folder);
  std::ofstream(folder + "/old") << "old";
  {
    StagedFolder staged = StagedFolder::beside(folder);
    std::ofstream(staged.path() + "/part") << "x";
  }
  EXPECT_EQ(slurp(file), "earlier");
  EXPECT_EQ(slurp(folder + "/old"), "old");
  EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(StagedFileTest, FolderCommitTakesThePlaceOfAnEarlierOneOrOfNothing) {
  test::TempDir dir;
  for (const bool earlier : {true, false}) {
    const std::string folder = (dir.path() / "dump").string();
    if (earlier) {
      fs::create_directory(folder);
      std::ofstream(folder + "/old") << "old";
    }
    StagedFolder staged = StagedFolder::beside(folder);
    struct stat st {};
    ASSERT_EQ(::stat(staged.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ofstream(staged.path() + "/new") << "new";
    staged.commit(folder, [](const std::string& f) { return fs::exists(f + "/old"); });
    EXPECT_FALSE(fs::exists(folder + "/old"));
    EXPECT_EQ(slurp(folder + "/new"), "new");
    EXPECT_EQ(entries(dir.path()), 1u) << earlier;
    fs::remove_all(folder);
  }
}

// A folder that is no earlier output is never replaced: neither one found so at the commit, nor
// one that a file was saved into between the look and the exchange.
TEST(StagedFileTest, FolderCommitKeepsAFolderOfOtherFiles) {
  test::TempDir dir;
  const std::string folder = (dir.path() / "dump").string();
  const auto only_old = [](const std::string& f) {
    for (const auto& e : fs::directory_iterator(f)) {
      if (e.path().filename() != "old") return false;
    }
    return true;
  };
  fs::create_directory(folder);
  std::ofstream(folder + "/notes.txt") << "notes";
  {
    StagedFolder staged = StagedFolder::beside(folder);
    std::ofstream(staged.path() + "/new") << "new";
    EXPECT_THROW(staged.commit(folder, only_old), StagedFolderRefused);
  }
  EXPECT_EQ(slurp(folder + "/notes.txt"), "notes");
  EXPECT_FALSE(fs::exists(folder + "/new"));
  EXPECT_EQ(entries(dir.path()), 1u);

  fs::remove(folder + "/notes.txt");
  std::ofstream(folder + "/old") << "old";
  {
    StagedFolder staged = StagedFolder::beside(folder);
    std::ofstream(staged.path() + "/new") << "new";
    int looks = 0;
    const auto saved_meanwhile = [&](const std::string& f) {
      const bool taken = only_old(f);
      if (++looks == 1) std::ofstream(folder + "/photo.jpg") << "jpeg";
      return taken;
    };
    EXPECT_THROW(staged.commit(folder, saved_meanwhile), StagedFolderRefused);
    EXPECT_EQ(looks, 2);
  }
  EXPECT_EQ(slurp(folder + "/old"), "old");
  EXPECT_EQ(slurp(folder + "/photo.jpg"), "jpeg");
  EXPECT_FALSE(fs::exists(folder + "/new"));
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(StagedFileTest, TargetsThatAreNotOutputsAreRefused) {
  test::TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = (dir.path() / "folder").string();
  fs::create_directory(folder);
  const std::string file = (dir.path() / "file").string();
  std::ofstream(file) << "x";
  struct Case {
    std::string target;
    OutputKind kind;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"", OutputKind::File, "Output path is empty"},
      {"", OutputKind::Folder, "Output path is empty"},
      {fifo, OutputKind::File, "is a FIFO, not a regular file"},
      {fifo, OutputKind::Folder, "is a FIFO, not a directory"},
      {"/dev/null", OutputKind::File, "is a character device, not a regular file"},
      {folder, OutputKind::File, "is a directory, not a regular file"},
      {file, OutputKind::Folder, "is a regular file, not a directory"},
      {folder, OutputKind::Folder, nullptr},
      {file, OutputKind::File, nullptr},
      {(dir.path() / "missing").string(), OutputKind::File, nullptr},
  };
  for (const Case& c : cases) {
    if (!c.refusal) {
      EXPECT_NO_THROW(refuse_output_target(c.target, c.kind)) << c.target;
      continue;
    }
    try {
      refuse_output_target(c.target, c.kind);
      ADD_FAILURE() << c.target << " accepted";
    } catch (const StagedFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(StagedFile::beside("/dev/null"), StagedFileError);
  EXPECT_THROW(StagedFolder::beside(file), StagedFileError);
}

TEST(StagedFileTest, SourceFileIsKnownByAnyNameAndByItsCompanions) {
  test::TempDir dir;
  const fs::path db = dir.path() / "app.db";
  std::ofstream(db) << "db";
  fs::create_directory(dir.path() / "sub");
  fs::create_hard_link(db, dir.path() / "hard.db");
  fs::create_symlink(db, dir.path() / "link.db");
  const std::vector<std::string> companions{"-journal", "-wal", "-shm"};
  struct Case {
    std::string target;
    bool source;
  } cases[] = {
      {db.string(), true},
      {(dir.path() / "sub" / ".." / "app.db").string(), true},
      {(dir.path() / "hard.db").string(), true},
      {(dir.path() / "link.db").string(), true},
      {db.string() + "-wal", true},
      {db.string() + "-journal", true},
      {(dir.path() / "sub" / ".." / "app.db-shm").string(), true},
      {(dir.path() / "copy.db").string(), false},
      {db.string() + "-other", false},
  };
  for (const Case& c : cases) EXPECT_EQ(names_source_file(c.target, db.string(), companions), c.source) << c.target;
}

// A dropped staged file or folder removes only what it made, through the folder it was made in:
// an entry that took its name meanwhile stays, and a folder swapped for a link redirects nothing.
TEST(StagedFileTest, DroppingRemovesOnlyWhatWasMade) {
  test::TempDir dir;
  const fs::path target = dir.path() / "out.csv";
  {
    StagedFile staged = StagedFile::beside(target.string());
    const std::string path = staged.path();
    // Made while the staged file still holds its inode, then put in its place.
    std::ofstream(path + ".new") << "someone else's";
    fs::rename(path + ".new", path);
  }
  std::size_t kept = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) kept += e.path().filename().string().starts_with(".out.csv.");
  EXPECT_EQ(kept, 1u);

  // The folder made in is swapped for a link to another folder holding an entry of the same name.
  const fs::path work = dir.path() / "work";
  const fs::path moved = dir.path() / "moved";
  const fs::path other = dir.path() / "other";
  fs::create_directories(work);
  fs::create_directories(other);
  for (const bool folder : {false, true}) {
    std::string name;
    {
      std::optional<StagedFile> file;
      std::optional<StagedFolder> tree;
      if (folder) tree.emplace(StagedFolder::beside((work / "dump").string()));
      else file.emplace(StagedFile::beside((work / "dump.sql").string()));
      name = fs::path(folder ? tree->path() : file->path()).filename().string();
      if (folder) std::ofstream(fs::path(tree->path()) / "part") << "x";
      fs::create_directories(other / name);
      std::ofstream(other / name / "kept") << "kept";
      fs::rename(work, moved);
      fs::create_directory_symlink(other, work);
      if (!folder) {
        EXPECT_THROW(file->commit((work / "dump.sql").string()), StagedFileError);
      } else {
        EXPECT_THROW(tree->commit((work / "dump").string(), {}), StagedFileError);
      }
    }
    EXPECT_TRUE(fs::exists(other / name / "kept")) << folder;
    EXPECT_TRUE(fs::is_empty(moved)) << folder;
    EXPECT_FALSE(fs::exists(other / "dump.sql"));
    EXPECT_FALSE(fs::exists(other / "dump"));
    fs::remove(work);
    fs::rename(moved, work);
  }
}

// Staged outputs of a process that ended without dropping them (as a killed one does) are removed
// by the settle with their records, companions included; those of a living process stay.
TEST(StagedFileTest, WhatAGoneProcessStagedIsSettled) {
  test::TempDir dir;
  const fs::path records = dir.path() / "records";
  set_staged_output_records(records.string());
  int paths[2];
  ASSERT_EQ(::pipe(paths), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(paths[0]);
    StagedFile file = StagedFile::beside((dir.path() / "out.db").string());
    file.remove_companions_when_dropped({"-journal"});
    std::ofstream(file.path() + "-journal") << "journal";
    StagedFolder folder = StagedFolder::beside((dir.path() / "dump").string());
    StagedFile oracle(dir.path().string(), "app.sql.", ".quorvanta.tmp");
    oracle.record();
    const std::string text = file.path() + "\n" + folder.path() + "\n" + oracle.path() + "\n";
    ssize_t ignored = ::write(paths[1], text.data(), text.size());
    (void)ignored;
    ::_exit(0);  // nothing dropped, as after a kill
  }
  ::close(paths[1]);
  std::string text;
  char c;
  while (::read(paths[0], &c, 1) == 1) text.push_back(c);
  ::close(paths[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::vector<std::string> left;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    left.push_back(text.substr(at, nl - at));
  }
  ASSERT_EQ(left.size(), 3u);
  left.push_back(left[0] + "-journal");
  for (const std::string& p : left) EXPECT_TRUE(fs::exists(p)) << p;
  // A file that took a staged name since is not what the process made: it stays.
  const std::string taken = left[2];
  left.erase(left.begin() + 2);
  std::ofstream(taken + ".new") << "not the program's";
  fs::rename(taken + ".new", taken);
  std::optional<StagedFile> living(StagedFile::beside((dir.path() / "live.csv").string()));
  EXPECT_EQ(entries(records), 4u);

  settle_staged_outputs(records.string());
  for (const std::string& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(taken));
  EXPECT_TRUE(fs::exists(living->path()));
  EXPECT_EQ(entries(records), 1u);
  living.reset();
  EXPECT_EQ(entries(records), 0u);
  set_staged_output_records("");
}

// A user's file or folder that took a staged name after the process that made it was gone, on
// the very inode the record names (the filesystem gives a freed one out again), is not what was
// made: the settle leaves it and what it holds.
TEST(StagedFileTest, TheSettleLeavesWhatReusedARecordedInode) {
  test::TempDir dir;
  const fs::path records = dir.path() / "records";
  set_staged_output_records(records.string());
  int paths[2];
  ASSERT_EQ(::pipe(paths), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(paths[0]);
    StagedFile file = StagedFile::beside((dir.path() / "out.db").string());
    StagedFolder folder = StagedFolder::beside((dir.path() / "dump").string());
    const std::string text = file.path() + "\n" + folder.path() + "\n";
    ssize_t ignored = ::write(paths[1], text.data(), text.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(paths[1]);
  std::string text;
  char c;
  while (::read(paths[0], &c, 1) == 1) text.push_back(c);
  ::close(paths[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const fs::path file = text.substr(0, nl);
  const fs::path folder = text.substr(nl + 1, text.size() - nl - 2);
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // The user's own entries at the staged names, made until they land on the recorded inodes; the
  // misses go aside, each under a name of its own.
  int set_aside = 0;
  const auto take = [&](const fs::path& at, bool is_folder) {
    const ino_t recorded = inode(at);
    fs::remove_all(at);
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (is_folder) {
        fs::create_directory(at);
        std::ofstream(at / "notes.txt") << "the user's";
      } else {
        std::ofstream(at) << "the user's";
      }
      if (inode(at) == recorded) return true;
      const fs::path aside = dir.path() / ("aside" + std::to_string(set_aside++));
      fs::rename(at, aside);
    }
    return false;
  };
  if (!take(file, false) || !take(folder, true)) GTEST_SKIP() << "the filesystem gave no freed inode out again";

  settle_staged_outputs(records.string());
  EXPECT_EQ(slurp(file), "the user's");
  EXPECT_EQ(slurp(folder / "notes.txt"), "the user's");
  EXPECT_EQ(entries(records), 0u);
  set_staged_output_records("");
}

}  // namespace
}  // namespace qv
