// The structures_ commands through the dispatcher: on a copy of the sample SQLite database, and
// on scripted in-memory providers for the paths SQLite cannot show (no transactional DDL, a
// failing begin or commit, the fork path, a read cancelled by its query id).
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/errors/errors.hpp"
#include "services/app_services.hpp"
#include "repositories/store/app_database.hpp"
#include "domain/database/table_structure.hpp"
#include "providers/database/pool/column_registry.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "services/catalogue/structure_ops.hpp"
#include "services/queries/query_tracker.hpp"
#include "services/database/transaction_watch.hpp"
#include "support/ipc_harness.hpp"
#include "support/memory_provider.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using qv::testing::MemoryProvider;
using qv::testing::MemoryServer;

// Runs the structures_ commands through the harness and checks their answers together with the
// execution log, the tracked queries and the column registry. SqliteStructuresTest works on the
// real sample database, while ScriptedStructuresTest registers a ScriptedProvider in the pool and
// compares the calls it recorded. A shared Script decides how that provider and its forks behave,
// and is set up before the command that should meet it. Applying changes answers normally even
// when a statement fails, with success false; errors in looking up the connection, beginning or
// committing come back as command errors.
std::vector<Json> log_entries(IpcHarness& ipc) { return ipc.execution_log(); }

// ---- the sample SQLite database ----

class SqliteStructuresTest : public ::testing::Test {
 protected:
  // The first command makes the sample file and answers its path; the connection is opened on
  // that, and its id is used by the tests.
  void SetUp() override {
    std::string path = ipc.ok("connections_ensure_sample_db");
    id = ipc.connect_sqlite("sample", path);
  }
  Json exec(const std::string& sql) { return exec_sql(ipc, id, sql); }
  // The table argument is fixed to books although many statements alter other tables: the
  // statements run as written, whatever table is named.
  Json apply(const Json& statements) {
    return ipc.ok("structures_apply_changes",
                  {{"connectionId", id}, {"databaseName", "main"}, {"table", "books"}, {"statements", statements}});
  }
  // Goes through structures_get_table, so each call writes a log entry of its own. Take log counts
  // after it, not across it.
  std::vector<std::string> column_names(const std::string& table) {
    Json s = ipc.ok("structures_get_table", {{"connectionId", id}, {"databaseName", "main"}, {"table", table}});
    std::vector<std::string> out;
    for (const Json& c : s["data"]["columns"]) out.push_back(c["name"]);
    return out;
  }
  AppServices& services() { return *ipc.app().services(); }

  IpcHarness ipc;
  std::string id;
};

