#pragma once
// The pool's behaviour as a suite over a provider backend: the in-memory provider here, a real
// engine wherever its tests instantiate the suite. The cases are in pool_suite_cases.hpp, which
// one source of each test binary includes before instantiating:
//   INSTANTIATE_TEST_SUITE_P(Sqlite, PoolBehaviour, ::testing::Values(PoolBackend{...}), backend_name);
// Faults reach the providers through FaultPlan's forwarding wrapper, never through the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "providers/database/factory/factory.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "providers/database/pool/pool_maintenance.hpp"
#include "support/memory_provider.hpp"
#include "support/test_servers.hpp"

namespace qv::testing {

struct PoolBackend {
  std::string name;
  // A fresh builder per test (and whatever state it needs).
  std::function<ProviderBuilder()> make_builder;
  std::string target;
  DatabaseType type = DatabaseType::Sqlite;
  // When set, the backend needs a test server: its target is this variable's value, read when
  // each test starts (a missing server skips locally and fails under CI).
  std::string target_var = {};
  // When set, the target comes from here when each test starts (a fake started on first use).
  std::function<std::string()> make_target = {};
};

// Builds the engine's real provider for each request.
inline ProviderBuilder engine_builder() {
  return ProviderBuilder([](const CreateProviderRequest& r) {
    return construct_provider(r.database_type, r.options ? *r.options : default_provider_options());
  });
}

inline std::string backend_name(const ::testing::TestParamInfo<PoolBackend>& info) { return info.param.name; }
inline void PrintTo(const PoolBackend& backend, std::ostream* os) { *os << backend.name; }

// Waits for the condition with a generous bound; never asserts on speed.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// Collects the status listener's changes.
class ChangeLog {
 public:
  void add(const RuntimeChange& c) {
    std::lock_guard lock(mutex_);
    changes_.push_back(c);
  }
  std::vector<RuntimeChange> all() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  std::vector<RuntimeState> states() const {
    std::vector<RuntimeState> out;
    for (const auto& c : all()) out.push_back(c.state);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    changes_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RuntimeChange> changes_;
};

// Holds the scheduled reconnections until the test runs them; records the delays asked for.
class ManualScheduler {
 public:
  PoolMaintenance::Scheduler scheduler() {
    return [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      std::lock_guard lock(mutex_);
      delays_.push_back(delay.count());
      pending_.push_back(std::move(fn));
    };
  }
  bool run_next() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) return false;
      fn = std::move(pending_.front());
      pending_.pop_front();
    }
    fn();
    return true;
  }
  std::vector<long long> delays() const {
    std::lock_guard lock(mutex_);
    return delays_;
  }
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<long long> delays_;
  std::deque<std::function<void()>> pending_;
};

// A preparer that counts its calls, can fail, and records that its secrets were wiped.
class TestPreparer : public ConnectionPreparer {
 public:
  explicit TestPreparer(std::string target) : target_(std::move(target)) {}
  PreparedTarget prepare() override {
    calls.fetch_add(1);
    if (fail) throw make_app_error(ErrorCode::SSH_001, "SSH connection failed: host unreachable");
    return PreparedTarget{target_, nullptr};
  }
  void wipe() noexcept override { wiped.store(true); }
  std::atomic<int> calls{0};
  std::atomic<bool> wiped{false};
  std::atomic<bool> fail{false};

 private:
  std::string target_;
};

class PoolBehaviour : public ::testing::TestWithParam<PoolBackend> {
 protected:
  static PoolTimings short_timings() {
    PoolTimings t;
    t.heartbeat_interval = std::chrono::milliseconds(20);
    t.ping_timeout = std::chrono::milliseconds(300);
    t.exclusive_lock_timeout = std::chrono::milliseconds(100);
    t.exit_lock_timeout = std::chrono::milliseconds(300);
    return t;
  }

  void SetUp() override {
    target = GetParam().make_target ? GetParam().make_target() : GetParam().target;
    if (!GetParam().target_var.empty()) QV_REQUIRE_SERVER(target, GetParam().target_var);
    make_pool(short_timings());
  }

  void make_pool(PoolTimings timings) {
    plan = std::make_shared<FaultPlan>();
    ProviderFactory inner = faulty_factory(GetParam().make_builder(), plan);
    factory_calls = std::make_shared<std::atomic<int>>(0);
    auto calls = factory_calls;
    pool = std::make_shared<ConnectionPool>(
        "/nonexistent",
        [inner, calls](const CreateProviderRequest& r) {
          calls->fetch_add(1);
          return inner(r);
        },
        timings);
    auto log = changes;
    pool->set_status_listener([log](const RuntimeChange& c) { log->add(c); });
    auto hooks = hook_calls;
    auto hooks_mutex = hook_mutex;
    pool->set_provider_hook([hooks, hooks_mutex](const std::string& id) {
      std::lock_guard lock(*hooks_mutex);
      hooks->push_back(id);
    });
  }

  void connect(const std::string& id, std::shared_ptr<ConnectionPreparer> preparer = nullptr) {
    ConnectRequest request;
    request.connection_id = id;
    request.target = target;
    request.database_type = GetParam().type;
    request.preparer = std::move(preparer);
    pool->connect_and_register(std::move(request));
  }

  std::vector<std::string> hooks() {
    std::lock_guard lock(*hook_mutex);
    return *hook_calls;
  }

  std::string target;  // the backend's
  std::shared_ptr<FaultPlan> plan;
  std::shared_ptr<ConnectionPool> pool;
  std::shared_ptr<std::atomic<int>> factory_calls;
  std::shared_ptr<ChangeLog> changes = std::make_shared<ChangeLog>();
  std::shared_ptr<std::vector<std::string>> hook_calls = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> hook_mutex = std::make_shared<std::mutex>();
};

}  // namespace qv::testing
