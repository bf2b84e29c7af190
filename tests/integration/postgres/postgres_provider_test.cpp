// The PostgreSQL provider against the real PostgreSQL 15 server (TLS on) of the test servers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <libpq-fe.h>

#include "domain/database/result_ceiling.hpp"
#include "providers/database/common/row_keys.hpp"
#include "providers/database/postgres/pg_bind.hpp"
#include "providers/database/postgres/pg_client.hpp"
#include "providers/database/postgres/pg_column_details.hpp"
#include "providers/database/postgres/postgres_provider.hpp"
#include "services/queries/query_json.hpp"
#include "support/tcp_proxy.hpp"
#include "support/test_servers.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Runs the callable and flattens its outcome to one string, so that a test can compare code and
// message at once: a thrown AppError with code TX_005 gives "TX_005 No active transaction", a
// normal return gives "no error". Only AppError is caught; another exception type goes on to the
// test framework and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

// Gives each test two providers on the same server: provider_ stays on the "postgres" database and
// creates and drops the scratch database, db_ works inside it. The split is needed because
// PostgreSQL refuses to drop a database from a session that is connected to it. Tests that need a
// second view of the scratch database open a further provider with connect(name_).
class PostgresProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string url;
    // The url read here is not used again: the connection strings are built by url_for from the
    // separate variables below, each with a fallback value, so that a test can swap one part such
    // as the password or the CA file.
    QV_REQUIRE_SERVER(url, "QV_TEST_PG_URL");
    host_ = test::server_var("QV_TEST_PG_HOST").value_or("127.0.0.1");
    port_ = test::server_var("QV_TEST_PG_PORT").value_or("5432");
    user_ = test::server_var("QV_TEST_PG_USER").value_or("postgres");
    password_ = test::server_var("QV_TEST_PG_PASSWORD").value_or("");
    ca_ = test::server_var("QV_TEST_PG_CA").value_or("");
    // ctest runs every test in its own process at once: each has a scratch database of its own.
    name_ = "qv_pg_it_" + std::to_string(::getpid()) + "_" + std::to_string(++counter_);
    // The order matters: the administrative provider must be connected before the scratch database
    // can be created, and db_ can connect only once that database exists. A failure in one of
    // these steps throws out of SetUp, and TearDown then finds the later pointers null.
    provider_ = connect("postgres");
    // Process ids are reused, so a run that ended before its TearDown may have left a database of
    // the same name. Dropping it first keeps the CREATE below from failing on a leftover.
    admin().execute_write("DROP DATABASE IF EXISTS " + name_, {});
    admin().execute_write("CREATE DATABASE " + name_, {});
    db_ = connect(name_);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp skipped or failed, so both pointers are tested
    // before use. The scratch provider goes first, and then the other one drops the database that
    // it was connected to.
    if (db_) db_->disconnect();
    if (provider_) {
      try {
        // FORCE ends sessions that are still connected to the scratch database; a plain DROP would
        // be refused while one remains. An AppError here is swallowed so that a failed clean-up
        // does not hide the result of the test itself, and the disconnect below still runs.
        provider_->execute_write("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", {});
      } catch (const AppError&) {
      }
      provider_->disconnect();
    }
  }

  // The mode verify-full makes the client check both the certificate chain against ca_ and the
  // server's name against host_, so both variables must fit the certificate of the server under
  // test.
  std::string url_for(const std::string& db) const {
    return "postgresql://" + user_ + ":" + password_ + "@" + host_ + ":" + port_ + "/" + db +
           "?sslmode=verify-full&sslrootcert=" + ca_;
  }
  // Returns a provider that is already connected, or throws the AppError of the failed connect.
  // The options go to the constructor and to the connect call alike; a test passes its own when
  // the pool size matters, as with max_connections = 1.
  std::unique_ptr<PostgresProvider> connect(const std::string& db, ProviderOptions options = default_provider_options()) {
    auto p = std::make_unique<PostgresProvider>(options, PostgresFlavour::PostgreSql);
    p->connect_with_config(url_for(db), options);
    return p;
  }
  PostgresProvider& admin() { return *provider_; }
  PostgresProvider& db() { return *db_; }
  void sql(const std::string& text) { db().execute_write(text, {}); }
  // Takes the first cell of the first row. Both lookups use at(), so a statement that returns no
  // row raises std::out_of_range rather than reading past the end.
  Json scalar(const std::string& text) { return db().execute_read(text, {}).rows.at(0).at(0); }

  std::string host_, port_, user_, password_, ca_;
  // Shared by all tests of one process and raised before each use, so tests run in a single
  // process get different database names too: the second one ends in "_2".
  static inline int counter_ = 0;
  std::string name_;  // the test's scratch database
  std::unique_ptr<PostgresProvider> provider_;
  std::unique_ptr<PostgresProvider> db_;
};