TEST_F(SqliteStructuresTest, TableWithKeysIndexesChecksAndTrigger) {
  // The body of the trigger holds a semicolon. Each list element is sent as one statement, so the
  // trigger arrives whole.
  Json added = apply(Json::array({"CREATE TRIGGER books_touch AFTER UPDATE ON books BEGIN SELECT 1; END"}));
  ASSERT_EQ(added["success"], true) << added.dump();
  // Read after the trigger is made, because applying changes logs its statements as well.
  const std::size_t logged_before = log_entries(ipc).size();
  Json s = ipc.ok("structures_get_table", {{"connectionId", id}, {"databaseName", "main"}, {"table", "books"}});

  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"type", "data"}));
  EXPECT_EQ(s["type"], "Relational");
  const Json& d = s["data"];
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"columns", "indexes", "foreignKeys", "triggers",
                                                   "checkConstraints", "tableProperties", "isEditable"}));
  std::vector<std::string> names;
  for (const Json& c : d["columns"]) names.push_back(c["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "title", "author_id", "genre_id", "published", "price_cents",
                                             "stock"}));
  const Json& pk = d["columns"][0];
  // Counts the keys of one column object, so adding or dropping a field in the answer shows up
  // here.
  EXPECT_EQ(keys_of(pk).size(), 21u);
  EXPECT_EQ(pk["isPrimaryKey"], true);
  EXPECT_EQ(pk["dataType"], "INTEGER");
  EXPECT_TRUE(pk["ordinalPosition"].is_number_integer());
  const Json& author = d["columns"][2];
  EXPECT_EQ(author["isForeignKey"], true);
  // isIndexed is derived from the table's indexes: author_id is covered by idx_books_author,
  // checked below.
  EXPECT_EQ(author["isIndexed"], true);
  EXPECT_EQ(author["nullable"], false);
  // Defaults are given as SQL text, so the zero is a string.
  EXPECT_EQ(d["columns"][6]["defaultValue"], "0");

  // Stops the test before the pointer is dereferenced in the next check.
  ASSERT_NE(find_named(d["indexes"], "idx_books_author"), nullptr);
  EXPECT_EQ((*find_named(d["indexes"], "idx_books_author"))["columns"], Json::array({"author_id"}));
  // The foreign keys are searched by the table they refer to, so the test does not depend on the
  // order in which SQLite lists them.
  bool cascade_to_authors = false;
  for (const Json& fk : d["foreignKeys"]) {
    if (fk["referencedTable"] == "authors") {
      cascade_to_authors = fk["columns"] == Json::array({"author_id"}) && fk["onDelete"] == "CASCADE" &&
                           fk["referencedColumns"] == Json::array({"id"});
    }
  }
  EXPECT_TRUE(cascade_to_authors) << d["foreignKeys"].dump();
  EXPECT_EQ(d["foreignKeys"].size(), 2u);
  ASSERT_EQ(d["checkConstraints"].size(), 1u);
  // Looks for a part of the expression, which leaves room for the provider to keep parentheses or
  // other text around it.
  EXPECT_NE(d["checkConstraints"][0]["expression"].get<std::string>().find("price_cents > 0"), std::string::npos);
  const Json* trigger = find_named(d["triggers"], "books_touch");
  ASSERT_NE(trigger, nullptr);
  EXPECT_EQ((*trigger)["timing"], "AFTER");
  EXPECT_EQ((*trigger)["event"], "UPDATE");
  EXPECT_TRUE(d["tableProperties"].is_null());
  EXPECT_EQ(d["isEditable"], true);

  // One entry for the read, under the provider's label, with the database text.
  auto logs = log_entries(ipc);
  ASSERT_EQ(logs.size(), logged_before + 1);
  EXPECT_EQ(logs.back()["statement"], "SHOW FULL COLUMNS, INDEXES, FOREIGN KEYS FROM `main`.`books`");
  EXPECT_EQ(logs.back()["database"], "main");
  EXPECT_EQ(logs.back()["isError"], false);
  EXPECT_TRUE(logs.back()["rowCount"].is_null());
  // Without a query id nothing was tracked.
  EXPECT_TRUE(ipc.ok("db_queries_list_active").empty());

  // A table without indexes, foreign keys, triggers or checks answers empty lists.
  Json authors = ipc.ok("structures_get_table", {{"connectionId", id}, {"databaseName", "main"}, {"table", "authors"}});
  // The four lists must be present and empty, not null or missing, so a caller can walk them
  // without a check.
  for (const char* key : {"indexes", "foreignKeys", "triggers", "checkConstraints"}) {
    EXPECT_EQ(authors["data"][key], Json::array()) << key;
  }
}

TEST_F(SqliteStructuresTest, UnknownConnectionAndTrackedRead) {
  const std::size_t logged_before = log_entries(ipc).size();
  for (const char* cmd : {"structures_get_table", "structures_get_ddl"}) {
    EXPECT_EQ(ipc.err(cmd, {{"connectionId", "nope"}, {"databaseName", "main"}, {"table", "books"}})["code"],
              "CONN_002")
        << cmd;
  }
  EXPECT_EQ(log_entries(ipc).size(), logged_before);  // get_provider failures are not logged
  // With a query id the read is tracked and the entry is finished afterwards.
  Json s = ipc.ok("structures_get_table",
                  {{"connectionId", id}, {"databaseName", "main"}, {"table", "books"}, {"queryId", "sq-1"}});
  EXPECT_EQ(s["type"], "Relational");
  EXPECT_TRUE(ipc.ok("db_queries_list_active").empty());
  // A missing argument is answered as a plain string, so the whole value is compared instead of a
  // code.
  EXPECT_EQ(ipc.err("structures_get_table", {{"connectionId", id}, {"databaseName", "main"}}),
            Json("invalid args `table` for command `structures_get_table`: command structures_get_table missing "
                 "required key table"));
}

