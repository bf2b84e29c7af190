// The SQL Server provider through its TDS client against the scripted TDS fake.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <future>
#include <thread>

#include "providers/database/mssql/ms_conn_string.hpp"
#include "providers/database/mssql/mssql_provider.hpp"
#include "support/errors/errors.hpp"
#include "support/json/json_text.hpp"
#include "support/tds_fake.hpp"

namespace qv {
namespace {

using namespace test::tds;
using namespace std::chrono_literals;

// Scripted answers by statement text.
void script(const Request& req, Session& session) {
  // Most branches fill this reply and fall through to the finish() at the end. A branch that
  // returns early has settled the exchange itself and must not reach that call.
  Reply r;
  const std::string& sql = req.sql;
  if (sql == "SELECT 1" || sql.empty()) {
    // A request with no text gets the same single row as SELECT 1, not the bare end of the last
    // branch.
    r.columns({{"", ColType::Int, 4}}).row({Cell::int_value(1, 4)}).done(1);
  } else if (sql == "SELECT types") {
    // The numbers after a type are its width in bytes, precision and scale. Money counts
    // ten-thousandths, so 125000 is 12.5000 and -15000 is -1.5000, while the decimal -5 at scale 2
    // is -0.05. The integer 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour
    // through floating point would show.
    r.columns({{"id", ColType::Int, 8},
               {"amount", ColType::Money, 8},
               {"small", ColType::Money, 4},
               {"price", ColType::Decimal, 0, 10, 2},
               {"at", ColType::DateTime2, 0, 0, 7},
               {"dto", ColType::DateTimeOffset, 0, 0, 7},
               {"day", ColType::Date},
               {"g", ColType::Guid},
               {"name", ColType::NVarChar},
               {"data", ColType::VarBinary},
               {"flag", ColType::Bit},
               {"f", ColType::Float, 8},
               {"r", ColType::Float, 4},
               {"legacy", ColType::DateTime, 8}});
    // 2024-01-02 is day 738886 from 0001-01-01 and day 45291 from 1900-01-01.
    r.row({Cell::int_value(9007199254740993LL, 8), Cell::money(125000, 8), Cell::money(-15000, 4),
           Cell::decimal(-5), Cell::datetime2(738886, ((3 * 3600 + 4 * 60 + 5) * 10000000ULL) + 1234567, 7),
           Cell::datetimeoffset(738886, (1 * 3600 + 4 * 60 + 5) * 10000000ULL, 7, 120), Cell::date(738886),
           Cell::guid(std::string("\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16)),
           Cell::text("h\xc3\xa9llo"), Cell::binary(std::string("\x00\x01\xff", 3)), Cell::bit(true),
           Cell::float_value(0.5, 8), Cell::float_value(0.1, 4), Cell::datetime(45291, 1)});
    // The name and data cells are empty, not NULL, so that a reader confusing the two is caught;
    // the other twelve cells are NULL.
    r.row({Cell::null(), Cell::null(), Cell::null(), Cell::null(), Cell::null(), Cell::null(), Cell::null(),
           Cell::null(), Cell::text(""), Cell::binary(""), Cell::null(), Cell::null(), Cell::null(), Cell::null()});
    r.done(2);
  } else if (sql == "SELECT variant") {
    // The variant stands between two ordinary columns. Cells follow each other with no separator,
    // so a variant read at the wrong length would spoil the name after it.
    r.columns({{"id", ColType::Int, 4}, {"v", ColType::Variant}, {"name", ColType::NVarChar}});
    r.row({Cell::int_value(1, 4), Cell::variant_int(42), Cell::text("after")});
    r.row({Cell::int_value(2, 4), Cell::null(), Cell::text("null")});
    r.done(2);
  } else if (sql == "SELECT none") {
    // The columns are announced but no row follows, which is not the same answer as a statement
    // without a result set.
    r.columns({{"a", ColType::Int, 4}}).done(0);
  } else if (sql == "SELECT two") {
    // The true marks that another result follows; without it the client would take the first set
    // for the whole answer.
    r.columns({{"a", ColType::Int, 4}}).row({Cell::int_value(1, 4)}).done(1, true);
    r.columns({{"b", ColType::Int, 4}}).row({Cell::int_value(2, 4)}).done(1);
  } else if (sql.rfind("SELECT rows ", 0) == 0) {
    // The prefix "SELECT rows " is 12 characters long, so "SELECT rows 300" leaves "300". The rest
    // has to be a number, because stoi throws on anything else.
    int n = std::stoi(sql.substr(12));
    r.columns({{"n", ColType::Int, 4}, {"label", ColType::NVarChar}});
    for (int i = 0; i < n; ++i) {
      r.row({Cell::int_value(i, 4), Cell::text("row")});
      // Long results leave in pieces of about 16 KiB, so the client also meets rows that are still
      // arriving. The same reply then goes on collecting the rest.
      if (r.bytes().size() > 16384) session.send(r);
    }
    r.done(static_cast<std::uint64_t>(n));
  } else if (sql == "SELECT DB_NAME()") {
    r.columns({{"", ColType::NVarChar}}).row({Cell::text(req.database)}).done(1);
  } else if (sql == "SELECT moves") {
    // The reply reports a change of the session's database (ENVCHANGE, type 1).
    std::string body = std::string(1, '\x01') + '\x05' + utf16le("other") + '\x06' + utf16le("master");
    // The two lengths inside the body, 5 and 6, count UTF-16 characters, not bytes: the new name
    // comes first, then the old one. The body is 1 + 1 + 10 + 1 + 12 = 25 bytes, so the low byte
    // of its length is enough and the high byte stays 0. A body of 256 bytes or more would need
    // both.
    r.raw(std::string(1, '\xE3') + static_cast<char>(body.size()) + '\x00' + body).done(0, false, false);
  } else if (sql == "SELECT wide") {
    // Rows of 100,000 characters: a batch of them holds far fewer than its row target.
    r.columns({{"n", ColType::Int, 4}, {"w", ColType::NVarCharMax}});
    for (int i = 0; i < 40; ++i) {
      // The letter changes with the row number, so rows that were swapped or repeated would show
      // in a comparison.
      r.row({Cell::int_value(i, 4), Cell::text(std::string(100000, static_cast<char>('a' + i % 26)))});
      session.send(r);
    }
    r.done(40);
  } else if (sql.find("UPDATE a SET x = 1") != std::string::npos) {
    // Inside sp_executesql each statement ends with DONEINPROC, in a plain batch with DONE.
    if (req.kind == Request::Kind::Rpc) r.done_in_proc(3).done_in_proc(2).return_status(0).done_proc(true).done(0, false, false);
    else r.done(3, true).done(2);
  } else if (sql == "UPDATE one") {
    // The count of 3 comes from the statement inside the procedure, and the closing DONE carries
    // none. A client that looked just at the last token would miss it.
    r.done_in_proc(3).done(0, false, false);
  } else if (sql == "SELECT bad") {
    // Class 16 is an ordinary statement error, after which a SQL Server session goes on.
    r.error(208, 16, "Invalid object name 'nope'.").done(0, false, false);
  } else if (sql == "SELECT fatal") {
    // Classes from 20 up are fatal to the session, so this error is followed by the loss of the
    // connection.
    r.error(823, 21, "I/O error detected").done(0, false, false);
    // The error is sent before the connection drops, so that the client can read why. The return
    // keeps the reply from being finished a second time.
    session.finish(r);
    session.drop();
    return;
  } else if (sql == "SELECT slow") {
    // If no attention comes within ten seconds, the branch falls through and the statement ends
    // with an empty reply.
    if (session.wait_attention(10s)) return;  // settle() acknowledges when set to
  } else if (sql == "SELECT planned") {
    // The plan arrives split over two rows, as long plans do.
    r.columns({{"Microsoft SQL Server 2005 XML Showplan", ColType::NVarChar}});
    // This row ends inside an open RelOp element, so neither half is well-formed XML alone and the
    // plan can be parsed only after the two are joined.
    r.row({Cell::text("<ShowPlanXML><RelOp PhysicalOp=\"Hash Match\" LogicalOp=\"Inner Join\" EstimateRows=\"12.5\">")});
    r.row({Cell::text("<RelOp PhysicalOp=\"Index Scan\" EstimatedTotalSubtreeCost=\"0.0032831\"/></RelOp></ShowPlanXML>")});
    r.done(2);
  } else if (sql == "SET STATISTICS XML OFF") {
    // Switching the option on goes to the last branch and succeeds, so this refusal leaves the
    // session with the option still on.
    r.error(1, 16, "cannot switch off").done(0, false, false);
  } else if (sql == "SELECT endless" || sql.find("EXEC endless") != std::string::npos ||
             sql.find("FROM endless") != std::string::npos) {
    // Rows until an attention arrives, then its acknowledgement (settle() sends it).
    r.columns({{"n", ColType::Int, 4}, {"label", ColType::NVarChar}});
    // The loop has no end of its own and leaves only through the return, so the finish() below is
    // not reached from here.
    for (std::int64_t i = 0;; ++i) {
      r.row({Cell::int_value(i, 4), Cell::text("an endless row")});
      if (r.bytes().size() > 16384) {
        session.send(r);
        // Waiting 5 ms after each piece looks for the attention and also slows the flood down.
        if (session.wait_attention(5ms)) return;
      }
    }
  } else if (sql == "SELECT many errors") {
    // The numbers run from 50000 to 50009 over and over. With 200 characters each, the 2000
    // messages hold 400,000 characters, far more than one error message should carry.
    for (int i = 0; i < 2000; ++i) r.error(50000 + i % 10, 16, std::string(200, 'e'));
    r.done(0, false, false);
  } else if (sql == "SELECT echo") {
    // The answer is the number of parameters that arrived, so a test sees in the result whether
    // one was lost on the way.
    r.columns({{"n", ColType::Int, 4}}).row({Cell::int_value(static_cast<std::int64_t>(req.params.size()), 4)}).done(1);
  } else {
    // Any other text, such as BEGIN TRANSACTION, COMMIT or a SET that switches an option on,
    // succeeds without rows and without a count.
    r.done(0, false, false);
  }
  session.finish(r);
}

// Each test gets its own fake, so counters such as attentions() and connections() start fresh. The
// provider that connect() returns lives in the test body and is therefore gone before fake_ is
// destroyed.
class MssqlWireTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_ = std::make_unique<Server>(script); }
  // The default query switches encryption off, because this fake is built without certificate
  // files and a connection string that says nothing about encryption is refused.
  std::unique_ptr<MssqlProvider> connect(std::string_view query = "encrypt=off") {
    ProviderOptions options;
    options.connect_timeout = 2s;
    options.min_connections = 1;
    auto p = std::make_unique<MssqlProvider>(options);
    p->connect_with_config(fake_->url(query), options);
    return p;
  }
  std::unique_ptr<Server> fake_;
};

// The fake offers no TLS here. The last case, an empty query, has to fail like encrypt=on: saying
// nothing must not lead to a session in clear.
TEST_F(MssqlWireTest, ConnectsUnencryptedOnlyWhenEncryptionIsOff) {
  struct Case {
    const char* query;
    bool connects;
  };
  for (const Case& c : {Case{"encrypt=off", true}, Case{"encrypt=false", true}, Case{"encrypt=0", true},
                        Case{"encrypt=on", false}, Case{"encrypt=true", false}, Case{"encrypt=yes", false},
                        Case{"encrypt=required", false}, Case{"", false}}) {
    SCOPED_TRACE(c.query);
    ProviderOptions options;
    options.connect_timeout = 2s;
    MssqlProvider p(options);
    if (c.connects) {
      EXPECT_NO_THROW(p.connect_with_config(fake_->url(c.query), options));
      EXPECT_TRUE(p.is_connected());
    } else {
      try {
        p.connect_with_config(fake_->url(c.query), options);
        ADD_FAILURE() << "connected without encryption";
      } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "CONN_001");
        // The code alone would also fit a server that cannot be reached. The word in the message
        // shows that the refusal is about encryption.
        EXPECT_NE(std::string(e.message()).find("encryption"), std::string::npos) << e.message();
      }
      EXPECT_FALSE(p.is_connected());
    }
  }
}