TEST_F(PostgresProviderTest, ConnectsOverVerifiedTlsAndReportsConnectFailures) {
  // The row is looked up by the backend's own pid, so the answer speaks for the very session that
  // runs this statement and not for some other encrypted session on the server.
  EXPECT_EQ(scalar("SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "true");
  EXPECT_TRUE(db().ping());
  EXPECT_TRUE(db().health_check());
  // With sslmode=require and no root file named, the wrong password is the one thing meant to go
  // wrong, which separates the login failure from the certificate failure tested further down.
  std::string wrong = "postgresql://" + user_ + ":wrong-pw@" + host_ + ":" + port_ + "/postgres?sslmode=require";
  PostgresProvider p(default_provider_options(), PostgresFlavour::PostgreSql);
  std::string e = error_of([&] { p.connect_with_config(wrong, default_provider_options()); });
  EXPECT_EQ(e.substr(0, 9), "CONN_012 ");
  // The connect string holds the password, and error texts reach users and logs, so the message
  // must not carry it even when the login is what failed.
  EXPECT_EQ(e.find("wrong-pw"), std::string::npos);
  EXPECT_FALSE(p.is_connected());
  // User and password are right this time and only the root file differs from ca_, so the failure
  // has to come from checking the certificate. The text must name TLS, since a general connect
  // error would not tell the user where to look.
  std::string bad_ca = "postgresql://" + user_ + ":" + password_ + "@" + host_ + ":" + port_ +
                       "/postgres?sslmode=verify-full&sslrootcert=/etc/ssl/certs/ca-certificates.crt";
  e = error_of([&] { p.connect_with_config(bad_ca, default_provider_options()); });
  EXPECT_NE(e.find("TLS could not be established"), std::string::npos) << e;
}

TEST_F(PostgresProviderTest, DecodesValuesAsTheInterfaceExpects) {
  sql("CREATE TYPE mood AS ENUM ('sad', 'happy')");
  // The session's zone is set away from UTC on purpose. The timestamptz literal 12:30:45.678+02 is
  // 10:30:45.678 in UTC, and the expected text below is that UTC form with +00:00, not Berlin
  // time.
  sql("SET TIME ZONE 'Europe/Berlin'");
  QueryResult r = db().execute_read(
      "SELECT 1::int4 AS a, 9007199254740993::int8 AS b, 12.5::numeric AS c, 0.1::float4 AS d, "
      "'NaN'::float8 AS e, true AS f, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid AS g, "
      "'{\"z\": 1, \"a\": [1, 2]}'::jsonb AS h, '2024-01-02'::date AS i, '12:30:45.678'::time AS j, "
      "'2024-01-01 12:30:45.678'::timestamp AS k, '2024-01-01 12:30:45.678+02'::timestamptz AS l, "
      "'\\x48656c6c6f'::bytea AS m, ARRAY[1, NULL, 3]::int4[] AS n, ARRAY[[1,2],[3,4]] AS o, "
      "'1 day 02:00:00'::interval AS p, '10.0.0.1/8'::inet AS q, 'happy'::mood AS r, NULL::text AS s",
      {});
  ASSERT_EQ(r.rows.size(), 1u);
  // The less obvious forms: 9007199254740993 is 2^53 + 1, which a double cannot hold, so it
  // travels as a string; 0.1 as float4 shows its exact widening to a double; NaN has no JSON
  // number and becomes text; bytea becomes base64, "Hello" giving "SGVsbG8=".
  Json expected = Json::parse(R"js([1, "9007199254740993", "12.5", 0.10000000149011612, "NaN", true,
      "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", {"a": [1, 2], "z": 1}, "2024-01-02", "12:30:45.678",
      "2024-01-01 12:30:45.678", "2024-01-01 10:30:45.678+00:00", "SGVsbG8=", [1, null, 3], [[1, 2], [3, 4]],
      "1 day 02:00:00", "10.0.0.1/8", "happy", null])js");
  EXPECT_EQ(Json(r.rows[0]), expected);
  // Positions follow the select list counted from 0: column g, the uuid, is 6 and column r, the
  // enum, is 17. The enum's type is reported by its own name in upper case, and a column that
  // comes from an expression is not editable.
  EXPECT_EQ(r.columns[6].kind.kind, PrimitiveKind::Uuid);
  EXPECT_EQ(r.columns[17].type, "MOOD");
  EXPECT_EQ(r.columns[17].editability, Editability::Readonly);
  for (const auto& c : r.columns) EXPECT_FALSE(c.primary_key) << c.name;
  // None of these columns is a primary key, so the row key falls back to the row's position, "0"
  // for the single row.
  EXPECT_EQ(r.row_keys, std::vector<std::string>{"0"});
  // An empty result still describes its columns; a write sent as a read has none.
  QueryResult empty = db().execute_read("SELECT 1::int4 AS one, 'happy'::mood AS m WHERE false", {});
  ASSERT_EQ(empty.columns.size(), 2u);
  EXPECT_EQ(empty.columns[0].name, "one");
  EXPECT_EQ(empty.columns[0].type, "INT4");
  EXPECT_EQ(empty.columns[1].type, "MOOD");
  EXPECT_TRUE(empty.rows.empty());
  sql("CREATE TABLE w (x int)");
  // An INSERT without RETURNING describes no columns, which is different from the empty SELECT
  // above: that one has no rows but still names two columns.
  EXPECT_TRUE(db().execute_read("INSERT INTO w VALUES (1)", {}).columns.empty());
}

TEST_F(PostgresProviderTest, TheOpenTableReadWritesTheSameRowsAsText) {
  sql("CREATE TYPE feel AS ENUM ('sad', 'happy')");
  // 100,000 rows of every type the decoder knows, NULLs among them.
  sql("CREATE TABLE every AS SELECT g, (g % 4000 * 7)::int2 AS i2, g::int8 * 1000003 AS i8, (g::int8 << 53) AS i8big, "
      "(g / 7.0)::numeric(14, 4) AS num, 'NaN'::numeric AS nan, (g / 3.0)::float4 AS f4, (g / 3.0)::float8 AS f8, "
      "'Infinity'::float8 AS inf, g % 2 = 0 AS b, md5(g::text) AS t, E'tab\\t \"q\" \\u00e9 ' || g AS esc, "
      "md5(g::text)::uuid AS u, jsonb_build_object('g', g, 'k', ARRAY['v', NULL]) AS j, "
      "'{\"z\": [1.5, {\"y\": null}]}'::json AS js, date '2020-01-01' + g % 3000 AS d, "
      "time '00:00:01.5' + g * interval '1 second' AS tm, timetz '12:00:00+05:30' AS tz, "
      "timestamp '2024-01-01' + g * interval '1.25 second' AS ts, "
      "timestamptz '2024-01-01 00:00:00+02' + g * interval '1 minute' AS tstz, "
      "date '0044-03-15 BC' AS bc, decode(md5(g::text), 'hex') AS by, ARRAY[g, NULL, -g] AS arr, "
      "ARRAY['a,b', NULL, 'c\"d'] AS tarr, '1 day 02:00:00'::interval AS iv, '10.0.0.1/8'::inet AS ip, "
      "'happy'::feel AS e, CASE WHEN g % 3 = 0 THEN NULL ELSE g END AS maybe "
      "FROM generate_series(1, 100000) g");
  // Two separate reads are compared batch by batch, so the order must be fixed; without ORDER BY
  // the server may return the rows of a table this large in a different order each time.
  const std::string query = "SELECT * FROM every ORDER BY g";
  // The first read keeps its decoded batches here as the reference. The second read hands over
  // rows already written as text in row_text, and each of its batches is held against the
  // reference batch of the same index.
  std::vector<QueryResult> values;
  db().execute_read_streaming(query, {}, 500, [&](QueryResult b) { values.push_back(std::move(b)); }, std::nullopt);
  std::size_t i = 0;
  std::size_t rows = 0;
  db().execute_read_streaming_cursor(query, {}, 500,
                                     [&](QueryResult b) {
                                       // Guards the index into the reference. A fatal assertion
                                       // inside the callback leaves just the callback, so the
                                       // stream goes on; i is then not raised and the later checks
                                       // still report the difference.
                                       ASSERT_LT(i, values.size());
                                       ASSERT_TRUE(b.row_text.has_value());
                                       EXPECT_EQ(b.columns, values[i].columns);
                                       EXPECT_EQ(rows_event_text(*b.row_text, {}), rows_event_text(values[i].rows, {}))
                                           << "batch " << i;
                                       rows += b.row_text->size();
                                       ++i;
                                     },
                                     std::nullopt);
  // The callback alone would not notice a cursor read that ends early, since it checks the batches
  // that do arrive. The number of batches and the sum of their rows close that gap.
  EXPECT_EQ(i, values.size());
  EXPECT_EQ(rows, 100000u);
}

TEST_F(PostgresProviderTest, TheTypedReadAsTextAnswersTheSameBytes) {
  sql("CREATE TYPE tone AS ENUM ('low', 'high')");
  sql("CREATE TABLE kinds AS SELECT g AS id, (g * 3)::int2 AS i2, g::int8 << 40 AS i8, (g / 7.0)::numeric(14, 4) AS num, "
      "'NaN'::numeric AS nan, (g / 3.0)::float4 AS f4, (g / 3.0)::float8 AS f8, '-Infinity'::float8 AS inf, "
      "g % 2 = 0 AS b, E'tab\\t \"q\" \\\\ \u00e9 \u2713 \\x01 :' || g AS esc, '' AS empty, "
      "md5(g::text)::uuid AS u, jsonb_build_object('g', g, 'x', 1.50) AS j, date '2024-02-29' + g AS d, "
      "timestamp '2024-01-01' + g * interval '1.25 second' AS ts, timestamptz '2024-01-01 00:00:00+02' AS tstz, "
      "'1 day'::interval AS iv, decode(md5(g::text), 'hex') AS by, ARRAY[g, NULL] AS arr, 'high'::tone AS e, "
      "CASE WHEN g % 3 = 0 THEN NULL ELSE g END AS maybe FROM generate_series(1, 600) g");
  // One hint with default contents for the single parameter, the OFFSET: the hints are matched to
  // the parameters by position.
  const ParamTypeHints hints(1);
  // The second statement matches nothing because the ids start at 1. It covers the empty answer,
  // where the text form must still give the same columns and the same bytes as the decoded form.
  const std::vector<std::string> reads = {"SELECT * FROM kinds ORDER BY id LIMIT 500 OFFSET $1",
                                          "SELECT * FROM kinds WHERE id < 0 LIMIT 10 OFFSET $1"};
  for (const std::string& read : reads) {
    const std::vector<BindValue> offset = {BindValue(std::int64_t{0})};
    QueryResult values = db().execute_read_typed(read, offset, hints);
    // The text variant leaves rows empty and reports their number in total_rows, so a caller must
    // not count rows to learn the size of such a result. The two comparisons below then tie three
    // renderings together: text, decoded values, and the plain JSON dump.
    QueryResult text = db().execute_read_typed_text(read, offset, hints);
    ASSERT_TRUE(text.row_text.has_value()) << read;
    EXPECT_TRUE(text.rows.empty()) << read;
    EXPECT_EQ(text.total_rows, values.rows.size()) << read;
    EXPECT_EQ(query_result_text(text), query_result_text(values)) << read;
    EXPECT_EQ(query_result_text(text), to_json(values).dump()) << read;
  }
  // The row keys of a keyed result come from the same cells.
  QueryResult values = db().execute_read_typed("SELECT * FROM kinds LIMIT 50", {}, {});
  QueryResult text = db().execute_read_typed_text("SELECT * FROM kinds LIMIT 50", {}, {});
  // Neither column is a real key: the flags are set by hand, and on both results alike, to force
  // keyed rows. "esc" brings characters that need escaping and "maybe" is NULL where the id
  // divides by 3, the two cases in which keys cut from text could differ from keys built from
  // values.
  for (auto* r : {&values, &text}) {
    for (auto& c : r->columns) c.primary_key = c.name == "esc" || c.name == "maybe";
  }
  EXPECT_EQ(build_text_row_keys(*text.row_text, 0, text.columns), build_row_keys(values.rows, 0, values.columns));
}

// A whole read written as text answers the bytes of its values with cells larger than a piece of
// the answer between small rows; a row past the ceiling ends the read with the ceiling's error,
// and the next read is answered.
TEST_F(PostgresProviderTest, AWholeReadAsTextKeepsLargeCellsAndStopsAtTheCeiling) {
  // Rows 2 and 4 each hold about 14 million bytes: the repeated piece is x, a two-byte letter and
  // a quotation mark, 4 bytes in UTF-8 times 3,500,000. The quotation mark needs escaping in JSON,
  // so escaping is exercised throughout the cell. Rows 1, 3 and 5 stay small.
  const std::string query =
      "SELECT g, CASE WHEN g % 2 = 0 THEN repeat(E'x\u00e9\"', 3500000) || g ELSE 'small ' || g END AS t "
      "FROM generate_series(1, 5) g ORDER BY g";
  const ParamTypeHints hints;
  std::optional<QueryResult> text = db().execute_read_whole_text(query, {}, hints, std::nullopt, ReadContext{});
  ASSERT_TRUE(text && text->rows_text);
  EXPECT_EQ(text->rows_text->size(), 5u);
  std::string joined;
  // The result is moved into the call, so text must not be read after this line; its row count is
  // checked before for that reason.
  for (const std::string& part : query_result_text_parts(std::move(*text))) joined += part;
  QueryResult values = db().execute_read_typed(query, {}, hints);
  // Compared as a plain boolean on purpose: EXPECT_EQ would print both strings on a mismatch, tens
  // of millions of bytes, where the two sizes are enough to start from.
  EXPECT_TRUE(joined == query_result_text(values)) << joined.size() << " bytes against " << query_result_text(values).size();

  ReadContext small;
  // The ceiling is 65,536 bytes. The single row of 1,000,000 characters passes it, so even a first
  // row can end the read; the 1,000 characters of the following read fit. The same context serves
  // both, which shows that the first read's bytes are not counted against the second.
  small.max_bytes = 65536;
  EXPECT_EQ(error_of([&] { db().execute_read_whole_text("SELECT 1, repeat('x', 1000000)", {}, hints, std::nullopt, small); }),
            "QUERY_001 " + result_ceiling_error(65536).message());
  std::optional<QueryResult> next = db().execute_read_whole_text("SELECT repeat('x', 1000)", {}, hints, std::nullopt, small);
  ASSERT_TRUE(next && next->rows_text);
  EXPECT_EQ(next->rows_text->size(), 1u);
}

TEST_F(PostgresProviderTest, NullParametersReachTypedColumns) {
  sql("CREATE TYPE color AS ENUM ('red', 'green')");
  sql("CREATE TABLE typed (id int PRIMARY KEY, d date, u uuid, b bool, j jsonb, c color)");
  sql("INSERT INTO typed VALUES (1, '2024-01-01', gen_random_uuid(), true, '{}', 'red')");
  // By value: NULL is left for the server to type.
  EXPECT_EQ(db().execute_write("UPDATE typed SET d = $1, u = $2, b = $3, j = $4, c = $5 WHERE id = $6",
                               {BindValue(), BindValue(), BindValue(), BindValue(), BindValue(), BindValue(1)}),
            1u);
  EXPECT_EQ(Json(db().execute_read("SELECT d, u, b, j, c FROM typed", {}).rows[0]), Json::parse("[null,null,null,null,null]"));
  // With hints from the catalogue: text values become the column types.
  auto descriptors = db().load_column_descriptors(name_, "typed");
  ASSERT_EQ(descriptors.form, MetadataForm::List);
  ParamTypeHints hints;
  // Hints go by parameter position, not by column position. The statement sets the columns after
  // id as $1 to $5 and uses id as $6, so descriptors 1 to 5 come first and descriptor 0 last. A
  // wrong order would parse the date text as an int.
  for (std::size_t i = 1; i < descriptors.items.size(); ++i) hints.push_back(descriptors.items[i]);
  hints.push_back(descriptors.items[0]);
  // Every value is text here, as it would come from an edited cell. The hints decide the
  // conversion: the blanks around the date are dropped, "true" becomes a bool and "1" the integer
  // key.
  db().execute_write_typed("UPDATE typed SET d = $1, u = $2, b = $3, j = $4, c = $5 WHERE id = $6",
                           {BindValue(" 2024-05-06 "), BindValue("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
                            BindValue("true"), BindValue("{\"k\": 2}"), BindValue("green"), BindValue("1")},
                           hints);
  EXPECT_EQ(Json(db().execute_read("SELECT d, u::text, b, j, c::text FROM typed", {}).rows[0]),
            Json::parse(R"(["2024-05-06","a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",true,{"k":2},"green"])"));
  std::string e = error_of([&] {
    // hints[4] is column c, since the hints start at d: d, u, b, j, c. The value is no label of
    // the enum, and the expected code is a validation error that lists the valid labels, not the
    // QUERY_001 of a failed statement.
    db().execute_write_typed("UPDATE typed SET c = $1 WHERE id = 1", {BindValue("blue")}, {hints[4]});
  });
  EXPECT_EQ(e, "VALID_001 Invalid value 'blue' for enum 'color'. Valid: [red, green]");
}

TEST_F(PostgresProviderTest, StreamsInGrowingBatchesAndAlwaysEndsWithAFinalBatch) {
  struct Case {
    int rows;
    std::size_t chunk;
    // Expected sizes per case. With a chunk of 500, batches grow 25, 100, 500: 1,000 rows leave
    // 375 for the last. 625 rows are used up exactly by the first three, so an empty batch marks
    // the end, and 0 rows give just that one. A chunk of 0 acts as 1, hence three single rows and
    // an empty batch.
    std::vector<std::size_t> batches;
  } cases[] = {{1000, 500, {25, 100, 500, 375}}, {625, 500, {25, 100, 500, 0}}, {0, 500, {0}}, {3, 0, {1, 1, 1, 0}}};
  for (const Case& c : cases) {
    std::vector<std::size_t> sizes;
    std::int64_t last = 0;
    db().execute_read_streaming("SELECT g AS n FROM generate_series(1, $1) g", {BindValue(c.rows)}, c.chunk,
                                [&](QueryResult batch) {
                                  sizes.push_back(batch.rows.size());
                                  // The final batch may be empty, so back() needs this guard. The
                                  // series counts up from 1, which makes the last value seen equal
                                  // to the number of rows; with no rows last stays 0 and still
                                  // matches.
                                  if (!batch.rows.empty()) {
                                    EXPECT_EQ(batch.columns.size(), 1u);
                                    last = batch.rows.back()[0].get<std::int64_t>();
                                  }
                                },
                                std::nullopt);
    EXPECT_EQ(sizes, c.batches) << c.rows;
    EXPECT_EQ(last, c.rows);
  }
}

// Every flavour streams a plain read through a cursor in the same batches, as row text equal to
// the decoded rows; Redshift asks for at most 1,000 rows per fetch. The server's view of the
// reading backend shows the cursor's last fetch while the rows come.
TEST_F(PostgresProviderTest, EveryFlavourStreamsAPlainReadThroughACursor) {
  sql("CREATE TABLE fl AS SELECT g AS id, 'row ' || g AS name, g * 0.5 AS half FROM generate_series(1, 6000) g");
  struct Case {
    PostgresFlavour flavour;
    long largest_fetch;
  } cases[] = {{PostgresFlavour::PostgreSql, 2000}, {PostgresFlavour::CockroachDb, 2000}, {PostgresFlavour::Redshift, 1000}};
  const std::string query = "SELECT id, name, half FROM fl ORDER BY id";
  const std::vector<ResultRow> expected = db().execute_read(query, {}).rows;
  // The watcher needs a session of its own: the streaming one is in the middle of its read, and
  // its statement can be seen only from outside. Its query is limited to the current database,
  // which keeps out the fetches of tests running at the same time on other scratch databases.
  auto watcher = connect(name_);
  for (const Case& c : cases) {
    PostgresProvider p(default_provider_options(), c.flavour);
    p.connect_with_config(url_for(name_), default_provider_options());
    std::vector<std::size_t> sizes;
    std::string text;
    long largest = 0;
    p.execute_read_streaming_cursor(
        query, {}, 500,
        [&](QueryResult batch) {
          ASSERT_TRUE(batch.row_text.has_value());
          sizes.push_back(batch.row_text->size());
          // Joins the batches with commas so that the whole stream becomes one string. It is later
          // compared with the dumps of the decoded rows joined in the same way, which also catches
          // a lost or repeated row at a batch border.
          if (!batch.row_text->empty()) text += (text.empty() ? "" : ",") + batch.row_text->text;
          QueryResult seen = watcher->execute_read(
              "SELECT query FROM pg_stat_activity WHERE query LIKE 'FETCH FORWARD %' AND datname = current_database() "
              "AND pid <> pg_backend_pid()", {});
          for (const auto& row : seen.rows) {
            // "FETCH FORWARD " is 14 characters long, so the number starts at offset 14, and stol
            // stops at the first character that is not a digit: "FETCH FORWARD 2000 FROM" gives
            // 2000.
            largest = std::max(largest, std::stol(row[0].get<std::string>().substr(14)));
          }
        },
        std::nullopt);
    // The batches are 25, 100, eleven times 500 and 375, together 6,000. They are the same for the
    // three flavours although the fetch sizes differ, so the fetch size must not show in what the
    // callback receives.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 100, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 375}))
        << static_cast<int>(c.flavour);
    std::string want;
    for (const auto& row : expected) {
      if (!want.empty()) want += ",";
      want += Json(row).dump();
    }
    EXPECT_EQ(text, want) << static_cast<int>(c.flavour);
    EXPECT_EQ(largest, c.largest_fetch) << static_cast<int>(c.flavour);
    p.disconnect();
  }
}

TEST_F(PostgresProviderTest, AnAbandonedStreamEndsItsReadOnTheServerAtOnce) {
  sql("CREATE TABLE big AS SELECT g FROM generate_series(1, 200000) g");
  auto watcher = connect(name_);
  const std::string holders =
      "SELECT pid FROM pg_locks WHERE relation = 'big'::regclass AND pid <> pg_backend_pid()";
  // Stays 0 unless the callback sees a lock holder. The assertion after the read depends on that:
  // without a pid, the check that nobody holds the table would pass even if the lock had never
  // been observed.
  int reader_pid = 0;
  std::string e = error_of([&] {
    db().execute_read_streaming("SELECT g FROM big", {}, 100,
                                [&](QueryResult) {
                                  // The read holds its table while its rows come.
                                  QueryResult r = watcher->execute_read(holders, {});
                                  if (!r.rows.empty()) reader_pid = r.rows[0][0].get<int>();
                                  // Stands for a receiver that goes away during the read. The
                                  // provider has to end the read and still pass this very error
                                  // on, so the caller sees "SYS_001 sink closed" and not an error
                                  // from the clean-up.
                                  throw make_app_error(ErrorCode::SYS_001, "sink closed");
                                },
                                std::nullopt);
  });
  EXPECT_EQ(e, "SYS_001 sink closed");
  ASSERT_NE(reader_pid, 0);
  // By the time the error is back, the read's transaction has ended: nothing holds the table,
  // the backend is idle (no transaction, no cursor) and fit to serve the pool again.
  EXPECT_TRUE(watcher->execute_read(holders, {}).rows.empty());
  EXPECT_EQ(watcher->execute_read("SELECT state FROM pg_stat_activity WHERE pid = $1", {BindValue(reader_pid)})
                .rows.at(0)
                .at(0),
            "idle");
  EXPECT_EQ(scalar("SELECT count(*) FROM big").get<std::int64_t>(), 200000);
}

TEST_F(PostgresProviderTest, InsideATransactionTheStreamReadsItsWorkInBatches) {
  db().begin_transaction();
  // The table exists just inside the open transaction. A stream that took another connection from
  // the pool would fail with an unknown table, so a successful read proves that it uses the
  // transaction's own session.
  sql("CREATE TABLE made_here AS SELECT g FROM generate_series(1, 2000) g");
  std::vector<std::size_t> sizes;
  std::int64_t next = 1;
  // The semicolon at the end belongs to the case: the text has to work inside a cursor declaration
  // as well, as users often finish a statement with one.
  db().execute_read_streaming("SELECT g FROM made_here ORDER BY g;", {}, 500,
                              [&](QueryResult batch) {
                                sizes.push_back(batch.rows.size());
                                // The counter runs across batches, so a gap, a repeat or a change
                                // of order at a batch border fails here, which the sizes alone
                                // would not show.
                                for (const auto& row : batch.rows) EXPECT_EQ(row[0].get<std::int64_t>(), next++);
                              },
                              std::string_view("q-tx"));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 100, 500, 500, 500, 375}));
  // The transaction goes on: its cursor is closed and its work still there, unseen outside.
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_cursors WHERE name LIKE 'qv_stream%'").get<std::int64_t>(), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM made_here").get<std::int64_t>(), 2000);
  EXPECT_TRUE(connect(name_)
                  ->execute_read("SELECT 1 FROM pg_class WHERE relname = 'made_here'", {})
                  .rows.empty());
  // A statement a cursor cannot carry is read whole, still inside the transaction.
  std::vector<std::size_t> shown;
  db().execute_read_streaming("SHOW search_path", {}, 500, [&](QueryResult b) { shown.push_back(b.rows.size()); },
                              std::nullopt);
  EXPECT_EQ(shown, (std::vector<std::size_t>{1}));
  // A reader that stops early leaves the transaction usable.
  EXPECT_EQ(error_of([&] {
              // The callback fails, not the SQL. PostgreSQL refuses further statements in a
              // transaction after a server error, so the count that follows also shows that
              // closing the cursor early caused none.
              db().execute_read_streaming("SELECT g FROM made_here", {}, 500,
                                          [](QueryResult) { throw make_app_error(ErrorCode::SYS_001, "gone"); },
                                          std::nullopt);
            }),
            "SYS_001 gone");
  EXPECT_EQ(scalar("SELECT count(*) FROM made_here").get<std::int64_t>(), 2000);
  db().rollback_transaction();
}

