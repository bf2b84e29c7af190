// The table catalogue and maintenance commands through the dispatcher on SQLite: a scratch
// database built by the test and the bundled sample database.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "services/app_services.hpp"
#include "domain/database/provider_handle.hpp"
#include "providers/database/pool/column_registry.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "runtime/worker_pool.hpp"
#include "support/ipc_harness.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Compared as a vector with what keys_of returns, so an added, dropped or reordered key fails both
// the listing test and the info test.
const std::vector<std::string> kInfoKeys = {"name",      "schema",    "type",    "rowCount", "size",
                                            "createdAt", "updatedAt", "comment", "isSystem", "signature"};

// GoogleTest builds a new fixture object for each test, so a test may rename, empty or drop tables
// without the next one noticing. The schema is built with exec, which needs the connection that
// SetUp opens first.
class SqliteTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The id has to be set before the loop below, because exec sends every statement to the
    // connection it names.
    id = connect("scratch", (files.path() / "scratch.db").string());
    // Later assertions lean on these details. AUTOINCREMENT makes SQLite create its own
    // sqlite_sequence table, which the listing test needs as its one system table. The three books
    // give the expected count of 3, and the view gives the listing something other than a table.
    for (const char* sql : {
             "CREATE TABLE authors (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL)",
             "CREATE TABLE books (id INTEGER PRIMARY KEY, author_id INTEGER REFERENCES authors(id), title TEXT, "
             "price REAL DEFAULT 9.5)",
             "CREATE VIEW cheap_books AS SELECT * FROM books WHERE price < 10",
             "INSERT INTO authors (name) VALUES ('Ann'), ('Bo')",
             "INSERT INTO books (author_id, title, price) VALUES (1, 'A', 5), (1, 'B', 12), (2, 'C', 8)",
         }) {
      exec(sql);
    }
  }
  std::string connect(const std::string& name, const std::string& path) { return ipc.connect_sqlite(name, path); }
  Json exec(const std::string& sql) {
    return exec_sql(ipc, id, sql, no_auto_limit());
  }
  // The name is pasted into the statement unquoted, so it has to be a plain identifier such as
  // volumes. The count is the first column of the single row.
  std::int64_t count(const std::string& table) { return as_int(exec("SELECT count(*) FROM " + table)["rows"][0][0]); }
  std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["name"]);
    return out;
  }
  // Entries of extra are laid over the default arguments, so a test can add a queryId or a
  // database, and a key with the same name replaces the default.
  Json list(Json extra = Json::object()) {
    Json args = {{"connectionId", id}};
    for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
    return ipc.ok("tables_list", args);
  }
  // The execution-log entries so far whose statement starts with the prefix.
  std::vector<Json> log_entries(const std::string& prefix) { return ipc.execution_log(prefix); }
  AppServices& services() { return *ipc.app().services(); }

  // Declared before the harness on purpose to keep: members are destroyed in reverse order, so the
  // harness goes away before the directory that holds scratch.db.
  TempDir files;
  IpcHarness ipc;
  std::string id;
};

TEST_F(SqliteTablesTest, ListingMapsKindsAndLeavesFiguresNull) {
  // Absent, null and false all leave the system tables out.
  const std::optional<Json> flags[] = {std::nullopt, Json(nullptr), Json(false)};
  // An empty optional leaves the key out of the arguments altogether, while Json(nullptr) sends it
  // with a null value; the two are different requests with the same expected answer.
  for (const auto& flag : flags) {
    Json extra = Json::object();
    if (flag) extra["includeSystemSchemas"] = *flag;
    EXPECT_EQ(names(list(extra)), (std::vector<std::string>{"authors", "books", "cheap_books"}))
        << (flag ? flag->dump() : "absent");
  }
  Json tables = list();
  // Fatal, because the checks further down index tables[0] and tables[2]. They rely on the order
  // shown above: authors, books, cheap_books.
  ASSERT_EQ(tables.size(), 3u);
  for (const auto& t : tables) {
    EXPECT_EQ(keys_of(t), kInfoKeys);
    for (const char* k : {"schema", "rowCount", "size", "createdAt", "updatedAt", "comment", "signature"}) {
      EXPECT_TRUE(t[k].is_null()) << k;
    }
    EXPECT_EQ(t["isSystem"], false);
  }
  EXPECT_EQ(tables[0]["type"], "table");
  EXPECT_EQ(tables[2]["type"], "view");

  Json with_system = list({{"includeSystemSchemas", true}, {"database", "main"}});
  auto all = names(with_system);
  // Without this the loop below could pass on a listing that has no system table in it at all. It
  // is fatal for that reason.
  ASSERT_NE(std::find(all.begin(), all.end(), "sqlite_sequence"), all.end());
  for (const auto& t : with_system) EXPECT_EQ(t["isSystem"], t["name"] == "sqlite_sequence") << t["name"];

  // Only the last call named a database, so one entry carries the FROM main suffix.
  EXPECT_EQ(log_entries("-- LIST TABLES FROM main").size(), 1u);
  // Three calls from the flag loop, the plain list() and the one with a database make five. The
  // shorter prefix matches the FROM main entry as well.
  EXPECT_GE(log_entries("-- LIST TABLES").size(), 5u);
  auto entry = log_entries("-- LIST TABLES FROM main").front();
  EXPECT_EQ(entry["database"], "main");
  EXPECT_TRUE(entry["tabId"].is_null());

  EXPECT_EQ(ipc.err("tables_list", {{"connectionId", "nope"}})["code"], "CONN_002");
  // A mistyped argument never reaches the listing.
  EXPECT_FALSE(ipc.call("tables_list", {{"connectionId", id}, {"includeSystemSchemas", "yes"}}).ok);
}

