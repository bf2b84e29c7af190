// The MySQL provider's pure parts: the URL reader, error mapping, type names and cell decoding,
// parameter binding, time-limited statements, the row heuristic, plan trees (MySQL 8 plan texts
// included), single-table recognition and the export literals.
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "providers/database/mysql/my_bind.hpp"
#include "providers/database/mysql/my_errors.hpp"
#include "providers/database/mysql/my_row_text.hpp"
#include "providers/database/mysql/my_values.hpp"
#include "providers/database/mysql/mysql_provider.hpp"
#include "providers/database/mysql/provider_internals.hpp"

namespace qv::my {
namespace {

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  } catch (const MyError& e) {
    return "wire " + e.text();
  }
  return "no error";
}

TEST(MySqlUrl, PartsAndParameters) {
  ConnectParams p = parse_connection_url(
      "mysql://us%40er:p%3Ass@db.example:3307/my%20db?SSL-MODE=Verify_CA&sslca=/ca.pem&charset=latin1&"
      "timezone=%2B02:00&statement-cache-capacity=5&unknown=1");
  EXPECT_EQ(p.user, "us@er");
  EXPECT_EQ(p.password, "p:ss");
  EXPECT_EQ(p.host, "db.example");
  EXPECT_EQ(p.port, 3307);
  EXPECT_EQ(p.database, "my db");
  EXPECT_EQ(p.tls, TlsMode::VerifyCa);
  EXPECT_EQ(p.ssl_ca, "/ca.pem");
  EXPECT_EQ(p.charset, "latin1");
  EXPECT_EQ(p.time_zone, "+02:00");
  EXPECT_EQ(p.statement_cache_capacity, 5u);
  ConnectParams d = parse_connection_url("mariadb://h");
  EXPECT_EQ(d.port, 3306);
  EXPECT_EQ(d.tls, TlsMode::Preferred);
  EXPECT_EQ(d.charset, "utf8mb4");
  EXPECT_EQ(d.time_zone, "+00:00");
}

TEST(MySqlUrl, RefusalsNeverEchoThePassword) {
  for (const char* url : {"mysql://u:hunter2@h:port/x", "mysql://u:hunter2@h/x?sslmode=verify-full",
                          "mysql://u:hunter2@h/x?charset=utf8;DROP", "mysql://u:hunter2@h/x?timezone='x'",
                          "postgres://u:hunter2@h/x", "mysql://u:hunter2@h/x?collation=a%20b"}) {
    std::string e = error_of([&] { parse_connection_url(url); });
    EXPECT_EQ(e.rfind("wire ", 0), 0u) << url;
    EXPECT_EQ(e.find("hunter2"), std::string::npos) << e;
  }
}

TEST(MySqlUrl, DatabaseSwitchKeepsEverythingElse) {
  EXPECT_EQ(url_with_database("mysql://u:p@h:1/old?ssl-mode=required", "new/db"),
            "mysql://u:p@h:1/new%2Fdb?ssl-mode=required");
  EXPECT_EQ(url_with_database("mysql://u:p@h:1?x=1", "n"), "mysql://u:p@h:1/n?x=1");
  EXPECT_EQ(url_with_database("mysql://h", "n"), "mysql://h/n");
  EXPECT_EQ(parse_connection_url(url_with_database("mysql://h", "a b`c")).database, "a b`c");
}

