// Oracle through the dispatcher with the fake client behind the client interface: connecting
// and its refusals, reads of every type, paged reads, writes and session transactions, streams,
// cancels, a failed commit's poison, the JSON fallback, the table commands; and the same client
// through the qv-ipc program's fake mode.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "unit/oracle/oracle_fake_support.hpp"
#include "support/query_exec.hpp"

// Sends application commands through the dispatcher to the Oracle provider, with the fake client
// standing behind it in the same process. A test creates a connection, connects it, then runs
// queries, table commands or session commands, and checks both the JSON replies and what reached
// the fake server. Session work follows a fixed order: create the session, attach the connection,
// begin, execute, then commit or roll back. Rules, log and commit counter belong to one shared
// server object, so tests clear the log or compare against a starting count. One test instead
// starts the qv-ipc program and talks to it over pipes, where the replies are all it can observe.
extern char** environ;

namespace qv::ora::test {
namespace {

using namespace std::chrono_literals;

// The helpers build on each other: form makes the connection data, create stores it and returns
// its id, and connect does both and then opens the connection.
class OracleIpcTest : public FakeOracleTest {
 protected:
  // A null options value stands for the default, the client directory prepared by SetUp. A caller
  // that passes its own options replaces them whole, so it has to name the directory itself.
  Json form(const std::string& user = "scott", Json options = nullptr) {
    if (options.is_null()) options = {{"oracleInstantClientDir", client_dir}};
    // The counter goes up before use, so names run ora-1, ora-2 and so on, and two forms in one
    // test do not share a name.
    return {{"name", "ora-" + std::to_string(++forms)},
            {"type", "oracle"},
            {"config",
             {{"type", "oracle"}, {"host", "db.example"}, {"port", 1521}, {"database", "ORCLPDB1"},
              {"auth", {{"type", "password"}, {"username", user}, {"password", "tiger"}}}, {"options", options}}}};
  }
  std::string create(const Json& f) { return ipc.ok("connections_create", {{"data", f}})["id"]; }
  std::string connect(const Json& f) {
    std::string id = create(f);
    ipc.ok("connections_connect", {{"id", id}});
    return id;
  }
  Json exec(const std::string& id, const std::string& sql, Json options = Json::object()) {
    return exec_sql(ipc, id, sql, options);
  }
  // The last statement received that starts with `prefix`.
  static fake::LoggedStatement last_starting(const std::string& prefix) {
    // Works on the log returned at this moment and walks it backwards, so the newest match wins.
    // Comparing rfind(prefix, 0) with 0 accepts a match at the start of the text and nowhere else.
    const auto log = fake::server().log();
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      if (it->sql.rfind(prefix, 0) == 0) return *it;
    }
    // The failure is recorded without stopping the test, and the empty statement lets the caller's
    // own comparisons run.
    ADD_FAILURE() << "no statement starting " << prefix;
    return {};
  }
  qv::test::IpcHarness ipc;
  int forms = 0;
};

TEST_F(OracleIpcTest, ConnectRefusals) {
  struct Case {
    const char* name;
    // A function, so that each form is built when its case runs.
    std::function<Json()> make_form;
    const char* code;
  };
  // These cases come before the first successful connect on purpose: the loaded client is
  // process-wide state, and once one is loaded a bad directory could be refused for another
  // reason. The login case is chosen by the user name ora28040.
  const std::vector<Case> cases = {
      {"a relative client directory", [&] { return form("scott", {{"oracleInstantClientDir", "ic/lib"}}); }, "DRIVER_001"},
      {"no library in the chosen directory",
       [&] { return form("scott", {{"oracleInstantClientDir", (tmp.path() / "nothing").string()}}); }, "DRIVER_001"},
      {"login protocol", [&] { return form("ora28040"); }, "CONN_015"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = create(c.make_form());
    Json e = ipc.err("connections_connect", {{"id", id}});
    EXPECT_EQ(e["code"], c.code);
  }
  // A second client directory after the first load.
  connect(form());
  const std::string dir19 = (tmp.path() / "tools" / "oracle-instantclient-19").string();
  // The second directory holds a complete fake client, so the refusal below comes from the version
  // already loaded and not from a missing library.
  fake::write_fake_client(dir19, 19);
  std::string other = create(form("scott", {{"oracleInstantClientDir", dir19}, {"oracleInstantClientMajor", 19}}));
  Json e = ipc.err("connections_connect", {{"id", other}});
  EXPECT_EQ(e["code"], "CONN_014");
  EXPECT_EQ(e["message"], "This session already loaded Oracle Instant Client 23. Restart Quorvanta to connect with 19.");
}

TEST_F(OracleIpcTest, MajorMismatchIsExplained) {
  // Overwrites the version 23 client that SetUp wrote, in the same directory. The form names no
  // major, yet the error still has to report 23 as requested and 19 as loaded.
  fake::write_fake_client(client_dir, 19);
  std::string id = create(form());
  Json e = ipc.err("connections_connect", {{"id", id}});
  EXPECT_EQ(e["code"], "CONN_001");
  EXPECT_EQ(e["context"]["loaded_client_version"], "19.5.0.24.7");
  EXPECT_EQ(e["context"]["requested_client_major"], "23");
}

TEST_F(OracleIpcTest, ReadsWritesAndSessionTransactions) {
  std::string id = connect(form());
  Json all = exec(id, "SELECT * FROM all_types");
  ASSERT_EQ(all["columns"].size(), 29u);
  EXPECT_EQ(all["columns"][8]["type"], "number");
  // The kind says int64, but the value travels as text. 12345678901234567890 is above the signed
  // 64-bit maximum of 9223372036854775807, and a JSON reader using doubles would round it.
  EXPECT_EQ(all["columns"][8]["kind"], Json({{"group", "primitive"}, {"kind", "int64"}}));
  EXPECT_EQ(all["rows"][0][8], "12345678901234567890");
  EXPECT_EQ(all["rows"][0][5], "Cv8=");


  // Later checks compare with this starting value, so commits made earlier in the process do not
  // matter.
  const auto before = fake::server().committed_writes();
  // Outside a session transaction a write is committed at once, which the counter shows as one
  // more.
  exec(id, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(fake::server().committed_writes(), before + 1);

  ipc.ok("sessions_create", {{"sessionId", "s"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "s"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "s"}});
  ipc.ok("sessions_execute_query_transactional", {{"sessionId", "s"}, {"query", "UPDATE t SET a = 2"}});
  EXPECT_EQ(fake::server().committed_writes(), before + 1);  // nothing committed inside the session
  ipc.ok("sessions_commit_transaction", {{"sessionId", "s"}});
  // The total of two is the single insert plus the one commit of the session.
  EXPECT_EQ(fake::server().committed_writes(), before + 2);

  Json json = exec(id, "SELECT id, doc FROM json_col");
  EXPECT_EQ(json["columns"][1]["kind"]["kind"], "json");
  // The projection cannot be wrapped for the JSON fallback. The query fails with its usual code,
  // and the reason the fallback was not possible is carried separately in the context.
  Json dup = ipc.err("db_queries_execute", {{"connectionId", id}, {"query", "SELECT * FROM json_dup"}, {"options", Json::object()}});
  EXPECT_EQ(dup["code"], "QUERY_001");
  EXPECT_EQ(dup["context"]["json_fallback_error"],
            "wrap: the projection has no JSON column, a duplicate name or a name holding a double quote");
}

TEST_F(OracleIpcTest, AFailedCommitPoisonsUntilReconnect) {
  std::string id = connect(form());
  ipc.ok("sessions_create", {{"sessionId", "s"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "s"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "s"}});
  // The update's column name is what tells the fake to fail the next commit. The update itself
  // succeeds, so the failure appears at the commit and not before.
  ipc.ok("sessions_execute_query_transactional", {{"sessionId", "s"}, {"query", "UPDATE t SET fake_fail_next_commit = 1"}});
  Json e = ipc.err("sessions_commit_transaction", {{"sessionId", "s"}});
  EXPECT_EQ(e["code"], "TX_003");
  // After a failed commit the outcome of the transaction is unknown, so even a plain read in the
  // session is refused until the connection is reopened.
  Json refused = ipc.err("sessions_execute_query", {{"sessionId", "s"}, {"query", "SELECT 1 FROM dual"}});
  EXPECT_EQ(refused["code"], "CONN_006") << refused.dump();
  // Uses call instead of ok because the result of closing a poisoned session is not part of what
  // is tested.
  ipc.call("sessions_close", {{"sessionId", "s"}});
  ipc.ok("connections_reconnect", {{"id", id}});
  // The same connection id works again after the reconnect, so the poison belonged to the old
  // server session and not to the stored connection. The number comes back as the text 1.
  EXPECT_EQ(exec(id, "SELECT 1 FROM dual")["rows"][0][0], "1");
}

TEST_F(OracleIpcTest, StreamsAndCancels) {
  std::string id = connect(form());
  const Json channel = 7;
  ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                       {"query", "SELECT * FROM gen_rows(300)"},
                                       {"options", {{"queryId", "st"}, {"autoLimit", {{"mode", "disabled"}}}}},
                                       {"onEvent", channel}});
  std::size_t rows = 0;
  // Rows may be spread over several messages, and some messages carry none, so the sizes are added
  // up and the rest are skipped.
  for (const Json& m : ipc.host->channel_messages(channel)) {
    if (m.contains("data") && m["data"].contains("rows")) rows += m["data"]["rows"].size();
  }
  EXPECT_EQ(rows, 300u);

  // The call blocks until the query ends, so it runs on another thread and leaves this one free to
  // send the cancel.
  auto slow = std::async(std::launch::async, [&] {
    return ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "SELECT slow(20000) FROM dual"},
                                           {"options", {{"queryId", "c1"}}}});
  });
  // Gives the query time to start and register its id; a cancel sent earlier could find nothing to
  // stop.
  std::this_thread::sleep_for(300ms);
  Json cancel = ipc.ok("db_queries_cancel", {{"queryId", "c1"}});
  EXPECT_EQ(cancel["outcome"], "confirmed");
  // A confirmed cancel has to end the running call with an error, so the two sides agree on the
  // outcome.
  EXPECT_FALSE(slow.get().ok);

  // This query does not give way to a cancel, so the answer is too_late and not a claim that it
  // was stopped.
  auto late = std::async(std::launch::async, [&] {
    return ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "SELECT stubborn(500) FROM dual"},
                                           {"options", {{"queryId", "c2"}}}});
  });
  std::this_thread::sleep_for(200ms);
  Json too_late = ipc.ok("db_queries_cancel", {{"queryId", "c2"}});
  EXPECT_EQ(too_late["outcome"], "too_late");
  // Waits for the query to end before the connection is used again. Its result is left unchecked.
  late.get();
  // Shows that the connection is still usable after one confirmed and one late cancel.
  EXPECT_EQ(exec(id, "SELECT 1 FROM dual")["rows"][0][0], "1");
}