TEST_F(SqliteStructuresTest, TableAndRoutineDdl) {
  // Unlike the table structure, the DDL is answered as a bare string.
  Json ddl = ipc.ok("structures_get_ddl", {{"connectionId", id}, {"databaseName", "main"}, {"table", "books"}});
  ASSERT_TRUE(ddl.is_string());
  EXPECT_NE(ddl.get<std::string>().find("CREATE TABLE"), std::string::npos);
  EXPECT_NE(ddl.get<std::string>().find("price_cents"), std::string::npos);
  auto logs = log_entries(ipc);
  ASSERT_FALSE(logs.empty());
  // The log shows a label with backticks, not the SQL that SQLite ran, as SQLite has no SHOW
  // CREATE TABLE.
  EXPECT_EQ(logs.back()["statement"], "SHOW CREATE TABLE `main`.`books`");
  EXPECT_EQ(logs.back()["isError"], false);

  // SQLite has no routines: the provider's error is answered and logged under the label.
  Json e = ipc.err("structures_get_routine_ddl",
                   {{"connectionId", id}, {"databaseName", "main"}, {"routineName", "f"}, {"routineType", "function"}});
  EXPECT_EQ(e["code"], "RES_003");
  // Fetched again, because the earlier vector is a snapshot and does not grow. The label also
  // shows the routine type in capitals, though the argument was "function".
  logs = log_entries(ipc);
  EXPECT_EQ(logs.back()["statement"], "-- Get DDL for FUNCTION `main`.`f`");
  EXPECT_EQ(logs.back()["isError"], true);
  EXPECT_EQ(logs.back()["errorMessage"], "[RES_003] SQLite: routine DDL generation not supported");
}

