#include "services/imports/csv_reader.hpp"

#include <fmt/format.h>

#include "support/text/unicode.hpp"

namespace qv {

CsvReader::CsvReader(std::string_view text, CsvReadSettings settings) : text_(text), settings_(settings) {
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

std::optional<CsvRecord> CsvReader::next() {
  // Blank lines between records are not records.
  while (pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r')) {
    if (text_[pos_] == '\n' || !(pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n')) ++line_;
    ++pos_;
  }
  if (pos_ >= text_.size()) return std::nullopt;

  CsvRecord record;
  record.line = line_;
  std::string field;
  bool in_quotes = false;
  bool ended = false;
  while (pos_ < text_.size() && !ended) {
    const char c = text_[pos_];
    if (in_quotes) {
      if (c == settings_.quote) {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == settings_.quote) {
          field.push_back(c);
          pos_ += 2;
          continue;
        }
        in_quotes = false;
      } else {
        if (c == '\n') ++line_;
        field.push_back(c);
      }
      ++pos_;
      continue;
    }
    if (c == settings_.quote) {
      in_quotes = true;
    } else if (c == settings_.delimiter) {
      record.fields.push_back(std::move(field));
      field.clear();
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
      ++line_;
      ended = true;
    } else {
      field.push_back(c);
    }
    ++pos_;
  }
  record.fields.push_back(std::move(field));

  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    if (!is_valid_utf8(record.fields[i])) {
      record.error = fmt::format("invalid UTF-8 in field {} of the record on line {}", i + 1, record.line);
      break;
    }
  }
  if (!expected_fields_) {
    expected_fields_ = record.fields.size();
  } else if (!record.error && record.fields.size() != *expected_fields_) {
    record.error = fmt::format("found record with {} fields on line {}, but the previous record has {} fields",
                               record.fields.size(), record.line, *expected_fields_);
  }
  return record;
}

}  // namespace qv
