// A backup tool writes only into the output the program made and holds: when the output's folder
// becomes a link to the program's data folder, or a link takes the staged output's name, while the
// tool waits to start, the data folder gains nothing, the store still opens, and the user's files
// stay byte for byte. The tool waits on a lock the test holds (a wrapper in front of the real one).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/process_runner.hpp"
#include "support/eventually.hpp"
#include "support/ipc_harness.hpp"
#include "support/mariadb_cli.hpp"
#include "support/pg_admin.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names below a folder (recursively), with the contents of its files but the store's own
// (its rows change with every run) and its journal and log beside it.
std::map<std::string, std::string> names_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(dir).string();
    if (rel.starts_with("quorvanta.db")) continue;
    out[rel] = it->symlink_status().type() == fs::file_type::regular ? slurp(it->path()) : "<entry>";
  }
  return out;
}

// A tool put before the real one on the search path: it says it waits, waits on the lock, then
// runs the real tool (or, with `body`, the shell text instead) with its arguments.
class WaitingTool {
 public:
  WaitingTool(const fs::path& bin, const std::string& tool, const std::string& body = {})
      : lock_path_(bin / (tool + ".lock")), mark_(bin / (tool + ".waiting")) {
    fs::create_directories(bin);
    const std::string real = find_program_on_path(tool).value_or(fs::path("/usr/bin/" + tool)).string();
    std::ofstream(bin / tool) << "#!/bin/sh\n: > '" << mark_.string() << "'\nflock '" << lock_path_.string()
                              << "' true\n"
                              << (body.empty() ? "exec '" + real + "' \"$@\"\n" : body);
    fs::permissions(bin / tool, fs::perms::owner_all);
    lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  ~WaitingTool() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  WaitingTool(const WaitingTool&) = delete;
  WaitingTool& operator=(const WaitingTool&) = delete;

  void hold() {
    fs::remove(mark_);
    EXPECT_EQ(::flock(lock_fd_, LOCK_EX), 0);
  }
  bool waiting() const { return fs::exists(mark_); }
  void release() { EXPECT_EQ(::flock(lock_fd_, LOCK_UN), 0); }

 private:
  fs::path lock_path_;
  fs::path mark_;
  int lock_fd_ = -1;
};

class SearchPathFirst {
 public:
  explicit SearchPathFirst(const fs::path& bin) : saved_(std::getenv("PATH")) {
    ::setenv("PATH", (bin.string() + ":" + saved_).c_str(), 1);
  }
  ~SearchPathFirst() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

class HeldOutput : public ::testing::Test {
 protected:
  // Both ways a run's output could be sent elsewhere while its tool waits to start, for one
  // engine and format: the run ends without success, and nothing but its own output changed.
  void expect_written_only_into_its_output(const std::string& id, const std::string& format, const Json& extra,
                                           bool folder, WaitingTool& tool) {
    for (const std::string how : {"folder-link", "staged-link"}) {
      SCOPED_TRACE(format + " / " + how);
      const fs::path out_dir = dir.path() / (format + "-" + how);
      fs::create_directories(out_dir);
      std::ofstream(out_dir / "notes.txt", std::ios::binary) << "the user's notes " << how;
      const fs::path out = out_dir / ("backup." + format);
      const auto data_before = names_below(ipc.data_dir());
      const auto user_before = names_below(out_dir);
      tool.hold();
      Json config = {{"connectionId", id}, {"outputPath", out.string()}};
      for (auto& [k, v] : extra.items()) config[k] = v;
      auto run = std::async(std::launch::async, [&] { return ipc.call("backups_start", {{"config", config}}); });
      ASSERT_TRUE(eventually([&] { return tool.waiting(); })) << "the tool never started";
      const fs::path moved = dir.path() / (format + "-" + how + "-moved");
      if (how == "folder-link") {
        fs::rename(out_dir, moved);
        fs::create_directory_symlink(ipc.data_dir(), out_dir);
      } else {
        fs::path staged;
        for (const auto& entry : fs::directory_iterator(out_dir)) {
          if (entry.path().filename().string().starts_with(".backup.")) staged = entry.path();
        }
        ASSERT_FALSE(staged.empty()) << "nothing staged";
        fs::remove_all(staged);
        if (folder) fs::create_directory_symlink(ipc.data_dir(), staged);
        else fs::create_symlink(ipc.data_dir() / "quorvanta.db", staged);
      }
      tool.release();
      ASSERT_EQ(run.wait_for(120s), std::future_status::ready);
      const IpcAnswer a = run.get();
      EXPECT_TRUE(!a.ok || !a.value.value("success", false)) << a.value.dump();
      EXPECT_EQ(names_below(ipc.data_dir()), data_before);
      // The store opens and reads.
      CliProcessRequest check{.program = "sqlite3",
                              .arguments = {(ipc.data_dir() / "quorvanta.db").string(), "PRAGMA quick_check;"}};
      const CliProcessOutput checked = run_cli_process(check);
      EXPECT_EQ(checked.stdout_text, "ok\n") << checked.stderr_text;
      EXPECT_NE(ipc.ok("connections_list").dump().find(id), std::string::npos);
      if (how == "folder-link") {
        fs::remove(out_dir);
        fs::rename(moved, out_dir);
        EXPECT_EQ(names_below(out_dir), user_before);
      } else {
        auto user_after = names_below(out_dir);
        std::erase_if(user_after, [](const auto& entry) { return entry.first.starts_with(".backup."); });
        EXPECT_EQ(user_after, user_before);
      }
    }
  }

