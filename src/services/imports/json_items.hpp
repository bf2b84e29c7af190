#pragma once
// A JSON document read in bounded memory: a pass that checks it and counts its top-level items,
// and a reader that hands out the text of one top-level item at a time. Not thread-safe.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qv {

// Appends the next chunk of the document to its argument; false at the end.
using JsonChunkSource = std::function<bool(std::string&)>;

struct JsonDocumentShape {
  bool top_array = false;
  bool top_object = false;
  std::uint64_t items = 0;  // the top-level array's length, or 1 for an object
};

// Reads a JSON file through once to check that it is UTF-8 and does not start with a byte-order
// mark: IMPORT_002 "Failed to read JSON file: {}" (also for a file that is not a regular one),
// IMPORT_003 "Failed to parse JSON: {}" for the mark; QUERY_002 once `cancel` is set.
void check_json_file_text(const std::string& path, const std::atomic<bool>* cancel = nullptr);

// Parses the whole document through the bounded reader without building it. Throws
// std::invalid_argument with the parser's message when it does not parse or nests too deep;
// AppError IMPORT_002 when the file cannot be read or is not a regular file, QUERY_002 once
// `cancel` is set. An item longer than `max_item_bytes` ends the scan: the items counted are
// those up to it, and the item reader refuses it in its turn.
JsonDocumentShape scan_json_document(const std::string& path, std::uint64_t max_item_bytes,
                                     const std::atomic<bool>* cancel = nullptr);

// The items of a document that scan_json_document accepted: each top-level array item's text in
// order, or the top-level object's text once. Holds one item and one chunk at a time.
class JsonItemReader {
 public:
  // An item longer than `max_item_bytes` is IMPORT_003 "JSON item {n} is longer than {} bytes".
  JsonItemReader(JsonChunkSource source, std::uint64_t max_item_bytes);
  std::optional<std::string> next();

 private:
  bool available(std::size_t i);
  // Skips blanks (and, inside the array, commas); false at the end of the text.
  bool skip_blanks(bool commas);

  JsonChunkSource source_;
  std::uint64_t max_item_bytes_;
  std::uint64_t items_ = 0;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool started_ = false;
  bool in_array_ = false;
  bool done_ = false;
};

}  // namespace qv
