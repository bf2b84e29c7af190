// Every column type of the MariaDB test server, extremes included, read through
// db_queries_execute, the grid stream and rows_list: each cell is what `mariadb -B` prints for
// it (spatial values through ST_AsText, BIT through +0, binary strings through TO_BASE64), and a
// filter on a shown temporal value finds its row.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "support/client_text.hpp"
#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

// One sampled column. `printed` is a template in which "{c}" stands for the column name, so the
// default prints the column itself, while a BIT column uses "{c}+0" to come out as digits rather
// than raw bytes.
struct Column {
  std::string name;
  std::string type;
  std::string printed = "{c}";  // the client's expression for the column
};

// The order is a contract. CREATE TABLE, the SELECT list and the value tuples in rows() follow it,
// and a cell at index c of a result row belongs to columns()[c - 1], because id takes index 0. A
// new entry needs a value at the same position in each tuple of rows().
const std::vector<Column>& columns() {
  static const std::vector<Column> kColumns = {
      {"ti", "TINYINT"},          {"tb", "TINYINT(1)"},
      {"tu", "TINYINT UNSIGNED"}, {"si", "SMALLINT"},
      {"su", "SMALLINT UNSIGNED"}, {"mi", "MEDIUMINT"},
      {"mu", "MEDIUMINT UNSIGNED"}, {"i", "INT"},
      {"iu", "INT UNSIGNED"},     {"bi", "BIGINT"},
      {"bu", "BIGINT UNSIGNED"},  {"dc", "DECIMAL(65,30)"},
      {"d0", "DECIMAL(10,0)"},    {"f", "FLOAT"},
      {"dbl", "DOUBLE"},          {"b64", "BIT(64)", "{c}+0"},
      {"b1", "BIT(1)", "{c}+0"},  {"d", "DATE"},
      {"dt", "DATETIME"},         {"dt6", "DATETIME(6)"},
      {"ts", "TIMESTAMP(6) NULL"}, {"tm", "TIME"},
      {"tm3", "TIME(3)"},         {"y", "YEAR"},
      {"ch", "CHAR(10)"},         {"vc", "VARCHAR(64)"},
      {"tx", "TEXT"},             {"lt", "LONGTEXT"},
      {"bn", "BINARY(4)", "TO_BASE64({c})"}, {"vb", "VARBINARY(16)", "TO_BASE64({c})"},
      {"bl", "BLOB", "TO_BASE64({c})"},      {"en", "ENUM('a','b')"},
      {"st", "SET('x','y')"},     {"j", "JSON"},
      {"u", "UUID"},              {"i6", "INET6"},
      {"i4", "INET4"},            {"g", "GEOMETRY", "ST_AsText({c})"},
      {"pt", "POINT", "ST_AsText({c})"},     {"ls", "LINESTRING", "ST_AsText({c})"},
      {"pg", "POLYGON", "ST_AsText({c})"},   {"mp", "MULTIPOINT", "ST_AsText({c})"},
      {"ml", "MULTILINESTRING", "ST_AsText({c})"}, {"mg", "MULTIPOLYGON", "ST_AsText({c})"},
      {"gc", "GEOMETRYCOLLECTION", "ST_AsText({c})"},
      {"du", "DECIMAL(20,5) UNSIGNED"}, {"dbu", "DOUBLE UNSIGNED"},
      {"tt", "TINYTEXT"},          {"mt", "MEDIUMTEXT"},
      {"tbl", "TINYBLOB", "TO_BASE64({c})"}, {"mbl", "MEDIUMBLOB", "TO_BASE64({c})"},
      {"lbl", "LONGBLOB", "TO_BASE64({c})"},
  };
  return kColumns;
}