TEST(MySqlErrors, ConnectionLossAndPoolErrors) {
  struct Case {
    MyError error;
    std::string code;
    bool probe;
  };
  const std::vector<Case> cases = {
      // A broken session keeps its own error and asks for the probe of the server.
      {MyError(MyErrorKind::Server, "link", 1, "08S01"), "QUERY_001", true},
      {MyError(MyErrorKind::Server, "x", 1, "08004"), "QUERY_001", false},
      {MyError(MyErrorKind::Server, "x", 1, "57P01"), "QUERY_001", true},
      {MyError(MyErrorKind::Server, "x", 1146, "42S02"), "QUERY_001", false},
      {MyError(MyErrorKind::Io, "gone", 2013, "HY000"), "QUERY_001", true},
      {MyError(MyErrorKind::Io, "gone away", 2006, "HY000"), "QUERY_001", true},
      {classify_error(1927, "70100", "Connection was killed"), "QUERY_001", true},
      {MyError(MyErrorKind::PoolTimeout, "timed out"), "QUERY_001", true},
      {MyError(MyErrorKind::PoolClosed, "closed"), "QUERY_001", false},
  };
  for (const auto& c : cases) {
    AppError e = map_connection_lost(c.error, make_app_error(ErrorCode::QUERY_001, "Query execution failed: x"));
    EXPECT_EQ(e.code(), c.code) << c.error.text();
    EXPECT_EQ(e.context_value("probe_liveness").has_value(), c.probe);
    EXPECT_EQ(e.message(), "Query execution failed: x") << c.error.text();
  }
  AppError auth = map_pool_error(MyError(MyErrorKind::Server, "Access denied for mysql://u:s3cret@h", 1045, "28000"),
                                 "Failed to create connection pool", {"s3cret"});
  EXPECT_EQ(auth.code(), "CONN_012");
  EXPECT_EQ(auth.message(), "Failed to create connection pool: Access denied for mysql://u:***@h");
  AppError tls = map_pool_error(MyError(MyErrorKind::Tls, "handshake"), "Failed to create connection pool", {});
  EXPECT_EQ(tls.code(), "CONN_001");
  EXPECT_NE(tls.message().find("TLS could not be established"), std::string::npos);
  EXPECT_TRUE(is_statement_timeout(MyError(MyErrorKind::Server, "t", 3024, "HY000")));
  EXPECT_TRUE(is_statement_timeout(MyError(MyErrorKind::Server, "t", 1969, "70100")));
  EXPECT_FALSE(is_statement_timeout(MyError(MyErrorKind::Server, "t", 1317, "70100")));
}

TEST(MySqlValues, TypeNamesFromFieldMetadata) {
  struct Case {
    int type;
    unsigned flags;
    unsigned charset;
    unsigned long length;
    bool json;
    std::string name;
  };
  // Protocol codes: 1 tiny, 8 longlong, 246 newdecimal, 253 var_string, 254 string, 252 blob, 245 json.
  const std::vector<Case> cases = {
      {1, 0, 63, 1, false, "BOOLEAN"},         {1, 0, 63, 4, false, "TINYINT"},
      {8, 32, 63, 20, false, "BIGINT UNSIGNED"}, {246, 0, 63, 12, false, "DECIMAL"},
      {253, 0, 45, 80, false, "VARCHAR"},      {253, 0, 63, 20, false, "VARBINARY"},
      {254, 0, 63, 16, false, "BINARY"},       {254, 256, 45, 4, false, "ENUM"},
      {252, 0, 63, 65535, false, "BLOB"},      {252, 0, 45, 262140, false, "TEXT"},
      {252, 0, 45, 4294967295UL, true, "JSON"}, {245, 0, 63, 0, false, "JSON"},
      {255, 0, 63, 0, false, "GEOMETRY"},
  };
  for (const auto& c : cases) EXPECT_EQ(synthesise_type_name(c.type, c.flags, c.charset, c.length, c.json), c.name);
}

Cell text_cell(std::string_view s) {
  Cell c;
  c.kind = Cell::Kind::Text;
  c.bytes = s;
  return c;
}

