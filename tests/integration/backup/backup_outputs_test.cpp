// What a backup does to what is already at its output path, on the real engines: an earlier
// backup survives a failed run and a cancelled one byte for byte, and outputs that cannot be
// written (none, a FIFO, a device, a folder where a file goes, a folder of other files where a
// directory dump goes, the database itself) are refused
// before anything runs, leaving everything as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/process_runner.hpp"
#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"
#include "support/pg_admin.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

constexpr auto kHang = std::chrono::seconds(120);

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry of a folder (recursively) with its content, so "nothing changed" compares whole trees.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    const auto type = it->symlink_status().type();
    out[rel] = type == fs::file_type::regular ? slurp(it->path()) : "<" + std::to_string(static_cast<int>(type)) + ">";
  }
  return out;
}

void run_ok(const std::string& program, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  CliProcessRequest r;
  r.program = program;
  r.arguments = std::move(args);
  r.environment = std::move(env);
  const CliProcessOutput out = run_cli_process(r);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
}

// The lines of a tool's output.
std::vector<std::string> trimmed(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Waits (up to the hang time-out) until the check holds.
template <typename F>
bool eventually(F&& check) {
  const auto until = std::chrono::steady_clock::now() + kHang;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// One backup target: a connection, the request members of one format, and for each format the
// output's kind (a folder for the directory formats).
struct Format {
  std::string name;
  Json extra;
  bool folder = false;
};

class BackupOutputs : public ::testing::Test {
 protected:
  Json request(const std::string& id, const std::string& out, const Json& extra) const {
    Json config = {{"connectionId", id}, {"outputPath", out}};
    for (auto& [k, v] : extra.items()) config[k] = v;
    return {{"config", config}};
  }

  // An earlier backup at the output path: a file, or a directory dump (its toc.dat and a table's data file).
  fs::path earlier(const std::string& name, bool folder) {
    const fs::path out = dir.path() / name;
    if (folder) {
      fs::create_directory(out);
      std::ofstream(out / "toc.dat") << "PGDMP earlier";
      std::ofstream(out / "9999999.dat") << "earlier backup " << name;
    } else {
      std::ofstream(out, std::ios::binary) << "earlier backup " << name << std::string("\0\xff", 2);
    }
    return out;
  }

  // The refusals: none of them reaches the client (no history row) and none changes a byte.
  void expect_refusals(const std::string& id, const Format& f, const std::optional<std::string>& source = {}) {
    const std::size_t history_before = ipc.ok("backups_history_list", {{"connectionId", id}}).size();
    const fs::path fifo = dir.path() / ("fifo-" + f.name);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path other = f.folder ? dir.path() / ("file-" + f.name) : dir.path() / ("folder-" + f.name);
    if (f.folder) {
      std::ofstream(other) << "a file";
    } else {
      fs::create_directory(other);
      std::ofstream(other / "inside") << "kept";
    }
    std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Output path is empty"},
        {fifo.string(), "is a FIFO"},
        {"/dev/null", "is a character device"},
        {other.string(), f.folder ? "is a regular file" : "is a directory"},
    };
    if (f.folder) {
      // A folder of other files is no earlier backup: it is refused and keeps what it holds.
      const fs::path photos = dir.path() / ("photos-" + f.name);
      fs::create_directories(photos / "photos");
      std::ofstream(photos / "notes.txt") << "notes";
      std::ofstream(photos / "photos" / "p.jpg") << "jpeg";
      cases.emplace_back(photos.string(), "holds files that are not an earlier backup");
      // A toc.dat among them does not make them a dump.
      const fs::path toc = dir.path() / ("toc-" + f.name);
      fs::create_directories(toc / "photos");
      std::ofstream(toc / "toc.dat") << "PGDMP";
      std::ofstream(toc / "notes.txt") << "notes";
      std::ofstream(toc / "photos" / "p.jpg") << "jpeg";
      cases.emplace_back(toc.string(), "holds files that are not an earlier backup");
    }
    // The program's own files, by name and through a link to its folder.
    const fs::path data_link = dir.path() / ("data-" + f.name);
    fs::create_directory_symlink(ipc.data_dir(), data_link);
    cases.emplace_back((ipc.data_dir() / "quorvanta.db").string(), "program's own data folder");
    cases.emplace_back((data_link / "credential.key").string(), "program's own data folder");
    const std::string store = slurp(ipc.data_dir() / "quorvanta.db");
    const std::string key = slurp(ipc.data_dir() / "credential.key");
    if (source) {
      cases.emplace_back(*source, "own database file");
      cases.emplace_back(*source + "-wal", "own database file");
      cases.emplace_back(*source + "-journal", "own database file");
    }
    const auto before = tree(dir.path());
    for (const auto& [out, refusal] : cases) {
      const Json e = ipc.err("backups_start", request(id, out, f.extra));
      EXPECT_NE(e.dump().find(refusal), std::string::npos) << f.name << " " << out << ": " << e.dump();
    }
    EXPECT_EQ(tree(dir.path()), before) << f.name;
    EXPECT_EQ(slurp(ipc.data_dir() / "quorvanta.db"), store) << f.name;
    EXPECT_EQ(slurp(ipc.data_dir() / "credential.key"), key) << f.name;
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(ipc.ok("backups_history_list", {{"connectionId", id}}).size(), history_before) << f.name;
  }

  // A failed run over an earlier backup leaves it as it was, and nothing beside it.
  void expect_failure_keeps(const std::string& failing_id, const Format& f, const Json& failing_extra = Json::object()) {
    const fs::path out = earlier("failed-" + f.name, f.folder);
    Json extra = f.extra;
    for (auto& [k, v] : failing_extra.items()) extra[k] = v;
    const auto before = tree(dir.path());
    const IpcAnswer a = ipc.call("backups_start", request(failing_id, out.string(), extra));
    EXPECT_TRUE(!a.ok || !a.value["success"].get<bool>()) << f.name << ": " << a.value.dump();
    EXPECT_EQ(tree(dir.path()), before) << f.name << ": " << a.value.dump();
  }

  // A cancelled run (cancelled while `blocked` holds, after the event `started` when given) leaves
  // the earlier backup as it was.
  template <typename Blocked>
  void expect_cancel_keeps(const std::string& id, const Format& f, const std::string& started, Blocked&& blocked) {
    const fs::path out = earlier("cancelled-" + f.name, f.folder);
    const auto before = tree(dir.path());
    const std::size_t events_before = ipc.host->events().size();
    auto run = std::async(std::launch::async, [&] { return ipc.call("backups_start", request(id, out.string(), f.extra)); });
    ASSERT_TRUE(started.empty() || eventually([&] {
      const auto events = ipc.host->events();
      for (std::size_t i = events_before; i < events.size(); ++i) {
        if (events[i].name == "backup://progress" && events[i].payload["currentObject"] == started) return true;
      }
      return false;
    })) << f.name;
    ASSERT_TRUE(eventually(blocked)) << f.name;
    ipc.ok("backups_cancel");
    ASSERT_EQ(run.wait_for(kHang), std::future_status::ready) << f.name;
    const IpcAnswer a = run.get();
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_TRUE(a.value["cancelled"]) << f.name << ": " << a.value.dump();
    EXPECT_EQ(tree(dir.path()), before) << f.name;
  }

  // An output whose name is as long as a name may be (255 bytes) is written, and nothing staged
  // stays beside it.
  void expect_longest_name_works(const std::string& id, const Format& f) {
    const fs::path out = dir.path() / (f.name + std::string(255 - f.name.size(), 'n'));
    const Json ok = ipc.ok("backups_start", request(id, out.string(), f.extra));
    EXPECT_TRUE(ok["success"]) << f.name << ": " << ok.dump();
    EXPECT_TRUE(fs::exists(out)) << f.name;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_NE(entry.path().filename().string().rfind("." + f.name, 0), 0u) << entry.path();
    }
  }

  // The program's store and key, by identity and content: neither deleted nor replaced.
  struct ProgramFiles {
    ino_t store = 0;
    std::string key;
  };
  ProgramFiles program_files() {
    struct stat st {};
    EXPECT_EQ(::stat((ipc.data_dir() / "quorvanta.db").c_str(), &st), 0);
    return {st.st_ino, slurp(ipc.data_dir() / "credential.key")};
  }
  void expect_program_files(const ProgramFiles& before, const std::string& id) {
    const ProgramFiles now = program_files();
    EXPECT_EQ(now.store, before.store);
    EXPECT_EQ(now.key, before.key);
    EXPECT_NE(ipc.ok("connections_list").dump().find(id), std::string::npos);
  }

  // The entries of the folder that are not staged ones (those start with a dot).
  std::map<std::string, std::string> user_tree() {
    std::map<std::string, std::string> out;
    for (auto& [rel, content] : tree(dir.path())) {
      if (!rel.starts_with(".")) out[rel] = content;
    }
    return out;
  }

  // Puts the user's own thing at `out`: a folder of files, a file, or a link to a file.
  void take(const fs::path& out, const std::string& how) {
    if (how == "folder") {
      fs::create_directories(out / "photos");
      std::ofstream(out / "notes.txt") << "notes";
      std::ofstream(out / "photos" / "p.jpg", std::ios::binary) << std::string("\xff\xd8jpeg", 6);
    } else if (how == "file") {
      std::ofstream(out, std::ios::binary) << "the user's own file";
    } else {
      const fs::path target = dir.path() / ("linked-" + out.filename().string());
      std::ofstream(target, std::ios::binary) << "the file the link names";
      fs::create_symlink(target, out);
    }
  }

  // Runs that wait (`hold` .. `release` keeps the run waiting; `blocked` tells it waits) while the
  // user takes their output path, ended by a cancel, by a failure (`fail`, repeated until the run
  // ends: its session stopped on the server) or, for a folder of user files, by the run finishing
  // and finding it there: what the user put there stays byte for byte, nothing staged stays, the
  // store and the key are untouched. Then the output's folder swapped meanwhile for a link to the
  // data folder, the output named as the store: refused, and the store untouched.
  template <typename Blocked, typename Failing>
  void expect_taken_outputs_kept(const std::string& id, const Format& f, const std::function<void()>& hold,
                                 const std::function<void()>& release, Blocked&& blocked, Failing&& fail) {
    const ProgramFiles files = program_files();
    enum class End { Cancel, Fail, Finish };
    struct Case {
      std::string how;
      End end;
    };
    const std::vector<Case> cases = {{"folder", End::Cancel}, {"file", End::Cancel},  {"link", End::Cancel},
                                     {"folder", End::Fail},   {"file", End::Fail},    {"link", End::Fail},
                                     {"folder", End::Finish}};
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.how + " " + std::to_string(static_cast<int>(c.end)));
      const fs::path out = dir.path() / ("taken-" + std::to_string(n++) + "-" + f.name);
      hold();
      auto run = std::async(std::launch::async, [&] { return ipc.call("backups_start", request(id, out.string(), f.extra)); });
      ASSERT_TRUE(eventually(blocked));
      take(out, c.how);
      const auto before = user_tree();
      if (c.end == End::Cancel) ipc.ok("backups_cancel");
      if (c.end == End::Finish) release();
      while (run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (c.end == End::Fail) fail();
      }
      if (c.end != End::Finish) release();
      const IpcAnswer a = run.get();
      EXPECT_TRUE(!a.ok || a.value["cancelled"].get<bool>() || !a.value["success"].get<bool>()) << a.value.dump();
      if (c.end == End::Finish) {
        EXPECT_FALSE(a.ok) << a.value.dump();
        EXPECT_TRUE(a.value.dump().find("is a directory") != std::string::npos ||
                    a.value.dump().find("not an earlier backup") != std::string::npos)
            << a.value.dump();
      }
      EXPECT_EQ(user_tree(), before);
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("." + out.filename().string())) << entry.path();
      }
      expect_program_files(files, id);
    }
    // The output's folder becomes a link to the data folder while the run waits.
    const fs::path parent = dir.path() / ("swapped-" + f.name);
    const fs::path moved = dir.path() / ("moved-" + f.name);
    fs::create_directory(parent);
    hold();
    auto run = std::async(std::launch::async, [&] {
      return ipc.call("backups_start", request(id, (parent / "quorvanta.db").string(), f.extra));
    });
    ASSERT_TRUE(eventually(blocked));
    fs::rename(parent, moved);
    fs::create_directory_symlink(ipc.data_dir(), parent);
    release();
    ASSERT_EQ(run.wait_for(kHang), std::future_status::ready);
    const IpcAnswer a = run.get();
    EXPECT_FALSE(a.ok) << a.value.dump();
    EXPECT_NE(a.value.dump().find("program's own data folder"), std::string::npos) << a.value.dump();
    expect_program_files(files, id);
    // What the run had staged went with it, from the folder it was made in.
    EXPECT_TRUE(fs::is_empty(moved)) << f.name;
  }

  IpcHarness ipc;
  TempDir dir;
};

