#include "services/imports/import_values.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "domain/database/bind_value.hpp"
#include "domain/database/bytes_cell.hpp"
#include "support/crypto/strict_base64.hpp"
#include "support/json/json_input.hpp"
#include "support/sql/dialect.hpp"
#include "support/text/unicode.hpp"
#include "support/text/ascii.hpp"
#include "support/text/hex.hpp"

namespace qv {

namespace {

bool integer_shaped(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// The decimal float grammar: sign, digits with optional fraction (or a fraction alone), optional
// exponent; or inf, infinity, nan.
bool float_shaped(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity") || ascii_iequals(rest, "nan")) return true;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

namespace {

// A SAX handler that builds the document and notes, for the members of a top-level item, the
// text of each non-integer number and the compact text of each container, numbers as written.
class RawNumberSax final : public JsonEvents {
 public:
  // rewritten: the numbers JsonNumberFilter rewrote in the text, by their place.
  RawNumberSax(JsonImportDocument& doc, const std::map<std::size_t, std::string>& rewritten)
      : doc_(doc), dom_(doc.root), rewritten_(rewritten) {}

  bool null() override { return scalar("null") && dom_.null(); }
  bool boolean(bool v) override { return scalar(v ? "true" : "false") && dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) override {
    ++numbers_;
    return scalar(std::to_string(v)) && dom_.number_integer(v);
  }
  bool number_unsigned(Json::number_unsigned_t v) override {
    ++numbers_;
    return scalar(std::to_string(v)) && dom_.number_unsigned(v);
  }
  bool number_float(Json::number_float_t v, const std::string& token) override {
    const std::string* text = &token;
    // A number as written: -0 as the negative zero, one beyond the doubles as an infinity.
    if (auto it = rewritten_.find(numbers_); it != rewritten_.end()) {
      text = &it->second;
      if (*text != "-0") v = text->front() == '-' ? -HUGE_VAL : HUGE_VAL;
    }
    ++numbers_;
    if (depth_ == member_depth() && in_item_object_) doc_.number_text[item_][key_] = *text;
    return scalar(*text) && dom_.number_float(v, *text);
  }
  bool string(std::string& v) override { return scalar(Json(v).dump()) && dom_.string(v); }
  bool binary(Json::binary_t& v) override { return item_value() && dom_.binary(v); }
  bool start_object(std::size_t n) override {
    const bool is_item = item_value();
    if (is_item && depth_ == item_depth()) in_item_object_ = true;
    open('{');
    ++depth_;
    return dom_.start_object(n);
  }
  bool key(std::string& k) override {
    if (depth_ == member_depth()) key_ = k;
    if (!container_.empty()) {
      separate();
      text_ += Json(k).dump();
      text_ += ':';
      after_key_ = true;
    }
    return dom_.key(k);
  }
  bool end_object() override {
    --depth_;
    if (depth_ == item_depth()) in_item_object_ = false;
    close('}');
    return dom_.end_object();
  }
  bool start_array(std::size_t n) override {
    if (depth_ == 0) top_array_ = true;
    const bool ok = item_value();
    open('[');
    ++depth_;
    return ok && dom_.start_array(n);
  }
  bool end_array() override {
    --depth_;
    close(']');
    return dom_.end_array();
  }
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) override {
    return dom_.parse_error(pos, token, ex);
  }

 private:
  // The depth at which top-level items start, and at which their members sit.
  int item_depth() const { return top_array_ ? 1 : 0; }
  int member_depth() const { return item_depth() + 1; }
  bool at_member() const { return depth_ == member_depth() && in_item_object_; }
  // Counts a value that starts an item of the top-level array.
  bool item_value() {
    if (top_array_ && depth_ == 1) {
      if (started_) ++item_;
      started_ = true;
    }
    return true;
  }
  // A scalar inside a member's container goes into its text.
  bool scalar(std::string_view token) {
    if (!container_.empty()) {
      separate();
      text_ += token;
    }
    return item_value();
  }
  void separate() {
    if (after_key_) {
      after_key_ = false;
    } else if (!container_.back()) {
      text_ += ',';
    }
    container_.back() = false;
  }
  // A container that is a member's value starts its text; one inside it adds to it.
  void open(char bracket) {
    if (container_.empty()) {
      if (!at_member()) return;
      text_.clear();
      member_key_ = key_;
      member_item_ = item_;
    } else {
      separate();
    }
    text_ += bracket;
    container_.push_back(true);
  }
  void close(char bracket) {
    if (container_.empty()) return;
    text_ += bracket;
    container_.pop_back();
    after_key_ = false;
    if (container_.empty()) doc_.member_text[member_item_][member_key_] = std::move(text_);
  }

  JsonImportDocument& doc_;
  JsonValueBuilder dom_;
  const std::map<std::size_t, std::string>& rewritten_;
  std::size_t numbers_ = 0;
  int depth_ = 0;
  bool top_array_ = false;
  bool in_item_object_ = false;
  bool started_ = false;
  std::size_t item_ = 0;
  std::string key_;
  // The compact text of the member's container being read: per open container, whether it is
  // still empty.
  std::vector<bool> container_;
  std::string text_;
  bool after_key_ = false;
  std::string member_key_;
  std::size_t member_item_ = 0;
};

}  // namespace

bool is_bytes_type(std::string_view declared_type) {
  const std::string t = unicode_lower(trim_white_space(declared_type));
  return t == "bytea" || t.find("blob") != std::string::npos || t.find("binary") != std::string::npos;
}

Json bytes_column_value(Json value) {
  if (!value.is_string()) return value;
  if (auto bytes = strict_base64_decode(value.get_ref<const std::string&>())) return bytes_cell(*bytes);
  return value;
}

namespace {

void append_pg_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

std::string hex_of(std::string_view bytes) { return hex_lower(bytes); }

}  // namespace

std::string pg_array_literal(const Json& array, bool bytes_elements, bool json_elements) {
  // Iterative: an array nested as deep as the reader allows is written without recursion.
  struct Frame {
    const Json* array;
    std::size_t next;
  };
  std::string out = "{";
  std::vector<Frame> stack{{&array, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.array->size()) {
      out += '}';
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out += ',';
    const Json& e = (*f.array)[f.next++];
    if (e.is_array()) {
      out += '{';
      stack.push_back({&e, 0});
    } else if (e.is_null()) {
      out += "NULL";
    } else if (e.is_string() && json_elements) {
      // A string document, as its JSON text.
      append_pg_quoted(out, e.dump());
    } else if (e.is_string()) {
      const std::string& text = e.get_ref<const std::string&>();
      std::optional<std::string> bytes = bytes_elements ? strict_base64_decode(text) : std::nullopt;
      append_pg_quoted(out, bytes ? "\\x" + hex_of(*bytes) : text);
    } else if (e.is_object()) {
      append_pg_quoted(out, e.dump());
    } else {
      out += e.dump();
    }
  }
  return out;
}

bool beyond_doubles(std::string_view text) {
  text = trim_white_space(text);
  if (!float_shaped(text)) return false;
  const std::string_view digits = text.substr(text.front() == '+' || text.front() == '-' ? 1 : 0);
  if (!digits.empty() && (digits.front() == 'i' || digits.front() == 'I' || digits.front() == 'n' ||
                          digits.front() == 'N')) {
    return false;
  }
  return std::isinf(std::strtod(std::string(text).c_str(), nullptr));
}

bool keeps_exact_text(std::string_view declared_type) {
  const std::string t = unicode_lower(declared_type);
  // A MySQL YEAR reads the text 0000 as the year 0 and the number 0 as 2000.
  static constexpr std::string_view kinds[] = {"char", "text",   "clob",   "string", "enum", "uuid", "json",
                                               "xml",  "decimal", "numeric", "number", "money", "year"};
  for (auto kind : kinds) {
    if (t.find(kind) != std::string::npos) return true;
  }
  return false;
}

Json csv_field_value(const std::string& field, bool quoted, const std::optional<std::string>& null_string,
                     bool keep_text) {
  if (!quoted) {
    if (field.empty()) return nullptr;
    if (null_string && field == *null_string) return nullptr;
  }
  if (keep_text || field.empty()) return field;
  if (integer_shaped(field)) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(field.c_str(), &end, 10);
    if (errno == ERANGE) return field;  // beyond 64 bits: the exact text, never a rounded double
    return static_cast<std::int64_t>(v);
  }
  if (float_shaped(field)) {
    const double d = std::strtod(field.c_str(), nullptr);
    if (std::isfinite(d)) return d;
  }
  return field;
}

void reject_byte_order_mark(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw std::invalid_argument("syntax error at byte 1: a byte-order mark is not JSON");
  }
}

JsonImportDocument parse_json_import(const std::string& text) {
  JsonImportDocument doc;
  JsonNumberFilter filter;
  std::string filtered;
  filtered.reserve(text.size() + 16);
  filter.feed(text, filtered);
  filter.finish(filtered);
  RawNumberSax sax(doc, filter.rewritten());
  try {
    parse_json_events(filtered, sax);
  } catch (const JsonParseError& e) {
    throw std::invalid_argument(e.what());
  } catch (const Json::exception& e) {
    throw std::invalid_argument(e.what());
  }
  return doc;
}

// Whether the text is one JSON document, numbers beyond the doubles (1e400) anywhere in it
// included: the parser refuses those, the server keeps them.
bool json_document_accepted(const std::string& text) {
  if (json_number_shaped(text) || json_text_accepted(text)) return true;
  JsonNumberFilter filter;
  std::string filtered;
  filter.feed(text, filtered);
  filter.finish(filtered);
  return !filter.rewritten().empty() && json_text_accepted(filtered);
}

Json csv_json_field_value(const std::string& field, bool quoted, const std::optional<std::string>& null_string) {
  const bool null = !quoted && (field.empty() || (null_string && field == *null_string));
  if (!null && json_document_accepted(field)) return raw_json_cell(field);
  return csv_field_value(field, quoted, null_string, true);
}

std::optional<Json> sqlite_blob_field(const std::string& field, bool quoted) {
  if (quoted) return std::nullopt;
  // A text of bytes that are not UTF-8, as the export writes it: the cast of its blob literal.
  constexpr std::string_view kCast = "CAST(", kAsText = " AS TEXT)";
  const std::string_view f = field;
  if (f.size() > kCast.size() + kAsText.size() && f.substr(0, kCast.size()) == kCast &&
      f.substr(f.size() - kAsText.size()) == kAsText) {
    std::optional<std::string> bytes =
        read_sqlite_blob_literal(std::string(f.substr(kCast.size(), f.size() - kCast.size() - kAsText.size())));
    if (!bytes) return std::nullopt;
    return text_bytes_cell(*bytes);
  }
  std::optional<std::string> bytes = read_sqlite_blob_literal(field);
  if (!bytes) return std::nullopt;
  return bytes_cell(*bytes);
}

std::optional<Json> extended_json_field(const std::string& field) {
  if (field.size() < 4 || field.front() != '{' || field.back() != '}' || field.find("\"$") == std::string::npos) {
    return std::nullopt;
  }
  Json value = parse_json_bounded(field);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  // Code with its scope is the one wrapper of two members.
  if (value.size() == 2 && value.contains("$code") && value.contains("$scope")) return value;
  if (value.size() != 1) return std::nullopt;
  const std::string& key = value.begin().key();
  if (key.size() < 2 || key.front() != '$') return std::nullopt;
  return value;
}

Json json_column_member_value(const Json& value, const std::string* exact_text) {
  if (exact_text != nullptr) return raw_json_cell(*exact_text);
  return value;
}

Json json_member_value(const Json& value, const std::string* number_text, bool keep_text) {
  if (number_text != nullptr && value.is_number_float()) {
    // Beyond the doubles (1e400): the text as written, for the server to take or refuse.
    if (!std::isfinite(value.get<double>())) return *number_text;
    if (keep_text || integer_shaped(*number_text)) return *number_text;
  }
  if (keep_text && (value.is_number_integer() || value.is_number_unsigned())) return value.dump();
  return value;
}

}  // namespace qv