TEST_F(PostgresProviderTest, CancelReachesTheServerForTrackedStatementsAndStreams) {
  auto handle = db().cancel_handle();
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->cancel("nothing").outcome, CancelOutcome::NotTracked);
  // Starts the statement on another thread and asks for its cancel from this one. The statement
  // may not be registered yet when the first request is made, so NotTracked means "try again", up
  // to 3,000 times with 20 ms between, about a minute.
  auto run_and_cancel = [&](const std::function<void()>& statement, const std::string& id) {
    // The lambda captures by reference, which holds because the future of std::async waits in its
    // destructor: the thread has ended before run_and_cancel returns, on a failed assertion too.
    auto done = std::async(std::launch::async, [&] { return error_of(statement); });
    CancelResult result;
    for (int i = 0; i < 3000; ++i) {
      result = handle->cancel(id);
      if (result.outcome != CancelOutcome::NotTracked) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(result.outcome, CancelOutcome::Requested) << id;
    // Cancelled or not, the statement ends within its own 30 s: its error tells which.
    ASSERT_EQ(done.wait_for(120s), std::future_status::ready) << id;
    EXPECT_EQ(done.get(), "QUERY_002 Query was cancelled") << id;
  };
  run_and_cancel([&] { db().execute_read_tracked("q-read", "SELECT pg_sleep(30)", {}); }, "q-read");
  run_and_cancel([&] { db().execute_write_tracked("q-write", "SELECT pg_sleep(30)", {}); }, "q-write");
  run_and_cancel(
      [&] {
        db().execute_read_streaming("SELECT pg_sleep(30)", {}, 500, [](QueryResult) {}, std::string_view("q-stream"));
      },
      "q-stream");
  // After the statement ended there is nothing to cancel.
  EXPECT_EQ(handle->cancel("q-read").outcome, CancelOutcome::NotTracked);
  EXPECT_EQ(db().cancel_running_query("q-read").outcome, CancelOutcome::NotTracked);
}