TEST_F(SqliteStructuresTest, ApplyChangesRuns) {
  exec("CREATE TABLE scratch (id INTEGER PRIMARY KEY)");
  // failed_index is a Json value so that it can hold either a number or null; error_prefix is
  // compared with the start of the message alone.
  struct Case {
    const char* name;
    Json statements;
    bool success;
    std::uint64_t executed;
    Json failed_index;
    std::string error_prefix;
    std::vector<std::string> columns_after;
  };
  // The rows build on each other: the second fails because column a exists since the first. It
  // reports 1 executed and index 1, and yet column c is gone, so the count tells what ran, not
  // what stayed. In the third, the comment takes index 0 but is not executed, which gives 0
  // executed and index 1.
  const std::vector<Case> cases = {
      {"two changes", Json::array({"ALTER TABLE scratch ADD COLUMN a TEXT", "-- c\nALTER TABLE scratch ADD COLUMN b INT"}),
       true, 2, nullptr, "", {"id", "a", "b"}},
      {"failure mid-run is rolled back",
       Json::array({"ALTER TABLE scratch ADD COLUMN c TEXT", "ALTER TABLE scratch ADD COLUMN a TEXT",
                    "ALTER TABLE scratch ADD COLUMN d TEXT"}),
       false, 1, 1, "[", {"id", "a", "b"}},
      {"comment first, then a failure", Json::array({"-- only a note", "ALTER TABLE missing_t ADD COLUMN x INT"}),
       false, 0, 1, "[", {"id", "a", "b"}},
      {"nothing runnable", Json::array({"-- a", "  \n\t", "--b\r\n--c"}), false, 0, nullptr,
       "No runnable statements to apply", {"id", "a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = apply(c.statements);
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"success", "statementsExecuted", "statementsTotal",
                                                     "failedStatementIndex", "error"}));
    EXPECT_EQ(r["success"], c.success);
    EXPECT_EQ(r["statementsExecuted"], c.executed);
    // The total counts the list as sent, comments and blanks included: 3 for the row with nothing
    // runnable.
    EXPECT_EQ(r["statementsTotal"], c.statements.size());
    EXPECT_EQ(r["failedStatementIndex"], c.failed_index);
    if (c.success) {
      EXPECT_TRUE(r["error"].is_null());
    } else {
      EXPECT_EQ(r["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << r["error"];
    }
    // Read back from the database, because the answer alone cannot show whether the rollback
    // happened. The probe that follows would get a different error if a transaction were still
    // open.
    EXPECT_EQ(column_names("scratch"), c.columns_after);
    // No transaction is left open by any run.
    EXPECT_EQ(apply(Json::array({"-- probe"}))["error"], "No runnable statements to apply");
  }
}

TEST_F(SqliteStructuresTest, ApplyChangesLogsEachStatementAndDropsCachedColumns) {
  exec("CREATE TABLE scratch (id INTEGER PRIMARY KEY)");
  ColumnRegistry& registry = *services().column_registry;
  // The generation goes up when cached columns of this connection are dropped, so comparing it
  // before and after shows whether a run touched the cache.
  std::uint64_t generation = registry.invalidation_generation(id);
  std::size_t logged = log_entries(ipc).size();

  // Nothing runnable: nothing sent, logged or invalidated.
  apply(Json::array({"-- x"}));
  EXPECT_EQ(log_entries(ipc).size(), logged);
  EXPECT_EQ(registry.invalidation_generation(id), generation);

  // Three kinds of element in one run: index 0 is a change with a leading comment, 1 is skipped, 2
  // fails. That makes two log entries and a failed index of 2.
  Json r = apply(Json::array({"-- add a\nALTER TABLE scratch ADD COLUMN a TEXT", "-- skipped", "DROP TABLE nope"}));
  EXPECT_EQ(r["failedStatementIndex"], 2);
  auto logs = log_entries(ipc);
  ASSERT_EQ(logs.size(), logged + 2);
  // The leading comment stays part of the statement; an element is skipped when it holds nothing
  // but comments and white space.
  EXPECT_EQ(logs[logged]["statement"], "-- add a\nALTER TABLE scratch ADD COLUMN a TEXT");
  EXPECT_EQ(logs[logged]["database"], "main");
  // The entry records that the statement itself succeeded. It keeps isError false although the
  // failure at index 2 rolls the change back.
  EXPECT_EQ(logs[logged]["isError"], false);
  EXPECT_TRUE(logs[logged]["rowsAffected"].is_number_unsigned());
  EXPECT_TRUE(logs[logged]["tabId"].is_null());
  EXPECT_EQ(logs[logged + 1]["statement"], "DROP TABLE nope");
  EXPECT_EQ(logs[logged + 1]["isError"], true);
  // The log and the answer carry the same text, code prefix included.
  EXPECT_EQ(logs[logged + 1]["errorMessage"], r["error"]);
  // Null, not 0, separates a statement that failed from one that changed no rows.
  EXPECT_TRUE(logs[logged + 1]["rowsAffected"].is_null());
  // A failed run that sent a statement still empties the cache.
  EXPECT_GT(registry.invalidation_generation(id), generation);
}

TEST_F(SqliteStructuresTest, ApplyChangesRefusals) {
  exec("CREATE TABLE scratch (id INTEGER PRIMARY KEY)");
  // Every refusal below uses this same change, and the last line applies it successfully, so the
  // refusals come from the state of the connection and not from the statement.
  const Json change = Json::array({"ALTER TABLE scratch ADD COLUMN a TEXT"});

  // An empty list is answered before the connection is looked at.
  Json empty = ipc.ok("structures_apply_changes", {{"connectionId", "not-in-pool"}, {"databaseName", "main"},
                                                   {"table", "t"}, {"statements", Json::array()}});
  // Compares the serialized text, which fixes the order of the keys as well as their values.
  EXPECT_EQ(empty.dump(), R"j({"success":false,"statementsExecuted":0,"statementsTotal":0,)j"
                          R"j("failedStatementIndex":null,"error":"No runnable statements to apply"})j");
  // The same unknown connection with one statement in the list gets as far as the pool lookup, and
  // that makes it a command error.
  EXPECT_EQ(ipc.err("structures_apply_changes", {{"connectionId", "not-in-pool"}, {"databaseName", "main"},
                                                 {"table", "t"}, {"statements", change}})["code"],
            "CONN_002");
  // The type is checked element by element; the message names the argument `statements` and the
  // offending value, but not its index.
  EXPECT_EQ(ipc.err("structures_apply_changes", {{"connectionId", id}, {"databaseName", "main"}, {"table", "t"},
                                                 {"statements", Json::array({1})}}),
            Json("invalid args `statements` for command `structures_apply_changes`: invalid type: integer `1`, "
                 "expected a string"));
  EXPECT_EQ(ipc.err("structures_apply_changes",
                    {{"connectionId", id}, {"databaseName", "main"}, {"statements", change}}),
            Json("invalid args `table` for command `structures_apply_changes`: command structures_apply_changes "
                 "missing required key table"));

  // A session transaction is open on the connection: refused, nothing sent.
  ipc.ok("sessions_create", {{"sessionId", "s"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "s"}, {"connectionId", id}});
  // The transaction belongs to the session, yet it sits on the connection that the apply would
  // use, so the two would mix: a commit by one would end the other's work.
  ipc.ok("sessions_begin_transaction", {{"sessionId", "s"}});
  Json r = apply(change);
  // A refusal has the shape of an ordinary failed run: one statement in total, none executed and
  // no failed index, because no statement was reached.
  EXPECT_EQ(r.dump(), R"j({"success":false,"statementsExecuted":0,"statementsTotal":1,"failedStatementIndex":null,)j"
                      R"j("error":"A transaction is already open on this connection; commit or roll it back )j"
                      R"j(before applying structure changes"})j");
  // Has to come before the next refusal is tested, otherwise the open transaction would be in play
  // there as well.
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "s"}});
  EXPECT_EQ(column_names("scratch"), std::vector<std::string>{"id"});

  // A coding agent reads the connection: refused with the guard's message alone.
  services().agent_reads->begin_read(id);
  r = apply(change);
  services().agent_reads->end_read(id);
  EXPECT_EQ(r["error"], "A coding agent is reading this connection; try again in a moment");
  EXPECT_EQ(r["statementsTotal"], 1);
  EXPECT_EQ(column_names("scratch"), std::vector<std::string>{"id"});

  // With the transaction rolled back and the agent's read ended, nothing of the earlier refusals
  // lingers.
  EXPECT_EQ(apply(change)["success"], true);
}

