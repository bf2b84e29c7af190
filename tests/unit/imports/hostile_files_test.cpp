// Files that are not what a reader expects, named in every command that reads or writes a path
// the user gives: FIFOs, devices, a directory, a 2 GB sparse file, JSON nested a million deep.
// They run through one qv-ipc process limited to 256 MB of address space; each answers an error
// in time, the process stays alive and the next call works.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/ipc_harness.hpp"
#include "support/ipc_process.hpp"
#include "support/json/json_input.hpp"

namespace qv::test {
namespace {

struct Call {
  std::string cmd;
  Json args;
  std::string expect;  // the start of the error message; empty: the call must succeed
};

// Runs the calls one after another (--serial) through a fresh qv-ipc over `data`; the answers by
// call number.
std::map<int, Json> run_qv_ipc(const std::filesystem::path& dir, const std::vector<Call>& calls,
                               const std::string& limit) {
  const auto input = dir / "in.jsonl";
  const auto output = dir / "out.jsonl";
  {
    std::ofstream in(input);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      in << Json{{"id", i + 1}, {"cmd", calls[i].cmd}, {"args", calls[i].args}}.dump() << "\n";
    }
  }
  // The guard only ends a hung run: the 2 GB file is read through several times, which takes
  // minutes under a sanitizer on a busy machine.
  const std::string command = "timeout 540 " + limit + " '" + std::string(QV_IPC_BINARY) + "' --serial --data-dir '" +
                              (dir / "data").string() + "' --no-reveal-fallback < '" + input.string() + "' > '" +
                              output.string() + "' 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << "qv-ipc did not end cleanly";
  std::ifstream out(output);
  std::map<int, Json> answers;
  for (std::string line; std::getline(out, line);) {
    if (line.empty() || line.front() != '{') continue;  // the migration lines
    Json j = parse_json_checked(line, kMaxWrittenJsonDepth);
    if (j.contains("id") && j["id"].is_number()) answers[j["id"].get<int>()] = j;
  }
  return answers;
}

std::string message_of(const Json& answer) {
  if (!answer.contains("err")) return "";
  const Json& e = answer["err"];
  return e.is_object() ? e.value("message", "") : e.dump();
}

TEST(HostileFiles, EveryPathReaderAnswersInTimeUnderAMemoryLimit) {
  TempDir dir;
  const std::string fifo = (dir.path() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = (dir.path() / "folder").string();
  std::filesystem::create_directory(folder);
  const std::string sparse = (dir.path() / "nul.bin").string();
  { std::ofstream touch(sparse); }
  ASSERT_EQ(::truncate(sparse.c_str(), 2ll << 30), 0);
  // A million levels wherever a reader takes a value: the document, an item, a member's value.
  const std::size_t deep = 1000000;
  const std::vector<std::pair<std::string, std::string>> nested = {
      {"top", std::string(deep, '[') + std::string(deep, ']')},
      {"item", "[{\"id\":1,\"t\":" + [&] {
         std::string s;
         for (std::size_t i = 0; i < deep; ++i) s += "{\"a\":";
         return s + "1" + std::string(deep, '}');
       }() + "}]"},
      {"member", "{\"id\":" + std::string(deep, '[') + std::string(deep, ']') + "}"},
      {"later_item", "[{\"id\":1},[" + std::string(deep, '[') + std::string(deep, ']') + "]]"},
  };
  std::vector<std::string> nested_files;
  for (const auto& [name, text] : nested) {
    nested_files.push_back((dir.path() / (name + ".json")).string());
    std::ofstream(nested_files.back()) << text;
  }
  const std::string db = (dir.path() / "t.db").string();

  // The connection and its table, made without a limit.
  auto made = run_qv_ipc(dir.path(),
                         {{"connections_create",
                           {{"data", {{"name", "t"}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", db}}}}}},
                           ""}},
                         "");
  ASSERT_TRUE(made[1].contains("ok")) << made[1];
  const std::string id = made[1]["ok"]["id"];

  const std::vector<std::string> not_regular = {fifo, "/dev/zero", "/dev/urandom", folder};
  auto kind = [&](const std::string& path) -> std::string {
    if (path == fifo) return "a FIFO";
    if (path == folder) return "a directory";
    return "a character device";
  };
  auto refusal = [&](const std::string& path) { return "'" + path + "' is " + kind(path) + ", not a regular file"; };
  auto import_config = [&](const std::string& path, const char* format) {
    return Json{{"config",
                 {{"connectionId", id}, {"tableName", "t"}, {"filePath", path}, {"format", format},
                  {"options", Json::object()}}}};
  };
  auto preview = [](const std::string& path, const char* format) {
    return Json{{"filePath", path}, {"format", format}, {"limit", 5}};
  };
  auto export_to = [&](const std::string& path) {
    return Json{{"connectionId", id}, {"query", "SELECT * FROM t"}, {"databaseName", "main"}, {"format", "CSV"},
                {"options", {{"filePath", path}}}};
  };
  auto tls_test = [](const char* type, int port, const std::string& ca) {
    return Json{{"request",
                 {{"name", "tls"},
                  {"type", type},
                  {"config",
                   {{"type", type}, {"host", "127.0.0.1"}, {"port", port}, {"database", "d"},
                    {"auth", {{"type", "password"}, {"username", "u"}, {"password", "p"}}},
                    {"ssl", {{"mode", "require"}, {"caCert", ca}}}}}}}};
  };

  std::vector<Call> calls = {
      {"settings_set", {{"key", "import.max_record_bytes"}, {"value", "1048576"}}, ""},
      {"connections_connect", {{"id", id}}, ""},
      {"db_queries_execute", {{"connectionId", id}, {"query", "CREATE TABLE t (id INTEGER, t TEXT)"}}, ""},
  };
  for (const auto& path : not_regular) {
    calls.push_back({"imports_preview", preview(path, "csv"), "Failed to read file: " + refusal(path)});
    calls.push_back({"imports_preview", preview(path, "json"), "Failed to read JSON file: " + refusal(path)});
    calls.push_back({"imports_preview_sql", {{"filePath", path}}, "Failed to read SQL file: " + refusal(path)});
    calls.push_back({"imports_from_csv", import_config(path, "csv"), "Failed to read file: " + refusal(path)});
    calls.push_back({"imports_from_json", import_config(path, "json"), "Failed to read JSON file: " + refusal(path)});
    calls.push_back({"imports_from_sql", {{"connectionId", id}, {"filePath", path}}, "Failed to read file: " + refusal(path)});
    calls.push_back({"connections_test", tls_test("redis", 1, path), "Failed to read TLS certificate '" + path + "'"});
    calls.push_back({"connections_test", tls_test("postgresql", 1, path), "Failed to read TLS file '" + path + "'"});
  }
  for (const auto& path : {fifo, std::string("/dev/zero")}) {
    calls.push_back({"exports_query", export_to(path), "Export path is not a regular file: " + path});
  }
  // 2 GB of NUL bytes: one endless record, never a success.
  const std::string record = "CSV record on line 1 is longer than 1048576 bytes";
  calls.push_back({"imports_preview", preview(sparse, "csv"), record});
  calls.push_back({"imports_from_csv", import_config(sparse, "csv"), record});
  calls.push_back({"imports_preview", preview(sparse, "json"), "Failed to parse JSON: "});
  calls.push_back({"imports_from_json", import_config(sparse, "json"), "Failed to parse JSON: "});
  calls.push_back({"imports_from_sql", {{"connectionId", id}, {"filePath", sparse}},
                   "SQL statement at line 1 is longer than 1048576 bytes"});
  for (const auto& path : nested_files) {
    calls.push_back({"imports_preview", preview(path, "json"), "Failed to parse JSON: recursion limit exceeded"});
    calls.push_back({"imports_from_json", import_config(path, "json"), "Failed to parse JSON: recursion limit exceeded"});
  }
  // And the process still works: an export to a regular file and a small import.
  const std::string good_csv = (dir.path() / "good.csv").string();
  std::ofstream(good_csv) << "id,t\n1,a\n2,b\n";
  calls.push_back({"imports_from_csv", import_config(good_csv, "csv"), ""});
  calls.push_back({"exports_query", export_to((dir.path() / "out.csv").string()), ""});

  auto answers = run_qv_ipc(dir.path(), calls, kMemoryLimitsWaived ? "" : "prlimit --as=268435456");
  ASSERT_EQ(answers.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Json& answer = answers[static_cast<int>(i + 1)];
    const std::string where = calls[i].cmd + " " + calls[i].args.dump().substr(0, 160);
    if (calls[i].expect.empty()) {
      EXPECT_TRUE(answer.contains("ok")) << where << " -> " << answer.dump();
      continue;
    }
    EXPECT_EQ(message_of(answer).rfind(calls[i].expect, 0), 0u) << where << " -> " << answer.dump().substr(0, 400);
  }
  const Json& imported = answers[static_cast<int>(calls.size() - 1)];
  EXPECT_EQ(imported["ok"]["rowsImported"], 2) << imported;
  std::ifstream exported(dir.path() / "out.csv");
  std::string text((std::istreambuf_iterator<char>(exported)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "id,t\r\n1,a\r\n2,b\r\n");
}

}  // namespace
}  // namespace qv::test