// Holding the provider's lock makes the outcome certain: the listing cannot finish by itself, so
// the answer can only come from the cancellation.
TEST_F(SqliteTablesTest, ListingWithQueryIdRacesItsCancellation) {
  // A completed listing leaves no tracker entry.
  EXPECT_EQ(list({{"queryId", "done"}}).size(), 3u);
  EXPECT_TRUE(ipc.ok("db_queries_list_active").empty());

  // Hold the provider so the listing waits, then cancel it.
  ProviderHandle provider = services().pool->get_provider(id);
  // Kept in an optional so that the lock can be given up in the middle of the test, before the
  // scope ends.
  std::optional<ProviderGuard> held(provider->lock());
  // Runs on a thread of its own, since the call does not return while this thread holds the
  // provider.
  auto answer = std::async(std::launch::async, [&] {
    return ipc.call("tables_list", {{"connectionId", id}, {"queryId", "slow"}});
  });
  bool tracked = false;
  // Waits until the query shows up as active, because a cancel sent earlier would have nothing to
  // cancel. The limit is 500 rounds of 10 ms, about five seconds, plus the time of the calls.
  for (int i = 0; i < 500 && !tracked; ++i) {
    for (const auto& q : ipc.ok("db_queries_list_active")) tracked = tracked || q == "slow";
    if (!tracked) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(tracked);
  // Also on its own thread, and waited for only after the lock is released, so the test does not
  // depend on the cancel command returning while the provider is held.
  auto cancel = std::async(std::launch::async, [&] { return ipc.call("db_queries_cancel", {{"queryId", "slow"}}); });
  // The lock is still held here. An answer within the limit shows that the caller is released by
  // the cancellation and does not have to wait for the provider.
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  IpcAnswer a = answer.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "QUERY_002");
  EXPECT_EQ(a.value["message"], "Query was cancelled");
  EXPECT_TRUE(ipc.ok("db_queries_list_active").empty());
  // Lets the abandoned listing and the cancel command go on; both must be over before the log is
  // counted.
  held.reset();
  cancel.wait();
  // The abandoned listing leaves no log entry of its own.
  services().workers->wait_idle();
  // The one entry belongs to the listing called "done" at the top. The worker pool has to be idle
  // first, or a late entry from the cancelled listing could be missed.
  EXPECT_TRUE(log_entries("-- LIST TABLES").size() == 1u);
}

