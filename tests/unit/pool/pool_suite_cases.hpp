#pragma once
// The cases of the pool suite (pool_suite.hpp): PoolBehaviour and MaintenanceBehaviour. Include
// in exactly one source of a test binary, which instantiates both suites for its backends.
#include <gtest/gtest.h>

#include "runtime/worker_pool.hpp"
#include "unit/pool/pool_suite.hpp"

namespace qv::testing {
namespace {

AppError open_failure() { return make_app_error(ErrorCode::CONN_011, "connection refused"); }

// ---- get_provider, connect and rebuild ----

TEST_P(PoolBehaviour, UnknownIdFailsWithConnectionNotFoundWithoutBuilding) {
  try {
    pool->get_provider("never");
    FAIL() << "expected CONN_002";
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::CONN_002));
    EXPECT_EQ(e.message(), "Connection not found");
  }
  EXPECT_EQ(factory_calls->load(), 0);
  EXPECT_TRUE(changes->all().empty());
}

TEST_P(PoolBehaviour, ConnectPublishesConnectingThenConnectedAndSetsLease) {
  connect("c1");
  auto all = changes->all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].state, RuntimeState::Connecting);
  EXPECT_EQ(all[0].origin, ChangeOrigin::User);
  EXPECT_EQ(all[0].attempt, 1u);
  EXPECT_EQ(all[1].state, RuntimeState::Connected);
  EXPECT_EQ(all[1].origin, ChangeOrigin::User);
  EXPECT_EQ(all[1].state_version, all[0].state_version + 1);
  auto info = pool->runtime_info("c1");
  ASSERT_TRUE(info && info->lease_expiry);
  auto ahead = *info->lease_expiry - utc_now();
  EXPECT_GT(ahead, std::chrono::minutes(59));
  EXPECT_LE(ahead, std::chrono::minutes(60));
  EXPECT_TRUE(pool->is_connected("c1"));
  auto first = pool->get_provider("c1");
  EXPECT_EQ(first, pool->get_provider("c1"));
  EXPECT_EQ(factory_calls->load(), 1);
}

