// The schema cache with a scripted provider and a hand-moved clock: time-to-live, the requested
// connection id, refresh, clearing and the wrapped errors.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/errors/errors.hpp"
#include "services/schema/schema_service.hpp"
#include "support/memory_provider.hpp"

namespace qv {
namespace {

using namespace std::chrono;

// Answers a schema of one table named after the database and the build number.
class SchemaProvider : public testing::MemoryProvider {
 public:
  // The counter is shared by the providers of a fixture, so build numbers run across connections:
  // a build for c2 after four builds for c1 is number 5.
  explicit SchemaProvider(std::shared_ptr<std::atomic<int>> builds)
      : MemoryProvider(std::make_shared<testing::MemoryServer>()), builds_(std::move(builds)) {}
  SchemaObjects list_schema_objects(std::string_view database) override {
    // The gate comes before the counter, so a held build takes its number only when released.
    // Waiting on the condition variable frees gate_mutex, which lets the test inspect entered and
    // open the gate.
    if (database == "slow") {
      std::unique_lock lock(gate_mutex);
      entered = true;
      gate_cv.notify_all();
      gate_cv.wait(lock, [this] { return open_gate; });
    }
    // Counted before the failure check, so a failed build uses up a number too. The table names
    // expected after failures depend on this.
    const int n = ++*builds_;
    if (fail) throw make_app_error(ErrorCode::SCHEMA_010, "no catalogue");
    SchemaObjects objects;
    // With bad_entry the provider call itself succeeds, but nullable is text where a boolean
    // belongs, so the failure arises when the objects are read into records.
    Json column = {{"name", "id"}, {"type", "INTEGER"}, {"nullable", bad_entry ? Json("no") : Json(false)}};
    objects.tables = {{{"name", std::string(database) + "_" + std::to_string(n)},
                       {"type", "table"},
                       {"columns", {column}},
                       {"foreignKeys", Json::array()}}};
    return objects;
  }
  bool fail = false;
  bool bad_entry = false;
  // A build of the database "slow" waits here until the gate opens.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool entered = false;
  // Guarded by gate_mutex like entered. It is never set back, so once open the gate lets later
  // builds straight through.
  bool open_gate = false;

 private:
  std::shared_ptr<std::atomic<int>> builds_;
};

class FakeSource : public ProviderSource {
 public:
  // An unknown id throws the plain CONN_002 error; the prefix that the failure test expects in the
  // message is added by the service.
  ProviderHandle get_provider(const std::string& id) override {
    std::lock_guard lock(mutex);
    auto it = handles.find(id);
    if (it == handles.end()) throw app_error_from_code(ErrorCode::CONN_002);
    return it->second;
  }
  std::mutex mutex;
  std::map<std::string, ProviderHandle> handles;
};

class SchemaServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "c1:x" exists for the key test: with database "y" it joins to the same "c1:x:y" text as "c1"
    // with "x:y".
    for (const char* id : {"c1", "c2", "c1:x"}) add(id);
    // The clock reads the fixture's now at each call, so adding to now ages the entries without
    // sleeping.
    service = std::make_unique<SchemaService>(source, [this] { return now; });
  }
  // The returned pointer does not own the provider. It is taken before the move and is good only
  // while source->handles keeps the handle; adding the same id again replaces that handle.
  SchemaProvider* add(const std::string& id) {
    auto provider = std::make_unique<SchemaProvider>(builds);
    SchemaProvider* raw = provider.get();
    source->handles[id] = make_provider_handle(std::move(provider));
    providers[id] = raw;
    return raw;
  }
  // The table name carries the build number, so it tells a cache hit from a rebuild: "main_1"
  // twice in a row means that the second call built nothing.
  std::string table_of(const std::string& id, const std::string& db) {
    return service->get_for_database(id, db).tables.at(0).name;
  }

  std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::map<std::string, SchemaProvider*> providers;
  // The quarter second makes the fraction visible in last_updated and shows that it is carried
  // through expiry steps of whole seconds.
  UtcTime now = UtcTime(seconds(1767225600)) + milliseconds(250);
  std::unique_ptr<SchemaService> service;
};

