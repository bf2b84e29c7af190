// The Oracle provider over the fake client: connecting and its refusals, reads of every type,
// writes and transactions, poisoning, streams, cancellation, the JSON fallback, lost
// connections and the run-time binding's failure paths.
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "providers/database/oracle/oracle_errors.hpp"
#include "providers/database/oracle/oracle_provider.hpp"
#include "unit/oracle/oracle_fake_support.hpp"

namespace qv::ora::test {
namespace {

using namespace std::chrono_literals;

// Drives an OracleProvider against a scripted fake server, whose behaviour is chosen by markers in
// the SQL text such as slow(n), stubborn(n) or raise ORA-00942. A test gets a provider from make
// or connected, acts on it, then checks the returned rows, the error caught by error_of, or what
// the fake recorded in its log and commit counter. The fake server and the loaded client are
// shared by the providers of a test, so the order of setup steps matters. Tests of cancelling and
// long statements run the statement on a second thread and sleep first, so they need it to have
// started within that sleep.
class OracleProviderTest : public FakeOracleTest {
 protected:
  // The factory hands back a more general pointer, so ownership is released and taken up again as
  // OracleProvider, whose own members the tests call. The static_cast is unchecked and holds only
  // while the factory really builds an OracleProvider. Nothing is connected yet.
  std::unique_ptr<OracleProvider> make(std::optional<std::string> dir, std::uint32_t major = 23) {
    auto p = new_oracle_provider(default_provider_options(), OracleClientSelection{std::move(dir), major, false}, tmp.path());
    return std::unique_ptr<OracleProvider>(static_cast<OracleProvider*>(p.release()));
  }
  // A refused connect throws, so a test that starts here stops at once instead of going on with an
  // unusable provider.
  std::unique_ptr<OracleProvider> connected(const std::string& url = "oracle://scott:tiger@db:1521/ORCL") {
    auto p = make(client_dir);
    p->connect(url);
    return p;
  }
  // Only AppError is caught; another exception type escapes and fails the test by itself. When f
  // returns normally, the failure is recorded and a RES_001 error is returned, so the caller's own
  // comparisons still run.
  static AppError error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return make_app_error(ErrorCode::RES_001, "none");
  }
};

TEST_F(OracleProviderTest, ConnectRefusals) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // A function rather than a ready provider, so that it is built after arrange has set the scene
    // for its row.
    std::function<std::unique_ptr<OracleProvider>()> provider;
    std::string url;
    const char* code;
    std::string message_start;
  };
  const std::string other = (tmp.path() / "other").string();
  const std::string nonclient = (tmp.path() / "nonclient").string();
  std::filesystem::create_directories(nonclient);
  // The file has the name the search looks for but holds only text, so it is found and the failure
  // comes from loading it.
  std::ofstream(std::filesystem::path(nonclient) / "libclntsh.so") << "ELF? libaio";
  const std::vector<Case> cases = {
      {"no client", [] {}, [&] {
         return std::make_unique<OracleProvider>(default_provider_options(), std::nullopt, tmp.path(), 23, false);
       }, "oracle://h/s", "CONN_001",
       "Oracle Instant Client is not installed - download the driver on the connection form before connecting"},
      {"not a client", [] {}, [&] { return make(nonclient); }, "oracle://h/s", "CONN_001",
       "Couldn't load the Oracle Instant Client library: on Linux the Instant Client needs libaio."},
      {"loaded elsewhere", [] { fake::server().set_context_initialised_elsewhere(true); },
       [&] { return make(client_dir); }, "oracle://h/s", "CONN_014",
       "Oracle Instant Client was already loaded elsewhere in this process."},
      {"major mismatch", [&] { fake::write_fake_client(client_dir, 19); }, [&] { return make(client_dir); },
       "oracle://h/s", "CONN_001", "This connection selected Oracle Instant Client 23, but the client loaded from"},
      {"auth protocol", [] {}, [&] { return make(client_dir); }, "oracle://ora28040:x@h/s", "CONN_015",
       "This Oracle Instant Client version can't authenticate"},
      {"bad password", [] {}, [&] { return make(client_dir); }, "oracle://scott:wrong@h/s", "CONN_001",
       "Failed to connect to Oracle: OCI Error: ORA-01017"},
      {"bad string", [] {}, [&] { return make(client_dir); }, "mysql://h/s", "CONN_001",
       "Oracle connection string must start with oracle://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A loaded client outlives the provider that loaded it. Without this reset a later row would
    // meet the client of an earlier one and get the refusal for a second client instead of its own
    // error.
    reset_loaded_client_for_tests();
    fake::server().set_context_initialised_elsewhere(false);
    fake::write_fake_client(client_dir, 23);
    // Runs after the defaults above are restored, because two rows overwrite exactly those: one
    // sets the flag to true, another replaces the client of major 23 with one of major 19.
    c.arrange();
    auto p = c.provider();
    AppError e = error_of([&] { p->connect(c.url); });
    EXPECT_EQ(e.code(), c.code);
    // Only the start is compared, since some messages go on with details such as the directory the
    // client was loaded from.
    EXPECT_TRUE(e.message().starts_with(c.message_start)) << e.message();
    EXPECT_FALSE(p->is_connected());
  }
}

