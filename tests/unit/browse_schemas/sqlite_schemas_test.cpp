// The schemas_ and databases_ commands through the dispatcher on SQLite connections: the sample
// database's schema, the cache's hits, refresh and clearing, the database catalogue with its log
// entries, argument errors, and a tracked listing cancelled while it waits for the provider.
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "services/app_services.hpp"
#include "providers/database/pool/column_registry.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "services/queries/query_tracker.hpp"
#include "support/ipc_harness.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Keys = std::vector<std::string>;

// Drives the schemas_ and databases_ commands by name through an in-process harness and checks
// both the answers and their side effects. SetUp opens two SQLite connections: the sample
// database, and a scratch file with one table that tests may alter freely. Tests compare a
// command's answer with state read before and after it: the execution log, the column registry's
// invalidation generation and the query tracker. Counters are taken just before the step under
// test, because earlier commands also add log entries.
class SqliteSchemasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sample = connect("sample", ipc.ok("connections_ensure_sample_db").get<std::string>());
    scratch = connect("scratch", (files.path() / "scratch.db").string());
    exec(scratch, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x')");
  }
  // The returned id is what commands take as connectionId; the name is just a label given at
  // connect time.
  std::string connect(const std::string& name, const std::string& path) { return ipc.connect_sqlite(name, path); }
  void exec(const std::string& id, const std::string& sql) {
    exec_sql(ipc, id, sql);
  }
  // Keeps the order of the answer, so comparisons against a list also check how the tables are
  // sorted.
  std::vector<std::string> table_names(const Json& schema) {
    std::vector<std::string> out;
    for (const auto& t : schema["tables"]) out.push_back(t["name"]);
    return out;
  }
  // Matches on the start of the statement text; an empty prefix therefore yields the whole log,
  // which is what log_count relies on.
  std::vector<Json> log_entries(const std::string& prefix) { return ipc.execution_log(prefix); }
  std::size_t log_count() { return log_entries("").size(); }
  AppServices& services() { return *ipc.app().services(); }

  // Declared before the harness, so it is destroyed after it: the directory holding scratch.db
  // outlives the connections opened on it.
  TempDir files;
  IpcHarness ipc;
  std::string sample;
  std::string scratch;
};

TEST_F(SqliteSchemasTest, SampleSchemaHasTablesOnlyWithProviderColumns) {
  Json schema = ipc.ok("schemas_get", {{"connectionId", sample}, {"database", "main"}});
  EXPECT_EQ(keys_of(schema), (Keys{"connectionId", "databaseName", "tables", "lastUpdated"}));
  EXPECT_EQ(schema["connectionId"], sample);
  EXPECT_EQ(schema["databaseName"], "main");
  EXPECT_EQ(table_names(schema), (std::vector<std::string>{"authors", "book_sales", "books", "customers", "genres",
                                                           "order_items", "orders"}));
  const std::string stamp = schema["lastUpdated"];
  // Compares the last six characters, so the time has to carry an explicit UTC offset rather than
  // a "Z" suffix.
  EXPECT_EQ(stamp.substr(stamp.size() - 6), "+00:00");

  Json books;
  for (const auto& t : schema["tables"]) {
    EXPECT_EQ(t["type"], t["name"] == "book_sales" ? "view" : "table") << t["name"];
    EXPECT_FALSE(t.contains("foreignKeys")) << t["name"];  // SQLite lists none
    EXPECT_FALSE(t.contains("schema"));
    if (t["name"] == "books") books = t;
  }
  // Stops the test before index 6 is read below. If no table named books was found, the value is
  // still null and its column count is 0, so this fails cleanly too.
  ASSERT_EQ(books["columns"].size(), 7u);
  struct Col {
    std::size_t index;
    Json expected;
  };
  // Whole objects are compared, so a key missing here must be missing in the answer: title has no
  // isPrimaryKey and id has no defaultValue. The id column is nullable because SQLite reports NOT
  // NULL just where the column declares it, and the primary key does not imply it.
  const Col cols[] = {
      {0, {{"name", "id"}, {"type", "INTEGER"}, {"nullable", true}, {"isPrimaryKey", true}, {"position", 0}}},
      {1, {{"name", "title"}, {"type", "TEXT"}, {"nullable", false}, {"position", 1}}},
      {6, {{"name", "stock"}, {"type", "INTEGER"}, {"nullable", false}, {"defaultValue", "0"}, {"position", 6}}},
  };
  for (const auto& c : cols) EXPECT_EQ(books["columns"][c.index], c.expected) << c.index;
}

