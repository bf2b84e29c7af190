// Oracle rows written as row text give the bytes of the JSON values they stand for: cell by cell
// over every column type and the awkward values, and batch by batch through the two streamed
// reads of the provider.
#include <cmath>

#include <gtest/gtest.h>

#include "providers/database/oracle/oracle_provider.hpp"
#include "providers/database/oracle/oracle_values.hpp"
#include "support/json/json_text.hpp"
#include "unit/oracle/oracle_fake_support.hpp"

namespace qv::ora::test {
namespace {

// Holds two ways of writing Oracle values as JSON against each other: building a JSON value and
// serialising it, and appending the text directly. The first serves as the reference, so a change
// to the format of one must be made in the other too. Single cells are compared through as_value
// and as_text, whole results through a fixture that runs the same SQL over both streamed reads and
// reduces each to batch sizes, columns and one line of text per row.
ColumnInfo of(OracleType type, std::uint8_t fraction_digits = 0) {
  ColumnInfo c;
  c.name = "C";
  c.type = type;
  c.fractional_precision = fraction_digits;
  c.leading_precision = 2;
  return c;
}

std::string as_value(const Value& v, const ColumnInfo& c) {
  std::string out;
  json::append_value(out, convert_cell(v, c));
  return out;
}

std::string as_text(const Value& v, const ColumnInfo& c) {
  std::string out;
  append_cell_json(out, v, c);
  return out;
}

// Each value is tried under each column type, including pairs that don't belong together, such as
// a boolean in a timestamp column, so the fallbacks of both writers must agree as well.
TEST(OracleRowText, EveryCellWritesTheBytesOfItsValue) {
  const double inf = std::numeric_limits<double>::infinity();
  // The list aims at what JSON or the formatting finds hard: control characters, invalid UTF-8,
  // infinity and NaN, which JSON can't express, a negative year, and a timestamp with month 13 and
  // hour 25.
  const std::vector<Value> values = {
      std::monostate{},
      std::string("plain"),
      std::string("quote \" back \\ tab \t nl \n \x01 \u00e9"),
      std::string("bad \xff\xfe utf-8"),
      std::string("12345678901234567890"),
      Bytes{{0x0A, 0xFF, 0x00}},
      Bytes{},
      1.5,
      -0.0,
      1e300,
      inf,
      std::nan(""),
      true,
      Timestamp{2024, 2, 29, 0, 0, 0, 0, 0, 0},
      Timestamp{2024, 1, 2, 3, 4, 5, 500000000, 0, 0},
      Timestamp{2024, 1, 2, 3, 4, 5, 123000, -5, -30},
      Timestamp{1, 1, 1, 0, 0, 0, 1, 0, 0},
      Timestamp{-4712, 1, 1, 0, 0, 0, 0, 0, 0},
      Timestamp{12000, 13, 40, 25, 61, 61, 0, 99, 0},
      IntervalDS{3, 4, 5, 6, 700000000},
      IntervalDS{-1, 0, 0, 0, 0},
      IntervalYM{1, 2},
      Opaque{},
      ReadFailure{"OCI Error: ORA-22288: file or LOB operation FILEOPEN failed"},
  };
  // The cast relies on the enum values running from 0 without gaps up to the count.
  for (std::size_t t = 0; t < kOracleTypeCount; ++t) {
    // Six fraction digits keep microseconds, so 123000 nanoseconds must come out as .000123 from
    // both writers.
    const ColumnInfo c = of(static_cast<OracleType>(t), 6);
    for (std::size_t v = 0; v < values.size(); ++v) {
      SCOPED_TRACE(std::string(oracle_type_name(c.type)) + " value " + std::to_string(v));
      EXPECT_EQ(as_text(values[v], c), as_value(values[v], c));
    }
  }
}

TEST(OracleRowText, ShortRowsArePaddedWithNull) {
  const std::vector<ColumnInfo> columns = {of(OracleType::Number), of(OracleType::Varchar2)};
  RowText text(columns.size());
  // One cell for two columns: the missing second one has to become null, or later cells would be
  // read under the wrong column.
  append_row_text(text, {std::string("1")}, columns);
  append_row_text(text, {std::string("2"), std::string("b")}, columns);
  // Rows are joined by commas without outer brackets, so this text is not a whole JSON array by
  // itself.
  EXPECT_EQ(text.text, R"(["1",null],["2","b"])");
  EXPECT_EQ(text.cell(1, 1), R"("b")");
}

class OracleStreamPathsTest : public FakeOracleTest {
 protected:
  struct Batches {
    std::vector<std::size_t> sizes;
    std::vector<std::vector<ColumnDescriptor>> columns;
    std::string text;  // every row's JSON text, one row per line
  };
  Batches stream(OracleProvider& p, const std::string& sql, std::size_t chunk, bool text_path) {
    Batches out;
    auto on_batch = [&](QueryResult batch) {
      out.columns.push_back(batch.columns);
      if (text_path) {
        // A failed ASSERT leaves only this lambda, not stream, so the read goes on with its next
        // batch.
        ASSERT_TRUE(batch.row_text.has_value());
        EXPECT_TRUE(batch.rows.empty());
        const RowText& rows = *batch.row_text;
        out.sizes.push_back(rows.size());
        EXPECT_EQ(batch.total_rows, rows.size());
        std::size_t begin = 0;
        for (std::size_t r = 0; r < rows.size(); ++r) {
          out.text.append(rows.text, begin, rows.row_ends[r] - begin);
          out.text.push_back('\n');
          // row_ends holds the offset just past each row, and the extra one skips the comma. In
          // the text ["1",null],["2","b"] the first row ends at 10, so the second begins at 11 and
          // ends at 20.
          begin = rows.row_ends[r] + 1;
        }
      } else {
        EXPECT_FALSE(batch.row_text.has_value());
        out.sizes.push_back(batch.rows.size());
        for (const auto& row : batch.rows) {
          // Writes the values in the same one-line-per-row form, so that the two texts can be
          // compared as they are.
          json::append_array(out.text, row);
          out.text.push_back('\n');
        }
      }
    };
    if (text_path) p.execute_read_streaming_cursor(sql, {}, chunk, on_batch, std::nullopt);
    else p.execute_read_streaming(sql, {}, chunk, on_batch, std::nullopt);
    return out;
  }
};

TEST_F(OracleStreamPathsTest, BothStreamedReadsAgree) {
  auto made = new_oracle_provider(default_provider_options(), OracleClientSelection{client_dir, 23, false}, tmp.path());
  std::unique_ptr<OracleProvider> p(static_cast<OracleProvider*>(made.release()));
  p->connect("oracle://scott:tiger@db/ORCL");
  struct Case {
    std::string sql;
    std::size_t chunk;
    std::vector<std::size_t> sizes;
  };
  // Batches grow from 25 to 100 and then to the chunk size as a ceiling. For 1000 rows and a chunk
  // of 300 that is 25 + 100 + 300 + 300 = 725, which leaves 275 for the last. The JSON row takes
  // both reads through the fallback that reads the column again as text.
  const std::vector<Case> cases = {
      {"SELECT * FROM all_types", 1000, {2}},
      {"SELECT * FROM gen_rows(1000)", 300, {25, 100, 300, 300, 275}},
      {"SELECT * FROM gen_rows(0)", 10, {0}},
      {"SELECT id, doc FROM json_col", 10, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    Batches values = stream(*p, c.sql, c.chunk, false);
    Batches text = stream(*p, c.sql, c.chunk, true);
    EXPECT_EQ(values.sizes, c.sizes);
    EXPECT_EQ(text.sizes, c.sizes);
    // Columns are compared batch by batch, so both reads must describe them equally often and in
    // the same way.
    EXPECT_EQ(text.columns, values.columns);
    EXPECT_EQ(text.text, values.text);
  }
}

}  // namespace
}  // namespace qv::ora::test
