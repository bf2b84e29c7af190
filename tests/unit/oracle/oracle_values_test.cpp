// Column description, cell conversion, the client's text forms, binds, paging and the JSON
// column rewrite.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "providers/database/oracle/oracle_values.hpp"

namespace qv::ora {
namespace {

ColumnInfo col(const char* name, OracleType t, std::int16_t precision = 0, std::int16_t scale = 0,
               std::uint8_t fs = 0, std::uint8_t lead = 0) {
  ColumnInfo c;
  c.name = name;
  c.type = t;
  c.precision = precision;
  c.scale = scale;
  c.fractional_precision = fs;
  c.leading_precision = lead;
  return c;
}

TEST(OracleValues, DescribesEveryTypeAndNeverGuessesKeysFromNames) {
  struct Case {
    ColumnInfo column;
    const char* type;
    ColumnType kind;
    Editability editability;
  };
  auto p = [](PrimitiveKind k) { return ColumnType{false, k}; };
  const ColumnType variant{true, PrimitiveKind::String};
  std::vector<Case> cases = {
      {col("ID", OracleType::Number, 10, 0), "number", p(PrimitiveKind::Int64), Editability::Native},
      {col("ORDER_ID", OracleType::Number, 10, 2), "number", p(PrimitiveKind::Decimal), Editability::Native},
      {col("N", OracleType::Number, 0, -127), "number", p(PrimitiveKind::Decimal), Editability::Native},
      {col("V", OracleType::Varchar2), "varchar2", p(PrimitiveKind::String), Editability::Native},
      {col("R", OracleType::Raw), "raw", p(PrimitiveKind::Bytes), Editability::Native},
      {col("F", OracleType::BinaryFloat), "binary_float", p(PrimitiveKind::Float32), Editability::Native},
      {col("TZ", OracleType::TimestampTZ), "timestamp with time zone", p(PrimitiveKind::Datetime), Editability::Native},
      {col("I", OracleType::IntervalDS), "interval day to second", p(PrimitiveKind::String), Editability::Degraded},
      {col("RC", OracleType::RefCursor), "ref cursor", variant, Editability::Degraded},
      {col("X", OracleType::Xml), "xmltype", variant, Editability::Degraded},
      {col("B", OracleType::Boolean), "boolean", p(PrimitiveKind::Bool), Editability::Native},
      {col("J", OracleType::Json), "json", p(PrimitiveKind::Json), Editability::Native},
      {col("U", OracleType::UInt64), "number", p(PrimitiveKind::Int64), Editability::Native},
  };
  std::vector<ColumnInfo> columns;
  for (const auto& c : cases) columns.push_back(c.column);
  auto described = describe_result_columns(columns, {});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].column.name);
    EXPECT_EQ(described[i].type, cases[i].type);
    EXPECT_EQ(described[i].kind, cases[i].kind);
    EXPECT_EQ(described[i].editability, cases[i].editability);
    EXPECT_FALSE(described[i].primary_key);
    EXPECT_FALSE(described[i].unique);
  }
  std::vector<ColumnInfo> json{col("DOC", OracleType::CLOB)};
  EXPECT_EQ(describe_result_columns(json, {0})[0].type, "json");
}