TEST_F(MssqlWireTest, StalledHandshakeFailsAfterConnectTimeout) {
  // This test needs its own server, since the fixture's fake completes the handshake.
  Server stall([](const Request&, Session&) {}, Options{.stall_handshake = true});
  ProviderOptions options;
  // The same second appears in the expected text, "within 1s", so the two have to change together.
  options.connect_timeout = 1s;
  MssqlProvider p(options);
  auto start = std::chrono::steady_clock::now();
  try {
    p.connect_with_config(stall.url(), options);
    FAIL() << "connected to a stalled server";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CONN_001");
    EXPECT_NE(std::string(e.message()).find("did not complete within 1s"), std::string::npos) << e.message();
  }
  // The server never answers: the message names the handshake's own time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(MssqlWireTest, ConvertsEveryCellKind) {
  auto p = connect();
  QueryResult r = p->execute_read("SELECT types", {});
  ASSERT_EQ(r.rows.size(), 2u);
  const ResultRow& row = r.rows[0];
  // A 64-bit integer beyond the exact range of a double comes back as text, so no digit is lost.
  EXPECT_EQ(row[0], "9007199254740993");
  EXPECT_EQ(row[1], "12.5000");
  EXPECT_EQ(row[2], "-1.5000");
  EXPECT_EQ(row[3], "-0.05");
  EXPECT_EQ(row[4], "2024-01-02 03:04:05.123456700");
  // The fraction is 1234567 units of 100 ns, which is .1234567 and is written out to nine digits.
  EXPECT_EQ(row[5], "2024-01-02T03:04:05+02:00");
  // The cell carries 01:04:05 in UTC with an offset of 120 minutes. The value shows local time,
  // 03:04:05, with its offset.
  EXPECT_EQ(row[6], "2024-01-02");
  // This date and the two before it share day 738886, so an error in counting days would show in
  // all three.
  EXPECT_EQ(row[7], "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(row[8], "h\xc3\xa9llo");
  // Bytes are given as Base64: 00 01 ff becomes "AAH/".
  EXPECT_EQ(row[9], "AAH/");
  EXPECT_EQ(row[10], true);
  EXPECT_EQ(row[11], 0.5);
  // The four-byte float is widened as it is and not rounded back to 0.1, so the expected value
  // takes the same path through 0.1f.
  EXPECT_EQ(row[12], static_cast<double>(0.1f));
  // A datetime counts its time in 1/300 second. One tick is 3.33 ms, shown as .003.
  EXPECT_EQ(row[13], "2024-01-02 00:00:00.003");
  const ResultRow& nulls = r.rows[1];
  // Indexes 8 and 9 are left out because that row holds an empty text and empty bytes there.
  for (std::size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13}) EXPECT_TRUE(nulls[i].is_null()) << i;
  EXPECT_EQ(nulls[8], "");  // an empty text is not NULL
  EXPECT_EQ(nulls[9], "");
  EXPECT_EQ(r.columns[0].type, "int");
  EXPECT_TRUE(r.columns[0].primary_key);
  EXPECT_EQ(r.columns[5].type, "datetimeoffset");
  EXPECT_EQ(r.columns[1].type, "money");
}

