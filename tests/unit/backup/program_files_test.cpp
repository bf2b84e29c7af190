// No output a caller names reaches the program's own files: every backup engine and format and
// every export command and format refuse the data folder and everything in it, however the path
// is spelled, before anything is written; the store and the key stay byte for byte, and the next
// start still has every connection.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/ipc_harness.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> names_below(const fs::path& dir) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

Json connection_form(const std::string& name, const std::string& type, Json config) {
  config["type"] = type;
  return {{"data", {{"name", name}, {"type", type}, {"config", config}}}};
}

TEST(ProgramFiles, NoOutputCommandWritesIntoTheDataFolderHoweverItIsSpelled) {
  TempDir dir;
  IpcHarness ipc;
  const fs::path data = ipc.data_dir();
  const fs::path db = dir.path() / "app.db";
  const std::string sqlite = ipc.connect_sqlite("app", db.string());
  exec_sql(ipc, sqlite, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  exec_sql(ipc, sqlite, "INSERT INTO t (v) VALUES ('x')");
  const Json server = {{"host", "127.0.0.1"}, {"port", 1}, {"database", "shop"},
                       {"auth", {{"type", "password"}, {"username", "u"}, {"password", "secret-pw"}}}};
  std::map<std::string, std::string> ids;
  for (const char* type : {"postgresql", "mysql", "mariadb", "mongodb", "redis", "mssql", "oracle", "cockroachdb"}) {
    ids[type] = ipc.ok("connections_create", connection_form(type, type, server))["id"];
  }
  ids["sqlite"] = sqlite;
  const std::string url_before = ipc.ok("connections_url", {{"id", ids["postgresql"]}}).dump();

  // One request per engine and format (the cockroach one copies its collection to this machine).
  const std::vector<std::pair<std::string, Json>> backups = {
      {"postgresql", {{"postgres", {{"format", "custom"}}}}},
      {"postgresql", {{"postgres", {{"format", "plain"}}}}},
      {"postgresql", {{"postgres", {{"format", "tar"}}}}},
      {"postgresql", {{"postgres", {{"format", "directory"}}}}},
      {"mysql", Json::object()},
      {"mariadb", Json::object()},
      {"mongodb", {{"mongodb", {{"format", "archive"}}}}},
      {"mongodb", {{"mongodb", {{"format", "directory"}}}}},
      {"redis", {{"redis", {{"method", "key_level"}}}}},
      {"redis", {{"redis", {{"method", "rdb_snapshot"}}}}},
      {"mssql", Json::object()},
      {"oracle", Json::object()},
      {"cockroachdb", {{"cockroachdb", {{"copyToHost", true}}}}},
      {"sqlite", {{"sqlite", {{"format", "binary_copy"}}}}},
      {"sqlite", {{"sqlite", {{"format", "sql_dump"}}}}},
  };
  const auto backup_args = [&](const std::string& engine, const Json& extra, const std::string& out) {
    Json config = {{"connectionId", ids[engine]}, {"outputPath", out}};
    for (auto& [k, v] : extra.items()) config[k] = v;
    return Json{{"config", config}};
  };
  const auto export_calls = [&](const std::string& out) {
    std::vector<std::pair<std::string, Json>> calls;
    for (const char* format : {"csv", "json", "sql", "excel"}) {
      const Json options = {{"filePath", out}};
      calls.push_back({"exports_query", {{"connectionId", sqlite}, {"query", "SELECT * FROM t"}, {"databaseName", "main"},
                                         {"format", format}, {"options", options}}});
      calls.push_back({"exports_table", {{"connectionId", sqlite}, {"databaseName", "main"}, {"table", "t"},
                                         {"format", format}, {"options", options}}});
      calls.push_back({"exports_tables", {{"connectionId", sqlite}, {"databaseName", "main"}, {"format", format},
                                          {"tables", Json::array({{{"table", "t"}, {"filePath", out}}})}}});
    }
    calls.push_back({"exports_database", {{"connectionId", sqlite}, {"databaseName", "main"}, {"options", {{"filePath", out}}}}});
    return calls;
  };

  // The spellings: by name, through "..", a folder that does not exist yet, a link to the folder,
  // a link to the key, a dangling link into the folder, a hard link of the store, the process's
  // root and working folder, an open descriptor of the store, and the folder itself.
  fs::create_symlink(data, dir.path() / "data-link");
  fs::create_symlink(data / "credential.key", dir.path() / "key-link");
  fs::create_symlink(data / "fresh.csv", dir.path() / "dangling");
  fs::create_hard_link(data / "quorvanta.db", dir.path() / "hard.db");
  const int store_fd = ::open((data / "quorvanta.db").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(store_fd, 0);
  WorkingDirectory cwd(dir.path());
  const std::string pid = std::to_string(::getpid());
  const std::vector<std::string> spellings = {
      (data / "quorvanta.db").string(),
      (data / "credential.key").string(),
      (data / "quorvanta.db-journal").string(),
      (data / "staged-outputs" / ".." / "quorvanta.db").string(),
      (data / "not-yet" / ".." / "credential.key").string(),
      (data / "not-yet" / "out.csv").string(),
      (dir.path() / "data-link" / "quorvanta.db").string(),
      (dir.path() / "key-link").string(),
      (dir.path() / "dangling").string(),
      (dir.path() / "hard.db").string(),
      "/proc/self/root" + (data / "credential.key").string(),
      "/proc/" + pid + "/cwd/" + fs::relative(data, dir.path()).string() + "/quorvanta.db",
      "/proc/self/fd/" + std::to_string(store_fd),
      data.string(),
  };

  const std::string store_bytes = slurp(data / "quorvanta.db");
  const std::string key_bytes = slurp(data / "credential.key");
  const std::set<std::string> entries = names_below(data);
  const std::size_t history = ipc.ok("backups_history_list", Json::object()).size();
  for (const std::string& out : spellings) {
    SCOPED_TRACE(out);
    for (const auto& [engine, extra] : backups) {
      const Json e = ipc.err("backups_start", backup_args(engine, extra, out));
      EXPECT_EQ(e["code"], "BACKUP_001") << engine << " " << extra.dump() << ": " << e.dump();
      EXPECT_EQ(e["message"], "The output path is in the program's own data folder: " + out) << engine << " " << extra.dump();
    }
    for (const auto& [command, args] : export_calls(out)) {
      const Json e = ipc.err(command, args);
      EXPECT_EQ(e["code"], "EXPORT_001") << command << " " << args.dump() << ": " << e.dump();
      EXPECT_EQ(e["message"], "The output path is in the program's own data folder: " + out) << command << " " << args.dump();
    }
  }
  ::close(store_fd);
  EXPECT_EQ(slurp(data / "quorvanta.db"), store_bytes);
  EXPECT_EQ(slurp(data / "credential.key"), key_bytes);
  EXPECT_EQ(names_below(data), entries);
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "fresh.csv")));
  EXPECT_EQ(ipc.ok("backups_history_list", Json::object()).size(), history);

  // A folder beside the data folder, and a name that only begins like it, are outputs like any other.
  const fs::path beside = data.string() + "-exports";
  ASSERT_TRUE(ipc.call("exports_query", {{"connectionId", sqlite}, {"query", "SELECT * FROM t"}, {"databaseName", "main"},
                                         {"format", "csv"}, {"options", {{"filePath", (beside / "t.csv").string()}}}})
                  .ok);
  EXPECT_EQ(slurp(beside / "t.csv"), "id,v\r\n1,x\r\n");
  EXPECT_TRUE(ipc.ok("backups_start", backup_args("sqlite", {{"sqlite", {{"format", "sql_dump"}}}},
                                                  (beside / "t.sql").string()))["success"]);
  fs::remove_all(beside);

  // The next start reads the store with every connection and its secrets.
  ipc.restart();
  const Json listed = ipc.ok("connections_list");
  EXPECT_EQ(listed.size(), ids.size());
  EXPECT_EQ(ipc.ok("connections_url", {{"id", ids["postgresql"]}}).dump(), url_before);
  ipc.ok("connections_connect", {{"id", sqlite}});
  EXPECT_EQ(exec_sql(ipc, sqlite, "SELECT v FROM t")["rows"][0][0], "x");
}

}  // namespace
}  // namespace qv::test