TEST_F(SqliteTablesTest, InfoSchemaAndEstimatedCount) {
  Json info = ipc.ok("tables_get_info", {{"connectionId", id}, {"table", "books"}});
  EXPECT_EQ(keys_of(info), kInfoKeys);
  EXPECT_EQ(info["name"], "books");
  EXPECT_EQ(info["type"], "TABLE");  // the provider's text, unmapped
  EXPECT_TRUE(info["size"].is_null());
  EXPECT_TRUE(info["schema"].is_null());
  EXPECT_EQ(info["isSystem"], false);
  auto logged = log_entries("-- TABLE INFO: books");
  ASSERT_EQ(logged.size(), 1u);
  // The request named no schema, so the entry has no database either.
  EXPECT_TRUE(logged[0]["database"].is_null());
  EXPECT_FALSE(logged[0]["isError"]);

  Json schema = ipc.ok("tables_get_schema", {{"connectionId", id}, {"databaseName", "main"}, {"table", "books"}});
  EXPECT_EQ(keys_of(schema), (std::vector<std::string>{"columns", "indexes", "primaryKey", "foreignKeys"}));
  std::vector<std::string> columns;
  for (const auto& c : schema["columns"]) columns.push_back(c["name"]);
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "author_id", "title", "price"}));
  EXPECT_EQ(schema["indexes"], Json::array());
  // SetUp declares books.id as primary key and author_id as a reference, yet the expected answer
  // is null here and an empty array for foreignKeys. A change that starts to report keys has to
  // change these expectations too.
  EXPECT_TRUE(schema["primaryKey"].is_null());
  EXPECT_EQ(schema["foreignKeys"], Json::array());
  // An unknown table is a successful answer with no columns here, whereas the count of the same
  // table further down is an error.
  Json missing = ipc.ok("tables_get_schema", {{"connectionId", id}, {"databaseName", "main"}, {"table", "nothing"}});
  EXPECT_EQ(missing["columns"], Json::array());

  // On SQLite the expected figure is the exact number of rows inserted in SetUp.
  EXPECT_EQ(ipc.ok("tables_get_estimated_count", {{"connectionId", id}, {"table", "books"}, {"tabId", "t1"}}), 3);
  auto counted = log_entries("-- ESTIMATED COUNT: books");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0]["tabId"], "t1");
  EXPECT_EQ(counted[0]["rowCount"], 3);
  EXPECT_TRUE(counted[0]["database"].is_null());
  Json failed = ipc.err("tables_get_estimated_count", {{"connectionId", id}, {"table", "nothing"}});
  EXPECT_EQ(failed["code"], "QUERY_001");
  auto failed_log = log_entries("-- ESTIMATED COUNT: nothing");
  ASSERT_EQ(failed_log.size(), 1u);
  EXPECT_TRUE(failed_log[0]["isError"]);
  // Searching backwards from position 0 can only match at the start, so a result of 0 means the
  // message begins with the code in brackets.
  EXPECT_EQ(failed_log[0]["errorMessage"].get<std::string>().rfind("[QUERY_001] ", 0), 0u);

  for (const char* cmd : {"tables_get_info", "tables_get_estimated_count"}) {
    EXPECT_EQ(ipc.err(cmd, {{"connectionId", "nope"}, {"table", "books"}})["code"], "CONN_002") << cmd;
  }
}

