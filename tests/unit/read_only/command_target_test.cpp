// Every command of the table names its connection at one place of its arguments: the gate checks
// that connection and the handler works on it. A connection id at any other place (the top level,
// the config, a request, a session) is a decoy that neither the gate nor the handler looks at.
#include <sqlite3.h>

#include <fstream>

#include <gtest/gtest.h>

#include "api/command_access.hpp"
#include "api/commands.hpp"
#include "support/ipc_harness.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTargetName = "target read-only";
constexpr const char* kDecoyName = "decoy writable";
constexpr const char* kUnopenedName = "decoy unopened";

void make_file(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a');", nullptr,
               nullptr, nullptr);
  sqlite3_close(db);
}

// The file's tables and the rows of t, read with SQLite's own client.
std::string file_state(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "unreadable";
  }
  std::string out;
  auto collect = [](void* to, int n, char** values, char**) {
    auto& text = *static_cast<std::string*>(to);
    for (int i = 0; i < n; ++i) text += std::string(values[i] ? values[i] : "NULL") + "|";
    return 0;
  };
  sqlite3_exec(db, "SELECT name FROM sqlite_master ORDER BY name", collect, &out, nullptr);
  sqlite3_exec(db, "SELECT id, v FROM t ORDER BY id", collect, &out, nullptr);
  sqlite3_close(db);
  return out;
}

// Sets the member at a dotted path, making the levels on the way.
void set_at(Json& payload, std::string_view path, const Json& value) {
  Json* at = &payload;
  while (true) {
    const std::size_t dot = path.find('.');
    const std::string key(path.substr(0, dot));
    if (dot == std::string_view::npos) {
      (*at)[key] = value;
      return;
    }
    if (!(*at)[key].is_object()) (*at)[key] = Json::object();
    at = &(*at)[key];
    path.remove_prefix(dot + 1);
  }
}

class CommandTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_file = (dir.path() / "target.db").string();
    decoy_file = (dir.path() / "decoy.db").string();
    unopened_file = (dir.path() / "unopened.db").string();
    for (const auto& f : {target_file, decoy_file, unopened_file}) make_file(f);
    csv = (dir.path() / "rows.csv").string();
    std::ofstream(csv) << "id,v\n7,x\n";
    sql = (dir.path() / "rows.sql").string();
    std::ofstream(sql) << "INSERT INTO t VALUES (8, 'y');\n";
    target = create(kTargetName, target_file, true);
    decoy = create(kDecoyName, decoy_file, false);
    unopened = create(kUnopenedName, unopened_file, false);
    decoy_before = file_state(decoy_file);
    ASSERT_NE(decoy_before.find("1|a|"), std::string::npos) << decoy_before;
  }

  std::string create(const std::string& name, const std::string& file, bool read_only) {
    Json form = {{"name", name},
                 {"type", "sqlite"},
                 {"readOnly", read_only},
                 {"config", {{"type", "sqlite"}, {"filePath", file}}}};
    return ipc.ok("connections_create", {{"data", form}})["id"];
  }

  // The open connections as each call starts: target and decoy open, the unopened one closed.
  void settle() {
    ipc.call("connections_connect", {{"id", target}});
    ipc.call("connections_connect", {{"id", decoy}});
    ipc.call("connections_disconnect", {{"id", unopened}});
  }

  std::string session_on(const std::string& connection) {
    const std::string sid = "target-test-" + std::to_string(++sessions);
    ipc.ok("sessions_create", {{"sessionId", sid}});
    ipc.call("sessions_set_connection", {{"sessionId", sid}, {"connectionId", connection}});
    return sid;
  }

  // Every place a command of the table reads a connection from holds the decoy; the command's
  // own place then gets the target.
  Json payload(const TargetPlace& place, const std::string& to, const std::string& decoy_id, const std::string& text) {
    const std::string decoy_session = session_on(decoy_id);
    Json p = {{"connectionId", decoy_id},
              {"id", decoy_id},
              {"sessionId", decoy_session},
              {"request", {{"connectionId", decoy_id}}},
              {"config",
               {{"connectionId", decoy_id},
                {"filePath", csv},
                {"inputPath", sql},
                {"outputPath", (dir.path() / "out.sql").string()},
                {"table", "t"},
                {"tableName", "t"},
                {"format", "csv"}}},
              {"query", text},
              {"queries", Json::array({text})},
              {"statements", Json::array({"DROP TABLE t"})},
              {"databaseName", "main"},
              {"database", "main"},
              {"table", "t"},
              {"oldName", "t"},
              {"newName", "t2"},
              {"key", {{"id", 1}}},
              {"data", {{"id", 9}, {"v", "z"}}},
              {"rowId", 1},
              {"column", "v"},
              {"newValue", "z"},
              {"databaseType", "sqlite"},
              {"filePath", sql},
              {"format", "csv"}};
    set_at(p, place.connection, place.session ? Json(session_on(to)) : Json(to));
    return p;
  }

  TempDir dir;
  WorkingDirectory in_dir{dir.path()};  // a default output path lands here
  IpcHarness ipc;
  std::string target_file, decoy_file, unopened_file, csv, sql;
  std::string target, decoy, unopened;
  std::string decoy_before;
  int sessions = 0;
};

