// Deeply nested JSON through every door it can come in by: IPC payloads (as the transports read
// them), stored connection configurations, and the qv-ipc program itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "services/app_services.hpp"
#include "repositories/store/app_database.hpp"
#include "support/ipc_harness.hpp"
#include "support/json/json_input.hpp"

namespace qv::test {
namespace {

std::string nested_arrays(std::size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

std::string nested_objects(std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += "{\"k\":";
  return out + "1" + std::string(levels, '}');
}

std::string refusal(const std::string& key, const std::string& command) {
  return "invalid args `" + key + "` for command `" + command + "`: recursion limit exceeded";
}

TEST(JsonNesting, PayloadMembersNestedTooDeepAreRefusedByName) {
  IpcHarness ipc;
  struct Case {
    std::string command;
    std::string payload;  // the text a transport receives
    std::string key;
  };
  const std::string sqlite_config = R"({"type":"sqlite","filePath":"/tmp/nest.db","options":)";
  const std::vector<Case> cases = {
      // Members a command never reads are refused all the same.
      {"connections_list", R"({"ignored":)" + nested_arrays(50000) + "}", "ignored"},
      {"settings_get", R"({"key":"k","extra":)" + nested_objects(48000) + "}", "extra"},
      {"app_get_version", R"({"x":)" + nested_arrays(kMaxJsonDepth) + "}", "x"},  // runs on the main thread
      // The first member past the bound is named, in payload order.
      {"settings_set", R"({"key":"k","value":)" + nested_arrays(kMaxJsonDepth) + R"(,"later":)" +
                           nested_arrays(9000) + "}",
       "value"},
      {"connections_create",
       R"({"data":{"name":"n","type":"sqlite","config":)" + sqlite_config + nested_arrays(kMaxJsonDepth - 2) + "}}}",
       "data"},
      {"db_queries_execute", R"({"connectionId":"c","query":"select 1","options":)" + nested_objects(3000) + "}",
       "options"},
  };
  for (const auto& c : cases) {
    IpcAnswer answer = ipc.call(c.command, parse_json_envelope(c.payload, 0));
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.value, refusal(c.key, c.command)) << c.command;
  }
  EXPECT_EQ(ipc.ok("settings_get", {{"key", "k"}}), Json(nullptr));  // nothing was written

  // Up to the bound everything goes through, and what is stored reads back the same.
  EXPECT_EQ(ipc.ok("connections_list", parse_json_envelope(R"({"x":)" + nested_arrays(kMaxJsonDepth - 1) + "}", 0)),
            Json::array());
  // A connection file holds the configuration three levels down: the deepest options it can read
  // back are the deepest a save accepts, and one level more is refused with the reader's text.
  auto form = [](const Json& options) {
    return Json{{"data", {{"name", "n"},
                          {"type", "sqlite"},
                          {"config", {{"type", "sqlite"}, {"filePath", "/tmp/nest.db"}, {"options", options}}}}}};
  };
  const Json options = Json::parse(nested_arrays(kMaxJsonDepth - 4, "7"));
  Json made = ipc.ok("connections_create", form(options));
  EXPECT_EQ(ipc.ok("connections_get", {{"id", made["id"]}})["config"]["options"], options);
  Json too_deep = ipc.err("connections_create", form(Json::parse(nested_arrays(kMaxJsonDepth - 3, "7"))));
  EXPECT_EQ(too_deep["code"], "VALID_007");
  EXPECT_EQ(too_deep["message"], "recursion limit exceeded");
  Json edit = form(Json::parse(nested_arrays(kMaxJsonDepth - 3, "7")));
  edit["id"] = made["id"];
  EXPECT_EQ(ipc.err("connections_update", edit)["message"], "recursion limit exceeded");
  EXPECT_EQ(ipc.ok("connections_list").size(), 1u);

  // What was accepted exports and imports back whole.
  const Json file = ipc.ok("connections_export", {{"scope", {{"type", "all"}}}, {"password", "pw"}});
  IpcHarness other;
  Json imported = other.ok("connections_import", {{"envelopeJson", file}, {"password", "pw"}, {"strategy", "skip"}});
  EXPECT_EQ(imported["connectionsImported"], 1) << imported;
  EXPECT_EQ(other.ok("connections_list")[0]["config"]["options"], options);
}

TEST(JsonNesting, StoredConfigurationNestedTooDeepIsRefusedNotFollowed) {
  IpcHarness ipc;
  const std::string kept = ipc.ok("connections_create", {{"data", {{"name", "kept"},
                                                                   {"type", "sqlite"},
                                                                   {"config", {{"type", "sqlite"}, {"filePath", "/tmp/k.db"}}}}}})["id"];
  const std::string config = R"({"type":"sqlite","filePath":"/tmp/d.db","options":)" + nested_arrays(48000) + "}";
  ipc.app().services()->db->with_connection([&](SqliteConnection& c) {
    c.prepare(
         "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) "
         "VALUES ('deep', 'deep', 'sqlite', ?1, datetime('now'), datetime('now'))")
        .bind(1, config)
        .run();
  });
  // The listings leave the row out; reading it by id fails as any unreadable row does.
  for (const char* command : {"connections_list", "connections_list_ungrouped"}) {
    Json list = ipc.ok(command);
    ASSERT_EQ(list.size(), 1u) << command;
    EXPECT_EQ(list[0]["id"], kept);
  }
  EXPECT_EQ(ipc.ok("connections_get_tree")["ungroupedConnections"].size(), 1u);
  for (const char* command : {"connections_get", "connections_connect", "connections_duplicate"}) {
    Json e = ipc.err(command, {{"id", "deep"}});
    EXPECT_EQ(e["code"], "SYS_004") << command;
    EXPECT_EQ(e["message"],
              "Conversion error from type Text at index: 0, Failed to parse connection config: invalid type: null, "
              "expected struct ConnectionConfig")
        << command;
  }
  // Editing it reads the stored text with the strict reader, which has the same bound.
  Json edit = {{"name", "deep"}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", "/tmp/d.db"}}}};
  Json e = ipc.err("connections_update", {{"id", "deep"}, {"data", edit}});
  EXPECT_EQ(e["code"], "SYS_002");
  EXPECT_EQ(e["message"].get<std::string>().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << e;
}

TEST(JsonNesting, QvIpcAnswersADeepRequestAndGoesOn) {
  TempDir dir;
  const auto input = dir.path() / "in.jsonl";
  const auto output = dir.path() / "out.jsonl";
  {
    std::ofstream in(input);
    in << R"({"id":1,"cmd":"connections_list","args":{"ignored":)" << nested_arrays(50000) << "}}\n";
    in << R"({"args":{"key":)" << nested_objects(48000) << R"(},"cmd":"settings_get","id":2})" << "\n";
    in << R"({"id":3,"cmd":"connections_list","args":{}})" << "\n";
  }
  const std::string command = std::string("'") + QV_IPC_BINARY + "' --data-dir '" + (dir.path() / "data").string() +
                              "' --no-reveal-fallback < '" + input.string() + "' > '" + output.string() +
                              "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream out(output);
  std::map<int, Json> answers;
  for (std::string line; std::getline(out, line);) {
    if (line.empty() || line.front() != '{') continue;  // the migration lines
    Json j = Json::parse(line);
    if (j.contains("id") && j["id"].is_number()) answers[j["id"].get<int>()] = j;
  }
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[1]["err"], refusal("ignored", "connections_list"));
  EXPECT_EQ(answers[2]["err"], refusal("key", "settings_get"));
  EXPECT_EQ(answers[3]["ok"], Json::array());
}

}  // namespace
}  // namespace qv::test