  TempDir dir;
  IpcHarness ipc;
};

TEST_F(HeldOutput, PostgresEveryFormat) {
  Json form;
  std::string database;
  QV_REQUIRE_PG_FORM(form, database);
  const PgLogin login = pg_login_of(form, database);
  const std::string own = "i93_held_" + std::to_string(::getpid());
  AdminSession admin(login, database);
  admin.exec_quietly("DROP DATABASE IF EXISTS \"" + own + "\"");
  admin.exec("CREATE DATABASE \"" + own + "\"");
  {
    AdminSession setup(login, own);
    setup.exec("CREATE TABLE t (id int, v text); INSERT INTO t SELECT g, md5(g::text) FROM generate_series(1, 50) g");
  }
  WaitingTool tool(dir.path() / "bin", "pg_dump");
  const SearchPathFirst path(dir.path() / "bin");
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  for (const std::string format : {"custom", "plain", "tar", "directory"}) {
    expect_written_only_into_its_output(id, format, {{"database", own}, {"postgres", {{"format", format}}}},
                                        format == "directory", tool);
  }
  admin.exec_quietly("DROP DATABASE IF EXISTS \"" + own + "\"");
}

TEST_F(HeldOutput, Mariadb) {
  std::string host, port, user, password;
  QV_REQUIRE_SERVER(host, "QV_TEST_MYSQL_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_MYSQL_PORT");
  QV_REQUIRE_SERVER(user, "QV_TEST_MYSQL_USER");
  QV_REQUIRE_SERVER(password, "QV_TEST_MYSQL_PASSWORD");
  WaitingTool tool(dir.path() / "bin", "mariadb-dump");
  const SearchPathFirst path(dir.path() / "bin");
  const std::string id = ipc.ok("connections_create", {{"data", test_server_form("mariadb")}})["id"];
  const std::string own = "i93_held_" + std::to_string(::getpid());
  const MariadbCli mariadb{host, port, user, password};
  const auto sql = [&](const std::string& text) { mariadb.value(text); };
  sql("DROP DATABASE IF EXISTS `" + own + "`; CREATE DATABASE `" + own + "`; CREATE TABLE `" + own +
      "`.t (id INT); INSERT INTO `" + own + "`.t VALUES (1);");
  expect_written_only_into_its_output(id, "sql", {{"database", own}}, false, tool);
  sql("DROP DATABASE IF EXISTS `" + own + "`");
}

// The MongoDB road with a stand-in dump tool that writes where its arguments say.
TEST_F(HeldOutput, MongodbBothFormats) {
  std::string host, port;
  QV_REQUIRE_SERVER(host, "QV_TEST_MONGO_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_MONGO_PORT");
  const std::string body =
      "prev=\nfor a in \"$@\"; do\n"
      "  case \"$a\" in --archive=*) printf 'archive' > \"${a#--archive=}\" || exit 1;; esac\n"
      "  if [ \"$prev\" = --out ]; then mkdir -p \"$a/db\" && printf 'bson' > \"$a/db/c.bson\" || exit 1; fi\n"
      "  prev=\"$a\"\ndone\nexit 0\n";
  WaitingTool tool(dir.path() / "bin", "mongodump", body);
  const SearchPathFirst path(dir.path() / "bin");
  const Json form = {{"name", "mongo"},
                     {"type", "mongodb"},
                     {"config", {{"type", "mongodb"}, {"host", host}, {"port", std::stoi(port)}}}};
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  for (const std::string format : {"archive", "directory"}) {
    expect_written_only_into_its_output(id, format, {{"serverMajor", 7}, {"mongodb", {{"format", format}}}},
                                        format == "directory", tool);
  }
}

}  // namespace
}  // namespace qv::test