TEST(MySqlValues, CellsByRule) {
  Cell i;
  i.kind = Cell::Kind::Int;
  i.i = (std::int64_t{1} << 53) + 1;
  EXPECT_EQ(decode_cell(cell_rule_for("BIGINT"), i), "9007199254740993");
  i.i = -((std::int64_t{1} << 53) - 1);
  EXPECT_EQ(decode_cell(cell_rule_for("BIGINT"), i), -9007199254740991LL);
  Cell u;
  u.kind = Cell::Kind::UInt;
  u.u = ~std::uint64_t{0};
  EXPECT_EQ(decode_cell(cell_rule_for("BIGINT UNSIGNED"), u), "18446744073709551615");
  Cell d;
  d.kind = Cell::Kind::Double;
  d.d = std::nan("");
  EXPECT_EQ(decode_cell(CellRule::Float, d), nullptr);
  // The text protocol's temporal texts are the server's own: zero dates, fractions, durations.
  for (std::string_view t : {"0000-00-00", "2024-01-02 03:04:05.123456", "-01:00:00", "838:59:59.999"}) {
    EXPECT_EQ(decode_cell(cell_rule_for(t.size() == 10 ? "DATE" : t.size() > 15 ? "DATETIME" : "TIME"), text_cell(t)), t);
  }
  EXPECT_EQ(decode_cell(cell_rule_for("TIMESTAMP"), text_cell("2024-01-02 03:04:05")), "2024-01-02 03:04:05");
  EXPECT_EQ(decode_cell(cell_rule_for("BOOLEAN"), text_cell("0")), false);
  EXPECT_EQ(decode_cell(cell_rule_for("BOOLEAN"), text_cell("1")), true);
  EXPECT_EQ(decode_cell(cell_rule_for("BOOLEAN"), text_cell("2")), 2);
  EXPECT_EQ(decode_cell(cell_rule_for("BOOLEAN"), text_cell("-128")), -128);
  EXPECT_EQ(decode_cell(cell_rule_for("JSON"), text_cell("{\"a\": [1, 2]}")), "{\"a\":[1,2]}");
  // Numbers inside a document keep their digits; an unreadable one is shown as stored.
  EXPECT_EQ(decode_cell(cell_rule_for("JSON"), text_cell("{\"a\": 123456789012345678901234567890, \"b\" : [1e-400, 18446744073709551616]}")),
            "{\"a\":123456789012345678901234567890,\"b\":[1e-400,18446744073709551616]}");
  EXPECT_EQ(decode_cell(cell_rule_for("JSON"), text_cell("[1e400]")), "[1e400]");
  EXPECT_EQ(decode_cell(cell_rule_for("JSON"), text_cell("{\"k\": \"a \\\" b\"}")), "{\"k\":\"a \\\" b\"}");
  EXPECT_EQ(decode_cell(cell_rule_for("YEAR"), text_cell("2024")), "2024");
  EXPECT_EQ(decode_cell(cell_rule_for("YEAR"), text_cell("0")), "0000");
  Cell year;
  year.kind = Cell::Kind::Int;
  year.i = 1901;
  EXPECT_EQ(decode_cell(cell_rule_for("YEAR"), year), "1901");
  EXPECT_EQ(decode_cell(cell_rule_for("BIT"), text_cell(std::string_view("\xff\xff\xff\xff\xff\xff\xff\xff", 8))),
            "18446744073709551615");
  Cell f;
  f.kind = Cell::Kind::Double;
  f.d = static_cast<double>(0.1f);
  EXPECT_EQ(decode_cell(cell_rule_for("FLOAT"), f), 0.1);
  EXPECT_EQ(decode_cell(cell_rule_for("DOUBLE"), f), static_cast<double>(0.1f));
  EXPECT_EQ(decode_cell(cell_rule_for("BLOB"), text_cell("\x01\x02\xff")), "AQL/");
  EXPECT_EQ(decode_cell(cell_rule_for("VARCHAR"), text_cell("a\xff")), "a\xEF\xBF\xBD");
  EXPECT_EQ(decode_cell(cell_rule_for("BIT"), text_cell(std::string_view("\x01\x00", 2))), 256);
  EXPECT_EQ(decode_cell(cell_rule_for("ENUM"), text_cell("red")), "red");
}