TEST_F(OracleProviderTest, AnotherDirectoryAfterTheFirstLoadIsRefused) {
  auto first = connected();
  const std::string dir19 = (tmp.path() / "tools" / "oracle-instantclient-19").string();
  fake::write_fake_client(dir19, 19);
  // The requested major matches the directory, so the refusal can come only from the client 23
  // already loaded and not from a major mismatch.
  auto p = make(dir19, 19);
  AppError e = error_of([&] { p->connect("oracle://h/s"); });
  EXPECT_EQ(e.code(), "CONN_014");
  EXPECT_EQ(e.message(), "This session already loaded Oracle Instant Client 23. Restart Quorvanta to connect with 19.");
  // The same directory through a link is the same client.
  std::filesystem::create_directory_symlink(client_dir, tmp.path() / "link");
  // The link has a different path text but leads to the loaded directory, so a comparison of the
  // plain strings would wrongly refuse it.
  auto linked = make((tmp.path() / "link").string());
  EXPECT_NO_THROW(linked->connect("oracle://h/s"));
}

TEST_F(OracleProviderTest, ReadsEveryColumnType) {
  auto p = connected();
  QueryResult r = p->execute_read("SELECT * FROM all_types", {});
  // The fake table has one column for each OracleType, so adding a type to the count makes this
  // fail until the table and the expected row cover it.
  ASSERT_EQ(r.columns.size(), kOracleTypeCount);
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.page, 0u);
  EXPECT_EQ(r.total_rows, 2u);
  // Row keys are the zero-based positions of the rows, written as text.
  EXPECT_EQ(r.row_keys, (std::vector<std::string>{"0", "1"}));
  // Numbers a double can't hold exactly stay text, such as the 20 digits of 12345678901234567890,
  // while 1.5 is a JSON number. Raw bytes become base64: 0x0A 0xFF gives Cv8=. Types with no
  // readable value show a fixed text such as (object).
  const Json expected = Json::parse(R"J([
    "O'Brien", "été", "ab  ", "n", "AAAR3sAAEAAAACXAAA", "Cv8=", 1.5, null, "12345678901234567890", "3.14",
    "2024-02-29 00:00:00", "2024-01-02 03:04:05.500", "2024-01-02T03:04:05+00:00",
    "2024-01-02T03:04:05.000123-05:30", "03 04:05:06.700", "01-02", "long text", "n text", "aGk=", null,
    "(ref cursor)", true, "(object)", "long", "AQID", "{\"a\":1}", "<a/>", "-9223372036854775808",
    "18446744073709551615"])J");
  EXPECT_EQ(Json(r.rows[0]), expected);
  // The second row is null in every column, and a null must win over the fixed texts too: a null
  // cursor column gives null, not (ref cursor).
  for (const Json& cell : r.rows[1]) EXPECT_TRUE(cell.is_null());
  for (const auto& c : r.columns) EXPECT_FALSE(c.primary_key) << c.name;
}

