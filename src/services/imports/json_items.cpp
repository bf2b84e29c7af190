#include "services/imports/json_items.hpp"

#include <fstream>
#include <stdexcept>

#include "support/json.hpp"

namespace qv {

namespace {

// Counts the items of the top-level value; builds nothing.
class ShapeSax {
 public:
  explicit ShapeSax(JsonDocumentShape& shape) : shape_(shape) {}
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const std::string&) { return value(); }
  bool string(std::string&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool start_object(std::size_t) {
    if (depth_ == 0) shape_.top_object = true;
    value();
    ++depth_;
    return true;
  }
  bool key(std::string&) { return true; }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) shape_.top_array = true;
    value();
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    throw std::invalid_argument(ex.what());
  }

 private:
  bool value() {
    if (depth_ == 0 && !shape_.top_array) shape_.items = 1;
    if (depth_ == 1 && shape_.top_array) ++shape_.items;
    return true;
  }
  JsonDocumentShape& shape_;
  int depth_ = 0;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

JsonDocumentShape scan_json_document(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("the file could not be opened");
  JsonDocumentShape shape;
  ShapeSax sax(shape);
  try {
    Json::sax_parse(in, &sax);
  } catch (const Json::exception& e) {
    throw std::invalid_argument(e.what());
  }
  return shape;
}

JsonItemReader::JsonItemReader(JsonChunkSource source) : source_(std::move(source)) {}

bool JsonItemReader::available(std::size_t i) {
  while (i >= buffer_.size()) {
    if (!source_ || !source_(buffer_)) {
      source_ = nullptr;
      return false;
    }
  }
  return true;
}

bool JsonItemReader::skip_blanks(bool commas) {
  while (available(pos_) && (blank(buffer_[pos_]) || (commas && buffer_[pos_] == ','))) ++pos_;
  return available(pos_);
}

std::optional<std::string> JsonItemReader::next() {
  if (done_) return std::nullopt;
  // Text already handed out is never looked at again.
  buffer_.erase(0, pos_);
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
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;  // the end of the top-level array
      if (--depth == 0) {
        ++pos_;
        break;
      }
    } else if (depth == 0 && (c == ',' || blank(c))) {
      break;
    }
    ++pos_;
  }
  if (!in_array_) done_ = true;
  return buffer_.substr(start, pos_ - start);
}

}  // namespace qv
