/*
 * Reads JSON strictly, either from text or from an already parsed value, and reports errors in
 * serde_json's wording. TextState scans the text with one moving index and a depth count: helpers
 * look at the next byte without taking it, and callers consume it once they know what it is.
 * Cursor offers the same reads over both sources, walking the value when it has one and driving
 * TextState otherwise. Maps, sequences and records hand their children to a target, which calls
 * back into a cursor; with text this is the same cursor, so a callback must consume exactly one
 * value.
 */
#include "support/strict_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "support/json/json_input.hpp"
#include "support/text/utf8.hpp"

namespace qv::strict {

namespace {

// serde_json's limit: the level after the deepest accepted one fails.
constexpr int kRecursionLimit = static_cast<int>(kMaxJsonDepth) + 1;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = b(i);
  std::size_t len = 0;
  std::uint32_t min = 0;
  std::uint32_t cp = 0;
  // 0xC0 and 0xC1 could only start overlong forms and bytes above 0xF4 exceed Unicode, so they
  // give 0. ASCII gives 0 too; the string reader handles it beforehand.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, min = 0x80, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, min = 0x800, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses what the lead byte alone lets through: overlong forms (E0 80 80 is below 0x800),
  // surrogates (ED A0 80 is 0xD800) and values past the end (F4 90 80 80 is 0x110000).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::string invalid_type_message(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

}  // namespace

// The wording depends on the number of names: two are joined as "`a` or `b`", three or more are
// listed as "one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> texts) {
  if (texts.empty()) return fmt::format("unknown variant `{}`, there are no variants", text);
  std::string out = fmt::format("unknown variant `{}`, expected ", text);
  if (texts.size() == 1) return out + fmt::format("`{}`", texts[0]);
  if (texts.size() == 2) return out + fmt::format("`{}` or `{}`", texts[0], texts[1]);
  out += "one of ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", texts[i]);
  }
  return out;
}

std::string dump_compact(const Json& value) {
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------------------------
// TextState

std::string TextState::at(std::string_view message, std::size_t pos) const {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < pos && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Reports the position after the bytes consumed so far, so it suits errors found after taking a
// byte.
void TextState::fail_here(std::string_view message) const { throw JsonReadError(at(message, index_)); }

// Counts the byte that was looked at but not taken, without going past the end. In "1 x" with the
// index on x this gives column 3, where fail_here would give 2.
void TextState::fail_peek(std::string_view message) const {
  throw JsonReadError(at(message, std::min(text_.size(), index_ + 1)));
}

// Leaves the index on the byte it returns, so the caller must still consume it. JSON allows these
// four blanks and no others.
std::optional<char> TextState::skip_whitespace() {
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++index_;
    } else {
      return c;
    }
  }
  return std::nullopt;
}

// Reading a value stops right behind it, so "1 x" is accepted until this is called; call it after
// the outermost value.
void TextState::finish() {
  if (skip_whitespace()) fail_peek("trailing characters");
}

// Each nested array or object raises the depth before its contents are read, which also bounds the
// recursion of parse_value. With a kMaxJsonDepth of N the limit is N + 1, so N levels pass and the
// next fails.
void TextState::enter() {
  if (++depth_ >= kRecursionLimit) fail_peek("recursion limit exceeded");
}

// The caller has already taken the first letter. A wrong letter is consumed before the comparison,
// so the reported column includes it.
void TextState::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) fail_here("EOF while parsing a value");
    char c = text_[index_++];
    if (c != expected) fail_here("expected ident");
  }
}