TEST_P(PoolBehaviour, FailedConnectRecordsErrorThenSecondConnectCountsTwoAttempts) {
  plan->fail_opens(open_failure());
  EXPECT_THROW(connect("c1"), AppError);
  auto info = pool->runtime_info("c1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, RuntimeState::Error);
  EXPECT_EQ(info->error_message, format_app_error(open_failure()));
  EXPECT_EQ(changes->states().back(), RuntimeState::Error);
  EXPECT_EQ(pool->current_provider("c1"), nullptr);

  plan->fail_opens(std::nullopt);
  connect("c1");
  info = pool->runtime_info("c1");
  EXPECT_EQ(info->state, RuntimeState::Connected);
  EXPECT_EQ(info->attempt_count, 2u);
  EXPECT_EQ(info->error_message, format_app_error(open_failure()));  // kept until replaced
}

TEST_P(PoolBehaviour, FailedConnectIsRetriedOnUseUnlessTheLoginWasRefused) {
  struct Case {
    const char* label;
    AppError failure;
    bool kept;
    ErrorCode answered;  // by get_provider while opens still fail
  };
  const std::vector<Case> cases = {
      {"server not reached", open_failure(), true, ErrorCode::CONN_011},
      {"driver error", make_app_error(ErrorCode::CONN_001, "could not connect: timeout"), true, ErrorCode::CONN_011},
      {"login refused", make_app_error(ErrorCode::CONN_012, "password authentication failed"), false,
       ErrorCode::CONN_002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    make_pool(short_timings());
    auto preparer = std::make_shared<TestPreparer>(target);
    plan->fail_opens(c.failure);
    ConnectRequest request;
    request.connection_id = "c1";
    request.target = target;
    request.database_type = GetParam().type;
    request.preparer = preparer;
    EXPECT_THROW(pool->connect_and_register(request), AppError);
    EXPECT_EQ(pool->has_entry("c1"), c.kept);
    const int calls = factory_calls->load();
    try {
      pool->get_provider("c1");
      ADD_FAILURE() << "expected an error";
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(c.answered)) << e.what();
      if (c.kept) {
        EXPECT_EQ(e.message(), c.failure.message());
      }
    }
    // A refused login is not tried again on its own.
    EXPECT_EQ(factory_calls->load(), c.kept ? calls + 1 : calls);
    if (!c.kept) continue;
    plan->fail_opens(std::nullopt);
    EXPECT_NE(pool->get_provider("c1"), nullptr);
    EXPECT_EQ(pool->runtime_info("c1")->state, RuntimeState::Connected);
  }
}

TEST_P(PoolBehaviour, DisconnectedConnectionIsNotRebuiltByGetProvider) {
  connect("c1");
  pool->remove_connection("c1");
  EXPECT_EQ(pool->runtime_info("c1")->state, RuntimeState::Disconnected);
  EXPECT_FALSE(pool->has_entry("c1"));
  EXPECT_THROW(pool->get_provider("c1"), AppError);
  EXPECT_EQ(factory_calls->load(), 1);
  EXPECT_EQ(plan->disconnects(), 1);
  // A new connect brings it back.
  connect("c1");
  EXPECT_NE(pool->get_provider("c1"), nullptr);
}

TEST_P(PoolBehaviour, PurgeForgetsEntryRuntimeAndWipesPreparer) {
  auto preparer = std::make_shared<TestPreparer>(target);
  connect("c1", preparer);
  pool->purge_connection("c1");
  EXPECT_FALSE(pool->runtime_info("c1"));
  EXPECT_FALSE(pool->has_entry("c1"));
  EXPECT_EQ(pool->current_provider("c1"), nullptr);
  EXPECT_TRUE(preparer->wiped.load());
  EXPECT_THROW(pool->get_provider("c1"), AppError);
  EXPECT_EQ(factory_calls->load(), 1);
}

TEST_P(PoolBehaviour, ErrorStateWithHealthyProviderIsMarkedConnectedAndKept) {
  connect("c1");
  auto before = pool->get_provider("c1");
  pool->record_connection_error("c1", "transient");
  auto after = pool->get_provider("c1");
  EXPECT_EQ(before, after);
  EXPECT_EQ(pool->runtime_info("c1")->state, RuntimeState::Connected);
  EXPECT_EQ(factory_calls->load(), 1);
}

TEST_P(PoolBehaviour, UnhealthyProviderIsReplacedAndTheOldOneDisconnected) {
  connect("c1");
  auto old_provider = pool->get_provider("c1");
  plan->set_existing_health(FaultPlan::Health::False);
  pool->record_connection_error("c1", "lost");
  auto fresh = pool->get_provider("c1");
  EXPECT_NE(fresh, old_provider);
  EXPECT_EQ(pool->runtime_info("c1")->state, RuntimeState::Connected);
  EXPECT_TRUE(eventually([&] { return plan->disconnects() == 1; }));
}

TEST_P(PoolBehaviour, FailedRebuildLeavesTheOldProviderInPlace) {
  connect("c1");
  auto old_provider = pool->get_provider("c1");
  plan->set_existing_health(FaultPlan::Health::Throw);
  plan->fail_opens(open_failure());
  pool->record_connection_error("c1", "lost");
  // The cause of the failed rebuild, and the old provider stays registered.
  try {
    pool->get_provider("c1");
    ADD_FAILURE() << "expected CONN_011";
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::CONN_011));
    EXPECT_EQ(e.message(), open_failure().message());
  }
  EXPECT_EQ(pool->current_provider("c1"), old_provider);
  auto info = pool->runtime_info("c1");
  EXPECT_EQ(info->state, RuntimeState::Error);
  EXPECT_EQ(info->error_message, "Failed to create provider: " + format_app_error(open_failure()));
  auto states = changes->states();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[states.size() - 2], RuntimeState::Reconnecting);
  EXPECT_EQ(states.back(), RuntimeState::Error);
}

TEST_P(PoolBehaviour, PreparerFailureDuringRebuildIsRecordedNotLeftReconnecting) {
  auto preparer = std::make_shared<TestPreparer>(target);
  connect("c1", preparer);
  plan->set_existing_health(FaultPlan::Health::False);
  preparer->fail = true;
  pool->record_connection_error("c1", "lost");
  changes->clear();
  try {
    pool->get_provider("c1");
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::SSH_001));
  }
  auto info = pool->runtime_info("c1");
  EXPECT_EQ(info->state, RuntimeState::Error);
  EXPECT_EQ(info->error_message, "[SSH_001] SSH connection failed: host unreachable");
  auto states = changes->states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), RuntimeState::Error);
  EXPECT_EQ(changes->all().back().error_message, info->error_message);
}

