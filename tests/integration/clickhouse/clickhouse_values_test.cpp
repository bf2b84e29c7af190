// Every column type of the ClickHouse 18.16 test server, extremes included, read through
// db_queries_execute, the grid stream and rows_list: each cell is what clickhouse-client prints
// for it (64-bit integers and decimals, also inside arrays, with all their digits; NaN and the
// infinities as the server names them; negative zero with its sign), and 64-bit integers given as
// parameters reach the server exactly.
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/client_text.hpp"
#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"
#include "support/query_exec.hpp"
#include "support/text/base64.hpp"
#include "support/text/hex.hpp"

namespace qv::test {
namespace {

// Tests a ClickHouse connection end to end by comparing two readings of the same table: the one
// the application answers over IPC and the one clickhouse-client prints. The fixture creates a
// database for the running test, builds table v from columns() and fills it from rows(); both
// lists are matched by position, so they must change together. Values go in through SQL or the row
// commands and come back through client_rows, which does not pass through the code under test.
// Column 0 of v is id, which columns() leaves out, so cell c of a row belongs to columns()[c - 1].
// Tests that need other shapes add their own tables to the same database, and TearDown drops it
// whole.
struct Column {
  std::string name;
  std::string type;
};

// The order here fixes the column order of table v and must follow the tuples in rows(). Tests
// also use positions directly: f64 is the tenth entry, so it is cell 10 of a row once id has taken
// cell 0. The names serve as keys too, in filters, in written data and in the set of columns kept
// out of an update.
const std::vector<Column>& columns() {
  static const std::vector<Column> kColumns = {
      {"i8", "Int8"},        {"u8", "UInt8"},          {"i16", "Int16"},        {"u16", "UInt16"},
      {"i32", "Int32"},      {"u32", "UInt32"},        {"i64", "Int64"},        {"u64", "UInt64"},
      {"f32", "Float32"},    {"f64", "Float64"},       {"d32", "Decimal(9, 2)"}, {"d64", "Decimal(18, 3)"},
      {"d128", "Decimal(38, 12)"}, {"s", "String"},    {"fs", "FixedString(2)"}, {"d", "Date"},
      {"dt", "DateTime"},    {"u", "UUID"},            {"e8", "Enum8('a' = -128, 'b' = 127)"},
      {"e16", "Enum16('x' = -32768, 'y' = 32767)"},   {"ad", "Array(Decimal(18, 3))"},
      {"ai", "Array(Int64)"}, {"af", "Array(Float64)"}, {"as", "Array(String)"},
      {"ni", "Nullable(Int64)"}, {"nf", "Nullable(Float64)"}, {"t", "Tuple(UInt8, String)"},
  };
  return kColumns;
}

// Each tuple is an id followed by one value per entry of columns(). Row 1 holds upper ends, row 2
// lower ends, empty texts, empty arrays and NULLs, row 3 values that are easily rounded or lose
// their sign. 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, and
// 9223372036854775808 is one past the signed 64-bit range. Other tests rely on there being three
// rows with ids 1 to 3, whose sum is 6.
const std::vector<std::string>& rows() {
  static const std::vector<std::string> kRows = {
      "(1, 127, 255, 32767, 65535, 2147483647, 4294967295, 9223372036854775807, 18446744073709551615, "
      "3.4028235e38, 1.7976931348623157e308, 9999999.99, 999999999999999.999, "
      "99999999999999999999999999.999999999999, 'ünï ☃', 'ab', '2105-12-31', '2100-01-01 00:00:00', "
      "'ffffffff-ffff-ffff-ffff-ffffffffffff', 'b', 'y', [123456789012345.678, 1.5, -0.001], "
      "[9223372036854775807, -9223372036854775808], [1.5, nan, inf, -inf], ['a', 'b'], 9007199254740993, nan, (255, 'z'))",
      "(2, -128, 0, -32768, 0, -2147483648, 0, -9223372036854775808, 0, -3.4028235e38, -1.7976931348623157e308, "
      "-9999999.99, -999999999999999.999, -99999999999999999999999999.999999999999, '', '', '1970-01-01', "
      "'1970-01-01 00:00:00', '00000000-0000-0000-0000-000000000000', 'a', 'x', [], [], [], [], NULL, NULL, (0, ''))",
      "(3, 0, 1, 0, 1, 0, 1, 9007199254740993, 9223372036854775808, 0.1, -0., 0.01, 0.001, "
      "0.000000000001, 'x', 'zz', '2024-02-29', '2024-02-29 12:34:56', '123e4567-e89b-12d3-a456-426614174000', "
      "'a', 'y', [0], [0], [0.25], [''], -9007199254740993, inf, (1, 'x'))",
  };
  return kRows;
}

// A nested cell written as the client writes it: texts of String columns quoted, the rest bare.
std::string nested_text(const Json& v, bool quote_strings) {
  // The elements are joined without brackets, since the caller adds them around the outermost
  // array. An inner array would therefore lose its own brackets, which is enough for the one-level
  // arrays in columns().
  if (v.is_array()) {
    std::string out;
    for (const Json& e : v) out += (out.empty() ? "" : ",") + nested_text(e, quote_strings);
    return out;
  }
  // With quote_strings false a string comes out bare. That lets a number carried as text to keep
  // its digits, such as 9223372036854775807, compare equal to the unquoted number the client
  // prints inside an array.
  if (v.is_string()) return quote_strings ? "'" + v.get<std::string>() + "'" : v.get<std::string>();
  // The plain format gives the shortest text that reads back to the same double, so 0.25 becomes
  // 0.25, and NaN and the infinities become nan, inf and -inf.
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  return v.dump();
}

class ClickHouseValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER(host, "QV_TEST_CLICKHOUSE_HOST");
    QV_REQUIRE_SERVER(port, "QV_TEST_CLICKHOUSE_PORT");
    QV_REQUIRE_SERVER(tcp_port, "QV_TEST_CLICKHOUSE_TCP_PORT");
    QV_REQUIRE_SERVER(user, "QV_TEST_CLICKHOUSE_USER");
    QV_REQUIRE_SERVER(password, "QV_TEST_CLICKHOUSE_PASSWORD");
    // The process id keeps test programs running at the same time apart, and the counter does so
    // for tests within one process. The name consists of letters, digits and underscores, so it
    // can stand unquoted in SQL and contains no braces that would upset the format strings built
    // from it.
    database = "qv_chv_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    Json config = {{"type", "clickhouse"},
                   {"host", host},
                   {"port", std::stoi(port)},
                   {"auth", {{"type", "password"}, {"username", user}, {"password", password}}}};
    // TearDown looks at id to decide whether there is anything to drop, so it must stay empty
    // until the connection exists.
    id = ipc.ok("connections_create", {{"data", {{"name", "ch values"}, {"type", "clickhouse"}, {"config", config}}}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    exec("CREATE DATABASE " + database);
    // id comes first and is the sort key. The one-column shift between a result row and columns()
    // used throughout the tests starts here.
    std::string create = "CREATE TABLE " + database + ".v (id UInt32";
    for (const Column& c : columns()) create += ", " + c.name + " " + c.type;
    exec(create + ") ENGINE = MergeTree ORDER BY id");
    std::string insert = "INSERT INTO " + database + ".v VALUES ";
    for (std::size_t i = 0; i < rows().size(); ++i) insert += (i ? ", " : "") + rows()[i];
    exec(insert);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped early, so an empty id means no connection
    // was created. IF EXISTS covers a stop between creating the connection and creating the
    // database.
    if (!id.empty()) ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "DROP DATABASE IF EXISTS " + database}});
  }
  Json exec(const std::string& sql, Json options = nullptr) {
    return exec_sql(ipc, id, sql, options);
  }
  // The client speaks the native protocol and so takes tcp_port, while the connection under test
  // is configured with port. The values are put in single quotes for the shell, so none of them
  // may contain one.
  std::string client_command() const {
    return "clickhouse-client --host '" + host + "' --port '" + tcp_port + "' --user '" + user + "' --password '" +
           password + "'";
  }
  // The statement travels inside double quotes on a shell command line, so it must not contain a
  // double quote, a dollar sign or a backtick. TSVRaw writes values without escaping, so a tab or
  // line break within a cell would be taken for a separator; tests with arbitrary bytes select
  // hex() for that reason.
  std::vector<std::vector<std::string>> client_rows(const std::string& sql) {
    return split_rows(command_output(client_command() + " --format TSVRaw -q \"" + sql + "\""), '\t', '\n');
  }
  // Compares cell by cell so that a failure names the path, row and column. The ASSERT lines leave
  // this helper but not the test that called it, so a wrong row count on one path still lets the
  // next path be compared.
  void expect_rows_match(const Json& got, const std::vector<std::vector<std::string>>& printed, const std::string& path) {
    ASSERT_EQ(got.size(), printed.size()) << path << " " << got.dump();
    for (std::size_t r = 0; r < printed.size(); ++r) {
      ASSERT_EQ(got[r].size(), columns().size() + 1) << path;
      ASSERT_EQ(printed[r].size(), columns().size() + 1) << path;
      for (std::size_t c = 0; c < printed[r].size(); ++c) {
        const Json& cell = got[r][c];
        const std::string type = c == 0 ? "UInt32" : columns()[c - 1].type;
        bool same = false;
        // Arrays are rebuilt as the client's text before comparing: the cell ["a", "b"] of
        // Array(String) becomes ['a','b'], while elements of other types stay unquoted. The
        // is_array test comes first, so an array delivered as one ready-made string counts as a
        // mismatch.
        if (type.rfind("Array(", 0) == 0) {
          same = cell.is_array() && "[" + nested_text(cell, type.find("String") != std::string::npos) + "]" == printed[r][c];
        } else if (type.rfind("Tuple(", 0) == 0) {
          // This fits the one tuple type in columns(), Tuple(UInt8, String). The first member must
          // arrive as a JSON number, because dump() would put double quotes around a string; 255
          // and z give (255,'z').
          same = cell.is_array() && cell.size() == 2 && "(" + cell[0].dump() + ",'" + cell[1].get<std::string>() + "')" == printed[r][c];
        } else {
          // The last argument is the text the client prints for NULL, so that a null cell can be
          // told from a String with ordinary content.
          same = cell_matches(cell, printed[r][c], "ᴺᵁᴸᴸ");
        }
        EXPECT_TRUE(same) << path << " row " << r + 1 << " column " << (c == 0 ? "id" : columns()[c - 1].name) << ": "
                          << cell.dump() << " but the client prints " << printed[r][c];
      }
    }
  }

  // GoogleTest builds a new fixture object for each test, so the counter has to be static to go on
  // rising from one test to the next.
  static inline int counter = 0;
  IpcHarness ipc;
  std::string host, port, tcp_port, user, password, database, id;
};