// Starts behind the opening quote and returns behind the closing one; serves both string values
// and object keys.
std::string TextState::parse_string_body() {
  std::string out;
  auto hex4 = [&]() -> std::uint32_t {
    if (index_ + 4 > text_.size()) {
      // An escape cut short is reported at the end of the text, not at its first digit.
      index_ = text_.size();
      fail_here("EOF while parsing a string");
    }
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(text_[index_++]);
      if (h < 0) fail_here("invalid escape");
      n = (n << 4) | static_cast<std::uint32_t>(h);
    }
    return n;
  };
  while (true) {
    if (index_ >= text_.size()) fail_here("EOF while parsing a string");
    char c = text_[index_];
    auto uc = static_cast<unsigned char>(c);
    if (c == '"') {
      ++index_;
      return out;
    }
    if (c == '\\') {
      ++index_;
      if (index_ >= text_.size()) fail_here("EOF while parsing a string");
      char e = text_[index_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t n = hex4();
          // A low surrogate may only follow a high one, so it is refused as the first half.
          if (n >= 0xDC00 && n <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
          if (n >= 0xD800 && n <= 0xDBFF) {
            if (index_ + 1 >= text_.size() || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
              fail_here("unexpected end of hex escape");
            }
            index_ += 2;
            std::uint32_t n2 = hex4();
            if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here("lone leading surrogate in hex escape");
            // Joins the ten low bits of both halves: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            n = 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00);
          }
          append_utf8(out, n);
          break;
        }
        default: fail_here("invalid escape");
      }
      continue;
    }
    // JSON wants these written as escapes. The byte is taken first so that the position includes
    // it.
    if (uc < 0x20) {
      ++index_;
      fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (uc < 0x80) {
      out.push_back(c);
      ++index_;
      continue;
    }
    // Raw multi-byte sequences are checked before being copied, since the input bytes are not
    // known to be UTF-8.
    std::size_t len = utf8_sequence_length(text_, index_);
    if (len == 0) {
      ++index_;
      fail_here("invalid unicode code point");
    }
    out.append(text_.substr(index_, len));
    index_ += len;
  }
}

// Must be called with the index on a minus sign or a digit, as scalar_token does. Whole numbers
// become unsigned, or signed when negative; fractions, exponents and whole numbers too large for
// 64 bits become doubles.
Json TextState::parse_number() {
  const std::size_t start = index_;
  bool negative = false;
  if (text_[index_] == '-') {
    negative = true;
    ++index_;
  }
  if (index_ >= text_.size()) fail_here("EOF while parsing a value");
  char first = text_[index_++];
  if (first == '0') {
    // Refuses a leading zero as in "01"; "0", "0.5" and "0e1" go on.
    if (index_ < text_.size() && is_digit(text_[index_])) fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  } else {
    fail_here("invalid number");
  }
  bool is_float = false;
  if (index_ < text_.size() && text_[index_] == '.') {
    ++index_;
    is_float = true;
    if (index_ >= text_.size()) fail_peek("EOF while parsing a value");
    if (!is_digit(text_[index_])) fail_peek("invalid number");
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    ++index_;
    is_float = true;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    if (index_ >= text_.size()) fail_here("EOF while parsing a value");
    if (!is_digit(text_[index_++])) fail_here("invalid number");
    while (index_ < text_.size() && is_digit(text_[index_])) ++index_;
  }
  std::string token(text_.substr(start, index_ - start));
  if (!is_float) {
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (std::size_t i = negative ? 1 : 0; i < token.size(); ++i) {
      auto d = static_cast<std::uint64_t>(token[i] - '0');
      // Tests before multiplying, because the product would wrap. At 1844674407370955161 a next
      // digit of 5 just fits, giving the largest 64-bit value, and a 6 overflows.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + d;
    }
    if (!overflow) {
      if (!negative) return Json(magnitude);
      // serde_json reads "-0" as a float.
      if (magnitude == 0) return Json(-0.0);
      // The + 1 admits 2^63, the magnitude of the smallest int64. The unsigned subtraction wraps,
      // and the cast turns the result into the negative value: 5 becomes 2^64 - 5 and then -5.
      // Larger magnitudes fall through to the double.
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        return Json(static_cast<std::int64_t>(0 - magnitude));
      }
    }
  }
  double d = std::strtod(token.c_str(), nullptr);
  // "1e400" is refused here, while a number too small for a double, such as "1e-400", passes as
  // zero.
  if (std::isinf(d)) fail_here("number out of range");
  return Json(d);
}

// For a bracket or brace it returns an empty container and consumes nothing. That is enough for
// callers that want a scalar or an error naming the type found; parse_value must therefore handle
// both before coming here.
Json TextState::scalar_token() {
  auto p = skip_whitespace();
  if (!p) fail_peek("EOF while parsing a value");
  switch (*p) {
    case 'n': eat(); parse_ident("ull"); return Json(nullptr);
    case 't': eat(); parse_ident("rue"); return Json(true);
    case 'f': eat(); parse_ident("alse"); return Json(false);
    case '"': eat(); return Json(parse_string_body());
    case '[': return Json::array();
    case '{': return Json::object();
    default:
      if (*p == '-' || is_digit(*p)) return parse_number();
      fail_peek("expected value");
  }
}

