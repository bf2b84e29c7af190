// MariaDB statements stopped on the server, each checked there by a connection of the test's own
// once the answer has come: with a pool of one connection, a cancel (of an execute, a session's
// statement, a stream, an export) and the exit stop the statement at once, though the pool's one
// connection runs it; and a read past the ceiling of one answer stops on the server inside a
// transaction (a session's, a batch's) as in autocommit, the transaction still usable.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "providers/database/mysql/my_client.hpp"
#include "providers/database/mysql/mysql_provider.hpp"
#include "support/ipc_harness.hpp"
#include "support/ipc_process.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// The test's own connection to the server: the process list and the tables as they are there.
class ServerView {
 public:
  explicit ServerView(const std::string& url) {
    my::ConnectParams p = my::parse_connection_url(url);
    conn_ = my::MyConnection::open(p);
  }
  std::int64_t number(const std::string& sql) {
    std::int64_t out = -1;
    conn_->query(sql, [&](const std::vector<my::ColumnInfo>&, const std::vector<my::Cell>& cells) {
      if (!cells.empty() && cells[0].kind != my::Cell::Kind::Null) out = std::stoll(std::string(cells[0].bytes));
    });
    return out;
  }
  // Statements whose text holds the marker, this query aside.
  std::int64_t running(const std::string& marker) {
    return number("SELECT count(*) FROM information_schema.processlist WHERE info LIKE '%" + marker +
                  "%' AND info NOT LIKE '%processlist%'");
  }
  // Polls until a statement holding the marker runs (the event the cancel waits for).
  bool wait_running(const std::string& marker) {
    for (int i = 0; i < 3000; ++i) {
      if (running(marker) > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void run(const std::string& sql) { conn_->query(sql, nullptr); }

 private:
  std::unique_ptr<my::MyConnection> conn_;
};

Json pool_of_one_form() {
  Json form = test_server_form("mariadb");
  form["name"] = "pool of one";
  form["config"]["connectionPooling"] = {{"minConnections", 1}, {"maxConnections", 1}};
  return form;
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

enum class Road : std::uint8_t { Execute, Session, SessionTransaction, Stream, Export, Exit };

const char* road_name(Road r) {
  switch (r) {
    case Road::Execute: return "execute";
    case Road::Session: return "session";
    case Road::SessionTransaction: return "session transaction";
    case Road::Stream: return "stream";
    case Road::Export: return "export";
    case Road::Exit: return "exit";
  }
  return "";
}

// The id db_queries_list_active gives the session's statement.
std::optional<std::string> session_query_id(IpcHarness& ipc) {
  for (int i = 0; i < 500; ++i) {
    for (const auto& q : ipc.ok("db_queries_list_active")) {
      const std::string id = q.get<std::string>();
      if (id.rfind("session-", 0) == 0) return id;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// A cancel of a statement that the pool's one connection runs goes out at once on a connection of
// its own: the answer says "confirmed" once the server has let go of the statement, and the write
// it stopped left no row.
TEST(MariaDbServerStopTest, ACancelOnAPoolOfOneStopsTheStatementOnTheServer) {
  std::string url;
  QV_REQUIRE_SERVER(url, "QV_TEST_MYSQL_URL");
  ServerView server(url);
  for (Road road : {Road::Execute, Road::Session, Road::SessionTransaction, Road::Stream, Road::Export, Road::Exit}) {
    SCOPED_TRACE(road_name(road));
    const std::string table = "qv_i95a_one_" + std::to_string(::getpid()) + "_" + std::to_string(static_cast<int>(road));
    server.run("DROP TABLE IF EXISTS " + table);
    server.run("CREATE TABLE " + table + " (k INT) ENGINE=InnoDB");
    // Left to run, the write stores its row after 30 s; the reads answer a row.
    const std::string write = "INSERT INTO " + table + " SELECT 1 FROM (SELECT SLEEP(30)) AS s";
    const std::string read = "SELECT SLEEP(30) AS " + table;
    const bool writes = road != Road::Stream && road != Road::Export;
    auto ipc = std::make_unique<IpcHarness>();
    const std::string id = ipc->ok("connections_create", {{"data", pool_of_one_form()}})["id"];
    ipc->ok("connections_connect", {{"id", id}});
    TempDir dir;
    std::future<IpcAnswer> running;
    auto start = [&](const std::string& cmd, Json args) {
      running = std::async(std::launch::async, [&ipc, cmd, args] { return ipc->call(cmd, args); });
    };
    if (road == Road::Session || road == Road::SessionTransaction) {
      ipc->ok("sessions_create", {{"sessionId", "s"}});
      ipc->ok("sessions_set_connection", {{"sessionId", "s"}, {"connectionId", id}});
      if (road == Road::SessionTransaction) ipc->ok("sessions_begin_transaction", {{"sessionId", "s"}});
      start("sessions_execute_query", {{"sessionId", "s"}, {"query", write}});
    } else if (road == Road::Stream) {
      start("db_queries_execute_stream",
            {{"connectionId", id}, {"query", read}, {"options", {{"queryId", "one-stream"}}}, {"onEvent", 5}});
    } else if (road == Road::Export) {
      start("exports_query", {{"connectionId", id},
                              {"databaseName", server_var("QV_TEST_MYSQL_DATABASE").value_or("")},
                              {"query", read},
                              {"format", "csv"},
                              {"options", {{"filePath", (dir.path() / "rows.csv").string()}}}});
    } else {
      start("db_queries_execute", {{"connectionId", id}, {"query", write}, {"options", {{"queryId", "one-write"}}}});
    }
    if (!server.wait_running(table)) {
      ADD_FAILURE() << "the statement never ran: "
                    << (running.wait_for(0s) == std::future_status::ready ? running.get().value.dump() : "no answer");
      ipc->shut_down();
      continue;
    }
    if (road == Road::Exit) {
      ipc->shut_down();
    } else if (road == Road::Export) {
      const IpcAnswer cancel = ipc->call("exports_cancel");
      EXPECT_TRUE(cancel.ok) << cancel.value.dump();
    } else {
      std::string query_id = road == Road::Stream ? "one-stream" : "one-write";
      if (road == Road::Session || road == Road::SessionTransaction) {
        const std::optional<std::string> listed = session_query_id(*ipc);
        EXPECT_TRUE(listed);
        query_id = listed.value_or("");
      }
      const Json cancel = ipc->ok("db_queries_cancel", {{"queryId", query_id}});
      EXPECT_EQ(cancel["outcome"], "confirmed") << cancel.dump();
      EXPECT_EQ(cancel["partialExecutionPossible"], false) << cancel.dump();
    }
    // The answer came once the server had let go of the statement.
    EXPECT_EQ(server.running(table), 0);
    const IpcAnswer answer = running.get();
    if (road == Road::Stream) {
      // The stream answers on its channel.
      const auto messages = ipc->host->channel_messages(5);
      const Json last = messages.empty() ? Json::object() : messages.back();
      EXPECT_EQ(last.value("type", ""), "error") << last.dump();
      EXPECT_EQ(last.contains("data") ? last["data"].value("code", "") : "", "QUERY_002") << last.dump();
    } else {
      EXPECT_FALSE(answer.ok) << answer.value.dump();
      if (road != Road::Exit) {
        EXPECT_EQ(answer.value["code"], "QUERY_002") << answer.value.dump();
      }
    }
    if (road == Road::SessionTransaction) {
      // The transaction outlives its stopped statement and commits nothing of it.
      ipc->ok("sessions_commit_transaction", {{"sessionId", "s"}});
    }
    if (writes) {
      EXPECT_EQ(server.number("SELECT count(*) FROM " + table), 0);
    }
    ipc.reset();
    server.run("DROP TABLE IF EXISTS " + table);
  }
}

// A write that the server completes though a cancel's kill reached it (the kill only shortens its
// SLEEP) answers its success, as a write stopped by the kill answers QUERY_002: what the caller
// counts is what the server did.
TEST(MariaDbServerStopTest, AWriteTheServerCompletedAnswersSuccessAfterALateCancel) {
  std::string url;
  QV_REQUIRE_SERVER(url, "QV_TEST_MYSQL_URL");
  ServerView server(url);
  const std::string table = "qv_i95a_late_" + std::to_string(::getpid());
  server.run("DROP TABLE IF EXISTS " + table);
  server.run("CREATE TABLE " + table + " (k INT) ENGINE=InnoDB");
  struct Case {
    std::string sql;
    bool completes;
  };
  for (const Case& c : {Case{"DO SLEEP(30), '" + table + "'", true},
                        Case{"INSERT INTO " + table + " SELECT 1 FROM (SELECT SLEEP(30)) AS s", false}}) {
    SCOPED_TRACE(c.sql);
    std::unique_ptr<DatabaseProvider> provider = new_mariadb_provider(default_provider_options());
    provider->connect(url);
    std::shared_ptr<CancelHandle> cancel = provider->cancel_handle();
    auto write = std::async(std::launch::async, [&] {
      try {
        provider->execute_write_tracked("late-write", c.sql, {});
        return std::string("success");
      } catch (const AppError& e) {
        return e.code();
      }
    });
    if (!server.wait_running(table)) {
      ADD_FAILURE() << "the statement never ran";
      continue;
    }
    const CancelResult result = cancel->cancel("late-write");
    EXPECT_EQ(result.outcome, CancelOutcome::Requested);
    EXPECT_EQ(server.running(table), 0);
    EXPECT_EQ(write.get(), c.completes ? "success" : "QUERY_002");
    provider->disconnect();
  }
  EXPECT_EQ(server.number("SELECT count(*) FROM " + table), 0);
  server.run("DROP TABLE IF EXISTS " + table);
}

enum class Scope : std::uint8_t { Autocommit, AutocommitTracked, SessionTransaction, Batch };

const char* scope_name(Scope s) {
  switch (s) {
    case Scope::Autocommit: return "autocommit";
    case Scope::AutocommitTracked: return "autocommit with a query id";
    case Scope::SessionTransaction: return "session transaction";
    case Scope::Batch: return "batch";
  }
  return "";
}

// A read whose answer passes the ceiling early (within the automatic limit of the session's and
// the batch's reads), and whose server then sleeps for ten minutes before its next row: only a
// stop on the server ends it before that. Once the ceiling's
// error has answered, the process list holds it no more; a session's transaction goes on with
// what it did before.
TEST(MariaDbServerStopTest, AReadPastTheCeilingStopsOnTheServerInsideATransactionToo) {
  std::string url;
  QV_REQUIRE_SERVER(url, "QV_TEST_MYSQL_URL");
  ServerView server(url);
  for (Scope scope : {Scope::Autocommit, Scope::AutocommitTracked, Scope::SessionTransaction, Scope::Batch}) {
    SCOPED_TRACE(scope_name(scope));
    const std::string marker = "qv_i95a_ceiling_" + std::to_string(::getpid()) + "_" + std::to_string(static_cast<int>(scope));
    server.run("DROP TABLE IF EXISTS " + marker);
    server.run("CREATE TABLE " + marker + " (k INT) ENGINE=InnoDB");
    const std::string big = "SELECT seq, REPEAT('x', 1000) AS " + marker +
                            ", IF(seq > 200, SLEEP(600), 0) AS pause FROM seq_1_to_10000";
    TempDir dir;
    IpcProcess ipc(dir.path() / "data", dir.path() / "stderr.txt");
    ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", "65536"}});
    const std::string id = ipc.ok("connections_create", {{"data", test_server_form("mariadb")}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    Json options{{"autoLimit", {{"mode", "disabled"}}}};
    Json request;
    if (scope == Scope::SessionTransaction) {
      ipc.ok("sessions_create", {{"sessionId", "s"}});
      ipc.ok("sessions_set_connection", {{"sessionId", "s"}, {"connectionId", id}});
      ipc.ok("sessions_begin_transaction", {{"sessionId", "s"}});
      ipc.ok("sessions_execute_query", {{"sessionId", "s"}, {"query", "INSERT INTO " + marker + " VALUES (1)"}});
      request = {{"cmd", "sessions_execute_query"}, {"args", {{"sessionId", "s"}, {"query", big}}}};
    } else if (scope == Scope::Batch) {
      request = {{"cmd", "db_queries_execute_in_transaction"},
                 {"args", {{"connectionId", id}, {"queries", {"INSERT INTO " + marker + " VALUES (1)", big}}}}};
    } else {
      if (scope == Scope::AutocommitTracked) options["queryId"] = marker;
      request = {{"cmd", "db_queries_execute"}, {"args", {{"connectionId", id}, {"query", big}, {"options", options}}}};
    }
    request["id"] = 7;
    ipc.send(request);
    // A hang guard only: the stop answers at once, a read that drains waits out the sleep.
    const Json answer = ipc.answer(7, 120s);
    if (!answer.is_object()) {
      ADD_FAILURE() << "no answer";
      continue;
    }
    // A batch answers its statements' results with the error that ended it.
    const std::string error = answer.contains("err")                                   ? text_of(answer["err"]["message"])
                              : answer.contains("ok") && answer["ok"].contains("error") ? text_of(answer["ok"]["error"])
                                                                                        : "";
    EXPECT_NE(error.find("query.max_result_bytes"), std::string::npos) << answer.dump().substr(0, 300);
    EXPECT_EQ(server.running(marker), 0);
    if (scope == Scope::SessionTransaction) {
      const Json counted = ipc.ok("sessions_execute_query", {{"sessionId", "s"}, {"query", "SELECT count(*) FROM " + marker}});
      EXPECT_EQ(text_of(counted["rows"][0][0]), "1");
      ipc.ok("sessions_commit_transaction", {{"sessionId", "s"}});
      EXPECT_EQ(server.number("SELECT count(*) FROM " + marker), 1);
    }
    EXPECT_EQ(ipc.finish(), 0);
    server.run("DROP TABLE IF EXISTS " + marker);
  }
}

}  // namespace
}  // namespace qv::test
