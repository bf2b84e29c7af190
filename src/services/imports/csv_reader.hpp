#pragma once
// A CSV reader over a whole text: RFC 4180 quoting (a doubled quote inside a quoted field is one
// quote), records ending in CR, LF or CRLF, blank lines skipped, a leading UTF-8 byte-order mark
// skipped, no trimming, no escape character. Every record must have as many fields as the first
// one read; a record of another length, or one holding invalid UTF-8, is an error that does not
// stop the reader. Not thread-safe; the text must outlive the reader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct CsvReadSettings {
  char delimiter = ',';
  char quote = '"';
};

struct CsvRecord {
  std::vector<std::string> fields;
  std::optional<std::string> error;  // set when the record is refused
  std::uint64_t line = 0;            // the line the record starts on, from 1
};

class CsvReader {
 public:
  CsvReader(std::string_view text, CsvReadSettings settings);

  // The next record, or none at the end of the text.
  std::optional<CsvRecord> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint64_t line_ = 1;
  CsvReadSettings settings_;
  std::optional<std::size_t> expected_fields_;
};

}  // namespace qv