TEST_F(SqliteSchemasTest, CacheHitsRefreshAndClearing) {
  // The command name is a parameter because schemas_refresh takes the same arguments as
  // schemas_get.
  auto get = [&](const std::string& id, const char* cmd = "schemas_get") {
    return ipc.ok(cmd, {{"connectionId", id}, {"database", "main"}});
  };
  // These two reads fill the cache for both connections; the later checks compare against them.
  Json first = get(scratch);
  Json sample_first = get(sample);
  exec(scratch, "CREATE TABLE u (x)");
  // Structure changes leave the cache alone: the stored schema is answered, time included.
  Json again = get(scratch);
  EXPECT_EQ(again, first);
  EXPECT_EQ(table_names(again), (std::vector<std::string>{"t"}));

  Json refreshed = get(scratch, "schemas_refresh");
  EXPECT_EQ(table_names(refreshed), (std::vector<std::string>{"t", "u"}));
  // A refresh replaces the stored entry, so a plain read afterwards gives the refreshed answer
  // with the same lastUpdated.
  EXPECT_EQ(get(scratch), refreshed);

  // Both databases change before one connection is cleared. If the clearing reached too far, the
  // sample read would show zz and differ from sample_first.
  exec(scratch, "CREATE TABLE v (x)");
  exec(sample, "CREATE TABLE zz (x)");
  // Clearing one connection leaves the other's entry.
  EXPECT_EQ(ipc.ok("schemas_clear_cache", {{"connectionId", scratch}, {"database", nullptr}}), Json(nullptr));
  EXPECT_EQ(table_names(get(scratch)), (std::vector<std::string>{"t", "u", "v"}));
  EXPECT_EQ(get(sample), sample_first);
  // A database with no connection id clears everything.
  ipc.ok("schemas_clear_cache", {{"database", "main"}});
  // The name zz sorts after the sample's own tables, so finding it last proves the schema was read
  // again.
  EXPECT_EQ(table_names(get(sample)).back(), "zz");
  EXPECT_EQ(ipc.ok("schemas_clear_cache"), Json(nullptr));
  // Clearing is not a lookup: a connection id that nobody registered gets the same null answer
  // instead of CONN_002.
  EXPECT_EQ(ipc.ok("schemas_clear_cache", {{"connectionId", "nobody"}, {"database", "main"}}), Json(nullptr));
  // The cache runs no SQL of its own through the statement log.
  EXPECT_TRUE(log_entries("-- LIST").empty());
}