// A sql_variant cell shows its base type's value and is never edited; the cells after it are read
// as usual.
TEST_F(MssqlWireTest, SqlVariantCellsShowTheirValueReadOnly) {
  auto p = connect();
  QueryResult r = p->execute_read("SELECT variant", {});
  ASSERT_EQ(r.rows.size(), 2u);
  ASSERT_EQ(r.columns.size(), 3u);
  EXPECT_EQ(r.columns[1].type, "sql_variant");
  EXPECT_EQ(r.columns[1].editability, Editability::Readonly);
  EXPECT_EQ(r.rows[0][1], 42);
  // This cell and the one in the next row show that the reader consumed exactly the variant's
  // bytes, for a value as well as for NULL.
  EXPECT_EQ(r.rows[0][2], "after");
  EXPECT_TRUE(r.rows[1][1].is_null());
  EXPECT_EQ(r.rows[1][2], "null");
}

TEST_F(MssqlWireTest, ReadsKeepTheFirstResultSetAndWritesSumTheirCounts) {
  auto p = connect();
  QueryResult two = p->execute_read("SELECT two", {});
  ASSERT_EQ(two.rows.size(), 1u);
  EXPECT_EQ(two.columns[0].name, "a");
  QueryResult none = p->execute_read("SELECT none", {});
  // The server did describe column a, but a read that yields no rows returns no columns either.
  EXPECT_TRUE(none.columns.empty());
  EXPECT_EQ(none.total_rows, 0u);
  // The 3 comes from the statement's own token; the closing DONE has no count and adds nothing.
  EXPECT_EQ(p->execute_write("UPDATE one", {}), 3u);
}