// The client's output is read once and serves as the reference for three paths: a plain query, the
// table page and the stream. Its row count is asserted first, because without a reference the
// later comparisons would say nothing about the values.
TEST_F(ClickHouseValuesTest, EveryTypeReadsAsTheClientPrintsIt) {
  const auto printed = client_rows("SELECT * FROM " + database + ".v ORDER BY id");
  ASSERT_EQ(printed.size(), rows().size()) << "clickhouse-client printed nothing";

  Json result = exec("SELECT * FROM " + database + ".v ORDER BY id");
  expect_rows_match(result["rows"], printed, "db_queries_execute");
  // Negative zero keeps its sign (the client prints -0).
  ASSERT_TRUE(result["rows"][2][10].is_number_float()) << result["rows"][2][10].dump();
  // The sign bit is read directly because -0.0 == 0.0 is true, so an ordinary comparison would
  // accept a zero that had lost its sign.
  EXPECT_TRUE(std::signbit(result["rows"][2][10].get<double>()));

  Json page = ipc.ok("rows_list", {{"connectionId", id},
                                   {"databaseName", database},
                                   {"table", "v"},
                                   {"pageSize", 100},
                                   {"orderBy", Json::array({{{"column", "id"}, {"direction", "ASC"}}})}});
  expect_rows_match(page["rows"], printed, "rows_list");

  ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                       {"query", "SELECT * FROM " + database + ".v ORDER BY id"},
                                       {"options", {{"queryId", unique_run_id("ch-values-stream")}}},
                                       {"onEvent", 1}});
  Json streamed = Json::array();
  // The stream may split its rows over several messages and sends other kinds beside them, so the
  // rows are joined in order of arrival before they are compared as one result. The number 1 is
  // the channel passed as onEvent.
  for (const Json& m : ipc.host->channel_messages(1)) {
    if (m["type"] == "rows") {
      for (const Json& row : m["data"]["rows"]) streamed.push_back(row);
    }
  }
  expect_rows_match(streamed, printed, "stream");
}

