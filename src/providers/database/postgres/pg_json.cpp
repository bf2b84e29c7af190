/*
 * Parses JSON text with a state machine and an explicit stack of open containers, so deep nesting
 * does not use the call stack. The public parse call builds a Reader over the text; its loop reads
 * one value, key or separator per turn, and place puts finished values into the innermost
 * container. Number tokens are measured first, then converted, and a decimal becomes a double only
 * if the double's shortest printed form has the token's value. A syntax error gives an absent
 * result, not a partial document.
 */
#include "providers/database/postgres/pg_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "support/json/json_input.hpp"
#include "support/text/utf8.hpp"

namespace qv::pg {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number as its significant digits (no leading or trailing zeros) and the position of
// the decimal point counted from the first of them; zero has no digits.
struct DecimalForm {
  bool negative = false;
  std::string digits;
  long long point = 0;
  bool operator==(const DecimalForm&) const = default;
};

// Makes different spellings of one value compare equal. For 120, the digits become 12 with point
// 3; for 1.2e2, the point is 1 plus the exponent 2, again 3. For 0.0012, two zeros after the point
// give 12 with point -2. Text without a digit, or with an exponent that is malformed or out of
// range, gives no form.
std::optional<DecimalForm> decimal_form(std::string_view text) {
  DecimalForm out;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) out.negative = text[i++] == '-';
  long long point = 0;
  bool seen_point = false;
  bool any_digit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (is_digit(c)) {
      any_digit = true;
      if (out.digits.empty() && c == '0') {
        if (seen_point) --point;  // a zero between the point and the first significant digit
        continue;
      }
      out.digits.push_back(c);
      if (!seen_point) ++point;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!any_digit) return std::nullopt;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
    std::string_view exponent = text.substr(i + 1);
    // from_chars accepts a minus sign but no plus, so 1e+5 would be refused without this step.
    if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
    long long e = 0;
    auto [end, ec] = std::from_chars(exponent.data(), exponent.data() + exponent.size(), e);
    if (ec != std::errc() || end != exponent.data() + exponent.size()) return std::nullopt;
    point += e;
  }
  while (!out.digits.empty() && out.digits.back() == '0') out.digits.pop_back();
  // Zero gets one fixed position, so 0.00 and 0e5 compare equal. The sign is kept, so -0 and 0
  // differ.
  if (out.digits.empty()) {
    out.point = 0;
  } else {
    out.point = point;
  }
  return out;
}

// A JSON number token starting at `i` (JSON syntax); answers its length, 0 when there is none.
std::size_t number_length(std::string_view s, std::size_t i, bool& integral) {
  std::size_t start = i;
  integral = true;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return 0;
  // A leading zero ends the integer part: 01 gives length 1, and the reader then refuses the
  // leftover 1.
  if (s[i] == '0') {
    ++i;
  } else if (is_digit(s[i])) {
    while (i < s.size() && is_digit(s[i])) ++i;
  } else {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    integral = false;
    ++i;
    if (i >= s.size() || !is_digit(s[i])) return 0;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    integral = false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !is_digit(s[i])) return 0;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  return i - start;
}

// Tries signed, then unsigned 64-bit, then falls back to the token's text. 9223372036854775808 is
// one past the signed range and becomes unsigned; 18446744073709551616 fits neither and stays a
// string.
Json number_json(std::string_view token, bool integral) {
  const char* begin = token.data();
  const char* end = token.data() + token.size();
  if (integral) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(begin, end, v);
    if (ec == std::errc() && p == end) return Json(v);
    if (token.front() != '-') {
      std::uint64_t u = 0;
      auto [pu, ecu] = std::from_chars(begin, end, u);
      if (ecu == std::errc() && pu == end) return Json(u);
    }
    return Json(std::string(token));
  }
  // 1e400 is out of range for a double and stays text, as does 0.1234567890123456789, whose double
  // prints with fewer digits.
  double d = 0;
  auto [p, ec] = std::from_chars(begin, end, d);
  if (ec == std::errc() && p == end && std::isfinite(d) && double_is_exact(token, d)) return Json(d);
  return Json(std::string(token));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::optional<Json> document();

 private:
  // The OrClose states for values and keys hold only right after an opening bracket or brace.
  // After a comma the plain state applies, so [] is accepted and [1,] is not.
  enum class Expect : std::uint8_t { Value, ValueOrClose, Key, KeyOrClose, CommaOrClose };

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool string(std::string& out);
  bool four_hex(std::uint32_t& out);
  // Puts the value into the open container (or makes it the document); answers where it went.
  Json* place(Json&& value);

  std::string_view s_;
  std::size_t i_ = 0;
  Json root_;
  // Points into the tree under root_. The pointers stay valid because only the innermost container
  // grows; an outer one gets no new element until the inner one is closed and popped.
  std::vector<Json*> open_;  // the containers being filled, innermost last
  // One key is enough for all levels: an outer value is placed before any key inside it is read.
  std::string key_;
};

// Reads exactly four digits, most significant first: 00e9 gives 14 * 16 + 9 = 233. After a failure
// the position is not restored, since the whole parse ends.
bool Reader::four_hex(std::uint32_t& out) {
  if (i_ + 4 > s_.size()) return false;
  out = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_digit(s_[i_++]);
    if (h < 0) return false;
    out = out * 16 + static_cast<std::uint32_t>(h);
  }
  return true;
}