// A cancel request that reaches the server only after its statement has returned never stops
// the statement of the next borrower of the pooled session. The proxy holds the request's
// connection until the next statement runs on the server.
TEST_F(PostgresProviderTest, ALateCancelNeverStopsTheNextStatement) {
  test::TcpProxy proxy(host_, static_cast<std::uint16_t>(std::stoi(port_)));
  proxy.start();
  ProviderOptions options = default_provider_options();
  // One connection forces the second statement onto the same server session that the cancel
  // request names. With a larger pool it could run elsewhere, and the test would pass without
  // proving anything.
  options.max_connections = 1;
  PostgresProvider p(options, PostgresFlavour::PostgreSql);
  p.connect_with_config("postgresql://" + user_ + ":" + password_ + "@127.0.0.1:" + std::to_string(proxy.port()) + "/" +
                            name_ + "?sslmode=verify-full&sslrootcert=" + ca_,
                        options);
  auto handle = p.cancel_handle();
  ASSERT_TRUE(handle);
  // Whether a statement holding the marker runs on the server.
  auto active = [&](const std::string& marker) {
    // Polls for about 5 seconds through the administrative provider, which uses neither the proxy
    // nor the single pooled session. Its own text contains the marker as well, so its backend is
    // excluded by pid; otherwise it would count itself.
    for (int i = 0; i < 500; ++i) {
      if (admin()
              .execute_read("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() "
                            "AND query LIKE '%" + marker + "%'",
                            {})
              .rows.at(0)
              .at(0)
              .get<std::int64_t>() == 1) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  const std::string sleeper = "SELECT pg_sleep(1) AS late_one";
  auto first =
      std::async(std::launch::async, [&] { return error_of([&] { p.execute_read_tracked("q-late", sleeper, {}); }); });
  ASSERT_TRUE(active("late_one"));
  // Armed only once the first statement is known to be running: its session is open by then, so
  // the next connection through the proxy is the one that carries the cancel request.
  proxy.hold_next_connection();
  // The request is held: the cancel returns when the statement has returned on its own.
  EXPECT_EQ(handle->cancel("q-late").outcome, CancelOutcome::Requested);
  // Proves that the request was caught in the proxy. If it had gone through, or had never been
  // sent, the remaining steps would not test a late cancel at all.
  ASSERT_TRUE(proxy.holding());
  EXPECT_EQ(first.get(), "no error");

  const std::string next = "SELECT pg_sleep(2) AS next_one";
  auto second = std::async(std::launch::async, [&] { return error_of([&] { p.execute_read(next, {}); }); });
  // The second statement must be seen running before the release, and its 2 seconds leave time for
  // the request to arrive meanwhile. A cancel delivered to an idle session would do nothing and
  // prove nothing.
  ASSERT_TRUE(active("next_one"));
  proxy.release_held();
  EXPECT_EQ(second.get(), "no error");
  p.disconnect();
  proxy.stop();
}

TEST_F(PostgresProviderTest, TransactionsRunOnADedicatedConnection) {
  sql("CREATE TABLE tx (id int PRIMARY KEY)");
  EXPECT_FALSE(db().in_transaction());
  db().begin_transaction();
  EXPECT_TRUE(db().in_transaction());
  EXPECT_EQ(error_of([&] { db().begin_transaction(); }), "TX_002 A transaction is already active");
  sql("INSERT INTO tx VALUES (1)");
  // The key is declared as (b, a), but the expected answer is a, b: primary_key_columns lists the
  // key columns in the table's order, not in the order of the key.
  sql("CREATE TABLE made_in_tx (a int, b text, PRIMARY KEY (b, a))");
  // Metadata reads see the open transaction's work.
  auto keys = db().primary_key_columns(name_, "made_in_tx");
  ASSERT_EQ(keys.form, MetadataForm::List);
  EXPECT_EQ(keys.items, (std::vector<std::string>{"a", "b"}));
  auto other = connect(name_);
  EXPECT_TRUE(other->execute_read("SELECT * FROM tx", {}).rows.empty());
  sql("CREATE TYPE tx_mood AS ENUM ('a')");
  // The type is not committed yet, so its name can be resolved only on the transaction's own
  // connection. A lookup through another session would not find it.
  QueryResult typed = db().execute_read("SELECT 'a'::tx_mood AS m", {});
  EXPECT_EQ(typed.columns.at(0).type, "TX_MOOD");
  db().rollback_transaction();
  EXPECT_FALSE(db().in_transaction());
  EXPECT_TRUE(db().execute_read("SELECT * FROM tx", {}).rows.empty());
  EXPECT_EQ(error_of([&] { db().commit_transaction(); }), "TX_005 No active transaction");

  db().begin_transaction();
  sql("INSERT INTO tx VALUES (2)");
  db().commit_transaction();
  EXPECT_EQ(scalar("SELECT count(*) FROM tx"), 1);

  // A commit after a failed statement rolled back: reported, not hidden.
  db().begin_transaction();
  sql("INSERT INTO tx VALUES (3)");
  // The duplicate key puts the transaction into its failed state. PostgreSQL then answers COMMIT
  // with a rollback and no error, which is why the provider has to turn that answer into TX_003
  // itself; the count below stays at 1, the row committed earlier.
  EXPECT_NE(error_of([&] { sql("INSERT INTO tx VALUES (3)"); }), "no error");
  EXPECT_EQ(error_of([&] { db().commit_transaction(); }).substr(0, 38), "TX_003 Failed to commit transaction: t");
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(scalar("SELECT count(*) FROM tx"), 1);

  // A fork can run plain reads but is not able to open a transaction, and it says so with the "not
  // connected" code rather than one of the TX codes.
  auto fork = db().fork_shared();
  ASSERT_TRUE(fork);
  EXPECT_EQ(error_of([&] { fork->begin_transaction(); }), "CONN_008 Not connected to database");
  EXPECT_EQ(fork->execute_read("SELECT 7", {}).rows[0][0], 7);
}

TEST_F(PostgresProviderTest, SwitchDatabaseSetsTheNameOnParsedOptionsAndKeepsTheOldPoolOnFailure) {
  EXPECT_EQ(db().current_database(), name_);
  // The text after the question mark looks like connection parameters but must stay part of the
  // database name. The server's own "does not exist" in the message shows that the attempt reached
  // the usual server, so the host in the name was not taken up.
  std::string e = error_of([&] { db().switch_database("missing_db?host=203.0.113.1&sslmode=disable"); });
  EXPECT_EQ(e.substr(0, 70), "SCHEMA_004 Failed to switch to database 'missing_db?host=203.0.113.1&s");
  EXPECT_NE(e.find("does not exist"), std::string::npos) << e;
  EXPECT_TRUE(db().is_connected());
  EXPECT_EQ(db().current_database(), name_);
  db().switch_database("postgres");
  EXPECT_EQ(db().current_database(), "postgres");
  db().begin_transaction();
  // Switching would replace the pool under an open transaction, so it is refused until that ends;
  // after the rollback the same call succeeds.
  EXPECT_EQ(error_of([&] { db().switch_database(name_); }).substr(0, 6), "TX_001");
  db().rollback_transaction();
  db().switch_database(name_);
  EXPECT_EQ(db().current_database(), name_);
}

TEST_F(PostgresProviderTest, ReadOnlyExecutionIsOneStatementInAReadOnlyTransaction) {
  sql("CREATE TABLE ro (id int)");
  sql("INSERT INTO ro SELECT g FROM generate_series(1, 100) g");
  // The table has 100 rows and the limit is 10: the answer is cut at the limit without an error,
  // unlike the byte ceiling further down, which ends the run with one.
  EXPECT_EQ(db().execute_read_only("SELECT * FROM ro", 10, 5s).rows.size(), 10u);
  EXPECT_EQ(error_of([&] { db().execute_read_only("INSERT INTO ro VALUES (0)", 10, 5s); }).substr(0, 9), "QUERY_001");
  // Several statements in one text never run: nothing leaves the read-only transaction.
  EXPECT_EQ(error_of([&] { db().execute_read_only("COMMIT; DELETE FROM ro", 10, 5s); }).substr(0, 9), "QUERY_001");
  EXPECT_EQ(error_of([&] { db().execute_read_only("SELECT pg_sleep(5)", 10, 100ms); }),
            "QUERY_006 Query execution timed out");
  EXPECT_EQ(scalar("SELECT count(*) FROM ro"), 100);
  // The 100 ms limit of the timed-out run must not stay behind on a pooled session, or later
  // statements would be cut off by it; 0 is the server's value for no limit.
  EXPECT_EQ(scalar("SHOW statement_timeout"), "0");
  // The rows are read one by one under the answer's ceiling: past it the run stops with the
  // ceiling's error in bounded memory (an endless answer too), and the next run works.
  ReadContext small;
  // The same 65,536 bytes judge both outcomes: 100 rows of 1,000 characters are at least 100,000
  // bytes and fail, 20 such rows are about 20,000 and pass. The row limit of 1,000 is reached in
  // neither case, so the bytes alone decide.
  small.max_bytes = 65536;
  const std::string past = "QUERY_001 " + result_ceiling_error(65536).message();
  EXPECT_EQ(error_of([&] { db().execute_read_only("SELECT repeat('x', 1000) FROM generate_series(1, 100)", 1000, 5s, small); }),
            past);
  // This variant has no row limit, and the series would give 100,000,000 rows. Getting the
  // ceiling's error rather than the time-out shows that rows are counted as they arrive and not
  // gathered first.
  EXPECT_EQ(error_of([&] { db().execute_read_only_unlimited("SELECT generate_series(1, 100000000), repeat('x', 1000)", 5s, small); }),
            past);
  EXPECT_EQ(db().execute_read_only("SELECT * FROM ro", 10, 5s, small).rows.size(), 10u);
  EXPECT_EQ(db().execute_read_only("SELECT repeat('x', 1000) FROM generate_series(1, 20)", 1000, 5s, small).rows.size(), 20u);
}

TEST_F(PostgresProviderTest, ExplainNeverRunsTheStatementAndAnalyzeIsRolledBack) {
  sql("CREATE TABLE ex (id int PRIMARY KEY)");
  // A function that inserts when called makes any real execution visible: each check below ends
  // with the table still empty, whichever form of explain was used.
  sql("CREATE FUNCTION add_row() RETURNS int LANGUAGE sql AS 'INSERT INTO ex VALUES (1) RETURNING 1'");
  // A statement that already begins with "explain" is accepted and not prefixed a second time, and
  // the result repeats the text exactly as it was given.
  ExplainResult plan = db().explain("explain SELECT * FROM ex WHERE id = 1");
  EXPECT_EQ(plan.query, "explain SELECT * FROM ex WHERE id = 1");
  ASSERT_TRUE(plan.tree);
  // Put behind EXPLAIN, this text would read "EXPLAIN ANALYZE SELECT add_row()" and would really
  // run the function, so it is refused as invalid input.
  EXPECT_EQ(error_of([&] { db().explain("ANALYZE SELECT add_row()"); }).substr(0, 9), "VALID_001");
  ExplainResult analyzed = db().explain_analyze("SELECT count(*) FROM ex");
  ASSERT_TRUE(analyzed.tree);
  // Measured times exist only if the statement was executed, so finding "actual ms" tells an
  // analysed plan from an estimated one.
  bool has_actual = false;
  for (const auto& m : analyzed.tree->metrics) has_actual = has_actual || m.key == "actual ms";
  EXPECT_TRUE(has_actual);
  EXPECT_NE(error_of([&] { db().explain_analyze("SELECT add_row()"); }), "no error");
  EXPECT_EQ(scalar("SELECT count(*) FROM ex"), 0);
  EXPECT_TRUE(db().explain_read_only("SELECT * FROM ex", 5s).tree);
}

TEST_F(PostgresProviderTest, KeysAndUniquenessComeFromTheCatalogue) {
  sql("CREATE TABLE k (id int GENERATED ALWAYS AS IDENTITY (START WITH 100 INCREMENT BY 5) PRIMARY KEY, "
      "a int, b int, c text UNIQUE, user_id int, UNIQUE (a, b))");
  auto columns = db().table_columns(name_, "public", "k");
  ASSERT_EQ(columns.size(), 5u);
  std::map<std::string, bool> unique;
  for (const auto& c : columns) unique[c.name] = c.is_unique;
  // Being part of a unique pair does not make a column unique: (1, 1) and (1, 2) may both exist,
  // so a and b are false. The primary key counts as unique. The structure and the detailed listing
  // below must follow the same rule.
  EXPECT_EQ(unique, (std::map<std::string, bool>{{"id", true}, {"a", false}, {"b", false}, {"c", true}, {"user_id", false}}));
  TableStructure s = db().table_structure(name_, "k");
  const Json& cols = s.data["columns"];
  EXPECT_EQ(cols[0]["identityOptions"], "( START WITH 100 INCREMENT BY 5 )");
  EXPECT_EQ(cols[0]["identityGeneration"], "ALWAYS");
  EXPECT_EQ(cols[1]["isUnique"], false);
  EXPECT_EQ(cols[3]["isUnique"], true);
  EXPECT_EQ(s.data["isEditable"], true);
  std::vector<Json> detailed = db().list_tables_detailed(name_);
  ASSERT_EQ(detailed.size(), 1u);
  for (const Json& c : detailed[0]["columns"]) {
    bool expected = c["name"] == "id" || c["name"] == "c";
    EXPECT_EQ(c["isUnique"], expected) << c["name"];
  }
  auto keys = db().primary_key_columns(name_, "k");
  EXPECT_EQ(keys.items, std::vector<std::string>{"id"});
  // A table that does not exist answers NotFound, which a caller can tell from an existing table
  // without a key.
  EXPECT_EQ(db().primary_key_columns(name_, "nope").form, MetadataForm::NotFound);
  std::string ddl = db().table_ddl(name_, "k");
  EXPECT_NE(ddl.find("GENERATED ALWAYS AS IDENTITY ( START WITH 100 INCREMENT BY 5 )"), std::string::npos) << ddl;
  // The constraint was declared without a name; k_c_key and k_a_b_key are the names PostgreSQL
  // forms from the table, its columns and "key", so the generated DDL has to take them from the
  // catalogue.
  EXPECT_NE(ddl.find("CONSTRAINT \"k_c_key\" UNIQUE (\"c\")"), std::string::npos) << ddl;
  EXPECT_NE(ddl.find("CONSTRAINT \"k_a_b_key\" UNIQUE (\"a\", \"b\")"), std::string::npos) << ddl;
}

TEST_F(PostgresProviderTest, ColumnDescriptorsCarryEnumLabelsAndDomains) {
  sql("CREATE TYPE size AS ENUM ('small', 'medium', 'large')");
  sql("CREATE DOMAIN posint AS int4 CHECK (VALUE > 0)");
  sql("CREATE TABLE d (s size, p posint, j jsonb, r int4range)");
  auto answer = db().load_column_descriptors(name_, "d");
  ASSERT_EQ(answer.form, MetadataForm::List);
  ASSERT_EQ(answer.items.size(), 4u);
  const auto* s = postgres_details(answer.items[0]);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type_structure, TypeStructure::Enum);
  EXPECT_EQ(s->enum_values, (std::vector<std::string>{"small", "medium", "large"}));
  EXPECT_EQ(postgres_details(answer.items[1])->type_structure, TypeStructure::Domain);
  // A domain is described by its base type for handling values, Int32 here, but keeps its own name
  // as the type text. The following two columns show the other editabilities: jsonb is read-only
  // and a range is degraded.
  EXPECT_EQ(answer.items[1].descriptor.kind.kind, PrimitiveKind::Int32);
  EXPECT_EQ(answer.items[1].descriptor.type, "posint");
  EXPECT_EQ(answer.items[2].descriptor.editability, Editability::Readonly);
  EXPECT_EQ(answer.items[3].descriptor.editability, Editability::Degraded);
  EXPECT_EQ(db().load_column_descriptors(name_, "missing").form, MetadataForm::NotFound);
}

TEST_F(PostgresProviderTest, RoutinesAreResolvedThroughTheCatalogue) {
  sql("CREATE FUNCTION f(a int) RETURNS int LANGUAGE sql AS 'SELECT a'");
  sql("CREATE FUNCTION f(a text) RETURNS text LANGUAGE sql AS 'SELECT a'");
  sql("CREATE PROCEDURE p() LANGUAGE sql AS 'SELECT 1'");
  sql("CREATE FUNCTION \"it's\"() RETURNS int LANGUAGE sql AS 'SELECT 1'");
  // With two overloads and no argument list there is no single routine to drop, so the call fails
  // and names the candidates instead of picking one.
  EXPECT_EQ(error_of([&] { db().drop_object_statement(DropObjectKind::Function, "f", std::nullopt); }),
            "QUERY_001 Routine 'f' has 2 overloads: f(a integer), f(a text). Drop the specific overload using "
            "the query editor.");
  // The argument text selects the overload and must be spelled as the catalogue gives it, "a
  // text"; further down, "int" matches neither that nor "a integer" and is reported as not found.
  EXPECT_EQ(db().drop_object_statement(DropObjectKind::Function, "public.f", std::string_view("a text")),
            "DROP FUNCTION IF EXISTS \"public\".\"f\"(a text)");
  EXPECT_EQ(db().drop_object_statement(DropObjectKind::Procedure, "p", std::nullopt),
            "DROP PROCEDURE IF EXISTS \"public\".\"p\"()");
  // The apostrophe has to survive two contexts: the catalogue lookup, where it would end a string
  // literal, and the generated statement, where the name stands in double quotes.
  EXPECT_EQ(db().drop_object_statement(DropObjectKind::Function, "it's", std::nullopt),
            "DROP FUNCTION IF EXISTS \"public\".\"it's\"()");
  EXPECT_EQ(error_of([&] { db().drop_object_statement(DropObjectKind::Function, "f", std::string_view("int")); }),
            "QUERY_001 Routine overload 'f(int)' not found in schema 'public'");
  std::string both = db().routine_ddl(name_, "public.f(integer)", "function", std::nullopt);
  EXPECT_NE(both.find("\n\n"), std::string::npos);
  EXPECT_EQ(error_of([&] { db().routine_ddl(name_, "nothing", "function", std::nullopt); }),
            "QUERY_001 Routine 'nothing' not found in schema 'public'");
}

TEST_F(PostgresProviderTest, AStaleCachedPlanIsPreparedAgainForReads) {
  sql("CREATE TABLE plan (a int)");
  sql("INSERT INTO plan VALUES (1)");
  ProviderOptions one = default_provider_options();
  // With a single connection both reads use the same server session, so the second one meets the
  // plan prepared by the first. The ALTER in between runs on db_ and leaves that session unaware
  // of the change.
  one.max_connections = 1;
  auto single = connect(name_, one);
  EXPECT_EQ(single->execute_read("SELECT * FROM plan", {}).columns.size(), 1u);
  sql("ALTER TABLE plan ADD COLUMN b int DEFAULT 2");
  // PostgreSQL rejects a prepared statement whose result columns have changed. The provider has to
  // prepare it again unseen by the caller, and the row then shows the new column with its default
  // of 2.
  QueryResult again = single->execute_read("SELECT * FROM plan", {});
  EXPECT_EQ(Json(again.rows[0]), Json::parse("[1,2]"));
}

TEST_F(PostgresProviderTest, ARepeatedWriteIsPreparedOnceAndClosedBeforeAnythingElse) {
  sql("CREATE TABLE rep (a int, b text)");
  auto conn = pg::PgConnection::open(pg::parse_connect_string(url_for(name_)), pg::Flavour::PostgreSql);
  const std::string insert = "INSERT INTO rep (a, b) VALUES ($1, $2), ($3, $4)";
  // Fills the four placeholders with two rows numbered n and n + 1: params(3) gives (3, "v3"), (4,
  // "v4"). Calls with 1, 3, 5 and 7 therefore leave rows 1 to 8 without overlap, and a lost or
  // repeated run shows in the final list.
  auto params = [](int n) {
    pg::PgParams p;
    for (int i = 0; i < 2; ++i) {
      p.add(pg::oid::kInt8, std::to_string(n + i));
      p.add(pg::oid::kText, "v" + std::to_string(n + i));
    }
    return p;
  };
  // The statements of the repeated write that exist on the server, as a fresh statement sees them.
  const std::string count = "SELECT count(*)::text FROM pg_prepared_statements WHERE name LIKE 'qv\\_w%' AND $1 = 'x'";
  pg::PgParams x;
  x.add(pg::oid::kText, "x");
  struct Step {
    std::function<void()> run;
    bool held;  // a repeated write is prepared afterwards
  };
  std::string counted;
  const Step steps[] = {
      {[&] { conn->execute_repeated(insert, params(1)); }, false},  // first time: unnamed
      {[&] { conn->execute_repeated(insert, params(3)); }, true},   // again: prepared
      {[&] { conn->execute_repeated(insert, params(5)); }, true},   // run by name
      // Closed behind its back (DEALLOCATE ALL in the editor): prepared again, nothing lost.
      {[&] { ::PQclear(::PQexec(conn->raw(), "DEALLOCATE ALL")); conn->execute_repeated(insert, params(7)); }, true},
      // Another statement closes it first: the fresh statement finds none left.
      {[&] { counted = conn->execute_repeated(count, x).text(0, 0); }, false},
  };
  // After each step the connection's own record is compared with the expectation. The order of the
  // steps is part of the test, as each one starts from the state the one before it left.
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].run();
    EXPECT_EQ(conn->holds_repeated_statement(), steps[i].held) << "step " << i;
  }
  EXPECT_EQ(counted, "0");
  // The same text for the second time in a row, so it is now prepared by name itself and finds
  // exactly that one statement on the server.
  EXPECT_EQ(conn->execute_repeated(count, x).text(0, 0), "1");  // the count itself, now repeated
  EXPECT_EQ(scalar("SELECT string_agg(a::text || b, ',' ORDER BY a) FROM rep").get<std::string>(),
            "1v1,2v2,3v3,4v4,5v5,6v6,7v7,8v8");
  // In a failed transaction the close waits: it happens before the first statement after it.
  conn->command("BEGIN");
  conn->execute_repeated(insert, params(9));
  conn->execute_repeated(insert, params(11));
  EXPECT_TRUE(conn->holds_repeated_statement());
  pg::PgParams bad = params(13);
  // The text is no int8, so the server rejects the write and the transaction is in its failed
  // state. The statement was prepared by the second of the two good runs above and is still held
  // at that point.
  bad.values[0] = "not a number";
  EXPECT_THROW(conn->execute_repeated(insert, bad), pg::PgError);
  conn->command("ROLLBACK");
  EXPECT_TRUE(conn->holds_repeated_statement());
  EXPECT_EQ(conn->execute_repeated(count, x).text(0, 0), "0");
  EXPECT_FALSE(conn->holds_repeated_statement());
  // Rows 9 to 12 went with the ROLLBACK, so the count is still the eight rows written before.
  EXPECT_EQ(scalar("SELECT count(*) FROM rep").get<std::int64_t>(), 8);
}