TEST(MySqlValues, RowTextWritesTheDecodedValue) {
  auto kind_cell = [](Cell::Kind kind, std::int64_t i, double d) {
    Cell c;
    c.kind = kind;
    c.i = i;
    c.d = d;
    return c;
  };
  const Cell null_cell = kind_cell(Cell::Kind::Null, 0, 0);
  const std::vector<std::pair<std::string, Cell>> cases = {
      {"DOUBLE", kind_cell(Cell::Kind::Double, 0, 1.5)}, {"DOUBLE", kind_cell(Cell::Kind::Double, 0, 3.0)},
      {"DOUBLE", kind_cell(Cell::Kind::Double, 0, -0.0)}, {"DOUBLE", kind_cell(Cell::Kind::Double, 0, 1e300)},
      {"DOUBLE", kind_cell(Cell::Kind::Double, 0, std::nan(""))},
      {"DOUBLE", kind_cell(Cell::Kind::Double, 0, std::numeric_limits<double>::infinity())},
      {"FLOAT", kind_cell(Cell::Kind::Double, 0, static_cast<double>(0.1f))}, {"DOUBLE", text_cell("2.5")},
      {"BOOLEAN", kind_cell(Cell::Kind::Int, 0, 0)}, {"BOOLEAN", kind_cell(Cell::Kind::Int, 1, 0)},
      {"BOOLEAN", kind_cell(Cell::Kind::Int, -128, 0)}, {"BOOLEAN", kind_cell(Cell::Kind::Int, 2, 0)},
      {"BOOLEAN", text_cell("1")}, {"JSON", text_cell("{\"g\": 1, \"k\": \"v\"}")},
      {"JSON", text_cell("[1e400, \"\\u00e9\", \"\xc3\xa9\"]")}, {"JSON", text_cell("{\"a\": }")},
      {"JSON", text_cell("\"tab\\t\"")}, {"JSON", text_cell("not json \xff")}, {"DATETIME", text_cell("2024-01-02 03:04:05")},
      {"DATE", text_cell("bad \xff")}, {"BIGINT", kind_cell(Cell::Kind::Int, std::int64_t{1} << 60, 0)},
      {"VARCHAR", text_cell("a \" \\ \n")}, {"JSON", null_cell}, {"DOUBLE", null_cell},
  };
  for (const auto& [type, cell] : cases) {
    std::string written;
    append_cell_json(written, cell_rule_for(type), cell);
    EXPECT_EQ(written, decode_cell(cell_rule_for(type), cell).dump(-1, ' ', false, Json::error_handler_t::replace))
        << type << " " << cell.bytes;
  }
}

TEST(MySqlValues, BinaryTemporalCellsAsTheServerWritesThem) {
  auto temporal = [](int y, int mo, int d, int h, int mi, int s, unsigned long us, unsigned digits, bool neg = false) {
    Cell c;
    c.kind = Cell::Kind::Temporal;
    c.year = y, c.month = mo, c.day = d, c.hour = h, c.minute = mi, c.second = s;
    c.microsecond = us;
    c.fraction_digits = digits;
    c.negative = neg;
    c.is_time = y == 0 && mo == 0 && (h != 0 || mi != 0 || s != 0 || neg);
    return c;
  };
  struct Case {
    std::string type;
    Cell cell;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"DATETIME", temporal(2024, 1, 2, 3, 4, 5, 123456, 6), "2024-01-02 03:04:05.123456"},
      {"TIMESTAMP", temporal(2024, 1, 2, 3, 4, 5, 1, 6), "2024-01-02 03:04:05.000001"},
      {"DATETIME", temporal(2024, 1, 2, 3, 4, 5, 0, 3), "2024-01-02 03:04:05.000"},
      {"DATETIME", temporal(2024, 1, 2, 3, 4, 5, 500000, 0), "2024-01-02 03:04:05"},
      {"DATETIME", temporal(2024, 1, 2, 3, 4, 5, 500000, 39), "2024-01-02 03:04:05.500000"},
      {"DATETIME", temporal(0, 0, 0, 0, 0, 0, 0, 0), "0000-00-00 00:00:00"},
      {"DATE", temporal(0, 0, 0, 0, 0, 0, 0, 0), "0000-00-00"},
      {"TIME", temporal(0, 0, 0, 1, 0, 0, 0, 0, true), "-01:00:00"},
      {"TIME", temporal(0, 0, 0, 838, 59, 59, 999000, 3), "838:59:59.999"},
      {"TIME", temporal(0, 0, 34, 22, 59, 59, 0, 0, true), "-838:59:59"},
      {"DATE", temporal(12, 3, 4, 0, 0, 0, 0, 0), "0012-03-04"},
      {"DATETIME", temporal(2024, 12, 31, 23, 59, 59, 7, 2), "2024-12-31 23:59:59.00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_cell(cell_rule_for(c.type), c.cell), c.text) << c.text;
    // Rows written as text carry the same value.
    std::string written;
    append_cell_json(written, cell_rule_for(c.type), c.cell);
    EXPECT_EQ(written, Json(c.text).dump()) << c.text;
  }
}

