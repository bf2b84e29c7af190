// The rows_ commands through the dispatcher on a copy of the sample SQLite database: pages with
// every filter operator and sort keys checked against the same query written by hand, edits and
// deletes by primary, composite and unique keys, and every refusal leaving the data unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "support/client_text.hpp"
#include "support/ipc_harness.hpp"
#include "support/query_exec.hpp"
#include "support/sqlite_classes.hpp"

namespace qv::test {
namespace {

Json sort_key(const std::string& column, const std::string& direction) {
  return Json{{"column", column}, {"direction", direction}};
}
Json cond(const std::string& column, const std::string& op, Json value = nullptr) {
  return Json{{"column", column}, {"operator", op}, {"value", std::move(value)}};
}
Json one(Json item) { return Json::array({std::move(item)}); }

class SqliteRowsTest : public ::testing::Test {
 protected:
  void SetUp() override { id = connect_sample("Sample", false); }

  std::string connect_sample(const std::string& name, bool read_only) {
    const std::string path = ipc.ok("connections_ensure_sample_db").get<std::string>();
    return ipc.connect_sqlite(name, path, read_only ? Json{{"readOnly", true}} : Json::object());
  }
  Json exec(const std::string& sql) {
    return exec_sql(ipc, id, sql, no_auto_limit());
  }
  std::int64_t count(const std::string& from_where) { return as_int(exec("SELECT count(*) FROM " + from_where)["rows"][0][0]); }
  Json list(const std::string& table, Json extra = Json::object()) {
    Json args = {{"connectionId", id}, {"databaseName", "main"}, {"table", table}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return ipc.ok("rows_list", args);
  }
  Json args(const std::string& table, Json extra) {
    Json a = {{"connectionId", id}, {"databaseName", ""}, {"table", table}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }

  IpcHarness ipc;
  std::string id;
};

TEST_F(SqliteRowsTest, EveryOperatorMatchesTheHandWrittenCondition) {
  struct Case {
    const char* filters;
    const char* where;
  };
  const Case cases[] = {
      {R"([])", "1 = 1"},
      {R"([{"column":"genre_id","operator":"=","value":3}])", "genre_id = 3"},
      {R"([{"column":"genre_id","operator":"!=","value":3}])", "genre_id != 3"},
      {R"([{"column":"price_cents","operator":">","value":2000}])", "price_cents > 2000"},
      {R"([{"column":"stock","operator":"<","value":5}])", "stock < 5"},
      {R"([{"column":"published","operator":">=","value":2000}])", "published >= 2000"},
      {R"([{"column":"published","operator":"<=","value":1960}])", "published <= 1960"},
      {R"([{"column":"title","operator":"LIKE","value":"RIVER"}])", "title LIKE '%river%'"},
      {R"([{"column":"title","operator":"NOT LIKE","value":"The%"}])", "title NOT LIKE 'The%'"},
      {R"([{"column":"genre_id","operator":"IN","value":[1,2,3]}])", "genre_id IN (1, 2, 3)"},
      {R"([{"column":"genre_id","operator":"IN","value":"4, 5"}])", "genre_id IN ('4', '5')"},
      {R"([{"column":"genre_id","operator":"NOT IN","value":[1]}])", "genre_id NOT IN (1)"},
      {R"([{"column":"genre_id","operator":"IN","value":[]}])", "1 = 1"},
      {R"([{"column":"stock","operator":"IS NULL"}])", "stock IS NULL"},
      {R"([{"column":"stock","operator":"IS NOT NULL","value":3}])", "stock IS NOT NULL"},
      {R"([{"column":"stock","operator":"=","value":null}])", "1 = 1"},
      {R"([{"column":"genre_id","operator":"=","value":3},{"column":"title","operator":"LIKE","value":"garden"},
           {"column":"stock","operator":"IN","value":[0,1,2,3,4,5,6,7,8,9,10]}])",
       "genre_id = 3 AND title LIKE '%garden%' AND stock IN (0,1,2,3,4,5,6,7,8,9,10)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    Json page = list("books", {{"filters", Json::parse(c.filters)}, {"pageSize", 1000}});
    const std::int64_t expected = count(std::string("books WHERE ") + c.where);
    EXPECT_EQ(static_cast<std::int64_t>(page["rows"].size()), expected);
  }
  // The sums are not all-or-nothing: at least one filter keeps some rows and drops others.
  EXPECT_GT(count("books WHERE genre_id = 3"), 0);
  EXPECT_LT(count("books WHERE genre_id = 3"), 600);
}

// SQLite reads an unknown quoted name as a text literal: unchecked, a filter on a misspelled
// column would select every row (or none) without a word.
TEST_F(SqliteRowsTest, FiltersAndSortsOnMissingColumnsAreRefused) {
  struct Case {
    Json request;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"filters", one(cond("nosuch", "LIKE", "nosuch"))}}, "Filter column 'nosuch' does not exist in table books"},
      {{{"filters", one(cond("titel", "=", "x"))}}, "Filter column 'titel' does not exist in table books"},
      {{{"filters", one(cond("nosuch", "IS NOT NULL"))}}, "Filter column 'nosuch' does not exist in table books"},
      // A filter without a value adds no condition, yet its column must still exist.
      {{{"filters", Json::array({cond("title", "LIKE", "a"), cond("nosuch", "=")})}},
       "Filter column 'nosuch' does not exist in table books"},
      {{{"sorts", one(sort_key("nosuch", "ASC"))}}, "Sort column 'nosuch' does not exist in table books"},
  };
  const std::size_t logged = ipc.execution_log("SELECT").size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    Json e = ipc.err("rows_list", args("books", c.request));
    EXPECT_EQ(e["code"], "VALID_002");
    EXPECT_EQ(e["message"], c.message);
  }
  EXPECT_EQ(ipc.execution_log("SELECT").size(), logged);  // nothing ran
  // SQLite matches column names without regard to letter case.
  Json page = list("books", {{"filters", one(cond("TITLE", "LIKE", "river"))}, {"sorts", one(sort_key("Id", "ASC"))},
                             {"pageSize", 1000}});
  EXPECT_EQ(static_cast<std::int64_t>(page["rows"].size()), count("books WHERE title LIKE '%river%'"));
}