TEST_P(PoolBehaviour, PreparerRunsForRebuildWithoutLiveTunnel) {
  auto preparer = std::make_shared<TestPreparer>(target);
  connect("c1", preparer);
  plan->set_existing_health(FaultPlan::Health::False);
  pool->record_connection_error("c1", "lost");
  pool->get_provider("c1");
  EXPECT_EQ(preparer->calls.load(), 1);
  EXPECT_EQ(pool->runtime_info("c1")->state, RuntimeState::Connected);
}

TEST_P(PoolBehaviour, ConcurrentGetProviderOnALostConnectionRebuildsOnce) {
  connect("c1");
  auto old_provider = pool->get_provider("c1");
  plan->set_existing_health(FaultPlan::Health::False);
  pool->record_connection_error("c1", "lost");
  constexpr int kCallers = 8;
  std::vector<ProviderHandle> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] { got[i] = pool->get_provider("c1"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(factory_calls->load(), 2);  // the connect and one rebuild
  auto fresh = pool->current_provider("c1");
  EXPECT_NE(fresh, old_provider);
  // A caller that came while the rebuild ran got the old provider, as the rebuild had not ended.
  for (const auto& p : got) EXPECT_TRUE(p == fresh || p == old_provider);
  EXPECT_EQ(pool->runtime_info("c1")->state, RuntimeState::Connected);
}

TEST_P(PoolBehaviour, ConcurrentConnectsKeepOneProviderAndDisconnectTheReplaced) {
  constexpr int kConnects = 6;
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnects; ++i) threads.emplace_back([&] { connect("c1"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(pool->provider_ids().size(), 1u);
  EXPECT_TRUE(eventually([&] { return plan->disconnects() == kConnects - 1; }));
  EXPECT_TRUE(eventually([&] { return plan->live_providers() == 1; }));
  EXPECT_EQ(pool->runtime_info("c1")->attempt_count, static_cast<std::uint32_t>(kConnects));
}

TEST_P(PoolBehaviour, ProviderHookRunsOnRegistrationAndClose) {
  connect("c1");
  EXPECT_EQ(hooks(), (std::vector<std::string>{"c1"}));
  pool->remove_connection("c1");
  EXPECT_EQ(hooks(), (std::vector<std::string>{"c1", "c1"}));
  EXPECT_FALSE(pool->set_provider_hook([](const std::string&) {}));
  EXPECT_FALSE(pool->set_status_listener([](const RuntimeChange&) {}));
}

TEST_P(PoolBehaviour, RemoveWhileAnApprovedWriteRunsFailsWithTx007AndKeepsProvider) {
  connect("c1");
  {
    OperationGuard shared = pool->lock_connection_shared("c1");
    try {
      pool->remove_connection("c1");
      FAIL() << "expected TX_007";
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::TX_007));
    }
    EXPECT_NE(pool->current_provider("c1"), nullptr);
  }
  pool->remove_connection("c1");
  EXPECT_EQ(pool->current_provider("c1"), nullptr);
}

TEST_P(PoolBehaviour, CloseWithoutProviderSucceedsAndPublishesNothing) {
  pool->close_connection("nobody");
  EXPECT_TRUE(changes->all().empty());
}

TEST_P(PoolBehaviour, ChosenDatabaseIsReappliedAfterRebuildButNotAfterDisconnect) {
  connect("c1");
  ASSERT_TRUE(pool->set_current_database("c1", "other"));
  plan->set_existing_health(FaultPlan::Health::False);
  pool->record_connection_error("c1", "lost");
  auto fresh = pool->get_provider("c1");
  EXPECT_EQ(pool->entry_current_database("c1"), "other");
  pool->remove_connection("c1");
  connect("c1");
  EXPECT_EQ(pool->entry_current_database("c1"), std::nullopt);
}

TEST_P(PoolBehaviour, ExitDisconnectsEveryProvider) {
  connect("a");
  connect("b");
  pool->disconnect_all();
  EXPECT_EQ(plan->disconnects(), 2);
}

// ---- runtime records ----

TEST_P(PoolBehaviour, RuntimeRecordVersioning) {
  pool->set_runtime_state("r", RuntimeState::Connecting, ChangeOrigin::User);
  pool->set_runtime_state("r", RuntimeState::Connecting, ChangeOrigin::User);
  pool->record_connection_error("r", "one");
  pool->record_connection_error("r", "two");
  auto all = changes->all();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].state_version, 1u);
  EXPECT_EQ(all[1].state_version, 1u);  // same state: published, version unchanged
  EXPECT_EQ(all[2].state_version, 2u);
  EXPECT_EQ(all[3].state_version, 3u);  // a second error still counts
  EXPECT_EQ(all[3].error_message, "two");

  pool->mark_connected("fresh");
  auto info = pool->runtime_info("fresh");
  EXPECT_EQ(info->state_version, 1u);
  EXPECT_FALSE(info->lease_expiry);
}