TEST_F(MssqlWireTest, WriteBatchesOfPlainStatementsGoAsSqlBatchesSoEveryCountIsSummed) {
  // A plain batch reports each statement's count with its own DONE.
  // Only INSERT, UPDATE, DELETE and MERGE statements may leave the procedure's scope: USE, SET,
  // transactions and temporary objects would outlive the request on the pooled connection.
  struct Case {
    const char* sql;
    std::vector<BindValue> params;
    Request::Kind kind;
  };
  auto p = connect();
  // The cases differ in what follows the first UPDATE. Semicolons are optional, and the SET that
  // belongs to an UPDATE is allowed while a SET statement of its own is not. Keywords inside a
  // string or behind a comment sign do not count, so the last case is still two plain updates. One
  // statement of another kind sends the whole text through the procedure.
  for (const Case& c : {Case{"UPDATE a SET x = 1; UPDATE b SET y = 2", {}, Request::Kind::Batch},
                        Case{"UPDATE a SET x = 1; DELETE FROM b; INSERT INTO c VALUES (1)", {}, Request::Kind::Batch},
                        Case{"UPDATE a SET x = 1 UPDATE b SET y = 2", {}, Request::Kind::Batch},
                        Case{"UPDATE a SET x = 1; USE other", {}, Request::Kind::Rpc},
                        Case{"UPDATE a SET x = 1; UPDATE b SET y = 2 USE other", {}, Request::Kind::Rpc},
                        Case{"UPDATE a SET x = 1 SET XACT_ABORT ON UPDATE b SET y = 2", {}, Request::Kind::Rpc},
                        Case{"UPDATE a SET x = 1 SELECT * INTO #t FROM b DELETE FROM b", {}, Request::Kind::Rpc},
                        Case{"UPDATE a SET x = 1 GO", {}, Request::Kind::Rpc},
                        Case{"UPDATE a SET x = 1; SET XACT_ABORT ON", {}, Request::Kind::Rpc},
                        Case{"UPDATE a SET x = 1; BEGIN TRANSACTION", {}, Request::Kind::Rpc},
                        Case{"UPDATE a SET x = 1; SELECT * INTO #t FROM b", {}, Request::Kind::Rpc},
                        Case{"UPDATE a SET x = 1; UPDATE b SET y = @P1", {BindValue(std::int32_t{4})}, Request::Kind::Batch},
                        Case{"UPDATE a SET x = 1; UPDATE b SET y = 'it''s; UPDATE' --;\n", {}, Request::Kind::Batch}}) {
    SCOPED_TRACE(c.sql);
    fake_->clear_requests();
    std::uint64_t n = p->execute_write(c.sql, c.params);
    auto seen = fake_->requests();
    // Exactly one request means that the text was neither split into statements nor sent again.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, c.kind);
    if (c.kind == Request::Kind::Batch) {
      // The text as written, behind the declarations of its parameters.
      std::string sent = c.params.empty() ? c.sql : "DECLARE @P1 int = 4;\n" + std::string(c.sql);
      EXPECT_EQ(seen[0].sql, sent);
      // The script answers with 3 and then 2 whatever the number of statements, so the sum is 5
      // also for the case with three.
      EXPECT_EQ(n, 5u);
    }
  }
  // The tracked form has to choose the same route and add up the same counts.
  EXPECT_EQ(p->execute_write_tracked("w2", "UPDATE a SET x = 1; UPDATE b SET y = 2", {}), 5u);
}

TEST_F(MssqlWireTest, SendsEveryParameterKindThroughSpExecutesql) {
  auto p = connect();
  // There is one value for each kind of parameter, starting with a NULL that carries no type.
  // Their order fixes the numbers @P1 to @P11 in the checks below.
  std::vector<BindValue> params = {BindValue(), BindValue(true), BindValue(std::int32_t{-7}),
                                   BindValue(std::int64_t{9007199254740993LL}), BindValue(1.5f), BindValue(2.25),
                                   BindValue(std::string("h\xc3\xa9")), BindValue(BindBytes{{0x01, 0xff}}),
                                   BindValue(BindDecimal{"-12.50"}), BindValue(BindDate{"2024-01-02"}),
                                   BindValue(BindUuid{"00112233-4455-6677-8899-aabbccddeeff"})};
  fake_->clear_requests();
  QueryResult r = p->execute_read("SELECT echo", params);
  EXPECT_EQ(r.rows.at(0).at(0), 11);
  auto reqs = fake_->requests();
  ASSERT_FALSE(reqs.empty());
  const Request& req = reqs.back();
  // 10 is the well-known number of sp_executesql, which the client sends in place of the name.
  EXPECT_EQ(req.proc_id, 10);
  EXPECT_EQ(req.sql, "SELECT echo");
  // A NULL without a hint still needs a declared type, and nvarchar(4000) is the one it gets.
  EXPECT_NE(req.declarations.find("@P1 nvarchar(4000),@P2 bit,@P3 int,@P4 bigint,@P5 real,@P6 float"), std::string::npos)
      << req.declarations;
  // The scale comes from the digits as written: "-12.50" has two, so it is declared decimal(38,2)
  // and keeps its final zero.
  EXPECT_NE(req.declarations.find("@P9 decimal(38,2)"), std::string::npos) << req.declarations;
  ASSERT_EQ(req.params.size(), 11u);
  EXPECT_TRUE(req.params[0].is_null);
  EXPECT_EQ(req.params[1].text, "1");
  EXPECT_EQ(req.params[2].text, "-7");
  EXPECT_EQ(req.params[3].text, "9007199254740993");
  EXPECT_EQ(req.params[4].text, "1.5");
  EXPECT_EQ(req.params[5].text, "2.25");
  EXPECT_EQ(req.params[6].text, "h\xc3\xa9") << int(req.params[6].type) << " stmt " << int(req.params.size());
  EXPECT_EQ(req.params[7].text, "01ff");
  EXPECT_EQ(req.params[8].text, "-12.50");
  EXPECT_EQ(req.params[9].text, "2024-01-02");
}

