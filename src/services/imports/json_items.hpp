#pragma once
// A JSON document read in bounded memory: a pass that checks it and counts its top-level items,
// and a reader that hands out the text of one top-level item at a time. Not thread-safe.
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

// Parses the whole document through the SAX reader without building it. Throws
// std::invalid_argument with the parser's message when it does not parse.
JsonDocumentShape scan_json_document(const std::string& path);

// The items of a document that scan_json_document accepted: each top-level array item's text in
// order, or the top-level object's text once. Holds one item and one chunk at a time.
class JsonItemReader {
 public:
  explicit JsonItemReader(JsonChunkSource source);
  std::optional<std::string> next();

 private:
  bool available(std::size_t i);
  // Skips blanks (and, inside the array, commas); false at the end of the text.
  bool skip_blanks(bool commas);

  JsonChunkSource source_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool started_ = false;
  bool in_array_ = false;
  bool done_ = false;
};

}  // namespace qv