// Both parameters lie above 9223372036854775807, so they fit neither a signed 64-bit integer nor,
// digit for digit, a double. toString runs on the server, so the text that comes back shows the
// number it received. The insert then sends such values as JSON numbers and lets the client read
// them back.
TEST_F(ClickHouseValuesTest, SixtyFourBitParametersTravelExactly) {
  Json r = exec("SELECT toString(?) AS a, toString(?) AS b",
                {{"params", {{{"name", "a"}, {"value", 12345678901234567890ULL}}, {{"name", "b"}, {"value", 18446744073709551615ULL}}}}});
  EXPECT_EQ(r["rows"][0], Json::array({"12345678901234567890", "18446744073709551615"})) << r.dump();
  // The i64 value is one above the type's minimum, because C++ has no signed literal for
  // 9223372036854775808 to negate. Columns not named here take their defaults.
  ipc.ok("rows_insert", {{"connectionId", id},
                         {"databaseName", database},
                         {"table", "v"},
                         {"data", {{"id", 9}, {"u64", 18446744073709551615ULL}, {"i64", -9223372036854775807LL}}}});
  EXPECT_EQ(client_rows("SELECT u64, i64 FROM " + database + ".v WHERE id = 9"),
            (std::vector<std::vector<std::string>>{{"18446744073709551615", "-9223372036854775807"}}));
}