TEST_F(MssqlWireTest, NullWithABinaryHintIsSentAsBinary) {
  auto p = connect();
  // Hints go by parameter position. The second stays empty, so that parameter is typed from its
  // value alone.
  ParamTypeHints hints(2);
  TableColumnDescriptor bytes;
  bytes.descriptor.kind = ColumnType{false, PrimitiveKind::Bytes};
  hints[0] = bytes;
  fake_->clear_requests();
  p->execute_write_typed("UPDATE t SET b = @P1 WHERE id = @P2", {BindValue(), BindValue(std::int32_t{1})}, hints);
  auto req = fake_->requests().back();
  ASSERT_EQ(req.params.size(), 2u);
  EXPECT_TRUE(req.params[0].is_null);
  // SQL Server does not convert nvarchar to varbinary implicitly, so a NULL declared as text would
  // make the statement fail even though it holds no data.
  EXPECT_NE(req.params[0].type, 0xE7) << "a NULL for a binary column must not be sent as nvarchar";
  EXPECT_NE(req.declarations.find("@P1 varbinary(max)"), std::string::npos) << req.declarations;
}

// The session's database is asked once per connection, and again once the server reports that
// it changed.
TEST_F(MssqlWireTest, TheDatabaseIsAskedOncePerConnectionUntilTheServerReportsAChange) {
  ProviderOptions options;
  options.connect_timeout = 2s;
  options.min_connections = 1;
  // With a single connection all the calls share one session, so the count cannot grow because
  // another connection asked for itself.
  options.max_connections = 1;
  MssqlProvider p(options);
  p.connect_with_config(fake_->url(), options);
  auto asked = [&] {
    int n = 0;
    for (const Request& r : fake_->requests()) n += r.sql == "SELECT DB_NAME()";
    return n;
  };
  EXPECT_EQ(p.current_database(), "master");
  EXPECT_EQ(p.current_database(), "master");
  EXPECT_EQ(asked(), 1);
  p.execute_read("SELECT moves", {});
  // The fake goes on answering with the login's database, so the name does not change. What shows
  // the effect of the report is the second question.
  EXPECT_EQ(p.current_database(), "master");
  EXPECT_EQ(asked(), 2);
  EXPECT_EQ(p.current_database(), "master");
  EXPECT_EQ(asked(), 2);
}

// Both forms of a stream, as values and as JSON text, come in the same batches.
TEST_F(MssqlWireTest, StreamsInGrowingBatches) {
  auto p = connect();
  struct Case {
    int rows;
    std::size_t chunk;
    std::vector<std::size_t> batches;
  };
  for (bool as_text : {false, true}) {
    // Batches grow from 25 over 100 to the chunk size: 2000 rows come as 25 + 100 + 1000 + 875. A
    // result that ends exactly at a full batch is closed by an empty one, as with 25 rows. A chunk
    // size of 0 works as 1, and a result without rows still delivers one empty batch.
    for (const Case& c : {Case{2000, 1000, {25, 100, 1000, 875}}, Case{25, 1000, {25, 0}}, Case{3, 0, {1, 1, 1, 0}},
                          Case{0, 1000, {0}}}) {
      SCOPED_TRACE(std::to_string(c.rows) + (as_text ? " as text" : " as values"));
      std::vector<std::size_t> sizes;
      std::size_t columned = 0;
      auto sink = [&](QueryResult batch) {
        // The text form carries its rows in row_text and leaves rows empty, so the size has to be
        // taken from whichever is in use.
        sizes.push_back(batch.row_text ? batch.row_text->size() : batch.rows.size());
        if (!batch.columns.empty()) ++columned;
      };
      const std::string sql = "SELECT rows " + std::to_string(c.rows);
      if (as_text) p->execute_read_streaming_cursor(sql, {}, c.chunk, sink, std::nullopt);
      else p->execute_read_streaming(sql, {}, c.chunk, sink, std::nullopt);
      EXPECT_EQ(sizes, c.batches);
      // This covers the empty batches too, so a consumer can show the header of a result without
      // rows.
      EXPECT_EQ(columned, sizes.size()) << "every batch carries its columns";
    }
  }
}

