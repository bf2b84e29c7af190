// The query records and stream events written straight into text, against their JSON values as
// the JSON library dumps them: the same bytes (key order, numbers, nulls, escapes) for a large
// result holding every kind of cell.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "providers/database/common/row_keys.hpp"
#include "services/queries/query_json.hpp"
#include "support/json/json_text.hpp"

namespace qv {
namespace {

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// One cell of each kind a provider puts in rows, chosen by the column, with values drawn at random.
Json cell(std::size_t column, std::mt19937_64& random) {
  static const char* const kTexts[] = {"", "plain", "tab\tnew\nline", "quote \" back \\", "\x01\x1f",
                                       "é 日本 😀", "bad \xff utf8 \xe6\x97", "2024-01-02 03:04:05.123+00:00"};
  static const double kDoubles[] = {0.0, -0.0, 1.0, 0.5, 1e21, 1e-7, 3.14159, -2.5e-300, 1.7976931348623157e308};
  const std::uint64_t r = random();
  if (r % 11 == 0) return nullptr;
  switch (column) {
    case 0: return static_cast<std::int64_t>(r);
    case 1: return static_cast<std::int64_t>(r % 2000) - 1000;
    case 2: return r;  // unsigned
    case 3: return kDoubles[r % std::size(kDoubles)] * static_cast<double>(r % 7 + 1);
    case 4: return std::ldexp(static_cast<double>(r % 1000003), static_cast<int>(r % 200) - 100);
    case 5: return kTexts[r % std::size(kTexts)];
    case 6: return std::to_string(r);
    case 7: return (r & 1) != 0;
    case 8: return Json::array({static_cast<std::int64_t>(r % 10), nullptr, kTexts[r % std::size(kTexts)]});
    case 9: {
      Json o = Json::object();
      o["z"] = static_cast<std::int64_t>(r % 100);
      o["a"] = Json::array({1.5, kTexts[(r >> 8) % std::size(kTexts)]});
      o["m"] = Json::object();
      return o;
    }
    default: return std::nan("");
  }
}

std::vector<ColumnDescriptor> every_column() {
  std::vector<ColumnDescriptor> columns;
  for (std::size_t i = 0; i < 11; ++i) {
    ColumnDescriptor c;
    c.name = "c" + std::to_string(i);
    c.type = "TYPE " + std::to_string(i);
    c.kind = ColumnType{i == 10, static_cast<PrimitiveKind>(i)};
    c.editability = static_cast<Editability>(i % 3);
    c.primary_key = i == 0;
    if (i == 5) c.enum_values = std::vector<std::string>{"a", "b\"c"};
    if (i == 6) c.enum_values = std::vector<std::string>{};
    if (i == 7) c.type_structure = TypeStructure::Composite;
    if (i == 8) c.native_type_name = "text[]";
    columns.push_back(std::move(c));
  }
  return columns;
}

std::vector<ResultRow> every_kind_rows(std::size_t count) {
  std::mt19937_64 random(7);
  std::vector<ResultRow> rows(count);
  for (auto& row : rows) {
    for (std::size_t c = 0; c < 11; ++c) row.push_back(cell(c, random));
  }
  return rows;
}

TEST(QueryJsonTextTest, AResultOfEveryKindOfCellIsWrittenAsItsJsonValue) {
  QueryResult result;
  result.columns = every_column();
  result.rows = every_kind_rows(100000);
  for (std::size_t i = 0; i < result.rows.size(); ++i) result.row_keys.push_back(std::to_string(i) + ":k\n");
  result.total_rows = result.rows.size();
  result.rows_in_page = result.rows.size();
  result.warnings = {"w\x01", "second"};
  result.kind = StatementKind::Read;
  result.is_read_only = true;
  EXPECT_EQ(query_result_text(result), dump(to_json(result)));

  // Every optional member present, then every one absent.
  result.estimated_count = -3;
  result.auto_limit_applied = 500;
  result.execution_time = 1;
  result.query_plan = "Seq Scan\n";
  result.error = "failed \"here\"";
  result.rows.resize(10);
  result.row_keys.resize(10);
  EXPECT_EQ(query_result_text(result), dump(to_json(result)));
  EXPECT_EQ(query_result_text(QueryResult{}), dump(to_json(QueryResult{})));
  // A write whose server reported no count answers null rows in both forms.
  QueryResult unknown;
  unknown.kind = StatementKind::Write;
  unknown.rows_affected_known = false;
  EXPECT_EQ(to_json(unknown)["totalRows"], Json(nullptr));
  EXPECT_EQ(query_result_text(unknown), dump(to_json(unknown)));
  // The error text is redacted in the text as in the value.
  result.error = "could not reach postgres://app:hunter2@db/x";
  EXPECT_EQ(query_result_text(result), dump(to_json(result)));
  EXPECT_EQ(query_result_text(result).find("hunter2"), std::string::npos);

  // Rows handed over as text are written as they are.
  QueryResult text = result;
  text.rows.clear();
  text.row_text = RowText(11);
  for (const ResultRow& row : result.rows) {
    text.row_text->start_row();
    for (std::size_t c = 0; c < row.size(); ++c) {
      text.row_text->start_cell(c);
      text.row_text->text += dump(row[c]);
      text.row_text->end_cell();
    }
    text.row_text->end_row();
  }
  EXPECT_EQ(query_result_text(text), query_result_text(result));
}

// Where two long texts first differ (npos when equal), so that a failure prints a number.
std::size_t first_difference(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return i;
  }
  return a.size() == b.size() ? std::string::npos : n;
}

// A whole result whose rows were written as text while read gives the answer of the same rows
// held as values, keys included: keys read back from the text for integer, text and nested key
// cells (commas, brackets and quotes inside them, nulls), rows spread over several pieces, and
// batches handed over as RowText.
TEST(QueryJsonTextTest, RowsWrittenAsTextGiveTheAnswerOfTheirValues) {
  std::vector<ResultRow> rows = every_kind_rows(60000);
  // As the engines give them: nested cells hold valid text (an engine's arrays and documents are
  // valid UTF-8) and a number that is not finite is null.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (Json& cell : rows[r]) {
      if (cell.is_number_float() && !std::isfinite(cell.get<double>())) cell = nullptr;
    }
    if (!rows[r][8].is_null()) rows[r][8] = Json::array({static_cast<std::int64_t>(r % 10), nullptr, "a,b]:\"c\\"});
    if (!rows[r][9].is_null()) {
      rows[r][9] = Json::object();
      rows[r][9]["k"] = "x:y" + std::to_string(r % 7);
      rows[r][9]["n"] = Json::array({1.5, Json::object({{"a", "]}"}})});
    }
  }
  const std::vector<std::vector<std::size_t>> key_sets = {{}, {0}, {5, 9}, {8, 3, 7}};
  for (const auto& key_set : key_sets) {
    SCOPED_TRACE(key_set.size());
    QueryResult values;
    values.columns = every_column();
    for (std::size_t c = 0; c < values.columns.size(); ++c) {
      values.columns[c].primary_key = std::find(key_set.begin(), key_set.end(), c) != key_set.end();
    }
    values.rows = rows;  // copied: each key set writes them again
    values.row_keys = build_row_keys(values.rows, 0, values.columns);
    values.total_rows = rows.size();
    values.rows_in_page = rows.size();
    values.execution_time = 12;
    values.warnings = {"only \"the first\"\n"};
    values.error = "password=hunter2 in the text";
    values.kind = StatementKind::Read;

    QueryResult text;
    text.columns = values.columns;
    text.total_rows = values.total_rows;
    text.rows_in_page = values.rows_in_page;
    text.execution_time = values.execution_time;
    text.warnings = values.warnings;
    text.error = values.error;
    text.kind = values.kind;
    text.rows_text.emplace();
    // The first rows one by one, the rest in batches of RowText.
    const std::size_t one_by_one = 35000;
    for (std::size_t r = 0; r < one_by_one; ++r) {
      std::string& out = text.rows_text->begin_row();
      for (std::size_t c = 0; c < rows[r].size(); ++c) {
        if (c > 0) out.push_back(',');
        json::append_value(out, rows[r][c]);
      }
      text.rows_text->end_row();
    }
    for (std::size_t r = one_by_one; r < rows.size();) {
      RowText batch(11);
      for (std::size_t end = std::min(rows.size(), r + 2000); r < end; ++r) {
        batch.start_row();
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
          batch.start_cell(c);
          json::append_value(batch.text, rows[r][c]);
          batch.end_cell();
        }
        batch.end_row();
      }
      text.rows_text->append(std::move(batch));
    }
    ASSERT_EQ(text.rows_text->size(), rows.size());
    ASSERT_GT(text.rows_text->text_size(), ResultRowsText::kPieceBytes);
    const std::string expected = query_result_text(values);
    EXPECT_EQ(first_difference(query_result_text(text), expected), std::string::npos);
    std::string parts;
    for (const std::string& part : query_result_text_parts(std::move(text))) parts += part;
    EXPECT_EQ(first_difference(parts, expected), std::string::npos);
    EXPECT_EQ(first_difference(expected, dump(to_json(values))), std::string::npos);
  }
  QueryResult empty;
  empty.columns = every_column();
  QueryResult empty_text = empty;
  empty_text.rows_text.emplace();
  std::string empty_parts;
  for (const std::string& part : query_result_text_parts(std::move(empty_text))) empty_parts += part;
  EXPECT_EQ(empty_parts, query_result_text(empty));
}

