#include "providers/database/pool/column_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "unit/pool/pool_suite.hpp"

namespace qv::testing {
namespace {

TableColumnDescriptor column(const std::string& name, Editability e = Editability::Native) {
  TableColumnDescriptor d;
  d.descriptor.name = name;
  d.descriptor.editability = e;
  return d;
}

class FakeSource : public ColumnMetadataSource {
 public:
  SourceAnswer<TableColumnDescriptor> load_descriptors(const std::string&, const std::string& table) override {
    descriptor_loads.fetch_add(1);
    wait_gate();
    std::lock_guard lock(mutex);
    if (fail) throw make_app_error(ErrorCode::CONN_002, "Connection not found");
    if (table == "missing") return {MetadataAnswer<TableColumnDescriptor>::not_found(), in_transaction};
    if (table == "bare") return {MetadataAnswer<TableColumnDescriptor>::unavailable(), in_transaction};
    return {MetadataAnswer<TableColumnDescriptor>::list(descriptors), in_transaction};
  }
  SourceAnswer<std::string> load_primary_key(const std::string&, const std::string& table) override {
    key_loads.fetch_add(1);
    wait_gate();
    std::lock_guard lock(mutex);
    if (fail) throw make_app_error(ErrorCode::CONN_002, "Connection not found");
    if (table == "missing") return {MetadataAnswer<std::string>::not_found(), in_transaction};
    return {MetadataAnswer<std::string>::list(keys), in_transaction};
  }
  std::optional<std::uint64_t> instance_token() const override { return token.load(); }

  void close_gate() {
    std::lock_guard lock(gate_mutex);
    gate_open = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(gate_mutex);
      gate_open = true;
    }
    gate_cv.notify_all();
  }

  std::mutex mutex;
  std::vector<TableColumnDescriptor> descriptors{column("id"), column("name", Editability::Readonly)};
  std::vector<std::string> keys{"id"};
  bool fail = false;
  bool in_transaction = false;
  std::atomic<std::uint64_t> token{7};
  std::atomic<int> descriptor_loads{0};
  std::atomic<int> key_loads{0};
  std::function<void()> during_load;

 private:
  void wait_gate() {
    if (during_load) during_load();
    std::unique_lock lock(gate_mutex);
    gate_cv.wait(lock, [&] { return gate_open; });
  }
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool gate_open = true;
};

class ColumnRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry = std::make_unique<ColumnRegistry>([this] { return now; });
    source = std::make_shared<FakeSource>();
    registry->ensure_source("c", [&] { return source; });
  }
  TableMetadata open(const std::string& table, bool bypass = false, MetadataMemo* memo = nullptr) {
    return registry->descriptors_for_table("c", "main", table, memo, bypass);
  }
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  std::unique_ptr<ColumnRegistry> registry;
  std::shared_ptr<FakeSource> source;
};

TEST_F(ColumnRegistryTest, FetchesOnceThenServesFromCacheUntilTheTtl) {
  auto first = open("t");
  EXPECT_EQ(first.descriptors->size(), 2u);
  ASSERT_TRUE(first.primary_key);
  EXPECT_EQ(*first.primary_key, KeyColumnSet{"id"});
  ASSERT_EQ(first.marks.size(), 2u);
  EXPECT_EQ(first.marks[0].name, "open_table.descriptors");
  EXPECT_EQ(first.marks[0].outcome, LookupOutcome::Fetched);
  EXPECT_EQ(first.marks[1].name, "open_table.primary_key");
  EXPECT_FALSE(first.marks[0].elapsed);

  now += std::chrono::milliseconds(899999);
  auto second = open("t");
  EXPECT_EQ(second.marks[0].outcome, LookupOutcome::Cached);
  EXPECT_EQ(source->descriptor_loads.load(), 1);
  now += std::chrono::milliseconds(1);
  open("t");
  EXPECT_EQ(source->descriptor_loads.load(), 2);
}