TEST_F(SqliteSchemasTest, SchemaErrorsAndArguments) {
  // The schemas_ commands put their own text in front of the pool's error but keep its code. The
  // databases_ commands pass the message through bare, as DatabaseReadsAreLogged checks.
  Json e = ipc.err("schemas_get", {{"connectionId", "nope"}, {"database", "main"}});
  EXPECT_EQ(e["code"], "CONN_002");
  EXPECT_EQ(e["message"], "Failed to get connection: [CONN_002] Connection not found");
  EXPECT_EQ(ipc.err("schemas_refresh", {{"connectionId", "nope"}, {"database", "main"}})["code"], "CONN_002");

  struct Case {
    const char* cmd;
    Json args;
    const char* text;
  };
  // Argument errors are plain strings, not objects with a code. A fault inside options is reported
  // against the top-level argument: path given as 5 is named as `options`, with the type error of
  // the inner value.
  const Case cases[] = {
      {"schemas_get", {{"connectionId", sample}},
       "invalid args `database` for command `schemas_get`: command schemas_get missing required key database"},
      {"schemas_refresh", {{"connectionId", sample}, {"database", 1}},
       "invalid args `database` for command `schemas_refresh`: invalid type: integer `1`, expected a string"},
      {"schemas_clear_cache", {{"connectionId", true}},
       "invalid args `connectionId` for command `schemas_clear_cache`: invalid type: boolean `true`, expected a string"},
      {"databases_list", {{"connectionId", sample}, {"queryId", 3}},
       "invalid args `queryId` for command `databases_list`: invalid type: integer `3`, expected a string"},
      {"databases_create", {{"connectionId", scratch}, {"databaseName", "x"}, {"options", {{"path", 5}}}},
       "invalid args `options` for command `databases_create`: invalid type: integer `5`, expected a string"},
      {"databases_create", {{"connectionId", scratch}, {"databaseName", "x"}, {"options", Json::array()}},
       "invalid args `options` for command `databases_create`: invalid type: sequence, expected a map"},
      {"databases_rename", {{"connectionId", scratch}, {"oldName", "x"}},
       "invalid args `newName` for command `databases_rename`: command databases_rename missing required key newName"},
  };
  // Taken before the loop because the create and rename rows aim at scratch; had either begun its
  // work, the generation would have moved.
  const auto generation = services().column_registry->invalidation_generation(scratch);
  const std::size_t logged = log_count();
  for (const auto& c : cases) EXPECT_EQ(ipc.err(c.cmd, c.args), Json(c.text)) << c.cmd;
  // Argument errors come before any work.
  EXPECT_EQ(log_count(), logged);
  EXPECT_EQ(services().column_registry->invalidation_generation(scratch), generation);
}

TEST_F(SqliteSchemasTest, DatabaseReadsAreLogged) {
  EXPECT_EQ(ipc.ok("databases_list", {{"connectionId", sample}}), (Json{"main"}));
  auto list_log = log_entries("-- LIST DATABASES");
  // Guards the element accesses that follow, and shows that one listing writes exactly one entry.
  ASSERT_EQ(list_log.size(), 1u);
  EXPECT_EQ(list_log[0]["connectionId"], sample);
  // A listing belongs to no single database, so the field is null, whereas the info entry below
  // carries "main".
  EXPECT_TRUE(list_log[0]["database"].is_null());
  EXPECT_TRUE(list_log[0]["tabId"].is_null());
  EXPECT_TRUE(list_log[0]["executionTimeMs"].is_number_unsigned());
  EXPECT_EQ(list_log[0]["isError"], false);

  Json info = ipc.ok("databases_get_info", {{"connectionId", sample}, {"databaseName", "main"}});
  // SQLite answers with fixed values here: size is the text "0" and tableCount the number 0,
  // although the sample has tables. The real count comes from databases_get_overview below.
  EXPECT_EQ(info, (Json{{"name", "main"},
                        {"size", "0"},
                        {"tableCount", 0},
                        {"charset", nullptr},
                        {"collation", nullptr},
                        {"createdAt", nullptr},
                        {"updatedAt", nullptr}}));
  EXPECT_EQ(keys_of(info), (Keys{"name", "size", "tableCount", "charset", "collation", "createdAt", "updatedAt"}));
  auto info_log = log_entries("-- DATABASE INFO: main");
  ASSERT_EQ(info_log.size(), 1u);
  EXPECT_EQ(info_log[0]["database"], "main");

  // Only the two statements SQLite has are run; the others answer null.
  const std::size_t before = log_count();
  Json overview = ipc.ok("databases_get_overview", {{"connectionId", sample}});
  EXPECT_EQ(keys_of(overview), (Keys{"database_size", "table_count", "version", "database_name", "encoding"}));
  EXPECT_TRUE(overview["database_size"].is_null());
  // As the provider decodes the cell: SQLite integers may arrive as text.
  const Json& count = overview["table_count"];
  // The count is 6 while the schema lists seven names, because book_sales is a view and is left
  // out.
  EXPECT_EQ(count.is_string() ? std::stoll(count.get<std::string>()) : count.get<std::int64_t>(), 6);
  EXPECT_TRUE(overview["version"].is_string());
  // Compares the major version alone, so the test holds for whichever SQLite 3 release is linked.
  EXPECT_EQ(overview["version"].get<std::string>().substr(0, 2), "3.");
  EXPECT_TRUE(overview["database_name"].is_null());
  EXPECT_TRUE(overview["encoding"].is_null());
  // Two entries for the two non-null statistics, table_count and version; the three null ones cost
  // no statement.
  EXPECT_EQ(log_count(), before + 2);

  struct Case {
    const char* cmd;
    Json args;
  };
  // The listing appears with and without a query id, so the tracker check after the loop also
  // covers a tracked call that fails before it reaches a provider.
  const Case unknown[] = {
      {"databases_list", {{"connectionId", "nope"}}},
      {"databases_list", {{"connectionId", "nope"}, {"queryId", "q-unknown"}}},
      {"databases_get_info", {{"connectionId", "nope"}, {"databaseName", "main"}}},
      {"databases_get_overview", {{"connectionId", "nope"}}},
      {"databases_create", {{"connectionId", "nope"}, {"databaseName", "x"}}},
      {"databases_drop", {{"connectionId", "nope"}, {"databaseName", "x"}}},
      {"databases_rename", {{"connectionId", "nope"}, {"oldName", "x"}, {"newName", "y"}}},
  };
  const std::size_t logged = log_count();
  for (const auto& c : unknown) {
    Json e = ipc.err(c.cmd, c.args);
    EXPECT_EQ(e["code"], "CONN_002") << c.cmd;
    EXPECT_EQ(e["message"], "Connection not found") << c.cmd;
  }
  EXPECT_EQ(log_count(), logged);  // a pool failure is answered unlogged
  EXPECT_TRUE(services().query_tracker->active_ids().empty());
}