TEST_F(SchemaServiceTest, ServesStoredSchemaUntilItsTimeToLive) {
  DatabaseSchema first = service->get_for_database("c1", "main");
  EXPECT_EQ(first.connection_id, "c1");  // the provider left it empty
  EXPECT_EQ(first.database_name, "main");
  EXPECT_EQ(first.last_updated, "2026-01-01T00:00:00.250+00:00");
  EXPECT_EQ(*builds, 1);

  // Age in whole seconds since the store: 299 is served, 300 is rebuilt.
  struct Step {
    seconds advance;
    int builds;
    const char* table;
  };
  // Each advance adds to the previous ones. 1 + 298 gives age 299, still build 1; one more second
  // gives 300 and build 2. The hit at 299 did not extend the lifetime, and the age starts again
  // from the rebuild.
  const Step steps[] = {{seconds(1), 1, "main_1"},   {seconds(298), 1, "main_1"}, {seconds(1), 2, "main_2"},
                        {seconds(299), 2, "main_2"}, {seconds(1), 3, "main_3"}};
  for (const auto& s : steps) {
    now += s.advance;
    DatabaseSchema got = service->get_for_database("c1", "main");
    EXPECT_EQ(*builds, s.builds) << s.table;
    EXPECT_EQ(got.tables.at(0).name, s.table);
  }
  // A hit answers the first build's time; an expired entry was replaced, not added.
  EXPECT_EQ(service->entry_count(), 1u);
  // The third build happened 300 + 300 = 600 seconds after the start, hence ten minutes past
  // midnight.
  EXPECT_EQ(service->get_for_database("c1", "main").last_updated, "2026-01-01T00:10:00.250+00:00");
}

TEST_F(SchemaServiceTest, KeysAreExactAndCopiesArePrivate) {
  EXPECT_EQ(table_of("c1", "main"), "main_1");
  EXPECT_EQ(table_of("c1", "Main"), "Main_2");   // no case folding
  EXPECT_EQ(table_of("c1", " main"), " main_3");  // no trimming
  EXPECT_EQ(table_of("c1", "a:b"), "a:b_4");      // a colon in the name is a valid key
  EXPECT_EQ(table_of("c2", "main"), "main_5");
  // The number is still 1 after four other builds, so none of the similar keys above replaced this
  // entry.
  EXPECT_EQ(table_of("c1", "main"), "main_1");
  // Pairs whose joined "id:database" texts coincide are still two entries of two connections.
  EXPECT_EQ(table_of("c1", "x:y"), "x:y_6");
  EXPECT_EQ(table_of("c1:x", "y"), "y_7");
  EXPECT_EQ(service->get_for_database("c1", "x:y").connection_id, "c1");
  EXPECT_EQ(service->get_for_database("c1:x", "y").connection_id, "c1:x");

  DatabaseSchema copy = service->get_for_database("c1", "main");
  // The schema is returned by value; if it shared its tables with the cache, this clear would
  // empty the stored entry for later callers.
  copy.tables.clear();
  EXPECT_EQ(service->get_for_database("c1", "main").tables.size(), 1u);
}

TEST_F(SchemaServiceTest, RefreshRebuildsAndClearingRemovesTheNamedEntries) {
  // refresh of a pair never loaded behaves like get.
  EXPECT_EQ(service->refresh_for_database("c1", "main").tables.at(0).name, "main_1");
  // The clock has not moved, so the entry is still fresh; a get would answer main_1 here, while
  // refresh builds again regardless of age.
  EXPECT_EQ(service->refresh_for_database("c1", "main").tables.at(0).name, "main_2");

  struct Case {
    const char* what;
    std::optional<std::string> connection;
    std::optional<std::string> database;
    std::vector<std::pair<std::string, std::string>> removed;
  };
  // The c1:x pair guards against matching connections by text prefix: clearing c1 must leave it in
  // place.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"c1", "main"}, {"c1", "a:b"}, {"c1", "other"}, {"c2", "main"}, {"c1:x", "y"}};
  // The removed column lists the pairs that must be gone. A database without a connection is no
  // filter: "main" alone removes all five pairs, not just the two called main.
  const Case cases[] = {
      {"one pair", "c1", "main", {{"c1", "main"}}},
      {"a pair not cached", "c1", "missing", {}},
      {"unknown connection", "zz", std::nullopt, {}},
      {"every database of one connection", "c1", std::nullopt, {{"c1", "main"}, {"c1", "a:b"}, {"c1", "other"}}},
      {"database only clears all", std::nullopt, "main", pairs},
      {"everything", std::nullopt, std::nullopt, pairs},
  };
  for (const auto& c : cases) {
    // The cache is emptied first so that each case starts from the same five entries, whatever the
    // previous one removed.
    service->clear_cache(std::nullopt, std::nullopt);
    for (const auto& [id, db] : pairs) service->get_for_database(id, db);
    ASSERT_EQ(service->entry_count(), pairs.size());
    service->clear_cache(c.connection, c.database);
    EXPECT_EQ(service->entry_count(), pairs.size() - c.removed.size()) << c.what;
    for (const auto& [id, db] : pairs) {
      // The entry count alone cannot tell which entries went. Loading each pair again can: a
      // removed one costs one build, a kept one none. Time stands still, so expiry cannot cause a
      // build.
      const int before = *builds;
      service->get_for_database(id, db);
      const bool was_removed = std::find(c.removed.begin(), c.removed.end(), std::make_pair(id, db)) != c.removed.end();
      EXPECT_EQ(*builds - before, was_removed ? 1 : 0) << c.what << ": " << id << " / " << db;
    }
  }
}

