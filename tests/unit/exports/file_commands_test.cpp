// The files_ commands through the dispatcher: existence filtering, the dump format of a file by
// kind and extension, and the folders handed to a fake opener on the search path.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/ipc_harness.hpp"

namespace qv::test {
namespace {

// A file that cannot be opened gives an empty string and no error, which lets opened() poll for a
// log that is not there yet.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, closed at the semicolon, so the text has reached the file before the
// next statement runs.
void touch(const std::filesystem::path& p, std::string_view text = "x") { std::ofstream(p) << text; }

class FileCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { root = dir.path() / "files"; std::filesystem::create_directories(root); }

  TempDir dir;
  IpcHarness ipc;
  std::filesystem::path root;
};

TEST_F(FileCommandsTest, ExistKeepsOrderAndDuplicatesAndDropsWhatCannotBeRead) {
  const auto a = root / "a.sql";
  touch(a);
  std::filesystem::create_symlink(root / "gone", root / "broken");
  std::filesystem::create_directory(root / "sealed");
  // This has to come before the chmod to 0: without search permission on the folder, an ordinary
  // user could not create the entry.
  touch(root / "sealed" / "inner");
  ::chmod((root / "sealed").c_str(), 0);
  const Json paths = {a.string(), (root / "missing").string(), a.string(), (root / "broken").string(),
                      root.string(), (root / "sealed" / "inner").string(), ""};
  // Of the seven paths, the missing one, the broken link and the empty string drop out; the file
  // named twice stays twice and a folder counts as existing.
  Json expected = {a.string(), a.string(), root.string()};
  // Root ignores the permission bits; the sealed entry is then readable.
  if (::geteuid() == 0) expected.push_back((root / "sealed" / "inner").string());
  EXPECT_EQ(ipc.ok("files_exist", {{"paths", paths}}), expected);
  EXPECT_EQ(ipc.ok("files_exist", {{"paths", Json::array()}}), Json::array());
  ::chmod((root / "sealed").c_str(), 0755);
  // A string where the list belongs, or no list, is answered with a bare string, not with the
  // object of code and message that other refusals carry.
  EXPECT_TRUE(ipc.call("files_exist", {{"paths", "a"}}).value.is_string());
  EXPECT_TRUE(ipc.call("files_exist", Json::object()).value.is_string());
}

TEST_F(FileCommandsTest, DetectFormatByKindAndExtension) {
  for (const char* name : {"db.dump", "db.backup", "db.sql", "db.SQL", "db.tar.gz", "app.db", "backup", ".bashrc",
                           "x.bak", "x.rdb", "x.json", "dump.gz", "trailing."}) {
    // These files all hold the same five bytes, so differing formats among them can only come from
    // the kind and the name.
    touch(root / name, "12345");
  }
  // db.tar is a folder here, yet postgresql still answers tar from the name, while mongodb answers
  // directory for the same entry.
  std::filesystem::create_directory(root / "db.tar");
  std::filesystem::create_directory(root / "mongo_dump");
  struct Case {
    std::string type;
    std::string file;
    std::string format;
    std::string extension;
  };
  // The extension is what follows the last dot, with its case kept: db.tar.gz gives gz, and db.SQL
  // gives SQL, which then misses the sql match. A leading or trailing dot gives none, as .bashrc
  // and "trailing." show. Kinds differ on a name they do not know: sqlite falls back to binary,
  // while mssql, oracle and redis say unknown.
  const std::vector<Case> cases = {
      {"postgresql", "db.dump", "custom", "dump"},
      {"PG", "db.backup", "custom", "backup"},
      {"postgres", "db.sql", "plain", "sql"},
      {"postgresql", "db.SQL", "unknown", "SQL"},
      {"postgresql", "db.tar.gz", "unknown", "gz"},
      {"postgresql", "db.tar", "tar", "tar"},
      {"postgresql", "db.tar/", "tar", "tar"},
      {"cockroachdb", "db.sql", "crdb", "sql"},
      {"cockroachdb", "mongo_dump", "crdb", ""},
      {"mysql", "app.db", "sql", "db"},
      {"mariadb", "mongo_dump", "sql", ""},
      {"sqlite", "app.db", "binary", "db"},
      {"sqlite", "backup", "binary", ""},
      {"sqlite", "db.sql", "sql", "sql"},
      {"sqlite", ".bashrc", "binary", ""},
      {"sqlite", "trailing.", "binary", ""},
      {"mssql", "x.bak", "bak", "bak"},
      {"mssql", "db.sql", "unknown", "sql"},
      {"oracle", "db.sql", "sql", "sql"},
      {"oracle", "x.bak", "unknown", "bak"},
      {"redis", "x.rdb", "rdb", "rdb"},
      {"redis", "x.json", "json", "json"},
      {"redis", "db.sql", "unknown", "sql"},
      {"mongodb", "mongo_dump", "directory", ""},
      {"mongodb", "db.tar", "directory", "tar"},
      {"mongodb", "dump.gz", "archive", "gz"},
      {"redshift", "db.sql", "unknown", "sql"},
      {"clickhouse", "db.sql", "unknown", "sql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.file);
    const auto path = root / c.file;
    Json info = ipc.ok("files_detect_format", {{"filePath", path.string()}, {"databaseType", c.type}});
    EXPECT_EQ(keys_of(info), (std::vector<std::string>{"format", "size", "extension"}));
    EXPECT_EQ(info["format"], c.format);
    EXPECT_EQ(info["extension"], c.extension);
    // The size of a folder depends on the file system, so the expected value is read from stat and
    // not written down.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(info["size"], static_cast<std::uint64_t>(st.st_size));
  }
  // A file name that is not UTF-8 has no extension.
  const std::string odd = (root / "x.\xff").string();
  touch(odd);
  EXPECT_EQ(ipc.ok("files_detect_format", {{"filePath", odd}, {"databaseType", "sqlite"}})["extension"], "");
}

TEST_F(FileCommandsTest, DetectFormatRefusals) {
  // The kind is checked before the path is looked at.
  Json bad = ipc.err("files_detect_format", {{"filePath", "/no/such"}, {"databaseType", "pdf"}});
  EXPECT_EQ(bad["code"], "VALID_001");
  EXPECT_EQ(bad["message"], "Unknown database type: pdf");
  Json missing = ipc.err("files_detect_format", {{"filePath", (root / "none.sql").string()}, {"databaseType", "pg"}});
  EXPECT_EQ(missing["code"], "BACKUP_006");
  EXPECT_EQ(missing["message"], "File not found: No such file or directory (os error 2)");
  EXPECT_TRUE(ipc.call("files_detect_format", {{"filePath", 5}, {"databaseType", "pg"}}).value.is_string());
}

// A fake opener on the search path that appends its arguments, one per line, to a file.
class OpenerTest : public FileCommandsTest {
 protected:
  void SetUp() override {
    FileCommandsTest::SetUp();
    bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    log = dir.path() / "opened.txt";
    // Each argument gets its own line, so a path split at a space would show as several. The
    // closing done line marks a finished run, without which opened() could read half the output.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                           log.string() + "'\necho done >> '" + log.string() + "'\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // Saved before the change below; bin goes in front so that the fake is found before any
    // installed xdg-open.
    if (const char* p = std::getenv("PATH")) saved_path = p;
    ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }

  // The lines the opener wrote once it finished (it runs detached).
  std::string opened() {
    for (int i = 0; i < 500; ++i) {
      const std::string text = slurp(log);
      if (text.find("done\n") != std::string::npos) {
        // The script appends, so the log is removed to keep one case's lines out of the next.
        std::filesystem::remove(log);
        return text.substr(0, text.find("done\n"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "<opener never ran>";
  }

  std::filesystem::path bin;
  std::filesystem::path log;
  std::string saved_path;
};

TEST_F(OpenerTest, FoldersReachTheOpenerAsOneAbsoluteArgument) {
  const auto file = root / "report.csv";
  touch(file);
  // Passed through a shell unquoted, this name would split at its spaces and run touch.
  const auto odd = root / "-x; $(touch pwned) 'q'";
  std::filesystem::create_directory(odd);
  std::filesystem::create_symlink(file, root / "link.csv");
  // files_open_folder is expected to hand over the resolved path, files_reveal_in_folder the
  // parent as spelled; the two differ when the temporary folder lies behind a link.
  const std::string real_root = std::filesystem::canonical(root).string();
  struct Case {
    std::string command;
    std::string key;
    std::string path;
    std::string folder;
  };
  // Reveal takes the parent even when the path ends in a slash: files/ gives the folder above
  // files, not files itself. The root / has no parent and stands for itself.
  const std::vector<Case> cases = {
      {"files_open_folder", "path", root.string(), real_root},
      {"files_open_folder", "path", root.string() + "/", real_root},
      // A file is never handed to the opener (it would run it): its folder is opened.
      {"files_open_folder", "path", file.string(), real_root},
      {"files_open_folder", "path", odd.string(), std::filesystem::canonical(odd).string()},
      {"files_reveal_in_folder", "filePath", file.string(), root.string()},
      {"files_reveal_in_folder", "filePath", (root / "link.csv").string(), root.string()},
      {"files_reveal_in_folder", "filePath", root.string() + "/", root.parent_path().string()},
      {"files_reveal_in_folder", "filePath", odd.string(), root.string()},
      {"files_reveal_in_folder", "filePath", "/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.path);
    EXPECT_TRUE(ipc.ok(c.command, {{c.key, c.path}}).is_null());
    // opened() also waits for the detached run, so the next case cannot mix with this one.
    EXPECT_EQ(opened(), c.folder + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists(root / "pwned"));
}

TEST_F(OpenerTest, MissingPathsAndAMissingOpener) {
  const auto gone = (root / "gone").string();
  Json open = ipc.err("files_open_folder", {{"path", gone}});
  EXPECT_EQ(open["code"], "EXPORT_001");
  EXPECT_EQ(open["message"], "Path does not exist: " + gone);
  Json reveal = ipc.err("files_reveal_in_folder", {{"filePath", gone}});
  EXPECT_EQ(reveal["code"], "BACKUP_006");
  EXPECT_EQ(reveal["message"], "Path does not exist: " + gone);
  EXPECT_FALSE(std::filesystem::exists(log));

  ::setenv("PATH", (dir.path() / "empty").c_str(), 1);
  // PATH now names only a folder that was never created, so no opener can be found, while the path
  // given does exist; the error therefore comes from the launch.
  Json no_open = ipc.err("files_open_folder", {{"path", root.string()}});
  EXPECT_EQ(no_open["code"], "EXPORT_001");
  EXPECT_EQ(no_open["message"], "Failed to open folder: No such file or directory (os error 2)");
  Json no_reveal = ipc.err("files_reveal_in_folder", {{"filePath", root.string()}});
  EXPECT_EQ(no_reveal["code"], "BACKUP_001");
  EXPECT_EQ(no_reveal["message"], "Failed to show file in folder: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qv::test