// The rows: largest values, smallest values, zero and odd values, NULLs.
const std::vector<std::string>& rows() {
  // Each string is the inside of a VALUES list with the id first, so the row at index r has id r +
  // 1. The last row must stay all NULL, since the write-back tests use it as their blank target.
  // Backslashes are read twice, by C++ and then by SQL: the JSON text of row 3 reaches the server
  // as \\\" and is stored as \".
  static const std::vector<std::string> kRows = {
      "1, 127, 1, 255, 32767, 65535, 8388607, 16777215, 2147483647, 4294967295, 9223372036854775807, "
      "18446744073709551615, 99999999999999999999999999999999999.999999999999999999999999999999, 9999999999, "
      "3.40282e38, 1.7976931348623157e308, b'1111111111111111111111111111111111111111111111111111111111111111', "
      "b'1', '9999-12-31', '9999-12-31 23:59:59', '9999-12-31 23:59:59.999999', '2038-01-19 03:14:07.999999', "
      "'838:59:59', '838:59:59.000', 2155, 'zzzzzzzzzz', 'ünïcödé ☃ 𝄞', 'text', REPEAT('L', 3000), 0xFFFFFFFF, "
      "0x00FF10, 0x0102, 'b', 'x,y', "
      "'{\"a\":123456789012345678901234567890,\"b\":18446744073709551616,\"c\":1e-400,\"d\":[-0.0,true,null]}', "
      "'ffffffff-ffff-ffff-ffff-ffffffffffff', 'ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff', '255.255.255.255', "
      "ST_GeomFromText('POLYGON((0 0,10 0,10 10,0 10,0 0),(1 1,2 1,2 2,1 1))'), POINT(1.7976931348623157e308, 1e-300), "
      "ST_GeomFromText('LINESTRING(0.1 0.2,123456789.125 -1e20)'), "
      "ST_GeomFromText('POLYGON((0 0,1 0,1 1,0 0))'), ST_GeomFromText('MULTIPOINT(1 1,2 2)'), "
      "ST_GeomFromText('MULTILINESTRING((0 0,1 1),(2 2,3 3))'), "
      "ST_GeomFromText('MULTIPOLYGON(((0 0,1 0,1 1,0 0)),((5 5,6 5,6 6,5 5)))'), "
      "ST_GeomFromText('GEOMETRYCOLLECTION(POINT(1 2),LINESTRING(0 0,1 1),MULTIPOINT(3 3,4 4))'), "
      "999999999999999.99999, 1.7976931348623157e308, REPEAT('t', 255), 'ünïcödé ☃ 𝄞', 0x00FF, 0xDEADBEEF, "
      "0x0102030405",
      "2, -128, -128, 0, -32768, 0, -8388608, 0, -2147483648, 0, -9223372036854775808, 0, "
      "-99999999999999999999999999999999999.999999999999999999999999999999, -9999999999, -3.40282e38, "
      "-1.7976931348623157e308, b'0', b'0', '1000-01-01', '1000-01-01 00:00:00', '1000-01-01 00:00:00.000000', "
      "'1970-01-01 00:00:01.000000', '-838:59:59', '-838:59:59.000', 1901, '', '', '', '', 0x00000000, '', '', "
      "'a', '', '[]', '00000000-0000-0000-0000-000000000000', '::', '0.0.0.0', "
      "ST_GeomFromText('GEOMETRYCOLLECTION EMPTY'), POINT(-0.000012345678901234568, -1e15), "
      "ST_GeomFromText('LINESTRING(1e-16 1e-15,99999999999999.9 0)'), NULL, NULL, NULL, NULL, NULL, 0, 0, '', '', "
      "'', '', ''",
      "3, 0, 2, 1, 0, 1, 0, 1, 0, 1, 9007199254740993, 9007199254740993, 0.000000000000000000000000000001, 0, "
      "0.1, 0.1, b'1000000000000000000000000000000000000000000000000000000000000000', NULL, '0000-00-00', "
      "'0000-00-00 00:00:00', '2024-01-02 03:04:05.123456', '2024-01-02 03:04:05.000001', '-00:00:01', "
      "'100:00:00.5', 0, 'a', 'tab\\\\less', '{}', NULL, NULL, NULL, NULL, NULL, NULL, '{\"k\":\"a \\\\\\\" b\"}', "
      "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0.00001, 1e-300, ' ', 'x', 0x20, 0x00, 0xFF",
      "4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
  };
  return kRows;
}

// The search starts again from the beginning after each replacement, so `name` must not itself
// contain "{c}" or the loop would not end. "TO_BASE64({c})" with "bn" gives "TO_BASE64(bn)".
std::string replaced(std::string text, const std::string& name) {
  for (std::size_t at = text.find("{c}"); at != std::string::npos; at = text.find("{c}")) text.replace(at, 3, name);
  return text;
}

