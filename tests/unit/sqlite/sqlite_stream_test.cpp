/*
 * Streams query results in batches and checks their sizes, order, errors and cancellation, and
 * that rows written straight to text equal rows held as values. `numbers` supplies generated rows
 * of any count without a table, and `stream` collects the batches so that a test can look at them
 * afterwards. The batches go to a sink, and an exception from it or from the query comes out of
 * the streaming call itself. A stream occupies the connection while it runs, so tests also check
 * that the connection and the query id are free again afterwards.
 */
#include <future>
#include <thread>

#include "services/queries/query_json.hpp"
#include "sqlite_fixture.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// The LIMIT stands inside the recursive query, where it ends the recursion after n rows. Row x is
// the integer x, the real x * 0.5 and the text 'r' followed by x.
std::string numbers(std::size_t n) {
  return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT " + std::to_string(n) +
         ") SELECT x AS id, x * 0.5 AS half, 'r' || x AS label FROM c";
}

class SqliteStreamTest : public SqliteTest {
 protected:
  // Keeps the whole result in memory, so it suits small results; the test with a million rows uses
  // its own sink.
  std::vector<QueryResult> stream(const std::string& sql, std::size_t chunk,
                                  std::optional<std::string_view> id = std::nullopt) {
    std::vector<QueryResult> batches;
    provider.execute_read_streaming(sql, {}, chunk, [&](QueryResult b) { batches.push_back(std::move(b)); }, id);
    return batches;
  }
  static std::vector<std::size_t> sizes(const std::vector<QueryResult>& batches) {
    std::vector<std::size_t> out;
    for (const auto& b : batches) out.push_back(b.rows.size());
    return out;
  }
};

TEST_F(SqliteStreamTest, BatchSizesGrowThenFollowTheChunkSize) {
  struct Case {
    std::size_t rows;
    std::size_t chunk;
    std::vector<std::size_t> expected;
  };
  // The first batch has at most 25 rows, so that something shows early, and later ones grow up to
  // the chunk size. A batch that is not full ends the stream: 125 rows in chunks of 50 fill 25 +
  // 50 + 50 exactly, so an empty batch follows. A chunk size of 0 acts as 1.
  const Case cases[] = {
      {130, 1000, {25, 100, 5}},
      {150, 50, {25, 50, 50, 25}},
      {125, 50, {25, 50, 50, 0}},
      {25, 10, {10, 10, 5}},
      {3, 0, {1, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    auto batches = stream(numbers(c.rows), c.chunk);
    EXPECT_EQ(sizes(batches), c.expected) << c.rows << " rows, chunk " << c.chunk;
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(batches[0].columns.size(), 3u);
    EXPECT_EQ(batches[0].columns[0].name, "id");
    // The total is that of the batch alone, not a running sum.
    EXPECT_EQ(batches.back().total_rows, batches.back().rows.size());
  }
}

TEST_F(SqliteStreamTest, TheOpenTableReadWritesTheSameRowsAsText) {
  // Every storage class, text that is not UTF-8, integers beyond 2^53, infinite reals.
  exec("CREATE TABLE every (i INTEGER, r REAL, t TEXT, b BLOB, n)");
  exec("INSERT INTO every VALUES (1, 0.5, 'plain', x'00ff10', NULL), (-9223372036854775808, 1e999, "
       "'tab\t \"q\" é', x'', 9007199254740993), (0, -0.0, CAST(x'61ff62e697' AS TEXT), NULL, 2.5e-300), "
       "(NULL, 3.0, '', x'41', 'x')");
  // Adds 700 rows to the four above, enough for several batches. The random blobs are stored once,
  // so both reads see the same bytes; their lengths of 0 to 4 cover the different Base64 paddings,
  // and char(10) needs escaping in JSON.
  exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 700) "
       "INSERT INTO every SELECT x * 7919, x / 3.0, 'row ' || x || char(10), randomblob(x % 5), x % 2 FROM c");
  const std::string sql = "SELECT * FROM every";
  std::vector<QueryResult> values = stream(sql, 500);
  std::vector<QueryResult> texts;
  provider.execute_read_streaming_cursor(sql, {}, 500, [&](QueryResult b) { texts.push_back(std::move(b)); },
                                         std::nullopt);
  // Both forms must cut batches at the same rows, or the comparison by index below would mean
  // nothing.
  ASSERT_EQ(texts.size(), values.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // A batch carries its rows in one form only: with `row_text` set, `rows` stays empty.
    ASSERT_TRUE(texts[i].row_text.has_value());
    EXPECT_TRUE(texts[i].rows.empty());
    EXPECT_EQ(texts[i].columns, values[i].columns);
    EXPECT_EQ(texts[i].total_rows, values[i].rows.size());
    EXPECT_EQ(rows_event_text(*texts[i].row_text, {}), rows_event_text(values[i].rows, {})) << "batch " << i;
  }
}