TEST(OracleValues, ConvertsCells) {
  struct Case {
    ColumnInfo column;
    Value value;
    Json expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {col("N", OracleType::Number, 38, 0), std::string("12345678901234567890"), "12345678901234567890"},
      {col("R", OracleType::Raw), Bytes{{0x0A, 0xFF}}, "Cv8="},
      {col("B", OracleType::BLOB), Bytes{{'h', 'i', '!'}}, "aGkh"},
      {col("D", OracleType::BinaryDouble), inf, nullptr},
      {col("D", OracleType::BinaryDouble), std::nan(""), nullptr},
      {col("D", OracleType::BinaryDouble), 2.5, 2.5},
      {col("DT", OracleType::Date), Timestamp{2024, 2, 29, 0, 0, 0, 0, 0, 0}, "2024-02-29 00:00:00"},
      {col("TS", OracleType::Timestamp), Timestamp{2024, 1, 2, 3, 4, 5, 500000000, 0, 0}, "2024-01-02 03:04:05.500"},
      {col("TS", OracleType::Timestamp), Timestamp{2024, 1, 2, 3, 4, 5, 123456, 0, 0}, "2024-01-02 03:04:05.000123456"},
      {col("TZ", OracleType::TimestampTZ), Timestamp{2024, 1, 2, 3, 4, 5, 0, 0, 0}, "2024-01-02T03:04:05+00:00"},
      {col("TZ", OracleType::TimestampLTZ), Timestamp{2024, 1, 2, 3, 4, 5, 1000, -5, -30}, "2024-01-02T03:04:05.000001-05:30"},
      {col("TZ", OracleType::TimestampTZ), Timestamp{2023, 2, 29, 3, 4, 5, 0, 0, 0}, nullptr},
      {col("TZ", OracleType::TimestampTZ), Timestamp{2024, 1, 2, 3, 4, 5, 0, 25, 0}, nullptr},
      {col("I", OracleType::IntervalDS, 0, 0, 3, 2), IntervalDS{3, 4, 5, 6, 700000000}, "03 04:05:06.700"},
      {col("I", OracleType::IntervalYM, 0, 0, 0, 2), IntervalYM{1, 2}, "01-02"},
      {col("I", OracleType::IntervalYM, 0, 0, 0, 2), IntervalYM{-1, -2}, "-01-02"},
      {col("RC", OracleType::RefCursor), Opaque{}, "(ref cursor)"},
      {col("O", OracleType::Object), Opaque{}, "(object)"},
      {col("B", OracleType::Boolean), true, true},
      {col("B", OracleType::Boolean), std::string("1"), nullptr},
      {col("C", OracleType::CLOB), ReadFailure{"OCI Error: ORA-22922: nonexistent LOB value"}, nullptr},
      {col("V", OracleType::Varchar2), std::monostate{}, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert_cell(c.value, c.column), c.expected) << c.column.name << " " << c.expected.dump();
  }
  // A row shorter than its columns gives nulls for the rest.
  std::vector<ColumnInfo> two{col("A", OracleType::Varchar2), col("B", OracleType::Varchar2)};
  EXPECT_EQ(convert_row_cells(Row{std::string("x")}, two), (ResultRow{"x", nullptr}));
}

TEST(OracleValues, ClientTextForms) {
  EXPECT_EQ(client_text(Timestamp{2024, 1, 2, 3, 4, 5, 987654321, 1, 0}, col("T", OracleType::TimestampTZ, 0, 0, 3)),
            "2024-01-02 03:04:05.987 +01:00");
  EXPECT_EQ(client_text(Timestamp{2024, 1, 2, 3, 4, 5, 0, 0, 0}, col("D", OracleType::Date)), "2024-01-02 03:04:05");
  EXPECT_EQ(client_text(std::monostate{}, col("V", OracleType::Varchar2)), std::nullopt);
  EXPECT_THROW(client_text(ReadFailure{"e"}, col("C", OracleType::CLOB)), OracleClientError);
}