std::string le_double(double v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}

TEST(MySqlValues, SpatialValuesAsWellKnownText) {
  const std::string srid(4, '\0');
  const std::string point = std::string("\x01\x01\x00\x00\x00", 5) + le_double(1.5) + le_double(-2.25);
  EXPECT_EQ(geometry_wkt(srid + point), "POINT(1.5 -2.25)");
  // MULTIPOINT of two points, big-endian header on the collection.
  std::string multi = std::string("\x00\x00\x00\x00\x04\x00\x00\x00\x02", 9) + point + point;
  EXPECT_EQ(geometry_wkt(srid + multi), "MULTIPOINT(1.5 -2.25,1.5 -2.25)");
  std::string collection = std::string("\x01\x07\x00\x00\x00\x02\x00\x00\x00", 9) + point + multi;
  EXPECT_EQ(geometry_wkt(srid + collection), "GEOMETRYCOLLECTION(POINT(1.5 -2.25),MULTIPOINT(1.5 -2.25,1.5 -2.25))");
  EXPECT_EQ(geometry_wkt(srid + std::string("\x01\x07\x00\x00\x00\x00\x00\x00\x00", 9)), "GEOMETRYCOLLECTION EMPTY");
  // Cut short, a count larger than the bytes, trailing bytes, endless nesting: not a value.
  EXPECT_EQ(geometry_wkt(srid + point.substr(0, 12)), std::nullopt);
  EXPECT_EQ(geometry_wkt(srid + std::string("\x01\x02\x00\x00\x00\xff\xff\xff\xff", 9)), std::nullopt);
  EXPECT_EQ(geometry_wkt(srid + point + "x"), std::nullopt);
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += std::string("\x01\x07\x00\x00\x00\x01\x00\x00\x00", 9);
  EXPECT_EQ(geometry_wkt(srid + deep + point), std::nullopt);
  Cell stored = text_cell(std::string_view("\x01\x02", 2));
  EXPECT_EQ(decode_cell(cell_rule_for("GEOMETRY"), stored), nullptr);

  const std::vector<std::pair<double, std::string>> numbers = {
      {0.1, "0.1"}, {1e20, "1e20"}, {-0.0, "0"}, {123456789.12345679, "123456789.12345679"},
      {2.5e-300, "2.5e-300"}, {1e-7, "0.0000001"}, {1e-15, "0.000000000000001"}, {1e-16, "1e-16"},
      {1e14, "100000000000000"}, {1e15, "1e15"}, {9007199254740992.0, "9.007199254740992e15"},
      {12345678901234567890.0, "1.2345678901234567e19"}, {-1.5e-12, "-0.0000000000015"},
      {333333333333333.3, "333333333333333.3"},
  };
  for (const auto& [v, text] : numbers) EXPECT_EQ(spatial_number(v), text) << text;
}

TEST(MySqlValues, ResultColumnsAreNeverKeysByName) {
  ResultCollector rows;
  std::vector<ColumnInfo> cols(3);
  cols[0].name = "id";
  cols[0].type_name = "INT";
  cols[1].name = "user_id";
  cols[1].type_name = "BIGINT UNSIGNED";
  cols[2].name = "doc";
  cols[2].type_name = "JSON";
  std::vector<Cell> cells(3);
  cells[0].kind = Cell::Kind::Int;
  cells[0].i = 7;
  cells[1].kind = Cell::Kind::UInt;
  cells[1].u = 7;
  rows.add(cols, cells);
  rows.add(cols, cells);
  QueryResult r = rows.take();
  for (const auto& c : r.columns) EXPECT_FALSE(c.primary_key) << c.name;
  EXPECT_EQ(r.columns[0].editability, Editability::Native);
  EXPECT_EQ(r.columns[1].editability, Editability::Readonly);
  EXPECT_EQ(r.columns[2].editability, Editability::Native);
  // Two rows with the same id and user_id still get two keys.
  ASSERT_EQ(r.row_keys.size(), 2u);
  EXPECT_NE(r.row_keys[0], r.row_keys[1]);
  EXPECT_EQ(r.total_rows, 2u);
}