TEST_F(OracleProviderTest, BindsTravelByPosition) {
  auto p = connected();
  QueryResult r = p->execute_read("SELECT :1, :2, :3, :4 FROM echo_binds",
                                  {BindValue{true}, BindValue{std::string("x")}, BindValue{BindTime{"12:30:05.5"}},
                                   BindValue{BindDecimal{"1.10"}}});
  // The fake echoes the binds as it received them. True travels as 1, the time is padded to
  // milliseconds, and the decimal keeps its trailing zero because it travels as text and never
  // becomes a double.
  EXPECT_EQ(Json(r.rows[0]), Json::parse(R"(["1", "x", "12:30:05.500", "1.10"])"));
  AppError e = error_of([&] { p->execute_read_tracked("q-inet", "SELECT 1 FROM dual", {BindValue{BindInet{"::1"}}}); });
  EXPECT_EQ(e.code(), "RES_002");
  // The refused bind must not leave its query id behind, or a later cancel would find a statement
  // that never ran.
  EXPECT_FALSE(p->registry()->is_registered("q-inet"));
  QueryResult page = p->execute_read_with_pagination("SELECT * FROM gen_rows(3);", {}, 50, 100);
  // The trailing semicolon is dropped because it can't stand inside a subquery. The line breaks
  // around the inner statement keep a closing line comment in it from swallowing the bracket. The
  // arguments 50 and 100 are the limit and the offset, in that order.
  EXPECT_EQ(fake::server().log().back().sql,
            "SELECT * FROM (\nSELECT * FROM gen_rows(3)\n) qv_page OFFSET 100 ROWS FETCH FIRST 50 ROWS ONLY");
}

TEST_F(OracleProviderTest, WritesCommitOnTheirOwnOutsideATransactionOnly) {
  auto p = connected();
  // Later checks compare against this count, so they don't depend on where the fake's counter
  // starts.
  const auto committed = fake::server().committed_writes();
  EXPECT_EQ(p->execute_write("INSERT INTO t VALUES (1)", {}), 1u);
  EXPECT_EQ(fake::server().committed_writes(), committed + 1);
  p->begin_transaction();
  // The refused second begin leaves the first transaction open, which the next write shows by not
  // being committed on its own.
  EXPECT_EQ(error_of([&] { p->begin_transaction(); }).message(), "A transaction is already active");
  p->execute_write("UPDATE t SET a = 1", {});
  EXPECT_EQ(fake::server().committed_writes(), committed + 1);
  p->rollback_transaction();
  EXPECT_EQ(fake::server().committed_writes(), committed + 1);
  // The rollback ended the transaction, so there is nothing left to commit and the call is an
  // error rather than a silent success.
  EXPECT_EQ(error_of([&] { p->commit_transaction(); }).code(), "TX_005");
  p->begin_transaction();
  p->execute_write("DELETE FROM t", {});
  p->commit_transaction();
  // Two more than at the start: the insert that committed itself and the delete committed here.
  // The update that was rolled back never counts.
  EXPECT_EQ(fake::server().committed_writes(), committed + 2);
  AppError rc = error_of([&] { p->execute_write("UPDATE t SET fail_rowcount = 1", {}); });
  EXPECT_EQ(rc.code(), "CONN_011");  // the row count was lost with the connection
}