TEST_F(SqliteStructuresTest, CapabilitiesFromTheStoredKind) {
  EXPECT_EQ(ipc.ok("structures_get_capabilities", {{"connectionId", id}}), to_json(capabilities_for_type(DatabaseType::Sqlite)));
  // The pool is not consulted: a disconnected connection answers the same.
  ipc.ok("connections_disconnect", {{"id", id}});
  EXPECT_EQ(ipc.ok("structures_get_capabilities", {{"connectionId", id}}), to_json(capabilities_for_type(DatabaseType::Sqlite)));
  // Rewrites the stored row directly while the connection is closed, so a changed answer can come
  // from that row alone. Neo4j has to stay last, since the check after the loop reads the type it
  // leaves behind.
  for (DatabaseType type : {DatabaseType::Mongodb, DatabaseType::Cockroachdb, DatabaseType::Redis, DatabaseType::Neo4j}) {
    services().db->with_connection([&](SqliteConnection& c) {
      auto st = c.prepare("UPDATE connections SET database_type = ?1 WHERE id = ?2");
      st.bind(1, std::string(database_type_name(type)));
      st.bind(2, id);
      st.run();
    });
    EXPECT_EQ(ipc.ok("structures_get_capabilities", {{"connectionId", id}}), to_json(capabilities_for_type(type)))
        << database_type_name(type);
  }
  Json neo = ipc.ok("structures_get_capabilities", {{"connectionId", id}});
  // For Neo4j each capability flag must be false; walking the keys covers flags added later too.
  for (auto it = neo.begin(); it != neo.end(); ++it) EXPECT_EQ(it.value(), false) << it.key();
  Json e = ipc.err("structures_get_capabilities", {{"connectionId", "missing"}});
  EXPECT_EQ(e["code"], "CONN_002");
  EXPECT_EQ(e["message"], "Connection not found");
}

// ---- scripted providers ----

// What a scripted provider does; shared by the provider and its forks.
struct Script {
  // When false, a run sends its statements without begin or commit, and a failure leaves the
  // earlier changes in place.
  bool transactional = true;
  // When false, fork_shared answers null and reads have to use the main provider.
  bool fork = false;
  // Thrown before the base class starts anything, so no transaction exists after a refused begin.
  std::optional<AppError> begin_error;
  std::optional<AppError> commit_error;
  // Decides what a failing commit leaves behind: false means the transaction has ended anyway,
  // true means the caller still has to roll it back.
  bool commit_leaves_transaction = false;
  TableStructure structure;
  std::optional<AppError> structure_error;
  // While held, structure reads wait.
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by the mutex, as is reads_done. The other fields have no lock, which works because the
  // test sets them before it sends the command that reads them.
  bool hold = false;
  // Counts reads that got past the hold, including those that then throw structure_error, so a
  // test can tell when an abandoned read has moved on.
  int reads_done = 0;

  // The flag changes under the mutex, so a reader that is between its check and its wait cannot
  // miss the wake-up.
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    cv.notify_all();
  }
};