TEST_F(CommandTargetTest, GateAndHandlerActOnTheTargetWhateverTheOtherPlacesName) {
  auto table = build_command_table();
  int walked = 0;
  for (const auto& row : command_access_rows()) {
    const CommandSpec* spec = table->find(row.name);
    ASSERT_NE(spec, nullptr) << row.name;
    if (row.access == DbAccess::None || row.target.connection.empty()) continue;
    ++walked;
    const std::string name(row.name);
    SCOPED_TRACE(name);
    const bool changes = row.access == DbAccess::Write || row.access == DbAccess::Structure;

    // A read-only target with a writable decoy everywhere else: a change is refused on the
    // target, and the decoy's file is untouched.
    settle();
    IpcAnswer on_target = ipc.call(name, payload(row.target, target, decoy, "DELETE FROM t"));
    if (changes || row.access == DbAccess::UserText) {
      ASSERT_FALSE(on_target.ok) << on_target.value.dump();
      ASSERT_TRUE(on_target.value.is_object()) << on_target.value.dump();
      EXPECT_EQ(on_target.value["code"], "QUERY_010") << on_target.value.dump();
      EXPECT_NE(on_target.value["message"].get<std::string>().find(kTargetName), std::string::npos);
    }
    EXPECT_EQ(file_state(decoy_file), decoy_before);

    // Decoys that are not open: the handler never reaches them.
    settle();
    IpcAnswer past_decoys = ipc.call(name, payload(row.target, target, unopened, "SELECT v FROM t"));
    EXPECT_EQ(past_decoys.value.dump().find(kUnopenedName), std::string::npos) << past_decoys.value.dump();

    // A target that is not open answers the same whether the other places name an open writable
    // connection or the target itself.
    if (row.target.session) continue;
    settle();
    IpcAnswer alone = ipc.call(name, payload(row.target, unopened, unopened, "SELECT v FROM t"));
    settle();
    IpcAnswer beside = ipc.call(name, payload(row.target, unopened, decoy, "SELECT v FROM t"));
    EXPECT_EQ(beside.ok, alone.ok) << beside.value.dump() << " / " << alone.value.dump();
    if (!beside.ok && beside.value.is_object() && alone.value.is_object()) {
      EXPECT_EQ(beside.value.value("code", ""), alone.value.value("code", "")) << beside.value.dump();
    }
    EXPECT_EQ(file_state(decoy_file), decoy_before);
  }
  EXPECT_GT(walked, 80);
}

// The cases first seen: a restore or an import naming a writable connection at the top level and
// a read-only one in its config is refused, and nothing reaches either file.
TEST_F(CommandTargetTest, ConfigCommandsAreGatedOnTheirConfigConnection) {
  settle();
  const std::string target_before = file_state(target_file);
  for (const std::string name : {"restores_start", "imports_from_csv", "imports_from_json", "imports_from_excel"}) {
    SCOPED_TRACE(name);
    Json args = {{"connectionId", decoy},
                 {"config",
                  {{"connectionId", target},
                   {"inputPath", sql},
                   {"filePath", csv},
                   {"tableName", "t"},
                   {"format", "csv"}}}};
    Json refused = ipc.err(name, args);
    EXPECT_EQ(refused["code"], "QUERY_010") << refused.dump();
  }
  Json refused = ipc.err("imports_from_sql", {{"connectionId", target}, {"filePath", sql},
                                              {"config", {{"connectionId", decoy}}}});
  EXPECT_EQ(refused["code"], "QUERY_010") << refused.dump();
  EXPECT_EQ(file_state(decoy_file), decoy_before);
  EXPECT_EQ(file_state(target_file), target_before);
}

// A command that can change a database names the connection it changes: the gate has one to check.
TEST(CommandTargetPlaceTest, EveryCommandThatCanChangeADatabaseNamesItsConnection) {
  for (const auto& row : command_access_rows()) {
    if (row.access == DbAccess::None || row.access == DbAccess::Read) continue;
    EXPECT_FALSE(row.target.connection.empty()) << row.name;
  }
}

}  // namespace
}  // namespace qv::test