TEST_F(SqliteStreamTest, TheTypedReadAsTextAnswersTheSameBytes) {
  // Keyed and keyless tables: the row keys come from the same cells.
  exec("CREATE TABLE kinds (id INTEGER PRIMARY KEY, r REAL, t TEXT, b BLOB, flag BOOLEAN, d DATE, n)");
  // The char(1) in the second row is a control character, which JSON text must escape. The BOOLEAN
  // and DATE columns bring in declared types that the storage class does not reveal.
  exec("INSERT INTO kinds VALUES (1, 0.5, 'plain', x'00ff10', 1, '2024-02-29', NULL), "
       "(2, 1e999, 'tab\t \"q\" \\ é ✓' || char(1), x'', 0, '2024-01-01 10:00:00', 9007199254740993), "
       "(3, -0.0, CAST(x'61ff62e697' AS TEXT), NULL, NULL, NULL, 2.5e-300), "
       "(-9223372036854775808, 3.0, '', x'41', 1, 'x', 'a:b\\c')");
  exec("CREATE TABLE loose (k TEXT, v)");
  exec("INSERT INTO loose VALUES ('a:b', 1), (NULL, 2.25), ('', x'ff')");
  // The last read has no rows although a row with a negative id exists, so it covers the text form
  // of an empty result.
  const std::vector<std::string> reads = {"SELECT * FROM kinds LIMIT 100 OFFSET 0", "SELECT * FROM loose",
                                          "SELECT * FROM kinds WHERE id < 0 LIMIT 0"};
  for (const std::string& sql : reads) {
    QueryResult values = provider.execute_read_typed(sql, {}, {});
    QueryResult text = provider.execute_read_typed_text(sql, {}, {});
    ASSERT_TRUE(text.row_text.has_value()) << sql;
    EXPECT_TRUE(text.rows.empty()) << sql;
    EXPECT_FALSE(values.row_text.has_value()) << sql;
    EXPECT_EQ(query_result_text(text), query_result_text(values)) << sql;
    // `to_json` with `dump` is the reference. Comparing the two texts with each other alone would
    // miss a mistake made in both.
    EXPECT_EQ(query_result_text(text), to_json(values).dump()) << sql;
    EXPECT_EQ(to_json(text), to_json(values)) << sql;
  }
}

TEST_F(SqliteStreamTest, EmptyResultSendsOneBatchWithItsColumns) {
  exec("CREATE TABLE t (a INTEGER, b TEXT)");
  // A reader learns the columns from the first batch, so one must arrive even when there is no row
  // to send.
  auto batches = stream("SELECT a, b FROM t", 100);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].rows.empty());
  EXPECT_EQ(batches[0].columns.size(), 2u);
  EXPECT_EQ(batches[0].columns[1].type, "TEXT");
}

TEST_F(SqliteStreamTest, AMillionRowsArriveInOrder) {
  constexpr std::size_t kRows = 1'000'000;
  std::size_t seen = 0;
  // A flag instead of an EXPECT per row: a single misplaced row would otherwise report up to a
  // million failures.
  bool in_order = true;
  std::size_t max_batch = 0;
  provider.execute_read_streaming(numbers(kRows), {}, 5000,
                                  [&](QueryResult b) {
                                    max_batch = std::max(max_batch, b.rows.size());
                                    for (const ResultRow& row : b.rows) {
                                      ++seen;
                                      // `seen` was just raised, so the first row is compared with
                                      // "1"; integers arrive as text.
                                      in_order = in_order && row[0] == std::to_string(seen);
                                    }
                                    // Keys are the stream reader's: it numbers rows across batches.
                                    EXPECT_TRUE(b.row_keys.empty());
                                  },
                                  std::nullopt);
  EXPECT_EQ(seen, kRows);
  EXPECT_TRUE(in_order);
  // The largest batch is exactly the chunk size: the stream grows up to it and does not pass it.
  EXPECT_EQ(max_batch, 5000u);
}

