#pragma once
// A CSV reader over a whole text: RFC 4180 quoting (a doubled quote inside a quoted field is one
// quote), records ending in CR, LF or CRLF, blank lines skipped (but in a one-column
// text, once its first record is read, a blank line is a record of one empty field), a leading
// UTF-8 byte-order mark skipped, no trimming, no escape character. Every record must have as many fields as the first
// one read; a record of another length, or one holding invalid UTF-8, is an error that does not
// stop the reader. Reads a whole text, or a text handed over chunk by chunk (only the record being
// read is held). Not thread-safe; a whole text must outlive the reader.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct CsvReadSettings {
  char delimiter = ',';
  char quote = '"';
  // A longer record (and so field) is IMPORT_003 "CSV record on line {} is longer than {} bytes".
  std::uint64_t max_record_bytes = 256ull << 20;
  // The most a record's fields take as held (each field's text and its string); the fields past
  // it are counted, not kept. 0: no bound.
  std::uint64_t max_held_bytes = 0;
  // What the field at a position (from 0) of `size` bytes costs against max_held_bytes, for a
  // caller that keeps more of each field than its string; empty: its text and its string.
  std::function<std::uint64_t(std::size_t position, std::size_t size)> field_held_bytes;
};

struct CsvRecord {
  std::vector<std::string> fields;
  // Per field, whether it was written in quotes ("" is an empty text, an empty field is none).
  std::vector<bool> quoted;
  // How many fields the record has, kept or not (more than `fields` once they passed the
  // settings' max_held_bytes).
  std::size_t field_count = 0;
  std::optional<std::string> error;  // set when the record is refused
  std::uint64_t line = 0;            // the line the record starts on, from 1
};

// Appends the next chunk of text to its argument; false at the end of the text.
using CsvChunkSource = std::function<bool(std::string&)>;

class CsvReader {
 public:
  CsvReader(std::string_view text, CsvReadSettings settings);
  CsvReader(CsvChunkSource source, CsvReadSettings settings);

  // The next record, or none at the end of the text.
  std::optional<CsvRecord> next();
  // Passes over the next record as next() would read it, without building it; false at the end.
  bool skip();
  // The settings' max_held_bytes for the records read from now on.
  void set_max_held_bytes(std::uint64_t bytes) { settings_.max_held_bytes = bytes; }

 private:
  template <bool Keep>
  bool read_record(CsvRecord& record);
  // Whether the text holds position i, reading further chunks as needed.
  bool available(std::size_t i) { return i < text_.size() || refill(i); }
  bool refill(std::size_t i);
  void check_length() const;

  CsvChunkSource source_;
  std::string buffer_;  // the unread rest of the chunks read so far
  std::string_view text_;
  bool bom_checked_ = false;
  std::size_t pos_ = 0;
  std::uint64_t dropped_ = 0;       // bytes of the chunks erased before buffer_
  std::uint64_t record_start_ = 0;  // where the record being read starts, counted from the text's start
  std::uint64_t record_line_ = 0;   // its line; 0 between records
  std::uint64_t line_ = 1;
  CsvReadSettings settings_;
  std::optional<std::size_t> first_fields_;  // the first record's field count
};

}  // namespace qv