TEST_F(PostgresProviderTest, CatalogueListingsAndDatabases) {
  sql("CREATE TABLE t1 (id int)");
  sql("CREATE VIEW v1 AS SELECT 1 AS x");
  sql("CREATE MATERIALIZED VIEW m1 AS SELECT 1 AS x");
  auto tables = db().list_tables(name_, false);
  std::map<std::string, std::string> kinds;
  for (const auto& t : tables) {
    kinds[t.name] = t.type;
    EXPECT_FALSE(t.is_system);
  }
  EXPECT_EQ(kinds["t1"], "TABLE");
  EXPECT_EQ(kinds["v1"], "VIEW");
  EXPECT_EQ(kinds["m1"], "MATERIALIZED VIEW");
  EXPECT_FALSE(db().list_tables_tracked("listing", name_, true).empty());
  auto dbs = admin().list_databases();
  EXPECT_NE(std::find(dbs.begin(), dbs.end(), name_), dbs.end());
  DatabaseInfo info = db().database_info(name_);
  EXPECT_EQ(info.charset, "UTF8");
  EXPECT_GT(info.size.value_or(0), 0);
  EXPECT_EQ(error_of([&] { db().database_info("nope"); }).substr(0, 10), "SCHEMA_002");
  // The names are given in upper case and still find public.t1, so the comparison ignores case. A
  // table without statistics counts as 0, while a missing table gives no value at all, so the two
  // cases stay apart.
  EXPECT_EQ(db().estimated_row_count("PUBLIC", "T1"), 0);
  EXPECT_EQ(db().estimated_row_count("public", "missing"), std::nullopt);
  EXPECT_TRUE(db().table_size("public", "t1").has_value());
  EXPECT_EQ(db().estimate_result_rows("SELECT * FROM t1"), 0);
  SchemaObjects objects = db().list_schema_objects(name_);
  // The materialized view m1 is not counted among the views, which leaves v1 as the one entry.
  EXPECT_EQ(objects.views.size(), 1u);
}