namespace {

// Returns true with the index on the first byte of an element, and false with it on the closing
// bracket, which the caller consumes. For "[1,2]" the calls stop at 1, take the comma and stop at
// 2, then stop at the bracket. A comma before the first element also returns true and is then
// refused by the value reader.
bool has_next_element(TextState& s, bool& first) {
  auto p = s.skip_whitespace();
  if (!p) s.fail_peek("EOF while parsing a list");
  if (*p == ']') return false;
  if (*p == ',' && !first) {
    s.eat();
    p = s.skip_whitespace();
  } else if (first) {
    first = false;
  } else {
    s.fail_peek("expected `,` or `]`");
  }
  if (!p) s.fail_peek("EOF while parsing a value");
  // Reached on a bracket only after a comma, since an earlier one has already returned false.
  if (*p == ']') s.fail_peek("trailing comma");
  return true;
}

// The counterpart for objects: true leaves the index on the key's opening quote, which the caller
// takes before reading the string.
bool has_next_key(TextState& s, bool& first) {
  auto p = s.skip_whitespace();
  if (!p) s.fail_peek("EOF while parsing an object");
  if (*p == '}') return false;
  if (*p == ',' && !first) {
    s.eat();
    p = s.skip_whitespace();
  } else if (first) {
    first = false;
  } else {
    s.fail_peek("expected `,` or `}`");
  }
  if (!p) s.fail_peek("EOF while parsing a value");
  if (*p == '"') return true;
  if (*p == '}') s.fail_peek("trailing comma");
  s.fail_peek("key must be a string");
}

void parse_object_colon(TextState& s) {
  auto p = s.skip_whitespace();
  if (!p) s.fail_peek("EOF while parsing an object");
  if (*p != ':') s.fail_peek("expected `:`");
  s.eat();
}

}  // namespace

Json TextState::parse_value() {
  auto p = skip_whitespace();
  if (!p) fail_peek("EOF while parsing a value");
  if (*p == '[') {
    // Raised before the bracket is taken, so a depth error points at the bracket itself.
    enter();
    eat();
    Json array = Json::array();
    bool first = true;
    while (has_next_element(*this, first)) array.push_back(parse_value());
    eat();
    leave();
    return array;
  }
  if (*p == '{') {
    enter();
    eat();
    Json object = Json::object();
    JsonMemberIndex members(object);
    bool first = true;
    while (has_next_key(*this, first)) {
      eat();
      std::string key = parse_string_body();
      parse_object_colon(*this);
      // An assignment evaluates its right side first, so the value is parsed completely before
      // member() is called with the key.
      members.member(std::move(key)) = parse_value();
    }
    eat();
    leave();
    return object;
  }
  return scalar_token();
}

// ---------------------------------------------------------------------------------------------
// Cursor

template <typename F>
auto Cursor::scalar(F&& read) {
  if (value_) return read(*value_);
  Json token = text_->scalar_token();
  // scalar_token stays outside the try because its errors already carry a position. Those of read
  // have none, and get the one behind the token; over a parsed value they go out without a
  // position.
  try {
    return read(token);
  } catch (const JsonReadError& e) {
    text_->fail_here(e.what());
  }
}

// With text, a null is consumed and anything else is left in place for the next read. An n commits
// to null, so "nope" is an error and not a false.
bool Cursor::take_null() {
  if (value_) return value_->is_null();
  auto p = text_->skip_whitespace();
  if (p && *p == 'n') {
    text_->eat();
    text_->parse_ident("ull");
    return true;
  }
  return false;
}

std::string Cursor::read_string() { return scalar([](const Json& v) { return read_json_string(v); }); }
bool Cursor::read_bool() { return scalar([](const Json& v) { return read_json_bool(v); }); }
std::uint8_t Cursor::read_u8() { return scalar([](const Json& v) { return read_json_u8(v); }); }
std::uint16_t Cursor::read_u16() { return scalar([](const Json& v) { return read_json_u16(v); }); }
std::uint32_t Cursor::read_u32() { return scalar([](const Json& v) { return read_json_u32(v); }); }
std::uint64_t Cursor::read_u64() { return scalar([](const Json& v) { return read_json_u64(v); }); }
std::int32_t Cursor::read_i32() { return scalar([](const Json& v) { return read_json_i32(v); }); }
std::int64_t Cursor::read_i64() { return scalar([](const Json& v) { return read_json_i64(v); }); }
double Cursor::read_f64() { return scalar([](const Json& v) { return read_json_f64(v); }); }

