// SQLite files through the dispatcher: a connect that could not open its file is retried on use
// and answers its cause meanwhile, a user's disconnect stays one, and a stream queued behind a
// running statement answers at once when cancelled.
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bound sits on the outer SELECT, so it only filters which rows are counted. Nothing stops the
// recursion in c, and the statement keeps running until it is cancelled.
constexpr const char* kSlowQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c WHERE x < 2000000000";

// A value that is not a string gives false, so an absent message fails the expectation instead of
// throwing from get.
bool contains(const Json& text, std::string_view part) {
  return text.is_string() && text.get<std::string>().find(part) != std::string::npos;
}

class SqliteReconnectTest : public ::testing::Test {
 protected:
  IpcAnswer exec(const std::string& id, const std::string& sql, Json options = nullptr) {
    return execute_sql(ipc, id, sql, options);
  }
  std::string create(const std::string& name, const std::filesystem::path& path) {
    Json form = {{"name", name}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", path.string()}}}};
    return ipc.ok("connections_create", {{"data", form}})["id"];
  }
  bool wait_tracked(const std::string& query_id) { return ipc.wait_tracked(query_id); }

  // Members are destroyed in reverse order, so ipc goes first, while the directory holding its
  // database files still exists.
  TempDir files;
  IpcHarness ipc;
};

TEST_F(SqliteReconnectTest, ConnectThatCouldNotOpenTheFileIsRetriedOnUse) {
  // The folder is deliberately not created: SQLite can create a missing database file but not a
  // missing parent directory, so the open fails.
  const auto folder = files.path() / "later";
  const std::string id = create("later", folder / "data.db");
  IpcAnswer failed = ipc.call("connections_connect", {{"id", id}});
  ASSERT_FALSE(failed.ok);

  // Still unusable: the cause, never "Connection not found".
  IpcAnswer meanwhile = exec(id, "SELECT 1");
  ASSERT_FALSE(meanwhile.ok);
  EXPECT_EQ(meanwhile.value["code"], "CONN_011") << meanwhile.value.dump();
  EXPECT_TRUE(contains(meanwhile.value["message"], "unable to open")) << meanwhile.value.dump();

  // Creating the folder is the only change. No second connections_connect follows, so the next
  // statement succeeds only if using the connection reopens it.
  std::filesystem::create_directories(folder);
  IpcAnswer used = exec(id, "SELECT 6 * 7");
  ASSERT_TRUE(used.ok) << used.value.dump();
  const Json& cell = used.value["rows"][0][0];
  // Accepts the cell as text or number: dump() turns the number 42 into 42, but would put quotes
  // around a string.
  EXPECT_EQ(cell.is_string() ? cell.get<std::string>() : cell.dump(), "42");
  EXPECT_TRUE(ipc.ok("connections_is_healthy", {{"connectionId", id}}).get<bool>());
}

TEST_F(SqliteReconnectTest, DisconnectByTheUserStaysADisconnect) {
  const std::string id = ipc.connect_sqlite("main", (files.path() / "main.db").string());
  ASSERT_TRUE(exec(id, "SELECT 1").ok);
  // The file can still be opened here, so an error afterwards comes from the disconnect and not
  // from the path.
  ipc.ok("connections_disconnect", {{"id", id}});
  EXPECT_EQ(exec(id, "SELECT 1").value["code"], "CONN_002");
}

TEST_F(SqliteReconnectTest, QueuedStreamAnswersAtOnceWhenCancelled) {
  const std::string id = ipc.connect_sqlite("main", (files.path() / "main.db").string());
  ASSERT_TRUE(exec(id, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)").ok);
  ASSERT_TRUE(exec(id, "INSERT INTO t VALUES (1, 'a'), (2, 'b')").ok);
  auto slow = std::async(std::launch::async, [&] {
    return exec(id, kSlowQuery, {{"queryId", "slow"}, {"autoLimit", {{"mode", "disabled"}}}});
  });
  ASSERT_TRUE(wait_tracked("slow"));
  // Being tracked does not prove that the statement is already executing, so the pause gives it
  // time to occupy the connection before the stream is sent.
  std::this_thread::sleep_for(200ms);
  auto queued = std::async(std::launch::async, [&] {
    return ipc.call("db_queries_execute_stream", {{"connectionId", id},
                                                  {"query", "SELECT * FROM t LIMIT 5"},
                                                  {"options", {{"queryId", "queued-stream"}}},
                                                  {"onEvent", 4}});
  });
  ASSERT_TRUE(wait_tracked("queued-stream"));
  std::this_thread::sleep_for(200ms);
  ipc.ok("db_queries_cancel", {{"queryId", "queued-stream"}});
  ASSERT_EQ(queued.wait_for(120s), std::future_status::ready) << "the cancelled stream never answered";
  // The zero wait only polls. A slow query that is still running shows that the stream's answer
  // did not depend on it finishing; the 120s above is just a ceiling against hanging.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the cancelled stream waited for the running statement";
  auto messages = ipc.host->channel_messages(4);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "error");
  EXPECT_EQ(messages.back()["data"]["code"], "QUERY_002") << messages.back().dump();

  // Needed before slow.get(), which would otherwise block on a query that does not end by itself.
  ipc.ok("db_queries_cancel", {{"queryId", "slow"}});
  EXPECT_EQ(slow.get().value["code"], "QUERY_002");
}

}  // namespace
}  // namespace qv::test