// Expects the position on the opening quote and leaves it just past the closing one. On failure,
// out may hold a partial string.
bool Reader::string(std::string& out) {
  out.clear();
  ++i_;  // the opening quote
  while (true) {
    // Copies a stretch of plain bytes in one go. The unsigned cast keeps the bytes of multi-byte
    // UTF-8 characters from counting as control characters where char is signed.
    std::size_t run = i_;
    while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
    out.append(s_.substr(run, i_ - run));
    if (i_ >= s_.size()) return false;
    char c = s_[i_++];
    if (c == '"') return true;
    if (c != '\\') return false;  // a raw control character
    if (i_ >= s_.size()) return false;
    switch (s_[i_++]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!four_hex(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
          i_ += 2;
          if (!four_hex(low) || low < 0xDC00 || low > 0xDFFF) return false;
          // Joins a surrogate pair into one code point: D83D and DE00 give 0x10000 + 0xF400 +
          // 0x200 = 0x1F600. Either half alone is refused, as it has no valid UTF-8 form.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        append_utf8(out, cp);
        break;
      }
      default: return false;
    }
  }
}

Json* Reader::place(Json&& value) {
  if (open_.empty()) {
    root_ = std::move(value);
    return &root_;
  }
  Json& top = *open_.back();
  if (top.is_array()) {
    top.push_back(std::move(value));
    return &top.back();
  }
  // A repeated key overwrites the earlier value, so the last one wins.
  Json& slot = top[key_];
  slot = std::move(value);
  return &slot;
}

std::optional<Json> Reader::document() {
  Expect expect = Expect::Value;
  while (true) {
    skip_space();
    if (i_ >= s_.size()) return std::nullopt;
    const char c = s_[i_];
    switch (expect) {
      case Expect::ValueOrClose:
        if (c == ']') {
          ++i_;
          open_.pop_back();
          expect = Expect::CommaOrClose;
          break;
        }
        [[fallthrough]];
      case Expect::Value: {
        // Set before the value is read, so scalars need no state change of their own; the two
        // container branches replace it.
        expect = Expect::CommaOrClose;
        // A document nested past the JSON bound is not read into a value (its text is kept).
        if ((c == '{' || c == '[') && open_.size() >= kMaxJsonDepth) return std::nullopt;
        if (c == '{') {
          ++i_;
          open_.push_back(place(Json::object()));
          expect = Expect::KeyOrClose;
        } else if (c == '[') {
          ++i_;
          open_.push_back(place(Json::array()));
          expect = Expect::ValueOrClose;
        } else if (c == '"') {
          std::string text;
          if (!string(text)) return std::nullopt;
          place(Json(std::move(text)));
        } else if (s_.substr(i_, 4) == "true") {
          i_ += 4;
          place(Json(true));
        } else if (s_.substr(i_, 5) == "false") {
          i_ += 5;
          place(Json(false));
        } else if (s_.substr(i_, 4) == "null") {
          i_ += 4;
          place(Json(nullptr));
        } else {
          bool integral = true;
          std::size_t n = number_length(s_, i_, integral);
          if (n == 0) return std::nullopt;
          place(number_json(s_.substr(i_, n), integral));
          i_ += n;
        }
        break;
      }
      case Expect::KeyOrClose:
        if (c == '}') {
          ++i_;
          open_.pop_back();
          expect = Expect::CommaOrClose;
          break;
        }
        [[fallthrough]];
      case Expect::Key:
        if (c != '"' || !string(key_)) return std::nullopt;
        skip_space();
        if (i_ >= s_.size() || s_[i_] != ':') return std::nullopt;
        ++i_;
        expect = Expect::Value;
        break;
      case Expect::CommaOrClose: {
        if (open_.empty()) return std::nullopt;  // text after the document
        const bool array = open_.back()->is_array();
        if (c == ',') {
          ++i_;
          expect = array ? Expect::Value : Expect::Key;
        } else if ((array && c == ']') || (!array && c == '}')) {
          ++i_;
          // The state stays CommaOrClose, which now applies to the enclosing container, or ends
          // the document when none is left open.
          open_.pop_back();
        } else {
          return std::nullopt;
        }
        break;
      }
    }
    // Reached after a top-level scalar or the last closing bracket. Only whitespace may follow, so
    // two values in one text are refused.
    if (expect == Expect::CommaOrClose && open_.empty()) {
      skip_space();
      if (i_ != s_.size()) return std::nullopt;
      return std::move(root_);
    }
  }
}

}  // namespace

// Compares against the shortest decimal that reads back as the same double, not its full binary
// expansion: 0.10 matches 0.1.
bool double_is_exact(std::string_view number_text, double value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // 32 bytes hold the shortest form of any double. Infinity and NaN print without digits, so
  // decimal_form rejects them and the answer is false.
  if (ec != std::errc()) return false;
  auto written = decimal_form(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
  auto given = decimal_form(number_text);
  return written && given && *written == *given;
}

std::optional<Json> parse_json_exact(std::string_view text) { return Reader(text).document(); }

}  // namespace qv::pg