void Cursor::read_map(MapTarget& target) {
  if (value_) {
    if (!value_->is_object()) throw_invalid_type(*value_, "a map");
    for (auto it = value_->begin(); it != value_->end(); ++it) {
      Cursor member(it.value());
      target.read_entry(it.key(), member);
    }
    return;
  }
  TextState& s = *text_;
  auto p = s.skip_whitespace();
  if (!p) s.fail_peek("EOF while parsing a value");
  // The argument is evaluated first, so a wrong scalar is consumed and the error points behind it;
  // a bracket stays unread.
  if (*p != '{') s.fail_here(invalid_type_message(s.scalar_token(), "a map"));
  s.enter();
  s.eat();
  bool first = true;
  while (has_next_key(s, first)) {
    s.eat();
    std::string key = s.parse_string_body();
    parse_object_colon(s);
    // The target gets this very cursor, placed behind the colon. It must read or skip one value,
    // or the next has_next_key starts at the wrong byte. A key repeated in the text is handed over
    // again.
    target.read_entry(std::move(key), *this);
  }
  s.eat();
  s.leave();
}

Json Cursor::read_any() {
  if (value_) {
    // A parsed value is bounded where it was parsed; this keeps the copy below bounded too.
    if (json_deeper_than(*value_, kMaxJsonDepth)) throw JsonReadError(std::string(kJsonDepthExceeded));
    return *value_;
  }
  return text_->parse_value();
}

void Cursor::skip() {
  // The text is parsed in full and dropped, so a malformed value still fails. A parsed value needs
  // nothing, as its siblings have cursors of their own.
  if (text_) text_->parse_value();
}

std::vector<std::string> Cursor::read_string_list() {
  struct Strings final : SequenceTarget {
    std::vector<std::string> out;
    void read_element(Cursor& element) override { out.push_back(element.read_string()); }
  } target;
  read_sequence(target);
  // out is a member of target, so a plain return would copy it.
  return std::move(target.out);
}

// Follows the same contract as read_map: read_element must take one whole element from the cursor.
void Cursor::read_sequence(SequenceTarget& target) {
  if (value_) {
    if (!value_->is_array()) throw_invalid_type(*value_, "a sequence");
    for (const auto& element : *value_) {
      Cursor item(element);
      target.read_element(item);
    }
    return;
  }
  TextState& s = *text_;
  auto p = s.skip_whitespace();
  if (!p) s.fail_peek("EOF while parsing a value");
  if (*p != '[') s.fail_here(invalid_type_message(s.scalar_token(), "a sequence"));
  s.enter();
  s.eat();
  bool first = true;
  while (has_next_element(s, first)) target.read_element(*this);
  s.eat();
  s.leave();
}

// Accepts a name as a string or as an object with that single key and a null value, so "a" and
// {"a": null} give the same answer. The result is the index into texts, whose order therefore
// matters to callers.
std::size_t Cursor::read_enum(std::span<const std::string_view> texts) {
  auto find = [&](const std::string& text) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == text) return i;
    }
    return std::nullopt;
  };
  if (value_) {
    const Json& v = *value_;
    if (v.is_string()) {
      auto idx = find(v.get<std::string>());
      if (!idx) throw JsonReadError(unknown_variant_message(v.get<std::string>(), texts));
      return *idx;
    }
    if (v.is_object()) {
      if (v.size() != 1) throw JsonReadError("invalid value: map, expected map with a single key");
      auto it = v.begin();
      auto idx = find(it.key());
      if (!idx) throw JsonReadError(unknown_variant_message(it.key(), texts));
      if (!it.value().is_null()) throw JsonReadError(invalid_type_message(it.value(), "unit"));
      return *idx;
    }
    throw JsonReadError(invalid_type_message(v, "string or map"));
  }
  TextState& s = *text_;
  auto p = s.skip_whitespace();
  if (!p) s.fail_peek("EOF while parsing a value");
  if (*p == '"') {
    s.eat();
    std::string text = s.parse_string_body();
    auto idx = find(text);
    if (!idx) s.fail_here(unknown_variant_message(text, texts));
    return *idx;
  }
  // Text that is neither a string nor an object fails here as a syntax error, where a parsed value
  // gets an invalid type message.
  if (*p != '{') s.fail_peek("expected value");
  s.enter();
  s.eat();
  p = s.skip_whitespace();
  if (!p) s.fail_peek("EOF while parsing a value");
  if (*p == '}') s.fail_peek("expected value");
  if (*p != '"') s.fail_peek("key must be a string");
  s.eat();
  std::string text = s.parse_string_body();
  auto idx = find(text);
  if (!idx) s.fail_here(unknown_variant_message(text, texts));
  parse_object_colon(s);
  p = s.skip_whitespace();
  if (!p) s.fail_peek("EOF while parsing a value");
  if (*p == 'n') {
    s.eat();
    s.parse_ident("ull");
  } else {
    s.fail_here(invalid_type_message(s.scalar_token(), "unit"));
  }
  p = s.skip_whitespace();
  if (!p) s.fail_here("EOF while parsing an object");
  // A second key is refused too, because the closing brace must follow the null directly.
  if (*p != '}') s.fail_here("expected value");
  s.eat();
  s.leave();
  return *idx;
}

