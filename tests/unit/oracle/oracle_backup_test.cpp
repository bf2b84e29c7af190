// The table data of an Oracle dump over the fake client: the literal of every exportable type,
// the types refused, chunking, the cancel flag and a gone receiver, and the failures of the
// query, the fetch and a value.
#include <cmath>
#include <future>

#include <gtest/gtest.h>

#include "providers/database/oracle/oracle_backup.hpp"
#include "providers/database/oracle/oracle_errors.hpp"
#include "providers/database/oracle/oracle_values.hpp"
#include "unit/oracle/oracle_fake_support.hpp"

namespace qv::ora::test {
namespace {

// Exports table rows through a connection thread and checks the SQL text and the error codes that
// come out. `script` puts answers into the shared fake server, `SetUp` opens the connection, and
// `run` submits a job, drains its chunk channel on the test thread and then takes the row count or
// the error. The literal tests call the renderer directly and need neither server nor connection.
// An answer has to be scripted before the statement that relies on it is run.
ColumnInfo column(const char* name, OracleType type, std::uint32_t size = 20) {
  ColumnInfo c;
  c.name = name;
  c.type = type;
  c.size = size;
  return c;
}

// Answers statements containing `marker` with the columns and rows given.
void script(const std::string& marker, std::vector<ColumnInfo> columns, std::vector<Row> rows,
            std::optional<std::string> fetch_error = std::nullopt) {
  // Captured by value: the rule runs after `script` has returned, when references to its
  // parameters would dangle.
  fake::server().add_rule([=](const std::string& sql, const std::vector<Bind>&) -> std::optional<ScriptedResult> {
    if (sql.find(marker) == std::string::npos) return std::nullopt;
    ScriptedResult r;
    r.columns = columns;
    r.rows = rows;
    // An error given together with rows comes after them: the scripted rows are fetched first and
    // only then does the fetch fail.
    r.fetch_error = fetch_error;
    return r;
  });
}

class OracleBackupTest : public FakeOracleTest {
 protected:
  void SetUp() override {
    FakeOracleTest::SetUp();
    ConnectParams params;
    params.user = "backup";
    params.password = "pw";
    params.connect_string = "db/ORCL";
    params.client_lib_dir = client_dir;
    params.requested_major = 23;
    params.cancel_registry = std::make_shared<CancelRegistry>();
    handle = spawn_connection_thread(std::move(params));
  }

  // `rows` is set when the job answers and `error` when it throws an AppError, so a test asserts
  // the one it needs before dereferencing it. `chunks` keeps what arrived before a failure.
  struct Export {
    std::optional<std::uint64_t> rows;
    std::optional<AppError> error;
    std::vector<BackupChunk> chunks;
  };
  // Runs the job, reading its chunks as they come; `on_chunk` may stop the export.
  Export run(const std::string& sql, std::size_t per_chunk, std::size_t capacity = 4,
             std::function<void(std::size_t, BackupChunkChannel&, std::atomic<bool>&)> on_chunk = {}) {
    auto channel = std::make_shared<BackupChunkChannel>(capacity);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The job runs on another thread because its count comes only at the end, while the channel
    // holds just `capacity` chunks and this thread has to empty it meanwhile. Capturing `sql` and
    // `per_chunk` by reference works because `run` does not return before the job has answered;
    // the channel and the flag are shared by pointer.
    auto answer = std::async(std::launch::async, [&, channel, cancel] {
      // The target table is fixed, so the expected inserts name "HR"."T" whatever table the query
      // selects from.
      return backup_rows(*handle, BackupRowsJob{ChunkSender(channel), sql, "\"HR\".\"T\"", cancel, per_chunk});
    });
    Export out;
    // The loop ends when the channel is closed and gives no more chunks. It has to come before
    // `answer.get()`, since waiting for the count first would leave a full channel with nobody
    // reading it.
    while (auto chunk = channel->receive()) {
      out.chunks.push_back(std::move(*chunk));
      // Called after the chunk is stored, so the number passed counts it: 1 for the first chunk.
      if (on_chunk) on_chunk(out.chunks.size(), *channel, *cancel);
    }
    try {
      out.rows = answer.get();
    } catch (const AppError& e) {
      out.error = e;
    }
    return out;
  }
  // Copies each statement into a string of its own. The views point into the chunks, and a caller
  // may pass a temporary Export that is gone once the call is over.
  static std::vector<std::string> statements(const Export& e) {
    std::vector<std::string> all;
    for (const auto& c : e.chunks) {
      for (std::string_view s : c) all.emplace_back(s);
    }
    return all;
  }

