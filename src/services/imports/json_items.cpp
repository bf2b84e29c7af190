/*
 * Checks and reads a JSON document chunk by chunk, so it is never held whole. The file check and
 * the scan each open the path themselves, while JsonItemReader pulls its text from the source it
 * is given. The reader depends on the scan having accepted the document: it finds where an item
 * ends from quotes and bracket depth alone and reports no syntax errors. Scan and reader share one
 * error for an over-long item; the scan drops it once an item has been counted, which leaves the
 * reader to raise it.
 */
#include "services/imports/json_items.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "services/imports/import_values.hpp"
#include "services/imports/text_decoding.hpp"
#include "support/errors/errors.hpp"
#include "support/files/input_file.hpp"
#include "support/json/json_input.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

[[noreturn]] void item_too_long(std::uint64_t item, std::uint64_t max) {
  throw make_app_error(ErrorCode::IMPORT_003, fmt::format("JSON item {} is longer than {} bytes", item, max));
}

// Counts the items of the top-level value; builds nothing. An item is measured by the bytes read
// from its start to its end (to the chunk).
class ShapeSax final : public JsonEvents {
 public:
  // `read` is a reference to the counter that the chunk source advances, so the handler sees how
  // far the file has been read at each parser event.
  ShapeSax(JsonDocumentShape& shape, const std::uint64_t& read, std::uint64_t max_item_bytes)
      : shape_(shape), read_(read), max_item_bytes_(max_item_bytes) {}
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    // Set before value(), which relies on the top-level kind being known. In start_array the same
    // order keeps an empty array at 0 items instead of 1.
    if (depth_ == 0) shape_.top_object = true;
    value();
    // Only containers are measured here. Both ends are taken from the bytes read so far, so an
    // object that opens and closes with no chunk read in between measures 0.
    if (item_level()) item_start_ = read_;
    ++depth_;
    return true;
  }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) shape_.top_array = true;
    value();
    if (item_level()) item_start_ = read_;
    ++depth_;
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // At the level where the items start (before the depth is raised for a container).
  bool item_level() const { return shape_.top_array ? depth_ == 1 : depth_ == 0; }
  bool close() {
    --depth_;
    // The depth is lowered first, so the test sees the level the container started at. Closing the
    // top-level array gives depth 0, which is not an item level there, so the whole array is not
    // measured.
    if (item_level() && read_ - item_start_ > max_item_bytes_) item_too_long(shape_.items, max_item_bytes_);
    return true;
  }
  // Runs before a container raises the depth. In [1,{"a":2}] the 1 and the object arrive at depth
  // 1 and count, the 2 arrives at depth 2 and does not: 2 items.
  bool value() {
    if (depth_ == 0 && !shape_.top_array) shape_.items = 1;
    if (depth_ == 1 && shape_.top_array) ++shape_.items;
    return true;
  }
  JsonDocumentShape& shape_;
  const std::uint64_t& read_;
  const std::uint64_t max_item_bytes_;
  std::uint64_t item_start_ = 0;
  int depth_ = 0;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void check_json_file_text(const std::string& path, const std::atomic<bool>* cancel) {
  const char* const not_utf8 = "Failed to read JSON file: stream did not contain valid UTF-8";
  ImportTextStream bytes(path, "utf-8", false, ImportTextStream::kDefaultChunkBytes, "Failed to read JSON file: ",
                         cancel);
  std::string chunk;  // the unchecked rest: a sequence cut at the end of a read
  std::optional<std::string> head;
  while (bytes.read(chunk)) {
    // A byte-order mark cut after two bytes is an incomplete sequence, so it stays in the chunk
    // and is seen whole after the next read.
    if (!head && chunk.size() >= 3) head = chunk.substr(0, 3);
    const Utf8Check check = check_utf8(chunk);
    if (!check.ok && !check.incomplete) throw make_app_error(ErrorCode::IMPORT_002, not_utf8);
    chunk.erase(0, check.valid_up_to);
  }
  // No more bytes can complete a cut sequence now, so an incomplete one is refused too.
  if (!is_valid_utf8(chunk)) throw make_app_error(ErrorCode::IMPORT_002, not_utf8);
  if (!head) head = chunk;
  try {
    reject_byte_order_mark(*head);
  } catch (const std::exception& e) {
    throw make_app_error(ErrorCode::IMPORT_003, fmt::format("Failed to parse JSON: {}", e.what()));
  }
}

