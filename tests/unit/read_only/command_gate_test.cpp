// The read-only gate walked over the whole command table: on a connection marked read-only, of
// every engine, each command that can change a database is refused with QUERY_010 before its
// service runs, each command that runs the caller's text is refused for a text that writes and
// let through for a read, and the commands that only read are never refused by the gate.
#include <sqlite3.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "api/command_access.hpp"
#include "api/commands.hpp"
#include "support/ipc_harness.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

struct Engine {
  std::string kind;
  std::string write_text;
  std::string read_text;
};

const std::vector<Engine>& engines() {
  static const std::vector<Engine> list{
      {"postgresql", "DELETE FROM t", "SELECT 1"},
      {"cockroachdb", "DELETE FROM t", "SELECT 1"},
      {"redshift", "DELETE FROM t", "SELECT 1"},
      {"mysql", "DELETE FROM t", "SELECT 1"},
      {"mariadb", "SELECT NEXTVAL(s)", "SELECT 1"},
      {"sqlite", "DELETE FROM t", "SELECT 1"},
      {"mssql", "DELETE FROM t", "SELECT 1"},
      {"oracle", "DELETE FROM t", "SELECT 1 FROM dual"},
      {"redis", "SET k v", "GET k"},
      {"mongodb", "db.c.deleteMany({})", "db.c.find({})"},
      {"clickhouse", "ALTER TABLE t DELETE WHERE 1", "SELECT 1"},
  };
  return list;
}

class CommandGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file = (dir.path() / "ro.db").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a');", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
    for (const Engine& e : engines()) {
      Json config = {{"type", e.kind}, {"host", "127.0.0.1"}, {"port", 9}, {"database", "d"}};
      if (e.kind == "sqlite") config = {{"type", "sqlite"}, {"filePath", file}};
      Json form = {{"name", e.kind + " read-only"}, {"type", e.kind}, {"readOnly", true}, {"config", config}};
      ids[e.kind] = ipc.ok("connections_create", {{"data", form}})["id"];
    }
    ipc.ok("connections_connect", {{"id", ids["sqlite"]}});
  }

  // Every argument any command of the table reads a connection or a text from.
  Json payload(const std::string& id, const std::string& session, const std::string& text) {
    return {{"connectionId", id},
            {"config", {{"connectionId", id}, {"filePath", file}, {"table", "t"}, {"format", "csv"}}},
            {"sessionId", session},
            {"query", text},
            {"queries", Json::array({text})},
            {"databaseName", "main"},
            {"database", "0"},
            {"table", "t"},
            {"key", "k"},
            {"statements", Json::array({"DROP TABLE t"})}};
  }

  TempDir dir;
  WorkingDirectory in_dir{dir.path()};  // a default output path lands here
  IpcHarness ipc;
  std::string file;
  std::map<std::string, std::string> ids;
};

TEST_F(CommandGateTest, EveryCommandOfTheTableOnAReadOnlyConnectionOfEachEngine) {
  auto table = build_command_table();
  std::map<std::string, DbAccess> access;
  for (const auto& row : command_access_rows()) access[std::string(row.name)] = row.access;
  int session = 0;
  for (const Engine& e : engines()) {
    const std::string& id = ids[e.kind];
    for (const std::string& name : table->names()) {
      const DbAccess a = table->find(name)->access;
      ASSERT_EQ(a, access.at(name)) << name;
      if (a == DbAccess::None) continue;
      // A session binds only an open connection: the session commands are walked where one is.
      const std::string sid = "gate-" + std::to_string(++session);
      ipc.ok("sessions_create", {{"sessionId", sid}});
      const bool bound = ipc.call("sessions_set_connection", {{"sessionId", sid}, {"connectionId", id}}).ok;
      if (!bound && name.rfind("sessions_", 0) == 0) {
        ipc.call("sessions_close", {{"sessionId", sid}});
        continue;
      }
      SCOPED_TRACE(e.kind + " " + name);
      const bool changes = a == DbAccess::Write || a == DbAccess::Structure;
      if (changes || a == DbAccess::UserText) {
        IpcAnswer refused = ipc.call(name, payload(id, sid, e.write_text));
        ASSERT_FALSE(refused.ok);
        ASSERT_TRUE(refused.value.is_object()) << refused.value.dump();
        EXPECT_EQ(refused.value["code"], "QUERY_010") << refused.value.dump();
        EXPECT_NE(refused.value["message"].get<std::string>().find(e.kind + " read-only"), std::string::npos);
      }
      if (!changes) {
        // The gate lets reads through: whatever the command answers, it is not the refusal.
        const std::string text = a == DbAccess::UserText ? e.read_text : e.write_text;
        IpcAnswer through = ipc.call(name, payload(id, sid, text));
        if (!through.ok && through.value.is_object()) {
          EXPECT_NE(through.value.value("code", ""), "QUERY_010") << through.value.dump();
        }
      }
      ipc.call("sessions_close", {{"sessionId", sid}});
    }
  }
}