TEST_F(SqliteRowsTest, PagesAndSortsGiveTheSameRowsAsTheQuery) {
  struct Case {
    Json request;
    std::string query;
  };
  const std::vector<Case> cases = {
      {Json::object(), "SELECT * FROM books LIMIT 100"},
      {{{"page", 3}, {"pageSize", 10}, {"sorts", Json::array({sort_key("price_cents", "DESC"), sort_key("id", "asc")})}},
       "SELECT * FROM books ORDER BY price_cents DESC, id ASC LIMIT 10 OFFSET 20"},
      {{{"page", 2}, {"pageSize", 7}, {"sorts", Json::array({sort_key("title", "ASC"), sort_key("id", "ASC")})},
        {"filters", one(cond("genre_id", "IN", Json::array({2, 4})))}},
       "SELECT * FROM books WHERE genre_id IN (2, 4) ORDER BY title ASC, id ASC LIMIT 7 OFFSET 7"},
      {{{"page", 1}, {"pageSize", 0}}, "SELECT * FROM books LIMIT 0"},
      {{{"page", 61}, {"pageSize", 10}, {"sorts", one(sort_key("id", "ASC"))}},
       "SELECT * FROM books ORDER BY id LIMIT 10 OFFSET 600"},
      {{{"page", 2147483647}, {"pageSize", 2147483647}}, "SELECT * FROM books LIMIT 0"},
      {{{"pageSize", 3}, {"sorts", Json::array({sort_key("order_id", "DESC"), sort_key("book_id", "DESC")})}},
       "SELECT * FROM order_items ORDER BY order_id DESC, book_id DESC LIMIT 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string table = c.query.find("order_items") != std::string::npos ? "order_items" : "books";
    Json page = list(table, c.request);
    EXPECT_EQ(page["rows"], exec(c.query)["rows"]);
    EXPECT_EQ(page["columns"].size(), exec(c.query)["columns"].size());
  }
  // The default page is 100 rows of 600; the last page holds the rest.
  EXPECT_EQ(list("books")["rows"].size(), 100u);
  EXPECT_EQ(list("books", {{"page", 6}, {"pageSize", 110}})["rows"].size(), 50u);
}

TEST_F(SqliteRowsTest, PageRefusalsAndEngineErrors) {
  struct Case {
    Json extra;
    std::string code;
  };
  const std::vector<Case> cases = {
      {{{"page", 0}}, "VALID_002"},
      {{{"page", -1}}, "VALID_002"},
      {{{"pageSize", -1}}, "VALID_002"},
      {{{"filters", one(cond("id", "like", "1"))}}, "VALID_002"},
      {{{"filters", one(cond("id", "= 1 OR 1 =", 1))}}, "VALID_002"},
      {{{"sorts", one(sort_key("id", "sideways"))}}, "VALID_002"},
      {{{"sorts", one(sort_key("id", "DESC; DELETE FROM books"))}}, "VALID_002"},
  };
  for (const Case& c : cases) {
    Json a = {{"connectionId", id}, {"databaseName", ""}, {"table", "books"}};
    for (auto& [k, v] : c.extra.items()) a[k] = v;
    EXPECT_EQ(ipc.err("rows_list", a)["code"], c.code) << c.extra.dump();
  }
  // Argument shapes are refused before the command runs.
  for (const Json& extra : {Json{{"page", "2"}}, Json{{"page", 1.5}}, Json{{"pageSize", 4294967296LL}},
                            Json{{"filters", one(Json{{"column", "id"}})}}, Json{{"filters", "id = 1"}},
                            Json{{"sorts", one(Json{{"column", "id"}})}}}) {
    Json a = {{"connectionId", id}, {"databaseName", ""}, {"table", "books"}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    EXPECT_FALSE(ipc.call("rows_list", a).ok) << extra.dump();
  }
  EXPECT_FALSE(ipc.call("rows_list", {{"connectionId", id}, {"table", "books"}}).ok);
  EXPECT_EQ(ipc.err("rows_list", {{"connectionId", "missing"}, {"databaseName", ""}, {"table", "books"}})["code"],
            "CONN_002");
  // A missing column or table is the engine's error.
  EXPECT_FALSE(ipc.call("rows_list", args("no_such_table", Json::object())).ok);
  // Quoted names: a table name holding a quote is one name, not SQL.
  EXPECT_FALSE(ipc.call("rows_list", args("books\" WHERE 1=1 --", Json::object())).ok);
  EXPECT_EQ(count("books"), 600);
}

TEST_F(SqliteRowsTest, InsertUpdateAndDeleteByTheirKeys) {
  // Insert: always a null insert id.
  Json inserted = ipc.ok("rows_insert", args("genres", {{"data", {{"id", 11}, {"name", "Drama"}}}}));
  EXPECT_EQ(inserted, (Json{{"rowsAffected", 1}, {"insertId", nullptr}}));
  EXPECT_EQ(count("genres WHERE id = 11 AND name = 'Drama'"), 1);

  // Update by the primary key, then by the unique name.
  EXPECT_EQ(ipc.ok("rows_update", args("genres", {{"primaryKey", {{"id", 11}}}, {"data", {{"name", "Plays"}}}})), 1);
  EXPECT_EQ(ipc.ok("rows_update", args("genres", {{"primaryKey", {{"name", "Plays"}}}, {"data", {{"name", "Theatre"}}}})),
            1);
  EXPECT_EQ(count("genres WHERE id = 11 AND name = 'Theatre'"), 1);
  // A key that matches nothing changes nothing.
  EXPECT_EQ(ipc.ok("rows_update", args("genres", {{"primaryKey", {{"id", 999}}}, {"data", {{"name", "x"}}}})), 0);

  // Composite key, in either order.
  const std::int64_t items = count("order_items");
  Json first = exec("SELECT order_id, book_id FROM order_items ORDER BY order_id, book_id LIMIT 1")["rows"][0];
  EXPECT_EQ(ipc.ok("rows_update", args("order_items", {{"primaryKey", {{"book_id", first[1]}, {"order_id", first[0]}}},
                                                       {"data", {{"quantity", 9}}}})),
            1);
  EXPECT_EQ(count("order_items WHERE quantity = 9"), 1);
  EXPECT_EQ(ipc.ok("rows_delete", args("order_items", {{"primaryKey", {{"order_id", first[0]}, {"book_id", first[1]}}}})), 1);
  EXPECT_EQ(count("order_items"), items - 1);
  EXPECT_EQ(ipc.ok("rows_delete", args("order_items", {{"primaryKey", {{"order_id", first[0]}, {"book_id", first[1]}}}})), 0);

  // Cell edits address the primary key, or the single unique column when that is the key.
  EXPECT_EQ(ipc.ok("rows_update_cell", {{"connectionId", id}, {"table", "books"}, {"rowId", 5}, {"column", "title"},
                                        {"newValue", "Renamed"}, {"databaseType", "anything"}}),
            1);
  EXPECT_EQ(count("books WHERE title = 'Renamed'"), 1);
  EXPECT_EQ(as_int(exec("SELECT id FROM books WHERE title = 'Renamed'")["rows"][0][0]), 5);
  // The engine's own refusal comes back unchanged (title is NOT NULL).
  EXPECT_FALSE(ipc.call("rows_update_cell", {{"connectionId", id}, {"table", "books"}, {"rowId", 5}, {"column", "title"},
                                             {"newValue", nullptr}, {"databaseType", "sqlite"}})
                   .ok);
  EXPECT_EQ(count("books WHERE title = 'Renamed'"), 1);
}

// Every cell as rows_list shows it, written back through rows_insert (a new row) and rows_update
// (over an empty row), prints in sqlite3 as the row it came from, and an = filter with it finds
// that row: a blob in a column declared as a blob type goes back as its bytes, a text there that
// is no Base64 stays a text, and a text elsewhere that reads as Base64 stays a text. A column
// without a declared type shows a blob, an integer and a text alike: a row written back over
// itself keeps each of them, and a changed cell there is a text.
TEST_F(SqliteRowsTest, ShownValuesWriteBackAsTheyWereRead) {
  const std::string path = ipc.ok("connections_ensure_sample_db").get<std::string>();
  exec("CREATE TABLE vals (id INTEGER PRIMARY KEY, b BLOB, lb LONGBLOB, t TEXT, r REAL, i INTEGER, n NUMERIC, u)");
  exec("INSERT INTO vals VALUES "
       "(1, X'00ff80fe', X'0a', 'Cg==', -0.0, 9223372036854775807, 1.5, X'00ff80fe'), "
       "(2, X'', X'41', 'AP+A/g==', 1.7976931348623157e308, -9223372036854775808, 12, 12), "
       "(3, 'not base64', X'5c78', '', 5e-324, 0, 'x y', 'QQ=='), "
       "(4, X'ff', 'text', 'QQ==', 0.1, -1, 123456789012345678, X'')");
  // The infinities, shown as words, in REAL, NUMERIC and untyped columns, beside the word as a text.
  exec("INSERT INTO vals VALUES (5, NULL, NULL, 'Infinity', 9e999, NULL, -9e999, 9e999)");
  auto printed = [&](int row, bool untyped) {
    const std::string sql = std::string("SELECT b, lb, t, r, i, n, typeof(b), typeof(lb), typeof(t), typeof(r), typeof(i), "
                            "typeof(n)") + (untyped ? ", u, typeof(u)" : "") + " FROM vals WHERE id = " + std::to_string(row);
    return command_output("sqlite3 -bail -cmd '.mode quote' '" + path + "' \"" + sql + "\"");
  };
  Json page = list("vals", {{"pageSize", 100}, {"sorts", one(sort_key("id", "ASC"))}});
  ASSERT_EQ(page["rows"].size(), 5u) << page.dump();
  auto row_data = [&](std::size_t r, bool untyped) {
    Json data = Json::object();
    for (std::size_t c = 1; c < page["columns"].size(); ++c) {
      const std::string name = page["columns"][c]["name"];
      if (untyped || name != "u") data[name] = page["rows"][r][c];
    }
    return data;
  };
  for (std::size_t r = 0; r < 5; ++r) {
    const int source = static_cast<int>(r) + 1;
    SCOPED_TRACE(source);
    const std::string want = printed(source, false);
    ASSERT_FALSE(want.empty()) << "sqlite3 printed nothing";
    // Row 4's 'text' in the LONGBLOB column reads as Base64: a new row takes it as those bytes.
    Json data = row_data(r, false);
    data["id"] = 100 + source;
    EXPECT_EQ(ipc.ok("rows_insert", args("vals", {{"data", data}}))["rowsAffected"], 1);
    if (source != 4) {
      EXPECT_EQ(printed(100 + source, false), want) << "rows_insert " << data.dump();
    }
    exec("INSERT INTO vals (id) VALUES (" + std::to_string(200 + source) + ")");
    EXPECT_EQ(ipc.ok("rows_update", args("vals", {{"primaryKey", {{"id", 200 + source}}}, {"data", row_data(r, false)}})), 1);
    if (source != 4) {
      EXPECT_EQ(printed(200 + source, false), want) << "rows_update";
    }
    // Cell by cell through rows_update_cell, each cell goes back as rows_update writes it.
    exec("INSERT INTO vals (id) VALUES (" + std::to_string(300 + source) + ")");
    const Json cells = row_data(r, false);
    for (const auto& [column, value] : cells.items()) {
      if (column == "id") continue;
      EXPECT_EQ(ipc.ok("rows_update_cell", {{"connectionId", id}, {"table", "vals"}, {"rowId", 300 + source},
                                            {"column", column}, {"newValue", value}, {"databaseType", "sqlite"}}),
                1)
          << column;
    }
    if (source != 4) {
      EXPECT_EQ(printed(300 + source, false), want) << "rows_update_cell";
    }
    // Over itself, with the untyped column: nothing changes, whatever each cell holds.
    const std::string whole = printed(source, true);
    EXPECT_EQ(ipc.ok("rows_update", args("vals", {{"primaryKey", {{"id", source}}}, {"data", row_data(r, true)}})), 1);
    EXPECT_EQ(printed(source, true), whole) << "rows_update over itself " << row_data(r, true).dump();
    for (std::size_t c = 1; c <= 3; ++c) {
      const Json& shown = page["rows"][r][c];
      const std::string column = page["columns"][c]["name"];
      if (shown.is_null() || (source == 4 && column == "lb")) continue;
      Json found = list("vals", {{"pageSize", 100}, {"filters", one(cond(column, "=", shown))}});
      std::set<std::string> ids;
      for (const Json& row : found["rows"]) ids.insert(row[0].get<std::string>());
      const std::string s = std::to_string(source);
      EXPECT_TRUE(ids.count(s) && ids.count("10" + s) && ids.count("20" + s)) << column << " = " << shown << ": "
                                                                              << found["rows"].dump();
    }
  }
  // A text whose bytes are not UTF-8 is shown in their Base64 and keeps them when written back.
  exec("INSERT INTO vals (id, t, u) VALUES (7, CAST(X'C328' AS TEXT), CAST(X'FF' AS TEXT))");
  Json seven = list("vals", {{"pageSize", 1}, {"filters", one(cond("id", "=", "7"))}});
  ASSERT_EQ(seven["rows"].size(), 1u);
  EXPECT_EQ(seven["rows"][0][3], "wyg=");
  EXPECT_EQ(seven["rows"][0][7], "/w==");
  EXPECT_EQ(ipc.ok("rows_update", args("vals", {{"primaryKey", {{"id", 7}}}, {"data", {{"t", "wyg="}, {"u", "/w=="}}}})),
            1);
  EXPECT_EQ(command_output("sqlite3 '" + path + "' \"SELECT typeof(t), hex(t), typeof(u), hex(u) FROM vals WHERE id = 7\""),
            "text|C328|text|FF\n");
  // A changed cell of the untyped column is the text given.
  EXPECT_EQ(ipc.ok("rows_update", args("vals", {{"primaryKey", {{"id", 1}}}, {"data", {{"u", "QQ=="}}}})), 1);
  EXPECT_EQ(command_output("sqlite3 '" + path + "' \"SELECT typeof(u), u FROM vals WHERE id = 1\""), "text|QQ==\n");
}

// Each storage class's edge values in a column of each affinity, as rows_list shows them, written
// back through rows_update and rows_update_cell over their own row keep every cell's class and
// bytes; written through rows_insert (a new row), rows_update and rows_update_cell (over an empty
// row) they print in sqlite3 as the rows they came from, but for the cells sqlite_sample_loss
// names ("edit").
TEST_F(SqliteRowsTest, EveryStorageClassInEveryAffinityWritesBack) {
  TempDir dir;
  const std::string path = (dir.path() / "classes.db").string();
  id = ipc.connect_sqlite("classes", path);
  exec(sqlite_classes_create("src"));
  exec(sqlite_classes_insert("src"));
  const std::vector<SqliteSample> samples = sqlite_samples();
  std::string ids;
  for (const SqliteSample& s : samples) ids += (ids.empty() ? "(" : "), (") + std::to_string(s.id);
  for (const std::string t : {"by_insert", "by_update", "by_cell"}) {
    exec(sqlite_classes_create(t));
    if (t != std::string("by_insert")) exec("INSERT INTO " + std::string(t) + " (id) VALUES " + ids + ")");
  }
  auto printed = [&](const std::string& table) {
    return split_rows(command_output("sqlite3 -bail '" + path + "' \"" + sqlite_classes_select(table, "") + "\""), '|',
                      '\n');
  };
  const auto want = printed("src");
  ASSERT_EQ(want.size(), samples.size()) << "sqlite3 printed nothing";
  Json page = list("src", {{"pageSize", 1000}, {"sorts", one(sort_key("id", "ASC"))}});
  ASSERT_EQ(page["rows"].size(), samples.size()) << page.dump();
  for (std::size_t r = 0; r < samples.size(); ++r) {
    const SqliteSample& s = samples[r];
    Json data = Json::object();
    Json cell;
    for (std::size_t c = 1; c < page["columns"].size(); ++c) {
      data[page["columns"][c]["name"].get<std::string>()] = page["rows"][r][c];
      if (page["columns"][c]["name"] == s.column) cell = page["rows"][r][c];
    }
    const std::string where = s.column + " " + s.literal;
    Json with_id = data;
    with_id["id"] = s.id;
    EXPECT_EQ(ipc.ok("rows_insert", args("by_insert", {{"data", with_id}}))["rowsAffected"], 1) << where;
    EXPECT_EQ(ipc.ok("rows_update", args("by_update", {{"primaryKey", {{"id", s.id}}}, {"data", data}})), 1) << where;
    EXPECT_EQ(ipc.ok("rows_update_cell", {{"connectionId", id}, {"table", "by_cell"}, {"rowId", s.id},
                                          {"column", s.column}, {"newValue", cell}, {"databaseType", "sqlite"}}),
              1)
        << where;
    // Over its own row, whole and cell by cell: every cell keeps its class and bytes.
    EXPECT_EQ(ipc.ok("rows_update", args("src", {{"primaryKey", {{"id", s.id}}}, {"data", data}})), 1) << where;
    EXPECT_EQ(ipc.ok("rows_update_cell", {{"connectionId", id}, {"table", "src"}, {"rowId", s.id},
                                          {"column", s.column}, {"newValue", cell}, {"databaseType", "sqlite"}}),
              1)
        << where;
  }
  const auto itself = printed("src");
  ASSERT_EQ(itself.size(), want.size());
  for (std::size_t r = 0; r < samples.size(); ++r) {
    EXPECT_EQ(itself[r], want[r]) << "over itself: " << samples[r].literal << " in " << samples[r].column << " shown as "
                                  << page["rows"][r].dump();
  }
  for (const std::string path_name : {"by_insert", "by_update", "by_cell"}) {
    const auto got = printed(path_name);
    ASSERT_EQ(got.size(), want.size()) << path_name;
    for (std::size_t r = 0; r < samples.size(); ++r) {
      if (sqlite_sample_lost("edit", samples[r])) continue;
      EXPECT_EQ(got[r], want[r]) << path_name << ": " << samples[r].literal << " in " << samples[r].column << " shown as "
                                 << page["rows"][r].dump();
    }
  }
}

TEST_F(SqliteRowsTest, KeysAreTheTablesOwnNotAColumnNamedId) {
  exec("CREATE TABLE tags (code TEXT PRIMARY KEY, id INTEGER, label TEXT)");
  exec("INSERT INTO tags VALUES ('a', 1, 'x'), ('b', 1, 'y'), ('c', 2, 'z')");
  exec("CREATE UNIQUE INDEX tags_label_of_two ON tags(label) WHERE id = 2");
  exec("CREATE TABLE loose (id INTEGER, label TEXT)");
  exec("INSERT INTO loose VALUES (1, 'x'), (1, 'y')");

  // The cell edit keys on code: rowId 'a' is one row, although two rows have id 1.
  EXPECT_EQ(ipc.ok("rows_update_cell", {{"connectionId", id}, {"table", "tags"}, {"rowId", "a"}, {"column", "label"},
                                        {"newValue", "new"}, {"databaseType", "sqlite"}}),
            1);
  EXPECT_EQ(count("tags WHERE label = 'new'"), 1);
  EXPECT_EQ(count("tags WHERE code = 'a' AND label = 'new'"), 1);

  struct Refusal {
    std::string name;
    std::string command;
    Json args;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"delete by a column named id", "rows_delete", args("tags", {{"primaryKey", {{"id", 1}}}}), "not a key of table tags"},
      {"update by a column named id", "rows_update", args("tags", {{"primaryKey", {{"id", 1}}}, {"data", {{"label", "q"}}}}),
       "not a key of table tags"},
      {"partial unique index", "rows_delete", args("tags", {{"primaryKey", {{"label", "z"}}}}), "not a key of table tags"},
      {"key plus another column", "rows_delete", args("tags", {{"primaryKey", {{"code", "a"}, {"id", 1}}}}), "not a key"},
      {"table without a key", "rows_delete", args("loose", {{"primaryKey", {{"id", 1}}}}), "has no primary key or unique key"},
      {"update without a key", "rows_update", args("loose", {{"primaryKey", {{"id", 1}}}, {"data", {{"label", "q"}}}}),
       "has no primary key or unique key"},
      {"cell without a key", "rows_update_cell",
       {{"connectionId", id}, {"table", "loose"}, {"rowId", 1}, {"column", "label"}, {"newValue", "q"}, {"databaseType", "sqlite"}},
       "no single-column primary key"},
      {"part of a composite key", "rows_delete", args("order_items", {{"primaryKey", {{"order_id", 1}}}}), "(its key: order_id, book_id)"},
      {"cell of a composite-key table", "rows_update_cell",
       {{"connectionId", id}, {"table", "order_items"}, {"rowId", 1}, {"column", "quantity"}, {"newValue", 2}, {"databaseType", "sqlite"}},
       "no single-column primary key"},
      {"foreign key column", "rows_delete", args("books", {{"primaryKey", {{"author_id", 1}}}}), "not a key of table books"},
      {"null key", "rows_delete", args("books", {{"primaryKey", {{"id", nullptr}}}}), "Key column id is null"},
      {"null row id", "rows_update_cell",
       {{"connectionId", id}, {"table", "books"}, {"rowId", nullptr}, {"column", "title"}, {"newValue", "q"}, {"databaseType", "sqlite"}},
       "Key column id is null"},
      {"empty insert", "rows_insert", args("books", {{"data", Json::object()}}), "No data provided for insertion"},
      {"empty update", "rows_update", args("books", {{"primaryKey", Json::object()}, {"data", Json::object()}}), "No data provided for update"},
      {"update without key values", "rows_update", args("books", {{"primaryKey", Json::object()}, {"data", {{"stock", 1}}}}),
       "No primary key provided for update"},
      {"delete without key values", "rows_delete", args("books", {{"primaryKey", Json::object()}}), "No primary key provided for deletion"},
  };
  const std::int64_t before = count("tags WHERE label = 'q'") + count("loose WHERE label = 'q'");
  for (const Refusal& r : refusals) {
    Json e = ipc.err(r.command, r.args);
    EXPECT_EQ(e["code"], "VALID_001") << r.name << ": " << e.dump();
    EXPECT_NE(e["message"].get<std::string>().find(r.message), std::string::npos) << r.name << ": " << e.dump();
  }
  EXPECT_EQ(count("tags"), 3);
  EXPECT_EQ(count("loose"), 2);
  EXPECT_EQ(count("tags WHERE label = 'q'") + count("loose WHERE label = 'q'"), before);
  EXPECT_EQ(count("order_items WHERE order_id = 1"), 1 + 1 % 3);
  EXPECT_EQ(count("books"), 600);

  // Unknown connections fail with CONN_002 before the empty-map checks.
  EXPECT_EQ(ipc.err("rows_insert", {{"connectionId", "missing"}, {"databaseName", ""}, {"table", "t"}, {"data", Json::object()}})["code"],
            "CONN_002");
  EXPECT_EQ(ipc.err("rows_delete", {{"connectionId", "missing"}, {"databaseName", ""}, {"table", "t"}, {"primaryKey", {{"id", 1}}}})["code"],
            "CONN_002");
  EXPECT_EQ(ipc.err("rows_update_cell", {{"connectionId", "missing"}, {"table", "t"}, {"rowId", 1}, {"column", "c"},
                                         {"newValue", 1}, {"databaseType", "sqlite"}})["code"],
            "CONN_002");
  // Argument shapes: maps must be JSON objects, databaseType must be there.
  EXPECT_FALSE(ipc.call("rows_insert", args("books", {{"data", Json::array({1})}})).ok);
  EXPECT_FALSE(ipc.call("rows_update", args("books", {{"primaryKey", 5}, {"data", {{"stock", 1}}}})).ok);
  EXPECT_FALSE(ipc.call("rows_delete", args("books", {{"primaryKey", nullptr}})).ok);
  EXPECT_FALSE(ipc.call("rows_update_cell", {{"connectionId", id}, {"table", "books"}, {"rowId", 1}, {"column", "title"},
                                             {"newValue", "x"}})
                   .ok);
}

TEST_F(SqliteRowsTest, ReadOnlyOpenTransactionsAndTheExecutionLog) {
  const std::string ro = connect_sample("Read only", true);
  struct Call {
    std::string command;
    Json args;
  };
  const std::vector<Call> writes = {
      {"rows_insert", {{"connectionId", ro}, {"databaseName", ""}, {"table", "genres"}, {"data", {{"name", "X"}}}}},
      {"rows_update", {{"connectionId", ro}, {"databaseName", ""}, {"table", "genres"}, {"primaryKey", {{"id", 1}}}, {"data", {{"name", "X"}}}}},
      {"rows_update_cell", {{"connectionId", ro}, {"table", "genres"}, {"rowId", 1}, {"column", "name"}, {"newValue", "X"}, {"databaseType", "sqlite"}}},
      {"rows_delete", {{"connectionId", ro}, {"databaseName", ""}, {"table", "genres"}, {"primaryKey", {{"id", 10}}}}},
  };
  for (const Call& c : writes) EXPECT_EQ(ipc.err(c.command, c.args)["code"], "QUERY_010") << c.command;
  EXPECT_EQ(ipc.ok("rows_list", {{"connectionId", ro}, {"databaseName", ""}, {"table", "genres"}})["rows"].size(), 10u);
  // Nothing was left open: a session can begin on the read-only connection.
  ipc.ok("sessions_create", {{"sessionId", "ro"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "ro"}, {"connectionId", ro}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "ro"}});
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "ro"}});

  // Another session's open transaction is never joined: writes are refused, reads run on a
  // read connection of their own.
  ipc.ok("sessions_create", {{"sessionId", "s"}});
  ipc.ok("sessions_set_connection", {{"sessionId", "s"}, {"connectionId", id}});
  ipc.ok("sessions_begin_transaction", {{"sessionId", "s"}});
  for (const Call& c : std::vector<Call>{
           {"rows_delete", args("genres", {{"primaryKey", {{"id", 10}}}})},
           {"rows_update", args("genres", {{"primaryKey", {{"id", 10}}}, {"data", {{"name", "X"}}}})},
           {"rows_insert", args("genres", {{"data", {{"name", "X"}}}})},
       }) {
    EXPECT_EQ(ipc.err(c.command, c.args)["code"], "TX_001") << c.command;
  }
  EXPECT_EQ(ipc.ok("rows_list", args("genres", Json::object()))["rows"].size(), 10u);
  ipc.ok("sessions_rollback_transaction", {{"sessionId", "s"}});
  EXPECT_EQ(count("genres"), 10);

  // Each statement leaves its execution-log entry with the tab that asked.
  list("genres", {{"tabId", "tab-7"}, {"filters", one(cond("id", "=", 1))}});
  ipc.ok("rows_insert", args("genres", {{"data", {{"id", 50}, {"name", "Temp"}}}}));
  ipc.ok("rows_delete", args("genres", {{"primaryKey", {{"id", 50}}}}));
  ASSERT_TRUE(ipc.host->wait_for_event("execution-log", std::chrono::seconds(10)));
  bool page_logged = false;
  bool delete_logged = false;
  for (const auto& e : ipc.host->events()) {
    if (e.name != "execution-log") continue;
    const std::string statement = e.payload["statement"].get<std::string>();
    if (statement == R"(SELECT * FROM "genres" WHERE "id" = ? LIMIT 100 OFFSET 0)") page_logged = e.payload["tabId"] == "tab-7";
    if (statement == R"(DELETE FROM "genres" WHERE "id" = ?)") delete_logged = e.payload["isError"] == false;
  }
  EXPECT_TRUE(page_logged);
  EXPECT_TRUE(delete_logged);
  EXPECT_EQ(count("genres"), 10);
}

}  // namespace
}  // namespace qv::test