// A memory provider that records the calls of interest and fails or stalls as the Script says.
// Recording comes first in each override, so a call that throws is still in the list.
class ScriptedProvider : public MemoryProvider {
 public:
  // The base class is initialised before the members, so it takes its copy of server before the
  // pointer is moved into server_.
  ScriptedProvider(std::shared_ptr<MemoryServer> server, std::shared_ptr<Script> script, bool forked = false)
      : MemoryProvider(server, forked), server_(std::move(server)), script_(std::move(script)), forked_(forked) {
    // Connecting here means that a fork is ready for use as soon as fork_shared returns it.
    connect_with_config("memory", default_provider_options());
  }
  bool supports_transactional_ddl() const override { return script_->transactional; }
  void begin_transaction() override {
    server_->record("begin");
    if (script_->begin_error) throw *script_->begin_error;
    MemoryProvider::begin_transaction();
  }
  void commit_transaction() override {
    server_->record("commit");
    if (script_->commit_error) {
      // Calls the base class directly, so the transaction ends without a "rollback" being
      // recorded. In the call list, a rollback after a failed commit is then one that the command
      // asked for.
      if (!script_->commit_leaves_transaction) MemoryProvider::rollback_transaction();
      throw *script_->commit_error;
    }
    MemoryProvider::commit_transaction();
  }
  void rollback_transaction() override {
    server_->record("rollback");
    MemoryProvider::rollback_transaction();
  }
  TableStructure table_structure(std::string_view, std::string_view) override {
    // The label tells which instance served the read, and is recorded before the wait so that a
    // held read is already visible.
    server_->record(forked_ ? "structure:fork" : "structure:main");
    std::unique_lock lock(script_->mutex);
    // Waiting gives up the mutex, so the test can change hold meanwhile. The ten-second limit
    // keeps a read from blocking forever if a failing test never releases it.
    script_->cv.wait_for(lock, 10s, [&] { return !script_->hold; });
    ++script_->reads_done;
    if (script_->structure_error) throw *script_->structure_error;
    return script_->structure;
  }
  std::unique_ptr<DatabaseProvider> fork_shared() override {
    // Inside a transaction the read must stay on the provider that owns it, so no fork is offered.
    if (!script_->fork || in_transaction()) return nullptr;
    // The fork shares the server and the script, so its calls land in the same list and it obeys
    // the same hold.
    return std::make_unique<ScriptedProvider>(server_, script_, true);
  }

 private:
  std::shared_ptr<MemoryServer> server_;
  // Shared ownership keeps the script alive for a fork whose read goes on after the command has
  // answered.
  std::shared_ptr<Script> script_;
  bool forked_;
};

class ScriptedStructuresTest : public ::testing::Test {
 protected:
  // Puts the provider into the pool directly, with no stored connection behind the id. The calls
  // are cleared last, so that a test starts with an empty list.
  void SetUp() override {
    auto provider = std::make_unique<ScriptedProvider>(server, script);
    handle = make_provider_handle(std::move(provider));
    services().pool->register_provider(id, handle);
    server->clear_calls();
  }
  AppServices& services() { return *ipc.app().services(); }
  Json apply(const Json& statements) {
    return ipc.ok("structures_apply_changes",
                  {{"connectionId", id}, {"databaseName", "shop"}, {"table", "orders"}, {"statements", statements}});
  }
  std::vector<std::string> calls() { return server->calls(); }

  IpcHarness ipc;
  std::shared_ptr<MemoryServer> server = std::make_shared<MemoryServer>();
  std::shared_ptr<Script> script = std::make_shared<Script>();
  // Kept so that a test can take the provider's lock or open a transaction behind the command's
  // back.
  ProviderHandle handle;
  // Contains the process id, so test processes running side by side use different connection ids.
  const std::string id = "mem-" + std::to_string(::getpid());
};

