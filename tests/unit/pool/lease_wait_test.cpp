// A statement's wait for a pooled connection does not count as its start: a cancel during the
// wait finds it not started, and the statement then gets no connection.
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "domain/database/statement_start.hpp"
#include "providers/database/common/lease_pool.hpp"
#include "support/errors/errors.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

struct FakeConn {
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point used = created;
  bool ping() { return true; }
  bool reusable() const { return true; }
  void mark_unusable() {}
  std::chrono::steady_clock::time_point created_at() const { return created; }
  std::chrono::steady_clock::time_point last_used() const { return used; }
  void touch() { used = std::chrono::steady_clock::now(); }
};

struct FakeErrors {
  [[noreturn]] static void closed() { throw std::runtime_error("closed"); }
  [[noreturn]] static void timed_out() { throw std::runtime_error("timed out"); }
};

using Pool = LeasePool<FakeConn, FakeErrors>;

std::shared_ptr<Pool> one_connection_pool() {
  LeasePoolSettings settings;
  settings.max_connections = 1;
  settings.acquire_timeout = 5000ms;
  return std::make_shared<Pool>(settings, [] { return std::make_unique<FakeConn>(); });
}

// What the waiting statement saw: whether it got the connection, and whether its scope says the
// start was refused.
struct WaitOutcome {
  bool got_connection = false;
  bool refused = false;
  std::string error_code;
};

std::future<WaitOutcome> wait_under_gate(std::shared_ptr<Pool> pool, std::shared_ptr<StartGate> gate) {
  return std::async(std::launch::async, [pool, gate] {
    WaitOutcome out;
    StatementStartScope scope(gate);
    EXPECT_TRUE(scope.claim());
    try {
      auto lease = pool->acquire();
      out.got_connection = static_cast<bool>(lease);
    } catch (const AppError& e) {
      out.error_code = e.code();
    }
    out.refused = scope.refused();
    return out;
  });
}

TEST(LeaseWaitTest, CancelDuringTheWaitFindsTheStatementNotStarted) {
  auto pool = one_connection_pool();
  auto held = pool->acquire();
  auto gate = std::make_shared<StartGate>();
  auto waiting = wait_under_gate(pool, gate);
  std::this_thread::sleep_for(100ms);

  EXPECT_FALSE(gate->close()) << "the waiting statement counted as started";
  held.release();
  WaitOutcome out = waiting.get();
  EXPECT_FALSE(out.got_connection);
  EXPECT_EQ(out.error_code, "QUERY_002");
  EXPECT_TRUE(out.refused);
  // The connection it would have taken went back to the pool.
  EXPECT_EQ(pool->idle_connections(), 1u);
}

TEST(LeaseWaitTest, CancelOnceTheConnectionIsHeldFindsItStarted) {
  auto pool = one_connection_pool();
  auto gate = std::make_shared<StartGate>();
  WaitOutcome out = wait_under_gate(pool, gate).get();
  EXPECT_TRUE(out.got_connection);
  EXPECT_FALSE(out.refused);
  EXPECT_TRUE(gate->close());
}

TEST(LeaseWaitTest, OnlyTheFirstConnectionOfAStatementIsItsStart) {
  auto pool = one_connection_pool();
  auto gate = std::make_shared<StartGate>();
  StatementStartScope scope(gate);
  ASSERT_TRUE(scope.claim());
  { auto first = pool->acquire(); }
  // A later connection of the same statement (a count, a follow-up read) keeps it started.
  auto later = pool->acquire();
  EXPECT_TRUE(gate->close());
  later.release();
  EXPECT_NO_THROW(pool->acquire());
  EXPECT_FALSE(scope.refused());
}

TEST(LeaseWaitTest, AFailedWaitGivesTheStartBack) {
  LeasePoolSettings settings;
  settings.max_connections = 1;
  settings.acquire_timeout = 50ms;
  auto pool = std::make_shared<Pool>(settings, [] { return std::make_unique<FakeConn>(); });
  auto held = pool->acquire();
  auto gate = std::make_shared<StartGate>();
  StatementStartScope scope(gate);
  ASSERT_TRUE(scope.claim());
  EXPECT_THROW(pool->acquire(), std::runtime_error);
  EXPECT_TRUE(gate->close()) << "a statement that goes on after a failed wait counts as started";
}

}  // namespace
}  // namespace qv