JsonDocumentShape scan_json_document(const std::string& path, std::uint64_t max_item_bytes,
                                     const std::atomic<bool>* cancel) {
  std::optional<InputFile> file;
  try {
    file.emplace(path);
  } catch (const InputFileError& e) {
    throw make_app_error(ErrorCode::IMPORT_002, fmt::format("Failed to read JSON file: {}", e.what()));
  }
  std::uint64_t read = 0;
  // Numbers the parser would refuse (1e400) are rewritten: the import keeps them as written.
  JsonNumberFilter numbers;
  std::string chunk;
  const JsonTextSource source = [&](std::string& out) {
    if (cancel != nullptr && cancel->load()) throw app_error_from_code(ErrorCode::QUERY_002);
    try {
      chunk.clear();
      const bool more = file->read_append(chunk, 65536);
      // Counts bytes as they stand in the file, before the number filter changes their length.
      read += chunk.size();
      const std::size_t had = out.size();
      numbers.feed(chunk, out);
      if (!more) numbers.finish(out);
      // Text that the filter releases at the end of the file still has to reach the parser, so the
      // end is reported only by a call that adds nothing.
      return more || out.size() > had;
    } catch (const InputFileError& e) {
      throw make_app_error(ErrorCode::IMPORT_002, fmt::format("Failed to read JSON file: {}", e.what()));
    }
  };
  JsonDocumentShape shape;
  ShapeSax sax(shape, read, max_item_bytes);
  try {
    parse_json_events(source, sax, kMaxJsonDepth, max_item_bytes);
  } catch (const JsonParseError& e) {
    throw std::invalid_argument(e.what());
  } catch (const AppError& e) {
    // An item longer than the bound ends the count there; the import stops at it.
    if (!e.is(ErrorCode::IMPORT_003) || shape.items == 0) throw;
  }
  return shape;
}

JsonItemReader::JsonItemReader(JsonChunkSource source, std::uint64_t max_item_bytes)
    : source_(std::move(source)), max_item_bytes_(max_item_bytes) {}

bool JsonItemReader::available(std::size_t i) {
  while (i >= buffer_.size()) {
    // The item being read starts at the front of the buffer.
    if (buffer_.size() > max_item_bytes_) item_too_long(items_ + 1, max_item_bytes_);
    if (!source_ || !source_(buffer_)) {
      // The end is remembered by dropping the source, so later calls answer from the buffer alone.
      source_ = nullptr;
      return false;
    }
  }
  return true;
}

// The reader can skip commas loosely, because the scan has already refused misplaced ones.
bool JsonItemReader::skip_blanks(bool commas) {
  while (available(pos_) && (blank(buffer_[pos_]) || (commas && buffer_[pos_] == ','))) ++pos_;
  return available(pos_);
}

std::optional<std::string> JsonItemReader::next() {
  if (done_) return std::nullopt;
  // Text already handed out is never looked at again.
  buffer_.erase(0, pos_);
  // The erase moves the unread text to the front, so the position starts again at 0.
  pos_ = 0;
  if (!started_) {
    started_ = true;
    if (!skip_blanks(false)) return std::nullopt;
    if (buffer_[pos_] == '[') {
      in_array_ = true;
      ++pos_;
    }
  }
  if (in_array_) {
    if (!skip_blanks(true) || buffer_[pos_] == ']') {
      done_ = true;
      return std::nullopt;
    }
  } else if (!skip_blanks(false)) {
    return std::nullopt;
  }
  // One value: strings are skipped whole, brackets counted outside them.
  const std::size_t start = pos_;
  int depth = 0;
  bool in_string = false;
  while (available(pos_)) {
    const char c = buffer_[pos_];
    if (in_string) {
      if (c == '\\') {
        // Together with the step at the end of the loop this passes the backslash and the
        // character after it, so \" does not close the string.
        ++pos_;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) {
          ++pos_;
          break;
        }
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // One counter serves both bracket kinds, as they are known to match in an accepted document.
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;  // the end of the top-level array
      if (--depth == 0) {
        ++pos_;
        break;
      }
    } else if (depth == 0 && (c == ',' || blank(c))) {
      // The separator is left for the next call. From [1, {"a":"]"}] the first call returns 1, the
      // second skips the comma and returns the object, whose quoted bracket is not counted, and
      // the third meets the closing bracket and ends.
      break;
    }
    ++pos_;
  }
  if (!in_array_) done_ = true;
  ++items_;
  // available() tests the bound only when it needs more text, so an item that ends inside the
  // buffered chunk is measured here.
  if (pos_ - start > max_item_bytes_) item_too_long(items_, max_item_bytes_);
  return buffer_.substr(start, pos_ - start);
}

}  // namespace qv