TEST_F(ColumnRegistryTest, SlotFormsAndTheirLifetimes) {
  source->keys.clear();
  auto keyless = open("t");
  ASSERT_TRUE(keyless.primary_key);  // a Ready empty key set, not an absent one
  EXPECT_TRUE(keyless.primary_key->empty());

  auto bare = open("bare");
  EXPECT_TRUE(bare.descriptors->empty());
  EXPECT_EQ(bare.marks[0].outcome, LookupOutcome::Absent);

  auto missing = open("missing");
  EXPECT_EQ(missing.marks[0].outcome, LookupOutcome::Missing);
  EXPECT_FALSE(missing.primary_key);
  int loads = source->descriptor_loads.load();
  now += std::chrono::seconds(29);
  open("missing");
  EXPECT_EQ(source->descriptor_loads.load(), loads);
  now += std::chrono::seconds(1);
  open("missing");
  EXPECT_EQ(source->descriptor_loads.load(), loads + 1);
}

TEST_F(ColumnRegistryTest, LaterDuplicateNameWins) {
  source->descriptors = {column("a", Editability::Native), column("a", Editability::Readonly)};
  auto m = open("t");
  ASSERT_EQ(m.descriptors->size(), 1u);
  EXPECT_EQ(m.descriptors->at("a").descriptor.editability, Editability::Readonly);
}