TEST_F(SchemaServiceTest, FailuresAreWrappedAndStoreNothing) {
  try {
    service->get_for_database("nope", "main");
    FAIL() << "no error";
  } catch (const AppError& e) {
    // A failed connection lookup keeps its own code and category and only gains a message prefix.
    // A failed build is different: it is reported as SCHEMA_009, with the provider's SCHEMA_010
    // surviving only inside the message.
    EXPECT_EQ(e.code(), "CONN_002");
    EXPECT_EQ(e.category(), error_code_category(ErrorCode::CONN_002));
    EXPECT_EQ(e.message(), "Failed to get connection: [CONN_002] Connection not found");
    EXPECT_FALSE(e.context());
  }

  service->get_for_database("c1", "main");
  // Past the 300-second limit, so the next get has to build and meets the failure instead of
  // answering from the cache.
  now += seconds(400);  // expired, still in the map
  providers["c1"]->fail = true;
  try {
    service->get_for_database("c1", "main");
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SCHEMA_009");
    EXPECT_EQ(e.category(), error_code_category(ErrorCode::SCHEMA_009));
    EXPECT_EQ(e.message(), "Failed to fetch schema: [SCHEMA_010] no catalogue");
    EXPECT_FALSE(e.context());
  }
  EXPECT_THROW(service->refresh_for_database("c1", "other"), AppError);
  // An entry the provider writes wrongly fails the build the same way.
  providers["c1"]->fail = false;
  providers["c1"]->bad_entry = true;
  try {
    service->get_for_database("c1", "other");
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SCHEMA_009");
    EXPECT_NE(e.message().find("nullable"), std::string::npos) << e.message();
  }
  providers["c1"]->bad_entry = false;
  EXPECT_EQ(service->entry_count(), 1u);  // the expired entry stays, unserved; nothing new stored
  providers["c1"]->fail = false;
  // Build 1 was stored, 2 and 3 failed in the provider and 4 failed on the bad entry, so the first
  // good rebuild is number 5.
  EXPECT_EQ(table_of("c1", "main"), "main_5");
}

TEST_F(SchemaServiceTest, CacheIsUsableWhileASchemaIsBuilt) {
  service->get_for_database("c2", "main");
  SchemaProvider& slow = *providers["c1"];
  auto building = std::async(std::launch::async, [&] { return service->get_for_database("c1", "slow"); });
  {
    std::unique_lock lock(slow.gate_mutex);
    // The predicate also covers a build that reached the gate before this wait began. From here on
    // the build is known to be inside the provider call.
    ASSERT_TRUE(slow.gate_cv.wait_for(lock, seconds(10), [&] { return slow.entered; }));
  }
  // Hits, refreshes and clears all go ahead meanwhile (the cache lock is not held by the build).
  auto meanwhile = std::async(std::launch::async, [&] {
    // Braced initialisers are evaluated left to right, so the hit on build 1 comes before the
    // refresh that makes build 2.
    std::vector<std::string> seen{table_of("c2", "main"), service->refresh_for_database("c2", "main").tables.at(0).name};
    service->clear_cache(std::string("c2"), std::nullopt);
    seen.push_back(std::to_string(service->entry_count()));
    return seen;
  });
  // The outcome is only stored here and asserted after the gate is open. An early return would
  // destroy the futures, and one from std::async blocks in its destructor until its task ends,
  // which the held build could not do.
  const bool finished = meanwhile.wait_for(seconds(10)) == std::future_status::ready;
  {
    // The flag is changed under the mutex so that the change cannot slip between the builder's
    // check of it and its wait, which would lose the wakeup.
    std::lock_guard lock(slow.gate_mutex);
    slow.open_gate = true;
  }
  slow.gate_cv.notify_all();
  ASSERT_TRUE(finished);
  EXPECT_EQ(meanwhile.get(), (std::vector<std::string>{"main_1", "main_2", "0"}));
  ASSERT_EQ(building.wait_for(seconds(10)), std::future_status::ready);
  // Number 3, although this build started before the refresh: it was held ahead of the counter
  // while builds 1 and 2 went to c2.
  EXPECT_EQ(building.get().tables.at(0).name, "slow_3");
  EXPECT_EQ(service->entry_count(), 1u);  // a build that ends after a clearing stores its entry
}

}  // namespace
}  // namespace qv