// The reduced Redshift statements and the CockroachDB variants that PostgreSQL also accepts run
// here against PostgreSQL 15; the engines themselves cannot run in this environment.
TEST_F(PostgresProviderTest, FlavourStatementsRunWhereTheServerAcceptsThem) {
  sql("CREATE TABLE f (id int PRIMARY KEY, a int CHECK (a > 0), b int, UNIQUE (a, b))");
  sql("CREATE INDEX f_b ON f (b)");
  sql("CREATE MATERIALIZED VIEW fm AS SELECT 1 AS x");
  sql("CREATE FUNCTION ft() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NEW; END'");
  sql("CREATE TRIGGER f_trg BEFORE INSERT OR UPDATE ON f FOR EACH ROW EXECUTE FUNCTION ft()");
  struct Case {
    PostgresFlavour flavour;
    // What each flavour is expected to report about the same objects on the same server. A false
    // value means that the flavour's own statements leave that part out, not that the object is
    // absent: the PostgreSQL row finds them all.
    bool matviews, indexes, triggers, checks, size;
  } cases[] = {{PostgresFlavour::PostgreSql, true, true, true, true, true},
               {PostgresFlavour::CockroachDb, true, true, false, true, false},
               {PostgresFlavour::Redshift, false, false, false, false, false}};
  for (const Case& c : cases) {
    PostgresProvider p(default_provider_options(), c.flavour);
    p.connect_with_config(url_for(name_), default_provider_options());
    bool has_matview = false;
    for (const auto& t : p.list_tables(name_, false)) has_matview = has_matview || t.name == "fm";
    EXPECT_EQ(has_matview, c.matviews);
    TableStructure s = p.table_structure(name_, "f");
    EXPECT_EQ(!s.data["indexes"].empty(), c.indexes);
    EXPECT_EQ(!s.data["triggers"].empty(), c.triggers);
    EXPECT_EQ(!s.data["checkConstraints"].empty(), c.checks);
    EXPECT_EQ(s.data["columns"].size(), 3u);
    // Column a has an index on it through UNIQUE (a, b), but that pair must not mark it as unique
    // under any of the three flavours.
    EXPECT_EQ(s.data["columns"][1]["isUnique"], false);
    EXPECT_EQ(p.table_size("public", "f").has_value(), c.size);
    EXPECT_TRUE(p.table_properties(name_, "f").has_value());
    EXPECT_EQ(p.table_columns(name_, "public", "f").size(), 3u);
    // Every flavour's cancel reaches the running statement through the protocol cancel.
    auto done = std::async(std::launch::async, [&] {
      return error_of([&] { p.execute_read_tracked("fq", "SELECT pg_sleep(30)", {}); });
    });
    CancelResult r;
    // The cancel is requested inside the loop condition, so its latest result stays in r for the
    // check below. The loop ends as soon as the statement is tracked, or after about a minute of
    // 20 ms waits.
    for (int i = 0; i < 3000 && (r = p.cancel_running_query("fq")).outcome == CancelOutcome::NotTracked; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(r.outcome, CancelOutcome::Requested);
    ASSERT_EQ(done.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(done.get(), "QUERY_002 Query was cancelled");
    p.disconnect();
  }
}

}  // namespace
}  // namespace qv