TEST(MySqlBind, PlainKinds) {
  EXPECT_EQ(bind_cell_value(BindValue(true)).tiny, true);
  EXPECT_EQ(bind_cell_value(BindDecimal{"12.50"}).kind, MyParam::Kind::Decimal);
  EXPECT_EQ(error_of([] { bind_cell_value(BindDecimal{"12,50"}); }), "VALID_001 Invalid decimal value (byte length: 5): invalid decimal number");
  EXPECT_EQ(error_of([] { bind_cell_value(BindDateTime{"2024-01-01 00:00:00"}); }),
            "RES_002 MySQL does not support param kind Datetime");
  EXPECT_EQ(bind_cell_value(BindJson{Json{{"a", 1}}}).text, "{\"a\":1}");
}

TableColumnDescriptor hint(MysqlDataType t, std::optional<std::uint32_t> length = std::nullopt) {
  auto d = std::make_shared<MysqlTypeDetails>();
  d->data_type = t;
  d->length = length;
  TableColumnDescriptor c;
  c.details = d;
  return c;
}

TEST(MySqlBind, TypedTextForTemporalColumns) {
  struct Case {
    MysqlDataType type;
    std::string text;
    std::string error;  // empty: binds
  };
  const std::vector<Case> cases = {
      {MysqlDataType::Date, "2024-02-29", ""},
      {MysqlDataType::Date, "2024-02-30", "VALID_001 Invalid date value (byte length: 10): input is out of range"},
      {MysqlDataType::DateTime, "2024-01-02 03:04:05.123456", ""},
      {MysqlDataType::DateTime, "2024-01-02 03:04:05", ""},
      {MysqlDataType::Timestamp, "2024-01-02T03:04:05", ""},
      {MysqlDataType::DateTime, "2024-01-02T03:04", ""},
      {MysqlDataType::DateTime, "2024-01-02T03:04:05.5",
       "VALID_001 Invalid datetime value (byte length: 21): expected `YYYY-MM-DD HH:MM:SS` or `YYYY-MM-DDTHH:MM[:SS]`"},
      {MysqlDataType::DateTime, "2024-01-02",
       "VALID_001 Invalid datetime value (byte length: 10): expected `YYYY-MM-DD HH:MM:SS` or `YYYY-MM-DDTHH:MM[:SS]`"},
      {MysqlDataType::Time, "10:20", ""},
      {MysqlDataType::Time, "10:20:30.25", ""},
      // Durations of any sign up to the server's 838 hours bind, as the cells show them.
      {MysqlDataType::Time, "25:00:00", ""},
      {MysqlDataType::Time, "-01:00", ""},
      {MysqlDataType::Time, "-838:59:59.999999", ""},
      {MysqlDataType::Time, "839:00:00", "VALID_001 Invalid time value (byte length: 9): expected `HH:MM[:SS]`"},
      {MysqlDataType::Time, "-:10:00", "VALID_001 Invalid time value (byte length: 7): expected `HH:MM[:SS]`"},
      {MysqlDataType::Time, "10:60", "VALID_001 Invalid time value (byte length: 5): expected `HH:MM[:SS]`"},
      {MysqlDataType::Date, "0000-00-00", ""},
      {MysqlDataType::DateTime, "0000-00-00 00:00:00.000000", ""},
      {MysqlDataType::Date, "2024-00-00", "VALID_001 Invalid date value (byte length: 10): input is out of range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { bind_all({c.text}, {hint(c.type)}); }), c.error.empty() ? "no error" : c.error) << c.text;
  }
  MyParams dt = bind_all({"2024-01-02 03:04:05.123456"}, {hint(MysqlDataType::DateTime)});
  EXPECT_EQ(dt[0].microsecond, 123456u);
  MyParams tm = bind_all({"-100:20:30.5"}, {hint(MysqlDataType::Time)});
  EXPECT_TRUE(tm[0].negative);
  EXPECT_EQ(tm[0].hour, 100);
  EXPECT_EQ(tm[0].microsecond, 500000u);
  EXPECT_EQ(bind_all({BindUuid{"00112233-4455-6677-8899-aabbccddeeff"}}, {hint(MysqlDataType::Binary, 16)})[0].text.size(), 16u);
  EXPECT_EQ(bind_all({BindUuid{"00112233-4455-6677-8899-AABBCCDDEEFF"}}, {hint(MysqlDataType::Char, 36)})[0].text,
            "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(bind_all({"2024-13-01"}, {std::nullopt})[0].kind, MyParam::Kind::Text);
  EXPECT_EQ(error_of([] { bind_all({1, 2, 3}, {std::nullopt, std::nullopt}); }),
            "SYS_009 mysql bind_all: 3 params vs 2 descriptors");
  EXPECT_EQ(error_of([] { bind_all({BindDateTime{"2024-01-01 00:00:00"}}, {hint(MysqlDataType::DateTime)}); }),
            "RES_002 MySQL does not support param kind Datetime");
}

TEST(MySqlStatements, TimeLimits) {
  using namespace std::chrono_literals;
  EXPECT_EQ(limit_statement(MySqlFlavour::MySql, "  select * from t", 30s),
            "SELECT /*+ MAX_EXECUTION_TIME(30000) */ * from t");
  EXPECT_EQ(limit_statement(MySqlFlavour::MySql, "SELECTED_VIEW", 30s), "SELECTED_VIEW");
  EXPECT_EQ(limit_statement(MySqlFlavour::MySql, "WITH a AS (SELECT 1) SELECT * FROM a", 30s),
            "WITH a AS (SELECT 1) SELECT * FROM a");
  EXPECT_EQ(limit_statement(MySqlFlavour::MySql, "SELECT 1", 0s), "SELECT /*+ MAX_EXECUTION_TIME(1) */ 1");
  EXPECT_EQ(limit_statement(MySqlFlavour::MariaDb, "SELECT 1", 0s), "SET STATEMENT max_statement_time = 0.001 FOR SELECT 1");
  EXPECT_EQ(limit_statement(MySqlFlavour::MariaDb, "SELECT 1", 1500ms),
            "SET STATEMENT max_statement_time = 1.500 FOR SELECT 1");
}

TEST(MySqlStatements, ManyRowsHeuristic) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"select count(*) from t;;", false},
      {"SELECT a, COUNT(*) FROM t GROUP BY a", true},
      {"SELECT a, COUNT(*) FROM t\nGROUP BY a", false},
      {"  SELECT * FROM t  ", true},
      {"WITH x AS (SELECT 1) SELECT * FROM x", false},
      {"SELECT 1", true},
      {"SELECT @@version", false},
      {"SELECT DATABASE()", false},
      {"SELECT username FROM users", false},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(may_return_many_rows(sql), want) << sql;
}

