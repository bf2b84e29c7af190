// imports_from_sql on engines where an atomic script import cannot run: ClickHouse (which
// refuses every transaction) and Redis (no SQL) answer RES_003 before the file is read, also
// when skipErrors is set.
#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

// The name field has two uses: it is the connection type sent to the app and the suffix of the
// generated test name.
struct Engine {
  const char* name;
  const char* host_var;
  const char* port_var;
  const char* password_var;
  const char* user_var;  // none for Redis
};

class SqlImportRefusedEnginesTest : public ::testing::TestWithParam<Engine> {};

TEST_P(SqlImportRefusedEnginesTest, AnswersNotSupported) {
  const Engine& e = GetParam();
  std::string host, port, password, user;
  QV_REQUIRE_SERVER(host, e.host_var);
  QV_REQUIRE_SERVER(port, e.port_var);
  QV_REQUIRE_SERVER(password, e.password_var);
  // With a null user_var nothing is looked up, so user stays empty and auth gets no username key.
  if (e.user_var != nullptr) QV_REQUIRE_SERVER(user, e.user_var);
  Json auth = {{"type", "password"}, {"password", password}};
  if (!user.empty()) auth["username"] = user;
  Json config = {{"type", e.name}, {"host", host}, {"port", std::stoi(port)}, {"auth", auth}};
  IpcHarness ipc;
  std::string id = ipc.ok("connections_create", {{"data", {{"name", e.name}, {"type", e.name}, {"config", config}}}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  // The file path does not exist, so getting RES_003 instead of a file error shows that the engine
  // is checked first. Both passes must give the same answer: null options, then skipErrors, which
  // might otherwise turn the refusal into a skipped statement.
  for (Json options : {Json(nullptr), Json{{"skipErrors", true}}}) {
    IpcAnswer answer =
        ipc.call("imports_from_sql", {{"connectionId", id}, {"filePath", "/nonexistent/dump.sql"}, {"options", options}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], "RES_003");
    EXPECT_EQ(answer.value["message"], "SQL import is not supported for this database type");
  }
}

// GoogleTest needs these suffixes to be unique and made of letters, digits or underscores, so a
// new engine name must fit that rule too.
INSTANTIATE_TEST_SUITE_P(
    Engines, SqlImportRefusedEnginesTest,
    ::testing::Values(Engine{"clickhouse", "QV_TEST_CLICKHOUSE_HOST", "QV_TEST_CLICKHOUSE_PORT",
                             "QV_TEST_CLICKHOUSE_PASSWORD", "QV_TEST_CLICKHOUSE_USER"},
                      Engine{"redis", "QV_TEST_REDIS_HOST", "QV_TEST_REDIS_PORT", "QV_TEST_REDIS_PASSWORD", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::test