TEST_F(OracleProviderTest, AFailedCommitPoisonsUntilReconnect) {
  auto p = connected();
  p->begin_transaction();
  // The block makes the next commit fail. Inside a transaction the write doesn't commit on its
  // own, so the failure waits for commit_transaction.
  p->execute_write("BEGIN fake_fail_next_commit; END;", {});
  AppError e = error_of([&] { p->commit_transaction(); });
  EXPECT_EQ(e.code(), "TX_003");
  EXPECT_EQ(e.message(), "Commit failed: OCI Error: ORA-02091: transaction rolled back");
  // After a failed commit the provider still says it is connected and in a transaction. Only
  // health_check and ping tell a caller that the connection can't be used, so is_connected alone
  // is not enough to decide that.
  EXPECT_TRUE(p->in_transaction());
  EXPECT_TRUE(p->is_connected());
  EXPECT_FALSE(p->health_check());
  EXPECT_FALSE(p->ping());
  // The unary plus turns each captureless lambda into a plain function pointer. Without it the
  // three would have different types and the braced list could not be deduced.
  for (auto* op : {+[](OracleProvider& q) { q.execute_read("SELECT 1 FROM dual", {}); },
                   +[](OracleProvider& q) { q.execute_write("INSERT INTO t VALUES (1)", {}); },
                   +[](OracleProvider& q) { q.rollback_transaction(); }}) {
    AppError refused = error_of([&] { op(*p); });
    EXPECT_EQ(refused.code(), "CONN_006");
    EXPECT_EQ(refused.message(), std::string(kPoisonedMessage));
  }
  // begin_transaction reports the poisoned state under its own transaction code, unlike the three
  // operations above, which give CONN_006.
  EXPECT_EQ(error_of([&] { p->begin_transaction(); }).code(), "TX_002");
  // Connecting again on the same provider is the way out: it clears both the poisoned state and
  // the transaction that was left open.
  p->connect("oracle://scott:tiger@db/ORCL");
  EXPECT_TRUE(p->health_check());
  EXPECT_FALSE(p->in_transaction());
  EXPECT_NO_THROW(p->execute_read("SELECT 1 FROM dual", {}));
}

// The same block as in the transaction test, but run outside one, so the commit it makes fail is
// the one execute_write issues itself. The code is therefore QUERY_004 instead of TX_003, while
// the connection ends up just as unusable.
TEST_F(OracleProviderTest, AFailedAutoCommitPoisons) {
  auto p = connected();
  // This statement's own commit fails: it ran, and what became of it is unknown.
  AppError e = error_of([&] { p->execute_write("BEGIN fake_fail_next_commit; END;", {}); });
  EXPECT_EQ(e.code(), "QUERY_004");
  EXPECT_EQ(e.message(), "Auto-commit failed: OCI Error: ORA-02091: transaction rolled back");
  EXPECT_FALSE(p->health_check());
  EXPECT_EQ(error_of([&] { p->execute_read("SELECT 1 FROM dual", {}); }).code(), "CONN_006");
}

TEST_F(OracleProviderTest, StreamsInGrowingBatchesWithContinuingKeys) {
  auto p = connected();
  std::vector<QueryResult> batches;
  p->execute_read_streaming("SELECT * FROM gen_rows(30)", {}, 1000, [&](QueryResult b) { batches.push_back(std::move(b)); },
                            std::nullopt);
  // The first batch holds 25 rows whatever larger chunk size is asked for, so 30 rows with a chunk
  // of 1000 arrive as 25 and 5.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].rows.size(), 25u);
  EXPECT_EQ(batches[1].rows.size(), 5u);
  // Keys count on through the whole stream; starting again at 0 in each batch would give two rows
  // the same key.
  EXPECT_EQ(batches[1].row_keys.front(), "25");
  batches.clear();
  p->execute_read_streaming("SELECT * FROM gen_rows(0)", {}, 10, [&](QueryResult b) { batches.push_back(std::move(b)); },
                            std::nullopt);
  // An empty result still delivers one batch, because that is how the consumer learns the columns.
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].rows.empty());
  EXPECT_EQ(batches[0].columns.size(), 10u);
  // A consumer that stops: its error comes back, and the connection goes on.
  AppError e = error_of([&] {
    p->execute_read_streaming("SELECT * FROM gen_rows(100000)", {}, 100,
                              [](QueryResult) { throw make_app_error(ErrorCode::QUERY_002, "stop"); }, "s1");
  });
  EXPECT_EQ(e.message(), "stop");
  // Nearly all of the 100000 rows were still unread when the consumer threw, so this read shows
  // that the abandoned statement doesn't block the next one.
  EXPECT_NO_THROW(p->execute_read("SELECT 1 FROM dual", {}));
  EXPECT_TRUE(p->health_check());
}

