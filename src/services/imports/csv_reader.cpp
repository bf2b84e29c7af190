#include "services/imports/csv_reader.hpp"

#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "support/text/unicode.hpp"

namespace qv {

CsvReader::CsvReader(std::string_view text, CsvReadSettings settings) : text_(text), settings_(settings) {}

CsvReader::CsvReader(CsvChunkSource source, CsvReadSettings settings)
    : source_(std::move(source)), settings_(settings) {}

namespace {

[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void record_too_long(std::uint64_t line, std::uint64_t max) {
  throw make_app_error(ErrorCode::IMPORT_003, fmt::format("CSV record on line {} is longer than {} bytes", line, max));
}

}  // namespace

void CsvReader::check_length() const {
  if (record_line_ == 0 || dropped_ + pos_ - record_start_ <= settings_.max_record_bytes) [[likely]] {
    return;
  }
  record_too_long(record_line_, settings_.max_record_bytes);
}

bool CsvReader::refill(std::size_t i) {
  if (!source_) return false;
  // Positions before pos_ are never looked at again.
  const std::size_t keep_from = std::min(pos_, buffer_.size());
  buffer_.erase(0, keep_from);
  dropped_ += keep_from;
  pos_ -= keep_from;
  i -= keep_from;
  check_length();
  while (i >= buffer_.size()) {
    if (!source_(buffer_)) {
      source_ = nullptr;
      break;
    }
  }
  text_ = buffer_;
  return i < text_.size();
}


template <bool Keep>
bool CsvReader::read_record(CsvRecord& record) {
  if (!bom_checked_) {
    bom_checked_ = true;
    if (available(2) && text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
  }
  // A refill moves pos_: it is read again after available().
  auto at_line_end = [this] { return available(pos_) && (text_[pos_] == '\n' || text_[pos_] == '\r'); };
  if (first_fields_ == std::optional<std::size_t>(1) && at_line_end()) {
    // In a one-column text a blank line is a record whose one field is empty (as a NULL is
    // written); it ends at its line end.
    record.line = line_;
    if (text_[pos_] == '\r' && available(pos_ + 1) && text_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
    record.field_count = 1;
    if constexpr (Keep) {
      record.fields.emplace_back();
      record.quoted.push_back(false);
    }
    return true;
  }
  // Otherwise blank lines between records are not records.
  while (at_line_end()) {
    if (text_[pos_] == '\n' || !(available(pos_ + 1) && text_[pos_ + 1] == '\n')) ++line_;
    ++pos_;
  }
  if (!available(pos_)) return false;

  record.line = line_;
  record_line_ = line_;
  record_start_ = dropped_ + pos_;
  std::string field;
  [[maybe_unused]] std::uint64_t held = 0;
  // Ends a field: kept while the record's fields as held stay within the bound.
  auto end_field = [&]([[maybe_unused]] bool quoted) {
    ++record.field_count;
    if constexpr (Keep) {
      held += settings_.field_held_bytes ? settings_.field_held_bytes(record.field_count - 1, field.size())
                                         : sizeof(std::string) + field.size() + 1;
      if (settings_.max_held_bytes == 0 || held <= settings_.max_held_bytes) {
        record.fields.push_back(std::move(field));
        record.quoted.push_back(quoted);
      }
      field.clear();
    }
  };
  bool in_quotes = false;
  bool was_quoted = false;
  bool ended = false;
  const char quote = settings_.quote;
  const char delimiter = settings_.delimiter;
  while (!ended && available(pos_)) {
    const char c = text_[pos_];
    if (in_quotes) {
      if (c == quote) {
        if (available(pos_ + 1) && text_[pos_ + 1] == quote) {
          if constexpr (Keep) field.push_back(c);
          pos_ += 2;
          continue;
        }
        in_quotes = false;
      } else {
        if (c == '\n') ++line_;
        if constexpr (Keep) field.push_back(c);
      }
      ++pos_;
      continue;
    }
    if (c == quote) {
      in_quotes = true;
      was_quoted = true;
    } else if (c == delimiter) {
      end_field(was_quoted);
      was_quoted = false;
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && available(pos_ + 1) && text_[pos_ + 1] == '\n') ++pos_;
      ++line_;
      ended = true;
    } else {
      if constexpr (Keep) field.push_back(c);
    }
    ++pos_;
  }
  end_field(was_quoted);
  // A quote opened and never closed: the rest of the file is not one field of this record.
  if (in_quotes) {
    record.error = fmt::format("unterminated quoted field in the record on line {}", record.line);
  }
  check_length();
  record_line_ = 0;
  if (!first_fields_) first_fields_ = record.field_count;
  return true;
}

bool CsvReader::skip() {
  CsvRecord record;
  return read_record<false>(record);
}

std::optional<CsvRecord> CsvReader::next() {
  CsvRecord record;
  if (!read_record<true>(record)) return std::nullopt;

  for (std::size_t i = 0; !record.error && i < record.fields.size(); ++i) {
    if (!is_valid_utf8(record.fields[i])) {
      record.error = fmt::format("invalid UTF-8 in field {} of the record on line {}", i + 1, record.line);
      break;
    }
  }
  if (!record.error && first_fields_ && record.field_count != *first_fields_) {
    record.error = fmt::format("found record with {} fields on line {}, but the previous record has {} fields",
                               record.field_count, record.line, *first_fields_);
  }
  return record;
}

}  // namespace qv
