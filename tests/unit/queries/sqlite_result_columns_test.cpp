// What editor results on SQLite say about their columns and rows, through the dispatcher on a
// copy of the sample database: key columns come from the table's primary key (never from column
// names), on the plain and the streamed path; the cells are those the sqlite3 tool prints for the
// same rows; every result carries its execution time; and a saved connection that is not open is
// told apart from an id nobody knows.
#include <cstdio>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "support/ipc_harness.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

// The rows the sqlite3 tool prints for the statement: fields split at 0x1f, rows at 0x1e, NULL as
// the text <NULL>.
std::vector<std::vector<std::string>> sqlite3_rows(const std::string& path, const std::string& sql, const TempDir& dir) {
  const auto script = dir.path() / "query.sql";
  { std::ofstream(script) << sql << ";\n"; }
  const std::string command = "sqlite3 -batch -noheader -separator \"$(printf '\\037')\" -newline \"$(printf '\\036')\" "
                              "-nullvalue '<NULL>' '" + path + "' < '" + script.string() + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  std::vector<std::vector<std::string>> rows;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\x1e', start);
    if (end == std::string::npos) end = out.size();
    std::vector<std::string> row;
    std::string_view line(out.data() + start, end - start);
    std::size_t f = 0;
    while (true) {
      std::size_t sep = line.find('\x1f', f);
      row.emplace_back(line.substr(f, sep == std::string_view::npos ? std::string_view::npos : sep - f));
      if (sep == std::string_view::npos) break;
      f = sep + 1;
    }
    rows.push_back(std::move(row));
    start = end + 1;
  }
  return rows;
}

// One cell against the tool's text: integers and texts as the same text, reals as the same value
// (the tool prints 15 significant digits), NULL as <NULL>.
void expect_cell(const Json& cell, const std::string& printed) {
  if (cell.is_null()) {
    EXPECT_EQ(printed, "<NULL>");
  } else if (cell.is_number()) {
    const double printed_value = std::stod(printed);
    EXPECT_NEAR(cell.get<double>(), printed_value, std::abs(printed_value) * 1e-14) << printed;
  } else {
    EXPECT_EQ(cell, Json(printed));
  }
}

std::vector<std::string> key_columns(const Json& columns) {
  std::vector<std::string> out;
  for (const Json& c : columns) {
    if (c["primaryKey"] == true) out.push_back(c["name"]);
  }
  return out;
}

class SqliteResultColumnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = ipc.ok("connections_ensure_sample_db").get<std::string>();
    id = ipc.connect_sqlite("Sample", path);
  }
  Json exec(const std::string& sql, Json options = {{"autoLimit", {{"mode", "disabled"}}}}) {
    return exec_sql(ipc, id, sql, options);
  }
  // The meta columns and the row keys of a streamed read.
  std::pair<Json, std::vector<std::string>> stream(const std::string& sql) {
    const Json channel = ++channels;
    ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                         {"query", sql},
                                         {"options", {{"queryId", "s" + std::to_string(channels)}}},
                                         {"onEvent", channel}});
    auto messages = ipc.host->channel_messages(channel);
    Json columns;
    std::vector<std::string> keys;
    for (const Json& m : messages) {
      if (m["type"] == "meta") columns = m["data"]["columns"];
      if (m["type"] == "rows") {
        for (const Json& k : m["data"]["rowKeys"]) keys.push_back(k);
      }
    }
    return {columns, keys};
  }

  IpcHarness ipc;
  TempDir files;
  std::string path;
  std::string id;
  int channels = 0;
};

TEST_F(SqliteResultColumnsTest, KeyColumnsAreTheTablesPrimaryKey) {
  struct Case {
    std::string sql;
    std::vector<std::string> keys;  // the result's key columns
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM books", {"id"}},
      {"SELECT title, author_id, id FROM books", {"id"}},
      {"SELECT b.* FROM books AS b WHERE b.genre_id = 3 ORDER BY b.title", {"id"}},
      {"SELECT * FROM orders", {"id"}},
      {"SELECT * FROM order_items", {"order_id", "book_id"}},
      {"SELECT * FROM main.authors", {"id"}},
      // Foreign keys and other *_id columns are not keys of the result.
      {"SELECT author_id, genre_id FROM books", {}},
      {"SELECT customer_id, status FROM orders", {}},
      // Part of a composite key identifies no row.
      {"SELECT order_id, quantity FROM order_items", {}},
      // A join, a view, a compound, an aggregate and an alias give rows that the key does not name.
      {"SELECT b.id, a.id FROM books b JOIN authors a ON a.id = b.author_id", {}},
      {"SELECT * FROM books, genres WHERE books.genre_id = genres.id", {}},
      {"SELECT * FROM book_sales", {}},
      {"SELECT id FROM books UNION ALL SELECT id FROM books", {}},
      {"SELECT genre_id AS id FROM books", {}},
      {"SELECT id FROM books GROUP BY id", {}},
      {"SELECT count(*) AS id FROM books", {}},
      {"SELECT * FROM (SELECT * FROM books)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Json r = exec(c.sql);
    EXPECT_EQ(key_columns(r["columns"]), c.keys);
    // Under the automatic limit the statement runs wrapped; the keys are the same.
    Json limited = exec(c.sql, Json::object());
    EXPECT_EQ(key_columns(limited["columns"]), c.keys);
    EXPECT_EQ(key_columns(exec(c.sql, {{"queryId", "k"}})["columns"]), c.keys);
    auto [stream_columns, stream_keys] = stream(c.sql + " LIMIT 40");
    EXPECT_EQ(key_columns(stream_columns), c.keys);
    // Row keys: the key cells joined by ":", else the row's ordinal.
    ASSERT_FALSE(r["rows"].empty());
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < r["columns"].size(); ++i) {
      if (r["columns"][i]["primaryKey"] == true) positions.push_back(i);
    }
    for (std::size_t row = 0; row < 3 && row < r["rows"].size(); ++row) {
      std::string expected;
      for (std::size_t p : positions) expected += (expected.empty() ? "" : ":") + r["rows"][row][p].get<std::string>();
      if (positions.empty()) expected = std::to_string(row);
      EXPECT_EQ(r["rowKeys"][row], expected) << row;
      EXPECT_EQ(stream_keys.at(row), expected) << row;
    }
  }
}