// A batch holding a row larger than a piece is kept as it is, not copied, and the parts it ends
// up in are not grown for the comma between rows; the answer is the same bytes as the values'.
TEST(QueryJsonTextTest, ALargeRowIsKeptInTheBufferItWasWrittenIn) {
  const std::string big(ResultRowsText::kPieceBytes + 100, 'x');
  // Batches of rows of one text cell: small ones around each large one, and a large one last.
  const std::vector<std::vector<std::string>> batches = {
      {"a", "b"}, {big}, {"c"}, {"d", big}, {"e"}, {big}};
  QueryResult values;
  values.columns = {ColumnDescriptor{}};
  values.columns[0].name = "t";
  QueryResult text = values;
  text.rows_text.emplace();
  std::vector<const char*> taken;  // the buffers of the batches that fill a piece
  for (const auto& cells : batches) {
    RowText batch(1);
    for (const std::string& cell : cells) {
      values.rows.push_back(ResultRow{Json(cell)});
      batch.start_row();
      batch.start_cell(0);
      json::append_string(batch.text, cell);
      batch.end_cell();
      batch.end_row();
    }
    if (batch.text.size() >= ResultRowsText::kPieceBytes) taken.push_back(batch.text.data());
    text.rows_text->append(std::move(batch));
  }
  values.row_keys = build_row_keys(values.rows, 0, values.columns);
  values.total_rows = values.rows_in_page = values.rows.size();
  text.total_rows = text.rows_in_page = values.rows.size();
  ASSERT_EQ(text.rows_text->size(), values.rows.size());
  const std::string expected = query_result_text(values);
  EXPECT_EQ(first_difference(query_result_text(text), expected), std::string::npos);
  std::string joined;
  std::vector<const char*> kept;
  for (const std::string& part : query_result_text_parts(std::move(text))) {
    kept.push_back(part.data());
    joined += part;
  }
  EXPECT_EQ(first_difference(joined, expected), std::string::npos);
  for (const char* buffer : taken) EXPECT_NE(std::find(kept.begin(), kept.end(), buffer), kept.end());
}