TEST_F(SqliteTablesTest, RenameDropAndTruncate) {
  // Taken before the rename so that the later comparison shows the cached columns of this
  // connection were invalidated. Only a difference is checked, not by how much the number moved.
  const auto generation = services().column_registry->invalidation_generation(id);
  EXPECT_TRUE(ipc.ok("tables_rename", {{"connectionId", id}, {"databaseName", "main"}, {"oldName", "books"},
                                       {"newName", "volumes"}})
                  .is_null());
  EXPECT_EQ(count("volumes"), 3);
  EXPECT_NE(services().column_registry->invalidation_generation(id), generation);
  EXPECT_EQ(log_entries("ALTER TABLE \"books\" RENAME TO \"volumes\"").size(), 1u);

  // The options are accepted and ignored.
  for (const Json& options : {Json(nullptr), Json({{"cascade", true}, {"restartIdentity", true}, {"disableFkChecks", true}})}) {
    // Gives each round something to delete: the first empties four rows, the three from SetUp plus
    // this one, and the second just this one.
    exec("INSERT INTO volumes (title) VALUES ('x')");
    Json args = {{"connectionId", id}, {"databaseName", "main"}, {"table", "volumes"}};
    // In the first round the options key is absent, not null.
    if (!options.is_null()) args["options"] = options;
    EXPECT_TRUE(ipc.ok("tables_truncate", args).is_null());
    EXPECT_EQ(count("volumes"), 0);
  }
  // SQLite has no TRUNCATE statement, so the command shows up as a DELETE. Two rounds give two
  // entries, counted before the mistyped request below.
  EXPECT_EQ(log_entries("DELETE FROM \"volumes\"").size(), 2u);
  EXPECT_FALSE(ipc.call("tables_truncate", {{"connectionId", id}, {"databaseName", "main"}, {"table", "volumes"},
                                            {"options", {{"cascade", "yes"}}}})
                   .ok);

  // A null type means tableType is not sent, and an empty code means the drop has to succeed.
  struct Drop {
    const char* name;
    Json type;
    std::optional<std::string> code;
  };
  exec("CREATE VIEW v2 AS SELECT 1");
  exec("CREATE TABLE t2 (x)");
  // The order matters. The view over the renamed table goes before the table itself, and authors
  // is used only in refused drops, so it must be the one name left at the end. The types vary in
  // letter case, and t2 has none, which drops a table.
  const Drop drops[] = {
      {"cheap_books", "VIEW", std::nullopt},
      {"v2", "View", std::nullopt},
      {"t2", Json(), std::nullopt},
      {"volumes", "table", std::nullopt},
      {"authors", "function", std::string("VALID_001")},
      {"authors", "materialized view", std::string("VALID_001")},
  };
  for (const auto& d : drops) {
    Json args = {{"connectionId", id}, {"databaseName", "main"}, {"table", d.name}};
    if (!d.type.is_null()) args["tableType"] = d.type;
    if (d.code) {
      EXPECT_EQ(ipc.err("tables_drop", args)["code"], *d.code) << d.type;
    } else {
      EXPECT_TRUE(ipc.ok("tables_drop", args).is_null()) << d.name;
    }
  }
  EXPECT_EQ(names(list()), (std::vector<std::string>{"authors"}));
  Json refused = ipc.err("tables_drop", {{"connectionId", id}, {"databaseName", "main"}, {"table", "authors"},
                                         {"tableType", "function"}});
  // A function is a known kind that SQLite cannot drop, while "Materialized View" with a space is
  // no known kind. Both give VALID_001, so only the message tells the two refusals apart.
  EXPECT_EQ(refused["message"], "SQLite can only drop tables and views, not 'function'");

  // The kind is checked before the connection: an unknown kind wins over an unknown id.
  Json unknown = ipc.err("tables_drop", {{"connectionId", "nope"}, {"databaseName", "main"}, {"table", "x"},
                                         {"tableType", "Materialized View"}});
  EXPECT_EQ(unknown["code"], "VALID_001");
  EXPECT_EQ(unknown["message"], "Unsupported drop object type 'Materialized View'");
  // With tableType left out the kind is acceptable, so these calls get as far as the connection
  // lookup and fail there.
  for (const char* cmd : {"tables_drop", "tables_truncate"}) {
    EXPECT_EQ(ipc.err(cmd, {{"connectionId", "nope"}, {"databaseName", "main"}, {"table", "x"}})["code"], "CONN_002");
  }
  // A failing statement is answered with the runner's error and logged.
  Json failing = ipc.err("tables_rename", {{"connectionId", id}, {"databaseName", "main"}, {"oldName", "ghost"},
                                           {"newName", "g2"}});
  EXPECT_FALSE(failing["code"].get<std::string>().empty());
  auto logged = log_entries("ALTER TABLE \"ghost\"");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0]["isError"]);
}

TEST_F(SqliteTablesTest, StatisticsAreNotImplementedForAnyConnection) {
  // The same error for a live id and an unknown one shows that the connection plays no part in
  // this answer.
  for (const std::string& cid : {id, std::string("nope")}) {
    Json e = ipc.err("tables_get_statistics", {{"connectionId", cid}, {"databaseName", "main"}, {"table", "books"}});
    EXPECT_EQ(e["code"], "RES_002");
    EXPECT_EQ(e["message"], "get_table_statistics not yet implemented");
  }
}

TEST_F(SqliteTablesTest, SampleDatabaseCatalogue) {
  std::string path = ipc.ok("connections_ensure_sample_db");
  // The sample gets its own connection, so its id is passed explicitly; the list and exec helpers
  // would use the scratch database.
  std::string sample = connect("Sample", path);
  Json tables = ipc.ok("tables_list", {{"connectionId", sample}});
  std::size_t views = 0;
  bool has_books = false;
  for (const auto& t : tables) {
    views += t["type"] == "view" ? 1 : 0;
    // Name and type have to match on the same entry; a view called books would not do.
    has_books = has_books || (t["name"] == "books" && t["type"] == "table");
  }
  EXPECT_EQ(views, 1u);
  EXPECT_TRUE(has_books);
  EXPECT_EQ(ipc.ok("tables_get_estimated_count", {{"connectionId", sample}, {"table", "books"}}), 600);
  Json schema = ipc.ok("tables_get_schema", {{"connectionId", sample}, {"databaseName", "main"}, {"table", "books"}});
  EXPECT_FALSE(schema["columns"].empty());
  bool has_key = false;
  for (const auto& c : schema["columns"]) has_key = has_key || c["name"] == "id";
  EXPECT_TRUE(has_key);
}

}  // namespace
}  // namespace qv::test