TEST(MySqlExplain, PlanTrees) {
  // A MySQL 8 plan text, as its server writes it.
  const std::string mysql8 = R"({"query_block": {"select_id": 1, "cost_info": {"query_cost": "1.25"},
    "ordering_operation": {"grouping_operation": {"table": {"table_name": "t", "access_type": "ALL",
    "rows_examined_per_scan": "12.7", "cost_info": {"read_cost": 3}}}},
    "nested_loop": [{"table": {"key": "PRIMARY", "access_type": "eq_ref", "rows_examined_per_scan": 1000,
    "cost_info": {"read_cost": "1.25"}}}, {"table": {}}, {"other": 1}]}})";
  ExplainResult plan = parse_mysql_explain("EXPLAIN SELECT 1", {{mysql8}});
  EXPECT_EQ(plan.query, "EXPLAIN SELECT 1");
  EXPECT_EQ(plan.format, "json");
  ASSERT_TRUE(plan.tree);
  const PlanNode& root = *plan.tree;
  EXPECT_EQ(root.label, "query_block");
  ASSERT_EQ(root.children.size(), 3u);
  const PlanNode& ordering = root.children[0];
  EXPECT_EQ(ordering.label, "ordering_operation");
  ASSERT_EQ(ordering.children.size(), 1u);
  ASSERT_EQ(ordering.children[0].children.size(), 1u);
  const PlanNode& t = ordering.children[0].children[0];
  EXPECT_EQ(t.label, "ALL scan");
  EXPECT_EQ(t.detail, "t");
  ASSERT_EQ(t.metrics.size(), 2u);
  EXPECT_EQ(t.metrics[0].value, "12");
  EXPECT_EQ(t.metrics[1].value, "3.00");
  EXPECT_EQ(root.children[1].label, "eq_ref scan");
  EXPECT_EQ(root.children[1].detail, "key: PRIMARY");
  EXPECT_EQ(root.children[1].metrics[0].value, "1000");
  EXPECT_EQ(root.children[2].label, "table scan");
  EXPECT_FALSE(root.children[2].detail);
  ExplainResult none = parse_mysql_explain("SELECT 1", {});
  EXPECT_EQ(none.raw, "");
  EXPECT_FALSE(none.tree);
  EXPECT_FALSE(parse_mysql_explain("SELECT 1", {{"not json"}}).tree);
}