// On the engine that runs here without a server, reads through the gated commands answer.
TEST_F(CommandGateTest, ReadsAnswerOnAReadOnlyConnection) {
  const std::string& id = ids["sqlite"];
  EXPECT_EQ(ipc.ok("db_queries_execute", {{"connectionId", id}, {"query", "SELECT v FROM t"}})["rows"][0][0], "a");
  Json batch = ipc.ok("db_queries_execute_in_transaction",
                      {{"connectionId", id}, {"queries", Json::array({"SELECT 1", "SELECT v FROM t"})}});
  EXPECT_TRUE(batch["success"].get<bool>()) << batch.dump();
  ipc.ok("sessions_create", {{"sessionId", "s"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "s"}, {"connectionId", id}});
  EXPECT_EQ(ipc.ok("sessions_execute_query", {{"sessionId", "s"}, {"query", "SELECT v FROM t"}})["rows"][0][0], "a");
  // Bind values ride with the text: they cannot turn a read into a write.
  Json e = ipc.err("db_queries_execute", {{"connectionId", id}, {"query", "DELETE FROM t WHERE id = ?"},
                                          {"options", {{"params", Json::array({{{"name", "1"}, {"value", 1}}})}}}});
  EXPECT_EQ(e["code"], "QUERY_010");
}

// Bind values become arguments of a Redis command: the whole command is classified.
TEST_F(CommandGateTest, RedisBindValuesAreClassifiedWithTheCommand) {
  const std::string& id = ids["redis"];
  auto with_params = [&](const std::string& text, Json params) {
    return ipc.call("db_queries_execute", {{"connectionId", id}, {"query", text}, {"options", {{"params", params}}}});
  };
  IpcAnswer sort = with_params("SORT k ALPHA", Json::array({{{"name", "1"}, {"value", "STORE"}},
                                                            {{"name", "2"}, {"value", "dest"}}}));
  ASSERT_FALSE(sort.ok);
  EXPECT_EQ(sort.value["code"], "QUERY_010") << sort.value.dump();
  IpcAnswer plain = with_params("SORT k ALPHA", Json::array());
  ASSERT_FALSE(plain.ok);
  EXPECT_NE(plain.value.value("code", ""), "QUERY_010") << plain.value.dump();
}

TEST(CommandAccessTest, ACommandWithoutItsDeclarationIsRefused) {
  CommandTable table;
  table.add("settings_get", RunMode::Task, [](CallContext&) -> Json { return nullptr; });
  EXPECT_NO_THROW(apply_command_access(table));
  table.add("db_queries_new_way", RunMode::Task, [](CallContext&) -> Json { return nullptr; });
  EXPECT_THROW(apply_command_access(table), std::logic_error);
  // The real table declares every command.
  EXPECT_NO_THROW(build_command_table());
}

}  // namespace
}  // namespace qv::test