TEST_P(PoolBehaviour, FreshRecordJsonLeavesOutAbsentKeys) {
  Json j = to_json(new_runtime_info("x"));
  for (const char* key : {"leaseExpiry", "lastPing", "errorMessage", "nextRetryAt"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"connectionId", "state", "stateVersion", "attemptCount", "retryCount",
                                            "consecutiveFailures", "createdAt", "updatedAt"}));
  EXPECT_EQ(j["state"], "idle");
}

// ---- maintenance ----

class MaintenanceBehaviour : public PoolBehaviour {
 protected:
  void SetUp() override {
    PoolBehaviour::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    maintenance = std::make_unique<PoolMaintenance>(pool, timers, manual.scheduler());
  }
  WorkerPool workers;
  TimerService timers{workers};
  ManualScheduler manual;
  std::unique_ptr<PoolMaintenance> maintenance;
};

TEST_P(MaintenanceBehaviour, HealthyPassSetsLastPingAndPublishesNothing) {
  connect("c1");
  changes->clear();
  maintenance->run_pass();
  auto info = pool->runtime_info("c1");
  EXPECT_TRUE(info->last_ping);
  EXPECT_EQ(info->consecutive_failures, 0u);
  EXPECT_TRUE(changes->all().empty());
}

TEST_P(MaintenanceBehaviour, TwoFailuresThenAnAnswerAreNeverReported) {
  connect("c1");
  changes->clear();
  plan->set_all_health(FaultPlan::Health::False);
  maintenance->run_pass();
  maintenance->run_pass();
  EXPECT_EQ(pool->runtime_info("c1")->consecutive_failures, 2u);
  plan->set_all_health(FaultPlan::Health::Pass);
  maintenance->run_pass();
  auto info = pool->runtime_info("c1");
  EXPECT_EQ(info->consecutive_failures, 0u);
  EXPECT_EQ(info->state, RuntimeState::Connected);
  EXPECT_TRUE(changes->all().empty());
  EXPECT_EQ(manual.pending(), 0u);
}

TEST_P(MaintenanceBehaviour, ThirdFailureIsLostThenReconnectionRecovers) {
  connect("c1");
  auto attempts_before = pool->runtime_info("c1")->attempt_count;
  plan->set_existing_health(FaultPlan::Health::False);
  for (int i = 0; i < 3; ++i) maintenance->run_pass();
  auto info = pool->runtime_info("c1");
  EXPECT_EQ(info->state, RuntimeState::Reconnecting);
  EXPECT_EQ(info->retry_count, 1u);
  EXPECT_EQ(info->attempt_count, attempts_before + 1);
  EXPECT_TRUE(info->next_retry_at);
  EXPECT_EQ(info->error_message, "Ping returned false");
  EXPECT_EQ(changes->all().back().state, RuntimeState::Error);
  EXPECT_EQ(changes->all().back().error_message, "Ping returned false");
  EXPECT_EQ(manual.delays(), (std::vector<long long>{1000}));
  // Passes skip a connection that is reconnecting.
  int checks = plan->health_checks();
  maintenance->run_pass();
  EXPECT_EQ(plan->health_checks(), checks);

  ASSERT_TRUE(manual.run_next());
  info = pool->runtime_info("c1");
  EXPECT_EQ(info->state, RuntimeState::Connected);
  EXPECT_EQ(info->retry_count, 0u);
  EXPECT_FALSE(info->next_retry_at);
}

TEST_P(MaintenanceBehaviour, FailedReconnectionsRescheduleWithBackoffUntilTheLimitThenEvict) {
  connect("c1");
  plan->set_all_health(FaultPlan::Health::False);
  plan->fail_opens(open_failure());
  for (int i = 0; i < 3; ++i) maintenance->run_pass();
  int runs = 0;
  while (manual.run_next()) ++runs;
  EXPECT_EQ(runs, 5);
  EXPECT_EQ(manual.delays(), (std::vector<long long>{1000, 2000, 4000, 8000, 16000}));
  EXPECT_EQ(pool->current_provider("c1"), nullptr);
  EXPECT_TRUE(pool->has_entry("c1"));
  EXPECT_EQ(pool->runtime_info("c1")->state, RuntimeState::Disconnected);
  EXPECT_EQ(changes->all().back().state, RuntimeState::Disconnected);
  EXPECT_EQ(plan->failed_opens(), 5);
  // The server comes back: the next use rebuilds the evicted connection.
  plan->fail_opens(std::nullopt);
  plan->set_all_health(FaultPlan::Health::Pass);
  EXPECT_NE(pool->get_provider("c1"), nullptr);
  EXPECT_EQ(pool->runtime_info("c1")->state, RuntimeState::Connected);
}