// Trims the text and turns each run of whitespace into one space: "\n  INT \t NOT NULL " becomes
// "INT NOT NULL".
std::string collapsed(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    // An empty `out` means leading whitespace and a trailing space in `out` means a run is already
    // represented; both are dropped. One trailing space can remain, which the loop below removes.
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string upper(std::string text) {
  // The cast matters because toupper is undefined for negative values, and a plain char holding a
  // UTF-8 byte may be negative.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The first word of a help topic's name ("DEC" of "DEC, NUMERIC, FIXED").
std::string first_word(const std::string& name) {
  // Stops at the first character that is neither alphanumeric nor an underscore, so
  // "AUTO_INCREMENT" stays whole and "BLOB and TEXT Data Types" gives "BLOB". A name that starts
  // with another character gives an empty word.
  std::string out;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') break;
    out += c;
  }
  return upper(out);
}

// The column declarations a help topic of the server gives for its type, the likeliest first: the
// first column of its examples' CREATE TABLE, the first line of its syntax without the optional
// parts (lengths given), then the topic's name. A declaration counts when it begins with the name's
// first word.
std::vector<std::string> declarations_of(const std::string& name, const std::string& text) {
  // Candidates are appended in the order they should be tried; the caller stops at the first one
  // the server accepts. Duplicates are possible and harmless, as they only cost another attempt.
  std::vector<std::string> out;
  const std::string word = first_word(name);
  // Collapsing comes first, because a leading newline would defeat the prefix test. The test
  // compares a prefix and not a whole word, so for the word "DEC" a declaration such as
  // "DECIMAL(5,2)" is kept as well. With an empty word nothing is kept.
  auto keep = [&](std::string declaration) {
    declaration = collapsed(declaration);
    if (!word.empty() && upper(declaration).rfind(word, 0) == 0) out.push_back(declaration);
  };
  if (auto at = text.find("CREATE TABLE"); at != std::string::npos) {
    if (auto open = text.find('(', at); open != std::string::npos) {
      std::string column;
      int depth = 0;
      // Takes the text of the first column only. In "(d DECIMAL(5,2), e INT)" the comma inside the
      // inner parentheses is read at depth 1 and kept, and the next one at depth 0 ends the scan,
      // leaving "d DECIMAL(5,2)".
      for (std::size_t i = open + 1; i < text.size(); ++i) {
        const char c = text[i];
        // Tested before the depth changes, so the parenthesis that closes a length is still seen
        // at depth 1 and stays part of the column text.
        if (depth == 0 && (c == ',' || c == ')' || c == ';')) break;
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        column += c;
      }
      column = collapsed(column);
      // Drops the column name up to the first space, leaving the type and whatever attributes
      // follow it. A column text without a space has no type to offer.
      if (auto space = column.find(' '); space != std::string::npos) keep(column.substr(space + 1));
    }
  }
  if (auto at = text.find("Syntax\n------\n"); at != std::string::npos) {
    // 14 is the length of the heading searched for: six letters, six dashes and two newlines.
    std::size_t from = at + 14;
    while (from < text.size() && text[from] == '\n') ++from;
    // When the syntax is the last line there is no newline to find; the count is then huge and
    // substr cuts it at the end of the text.
    std::string line = text.substr(from, text.find('\n', from) - from);
    std::string plain;
    // Counts open square brackets, so nested optional parts vanish as a whole: "TINYINT[(M)]
    // [SIGNED | UNSIGNED]" leaves "TINYINT" once collapsed.
    int optional = 0;
    for (char c : line) {
      if (c == '[') ++optional;
      else if (c == ']') --optional;
      else if (optional == 0) plain += c;
    }
    // Turns the placeholders of the syntax line into something the server can parse: "VARCHAR(M)"
    // becomes "VARCHAR(8)" and "ENUM('value1','value2',...)" loses its ellipsis. No replacement
    // contains the text it replaces, so the inner loop ends.
    for (const auto& [from_text, to_text] : std::vector<std::pair<std::string, std::string>>{
             {",...", ""}, {"(M)", "(8)"}, {"(N)", "(3)"}}) {
      for (auto p = plain.find(from_text); p != std::string::npos; p = plain.find(from_text)) {
        plain.replace(p, from_text.size(), to_text);
      }
    }
    keep(plain);
  }
  // A name always begins with its own first word, so a topic with a non-empty word yields at least
  // this candidate and the next.
  keep(name);
  // A type that takes no declaration without its length (Oracle mode's RAW).
  keep(name + "(8)");
  return out;
}

// Each test gets its own harness, connection and database, because GoogleTest builds a new fixture
// object per test. `database` holds table v filled from rows(), and `id` is the connection that
// the helpers put into their requests.
class MariaDbValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string url;
    QV_REQUIRE_SERVER(url, "QV_TEST_MYSQL_URL");
    host = server_var("QV_TEST_MYSQL_HOST").value_or("");
    port = server_var("QV_TEST_MYSQL_PORT").value_or("0");
    user = server_var("QV_TEST_MYSQL_USER").value_or("");
    password = server_var("QV_TEST_MYSQL_PASSWORD").value_or("");
    Json config = {{"type", "mariadb"},
                   {"host", host},
                   {"port", std::stoi(port)},
                   {"database", server_var("QV_TEST_MYSQL_DATABASE").value_or("")},
                   {"auth", {{"type", "password"}, {"username", user}, {"password", password}}}};
    id = ipc.ok("connections_create", {{"data", {{"name", "maria"}, {"type", "mariadb"}, {"config", config}}}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
    // The process id keeps parallel test processes on one server apart, and the counter keeps the
    // tests of one process apart. Process ids are reused, so a leftover database of the same name
    // is dropped before the new one is created.
    database = "qv_values_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    exec("DROP DATABASE IF EXISTS " + database);
    exec("CREATE DATABASE " + database + " CHARACTER SET utf8mb4");
    std::string create = "CREATE TABLE " + database + ".v (id INT PRIMARY KEY";
    for (const Column& c : columns()) create += ", " + c.name + " " + c.type;
    exec(create + ")");
    // Zero dates are stored as the server allows them outside strict mode.
    for (const std::string& row : rows()) {
      // SET STATEMENT changes sql_mode for this one INSERT only and leaves the session's mode as
      // it was. The INSERT names no columns, so the tuple must match the table's column order
      // exactly.
      exec("SET STATEMENT sql_mode = '' FOR INSERT INTO " + database + ".v VALUES (" + row + ")");
    }
  }
  void TearDown() override {
    // `id` is still empty when SetUp ended before the connection was created, and then there is
    // nothing to drop.
    if (id.empty()) return;
    // The "_c" database belongs to the export test, which drops it itself at its end; dropping it
    // here covers a test that an ASSERT ended earlier. The results of these calls are not
    // examined.
    for (const std::string& db : {database, database + "_c"}) {
      ipc.call("db_queries_execute", {{"connectionId", id}, {"query", "DROP DATABASE IF EXISTS " + db}});
    }
  }
  Json exec(const std::string& sql) {
    return exec_sql(ipc, id, sql, no_auto_limit());
  }
  // Merges `extra` over the usual connection, database and table, so a key given by the caller
  // replaces the default of the same name.
  Json args(Json extra) {
    Json a = {{"connectionId", id}, {"databaseName", database}, {"table", "v"}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  // What the mariadb client prints for the table, row by row (id first), in UTC.
  std::vector<std::vector<std::string>> client_rows(const std::string& table = "v") {
    // The client runs with -r, which prints values without escaping. A tab or newline inside a
    // sampled value would therefore be taken as a cell or row boundary, so rows() must not contain
    // one.
    return split_rows(client(select_list() + " FROM " + table + " ORDER BY id"), '\t', '\n');
  }
  // Leaves out the FROM clause so that the same cells can be printed from table v, from its copies
  // and from another database. The list begins "SELECT id, ti, tb" and has one expression per
  // entry of columns().
  static std::string select_list() {
    std::string select = "SELECT id";
    for (const Column& c : columns()) select += ", " + replaced(c.printed, c.name);
    return select;
  }
  // The mariadb client's output for the statements, or for the file when `file` is set.
  std::string client(const std::string& sql, const std::string& file = "", const std::string& db = "") {
    ::setenv("MYSQL_PWD", password.c_str(), 1);
    // The SQL travels inside double quotes of a shell command, so it may use single quotes but not
    // double quotes, backticks or dollar signs. The time zone is fixed because TIMESTAMP values
    // print in the session's zone. Standard error is merged into the output, so callers that
    // expect a silent statement can treat empty output as success.
    const std::string command = "mariadb --no-defaults --default-character-set=utf8mb4 -B -N -r --init-command=\"SET time_zone='+00:00'\" -h '" + host +
                                "' -P '" + port + "' -u '" + user + "' " + (db.empty() ? database : db) +
                                (file.empty() ? " -e \"" + sql + "\"" : " < '" + file + "'") + " 2>&1";
    return command_output(command);
  }
  // Compares by position, so both sides must be ordered by id. An ASSERT in here leaves only this
  // helper; the calling test goes on to its next read path, and `path` tells in the message which
  // one failed.
  void expect_rows_match(const Json& got, const std::vector<std::vector<std::string>>& printed, const std::string& path) {
    ASSERT_EQ(got.size(), printed.size()) << path << " " << got.dump();
    for (std::size_t r = 0; r < printed.size(); ++r) {
      // Both widths are checked before the cell loop, which would otherwise index past the end of
      // a short row or of columns().
      ASSERT_EQ(got[r].size(), columns().size() + 1) << path;
      ASSERT_EQ(printed[r].size(), columns().size() + 1) << path;
      for (std::size_t c = 0; c < printed[r].size(); ++c) {
        const std::string name = c == 0 ? "id" : columns()[c - 1].name;
        EXPECT_TRUE(cell_matches(got[r][c], printed[r][c], "NULL"))
            << path << " row " << r + 1 << " column " << name << ": " << got[r][c].dump() << " but the client prints "
            << printed[r][c];
      }
    }
  }

  // Static because each test has a new fixture object; an ordinary member would start from 0 each
  // time and repeat the database name.
  static inline int counter = 0;
  IpcHarness ipc;
  std::string id, database, host, port, user, password;
};

// The client's output is read once and serves as the reference for three read paths, so a
// difference points at the path and not at the data.
TEST_F(MariaDbValuesTest, EveryTypeReadsAsTheClientPrintsIt) {
  const auto printed = client_rows();
  ASSERT_EQ(printed.size(), rows().size()) << "the mariadb client printed nothing";

  Json result = exec("SELECT * FROM " + database + ".v ORDER BY id");
  expect_rows_match(result["rows"], printed, "db_queries_execute");

  // Rows are compared by position, hence the explicit order; a page of 100 holds the four sampled
  // rows with room to spare.
  Json page = ipc.ok("rows_list", args({{"pageSize", 100}, {"orderBy", Json::array({{{"column", "id"}, {"direction", "ASC"}}})}}));
  expect_rows_match(page["rows"], printed, "rows_list");

  ipc.ok("db_queries_execute_stream", {{"connectionId", id},
                                       {"query", "SELECT * FROM " + database + ".v ORDER BY id"},
                                       {"options", {{"queryId", "values-stream"}}},
                                       {"onEvent", 1}});
  // Rows may arrive in several messages on the channel, whose number 1 was passed as onEvent. They
  // are joined in order of arrival, and messages of other types are passed over.
  Json streamed = Json::array();
  for (const Json& m : ipc.host->channel_messages(1)) {
    if (m["type"] == "rows") {
      for (const Json& row : m["data"]["rows"]) streamed.push_back(row);
    }
  }
  expect_rows_match(streamed, printed, "stream");

  // Spatial values are shown, never edited.
  for (const Json& c : result["columns"]) {
    if (c["name"] == "g" || c["name"] == "pt") {
      EXPECT_EQ(c["editability"], "readonly") << c.dump();
    }
  }
}

TEST_F(MariaDbValuesTest, ShownTemporalValuesFindTheirRowAndWriteBack) {
  struct Case {
    std::string column;
    std::string value;
    int id;
  };
  // The values are written as they are shown, not as they were inserted: '100:00:00.5' goes into a
  // TIME(3) column and reads as 100:00:00.500. Each value must occur in exactly one row, since the
  // test expects a single match.
  const std::vector<Case> cases = {
      {"dt6", "2024-01-02 03:04:05.123456", 3}, {"ts", "2024-01-02 03:04:05.000001", 3},
      {"tm", "-00:00:01", 3},                   {"tm3", "100:00:00.500", 3},
      {"tm", "-838:59:59", 2},                  {"d", "0000-00-00", 3},
      {"dt", "0000-00-00 00:00:00", 3},         {"y", "2155", 1},
  };
  for (const Case& c : cases) {
    Json page = ipc.ok("rows_list", args({{"filters", Json::array({{{"column", c.column}, {"operator", "="}, {"value", c.value}}})}}));
    ASSERT_EQ(page["rows"].size(), 1u) << c.column << " = " << c.value << ": " << page.dump();
    EXPECT_EQ(page["rows"][0][0], c.id) << c.column << " = " << c.value;
  }
  // Durations beyond a day and below zero, and fractions, are written as shown.
  EXPECT_EQ(ipc.ok("rows_update", args({{"primaryKey", {{"id", 4}}},
                                        {"data", {{"tm", "-25:30:00"}, {"tm3", "838:59:58.250"}, {"dt6", "2000-02-29 12:00:00.000007"}}}})),
            1);
  // Row 4 was all NULL before the update, so these values can only have come from it.
  Json row = exec("SELECT tm, tm3, dt6 FROM " + database + ".v WHERE id = 4")["rows"][0];
  EXPECT_EQ(row, Json::array({"-25:30:00", "838:59:58.250", "2000-02-29 12:00:00.000007"}));
}

// Every editable cell as rows_list shows it, written back through rows_insert (a new row) and
// rows_update (over the all-NULL row), prints in the client as the row it came from.
TEST_F(MariaDbValuesTest, ShownValuesWriteBackAsTheyWereRead) {
  // Taken before anything is written. It stays the reference for the whole test, while later calls
  // of client_rows() also return the changed and added rows.
  const auto printed = client_rows();
  ASSERT_EQ(printed.size(), rows().size()) << "the mariadb client printed nothing";
  Json page = ipc.ok("rows_list", args({{"pageSize", 100}, {"orderBy", Json::array({{{"column", "id"}, {"direction", "ASC"}}})}}));
  ASSERT_EQ(page["rows"].size(), rows().size());
  // Holds indexes into a result row, starting at 1 because index 0 is the id. The matching name is
  // therefore columns()[c - 1].name.
  std::vector<std::size_t> editable;
  for (std::size_t c = 1; c < page["columns"].size(); ++c) {
    if (page["columns"][c]["editability"] != "readonly") editable.push_back(c);
  }
  ASSERT_FALSE(editable.empty());
  auto row_data = [&](std::size_t r) {
    Json data = Json::object();
    for (std::size_t c : editable) data[columns()[c - 1].name] = page["rows"][r][c];
    return data;
  };
  // Asks the client again on each call, because the table changes between calls. A missing row
  // gives an empty vector, which then fails the size check in expect_same.
  auto printed_row = [&](int id) -> std::vector<std::string> {
    for (const auto& row : client_rows()) {
      if (!row.empty() && row[0] == std::to_string(id)) return row;
    }
    return {};
  };
  auto expect_same = [&](const std::vector<std::string>& got, const std::vector<std::string>& want, const std::string& path) {
    ASSERT_EQ(got.size(), want.size()) << path;
    // Only editable columns are compared. The others were never sent, so they are NULL in an
    // inserted row whatever the source row holds; the id differs on purpose.
    for (std::size_t c : editable) {
      EXPECT_EQ(got[c], want[c]) << path << " column " << columns()[c - 1].name;
    }
  };
  // Stops before the last row, which is the all-NULL one with id 4 and serves as the target of the
  // updates.
  for (std::size_t r = 0; r + 1 < rows().size(); ++r) {
    const int source = static_cast<int>(r) + 1;
    Json data = row_data(r);
    // Gives ids 101 to 103, clear of the sampled ids 1 to 4.
    data["id"] = 100 + source;
    Json inserted = ipc.ok("rows_insert", args({{"data", data}}));
    EXPECT_EQ(inserted["rowsAffected"], 1) << inserted.dump();
    expect_same(printed_row(100 + source), printed[r], "rows_insert of row " + std::to_string(source));

    EXPECT_EQ(ipc.ok("rows_update", args({{"primaryKey", {{"id", 4}}}, {"data", row_data(r)}})), 1);
    expect_same(printed_row(4), printed[r], "rows_update with row " + std::to_string(source));

    // Cell by cell, over the row made all NULL again.
    EXPECT_EQ(ipc.ok("rows_update", args({{"primaryKey", {{"id", 4}}}, {"data", row_data(rows().size() - 1)}})), 1);
    // The single calls are not compared one by one; the row printed after the loop shows whether
    // each of them stored its cell. Starting from NULL matters, because the preceding rows_update
    // had already put the same values there.
    for (std::size_t c : editable) {
      ipc.ok("rows_update_cell", {{"connectionId", id}, {"table", database + ".v"}, {"rowId", 4},
                                  {"column", columns()[c - 1].name}, {"newValue", page["rows"][r][c]},
                                  {"databaseType", "mariadb"}});
    }
    expect_same(printed_row(4), printed[r], "rows_update_cell with row " + std::to_string(source));
  }
  // Bytes go back as bytes, never as their Base64 letters; text that is not Base64 is refused.
  Json bad = ipc.err("rows_update", args({{"primaryKey", {{"id", 4}}}, {"data", {{"vb", "not base64"}}}}));
  EXPECT_EQ(bad["code"], "VALID_001") << bad.dump();
  // The text carries exactly four bytes, which fills BINARY(4) without padding, so the hexadecimal
  // digits read back are those bytes alone.
  EXPECT_EQ(ipc.ok("rows_update", args({{"primaryKey", {{"id", 4}}}, {"data", {{"bn", "AP+A/g=="}}}})), 1);
  EXPECT_EQ(exec("SELECT HEX(bn) FROM " + database + ".v WHERE id = 4")["rows"][0][0], "00FF80FE");
}

// Every edit path turns a shown cell back into its stored value the same way, whatever the letter
// case the column is named in (the server matches names without case): Base64 of a binary
// column is its bytes, the digits of a BIT(64) cell its bits.
TEST_F(MariaDbValuesTest, EveryEditPathWritesTheShownCellBack) {
  Json page = ipc.ok("rows_list", args({{"pageSize", 100}, {"orderBy", Json::array({{{"column", "id"}, {"direction", "ASC"}}})}}));
  ASSERT_EQ(page["rows"].size(), rows().size());
  // `row` is the 1-based id, and c + 1 skips the id cell. The name is compared with its exact
  // case, so it must be spelled as in columns(); an unknown name gives a null value.
  auto shown = [&](int row, const std::string& column) {
    for (std::size_t c = 0; c < columns().size(); ++c) {
      if (columns()[c].name == column) return page["rows"][static_cast<std::size_t>(row - 1)][c + 1];
    }
    return Json();
  };
  // BIT(64) all ones and 2^63 are shown as digits.
  ASSERT_EQ(shown(1, "b64"), "18446744073709551615");
  // This is one more than the largest signed 64-bit integer, so the cell fails if the bits pass
  // through a signed type on the way.
  ASSERT_EQ(shown(3, "b64"), "9223372036854775808");
  auto stored = [&](const std::string& expression, int id) {
    return exec("SELECT " + expression + " FROM " + database + ".v WHERE id = " + std::to_string(id))["rows"][0][0];
  };
  struct Case {
    std::string column;  // as the request names it
    Json value;
    std::string expression;  // what the client reads back
    std::string expected;
  };
  // The column names vary in case while the expressions keep the table's own spelling. The empty
  // text for bl stands for zero bytes, which must stay distinct from NULL.
  const std::vector<Case> cases = {
      {"bl", "//4A", "HEX(bl)", "FFFE00"},
      {"VB", "AA==", "HEX(vb)", "00"},
      {"Bn", shown(1, "bn"), "HEX(bn)", "FFFFFFFF"},
      {"bl", "", "HEX(bl)", ""},
      {"b64", shown(1, "b64"), "b64+0", "18446744073709551615"},
      {"B64", shown(3, "b64"), "b64+0", "9223372036854775808"},
      {"b64", 5, "b64+0", "5"},
      {"Y", "0000", "y", "0000"},
  };
  auto check = [&](const Case& c, int id, const std::string& path) {
    Json got = stored(c.expression, id);
    // A number is compared through its printed digits and a string without its quotes. NULL would
    // come out as "null", so it cannot pass for the empty value of the zero-byte case.
    EXPECT_EQ(got.is_string() ? got.get<std::string>() : got.dump(), c.expected) << path << " " << c.column;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ipc.ok("rows_update_cell", {{"connectionId", id}, {"table", database + ".v"}, {"rowId", 4},
                                          {"column", c.column}, {"newValue", c.value}, {"databaseType", "mariadb"}}),
              1)
        << c.column;
    check(c, 4, "rows_update_cell");
    // Clears the cell first; otherwise the rows_update check below could pass on the value that
    // rows_update_cell had just left there.
    ipc.ok("rows_update_cell", {{"connectionId", id}, {"table", database + ".v"}, {"rowId", 4},
                                {"column", c.column}, {"newValue", nullptr}, {"databaseType", "mariadb"}});
    EXPECT_EQ(ipc.ok("rows_update", args({{"primaryKey", {{"ID", 4}}}, {"data", {{c.column, c.value}}}})), 1) << c.column;
    check(c, 4, "rows_update");
    // Only the id and the tested column are given. Id 50 is free again for each case because
    // rows_delete removes it at the end of the loop.
    Json inserted = ipc.ok("rows_insert", args({{"data", {{"Id", 50}, {c.column, c.value}}}}));
    EXPECT_EQ(inserted["rowsAffected"], 1) << c.column;
    check(c, 50, "rows_insert");
    // The shown value finds its row through a filter and a key.
    Json found = ipc.ok("rows_list", args({{"filters", Json::array({{{"column", c.column}, {"operator", "="}, {"value", c.value}}})}}));
    // More than one row can match: for the all-ones BIT(64) value these are row 1, the updated row
    // 4 and the inserted row 50.
    EXPECT_GE(found["rows"].size(), 1u) << c.column << " " << found.dump();
    EXPECT_EQ(ipc.ok("rows_delete", args({{"primaryKey", {{"iD", 50}}}})), 1) << c.column;
  }
}


// Table v exported to CSV, JSON and SQL comes back through the program's import into a fresh copy
// of it, and the SQL file through the mariadb client: each prints in the client as v does, but for
// the cells a format cannot carry, listed once here with the reason.
TEST_F(MariaDbValuesTest, EveryFormatImportsAndReplaysTheSameValues) {
  // Names one cell that is exempt from the comparison, by format, column and 1-based row. `reason`
  // is there for the reader and takes no part in the match.
  struct Loss {
    std::string format;
    std::string column;
    int row;
    std::string reason;
  };
  // While this list is empty no cell is exempt, so each format has to carry each sampled value.
  const std::vector<Loss> losses = {};
  const auto printed = client_rows();
  ASSERT_EQ(printed.size(), rows().size()) << "the mariadb client printed nothing";
  TempDir dir;
  const std::string copies = database + "_c";
  exec("DROP DATABASE IF EXISTS " + copies);
  exec("CREATE DATABASE " + copies);
  // `file` is not a path but an excerpt of the exported text, added to the message when the row
  // count is wrong. The loop over cells starts at 1, as the id has no entry in columns().
  auto compare = [&](const std::vector<std::vector<std::string>>& got, const std::string& path,
                     const std::string& format, const std::string& file) {
    ASSERT_EQ(got.size(), printed.size()) << path << "\n" << client("SELECT 1", "", copies) << file;
    for (std::size_t r = 0; r < printed.size(); ++r) {
      ASSERT_EQ(got[r].size(), printed[r].size()) << path << " row " << r + 1 << ": " << Json(got[r]).dump();
      for (std::size_t c = 1; c < printed[r].size(); ++c) {
        const std::string& column = columns()[c - 1].name;
        bool lost = false;
        for (const Loss& l : losses) {
          lost = lost || (l.format == format && l.column == column && l.row == static_cast<int>(r) + 1);
        }
        if (lost) continue;
        EXPECT_EQ(got[r][c], printed[r][c]) << path << " row " << r + 1 << " column " << column;
      }
    }
  };
  for (const std::string format : {"csv", "json", "sql"}) {
    SCOPED_TRACE(format);
    const auto file = dir.path() / ("v." + format);
    Json exported = ipc.ok("exports_table", {{"connectionId", id}, {"databaseName", database}, {"table", "v"},
                                             {"format", format}, {"options", {{"filePath", file.string()}}}});
    const std::string copy = "w_" + std::string(format);
    // The SQL file names table v: it is imported into the other database's copy of it.
    const std::string target = format == std::string("sql") ? copies + ".v" : database + "." + copy;
    // LIKE copies the column definitions without the rows, so whatever is found in the copy later
    // came from the import.
    exec("CREATE TABLE " + target + " LIKE " + database + ".v");
    Json imported;
    if (format == std::string("sql")) {
      imported = ipc.ok("imports_from_sql", {{"connectionId", id}, {"filePath", file.string()}, {"database", copies}});
    } else {
      Json config = {{"connectionId", id}, {"database", database}, {"tableName", copy}, {"filePath", file.string()},
                     {"format", format}, {"options", Json::object()}};
      imported = ipc.ok("imports_from_" + std::string(format), {{"config", config}});
    }
    EXPECT_EQ(imported["success"], true) << imported.dump();
    EXPECT_EQ(imported["errors"], Json::array()) << imported.dump();
    // Limited to 6000 bytes, because the excerpt serves only for failure messages.
    const std::string body = "\n" + command_output("head -c 6000 '" + file.string() + "'");
    if (format == std::string("sql")) {
      compare(split_rows(client(select_list() + " FROM v ORDER BY id", "", copies), '\t', '\n'), "imports_from_sql",
              format, body);
      // Empties the copy between the two replays. The ids would otherwise collide with the
      // imported rows, and the second comparison must see only what the client stored.
      exec("DELETE FROM " + target);
      const std::string replayed = client("", file.string(), copies);
      // The client prints nothing for statements that succeed, and its errors land in the same
      // output, so any text here is a failure.
      EXPECT_EQ(replayed, "") << body;
      compare(split_rows(client(select_list() + " FROM v ORDER BY id", "", copies), '\t', '\n'), "mariadb client",
              format, body);
    } else {
      compare(client_rows(copy), "imports_from_" + std::string(format), format, body);
    }
  }
  exec("DROP DATABASE IF EXISTS " + copies);
}

// A BIT cell given as a number, as a text of its digits or as a JSON number, is stored as the
// server stores that number (b'10000001' for 129 in a BIT(8)), through every edit path and every
// import; a number beyond the width is refused as the server refuses it.
TEST_F(MariaDbValuesTest, BitNumbersStoreAsTheServerStoresTheNumber) {
  // The widths matter: the text "129" taken as a byte string is three bytes, or 24 bits, too wide
  // for BIT(8), whereas the number 129 is 128 + 1 and fits as 10000001.
  exec("CREATE TABLE " + database + ".bits (id INT PRIMARY KEY, b8 BIT(8), b1 BIT(1), b64 BIT(64))");
  exec("INSERT INTO " + database + ".bits VALUES (0, 129, 1, 129)");
  const std::string want = client("SELECT bin(b8), bin(b1), bin(b64) FROM bits WHERE id = 0");
  // A row that does not exist prints nothing, so an empty reference would make the later
  // comparisons pass for missing rows.
  ASSERT_FALSE(want.empty());
  auto stored = [&](int row) {
    return client("SELECT bin(b8), bin(b1), bin(b64) FROM bits WHERE id = " + std::to_string(row));
  };
  Json bits = {{"connectionId", id}, {"databaseName", database}, {"table", "bits"}};
  // Incremented before each use: the pass with text values fills ids 1 to 3 and the pass with JSON
  // numbers fills ids 4 to 6, one row per edit path.
  int row = 0;
  for (const Json& n : {Json("129"), Json(129)}) {
    // b1 is one bit wide and gets 1 instead of 129, in the same JSON form, text or number, as the
    // other two.
    const Json data = {{"b8", n}, {"b1", n.is_string() ? Json("1") : Json(1)}, {"b64", n}};
    SCOPED_TRACE(n.dump());
    Json insert = bits;
    insert["data"] = data;
    insert["data"]["id"] = ++row;
    EXPECT_EQ(ipc.ok("rows_insert", insert)["rowsAffected"], 1);
    EXPECT_EQ(stored(row), want) << "rows_insert";
    // Creates a row with NULL bits for the update to fill, so the comparison cannot pass on an
    // earlier value.
    exec("INSERT INTO " + database + ".bits (id) VALUES (" + std::to_string(++row) + ")");
    Json update = bits;
    update["primaryKey"] = {{"id", row}};
    update["data"] = data;
    EXPECT_EQ(ipc.ok("rows_update", update), 1);
    EXPECT_EQ(stored(row), want) << "rows_update";
    exec("INSERT INTO " + database + ".bits (id) VALUES (" + std::to_string(++row) + ")");
    for (const auto& [column, value] : data.items()) {
      ipc.ok("rows_update_cell", {{"connectionId", id}, {"table", database + ".bits"}, {"rowId", row},
                                  {"column", column}, {"newValue", value}, {"databaseType", "mariadb"}});
    }
    EXPECT_EQ(stored(row), want) << "rows_update_cell";
  }
  TempDir dir;
  struct Import {
    std::string command;
    std::string body;
  };
  const std::vector<Import> imports = {
      {"imports_from_csv", "id,b8,b1,b64\n100,129,1,129\n"},
      {"imports_from_json", R"([{"id": 101, "b8": 129, "b1": 1, "b64": 129}])"},
      {"imports_from_json", R"([{"id": 102, "b8": "129", "b1": "1", "b64": "129"}])"},
  };
  for (const Import& i : imports) {
    SCOPED_TRACE(i.body);
    const auto path = dir.path() / "bits.in";
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the import reads it. Opening it again for the next case truncates the previous
    // content.
    std::ofstream(path, std::ios::binary) << i.body;
    Json config = {{"connectionId", id}, {"database", database}, {"tableName", "bits"},
                   {"filePath", path.string()}, {"format", "csv"}, {"options", Json::object()}};
    Json result = ipc.ok(i.command, {{"config", config}});
    EXPECT_EQ(result["success"], true) << result.dump();
  }
  for (int imported : {100, 101, 102}) EXPECT_EQ(stored(imported), want) << imported;
  // Beyond eight bits: refused, never cut.
  Json over = bits;
  // Row 1 is the one written by the first rows_insert and still holds 129. 256 needs nine bits,
  // and reading the row again shows that the refused update left it unchanged.
  over["primaryKey"] = {{"id", 1}};
  over["data"] = {{"b8", "256"}};
  EXPECT_FALSE(ipc.call("rows_update", over).ok);
  EXPECT_EQ(stored(1), want);
}

// The server's own list of its data types, the topics of its help tables' "Data Types" category
// (with the "Geographic Features" topics it takes as a column type): each topic the server takes
// as a column declaration is of a data type (DATA_TYPE, and UNSIGNED) that a column of table v
// samples; each other topic is listed here with the reason it is no column type.
TEST_F(MariaDbValuesTest, EveryTypeOfTheServersCatalogueIsSampled) {
  // Topics are matched by their full name, after the escaping backslashes are removed. `reason`
  // documents the entry and is not read by the test.
  struct NotAType {
    std::vector<std::string> topics;
    std::string reason;
  };
  const std::vector<NotAType> not_types = {
      {{"AUTO_INCREMENT", "AUTO_INCREMENT FAQ", "BLOB and TEXT Data Types", "Character Set and Collation Overview",
        "Coordinated Universal Time", "Data Type Storage Requirements", "Floating-point Accuracy", "Locales Plugin",
        "NULL Values", "Numeric Data Type Overview", "Server Locale", "Setting Character Sets and Collations",
        "Setting the Language for Error Messages", "Supported Character Sets and Collations", "Time Zones", "Unicode"},
       "a page about types or their settings, not a type"},
      {{"SET CHARACTER SET", "SET NAMES"}, "a statement, not a type"},
      {{"ROW", "ROW TYPE OF", "TYPE OF"}, "a type of stored-program variables, never of a column"},
      {{"VECTOR", "XMLTYPE"}, "a type of later server versions, which this server refuses"},
  };
  // DATA_TYPE alone does not show the sign, which appears only in COLUMN_TYPE: "int" with "int(10)
  // unsigned" gives "int unsigned". Display widths are dropped, so TINYINT and TINYINT(1) share
  // one key.
  auto key_of = [](const Json& row) {
    std::string key = row[0].get<std::string>();
    if (row[1].get<std::string>().find("unsigned") != std::string::npos) key += " unsigned";
    return key;
  };
  // Filled from the server's catalogue and not from the spellings in columns(), because the server
  // resolves aliases; MariaDB, for one, stores JSON as longtext.
  std::set<std::string> sampled;
  const Json v_columns = exec("SELECT DATA_TYPE, COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '" +
                              database + "' AND TABLE_NAME = 'v' AND COLUMN_NAME <> 'id'")["rows"];
  for (const Json& row : v_columns) sampled.insert(key_of(row));
  ASSERT_FALSE(sampled.empty());

  Json topics = exec("SELECT c.name, t.name, t.description FROM mysql.help_topic t JOIN mysql.help_category c "
                     "ON c.help_category_id = t.help_category_id WHERE c.name IN ('Data Types', 'Geographic Features') "
                     "ORDER BY t.name")["rows"];
  std::size_t data_types = 0;
  std::set<std::string> types_seen, refused;
  for (const Json& topic : topics) {
    std::string name = topic[1].get<std::string>();
    // Help names may escape the underscore. Erasing one character at the match removes the
    // backslash and keeps the underscore, so the name can equal the entries above.
    for (auto p = name.find("\\_"); p != std::string::npos; p = name.find("\\_")) name.erase(p, 1);
    const bool geographic = topic[0] == "Geographic Features";
    data_types += geographic ? 0 : 1;
    const std::string text = topic[2].is_string() ? topic[2].get<std::string>() : "";
    const bool oracle = text.find("sql_mode='oracle'") != std::string::npos;
    // A geographic topic is tried by its bare name only, without reading a declaration out of its
    // help text.
    const std::vector<std::string> declarations = geographic ? std::vector<std::string>{name}
                                                             : declarations_of(name, text);
    std::optional<std::string> taken;
    for (const std::string& declaration : declarations) {
      const std::string create = "CREATE TABLE probe (c " + declaration + ")";
      // The probe table of an earlier attempt has to go first, or the CREATE would fail because
      // the name exists and not because of the type.
      exec("DROP TABLE IF EXISTS " + database + ".probe");
      // An Oracle-mode topic goes through the client, where both statements share one short
      // session and the mode does not reach the harness's connection. Empty output means that the
      // table was made.
      const bool made = oracle ? client("SET sql_mode = 'ORACLE'; " + create).empty()
                               : execute_sql(ipc, id, "CREATE TABLE " + database + ".probe (c " + declaration + ")").ok;
      if (!made) continue;
      Json column = exec("SELECT DATA_TYPE, COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '" +
                         database + "' AND TABLE_NAME = 'probe'")["rows"];
      ASSERT_EQ(column.size(), 1u) << declaration;
      taken = key_of(column[0]);
      EXPECT_TRUE(sampled.count(*taken)) << "the server's type " << name << " (" << declaration << ", "
                                         << column[0][1].get<std::string>() << ") has no sampled column";
      types_seen.insert(*taken);
      break;
    }
    // A geographic topic that is refused needs no explanation, unlike one from "Data Types", which
    // must be found in the list above.
    if (taken || geographic) continue;
    refused.insert(name);
    bool listed = false;
    for (const NotAType& n : not_types) {
      listed = listed || std::find(n.topics.begin(), n.topics.end(), name) != n.topics.end();
    }
    EXPECT_TRUE(listed) << "the server's help lists \"" << name << "\" among its data types, and refuses it as a "
                        << "column declaration (tried: " << Json(declarations).dump() << ")";
  }
  // With empty help tables the loop would have nothing to check and the test would pass without
  // testing a single type.
  ASSERT_GT(data_types, 0u) << "the server's help tables list no data types (mysql.help_topic is not filled)";
  std::string seen;
  for (const std::string& type : types_seen) seen += type + "; ";
  std::cout << "[catalogue] " << data_types << " topics; column types: " << seen << std::endl;
}

}  // namespace
}  // namespace qv::test