  std::shared_ptr<ConnHandle> handle;
};

TEST(OracleBackupClasses, EveryTypeHasItsClass) {
  const std::vector<std::pair<std::vector<OracleType>, std::uint8_t>> classes = {
      {{OracleType::Number, OracleType::Float, OracleType::Int64, OracleType::UInt64}, 0},
      {{OracleType::Varchar2, OracleType::Char}, 1},
      {{OracleType::NVarchar2, OracleType::NChar}, 2},
      {{OracleType::BinaryFloat, OracleType::BinaryDouble}, 3},
      {{OracleType::Date}, 4},
      {{OracleType::Timestamp}, 5},
      {{OracleType::Raw}, 6},
  };
  std::size_t exportable = 0;
  for (const auto& [types, cls] : classes) {
    for (OracleType t : types) {
      EXPECT_EQ(backup_value_class(t), cls) << oracle_type_name(t);
      ++exportable;
    }
  }
  // Sweeps the whole enum so that a type added later cannot slip through: the 13 types listed
  // above plus those answering 255 must make up kOracleTypeCount. A new type given a class but not
  // listed here breaks the sum.
  std::size_t refused = 0;
  for (std::size_t i = 0; i < kOracleTypeCount; ++i) refused += backup_value_class(static_cast<OracleType>(i)) == 255;
  EXPECT_EQ(exportable + refused, kOracleTypeCount);
  EXPECT_EQ(backup_value_class(OracleType::TimestampTZ), 255);
  EXPECT_EQ(backup_value_class(OracleType::CLOB), 255);
  // Each quote inside is doubled and one is put at either end, so the two trailing quotes become
  // four and the closing one makes five in a row.
  EXPECT_EQ(quote_oracle_string("O'Brien ''"), "'O''Brien '''''");
}

TEST(OracleBackupLiterals, EachExportableValue) {
  struct Case {
    const char* name;
    ColumnInfo column;
    // The kind of value has to suit the column: NUMBER and UInt64 carry their digits as a string,
    // which keeps 18446744073709551615 exact, the binary types carry a double, and monostate is
    // NULL for any type.
    Value value;
    // The exact text expected. A DATE drops its fraction without rounding, so 5 seconds and
    // 700000000 nanoseconds give 05, not 06. A TIMESTAMP pads its parts: year 999 becomes 0999 and
    // 1 nanosecond becomes .000000001.
    std::string literal;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Doubles are written without an exponent: 1e20 comes out as 21 digits and -2.5e-5 as -0.000025.
  // Infinities and NaN have no digits and use Oracle's named constants, the binary_double one even
  // for a BINARY_FLOAT column. Trailing blanks of a CHAR are kept.
  const std::vector<Case> cases = {
      {"varchar2", column("A", OracleType::Varchar2), std::string("O'Brien"), "'O''Brien'"},
      {"char", column("A", OracleType::Char), std::string("ab  "), "'ab  '"},
      {"nvarchar2", column("A", OracleType::NVarchar2), std::string("O'Brien"), "N'O''Brien'"},
      {"nchar", column("A", OracleType::NChar), std::string("\u00e9"), "N'\u00e9'"},
      {"number", column("A", OracleType::Number), std::string("3.14"), "3.14"},
      {"uint64", column("A", OracleType::UInt64), std::string("18446744073709551615"), "18446744073709551615"},
      {"null number", column("A", OracleType::Number), std::monostate{}, "NULL"},
      {"null raw", column("A", OracleType::Raw), std::monostate{}, "NULL"},
      {"infinity", column("A", OracleType::BinaryDouble), inf, "binary_double_infinity"},
      {"minus infinity", column("A", OracleType::BinaryDouble), -inf, "-binary_double_infinity"},
      {"nan", column("A", OracleType::BinaryFloat), std::nan(""), "binary_double_nan"},
      {"large double", column("A", OracleType::BinaryDouble), 1e20, "100000000000000000000"},
      {"small double", column("A", OracleType::BinaryDouble), 0.1, "0.1"},
      {"negative double", column("A", OracleType::BinaryDouble), -2.5e-5, "-0.000025"},
      {"date", column("A", OracleType::Date), Timestamp{2024, 2, 29, 13, 4, 5, 700000000, 0, 0},
       "TO_DATE('2024-02-29 13:04:05', 'YYYY-MM-DD HH24:MI:SS')"},
      {"timestamp without fraction", column("A", OracleType::Timestamp), Timestamp{2024, 1, 2, 3, 4, 5, 0, 0, 0},
       "TO_TIMESTAMP('2024-01-02 03:04:05.000000000', 'YYYY-MM-DD HH24:MI:SS.FF9')"},
      {"timestamp", column("A", OracleType::Timestamp), Timestamp{999, 12, 31, 23, 59, 59, 1, 0, 0},
       "TO_TIMESTAMP('0999-12-31 23:59:59.000000001', 'YYYY-MM-DD HH24:MI:SS.FF9')"},
      {"raw", column("A", OracleType::Raw), Bytes{{0x0A, 0xFF}}, "HEXTORAW('0AFF')"},
      {"empty raw", column("A", OracleType::Raw), Bytes{}, "HEXTORAW('')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_backup_row({c.value}, {c.column}), c.literal);
  }
  // Values are joined by a comma and a blank without parentheses; those belong to the INSERT
  // statement built around the row.
  EXPECT_EQ(render_backup_row({std::string("1"), std::monostate{}},
                              {column("A", OracleType::Number), column("B", OracleType::Varchar2)}),
            "1, NULL");
}

TEST(OracleBackupLiterals, RefusalsAndUnreadableValues) {
  struct Case {
    const char* name;
    Row row;
    std::vector<ColumnInfo> columns;
    // RES_003 marks a column type that is refused, whatever the value, so a NULL in a CLOB column
    // does not get through. BACKUP_001 marks a value that is absent or cannot be read as the
    // column's type.
    const char* code;
    std::string message;
  };
  // Precision and scale are set because the message quotes the declared type, here Number(10, 2).
  ColumnInfo number = column("AMOUNT", OracleType::Number);
  number.precision = 10;
  number.scale = 2;
  const std::vector<Case> cases = {
      {"a CLOB even when NULL", {std::string("1"), std::monostate{}},
       {column("ID", OracleType::Number), column("DOC", OracleType::CLOB)}, "RES_003",
       "Oracle backup does not yet support column 'DOC' of type CLOB. This first slice handles NUMBER, "
       "VARCHAR2/CHAR/NVARCHAR2/NCHAR, DATE, TIMESTAMP, BINARY_FLOAT/BINARY_DOUBLE, and small RAW. LOBs (CLOB/BLOB), "
       "TIMESTAMP WITH TIME ZONE, intervals, XMLTYPE, JSON and object types are not supported - exclude the table or "
       "use another backup method."},
      {"a zoned timestamp", {std::monostate{}}, {[] {
         ColumnInfo c = column("AT", OracleType::TimestampTZ);
         c.fractional_precision = 6;
         return c;
       }()},
       "RES_003", "Oracle backup does not yet support column 'AT' of type TimestampTZ(6). This first slice"},
      {"a missing value", {std::string("1")}, {column("ID", OracleType::Number), column("NAME", OracleType::Varchar2)},
       "BACKUP_001", "Backup row is missing column 1 (NAME)"},
      {"an unreadable value", {ReadFailure{"OCI Error: ORA-01406: fetched column value was truncated"}}, {number},
       "BACKUP_001",
       "Oracle backup: failed to read column 'AMOUNT' (Number(10, 2)): OCI Error: ORA-01406: fetched column value was "
       "truncated"},
      {"a value of another kind", {std::string("x")}, {column("D", OracleType::Date)}, "BACKUP_001",
       "Oracle backup: failed to read column 'D' (Date): DPI Error:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      render_backup_row(c.row, c.columns);
      ADD_FAILURE() << "rendered";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), c.code);
      // Only the beginning is compared, so a case may stop early, as the one ending in "DPI
      // Error:" does, and leave the detail after it open.
      EXPECT_EQ(e.message().substr(0, c.message.size()), c.message);
    }
  }
}

TEST_F(OracleBackupTest, RowsBecomeInsertStatementsInChunks) {
  script("FROM \"HR\".\"T\"", {column("ID", OracleType::Number), column("NAME", OracleType::Varchar2)},
         {{std::string("1"), std::string("O'Brien")}, {std::string("2"), std::monostate{}},
          {std::string("3"), std::string("c")}});
  // Three rows at two to a chunk give one full chunk and a last one holding a single statement,
  // which must still be sent when the rows run out.
  Export two = run("SELECT * FROM \"HR\".\"T\"", 2);
  EXPECT_EQ(two.rows, 3u);
  ASSERT_EQ(two.chunks.size(), 2u);
  EXPECT_EQ(two.chunks[0], (BackupChunk{"INSERT INTO \"HR\".\"T\" VALUES (1, 'O''Brien')",
                                        "INSERT INTO \"HR\".\"T\" VALUES (2, NULL)"}));
  EXPECT_EQ(two.chunks[1], (BackupChunk{"INSERT INTO \"HR\".\"T\" VALUES (3, 'c')"}));
  // The query reaches the client as given, with no paging wrapper and no binds; a page limit here
  // would cut the export short.
  const auto last = fake::server().log().back();
  EXPECT_EQ(last.sql, "SELECT * FROM \"HR\".\"T\"");
  EXPECT_TRUE(last.binds.empty());

  Export single = run("SELECT * FROM \"HR\".\"T\"", 0);  // 0 counts as 1
  EXPECT_EQ(single.rows, 3u);
  EXPECT_EQ(single.chunks.size(), 3u);

  script("FROM empty_t", {column("ID", OracleType::Number)}, {});
  // An empty result counts 0 and sends no chunk at all, not an empty one.
  Export none = run("SELECT * FROM empty_t", 10);
  EXPECT_EQ(none.rows, 0u);
  EXPECT_TRUE(none.chunks.empty());
  // A CLOB table with no rows has nothing to refuse.
  script("FROM empty_lobs", {column("DOC", OracleType::CLOB)}, {});
  EXPECT_EQ(run("SELECT * FROM empty_lobs", 10).rows, 0u);
}

TEST_F(OracleBackupTest, CancelFlagAndAGoneReceiverStopWithTheCount) {
  // With ten rows to a chunk and the flag set on receiving the second, at least 20 rows have been
  // counted. How many more follow depends on timing, hence only bounds, but the count must equal
  // the statements received. Cancelling is an ordinary end with a count, not an error.
  Export cancelled = run("SELECT * FROM gen_rows(100000)", 10, 1,
                         [](std::size_t n, BackupChunkChannel&, std::atomic<bool>& cancel) {
                           if (n == 2) cancel.store(true);
                         });
  ASSERT_TRUE(cancelled.rows) << cancelled.error->message();
  EXPECT_LT(*cancelled.rows, 100000u);
  EXPECT_EQ(*cancelled.rows, statements(cancelled).size());  // the pending chunk was sent
  EXPECT_GE(*cancelled.rows, 20u);

  // The receiver closes after the first chunk, so at least 10 rows are counted. The job must
  // notice that nobody reads any more and end with its count.
  Export gone = run("SELECT * FROM gen_rows(100000)", 10, 1, [](std::size_t, BackupChunkChannel& channel, auto&) {
    channel.close_receiver();
  });
  ASSERT_TRUE(gone.rows);
  EXPECT_LT(*gone.rows, 100000u);
  EXPECT_GE(*gone.rows, 10u);
  // The connection serves the next request.
  script("FROM after_t", {column("ID", OracleType::Number)}, {{std::string("5")}});
  EXPECT_EQ(statements(run("SELECT * FROM after_t", 1)), std::vector<std::string>{"INSERT INTO \"HR\".\"T\" VALUES (5)"});
}

TEST_F(OracleBackupTest, FailuresOfTheQueryTheFetchAndARow) {
  fail("FROM no_such", "ORA-00942");
  script("FROM broken_fetch", {column("ID", OracleType::Number)}, {{std::string("1")}, {std::string("2")}},
         "OCI Error: ORA-01555: snapshot too old");
  // One row is enough for the refusal, even with NULL in the BLOB column; the empty CLOB table
  // above exports without error.
  script("FROM lob_t", {column("ID", OracleType::Number), column("DOC", OracleType::BLOB)},
         {{std::string("1"), std::monostate{}}});
  struct Case {
    const char* name;
    std::string sql;
    const char* code;
    std::string message;
    // Statements that reached the receiver before the failure. At one row to a chunk, the broken
    // fetch has already delivered both its rows, and they are not taken back.
    std::size_t statements_sent;
  };
  // ORA-01013 is Oracle's code for a cancel requested by the user, so it is reported as QUERY_002
  // and not as a failed query.
  const std::vector<Case> cases = {
      {"query", "SELECT * FROM no_such", "QUERY_001", "Backup data query failed: OCI Error: ORA-00942: scripted", 0},
      {"cancelled query", "SELECT 1 FROM x raise ORA-01013", "QUERY_002", "Query cancelled", 0},
      {"fetch after a sent chunk", "SELECT * FROM broken_fetch", "BACKUP_001",
       "Backup row fetch failed: OCI Error: ORA-01555: snapshot too old", 2},
      {"refused column", "SELECT * FROM lob_t", "RES_003", "Oracle backup does not yet support column 'DOC' of type BLOB.",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Export e = run(c.sql, 1);
    ASSERT_TRUE(e.error);
    EXPECT_EQ(e.error->code(), c.code);
    EXPECT_EQ(e.error->message().substr(0, c.message.size()), c.message);
    EXPECT_EQ(statements(e).size(), c.statements_sent);
  }
  // None of these failures leaves the connection in doubt, so it stays usable.
  EXPECT_FALSE(handle->poisoned());
}

TEST_F(OracleBackupTest, APoisonedConnectionRefusesAndClosesTheChunks) {
  // A failed auto-commit leaves the connection in an unknown state.
  EXPECT_THROW(request_and_wait<std::uint64_t>(*handle,
                                               [](OneShot<std::uint64_t>::Sender reply) {
                                                 return Request(ExecuteWriteRequest{
                                                     "UPDATE t SET fake_fail_next_commit = 1", {}, nullptr,
                                                     std::move(reply)});
                                               }),
               AppError);
  ASSERT_TRUE(handle->poisoned());
  // Sent as a raw request so that the reply and the channel can be checked apart. The thread still
  // accepts requests once poisoned and refuses each through its reply.
  auto channel = std::make_shared<BackupChunkChannel>(1);
  auto [reply, answer] = OneShot<std::uint64_t>::make();
  ASSERT_TRUE(handle->send(Request(BackupRowsRequest{
      BackupRowsJob{ChunkSender(channel), "SELECT * FROM gen_rows(5)", "T", nullptr, 1}, std::move(reply)})));
  // A refused job has to let go of its sender, otherwise this receive would wait forever.
  EXPECT_FALSE(channel->receive().has_value());  // closed without a chunk
  try {
    answer.wait();
    ADD_FAILURE() << "answered";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CONN_006");
  }
  // The same refusal by the usual route, where the reading loop in `run` ends only because the
  // channel is closed.
  Export refused = run("SELECT * FROM gen_rows(5)", 1);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code(), "CONN_006");
}

}  // namespace
}  // namespace qv::ora::test