TEST_F(ScriptedStructuresTest, ApplyWithAndWithoutTransactionalDdl) {
  // Four elements with a comment at index 1, so positions and counts differ: the last change is
  // the third to run but has index 3.
  const Json run = Json::array({"ALTER TABLE a ADD x int", "-- note", "ALTER TABLE b ADD y int", "ALTER TABLE c ADD z int"});
  struct Case {
    const char* name;
    bool transactional;
    bool fail_last;
    std::vector<std::string> calls;
    std::uint64_t executed;
  };
  // The lists are exact, so an extra begin or rollback would fail the test. On failure both kinds
  // of engine report 2 executed; the difference is the recorded rollback.
  const std::vector<Case> cases = {
      {"transactional success", true, false,
       {"begin", "execute_write:0:ALTER TABLE a ADD x int", "execute_write:0:ALTER TABLE b ADD y int",
        "execute_write:0:ALTER TABLE c ADD z int", "commit"},
       3},
      {"transactional failure rolls back", true, true,
       {"begin", "execute_write:0:ALTER TABLE a ADD x int", "execute_write:0:ALTER TABLE b ADD y int",
        "execute_write:0:ALTER TABLE c ADD z int", "rollback"},
       2},
      // Without transactional DDL the first two changes stay applied.
      {"plain failure keeps earlier changes", false, true,
       {"execute_write:0:ALTER TABLE a ADD x int", "execute_write:0:ALTER TABLE b ADD y int",
        "execute_write:0:ALTER TABLE c ADD z int"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script->transactional = c.transactional;
    server->clear_calls();
    // Arms a failure for this one statement; the two before it succeed, so the error strikes with
    // work already done.
    if (c.fail_last) server->fail_next("ALTER TABLE c ADD z int", make_app_error(ErrorCode::QUERY_001, "no such table: c"));
    Json r = apply(run);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(r["success"], !c.fail_last);
    EXPECT_EQ(r["statementsExecuted"], c.executed);
    EXPECT_EQ(r["statementsTotal"], 4);
    // Index 3 counts the skipped comment, whereas statementsExecuted does not.
    EXPECT_EQ(r["failedStatementIndex"], c.fail_last ? Json(3) : Json(nullptr));
    EXPECT_EQ(r["error"], c.fail_last ? Json("[QUERY_001] no such table: c") : Json(nullptr));
  }
  // Nothing runnable on a transactional engine: the transaction opened for it is rolled back.
  script->transactional = true;
  server->clear_calls();
  // The transaction is opened before the list is found to hold nothing runnable, so begin is
  // recorded here and has to be undone.
  EXPECT_EQ(apply(Json::array({"-- a", ""}))["error"], "No runnable statements to apply");
  EXPECT_EQ(calls(), (std::vector<std::string>{"begin", "rollback"}));
}

TEST_F(ScriptedStructuresTest, BeginAndCommitFailuresAreCommandErrors) {
  const Json run = Json::array({"ALTER TABLE a ADD x int"});
  script->begin_error = make_app_error(ErrorCode::TX_002, "begin refused");
  Json e = ipc.err("structures_apply_changes",
                   {{"connectionId", id}, {"databaseName", "shop"}, {"table", "orders"}, {"statements", run}});
  EXPECT_EQ(e["code"], "TX_002");
  // No rollback follows a refused begin, as there is no transaction to undo.
  EXPECT_EQ(calls(), std::vector<std::string>{"begin"});

  // Cleared so that the commit cases below get past their begin.
  script->begin_error.reset();
  // The answer is TX_003 both times; just the call list shows whether cleaning up was needed.
  for (bool leaves_open : {false, true}) {
    SCOPED_TRACE(leaves_open ? "commit leaves the transaction open" : "commit ends the transaction");
    server->clear_calls();
    // Set anew in each round, because the check at the end of the round clears it.
    script->commit_error = make_app_error(ErrorCode::TX_003, "commit failed");
    script->commit_leaves_transaction = leaves_open;
    e = ipc.err("structures_apply_changes",
                {{"connectionId", id}, {"databaseName", "shop"}, {"table", "orders"}, {"statements", run}});
    EXPECT_EQ(e["code"], "TX_003");
    std::vector<std::string> expected{"begin", "execute_write:0:ALTER TABLE a ADD x int", "commit"};
    // A rollback is expected only while the transaction is still open; after a commit that ended
    // it, there is nothing to roll back.
    if (leaves_open) expected.push_back("rollback");
    EXPECT_EQ(calls(), expected);
    // The run left no transaction behind: the next run is not refused.
    script->commit_error.reset();
    // An open transaction would give success false with the refusal text, so this proves the
    // connection is usable again.
    EXPECT_EQ(apply(run)["success"], true);
  }
}

TEST_F(ScriptedStructuresTest, StructureReadRunsOnForkOutsideTransactions) {
  // A document structure is used because SQLite cannot supply one; the answer must be its plain
  // JSON form whichever provider read it.
  DocumentStructure doc;
  doc.sample_size = 2;
  doc.fields = {InferredField{"_id", "_id", {"objectId"}, 1.0, false, false, {}, true, true}};
  script->structure = make_table_structure(doc);
  struct Case {
    bool fork;
    bool in_transaction;
    const char* call;
  };
  // Three combinations: a fork when allowed, the main provider when a transaction is open, and the
  // main provider when the engine cannot fork.
  for (const Case& c : std::vector<Case>{{true, false, "structure:fork"},
                                         {true, true, "structure:main"},
                                         {false, false, "structure:main"}}) {
    SCOPED_TRACE(std::string(c.call) + (c.in_transaction ? " in transaction" : ""));
    script->fork = c.fork;
    // The guard is a temporary and is released at the end of the statement, so the command can
    // lock the provider while the transaction stays open.
    if (c.in_transaction) handle->lock()->begin_transaction();
    // Comes after the begin, so that the setup does not appear among the calls under test.
    server->clear_calls();
    Json s = ipc.ok("structures_get_table", {{"connectionId", id}, {"databaseName", "shop"}, {"table", "orders"}});
    EXPECT_EQ(s, to_json(script->structure));
    auto seen = calls();
    // Searches the list instead of comparing it whole, since the command may make other calls
    // around the read.
    EXPECT_NE(std::find(seen.begin(), seen.end(), c.call), seen.end());
    // Without this the transaction would still be open in the next round, and fork_shared would
    // keep answering null.
    if (c.in_transaction) handle->lock()->rollback_transaction();
  }
  // With the provider busy, a forked read still completes.
  script->fork = true;
  ProviderGuard busy = handle->lock();
  auto pending = std::async(std::launch::async, [&] {
    return ipc.call("structures_get_table", {{"connectionId", id}, {"databaseName", "shop"}, {"table", "orders"}});
  });
  // The preparatory questions wait for the lock.
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  // Whether a fork is available is asked of the provider itself, under its lock; once that is free
  // the pending command can go on and answer.
  busy.release();
  EXPECT_TRUE(pending.get().ok);
}

TEST_F(ScriptedStructuresTest, StructureReadErrorIsLoggedOnce) {
  script->structure_error = make_app_error(ErrorCode::QUERY_001, "relation does not exist");
  const std::size_t before = log_entries(ipc).size();
  Json e = ipc.err("structures_get_table", {{"connectionId", id}, {"databaseName", "shop"}, {"table", "orders"}});
  EXPECT_EQ(e["code"], "QUERY_001");
  auto logs = log_entries(ipc);
  // One failure, one entry: the error must not be logged again on its way up to the answer.
  ASSERT_EQ(logs.size(), before + 1);
  // The label is the provider's own, here a SELECT on the table without the database name, unlike
  // the one SQLite gives.
  EXPECT_EQ(logs.back()["statement"], "SELECT * FROM orders LIMIT 0");
  EXPECT_EQ(logs.back()["isError"], true);
  EXPECT_EQ(logs.back()["errorMessage"], "[QUERY_001] relation does not exist");
}

TEST_F(ScriptedStructuresTest, CancelledStructureReadAnswersQueryCancelled) {
  script->fork = true;  // the read runs beside the provider, so the cancel does not wait for it
  // The cancel waits this long for an end the abandoned read never publishes.
  services().query_tracker->set_confirm_wait(100ms);
  {
    // The lock lives in its own block, so it is released before the read starts and needs the same
    // mutex.
    std::lock_guard lock(script->mutex);
    script->hold = true;
  }
  const std::size_t before = log_entries(ipc).size();
  // The call does not return while the read is held, so it runs on a second thread and leaves this
  // one free to cancel it.
  auto pending = std::async(std::launch::async, [&] {
    return ipc.call("structures_get_table",
                    {{"connectionId", id}, {"databaseName", "shop"}, {"table", "orders"}, {"queryId", "struct-q"}});
  });
  bool tracked = false;
  for (int i = 0; i < 500 && !tracked; ++i) {
    // The id is looked for through the public command, so this also shows that a running read is
    // listed as active.
    for (const auto& q : ipc.ok("db_queries_list_active")) tracked = tracked || q == "struct-q";
    if (!tracked) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(tracked);
  // Runs on this thread, which works because the confirm wait was cut to 100 ms; the read it
  // cancels is still held.
  ipc.ok("db_queries_cancel", {{"queryId", "struct-q"}});
  // The script is still holding the read, so the answer comes from the cancel and not from the
  // read finishing.
  IpcAnswer answer = pending.get();
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "QUERY_002");
  EXPECT_EQ(answer.value["message"], "Query was cancelled");
  EXPECT_TRUE(ipc.ok("db_queries_list_active").empty());

  // The abandoned read ends in the background and leaves no log entry.
  script->release();
  // Waits for up to about five seconds until the abandoned read has passed the hold. The mutex is
  // dropped before each sleep so that the read can take it.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(script->mutex);
      if (script->reads_done > 0) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The counter goes up before the read returns, so a little more time is given for a stray log
  // entry to turn up before the count is compared.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log_entries(ipc).size(), before);
}

}  // namespace
}  // namespace qv::test
