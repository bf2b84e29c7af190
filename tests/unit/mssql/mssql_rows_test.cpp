// SQL Server rows through the dispatcher, against the scripted TDS fake: every cell rows_list
// shows, sent back unchanged through rows_update and rows_insert, reaches the server as the
// value it served.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "support/ipc_harness.hpp"
#include "support/tds_fake.hpp"
#include "support/text/ascii.hpp"

namespace qv::test {
namespace {

using namespace tds;

// One column: its catalogue type, its wire form, and per row the cell served and the value the
// server must receive for it (a Param's text: digits, %.17g of a double, lowercase hex of bytes,
// UTF-8 text; nullopt for NULL).
struct ValueColumn {
  Column column;
  // Returned as DATA_TYPE by the fake's catalogue answer, so it has to agree with the wire type in
  // column.
  std::string data_type;
  std::vector<Cell> cells;
  // Runs parallel to cells: the same index is the same row. An empty string is a value of its own
  // and not NULL.
  std::vector<std::optional<std::string>> received;
};

// Seventeen significant digits identify a double exactly, so equal texts mean equal values.
std::string g17(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The first three groups of a GUID travel least significant byte first: 33 22 11 00 is shown as
// 00112233. The last eight bytes keep their order. The length is given because the literal
// contains a zero byte, which would otherwise end it.
const std::string kRaw16("\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);

std::vector<ValueColumn> value_columns() {
  const double max = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  // Each column has exactly three cells, mostly its two extremes and a NULL. Dates count days from
  // 0001-01-01, so 3652058 is 9999-12-31. Times at scale 7 count 100 ns steps, so 863999999999 is
  // the last one of the day. A datetimeoffset is served in UTC with its offset in minutes:
  // 23:59:59.9999999 with -330 shows as 18:29:59.9999999-05:30. One datetime tick is 1/300 s and
  // shows as .003.
  return {
      {{"i1", ColType::Int, 1}, "tinyint", {Cell::int_value(255, 1), Cell::int_value(0, 1), Cell::null()}, {"255", "0", {}}},
      {{"i2", ColType::Int, 2}, "smallint", {Cell::int_value(-32768, 2), Cell::int_value(32767, 2), Cell::null()},
       {"-32768", "32767", {}}},
      {{"i4", ColType::Int, 4}, "int", {Cell::int_value(-2147483648LL, 4), Cell::int_value(2147483647, 4), Cell::null()},
       {"-2147483648", "2147483647", {}}},
      {{"i8", ColType::Int, 8}, "bigint",
       {Cell::int_value(std::numeric_limits<std::int64_t>::min(), 8), Cell::int_value(9223372036854775807LL, 8), Cell::null()},
       {"-9223372036854775808", "9223372036854775807", {}}},
      {{"b", ColType::Bit}, "bit", {Cell::bit(true), Cell::bit(false), Cell::null()}, {"1", "0", {}}},
      {{"f4", ColType::Float, 4}, "real", {Cell::float_value(3.4028234663852886e38, 4), Cell::float_value(-0.0, 4), Cell::null()},
       {g17(3.4028234663852886e38), "-0", {}}},
      {{"f8", ColType::Float, 8}, "float", {Cell::float_value(max, 8), Cell::float_value(tiny, 8), Cell::float_value(-0.0, 8)},
       {g17(max), g17(tiny), "-0"}},
      {{"de", ColType::Decimal, 1, 18, 4}, "decimal", {Cell::decimal(-123456789012340), Cell::decimal(1), Cell::null()},
       {"-12345678901.2340", "0.0001", {}}},
      {{"mo", ColType::Money, 8}, "money", {Cell::money(-9223372036854775807LL, 8), Cell::money(1, 8), Cell::null()},
       {"-922337203685477.5807", "0.0001", {}}},
      {{"dt", ColType::Date}, "date", {Cell::date(0), Cell::date(3652058), Cell::null()}, {"0001-01-01", "9999-12-31", {}}},
      {{"u", ColType::Guid}, "uniqueidentifier", {Cell::guid(kRaw16), Cell::guid(std::string(16, '\0')), Cell::null()},
       {"00112233-4455-6677-8899-aabbccddeeff", "00000000-0000-0000-0000-000000000000", {}}},
      {{"vb", ColType::VarBinary}, "varbinary", {Cell::binary(std::string("\x00\xff\x80\xfe", 4)), Cell::binary(""), Cell::null()},
       {"00ff80fe", "", {}}},
      {{"t7", ColType::Time, 4, 18, 7}, "time", {Cell::time(863999999999ULL, 7), Cell::time(1, 7), Cell::null()},
       {"23:59:59.9999999", "00:00:00.0000001", {}}},
      {{"d2", ColType::DateTime2, 4, 18, 7}, "datetime2",
       {Cell::datetime2(3652058, 863999999999ULL, 7), Cell::datetime2(0, 1, 7), Cell::null()}, {"9999-12-31 23:59:59.9999999", "0001-01-01 00:00:00.0000001", {}}},
      {{"dto", ColType::DateTimeOffset, 4, 18, 7}, "datetimeoffset",
       {Cell::datetimeoffset(738886, 1, 7, 0), Cell::datetimeoffset(3652058, 863999999999ULL, 7, -330), Cell::datetimeoffset(0, 5, 7, 60)},
       {"2024-01-02T00:00:00.0000001+00:00", "9999-12-31T18:29:59.9999999-05:30", "0001-01-01T01:00:00.0000005+01:00"}},
      {{"dtm", ColType::DateTime, 8}, "datetime", {Cell::datetime(0, 1), Cell::datetime(2958463, 25919999), Cell::null()},
       {"1900-01-01 00:00:00.003", "9999-12-31 23:59:59.997", {}}},
      {{"nv", ColType::NVarChar}, "nvarchar", {Cell::text("a\xf0\x9f\x98\x80'z"), Cell::text(""), Cell::null()},
       {"a\xf0\x9f\x98\x80'z", "", {}}},
  };
}

class MssqlRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Filled before the fake starts, since its handler reads the columns for its answers.
    columns = value_columns();
    fake = std::make_unique<Server>([this](const Request& req, Session& session) { answer(req, session); });
    Json config = {{"type", "mssql"},
                   {"host", "127.0.0.1"},
                   {"port", fake->port()},
                   {"database", "master"},
                   {"auth", {{"type", "password"}, {"username", "sa"}, {"password", "secret"}}},
                   {"ssl", {{"mode", "disable"}}}};
    id = ipc.ok("connections_create", {{"data", Json{{"name", "fake"}, {"type", "mssql"}, {"config", config}}}})["id"];
    ipc.ok("connections_connect", {{"id", id}});
  }

  // Picks a reply by the text of the statement; the first branch that matches wins, and each
  // request gets one finished reply.
  void answer(const Request& req, Session& session) {
    Reply r;
    const std::string& sql = req.sql;
    if (sql.find("is_primary_key = 1") != std::string::npos) {
      r.columns({{"name", ColType::NVarChar}}).row({Cell::text("id")}).done(1);
    } else if (sql.find("INFORMATION_SCHEMA.COLUMNS") != std::string::npos) {
      // The table name may arrive as a literal in the text or as the second parameter. For other
      // tables the answer has the same columns but no rows.
      const bool ours = sql.find("N'vals'") != std::string::npos ||
                        (req.params.size() == 2 && req.params[1].text == "vals");
      r.columns({{"COLUMN_NAME", ColType::NVarChar}, {"DATA_TYPE", ColType::NVarChar}, {"IS_NULLABLE", ColType::NVarChar},
                 {"COLUMN_DEFAULT", ColType::NVarChar}, {"CHARACTER_MAXIMUM_LENGTH", ColType::Int, 4},
                 {"NUMERIC_PRECISION", ColType::Int, 1}, {"NUMERIC_SCALE", ColType::Int, 4}});
      if (ours) {
        r.row({Cell::text("id"), Cell::text("int"), Cell::text("NO"), Cell::null(), Cell::null(), Cell::int_value(10, 1),
               Cell::int_value(0, 4)});
        for (const ValueColumn& c : columns) {
          // A length of -1 is how the catalogue reports nvarchar(max). Precision 18 and scale 4
          // must match the decimal column in value_columns, or the catalogue and the served cells
          // would disagree.
          r.row({Cell::text(c.column.name), Cell::text(c.data_type), Cell::text("YES"), Cell::null(),
                 c.data_type == "nvarchar" ? Cell::int_value(-1, 4) : Cell::null(),
                 c.data_type == "decimal" ? Cell::int_value(18, 1) : Cell::null(),
                 c.data_type == "decimal" ? Cell::int_value(4, 4) : Cell::null()});
        }
      }
      r.done(ours ? columns.size() + 1 : 0);
    } else if (sql.rfind("SELECT * FROM [master].[dbo].[vals]", 0) == 0) {
      // The id comes before the value columns, which is why the test reads value c at position c +
      // 1.
      std::vector<Column> cols{{"id", ColType::Int, 4}};
      for (const ValueColumn& c : columns) cols.push_back(c.column);
      r.columns(cols);
      for (std::size_t row = 0; row < 3; ++row) {
        std::vector<Cell> cells{Cell::int_value(static_cast<std::int64_t>(row) + 1, 4)};
        for (const ValueColumn& c : columns) cells.push_back(c.cells[row]);
        r.row(cells);
      }
      r.done(3);
    } else if (sql.rfind("UPDATE [master].[dbo].[vals]", 0) == 0 || sql.rfind("INSERT INTO [master].[dbo].[vals]", 0) == 0) {
      // An RPC reports its row count on the statement inside the procedure and then closes with a
      // second DONE; a plain batch needs only one.
      if (req.kind == Request::Kind::Rpc) r.done_in_proc(1).done(0, false, false);
      else r.done(1);
    } else if (sql == "SELECT 1" || sql.empty()) {
      r.columns({{"", ColType::Int, 4}}).row({Cell::int_value(1, 4)}).done(1);
    } else {
      r.done(0, false, false);
    }
    session.finish(r);
  }

  Json args(Json extra) const {
    Json a = {{"connectionId", id}, {"databaseName", "master"}, {"table", "dbo.vals"}};
    // Entries in extra replace the common ones when a key occurs in both.
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }

  // The parameters of the last statement that starts with `prefix`, by column name.
  std::map<std::string, Param> received(const std::string& prefix) const {
    std::map<std::string, Param> out;
    for (const Request& q : fake->requests()) {
      if (q.sql.rfind(prefix, 0) != 0) continue;
      // Starting again at each match leaves only the last statement's parameters.
      out.clear();
      // "[col] = @Pn" or "([c1], [c2]) VALUES (@P1, @P2)": map each placeholder to its column.
      std::vector<std::string> names;
      for (std::size_t at = q.sql.find('['); at != std::string::npos; at = q.sql.find('[', at + 1)) {
        const std::size_t end = q.sql.find(']', at);
        names.push_back(q.sql.substr(at + 1, end - at - 1));
      }
      // Needs at least three bracketed names, which the prefixes used in this test guarantee. What
      // remains is in placeholder order, for UPDATE with the key column last.
      names.erase(names.begin(), names.begin() + 3);  // database, schema and table
      // Pairs by position, so it relies on each written column being bound as a parameter; one
      // written as a literal would shift the names after it.
      for (std::size_t i = 0; i < q.params.size() && i < names.size(); ++i) out[names[i]] = q.params[i];
    }
    return out;
  }

  // Members are destroyed in reverse order: the harness goes before the server it talks to, and
  // the columns outlive the handler that reads them.
  std::vector<ValueColumn> columns;
  std::unique_ptr<Server> fake;
  IpcHarness ipc;
  std::string id;
};

TEST_F(MssqlRowsTest, ShownValuesWriteBackAsTheyWereRead) {
  Json page = ipc.ok("rows_list", args({{"pageSize", 100}}));
  // The checks on size are fatal because the loops below index rows and columns without looking
  // again.
  ASSERT_EQ(page["rows"].size(), 3u) << page.dump();
  ASSERT_EQ(page["columns"].size(), columns.size() + 1) << page.dump();
  for (std::size_t row = 0; row < 3; ++row) {
    Json data = Json::object();
    for (std::size_t c = 0; c < columns.size(); ++c) data[columns[c].column.name] = page["rows"][row][c + 1];
    struct Path {
      const char* command;
      Json extra;
      const char* sent;
    };
    // The server matches column names without case: names in other letters are the same columns.
    Json upper = Json::object();
    for (auto& [name, value] : data.items()) upper[ascii_upper(name)] = value;
    // The key 200 is none of the served ids; the fake accepts the write regardless and only the
    // parameters matter. In the last path the names go in as capitals but are looked up in the
    // spelling of the catalogue, so the statement must use the server's names and not the
    // caller's.
    for (const Path& path : {Path{"rows_update", {{"primaryKey", {{"id", 200}}}, {"data", data}}, "UPDATE [master].[dbo].[vals]"},
                             Path{"rows_insert", {{"data", data}}, "INSERT INTO [master].[dbo].[vals]"},
                             Path{"rows_update", {{"primaryKey", {{"ID", 200}}}, {"data", upper}}, "UPDATE [master].[dbo].[vals]"}}) {
      SCOPED_TRACE(std::string(path.command) + " of row " + std::to_string(row + 1) + " " + data.dump());
      // Without this, a command that sent nothing could pass on the parameters of an earlier path.
      fake->clear_requests();
      ipc.ok(path.command, args(path.extra));
      const auto sent = received(path.sent);
      for (const ValueColumn& c : columns) {
        auto it = sent.find(c.column.name);
        ASSERT_NE(it, sent.end()) << c.column.name;
        const Param& p = it->second;
        const auto& want = c.received[row];
        EXPECT_EQ(p.is_null, !want.has_value()) << c.column.name;
        if (want) {
          // c refers into the vector itself, so the pointer difference is its column index; the 1
          // skips the id.
          EXPECT_EQ(p.text, *want) << c.column.name << " shown as " << page["rows"][row][&c - &columns[0] + 1];
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv::test