TEST(OracleValues, BindsEveryKind) {
  struct Case {
    BindValue value;
    Bind bound;
  };
  const std::vector<Case> cases = {
      {BindValue{}, BindNull{}},
      {BindValue{true}, std::int64_t{1}},
      {BindValue{std::int32_t{7}}, std::int32_t{7}},
      {BindValue{std::int64_t{-5}}, std::int64_t{-5}},
      {BindValue{1.5f}, 1.5f},
      {BindValue{2.5}, 2.5},
      {BindValue{std::string("s")}, std::string("s")},
      {BindValue{BindBytes{{1, 2}}}, Bytes{{1, 2}}},
      {BindValue{BindDecimal{"18446744073709551616.5"}}, std::string("18446744073709551616.5")},
      {BindValue{qv::BindDate{"2024-03-04"}}, ora::BindDate{2024, 3, 4}},
      {BindValue{BindTime{"12:30:05"}}, std::string("12:30:05")},
      {BindValue{BindTime{"12:30:05.5"}}, std::string("12:30:05.500")},
      {BindValue{BindDateTime{"2024-01-02T03:04:05.25+02:00"}},
       BindTimestampTz{Timestamp{2024, 1, 2, 3, 4, 5, 250000000, 2, 0}}},
      {BindValue{BindInterval{"1 day"}}, std::string("1 day")},
      {BindValue{BindUuid{"0a0b0c0d-0000-0000-0000-000000000001"}}, std::string("0a0b0c0d-0000-0000-0000-000000000001")},
      {BindValue{BindJson{Json{{"a", 1}}}}, std::string("{\"a\":1}")},
  };
  for (const auto& c : cases) {
    auto bound = oracle_bind_values({c.value});
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0], c.bound) << static_cast<int>(param_kind_of(c.value));
  }
  for (const auto& [value, kind] : std::vector<std::pair<BindValue, const char*>>{
           {BindValue{BindInet{"10.0.0.1"}}, "Inet"}, {BindValue{BindArray{}}, "Array"}}) {
    try {
      oracle_bind_values({BindValue{std::int64_t{1}}, value});
      ADD_FAILURE();
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "RES_002");
      EXPECT_EQ(e.message(), std::string("Oracle does not support param kind ") + kind);
    }
  }
}

TEST(OracleValues, PagingAndManyRows) {
  EXPECT_EQ(oracle_page_sql("  SELECT * FROM t;  ", 50, 100),
            "SELECT * FROM (\nSELECT * FROM t\n) qv_page OFFSET 100 ROWS FETCH FIRST 50 ROWS ONLY");
  EXPECT_EQ(oracle_page_sql("SELECT ';' FROM t -- ;", 1, 0),
            "SELECT * FROM (\nSELECT ';' FROM t -- ;\n) qv_page OFFSET 0 ROWS FETCH FIRST 1 ROWS ONLY");
  struct Case {
    const char* sql;
    bool many;
  };
  for (const Case& c : {Case{"SELECT 1;;", true}, Case{"  with x as (select 1) select * from x", true},
                        Case{"WITH\nx AS (SELECT 1) SELECT 1", false}, Case{"SELECTED", true},
                        Case{"INSERT INTO t SELECT 1 FROM dual", false}, Case{"", false}}) {
    EXPECT_EQ(may_return_many_rows(c.sql), c.many) << c.sql;
  }
}

TEST(OracleValues, JsonDescriptionAndRewrite) {
  EXPECT_EQ(kJsonDescribeBlock.size(), 614u);
  auto cols = parse_column_description("2:4944;119:646F63;");
  ASSERT_TRUE(cols);
  ASSERT_EQ(cols->size(), 2u);
  EXPECT_EQ((*cols)[1].name, "doc");
  for (const char* bad : {"x:41;", "2:4;", "2:ZZ;", "2;", "2:FF;"}) EXPECT_FALSE(parse_column_description(bad)) << bad;
  auto rewrite = rewrite_json_projection(" SELECT id, doc FROM t; ", *cols);
  ASSERT_TRUE(rewrite);
  EXPECT_EQ(rewrite->sql, "SELECT q.\"ID\", JSON_SERIALIZE(q.\"doc\" RETURNING CLOB) \"doc\" FROM (\nSELECT id, doc FROM t\n) q");
  EXPECT_EQ(rewrite->json_positions, std::vector<std::size_t>{1});
  EXPECT_FALSE(rewrite_json_projection("x", {{2, "A"}}));
  EXPECT_FALSE(rewrite_json_projection("x", {{119, "A"}, {2, "A"}}));
  EXPECT_FALSE(rewrite_json_projection("x", {{119, "A\"B"}}));
}

}  // namespace
}  // namespace qv::ora
