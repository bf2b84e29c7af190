/*
 * Checks how result rows get their string keys, how rows are gathered into growing batches, how a
 * result is cut to a limit and how bind value kinds are named. Keys are built either from row
 * values or from rows already written as text, and both paths must agree. The tests share one
 * helper, which describes columns by name and key flag.
 */
#include "providers/database/common/row_keys.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "domain/database/bind_value.hpp"
#include "support/json/json_text.hpp"

namespace qv {
namespace {

// Sets just the name and the key flag; the other descriptor fields keep their defaults.
std::vector<ColumnDescriptor> columns(std::vector<std::pair<std::string, bool>> spec) {
  std::vector<ColumnDescriptor> out;
  for (auto& [name, key] : spec) {
    ColumnDescriptor d;
    d.name = name;
    d.primary_key = key;
    out.push_back(d);
  }
  return out;
}

TEST(RowKeys, UseOrdinalsWithoutKeyColumns) {
  std::vector<ResultRow> rows = {{1}, {2}, {3}};
  auto cols = columns({{"a", false}});
  EXPECT_EQ(build_row_keys(rows, 0, cols), (std::vector<std::string>{"0", "1", "2"}));
  // The second argument is the ordinal of the first row, so rows that follow 500 earlier ones go
  // on from "500" instead of starting again at "0".
  EXPECT_EQ(build_row_keys(rows, 500, cols).front(), "500");
}

TEST(RowKeys, JoinKeyCellsAndKeepNullKeysDistinct) {
  auto cols = columns({{"id", true}, {"region", true}, {"v", false}});
  std::vector<ResultRow> rows = {{7, "eu", 1}, {7, "us", 2}, {7, nullptr, 3}, {Json::object({{"a", 1}}), true, 4}};
  // Key cells are joined with ':' and a colon inside a cell is written as "\:", as the JSON object
  // shows. A null key cell cannot tell rows apart, so the row's ordinal is added: the third row
  // becomes "7:null:2".
  EXPECT_EQ(build_row_keys(rows, 0, cols),
            (std::vector<std::string>{"7:eu", "7:us", "7:null:2", "{\"a\"\\:1}:true"}));
  // A key column past the end of a short row is skipped; none left means the ordinal.
  EXPECT_EQ(build_row_keys({{5}}, 0, columns({{"v", false}, {"id", true}})),
            (std::vector<std::string>{"0"}));
}

TEST(RowKeys, CompositeKeysNeverCollide) {
  auto cols = columns({{"a", true}, {"b", true}});
  // Joined without escapes, the first two rows would both read "1:2:3". The next two put
  // backslashes beside the separator, which would be ambiguous if the escape character itself were
  // not escaped, and the last two set the text "null" against a real null.
  std::vector<ResultRow> rows = {{"1:2", "3"}, {"1", "2:3"}, {"1\\", ":3"}, {"1\\:", "3"}, {"null", "x"},
                                 {nullptr, "x"}};
  auto keys = build_row_keys(rows, 0, cols);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Starting at i + 1 compares each pair once and keeps a key from being compared with itself.
    for (std::size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]) << keys[i];
  }
  EXPECT_EQ(keys[0], "1\\:2:3");
}

TEST(RowKeys, RowsWrittenAsTextGetTheKeysOfTheirValues) {
  auto cols = columns({{"a", true}, {"v", false}, {"b", true}});
  // Key values whose JSON text differs from their plain form: quotes, tabs, control characters,
  // non-ASCII text, nested values with colons and the largest unsigned 64-bit integer. The text
  // path has to undo the JSON string escapes before it applies the key escapes.
  std::vector<ResultRow> rows = {{7, "x", "eu"},
                                 {"1:2\\3", 0, "tab\t\"quoted\" é 😀"},
                                 {nullptr, 1, false},
                                 {2.5, 2, Json::array({1, "a:b"})},
                                 {Json::object({{"k", nullptr}}), 3, std::numeric_limits<std::uint64_t>::max()},
                                 {"\x01\x1f", 4, "null"}};
  RowText text(3);
  for (const ResultRow& row : rows) {
    // The calls are nested: a row is opened, each cell is opened by index, filled and closed, and
    // then the row is closed.
    text.start_row();
    for (std::size_t c = 0; c < row.size(); ++c) {
      text.start_cell(c);
      json::append_value(text.text, row[c]);
      text.end_cell();
    }
    text.end_row();
  }
  for (std::uint64_t base : {0, 500}) EXPECT_EQ(build_text_row_keys(text, base, cols), build_row_keys(rows, base, cols));
  // Without a key column both paths fall back to ordinals, here 25 to 30 for the six rows.
  EXPECT_EQ(build_text_row_keys(text, 25, columns({{"a", false}})), build_row_keys(rows, 25, columns({{"a", false}})));
}