TEST_F(OracleIpcTest, TableCommandsBindOraclePlaceholders) {
  std::string id = connect(form());
  answer("'CURRENT_SCHEMA'", {{"HR"}}, 1);
  answer("'CON_NAME'", {{"ORCLPDB1"}}, 1);
  answer("all_objects o", {{"ID", "NO"}}, 2);  // the key of HR.EMP
  // Adds the fields most of the commands share. For args({}) the parameter is a null value, which
  // the object check skips because update accepts objects only.
  auto args = [&](Json more) {
    Json a = {{"connectionId", id}, {"databaseName", "ORCLPDB1"}, {"table", "HR.EMP"}};
    if (more.is_object()) a.update(more);
    return a;
  };
  // Each case gives the command, its arguments, the exact SQL and binds expected at the server,
  // and the reply.
  struct Case {
    const char* cmd;
    Json args;
    std::string sql;
    std::vector<Bind> binds;
    Json answer;
  };
  // Placeholders are numbered in the order the values are bound, so an update binds the new value
  // as :1 and the key as :2. The cell update sends just the row value 7, and the column ID has to
  // come from the catalogue. An insert replies with an object, updates and deletes with a row
  // count, and the DDL commands with null.
  const std::vector<Case> cases = {
      {"rows_insert", args({{"data", {{"ID", 7}, {"NAME", "Ann"}}}}),
       "INSERT INTO \"HR\".\"EMP\" (\"ID\", \"NAME\") VALUES (:1, :2)", {std::int64_t{7}, std::string("Ann")},
       {{"rowsAffected", 1}, {"insertId", nullptr}}},
      {"rows_update", args({{"primaryKey", {{"ID", 7}}}, {"data", {{"NAME", "Bo"}}}}),
       "UPDATE \"HR\".\"EMP\" SET \"NAME\" = :1 WHERE \"ID\" = :2", {std::string("Bo"), std::int64_t{7}}, 1},
      {"rows_update_cell",
       {{"connectionId", id}, {"table", "HR.EMP"}, {"rowId", 7}, {"column", "NAME"}, {"newValue", "Cy"},
        {"databaseType", "oracle"}},
       "UPDATE \"HR\".\"EMP\" SET \"NAME\" = :1 WHERE \"ID\" = :2", {std::string("Cy"), std::int64_t{7}}, 1},
      {"rows_delete", args({{"primaryKey", {{"ID", 7}}}}), "DELETE FROM \"HR\".\"EMP\" WHERE \"ID\" = :1",
       {std::int64_t{7}}, 1},
      {"tables_truncate", args({}), "TRUNCATE TABLE \"HR\".\"EMP\"", {}, nullptr},
      {"tables_rename", {{"connectionId", id}, {"databaseName", "ORCLPDB1"}, {"oldName", "HR.EMP"}, {"newName", "STAFF"}},
       "ALTER TABLE \"HR\".\"EMP\" RENAME TO \"STAFF\"", {}, nullptr},
      {"tables_drop", args({{"tableType", "table"}}), "DROP TABLE \"HR\".\"EMP\"", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(ipc.ok(c.cmd, c.args), c.answer);
    // The first word, such as UPDATE, picks out the command's own statement even when catalogue
    // reads surround it. Two cases share UPDATE, and taking the last match keeps them apart.
    const std::string verb = c.sql.substr(0, c.sql.find(' '));
    const auto run = last_starting(verb);
    EXPECT_EQ(run.sql, c.sql);
    EXPECT_EQ(run.binds, c.binds);
  }
  // The key was read from the catalogue for the owner named in the table.
  EXPECT_EQ(last_starting("SELECT cc.column_name").binds, (std::vector<Bind>{std::string("HR"), std::string("EMP")}));
}

TEST_F(OracleIpcTest, CellEditsNeedTheTablesKey) {
  std::string id = connect(form());
  answer("'CURRENT_SCHEMA'", {{"HR"}}, 1);
  answer("'CON_NAME'", {{"ORCLPDB1"}}, 1);
  answer("all_objects o", {{std::nullopt, std::nullopt}}, 2);  // a table without a primary key
  // The edited column does exist, so the missing key is what is left to cause the refusal.
  answer("FROM all_tab_columns WHERE owner = :1", {{"ID", "NUMBER", "N", std::nullopt, "1"}}, 5);
  // Drops the statements of the connect, so the loop at the end inspects just the cell edit.
  fake::server().clear_log();
  Json e = ipc.err("rows_update_cell", {{"connectionId", id}, {"table", "HR.LOGS"}, {"rowId", 1}, {"column", "ID"},
                                        {"newValue", 2}, {"databaseType", "oracle"}});
  EXPECT_EQ(e["code"], "VALID_001");
  // The edit has to be refused before any UPDATE is sent; without a key the statement could touch
  // more than one row. Catalogue reads are allowed.
  for (const auto& s : fake::server().log()) EXPECT_NE(s.sql.rfind("UPDATE", 0), 0u) << s.sql;
}

TEST_F(OracleIpcTest, CatalogueThroughTheDispatcher) {
  std::string id = connect(form());
  answer("'CURRENT_SCHEMA'", {{"HR"}}, 1);
  answer("'CON_NAME'", {{"ORCLPDB1"}}, 1);
  // The rows mix a user table and a system table, and with includeSystemSchemas set both have to
  // reach the reply. With the view below that makes 3.
  answer("FROM all_tables t", {{"HR", "EMP", "N"}, {"SYS", "OBJ$", "Y"}});
  answer("FROM all_views v", {{"HR", "EMP_V", "N"}});
  answer("GET_DDL", {{"CREATE TABLE \"HR\".\"EMP\" (...)"}}, 1);
  EXPECT_EQ(ipc.ok("databases_list", {{"connectionId", id}}), Json::array({"ORCLPDB1"}));
  // The provider's refusal keeps its own code on the way through the dispatcher.
  Json refused = ipc.err("connections_switch_database", {{"connectionId", id}, {"databaseName", "CDB$ROOT"}});
  EXPECT_EQ(refused["code"], "RES_003");
  Json tables = ipc.ok("tables_list", {{"connectionId", id}, {"database", "ORCLPDB1"}, {"includeSystemSchemas", true}});
  ASSERT_EQ(tables.size(), 3u) << tables.dump();
  Json ddl = ipc.ok("structures_get_ddl", {{"connectionId", id}, {"databaseName", "ORCLPDB1"}, {"table", "HR.EMP"}});
  // Searches the reply as text, so the check does not depend on which field holds the DDL.
  EXPECT_NE(ddl.dump().find("CREATE TABLE"), std::string::npos) << ddl.dump();
  const auto get_ddl = last_starting("SELECT DBMS_METADATA.GET_DDL");
  EXPECT_EQ(get_ddl.binds, (std::vector<Bind>{std::string("EMP"), std::string("HR")}));
}

// qv-ipc with --fake-oracle-client, spoken to over its standard input and output.
class IpcProcess {
 public:
  // Starts the program with its standard input and output joined to two pipes, and keeps the
  // opposite ends as streams. A failed pipe or spawn throws, so a finished object has a running
  // child.
  explicit IpcProcess(const std::filesystem::path& data_dir) {
    // Named from the child's side: it reads from in[0] and writes to out[1], while the parent
    // keeps in[1] and out[0].
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added, so both copies onto the standard
    // streams have to come before the originals are closed.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The child must not keep its copy of in[1]. With that write end open it would not see the end
    // of its own input when the parent closes the pipe.
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    // The arguments are named strings because argv needs writable characters that stay alive until
    // the spawn call returns.
    std::string binary = QV_IPC_BINARY, flag = "--data-dir", dir = data_dir.string(), fake = "--fake-oracle-client",
                reveal = "--no-reveal-fallback";
    char* argv[] = {binary.data(), flag.data(), dir.data(), reveal.data(), fake.data(), nullptr};
    // posix_spawn returns an error number directly, so success is tested against 0 and not -1. The
    // argument list has to end with a null pointer.
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent has just closed the two ends that belong to the child. If it still held out[1],
    // reading from the program would not reach the end of the stream after the program exits.
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  // The order matters: closing the input tells the program to finish, its remaining output is read
  // to the end so that it cannot block on a full pipe, and then it is waited for so that no zombie
  // remains.
  ~IpcProcess() {
    if (to_) std::fclose(to_);
    while (from_ && std::fgetc(from_) != EOF) {
    }
    if (from_) std::fclose(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  // Sends one request as a single line and reads until the reply with the same id arrives. The
  // exchange is synchronous, with one request open at a time.
  Json call(int id, const std::string& cmd, const Json& args) {
    const std::string line = Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), to_);
    // The stream is buffered, so without the flush the request could stay here while both sides
    // wait.
    std::fflush(to_);
    std::string text;
    char buffer[65536];
    while (std::fgets(buffer, sizeof buffer, from_) != nullptr) {
      text += buffer;
      // fgets returns at most 65535 characters at once. A longer line arrives in pieces, which are
      // joined until the one that ends in a line break.
      if (text.back() != '\n') continue;
      // With exceptions turned off, a line that is not JSON gives a discarded value. It fails the
      // object test below and is skipped, as is a message carrying another id.
      Json value = Json::parse(text, nullptr, false);
      text.clear();
      if (value.is_object() && value.contains("id") && value["id"] == id) return value;
    }
    // Reached when the program closes its output without replying. The null value then fails the
    // caller's check for an ok field.
    return nullptr;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

TEST_F(OracleIpcTest, TheIpcProgramsFakeModeReachesTheFakeClient) {
  // The program gets a data directory of its own inside the test's temporary one. Its fake server
  // lives in the other process, so rules and log in this one do not affect it.
  IpcProcess process(tmp.path() / "data");
  Json created = process.call(1, "connections_create", {{"data", form()}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string id = created["ok"]["id"];
  Json connected = process.call(2, "connections_connect", {{"id", id}});
  ASSERT_TRUE(connected.contains("ok")) << connected.dump();
  Json read = process.call(3, "db_queries_execute",
                           {{"connectionId", id}, {"query", "SELECT * FROM all_types"}, {"options", Json::object()}});
  ASSERT_TRUE(read.contains("ok")) << read.dump();
  EXPECT_EQ(read["ok"]["columns"].size(), 29u);
  // The inner create with id 5 is an argument of the outer call, so it finishes before request 4
  // is sent. The ids need only match their replies, not rise in order.
  Json refused = process.call(4, "connections_connect", {{"id", process.call(5, "connections_create", {{"data", form("ora28040")}})["ok"]["id"]}});
  EXPECT_EQ(refused["err"]["code"], "CONN_015");
}

// A read-only connection: every read outside a session transaction runs in a read-only
// transaction of its own, a session transaction is read-only from its start, and writes are
// refused before anything reaches the server.
TEST_F(OracleIpcTest, ReadOnlyConnectionsReadInReadOnlyTransactions) {
  // The read-only flag belongs at the top level of the form, beside name and type, and not inside
  // config.
  Json f = form();
  f["readOnly"] = true;
  std::string id = connect(f);
  // Copies just the SQL texts, so they can be indexed and counted after the server's log has been
  // cleared.
  auto statements = [] {
    std::vector<std::string> out;
    for (const auto& s : fake::server().log()) out.push_back(s.sql);
    return out;
  };
  fake::server().clear_log();
  exec(id, "SELECT * FROM all_types");
  std::vector<std::string> log = statements();
  // Stops the test if fewer than two statements arrived, as the checks below index 0 and 1. More
  // are allowed, since ending the transaction may add its own.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "SET TRANSACTION READ ONLY");
  EXPECT_NE(log[1].find("all_types"), std::string::npos);
  // Taken before the first refused write and compared at the very end, so it covers both refusals
  // and the session.
  const auto before = fake::server().committed_writes();
  EXPECT_EQ(ipc.err("db_queries_execute", {{"connectionId", id}, {"query", "INSERT INTO t VALUES (1)"}})["code"],
            "QUERY_010");
  ipc.ok("sessions_create", {{"sessionId", "ro"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "ro"}, {"connectionId", id}});
  // From here the log holds just the session's transaction, so the first entry has to come from
  // its begin.
  fake::server().clear_log();
  ipc.ok("sessions_begin_transaction", {{"sessionId", "ro"}});
  ipc.ok("sessions_execute_query_transactional", {{"sessionId", "ro"}, {"query", "SELECT * FROM all_types"}});
  log = statements();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "SET TRANSACTION READ ONLY");
  // A read inside the session joins the transaction already open. A second SET TRANSACTION would
  // mean that the read had started one of its own.
  EXPECT_EQ(std::count(log.begin(), log.end(), "SET TRANSACTION READ ONLY"), 1);
  EXPECT_EQ(ipc.err("sessions_execute_query_transactional", {{"sessionId", "ro"}, {"query", "UPDATE t SET a = 2"}})["code"],
            "QUERY_010");
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "ro"}});
  EXPECT_EQ(fake::server().committed_writes(), before);
}

}  // namespace
}  // namespace qv::ora::test
