#pragma once
// Percent-encoding and -decoding of URL parts ("/" <-> "%2F"). Pure and thread-safe.
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The value of a hexadecimal digit, or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every byte outside the unreserved set of RFC 3986 as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// Every "%" followed by two hexadecimal digits becomes that byte; any other "%" stays as written.
// The bytes are returned as decoded (they need not be UTF-8).
std::string percent_decode(std::string_view text);
// The same, with each ill-formed UTF-8 sequence of the result replaced by U+FFFD.
std::string percent_decode_text(std::string_view text);
// None when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percent_decode_strict(std::string_view text);

}  // namespace qv