TEST_F(SqliteSchemasTest, DatabaseChangesAreLoggedAndDropColumnCaches) {
  auto generation = [&] { return services().column_registry->invalidation_generation(scratch); };
  struct Case {
    const char* what;
    const char* cmd;
    Json args;
    const char* label;
    // Doubles as the expected outcome and the expected prefix of the logged message.
    const char* error_code;  // null: succeeds
  };
  const std::string explicit_path = (files.path() / "elsewhere.db").string();
  // The rows run in order on one connection. The drop names the file made by the first row and
  // must fail with RES_003, so that file has to exist still after the loop.
  const Case cases[] = {
      {"name with a space, no options", "databases_create", {{"databaseName", "extra db"}},
       "CREATE DATABASE extra db", nullptr},
      {"null options", "databases_create", {{"databaseName", "second"}, {"options", nullptr}},
       "CREATE DATABASE second", nullptr},
      {"explicit path", "databases_create", {{"databaseName", "third"}, {"options", {{"path", explicit_path}}}},
       "CREATE DATABASE third", nullptr},
      {"relative path", "databases_create", {{"databaseName", "fourth"}, {"options", {{"path", "rel.db"}}}},
       "CREATE DATABASE fourth", "VALID_001"},
      {"path in the name", "databases_create", {{"databaseName", "../up"}, {"options", Json::object()}},
       "CREATE DATABASE ../up", "VALID_001"},
      {"drop", "databases_drop", {{"databaseName", "extra db"}}, "DROP DATABASE extra db", "RES_003"},
      {"rename", "databases_rename", {{"oldName", "a"}, {"newName", "b"}}, "ALTER DATABASE a RENAME TO b",
       "RES_003"},
  };
  for (const auto& c : cases) {
    // The shared arguments are const, so the connection id is added to a copy.
    Json args = c.args;
    args["connectionId"] = scratch;
    const auto before = generation();
    IpcAnswer answer = ipc.call(c.cmd, args);
    EXPECT_EQ(answer.ok, c.error_code == nullptr) << c.what << ": " << answer.value.dump();
    if (c.error_code) {
      EXPECT_EQ(answer.value["code"], c.error_code) << c.what;
    } else {
      EXPECT_EQ(answer.value, Json(nullptr)) << c.what;
    }
    EXPECT_GT(generation(), before) << c.what;  // column caches dropped, success or not
    // The log grows over the loop and is searched by prefix. Finding one entry works because no
    // label here is the start of another.
    auto logged = log_entries(c.label);
    ASSERT_EQ(logged.size(), 1u) << c.what;
    EXPECT_EQ(logged[0]["statement"], c.label);
    EXPECT_TRUE(logged[0]["database"].is_null());
    EXPECT_EQ(logged[0]["isError"], c.error_code != nullptr) << c.what;
    if (c.error_code) {
      // Searching backwards from position 0 can match just at the start, so this is a starts-with
      // test, for example for "[VALID_001]".
      EXPECT_EQ(logged[0]["errorMessage"].get<std::string>().rfind(std::string("[") + c.error_code + "]", 0), 0u);
    }
  }
  // Without a path, the new file lands beside the connection's own database file, named after the
  // database with ".db" added; the space is kept.
  EXPECT_TRUE(fs::is_regular_file(files.path() / "extra db.db"));
  EXPECT_TRUE(fs::is_regular_file(files.path() / "second.db"));
  EXPECT_TRUE(fs::is_regular_file(explicit_path));
  EXPECT_FALSE(fs::exists(files.path() / "fourth.db"));
  // Repeated outside the loop because a second entry with the same label would break the count of
  // one. The answered message has no bracketed code, unlike the logged one.
  Json e = ipc.err("databases_rename", {{"connectionId", scratch}, {"oldName", "a"}, {"newName", "b"}});
  EXPECT_EQ(e["message"],
            "Rename database is not supported for this database type. Create a new database and migrate data instead.");
}