// The stream's rows as text are the text of its values, for every kind of cell (nulls, bytes, a
// sql_variant, later result sets); a batch of wide rows ends at about a megabyte of text.
TEST_F(MssqlWireTest, StreamTextIsTheTextOfItsValues) {
  auto p = connect();
  for (const char* sql : {"SELECT types", "SELECT variant", "SELECT two", "SELECT wide"}) {
    SCOPED_TRACE(sql);
    std::string values, text;
    std::size_t widest = 0;
    p->execute_read_streaming(sql, {}, 1000,
                              [&](QueryResult batch) {
                                for (const ResultRow& row : batch.rows) {
                                  // Rows are joined by commas just as they are within a text
                                  // batch, so both strings come out the same wherever the batches
                                  // were cut.
                                  if (!values.empty()) values += ',';
                                  json::append_array(values, row);
                                }
                              },
                              std::nullopt);
    p->execute_read_streaming_cursor(sql, {}, 1000,
                                     [&](QueryResult batch) {
                                       EXPECT_TRUE(batch.rows.empty());
                                       // A closing batch without rows is skipped, since it would
                                       // leave a stray comma in the joined text.
                                       if (!batch.row_text || batch.row_text->empty()) return;
                                       widest = std::max(widest, batch.row_text->text.size());
                                       if (!text.empty()) text += ',';
                                       text += batch.row_text->text;
                                     },
                                     std::nullopt);
    // Without this check, two empty strings would pass as equal.
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text, values);
    // A batch ends with the row that takes it over 1 MiB, so it may exceed that by nearly one row:
    // 100,000 characters and a few for the number, quotes and brackets.
    EXPECT_LT(widest, (std::size_t{1} << 20) + 100100);
  }
}

TEST_F(MssqlWireTest, ServerErrorsKeepTheConnectionAndFatalOnesRetireIt) {
  auto p = connect();
  try {
    p->execute_read("SELECT bad", {});
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_001");
    // The script supplies only the number, the class and the text; the server name, state and line
    // are the fake's own.
    EXPECT_EQ(std::string(e.message()),
              "Query execution failed: Token error: 'Invalid object name 'nope'.' on server fake executing  on line 1 "
              "(code: 208, state: 1, class: 16)");
  }
  // connections() counts those opened so far, so an unchanged number means that the old one was
  // used again.
  int before = fake_->connections();
  EXPECT_EQ(p->execute_read("SELECT 1", {}).rows.size(), 1u);
  EXPECT_EQ(fake_->connections(), before) << "an ordinary error keeps the connection";
  try {
    p->execute_read("SELECT fatal", {});
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CONN_011");
  }
  // The caller sees no second failure: the dead connection is replaced within this read.
  EXPECT_EQ(p->execute_read("SELECT 1", {}).rows.size(), 1u);
  EXPECT_GT(fake_->connections(), before) << "the dead connection was replaced";
}

TEST_F(MssqlWireTest, TransactionsPinOneConnection) {
  auto p = connect();
  p->begin_transaction();
  EXPECT_TRUE(p->in_transaction());
  try {
    p->begin_transaction();
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "TX_002");
    EXPECT_EQ(std::string(e.message()), "A transaction is already active");
  }
  std::vector<QueryResult> batches;
  p->execute_read_streaming("SELECT rows 300", {}, 100, [&](QueryResult b) { batches.push_back(std::move(b)); },
                            std::string("q-tx"));
  // Outside a transaction the same call would deliver 25 rows first and then larger batches up to
  // the chunk size.
  ASSERT_EQ(batches.size(), 1u) << "inside a transaction the whole result is one batch";
  EXPECT_EQ(batches[0].rows.size(), 300u);
  p->commit_transaction();
  EXPECT_FALSE(p->in_transaction());
  try {
    p->rollback_transaction();
    FAIL();
  } catch (const AppError& e) {
    // The commit has ended the transaction, so there is nothing left to roll back and the call is
    // refused.
    EXPECT_EQ(e.code(), "TX_005");
  }
  bool saw_begin = false, saw_commit = false;
  for (const auto& r : fake_->requests()) {
    saw_begin |= r.sql == "BEGIN TRANSACTION";
    saw_commit |= r.sql == "COMMIT";
  }
  EXPECT_TRUE(saw_begin && saw_commit);
}

TEST_F(MssqlWireTest, CancelOfAnAcknowledgedAttentionIsConfirmed) {
  auto p = connect();
  // The future is declared after the provider and so is destroyed first. Its destructor waits for
  // the task, which keeps the provider alive while the statement runs, even if a check fails in
  // between.
  auto run = std::async(std::launch::async, [&] { return p->execute_read_tracked("q1", "SELECT slow", {}); });
  // The statement must be registered before the cancel comes, or the answer would be NotTracked.
  std::this_thread::sleep_for(300ms);
  CancelResult c = p->cancel_running_query("q1");
  EXPECT_EQ(c.outcome, CancelOutcome::Confirmed);
  EXPECT_FALSE(c.partial_execution_possible);
  try {
    run.get();
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_002");
    EXPECT_EQ(std::string(e.message()), "Query cancelled");
  }
  EXPECT_EQ(fake_->attentions(), 1);
  // A confirmed cancel leaves nothing behind under its id.
  EXPECT_EQ(p->cancel_running_query("q1").outcome, CancelOutcome::NotTracked);
  EXPECT_EQ(p->execute_read("SELECT 1", {}).rows.size(), 1u);
}

TEST_F(MssqlWireTest, CancelWithoutAcknowledgementIsUnconfirmedAfterTheAttentionTime) {
  auto p = connect();
  p->requests().set_timeouts(1000ms, 3000ms);
  // The fake still receives the attention but does not answer it, so the client has to give up by
  // itself.
  fake_->set_ack_attention(false);
  auto run = std::async(std::launch::async, [&] { return p->execute_read_tracked("q2", "SELECT slow", {}); });
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  CancelResult c = p->cancel_running_query("q2");
  EXPECT_EQ(c.outcome, CancelOutcome::Unconfirmed);
  EXPECT_TRUE(c.partial_execution_possible);
  // The cancel has to wait out the first of the two times set above, one second; 100 ms are left
  // for timer tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  try {
    run.get();
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_002");
    EXPECT_EQ(std::string(e.message()), "Query cancelled; the cancel was not confirmed");
    EXPECT_EQ(e.context()->at("partial_execution_possible"), "1");
  }
  // Unlike a confirmed cancel, this outcome is kept after the statement has ended, so asking again
  // gives the same answer.
  EXPECT_EQ(p->cancel_running_query("q2").outcome, CancelOutcome::Unconfirmed);
  fake_->set_ack_attention(true);
  EXPECT_EQ(p->execute_read("SELECT 1", {}).rows.size(), 1u);
}