TEST(MySqlStatements, SingleTableRecognition) {
  using Want = std::optional<std::pair<std::optional<std::string>, std::string>>;
  const std::vector<std::pair<std::string, Want>> cases = {
      {"SELECT * FROM t WHERE a = 1", Want{{std::nullopt, "t"}}},
      {"SELECT a FROM `My DB`.`T``x` ORDER BY a", Want{{"My DB", "T`x"}}},
      {"SELECT * FROM a JOIN b ON a.id = b.id", std::nullopt},
      {"SELECT * FROM a, b", std::nullopt},
      {"SELECT 1 UNION SELECT 2", std::nullopt},
      {"DELETE FROM t", std::nullopt},
      // A sub-query in WHERE filters the rows of the one table.
      {"SELECT * FROM t WHERE id IN (SELECT id FROM u)", Want{{std::nullopt, "t"}}},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(extract_single_table(sql), want) << sql;
}

TEST(MySqlStatements, ExportValuesNeverTravelAsEscapedLiterals) {
  MySqlProvider p(default_provider_options(), MySqlFlavour::MariaDb);
  std::vector<FilterCondition> filters{{"name", "=", Json("O'Brien\\")}, {"n", "=", Json(5)}, {"q", "LIKE", Json("a?b")}};
  auto bound = p.export_select("t", std::nullopt, filters);
  EXPECT_EQ(bound.sql.find("O'Brien"), std::string::npos);
  EXPECT_EQ(bound.params.size(), 3u);
  std::string text = p.export_select_statement("t", std::nullopt, filters);
  EXPECT_EQ(text.find('\\'), std::string::npos) << text;
  EXPECT_EQ(text.find("O'Brien"), std::string::npos) << text;
  EXPECT_NE(text.find(hex_literal("O'Brien\\")), std::string::npos) << text;
  EXPECT_EQ(text.find('?'), std::string::npos) << text;
  EXPECT_EQ(inline_bound_values("SELECT '?' FROM t WHERE a = ? -- ?", {BindValue(std::int64_t{3})}),
            "SELECT '?' FROM t WHERE a = 3 -- ?");
}

TEST(MySqlStatements, TableExportsReadTheNamedDatabase) {
  MySqlProvider p(default_provider_options(), MySqlFlavour::MariaDb);
  const ColumnTypeMap types{{"n", "int(11)"}};
  const std::vector<FilterCondition> filters{{"n", "=", Json("7")}};
  struct Case {
    std::string database;
    const ColumnTypeMap* types;
    std::string sql;
  };
  const std::vector<Case> cases = {
      // A numeric column takes a numeric text as a number; without the types it stays text.
      {"shop", &types, "SELECT `n` FROM `shop`.`t` WHERE `n` = 7"},
      {"shop", nullptr, "SELECT `n` FROM `shop`.`t` WHERE `n` = " + hex_literal("7")},
      // No database: the connection's current one.
      {"", &types, "SELECT `n` FROM `t` WHERE `n` = 7"},
      {"we`ird", &types, "SELECT `n` FROM `we``ird`.`t` WHERE `n` = 7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.export_table_statement(c.database, "t", std::vector<std::string>{"n"}, filters, c.types), c.sql)
        << c.database;
  }
}

}  // namespace
}  // namespace qv::my