TEST_F(ClickHouseValuesTest, SixtyFourBitTextsCompareAndUpdateByTheColumnsType) {
  // The texts the results show 64-bit cells in filter and key rows as numbers of the column's type.
  Json base = {{"connectionId", id}, {"databaseName", database}, {"table", "v"}};
  // Returns the ids of the rows whose column equals the given text. Ids arrive as strings of
  // digits, hence the conversion with stoll.
  auto filtered = [&](const std::string& column, const std::string& value) {
    Json a = base;
    a["filters"] = Json::array({{{"column", column}, {"operator", "="}, {"value", value}}});
    Json page = ipc.ok("rows_list", a);
    std::vector<std::int64_t> ids;
    for (const Json& row : page["rows"]) ids.push_back(std::stoll(row[0].get<std::string>()));
    return ids;
  };
  // Each value occurs in a single row, so the expected answer is one id. Comparing as doubles
  // would blur neighbours: -9007199254740993 rounds to -9007199254740992. The Decimal value is the
  // smallest step of scale 12, and the String filter shows that plain text still compares as text.
  EXPECT_EQ(filtered("u64", "18446744073709551615"), std::vector<std::int64_t>{1});
  EXPECT_EQ(filtered("i64", "-9223372036854775808"), std::vector<std::int64_t>{2});
  EXPECT_EQ(filtered("ni", "-9007199254740993"), std::vector<std::int64_t>{3});
  EXPECT_EQ(filtered("d128", "0.000000000001"), std::vector<std::int64_t>{3});
  EXPECT_EQ(filtered("s", "x"), std::vector<std::int64_t>{3});
  Json update = base;
  // Key and values are all given as text. 18446744073709551614 is one below the maximum, and a
  // detour through a double would turn it into 2^64, which UInt64 cannot hold.
  update["primaryKey"] = {{"id", "3"}};
  update["data"] = {{"u64", "18446744073709551614"}, {"i64", "9223372036854775807"}};
  ipc.ok("rows_update", update);
  EXPECT_EQ(client_rows("SELECT u64, i64 FROM " + database + ".v WHERE id = 3"),
            (std::vector<std::vector<std::string>>{{"18446744073709551614", "9223372036854775807"}}));
}

// Every cell as rows_list shows it (extremes, NaN and the infinities, -0, arrays, tuples),
// written back through rows_insert (a new row) and rows_update (over another row), prints in the
// client as the row it came from; doubles at the ends of their range keep every bit.
TEST_F(ClickHouseValuesTest, ShownValuesWriteBackAsTheyWereRead) {
  // Row 4 adds doubles near the ends of the range. The mutation that follows replaces f64 with the
  // value whose lowest bit alone is set, the smallest positive double, so any loss of precision on
  // the way would turn it into something else.
  exec("INSERT INTO " + database + ".v (id, f64, af) VALUES (4, 2.2250738585072014e-308, [1e-300, 1.7976931348623155e308])");
  exec("ALTER TABLE " + database + ".v UPDATE f64 = reinterpretAsFloat64(unhex('0100000000000000')) WHERE id = 4");
  const std::string select = "SELECT * FROM " + database + ".v WHERE id = {} ORDER BY id";
  Json base = {{"connectionId", id}, {"databaseName", database}, {"table", "v"}};
  Json list = base;
  list["pageSize"] = 100;
  list["orderBy"] = Json::array({{{"column", "id"}, {"direction", "ASC"}}});
  // The mutation is answered once applied.
  Json page = ipc.ok("rows_list", list);
  ASSERT_EQ(page["rows"].size(), 4u) << page.dump();
  // Accepts an id shown either as text or as a number and returns its digits, which are then
  // placed in the client's SELECT.
  auto id_of = [&](std::size_t r) {
    const Json& v = page["rows"][r][0];
    return v.is_string() ? v.get<std::string>() : v.dump();
  };
  // Turns a shown row into the data object the write commands take, with the cells unchanged. It
  // starts at column 1, so the caller supplies the id: as data for an insert, as the key for an
  // update.
  auto row_data = [&](std::size_t r) {
    Json data = Json::object();
    for (std::size_t c = 1; c < page["columns"].size(); ++c) data[columns()[c - 1].name] = page["rows"][r][c];
    return data;
  };
  // The page was read before the loop, so the rows added here do not alter the source cells.
  // Source row r is inserted as id 100 + r, and row 200 + r is updated with the data of source row
  // (r + 1) % 4; for r = 3 that means id 103 is a copy of row 4, and id 203 receives row 1.
  for (std::size_t r = 0; r < 4; ++r) {
    const std::string source = id_of(r);
    const auto printed = client_rows(fmt::format(fmt::runtime(select), source));
    ASSERT_EQ(printed.size(), 1u);
    Json insert = base;
    insert["data"] = row_data(r);
    insert["data"]["id"] = 100 + r;
    ipc.ok("rows_insert", insert);
    auto copied = client_rows(fmt::format(fmt::runtime(select), 100 + r));
    ASSERT_EQ(copied.size(), 1u) << "rows_insert of row " << source;
    // The copy has a different id by design, so the source's id is put in its place and the whole
    // rows can be compared at once.
    copied[0][0] = printed[0][0];
    EXPECT_EQ(copied[0], printed[0]) << "rows_insert of row " << source;

    Json update = base;
    update["primaryKey"] = {{"id", 200 + r}};
    update["data"] = row_data((r + 1) % 4);
    // This server's mutations rewrite each assignment into if(), which takes no Enum and no
    // array of decimals at all (its own `UPDATE e8 = e8` fails): those stay out of the update
    // (rows_insert above covers them).
    const std::set<std::string> kept_out = {"e8", "e16", "ad"};
    for (const auto& name : kept_out) update["data"].erase(name);
    // Creates the target row with defaults in all columns but id, so that the values compared
    // afterwards come from the update.
    exec("INSERT INTO " + database + ".v (id) VALUES (" + std::to_string(200 + r) + ")");
    ipc.ok("rows_update", update);
    auto want = client_rows(fmt::format(fmt::runtime(select), id_of((r + 1) % 4)));
    auto updated = client_rows(fmt::format(fmt::runtime(select), 200 + r));
    ASSERT_EQ(updated.size(), 1u);
    ASSERT_EQ(want.size(), 1u);
    updated[0][0] = want[0][0];
    for (std::size_t c = 1; c < want[0].size(); ++c) {
      // Columns left out of the update still hold their defaults in the target row. They are set
      // to the expected text so that they do not count in the comparison.
      if (kept_out.count(columns()[c - 1].name) != 0) updated[0][c] = want[0][c];
    }
    EXPECT_EQ(updated[0], want[0]) << "rows_update with row " << id_of((r + 1) % 4);
  }
  // Id 103 is the inserted copy of row 4. reinterpretAsString drops trailing zero bytes, so the
  // eight bytes set above print as 01; reading the bits avoids relying on how a decimal text was
  // rounded.
  EXPECT_EQ(client_rows("SELECT hex(reinterpretAsString(f64)) FROM " + database + ".v WHERE id = 103"),
            (std::vector<std::vector<std::string>>{{"01"}}));
}