TEST_F(SqliteSchemasTest, TrackedListingFinishedOrCancelledLeavesNoEntry) {
  // A tracked listing that completes is logged as usual; its entry is the one counted again at the
  // end.
  EXPECT_EQ(ipc.ok("databases_list", {{"connectionId", sample}, {"queryId", "dbl-done"}}), (Json{"main"}));
  EXPECT_TRUE(services().query_tracker->active_ids().empty());
  EXPECT_EQ(log_entries("-- LIST DATABASES").size(), 1u);

  // The provider is held elsewhere, so the listing waits until it is cancelled.
  ProviderHandle handle = services().pool->get_provider(sample);
  // Wrapped in an optional so that the lock can be given up in the middle of the test by resetting
  // it.
  std::optional<ProviderGuard> held(handle->lock());
  // A separate thread is needed, since the call blocks on the provider this thread is holding.
  auto listing = std::async(std::launch::async, [&] {
    return ipc.call("databases_list", {{"connectionId", sample}, {"queryId", "dbl-cancel"}});
  });
  bool tracked = false;
  // Polls for up to 500 times 10 ms, about five seconds, because the listing registers itself at
  // an unknown moment after its thread starts.
  for (int i = 0; i < 500 && !tracked; ++i) {
    tracked = services().query_tracker->find("dbl-cancel").has_value();
    if (!tracked) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(tracked);
  EXPECT_EQ(services().query_tracker->find("dbl-cancel")->sql, "-- LIST DATABASES");
  // Runs on its own thread so that a cancel which waits for the held provider cannot stop this
  // thread from releasing it.
  auto cancel = std::async(std::launch::async, [&] { return ipc.call("db_queries_cancel", {{"queryId", "dbl-cancel"}}); });
  // The lock is still held here, so being ready means the cancel itself ended the wait.
  ASSERT_EQ(listing.wait_for(10s), std::future_status::ready);
  IpcAnswer answer = listing.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "QUERY_002");
  EXPECT_EQ(answer.value["message"], "Query was cancelled");
  EXPECT_FALSE(services().query_tracker->find("dbl-cancel"));

  // The abandoned call finishes once the provider is free, and leaves no log entry.
  held.reset();
  // Checked after the release, since the cancel may have had to wait for the abandoned call to
  // end.
  ASSERT_EQ(cancel.wait_for(10s), std::future_status::ready);
  // Twenty rounds give the abandoned listing at least 200 ms to take the provider, and each probe
  // is released before the sleep so that it can.
  for (int i = 0; i < 20; ++i) {
    ProviderGuard probe = handle->lock();  // the abandoned listing has had its turn
    probe.release();
    std::this_thread::sleep_for(10ms);
  }
  // Still one, from dbl-done: the cancelled listing added nothing.
  EXPECT_EQ(log_entries("-- LIST DATABASES").size(), 1u);
  EXPECT_EQ(ipc.ok("databases_list", {{"connectionId", sample}}), (Json{"main"}));
}

}  // namespace
}  // namespace qv
