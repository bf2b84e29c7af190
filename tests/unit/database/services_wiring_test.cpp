// The pool, the statement runner and maintenance as start-up wires them, seen from the window.
#include <gtest/gtest.h>

#include "app/application.hpp"
#include "services/app_services.hpp"
#include "providers/database/pool/column_registry.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "providers/database/pool/pool_maintenance.hpp"
#include "services/database/database_service.hpp"
#include "support/ipc_harness.hpp"
#include "unit/pool/pool_suite.hpp"

namespace qv {
namespace {

TEST(ServicesWiring, StatusAndExecutionLogEventsReachTheWindow) {
  test::IpcHarness ipc;
  auto services = ipc.app().services();
  ASSERT_TRUE(services->pool && services->database && services->column_registry && services->pool_maintenance);

  ConnectRequest request;
  request.connection_id = "wired";
  request.target = "sqlite://" + (ipc.data_dir() / "wired.db").string();
  request.database_type = DatabaseType::Sqlite;
  services->pool->connect_and_register(request);

  // The wait returns on the name alone, so both status events of this one connect have to be
  // recorded by the time the count below is taken.
  ASSERT_TRUE(ipc.host->wait_for_event("conn://status", std::chrono::seconds(10)));
  std::vector<Json> statuses;
  for (const auto& e : ipc.host->events()) {
    if (e.name == "conn://status") statuses.push_back(e.payload);
  }
  // One successful connect gives exactly two events, connecting and then connected. The ASSERT
  // also guards the two indexed reads that follow.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0]["state"], "connecting");
  EXPECT_EQ(statuses[0]["origin"], "user");
  EXPECT_EQ(statuses[1]["state"], "connected");
  EXPECT_EQ(statuses[1]["connectionId"], "wired");
  EXPECT_TRUE(statuses[1].contains("ts"));
  // On success the error key is left out of the payload altogether, not sent as null or as an
  // empty text.
  EXPECT_FALSE(statuses[1].contains("errorMessage"));

  // Registering a provider ran the registry's forget hook (a fresh invalidation generation).
  EXPECT_GT(services->column_registry->transaction_generation("wired"), 0u);

  // SELECT 1 gives one row, hence the rowCount of 1. The type is QUERY because the statement is a
  // read.
  services->database->run_statement("wired", "SELECT 1 AS one", ExecuteOptions{});
  ASSERT_TRUE(ipc.host->wait_for_event("execution-log", std::chrono::seconds(10)));
  for (const auto& e : ipc.host->events()) {
    if (e.name != "execution-log") continue;
    EXPECT_EQ(e.payload["connectionId"], "wired");
    EXPECT_EQ(e.payload["statementType"], "QUERY");
    EXPECT_EQ(e.payload["isError"], false);
    EXPECT_EQ(e.payload["rowCount"], 1);
  }

  // Maintenance is polled for instead of checked at once, because running() may turn true only
  // some time after on_ready() has returned.
  ipc.app().on_ready();
  EXPECT_TRUE(testing::eventually([&] { return services->pool_maintenance->running(); }));
}

}  // namespace
}  // namespace qv