// A write answers the rows the server says it changed, or null where it says nothing: an INSERT
// counts from the summary header of the servers that send one, a mutation never has a count.
// The changes themselves happen either way.
TEST_F(ClickHouseValuesTest, WritesAnswerTheServersCountOrNull) {
  Json base = {{"connectionId", id}, {"databaseName", database}, {"table", "v"}};
  Json insert = base;
  insert["data"] = {{"id", 50}, {"s", "new"}};
  Json inserted = ipc.ok("rows_insert", insert);
  EXPECT_TRUE(inserted["rowsAffected"].is_null() || inserted["rowsAffected"] == 1) << inserted.dump();
  Json update = base;
  update["primaryKey"] = {{"id", 50}};
  update["data"] = {{"s", "changed"}};
  EXPECT_EQ(ipc.ok("rows_update", update), Json(nullptr));
  Json executed = exec("ALTER TABLE " + database + ".v UPDATE i8 = 5 WHERE id = 50");
  EXPECT_EQ(executed["totalRows"], Json(nullptr)) << executed.dump();
  // The client reads straight after the two mutations were answered, so this also shows that both
  // had been applied by then.
  EXPECT_EQ(client_rows("SELECT s, i8 FROM " + database + ".v WHERE id = 50"),
            (std::vector<std::vector<std::string>>{{"changed", "5"}}));
  Json remove = base;
  remove["primaryKey"] = {{"id", 50}};
  EXPECT_EQ(ipc.ok("rows_delete", remove), Json(nullptr));
  EXPECT_EQ(client_rows("SELECT count() FROM " + database + ".v WHERE id = 50"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  // A read keeps its row count.
  EXPECT_EQ(exec("SELECT id FROM " + database + ".v ORDER BY id")["totalRows"], 3);
}

// A statement with its own FORMAT answers what the server sent, one row per line of one column,
// through a plain run and the stream alike.
// A page is written as text while it is read, each row counted as held: one past the ceiling
// answers the ceiling's error, a smaller one its rows.
TEST_F(ClickHouseValuesTest, APagePastTheCeilingAnswersItsError) {
  exec("CREATE TABLE " + database + ".p (id UInt32, pad String) ENGINE = MergeTree ORDER BY id");
  // numbers(2000) yields 0 to 1999, and each pad is a little over 200 bytes. A page of 1000 rows
  // thus holds more than 200,000 bytes and passes the limit of 100,000 set below, while 50 rows
  // come to roughly 10,000 and fit.
  exec("INSERT INTO " + database + ".p SELECT number, concat(toString(number), '-', '" + std::string(200, 'x') +
       "') FROM numbers(2000)");
  ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", "100000"}});
  Json args = {{"connectionId", id}, {"databaseName", database}, {"table", "p"}, {"pageSize", 1000},
               {"orderBy", Json::array({{{"column", "id"}, {"direction", "ASC"}}})}};
  Json refused = ipc.err("rows_list", args);
  EXPECT_EQ(refused["code"], "QUERY_001") << refused.dump();
  EXPECT_EQ(refused["message"].get<std::string>().rfind("The result passed 100000 bytes, the most one answer holds", 0), 0u)
      << refused.dump();
  args["pageSize"] = 50;
  // Pages count from 1 here: with 50 rows per page, page 2 skips ids 0 to 49 and holds 50 to 99.
  args["page"] = 2;
  Json page = ipc.ok("rows_list", args);
  ASSERT_EQ(page["rows"].size(), 50u) << page.dump().substr(0, 300);
  // UInt32 travels as its digits, as every 32-bit unsigned cell does.
  EXPECT_EQ(page["rows"][0], Json::array({"50", "50-" + std::string(200, 'x')}));
  EXPECT_EQ(page["rows"][49][0], "99");
}

TEST_F(ClickHouseValuesTest, OwnFormatAnswersTheLinesTheServerSent) {
  struct Case {
    std::string sql;
    Json rows;
  };
  // Lines are not taken apart into cells: the CSV line with 1 and a quoted text stays one string,
  // its comma and quotes included, and the array [1,2] is text as well. The totals expected below
  // are therefore numbers of lines.
  const std::vector<Case> cases = {
      {"SELECT count() FROM " + database + ".v FORMAT TSV", Json::parse(R"([["3"]])")},
      {"SELECT sum(id) FROM " + database + ".v FORMAT CSV", Json::parse(R"([["6"]])")},
      {"SELECT [1, 2] FORMAT TSV", Json::parse(R"([["[1,2]"]])")},
      {"SELECT id, s FROM " + database + ".v WHERE id < 3 ORDER BY id FORMAT CSV",
       Json::parse(R"([["1,\"ünï ☃\""], ["2,\"\""]])")},
  };
  int channel = 100;
  for (const Case& c : cases) {
    Json result = exec(c.sql, no_auto_limit());
    EXPECT_EQ(result["rows"], c.rows) << c.sql << " " << result.dump();
    EXPECT_EQ(result["totalRows"], c.rows.size()) << c.sql;
    // A channel of its own for each case keeps the messages of an earlier stream out of the rows
    // collected next, and also makes the queryId distinct.
    ++channel;
    ipc.ok("db_queries_execute_stream", {{"connectionId", id}, {"query", c.sql},
                                         {"options", {{"queryId", "own-format-" + std::to_string(channel)}}},
                                         {"onEvent", channel}});
    Json streamed = Json::array();
    for (const Json& m : ipc.host->channel_messages(channel)) {
      if (m["type"] == "rows") {
        for (const Json& row : m["data"]["rows"]) streamed.push_back(row);
      }
    }
    EXPECT_EQ(streamed, c.rows) << c.sql;
  }
}

// String and FixedString cells hold bytes (00, 80, FF FE, broken and cut sequences, UTF-8, a text
// in the bytes form): a read, the table page, the stream and a batch each give every byte, and
// rows_update, rows_insert and a CSV or JSON export imported back store them exactly, as the
// server's hex() shows.
TEST_F(ClickHouseValuesTest, StringBytesTravelExactly) {
  const std::vector<std::string> hexes = {"00", "80", "FFFE", "C328E282", "F09F92", "C3BC6EC3AF", "62696E6172793A78", ""};
  for (const char* t : {"b", "b2"}) {
    exec("CREATE TABLE " + database + "." + t + " (id UInt32, s String, f FixedString(4)) ENGINE = MergeTree ORDER BY id");
  }
  std::string insert = "INSERT INTO " + database + ".b VALUES ";
  for (std::size_t i = 0; i < hexes.size(); ++i) {
    // Row i + 1 is built from hexes[i]. Eight hex digits are four bytes, so the cut keeps the
    // value within FixedString(4), and toFixedString fills shorter ones with zero bytes: 80 is
    // stored in f as 80000000.
    insert += fmt::format("{}({}, unhex('{}'), toFixedString(unhex('{}'), 4))", i ? ", " : "", i + 1, hexes[i],
                          hexes[i].substr(0, 8));
  }
  exec(insert);
  auto stored = [&](const std::string& table) {
    return client_rows("SELECT id, hex(s), hex(f) FROM " + database + "." + table + " ORDER BY id");
  };
  const auto want = stored("b");
  ASSERT_EQ(want.size(), hexes.size());
  // The bytes a shown cell stands for, as the server's hex() writes them.
  auto hex_rows = [](const Json& rows) {
    std::vector<std::vector<std::string>> out;
    for (const Json& row : rows) {
      std::vector<std::string> r{row[0].is_string() ? row[0].get<std::string>() : row[0].dump()};
      for (std::size_t c = 1; c < 3; ++c) {
        const std::string& text = row[c].get_ref<const std::string&>();
        // shown_text_bytes gives the bytes where the cell is in the bytes form; otherwise the
        // text's own bytes are used. The digits are then raised to capitals, because the server's
        // hex() writes capitals and the rows are compared as text.
        std::string hex = hex_lower(shown_text_bytes(text).value_or(text));
        for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        r.push_back(hex);
      }
      out.push_back(std::move(r));
    }
    return out;
  };
  const std::string select = "SELECT id, s, f FROM " + database + ".b ORDER BY id";
  EXPECT_EQ(hex_rows(exec(select)["rows"]), want) << "db_queries_execute";
  Json page = ipc.ok("rows_list", {{"connectionId", id}, {"databaseName", database}, {"table", "b"}, {"pageSize", 100},
                                   {"orderBy", Json::array({{{"column", "id"}, {"direction", "ASC"}}})}});
  EXPECT_EQ(hex_rows(page["rows"]), want) << "rows_list";
  ipc.ok("db_queries_execute_stream", {{"connectionId", id}, {"query", select},
                                       {"options", {{"queryId", unique_run_id("ch-bytes-stream")}}}, {"onEvent", 7}});
  Json streamed = Json::array();
  for (const Json& m : ipc.host->channel_messages(7)) {
    if (m["type"] == "rows") {
      for (const Json& row : m["data"]["rows"]) streamed.push_back(row);
    }
  }
  EXPECT_EQ(hex_rows(streamed), want) << "stream";
  Json batch = ipc.ok("db_queries_execute_in_transaction", {{"connectionId", id}, {"queries", {select}}});
  ASSERT_EQ(batch["results"].size(), 1u) << batch.dump();
  EXPECT_EQ(hex_rows(batch["results"][0]["rows"]), want) << "batch";

  // The shown cells written back.
  Json base = {{"connectionId", id}, {"databaseName", database}, {"table", "b"}};
  // Writes use the page read earlier, so overwriting a row does not change what later rounds send.
  // Row r + 1 receives the cells of the row after it, and the last row those of the first, which
  // makes an update that did nothing show up as a difference.
  for (std::size_t r = 0; r < hexes.size(); ++r) {
    Json insert_row = base;
    insert_row["data"] = {{"id", 100 + r}, {"s", page["rows"][r][1]}, {"f", page["rows"][r][2]}};
    ipc.ok("rows_insert", insert_row);
    Json update = base;
    update["primaryKey"] = {{"id", r + 1}};
    const Json& other = page["rows"][(r + 1) % hexes.size()];
    update["data"] = {{"s", other[1]}, {"f", other[2]}};
    ipc.ok("rows_update", update);
  }
  const auto after = client_rows("SELECT id, hex(s), hex(f) FROM " + database + ".b WHERE id >= 100 ORDER BY id");
  const auto updated = client_rows("SELECT id, hex(s), hex(f) FROM " + database + ".b WHERE id < 100 ORDER BY id");
  ASSERT_EQ(after.size(), hexes.size());
  ASSERT_EQ(updated.size(), hexes.size());
  for (std::size_t r = 0; r < hexes.size(); ++r) {
    EXPECT_EQ((std::vector<std::string>{after[r][1], after[r][2]}), (std::vector<std::string>{want[r][1], want[r][2]}))
        << "rows_insert of row " << r + 1;
    const auto& next = want[(r + 1) % hexes.size()];
    EXPECT_EQ((std::vector<std::string>{updated[r][1], updated[r][2]}), (std::vector<std::string>{next[1], next[2]}))
        << "rows_update of row " << r + 1;
  }
  // Removes the inserted copies, so that table b is back to one row per entry of hexes before it
  // is exported.
  exec("ALTER TABLE " + database + ".b DELETE WHERE id >= 100");

  // The edited table, exported and imported back.
  const auto edited = stored("b");
  ASSERT_EQ(edited.size(), hexes.size());
  TempDir dir;
  for (const std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    const auto file = dir.path() / ("bytes." + format);
    // Both formats import into b2, so it is emptied before each round; otherwise the rows of the
    // CSV round would remain beside those of the JSON round.
    exec("ALTER TABLE " + database + ".b2 DELETE WHERE 1 = 1");
    ipc.ok("exports_table", {{"connectionId", id}, {"databaseName", database}, {"table", "b"}, {"format", format},
                             {"options", {{"filePath", file.string()}}}});
    Json config = {{"connectionId", id}, {"database", database}, {"tableName", "b2"}, {"filePath", file.string()},
                   {"format", format}, {"options", Json::object()}};
    Json imported = ipc.ok("imports_from_" + format, {{"config", config}});
    EXPECT_EQ(imported["rowsImported"], hexes.size()) << imported.dump();
    EXPECT_EQ(stored("b2"), edited);
  }
  // A SQL export replayed by clickhouse-client into a table of the same name elsewhere.
  const std::string replay = database + "_r";
  exec("CREATE DATABASE " + replay);
  exec("CREATE TABLE " + replay + ".b (id UInt32, s String, f FixedString(4)) ENGINE = MergeTree ORDER BY id");
  const auto file = dir.path() / "bytes.sql";
  // The export leaves out the schema, so the table created just above is the one that receives the
  // rows, with the new database as the client's current one.
  ipc.ok("exports_table", {{"connectionId", id}, {"databaseName", database}, {"table", "b"}, {"format", "sql"},
                           {"options", {{"filePath", file.string()}, {"includeSchema", false}}}});
  // The client's error output is merged into the captured text, so a failed replay can be
  // explained in the message of the comparison below.
  const std::string said =
      command_output(client_command() + " --database '" + replay + "' --multiquery < '" + file.string() + "' 2>&1");
  const auto replayed = client_rows("SELECT id, hex(s), hex(f) FROM " + replay + ".b ORDER BY id");
  // TearDown drops the fixture's own database and knows nothing of this one. It is dropped before
  // the comparison, once its rows have been read.
  exec("DROP DATABASE " + replay);
  std::ifstream in(file);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(replayed, edited) << "clickhouse-client replaying the SQL export: " << said << "\n" << written;
}

// String and FixedString bytes inside arrays and tuples: the cells the page shows, written back
// through rows_insert and rows_update (a mutation here), store the same bytes.
TEST_F(ClickHouseValuesTest, NestedStringBytesGoBackAsTheBytes) {
  exec("CREATE TABLE " + database + ".n (id UInt32, a Array(String), t Tuple(String, FixedString(2))) "
       "ENGINE = MergeTree ORDER BY id");
  exec("INSERT INTO " + database + ".n VALUES (1, [unhex('FF00'), 'x', unhex('C328'), ''], (unhex('80'), unhex('FFFE'))), "
       "(2, ['it\\'s'], ('\xC3\xBC', 'ab'))");
  // The bytes are compared as hex, with arrayMap converting the array element by element so that
  // the boundaries between elements stay visible.
  const std::string select = "SELECT id, arrayMap(x -> hex(x), a), hex(tupleElement(t, 1)), hex(tupleElement(t, 2)) FROM " +
                             database + ".n WHERE id = {}";
  auto printed = [&](int row) {
    auto rows = client_rows(fmt::format(fmt::runtime(select), row));
    // The id is removed so that a copy under another id can be compared with its source.
    if (!rows.empty()) rows[0].erase(rows[0].begin());
    return rows;
  };
  Json base = {{"connectionId", id}, {"databaseName", database}, {"table", "n"}};
  Json page = ipc.ok("rows_list", {{"connectionId", id}, {"databaseName", database}, {"table", "n"}, {"pageSize", 10},
                                   {"orderBy", Json::array({{{"column", "id"}, {"direction", "ASC"}}})}});
  ASSERT_EQ(page["rows"].size(), 2u) << page.dump();
  // The first element is the bytes FF 00, which are not valid UTF-8, so it is shown as the prefix
  // binary: followed by base64, and /wA= is the base64 of those two bytes.
  EXPECT_EQ(page["rows"][0][1][0], "binary:/wA=") << page.dump();
  for (int r = 0; r < 2; ++r) {
    Json insert = base;
    insert["data"] = {{"id", 10 + r}, {"a", page["rows"][r][1]}, {"t", page["rows"][r][2]}};
    ipc.ok("rows_insert", insert);
    EXPECT_EQ(printed(10 + r), printed(r + 1)) << "rows_insert of row " << r + 1;
    // The update needs an existing row, so one is created with an empty array and a default tuple.
    // Ids 10 and 11 are the inserted copies, 20 and 21 the updated ones.
    exec("INSERT INTO " + database + ".n (id) VALUES (" + std::to_string(20 + r) + ")");
    Json update = base;
    update["primaryKey"] = {{"id", 20 + r}};
    update["data"] = {{"a", page["rows"][r][1]}, {"t", page["rows"][r][2]}};
    ipc.ok("rows_update", update);
    EXPECT_EQ(printed(20 + r), printed(r + 1)) << "rows_update with row " << r + 1;
  }
}

// A value the column cannot take is refused with the server's own words and leaves no failed
// mutation behind: the next edit of the table is applied.
TEST_F(ClickHouseValuesTest, ARefusedMutationAnswersTheServerAndBlocksNoLaterEdit) {
  Json base = {{"connectionId", id}, {"databaseName", database}, {"table", "v"}};
  Json update = base;
  update["primaryKey"] = {{"id", 1}};
  update["data"] = {{"fs", "too long"}};
  Json refused = ipc.err("rows_update", update);
  EXPECT_EQ(refused["code"], "QUERY_001") << refused.dump();
  EXPECT_NE(refused["message"].get<std::string>().find("FixedString(2)"), std::string::npos) << refused.dump();
  // ClickHouse applies a table's mutations in order, so one that keeps failing would stay
  // unfinished here and hold up those made after it. A count of 0 shows that the refusal left none
  // pending.
  EXPECT_EQ(client_rows("SELECT count() FROM system.mutations WHERE database = '" + database + "' AND is_done = 0"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  // The same row is edited again with a text that fits the two bytes of fs, and then row 3 is
  // deleted, which leaves two rows; both mutations have to get through after the refused one.
  update["data"] = {{"fs", "ok"}, {"s", "next"}};
  ipc.ok("rows_update", update);
  EXPECT_EQ(client_rows("SELECT fs, s FROM " + database + ".v WHERE id = 1"),
            (std::vector<std::vector<std::string>>{{"ok", "next"}}));
  Json remove = base;
  remove["primaryKey"] = {{"id", 3}};
  ipc.ok("rows_delete", remove);
  EXPECT_EQ(client_rows("SELECT count() FROM " + database + ".v"), (std::vector<std::vector<std::string>>{{"2"}}));
}

}  // namespace
}  // namespace qv::test