TEST_F(ColumnRegistryTest, ConcurrentOpensShareOneFetch) {
  source->close_gate();
  TableMetadata a, b;
  std::thread first([&] { a = open("t"); });
  ASSERT_TRUE(eventually([&] { return source->descriptor_loads.load() == 1 && source->key_loads.load() == 1; }));
  std::thread second([&] { b = open("t"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  source->open_gate();
  first.join();
  second.join();
  EXPECT_EQ(source->descriptor_loads.load(), 1);
  EXPECT_EQ(source->key_loads.load(), 1);
  auto joined_or_cached = [](LookupOutcome o) { return o == LookupOutcome::Joined || o == LookupOutcome::Cached; };
  EXPECT_TRUE(joined_or_cached(b.marks[0].outcome));
  EXPECT_EQ(b.descriptors->size(), 2u);
}

TEST_F(ColumnRegistryTest, StatementsInvalidateAccordingToTheirKind) {
  open("t");
  registry->invalidate_after_statement("c", false, StatementKind::Write);
  registry->invalidate_after_statement("c", true, StatementKind::Read);
  open("t");
  EXPECT_EQ(source->descriptor_loads.load(), 1);
  registry->invalidate_after_statement("c", false, StatementKind::Ddl);
  open("t");
  EXPECT_EQ(source->descriptor_loads.load(), 2);
  registry->invalidate_after_statement("c", false, StatementKind::Tcl);
  open("t");
  EXPECT_EQ(source->descriptor_loads.load(), 3);
}

TEST_F(ColumnRegistryTest, TransactionBumpKeepsCacheButNotARunningFetch) {
  open("t");
  registry->bump_connection_generation("c");
  EXPECT_EQ(open("t").marks[0].outcome, LookupOutcome::Cached);

  // A change of transaction state during a fetch makes the lookup retry once, bypassing.
  std::atomic<int> bumps{0};
  source->during_load = [&] {
    if (bumps.fetch_add(1) == 0) registry->bump_connection_generation("c");
  };
  auto retried = registry->descriptors_for_table("c", "main", "u", nullptr, false);
  EXPECT_EQ(retried.marks.size(), 4u);
  EXPECT_EQ(retried.descriptors->size(), 2u);

  // Changing again during the retry gives no metadata.
  source->during_load = [&] { registry->bump_connection_generation("c"); };
  auto unsure = registry->descriptors_for_table("c", "main", "w", nullptr, false);
  EXPECT_TRUE(unsure.descriptors->empty());
  EXPECT_FALSE(unsure.primary_key);
}

TEST_F(ColumnRegistryTest, ReadsInsideATransactionAreNotPublished) {
  source->in_transaction = true;
  open("t");
  open("t");
  EXPECT_EQ(source->descriptor_loads.load(), 2);
  MetadataMemo memo;
  auto scoped = open("t", false, &memo);
  EXPECT_EQ(scoped.marks[0].outcome, LookupOutcome::Scoped);
  open("t", false, &memo);
  EXPECT_EQ(source->descriptor_loads.load(), 3);
}

TEST_F(ColumnRegistryTest, FailuresAndForgettingAnswerWithoutMetadata) {
  source->fail = true;
  auto failed = open("t");
  EXPECT_EQ(failed.marks[0].outcome, LookupOutcome::Failed);
  EXPECT_TRUE(failed.descriptors->empty());
  source->fail = false;
  EXPECT_EQ(open("t").marks[0].outcome, LookupOutcome::Fetched);

  registry->forget_connection("c");
  EXPECT_FALSE(registry->has_source("c"));
  EXPECT_EQ(open("t").marks[0].outcome, LookupOutcome::Absent);
}

TEST_F(ColumnRegistryTest, ReplacedProviderInstanceIsNotServed) {
  open("t");
  source->token = 8;
  EXPECT_EQ(open("t").marks[0].outcome, LookupOutcome::Fetched);
}

TEST_F(ColumnRegistryTest, SingleColumnLookup) {
  auto d = registry->fetch_table_descriptors("c", "main", "t", "name", nullptr, false);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->descriptor.editability, Editability::Readonly);
  EXPECT_FALSE(registry->fetch_table_descriptors("c", "main", "t", "NAME", nullptr, false));
}

TEST_F(ColumnRegistryTest, SelectStarMissingAKeyColumnRefetchesOnce) {
  auto table = open("t");
  source->keys = {"id", "gone"};
  std::vector<ColumnDescriptor> columns(1);
  columns[0].name = "name";
  int loads = source->key_loads.load();
  auto checked = registry->descriptors_for_query("c", "main", "t", nullptr, table, columns, "SELECT * FROM t",
                                                 ParserDialect::Sqlite);
  EXPECT_EQ(source->key_loads.load(), loads + 1);
  EXPECT_FALSE(checked.primary_key);  // still names a missing column

  for (const char* sql : {"SELECT name FROM t", "SELECT * FROM t JOIN u ON 1=1", "SELECT * FROM f(1)"}) {
    loads = source->key_loads.load();
    auto same = registry->descriptors_for_query("c", "main", "t", nullptr, table, columns, sql, ParserDialect::Sqlite);
    EXPECT_EQ(source->key_loads.load(), loads) << sql;
    EXPECT_TRUE(same.marks.empty());
  }
}

TEST(PlainSelectStar, Recognition) {
  struct Case {
    const char* sql;
    bool plain;
  };
  const Case cases[] = {
      {"SELECT * FROM t", true},
      {"select * from main.t AS x where id = 1", true},
      {"SELECT * FROM \"t\" LIMIT 5", true},
      {"SELECT * FROM t, u", false},
      {"SELECT * FROM t JOIN u ON t.id = u.id", false},
      {"SELECT t.* FROM t", false},
      {"SELECT * FROM t AS x(a, b)", false},
      {"SELECT * FROM t UNION SELECT * FROM u", false},
      {"WITH a AS (SELECT 1) SELECT * FROM a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_select_star(c.sql, ParserDialect::Sqlite), c.plain) << c.sql;
}

// The pool's source: locked provider inside a transaction, a fork outside when available.
TEST(PoolMetadataSourceTest, ReadsThroughThePool) {
  auto server = std::make_shared<MemoryServer>();
  server->set_primary_key("t", MetadataAnswer<std::string>::list({"id"}));
  auto pool = std::make_shared<ConnectionPool>("/nonexistent", memory_provider_factory(server));
  ConnectRequest r;
  r.connection_id = "c";
  r.target = "memory";
  pool->connect_and_register(r);
  PoolMetadataSource source(pool, "c");
  auto token = source.instance_token();
  ASSERT_TRUE(token);
  auto answer = source.load_primary_key("main", "t");
  EXPECT_EQ(answer.answer.form, MetadataForm::List);
  EXPECT_FALSE(answer.in_transaction);
  {
    auto guard = pool->get_provider("c")->lock();
    guard->begin_transaction();
  }
  EXPECT_TRUE(source.load_primary_key("main", "t").in_transaction);
  server->set_fork(true);
  EXPECT_TRUE(source.load_primary_key("main", "t").in_transaction);  // a transaction never forks
  {
    auto guard = pool->get_provider("c")->lock();
    guard->commit_transaction();
  }
  EXPECT_FALSE(source.load_primary_key("main", "t").in_transaction);

  pool->connect_and_register(r);  // a reconnection replaces the provider
  EXPECT_NE(source.instance_token(), token);
  PoolMetadataSource orphan(std::weak_ptr<ConnectionPool>{}, "c");
  EXPECT_FALSE(orphan.instance_token());
  try {
    orphan.load_descriptors("main", "t");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::CONN_008));
    EXPECT_EQ(e.message(), "Connection pool is no longer available");
  }
}

}  // namespace
}  // namespace qv::testing