TEST_F(MssqlWireTest, CancelBeforeTheStatementRegistersStopsItBeforeSending) {
  auto p = connect();
  // The id is unknown at this point, yet the cancel is remembered for a statement that registers
  // under it later.
  EXPECT_EQ(p->cancel_running_query("q3").outcome, CancelOutcome::NotTracked);
  fake_->clear_requests();
  try {
    p->execute_read_tracked("q3", "SELECT 1", {});
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_002");
    EXPECT_EQ(std::string(e.message()), "Query cancelled before execution");
  }
  EXPECT_TRUE(fake_->requests().empty());
  // The early cancel is used up by one statement, so the same id runs normally the second time.
  EXPECT_EQ(p->execute_read_tracked("q3", "SELECT 1", {}).rows.size(), 1u);
}

TEST_F(MssqlWireTest, TrackedWriteReturnsTheCountAndRetires) {
  auto p = connect();
  EXPECT_EQ(p->execute_write_tracked("w1", "UPDATE one", {}), 3u);
  // A finished write is no longer registered, so a late cancel finds nothing to stop.
  EXPECT_EQ(p->cancel_running_query("w1").outcome, CancelOutcome::NotTracked);
}

TEST_F(MssqlWireTest, ExplainReadsTheXmlPlanAndSwitchesTheOptionOff) {
  auto p = connect();
  fake_->clear_requests();
  ExplainResult plan = p->explain("EXPLAIN SELECT planned");
  EXPECT_EQ(plan.query, "EXPLAIN SELECT planned");
  EXPECT_EQ(plan.format, "text");
  // The text searched for spans the seam between the two rows, so it is found only if they were
  // joined with nothing in between.
  EXPECT_NE(plan.raw.find("12.5\"><RelOp PhysicalOp"), std::string::npos) << plan.raw;
  ASSERT_TRUE(plan.tree);
  EXPECT_EQ(plan.tree->label, "Hash Match");
  EXPECT_EQ(plan.tree->detail, "Inner Join");
  ASSERT_EQ(plan.tree->children.size(), 1u);
  EXPECT_EQ(plan.tree->children[0].label, "Index Scan");
  EXPECT_EQ(plan.tree->children[0].metrics.at(0).value, "0.0032831");
  std::vector<std::string> sent;
  for (const auto& r : fake_->requests()) sent.push_back(r.sql);
  // The word EXPLAIN is taken off before sending, though the result keeps the query as given. The
  // option is switched off after the statement, because it would otherwise turn later statements
  // on this connection into plans.
  EXPECT_EQ(sent, (std::vector<std::string>{"SET SHOWPLAN_XML ON", "SELECT planned", "SET SHOWPLAN_XML OFF"}));

  // When the option cannot be switched off, the connection is not reused.
  int before = fake_->connections();
  try {
    p->explain_analyze("SELECT planned");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_001");
    EXPECT_NE(std::string(e.message()).find("SET STATISTICS XML OFF: "), std::string::npos) << e.message();
  }
  EXPECT_EQ(p->execute_read("SELECT 1", {}).rows.size(), 1u);
  // The option is still on in that session, so the read above had to run on a new connection.
  EXPECT_GT(fake_->connections(), before);
}

// A second client, Debian's tsql, reads the fake's encodings the same way.
TEST_F(MssqlWireTest, TsqlReadsTheFakesEncodings) {
  const std::optional<std::string> read = tsql_output(fake_->port(), "SELECT rows 3");
  // A missing tool skips the test and does not fail it.
  if (!read) GTEST_SKIP() << "tsql (freetds-bin) is not installed";
  const std::string& out = *read;
  EXPECT_NE(out.find("n\tlabel"), std::string::npos) << out;
  EXPECT_NE(out.find("2\trow"), std::string::npos) << out;
  EXPECT_NE(out.find("(3 rows affected)"), std::string::npos) << out;
}