TEST_F(SqliteResultColumnsTest, TablesWithoutAKeyAndNamesThatLookLikeOne) {
  exec("CREATE TABLE loose (id INTEGER, user_id INTEGER, note TEXT)");
  exec("INSERT INTO loose VALUES (1, 1, 'a'), (1, 1, 'b')");
  exec("CREATE TABLE coded (code TEXT PRIMARY KEY, id INTEGER)");
  exec("INSERT INTO coded VALUES ('x', 7), ('y', 7)");
  Json loose = exec("SELECT * FROM loose");
  EXPECT_TRUE(key_columns(loose["columns"]).empty());
  EXPECT_EQ(loose["rowKeys"], Json::parse(R"(["0", "1"])"));
  EXPECT_TRUE(key_columns(exec("SELECT rowid, * FROM loose")["columns"]).empty());
  Json coded = exec("SELECT * FROM coded");
  EXPECT_EQ(key_columns(coded["columns"]), std::vector<std::string>{"code"});
  EXPECT_EQ(coded["rowKeys"], Json::parse(R"(["x", "y"])"));
}

TEST_F(SqliteResultColumnsTest, SampleRowsAreWhatTheSqliteToolPrints) {
  // books and orders hold integers and texts; the sales view a real; the last a value of each kind.
  const std::vector<std::string> statements = {
      "SELECT * FROM books ORDER BY id LIMIT 2",
      "SELECT * FROM orders ORDER BY id LIMIT 5",
      "SELECT * FROM book_sales ORDER BY book_id LIMIT 5",
      "SELECT 9007199254740993, -1, 2.5, 1e300, 'text', NULL, X'616263' = X'616263'",
  };
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    Json r = exec(sql);
    auto printed = sqlite3_rows(path, sql, files);
    ASSERT_EQ(r["rows"].size(), printed.size());
    for (std::size_t i = 0; i < printed.size(); ++i) {
      ASSERT_EQ(r["rows"][i].size(), printed[i].size()) << i;
      for (std::size_t c = 0; c < printed[i].size(); ++c) expect_cell(r["rows"][i][c], printed[i][c]);
    }
  }
  Json blob = exec("SELECT X'616263'");
  EXPECT_EQ(blob["rows"][0][0], "YWJj");
  EXPECT_EQ(exec("SELECT * FROM books ORDER BY id LIMIT 2")["rowKeys"], Json::parse(R"(["1", "2"])"));
}

TEST_F(SqliteResultColumnsTest, EveryResultCarriesItsExecutionTime) {
  auto check = [](const Json& r) {
    ASSERT_TRUE(r.contains("executionTime")) << r.dump();
    EXPECT_TRUE(r["executionTime"].is_number_integer());
    EXPECT_GE(r["executionTime"].get<std::int64_t>(), 0);
  };
  check(exec("SELECT * FROM books LIMIT 3"));
  check(exec("SELECT * FROM books", Json::object()));
  check(exec("SELECT * FROM books", {{"queryId", "q1"}}));
  check(exec("UPDATE books SET stock = stock WHERE id = 1"));
  check(ipc.ok("rows_list", {{"connectionId", id}, {"databaseName", "main"}, {"table", "genres"}}));
  Json batch = ipc.ok("db_queries_execute_in_transaction", {{"connectionId", id}, {"queries", {"SELECT 1", "SELECT 2"}}});
  for (const Json& r : batch["results"]) check(r);
  ipc.ok("sessions_create", {{"sessionId", "t"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "t"}, {"connectionId", id}});
  check(ipc.ok("sessions_execute_query", {{"sessionId", "t"}, {"query", "SELECT 1"}}));
}

TEST_F(SqliteResultColumnsTest, AClosedConnectionIsToldApartFromAnUnknownId) {
  ipc.ok("connections_disconnect", {{"id", id}});
  struct Case {
    std::string cmd;
    Json args;
  };
  const std::vector<Case> cases = {
      {"db_queries_execute", {{"query", "SELECT 1"}}},
      {"rows_list", {{"databaseName", "main"}, {"table", "books"}}},
      {"tables_list", Json::object()},
      {"databases_get_info", {{"databaseName", "main"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    Json closed = c.args;
    closed["connectionId"] = id;
    Json e = ipc.err(c.cmd, closed);
    EXPECT_EQ(e["code"], "CONN_002");
    EXPECT_EQ(e["message"], "Connection 'Sample' is not open; connect it first");
    Json unknown = c.args;
    unknown["connectionId"] = "no-such-connection";
    e = ipc.err(c.cmd, unknown);
    EXPECT_EQ(e["code"], "CONN_002");
    EXPECT_EQ(e["message"], "Connection not found");
  }
  // Where a command has its own answer for a connection that is not open, that one stays.
  EXPECT_EQ(ipc.err("connections_current_database", {{"connectionId", id}})["code"], "CONN_008");
  ipc.ok("connections_connect", {{"id", id}});
  EXPECT_EQ(exec("SELECT 1")["rows"][0][0], "1");
}

}  // namespace
}  // namespace qv::test
