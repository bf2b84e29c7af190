// ClickHouse cells of composite types written as the server's VALUES literals: one line, nested
// by the column's type, numbers bare, texts escaped; none for the other types.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "providers/database/clickhouse/ch_sql.hpp"
#include "support/json.hpp"

namespace qv::ch {
namespace {

TEST(ClickHouseExportLiteral, CompositeCellsAsValuesLiterals) {
  struct Case {
    Json cell;
    std::string type;
    std::optional<std::string> literal;
  };
  const Case cases[] = {
      {Json::array({"a", "b'q", "x\\y"}), "Array(String)", "['a', 'b\\'q', 'x\\\\y']"},
      {Json::array({"line\nbreak"}), "Array(String)", "['line\\x0Abreak']"},
      {Json::array({"t", Json::array({1.5, -0.25})}), "Tuple(String, Array(Float64))", "('t', [1.5, -0.25])"},
      {Json::array({"solo"}), "Tuple(String)", "('solo')"},
      {Json::array({1, nullptr}), "Array(Nullable(Int64))", "[1, NULL]"},
      // 64-bit numbers and decimals come as their digits, and go back bare.
      {Json::array({"-9223372036854775808", "18446744073709551615"}), "Array(Int64)",
       "[-9223372036854775808, 18446744073709551615]"},
      {Json::array({"1.50", "-2"}), "Array(Decimal(10, 2))", "[1.50, -2]"},
      {Json::array({"2020-01-02"}), "Array(Date)", "['2020-01-02']"},
      {Json::array({Json::array({"x"}), Json::array()}), "Array(Array(String))", "[['x'], []]"},
      {Json{{"a", 1}, {"b'", 2}}, "Map(String, UInt8)", "{'a': 1, 'b\\'': 2}"},
      // A composite shown as its JSON text.
      {Json("[1,2]"), "Array(UInt8)", "[1, 2]"},
      {Json(), "LowCardinality(Nullable(Array(String)))", "NULL"},
      {Json(), "Array(UInt8)", "NULL"},
      // Not composite: the dialect's literal serves.
      {Json("a"), "String", std::nullopt},
      {Json(), "Nullable(String)", std::nullopt},
      {Json("not json"), "Array(String)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(export_cell_literal(c.cell, c.type), c.literal) << c.type << " " << c.cell.dump();
  }
}

}  // namespace
}  // namespace qv::ch