TEST_F(BackupOutputs, PostgresEveryFormat) {
  Json form;
  std::string database;
  QV_REQUIRE_PG_FORM(form, database);
  const PgLogin login = pg_login_of(form, database);
  const std::string own = "e57_out_" + std::to_string(::getpid());
  const std::string id = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("cli_databases_create", {{"connectionId", id}, {"databaseName", own}});
  {
    AdminSession setup(login, own);
    setup.exec("CREATE TABLE t (id int, v text); INSERT INTO t SELECT g, md5(g::text) FROM generate_series(1, 100) g");
  }
  const std::vector<Format> formats = {{"custom", {{"database", own}, {"postgres", {{"format", "custom"}}}}},
                                       {"plain", {{"database", own}, {"postgres", {{"format", "plain"}}}}},
                                       {"tar", {{"database", own}, {"postgres", {{"format", "tar"}}}}},
                                       {"directory", {{"database", own}, {"postgres", {{"format", "directory"}}}}, true}};
  for (const Format& f : formats) {
    SCOPED_TRACE(f.name);
    expect_refusals(id, f);
    expect_failure_keeps(id, f, {{"database", own + "_missing"}});
    {
      AdminSession holder(login, own);
      holder.exec("BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE");
      AdminSession watch(login, own);
      // Its first tool (the size query or pg_dump) waits on the lock.
      expect_cancel_keeps(id, f, "", [&] {
        return watch.value("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                           "WHERE c.relname = 't' AND NOT l.granted") != "0";
      });
      holder.exec("ROLLBACK");
    }
    {
      AdminSession holder(login, own);
      AdminSession watch(login, own);
      const std::string waiting = "FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname = 't' AND NOT l.granted";
      expect_taken_outputs_kept(
          id, f, [&] { holder.exec("BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE"); }, [&] { holder.exec("ROLLBACK"); },
          [&] { return watch.value("SELECT count(*) " + waiting) != "0"; },
          [&] { watch.value("SELECT count(pg_terminate_backend(l.pid)) " + waiting); });
    }
    // And a run that succeeds replaces the earlier backup.
    const fs::path out = earlier("ok-" + f.name, f.folder);
    const Json ok = ipc.ok("backups_start", request(id, out.string(), f.extra));
    EXPECT_TRUE(ok["success"]) << ok.dump();
    if (f.folder) {
      EXPECT_FALSE(fs::exists(out / "9999999.dat"));
      EXPECT_TRUE(fs::exists(out / "toc.dat"));
    } else {
      EXPECT_EQ(slurp(out).find("earlier backup"), std::string::npos);
    }
    expect_longest_name_works(id, f);
  }
  AdminSession cleanup(login, database);
  cleanup.exec_quietly("DROP DATABASE IF EXISTS \"" + own + "\"");
}

TEST_F(BackupOutputs, Mariadb) {
  std::string host, port, user, password, ca;
  QV_REQUIRE_SERVER(host, "QV_TEST_MYSQL_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_MYSQL_PORT");
  QV_REQUIRE_SERVER(user, "QV_TEST_MYSQL_USER");
  QV_REQUIRE_SERVER(password, "QV_TEST_MYSQL_PASSWORD");
  QV_REQUIRE_SERVER(ca, "QV_TEST_MYSQL_CA");
  const std::vector<std::string> login = {"--host=" + host, "--port=" + port, "--protocol=TCP", "--ssl",
                                          "--ssl-verify-server-cert", "--ssl-ca=" + ca, "--user=" + user};
  const std::map<std::string, std::string> env = {{"MYSQL_PWD", password}};
  auto sql = [&](const std::string& text) {
    std::vector<std::string> args = login;
    args.insert(args.end(), {"--batch", "--skip-column-names", "-e", text});
    CliProcessRequest r;
    r.program = "mariadb";
    r.arguments = args;
    r.environment = env;
    return run_cli_process(r).stdout_text;
  };
  const std::string own = "e57_out_" + std::to_string(::getpid());
  Json config{{"type", "mariadb"}, {"host", host}, {"port", std::stoi(port)}, {"database", own},
              {"auth", {{"type", "password"}, {"username", user}, {"password", password}}},
              {"ssl", {{"mode", "verify-full"}, {"caCert", ca}}}};
  const std::string id = ipc.ok("connections_create", {{"data", {{"name", "m"}, {"type", "mariadb"}, {"config", config}}}})["id"];
  ipc.ok("cli_databases_create", {{"connectionId", id}, {"databaseName", own}});
  sql("CREATE TABLE `" + own + "`.t (id INT, v VARCHAR(20)); INSERT INTO `" + own + "`.t VALUES (1, 'x');");
  const Format f{"sql", Json::object()};
  expect_refusals(id, f);
  expect_failure_keeps(id, f, {{"database", own + "_missing"}});
  // A session holding the table's write lock (until `release`) keeps a dump waiting.
  const auto hold_table = [&](std::atomic<bool>& release) {
    auto holder = std::async(std::launch::async, [&] {
      CliProcessRequest r;
      r.program = "mariadb";
      r.arguments = login;
      r.arguments.insert(r.arguments.end(), {"-e", "LOCK TABLES `" + own + "`.t WRITE; SELECT SLEEP(600) AS `" + own + "_holder`;"});
      r.environment = env;
      r.cancelled = [&] { return release.load(); };
      try {
        run_cli_process(r);
      } catch (const ProcessError&) {
      }
    });
    EXPECT_TRUE(eventually([&] {
      return sql("SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(600) AS `" + own + "_holder`%'") != "0\n";
    }));
    return holder;
  };
  {
    std::atomic<bool> release{false};
    auto holder = hold_table(release);
    expect_cancel_keeps(id, f, "Starting mariadb-dump...", [&] {
      return sql("SELECT count(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE 'Waiting for table%' AND DB = '" +
                 own + "'") != "0\n";
    });
    release = true;
    holder.wait();
  }
  {
    std::atomic<bool> release{false};
    std::future<void> holder;
    const std::string waiting = "FROM information_schema.PROCESSLIST WHERE STATE LIKE 'Waiting for table%' AND DB = '" + own + "'";
    expect_taken_outputs_kept(
        id, f,
        [&] {
          release = false;
          holder = hold_table(release);
        },
        [&] {
          // The lock goes with the holder's session (found by its alias: never another test's).
          for (const std::string& pid :
               trimmed(sql("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(600) AS `" + own + "_holder`%'"))) {
            sql("KILL " + pid);
          }
          release = true;
          holder.wait();
        },
        [&] { return sql("SELECT count(*) " + waiting) != "0\n"; },
        [&] {
          for (const std::string& pid : trimmed(sql("SELECT ID " + waiting))) sql("KILL " + pid);
        });
  }
  sql("DROP DATABASE IF EXISTS `" + own + "`");
}

TEST_F(BackupOutputs, SqliteBothFormats) {
  const std::string file = (dir.path() / "app.db").string();
  run_ok("sqlite3", {file, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t (v) VALUES ('x');"});
  const std::string id = ipc.connect_sqlite("app", file);
  const std::string broken = (dir.path() / "broken.db").string();
  std::ofstream(broken) << std::string(4096, 'x');
  const std::string broken_id =
      ipc.ok("connections_create", {{"data", {{"name", "broken"}, {"type", "sqlite"},
                                              {"config", {{"type", "sqlite"}, {"filePath", broken}}}}}})["id"];
  const std::string db_bytes = slurp(file);
  for (const Format& f : {Format{"binary_copy", {{"sqlite", {{"format", "binary_copy"}}}}},
                          Format{"sql_dump", {{"sqlite", {{"format", "sql_dump"}}}}}}) {
    SCOPED_TRACE(f.name);
    expect_refusals(id, f, file);
    expect_failure_keeps(broken_id, f);
    EXPECT_EQ(slurp(file), db_bytes);
    expect_longest_name_works(id, f);
  }
}

TEST_F(BackupOutputs, RedisKeyLevel) {
  std::string host, port, password;
  QV_REQUIRE_SERVER(host, "QV_TEST_REDIS_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_REDIS_PORT");
  QV_REQUIRE_SERVER(password, "QV_TEST_REDIS_PASSWORD");
  auto make = [&](const std::string& pw) {
    Json config{{"type", "redis"}, {"host", host}, {"port", std::stoi(port)}, {"auth", {{"type", "password"}, {"password", pw}}}};
    return ipc.ok("connections_create", {{"data", {{"name", "r" + pw}, {"type", "redis"}, {"config", config}}}})["id"].get<std::string>();
  };
  const std::string id = make(password);
  const std::string wrong = make(password + "-wrong");
  const Format f{"key_level", {{"redis", {{"databaseNumber", 13}, {"keyPattern", "e57out:" + std::to_string(::getpid()) + ":*"}}}}};
  expect_refusals(id, f);
  expect_failure_keeps(wrong, f);
}

}  // namespace
}  // namespace qv::test
