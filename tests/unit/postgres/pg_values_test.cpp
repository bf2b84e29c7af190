// Decoding of PostgreSQL text-format values into the cells the interface receives.
#include <gtest/gtest.h>

#include "providers/database/postgres/pg_values.hpp"

namespace qv::pg {
namespace {

struct CellCase {
  const char* type;
  const char* text;
  Json expected;
};

class DecodeCellTest : public ::testing::TestWithParam<CellCase> {};

TEST_P(DecodeCellTest, DecodesTheTextForm) {
  const CellCase& c = GetParam();
  ColumnMeta meta = make_column_meta("c", 0, c.type);
  EXPECT_EQ(decode_cell(meta, c.text), c.expected) << c.type << " " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cells, DecodeCellTest,
    ::testing::Values(
        CellCase{"BOOL", "t", true}, CellCase{"BOOL", "f", false},
        CellCase{"INT4", "-42", -42}, CellCase{"INT2", "7", 7},
        CellCase{"INT8", "9007199254740991", 9007199254740991LL},
        CellCase{"INT8", "9007199254740992", "9007199254740992"},
        CellCase{"INT8", "-9007199254740992", "-9007199254740992"},
        CellCase{"FLOAT4", "0.1", static_cast<double>(0.1f)},
        CellCase{"FLOAT8", "NaN", nullptr}, CellCase{"FLOAT8", "-Infinity", nullptr},
        CellCase{"FLOAT8", "1.5", 1.5},
        CellCase{"NUMERIC", "12.5", "12.5000"}, CellCase{"NUMERIC", "3", "3"},
        CellCase{"NUMERIC", "1000000", "1000000"}, CellCase{"NUMERIC", "NaN", nullptr},
        CellCase{"NUMERIC", "100000000000000000000", "1e20"},
        CellCase{"NUMERIC", "0.0000001", "1.0E-7"}, CellCase{"NUMERIC", "0.000001", "0.00000100"},
        CellCase{"NUMERIC", "-12.50", "-12.5000"}, CellCase{"NUMERIC", "0.00", "0"},
        CellCase{"NUMERIC", "12345.678901", "12345.67890100"},
        CellCase{"JSONB", R"({"b": 1, "a": [true, null]})", Json::parse(R"({"b":1,"a":[true,null]})")},
        CellCase{"JSON", "not json", nullptr},
        CellCase{"DATE", "2024-01-02", "2024-01-02"}, CellCase{"DATE", "infinity", nullptr},
        CellCase{"DATE", "0044-03-15 BC", "-0043-03-15"},
        // Fractions of a second are kept (3 or 6 digits), never dropped.
        CellCase{"TIME", "12:30:45", "12:30:45"}, CellCase{"TIME", "12:30:45.5", "12:30:45.500"},
        CellCase{"TIME", "12:30:45.123456", "12:30:45.123456"},
        CellCase{"TIMETZ", "12:30:45+02", "12:30:45+02:00"},
        CellCase{"TIMESTAMP", "2024-01-01 12:30:45.678", "2024-01-01 12:30:45.678"},
        CellCase{"TIMESTAMP", "2024-01-01 12:30:45", "2024-01-01 12:30:45"},
        // The instant in UTC with its offset written out.
        CellCase{"TIMESTAMPTZ", "2024-01-01 12:30:45.678+02", "2024-01-01 10:30:45.678+00:00"},
        CellCase{"TIMESTAMPTZ", "2024-01-01 01:00:00+05:30", "2023-12-31 19:30:00+00:00"},
        CellCase{"TIMESTAMPTZ", "infinity", nullptr},
        CellCase{"BYTEA", "\\x48656c6c6f", "SGVsbG8="}, CellCase{"BYTEA", "\\x", ""},
        CellCase{"BYTEA", "a\\\\b\\001", "YVxiAQ=="},
        CellCase{"UUID", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
        CellCase{"INT4[]", "{1,NULL,3}", Json::parse("[1,null,3]")},
        CellCase{"INT4[]", "{{1,2},{3,4}}", nullptr}, CellCase{"INT4[]", "[2:3]={1,2}", nullptr},
        CellCase{"TEXT[]", R"({a,"b,c","NULL",NULL,"q\"x"})", Json::parse(R"(["a","b,c","NULL",null,"q\"x"])")},
        CellCase{"INT8[]", "{9007199254740993}", Json::parse(R"(["9007199254740993"])")},
        CellCase{"FLOAT8[]", "{1.5,NaN}", Json::parse("[1.5,null]")},
        CellCase{"BOOL[]", "{}", Json::array()},
        CellCase{"UUID[]", "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}", nullptr},
        CellCase{"DATE[]", "{2024-01-01}", nullptr},
        CellCase{"INTERVAL", "1 year 2 mons 03:04:05", "1 year 2 mons 03:04:05"},
        CellCase{"INET", "192.168.0.1/24", "192.168.0.1/24"},
        CellCase{"mood", "happy", "happy"},
        CellCase{"TEXT", "bad \xff utf8", nullptr}));

// A document deeper than any JSON reader accepts is never built into a value: it stays its text.
TEST(DecodeCellTest, JsonNestedPastTheBoundStaysText) {
  for (const char* type : {"JSON", "JSONB"}) {
    ColumnMeta meta = make_column_meta("c", 0, type);
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    EXPECT_EQ(decode_cell(meta, deep), Json(deep)) << type;
    const std::string shallow = std::string(100, '[') + std::string(100, ']');
    EXPECT_EQ(decode_cell(meta, shallow), Json::parse(shallow)) << type;
  }
}

TEST(DescribeColumnTest, KindAndEditabilityFollowTheTypeTables) {
  struct Case {
    std::uint32_t oid;
    const char* name;
    PrimitiveKind kind;
    Editability editability;
  } cases[] = {
      {2950, "UUID", PrimitiveKind::Uuid, Editability::Native},
      {1184, "TIMESTAMPTZ", PrimitiveKind::Datetime, Editability::Native},
      {3802, "JSONB", PrimitiveKind::String, Editability::Native},   // known scalar name
      {1186, "INTERVAL", PrimitiveKind::String, Editability::Readonly},
      {99999, "mood", PrimitiveKind::String, Editability::Readonly},
  };
  for (const Case& c : cases) {
    ColumnDescriptor d = describe_column(make_column_meta("x", c.oid, c.name));
    EXPECT_EQ(d.kind.kind, c.kind) << c.name;
    EXPECT_EQ(d.editability, c.editability) << c.name;
    EXPECT_TRUE(d.nullable);
  }
  EXPECT_EQ(describe_column(make_column_meta("x", 99999, "mood")).type, "MOOD");
}

TEST(DescribeColumnTest, NamesNeverMakeAPrimaryKey) {
  for (const char* name : {"id", "ID", "user_id", "Order_Id", "identifier"}) {
    EXPECT_FALSE(describe_column(make_column_meta(name, 23, "INT4")).primary_key) << name;
  }
}

TEST(BuiltinTypeNameTest, ReportsTheDecoderNames) {
  EXPECT_EQ(builtin_type_name(1042), "CHAR");
  EXPECT_EQ(builtin_type_name(18), "\"CHAR\"");
  EXPECT_EQ(builtin_type_name(1007), "INT4[]");
  EXPECT_EQ(builtin_type_name(123456), std::nullopt);
}

}  // namespace
}  // namespace qv::pg
