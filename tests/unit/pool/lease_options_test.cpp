// The lease pool's options for engines that hand out the oldest connection first, retire stale
// connections, and retry failed opens until the acquire time-out.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "providers/database/common/lease_pool.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

struct Counters {
  std::atomic<int> opened{0};
  std::atomic<int> pings{0};
  std::atomic<int> failures_left{0};
  std::atomic<bool> stale{false};
};

struct StaleConn {
  int number = 0;
  std::shared_ptr<Counters> counters;
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point used = created;
  bool ping() {
    ++counters->pings;
    return true;
  }
  bool reusable() const { return true; }
  void mark_unusable() {}
  bool stale() const { return counters->stale.load(); }
  std::chrono::steady_clock::time_point created_at() const { return created; }
  std::chrono::steady_clock::time_point last_used() const { return used; }
  void touch() { used = std::chrono::steady_clock::now(); }
};

struct NamedErrors {
  [[noreturn]] static void closed() { throw std::runtime_error("closed"); }
  [[noreturn]] static void timed_out(std::chrono::milliseconds waited) {
    throw std::runtime_error("timed out after " + std::to_string(waited.count()) + " ms");
  }
};

using Pool = LeasePool<StaleConn, NamedErrors>;

std::shared_ptr<Pool> make_pool(LeasePoolSettings settings, std::shared_ptr<Counters> counters) {
  return std::make_shared<Pool>(settings, [counters] {
    if (counters->failures_left.load() > 0) {
      --counters->failures_left;
      throw std::runtime_error("refused");
    }
    return std::make_unique<StaleConn>(StaleConn{++counters->opened, counters});
  });
}

std::shared_ptr<Pool> filled_pool(LeasePoolSettings settings, std::shared_ptr<Counters> counters) {
  auto pool = make_pool(settings, std::move(counters));
  pool->fill();
  return pool;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(LeaseOptions, OldestFirstAndLastReturnedFirst) {
  for (bool oldest : {true, false}) {
    SCOPED_TRACE(oldest);
    LeasePoolSettings settings;
    settings.min_connections = 2;
    settings.oldest_first = oldest;
    auto counters = std::make_shared<Counters>();
    auto pool = filled_pool(settings, counters);
    EXPECT_EQ(pool->idle_connections(), 2u);
    auto a = pool->acquire();
    auto b = pool->acquire();
    const int first = a->number, second = b->number;
    b.release();
    a.release();  // returned last
    EXPECT_EQ(pool->acquire()->number, oldest ? second : first);
  }
}

TEST(LeaseOptions, StaleConnectionsCloseWithoutAProbe) {
  LeasePoolSettings settings;
  settings.min_connections = 1;
  settings.validate_on_borrow = true;
  auto counters = std::make_shared<Counters>();
  auto pool = filled_pool(settings, counters);
  counters->stale = true;
  {
    auto lease = pool->acquire();  // the stale one closed, a new one opened
    EXPECT_EQ(lease->number, 2);
    EXPECT_EQ(counters->pings.load(), 0);
  }
  pool->reap();  // the returned one is stale too: closed, the minimum opened again
  EXPECT_EQ(counters->opened.load(), 3);
  EXPECT_EQ(pool->open_connections(), 1u);
}

TEST(LeaseOptions, IdleTimeoutAndMinimum) {
  for (bool spares : {true, false}) {
    SCOPED_TRACE(spares);
    LeasePoolSettings settings;
    settings.min_connections = 1;
    settings.idle_timeout = 1000ms;
    settings.idle_timeout_spares_minimum = spares;
    auto counters = std::make_shared<Counters>();
    auto pool = filled_pool(settings, counters);
    pool->reap(std::chrono::steady_clock::now() + 2s);
    // Spared, or closed and opened again to keep the minimum.
    EXPECT_EQ(counters->opened.load(), spares ? 1 : 2);
    EXPECT_EQ(pool->idle_connections(), 1u);
  }
}

TEST(LeaseOptions, FailedOpensAreRetriedUntilTheTimeOutOnlyWhenAsked) {
  LeasePoolSettings settings;
  settings.max_connections = 1;
  settings.acquire_timeout = 2000ms;
  auto counters = std::make_shared<Counters>();

  counters->failures_left = 2;
  EXPECT_EQ(error_of([&] { make_pool(settings, counters)->acquire(); }), "refused");

  settings.retry_open = true;
  counters->failures_left = 2;
  auto pool = make_pool(settings, counters);
  EXPECT_EQ(pool->acquire()->number, 1);  // the third attempt opened it
  EXPECT_EQ(counters->failures_left.load(), 0);

  settings.acquire_timeout = 200ms;
  counters->failures_left = 1000000;
  EXPECT_EQ(error_of([&] { make_pool(settings, counters)->acquire(); }), "refused");

  counters->failures_left = 0;
  auto held = pool->acquire();
  EXPECT_NE(error_of([&] { pool->acquire(); }).find("timed out after 2000 ms"), std::string::npos);
}

// try_acquire hands out an idle connection or opens one while the maximum leaves room, and
// answers an empty lease at once, with no wait, when every connection is borrowed.
TEST(LeaseOptions, TryAcquireNeverWaitsForABorrowedConnection) {
  auto counters = std::make_shared<Counters>();
  LeasePoolSettings settings;
  settings.max_connections = 2;
  settings.acquire_timeout = 600000ms;  // a wait would outlast the test
  auto pool = make_pool(settings, counters);
  { auto warm = pool->acquire(); }
  auto idle = pool->try_acquire();
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->number, 1);
  auto opened = pool->try_acquire();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->number, 2);
  EXPECT_FALSE(pool->try_acquire());
  EXPECT_EQ(counters->opened, 2);
  idle.release();
  auto again = pool->try_acquire();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->number, 1);
}

}  // namespace
}  // namespace qv