TEST(QueryJsonTextTest, StreamEventsAreWrittenAsTheirJsonObjects) {
  const std::vector<ResultRow> rows = every_kind_rows(100000);
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < rows.size(); ++i) keys.push_back(std::to_string(i));
  Json rows_event = Json::object();
  rows_event["type"] = "rows";
  rows_event["data"] = Json::object();
  rows_event["data"]["rows"] = rows_to_json(rows);
  rows_event["data"]["rowKeys"] = keys;
  EXPECT_EQ(rows_event_text(rows, keys), dump(rows_event));
  EXPECT_EQ(rows_event_text(std::vector<ResultRow>{}, {}), R"({"type":"rows","data":{"rows":[],"rowKeys":[]}})");
  // Rows written as text, cell by cell, give the same event; their cells read back as written.
  RowText text(11);
  for (const ResultRow& row : rows) {
    text.start_row();
    for (std::size_t c = 0; c < row.size(); ++c) {
      text.start_cell(c);
      json::append_value(text.text, row[c]);
      text.end_cell();
    }
    text.end_row();
  }
  EXPECT_EQ(rows_event_text(text, keys), dump(rows_event));
  EXPECT_EQ(text.cell(99999, 5), dump(rows[99999][5]));
  EXPECT_EQ(text.cell(0, 0), dump(rows[0][0]));
  text.truncate(3);
  EXPECT_EQ(rows_event_text(text, {"0", "1", "2"}),
            rows_event_text(std::vector<ResultRow>(rows.begin(), rows.begin() + 3), {"0", "1", "2"}));
  EXPECT_EQ(rows_event_text(RowText(2), {}), R"({"type":"rows","data":{"rows":[],"rowKeys":[]}})");

  struct MetaCase {
    std::vector<ColumnDescriptor> columns;
    std::optional<std::int64_t> estimate;
    std::optional<std::uint64_t> auto_limit;
  };
  const MetaCase metas[] = {{every_column(), std::nullopt, std::nullopt}, {{}, -1, 500}, {{}, std::nullopt, 0}};
  for (const MetaCase& m : metas) {
    Json event = Json::object();
    event["type"] = "meta";
    Json data = Json::object();
    data["columns"] = columns_to_json(m.columns);
    data["page"] = 0;
    data["pageSize"] = 0;
    data["estimatedCount"] = m.estimate ? Json(*m.estimate) : Json(nullptr);
    data["autoLimitApplied"] = m.auto_limit ? Json(*m.auto_limit) : Json(nullptr);
    event["data"] = std::move(data);
    EXPECT_EQ(meta_event_text(m.columns, 0, 0, m.estimate, m.auto_limit), dump(event));
  }
  EXPECT_EQ(done_event_text(18446744073709551615u, 12), R"({"type":"done","data":{"totalStreamed":18446744073709551615,"elapsedMs":12}})");
  Json error = Json::object();
  error["type"] = "error";
  error["data"] = Json::object();
  error["data"]["code"] = "QUERY_002";
  error["data"]["message"] = "[QUERY_002] Query was cancelled (context: a=\"b\"\n)";
  EXPECT_EQ(error_event_text("QUERY_002", "[QUERY_002] Query was cancelled (context: a=\"b\"\n)"), dump(error));
}

}  // namespace
}  // namespace qv
