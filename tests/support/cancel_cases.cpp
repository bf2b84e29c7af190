/*
 * Drives a one-connection pool through the IPC harness to show that a write cancelled while queued
 * never executes. The holder and the write run on their own threads, while the calling thread
 * polls, cancels and finally counts.
 */
#include "support/cancel_cases.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace qv::test {

using namespace std::chrono_literals;

bool wait_until_listed(IpcHarness& ipc, const std::string& query_id) {
  for (int i = 0; i < 500; ++i) {
    for (const auto& q : ipc.ok("db_queries_list_active")) {
      if (q == query_id) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void expect_write_waiting_for_the_pool_never_runs(IpcHarness& ipc, Json form, const std::string& holding_sql,
                                                  const std::string& waiting_write, const std::string& count_sql) {
  form["name"] = "one pooled connection";
  form["config"]["connectionPooling"] = {{"maxConnections", 1}};
  const std::string one = ipc.ok("connections_create", {{"data", form}})["id"];
  ipc.ok("connections_connect", {{"id", one}});
  auto run_on_one = [&](const std::string& sql, const std::string& query_id) {
    // Captures by value because the thread outlives this call; the future's destructor waits for
    // it, even after a failed ASSERT.
    return std::async(std::launch::async, [&ipc, one, sql, query_id] {
      return ipc.call("db_queries_execute", {{"connectionId", one}, {"query", sql}, {"options", {{"queryId", query_id}}}});
    });
  };
  auto holding = run_on_one(holding_sql, "holds");
  ASSERT_TRUE(wait_until_listed(ipc, "holds"));
  // Being listed does not prove the connection is taken, hence the pause. `holding_sql` must
  // outlast both pauses and the cancel.
  std::this_thread::sleep_for(200ms);
  auto waiting = run_on_one(waiting_write, "waits");
  ASSERT_TRUE(wait_until_listed(ipc, "waits"));
  std::this_thread::sleep_for(300ms);

  Json cancel = ipc.ok("db_queries_cancel", {{"queryId", "waits"}});
  EXPECT_EQ(cancel["outcome"], "confirmed");
  EXPECT_EQ(cancel["partialExecutionPossible"], false);
  EXPECT_EQ(waiting.get().value["code"], "QUERY_002");
  // Waits until the connection is free and shows the cancel spared the holder.
  EXPECT_TRUE(holding.get().ok);
  std::this_thread::sleep_for(500ms);
  Json count = ipc.ok("db_queries_execute", {{"connectionId", one}, {"query", count_sql}})["rows"][0][0];
  // The count may arrive as text or as a number; both become "0".
  EXPECT_EQ(count.is_string() ? count.get<std::string>() : count.dump(), "0")
      << "the cancelled write ran once the connection was free";
}

}  // namespace qv::test