TEST_F(OracleProviderTest, CancelOutcomes) {
  auto p = connected();
  auto handle = p->cancel_handle();
  // The statement has to be registered and running before cancel is called; otherwise the outcome
  // would be NotTracked or a refusal before it starts.
  auto wait_running = [] { std::this_thread::sleep_for(150ms); };
  {  // broken off by the break
    // A slow statement ends when the break arrives, long before its 20 seconds, whereas a stubborn
    // one ignores the break and runs its full time.
    auto read = std::async(std::launch::async, [&] { return error_of([&] { p->execute_read_tracked("q1", "SELECT slow(20000) FROM dual", {}); }); });
    wait_running();
    CancelResult r = handle->cancel("q1");
    EXPECT_EQ(r.outcome, CancelOutcome::Confirmed);
    // The statement was already running when it was broken off, so the caller is told that part of
    // its work may have been done.
    EXPECT_TRUE(r.partial_execution_possible);
    AppError e = read.get();
    EXPECT_EQ(e.code(), "QUERY_002");
    EXPECT_EQ(e.message(), "Query cancelled");
  }
  {  // the write finished before the break took effect: its real answer stands
    // The cancel comes after about 150 ms and the statement ends at 400 ms. The wait therefore
    // sees it finish normally, and the caller gets TooLate together with the true row count.
    auto write = std::async(std::launch::async, [&] { return p->execute_write_tracked("q2", "UPDATE t SET stubborn(400) = 1", {}); });
    wait_running();
    CancelResult r = handle->cancel("q2");
    EXPECT_EQ(r.outcome, CancelOutcome::TooLate);
    EXPECT_EQ(write.get(), 1u);
    // The late break was drained: the connection is clean.
    EXPECT_TRUE(p->health_check());
    EXPECT_NO_THROW(p->execute_read("SELECT 1 FROM dual", {}));
  }
  {  // the statement outlives the cancel wait
    // The wait is now shorter than the statement: the cancel starts at about 150 ms and gives up
    // at about 450 ms, while the statement runs for 1200 ms. Neither an end nor a break has been
    // seen by then, hence Unconfirmed.
    p->registry()->set_cancel_wait(300ms);
    auto read = std::async(std::launch::async, [&] { return p->execute_read_tracked("q3", "SELECT stubborn(1200) FROM dual", {}); });
    wait_running();
    CancelResult r = handle->cancel("q3");
    EXPECT_EQ(r.outcome, CancelOutcome::Unconfirmed);
    EXPECT_TRUE(r.partial_execution_possible);
    EXPECT_EQ(read.get().rows.size(), 1u);
    // The cancel that gave up must take its own waiter entry with it, or such entries would pile
    // up in the registry.
    EXPECT_EQ(p->registry()->waiter_entries(), 0u);
  }
  EXPECT_EQ(handle->cancel("nobody").outcome, CancelOutcome::NotTracked);
}