TEST_F(MssqlWireTest, RoutingRedirectIsFollowed) {
  // The target comes first because the router needs its port.
  Server target(script);
  Server router(script, Options{.route_to_port = target.port()});
  ProviderOptions options;
  options.connect_timeout = 2s;
  MssqlProvider p(options);
  p.connect_with_config(router.url(), options);
  EXPECT_EQ(p.execute_read("SELECT 1", {}).rows.size(), 1u);
  // Both servers run the same script, so the row alone does not tell which one answered. A login
  // at the target does.
  EXPECT_GE(target.logins(), 1);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

using namespace test::tds;
using namespace std::chrono_literals;

TEST(MssqlPoolHousekeeping, ClosesExpiredAndStaleIdleConnectionsAndTopsUpToTheMinimum) {
  Server fake(script);
  // The pool is driven directly here, without a provider, so the settings come from the same
  // connection string parser by hand.
  ms::TdsConfig config = ms::mssql_tds_config(ms::parse_mssql_connection_string(fake.url()), 2s);
  ms::PoolSettings settings;
  settings.min_connections = 2;
  settings.max_connections = 4;
  // The counter is shared with the pool, so the test can report a connection's death without
  // breaking one.
  auto epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto pool = std::make_shared<ms::MssqlPool>(
      settings, [config] { return ms::TdsConnection::open(config); }, [](ms::MssqlConnection&) {}, epoch);
  pool->fill();
  EXPECT_EQ(fake.logins(), 2);

  // Nothing to do while the idle ones are fresh.
  pool->reap();
  EXPECT_EQ(fake.logins(), 2);
  EXPECT_EQ(pool->idle_connections(), 2u);

  struct Case {
    const char* what;
    // The time is handed to reap() as its present moment, so 601 seconds of idling need no
    // waiting.
    std::chrono::steady_clock::duration later;
    bool death;
  };
  for (const Case& c : {Case{"idle time-out", 601s, false}, Case{"a connection died since they opened", 0s, true}}) {
    SCOPED_TRACE(c.what);
    int before = fake.logins();
    // Both idle connections were opened under the earlier count, which makes them suspect although
    // no idle time has passed.
    if (c.death) ++*epoch;
    pool->reap(std::chrono::steady_clock::now() + c.later);
    EXPECT_EQ(fake.logins(), before + 2) << "both were replaced";
    EXPECT_EQ(pool->idle_connections(), 2u);
    EXPECT_EQ(pool->open_connections(), 2u);
  }

  // A checked-out connection is not touched, and the minimum counts idle ones only.
  auto held = pool->checkout();
  int before = fake.logins();
  pool->reap();
  // The checkout left one idle connection, so one more is opened to reach the minimum of two. With
  // the one in use that makes three, still within the maximum of four.
  EXPECT_EQ(fake.logins(), before + 1);
  EXPECT_EQ(pool->idle_connections(), 2u);
  EXPECT_EQ(pool->open_connections(), 3u);
  // The connection goes back to the pool before the pool is closed.
  held.release();
  pool->close();
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A server that keeps sending: reads keep the rows they asked for and send the attention there;
// a cancel drops what arrives after it and answers at once.
TEST_F(MssqlWireTest, EndlessRowsStopAtTheRowsAskedForAndAtACancel) {
  auto p = connect();
  QueryResult capped = p->execute_read_tracked_capped("c1", "SELECT endless", {}, 500);
  EXPECT_EQ(capped.rows.size(), 500u);
  // The server never finishes by itself, so stopping at 500 rows takes one attention, and each of
  // the two paged reads below adds another.
  EXPECT_EQ(fake_->attentions(), 1);
  EXPECT_EQ(p->execute_read_with_pagination("SELECT n FROM endless", {}, 20, 0).rows.size(), 20u);
  EXPECT_EQ(p->execute_read_with_pagination_tracked("c2", "SELECT n FROM endless", {}, 30, 0).rows.size(), 30u);
  EXPECT_EQ(fake_->attentions(), 3);
  auto run = std::async(std::launch::async, [&] { return p->execute_read_tracked("c3", "EXEC endless", {}); });
  // Cancelled once the fake has the statement: it is tracked by then.
  const auto arrived = [&] {
    for (const auto& r : fake_->requests()) {
      if (r.sql.find("EXEC endless") != std::string::npos) return true;
    }
    return false;
  };
  // This waits at most 6000 times 10 ms, one minute, so a statement that never arrives fails the
  // test and does not hang it.
  for (int i = 0; i < 6000 && !arrived(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(p->cancel_running_query("c3").outcome, CancelOutcome::Confirmed);
  try {
    run.get();
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_002");
  }
  // Any number of messages in one answer: the first one is the error.
  try {
    p->execute_read("SELECT many errors", {});
    FAIL();
  } catch (const AppError& e) {
    EXPECT_NE(std::string(e.message()).find("eeee"), std::string::npos);
    // The limit leaves room for one message of 200 characters and its framing, but not for the
    // 2000 that were sent.
    EXPECT_LT(std::string(e.message()).size(), 4096u);
  }
  EXPECT_EQ(p->execute_read("SELECT 1", {}).rows.size(), 1u);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

using namespace test::tds;
using namespace std::chrono_literals;

// An answer left unread when the next request starts is cancelled and dropped, not read to an
// end that never comes; the next request is answered on the same connection.
TEST(MssqlTdsClient, AnAbandonedEndlessAnswerIsCancelledBeforeTheNextRequest) {
  Server fake(script);
  ms::TdsConfig config = ms::mssql_tds_config(ms::parse_mssql_connection_string(fake.url()), 2s);
  auto conn = ms::TdsConnection::open(config);
  conn->start_batch("SELECT endless");
  ASSERT_EQ(conn->next(), ms::TdsConnection::Item::Columns);
  // Just one row is taken, so the answer is still flowing when the next batch starts.
  ASSERT_EQ(conn->next(), ms::TdsConnection::Item::Row);
  conn->start_batch("SELECT 1");
  // The attention has already reached the fake when start_batch() returns, so cancelling is part
  // of starting and not left to a later read.
  EXPECT_EQ(fake.attentions(), 1);
  auto sets = ms::collect_result_sets(*conn);
  ASSERT_EQ(sets.size(), 1u);
  // A row left over from the endless answer would turn up here as an extra one.
  ASSERT_EQ(sets[0].rows.size(), 1u);
  // The acknowledgement of the old attention has been consumed, so it cannot be mistaken for the
  // end of a later answer.
  EXPECT_FALSE(conn->attention_unacknowledged());
  EXPECT_EQ(fake.connections(), 1);
}

}  // namespace
}  // namespace qv