void Cursor::read_member(RecordTarget& target, std::size_t i, Cursor& value) {
  // A null leaves an Optional field as the target had it; for other fields it goes to read like
  // any value. The presence is tested first because take_null consumes text.
  if (target.presence(i) == Presence::Optional && value.take_null()) return;
  target.read(i, value);
}

// Accepts an object, matched by key, or an array, matched by field order. An object may omit
// Optional and Defaulted fields, but an array may run short only of Defaulted ones: with three
// fields of which the last is Optional, [1,2] fails with "invalid length 2".
void Cursor::read_record(std::string_view record_name, RecordTarget& target) {
  const std::size_t n = target.field_count();
  auto find = [&](std::string_view key) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < n; ++i) {
      if (target.key(i) == key) return i;
    }
    return std::nullopt;
  };
  auto missing = [&](std::size_t i) { return fmt::format("missing field `{}`", target.key(i)); };
  auto too_few = [&](std::size_t i) {
    return fmt::format("invalid length {}, expected struct {} with {} elements", i, record_name, n);
  };
  auto too_many = [&](std::size_t count) {
    return fmt::format("invalid length {}, expected fewer elements in array", count);
  };

  if (value_) {
    const Json& v = *value_;
    if (v.is_object()) {
      std::vector<bool> seen(n, false);
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto idx = find(it.key());
        // Unknown keys are ignored.
        if (!idx) continue;
        seen[*idx] = true;
        Cursor member(it.value());
        read_member(target, *idx, member);
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (!seen[i] && target.presence(i) == Presence::Required) throw JsonReadError(missing(i));
      }
      return;
    }
    if (v.is_array()) {
      for (std::size_t i = 0; i < n; ++i) {
        if (i < v.size()) {
          Cursor member(v[i]);
          read_member(target, i, member);
        } else if (target.presence(i) != Presence::Defaulted) {
          throw JsonReadError(too_few(i));
        }
      }
      // Checked after the members, so a bad member is reported before a surplus length.
      if (v.size() > n) throw JsonReadError(too_many(v.size()));
      return;
    }
    throw JsonReadError(invalid_type_message(v, fmt::format("struct {}", record_name)));
  }

  TextState& s = *text_;
  auto p = s.skip_whitespace();
  if (!p) s.fail_peek("EOF while parsing a value");
  if (*p == '{') {
    s.enter();
    s.eat();
    std::vector<bool> seen(n, false);
    bool first = true;
    while (has_next_key(s, first)) {
      s.eat();
      std::string key = s.parse_string_body();
      auto idx = find(key);
      // A known key may occur once; unknown ones may repeat. Skipping blanks first moves the
      // reported position up to the next token.
      if (idx && seen[*idx]) {
        s.skip_whitespace();
        s.fail_here(fmt::format("duplicate field `{}`", key));
      }
      parse_object_colon(s);
      if (!idx) {
        // The value of an unknown key must still be parsed to get past it, and fails if malformed.
        s.parse_value();
        continue;
      }
      seen[*idx] = true;
      read_member(target, *idx, *this);
    }
    s.eat();
    s.leave();
    // Checked once the object is closed, so the error points behind its brace and names the first
    // missing field in field order.
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen[i] && target.presence(i) == Presence::Required) s.fail_here(missing(i));
    }
    return;
  }
  if (*p == '[') {
    s.enter();
    s.eat();
    bool first = true;
    for (std::size_t i = 0; i < n; ++i) {
      // At the closing bracket the index does not move, so the call keeps answering false while
      // the loop passes over the remaining Defaulted fields.
      if (has_next_element(s, first)) {
        read_member(target, i, *this);
      } else if (target.presence(i) != Presence::Defaulted) {
        s.eat();
        s.fail_here(too_few(i));
      }
    }
    if (has_next_element(s, first)) {
      // The surplus elements are parsed to the end so that the message can give the full length:
      // [1,2,3,4] for two fields reports 4.
      std::size_t count = n;
      do {
        s.parse_value();
        ++count;
      } while (has_next_element(s, first));
      s.eat();
      s.fail_here(too_many(count));
    }
    s.eat();
    s.leave();
    return;
  }
  s.fail_here(invalid_type_message(s.scalar_token(), fmt::format("struct {}", record_name)));
}

}  // namespace qv::strict