TEST_F(OracleProviderTest, CancelOfAQueuedStatementRefusesItBeforeItRuns) {
  auto p = connected();
  // This statement holds the one connection for 600 ms, so the second is still queued when it is
  // cancelled at about 200 ms.
  auto slow = std::async(std::launch::async, [&] { return p->execute_read_tracked("first", "SELECT slow(600) FROM dual", {}); });
  std::this_thread::sleep_for(100ms);
  auto queued = std::async(std::launch::async, [&] { return error_of([&] { p->execute_read_tracked("second", "SELECT 2 FROM marker_q", {}); }); });
  std::this_thread::sleep_for(100ms);
  CancelResult r = p->cancel_handle()->cancel("second");
  EXPECT_EQ(r.outcome, CancelOutcome::Confirmed);
  // The queued statement never reached the server, so unlike a running one it can't have done part
  // of its work.
  EXPECT_FALSE(r.partial_execution_possible);
  EXPECT_EQ(slow.get().rows.size(), 1u);
  EXPECT_EQ(queued.get().code(), "QUERY_002");
  // The table name serves only as a marker: had the second statement been sent, it would stand in
  // the fake's log.
  for (const auto& s : fake::server().log()) EXPECT_EQ(s.sql.find("marker_q"), std::string::npos);
}

// ORA-01013 is the server's answer to a break, but here no cancel was called. The provider must
// then report a plain query error with the leftover-break message, since QUERY_002 would tell the
// user that they had cancelled.
TEST_F(OracleProviderTest, AnInterruptionNobodyAskedForIsNotReportedAsACancel) {
  auto p = connected();
  AppError e = error_of([&] { p->execute_read("SELECT raise ORA-01013 FROM dual", {}); });
  EXPECT_EQ(e.code(), "QUERY_001");
  EXPECT_EQ(e.message(), std::string(kLeftoverBreakMessage));
}

