/*
 * Checks a token against the JSON number grammar by hand, and passes a text through a state
 * machine that holds back each number, up to a length bound, until its end is known. The state and
 * the unfinished token stay in the filter between feed calls, so a chunk may end inside a string,
 * an escape or a number. finish must follow the last chunk, or a number that ends the text stays
 * unwritten.
 */
#include "support/json/json_numbers.hpp"

#include <cmath>
#include <cstdlib>

namespace qv {

namespace {

bool number_char(char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

// A number token longer than this passes unread (the parser bounds it).
constexpr std::size_t kMaxNumberToken = 4096;

}  // namespace

// A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, whatever its size.
bool json_number_shaped(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    // For 01 the scan stops with i at 1, so the final length test refuses it.
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

void JsonNumberFilter::feed(std::string_view in, std::string& out) {
  for (char c : in) {
    switch (state_) {
      case State::String:
        if (c == '\\') state_ = State::Escape;
        else if (c == '"') state_ = State::Outside;
        out += c;
        continue;
      case State::Escape:
        state_ = State::String;
        out += c;
        continue;
      case State::Number:
        if (number_char(c)) {
          token_ += c;
          if (token_.size() > kMaxNumberToken) {
            out += token_;
            token_.clear();
            // Counted here because end_number never sees this token; later indexes would otherwise
            // be one too low.
            ++numbers_;
            state_ = State::LongNumber;
          }
          continue;
        }
        // The byte that ended the number is still unhandled, so break takes it to the common code
        // below: in [1e400,2] the comma follows 0.0.
        end_number(out);
        break;
      case State::LongNumber:
        if (number_char(c)) {
          out += c;
          continue;
        }
        state_ = State::Outside;
        break;
      case State::Outside:
        break;
    }
    if (c == '"') {
      state_ = State::String;
      out += c;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      state_ = State::Number;
      token_ = c;
    } else {
      out += c;
    }
  }
}

void JsonNumberFilter::finish(std::string& out) {
  if (state_ == State::Number) end_number(out);
  state_ = State::Outside;
}

void JsonNumberFilter::end_number(std::string& out) {
  state_ = State::Outside;
  const std::size_t index = numbers_++;
  bool rewrite = token_ == "-0";
  // The shape test leaves 1e400-5 unchanged: strtod would stop at the minus, give infinity and
  // hide the bad syntax.
  if (!rewrite && json_number_shaped(token_)) {
    const double d = std::strtod(token_.c_str(), nullptr);
    rewrite = std::isinf(d);
  }
  if (rewrite) {
    out += token_.front() == '-' ? "-0.0" : "0.0";
    rewritten_[index] = std::move(token_);
  } else {
    out += token_;
  }
  token_.clear();
}

}  // namespace qv
