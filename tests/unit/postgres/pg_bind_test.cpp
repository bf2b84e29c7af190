// Parameter binding: declared types, texts and the refusal messages.
#include <gtest/gtest.h>

#include "providers/database/postgres/pg_bind.hpp"

namespace qv::pg {
namespace {

std::optional<TableColumnDescriptor> hint(TypeStructure structure, std::uint32_t oid,
                                          std::optional<std::vector<std::string>> labels = std::nullopt,
                                          std::string name = "t") {
  TableColumnDescriptor d;
  auto details = std::make_shared<PostgresColumnDetails>();
  details->type_structure = structure;
  details->type_oid = oid;
  details->enum_values = std::move(labels);
  details->native_type_name = std::move(name);
  d.details = details;
  return d;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

TEST(BindValueTest, DeclaresTypesByKind) {
  PgParams p;
  bind_values(p, {BindValue(), BindValue(true), BindValue(std::int32_t{5}), BindValue(std::int64_t{6}),
                  BindValue(0.5f), BindValue(2.25), BindValue(std::string("x")),
                  BindValue(BindBytes{{0x01, 0xab}}), BindValue(BindDecimal{"-1.5e3"}),
                  BindValue(BindUuid{"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"}),
                  BindValue(BindJson{Json::parse(R"({"b":1,"a":2})")})});
  std::vector<std::uint32_t> types = {0, 16, 23, 20, 700, 701, 25, 17, 1700, 2950, 3802};
  EXPECT_EQ(p.types, types);
  // NULL goes out unspecified so that the server types it from its use (date, uuid, enum, ...).
  EXPECT_FALSE(p.values[0].has_value());
  EXPECT_EQ(p.values[1], "t");
  EXPECT_EQ(p.values[4], "0.5");
  EXPECT_EQ(p.values[7], "\\x01ab");
  EXPECT_EQ(p.values[10], R"({"b":1,"a":2})");
}

TEST(BindValueTest, RefusesKindsWithoutAnEncoding) {
  for (BindValue v : {BindValue(BindDate{"2024-01-01"}), BindValue(BindInterval{"1 day"}),
                      BindValue(BindArray{{BindValue(1)}}), BindValue(BindInet{"::1"})}) {
    PgParams p;
    EXPECT_EQ(error_of([&] { bind_value(p, v); }).substr(0, 44), "RES_002 Postgres does not support param kind");
  }
  PgParams p;
  EXPECT_EQ(error_of([&] { bind_value(p, BindValue(BindDecimal{"1.2.3"})); }),
            "VALID_001 Invalid decimal value (byte length: 5): invalid digit found in string");
}

TEST(BindAllTest, NullTakesTheHintedType) {
  PgParams p;
  bind_all(p, {BindValue(), BindValue(), BindValue()},
           {hint(TypeStructure::Base, 1082), hint(TypeStructure::Enum, 70000, std::vector<std::string>{"a"}),
            std::nullopt});
  EXPECT_EQ(p.types, (std::vector<std::uint32_t>{1082, 70000, 0}));
}

struct TargetCase {
  std::uint32_t oid;
  const char* text;
  std::uint32_t declared;
  const char* sent;  // nullptr: an error is expected
  const char* error;
};

class BindTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(BindTargetTest, ConvertsText) {
  const TargetCase& c = GetParam();
  PgParams p;
  if (c.sent == nullptr) {
    EXPECT_EQ(error_of([&] { bind_by_target_type(p, BindValue(std::string(c.text)), c.oid); }), c.error);
    return;
  }
  bind_by_target_type(p, BindValue(std::string(c.text)), c.oid);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p.types[0], c.declared);
  EXPECT_EQ(p.values[0], c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, BindTargetTest,
    ::testing::Values(
        TargetCase{1082, " 2024-02-03 ", 1082, "2024-02-03", nullptr},
        TargetCase{1082, "2024-02-30", 0, nullptr,
                   "VALID_001 Invalid date value (byte length: 10): input is out of range"},
        TargetCase{1083, "12:30", 1083, "12:30:00", nullptr},
        TargetCase{1083, "12", 0, nullptr, "VALID_001 Invalid time value (byte length: 2): expected `HH:MM[:SS]`"},
        TargetCase{1114, "2024-01-02T03:04", 1114, "2024-01-02 03:04:00", nullptr},
        TargetCase{1114, "2024-01-02 03:04:05.25", 1114, "2024-01-02 03:04:05.25", nullptr},
        TargetCase{1114, "2024-01-02 03:04", 0, nullptr,
                   "VALID_001 Invalid timestamp value (byte length: 16): expected `YYYY-MM-DD HH:MM:SS` "
                   "or `YYYY-MM-DDTHH:MM[:SS]`"},
        TargetCase{1184, "2024-01-02T03:04:05+02:00", 1184, "2024-01-02 03:04:05+02:00", nullptr},
        TargetCase{1184, "2024-01-02 03:04:05", 1184, "2024-01-02 03:04:05+00:00", nullptr},
        // Every value the server takes for its type: the infinities, the end of the day, the
        // last date, and dates before year 1 in the server's own form (1 BC is a leap year).
        TargetCase{1082, "infinity", 1082, "infinity", nullptr},
        TargetCase{1082, " -Infinity", 1082, "-infinity", nullptr},
        TargetCase{1082, "5874897-12-31", 1082, "5874897-12-31", nullptr},
        TargetCase{1082, "4713-01-01 BC", 1082, "4713-01-01 BC", nullptr},
        TargetCase{1082, "0001-02-29 BC", 1082, "0001-02-29 BC", nullptr},
        TargetCase{1082, "0002-02-29 BC", 0, nullptr,
                   "VALID_001 Invalid date value (byte length: 13): input is out of range"},
        TargetCase{1083, "24:00:00", 1083, "24:00:00", nullptr},
        TargetCase{1083, "24:00:01", 0, nullptr,
                   "VALID_001 Invalid time value (byte length: 8): expected `HH:MM[:SS]`"},
        TargetCase{1114, "-infinity", 1114, "-infinity", nullptr},
        TargetCase{1114, "0001-12-31 23:59:59.5 BC", 1114, "0001-12-31 23:59:59.5 BC", nullptr},
        TargetCase{1184, "+infinity", 1184, "infinity", nullptr},
        TargetCase{1184, "0001-01-01 00:00:00+00:00 BC", 1184, "0001-01-01 00:00:00+00:00 BC", nullptr},
        TargetCase{1184, "0001-01-01 00:00:00 BC", 1184, "0001-01-01 00:00:00+00:00 BC", nullptr},
        // Other column types receive the text declared as their own type.
        TargetCase{23, "42", 23, "42", nullptr}, TargetCase{25, "x", 25, "x", nullptr}));

// A range or composite value shown as text goes back as that text of the column's own type.
TEST(BindAllTest, RangeAndCompositeTextsAreOfTheColumnType) {
  PgParams p;
  bind_all(p, {BindValue("[1,5)"), BindValue("empty"), BindValue("(1,x)"), BindValue()},
           {hint(TypeStructure::Range, 3904), hint(TypeStructure::Range, 3904),
            hint(TypeStructure::Composite, 70001), hint(TypeStructure::Range, 3904)});
  EXPECT_EQ(p.types, (std::vector<std::uint32_t>{3904, 3904, 70001, 3904}));
  EXPECT_EQ(p.values[0], "[1,5)");
  EXPECT_EQ(p.values[1], "empty");
  EXPECT_EQ(p.values[2], "(1,x)");
  EXPECT_FALSE(p.values[3]);
}

TEST(BindAllTest, EnumLabelsAreChecked) {
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("l" + std::to_string(i));
  PgParams p;
  EXPECT_EQ(error_of([&] { bind_all(p, {BindValue("x")}, {hint(TypeStructure::Enum, 9, twelve, "size")}); }),
            "VALID_001 Invalid value 'x' for enum 'size'. Valid: [l1, l2, l3, l4, l5, l6, l7, l8, l9, l10, "
            "\u2026 (2 more)]");
  std::vector<std::string> ten(twelve.begin(), twelve.begin() + 10);
  EXPECT_EQ(error_of([&] { bind_all(p, {BindValue("x")}, {hint(TypeStructure::Enum, 9, ten, "size")}); }),
            "VALID_001 Invalid value 'x' for enum 'size'. Valid: [l1, l2, l3, l4, l5, l6, l7, l8, l9, l10]");
  EXPECT_EQ(error_of([&] { bind_all(p, {BindValue("x")}, {hint(TypeStructure::Enum, 9, std::vector<std::string>{}, "e")}); }),
            "VALID_001 Invalid value 'x' for enum 'e'. Valid: []");
  EXPECT_EQ(error_of([&] { bind_all(p, {BindValue(1)}, {hint(TypeStructure::Enum, 9, ten, "size")}); }),
            "VALID_001 Enum column 'size' expects a string value; got kind Int32");
  PgParams ok;
  bind_all(ok, {BindValue("anything")}, {hint(TypeStructure::Enum, 9, std::nullopt)});
  EXPECT_EQ(ok.types[0], 9u);
}

TEST(BindAllTest, RefusalsAndCounts) {
  PgParams p;
  EXPECT_EQ(error_of([&] { bind_all(p, {BindValue(1), BindValue(2)}, ParamTypeHints(3)); }),
            "SYS_009 pg bind_all: 2 params vs 3 descriptors");
  EXPECT_EQ(error_of([&] { bind_all(p, {BindValue()}, {hint(TypeStructure::Pseudo, 2249, std::nullopt, "record")}); }),
            "VALID_001 Postgres does not accept bind for pseudo type 'record' (structure: Pseudo)");
}

TEST(BindArrayTest, ElementsAreConvertedAndChecked) {
  auto bind_list = [](std::uint32_t target, std::vector<BindValue> items) {
    PgParams p;
    bind_by_target_type(p, BindValue(BindArray{std::move(items)}), target);
    return std::make_pair(p.types[0], *p.values[0]);
  };
  EXPECT_EQ(bind_list(1007, {BindValue(1), BindValue(), BindValue(std::int64_t{3})}),
            std::make_pair(std::uint32_t{1007}, std::string(R"({"1",NULL,"3"})")));
  EXPECT_EQ(bind_list(1015, {BindValue(std::string("a\"b"))}),
            std::make_pair(std::uint32_t{1009}, std::string(R"({"a\"b"})")));
  EXPECT_EQ(bind_list(1021, {BindValue(std::numeric_limits<double>::infinity())}).second, R"({"Infinity"})");
  PgParams p;
  EXPECT_EQ(error_of([&] {
              bind_by_target_type(p, BindValue(BindArray{{BindValue(1), BindValue(2), BindValue(std::int64_t{40000})}}), 1005);
            }),
            "VALID_001 array element [2]: Invalid int2 value (byte length: 0): number too large to fit in target type");
  EXPECT_EQ(error_of([&] { bind_by_target_type(p, BindValue(BindArray{{BindValue("x")}}), 1007); }),
            "RES_002 array element [0]: Postgres does not support param kind String");
  EXPECT_EQ(error_of([&] { bind_by_target_type(p, BindValue(BindArray{{BindValue(1.0e300)}}), 1021); })
                .substr(0, 55),
            "VALID_001 array element [0]: Invalid real value (byte l");
  EXPECT_EQ(error_of([&] { bind_by_target_type(p, BindValue(BindArray{{BindValue(1)}}), 1182); }),
            "RES_002 Postgres does not support param kind Array");
}

TEST(BindTargetTest, UuidAndDatetimeByTarget) {
  PgParams p;
  bind_by_target_type(p, BindValue(BindUuid{"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"}), 1043);
  bind_by_target_type(p, BindValue(BindDateTime{"2024-01-02T23:30:00+02:00"}), 1082);
  bind_by_target_type(p, BindValue(BindDateTime{"2024-01-02T23:30:00+02:00"}), 1114);
  bind_by_target_type(p, BindValue(BindDateTime{"-infinity"}), 1184);
  bind_by_target_type(p, BindValue(BindDateTime{"0001-01-01 10:00:00 BC"}), 1114);
  EXPECT_EQ(p.types, (std::vector<std::uint32_t>{25, 1082, 1114, 1184, 1114}));
  EXPECT_EQ(p.values[1], "2024-01-02");
  EXPECT_EQ(p.values[2], "2024-01-02 23:30:00");
  EXPECT_EQ(p.values[3], "-infinity");
  EXPECT_EQ(p.values[4], "0001-01-01 10:00:00 BC");
}

}  // namespace
}  // namespace qv::pg