TEST_F(OracleProviderTest, HealthCheckDoesNotWaitBehindALongStatement) {
  auto p = connected();
  set_handle_join_bound(300ms);
  auto stuck = std::async(std::launch::async, [&] { return p->execute_read("SELECT stubborn(5000) FROM dual", {}); });
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(p->health_check());
  // A wait of zero seconds only polls. A timeout means the statement is still running, so
  // health_check must have returned before it ended.
  EXPECT_EQ(stuck.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the check waited for the statement";
  // Collecting the result lets an exception from the thread surface here as a test failure.
  stuck.get();
}


TEST_F(OracleProviderTest, DisconnectDoesNotWaitForeverForAThreadThatIgnoresTheBreak) {
  auto p = connected();
  set_handle_join_bound(300ms);
  auto stuck = std::async(std::launch::async, [&] { return p->execute_read("SELECT stubborn(5000) FROM dual", {}); });
  std::this_thread::sleep_for(150ms);
  // The break has no effect on a stubborn statement, so disconnect has to give up on the thread
  // after its bound instead of waiting out the 5 seconds.
  p->disconnect();
  EXPECT_EQ(stuck.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the disconnect waited for the thread";
  // The provider counts as disconnected at once, even though the abandoned thread is still inside
  // its call.
  EXPECT_FALSE(p->is_connected());
  // The thread finishes on its own later and still answers the statement it ran.
  EXPECT_EQ(stuck.get().rows.size(), 1u);
}

TEST_F(OracleProviderTest, JsonColumnsAreReReadAsText) {
  auto p = connected();
  QueryResult r = p->execute_read("SELECT id, doc FROM json_col;", {});
  ASSERT_EQ(r.columns.size(), 2u);
  EXPECT_EQ(r.columns[1].type, "json");
  // The cell holds the document's JSON text as a string, not a parsed object, although the column
  // type still says json.
  EXPECT_EQ(r.rows[0][1], "{\"k\":[1,2]}");
  // The last statement logged is the second attempt, which wraps the first. Column names are
  // quoted in upper case because Oracle folds unquoted names that way, and the trailing semicolon
  // is gone because it would break the subquery.
  EXPECT_EQ(fake::server().log().back().sql,
            "SELECT q.\"ID\", JSON_SERIALIZE(q.\"DOC\" RETURNING CLOB) \"DOC\" FROM (\nSELECT id, doc FROM json_col\n) q");
  // Both columns are called ID, so q."ID" would be ambiguous and no wrapped statement can be
  // built. The first error is then reported, and the reason the fallback failed goes into its
  // context.
  AppError e = error_of([&] { p->execute_read("SELECT id, doc AS id FROM json_dup", {}); });
  EXPECT_EQ(e.code(), "QUERY_001");
  EXPECT_EQ(e.message(), "Query execution failed: unsupported Oracle type JSON");
  EXPECT_EQ(e.context_value("json_fallback_error"),
            "wrap: the projection has no JSON column, a duplicate name or a name holding a double quote");
}

TEST_F(OracleProviderTest, ErrorsOfStatements) {
  auto p = connected();
  struct Case {
    std::function<void()> run;
    const char* code;
    const char* message;
  };
  // The start of the message tells a read from a write, while the code depends on the Oracle
  // number: ORA-03113 means the connection is gone and gives CONN_011 even though a read hit it.
  const std::vector<Case> cases = {
      {[&] { p->execute_read("SELECT raise ORA-00942 FROM x", {}); }, "QUERY_001",
       "Query execution failed: OCI Error: ORA-00942: scripted failure"},
      {[&] { p->execute_write("UPDATE x SET raise ORA-00001", {}); }, "QUERY_001",
       "Statement execution failed: OCI Error: ORA-00001: scripted failure"},
      {[&] { p->execute_read("SELECT raise ORA-03113 FROM x", {}); }, "CONN_011",
       "Query execution failed: OCI Error: ORA-03113: scripted failure"},
  };
  for (const auto& c : cases) {
    AppError e = error_of(c.run);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
  }
  // A provider that never connected refuses work with an error but accepts disconnect, so cleanup
  // code may call it without checking first.
  auto never = make(client_dir);
  EXPECT_EQ(error_of([&] { never->execute_read("SELECT 1 FROM dual", {}); }).message(), "Not connected to database");
  EXPECT_EQ(error_of([&] { never->begin_transaction(); }).code(), "CONN_008");
  EXPECT_NO_THROW(never->disconnect());
  EXPECT_FALSE(never->health_check());
}

TEST_F(OracleProviderTest, ReconnectReplacesTheConnectionAndAFailedOneKeepsIt) {
  auto p = connected();
  p->connect("oracle://scott:tiger@db/ORCL");
  EXPECT_NO_THROW(p->execute_read("SELECT 1 FROM dual", {}));
  // A failed reconnect keeps the old connection.
  EXPECT_THROW(p->connect("oracle://scott:wrong@db/ORCL"), AppError);
  // This works only if the old connection is given up after the new one is open; closing it first
  // would leave the provider with none when the login fails.
  EXPECT_NO_THROW(p->execute_read("SELECT 1 FROM dual", {}));
  p->disconnect();
  EXPECT_FALSE(p->is_connected());
}

TEST(OracleDlBinding, FailurePathsOfTheRealLoader) {
  auto lib = make_dl_client_library();
  // The loader throws OracleClientError, which error_of doesn't catch, so these checks use their
  // own try blocks.
  try {
    lib->init("/nonexistent/dir", std::nullopt);
    ADD_FAILURE();
  } catch (const OracleClientError& e) {
    EXPECT_TRUE(e.text().starts_with("DPI Error: DPI-1047: Cannot load the Oracle Client library")) << e.text();
  }
  qv::test::TempDir dir;
  // Copied under the expected file name, so the loader gets past finding the file and fails on
  // what is in it.
  std::filesystem::copy_file(QV_NOT_A_CLIENT_LIBRARY, dir.path() / "libclntsh.so");
  try {
    lib->init(dir.path(), std::nullopt);
    ADD_FAILURE();
  } catch (const OracleClientError& e) {
    EXPECT_NE(e.text().find("it is not an Oracle Client library"), std::string::npos) << e.text();
  }
  // Neither failure may mark the context as initialised, or a failed load would pass for a loaded
  // client.
  EXPECT_FALSE(lib->context_initialised());
}

}  // namespace
}  // namespace qv::ora::test