TEST_F(SqliteStreamTest, SinkErrorEndsTheStreamAndReleasesTheConnection) {
  int calls = 0;
  expect_error(
      [&] {
        provider.execute_read_streaming(numbers(100000), {}, 100,
                                        [&](QueryResult) {
                                          ++calls;
                                          // The sink's error must come out with its own code and
                                          // message, not wrapped as a query error.
                                          throw make_app_error(ErrorCode::EXPORT_001, "disk full");
                                        },
                                        std::string_view("s1"));
      },
      ErrorCode::EXPORT_001, "disk full");
  // After the first failure no further batch is handed over, though 100000 rows were asked for.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rows("SELECT 2")[0][0], "2");  // waits for the reader to let go of the connection
  // The id is forgotten once the stream has ended, so there is nothing left to cancel.
  EXPECT_EQ(provider.cancel_running_query("s1").outcome, CancelOutcome::NotTracked);
}

TEST_F(SqliteStreamTest, ErrorsArriveAsTheStreamsError) {
  expect_error([&] { stream("SELECT * FROM missing", 10); }, ErrorCode::QUERY_001,
               "Failed to prepare query: no such table: missing", true);
  // Unlike `execute_read`, which runs the first statement and warns, a stream refuses the text.
  expect_error([&] { stream("SELECT 1; SELECT 2", 10); }, ErrorCode::QUERY_001,
               "Failed to prepare query: a streamed read takes one statement; the text holds more than one");
  expect_error([&] { provider.execute_read_streaming("SELECT ?", {}, 10, [](QueryResult) {}, std::nullopt); },
               ErrorCode::QUERY_001, "Failed to execute query: Wrong number of parameters", true);
  expect_error([&] { provider.execute_read_streaming("SELECT ?", {BindValue(BindTime{"10:00"})}, 10, [](QueryResult) {}, std::nullopt); },
               ErrorCode::RES_002, "SQLite does not support param kind Time");
  // The cursor form streams the same way, its rows written as text.
  std::size_t n = 0;
  provider.execute_read_streaming_cursor(numbers(30), {}, 10,
                                         [&](QueryResult b) {
                                           ASSERT_TRUE(b.row_text.has_value());
                                           n += b.row_text->size();
                                         },
                                         std::nullopt);
  // `row_text` counts rows, not characters, so the batches add up to the 30 rows generated.
  EXPECT_EQ(n, 30u);
}

TEST_F(SqliteStreamTest, CancelWhileRowsStreamEndsWithQuery002) {
  // Atomic, because the streaming runs in another thread than the checks.
  std::atomic<int> batches{0};
  std::promise<void> first;
  auto run = std::async(std::launch::async, [&] {
    provider.execute_read_streaming(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c", {}, 100,
        [&](QueryResult) {
          // Only the first batch fulfils the promise; a second `set_value` would throw inside the
          // sink and end the stream with the wrong error.
          if (batches.fetch_add(1) == 0) first.set_value();
        },
        std::string_view("stream-1"));
  });
  // Waiting for the first batch makes sure that the query is running and known by its id when the
  // cancel is sent.
  first.get_future().wait();
  CancelResult result = provider.cancel_running_query("stream-1");
  EXPECT_EQ(result.outcome, CancelOutcome::Confirmed);
  // The query has no end of its own, so finishing within 20 seconds shows that the cancel stopped
  // it.
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  // `get` rethrows in this thread what the streaming call threw in the other.
  expect_error([&] { run.get(); }, ErrorCode::QUERY_002, "Query cancelled");
  EXPECT_GE(batches.load(), 1);
}

}  // namespace
}  // namespace qv::testing
