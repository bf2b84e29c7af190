#pragma once
// Rows read from the server's TabSeparatedWithNamesAndTypes output, whose escapes carry every
// byte of a value exactly: the names and types lines give the columns, each row line becomes the
// cells the JSON formats would give (64-bit integers and decimals as their digits, NaN and the
// infinities as "nan", "inf", "-inf", arrays, tuples and maps as JSON values), with bytes that
// are not UTF-8 in their "binary:" form. A statement's own FORMAT is answered as its text: one
// cell per line, CSV records by their quoting. The server's error inside a successful body ends
// the read with its error where the answer frames one (BodyErrors); any other unreadable body is
// the reader's own failure.
// Pure functions and single-threaded readers.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/clickhouse/ch_http.hpp"
#include "providers/database/clickhouse/ch_values.hpp"
#include "providers/database/common/row_keys.hpp"

namespace qv::ch {

inline constexpr const char* kTextRowsFormat = "TabSeparatedWithNamesAndTypes";

// A result of these rows: row keys are the ordinals offset + i, counts equal the rows.
QueryResult assemble_query_result(const std::vector<ColumnDescriptor>& columns, std::vector<ResultRow> rows,
                                  std::uint64_t offset);
// The same of rows written as JSON text (row_text).
QueryResult assemble_text_query_result(const std::vector<ColumnDescriptor>& columns, RowText rows,
                                       std::uint64_t offset);

// A field's escapes undone: \b \f \n \r \t \0 \a \v \e \xHH, and a backslash before any other
// byte stands for that byte.
std::string tsv_unescape(std::string_view field);

// How a column's values are read from their text; built once per column from its type text.
class TextCellReader {
 public:
  explicit TextCellReader(std::string_view type_text);
  ~TextCellReader();
  TextCellReader(TextCellReader&&) noexcept;
  TextCellReader& operator=(TextCellReader&&) noexcept;
  // The cell of one field as the server wrote it (escaped); "\N" is null.
  Json cell(std::string_view field) const;
  // The JSON text of that cell (the bytes json::append_value writes for it), appended.
  void append_cell_text(std::string& out, std::string_view field) const;
  struct Node;

 private:
  std::unique_ptr<Node> node_;
};

// The statement's own output format (the word after a FORMAT at depth 0 that ends the
// statement), if it names one.
std::optional<std::string> statement_format(std::string_view sql);

// A body read whole: its bytes, how its answer marks errors, and the failure that cut its
// transfer off (none when it ended).
struct WholeBody {
  std::string bytes;
  BodyErrors errors;
  std::exception_ptr cut;
};

// Reads a TabSeparatedWithNamesAndTypes body pulled chunk by chunk (`pull` answers false at its
// end) into the visitor: its columns, then its converted rows, until it is full. An empty body
// gives no columns. QUERY_001 "ClickHouse error: ..." for the server's error text after the rows
// (and for the body of a successful answer whose head names an exception code); "Failed to read
// ClickHouse response: ..." for a body that does not read. A failure of `pull` (a transfer cut off)
// answers the server's error when one was written before it.
void stream_text_rows(const std::function<bool(std::string&)>& pull, CompactVisitor& visitor,
                      const BodyErrors& errors = {});

// Reads the body of a statement with its own FORMAT: one column "result" (String), one row per
// line of the body (blank lines included, the last line's newline ending it), or per record for
// the CSV formats (a quoted field may hold newlines). Same error rule as stream_text_rows.
void stream_format_text(const std::function<bool(std::string&)>& pull, std::string_view format,
                        CompactVisitor& visitor, const BodyErrors& errors = {});

// Reads a successful text answer in `format` (the program's own reads, plans, a write's answer):
// each line as sent, without its newline, to `line`; the server's error is found as in a
// statement's own FORMAT. Answers whether the body's last line ended with a newline.
bool read_answer_lines(const std::function<bool(std::string&)>& pull, std::string_view format,
                       const BodyErrors& errors, const std::function<void(std::string_view)>& line);

}  // namespace qv::ch