TEST_P(MaintenanceBehaviour, ErrorStateAnsweringIsMarkedConnectedWithNewLease) {
  connect("c1");
  pool->update_runtime("c1", [](RuntimeInfo& r) { r.lease_expiry.reset(); });
  pool->record_connection_error("c1", "lost earlier");
  changes->clear();
  maintenance->run_pass();
  auto info = pool->runtime_info("c1");
  EXPECT_EQ(info->state, RuntimeState::Connected);
  EXPECT_TRUE(info->lease_expiry);
  ASSERT_FALSE(changes->all().empty());
  EXPECT_EQ(changes->all().back().state, RuntimeState::Connected);
}

TEST_P(MaintenanceBehaviour, ErrorStateFailingChangesNothing) {
  connect("c1");
  pool->record_connection_error("c1", "lost earlier");
  plan->set_all_health(FaultPlan::Health::False);
  auto before = *pool->runtime_info("c1");
  changes->clear();
  maintenance->run_pass();
  auto after = *pool->runtime_info("c1");
  EXPECT_EQ(after.state, RuntimeState::Error);
  EXPECT_EQ(after.consecutive_failures, before.consecutive_failures);
  EXPECT_EQ(after.retry_count, before.retry_count);
  EXPECT_EQ(after.state_version, before.state_version);
  EXPECT_TRUE(changes->all().empty());
}

TEST_P(MaintenanceBehaviour, LossMessages) {
  struct Case {
    FaultPlan::Health health;
    std::string message;
  };
  for (const auto& c : {Case{FaultPlan::Health::Throw, "Ping failed: [CONN_011] server closed the connection"},
                        Case{FaultPlan::Health::Hang, "Ping timeout (10s)"}}) {
    make_pool(short_timings());
    maintenance = std::make_unique<PoolMaintenance>(pool, timers, manual.scheduler());
    connect("c1");
    plan->set_all_health(c.health);
    for (int i = 0; i < 3; ++i) maintenance->run_pass();
    EXPECT_EQ(pool->runtime_info("c1")->error_message, c.message);
    plan->release_hangs();
  }
}

TEST_P(MaintenanceBehaviour, WithoutAutoReconnectTheLostConnectionIsEvicted) {
  PoolTimings t = short_timings();
  t.auto_reconnect = false;
  make_pool(t);
  maintenance = std::make_unique<PoolMaintenance>(pool, timers, manual.scheduler());
  connect("c1");
  plan->set_all_health(FaultPlan::Health::False);
  for (int i = 0; i < 3; ++i) maintenance->run_pass();
  auto info = pool->runtime_info("c1");
  EXPECT_EQ(info->state, RuntimeState::Disconnected);
  EXPECT_EQ(info->error_message, "Connection lost, auto-reconnect disabled");
  EXPECT_TRUE(pool->has_entry("c1"));  // rebuilt on its next use
  EXPECT_EQ(manual.pending(), 0u);
}

TEST_P(MaintenanceBehaviour, ScheduledReconnectionIsDroppedAfterAUserDisconnect) {
  connect("c1");
  plan->set_existing_health(FaultPlan::Health::False);
  for (int i = 0; i < 3; ++i) maintenance->run_pass();
  pool->remove_connection("c1");
  int built = factory_calls->load();
  ASSERT_TRUE(manual.run_next());
  EXPECT_EQ(factory_calls->load(), built);
  EXPECT_EQ(pool->runtime_info("c1")->state, RuntimeState::Disconnected);
}

TEST_P(MaintenanceBehaviour, TheLoopRunsPassesOnItsOwn) {
  connect("c1");
  maintenance->start();
  EXPECT_TRUE(maintenance->running());
  EXPECT_TRUE(eventually([&] { return plan->health_checks() >= 2; }));
  maintenance->stop();
  EXPECT_FALSE(maintenance->running());
  EXPECT_TRUE(pool->runtime_info("c1")->last_ping);
}

}  // namespace
}  // namespace qv::testing