TEST(RowBatches, StartSmallAndGrow) {
  struct Case {
    std::size_t chunk;
    std::vector<std::size_t> sizes;
  };
  // Batch sizes step through 25, 100 and then the chunk size, which also caps the earlier steps:
  // 50 gives 25, 50, 50 and 10 gives 10 from the start. A chunk of 0 acts as 1, so each row still
  // leaves as a batch.
  const Case cases[] = {{1000, {25, 100, 1000, 1000}}, {10, {10, 10, 10}}, {50, {25, 50, 50}}, {0, {1, 1, 1}}};
  for (const Case& c : cases) {
    RowBatcher batcher = init_row_batcher(c.chunk);
    std::vector<std::size_t> got;
    // The largest case needs 2125 rows; the bound of 10000 ends the loop if batches stop coming.
    for (int i = 0; got.size() < c.sizes.size() && i < 10000; ++i) {
      if (auto batch = push_batched_row(batcher, {i})) got.push_back(batch->size());
    }
    EXPECT_EQ(got, c.sizes) << c.chunk;
  }
  RowBatcher batcher = init_row_batcher(100);
  // The 25th push returns a full batch, which is dropped here, so rows 25 to 29 stay in the
  // batcher.
  for (int i = 0; i < 30; ++i) push_batched_row(batcher, {i});
  EXPECT_EQ(batcher.rows.size(), 5u);  // the caller sends the partial batch
  EXPECT_EQ(batcher.rows.front(), ResultRow{25});
}

TEST(ResultTruncation, KeepsAtMostTheLimit) {
  QueryResult r;
  r.rows = {{1}, {2}, {3}};
  r.row_keys = {"a", "b", "c"};
  // Differs from the three rows held on purpose: the result must count the rows kept, giving 2 or
  // 3 and not 99, while page_size is carried over.
  r.total_rows = 99;
  r.page_size = 7;
  QueryResult cut = truncate_result_rows(r, 2);
  EXPECT_EQ(cut.rows.size(), 2u);
  EXPECT_EQ(cut.row_keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cut.total_rows, 2u);
  EXPECT_EQ(cut.rows_in_page, 2u);
  QueryResult same = truncate_result_rows(r, 10);
  EXPECT_EQ(same.rows.size(), 3u);
  EXPECT_EQ(same.total_rows, 3u);
  EXPECT_EQ(same.page_size, 7u);
}

TEST(ParamKinds, NameEveryVariant) {
  struct Case {
    BindValue value;
    std::string kind;
  };
  // The argument type picks the variant, so 1.5f and 1.5 give different kinds and the integer
  // widths are spelled out. A string literal must become String and not Bool, to which a pointer
  // would also convert.
  const Case cases[] = {{BindValue(), "Null"}, {BindValue(true), "Bool"}, {BindValue(std::int32_t{1}), "Int32"},
                        {BindValue(std::int64_t{1}), "Int64"}, {BindValue(1.5f), "Float32"},
                        {BindValue(1.5), "Float64"}, {BindValue("x"), "String"},
                        {BindValue(BindBytes{{1}}), "Bytes"}, {BindValue(BindDecimal{"1.0"}), "Decimal"},
                        {BindValue(BindDate{"2024-01-01"}), "Date"}, {BindValue(BindTime{"10:00"}), "Time"},
                        {BindValue(BindDateTime{"x"}), "Datetime"}, {BindValue(BindInterval{"1 day"}), "Interval"},
                        {BindValue(BindUuid{"x"}), "Uuid"}, {BindValue(BindInet{"::1"}), "Inet"},
                        {BindValue(BindArray{}), "Array"}, {BindValue(BindJson{Json(1)}), "Json"},
                        {BindValue(BindEjson{Json(1)}), "Ejson"}};
  for (const Case& c : cases) EXPECT_EQ(param_kind_name(param_kind_of(c.value)), c.kind);
  AppError e = unsupported_param_kind_error("Redis", ParamKind::Uuid);
  EXPECT_EQ(e.code(), "RES_002");
  EXPECT_EQ(e.message(), "Redis does not support param kind Uuid");
}

}  // namespace
}  // namespace qv
